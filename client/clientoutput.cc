// The service handlers that hand the server's text to the ClientUser:
// errors, information lines, plain text and URLs to open.
#include "client/client.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

// "data" through the output view; a missing one is left for the
// dispatcher, anything less is reported here.
StrPtr *Data(Client *client, StrDict *from, Error *e)
{
    StrPtr *data = from->GetVar("data", e);
    if (!data && !e->IsFatal())
        client->ReportError(e);
    return data;
}

void Begin(Client *client)
{
    client->DropPartial();
    client->ClearTransVars();
}

}  // namespace

void clientHandleError(Client *client, Error *e)
{
    Begin(client);
    StrPtr *data = Data(client, client->GetTranslatedDict(), e);
    if (!data)
        return;
    Error msg;
    msg.UnMarshallText(*data);
    msg.Snap();
    if (msg.GetSeverity() > E_WARN)
        client->CountError();
    if (ClientUser *ui = client->GetUi())
        ui->HandleError(&msg);
    client->ForgetPromptAnswers();
}

void clientOutputError(Client *client, Error *e)
{
    Begin(client);
    // Counted before anything is checked: the server meant an error.
    if (!client->GetVar("warning"))
        client->CountError();
    StrPtr *data = Data(client, client->GetTranslatedDict(), e);
    if (!data)
        return;
    if (ClientUser *ui = client->GetUi())
        ui->TryOutputError(data->Text());
}

void clientOutputInfo(Client *client, Error *e)
{
    Begin(client);
    StrPtr *data = Data(client, client->GetTranslatedDict(), e);
    if (!data)
        return;
    StrPtr *level = client->GetVar("level");
    char lv = level && level->Length() ? level->Text()[0] : '0';
    if (ClientUser *ui = client->GetUi())
        ui->TryOutputInfo(lv, data->Text());
}

void clientOutputText(Client *client, Error *e)
{
    Begin(client);
    StrPtr *trans = client->GetVar("trans");
    StrDict *from = trans && *trans == "no" ? client : client->GetTranslatedDict();
    StrPtr *data = Data(client, from, e);
    if (!data)
        return;
    if (ClientUser *ui = client->GetUi())
        ui->TryOutputText(data->Text(), data->Length());
}

void clientOpenUrl(Client *client, Error *e)
{
    StrPtr *url = client->GetVar("url", e);
    if (!url)
        return;
    // Only web pages: a server must not make the client run other
    // handlers (file:, custom schemes) through the browser.
    if (StrPtr::CompareByCaseModeN(StrPtr("http://"), *url) &&
        StrPtr::CompareByCaseModeN(StrPtr("https://"), *url)) {
        e->Set(MsgClient::BadUrlProtocol);
        client->ReportError(e);
        return;
    }
    if (ClientUser *ui = client->GetUi())
        ui->OpenUrl(*url);
}
