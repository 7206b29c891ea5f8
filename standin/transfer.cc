/*
 * Copies one file between the server's disk and a connected client, whole or as only the chunks
 * the other side lacks. A send settles the file's digest first, opens the file on the client,
 * sends data or missing chunks, closes it with a commit and then asks whether it was written. A
 * receive names the functions the client must call back, collects the data in a temporary beside
 * the target, and renames that over the target once sizes and digests agree. Each transfer lives
 * in one object on the caller's stack, so its state ends with the call.
 */
#include "standin/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "client/chunkmap.h"
#include "files/filesys.h"
#include "standin/conversation.h"
#include "standin/digestcache.h"
#include "standin/messages.h"
#include "standin/scratch.h"
#include "standin/session.h"
#include "support/blake3digest.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace standin {

namespace {

// The client's handle names and the functions it answers to.
const char kSendHandle[] = "standin-file";
const char kTakeHandle[] = "standin-take";
const char kChunkStatus[] = "dm-StandinChunkStatus";
const char kFileDone[] = "dm-StandinFileDone";
const char kFileFailed[] = "dm-StandinFileFailed";
const char kTakeOpen[] = "dm-StandinTakeOpen";
const char kTakeWrite[] = "dm-StandinTakeWrite";
const char kTakeMap[] = "dm-StandinTakeMap";
const char kTakeChunk[] = "dm-StandinTakeChunk";
const char kTakeConfirm[] = "dm-StandinTakeConfirm";
const char kTakeDecline[] = "dm-StandinTakeDecline";

// A digest text of a chunk, and the most of them one answer may list.
const size_t kDigestText = 2 * ChunkMap::DigestSize;
// A chunk map is 36 bytes a chunk of at least 128000 bytes: far below this
// for any file the stand-in keeps.
const size_t kMaxMapBytes = 64u * 1024 * 1024;

// A missing variable and an empty one both give an empty string, so callers that must tell them
// apart test the pointer itself.
std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

// The length is passed explicitly, so binary values with zero bytes go through whole. It is
// narrowed to int, so a value must stay below 2 GiB.
void SetBytes(Rpc *rpc, const char *name, const std::string &value)
{
    rpc->SetVar(StrPtr(name), StrPtr(value.data(), static_cast<int>(value.size())));
}

void SetBytes(Rpc *rpc, const char *name, const char *data, size_t n)
{
    rpc->SetVar(StrPtr(name), StrPtr(data, static_cast<int>(n)));
}

// False for a missing variable as well as for one that does not parse as a number from 0 up.
// Callers use -1 as their own mark for "no number".
bool Number(const StrPtr *p, int64_t *out)
{
    return p && StrPtr::ParseDecimal(*p, 0, INT64_MAX, out);
}

// Copies only: the buffer must already hold the hex text.
std::string Hex(const StrBuf &b)
{
    return std::string(b.Text(), static_cast<size_t>(b.Length()));
}

// MD5 of a whole file, read in pieces.
bool DigestOf(int fd, std::string *md5, int64_t *size, std::string *why)
{
    MD5 d;
    std::vector<char> buf(kPieceSize);
    int64_t at = 0;
    for (;;) {
        // Reading at an explicit offset leaves the descriptor's own position alone, so the same
        // descriptor can be read again afterwards for the data.
        ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("read failed: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        d.Update(buf.data(), static_cast<size_t>(n));
        at += n;
    }
    StrBuf hex;
    d.Final(&hex);
    *md5 = Hex(hex);
    // The size is the count of bytes that went into the digest, so the two belong together even if
    // the file changes length meanwhile.
    if (size)
        *size = at;
    return true;
}

// The chunk map of a server file, built in one pass.
bool MapOf(const std::string &path, ChunkMap *map, std::string *why)
{
    std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FTYPE_BINARY);
    f->Set(StrPtr(path.c_str()));
    Error e;
    f->Open(FOM_READ, &e);
    if (!e.Test())
        map->Create(f.get(), &e);
    // Close runs on failure too. Its own error counts only when nothing failed before it;
    // otherwise it goes to a throwaway, so that the first reason survives.
    Error ignore;
    f->Close(e.Test() ? &ignore : &e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        *why = Text(&text);
        return false;
    }
    return true;
}

// ---- To the client ----

struct ChunkAnswer {
    // One answer of the client about missing chunks. The same object is refilled by each message,
    // and -1 stands for a number that was absent or unreadable. The total is also kept as text, to
    // be quoted in an error.
    std::string status;
    std::string data;
    std::string total;
    int64_t totalValue = -1;
    int64_t count = -1;
    bool hasDigest = false;
    std::string digest;
};

// Sends one server file. Digest must run first, since it sets the size that Whole sends up to and,
// for a delta, the map that Delta offers.
class Sender {
public:
    Sender(Session &s, const FileToClient &f, SendResult *r) : s(s), f(f), r(r) {}

    bool Run(Error *e)
    {
        fd = Fd(open(f.local.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Ok()) {
            e->Set(MsgStandin::ServerFile) << SysWhy("cannot open", f.local).c_str();
            return false;
        }
        // The client checks what it wrote against this digest when it
        // closes the file, so it is known before the first byte goes.
        if (!Digest(e))
            return false;
        SetBytes(&s, "path", f.path);
        s.SetVar("handle", kSendHandle);
        SetBytes(&s, "type", f.type);
        s.SetVar(StrPtr("fileSize"), r->size);
        SetBytes(&s, "digest", r->digest);
        if (!f.perms.empty())
            SetBytes(&s, "perms", f.perms);
        if (f.time)
            s.SetVar(StrPtr("time"), f.time);
        if (f.noclobber)
            s.SetVar("noclobber", "true");
        if (!s.SendDuplex("client-OpenFile", e))
            return false;
        // Delta clears this only once it has dealt with the contents itself. Without a delta, or
        // when the client cannot use one, it stays true and the file goes whole.
        bool whole = true;
        if (f.delta && !Delta(&whole, e))
            return Abandon(e);
        if (whole && !Whole(e))
            return Abandon(e);
        s.SetVar("handle", kSendHandle);
        // The presence of this variable, though empty, is what tells this close from the one in
        // Abandon.
        s.SetVar("commit", "");
        if (!s.SendDuplex("client-CloseFile", e) || !s.FinishDuplex(e))
            return false;
        return Acknowledged(e);
    }

private:
    // The digest of the whole file: the caller's, one kept from an earlier
    // send, or read now (and kept).  A kept one is checked against what is
    // sent (recheck).
    bool Digest(Error *e)
    {
        const std::string &root = s.Settings().root;
        FileStamp before;
        bool stamped = StampOf(fd.Get(), &before);
        // The caller's digest is enough only without a delta, because a delta also needs the chunk
        // map and so has to read the file. The size then comes from the file's stamp.
        if (stamped && !f.delta && !f.digest.empty()) {
            r->digest = f.digest;
            r->size = before.size;
            return true;
        }
        // Keeping digests needs a stamp to tie them to, a root to keep them under and a file of at
        // least kKeptDigestFrom bytes. Smaller files are read again on each send.
        bool keep = stamped && !f.delta && !root.empty() && before.size >= kKeptDigestFrom;
        if (keep) {
            r->digest = KeptDigest(root, f.local, before);
            if (!r->digest.empty()) {
                r->size = before.size;
                recheck = true;
                return true;
            }
        }
        // Taken before the first byte is read, so that KeepDigest gets a time no later than the
        // start of the reading.
        int64_t began = WallClockNs();
        std::string why;
        // A delta builds the map first and then the digest, in two passes over the file; otherwise
        // one pass for the digest will do.
        if (f.delta ? !MapOf(f.local, &map, &why) || !DigestOf(fd.Get(), &r->digest, &r->size, &why)
                    : !DigestOf(fd.Get(), &r->digest, &r->size, &why)) {
            e->Set(MsgStandin::ServerFile) << (f.local + ": " + why).c_str();
            return false;
        }
        FileStamp after;
        // A file whose size after the reading differs from the bytes counted changed under it, so
        // its digest is not kept for later sends.
        if (keep && StampOf(fd.Get(), &after) && after.size == r->size)
            KeepDigest(root, f.local, before, after, began, r->digest);
        return true;
    }

    // The client drops what it has of the file: its handle closes without
    // "commit".  Best effort, the reason is in e already.
    bool Abandon(Error *e)
    {
        // Failures here go to a separate Error so that the first reason in e is not overwritten.
        // The result is false in every case, which lets Run return this call directly.
        Error more;
        s.SetVar("handle", kSendHandle);
        if (s.SendDuplex("client-CloseFile", &more))
            s.FinishDuplex(&more);
        (void)e;
        return false;
    }

    // Sends the file from start to end in pieces of at most kPieceSize. A file of two pieces and
    // 10 bytes takes three messages, the last with 10 bytes; an empty file takes none, and the
    // open and close alone create it.
    bool Whole(Error *e)
    {
        std::vector<char> buf(kPieceSize);
        for (int64_t at = 0; at < r->size;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(kPieceSize, r->size - at));
            if (!ReadAt(fd.Get(), buf.data(), n, at)) {
                e->Set(MsgStandin::ServerFile) << SysWhy("cannot read", f.local).c_str();
                return false;
            }
            // Hashes the very buffer that goes out, so the check below covers what the client
            // receives and not a second reading of the file.
            if (recheck)
                sent.Update(buf.data(), n);
            s.SetVar("handle", kSendHandle);
            SetBytes(&s, "data", buf.data(), n);
            if (!s.SendDuplex("client-WriteFile", e))
                return false;
            at += static_cast<int64_t>(n);
        }
        if (recheck) {
            StrBuf hex;
            sent.Final(&hex);
            if (Hex(hex) != r->digest) {
                // Changed in a way its times do not show: never committed
                // under the old digest, and read afresh next time.
                ForgetDigest(s.Settings().root, f.local);
                e->Set(MsgStandin::ServerFile) << (f.local + ": changed while it was sent").c_str();
                return false;
            }
        }
        return true;
    }

    // Returns false so that a caller can report and leave in one statement.
    bool Protocol(const std::string &why, Error *e)
    {
        e->Set(MsgStandin::FileProtocol) << f.path.c_str() << why.c_str();
        return false;
    }

    // Asks which chunks the client lacks; sends them (whole stays false),
    // or leaves whole true for a client that wants the whole file.
    bool Delta(bool *whole, Error *e)
    {
        // The open sent by Run has to be finished with before a question is put to the client and
        // its answer awaited.
        if (!s.FinishDuplex(e))
            return false;
        SetBytes(&s, "path", f.path);
        s.SetVar("index", "0");
        s.SetVar("confirm", kChunkStatus);
        const StrBuf *bytes = map.GetBuffer();
        SetBytes(&s, "chunkMap", bytes->Text(), static_cast<size_t>(bytes->Length()));
        ChunkAnswer a;
        Conversation talk(s);
        // Every status message overwrites all of the answer, so a digest seen in one message is
        // not mistaken for part of the next. The answer is declared before the conversation, and
        // so outlives the handler that refers to it.
        talk.Expect(kChunkStatus, [&a](Rpc *rpc, Error *) {
            a.status = Text(rpc->GetVar("status"));
            a.data = Text(rpc->GetVar("data"));
            StrPtr *total = rpc->GetVar("total");
            a.total = Text(total);
            if (!Number(total, &a.totalValue))
                a.totalValue = -1;
            if (!Number(rpc->GetVar("count"), &a.count))
                a.count = -1;
            StrPtr *d = rpc->GetVar("digest");
            a.hasDigest = d != nullptr;
            a.digest = Text(d);
        });
        if (!talk.Call("client-ChunkMap", e))
            return false;
        // Recorded before the status is acted on, so the caller learns it also when the transfer
        // falls back to the whole file or fails later.
        r->status = a.status;
        if (a.status == "same") {
            // The client's copy is this file: it copies it whole.
            s.SetVar("handle", kSendHandle);
            SetBytes(&s, "path", f.path);
            if (!s.SendDuplex("client-WriteFileChunks", e))
                return false;
            r->chunksSent = 0;
            *whole = false;
            return true;
        }
        if (a.status != "exists")
            return true;  // missing, switched off, over the threshold: whole

        std::unique_ptr<ChunkVTree> tree(map.ToTree(e));
        if (!tree)
            return false;
        // The first message fixes the total, and every later one must repeat it. It counts
        // distinct chunks, so it cannot exceed the number of chunks in the map.
        const int64_t total = a.totalValue;
        if (total <= 0 || total > map.GetChunkCount())
            return Protocol("a missing-chunk count of '" + a.total + "'", e);
        // The records to send, in the order the client asked for them; the set beside it holds
        // their digests and measures progress towards the total.
        std::vector<ChunkRecord> wanted;
        std::set<std::string> listed;
        MD5 listDigest;
        for (;;) {
            // The data must be exactly count digest texts long, and may not take the list past the
            // total. With a total of 5 and 3 already listed, a message of 2 is accepted and one of
            // 3 is refused, as 6 is more than 5.
            if (a.status != "exists" || a.totalValue != total || a.count <= 0 ||
                a.data.size() != static_cast<size_t>(a.count) * kDigestText ||
                static_cast<int64_t>(listed.size()) + a.count > total)
                return Protocol("a malformed list of missing chunks", e);
            listDigest.Update(a.data.data(), a.data.size());
            for (size_t at = 0; at < a.data.size(); at += kDigestText) {
                ChunkRecord key;
                key.digest.Set(a.data.data() + at, static_cast<int>(kDigestText));
                // The client names a chunk by digest alone. Offset and length come from the
                // server's own map, so nothing the client sends decides which bytes are read.
                const ChunkRecord *rec = tree->Find(key);
                if (!rec)
                    return Protocol("a chunk that is not in the file", e);
                // A digest listed twice is sent once and counts once towards the total, though
                // both mentions go into the list's digest.
                if (listed.insert(Hex(rec->digest)).second)
                    wanted.push_back(*rec);
            }
            if (static_cast<int64_t>(listed.size()) == total)
                break;
            // The digest comes with the last message, so one that arrives while chunks are still
            // to be listed means that no more will follow.
            if (a.hasDigest)
                return Protocol("a list of missing chunks that ended early", e);
            if (!talk.Wait(e))
                return false;
        }
        StrBuf sum;
        // Covers the digest texts of all messages in the order they came. It is compared before
        // the first chunk goes out, so a damaged list costs no data.
        listDigest.Final(&sum);
        if (!a.hasDigest || a.digest != Hex(sum))
            return Protocol("a list of missing chunks whose digest does not match", e);

        std::vector<char> buf;
        for (const ChunkRecord &rec : wanted) {
            buf.resize(rec.length);
            if (!ReadAt(fd.Get(), buf.data(), rec.length, rec.offset)) {
                e->Set(MsgStandin::ServerFile) << SysWhy("cannot read", f.local).c_str();
                return false;
            }
            // No offset is sent: the hash identifies the chunk, and the client has had the map
            // since the question was asked.
            s.SetVar("handle", kSendHandle);
            SetBytes(&s, "path", f.path);
            SetBytes(&s, "hash", Hex(rec.digest));
            SetBytes(&s, "data", buf.data(), buf.size());
            if (!s.SendDuplex("client-WriteFileChunks", e))
                return false;
        }
        r->chunksSent = static_cast<int64_t>(wanted.size());
        *whole = false;
        return true;
    }

    // Asks for the client's verdict after the close. The two handlers do nothing, because which of
    // the two functions the client calls is the whole answer.
    bool Acknowledged(Error *e)
    {
        s.SetVar("handle", kSendHandle);
        s.SetVar("confirm", kFileDone);
        s.SetVar("decline", kFileFailed);
        Conversation talk(s);
        talk.Expect(kFileDone, [](Rpc *, Error *) {});
        talk.Expect(kFileFailed, [](Rpc *, Error *) {});
        if (!talk.Call("client-Ack", e))
            return false;
        if (talk.Answer() == kFileDone)
            return true;
        e->Set(MsgStandin::FileNotWritten) << f.path.c_str();
        return false;
    }

    Session &s;
    // Held by reference, as is the session, so the caller's description must outlive the object;
    // SendToClient runs it to the end before returning.
    const FileToClient &f;
    SendResult *r;
    Fd fd;
    ChunkMap map;
    MD5 sent;  // what went, when the digest was a kept one
    // Set by Digest when it relies on a kept digest; it makes Whole hash the data as it goes and
    // compare at the end.
    bool recheck = false;
};

// ---- From the client ----

// A temporary beside the final file: renamed over it when everything
// checked, removed otherwise.
class PartFile {
public:
    // A path that is still set means the temporary was not renamed, so it is removed. This covers
    // every early return of the transfer.
    ~PartFile()
    {
        fd.Close();
        if (!path.empty())
            unlink(path.c_str());
    }
    bool Make(const std::string &final, std::string *why)
    {
        // The temporary shares the final file's directory, so the rename stays within one file
        // system and replaces the target in one step. mkostemp rewrites the six X in place and
        // therefore needs a writable, zero-terminated copy of the name.
        std::string t = final + ".part.XXXXXX";
        std::vector<char> name(t.begin(), t.end());
        name.push_back('\0');
        int made = mkostemp(name.data(), O_CLOEXEC);
        if (made < 0) {
            *why = SysWhy("cannot create a file beside", final);
            return false;
        }
        fd = Fd(made);
        path = name.data();
        return true;
    }
    bool Keep(const std::string &final, std::string *why)
    {
        // The data is flushed before the rename, so that the final name does not come to stand for
        // contents not yet on disk. On failure the path stays set and the destructor removes the
        // temporary.
        if (fsync(fd.Get()) != 0 || rename(path.c_str(), final.c_str()) != 0) {
            *why = SysWhy("cannot keep", final);
            return false;
        }
        // From here the file goes by its final name, and the destructor has nothing to remove.
        path.clear();
        return true;
    }
    int Get() const { return fd.Get(); }

private:
    Fd fd;
    std::string path;
};

// Receives one file. The handlers write into the temporary and note the first problem instead of
// stopping the exchange; Run looks at that problem once the client has confirmed, and keeps the
// file only if there is none.
class Taker {
public:
    Taker(Session &s, const FileFromClient &f, TakeResult *r) : s(s), f(f), r(r) {}

    bool Run(Error *e)
    {
        std::string why;
        if (!part.Make(f.local, &why)) {
            e->Set(MsgStandin::ServerFile) << why.c_str();
            return false;
        }
        bool offerDelta = false;
        // A base file makes a delta possible. If it cannot be opened or mapped the transfer fails
        // here, before the client has been asked for anything.
        if (!f.base.empty()) {
            base = Fd(open(f.base.c_str(), O_RDONLY | O_CLOEXEC));
            if (!base.Ok() || !MapOf(f.base, &baseMap, &why)) {
                e->Set(MsgStandin::ServerFile) << (base.Ok() ? why : SysWhy("cannot open", f.base)).c_str();
                return false;
            }
            offerDelta = true;
        }
        SetBytes(&s, "path", f.path);
        SetBytes(&s, "type", f.type);
        s.SetVar("handle", kTakeHandle);
        s.SetVar("open", kTakeOpen);
        s.SetVar("write", kTakeWrite);
        s.SetVar("confirm", kTakeConfirm);
        s.SetVar("decline", kTakeDecline);
        if (offerDelta) {
            static std::atomic<int> transfers(0);
            // Marks the chunk messages of this transfer. The counter is shared by all sessions of
            // the process, so the third delta offered, made in session 7, gets "standin-7-3";
            // OurToken compares it with what comes back.
            token = "standin-" + std::to_string(s.Id()) + "-" + std::to_string(++transfers);
            s.SetVar("chunkWrite", kTakeChunk);
            s.SetVar("chunkMapWrite", kTakeMap);
            const StrBuf *bytes = baseMap.GetBuffer();
            SetBytes(&s, "chunkMap", bytes->Text(), static_cast<size_t>(bytes->Length()));
            SetBytes(&s, "depotFile", f.path);
            s.SetVar("depotRev", "1");
            s.SetVar("depotChange", "1");
            s.SetVar("lbrChange", "1");
            SetBytes(&s, "chunkToken", token);
            s.SetVar("index", "0");
        }
        Conversation talk(s);
        talk.Expect(kTakeOpen, [this](Rpc *rpc, Error *) { Open(rpc); });
        talk.Expect(kTakeWrite, [this](Rpc *rpc, Error *) { Write(rpc); });
        talk.Expect(kTakeMap, [this](Rpc *rpc, Error *) { MapPiece(rpc); });
        talk.Expect(kTakeChunk, [this](Rpc *rpc, Error *) { Chunk(rpc); });
        talk.Expect(kTakeConfirm, [this](Rpc *rpc, Error *) { Confirm(rpc); });
        talk.Expect(kTakeDecline, [](Rpc *, Error *) {});
        // Every message is taken, also after a problem, so the client's run
        // of messages ends where it should and the session stays in step.
        if (!talk.Call("client-SendFile", e))
            return false;
        // The first answer is usually the open, so waiting goes on until one of the two closing
        // functions is called.
        while (talk.Answer() != kTakeConfirm && talk.Answer() != kTakeDecline)
            if (!talk.Wait(e))
                return false;
        // A decline is reported as such even when a handler noted a problem earlier.
        if (talk.Answer() == kTakeDecline) {
            e->Set(MsgStandin::FileNotSent) << f.path.c_str();
            return false;
        }
        if (problem.Test()) {
            *e = problem;
            return false;
        }
        if (!part.Keep(f.local, &why)) {
            e->Set(MsgStandin::ServerFile) << why.c_str();
            return false;
        }
        return true;
    }

private:
    // The first problem wins; later messages are still taken, not used.
    void Damaged(const std::string &why)
    {
        if (!problem.Test())
            problem.Set(MsgStandin::FileDamaged) << f.path.c_str() << why.c_str();
    }
    void Broken(const std::string &why)
    {
        if (!problem.Test())
            problem.Set(MsgStandin::FileProtocol) << f.path.c_str() << why.c_str();
    }
    void LocalFailure(const std::string &why)
    {
        if (!problem.Test())
            problem.Set(MsgStandin::ServerFile) << why.c_str();
    }
    bool Ok() const { return !problem.Test(); }
    // Notes the problem itself when the token differs, so callers need only return.
    bool OurToken(Rpc *rpc)
    {
        if (Text(rpc->GetVar("chunkToken")) == token)
            return true;
        Broken("a chunk message of another transfer");
        return false;
    }

    // Accepts the announced size once. A missing size becomes -1, which passes the limit here;
    // Write still checks the limit against the data that really arrives. A negative maxSize means
    // no limit.
    void Open(Rpc *rpc)
    {
        if (opened)
            return Broken("a second open");
        opened = true;
        if (!Number(rpc->GetVar("fileSize"), &announced))
            announced = -1;
        if (f.maxSize >= 0 && announced > f.maxSize)
            TooLarge();
    }

    void TooLarge()
    {
        if (!problem.Test())
            problem.Set(MsgStandin::FileTooLarge) << f.path.c_str() << std::to_string(f.maxSize).c_str();
    }

    void Write(Rpc *rpc)
    {
        if (!opened)
            return Broken("data before the open");
        if (!Ok())
            return;
        // The shared chunks already lie in the temporary by then, and whole-file data, which
        // starts at offset 0, would overwrite them.
        if (placed)
            return Broken("whole-file data after chunks");
        StrPtr *data = rpc->GetVar("data");
        if (!data)
            return Broken("a block without data");
        // Checked before the block is written, so the temporary does not grow past the limit. With
        // a limit of 100 and 90 bytes written, a block of 10 is taken and one of 11 is refused.
        if (f.maxSize >= 0 && written + data->Length() > f.maxSize)
            return TooLarge();
        if (!WriteAt(part.Get(), data->Text(), static_cast<size_t>(data->Length()), written))
            return LocalFailure(SysWhy("cannot write beside", f.local));
        digest.Update(data->Text(), static_cast<size_t>(data->Length()));
        // Serves both as the offset of the next block and as the size that Confirm checks.
        written += data->Length();
        wholeWrites = true;
    }

    // The client's map of its file, in pieces; the last carries its MD5.
    void MapPiece(Rpc *rpc)
    {
        if (!opened || mapDone)
            return Broken(mapDone ? "map data after the map" : "a map before the open");
        if (!Ok() || !OurToken(rpc))
            return;
        StrPtr *data = rpc->GetVar("data");
        if (!data)
            return Broken("a map piece without data");
        // No map of the announced size can be longer: a chunk is at least
        // the minimum size, but for the last one.
        const int64_t most = 33 + 36 * (announced / ChunkMap::MinChunkSize() + 2);
        const size_t size = mapBytes.size() + static_cast<size_t>(data->Length());
        // Tested before the piece is appended, so the buffer stays within both limits. At a
        // minimum chunk of 128000 bytes, an announced size of 1280000 allows 33 + 36 * (10 + 2) =
        // 465 bytes of map. Without an announced size there is nothing to measure against, and the
        // map is refused.
        if (announced < 0 || size > kMaxMapBytes || static_cast<int64_t>(size) > most)
            return Broken("a chunk map too large for the file");
        mapBytes.append(data->Text(), static_cast<size_t>(data->Length()));
        StrPtr *sum = rpc->GetVar("digest");
        if (!sum)
            return;
        // Set before the map is checked, so that a bad map ends the run of pieces too. Chunk and
        // Confirm then stop at the noted problem.
        mapDone = true;
        MD5 d;
        d.Update(mapBytes.data(), mapBytes.size());
        StrBuf hex;
        d.Final(&hex);
        if (Text(sum) != Hex(hex))
            return Damaged("its chunk map does not match its digest");
        StrBuf copy;
        copy.Set(mapBytes.data(), static_cast<int>(mapBytes.size()));
        Error e;
        // Matching its digest shows only that the map arrived intact. It must also parse and fit
        // the announced size, because PlaceShared writes at the offsets it gives.
        if (!clientMap.CopyBuf(copy, &e) || announced < 0 || !clientMap.Verify(announced, &e)) {
            StrBuf text;
            e.Fmt(&text);
            return Damaged(announced < 0 ? "a chunk map without a file size" : Text(&text));
        }
        mapBytes.clear();
    }

    // The chunks both copies share come from the base; the rest wait, by
    // digest, for the client to send them.
    void PlaceShared()
    {
        // Called from the first Chunk and again from Confirm, since no chunk comes at all when the
        // base holds everything; the flag makes later calls do nothing.
        if (placed)
            return;
        placed = true;
        Error e;
        std::unique_ptr<ChunkVTree> baseTree(baseMap.ToTree(&e));
        if (!baseTree)
            return LocalFailure("cannot index the chunk map of " + f.base);
        std::vector<char> buf;
        clientMap.Rewind();
        ChunkRecord rec;
        while (clientMap.Next(rec)) {
            // Matching is by digest, so a chunk may have moved: it is read at its offset in the
            // base and written at its offset in the new file.
            const ChunkRecord *have = baseTree->Find(rec);
            if (!have) {
                // A chunk that occurs several times in the file gets one entry with several
                // offsets, so the client need send it only once.
                Needed &n = needed[Hex(rec.digest)];
                n.length = rec.length;
                n.offsets.push_back(rec.offset);
                continue;
            }
            buf.resize(rec.length);
            if (!ReadAt(base.Get(), buf.data(), rec.length, have->offset) ||
                !WriteAt(part.Get(), buf.data(), rec.length, rec.offset)) {
                clientMap.Rewind();
                return LocalFailure(SysWhy("cannot copy a chunk of", f.base));
            }
        }
        clientMap.Rewind();
        // Gives the temporary its full length. The places of chunks still awaited stay unfilled
        // until Chunk writes them.
        if (ftruncate(part.Get(), static_cast<off_t>(announced)) != 0)
            LocalFailure(SysWhy("cannot size the file beside", f.local));
    }

    void Chunk(Rpc *rpc)
    {
        if (!mapDone)
            return Broken("a chunk before the chunk map");
        if (!Ok() || !OurToken(rpc))
            return;
        if (wholeWrites)
            return Broken("a chunk after whole-file data");
        // Must come before the lookup below, because it is what fills the table of needed chunks.
        PlaceShared();
        if (!Ok())
            return;
        StrPtr *data = rpc->GetVar("data");
        std::string hash = Text(rpc->GetVar("hash"));
        int64_t size = -1;
        if (!data || !Number(rpc->GetVar("size"), &size))
            return Broken("a chunk without its data or size");
        auto it = needed.find(hash);
        if (it == needed.end()) {
            if (received.count(hash))
                return;  // sent twice: the first copy is in place
            return Broken("a chunk the file does not need");
        }
        // A chunk is written only once it is known to be the one recorded.
        unsigned char raw[ChunkMap::DigestSize];
        Blake3Digest::Digest(data->Text(), static_cast<size_t>(data->Length()), raw);
        StrBuf hex;
        StrOps::HexEncode(reinterpret_cast<const char *>(raw), ChunkMap::DigestSize, hex);
        // Three things must agree: the length in the client's map with the bytes received, the
        // stated size with those bytes, and the computed digest with the stated hash.
        if (data->Length() != it->second.length || size != data->Length() || Hex(hex) != hash)
            return Damaged("a chunk that does not match its digest or length");
        for (int64_t at : it->second.offsets)
            if (!WriteAt(part.Get(), data->Text(), static_cast<size_t>(data->Length()), at))
                return LocalFailure(SysWhy("cannot write beside", f.local));
        // Moving the digest from one collection to the other lets a repeat be told from a chunk
        // the file has no place for, and lets Confirm read an empty table as complete.
        received.insert(hash);
        needed.erase(it);
        r->chunksReceived++;
    }

    void Confirm(Rpc *rpc)
    {
        if (!opened)
            return Broken("a confirm without an open");
        if (!Ok())
            return;
        const int level = s.AnnouncedLevel();
        StrPtr *sum = rpc->GetVar("digest");
        int64_t sent = -1;
        bool hasSize = Number(rpc->GetVar("fileSize"), &sent);
        // What must come with the confirm depends on the client's level: at 16 neither value, at
        // 17 or 18 the digest, from 19 on both. Values sent without being required are still
        // checked below.
        if ((level > 16 && !sum) || (level > 18 && !hasSize))
            return Damaged("no size or digest came with it");
        // Counts as a delta only if the client says so, its map is complete and no whole-file data
        // came. In every other case the running digest and count kept by Write describe the file.
        bool delta = rpc->GetVar("chunking") != nullptr && mapDone && !wholeWrites;
        std::string got;
        int64_t size = written;
        if (delta) {
            // Needed when every chunk was in the base: no Chunk call has then placed anything yet.
            PlaceShared();
            if (!Ok())
                return;
            if (!needed.empty())
                return Damaged(std::to_string(needed.size()) + " chunks never came");
            // Rebuilt from pieces: the digest is of the finished file.
            std::string why;
            // Replaces the size as well, because the count kept by Write is still 0 after a delta.
            if (!DigestOf(part.Get(), &got, &size, &why))
                return LocalFailure(f.local + ": " + why);
        } else {
            StrBuf hex;
            digest.Final(&hex);
            got = Hex(hex);
        }
        if (announced >= 0 && size != announced)
            return Damaged(std::to_string(size) + " bytes arrived of " + std::to_string(announced));
        if (hasSize && sent != size)
            return Damaged(std::to_string(size) + " bytes arrived, the client sent " +
                           std::to_string(sent));
        if (sum && Text(sum) != got)
            return Damaged("its MD5 is " + got + ", the client's " + Text(sum));
        // Filled in after all checks have passed. The rename in Run can still fail, so these
        // values describe a kept file only when the call returns true.
        r->size = size;
        r->digest = got;
        r->delta = delta;
    }

    // The length and all places in the new file of one chunk the base does not have.
    struct Needed {
        int length = 0;
        std::vector<int64_t> offsets;
    };

    Session &s;
    const FileFromClient &f;
    TakeResult *r;
    PartFile part;
    Fd base;
    ChunkMap baseMap;
    ChunkMap clientMap;
    std::string token;
    std::string mapBytes;
    // Keyed by the hex digest, the same text the client sends as the hash of a chunk.
    std::map<std::string, Needed> needed;
    std::set<std::string> received;
    MD5 digest;
    // Holds the first problem noted by a handler. While it is set, later messages are read but
    // write nothing.
    Error problem;
    int64_t announced = -1;
    int64_t written = 0;
    bool opened = false;
    bool mapDone = false;
    bool placed = false;
    bool wholeWrites = false;
};

}  // namespace

// The result may be null; a local one then takes the figures, so the sender can write to it
// without testing.
bool SendToClient(Session &s, const FileToClient &f, Error *e, SendResult *result)
{
    SendResult local;
    Sender sender(s, f, result ? result : &local);
    return sender.Run(e);
}

// The temporary belongs to the object made here, so on a failed transfer it is gone by the time
// this returns and an existing target is left as it was.
bool TakeFromClient(Session &s, const FileFromClient &f, Error *e, TakeResult *result)
{
    TakeResult local;
    Taker taker(s, f, result ? result : &local);
    return taker.Run(e);
}

}  // namespace standin
