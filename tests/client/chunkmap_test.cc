/*
 * Checks the chunk map: a version byte 0, then 36 bytes per chunk (length and BLAKE3 digest), then
 * a BLAKE3 digest over all of that. Maps are made from real files and compared with the chunker
 * and the b3sum tool, or built by hand with MapBytes and MapOf to reach cases that a file would
 * not give. The tests cover format checks, ownership, disk files, the tree and difference of maps,
 * the transfer threshold and JSON. Walking a map moves a position kept in the map itself, so
 * several tests check that it is back at the start.
 */
#include "client/chunkmap.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/chunker.h"
#include "files/filesys.h"
#include "support/blake3digest.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"
#include "tests/files/filetest.h"

using filetest::TempDir;
using filetest::TunableScope;

namespace {

std::string RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen() >> 56);
    return s;
}

// Returns the 32 raw digest bytes, as a map stores them, rather than hex.
std::string RawBlake3(const std::string &data) {
    unsigned char out[Blake3Digest::Size];
    Blake3Digest::Digest(data.data(), data.size(), out);
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

std::string Hex(const std::string &raw) {
    StrBuf out;
    StrOps::HexEncode(raw.data(), int(raw.size()), out);
    return out.Text();
}

// The b3sum tool prints lower-case hex while the map's digests are upper case, so its output
// passes through here before a comparison.
std::string Upper(std::string s) {
    for (auto &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Passes the length explicitly: a map starts with a zero byte, so treating it as a C string would
// yield an empty buffer.
StrBuf Buf(const std::string &s) {
    StrBuf b;
    b.Set(s.data(), int(s.size()));
    return b;
}

std::string Bytes(const StrPtr *p) { return std::string(p->Text(), p->Length()); }

// A record of a hand-made map: its length and the text whose BLAKE3 stands
// for its digest (equal labels make equal chunks).
struct Rec {
    uint32_t length;
    std::string label;
};

// Builds the format independently of ChunkMap, so a mistake in its writer cannot hide in its
// reader. Two records give 1 + 2 * 36 + 32 = 105 bytes.
std::string MapBytes(const std::vector<Rec> &recs) {
    std::string m(1, '\0');
    for (const auto &r : recs) {
        // Lowest byte first: 128000 is 0x1F400 and is stored as 00 F4 01 00.
        for (int i = 0; i < 4; ++i) m += char((r.length >> (8 * i)) & 0xff);
        m += RawBlake3(r.label);
    }
    // The trailing digest covers the version byte as well as the records.
    return m + RawBlake3(m);
}

// CopyBuf checks the format and the digest but not the chunk sizes, so maps with lengths such as 5
// or kMax + 1 can be made here and are left for Verify to judge.
std::unique_ptr<ChunkMap> MapOf(const std::vector<Rec> &recs) {
    Error e;
    std::unique_ptr<ChunkMap> map(new ChunkMap);
    EXPECT_EQ(map->CopyBuf(Buf(MapBytes(recs)), &e), 1);
    EXPECT_FALSE(e.Test());
    return map;
}

std::string ErrorText(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// Rewinds before the walk so that an earlier partial one does not hide records, and again
// afterwards so that the caller finds the map at its start.
std::vector<ChunkRecord> Walk(ChunkMap &map) {
    std::vector<ChunkRecord> out;
    map.Rewind();
    ChunkRecord rec;
    while (map.Next(rec)) out.push_back(rec);
    map.Rewind();
    return out;
}

std::vector<std::string> Digests(const ChunkVArray &a) {
    std::vector<std::string> out;
    for (int i = 0; i < a.Count(); ++i) out.push_back(a.Record(i)->digest.Text());
    return out;
}

// The anonymous namespace keeps this type apart from the one of the same name in the chunker's
// tests, should both be linked into one program.
struct Recorder : cdc_ft::fastcdc::Chunker64 {
    std::vector<std::string> chunks;
    void OnChunk(const uint8_t *chunk, size_t length) override {
        chunks.emplace_back(reinterpret_cast<const char *>(chunk), length);
    }
};

// Written out as numbers, so a change of the chunker's limits has to be repeated here and in the
// 128000 spelled out in JsonText.
const uint32_t kMin = 128000, kMax = 1024000;

}  // namespace

TEST(ChunkMap, EmptyFileIsTheVersionByteAndItsDigest) {
    TempDir dir;
    filetest::Spit(dir / "empty", "");
    ChunkMap map;
    Error e;
    map.CreateFromFile(StrBuf((dir / "empty").c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    std::string bytes = Bytes(map.GetBuffer());
    // The version byte plus 32 digest bytes, which is also the smallest valid map.
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(bytes[0], '\0');
    // The trailing digest is BLAKE3 of that one zero byte, as b3sum sees it.
    std::string b3 = filetest::Command("printf '\\0' | b3sum --no-names");
    // If the tool is absent the output is not 64 hex digits; stopping here gives a clear hint
    // instead of a puzzling mismatch.
    ASSERT_EQ(b3.size(), 64u) << "b3sum missing? run scripts/setup.sh";
    StrBuf hex;
    map.GetDigestHex(hex);
    EXPECT_EQ(hex.Text(), Upper(b3));
    EXPECT_EQ(Hex(bytes.substr(1)), Upper(b3));

    EXPECT_EQ(map.GetChunkCount(), 0);
    EXPECT_EQ(map.TotalSize(), 0);
    EXPECT_EQ(map.Verify(0, &e), 1);
    StrBuf json;
    map.ToJson(json);
    // Without chunks the list is written as null, not as an empty array.
    EXPECT_EQ(json.Text(), "{\n    \"chunks\": null,\n    \"verify_hash\": \"" + Upper(b3) +
                               "\",\n    \"version\": 0\n}\n");
}

TEST(ChunkMap, FileUpToTheMinimumIsOneChunk) {
    TempDir dir;
    // 65537 is one byte more than 64 KiB, and kMin is the largest size that cannot be split.
    for (size_t n : {size_t(1), size_t(65537), size_t(kMin)}) {
        std::string data = RandomBytes(n, n);
        filetest::Spit(dir / "f", data);
        ChunkMap map;
        Error e;
        map.CreateFromFile(StrBuf((dir / "f").c_str()), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        auto recs = Walk(map);
        ASSERT_EQ(recs.size(), 1u) << n;
        EXPECT_EQ(recs[0].length, n);
        EXPECT_EQ(recs[0].offset, 0);
        // A single chunk's digest is the file's own BLAKE3.
        std::string b3 = filetest::Command("b3sum --no-names '" + (dir / "f") + "'");
        EXPECT_EQ(recs[0].digest.Text(), Upper(b3)) << n;
    }
}

TEST(ChunkMap, CreateFollowsTheChunkerAndFeedsMd5InOnePass) {
    TempDir dir;
    std::string data = RandomBytes(2500000, 11) + std::string(1100000, 'q') + RandomBytes(300001, 12);
    filetest::Spit(dir / "big", data);

    std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FTYPE_BINARY);
    f->Set(StrBuf((dir / "big").c_str()));
    Error e;
    f->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test());
    // Leaves the file at an odd position. Create must still cover the content from byte 0 and put
    // the position back, as the Tell check and the whole-file MD5 below show.
    f->Seek(1234, &e);
    MD5 md5;
    ChunkMap map;
    map.Create(f.get(), &e, &md5);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(f->Tell(), 1234);
    f->Close(&e);

    Recorder chunker;
    // Runs the chunker directly over the content in a single call, as the reference for the map's
    // lengths and digests.
    chunker.Process(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    chunker.Finalize();
    auto recs = Walk(map);
    ASSERT_EQ(recs.size(), chunker.chunks.size());
    ASSERT_EQ(map.GetChunkCount(), int64_t(recs.size()));
    int64_t offset = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].length, chunker.chunks[i].size()) << i;
        EXPECT_EQ(recs[i].offset, offset) << i;
        EXPECT_EQ(recs[i].digest.Text(), Hex(RawBlake3(chunker.chunks[i]))) << i;
        // An offset is not stored in the map; it is the sum of the lengths before it, which this
        // running total rebuilds.
        offset += recs[i].length;
    }
    EXPECT_EQ(map.TotalSize(), int64_t(data.size()));
    EXPECT_EQ(map.Verify(int64_t(data.size()), &e), 1);

    StrBuf got, want;
    md5.Final(&got);
    MD5 whole;
    whole.Update(data.data(), data.size());
    whole.Final(&want);
    EXPECT_EQ(Bytes(&got), Bytes(&want));

    // Same content, same map.
    ChunkMap again;
    again.CreateFromFile(StrBuf((dir / "big").c_str()), &e);
    EXPECT_EQ(Bytes(again.GetBuffer()), Bytes(map.GetBuffer()));
}

namespace {

// Serves a fixed number of bytes, then fails every read.
class FailingReads : public FileSysHandler {
public:
    // In the initializer the inner name is the parameter, which hides the member, so the parameter
    // is moved into the member.
    explicit FailingReads(std::string data) : data(std::move(data)) {}
    void Open(const StrPtr &, FileOpenMode, Error *) override {}
    void Write(const char *, int, Error *) override {}
    void Close(Error *) override {}
    void Seek(int64_t offset, Error *) override { at = size_t(offset); }
    int Read(char *buffer, int size, Error *e) override {
        // Reaching the end reports an error instead of the 0 that would mean end of file.
        if (at >= data.size()) {
            e->Set(MsgOs::Sys) << "read" << "failing" << "Input/output error";
            return -1;
        }
        // The last good read may be short: with 1500000 bytes, a read of 65536 at 1441792 returns
        // the remaining 58208.
        int n = int(std::min(data.size() - at, size_t(size)));
        memcpy(buffer, data.data() + at, n);
        at += n;
        return n;
    }

private:
    std::string data;
    size_t at = 0;
};

}  // namespace

TEST(ChunkMap, ReadFailureEndsTheMapWhereTheDataEnded) {
    std::string data = RandomBytes(1500000, 5);
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY, new FailingReads(data)));
    f->Set(StrBuf("failing"));
    Error e;
    f->Open(FOM_READ, &e);
    ChunkMap map;
    map.Create(f.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("failing"), std::string::npos) << ErrorText(e);
    // The map is complete and valid for the bytes that were read.
    Error check;
    ChunkMap copy;
    // CopyBuf repeats the format and digest checks, so success shows that the trailing digest was
    // written in spite of the read error.
    EXPECT_EQ(copy.CopyBuf(*map.GetBuffer(), &check), 1);
    EXPECT_EQ(map.TotalSize(), int64_t(data.size()));
}

TEST(ChunkMap, CheckFailures) {
    std::string good = MapBytes({{kMin, "a"}, {7, "b"}});
    // Changes one bit pattern at a given byte and leaves the length alone. Byte 1 lies in the
    // first record's length, byte 20 in its digest, and the last byte in the trailing digest.
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] = char(s[at] ^ 0x40);
        return s;
    };
    std::string version1 = good;
    // The trailing digest no longer matches either, so the expected message also shows that the
    // version is checked before the digest.
    version1[0] = 1;
    const struct {
        const char *name;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"empty", "", "minimum size"},
        {"32 bytes", good.substr(0, 32), "minimum size"},
        {"34 bytes", good.substr(0, 34), "bad chunk space"},
        {"one record short", good.substr(0, good.size() - 1), "bad chunk space"},
        {"version 1", version1, "unsupported version!"},
        {"length byte", flip(1), "digest mismatch!"},
        {"record digest", flip(20), "digest mismatch!"},
        {"trailing digest", flip(good.size() - 1), "digest mismatch!"},
    };
    for (const auto &c : cases) {
        // Starts from a good map of two chunks, so that there is a count and a digest for the
        // failed call to preserve.
        ChunkMap map(Buf(good));
        ASSERT_EQ(map.GetChunkCount(), 2);
        StrBuf before;
        map.GetDigestHex(before);

        Error e;
        EXPECT_EQ(map.CopyBuf(Buf(c.bytes), &e), 0) << c.name;
        EXPECT_EQ(ErrorText(e), std::string("Chunk map format error: 'CopyBuf', '', '") + c.why + "'")
            << c.name;
        EXPECT_TRUE(e.IsFatal());
        // Count and digest stay those of the last good check.
        StrBuf after;
        map.GetDigestHex(after);
        EXPECT_EQ(map.GetChunkCount(), 2) << c.name;
        EXPECT_EQ(Bytes(&after), Bytes(&before)) << c.name;
        // The walk never strays out of the bad bytes.
        map.TotalSize();

        // SetBuf takes a pointer to the buffer, so it needs a named one that outlives the call.
        // The message must name SetBuf here, not CopyBuf.
        StrBuf adopted = Buf(c.bytes);
        Error e2;
        EXPECT_EQ(map.SetBuf(&adopted, &e2), 0) << c.name;
        EXPECT_EQ(ErrorText(e2), std::string("Chunk map format error: 'SetBuf', '', '") + c.why + "'");
    }
}

TEST(ChunkMap, SetBufAdoptsWithoutOwning) {
    StrBuf bytes = Buf(MapBytes({{5, "a"}}));
    {
        ChunkMap map;
        Error e;
        EXPECT_EQ(map.SetBuf(&bytes, &e), 1);
        // The map hands back the very same buffer, so the caller has to keep it alive and
        // unchanged while the map is in use.
        EXPECT_EQ(map.GetBuffer(), &bytes);
        EXPECT_EQ(map.TotalSize(), 5);
    }
    EXPECT_EQ(bytes.Length(), 1 + 36 + 32);  // still ours, untouched

    ChunkMap moved(Buf(MapBytes({{5, "a"}, {6, "b"}})));
    ChunkMap target(std::move(moved));
    EXPECT_EQ(target.GetChunkCount(), 2);
    EXPECT_EQ(target.TotalSize(), 11);
    // The source of a move is left with no chunks and an empty buffer, which is shorter than the
    // smallest valid map.
    EXPECT_EQ(moved.GetChunkCount(), 0);
    EXPECT_EQ(moved.GetBuffer()->Length(), 0);
}

TEST(ChunkMap, WriteAndReadBack) {
    TempDir dir;
    std::string path = dir / "map";
    auto map = MapOf({{kMin, "a"}, {kMin + 1, "b"}, {3, "c"}});
    Error e;
    map->Write(StrBuf(path.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // No write bit is left for owner, group or others, which is what makes the second write below
    // a real test.
    EXPECT_EQ(filetest::ModeOf(path) & 0222, 0);

    // Written again over the read-only file: still one file, the new map.
    auto second = MapOf({{9, "z"}});
    second->Write(StrBuf(path.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(filetest::Command("ls -A '" + dir.Path() + "'"), "map");

    ChunkMap back;
    back.Read(StrBuf(path.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Bytes(back.GetBuffer()), Bytes(second->GetBuffer()));
    EXPECT_EQ(back.GetChunkCount(), 1);
    EXPECT_EQ(memcmp(back.GetDigest(), second->GetDigest(), ChunkMap::DigestSize), 0);
}

TEST(ChunkMap, FailedWritesAndReadsAreReported) {
    TempDir dir;
    auto map = MapOf({{4, "a"}});

    // A rename that cannot replace the target is an error, and no
    // temporary stays behind.
    std::string blocked = dir / "blocked";
    // A directory in the target's place lets the temporary file be written but makes the rename
    // fail. The file inside shows that the directory was left as it was.
    mkdir(blocked.c_str(), 0755);
    filetest::Spit(blocked + "/keep", "x");
    Error e;
    map->Write(StrBuf(blocked.c_str()), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("rename"), std::string::npos) << ErrorText(e);
    EXPECT_EQ(filetest::Command("ls -A '" + dir.Path() + "'"), "blocked");
    EXPECT_EQ(filetest::Slurp(blocked + "/keep"), "x");

    Error e2;
    map->Write(StrBuf((dir / "no/such/map").c_str()), &e2);
    EXPECT_TRUE(e2.Test());

    Error e3;
    ChunkMap missing;
    missing.Read(StrBuf((dir / "absent").c_str()), &e3);
    EXPECT_TRUE(e3.Test());

    std::string bad = MapBytes({{4, "a"}});
    // Byte 10 lies in the record's digest, which occupies bytes 5 to 36, so the layout stays valid
    // and the trailing digest is what fails.
    bad[10] ^= 1;
    filetest::Spit(dir / "bad", bad);
    Error e4;
    ChunkMap corrupt;
    corrupt.Read(StrBuf((dir / "bad").c_str()), &e4);
    EXPECT_EQ(ErrorText(e4), "Chunk map format error: 'disk', '" + (dir / "bad") + "', 'digest mismatch!'");

    Error e5;
    ChunkMap none;
    none.CreateFromFile(StrBuf((dir / "absent").c_str()), &e5);
    EXPECT_TRUE(e5.Test());
    // A file that cannot be opened leaves the buffer empty, without even the version byte and
    // digest that an empty file gives.
    EXPECT_EQ(none.GetBuffer()->Length(), 0);
}

TEST(ChunkMap, WalkAndTree) {
    auto map = MapOf({{kMin, "a"}, {kMin + 5, "b"}, {kMin, "a"}, {9, "c"}});
    auto recs = Walk(*map);
    ASSERT_EQ(recs.size(), 4u);
    // With a minimum of 128000 these are 0, 128000, 256005 and 384005.
    const int64_t offsets[] = {0, kMin, 2 * kMin + 5, 3 * kMin + 5};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(recs[i].offset, offsets[i]) << i;
    EXPECT_EQ(recs[1].digest.Text(), Hex(RawBlake3("b")));

    // A walk broken off and rewound starts over.
    ChunkRecord rec;
    map->Next(rec);
    map->Next(rec);
    map->Rewind();
    map->Next(rec);
    EXPECT_EQ(rec.offset, 0);

    Error e;
    std::unique_ptr<ChunkVTree> tree(map->ToTree(&e));
    ASSERT_TRUE(tree);
    // Four records but three digests: the tree keeps one entry per digest.
    EXPECT_EQ(tree->Count(), 3);
    // A search key needs just its digest, as hex in upper case; length and offset play no part in
    // the lookup.
    ChunkRecord a;
    a.digest.Set(Hex(RawBlake3("a")).c_str());
    ASSERT_TRUE(tree->Find(a));
    EXPECT_EQ(tree->Find(a)->offset, 2 * kMin + 5);  // the last "a" stays
    StrBuf dump;
    tree->Dump(tree->Find(a), dump);
    EXPECT_EQ(dump.Text(), Hex(RawBlake3("a")));
    // ToTree rewound the walk.
    map->Next(rec);
    EXPECT_EQ(rec.offset, 0);
}

TEST(ChunkMap, MissingFrom) {
    // The label b appears with two lengths. Matching goes by digest alone, so in the cases below a
    // record {3, "b"} in the other map covers both.
    const std::vector<Rec> mine = {{kMin, "a"}, {kMin, "b"}, {kMin, "a"}, {kMin, "c"}, {5, "b"}};
    const struct {
        const char *name;
        std::vector<Rec> other;
        std::vector<std::string> missing;
        std::vector<int64_t> offsets;
    } cases[] = {
        {"itself", mine, {}, {}},
        {"empty", {}, {"a", "b", "c"}, {0, kMin, 3 * kMin}},
        {"shares a and c", {{7, "c"}, {kMin, "a"}}, {"b"}, {kMin}},
        {"shares b only", {{kMin, "x"}, {3, "b"}}, {"a", "c"}, {0, 3 * kMin}},
    };
    for (const auto &c : cases) {
        auto me = MapOf(mine);
        auto other = MapOf(c.other);
        Error e;
        std::unique_ptr<ChunkVArray> got(me->MissingFrom(*other, &e));
        ASSERT_TRUE(got) << c.name;
        std::vector<std::string> want;
        for (const auto &l : c.missing) want.push_back(Hex(RawBlake3(l)));
        EXPECT_EQ(Digests(*got), want) << c.name;
        // Bounded by both sizes, since a mismatch in the digests above is reported without
        // stopping the test.
        for (int i = 0; i < got->Count() && i < int(c.offsets.size()); ++i)
            EXPECT_EQ(got->Record(i)->offset, c.offsets[i]) << c.name << " " << i;
        // Both walks are rewound afterwards.
        ChunkRecord rec;
        ASSERT_TRUE(me->Next(rec));
        EXPECT_EQ(rec.offset, 0);
    }
    auto me = MapOf(mine);
    Error e;
    // Here both sides are the same object and share one walk position, unlike the case of two
    // equal maps above.
    std::unique_ptr<ChunkVArray> self(me->MissingFrom(*me, &e));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->Count(), 0);
}

TEST(ChunkMap, CheckThreshold) {
    // The percentage is missing * 100 / chunks in whole numbers, and it may equal the threshold: 9
    // of 10 is 90 and passes at 90, 2 of 3 is 66 and fails at 50. The flag picks which of the two
    // tunables applies. A threshold of 0 refuses outright and replaces the text in why, while an
    // exceeded threshold appends to it. With no chunks the result is 1 and nothing is divided by
    // zero.
    const struct {
        int transferT, rplT;
        bool transfer;
        int64_t missing;
        int chunks;
        const char *whyBefore;
        int result;
        const char *whyAfter;
    } cases[] = {
        {90, 0, true, 9, 10, "", 1, ""},
        {90, 0, true, 10, 10, "", 0, "net.delta.transfer.threshold set/actual 90/100"},
        {90, 0, true, 10, 10, "x: ", 0, "x: net.delta.transfer.threshold set/actual 90/100"},
        {50, 90, true, 2, 3, "", 0, "net.delta.transfer.threshold set/actual 50/66"},
        {100, 90, true, 3, 3, "", 1, ""},
        {0, 90, true, 0, 3, "old text", 0, "net.delta.transfer.threshold=0"},
        {90, 0, false, 1, 3, "old text", 0, "net.delta.transfer.threshold=0"},
        // The replication tunable still reports under the transfer name.
        {0, 40, false, 2, 3, "", 0, "net.delta.transfer.threshold set/actual 40/66"},
        {0, 40, false, 1, 3, "", 1, ""},
        {90, 90, true, 0, 0, "", 1, ""},
    };
    for (const auto &c : cases) {
        TunableScope t(TUNE_NET_DELTA_TRANSFER_THRESHOLD, c.transferT);
        TunableScope r(TUNE_NET_DELTA_RPL_THRESHOLD, c.rplT);
        std::vector<Rec> recs;
        for (int i = 0; i < c.chunks; ++i) recs.push_back({kMin, std::to_string(i)});
        auto map = MapOf(recs);
        StrBuf why(c.whyBefore);
        EXPECT_EQ(map->CheckThreshold(c.missing, &why, c.transfer), c.result)
            << c.missing << "/" << c.chunks;
        EXPECT_EQ(why.Text(), std::string(c.whyAfter)) << c.missing << "/" << c.chunks;
        // The reason is optional: a null pointer must give the same result.
        EXPECT_EQ(map->CheckThreshold(c.missing, nullptr, c.transfer), c.result);
    }
}

// Every chunk but the last must reach the minimum, and none may exceed the maximum. The short
// middle chunk case also has a wrong total, since its lengths add up to 2 * kMin and not 2 * kMin
// + 1, so its message shows that chunk sizes are judged before the total.
TEST(ChunkMap, Verify) {
    const struct {
        const char *name;
        std::vector<Rec> recs;
        int64_t expected;
        const char *why;  // null: passes
    } cases[] = {
        {"short last chunk", {{kMin, "a"}, {kMax, "b"}, {1, "c"}}, kMin + kMax + 1, nullptr},
        {"one short chunk", {{5, "a"}}, 5, nullptr},
        {"no chunks", {}, 0, nullptr},
        {"short middle chunk", {{kMin, "a"}, {kMin - 1, "b"}, {1, "c"}}, 2 * kMin + 1, "bad chunk size"},
        {"chunk over the maximum", {{kMin, "a"}, {kMax + 1, "b"}}, kMin + kMax + 1, "bad chunk size"},
        {"last over the maximum", {{kMax + 1, "a"}}, kMax + 1, "bad chunk size"},
        {"size too small", {{kMin, "a"}, {3, "b"}}, kMin + 4, "map size does not match expected size"},
        {"size too large", {{kMin, "a"}, {3, "b"}}, kMin + 2, "map size does not match expected size"},
        {"empty but a size", {}, 1, "map size does not match expected size"},
    };
    for (const auto &c : cases) {
        auto map = MapOf(c.recs);
        Error e;
        int ok = map->Verify(c.expected, &e);
        EXPECT_EQ(ok, c.why ? 0 : 1) << c.name;
        if (c.why)
            EXPECT_EQ(ErrorText(e), std::string("Chunk map format error: '', '', '") + c.why + "'")
                << c.name;
        else
            EXPECT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
    }
}

TEST(ChunkMap, JsonText) {
    auto map = MapOf({{kMin, "a"}, {5, "b"}});
    // The buffer already holds text because ToJson appends and must leave earlier content in
    // place.
    StrBuf verify, out("before\n");
    map->GetDigestHex(verify);
    map->ToJson(out);
    std::string want = std::string("before\n") +
                       "{\n"
                       "    \"chunks\": [\n"
                       "        {\n"
                       "            \"hash\": \"" + Hex(RawBlake3("a")) + "\",\n"
                       "            \"offset\": 0,\n"
                       "            \"size\": 128000\n"
                       "        },\n"
                       "        {\n"
                       "            \"hash\": \"" + Hex(RawBlake3("b")) + "\",\n"
                       "            \"offset\": 128000,\n"
                       "            \"size\": 5\n"
                       "        }\n"
                       "    ],\n"
                       "    \"verify_hash\": \"" + verify.Text() + "\",\n"
                       "    \"version\": 0\n"
                       "}\n";
    EXPECT_EQ(out.Text(), want);
}
