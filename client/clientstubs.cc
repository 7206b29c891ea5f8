// Service handlers whose Parts of the library are not in this build yet.
// Each fails the server's call with a clear fatal error, which ends the
// command through "errorHandler"; nothing is written or answered.
#include "client/client.h"
#include "client/clientfile.h"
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

KORVO_CLIENT_STUB(clientAckMatch)
KORVO_CLIENT_STUB(clientDeleteFile)
KORVO_CLIENT_STUB(clientChmodFile)
KORVO_CLIENT_STUB(clientCheckFile)
KORVO_CLIENT_STUB(clientConvertFile)
KORVO_CLIENT_STUB(clientReconcileEdit)
KORVO_CLIENT_STUB(clientMoveFile)
KORVO_CLIENT_STUB(clientActionResolve)
KORVO_CLIENT_STUB(clientOpenMerge)
KORVO_CLIENT_STUB(clientWriteMerge)
KORVO_CLIENT_STUB(clientCloseMerge)
KORVO_CLIENT_STUB(clientReceiveFiles)
KORVO_CLIENT_STUB(clientReconcileAdd)
KORVO_CLIENT_STUB(clientReconcileFlush)
KORVO_CLIENT_STUB(clientExactMatch)
KORVO_CLIENT_STUB(clientAltSync)

// The content match: client-OpenMatch fails its handle (the open reports
// it); client-CloseMatch finishes the call itself, so it reports too.  The
// server's "client-Ack" then declines.
void Client::SetupMatch(ClientFile *, Error *e)
{
    e->Set(MsgClient::NotAvailable) << "The client function client-OpenMatch";
}

void clientCloseMatch(Client *client, ClientFile *f, Error *e)
{
    f->errorFlag = 1;
    e->Set(MsgClient::NotAvailable) << "The client function client-CloseMatch";
    client->ReportError(e);
}
