/*
 * Wraps a Client for callers: variables are read and written through its translated dictionary,
 * and Run forwards a command together with the ClientUser.
 */
#include "client/clientapi.h"

ClientApi::ClientApi() : client(new Client), ui(nullptr), ownClient(1) {}

ClientApi::ClientApi(Enviro *enviro) : client(new Client(enviro)), ui(nullptr), ownClient(1) {}

ClientApi::ClientApi(ClientUser *u) : client(new Client), ui(u), ownClient(1) {}

// A Client passed in stays the caller's: ownClient 0 keeps the destructor from deleting it, while
// the other constructors create one that is deleted.
ClientApi::ClientApi(Client *c) : client(c), ui(nullptr), ownClient(0) {}

ClientApi::~ClientApi()
{
    if (ownClient)
        delete client;
}

StrPtr *ClientApi::VGetVar(const StrPtr &name)
{
    return client->GetTranslatedDict()->GetVar(name);
}

void ClientApi::VSetVar(const StrPtr &name, const StrPtr &value)
{
    client->GetTranslatedDict()->SetVar(name, value);
}

int ClientApi::VGetCount()
{
    return client->GetTranslatedDict()->GetCount();
}

void ClientApi::Run(const char *func)
{
    // Every command needs somewhere to hand its output and questions.
    if (!ui) {
        client->ProgrammingError(nullptr, "Run() without a ClientUser");
        return;
    }
    client->Run(func, ui);
}
