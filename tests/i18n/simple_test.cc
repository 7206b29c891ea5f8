/*
 * Checks the converters between UTF-8 and the single-byte sets, the table-driven pages first and
 * Latin-1 after them. Spot values are compared with code points written out by hand, then each
 * mapped byte of a page is sent to UTF-8 and back. The failure tests check the error together with
 * the number of bytes consumed, which must end at the character that could not be converted. A
 * leading byte order mark is dropped only after ResetStream.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cvthelp.h"
#include "i18n/cvttables.h"

namespace {

// charset, first mapped byte, pairs, and spot values byte -> code point
// (0 for a byte without a character).
struct PageCase {
    int charset;
    int first;
    int pairs;
    std::initializer_list<std::pair<int, unsigned>> spots;
};

// Rows must stay in the order of SimpleCharSetTables, because EveryByteRoundTrips uses a row's
// position as the index into that array. The order is not that of the set numbers: 6 follows 12,
// and 34 comes before 33.
const PageCase pages[] = {
    {7, 0x80, 128, {{0x80, 0x00C7}, {0x9E, 0x20A7}, {0xE1, 0x00DF}, {0xFF, 0x00A0}}},
    {8, 0x80, 128, {{0x80, 0x00C4}, {0xC6, 0x2206}, {0xDB, 0x20AC}, {0xF0, 0xF8FF}}},
    {9, 0xA0, 96, {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xBC, 0x0152}, {0xBE, 0x0178}}},
    {10, 0xA0, 96, {{0xA1, 0x0401}, {0xB0, 0x0410}, {0xF0, 0x2116}, {0xFF, 0x045F}}},
    {11, 0x80, 128, {{0x80, 0x2500}, {0xC1, 0x0430}, {0xE1, 0x0410}, {0xFF, 0x042A}}},
    {12, 0x80, 127, {{0x80, 0x0402}, {0x88, 0x20AC}, {0x98, 0}, {0xC0, 0x0410}}},
    {6, 0x80, 123, {{0x80, 0x20AC}, {0x81, 0}, {0x8D, 0}, {0x9F, 0x0178}}},
    {30, 0x80, 128, {{0x9B, 0x00F8}, {0xD5, 0x0131}, {0xFF, 0x00A0}}},
    {31, 0x80, 128, {{0x9B, 0x00F8}, {0xD5, 0x20AC}, {0xFF, 0x00A0}}},
    {32, 0x80, 111, {{0x80, 0x20AC}, {0xA2, 0x0386}, {0xAA, 0}, {0xD2, 0}, {0xFF, 0}}},
    {34, 0xA0, 93, {{0xA4, 0x20AC}, {0xA5, 0x20AF}, {0xD1, 0x03A1}, {0xD2, 0}, {0xAE, 0}}},
    {33, 0x80, 128, {{0x80, 0x0391}, {0xE0, 0x03C9}, {0xFF, 0x00A0}}},
    {35, 0x80, 123, {{0x80, 0x20AC}, {0x8A, 0x0160}, {0x81, 0}, {0xA3, 0x0141}}},
    {36, 0x80, 128, {{0x80, 0x00C7}, {0x85, 0x016F}, {0x9D, 0x0141}, {0xFF, 0x00A0}}},
    {37, 0xA0, 96, {{0xA1, 0x0104}, {0xA3, 0x0141}, {0xFF, 0x02D9}}},
};

TEST(SimpleCvt, SpotValuesBothWays)
{
    for (const PageCase &p : pages) {
        auto in = Find(p.charset, 1);
        auto out = Find(1, p.charset);
        ASSERT_TRUE(in && out) << p.charset;
        for (auto [byte, cp] : p.spots) {
            std::string b(1, char(byte));
            StepResult r = Step(*in, b);
            // A byte without a character must fail and stay unread. It has no code point to
            // encode, so the reverse check is skipped.
            if (cp == 0) {
                EXPECT_EQ(r.error, CharSetCvt::CvtNoMapping) << p.charset << " " << byte;
                EXPECT_EQ(r.consumed, 0u);
                continue;
            }
            EXPECT_EQ(r.out, Utf8(cp)) << p.charset << " " << byte;
            EXPECT_EQ(Step(*out, Utf8(cp)).out, b) << p.charset << " " << byte;
        }
    }
}

TEST(SimpleCvt, EveryByteRoundTrips)
{
    for (const PageCase &p : pages) {
        auto in = Find(p.charset, 1);
        auto out = Find(1, p.charset);
        std::string all;
        for (int b = 0; b < 0x80; b++)
            all += char(b);
        // The decode table begins at the page's first mapped byte, so A4 in set 9, which starts at
        // A0, is entry 4. FFFD marks an empty entry, which could not make the round trip.
        for (int b = p.first; b <= 0xFF; b++)
            if (SimpleCharSetTables[&p - pages].decode[b - p.first] != 0xFFFD)
                all += char(b);
        int len = 0;
        // The input contains a zero byte, so the lengths must be passed along and the result
        // compared by length, not as a C string.
        char *utf8 = in->CvtBuffer(all.data(), int(all.size()), &len);
        ASSERT_NE(utf8, nullptr) << p.charset;
        char *back = out->FastCvt(utf8, len, &len);
        ASSERT_NE(back, nullptr) << p.charset;
        EXPECT_EQ(std::string(back, len), all) << p.charset;
        delete[] utf8;
    }
}

TEST(SimpleCvt, Failures)
{
    // Where consumed is not zero, good characters come first. In the third row x takes one byte
    // and C3 BF two, so the pointer stops at 3. Byte 85 lies in the gap between ASCII and the A0
    // where set 9 begins.
    struct Case {
        const char *what;
        int from, to;
        std::string in;
        int error;
        size_t consumed;
    } cases[] = {
        {"below first mapped byte", 9, 1, "a\x85", CharSetCvt::CvtNoMapping, 1},
        {"undefined in Windows-1252", 6, 1, "\x81", CharSetCvt::CvtNoMapping, 0},
        {"not in the page", 1, 9, "x\xC3\xBF\xE4\xB8\x80", CharSetCvt::CvtNoMapping, 3},
        {"four-byte sequence", 1, 6, "\xF0\x9F\x98\x80", CharSetCvt::CvtNoMapping, 0},
        {"cut sequence", 1, 6, "a\xE2\x82", CharSetCvt::CvtPartial, 1},
        {"stray continuation", 1, 6, "\xAC", CharSetCvt::CvtNoMapping, 0},
        {"mark mid-stream", 1, 6, "\xEF\xBB\xBF", CharSetCvt::CvtNoMapping, 0},
    };
    for (const Case &c : cases) {
        auto cvt = Find(c.from, c.to);
        StepResult r = Step(*cvt, c.in);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
    auto cvt = Find(1, 6);
    // Without this call the same mark is rejected, as the last row above shows.
    cvt->ResetStream();
    EXPECT_EQ(Step(*cvt, "\xEF\xBB\xBF" "a\xE2\x82\xAC").out, "a\x80");
    // Output with one byte of room left for a two-byte character.
    auto dec = Find(6, 1);
    // Byte 80 is U+20AC here, which takes three bytes in UTF-8. The a leaves two of the three
    // bytes of room, so the character is not started.
    StepResult r = Step(*dec, "a\x80", 3);
    EXPECT_EQ(r.error, CharSetCvt::CvtPartial);
    EXPECT_EQ(r.out, "a");
}

TEST(Latin1Cvt, BothWays)
{
    auto in = Find(2, 1);
    auto out = Find(1, 2);
    std::string all, utf8;
    // In Latin-1 the byte value is the code point, so the expected text needs no table.
    for (int b = 1; b <= 0xFF; b++) {
        all += char(b);
        utf8 += Utf8(b);
    }
    EXPECT_EQ(Step(*in, all, 1000).out, utf8);
    EXPECT_EQ(Step(*out, utf8, 1000).out, all);
    EXPECT_EQ(Step(*in, "\xE9").out, "\xC3\xA9");
    EXPECT_EQ(Step(*out, "\xC3\xA9").out, "\xE9");

    // A cut three-byte sequence is partial even though no such character fits Latin-1: E2 82 may
    // still be completed, while the full E2 82 AC has no mapping.
    struct Case {
        std::string in;
        int error;
        size_t consumed;
    } cases[] = {
        {"\xE2\x82\xAC", CharSetCvt::CvtNoMapping, 0},
        {"ab\xC3", CharSetCvt::CvtPartial, 2},
        {"\xE2\x82", CharSetCvt::CvtPartial, 0},
        {"\x80", CharSetCvt::CvtNoMapping, 0},
        {"\xEF\xBB\xBF", CharSetCvt::CvtNoMapping, 0},  // not at stream start
    };
    for (const Case &c : cases) {
        StepResult r = Step(*out, c.in);
        EXPECT_EQ(r.error, c.error) << testing::PrintToString(c.in);
        EXPECT_EQ(r.consumed, c.consumed);
    }
    out->ResetStream();
    EXPECT_EQ(Step(*out, "\xEF\xBB\xBF" "a").out, "a");
}

} // namespace
