/*
 * Checks the Mangler, which turns text into upper-case hex under a key and back. Transform handles
 * a single block of up to 16 bytes, Encode and Decode run over longer text in 16-byte blocks of 32
 * digits, and XorHex combines two 32-digit strings. A recurring rule is that refused input sets
 * the error and leaves the output buffer as it was.
 */
#include "support/mangle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/error.h"
#include "support/strbuf.h"

namespace {

std::string S(const StrPtr &p) {
    return std::string(p.Text(), p.Length());
}

bool IsUpperHex(const std::string &s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

TEST(Mangler, TransformLengthRules) {
    const std::string hex32(32, 'A');
    // Encoding takes at most 16 bytes of text, or exactly 32 hex digits when hexInput is set;
    // decoding takes 32 hex digits or nothing.
    struct {
        std::string input;
        int decode, hexInput;
        bool ok;
    } cases[] = {
        {"", 0, 0, true},
        {"sixteen-chars!!!", 0, 0, true},
        {"seventeen-chars!!", 0, 0, false},
        {hex32, 0, 1, true},
        {hex32.substr(1), 0, 1, false},
        {"short", 0, 1, false},
        {hex32, 1, 0, true},
        {"", 1, 0, true},
        {hex32 + "A", 1, 0, false},
        {hex32.substr(2), 1, 0, false},
        {std::string(31, 'A') + "G", 1, 0, false},  // not a hex digit
        {std::string(31, 'A') + "G", 0, 1, false},
    };
    Mangler m;
    StrPtr key("key");
    for (auto &c : cases) {
        SCOPED_TRACE(c.input + " decode=" + std::to_string(c.decode) +
                     " hex=" + std::to_string(c.hexInput));
        StrBuf in, out;
        in.Set(c.input.c_str());
        // A marker that shows whether a refused call wrote to the output.
        out.Set("untouched");
        Error e;
        m.Transform(in, key, &out, c.decode, c.hexInput, &e);
        EXPECT_EQ(!c.ok, (bool)e.Test());
        if (!c.ok) {
            StrBuf msg;
            e.Fmt(&msg, 0);
            EXPECT_EQ("Bad parameters passed to mangler!", S(msg));
            EXPECT_EQ("untouched", S(out));
        } else if (!c.decode) {
            // Even empty input fills a whole block here, unlike Encode, which gives no digits for
            // empty text.
            EXPECT_EQ(32, out.Length());
            EXPECT_TRUE(IsUpperHex(S(out)));
        }
    }
}

TEST(Mangler, EncodeCutsIntoBlocks) {
    Mangler m;
    struct {
        // Length is rounded up to whole blocks: 17 bytes need two, hence 64 digits, and 40 bytes
        // need three, hence 96.
        int length, digits;
    } cases[] = {{0, 0}, {1, 32}, {16, 32}, {17, 64}, {40, 96}};
    for (auto &c : cases) {
        std::string text(c.length, 'x');
        StrBuf out;
        Error e;
        m.Encode(StrPtr(text.data(), c.length), StrPtr("k"), &out, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(c.digits, out.Length()) << c.length;
    }
}

TEST(Mangler, DecodeInvertsEncode) {
    Mangler m;
    // The fixed seed repeats the same 200 cases on every run, so a reported round number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        // Texts of 0 to 49 bytes cover up to four blocks; keys of 0 to 19 bytes fall below, at and
        // above the 16 that count.
        std::string text(rng() % 50, 0), key(rng() % 20, 0);
        for (auto &c : text) c = (char)(1 + rng() % 255);  // texts end at the first zero
        // Unlike texts, keys may hold zero bytes, so they are passed with an explicit length.
        for (auto &c : key) c = (char)(rng() % 256);
        StrPtr k(key.data(), (int)key.size());
        StrBuf enc, dec;
        Error e;
        m.Encode(StrPtr(text.data(), (int)text.size()), k, &enc, &e);
        m.Decode(enc, k, &dec, &e);
        ASSERT_FALSE(e.Test());
        ASSERT_EQ(text, S(dec)) << "round " << round;
        if (!text.empty()) {
            EXPECT_TRUE(IsUpperHex(S(enc)));
        }
    }
}

TEST(Mangler, KeyHandling) {
    Mangler m;
    StrBuf in, a, b, c;
    in.Set("secret");
    Error e;
    const char zeros[16] = {0};
    m.Transform(in, StrPtr(""), &a, 0, 0, &e);
    m.Transform(in, StrPtr(zeros, 16), &b, 0, 0, &e);
    EXPECT_EQ(S(a), S(b));  // an empty key is sixteen zero bytes

    m.Transform(in, StrPtr("0123456789abcdef"), &a, 0, 0, &e);
    m.Transform(in, StrPtr("0123456789abcdefIGNORED"), &b, 0, 0, &e);
    // Differs from the first key in the sixteenth byte alone, f against F, so the last counted
    // byte matters and so does its case.
    m.Transform(in, StrPtr("0123456789abcdeF"), &c, 0, 0, &e);
    EXPECT_EQ(S(a), S(b));  // only 16 key bytes count
    EXPECT_NE(S(a), S(c));
    EXPECT_FALSE(e.Test());
}

TEST(Mangler, HexInputBlockRoundTrip) {
    Mangler m;
    StrBuf hex, enc, dec;
    hex.Set("4142434445464748494A4B4C4D4E4F50");  // "ABCDEFGHIJKLMNOP"
    Error e;
    // With hexInput set, digit pairs become bytes before encoding: 41 is A. Decoding therefore
    // returns the 16 characters, not the digits.
    m.Transform(hex, StrPtr("k"), &enc, 0, 1, &e);
    m.Transform(enc, StrPtr("k"), &dec, 1, 0, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("ABCDEFGHIJKLMNOP", S(dec));
}

TEST(Mangler, DecodeRefusesBrokenPiecesWithoutPartialOutput) {
    Mangler m;
    StrBuf enc, out;
    Error e;
    m.Encode(StrPtr("a text longer than one block"), StrPtr("k"), &enc, &e);
    StrBuf cut;
    // 28 bytes of text make two blocks, 64 digits. Cutting one leaves a good first block and a
    // broken second of 31, so output written block by block would show up in out.
    cut.Set(enc.Text(), enc.Length() - 1);
    out.Set("before");
    m.Decode(cut, StrPtr("k"), &out, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ("before", S(out));
}

TEST(Mangler, XorHex) {
    Mangler m;
    const std::string ones = "0123456789ABCDEF0123456789ABCDEF";
    // The result replaces a and is in upper case, while lower-case digits are accepted on input.
    // In the last row a is 1010 and 3 is 0011, which gives 1001, or 9.
    struct {
        std::string a, b, want;
    } cases[] = {
        {ones, ones, std::string(32, '0')},
        {"00FF00FF00FF00FF00FF00FF00FF00FF", "ff00ff00ff00ff00ff00ff00ff00ff00",
         std::string(32, 'F')},
        {"0000000000000000000000000000000a", "00000000000000000000000000000003",
         "00000000000000000000000000000009"},
    };
    for (auto &c : cases) {
        StrBuf a, b;
        a.Set(c.a.c_str());
        b.Set(c.b.c_str());
        Error e;
        m.XorHex(&a, b, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(c.want, S(a));
    }

    // Too short, a bad digit in the very last place, and an empty second operand.
    const char *bad[][2] = {
        {"00", "00"},
        {"0123456789ABCDEF0123456789ABCDEZ", "0123456789ABCDEF0123456789ABCDEF"},
        {"0123456789ABCDEF0123456789ABCDEF", ""}};
    for (auto &c : bad) {
        StrBuf a, b;
        a.Set(c[0]);
        b.Set(c[1]);
        Error e;
        m.XorHex(&a, b, &e);
        EXPECT_TRUE(e.Test()) << c[0] << " " << c[1];
        // The first operand is also the output, so both have to be checked before it is
        // overwritten.
        EXPECT_EQ(std::string(c[0]), S(a));
    }
}

}  // namespace
