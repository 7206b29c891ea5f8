/*
 * Checks the string operations whose result depends on UTF-8 or on the process-wide character set:
 * lower-casing, counting, truncating and measuring a valid prefix. That set is global state, so
 * the tests that change it do so under a scope object that puts the old value back. The
 * lower-casing tests go through a helper that returns the output together with the result code.
 */
#include <gtest/gtest.h>

#include <string>

#include "cvthelp.h"
#include "i18n/charset.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace {

class CharSetScope {
public:
    // The initializer reads the current set before the body replaces it; the destructor needs that
    // value to restore it, also on an early return.
    explicit CharSetScope(int cs) : old(GlobalCharSet::Get()) { GlobalCharSet::Set(cs); }
    ~CharSetScope() { GlobalCharSet::Set(old); }

private:
    int old;
};

// Starts the output with "pre:" so a test can see that Utf8Lower appends on success and leaves the
// buffer as it was on failure.
std::string Lower(const std::string &in, int *result = nullptr)
{
    StrBuf out;
    out.Set("pre:");
    int r = StrOps::Utf8Lower(StrPtr(in.data(), int(in.size())), out);
    if (result)
        *result = r;
    return std::string(out.Text(), out.Length());
}

TEST(Utf8Lower, FoldsThroughTheFrozenTable)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ABC xyz 09", "pre:abc xyz 09"},
        {"\xC3\x80\xC3\x89", "pre:\xC3\xA0\xC3\xA9"},           // A grave, E acute
        {Utf8(0x10400), "pre:" + Utf8(0x10428)},                 // plane 1
        {Utf8(0x10427), "pre:" + Utf8(0x1044F)},
        {Utf8(0x20400), "pre:" + Utf8(0x20400)},                 // plane 2 unchanged
        {Utf8(0x0391) + Utf8(0x03A3), "pre:" + Utf8(0x03B1) + Utf8(0x03C3)},
        {Utf8(0x1E9E), "pre:" + Utf8(0x00DF)},                   // capital sharp s
        {Utf8(0x00B5), "pre:" + Utf8(0x03BC)},                   // micro sign
        {Utf8(0x0130), "pre:" + Utf8(0x0130)},                   // full folding only
        {Utf8(0x2C00), "pre:" + Utf8(0x2C30)},
        {Utf8(0xA7AA), "pre:" + Utf8(0xA7AA)},                   // later than the table
        {Utf8(0x00E9), "pre:" + Utf8(0x00E9)},
    };
    for (const Case &c : cases) {
        int r = -1;
        EXPECT_EQ(Lower(c.in, &r), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(r, 0);
    }
}

TEST(Utf8Lower, RejectsTextThatIsNotUtf8)
{
    const char *bad[] = {
        "ab\xC3",              // cut at the end
        "\xC0\xC1",            // overlong lead bytes
        "\xC1\x81",            // overlong 'A'
        "\xE0\x80\x81",        // overlong
        "\xED\xA0\x80",        // surrogate
        "\xF8\x88\x80\x80\x80",
        "a\x80z",
    };
    for (const char *b : bad) {
        int r = -1;
        // Nothing of the good part is kept: "ab" before the cut character does not reach the
        // output.
        EXPECT_EQ(Lower(b, &r), "pre:") << testing::PrintToString(std::string(b));
        EXPECT_EQ(r, 1);
    }
}

TEST(CharSetStrOps, CountAndTruncateFollowTheProcessSet)
{
    StrBuf s;
    s.Set("a\xC3\xA9\xE2\x82\xAC" "b");  // a, e acute, euro, b: 7 bytes
    {
        CharSetScope cs(CharSetApi::NONE);
        EXPECT_EQ(StrOps::CharCount(s), 7);
        StrBuf out;
        // With no character set a character is one byte, so two of them are 'a' and the first half
        // of the e acute.
        StrOps::TruncateChars(s, out, 2);
        EXPECT_STREQ(out.Text(), "a\xC3");
    }
    {
        CharSetScope cs(CharSetApi::UTF8);
        EXPECT_EQ(StrOps::CharCount(s), 4);
        struct Case {
            int n;
            const char *out;
        } cases[] = {
            {0, ""}, {1, "a"}, {2, "a\xC3\xA9"}, {3, "a\xC3\xA9\xE2\x82\xAC"},
            {4, "a\xC3\xA9\xE2\x82\xAC" "b"}, {99, "a\xC3\xA9\xE2\x82\xAC" "b"},
        };
        for (const Case &c : cases) {
            StrBuf out;
            out.Set("old");
            // The result replaces "old" instead of following it, even for a count of 0. A count
            // past the end, such as 99, gives the whole text.
            StrOps::TruncateChars(s, out, c.n);
            EXPECT_STREQ(out.Text(), c.out) << c.n;
        }
        // A character cut by the length never reaches past it.
        StrPtr cut(s.Text(), 4);  // a, e acute, first byte of the euro
        StrBuf out;
        StrOps::TruncateChars(cut, out, 3);
        EXPECT_EQ(out.Length(), 4);
    }
    {
        CharSetScope cs(CharSetApi::ISO8859_1);
        EXPECT_EQ(StrOps::CharCount(s), 7);
    }
}

TEST(CharSetStrOps, ValidUtf8Length)
{
    CharSetScope cs(CharSetApi::UTF8);
    struct Case {
        std::string in;
        int len;
    } cases[] = {
        {"", 0}, {"abc", 3}, {"ab\xC3\xA9", 4}, {"ab\xC3", 2},
        {"ab\xE2\x82\xAC\xFF" "cd", 5}, {"\xC0\x80", 0}, {"x\xED\xA0\x80", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StrOps::ValidUtf8Length(StrPtr(c.in.data(), int(c.in.size()))), c.len)
            << testing::PrintToString(c.in);
    // Set directly while the scope is still open; its destructor restores the set found at the
    // start of the test. In Latin-1 the byte FF counts as valid, so all 3 bytes do.
    GlobalCharSet::Set(CharSetApi::ISO8859_1);
    EXPECT_EQ(StrOps::ValidUtf8Length(StrPtr("ab\xFF")), 3);
}

} // namespace
