// Service handlers whose Parts of the library are not in this build yet.
// Each fails the server's call with a clear fatal error, which ends the
// command through "errorHandler"; nothing is written or answered.
#include "client/client.h"
#include "client/clientservice.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

void NotBuilt(Client *client, Error *e)
{
    StrBuf what("The client function ");
    StrPtr *func = client->GetVar("func");
    what.Append(func ? func->Text() : "?");
    e->Set(MsgClient::NotAvailable) << what;
}

}  // namespace

#define KORVO_CLIENT_STUB(name) \
    void name(Client *client, Error *e) { NotBuilt(client, e); }

KORVO_CLIENT_STUB(clientReceiveFiles)
KORVO_CLIENT_STUB(clientAltSync)

