// Files between the stand-in and a client, both ways, whole and by delta,
// against the client side of the file messages (file_client.h).
#include "standin/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "standin/command.h"
#include "standin/digestcache.h"
#include "support/digest.h"
#include "tests/standin/file_client.h"
#include "tests/standin/transfer_commands.h"
#include "util/qbfiles.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;
using standin::Command;
using standin::CommandFamily;
using standin::CommandRow;


// Pseudo-random bytes that a delta can recognise again: block i of a seed
// is always the same.
std::string Bytes(uint64_t seed, size_t n)
{
    std::string out(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        if (i % 8 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        out[i] = static_cast<char>(x >> (8 * (i % 8)));
    }
    return out;
}

void Write(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A big file made of 1 MB pieces: editing a few pieces leaves the others'
// chunks recognisable, and the repeat makes one chunk occur twice.
std::string BigFile(size_t mb, int edit = -1)
{
    std::string out;
    out.reserve(mb << 20);
    for (size_t i = 0; i < mb; i++)
        out += Bytes(i == static_cast<size_t>(edit) ? 1000 + i : i, 1 << 20);
    // One stretch twice.
    out += out.substr(3 << 20, 3 << 20);
    return out;
}

// Files left in a directory besides the expected ones: temporaries.
std::vector<std::string> Leftovers(const std::string &dir, const std::set<std::string> &keep)
{
    std::vector<std::string> out;
    for (const QB::DirEntry &d : QB::ListDir(dir, "", 0))
        if (d.name != "." && d.name != ".." && !keep.count(d.name))
            out.push_back(d.name);
    return out;
}

// The client's send behaviour with one switch changed.
template <typename T>
SendSwitches With(T SendSwitches::*field, T value)
{
    SendSwitches s;
    s.*field = value;
    return s;
}

// A client whose writes change a byte of what arrives.
void CorruptWrite(Rpc *rpc, Error *e)
{
    StrPtr *d = rpc->GetVar("data");
    if (d && d->Length())
        const_cast<char *>(d->Text())[0] ^= 1;
    CWriteFile(rpc, e);
}
const RpcDispatch kCorrupting[] = {{"client-WriteFile", CorruptWrite}, {nullptr, nullptr}};

class TransferTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        families.push_back(&standin_test::kTransferFamily);
        cli = base + "/client";
        srv = base + "/server";
        mkdir(cli.c_str(), 0700);
        mkdir(srv.c_str(), 0700);
    }
    std::string Message(FileClient &c) { return c.rpc->messages.empty() ? "" : c.rpc->messages[0]; }

    std::string cli;  // the client's files
    std::string srv;  // the server's files
};

}  // namespace

// 50 MB to the client and 50 MB back, each with and without stream
// compression, byte for byte, in 64 KiB pieces.
TEST_F(TransferTest, FiftyMegabytesEachWayArriveIntact)
{
    // What arrives is the point here, not the time-out: a sanitized client on
    // a loaded machine can stay silent for longer than the usual 30 s.
    StartServer(120);
    const std::string data = BigFile(48);
    ASSERT_GT(data.size(), 50u << 20);
    Write(srv + "/big", data);
    Write(cli + "/big", data);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        FileClient c(server->Port(), compress);
        ASSERT_EQ("", c.connectError);
        std::string got = cli + "/got";
        c.Run("send", {srv + "/big", got});
        ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
        EXPECT_EQ(std::to_string(data.size()), c.rpc->tagged[0]["size"]);
        EXPECT_EQ(Md5(data), c.rpc->tagged[0]["digest"]);
        EXPECT_TRUE(Read(got) == data);
        size_t writes = 0;
        for (const std::string &f : c.rpc->calls)
            writes += f == "client-WriteFile";
        EXPECT_EQ((data.size() + 65535) / 65536, writes);
        Vars open = c.Files()->opens.at(0);
        EXPECT_EQ(got, open["path"]);
        EXPECT_EQ("1", open["type"]);
        EXPECT_EQ(std::to_string(data.size()), open["fileSize"]);
        EXPECT_EQ(Md5(data), open["digest"]);
        EXPECT_EQ("client-Ack", c.rpc->calls[c.rpc->calls.size() - 3]);

        std::string kept = srv + "/kept";
        c.Run("take", {cli + "/big", kept});
        ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
        EXPECT_EQ(Md5(data), c.rpc->tagged[0]["digest"]);
        EXPECT_EQ("no", c.rpc->tagged[0]["delta"]);
        EXPECT_TRUE(Read(kept) == data);
        unlink(got.c_str());
        unlink(kept.c_str());
        c.Release2();
    }
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(cli, {"big"}));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(srv, {"big"}));
}

TEST_F(TransferTest, SendingToTheClient)
{
    StartServer(2);
    Write(srv + "/one", "new content\n");
    Write(srv + "/empty", "");
    struct Case {
        const char *name;
        const char *before;  // the client's file, null for none
        int mode;            // its mode
        std::vector<std::string> options;
        bool corrupt;        // the client's writes change a byte
        const char *source;
        const char *says;    // null: committed
        int after;           // the committed file's mode
    } cases[] = {
        {"new", nullptr, 0, {}, false, "one", nullptr, 0444},
        {"writable", nullptr, 0, {"rw"}, false, "one", nullptr, 0644},
        {"empty", nullptr, 0, {}, false, "empty", nullptr, 0444},
        {"replaces read-only", "old\n", 0444, {}, false, "one", nullptr, 0444},
        {"noclobber", "mine\n", 0644, {"noclobber"}, false, "one", "The client could not write", 0},
        {"noclobber read-only", "old\n", 0444, {"noclobber"}, false, "one", nullptr, 0444},
        {"no such server file", nullptr, 0, {}, false, "nothing", "Server file error: cannot open", 0},
        // Last: the corrupting client stays so.
        {"digest mismatch", "old\n", 0644, {}, true, "one", "The client could not write", 0},
    };
    FileClient c(server->Port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = cli + "/" + k.name;
        if (k.before) {
            Write(path, k.before);
            chmod(path.c_str(), static_cast<mode_t>(k.mode));
        }
        c.Files()->opens.clear();
        std::vector<std::string> args = {srv + "/" + k.source, path};
        args.insert(args.end(), k.options.begin(), k.options.end());
        c.rpc->calls.clear();
        c.Files()->errors.clear();
        if (k.corrupt)
            c.service.AddDispatchTable(kCorrupting);
        c.Run("send", args);
        if (k.says) {
            EXPECT_TRUE(c.rpc->tagged.empty());
            EXPECT_NE(std::string::npos, Message(c).find(k.says)) << Message(c);
            if (k.before)
                EXPECT_EQ(k.before, Read(path)) << "the client's file is unchanged";
            else
                EXPECT_FALSE(Exists(path));
        } else {
            ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
            EXPECT_EQ(Read(srv + "/" + k.source), Read(path));
            struct stat st;
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(k.after, static_cast<int>(st.st_mode & 0777));
        }
        EXPECT_FALSE(Exists(path + ".client-tmp")) << "no temporary left";
        EXPECT_EQ(1, c.rpc->releases);
    }
}

// A digest kept from an earlier send goes out with the file; one that no
// longer fits the content (a change its times did not show) never lets
// the client commit, and is dropped, so the next send reads the file.
TEST_F(TransferTest, AKeptDigestIsCheckedAgainstWhatIsSent)
{
    StartServer();
    const std::string data = Bytes(3, 2 << 20);
    const std::string src = srv + "/kept";
    Write(src, data);
    int fd = open(src.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    standin::FileStamp st;
    ASSERT_TRUE(standin::StampOf(fd, &st));
    close(fd);
    // As if digested long after its last change: a file as fresh as this
    // one is not kept by a send itself.
    const int64_t later = standin::WallClockNs() + 10 * 1000000000LL;
    const std::string stale = Md5("other content");
    struct Case {
        const char *name;
        std::string kept;  // empty: nothing kept
        bool commits;
    } cases[] = {
        {"kept and right", Md5(data), true},
        {"kept and stale", stale, false},
        {"dropped after the stale one", "", true},
    };
    FileClient c(server->Port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!k.kept.empty())
            standin::KeepDigest(root, src, st, st, later, k.kept);
        const std::string got = cli + "/" + k.name;
        c.Files()->opens.clear();
        c.Run("send", {src, got});
        ASSERT_EQ(1u, c.Files()->opens.size());
        EXPECT_EQ(k.kept.empty() ? Md5(data) : k.kept, c.Files()->opens[0]["digest"]);
        if (k.commits) {
            ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
            EXPECT_EQ(Md5(data), c.rpc->tagged[0]["digest"]);
            EXPECT_TRUE(Read(got) == data);
        } else {
            EXPECT_TRUE(c.rpc->tagged.empty());
            EXPECT_NE(std::string::npos, Message(c).find("changed while it was sent")) << Message(c);
            EXPECT_FALSE(Exists(got));
            EXPECT_EQ("", standin::KeptDigest(root, src, st));
        }
        EXPECT_FALSE(Exists(got + ".client-tmp")) << "no temporary left";
    }
}

// A client that never acknowledges the file: the wait ends at the reply
// time-out and the session with it.
TEST_F(TransferTest, AnUnansweredAckEndsTheSession)
{
    StartServer(1);
    Write(srv + "/one", "x");
    FileClient c(server->Port());
    c.Files()->noAck = true;
    c.Run("send", {srv + "/one", cli + "/one"});
    EXPECT_NE(std::string::npos, Message(c).find("No reply from the client within 1 seconds"))
        << Message(c);
    EXPECT_EQ(1, c.rpc->releases);
}

// Server to client by delta: the client's old copy answers the map, and
// only what it lacks travels.
TEST_F(TransferTest, DeltaToTheClient)
{
    StartServer();
    const std::string oldData = BigFile(6);
    const std::string newData = BigFile(6, 4);  // one megabyte changed
    Write(srv + "/new", newData);
    Write(srv + "/other", Bytes(77, 3 << 20));
    struct Case {
        const char *name;
        const std::string *before;
        const char *source;
        const char *status;
        bool someChunks;  // fewer chunks than the file has, but some
        int64_t chunks;   // exactly, when not someChunks
    } cases[] = {
        {"changed", &oldData, "new", "exists", true, 0},
        {"same", &newData, "new", "same", false, 0},
        {"missing", nullptr, "new", "missing", false, -1},
        {"all different", &oldData, "other", "net.delta.transfer.threshold set/actual 90/100", false,
         -1},
    };
    FileClient c(server->Port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = cli + "/" + k.name;
        if (k.before)
            Write(path, *k.before);
        c.Run("send", {srv + "/" + k.source, path, "delta"});
        ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
        Vars t = c.rpc->tagged[0];
        EXPECT_EQ(k.status, t["status"]);
        EXPECT_EQ(k.status, c.Files()->chunkStatus);
        int64_t chunks = atoll(t["chunks"].c_str());
        if (k.someChunks) {
            EXPECT_GT(chunks, 0);
            EXPECT_LT(chunks, 10);  // of about 35
        } else {
            EXPECT_EQ(k.chunks, chunks);
        }
        EXPECT_TRUE(Read(path) == Read(srv + "/" + k.source));
    }
    c.Release2();
}

// A client that lists a digest the file does not have is refused, and its
// handle closes without commit.
TEST_F(TransferTest, AHostileChunkListIsRefused)
{
    StartServer();
    Write(srv + "/new", BigFile(3, 1));
    Write(cli + "/f", BigFile(3));
    FileClient c(server->Port());
    struct Lie {
        static void ChunkMap(Rpc *rpc, Error *)
        {
            Files(rpc)->calls.push_back("client-ChunkMap");
            std::string digest(64, 'A');
            MD5 d;
            d.Update(digest.data(), digest.size());
            StrBuf hex;
            d.Final(&hex);
            Confirm(rpc, Str(rpc->GetVar("confirm")),
                    {{"status", "exists"}, {"total", "1"}, {"count", "1"}, {"data", digest},
                     {"digest", Hex(hex)}});
        }
    };
    const RpcDispatch lying[] = {{"client-ChunkMap", Lie::ChunkMap}, {nullptr, nullptr}};
    c.service.AddDispatchTable(lying);
    c.Run("send", {srv + "/new", cli + "/f", "delta"});
    EXPECT_NE(std::string::npos, Message(c).find("a chunk that is not in the file")) << Message(c);
    EXPECT_TRUE(Read(cli + "/f") == BigFile(3));
    EXPECT_FALSE(Exists(cli + "/f.client-tmp"));
    EXPECT_EQ(1, c.rpc->releases);
    c.Run("info");
    EXPECT_EQ(1u, c.rpc->tagged.size()) << "the session goes on";
}

TEST_F(TransferTest, TakingFromTheClient)
{
    StartServer();
    Write(cli + "/small", "some data\n");
    Write(cli + "/empty", "");
    Write(cli + "/mid", Bytes(5, 300000));
    Write(srv + "/existing", "keep me\n");
    struct Case {
        const char *name;
        const char *source;
        SendSwitches sw;
        std::vector<std::string> options;
        const char *says;  // null: kept
    } cases[] = {
        {"small", "small", {}, {}, nullptr},
        {"empty", "empty", {}, {}, nullptr},
        {"read error", "mid", With(&SendSwitches::failAfter, int64_t(70000)), {}, "The client could not send"},
        {"wrong digest", "mid", With(&SendSwitches::wrongDigest, true), {}, "arrived damaged: its MD5 is"},
        {"short", "mid", With(&SendSwitches::dropAfter, int64_t(100000)), {}, "arrived damaged: 100000 bytes arrived of 300000"},
        {"too large", "mid", {}, {"max=299999"}, "is larger than 299999 bytes"},
        {"at the limit", "mid", {}, {"max=300000"}, nullptr},
        {"no such file", "nothing", {}, {}, "The client could not send"},
    };
    FileClient c(server->Port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.Files()->send = k.sw;
        std::string local = srv + "/existing";
        std::vector<std::string> args = {cli + "/" + k.source, local};
        args.insert(args.end(), k.options.begin(), k.options.end());
        c.Run("take", args);
        if (k.says) {
            EXPECT_TRUE(c.rpc->tagged.empty());
            EXPECT_NE(std::string::npos, Message(c).find(k.says)) << Message(c);
            EXPECT_EQ("keep me\n", Read(local)) << "nothing replaced";
        } else {
            ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
            EXPECT_EQ(Read(cli + "/" + k.source), Read(local));
            Write(local, "keep me\n");
        }
        EXPECT_EQ(1, c.rpc->releases);
        EXPECT_EQ(std::vector<std::string>{}, Leftovers(srv, {"existing"}));
        Vars sent = c.Files()->sendFiles.back();
        EXPECT_EQ(cli + "/" + k.source, sent["path"]);
        EXPECT_EQ("1", sent["type"]);
        EXPECT_EQ(0u, sent.count("chunkWrite")) << "no base, no delta offered";
    }
    c.Release2();
}

// Client to server by delta: the client sends its map and the chunks the
// server's base lacks; the file is rebuilt and checked.
TEST_F(TransferTest, DeltaFromTheClient)
{
    StartServer();
    const std::string oldData = BigFile(6);
    const std::string newData = BigFile(6, 2);
    Write(srv + "/base", oldData);
    Write(cli + "/new", newData);
    Write(cli + "/other", Bytes(78, 3 << 20));
    Write(cli + "/small", Bytes(79, 1000));
    struct Case {
        const char *name;
        const char *source;
        SendSwitches sw;
        const char *delta;  // the result's "delta", or null for a refusal
        const char *says;
        bool mapSent;
    } cases[] = {
        {"changed", "new", {}, "yes", nullptr, true},
        {"same as the base", "base", {}, "yes", nullptr, true},
        {"all different", "other", {}, "no", nullptr, true},
        {"small", "small", {}, "no", nullptr, false},
        {"switched off", "new", With(&SendSwitches::minSize, 0), "no", nullptr, false},
        {"corrupt chunk", "new", With(&SendSwitches::corruptChunk, true), nullptr,
         "a chunk that does not match its digest or length", true},
        {"missing chunk", "new", With(&SendSwitches::skipChunk, true), nullptr, "chunks never came", true},
        {"wrong digest", "new", With(&SendSwitches::wrongDigest, true), nullptr, "its MD5 is", true},
    };
    Write(cli + "/base", oldData);
    FileClient c(server->Port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.Files()->send = k.sw;
        std::string local = srv + "/got";
        c.Run("take", {cli + "/" + k.source, local, "base=" + srv + "/base"});
        EXPECT_EQ(k.mapSent, c.Files()->sentMap);
        if (!k.delta) {
            EXPECT_NE(std::string::npos, Message(c).find(k.says)) << Message(c);
            EXPECT_FALSE(Exists(local));
        } else {
            ASSERT_EQ(1u, c.rpc->tagged.size()) << Message(c);
            EXPECT_EQ(k.delta, c.rpc->tagged[0]["delta"]);
            EXPECT_TRUE(Read(local) == Read(cli + "/" + k.source));
            if (std::string(k.name) == "changed") {
                int64_t chunks = atoll(c.rpc->tagged[0]["chunks"].c_str());
                EXPECT_GT(chunks, 0);
                EXPECT_LT(chunks, 10);
                EXPECT_EQ(chunks, c.Files()->sentChunks);
            }
            unlink(local.c_str());
        }
        EXPECT_EQ(std::vector<std::string>{}, Leftovers(srv, {"base"}));
    }
    c.Release2();
}
