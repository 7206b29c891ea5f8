// The two passes of a reconcile run and its end: "client-ReconcileEdit"
// says of one depot file whether it is missing, unchanged or present,
// "client-ReconcileAdd" scans a directory for the files the server does
// not know and returns them in batches, "client-ReconcileFlush" drops the
// run's state.  The edit pass records the files it has seen in the
// reconcile handle so that the add pass leaves them out.
#include <cstdint>
#include <memory>

#include "client/client.h"
#include "client/clientreconcile.h"
#include "client/clienthandles.h"
#include "client/clientscan.h"
#include "client/clientservice.h"
#include "files/filesys.h"
#include "map/mapapi.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/progress.h"
#include "support/strarray.h"

namespace {

// Progress of the edit pass: type 3, units 2; of the add pass: 6 and 7.
const int kEditProgress = 3;
const int kEditUnits = 2;
const int kAddProgress = 6;
const int kAddUnits = 7;
// Files per answer of the add pass.
const int kBatch = 1000;

const StrPtr kFile("file");
const StrPtr kFileSize("fileSize");
const StrPtr kDigest("digest");
const StrPtr kType("type");
const StrPtr kTime("time");

void RecordSeen(ReconcileHandle *h, const StrPtr &path)
{
    h->skipList->Put()->Set(path);
}

// The status of an existing file whose link bit agrees with its type,
// against the server's digest.  "time" is set in the answer when the
// content was read and found equal.
const char *CompareContent(Client *client, FileSys *f, const StrBuf &digest, const StrPtr *digestType,
                           int64_t size, const StrPtr *time)
{
    Error e;
    if (digestType) {
        // A kind the client cannot make can never prove the file unchanged.
        int kind = Client::ParseDigestType(digestType);
        if (!kind)
            return "exists";
        StrBuf got;
        f->ComputeDigest(kind, &got, &e);
        return !e.Test() && got == digest ? "same" : "exists";
    }
    if (size != 0 && size != f->GetSize())
        return "exists";
    f->Translator(client->GetTranslator(1));
    int64_t modTime = f->StatModTime();
    if (time && StrPtr::TextToInt64(time->Text()) == modTime)
        return "same";
    StrBuf got;
    f->ComputeMD5(&got, &e);
    if (e.Test() || !(got == digest))
        return "exists";
    // One "time" in the answer: the file's, not the stale one received.
    client->RemoveVar(kTime);
    client->SetVar(kTime, modTime);
    return "same";
}

// The view lines of the add pass: the same text on both sides.
void BuildView(Client *client, MapApi &map)
{
    for (int i = 0;; i++) {
        StrPtr *line = client->GetVar(StrPtr("mapTable"), i);
        if (!line)
            break;
        MapType type = MapTypeInclude;
        StrBuf text(*line);
        if (text.Length()) {
            switch (text[0]) {
            case '-':
                type = MapTypeExclude;
                break;
            case '+':
                type = MapTypeOverlay;
                break;
            case '&':
                type = MapTypeDitto;
                break;
            default:
                break;
            }
            if (text[0] == '-' || text[0] == '+' || text[0] == '&')
                text.Set(line->Text() + 1, line->Length() - 1);
        }
        map.Insert(text, text, type);
    }
}

// The answers of the add pass: file<n> and its details, sent through
// confirm every kBatch entries and once more at the end.
class Batches {
public:
    Batches(Client *client, const StrBuf &confirm) : client(client), confirm(confirm) {}

    int Next() { return n++; }
    void Send()
    {
        client->Confirm(&confirm);
        n = 0;
    }
    // The connection went away; nothing more is worth sending.
    bool Dropped() { return client->Dropped() != 0; }

private:
    Client *client;
    const StrBuf &confirm;
    int n = 0;
};

}  // namespace

void clientReconcileEdit(Client *client, Error *e)
{
    client->ClearTransVars();
    client->GetFileNameDict()->GetVar("path", e);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportError(e);
        return;
    }
    StrBuf confirm(*confirmVar);
    StrPtr *typeVar = client->GetVar(kType);
    StrBuf typeText(typeVar ? static_cast<const StrPtr &>(*typeVar) : StrPtr("text"));
    StrPtr *digestVar = client->GetVar(kDigest);
    const bool haveDigest = digestVar != nullptr;
    StrBuf digest(haveDigest ? *digestVar : StrPtr::Empty);
    StrPtr *digestTypeVar = client->GetVar("digestType");
    StrBuf digestType(digestTypeVar ? *digestTypeVar : StrPtr::Empty);
    StrPtr *sizeVar = client->GetVar(kFileSize);
    int64_t size = sizeVar ? StrPtr::TextToInt64(sizeVar->Text()) : 0;
    StrPtr *timeVar = client->GetVar(kTime);
    StrBuf time(timeVar ? *timeVar : StrPtr::Empty);
    StrPtr *countVar = client->GetVar("count");
    StrBuf count(countVar ? *countVar : StrPtr::Empty);

    std::unique_ptr<FileSys> f(client->File("path", "type", e));
    if (!f || e->Test())
        return;
    int st = f->Stat();

    ReconcileHandle *h = ReconcileHandle::Obtain(client, e);
    if (!h)
        return;
    h->StartPhase(client, "Reconcile Edit", kEditProgress, kEditUnits, countVar ? &count : nullptr);

    const StrPtr &path = *f->Name();
    // The agent has answered for the file: the add pass must not report it.
    if (client->AltSyncCheckFile(confirm, typeText, e)) {
        RecordSeen(h, path);
        return;
    }
    if (e->Test())
        return;

    const bool linkType = FileSysKind(f->type) == FTYPE_SYMLINK;
    const char *status;
    if (!(st & (FSF_EXISTS | FSF_SYMLINK))) {
        h->missingCount++;
        status = "missing";
    } else if (((st & FSF_SYMLINK) != 0) != linkType) {
        RecordSeen(h, path);
        status = "exists";
    } else if (!haveDigest) {
        // Not recorded: the add pass may report it again.
        status = "exists";
    } else {
        RecordSeen(h, path);
        if (!Client::ContentReadable(f.get(), st))
            status = "exists";
        else
            status = CompareContent(client, f.get(), digest, digestTypeVar ? &digestType : nullptr, size,
                                    timeVar ? &time : nullptr);
    }

    f.reset();
    h->FinishStep(1);
    client->SetVar(kType, typeText);
    client->SetVar("status", status);
    client->Confirm(&confirm);
    client->ReportError(e);
}

void clientReconcileAdd(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *dirVar = client->GetFileNameDict()->GetVar("dir", e);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test())
        return;
    StrBuf dir(*dirVar);
    StrBuf confirm(*confirmVar);
    // Present means set, whatever the value.
    auto flag = [client](const char *name) { return client->GetVar(name) ? 1 : 0; };
    const int traverse = flag("traverse");
    const int summary = flag("summary");
    const int skipIgnore = flag("skipIgnore");
    const int skipCurrent = flag("skipCurrent");
    const int sendFileSize = flag("sendFileSize");
    const int sendDigest = flag("sendDigest");
    const int sendType = flag("sendType");
    const int sendTime = flag("sendTime");

    // Only a directory the server may name is scanned: a scan reads every
    // file below it.
    {
        std::unique_ptr<FileSys> probe(FileSys::Create(FTYPE_BINARY));
        probe->Set(dir);
        if (!client->CheckFilePath(probe.get(), e, 0)) {
            client->ReportError(e);
            return;
        }
    }
    // "dir/" and "dir" are one root for the wildcard entries.
    while (dir.Length() > 1 && dir[dir.Length() - 1] == '/') {
        dir.SetLength(dir.Length() - 1);
        dir.Terminate();
    }

    MapApi map;
    BuildView(client, map);

    ReconcileHandle *h = ReconcileHandle::Obtain(client, e);
    if (!h)
        return;
    StrArray *skipList = h->skipList;
    skipList->Sort(ScanSortFlag());
    h->StartPhase(client, "Reconcile Add", kAddProgress, kAddUnits, nullptr);
    const char *configName = client->GetEnviro()->Get("V9CONFIG");

    Batches batches(client, confirm);
    if (!summary) {
        StrArray names, sizes, times, digests, types;
        client->ScanAddFiles(dir, traverse, skipIgnore, sendDigest, sendType, &map, &names, &sizes, &times,
                             &digests, &types, skipList, configName, h->progress, e);
        for (int k = 0; k < names.Count() && !batches.Dropped(); k++) {
            const StrBuf &name = *names.Get(k);
            if (!InSortedList(skipList, name)) {
                int n = batches.Next();
                client->SetVar(kFile, n, name);
                if (sendFileSize) {
                    client->SetVar(kFileSize, n, *sizes.Get(k));
                    if (sendDigest)
                        client->SetVar(kDigest, n, *digests.Get(k));
                } else if (sendDigest) {
                    client->SetVar(kDigest, n, *digests.Get(k));
                } else if (h->missingCount) {
                    // Sizes let the server pair the missing files with new ones.
                    client->SetVar(kFileSize, n, *sizes.Get(k));
                }
                if (sendType)
                    client->SetVar(kType, n, *types.Get(k));
                if (sendTime)
                    client->SetVar(kTime, n, *times.Get(k));
            }
            if ((k + 1) % kBatch == 0)
                batches.Send();
        }
    } else {
        StrArray known;
        for (int i = 0;; i++) {
            StrPtr *f = client->GetVar(StrPtr("depotFiles"), i);
            if (!f)
                break;
            known.Put()->Set(*f);
        }
        for (int i = 0; i < skipList->Count(); i++)
            known.Put()->Set(*skipList->Get(i));
        known.Sort(ScanSortFlag());

        StrArray out, topDirs;
        int topIndex = 0;
        client->ScanAddSummary(dir, dir, traverse, skipIgnore, 1, 0, skipCurrent, &map, &out, &topDirs, topIndex,
                               &known, configName, h->progress, e);
        for (int k = 0; k < out.Count() && !batches.Dropped(); k++) {
            client->SetVar(kFile, batches.Next(), *out.Get(k));
            if ((k + 1) % kBatch == 0)
                batches.Send();
        }
    }

    if (h->progress)
        h->progress->ConsiderReport(ProgressReport::ReportDone);
    // The last batch, empty or not, ends the list.
    if (!batches.Dropped())
        batches.Send();
}

void clientReconcileFlush(Client *client, Error *)
{
    // Its progress finishes and its statistics go out as it goes.
    delete ReconcileHandle::Lookup(client);
}
