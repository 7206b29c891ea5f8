#include "client/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using cdc_ft::fastcdc::Chunker64;
using cdc_ft::fastcdc::gear64;

namespace {

const size_t kMin = Chunker64::kMinSize;
const size_t kMax = Chunker64::kMaxSize;

struct Recorder : Chunker64 {
    std::vector<std::string> chunks;
    void OnChunk(const uint8_t *chunk, size_t length) override {
        chunks.emplace_back(reinterpret_cast<const char *>(chunk), length);
    }
};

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

std::string RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen() >> 56);
    return s;
}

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
        if (avail <= kMin) {
            out.push_back(avail);
            break;
        }
        size_t limit = std::min(avail, kMax);
        // hashes[i] is the hash at position kMin + i: the 64 bytes before it.
        std::vector<uint64_t> hashes;
        for (size_t p = kMin; p <= limit; ++p) {
            uint64_t h = 0;
            for (int j = 0; j < 64; ++j) h += gear64[uint8_t(in[start + p - 1 - j])] << j;
            hashes.push_back(h);
            if (p < limit && h <= Chunker64::kThreshold) break;
        }
        size_t len;
        if (hashes.back() <= Chunker64::kThreshold && hashes.size() - 1 + kMin < limit) {
            len = kMin + hashes.size() - 1;
        } else {
            int best = 65;
            size_t last = 0;
            for (size_t i = 0; i + 1 < hashes.size(); ++i) {
                if (BitLength(hashes[i]) <= best) best = BitLength(hashes[i]), last = i;
            }
            len = BitLength(hashes.back()) <= best ? limit : kMin + last;
        }
        out.push_back(len);
        start += len;
    }
    return out;
}

}  // namespace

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
    std::string mixed = RandomBytes(900000, 7) + std::string(1500000, 'x') + RandomBytes(700000, 8);
    const Case cases[] = {
        {"random", RandomBytes(5 * kMax + 12345, 42)},
        {"random-exact-max", RandomBytes(3 * kMax, 43)},
        {"runs-in-random", mixed},
    };
    const size_t blocks[] = {1, 65536, 1000003, 3 * kMax, 1u << 30};
    for (const auto &c : cases) {
        auto expect = Cut(c.input, 1u << 30);
        auto lengths = Lengths(expect);
        EXPECT_EQ(lengths, ModelLengths(c.input)) << c.name;
        std::string joined;
        for (size_t i = 0; i < expect.size(); ++i) {
            joined += expect[i];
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
    r.Finalize();
    EXPECT_EQ(r.chunks.size(), first);
    r.Process(reinterpret_cast<const uint8_t *>(two.data()), two.size());
    r.Finalize();
    std::vector<std::string> second(r.chunks.begin() + first, r.chunks.end());
    EXPECT_EQ(second, Cut(two, 65536));
}
