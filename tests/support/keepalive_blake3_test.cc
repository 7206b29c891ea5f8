/*
 * Drives the KeepAlive polling interface through base pointers, with countdown subclasses in place
 * of a real connection, and then checks the Blake3Digest wrapper. Digests go through one helper
 * that feeds the same bytes whole or in small pieces, and the results are held against fixed hex
 * or the blake3 library itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "blake3.h"
#include "support/blake3digest.h"
#include "support/keepalive.h"
#include "support/strbuf.h"

namespace {

class CountingKeepAlive : public KeepAlive {
public:
    explicit CountingKeepAlive(int alive) : left(alive) {}
    // The count drops after the comparison, so a start of 3 answers true three times and then
    // false, and later calls stay false.
    int IsAlive() override { return left-- > 0; }
    int left;
};

class FastKeepAlive : public CountingKeepAlive {
public:
    FastKeepAlive() : CountingKeepAlive(1) {}
    int PollMs() override { return 20; }
};

// The loop a waiting transport runs: ask at every poll interval.
int PollsUntilStopped(KeepAlive *k) {
    int polls = 0;
    while (k->IsAlive()) polls++;
    k->Hook();
    return polls;
}

TEST(KeepAlive, DefaultsAndOverridesThroughTheBase) {
    CountingKeepAlive plain(3);
    FastKeepAlive fast;
    KeepAlive *a = &plain, *b = &fast;
    EXPECT_EQ(500, a->PollMs());
    EXPECT_EQ(20, b->PollMs());
    EXPECT_EQ(3, PollsUntilStopped(a));
    EXPECT_EQ(1, PollsUntilStopped(b));
    EXPECT_EQ(0, a->IsAlive());
}

std::string Hex(const std::string &data, bool chunked) {
    Blake3Digest d;
    if (chunked) {
        // Seven does not divide 1024, so pieces straddle the library's chunk edges. 5000 bytes
        // take 715 updates, the last of 2 bytes; empty data makes no Update call here.
        for (size_t at = 0; at < data.size(); at += 7) {
            size_t n = data.size() - at < 7 ? data.size() - at : 7;
            StrPtr piece(data.data() + at, (int)n);
            d.Update(piece);
        }
    } else {
        d.Update(data.data(), (int)data.size());
    }
    StrBuf out;
    // Final has to replace what the buffer held, not append to it.
    out.Set("stale text");
    d.Final(out);
    return std::string(out.Text(), out.Length());
}

TEST(Blake3Digest, KnownDigestsInUpperCase) {
    struct {
        std::string in;
        const char *hex;
    } cases[] = {
        {"", "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262"},
        {"abc", "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.hex, Hex(c.in, false)) << c.in;
        EXPECT_EQ(c.hex, Hex(c.in, true)) << c.in;
    }
}

TEST(Blake3Digest, IncrementalMatchesOneShotAcrossChunks) {
    // Several 1 KiB chunks of the library's tree, fed in odd pieces.
    std::string data(5000, 0);
    // The period of 251 gives the 1 KiB chunks different contents, so swapping two would change
    // the digest.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i % 251);

    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    unsigned char ref[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, ref, sizeof ref);
    std::string want;
    for (unsigned char c : ref) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        want += b;
    }
    EXPECT_EQ(want, Hex(data, true));
    EXPECT_EQ(want, Hex(data, false));
}

}  // namespace
