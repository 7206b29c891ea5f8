#include "standin/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "client/chunkmap.h"
#include "files/filesys.h"
#include "standin/conversation.h"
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
const char kChunkStatus[] = "dm-StandinChunkStatus";
const char kFileDone[] = "dm-StandinFileDone";
const char kFileFailed[] = "dm-StandinFileFailed";

// A digest text of a chunk, and the most of them one answer may list.
const size_t kDigestText = 2 * ChunkMap::DigestSize;

std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

void SetBytes(Rpc *rpc, const char *name, const std::string &value)
{
    rpc->SetVar(StrPtr(name), StrPtr(value.data(), static_cast<int>(value.size())));
}

void SetBytes(Rpc *rpc, const char *name, const char *data, size_t n)
{
    rpc->SetVar(StrPtr(name), StrPtr(data, static_cast<int>(n)));
}

bool Number(const StrPtr *p, int64_t *out)
{
    return p && StrPtr::ParseDecimal(*p, 0, INT64_MAX, out);
}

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
    std::string status;
    std::string data;
    std::string total;
    int64_t totalValue = -1;
    int64_t count = -1;
    bool hasDigest = false;
    std::string digest;
};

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
        std::string why;
        if (f.delta ? !MapOf(f.local, &map, &why) || !DigestOf(fd.Get(), &r->digest, &r->size, &why)
                    : !DigestOf(fd.Get(), &r->digest, &r->size, &why)) {
            e->Set(MsgStandin::ServerFile) << (f.local + ": " + why).c_str();
            return false;
        }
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
        bool whole = true;
        if (f.delta && !Delta(&whole, e))
            return Abandon(e);
        if (whole && !Whole(e))
            return Abandon(e);
        s.SetVar("handle", kSendHandle);
        s.SetVar("commit", "");
        if (!s.SendDuplex("client-CloseFile", e) || !s.FinishDuplex(e))
            return false;
        return Acknowledged(e);
    }

private:
    // The client drops what it has of the file: its handle closes without
    // "commit".  Best effort, the reason is in e already.
    bool Abandon(Error *e)
    {
        Error more;
        s.SetVar("handle", kSendHandle);
        if (s.SendDuplex("client-CloseFile", &more))
            s.FinishDuplex(&more);
        (void)e;
        return false;
    }

    bool Whole(Error *e)
    {
        std::vector<char> buf(kPieceSize);
        for (int64_t at = 0; at < r->size;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(kPieceSize, r->size - at));
            if (!ReadAt(fd.Get(), buf.data(), n, at)) {
                e->Set(MsgStandin::ServerFile) << SysWhy("cannot read", f.local).c_str();
                return false;
            }
            s.SetVar("handle", kSendHandle);
            SetBytes(&s, "data", buf.data(), n);
            if (!s.SendDuplex("client-WriteFile", e))
                return false;
            at += static_cast<int64_t>(n);
        }
        return true;
    }

    bool Protocol(const std::string &why, Error *e)
    {
        e->Set(MsgStandin::FileProtocol) << f.path.c_str() << why.c_str();
        return false;
    }

    // Asks which chunks the client lacks; sends them (whole stays false),
    // or leaves whole true for a client that wants the whole file.
    bool Delta(bool *whole, Error *e)
    {
        if (!s.FinishDuplex(e))
            return false;
        SetBytes(&s, "path", f.path);
        s.SetVar("index", "0");
        s.SetVar("confirm", kChunkStatus);
        const StrBuf *bytes = map.GetBuffer();
        SetBytes(&s, "chunkMap", bytes->Text(), static_cast<size_t>(bytes->Length()));
        ChunkAnswer a;
        Conversation talk(s);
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
        const int64_t total = a.totalValue;
        if (total <= 0 || total > map.GetChunkCount())
            return Protocol("a missing-chunk count of '" + a.total + "'", e);
        std::vector<ChunkRecord> wanted;
        std::set<std::string> listed;
        MD5 listDigest;
        for (;;) {
            if (a.status != "exists" || a.totalValue != total || a.count <= 0 ||
                a.data.size() != static_cast<size_t>(a.count) * kDigestText ||
                static_cast<int64_t>(listed.size()) + a.count > total)
                return Protocol("a malformed list of missing chunks", e);
            listDigest.Update(a.data.data(), a.data.size());
            for (size_t at = 0; at < a.data.size(); at += kDigestText) {
                ChunkRecord key;
                key.digest.Set(a.data.data() + at, static_cast<int>(kDigestText));
                const ChunkRecord *rec = tree->Find(key);
                if (!rec)
                    return Protocol("a chunk that is not in the file", e);
                if (listed.insert(Hex(rec->digest)).second)
                    wanted.push_back(*rec);
            }
            if (static_cast<int64_t>(listed.size()) == total)
                break;
            if (a.hasDigest)
                return Protocol("a list of missing chunks that ended early", e);
            if (!talk.Wait(e))
                return false;
        }
        StrBuf sum;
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
    const FileToClient &f;
    SendResult *r;
    Fd fd;
    ChunkMap map;
};

}  // namespace

bool SendToClient(Session &s, const FileToClient &f, Error *e, SendResult *result)
{
    SendResult local;
    Sender sender(s, f, result ? result : &local);
    return sender.Run(e);
}

}  // namespace standin
