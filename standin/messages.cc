/*
 * Defines the message constants that commands raise as errors, each joining a packed code with a
 * format text. The MSG macro fixes the set at 6 and takes the number, severity, generic code and
 * argument count from each line. A new message needs a line here and a declaration of the same
 * name in MsgStandin, or it does not compile.
 */
#include "standin/messages.h"

namespace standin {

// name, number, severity, generic, argument count, format
#define MSG(name, num, sev, gen, args, text) \
    const ErrorId MsgStandin::name = {ErrorId::MakeCode(6, num, sev, gen, args), text};

// The numbers are grouped by topic but not in strict order (968 stands before 963, 988 before
// 979), so look through the whole list before taking a new one. The argument count must equal the
// number of %name% places in the text: BadOption has %option% and %value%, hence 2.  Watch the end
// of each text as well: BadUpdates adds a full stop after %reason%, so its reason should come
// without one, while BadPack and GitFailed print the reason as it is.
MSG(FileNotWritten, 950, E_FAILED, GENERIC_CLIENT, 1, "The client could not write %path%.")
MSG(FileNotSent, 951, E_FAILED, GENERIC_CLIENT, 1, "The client could not send %path%.")
MSG(FileDamaged, 952, E_FAILED, GENERIC_COMM, 2, "%path% arrived damaged: %reason%.")
MSG(FileProtocol, 953, E_FAILED, GENERIC_COMM, 2, "Transfer of %path% broken off: %reason%.")
MSG(FileTooLarge, 954, E_FAILED, GENERIC_TOOBIG, 2, "%path% is larger than %limit% bytes.")
MSG(ServerFile, 955, E_FATAL, GENERIC_FAULT, 1, "Server file error: %text%")

MSG(GraphUnknown, 960, E_FAILED, GENERIC_USAGE, 1, "Unknown graph command '%command%'.")
MSG(BadRepoName, 961, E_FAILED, GENERIC_USAGE, 1, "Invalid repository name '%repo%'.")
MSG(NoSuchDepot, 962, E_FAILED, GENERIC_MISSING, 1, "Depot '%depot%' does not exist.")
MSG(NotGraphDepot, 968, E_FAILED, GENERIC_ILLEGAL, 1, "Depot '%depot%' is not a graph depot.")
MSG(NoSuchRepo, 963, E_FAILED, GENERIC_MISSING, 1, "Repository %repo% does not exist.")
MSG(NoPermission, 964, E_FAILED, GENERIC_PROTECT, 3, "User %user% has no %perm% permission on %repo%.")
MSG(RepoBusy, 965, E_FAILED, GENERIC_CONTEXT, 1, "%reason%.")
MSG(GitFailed, 966, E_FATAL, GENERIC_FAULT, 2, "git %command% failed: %reason%")
MSG(ActForOther, 969, E_FAILED, GENERIC_PROTECT, 2, "Permission denied: acting for user %user% needs admin permission on depot %depot%.")
MSG(BadOption, 967, E_FAILED, GENERIC_USAGE, 2, "Invalid %option% '%value%'.")

MSG(EmptyUserChangesRefs, 970, E_FAILED, GENERIC_USAGE, 0, "Ref updates need a user: an empty -u is only accepted for a pack without ref updates.")
MSG(BadUpdates, 972, E_FAILED, GENERIC_ILLEGAL, 1, "Invalid ref updates: %reason%.")
MSG(BadPack, 973, E_FAILED, GENERIC_ILLEGAL, 1, "The pack is not valid: %reason%")
MSG(MissingObjects, 974, E_FAILED, GENERIC_ILLEGAL, 1, "The pack does not complete the pushed history: %reason%")
MSG(StaleOldId, 975, E_FAILED, GENERIC_CONTEXT, 3, "Ref %ref% is at %current%, not at %old%: it changed since it was read.")
MSG(RefExists, 976, E_FAILED, GENERIC_CONTEXT, 2, "Ref %ref% already exists (at %current%).")
MSG(NoSuchRef, 977, E_FAILED, GENERIC_CONTEXT, 1, "Ref %ref% does not exist.")
MSG(NonFastForward, 978, E_FAILED, GENERIC_CONTEXT, 3, "Non-fast-forward update of %ref% refused: %new% does not contain %current%.")
MSG(RefNameClash, 988, E_FAILED, GENERIC_CONTEXT, 2, "Ref %ref% cannot be created beside ref %other%: one would be a folder of the other.")
MSG(RefUpdateFailed, 979, E_FAILED, GENERIC_CONTEXT, 1, "The ref updates failed: %reason%")
MSG(FaultInfo, 980, E_INFO, GENERIC_NONE, 1, "Fault %switch% is set: this message is informational.")
MSG(FaultWarning, 981, E_WARN, GENERIC_NONE, 1, "Fault %switch% is set: this message is a warning.")
MSG(FaultError, 982, E_FAILED, GENERIC_FAULT, 1, "Fault %switch% is set: this command fails.")

MSG(BadRevision, 985, E_FAILED, GENERIC_USAGE, 1, "Invalid revision '%rev%': an object id or have..want.")
MSG(NoSuchServer, 990, E_FAILED, GENERIC_MISSING, 1, "Server %id% doesn't exist.")
MSG(UnknownObject, 986, E_FAILED, GENERIC_MISSING, 2, "Object %id% is not in %repo%.")

}  // namespace standin
