// The transfer object of a script-made ClientUser: a parallel transfer the
// server asks for runs as one command on one fresh connection, on the
// calling thread, so that the script's callbacks get all of its output,
// errors, prompts and files and its state is entered by one thread only.
#pragma once

#include "client/clientuser.h"

class ClientTransferLua : public ClientTransfer {
public:
    // 0 when the command ran without error, 1 otherwise; the thread count
    // is not used.
    int Transfer(ClientApi *parent, ClientUser *ui, const char *cmd, StrArray &args,
                 StrDict &protocolVars, int threads, Error *e) override;
};
