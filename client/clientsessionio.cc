// The session's service handlers that move data between the server and
// the command's ClientUser: tagged and binary output, error pauses, input
// for the server, progress, pings, acknowledgements and variables sent in
// pieces.
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/clienthandles.h"
#include "client/clientprogress.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strtree.h"

namespace {

// The largest "client-Ping" description.
const int64_t kMaxPingDesc = 1000000;

int64_t Number(const StrPtr *v)
{
    return v ? StrPtr::TextToInt64(v->Text()) : 0;
}

}  // namespace

void clientFstatInfo(Client *client, Error *)
{
    client->ClearTransVars();
    // Variables of earlier "client-FstatPartial" messages come first.
    client->AccumulatePartial(client->GetTranslatedDict());
    if (ClientUser *ui = client->GetUi())
        ui->OutputStat(client->GetPartial());
    client->DropPartial();
}

void clientFstatPartial(Client *client, Error *)
{
    client->ClearTransVars();
    client->AccumulatePartial(client->GetTranslatedDict());
    // A ClientUser that takes them now gets them; otherwise they wait for
    // the next "client-FstatInfo".
    ClientUser *ui = client->GetUi();
    if (ui && ui->OutputStatPartial(client->GetPartial()))
        client->DropPartial();
}

void clientErrorPause(Client *client, Error *e)
{
    client->DropPartial();
    client->ClearTransVars();
    StrPtr *data = client->GetTranslatedDict()->GetVar("data", e);
    if (!data)
        return;
    if (ClientUser *ui = client->GetUi())
        ui->ErrorPause(data->Text(), e);
}

void clientInputData(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *confirm = client->GetVar("confirm", e);
    if (!confirm)
        return;
    StrBuf data;
    if (ClientUser *ui = client->GetUi())
        ui->InputData(&data, e);
    // The server waits for the answer, also when reading failed.
    client->GetTranslatedDict()->SetVar("data", data);
    client->Confirm(confirm);
}

void clientOutputBinary(Client *client, Error *e)
{
    client->DropPartial();
    StrPtr *data = client->GetVar("data", e);
    if (!data)
        return;
    if (ClientUser *ui = client->GetUi())
        ui->TryOutputBinary(data->Text(), data->Length());
}

void clientProgress(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *handle = client->GetVar("handle", e);
    if (!handle)
        return;

    HandleTable *handles = client->GetHandles();
    ProgressHandle *held = dynamic_cast<ProgressHandle *>(handles->Get(*handle, nullptr));
    ClientProgress *progress = held ? held->progress : nullptr;
    if (!held) {
        // Without "type" this is the rest of a series whose indicator the
        // caller declined: nothing to show, and no reason to fail.
        StrPtr *type = client->GetVar("type");
        if (!type)
            return;
        ClientUser *ui = client->GetUi();
        progress = ui ? ui->CreateProgress(atoi(type->Text())) : nullptr;
        // The caller wants no progress shown.
        if (!progress)
            return;
    }

    if (StrPtr *desc = client->GetVar("desc")) {
        // A description without units counts nothing in particular.
        progress->Description(desc, static_cast<int>(Number(client->GetVar("units"))));
    }
    if (StrPtr *total = client->GetVar("total"))
        progress->Total(Number(total));
    if (StrPtr *update = client->GetVar("update"))
        progress->Update(Number(update));

    if (StrPtr *done = client->GetVar("done")) {
        progress->Done(Number(done) ? ClientProgress::Failed : ClientProgress::Finished);
        if (held)
            delete held;  // deletes the indicator too
        else
            delete progress;
        return;
    }

    if (!held) {
        ProgressHandle *ph = new ProgressHandle(progress);
        Error install;
        if (!handles->Install(*handle, ph, &install)) {
            // Only the display is lost: the command goes on.
            delete ph;
            client->ReportError(&install);
        }
    }
}

void clientPing(Client *client, Error *)
{
    StrBuf desc;
    StrPtr *fileSize = client->GetVar("fileSize");
    if (fileSize) {
        int64_t n = Number(fileSize);
        if (n > kMaxPingDesc)
            n = kMaxPingDesc;
        if (n > 0) {
            desc.Alloc(static_cast<int>(n));
            memset(desc.Text(), 'b', static_cast<size_t>(n));
            desc.Terminate();
        }
        client->SetVar("desc", desc);
    }
    // The answer carries back what came, for the server's timing.
    for (const char *name : {"fileSize", "value", "blockCount", "token", "tag", "time"})
        if (StrPtr *v = client->GetVar(name))
            client->SetVar(name, *v);
    client->InvokeMaybeDuplex("dm-Ping");
}

void clientAck(Client *client, Error *e)
{
    int syncTime = client->GetSyncTime();
    client->SetSyncTime(0);
    StrPtr *confirm = client->GetVar("confirm", e);
    if (!confirm)
        return;
    StrPtr *decline = client->GetVar("decline");
    StrPtr *handle = client->GetVar("handle");

    if (handle && client->GetHandles()->AnyErrors(*handle)) {
        if (decline)
            client->Confirm(decline);
        return;
    }
    if (syncTime)
        client->SetVar("syncTime", syncTime);
    client->Confirm(confirm);
}

void clientWriteVarPartial(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *data = handle ? client->GetVar("data", e) : nullptr;
    StrPtr *offset = data ? client->GetVar("offset", e) : nullptr;
    StrPtr *size = offset ? client->GetVar("size", e) : nullptr;
    StrPtr *sequence = size ? client->GetVar("sequence", e) : nullptr;
    StrPtr *count = sequence ? client->GetVar("count", e) : nullptr;
    if (!count)
        return;

    HandleTable *handles = client->GetHandles();
    ClientVarHandle *var = dynamic_cast<ClientVarHandle *>(handles->Get(*handle, nullptr));
    if (!var) {
        int64_t announced = Number(size);
        // What one buffer can hold; more could not be gathered anyway.
        if (announced < 0 || announced >= 0x7fffffff) {
            e->Set(MsgClient::DataOutOfBounds);
            return;
        }
        var = new ClientVarHandle(atoi(count->Text()), announced, client->PartialVarBytes());
        if (!handles->Install(*handle, var, e)) {
            delete var;
            return;
        }
    }
    // A server that sends what does not fit is broken or hostile: the
    // connection ends (the error goes to the RPC layer) and the memory
    // goes with the variable.
    if (var->failed || !var->Accept(Number(offset), *data, atoi(sequence->Text()))) {
        delete var;
        e->Set(MsgClient::DataOutOfBounds);
    }
}
