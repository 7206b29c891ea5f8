/*
 * Checks that Chunker64 cuts a byte stream at the expected places, however the stream is handed
 * over. Cut feeds an input block by block to a Recorder, which keeps what OnChunk receives;
 * Finalize flushes the rest, so it has to follow the last Process. ModelLengths finds the same
 * cuts by brute force, and two tests compare the two results. Others pin the constants, the gear
 * table and some literal lengths, or check that the cuts fall into step again after the start of
 * an input changes.
 */
#include "client/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using cdc_ft::fastcdc::Chunker64;
using cdc_ft::fastcdc::gear64;

namespace {

// Expectations written with these two follow a change of the limits; the literal lengths in
// KnownCutPoints do not.
const size_t kMin = Chunker64::kMinSize;
const size_t kMax = Chunker64::kMaxSize;

// Copies the bytes during the callback, so chunks can be compared later without relying on how
// long the pointer stays valid.
struct Recorder : Chunker64 {
    std::vector<std::string> chunks;
    void OnChunk(const uint8_t *chunk, size_t length) override {
        chunks.emplace_back(reinterpret_cast<const char *>(chunk), length);
    }
};

// The last block is shorter if the input does not divide evenly: 100000 bytes in blocks of 65536
// go in as 65536 and 34464. An empty input makes no Process call, just Finalize. The block must
// not be 0, or the offset would not advance.
std::vector<std::string> Cut(const std::string &in, size_t block) {
    Recorder r;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data());
    for (size_t off = 0; off < in.size(); off += block)
        r.Process(p + off, std::min(block, in.size() - off));
    r.Finalize();
    return r.chunks;
}

std::vector<size_t> Lengths(const std::vector<std::string> &chunks) {
    std::vector<size_t> out;
    for (const auto &c : chunks) out.push_back(c.size());
    return out;
}

// The C++ standard fixes the output of mt19937_64 for a given seed, so the bytes are the same on
// each platform. The top byte of each output is used directly, because the results of the standard
// distributions may differ between libraries and would break the literal lengths in
// KnownCutPoints.
std::string RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen() >> 56);
    return s;
}

// Position of the highest set bit counted from 1: 0 gives 0, 5 (binary 101) gives 3, and a value
// with its top bit set gives 64. The model ranks hashes by this number, so different hashes of
// equal bit length tie.
int BitLength(uint64_t h) {
    int n = 0;
    while (h) ++n, h >>= 1;
    return n;
}

// Chunk lengths worked out from the rules as stated, not from the scan:
// hash every candidate position of a window, then pick the cut.
std::vector<size_t> ModelLengths(const std::string &in) {
    std::vector<size_t> out;
    size_t start = 0;
    while (start < in.size()) {
        size_t avail = in.size() - start;
        // Up to the minimum there is no position to choose, and the rest is one chunk. Past this
        // test avail is at least kMin + 1, so the window below spans at least two positions.
        if (avail <= kMin) {
            out.push_back(avail);
            break;
        }
        size_t limit = std::min(avail, kMax);
        // hashes[i] is the hash at position kMin + i: the 64 bytes before it.
        std::vector<uint64_t> hashes;
        for (size_t p = kMin; p <= limit; ++p) {
            uint64_t h = 0;
            // The newest byte is not shifted and the oldest is shifted by 63. A byte further back
            // would be shifted out of the 64 bits, which is why this sum equals a hash rolled
            // along as h = (h << 1) + gear. The cast keeps the index within 0 to 255 where char is
            // signed.
            for (int j = 0; j < 64; ++j) h += gear64[uint8_t(in[start + p - 1 - j])] << j;
            hashes.push_back(h);
            // Stopping here leaves the qualifying hash as the last element, which the choice below
            // relies on. Without a hit the last element is the hash at the limit.
            if (p < limit && h <= Chunker64::kThreshold) break;
        }
        size_t len;
        // If the first hash within the threshold is at kMin + 10, hashes holds 11 entries and the
        // length is kMin + 10. A qualifying hash at the limit itself goes to the other branch and
        // still cuts there: the threshold has 48 bits, so the earlier hashes, all above it, have
        // at least 48.
        if (hashes.back() <= Chunker64::kThreshold && hashes.size() - 1 + kMin < limit) {
            len = kMin + hashes.size() - 1;
        } else {
            // One more than the longest possible bit length, so the first candidate is always
            // accepted.
            int best = 65;
            size_t last = 0;
            for (size_t i = 0; i + 1 < hashes.size(); ++i) {
                // The comparison includes equality, so among equal bit lengths the latest position
                // wins.
                if (BitLength(hashes[i]) <= best) best = BitLength(hashes[i]), last = i;
            }
            // The limit also wins a tie. With bit lengths 60, 58, 58 and 59 at the limit, last is
            // 2 and the cut is kMin + 2; with 58 at the limit the chunk runs to the limit.
            len = BitLength(hashes.back()) <= best ? limit : kMin + last;
        }
        out.push_back(len);
        start += len;
    }
    return out;
}

}  // namespace

// ModelLengths reads the same threshold and table as the chunker, so a wrong value would move both
// results alike and go unnoticed there. The literals here catch it.
TEST(Chunker, FixedParametersAndTable) {
    // Both sides must cut alike; spot-check the constants and the table's ends and middle.
    EXPECT_EQ(Chunker64::kThreshold, 0x83122B7BD129ULL);
    EXPECT_EQ(Chunker64::kAvgSize, 256000u);
    EXPECT_EQ(gear64[0], 0x651748F5A15F8222ULL);
    EXPECT_EQ(gear64[7], 0x947666C9C50DF4BDULL);
    EXPECT_EQ(gear64[8], 0xB3F660EA7FF2D6A4ULL);
    EXPECT_EQ(gear64[127], 0x35D9353AA1957C60ULL);
    EXPECT_EQ(gear64[128], 0x2E2C2D7A9CB68385ULL);
    EXPECT_EQ(gear64[201], 0x4489A9683FA03888ULL);
    EXPECT_EQ(gear64[255], 0xD31B4B03145F02FAULL);
}

TEST(Chunker, SmallInputsAreOneChunkAndEmptyIsNone) {
    // Finalize on a chunker that was given nothing must not report a chunk of length 0.
    EXPECT_TRUE(Cut("", 65536).empty());
    for (size_t n : {size_t(1), size_t(64), size_t(65), kMin - 1, kMin}) {
        std::string in = RandomBytes(n, n);
        auto chunks = Cut(in, 65536);
        ASSERT_EQ(chunks.size(), 1u) << n;
        EXPECT_EQ(chunks[0], in) << n;
    }
}

TEST(Chunker, OneByteOverMinimumFollowsTheHashes) {
    // Search for inputs of kMin + 1 bytes that take each of the two outcomes.
    bool split = false, whole = false;
    // Such an input has two candidates, kMin and the limit kMin + 1. It is split if the hash at
    // kMin is within the threshold or has fewer bits than the one at the limit; a tie leaves it
    // whole. KnownCutPoints expects seed 1 to stay whole and seed 2 to split, so the search should
    // end after two rounds.
    for (uint64_t seed = 1; seed < 400 && !(split && whole); ++seed) {
        std::string in = RandomBytes(kMin + 1, seed);
        auto got = Lengths(Cut(in, 65536));
        EXPECT_EQ(got, ModelLengths(in)) << seed;
        if (got == std::vector<size_t>{kMin, 1}) split = true;
        if (got == std::vector<size_t>{kMin + 1}) whole = true;
    }
    EXPECT_TRUE(split);
    EXPECT_TRUE(whole);
}

TEST(Chunker, SameChunksWhateverTheBlockSize) {
    struct Case {
        const char *name;
        std::string input;
    };
    // The run gives long stretches of equal hashes, where the tie rules decide, between random
    // parts where the hashes vary.
    std::string mixed = RandomBytes(900000, 7) + std::string(1500000, 'x') + RandomBytes(700000, 8);
    const Case cases[] = {
        {"random", RandomBytes(5 * kMax + 12345, 42)},
        {"random-exact-max", RandomBytes(3 * kMax, 43)},
        {"runs-in-random", mixed},
    };
    // Block 1 puts a call boundary at every position, so state must carry over between calls. The
    // largest block exceeds the inputs and hands each over in a single call, which is also how the
    // expected chunks are made.
    const size_t blocks[] = {1, 65536, 1000003, 3 * kMax, 1u << 30};
    for (const auto &c : cases) {
        auto expect = Cut(c.input, 1u << 30);
        auto lengths = Lengths(expect);
        EXPECT_EQ(lengths, ModelLengths(c.input)) << c.name;
        std::string joined;
        for (size_t i = 0; i < expect.size(); ++i) {
            joined += expect[i];
            // The last chunk is whatever remains and may be shorter than the minimum.
            if (i + 1 < expect.size()) {
                EXPECT_GE(lengths[i], kMin) << c.name << " chunk " << i;
            }
            EXPECT_LE(lengths[i], kMax) << c.name << " chunk " << i;
        }
        EXPECT_EQ(joined, c.input) << c.name;
        for (size_t b : blocks) EXPECT_EQ(Cut(c.input, b), expect) << c.name << " block " << b;
    }
}

TEST(Chunker, RunOfOneByteCutsAtTheLimit) {
    // Every position ties, so with the hash above the threshold the cut is the limit.
    for (char b : {'\0', 'a'}) {
        std::string in(3000000, b);
        // In a run the hash is gear * (2^0 + ... + 2^63), which is gear * (2^64 - 1), or -gear
        // modulo 2^64. The assertion makes sure that the threshold does not cut the run early, as
        // the expected lengths need.
        uint64_t h = uint64_t(0) - gear64[uint8_t(b)];
        ASSERT_GT(h, Chunker64::kThreshold);
        EXPECT_EQ(Lengths(Cut(in, 65536)), (std::vector<size_t>{kMax, kMax, 3000000 - 2 * kMax}));
    }
}

TEST(Chunker, InsertionNearStartKeepsLaterChunks) {
    std::string base = RandomBytes(4000000, 99);
    std::string edited = base.substr(0, 10) + RandomBytes(1000, 5) + base.substr(10);
    auto a = Cut(base, 65536);
    auto b = Cut(edited, 65536);
    ASSERT_GE(a.size(), 3u);
    // Keeps the iterator arithmetic below inside b, which would otherwise start before its first
    // chunk.
    ASSERT_GE(b.size(), a.size() - 1);
    // All but the first chunk reappear unchanged at the end of the edited input.
    EXPECT_TRUE(std::equal(a.begin() + 1, a.end(), b.end() - (a.size() - 1)));
    EXPECT_NE(a.front(), b.front());
}

TEST(Chunker, FinalizeEmptiesSoTheChunkerCanBeReused) {
    std::string one = RandomBytes(300000, 1), two = RandomBytes(200000, 2);
    Recorder r;
    r.Process(reinterpret_cast<const uint8_t *>(one.data()), one.size());
    r.Finalize();
    size_t first = r.chunks.size();
    // Nothing is pending after the first call, so this one must add no chunk.
    r.Finalize();
    EXPECT_EQ(r.chunks.size(), first);
    r.Process(reinterpret_cast<const uint8_t *>(two.data()), two.size());
    r.Finalize();
    // The recorder keeps collecting over both inputs, so the chunks of the second begin at index
    // first. They must match those of a fresh chunker: leftover bytes or hash state would move the
    // cuts.
    std::vector<std::string> second(r.chunks.begin() + first, r.chunks.end());
    EXPECT_EQ(second, Cut(two, 65536));
}

// The table as it is published, row by row: first index, then eight entries.
const char kGearRows[] = R"(
| 0 | 651748F5A15F8222 | D6EDA276C877D8EA | 66896EF9591B326B | CD97506B21370A12 | 8C9C5C9ACBEB2A05 | B8B9553EE17665EF | 1784A989315B1DE6 | 947666C9C50DF4BD |
| 8 | B3F660EA7FF2D6A4 | BCD6ADB8D6D70EB5 | B0909464F9C63538 | E50E3E46A8E1B285 | 21ED7B80C0163CE0 | F209ACD115F7B43B | B8C9CB07EAF16A58 | B60478AA97BA854C |
| 16 | 8FB213A0B5654C3D | 42E8E7BD9FB03710 | 737E3DE60A90B54F | 9172885F5AA79C8B | 787FAAE7BE109C36 | 86AD156F5274CB9F | 6AC0A8DAA59EE1AB | 5E55BC229D5C618E |
| 24 | A54FB69A5F181D41 | C433D4CF44D8E974 | D9EFE85B722E48A3 | 7A5E64F9EA3D9759 | BA3771E13186015D | 5D468C5FAD6EF629 | 96B1AF02152EBFDE | 63706F4AA70E0111 |
| 32 | E7A9169252DE4749 | F548D62570BC8329 | EE639A9117E8C946 | D31B0F46F3FF6847 | FED7938495624FC5 | 1EF2271C5A28122E | 7FD8E0E95EAC73EF | 920558E0EE131D4C |
| 40 | CE2E67CB1034BCD1 | 6F4B338D34B004AE | 92F5E7271CF95C9A | 12E1305A9C558342 | 1E30D88013AD77AE | 09ACC1A57BBB604E | AF187082C6F56192 | D2E5D987F04AC6F0 |
| 48 | 3B22FCA40423DA70 | 7DFBA8CE699A9A87 | E8B15F90EA96BD2A | CDA1A1089CC2CBE7 | 72F70448459DE898 | 1AB992DBB61CD46E | 912AD04BECBB29DA | 98C6BB3AA3CE09ED |
| 56 | 6373BD2E7A041F3A | 1F98F28BD178C53A | E6ADBC82BA5D9F96 | 7456DA7D805CBE01 | D673662DCC135EEB | B299E26EAADCB311 | 2C2582172F8114AF | EDED114D7F623DA6 |
| 64 | B3462A0E623276E4 | 3AF752BE3D34BFAA | 1311CCC0A1855A89 | 0812BBCECC92B2E4 | 9974B5747289F2F5 | 3A030EFF770F2026 | 52462B2AA42A847A | 2BEAA107D15A012B |
| 72 | 0C0035E0FE073398 | 4F2F9DE2AC206766 | 5DD51A617C291DEB | 1AC66905652CC03B | 11067B0947FC07A1 | 02B5FCD96AD06D52 | 74244EC1AA2821FD | F6089E32060E9439 |
| 80 | D8F076A33BCBF1A7 | 5162743C755D8D5E | 8D34FC683E4E3D06 | 46EFE9B21A0252A3 | 4631E8D0109C6145 | FDF7A14BC0223957 | 750934B3D0B8BB1E | 2ECD1B3EFED5DDB9 |
| 88 | 2BCBD89A83CCFBCE | 3507C79E58DD5886 | 5476A67ECD4A772F | AA0BE3856DD76405 | 22289A358A4DD421 | F570433F14503AD1 | 8A9F440251A722C3 | 77DD711752B4398C |
| 96 | BBD9EDF9C6160A31 | B94B59220B23F079 | FDCA3D75D2F33CCF | B29452C460C9E977 | E89AFE2DD4BF3B02 | 47EC6F32C91BFEE4 | 1AAB5EC3445706B8 | 588BF4FA55334006 |
| 104 | E2290CA1E29ACD96 | 3C49E189F831C37C | 6448C973B5177498 | 556A6E09BA158DE7 | 90B25013A8D9A067 | A4F2F7A50C58E1C4 | 5E765E871008700E | 242F5AE7738327AF |
| 112 | C1E6A2819CC5A219 | CB48D801FD6A5449 | A208DE2301931383 | DE3C143FE44E39B0 | 6BB74B09C73E4133 | B5B1ED1B63D54C11 | 587567D454CE7716 | F47DDBC987CB0392 |
| 120 | 87B19254448F03F1 | 985FD00EC372FAFA | 64B92BA521AA46E4 | CE63F4013D587B0F | A691AE698726030E | EAEFBF690264E9AA | 68EDD400523EB152 | 35D9353AA1957C60 |
| 128 | 2E2C2D7A9CB68385 | FC7549EDAF43BF9E | 48B2ADB23026E2C7 | 3777CB79A024BCF9 | 644128F7C184102D | 70189D3CA4390DE9 | 085FEA7986D4CD34 | 6DBE7626C8457464 |
| 136 | 9FA41CFA9C4265EB | DAA163A641946463 | 02F5C4BD9EFA2074 | 783201871822C3C9 | B0DFEC499202BCE0 | 1F1C9C12D84DCCAB | 1596F8819F2ED68E | B0352C3E9FC84468 |
| 144 | 24A6673DB9122956 | 84F5B9E60B274739 | 7216B28A0B54AC46 | C7789DE20E9CDCA4 | 903DB5D289DD6563 | CE66A947F7033516 | 3677DBC62307B2CA | 8D8E9D5530EB46AC |
| 152 | 79C4BAD281BD93E2 | 287D942042068C36 | DE4B98E5464B6AD5 | 612534B97D1D21BF | DF98659772D822A1 | 93053DF791AA6264 | 2254A8A2D54528BA | 2301164AEB69C43D |
| 160 | F56863474AC2417F | 6136B73E1B75DE42 | C7C3BD487E06B532 | 7232FBED1EB9BE85 | 36D60F0BD7909E43 | E08CBF774A4CE1F2 | F75FBC0D97CB8384 | A5097E5AF367637B |
| 168 | 7BCE2DCFA856DBB2 | FBFB729DD808C894 | 3DC8EBA10AD7112E | F2D1854EEDCE4928 | B705F5C1AEBD2104 | 78FA4D004417D956 | 9E5162660729F858 | DA0BCD5EB9F91F0E |
| 176 | 748D1BE11E06B362 | F4C2BE9A04547734 | 6F2BCD7C88ABDF9A | 50865DAFDFD8A404 | 9D820665691728F0 | 59FE7A56AA07118E | 4DF1D768C23660EC | AB6310B8EDFB8C5E |
| 184 | 029B47623FC9FFE4 | 50C2CCA231374860 | 0561505A8DBBDC69 | 8D07FE136DE385F3 | C7FB6BB1731B1C1C | 2496D1256F1FAC7A | 79508CEE90D84273 | 09F51A2108676501 |
| 192 | 2EF72D3DC6A50061 | E4AD98F5792DD6D6 | 69FA05E609AE7D33 | F7F30A8B9AE54285 | 04A2CB6A0744764B | C4B0762F39679435 | 60401BC93EF6047B | 76F6AA76E23DBE0C |
| 200 | 8A209197811E39DA | 4489A9683FA03888 | 2604AD5741A6F8D8 | 7FAA9E0C64A94532 | 0DBFEE8CDAE8F54E | 0A7C5885F0B76D4A | 55DFB1AC12E83645 | EDC967651C4938CC |
| 208 | 4E006AB71A48B85E | 193F621602DE413C | B56458B71D56944F | F2B639509A2FA5DA | B4A76F284C365450 | 4D3B65D2D2AE22F7 | BCC5F8303EFCA485 | 8A044F312671AAEA |
| 216 | 688D69E89AF0F57A | 229957DC1FACEDE8 | 2ED75C321073DA13 | F199E7ECE5FCEFEF | 50C85B5C837A6C64 | 71703C6E676BF698 | C1B4EB52B1E5A518 | 0F46A5E6C9CB68CA |
| 224 | EBB933688D69D7F7 | 5AB7404B8D1E3EF4 | 261ACC20C5A64A90 | B88788798ADC718A | 3E44E9B6BAD5BC15 | F6BB456F086346BC | D66E17E5734CBDE1 | 392036DAE96E389D |
| 232 | 4A62CEAC9D4202DE | 9D55F412F32E5F6E | 0E1D841509D9EE9D | C3130BDC638ED9E2 | 0CD0E82AF24964D9 | 3EC4C59463BA9B50 | 055BC4D8685AB1BC | B9E343C96A3A4253 |
| 240 | 8EBA190D8688F7F9 | D31DF36C792C629B | DDF82F659B127104 | 6F12DC8BA930FBB7 | A0AEE6BB7E81A7F0 | 8C6BA78747AE8777 | 86F00167EDA1F9BC | 3A6F8B8F8A3790C9 |
| 248 | 7845BB4A1C3BFBBB | C875AB077F66CF23 | A68B83D8D69B97EE | B967199139F9A0A6 | 8A3A1A4D3DE036B7 | DF3C5C0C017232A4 | 8E60E63156990620 | D31B4B03145F02FA |
)";

TEST(Chunker, GearTableMatchesItsPublishedRows) {
    std::istringstream in(kGearRows);
    std::string line;
    size_t row = 0;
    while (std::getline(in, line)) {
        // The raw string starts with a line break, so its first line is empty.
        if (line.empty()) continue;
        std::istringstream cells(line);
        std::string bar, cell;
        size_t first = 0;
        // Reads the opening bar, the index of the row's first entry and the bar after it. In the
        // row starting at 200, column 1 is then entry 201.
        cells >> bar >> first >> bar;
        ASSERT_EQ(first, row * 8) << line;
        for (size_t col = 0; col < 8; ++col) {
            cells >> cell >> bar;
            // A cell that was cut short would still parse as a number, so its width is checked
            // first.
            ASSERT_EQ(cell.size(), 16u) << line;
            EXPECT_EQ(gear64[first + col], std::stoull(cell, nullptr, 16)) << "entry " << first + col;
        }
        ++row;
    }
    // 32 rows of 8 cover the 256 byte values. Without this check a truncated table would pass.
    EXPECT_EQ(row, 32u);
}

// The mask has ones above the highest set bit of h. Another hash has no more bits than h exactly
// when it ANDs with the mask to 0, so one test replaces counting bits. For 0 the mask is all ones,
// and just 0 itself passes.
TEST(Chunker, MaskAboveTheBitLength) {
    const struct {
        uint64_t h;
        uint64_t mask;
    } cases[] = {
        {0, ~0ULL},
        {1, ~1ULL},
        {0x83122B7BD129ULL, ~0xFFFFFFFFFFFFULL},
        {0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL},
        // Every bit in use: nothing above it, and no shift by 64.
        {0x8000000000000000ULL, 0},
        {~0ULL, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(Chunker64::MaskAbove(c.h), c.mask) << std::hex << c.h;
}

// Unlike the comparison with ModelLengths, these lengths also fail if the threshold or the table
// changes. The twelve random lengths add up to 3000000, and the last, 110399, is the remainder.
TEST(Chunker, KnownCutPoints) {
    // Fixed expectations guard the agreement with the server's cuts.
    const struct {
        const char *name;
        std::string input;
        std::vector<size_t> lengths;
    } cases[] = {
        {"1 byte", "x", {1}},
        {"minimum", RandomBytes(kMin, 3), {kMin}},
        {"minimum+1, cut at the minimum", RandomBytes(kMin + 1, 2), {kMin, 1}},
        {"minimum+1, whole", RandomBytes(kMin + 1, 1), {kMin + 1}},
        // The hash of a run uses all 64 bits, so every position ties and
        // the chunk runs to the limit.
        {"run of zeros, minimum+1", std::string(kMin + 1, '\0'), {kMin + 1}},
        {"run of 'a'", std::string(3000000, 'a'), {kMax, kMax, 3000000 - 2 * kMax}},
        {"random 3000000",
         RandomBytes(3000000, 2024),
         {150022, 238045, 181216, 424886, 148411, 137076, 225280, 246165, 145068, 796086, 197346,
          110399}},
    };
    for (const auto &c : cases) EXPECT_EQ(Lengths(Cut(c.input, 65536)), c.lengths) << c.name;
}

TEST(Chunker, SharedTailsGiveTheSameLaterChunks) {
    // Once both inputs cut at the same place of the common tail, the rest
    // is cut alike, whatever came before.
    std::string tail = RandomBytes(3000000, 77);
    const struct {
        const char *name;
        std::string a, b;
    } cases[] = {
        {"different prefixes", RandomBytes(500000, 1), RandomBytes(700000, 2)},
        {"prefix against none", RandomBytes(123457, 3), ""},
        {"run against random", std::string(1500000, 'z'), RandomBytes(64, 4)},
    };
    for (const auto &c : cases) {
        auto a = Cut(c.a + tail, 65536), b = Cut(c.b + tail, 65536);
        // Ends of chunks measured from the end of the input.
        auto fromEnd = [](const std::vector<std::string> &chunks) {
            // Lists where each chunk starts as a distance from the end of the input, last chunk
            // first. Lengths 5, 3, 2 give 2, 5, 10. Measured this way, places in the common tail
            // compare equal although the prefixes differ in length.
            std::vector<size_t> ends;
            size_t left = 0;
            for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) ends.push_back(left += it->size());
            return ends;
        };
        auto ea = fromEnd(a), eb = fromEnd(b);
        // Counts the trailing chunks that start at the same distance from the end in both inputs.
        size_t common = 0;
        while (common < ea.size() && common < eb.size() && ea[common] == eb[common]) ++common;
        ASSERT_GE(common, 3u) << c.name;
        EXPECT_TRUE(std::equal(a.end() - common, a.end(), b.end() - common)) << c.name;
        // The first shared boundary lies in the tail and everything after it matches.
        EXPECT_LE(ea[common - 1], tail.size()) << c.name;
        // The two inputs must fall into step within the first kMax bytes of the tail.
        EXPECT_GE(ea[common - 1], tail.size() - kMax) << c.name;
    }
}
