// Delta transfer into the client: "client-ChunkMap" tells the server which
// chunks of its new revision the client's copy lacks, and
// "client-WriteFileChunks" rebuilds the new file (opened by
// "client-OpenFile") from the old copy's chunks and the ones received.
#include "client/clientdelta.h"

#include <cinttypes>
#include <memory>

#include "client/chunkmap.h"
#include "client/client.h"
#include "client/clientfile.h"
#include "client/clientservice.h"
#include "files/filesys.h"
#include "support/blake3digest.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

const char kTempFiles[] = "clientTempFiles";
const char kStats[] = "cdcStats";
const int kDigestText = 2 * ChunkMap::DigestSize;

// The statistics handle when dltxfer asks for it; null otherwise, or with
// e set when it could not be installed.
CDCStats *Stats(Client *client, Error *e)
{
    if (!Tunables::Debug(DT_DLTXFER, 1))
        return nullptr;
    if (LastChance *h = client->GetHandles()->Get(StrPtr(kStats), nullptr))
        return dynamic_cast<CDCStats *>(h);
    CDCStats *s = new CDCStats;
    if (!client->GetHandles()->Install(StrPtr(kStats), s, e)) {
        delete s;
        return nullptr;
    }
    return s;
}

// Adds the handler's time to the statistics on every way out.
class StatsTime {
public:
    explicit StatsTime(CDCStats *s) : stats(s) { timer.Start(); }
    ~StatsTime()
    {
        if (stats)
            stats->timeMs += timer.Time();
    }

private:
    CDCStats *stats;
    Timer timer;
};

ClientTempFiles *TempFiles(Client *client, Error *e)
{
    if (LastChance *h = client->GetHandles()->Get(StrPtr(kTempFiles), nullptr))
        if (ClientTempFiles *t = dynamic_cast<ClientTempFiles *>(h))
            return t;
    ClientTempFiles *t = new ClientTempFiles;
    if (!client->GetHandles()->Install(StrPtr(kTempFiles), t, e)) {
        delete t;
        return nullptr;
    }
    return t;
}

// Keeps the server's map of path in a temporary file for the chunks that
// follow.
void SaveServerMap(Client *client, const StrPtr &path, ChunkMap &map, Error *e)
{
    ClientTempFiles *temps = TempFiles(client, e);
    if (!temps)
        return;
    FileSys *f = FileSys::Create(FTYPE_BINARY);
    f->SetDeleteOnClose();
    f->MakeGlobalTemp();
    StrBuf name(*f->Name());
    temps->Add(path, f, e);
    if (e->Test())
        return;
    map.Write(name, e);
}

// The missing digests, in batches of what one file-system buffer holds,
// the last batch with the MD5 of the whole list.
void SendMissing(Client *client, const ChunkVArray &missing, const StrPtr &index,
                 const StrPtr &confirm)
{
    const int total = missing.Count();
    int perBatch = FileSys::BufferSize() / kDigestText;
    if (perBatch < 1)
        perBatch = 1;
    MD5 listDigest;
    for (int at = 0; at < total;) {
        int n = total - at < perBatch ? total - at : perBatch;
        StrBuf *data = client->StartVar("data");
        for (int i = 0; i < n; i++) {
            const StrBuf &d = missing.Record(at + i)->digest;
            data->Append(&d);
            listDigest.Update(d);
        }
        at += n;
        if (at == total) {
            StrBuf sum;
            listDigest.Final(&sum);
            client->SetVar("digest", sum);
        }
        client->SetVar(StrPtr("total"), static_cast<int64_t>(total));
        client->SetVar(StrPtr("count"), static_cast<int64_t>(n));
        client->SetVar("status", "exists");
        client->SetVar(StrPtr("index"), index);
        client->Confirm(&confirm);
    }
}

ClientDelta *DeltaOf(ClientFile *cf)
{
    if (!cf->delta)
        cf->delta = new ClientDelta;
    return cf->delta;
}

int StillMissing(ClientFile *cf)
{
    return cf->chunkTree ? cf->chunkTree->Count() : 0;
}

// The first chunk of a file: the server's map saved by client-ChunkMap
// decides where every chunk goes.  Chunks the old file has are copied
// now; the others are recorded by digest for their messages.
void BuildChunkTree(Client *client, ClientFile *cf, const StrPtr &path, CDCStats *stats,
                    Error *e)
{
    ClientDelta *d = DeltaOf(cf);
    LastChance *h = client->GetHandles()->Get(StrPtr(kTempFiles), nullptr);
    ClientTempFiles *temps = h ? dynamic_cast<ClientTempFiles *>(h) : nullptr;
    std::unique_ptr<FileSys> saved(temps ? temps->Take(path) : nullptr);
    if (!saved)
        return;
    ChunkMap server;
    server.Read(*saved->Name(), e);
    saved.reset();
    if (e->Test())
        return;
    int64_t newSize = server.TotalSize();
    if (stats) {
        stats->fileCount++;
        stats->fileBytes += newSize;
    }
    // A map that does not describe the announced file would place chunks
    // anywhere in it.
    if (cf->announcedSize >= 0 && newSize != cf->announcedSize) {
        e->Set(MsgServer2::ChunkMapFormat) << "" << path << "map size does not match expected size";
        return;
    }

    d->built = true;
    cf->chunkTree = new StrIntsTree;
    const StrPtr &oldPath = *cf->target->Name();
    ChunkMap old;
    old.CreateFromFile(oldPath, e);
    if (e->Test())
        return;
    std::unique_ptr<ChunkVTree> oldTree(old.ToTree(e));
    if (!oldTree)
        return;
    std::unique_ptr<FileSys> src(FileSys::Create(FTYPE_BINARY));
    src->Set(oldPath);
    src->Open(FOM_READ, e);
    if (e->Test())
        return;
    ChunkRecord rec;
    server.Rewind();
    while (!e->Test() && server.Next(rec)) {
        const ChunkRecord *have = oldTree->Find(rec);
        if (have && have->length == rec.length) {
            src->CopyRange(have->offset, rec.length, cf->file, rec.offset, e);
            continue;
        }
        if (!cf->chunkTree->Add(rec.digest, rec.offset, e))
            break;
        d->lengths.Put(rec.digest, static_cast<int>(rec.length), e);
    }
    server.Rewind();
    Error closing;
    src->Close(&closing);
}

// One received chunk, written at every offset it has in the new file
// once it is known to be the chunk recorded there.
void PlaceChunk(ClientFile *cf, const StrPtr &hash, const StrPtr &data, Error *e)
{
    ClientDelta *d = cf->delta;
    StrIntsTree::Item *at = cf->chunkTree ? cf->chunkTree->Find(hash) : nullptr;
    if (!at)
        return;
    const StrIntTree::Item *len = d->lengths.Find(hash);
    unsigned char raw[ChunkMap::DigestSize];
    Blake3Digest::Digest(data.Text(), static_cast<size_t>(data.Length()), raw);
    StrBuf got;
    StrOps::HexEncode(reinterpret_cast<const char *>(raw), ChunkMap::DigestSize, got);
    if (!len || len->value != data.Length() || got != hash) {
        e->Set(MsgClient::ChunkMismatch) << *cf->target->Name();
        return;
    }
    for (int i = 0; i < at->Count() && !e->Test(); i++) {
        cf->file->Seek(at->Value(i), e);
        if (!e->Test())
            cf->file->Write(data.Text(), data.Length(), e);
    }
    if (!e->Test()) {
        // Received: a second copy finds nothing to write.
        StrIntsTree::Item probe(hash);
        cf->chunkTree->Remove(&probe);
    }
}

}  // namespace

ChunkMap *Client::GetChunkMap(Error *e)
{
    std::unique_ptr<ChunkMap> map(new ChunkMap);
    if (StrPtr *name = GetVar("chunkMapHandle")) {
        StrBuf handle(*name);
        LastChance *h = handles.Get(handle, e);
        ClientVarHandle *v = h ? dynamic_cast<ClientVarHandle *>(h) : nullptr;
        if (h && !v)
            e->Set(MsgOs::NoSuchHandle) << handle;
        if (!v)
            return nullptr;
        int ok = map->CopyBuf(v->value, e);
        delete v;
        return ok ? map.release() : nullptr;
    }
    StrPtr *bytes = GetVar("chunkMap", e);
    if (!bytes)
        return nullptr;
    StrBuf copy(*bytes);
    return map->CopyBuf(copy, e) ? map.release() : nullptr;
}

void clientChunkMap(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrBuf path(pathVar ? *pathVar : StrPtr::Empty);
    StrPtr *indexVar = client->GetVar("index", e);
    StrPtr *confirmVar = client->GetVar("confirm");
    if (e->Test())
        return;
    StrBuf index(*indexVar);
    StrBuf confirm(confirmVar ? *confirmVar : StrPtr::Empty);

    CDCStats *stats = Stats(client, e);
    if (e->Test())
        return;
    if (Tunables::DebugLevel(DT_DLTXFER) == 5)
        DebugLog::Printf("clientChunkMap: %s\n", path.Text());
    StatsTime timing(stats);

    std::unique_ptr<ChunkMap> server(client->GetChunkMap(e));
    if (!server)
        return;
    if (stats) {
        stats->mapCount++;
        stats->mapBytes += server->GetBuffer()->Length();
    }

    StrBuf status;
    if (!Tunables::Value(TUNE_NET_DELTA_TRANSFER_MINSIZE) ||
        !Tunables::Value(TUNE_NET_DELTA_TRANSFER_THRESHOLD)) {
        status.Set("Delta Transfer disabled");
    } else {
        // The server may only have the client read where it may write.
        std::unique_ptr<FileSys> local(FileSys::Create(FTYPE_BINARY));
        local->Set(path);
        if (!client->CheckFilePath(local.get(), e, 0)) {
            // the refusal becomes the status below
        } else if (!FileSys::FileExists(path.Text())) {
            status.Set("missing");
        } else {
            SaveServerMap(client, path, *server, e);
            ChunkMap mine;
            if (!e->Test())
                mine.CreateFromFile(path, e);
            std::unique_ptr<ChunkVArray> missing;
            if (!e->Test())
                missing.reset(server->MissingFrom(mine, e));
            if (e->Test() || !missing) {
                // the error becomes the status below
            } else if (!missing->Count()) {
                status.Set("same");
            } else if (!server->CheckThreshold(missing->Count(), &status, true)) {
                // status holds the threshold text
            } else if (confirm.Length()) {
                SendMissing(client, *missing, index, confirm);
                return;
            } else {
                return;
            }
        }
    }

    if (!status.Length()) {
        if (e->Test())
            e->Fmt(&status, 2);
        else
            status.Set("Client error");
    }
    if (!confirm.Length())
        return;
    client->SetVar("index", index);
    client->SetVar("status", status);
    client->Confirm(&confirm);
}

void clientWriteFileChunks(Client *client, Error *e)
{
    StrPtr *handleVar = client->GetVar("handle", e);
    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrPtr *hash = client->GetVar("hash");
    StrPtr *data = client->GetVar("data");
    // Null sync made no handle to look up: the chunk is only counted.
    if (ClientFile::NullSync() && !e->Test()) {
        if (hash && data)
            client->AddBytesReceived(data->Length());
        return;
    }
    ClientFile *cf = nullptr;
    if (!e->Test())
        cf = ClientFile::Find(client, *handleVar, e);
    if (e->Test()) {
        if (cf)
            cf->errorFlag = 1;
        client->ReportError(e);
        return;
    }
    if (cf->errorFlag || !cf->file)
        return;
    StrBuf path(*pathVar);

    CDCStats *stats = Stats(client, e);
    if (e->Test()) {
        cf->errorFlag = 1;
        client->ReportError(e);
        return;
    }
    StatsTime timing(stats);

    if (hash && data) {
        if (stats) {
            stats->chunkCount++;
            stats->chunkBytes += data->Length();
        }
        client->AddBytesReceived(data->Length());
        if (!cf->target) {
            // Nothing to rebuild from: the file cannot come out whole.
            DeltaOf(cf)->orphanChunks = true;
        } else {
            ClientDelta *d = DeltaOf(cf);
            if (!d->built)
                BuildChunkTree(client, cf, path, stats, e);
            if (!e->Test() && d->built)
                PlaceChunk(cf, *hash, *data, e);
            else if (!e->Test())
                d->orphanChunks = true;
        }
    } else if (cf->target) {
        // The server's copy is the client's: the old file is copied whole.
        DeltaOf(cf)->copiedWhole = true;
        std::unique_ptr<FileSys> src(FileSys::Create(FTYPE_BINARY));
        src->Set(*cf->target->Name());
        src->Open(FOM_READ, e);
        int64_t copied = 0;
        if (!e->Test()) {
            int size = FileSys::BufferSize();
            std::unique_ptr<char[]> buf(new char[size]);
            for (;;) {
                int n = src->Read(buf.get(), size, e);
                if (n <= 0 || e->Test())
                    break;
                cf->file->Write(buf.get(), n, e);
                if (e->Test())
                    break;
                copied += n;
            }
            Error closing;
            src->Close(&closing);
        }
        if (stats) {
            stats->fileCount++;
            stats->fileBytes += copied;
        }
    }

    if (e->Test()) {
        cf->errorFlag = 1;
        client->ReportError(e);
    }
}

void FinishDelta(ClientFile *cf, StrBuf *md5, Error *e)
{
    ClientDelta *d = cf->delta;
    const StrPtr &name = cf->target ? *cf->target->Name() : *cf->file->Name();
    if (d->orphanChunks || (d->built && StillMissing(cf))) {
        int missing = StillMissing(cf);
        e->Set(MsgClient::ChunksMissing) << name << (missing ? missing : 1);
        return;
    }
    std::unique_ptr<FileSys> done(FileSys::Create(FTYPE_BINARY));
    done->Set(*cf->file->Name());
    done->ComputeMD5(md5, e);
}
