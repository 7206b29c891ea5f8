// "client-SendFile": the server takes a workspace file from the client.
// An unchanged file is only confirmed; otherwise it goes whole in blocks,
// or as the client's chunk map followed by the whole file, or as the map
// followed by only the chunks the server's map lacks.  The final call is
// "confirm" only for a file that went out to its end.
#include <memory>

#include "client/chunkmap.h"
#include "client/client.h"
#include "client/clienthandles.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "rpc/rpcbuffer.h"
#include "files/filesys.h"
#include "script/clientscript.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "support/tunable.h"

namespace {

const ErrorId kNotSendable = {ErrorId::MakeCode(8, 0, E_FAILED, GENERIC_CLIENT, 1),
                              "%clientFile% is not a regular file; it is not sent."};

// A message variable kept past the sends that follow.
struct Var {
    StrBuf text;
    bool set = false;

    void From(StrPtr *p)
    {
        // An absent variable and an empty one stay apart: null gives set == false, while a
        // variable of length 0 gives set == true with empty text.
        set = p != nullptr;
        if (p)
            text.Set(*p);
    }
    const StrPtr *Ptr() const { return set ? &text : nullptr; }
};

// What the request says, read once.
struct Request {
    // The names from path to decline are required. The others may be absent, and their set flags
    // choose how the file is sent and what is done to it afterwards.
    Var path, handle, open, write, confirm, decline, chunkWrite, chunkMapWrite, perms, reopen,
        serverDigest, pendingDigest, digestType, skipDigestCheck, revertUnchanged, depotTime,
        index, chunkMapHandle, chunkMap;
};

// The variables every map piece and chunk echoes.
struct ChunkVars {
    StrBuf depotFile, depotRev, depotChange, lbrChange, chunkToken, index;

    bool Read(Client *client, Error *e)
    {
        // The two arrays are paired by position, so a new variable goes at the same place in both,
        // and the loop count of 6 grows with them.
        StrBuf *to[] = {&depotFile, &depotRev, &depotChange, &lbrChange, &chunkToken, &index};
        const char *names[] = {"depotFile", "depotRev", "depotChange", "lbrChange", "chunkToken",
                               "index"};
        for (int i = 0; i < 6; i++)
            if (StrPtr *p = client->GetVar(names[i], e))
                to[i]->Set(*p);
        // The loop does not stop at a missing variable, and an e that was set before the call also
        // yields false.
        return !e->Test();
    }
    void Set(Client *client) const
    {
        client->SetVar("depotFile", depotFile);
        client->SetVar("depotRev", depotRev);
        client->SetVar("depotChange", depotChange);
        client->SetVar("lbrChange", lbrChange);
        client->SetVar("chunkToken", chunkToken);
        client->SetVar("index", index);
    }
};

// The file's permissions once the server has it: "perms", or writable
// again with "reopen" on a server that honours it.
void ApplyPerms(Client *client, FileSys *f, const Request &r, Error *e)
{
    // With both variables set, perms is passed over: at server level 42 the file becomes FPM_RW,
    // at 41 its mode stays as it is.
    if (r.perms.set && !r.reopen.set)
        f->Chmod2(FileSys::Perm(r.perms.text.Text()), e);
    else if (r.reopen.set && client->GetServerLevel() > 41)
        f->Chmod2(FPM_RW, e);
}

// Gives null when the command has no ClientUser or that one wants no progress, so callers test the
// result before each use. The caller owns the report. The total is in the caller's own measure:
// chunks in SendChunks, units of 1024 bytes in SendWhole.
ClientProgressReport *Progress(Client *client, const StrPtr &path, int units, int64_t size,
                               int64_t total)
{
    ClientUser *ui = client->GetUi();
    ClientProgress *p = ui ? ui->CreateProgress(1, size) : nullptr;
    if (!p)
        return nullptr;
    ClientProgressReport *r = new ClientProgressReport(p);
    r->Description(path);
    r->Units(units);
    r->Total(total);
    return r;
}

// Carries one file from the open call to its last block. It keeps a reference to the request and a
// bare pointer to the file, so both must outlive Send. The public fields are how it and
// clientSendFile exchange results.
class Sender {
public:
    Sender(Client *client, const Request &r, FileSys *f) : client(client), r(r), f(f) {}

    // Steps from the open on; the final call is the caller's.
    void Send(Error *e);

    // Fed by exactly one pass over the file: the building of the map when there is one, otherwise
    // SendWhole. The caller finishes it.
    MD5 md5;
    // Becomes the final call's fileSize.
    int64_t sent = 0;
    // Set by the caller before Send; 0 means that no time goes to the server.
    int64_t modTime = 0;
    // True once the delta is settled on; the final call then carries "chunking" and the index.
    bool delta = false;

private:
    void SendMap(ChunkMap &local, Error *e);
    void SendChunks(ChunkVArray *missing, Error *e);
    void SendWhole(bool feed, Error *e);
    bool Failed() { return client->ConnectionFailed(); }

    Client *client;
    const Request &r;
    FileSys *f;
    ChunkVars vars;
    // Stays 0 until Send has opened the file.
    int64_t size = 0;
};

// Opens the path a second time, builds the chunk map and sends its bytes in pieces of at most one
// buffer. An empty map sends nothing.
void Sender::SendMap(ChunkMap &local, Error *e)
{
    // The map is built over the raw bytes, whatever the file's type.
    std::unique_ptr<FileSys> raw(client->MakeFile(r.path.text, FTYPE_BINARY, nullptr, e));
    if (!raw) {
        // A null file without an error still has to stop the send, so one is set here.
        if (!e->Test())
            e->Set(MsgClient::FileOpenError);
        return;
    }
    raw->Open(FOM_READ, e);
    if (!e->Test())
        local.Create(raw.get(), e, &md5);
    // The file was only read, so a failed close is dropped and cannot replace an error from
    // building the map.
    Error closing;
    raw->Close(&closing);
    if (e->Test())
        return;

    const StrBuf &bytes = *local.GetBuffer();
    const int piece = FileSys::BufferSize();
    // Covers the bytes of the map, unlike md5, which covers those of the file.
    MD5 mapDigest;
    // A failed connection ends the loop without setting e; the SendWhole or SendChunks that
    // follows notices it and sets the error.
    for (int at = 0; at < bytes.Length() && !Failed();) {
        // With 10000 map bytes and a piece of 4096, the calls carry 4096, 4096 and 1808 bytes.
        int n = bytes.Length() - at < piece ? bytes.Length() - at : piece;
        StrBuf *data = client->StartVar("data");
        data->Append(bytes.Text() + at, n);
        mapDigest.Update(bytes.Text() + at, n);
        at += n;
        vars.Set(client);
        // The position has already moved past this piece, so the test holds for the last one
        // alone, and only that one carries the file's size and the map's digest.
        if (at == bytes.Length()) {
            StrBuf sum;
            mapDigest.Final(&sum);
            client->SetVar(StrPtr("fileSize"), size);
            client->SetVar("digest", sum);
        }
        client->InvokeDuplexAware(r.chunkMapWrite.text.Text());
    }
}

// Reads each missing chunk at its own offset and sends it with its hash. An error leaves the loop
// with e set, which turns the final call into a decline.
void Sender::SendChunks(ChunkVArray *missing, Error *e)
{
    const int64_t k = missing->Count();
    std::unique_ptr<ClientProgressReport> progress(Progress(client, r.path.text, 5, k, k));
    int64_t i = 0;
    // One buffer serves the whole loop and is replaced only when a longer chunk comes: lengths
    // 2000, 1500, 3000 allocate twice.
    std::unique_ptr<char[]> buf;
    int bufSize = 0;
    for (; i < k; i++) {
        int action = client->RunExtensionHook("ClientSendFileChunkedLoop", "clientSendFileChunked", e);
        if (action == ClientScriptResult::EARLY_RETURN)
            break;
        if (Failed()) {
            e->Set(MsgClient::SendCutShort) << r.path.text << static_cast<int>(i) << static_cast<int>(k);
            break;
        }
        const ChunkRecord *c = missing->Record(static_cast<int>(i));
        if (static_cast<int>(c->length) > bufSize) {
            bufSize = static_cast<int>(c->length);
            buf.reset(new char[bufSize]);
        }
        f->Seek(c->offset, e);
        int got = 0;
        // A read may return less than asked for, so a chunk of 3000 can arrive as 1000 and then
        // 2000.
        while (!e->Test() && got < static_cast<int>(c->length)) {
            int n = f->Read(buf.get() + got, static_cast<int>(c->length) - got, e);
            if (n <= 0)
                break;
            got += n;
        }
        // The file ended before the chunk did, for instance because it was shortened after the map
        // was built. A partial chunk would not match its hash, so it is not sent.
        if (!e->Test() && got != static_cast<int>(c->length))
            e->Set(MsgClient::SendCutShort) << r.path.text << static_cast<int>(i) << static_cast<int>(k);
        if (e->Test())
            break;
        StrBuf *data = client->StartVar("data");
        data->Append(buf.get(), got);
        vars.Set(client);
        client->SetVar(StrPtr("offset"), c->offset);
        client->SetVar(StrPtr("size"), static_cast<int64_t>(c->length));
        client->SetVar("hash", c->digest);
        client->SetVar("hashType", "0");
        client->SetVar("compression", "0");
        client->SetVar("handle", r.handle.text);
        client->InvokeDuplexAware(r.chunkWrite.text.Text());
        client->AddBytesSent(got);
        if (progress)
            progress->Position(i, e->Test() ? 2 : 0);
    }
    if (progress)
        progress->Position(k, 1);
    // The final call reports the size of the whole file, not the bytes of the chunks that
    // travelled.
    sent = size;
}

// feed is false when building the map was to fill md5; feeding the blocks too would count the
// content twice.
void Sender::SendWhole(bool feed, Error *e)
{
    std::unique_ptr<ClientProgressReport> progress(
        Progress(client, r.path.text, 3, size, size / 1024));
    if (client->GetSendError()->Test())
        return;
    const int block = FileSys::BufferSize();
    bool ended = false;
    while (!Failed()) {
        StrBuf *data = client->StartVar("data");
        // The block is read straight into the outgoing variable, which first grows by a full block
        // and is then cut back to what arrived: with a block of 4096 and n = 100, 3996 bytes come
        // off again.
        char *at = data->Alloc(block);
        int n = f->Read(at, block, e);
        if (n < 0 || e->Test()) {
            data->SetLength(data->Length() - block);
            if (progress)
                progress->Increment(0, 2);
            break;
        }
        data->SetLength(data->Length() - block + n);
        sent += n;
        // Only a read of 0 bytes counts as the end of the file. Any other way out of the loop
        // leaves ended false, and the check below then sets an error if there is none yet.
        if (!n) {
            ended = true;
            if (progress)
                progress->Position(size / 1024, 1);
            break;
        }
        if (progress)
            progress->Position(sent / 1024, 0);
        // Matches the final call, which sends a digest only above level 16.
        if (client->GetServerLevel() > 16 && feed)
            md5.Update(at, n);
        client->AddBytesSent(n);
        client->SetVar("handle", r.handle.text);
        client->InvokeDuplexAware(r.write.text.Text());
        if (client->GetSendError()->Test())
            break;
    }
    // The variable opened for a block that never went.
    client->GetSendBuffer()->Clear();
    // A connection that failed part-way must not end in a confirm of what
    // happened to arrive.
    if (!ended && !e->Test())
        e->Set(MsgClient::SendCutShort) << r.path.text << static_cast<long long>(sent)
                                        << static_cast<long long>(size);
}

// Opens the file, tells the server so, and picks one of three ways: the whole file, the map and
// the whole file, or the map and the missing chunks. Failures are left in e for the caller's final
// call.
void Sender::Send(Error *e)
{
    const int level = client->GetServerLevel();
    // Servers up to level 16 get the time with the open call, later ones with the final call.
    if (modTime && level <= 16)
        client->SetVar(StrPtr("time"), modTime);
    // e may already hold a digest error. The file then stays closed, but the open call still goes
    // out ahead of the decline.
    if (!e->Test())
        f->Open(FOM_READ, e);
    if (!e->Test()) {
        size = f->GetSize();
        client->SetVar(StrPtr("fileSize"), size);
    }
    client->CountFileSent(0);
    client->Confirm(&r.open.text);

    const int64_t minSize = Tunables::Value(TUNE_NET_DELTA_TRANSFER_MINSIZE);
    const int64_t threshold = Tunables::Value(TUNE_NET_DELTA_TRANSFER_THRESHOLD);
    bool sendMap = false, chunked = false;
    // A threshold of 0 rules out the map altogether. A minimum of 0 rules out the delta but still
    // allows the map with the whole file. With a minimum of 1000, a file of 999 bytes goes without
    // a map.
    if (r.chunkWrite.set && r.chunkMapWrite.set && minSize && size >= minSize && threshold) {
        sendMap = true;
        if (r.chunkMapHandle.set) {
            // The server's map came in earlier messages under this handle, and an error flagged
            // there means the whole file goes instead.
            LastChance *h = client->GetHandles()->Get(r.chunkMapHandle.text, e);
            chunked = h && !h->errorFlag;
        } else {
            chunked = r.chunkMap.set;
        }
    } else if (r.chunkMapWrite.set && size >= minSize && threshold) {
        sendMap = true;
    }
    if (e->Test())
        return;
    f->Translator(client->GetTranslator(1));

    if (!sendMap) {
        SendWhole(true, e);
        return;
    }
    ChunkMap local;
    int action = client->RunExtensionHook("ClientSendFileChunkMapBegin", "clientSendFileChunkMap", e);
    if (action != ClientScriptResult::EARLY_RETURN) {
        if (!vars.Read(client, e))
            return;
        SendMap(local, e);
        if (e->Test())
            return;
    }
    if (!chunked) {
        SendWhole(false, e);
        return;
    }

    // A server map that fails its check drops the delta; the file still
    // goes, and the final call declines.
    Error mapError;
    std::unique_ptr<ChunkVArray> missing;
    {
        // The server's map lives only inside this block; the list of missing chunks is what the
        // rest works with.
        std::unique_ptr<ChunkMap> server(client->GetChunkMap(&mapError));
        if (server)
            missing.reset(local.MissingFrom(*server, &mapError));
        if (mapError.Test())
            missing.reset();
    }
    // Without a comparison, each local chunk counts as missing.
    int64_t k = missing ? missing->Count() : local.GetChunkCount();
    if (!local.CheckThreshold(k, nullptr, true)) {
        missing.reset();
        // mapError is copied to e only after this call, because SendWhole gives up at its first
        // block when e is set.
        SendWhole(false, e);
        if (mapError.Test() && !e->Test())
            *e = mapError;
        return;
    }
    if (mapError.Test() && !e->Test())
        *e = mapError;
    client->RunExtensionHook("ClientSendFileChunkedBegin", "clientSendFileChunked", e);
    delta = true;
    if (!missing)
        return;
    if (!vars.Read(client, e))
        return;
    SendChunks(missing.get(), e);
}

}  // namespace

// Settles the cases that need no transfer first, then lets Sender do the work and closes with one
// confirm or decline.
void clientSendFile(Client *client, Error *e)
{
    client->ClearTransVars();
    Request r;
    r.path.From(client->GetFileNameDict()->GetVar("path", e));
    r.handle.From(client->GetVar("handle", e));
    r.open.From(client->GetVar("open", e));
    r.write.From(client->GetVar("write", e));
    r.confirm.From(client->GetVar("confirm", e));
    r.decline.From(client->GetVar("decline", e));
    struct {
        Var *var;
        const char *name;
    } optional[] = {
        {&r.chunkWrite, "chunkWrite"},
        {&r.chunkMapWrite, "chunkMapWrite"},
        {&r.perms, "perms"},
        {&r.reopen, "reopen"},
        {&r.serverDigest, "serverDigest"},
        {&r.pendingDigest, "pendingDigest"},
        {&r.digestType, "digestType"},
        {&r.skipDigestCheck, "skipDigestCheck"},
        {&r.revertUnchanged, "revertUnchanged"},
        {&r.depotTime, "depotTime"},
        {&r.index, "index"},
        {&r.chunkMapHandle, "chunkMapHandle"},
        {&r.chunkMap, "chunkMap"},
    };
    // No Error is passed, so an absent variable just stays unset.
    for (auto &o : optional)
        o.var->From(client->GetVar(o.name));
    if (e->Test()) {
        // A fatal error is left to the dispatcher, which answers it through "errorHandler".
        if (!e->IsFatal())
            client->ReportError(e);
        return;
    }

    std::unique_ptr<FileSys> f(client->File(e));
    if (e->Test())
        return;
    if (!f) {
        // There is nothing to read, yet the server gets its open call before the decline, as in a
        // transfer that fails.
        client->Confirm(&r.open.text);
        client->Confirm(&r.decline.text);
        return;
    }
    // Only a regular file, or a link read as a link: a FIFO would hold the
    // connection for ever and a device would never end.
    const int st = f->Stat();
    if ((st & (FSF_EXISTS | FSF_SYMLINK)) && !Client::ContentReadable(f.get(), st)) {
        e->Set(kNotSendable) << r.path.text;
        client->Confirm(&r.open.text);
        client->Confirm(&r.decline.text);
        client->ReportError(e);
        return;
    }

    if (r.skipDigestCheck.set) {
        // The server's own digest is handed back without reading the file, and no open call is
        // made.
        client->SetVar("status", "same");
        client->SetVar("digest", r.skipDigestCheck.text);
        client->Confirm(&r.confirm.text);
        // The confirm has gone out, so a failed permission change can no longer alter the answer.
        Error ignored;
        // At level 41 or below perms applies even when reopen is set.
        if (r.perms.set && (client->GetServerLevel() <= 41 || !r.reopen.set))
            f->Chmod2(FileSys::Perm(r.perms.text.Text()), &ignored);
        else if (client->GetServerLevel() > 41 && r.reopen.set)
            f->Chmod2(FPM_RW, &ignored);
        return;
    }

    Sender s(client, r, f.get());
    s.modTime = f->StatModTime();

    // Unchanged: the server already has this content.
    bool unchanged = false;
    if (!r.digestType.set && (r.serverDigest.set || r.pendingDigest.set)) {
        // Set before the digest is taken, so that it covers the translated content.
        f->Translator(client->GetTranslator(1));
        StrBuf have;
        Error de;
        f->ComputeMD5(&have, &de);
        if (de.Test()) {
            *e = de;
        } else if ((r.serverDigest.set && have == r.serverDigest.text) ||
                   (r.pendingDigest.set && have == r.pendingDigest.text)) {
            unchanged = true;
            client->SetVar("status", "same");
            client->SetVar("digest", have);
            client->Confirm(&r.confirm.text);
        }
    } else if (r.digestType.set) {
        // With a digest type only serverDigest is compared, and the value returns as "sha" instead
        // of "digest".
        StrBuf have;
        Error de;
        f->ComputeDigest(Client::ParseDigestType(&r.digestType.text), &have, &de);
        if (de.Test()) {
            *e = de;
        } else if (r.serverDigest.set && have == r.serverDigest.text) {
            unchanged = true;
            client->SetVar("status", "same");
            client->SetVar("sha", have);
            client->Confirm(&r.confirm.text);
        }
    }
    if (unchanged) {
        if (r.perms.set && r.revertUnchanged.set) {
            if (r.depotTime.set && (f->Stat() & FSF_WRITEABLE)) {
                // The time is set before the mode, and if that fails the mode is left alone.
                f->modTime = StrPtr::TextToInt64(r.depotTime.text.Text());
                f->ChmodTime(e);
            }
            if (!e->Test())
                f->Chmod2(FileSys::Perm(r.perms.text.Text()), e);
        }
        client->ReportError(e);
        return;
    }

    // A digest that could not be taken leaves e set: the file is opened
    // for the server but the final call declines.
    s.Send(e);
    Error closing;
    // After a clean send a failed close counts and leads to a decline; after an earlier error it
    // goes to closing, so the first cause is the one reported.
    f->Close(e->Test() ? &closing : e);
    if (!e->Test())
        ApplyPerms(client, f.get(), r, e);
    // s still points to the file, so from here on only its result fields may be used.
    f.reset();

    if (s.delta) {
        client->SetVar("chunking", "");
        if (r.index.set)
            client->SetVar("index", r.index.text);
    }
    const int level = client->GetServerLevel();
    // The levels differ by one step each: 17 and 18 get the digest but no fileSize, 19 gets both.
    if (level > 18)
        client->SetVar(StrPtr("fileSize"), s.sent);
    if (level > 16) {
        StrBuf sum;
        s.md5.Final(&sum);
        client->SetVar("digest", sum);
        if (s.modTime)
            client->SetVar(StrPtr("time"), s.modTime);
    }
    client->Confirm(e->Test() ? &r.decline.text : &r.confirm.text);
    client->ReportError(e);
}
