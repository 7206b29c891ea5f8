// "client-SendFile" in-process: the unchanged check, whole sends, the map
// and delta roads, the server-level variants and the failures that must
// end in "decline".
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client/chunkmap.h"
#include "support/digest.h"
#include "support/strops.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

namespace {

using namespace clienttest;


// The digest is taken through a binary FileSys, so the bytes are hashed as they lie on disk. The
// Error is not looked at, which means the file must exist before the call.
std::string Sha256Of(const std::string &path)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY));
    f->Set(StrPtr(path.c_str()));
    StrBuf out;
    Error e;
    f->ComputeDigest(FS_DIGEST_SHA256, &out, &e);
    return out.Text();
}

// Bytes that come out the same for the same seed.

std::string MapBytes(const std::string &path)
{
    ChunkMap m;
    Error e;
    m.CreateFromFile(StrPtr(path.c_str()), &e);
    // The length is passed along so that a zero byte inside the map does not end the string early.
    return std::string(m.GetBuffer()->Text(), m.GetBuffer()->Length());
}

// Reads fail once so many bytes went.
class FailingReads : public FileSysHandler {
public:
    // The limit is compared with the bytes already delivered, before each read. The read that
    // crosses it still succeeds in full and only the next one fails: with a limit of 100000 and
    // reads of 65536 bytes, two reads pass and the third fails.
    explicit FailingReads(int limit) : limit(limit) {}
    ~FailingReads() override
    {
        // Close() does nothing, so the descriptor is released here. It is still -1 when Open()
        // failed or never ran.
        if (fd >= 0)
            close(fd);
    }
    void Open(const StrPtr &path, FileOpenMode, Error *e) override
    {
        fd = open(path.Text(), O_RDONLY);
        if (fd < 0)
            e->SysError("open", path.Text());
    }
    void Write(const char *, int, Error *) override {}
    int Read(char *buf, int size, Error *e) override
    {
        if (done >= limit) {
            // No system call has failed at this point, so errno is set by hand before SysError()
            // is called. The word "disk" is what FailuresEndInDecline searches for in the message.
            errno = EIO;
            e->SysError("read", "disk");
            return -1;
        }
        int n = static_cast<int>(read(fd, buf, static_cast<size_t>(size)));
        // End of file (0) and a real read error (-1) leave the count as it is.
        done += n > 0 ? n : 0;
        return n;
    }
    void Close(Error *) override {}

private:
    int fd = -1;
    int limit;
    int done = 0;
};

class FailingUser : public Recorder {
public:
    FileSys *File(FileSysType type) override
    {
        // Each file gets a new handler, so its byte count starts at zero. The limit of 100000 lies
        // inside the 300000-byte file of the test, which puts the failure part-way.
        return FileSys::Create(type, new FailingReads(100000));
    }
};

class SendFileTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        c.SetServerLevel(60);
        c.SetHandlerUi(&ui);
        path = base + "/file";
    }
    // Builds a full request, then lets extra overwrite or add variables, as the "absent" case does
    // with "path". Nothing can be left out this way; a test that needs a variable gone erases it
    // from the result.
    Vars Request(Vars extra = {})
    {
        Vars v = {{"path", path},      {"type", "1"},         {"handle", "h"},
                  {"open", "s-open"},  {"write", "s-write"},  {"confirm", "s-ok"},
                  {"decline", "s-no"}};
        for (auto &kv : extra)
            v[kv.first] = kv.second;
        return v;
    }
    // The bytes of the whole-file blocks, in order.
    std::string Written()
    {
        std::string out;
        for (const Sent &s : c.Named("s-write"))
            out += s["data"];
        return out;
    }
    // Names the functions sent, in order, with repeats in a row folded into one. An open, four
    // blocks and a final call give "s-open s-write s-ok", so block counts have to be checked
    // through Named().
    std::string Funcs()
    {
        std::string out;
        std::string last;
        for (const Sent &s : c.sent)
            if (s.func != last) {
                out += (out.empty() ? "" : " ") + s.func;
                last = s.func;
            }
        return out;
    }
    // Needs at least one message in c.sent. The reference is no longer valid once c.sent is
    // cleared or grows.
    const Sent &Final() { return c.sent.back(); }

    HarnessClient c;
    Recorder ui;
    std::string path;
};

}  // namespace

// All cases ask about the same file. A match must give a single "s-ok" with the status and the
// digest echoed back, and a mismatch must give a complete transfer. "pendingDigest" can match on
// its own, but not once a "digestType" is given.
TEST_F(SendFileTest, UnchangedCheck)
{
    const std::string data = "the content\n";
    WriteFile(path, data);
    const std::string md5 = Md5(data);
    const std::string sha = Sha256Of(path);
    struct Case {
        const char *name;
        Vars vars;
        bool same;
        const char *var;    // the digest variable of the reply
        std::string value;  // its value
    } cases[] = {
        {"server digest", {{"serverDigest", md5}}, true, "digest", md5},
        {"pending digest only", {{"serverDigest", "0BAD"}, {"pendingDigest", md5}}, true, "digest", md5},
        {"pending without server", {{"pendingDigest", md5}}, true, "digest", md5},
        {"both differ", {{"serverDigest", "0BAD"}, {"pendingDigest", "1BAD"}}, false, "", ""},
        {"sha256 kind", {{"digestType", "sha256"}, {"serverDigest", sha}}, true, "sha", sha},
        {"kind without server digest", {{"digestType", "sha256"}, {"pendingDigest", sha}}, false, "", ""},
        {"kind, md5 given as sha", {{"digestType", "md5"}, {"serverDigest", sha}}, false, "", ""},
        {"skip check", {{"skipDigestCheck", "ABC"}}, true, "digest", "ABC"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The client is shared by the cases, so the replies of the previous one have to go first.
        c.sent.clear();
        c.Call("client-SendFile", Request(k.vars));
        // Final() reads the last element, so an empty list must stop the test here.
        ASSERT_FALSE(c.sent.empty());
        if (k.same) {
            ASSERT_EQ(1u, c.sent.size()) << Funcs();
            EXPECT_EQ("s-ok", Final().func);
            EXPECT_EQ("same", Final()["status"]);
            // In the "skip check" case the value is "ABC", which is no digest of the file. It
            // comes back all the same, so the content was not compared.
            EXPECT_EQ(k.value, Final()[k.var]);
        } else {
            EXPECT_EQ("s-open s-write s-ok", Funcs());
            EXPECT_EQ(data, Written());
            EXPECT_FALSE(Final().Has("status"));
        }
    }
    // A digest that differs is a normal outcome and shows the user nothing.
    EXPECT_TRUE(ui.errors.empty());
}

// The small cases step through the levels where the messages change. At 16 the time goes with the
// open; from 17 the digest and the time go with the final call; from 19 the final call has the
// file size too.
TEST_F(SendFileTest, WholeFilesAndServerLevels)
{
    struct Case {
        size_t size;
        int level;
        bool time;      // "time" with the open
        bool digest;    // "digest" and "time" with the final call
        bool fileSize;  // "fileSize" with the final call
        // An empty file sends no block at all, and 200000 bytes take four, so a block can hold at
        // least 50000 bytes.
        size_t blocks;
    } cases[] = {
        {0, 60, false, true, true, 0},
        {200000, 60, false, true, true, 4},
        {1000, 16, true, false, false, 1},
        {1000, 17, false, true, false, 1},
        {1000, 18, false, true, false, 1},
        {1000, 19, false, true, true, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " bytes at level " + std::to_string(k.level));
        // The size is also the seed, so the four 1000-byte cases send the same content and differ
        // only in level.
        const std::string data = Bytes(static_cast<uint32_t>(k.size), k.size);
        WriteFile(path, data);
        c.SetServerLevel(k.level);
        c.sent.clear();
        c.Call("client-SendFile", Request());
        EXPECT_EQ(k.blocks ? "s-open s-write s-ok" : "s-open s-ok", Funcs());
        EXPECT_EQ(k.blocks, c.Named("s-write").size());
        // Comparing inside EXPECT_TRUE keeps the file's bytes out of the output when the check
        // fails.
        EXPECT_TRUE(Written() == data);
        const Sent &open = c.sent.front();
        EXPECT_EQ(std::to_string(k.size), open["fileSize"]);
        EXPECT_EQ(k.time, open.Has("time"));
        EXPECT_EQ(k.digest, Final().Has("digest"));
        EXPECT_EQ(k.digest, Final().Has("time"));
        if (k.digest) {
            EXPECT_EQ(Md5(data), Final()["digest"]);
        }
        EXPECT_EQ(k.fileSize, Final().Has("fileSize"));
        if (k.fileSize) {
            EXPECT_EQ(std::to_string(k.size), Final()["fileSize"]);
        }
        // The handle comes from the request and must return with each block.
        for (const Sent &w : c.Named("s-write"))
            EXPECT_EQ("h", w["handle"]);
    }
    EXPECT_TRUE(ui.errors.empty());
}

// A map is sent, then the whole file: no "chunkWrite", or no server map,
// or a delta that would move too much.
TEST_F(SendFileTest, MapThenWholeFile)
{
    const std::string data = Bytes(1, 900000);
    WriteFile(path, data);
    // The expected map is built by the same ChunkMap code from the same file. The test therefore
    // checks how the map travels, while the parse below checks that it can be read back.
    const std::string map = MapBytes(path);
    ChunkMap parsed;
    Error e;
    StrBuf mb;
    mb.Set(map.data(), static_cast<int>(map.size()));
    ASSERT_TRUE(parsed.CopyBuf(mb, &e));
    // With more than two chunks, the unrelated server map leaves several chunks missing and not
    // just one.
    ASSERT_GT(parsed.GetChunkCount(), 2);
    // A server map sharing nothing with the file.
    WriteFile(base + "/other", Bytes(2, 900000));
    const std::string unrelated = MapBytes(base + "/other");

    // Variables the client does not change: each must come back with the map exactly as it was
    // sent.
    Vars echo = {{"depotFile", "//d/f"}, {"depotRev", "3"},   {"depotChange", "7"},
                 {"lbrChange", "7"},     {"chunkToken", "t"}, {"index", "4"}};
    struct Case {
        const char *name;
        Vars vars;
    } cases[] = {
        {"no chunkWrite", {{"chunkMapWrite", "s-map"}}},
        {"no server map", {{"chunkMapWrite", "s-map"}, {"chunkWrite", "s-chunk"}}},
        {"all chunks missing",
         {{"chunkMapWrite", "s-map"}, {"chunkWrite", "s-chunk"}, {"chunkMap", unrelated}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Vars v = k.vars;
        // insert() keeps keys that are already there. The echo names and the case names do not
        // overlap, so both sets arrive complete.
        v.insert(echo.begin(), echo.end());
        c.sent.clear();
        c.Call("client-SendFile", Request(v));
        EXPECT_EQ("s-open s-map s-write s-ok", Funcs());
        std::vector<Sent> pieces = c.Named("s-map");
        ASSERT_EQ(1u, pieces.size());
        EXPECT_EQ(map, pieces[0]["data"]);
        // This digest covers the map's own bytes, whereas the final call carries the digest of the
        // file. The "fileSize" beside it is again that of the file, 900000.
        EXPECT_EQ(Md5(map), pieces[0]["digest"]);
        EXPECT_EQ(std::to_string(data.size()), pieces[0]["fileSize"]);
        for (auto &kv : echo)
            EXPECT_EQ(kv.second, pieces[0][kv.first]) << kv.first;
        EXPECT_TRUE(Written() == data);
        EXPECT_EQ(Md5(data), Final()["digest"]);
        // A delta is marked by "chunking" in the final call, so a whole-file transfer must not
        // have it.
        EXPECT_FALSE(Final().Has("chunking"));
    }
    // Below the minimum size no map goes.
    WriteFile(path, "small");
    c.sent.clear();
    c.Call("client-SendFile", Request({{"chunkMapWrite", "s-map"}, {"chunkWrite", "s-chunk"}}));
    EXPECT_EQ("s-open s-write s-ok", Funcs());
    EXPECT_TRUE(ui.errors.empty());
}

// Chunks the server's map lacks, and nothing else, with their places.
TEST_F(SendFileTest, DeltaSendsOnlyMissingChunks)
{
    // The first two passes of the loop run with 90, and the last one raises the value to 100.
    TunableGuard threshold(TUNE_NET_DELTA_TRANSFER_THRESHOLD, 90);
    const std::string old = Bytes(3, 3000000);
    WriteFile(base + "/old", old);
    const std::string serverMap = MapBytes(base + "/old");
    std::string changed = old;
    // XOR with a nonzero value changes each of these 100 bytes and leaves the length alone, so
    // everything outside the range keeps its offset.
    for (size_t at = 1500000; at < 1500100; at++)
        changed[at] ^= 0x55;
    WriteFile(path, changed);
    WriteFile(base + "/other", Bytes(4, 3000000));
    const std::string unrelated = MapBytes(base + "/other");

    // A server map with a tenth of the file's chunks: nine in ten missing
    // still go by delta at the default threshold.
    std::string tenth;
    size_t tenthBytes = 0;
    {
        ChunkMap local;
        Error e;
        local.CreateFromFile(StrPtr(path.c_str()), &e);
        std::vector<std::pair<uint32_t, std::string>> kept;
        ChunkRecord rec;
        // Rounded up, so the missing part never exceeds nine tenths: of 25 chunks 3 are kept and
        // 22 are missing, which is 88 percent.
        int64_t n = local.GetChunkCount(), keep = (n + 9) / 10;
        for (int64_t i = 0; local.Next(rec); i++)
            if (i < keep) {
                StrBuf raw;
                // The record holds the digest as hex text, while MapOf() is given the raw bytes.
                StrOps::HexDecode(rec.digest, raw);
                kept.emplace_back(rec.length, std::string(raw.Text(), raw.Length()));
                // The kept chunks are the first ones, so this sum is also the length of the file's
                // start that the server already has.
                tenthBytes += rec.length;
            }
        tenth = MapOf(kept);
    }

    Vars common = {{"chunkMapWrite", "s-map"}, {"chunkWrite", "s-chunk"}, {"depotFile", "//d/f"},
                   {"depotRev", "1"},          {"depotChange", "1"},      {"lbrChange", "1"},
                   {"chunkToken", "t"},        {"index", "9"}};
    for (int shared : {2, 1, 0}) {
        SCOPED_TRACE(shared == 2 ? "most chunks shared" : shared ? "most chunks missing" : "none shared");
        bool most = shared == 2;
        // With nothing shared, all chunks are missing, which is over 90 and would send the whole
        // file as in MapThenWholeFile. The new value stays in force, so this pass has to be the
        // last.
        if (!shared)
            Tunables::SetValue(TUNE_NET_DELTA_TRANSFER_THRESHOLD, 100);
        Vars v = common;
        v["chunkMap"] = shared == 2 ? serverMap : shared ? tenth : unrelated;
        c.sent.clear();
        c.Call("client-SendFile", Request(v));
        EXPECT_EQ("s-open s-map s-chunk s-ok", Funcs());
        EXPECT_TRUE(c.Named("s-write").empty());
        // Rebuild the file from the old one and the chunks.
        std::string rebuilt = most ? old : std::string(changed.size(), '\0');
        // Only the start covered by the server's map is filled in and the rest is zeros. A chunk
        // that should have been sent but was not leaves a gap the comparison finds.
        if (shared == 1)
            rebuilt = changed.substr(0, tenthBytes) + std::string(changed.size() - tenthBytes, '\0');
        size_t chunks = 0;
        for (const Sent &s : c.Named("s-chunk")) {
            size_t at = std::stoull(s["offset"]);
            ASSERT_EQ(std::stoull(s["size"]), s["data"].size());
            // Offsets refer to the new file. The replaced range has the same length as the data,
            // so later offsets stay right.
            rebuilt.replace(at, s["data"].size(), s["data"]);
            EXPECT_EQ("0", s["hashType"]);
            EXPECT_EQ("h", s["handle"]);
            EXPECT_EQ("9", s["index"]);
            chunks++;
        }
        // This shows that no needed chunk was left out; the counts below show that no shared chunk
        // was sent as well.
        EXPECT_TRUE(rebuilt == changed);
        ChunkMap local;
        Error e;
        local.CreateFromFile(StrPtr(path.c_str()), &e);
        const size_t n = static_cast<size_t>(local.GetChunkCount());
        // How many chunks the 100 changed bytes touch depends on where the cuts fall, so only an
        // upper bound is checked.
        if (shared == 2)
            EXPECT_LT(chunks, n);
        else if (shared == 1)
            EXPECT_EQ(n - (n + 9) / 10, chunks);
        else
            EXPECT_EQ(n, chunks);
        EXPECT_TRUE(Final().Has("chunking"));
        EXPECT_EQ("9", Final()["index"]);
        EXPECT_EQ(Md5(changed), Final()["digest"]);
        EXPECT_EQ(std::to_string(changed.size()), Final()["fileSize"]);
    }
    EXPECT_TRUE(ui.errors.empty());
}

// The steps share one client, so each clears what the one before left behind: replies, shown
// errors, the failure counter and the send error.
TEST_F(SendFileTest, FailuresEndInDecline)
{
    const std::string data = Bytes(5, 300000);
    WriteFile(path, data);

    // A read error part-way.
    FailingUser failing;
    c.SetHandlerUi(&failing);
    c.Call("client-SendFile", Request());
    EXPECT_EQ("s-no", Final().func);
    ASSERT_EQ(1u, failing.errors.size());
    EXPECT_NE(std::string::npos, failing.errors[0].find("disk")) << failing.errors[0];
    // Blocks read before the error may already have gone out, but never the whole file.
    EXPECT_LT(Written().size(), data.size());

    // The connection fails after the open and two blocks.
    c.SetHandlerUi(&ui);
    c.sent.clear();
    c.failAfter = 3;
    c.Call("client-SendFile", Request());
    // The decline is still the last message recorded, although the connection has already failed.
    EXPECT_EQ("s-no", Final().func);
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find("cut short")) << ui.errors[0];
    // Both lines are needed to undo the failure: the counter that triggers it and the error it
    // left on the client.
    c.failAfter = -1;
    c.GetSendError()->Clear();

    // A file that is not there: open, then decline.
    ui.errors.clear();
    c.sent.clear();
    c.Call("client-SendFile", Request({{"path", base + "/absent"}}));
    // The open goes out before the missing file is noticed, so the server has a handle to drop and
    // needs the decline.
    EXPECT_EQ("s-open s-no", Funcs());
    EXPECT_EQ(1u, ui.errors.size());

    // A missing required variable is left for the dispatcher, unanswered.
    c.sent.clear();
    Vars v = Request();
    // Request() can only add or replace, so the variable is erased afterwards.
    v.erase("decline");
    c.Call("client-SendFile", v);
    EXPECT_TRUE(c.sent.empty());
    EXPECT_NE(std::string::npos, c.Left().find("decline")) << c.Left();
}
