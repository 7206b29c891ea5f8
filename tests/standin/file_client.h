// The client side of the file messages, for the stand-in's tests: what a
// client library does with client-OpenFile, -WriteFile, -CloseFile, -Ack,
// -ChunkMap, -WriteFileChunks and -SendFile, small and in one place, with
// switches that make it misbehave the ways the tests need.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/chunkmap.h"
#include "files/filesys.h"
#include "support/digest.h"
#include "tests/standin/raw_client.h"

namespace standin_test {

// What the client knows of one open handle.
struct ClientHandle {
    std::string path;
    // Content is gathered here and renamed over path at the close, so the old copy stays readable
    // while a delta is being applied.
    std::string temp;
    int fd = -1;
    bool failed = false;
    bool hadTarget = false;
    // Empty when the server sent none; the close then compares no digest.
    std::string serverDigest;
    std::string type;
    std::string perms;
    // Stays -1 when the server gave no size, which switches the size check off.
    int64_t fileSize = -1;
    // Doubles as the offset at which the next client-WriteFile is put, so those messages have to
    // arrive in order.
    int64_t written = 0;
    MD5 md5;
    // Delta: where each chunk the client lacks belongs.
    bool placed = false;
    // One digest can have several offsets, since the same content may occur more than once in a
    // file.
    std::map<std::string, std::vector<int64_t>> wanted;
};

// How client-SendFile behaves.
struct SendSwitches {
    // Here and in dropAfter, -1 means off and 0 acts before the first byte. Both count only in a
    // whole send; a delta never looks at them.
    int64_t failAfter = -1;     // a read error after this many bytes: decline
    bool wrongDigest = false;   // confirm with a digest of other data
    int64_t dropAfter = -1;     // send only this many bytes, then confirm as if whole
    bool corruptChunk = false;  // the first chunk's data is changed
    bool skipChunk = false;     // the first chunk is never sent
    int minSize = 131072;       // net.delta.transfer.minsize; 0 switches delta off
    int threshold = 90;         // net.delta.transfer.threshold
};

class FileRpc : public RawRpc {
public:
    using RawRpc::RawRpc;
    std::map<std::string, ClientHandle> handles;
    std::set<std::string> failedHandles;  // for the next client-Ack
    std::vector<std::string> errors;      // what HandleError would show
    std::vector<Vars> opens;              // the variables of each client-OpenFile
    std::vector<Vars> sendFiles;          // ... of each client-SendFile
    std::vector<Vars> chunkMaps;          // ... of each client-ChunkMap
    std::string chunkStatus;              // the last status sent
    int64_t chunkWrites = 0;              // client-WriteFileChunks received
    // The map arrives with client-ChunkMap but is needed later, when the first chunk is written,
    // so it is kept by path in between.
    std::map<std::string, std::string> savedMaps;  // path -> the server's map
    SendSwitches send;
    bool noAck = false;  // never answers client-Ack
    int64_t sentChunks = 0;
    bool sentMap = false;
};

inline FileRpc *Files(Rpc *rpc)
{
    // The cast is unchecked: it holds only for connections created through MakeFileRpc, which is
    // why FileClient passes that function on.
    return static_cast<FileRpc *>(rpc);
}

inline std::string Hex(const StrBuf &b)
{
    // Converts nothing; it copies the bytes as they are. Callers pass digests that are text
    // already, and the threshold message too.
    return std::string(b.Text(), static_cast<size_t>(b.Length()));
}

inline void SetData(Rpc *rpc, const char *name, const char *p, size_t n)
{
    // The value goes with its length, so data with null bytes arrives whole.
    rpc->SetVar(StrPtr(name), StrPtr(p, static_cast<int>(n)));
}

inline void SetText(Rpc *rpc, const char *name, const std::string &v)
{
    SetData(rpc, name, v.data(), v.size());
}

// Client::Confirm: everything received but "func" and "data" goes back.
inline void Confirm(Rpc *rpc, const std::string &func, const Vars &extra = {})
{
    // The received variables are copied afresh on each call, so one message can be answered
    // several times: CSendFile confirms the open and later the result, and CChunkMap answers once
    // for each batch.
    rpc->CopyVars();
    for (const auto &kv : extra)
        SetText(rpc, kv.first.c_str(), kv.second);
    rpc->Invoke(func.c_str());
}

inline void FailHandle(FileRpc *f, ClientHandle &h, const std::string &why)
{
    // Only notes the failure. The descriptor and the temporary stay until CCloseFile clears them
    // up; until then the write handlers skip the handle.
    f->errors.push_back(why);
    h.failed = true;
}

inline bool ReadFileAt(int fd, char *p, size_t n, int64_t at)
{
    // A read may return less than was asked, so the loop goes on from where it stopped. The end of
    // the file before n bytes counts as failure.
    while (n) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(at));
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

inline bool WriteFileAt(int fd, const char *p, size_t n, int64_t at)
{
    while (n) {
        ssize_t w = pwrite(fd, p, n, static_cast<off_t>(at));
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

inline bool MapFile(const std::string &path, ChunkMap *map, MD5 *md5)
{
    // Opened as binary so that the map describes the bytes on disk. The one pass of Create feeds
    // md5 as well, which spares the caller a second read.
    std::unique_ptr<FileSys> fs = FileSys::CreateUPtr(FTYPE_BINARY);
    fs->Set(StrPtr(path.c_str()));
    Error e;
    fs->Open(FOM_READ, &e);
    if (e.Test())
        return false;
    map->Create(fs.get(), &e, md5);
    // The close gets an Error of its own, so that it cannot disturb the outcome of Create that is
    // returned.
    Error ignore;
    fs->Close(&ignore);
    return !e.Test();
}

inline void COpenFile(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    Vars v = Received(rpc);
    f->calls.push_back("client-OpenFile");
    f->opens.push_back(v);
    ClientHandle h;
    h.path = v["path"];
    h.serverDigest = v.count("digest") ? v["digest"] : "";
    h.type = v["type"];
    h.perms = v["perms"];
    h.fileSize = v.count("fileSize") ? atoll(v["fileSize"].c_str()) : -1;
    struct stat st;
    // With lstat a symbolic link counts as a target itself, even when it points nowhere.
    h.hadTarget = lstat(h.path.c_str(), &st) == 0;
    // The mode is looked at only when lstat succeeded, as st is not filled in otherwise. A target
    // with mode 0444 is replaced, one with 0644 makes the handle fail.
    if (v.count("noclobber") && v["noclobber"] != "false" && h.hadTarget && (st.st_mode & S_IWUSR))
        FailHandle(f, h, "Can't clobber writable file " + h.path);
    if (!h.failed) {
        // Placed beside the target, so that the final rename stays within one directory.
        h.temp = h.path + ".client-tmp";
        h.fd = open(h.temp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        if (h.fd < 0)
            FailHandle(f, h, "cannot open " + h.temp + ": " + strerror(errno));
    }
    std::string name = v["handle"];
    if (f->handles.count(name) && f->handles[name].fd >= 0) {
        close(f->handles[name].fd);
        unlink(f->handles[name].temp.c_str());
    }
    // A failed handle is recorded as well: the close has to find it to pass the failure on to
    // client-Ack.
    f->handles[name] = std::move(h);
}

inline void CWriteFile(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    f->calls.push_back("client-WriteFile");
    auto it = f->handles.find(Str(rpc->GetVar("handle")));
    // Data for an unknown or failed handle is dropped without a word to the server, which learns
    // of the failure at client-Ack.
    if (it == f->handles.end() || it->second.failed)
        return;
    ClientHandle &h = it->second;
    StrPtr *data = rpc->GetVar("data");
    if (!data)
        return;
    if (!WriteFileAt(h.fd, data->Text(), static_cast<size_t>(data->Length()), h.written))
        return FailHandle(f, h, "write failed");
    h.md5.Update(data->Text(), static_cast<size_t>(data->Length()));
    h.written += data->Length();
}

// The server's map against the local copy: "same", "missing", the
// threshold text, or "exists" with the missing digests in batches.
inline void CChunkMap(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    Vars v = Received(rpc);
    f->calls.push_back("client-ChunkMap");
    f->chunkMaps.push_back(v);
    std::string confirm = v["confirm"];
    ChunkMap server;
    StrBuf bytes;
    bytes.Set(v["chunkMap"].data(), static_cast<int>(v["chunkMap"].size()));
    Error e;
    if (!server.CopyBuf(bytes, &e))
        return;
    std::string status;
    std::vector<std::string> missing;
    struct stat st;
    if (f->send.minSize == 0 || f->send.threshold == 0) {
        status = "Delta Transfer disabled";
    } else if (stat(v["path"].c_str(), &st) != 0) {
        status = "missing";
    } else {
        f->savedMaps[v["path"]] = v["chunkMap"];
        ChunkMap local;
        local.CreateFromFile(StrPtr(v["path"].c_str()), &e);
        // Asks for the chunks of the server's file that the local copy lacks; CSendFile asks the
        // opposite way round.
        std::unique_ptr<ChunkVArray> lack(server.MissingFrom(local, &e));
        for (int i = 0; lack && i < lack->Count(); i++)
            missing.push_back(Hex(lack->Record(i)->digest));
        StrBuf why;
        if (missing.empty())
            status = "same";
        else if (!server.CheckThreshold(static_cast<int64_t>(missing.size()), &why, true))
            status = Hex(why);
        else
            status = "exists";
    }
    f->chunkStatus = status;
    if (status != "exists")
        return Confirm(rpc, confirm, {{"status", status}});
    MD5 all;
    // This makes 1024 digests a message: 2500 missing ones go out as 1024, 1024 and 452, each
    // message with the same total and its own count.
    const size_t batch = 65536 / 64;
    for (size_t at = 0; at < missing.size(); at += batch) {
        std::string data;
        size_t n = std::min(batch, missing.size() - at);
        for (size_t i = 0; i < n; i++)
            data += missing[at + i];
        // The sum runs over the digests of all batches in order and is finished only with the last
        // one, which alone carries it.
        all.Update(data.data(), data.size());
        Vars extra = {{"data", data},
                      {"total", std::to_string(missing.size())},
                      {"count", std::to_string(n)},
                      {"status", "exists"}};
        if (at + n == missing.size()) {
            StrBuf d;
            all.Final(&d);
            extra["digest"] = Hex(d);
        }
        Confirm(rpc, confirm, extra);
    }
}

// Chunks the client had go from its old copy into the new file; the
// others are written where the server's map puts them as they arrive.
inline void CWriteFileChunks(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    f->calls.push_back("client-WriteFileChunks");
    f->chunkWrites++;
    auto it = f->handles.find(Str(rpc->GetVar("handle")));
    // Both forms of this message draw on the old copy, so a handle that had no target when it was
    // opened is left alone.
    if (it == f->handles.end() || it->second.failed || !it->second.hadTarget)
        return;
    ClientHandle &h = it->second;
    StrPtr *hash = rpc->GetVar("hash");
    StrPtr *data = rpc->GetVar("data");
    int old = open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (old < 0)
        return FailHandle(f, h, "cannot read the old copy");
    // Without a hash or data the old copy is taken over whole. Written then stands at its end, so
    // a client-WriteFile that follows would append.
    if (!hash || !data) {
        std::vector<char> buf(65536);
        ssize_t n;
        int64_t at = 0;
        while ((n = read(old, buf.data(), buf.size())) > 0) {
            WriteFileAt(h.fd, buf.data(), static_cast<size_t>(n), at);
            h.md5.Update(buf.data(), static_cast<size_t>(n));
            at += n;
        }
        h.written = at;
        close(old);
        return;
    }
    // The first chunk prepares the whole file: it walks the server's map, copies each chunk the
    // old copy has to its new offset, and notes the offsets of the others under their digest.
    // Later messages only fill those gaps.
    if (!h.placed) {
        h.placed = true;
        ChunkMap server, local;
        StrBuf bytes;
        const std::string &saved = f->savedMaps[h.path];
        bytes.Set(saved.data(), static_cast<int>(saved.size()));
        Error e;
        server.CopyBuf(bytes, &e);
        local.CreateFromFile(StrPtr(h.path.c_str()), &e);
        std::unique_ptr<ChunkVTree> have(local.ToTree(&e));
        ChunkRecord rec;
        server.Rewind();
        while (have && server.Next(rec)) {
            const ChunkRecord *mine = have->Find(rec);
            if (mine) {
                std::vector<char> buf(rec.length);
                ReadFileAt(old, buf.data(), buf.size(), mine->offset);
                WriteFileAt(h.fd, buf.data(), buf.size(), rec.offset);
            } else {
                h.wanted[Hex(rec.digest)].push_back(rec.offset);
            }
        }
        server.Rewind();
    }
    close(old);
    // The data goes to every offset noted for its digest. A digest that the map did not ask for
    // has no offsets, so nothing is written.
    for (int64_t at : h.wanted[Str(hash)])
        WriteFileAt(h.fd, data->Text(), static_cast<size_t>(data->Length()), at);
}

inline void CCloseFile(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    f->calls.push_back("client-CloseFile");
    std::string name = Str(rpc->GetVar("handle"));
    auto it = f->handles.find(name);
    if (it == f->handles.end())
        return;
    ClientHandle &h = it->second;
    // Only the presence of "commit" counts. Without it the file is discarded, though that is not
    // recorded as a failure.
    bool commit = rpc->GetVar("commit") != nullptr;
    if (!h.failed && commit) {
        // A delta-built file's digest is taken over the finished file.
        MD5 whole;
        struct stat st;
        fstat(h.fd, &st);
        std::vector<char> buf(65536);
        for (int64_t at = 0; at < st.st_size;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(65536, st.st_size - at));
            ReadFileAt(h.fd, buf.data(), n, at);
            whole.Update(buf.data(), n);
            at += static_cast<int64_t>(n);
        }
        StrBuf d;
        whole.Final(&d);
        if (!h.serverDigest.empty() && Hex(d) != h.serverDigest)
            FailHandle(f, h, h.path + " corrupted during transfer (or bad on the server) " + Hex(d) +
                                 " vs " + h.serverDigest);
        else if (h.type == "1" && h.fileSize >= 0 && st.st_size != h.fileSize)
            FailHandle(f, h, h.path + ": size differs");
    }
    if (h.fd >= 0)
        close(h.fd);
    h.fd = -1;
    if (!h.failed && commit) {
        // The mode is set before the rename, so the file never appears under its real name with
        // the temporary's 0600.
        chmod(h.temp.c_str(), h.perms == "rw" ? 0644 : 0444);
        if (rename(h.temp.c_str(), h.path.c_str()) != 0)
            FailHandle(f, h, "rename failed");
    }
    // Comes after the rename because a failed rename marks the handle too, and its temporary has
    // to go as well.
    if (h.failed || !commit)
        unlink(h.temp.c_str());
    // The handle itself is erased next, so its name is kept here for the client-Ack that follows
    // the close.
    if (h.failed)
        f->failedHandles.insert(name);
    f->handles.erase(it);
}

inline void CAck(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    f->calls.push_back("client-Ack");
    if (f->noAck)
        return;
    std::string handle = Str(rpc->GetVar("handle"));
    std::string decline = Str(rpc->GetVar("decline"));
    // Erasing tests and clears in one step, so a failure declines one acknowledgement and a later
    // use of the same name starts anew. If the server named no decline function, nothing is sent.
    if (f->failedHandles.erase(handle)) {
        if (!decline.empty())
            Confirm(rpc, decline);
        return;
    }
    Confirm(rpc, Str(rpc->GetVar("confirm")));
}

// client-SendFile: whole, map then whole, or map then the missing chunks.
inline void CSendFile(Rpc *rpc, Error *)
{
    FileRpc *f = Files(rpc);
    Vars v = Received(rpc);
    f->calls.push_back("client-SendFile");
    f->sendFiles.push_back(v);
    const SendSwitches &sw = f->send;
    f->sentChunks = 0;
    f->sentMap = false;
    int fd = open(v["path"].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        f->errors.push_back("cannot open " + v["path"]);
        // Even a file that cannot be opened is answered twice: the open without a fileSize, then
        // the decline in place of the final confirm.
        Confirm(rpc, v["open"]);
        Confirm(rpc, v["decline"]);
        return;
    }
    struct stat st;
    fstat(fd, &st);
    const int64_t size = st.st_size;
    Confirm(rpc, v["open"], {{"fileSize", std::to_string(size)}});
    // With the default minSize of 131072 a file of 131071 bytes is sent whole and without a map. A
    // delta needs the server's own map in addition.
    const bool canMap = v.count("chunkMapWrite") && sw.minSize && size >= sw.minSize && sw.threshold;
    const bool canDelta = canMap && v.count("chunkWrite") && v.count("chunkMap");
    MD5 md5;
    // Tells whether MapFile has already digested the file. The loop that sends it whole must then
    // leave md5 alone, or every byte would count twice.
    bool fed = false;
    bool delta = false;
    bool failed = false;
    int64_t sent = 0;
    ChunkMap local;
    const char *depot[] = {"depotFile", "depotRev", "depotChange", "lbrChange", "chunkToken", "index"};
    if (canMap) {
        MapFile(v["path"], &local, &md5);
        fed = true;
        const StrBuf *bytes = local.GetBuffer();
        MD5 mapSum;
        mapSum.Update(bytes->Text(), static_cast<size_t>(bytes->Length()));
        StrBuf mapHex;
        mapSum.Final(&mapHex);
        // A map of 150000 bytes goes out as 65536, 65536 and 18928. Only the last piece has the
        // size and digest, and these are of the map, not of the file.
        for (int at = 0; at < bytes->Length(); at += 65536) {
            int n = std::min(65536, bytes->Length() - at);
            SetData(rpc, "data", bytes->Text() + at, static_cast<size_t>(n));
            for (const char *d : depot)
                SetText(rpc, d, v[d]);
            if (at + n == bytes->Length()) {
                rpc->SetVar("fileSize", std::to_string(bytes->Length()).c_str());
                SetText(rpc, "digest", Hex(mapHex));
            }
            rpc->InvokeDuplexAware(v["chunkMapWrite"].c_str());
        }
        f->sentMap = true;
    }
    if (canDelta) {
        ChunkMap server;
        StrBuf bytes;
        bytes.Set(v["chunkMap"].data(), static_cast<int>(v["chunkMap"].size()));
        Error e;
        std::unique_ptr<ChunkVArray> lack;
        if (server.CopyBuf(bytes, &e))
            lack.reset(local.MissingFrom(server, &e));
        StrBuf why;
        int64_t k = lack ? lack->Count() : local.GetChunkCount();
        // Compared in whole numbers: with a threshold of 90 and 10 local chunks, 9 missing gives
        // 900 <= 900 and a delta, while 10 gives 1000 and the file goes whole. It also goes whole
        // when the server's map could not be read.
        if (lack && k * 100 <= static_cast<int64_t>(sw.threshold) * local.GetChunkCount()) {
            delta = true;
            for (int i = 0; i < lack->Count(); i++) {
                const ChunkRecord *rec = lack->Record(i);
                if (i == 0 && sw.skipChunk)
                    continue;
                std::vector<char> buf(rec->length);
                ReadFileAt(fd, buf.data(), buf.size(), rec->offset);
                // Only the data changes; the hash sent below still names the true chunk, so the
                // two disagree.
                if (i == 0 && sw.corruptChunk)
                    buf[0] ^= 0x55;
                SetData(rpc, "data", buf.data(), buf.size());
                for (const char *d : depot)
                    SetText(rpc, d, v[d]);
                rpc->SetVar("offset", std::to_string(rec->offset).c_str());
                rpc->SetVar("size", std::to_string(rec->length).c_str());
                SetText(rpc, "hash", Hex(rec->digest));
                rpc->SetVar("hashType", "0");
                rpc->SetVar("compression", "0");
                SetText(rpc, "handle", v["handle"]);
                rpc->InvokeDuplexAware(v["chunkWrite"].c_str());
                f->sentChunks++;
            }
            // The final confirm states the size of the whole file, not the sum of the chunks that
            // went out.
            sent = size;
        }
    }
    if (!delta) {
        std::vector<char> buf(65536);
        for (;;) {
            if (sw.failAfter >= 0 && sent >= sw.failAfter) {
                failed = true;
                f->errors.push_back("read error");
                break;
            }
            if (sw.dropAfter >= 0 && sent >= sw.dropAfter)
                break;
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            // Cuts the last piece to the exact limit. With failAfter at 100000 the loop sends
            // 65536 and then 34464 bytes, and the next round reports the read error.
            if (sw.failAfter >= 0 && sent + n > sw.failAfter)
                n = sw.failAfter - sent;
            if (sw.dropAfter >= 0 && sent + n > sw.dropAfter)
                n = sw.dropAfter - sent;
            // For a file sent without a map the digest thus covers only the bytes that really went
            // out, even when dropAfter makes the confirm claim the full size.
            if (!fed)
                md5.Update(buf.data(), static_cast<size_t>(n));
            sent += n;
            SetData(rpc, "data", buf.data(), static_cast<size_t>(n));
            SetText(rpc, "handle", v["handle"]);
            rpc->InvokeDuplexAware(v["write"].c_str());
        }
    }
    close(fd);
    StrBuf hex;
    md5.Final(&hex);
    std::string digest = Hex(hex);
    if (sw.wrongDigest)
        digest = std::string(32, '0');
    if (sw.dropAfter >= 0)
        sent = size;  // claims the whole file
    Vars last = {{"fileSize", std::to_string(sent)}, {"digest", digest}};
    if (delta) {
        last["chunking"] = "";
        last["index"] = v["index"];
    }
    // A failed read takes the same path with the same variables; only the name of the function
    // called differs.
    Confirm(rpc, failed ? v["decline"] : v["confirm"], last);
}

const RpcDispatch kFileTable[] = {
    {"client-OpenFile", COpenFile},   {"client-WriteFile", CWriteFile},
    {"client-CloseFile", CCloseFile}, {"client-Ack", CAck},
    {"client-ChunkMap", CChunkMap},   {"client-WriteFileChunks", CWriteFileChunks},
    {"client-SendFile", CSendFile},   {nullptr, nullptr},
};

inline RawRpc *MakeFileRpc(RpcService *service)
{
    // Handed to RawClient as its factory, so that the connection's object really is the FileRpc
    // the handlers cast to.
    return new FileRpc(service);
}

// A raw client that also handles the file messages.
class FileClient : public RawClient {
public:
    explicit FileClient(int port, bool compress = false)
        : RawClient("tcp:127.0.0.1:" + std::to_string(port), true, MakeFileRpc)
    {
        // The base constructor has connected by now, but no command has been sent, so the handlers
        // are in place before the first file message can arrive.
        service.AddDispatchTable(kFileTable);
        // Compression is started only on a connection that was made; otherwise connectError holds
        // the reason for the test to check.
        if (compress && connectError.empty()) {
            Error e;
            rpc->StartCompression(&e);
        }
    }
    FileRpc *Files() { return static_cast<FileRpc *>(rpc); }
};

}  // namespace standin_test
