/*
 * Checks the MD5, SHA-1 and SHA-256 digesters against known results, and random numbers and
 * strings for range and independence between threads. Data goes in through Update, in one or
 * several pieces, and Final produces the digest as text, raw bytes or a value object. An MD5
 * object that has been finished must be initialised again before it gives another digest.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/digest.h"
#include "support/error.h"
#include "support/random.h"
#include "support/strbuf.h"

namespace {

std::string Text(const StrBuf &b)
{
    return std::string(b.Text(), b.Length());
}

// At 56 bytes this text leaves no room for the padding byte and the 8-byte length in one 64-byte
// block, so the digesters have to process a second block.
const char kLong[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Digest, PublishedVectorsInTheirHexCase)
{
    // MD5 text is expected in upper case and the SHA texts in lower case; the comparison is exact,
    // so a change of case fails.
    struct Case {
        const char *in, *md5, *sha1, *sha256;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0",
         "c12252ceda8be8994d5fa0290a47231c1d16aae3",
         "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
        {kLong, "8215EF0796A20BCAAAE116D3876C664A", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // One buffer serves the three digests in turn, which works only because each result
        // replaces the previous text.
        StrBuf out;
        MD5 md5;
        md5.Update(StrPtr(c.in));
        md5.Final(&out);
        EXPECT_EQ(Text(out), c.md5);

        SHA1Digester sha1;
        sha1.Update(StrPtr(c.in));
        sha1.Final(&out);
        EXPECT_EQ(Text(out), c.sha1);

        SHA256Digester sha256;
        sha256.Update(StrPtr(c.in));
        SHA256Value v;
        sha256.Final(&v);
        v.Fmt(&out);
        EXPECT_EQ(Text(out), c.sha256);
    }
}

TEST(Digest, Md5FeedsInPiecesAndCopiesMidway)
{
    MD5 md5;
    md5.Update("abc", 3);
    MD5 copy;
    copy = md5;  // the state so far, carried on independently
    md5.Update("defgh", 5);
    // Total counts the bytes fed so far, 3 + 5; the copy stays at 3 because it no longer follows
    // the original.
    EXPECT_EQ(md5.Total(), 8);
    EXPECT_EQ(copy.Total(), 3);

    unsigned char bytes[16];
    md5.Final(bytes);
    MD5 whole;
    whole.Update(StrPtr("abcdefgh"));
    StrBuf hex, hexWhole;
    whole.Final(&hexWhole);
    EXPECT_EQ(bytes[0], 0xE8);  // E8DC4081B13434B45189A720B77B6818
    EXPECT_EQ(Text(hexWhole), "E8DC4081B13434B45189A720B77B6818");

    // The copy yields the digest of "abc" alone, although the original has since taken more data
    // and been finished.
    copy.Final(&hex);
    EXPECT_EQ(Text(hex), "900150983CD24FB0D6963F7D28E17F72");

    // Once finished a digester gives nothing more until it is started again.
    copy.Final(&hex);
    EXPECT_EQ(Text(hex), "");
    copy.Init(nullptr);
    copy.Final(&hex);
    EXPECT_EQ(Text(hex), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Digest, ShaValues)
{
    SHA1Value v;
    EXPECT_FALSE(v.IsSet());
    v.FromHex(StrPtr("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_TRUE(v.IsSet());
    EXPECT_EQ(v.data[0], 0xa9);
    EXPECT_EQ(v.data[19], 0x9d);
    StrBuf out;
    v.Fmt(&out);
    EXPECT_EQ(Text(out), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Longer text never writes past the value; shorter text keeps the rest.
    SHA1Value w;
    // These 64 digits would fill 32 bytes, but the value takes 20. The next call then overwrites
    // only the first two, leaving 0xff from the third on.
    w.FromHex(StrPtr("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
    w.FromHex(StrPtr("0102"));
    EXPECT_EQ(w.data[0], 1);
    EXPECT_EQ(w.data[1], 2);
    EXPECT_EQ(w.data[2], 0xff);

    SHA256Value big;
    // The text has 66 digits, one byte more than the 32 the value holds, so the trailing 00 is
    // dropped.
    big.FromHex(StrPtr("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad00"));
    big.Fmt(&out);
    EXPECT_EQ(Text(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Random, ResultsStayInRange)
{
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Random::Integer(5, 5), 5);
        int v = Random::Integer(0, 9);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 9);
        // The full int range has 2^32 values, more than an int can count. Whatever comes back is
        // valid, so only the call itself matters.
        int w = Random::Integer(-2147483647 - 1, 2147483647);  // no overflow in the span
        (void)w;
    }
    // With the bounds reversed, the first argument is returned.
    EXPECT_EQ(Random::Integer(9, 3), 9);

    StrBuf s;
    // The length of 64 excludes the terminating zero, which must sit right behind it. Both 'a' and
    // 'f' may occur.
    Random::String(s, 64, 'a', 'f');
    ASSERT_EQ(s.Length(), 64);
    EXPECT_EQ(s.Text()[64], 0);
    for (int i = 0; i < 64; ++i) {
        EXPECT_GE(s.Text()[i], 'a');
        EXPECT_LE(s.Text()[i], 'f');
    }
}

TEST(Random, ThreadsDoNotShareASequence)
{
    const int kThreads = 4;
    // The outer vector gets its full size before the threads start, so each thread appends to its
    // own element without a lock.
    std::vector<std::vector<int>> seqs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seqs, t] {
            for (int i = 0; i < 16; ++i)
                seqs[t].push_back(Random::Integer(0, 1000000));
        });
    for (std::thread &t : threads)
        t.join();
    // Equal sequences collapse in the set, so identically seeded threads would leave fewer than
    // four entries. A chance match over 16 draws from about a million values is negligible.
    std::set<std::vector<int>> distinct(seqs.begin(), seqs.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

}  // namespace
