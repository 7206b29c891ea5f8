#include "script/clienttransferlua.h"

#include <vector>

#include "client/clientapi.h"
#include "script/clientuserlua.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace {

// Running a command points the ClientUser at that command's connection;
// the parent's handlers go on with it after this one is gone.
class KeepUsersConnection {
public:
    explicit KeepUsersConnection(ClientUser *ui)
        : ui(ui), client(ui ? ui->GetClient() : nullptr), enviro(ui ? ui->GetEnviro() : nullptr) {}
    ~KeepUsersConnection() {
        if (!ui) return;
        ui->SetClient(client);
        ui->SetEnviro(enviro);
    }

private:
    ClientUser *ui;
    Client *client;
    Enviro *enviro;
};

}  // namespace

int ClientTransferLua::Transfer(ClientApi *parent, ClientUser *ui, const char *cmd, StrArray &args,
                                StrDict &protocolVars, int, Error *e) {
    if (!ui) return 1;  // nobody to run the command for
    KeepUsersConnection restore(ui);
    ClientApi api;

    // Protocol variables go with the first message: all before Init.
    StrPtr name, value;
    for (int i = 0; protocolVars.VGetVarAt(i, name, value); i++)
        api.SetProtocol(name.Text(), value.Text());
    api.SetProtocol("api", "99999");
    for (const char *v : {"enableStreams", "enableGraph", "expandAndmaps"}) api.SetProtocol(v, "");

    api.SetPort(&parent->GetPort());
    api.SetUser(&parent->GetUser());
    api.SetClient(&parent->GetClient());
    const StrPtr &password = parent->GetPassword();
    if (password.Length()) api.SetPassword(&password);
    // The server may name files on this connection exactly where it may on
    // the parent's.
    api.SetCwdNoReload(&parent->GetCwd());
    api.SetClientPath(&parent->GetClientPath());
    if (parent->GetClientPathList().IsSet()) api.SetClientPathList(parent->GetClientPathList());

    api.SetProtocolV("tag");
    api.SetProg(&parent->GetProg());
    api.Init(e);
    api.SetVersion(&parent->GetVersion());
    api.SetBreak(dynamic_cast<ClientUserLua *>(ui));

    if (e->Test()) {
        ui->HandleError(e);
        return 1;
    }

    std::vector<char *> argv;
    for (int i = 0; i < args.Count(); i++) argv.push_back(args.Get(i)->Text());
    api.SetArgv(static_cast<int>(argv.size()), argv.data());
    api.Run(cmd, ui);
    api.Final(e);
    if (e->Test()) {
        ui->HandleError(e);
        return 1;
    }
    return api.GetErrors() ? 1 : 0;
}
