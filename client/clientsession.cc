// The service handlers that belong to the session itself: the server's
// "protocol" answer, the end of a command, the fallback for a failed
// handler, and the server's messages.
#include <cstdlib>

#include "client/client.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "i18n/transdict.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

bool Decimal(Client *client, const char *name, int *out)
{
    StrPtr *v = client->GetVar(name);
    if (v)
        *out = atoi(v->Text());
    return v != nullptr;
}

}  // namespace

void clientProtocol(Client *client, Error *)
{
    int n;
    if (Decimal(client, "xfiles", &n))
        client->SetXfiles(n);
    if (Decimal(client, "server2", &n) || Decimal(client, "server", &n)) {
        client->SetServerLevel(n);
        client->SetPeerLevel(n);
    }
    if (Decimal(client, "security", &n))
        client->SetSecurityLevel(n);
    if (client->GetVar("nocase"))
        client->SetServerNocase(true);
    if (client->GetVar("unicode"))
        client->SetServerUnicode(true);
    client->SetServerExtensions(Decimal(client, "extensionsEnabled", &n) ? n : 1);
    StrPtr *stats = client->GetVar("clientStatsFunc");
    client->SetStatsFunc(stats ? *stats : StrPtr::Empty);
}

void clientRelease(Client *client, Error *)
{
    if (client->GetStatsFunc().Length())
        client->SendFileTotals();
    client->SetEndDispatch(1);
}

void clientErrorHandler(Client *client, Error *e)
{
    e->Set(MsgClient::Fatal);
    client->CountError();
    client->CountFatal();
    if (ClientUser *ui = client->GetUi())
        ui->HandleError(e);
    client->SetEndDispatch(1);
    client->ForgetPromptAnswers();
    // The server may be waiting for an answer that will not come, and the
    // rest of this command's messages would be read as the next command's:
    // the connection is of no further use.
    client->Disconnect();
}

void clientMessage(Client *client, Error *)
{
    client->DropPartial();
    client->ClearTransVars();

    Error msg;
    StrDict *translated = client->GetTranslatedDict();
    if (client->IsUnicode() && translated != client) {
        // Characters the local set lacks show as '?'.
        TransDictQues view(client, static_cast<TransDict *>(translated)->FromUtf8());
        msg.UnMarshall(&view);
        msg.Snap();
    } else {
        msg.UnMarshall(client);
    }

    int severity = msg.GetSeverity();
    if (severity > E_WARN)
        client->CountError();
    if (ClientUser *ui = client->GetUi())
        ui->Message(&msg);
    if (severity >= E_WARN)
        client->ForgetPromptAnswers();
}
