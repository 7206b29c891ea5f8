#include "standin/messages.h"

namespace standin {

// name, number, severity, generic, argument count, format
#define MSG(name, num, sev, gen, args, text) \
    const ErrorId MsgStandin::name = {ErrorId::MakeCode(6, num, sev, gen, args), text};

MSG(FileNotWritten, 950, E_FAILED, GENERIC_CLIENT, 1, "The client could not write %path%.")
MSG(FileNotSent, 951, E_FAILED, GENERIC_CLIENT, 1, "The client could not send %path%.")
MSG(FileDamaged, 952, E_FAILED, GENERIC_COMM, 2, "%path% arrived damaged: %reason%.")
MSG(FileProtocol, 953, E_FAILED, GENERIC_COMM, 2, "Transfer of %path% broken off: %reason%.")
MSG(FileTooLarge, 954, E_FAILED, GENERIC_TOOBIG, 2, "%path% is larger than %limit% bytes.")
MSG(ServerFile, 955, E_FATAL, GENERIC_FAULT, 1, "Server file error: %text%")

}  // namespace standin
