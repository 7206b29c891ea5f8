// Delta transfer into the client in-process: the answers to
// "client-ChunkMap", the batches of missing digests, and the rebuild of a
// file from its old copy and the chunks received.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "client/chunkmap.h"
#include "support/blake3digest.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

namespace {

using namespace clienttest;






// Turns chunk contents into map records, each pairing the size with Raw of the bytes. Order and
// repeats are kept, since a chunk's place in the file follows from the sizes before it: chunks of
// 100000, 50000 and 50000 bytes start at 0, 100000 and 150000.
std::string MapOfChunks(const std::vector<std::string> &chunks)
{
    std::vector<std::pair<uint32_t, std::string>> r;
    for (const std::string &c : chunks)
        r.emplace_back(static_cast<uint32_t>(c.size()), Raw(c));
    return MapOf(r);
}

// The helpers act on one handle, f, and one file, path, and go straight into the client's
// handlers. A rebuild needs them in the order Open, AskMap, Chunk, Close: the map is matched
// against the old copy on disk, and Close asks for the commit.
class DeltaTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        c.SetServerLevel(60);
        c.SetHandlerUi(&ui);
        work = base + "/w";
        mkdir(work.c_str(), 0700);
        path = work + "/file";
    }
    // What the work directory holds: no temporary may stay behind.
    std::vector<std::string> Entries()
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(work.c_str())) {
            while (dirent *ent = readdir(d))
                if (strcmp(ent->d_name, ".") && strcmp(ent->d_name, ".."))
                    out.push_back(ent->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    Sent AskMap(const std::string &map, const std::string &at)
    {
        // Clearing first means that whatever is in sent afterwards answers this request. The
        // caller gets the last message, or an empty Sent when there was none, so a test for
        // silence or for several batches has to look at c.sent itself.
        c.sent.clear();
        c.Call("client-ChunkMap",
               {{"path", at}, {"index", "5"}, {"confirm", "s-status"}, {"chunkMap", map}});
        return c.sent.empty() ? Sent() : c.sent.back();
    }
    void Open(const std::string &content)
    {
        // Announces the MD5 and size of the finished file, not of the old copy, so that the close
        // can tell a bad rebuild.
        c.Call("client-OpenFile", {{"path", path},
                                   {"handle", "f"},
                                   {"type", "1"},
                                   {"digest", Md5(content)},
                                   {"fileSize", std::to_string(content.size())}});
    }
    // The hash is passed apart from the data so that a test can send a pair that does not belong
    // together.
    void Chunk(const std::string &hash, const std::string &data)
    {
        c.Call("client-WriteFileChunks", {{"handle", "f"}, {"path", path}, {"hash", hash}, {"data", data}});
    }
    void Close() { c.Call("client-CloseFile", {{"handle", "f"}, {"commit", ""}}); }

    HarnessClient c;
    Recorder ui;
    std::string work;
    std::string path;
};

}  // namespace

TEST_F(DeltaTest, ChunkMapAnswers)
{
    const std::string local = Bytes(1, 2000000);
    WriteFile(path, local);
    ChunkMap mine;
    Error e;
    mine.CreateFromFile(StrPtr(path.c_str()), &e);
    // A map is binary and may hold zero bytes, so the copy takes its length from the buffer.
    const std::string same(mine.GetBuffer()->Text(), mine.GetBuffer()->Length());
    WriteFile(base + "/other", Bytes(2, 2000000));
    ChunkMap other;
    other.CreateFromFile(StrPtr((base + "/other").c_str()), &e);
    const std::string unrelated(other.GetBuffer()->Text(), other.GetBuffer()->Length());

    EXPECT_EQ("same", AskMap(same, path)["status"]);
    EXPECT_EQ("5", AskMap(same, path)["index"]);
    EXPECT_FALSE(AskMap(same, path).Has("data"));
    EXPECT_EQ("missing", AskMap(same, base + "/absent")["status"]);
    // Nothing of the old copy can be reused, so 100 percent is missing against a limit of 90 and
    // the client declines the delta.
    EXPECT_EQ("net.delta.transfer.threshold set/actual 90/100", AskMap(unrelated, path)["status"]);
    {
        // The guard holds the value for this block; the later requests get same again, which they
        // could not with the setting still at 0.
        TunableGuard off(TUNE_NET_DELTA_TRANSFER_MINSIZE, 0);
        EXPECT_EQ("Delta Transfer disabled", AskMap(same, path)["status"]);
    }
    {
        TunableGuard off(TUNE_NET_DELTA_TRANSFER_THRESHOLD, 0);
        EXPECT_EQ("Delta Transfer disabled", AskMap(same, path)["status"]);
    }
    EXPECT_TRUE(ui.errors.empty());

    // Malformed map bytes: no answer, the format error for the dispatcher.
    for (const std::string &bad : {std::string(20, 'x'), same.substr(0, same.size() - 1),
                                   std::string(1, '\1') + same.substr(1)}) {
        Sent s = AskMap(bad, path);
        // AskMap cleared sent, so an empty list proves that this map got no reply, neither a
        // refusal nor a batch. The three maps are plain junk, a good map one byte short, and a
        // good map with its first byte replaced.
        EXPECT_TRUE(c.sent.empty());
        EXPECT_NE(std::string::npos, c.Left().find("Chunk map format error")) << c.Left();
    }

    // With a client path, the server may not have the client read elsewhere.
    std::string allowed = base + "/allowed";
    mkdir(allowed.c_str(), 0700);
    StrArray dirs;
    dirs.Put()->Set(allowed.c_str());
    // From here on the list confines the requests, so this part has to come last: path lies in
    // work, outside allowed, and is refused although its map matches.
    c.SetClientPathList(dirs);
    Sent refused = AskMap(same, path);
    EXPECT_NE(std::string::npos, refused["status"].find("is not inside permitted filesystem path"))
        << refused["status"];
    EXPECT_FALSE(refused.Has("data"));
    WriteFile(allowed + "/in", local);
    EXPECT_EQ("same", AskMap(same, allowed + "/in")["status"]);
}

TEST_F(DeltaTest, MissingDigestsGoInBatches)
{
    // Every chunk here is missing, which the limit of 90 seen in ChunkMapAnswers would refuse; at
    // 100 the request goes through.
    TunableGuard threshold(TUNE_NET_DELTA_TRANSFER_THRESHOLD, 100);
    WriteFile(path, "an old copy that shares nothing");
    // One full batch, one full batch and a single digest, and two full batches with 452 left over.
    for (int n : {1024, 1025, 2500}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<uint32_t, std::string>> records;
        std::string all;
        for (int i = 0; i < n; i++) {
            records.emplace_back(200000, Raw("chunk " + std::to_string(i)));
            all += Hex(records.back().second);
        }
        AskMap(MapOf(records), path);
        // Rounds up: 1024 gives 2047 / 1024 = 1, 1025 gives 2048 / 1024 = 2 and 2500 gives 3523 /
        // 1024 = 3.
        size_t batches = static_cast<size_t>((n + 1023) / 1024);
        ASSERT_EQ(batches, c.sent.size());
        std::string listed;
        for (size_t b = 0; b < batches; b++) {
            const Sent &s = c.sent[b];
            int count = b + 1 < batches ? 1024 : n - 1024 * static_cast<int>(b);
            EXPECT_EQ("exists", s["status"]);
            EXPECT_EQ(std::to_string(n), s["total"]);
            EXPECT_EQ(std::to_string(count), s["count"]);
            EXPECT_EQ("5", s["index"]);
            // Only the closing batch carries the digest, which covers the joined hex of all
            // batches and so lets the receiver check the whole list.
            EXPECT_EQ(b + 1 == batches, s.Has("digest"));
            listed += s["data"];
        }
        EXPECT_TRUE(listed == all);
        EXPECT_EQ(Md5(all), c.sent.back()["digest"]);
    }
}

// The old copy is X; the new file is X Y Y: the chunk Y is asked for once
// and lands at both places.
TEST_F(DeltaTest, RebuildFromOldCopyAndChunks)
{
    // z has the size of y, so using it in place of y leaves the file size right and only a digest
    // can tell them apart.
    const std::string x = Bytes(3, 100000), y = Bytes(4, 50000), z = Bytes(5, 50000);
    const std::string wanted = x + y + y;
    const std::string map = MapOfChunks({x, y, y});
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> chunks;  // hash, data
        const char *error;                                         // "" when committed
    } cases[] = {
        {"chunk at two offsets", {{Hex(Raw(y)), y}}, ""},
        {"sent twice", {{Hex(Raw(y)), y}, {Hex(Raw(y)), y}}, ""},
        {"unknown chunk ignored", {{Hex(Raw(z)), z}, {Hex(Raw(y)), y}}, ""},
        {"data not matching its digest", {{Hex(Raw(y)), z}}, "does not match its digest"},
        {"a chunk short", {{Hex(Raw(y)), y.substr(1)}}, "does not match its digest"},
        {"chunk never sent", {}, "corrupted during transfer"},
        {"a chunk of another file only", {{Hex(Raw(z)), z}}, "corrupted during transfer"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        WriteFile(path, x);
        ui.errors.clear();
        Open(wanted);
        Sent answer = AskMap(map, path);
        ASSERT_EQ("exists", answer["status"]);
        EXPECT_EQ("1", answer["total"]);
        EXPECT_EQ(Hex(Raw(y)), answer["data"]);
        for (const auto &ch : k.chunks)
            Chunk(ch.first, ch.second);
        Close();
        if (!*k.error) {
            EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
            EXPECT_TRUE(ReadFile(path) == wanted);
        } else {
            ASSERT_FALSE(ui.errors.empty());
            EXPECT_NE(std::string::npos, ui.errors[0].find(k.error)) << ui.errors[0];
            EXPECT_TRUE(ReadFile(path) == x);
        }
        EXPECT_EQ(std::vector<std::string>({"file"}), Entries());
    }

    // A hole in the middle keeps the size right: the missing chunk still
    // stops the commit, also without a digest to compare.
    WriteFile(path, x);
    ui.errors.clear();
    // The map is y then x: x is copied to offset 50000 and ends at 150000, the announced size,
    // while the first 50000 bytes stay unfilled. z is in no record and does not help.
    c.Call("client-OpenFile", {{"path", path}, {"handle", "f"}, {"type", "1"},
                               {"fileSize", std::to_string(y.size() + x.size())}});
    AskMap(MapOfChunks({y, x}), path);
    Chunk(Hex(Raw(z)), z);
    Close();
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find("1 chunks never arrived")) << ui.errors[0];
    EXPECT_TRUE(ReadFile(path) == x);

    // Null sync touches nothing and reports nothing.
    {
        TunableGuard nullSync(TUNE_FILESYS_CLIENT_NULLSYNC, 1);
        WriteFile(path, x);
        ui.errors.clear();
        Open(wanted);
        AskMap(map, path);
        Chunk(Hex(Raw(y)), y);
        Close();
        EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
        EXPECT_TRUE(ReadFile(path) == x);
    }

    // The server's copy is the client's: one message copies it whole.
    WriteFile(path, x);
    ui.errors.clear();
    Open(x);
    EXPECT_EQ("same", AskMap(MapOfChunks({x}), path)["status"]);
    // Without hash and data the message stands for the whole file, so the old copy is taken over
    // as it is.
    c.Call("client-WriteFileChunks", {{"handle", "f"}, {"path", path}});
    Close();
    EXPECT_TRUE(ui.errors.empty());
    EXPECT_TRUE(ReadFile(path) == x);
}

// Maps a hostile server could send: they never place data outside the
// announced file, and the file is never committed from them.
TEST_F(DeltaTest, HostileMapsCommitNothing)
{
    const std::string x = Bytes(6, 100000), y = Bytes(7, 60000);
    struct Case {
        const char *name;
        std::string map;
        std::string announced;
    } cases[] = {
        {"map larger than the file", MapOf({{100000, Raw(x)}, {4000000000u, Raw(y)}}), x + y},
        {"map smaller than the file", MapOfChunks({x}), x + y},
        {"no record", MapOf({}), x + y},
    };
    // The announced size is 160000 bytes, while the maps add up to 4000100000, 100000 and 0. The
    // old copy must come through each of them unchanged, and at least one error must be reported.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        WriteFile(path, x);
        ui.errors.clear();
        Open(k.announced);
        AskMap(k.map, path);
        Chunk(Hex(Raw(y)), y);
        Close();
        EXPECT_FALSE(ui.errors.empty());
        EXPECT_TRUE(ReadFile(path) == x);
    }

    // Chunks for a file that had no old copy write nothing and report
    // nothing; the file cannot be committed from them.
    std::string fresh = work + "/fresh";
    ui.errors.clear();
    // No map was asked for under handle g, so the client has no places to put y. The chunk is
    // dropped silently, and the one error comes from the close.
    c.Call("client-OpenFile", {{"path", fresh}, {"handle", "g"}, {"type", "1"},
                               {"fileSize", "60000"}});
    c.Call("client-WriteFileChunks", {{"handle", "g"}, {"path", fresh}, {"hash", Hex(Raw(y))}, {"data", y}});
    EXPECT_TRUE(ui.errors.empty());
    c.Call("client-CloseFile", {{"handle", "g"}, {"commit", ""}});
    EXPECT_EQ(1u, ui.errors.size());
    EXPECT_FALSE(FileSys::FileExists(fresh.c_str()));

    // An unknown handle is reported.
    ui.errors.clear();
    c.Call("client-WriteFileChunks", {{"handle", "nope"}, {"path", path}, {"hash", "AA"}, {"data", "b"}});
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find("nope")) << ui.errors[0];
}
