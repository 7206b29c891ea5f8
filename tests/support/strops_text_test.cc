// WildToExpand, ValidateName, CommonPrefix and FormatColumns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"

namespace {

TEST(StrOpsWildToExpand, StarsBecomeDotsAndPositionals)
{
    std::string tenExtensions, tenExpanded;
    // Builds ten ".*" groups in a row. Groups 1 to 9 expect their own number and the tenth expects
    // 1 again, since a positional is a single digit.
    for (int i = 1; i <= 10; i++) {
        tenExtensions += "a.*";
        tenExpanded += "a.%%" + std::to_string(i == 10 ? 1 : i) + "...";
    }
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"*", "..."},
        {"a*b*", "a...b..."},
        {"**", "......"},                   // a star after a star is no positional
        {"*.c", "....c"},
        {"*.*", "....%%1..."},
        {"x.*/y.*.*", "x.%%1.../y.%%2....%%3..."},
        {"..*", "..%%1..."},
        {tenExtensions, tenExpanded},       // the digit cycles past 9
    };
    for (const Case &c : cases) {
        // The buffer starts with other text, so a result that was appended instead of replacing it
        // would fail the comparison.
        StrBuf out("old");
        StrOps::WildToExpand(out, StrBuf(c.in.c_str()));
        EXPECT_EQ(std::string(out.Text(), out.Length()), c.out) << c.in;
        // The terminator sits at index Length and is not counted in it; callers that use Text as a
        // C string depend on it.
        EXPECT_EQ(out.Text()[out.Length()], '\0');
    }
}

// Most cases switch on a single rule, so a refusal can only come from that rule. The cases with
// NAME_ALL check precedence: a tab is both non-printable and white space, and the non-printable
// rule answers first.
TEST(StrOpsValidateName, EachRuleAllowsAndRefuses)
{
    using S = StrOps;
    // A name of exactly the maximum length must pass; the case with one more "n" must fail.
    const std::string longest(S::NAME_MAX_LENGTH, 'n');
    // In the messages a control byte is shown as '_', so "a\tb" is reported as 'a_b'. The literal
    // "a\x01" "b" is split because a hex escape takes in as many hex digits as follow, and "\x01b"
    // would be one byte.
    struct Case {
        std::string name;
        int flags;
        const ErrorId *id;     // null: allowed
        const char *message;
    } cases[] = {
        {"main", S::NAME_LENGTH, nullptr, nullptr},
        {longest, S::NAME_LENGTH, nullptr, nullptr},
        {"", S::NAME_LENGTH, &MsgSupp::NameLength, "Names must be 1 to 1024 bytes long."},
        {longest + "n", S::NAME_LENGTH, &MsgSupp::NameLength,
         "Names must be 1 to 1024 bytes long."},
        {"caf\xC3\xA9", S::NAME_PRINTABLE, nullptr, nullptr},  // bytes above 127 pass
        {"a\x01" "b", S::NAME_PRINTABLE, &MsgSupp::NameNotPrintable,
         "Non-printable characters are not allowed in name 'a_b'."},
        {"a\x7F", S::NAME_PRINTABLE, &MsgSupp::NameNotPrintable,
         "Non-printable characters are not allowed in name 'a_'."},
        {"a_b", S::NAME_SPACE, nullptr, nullptr},
        {"a b", S::NAME_SPACE, &MsgSupp::NameHasSpace,
         "White space is not allowed in name 'a b'."},
        {"a\tb", S::NAME_SPACE, &MsgSupp::NameHasSpace,
         "White space is not allowed in name 'a_b'."},
        {"a.b", S::NAME_REVCHARS, nullptr, nullptr},
        {"a@b", S::NAME_REVCHARS, &MsgSupp::NameRevChars,
         "Revision characters '@' and '#' are not allowed in name 'a@b'."},
        {"a#1", S::NAME_REVCHARS, &MsgSupp::NameRevChars,
         "Revision characters '@' and '#' are not allowed in name 'a#1'."},
        {"..a", S::NAME_SLASH, nullptr, nullptr},
        {"a/b", S::NAME_SLASH, &MsgSupp::NameSlash,
         "Name 'a/b' must not contain '/' or be '.' or '..'."},
        {".", S::NAME_SLASH, &MsgSupp::NameSlash,
         "Name '.' must not contain '/' or be '.' or '..'."},
        {"..", S::NAME_SLASH, &MsgSupp::NameSlash,
         "Name '..' must not contain '/' or be '.' or '..'."},
        {"a..b", S::NAME_WILD, nullptr, nullptr},
        {"a*", S::NAME_WILD, &MsgSupp::NameWildcards,
         "Wildcards ('*' and '...') are not allowed in name 'a*'."},
        {"a...b", S::NAME_WILD, &MsgSupp::NameWildcards,
         "Wildcards ('*' and '...') are not allowed in name 'a...b'."},
        {"100", S::NAME_PERCENT, nullptr, nullptr},
        {"100%", S::NAME_PERCENT, &MsgSupp::NamePercent,
         "The character '%' is not allowed in name '100%'."},
        {"a;b", S::NAME_COMMA, nullptr, nullptr},
        {"a,b", S::NAME_COMMA, &MsgSupp::NameComma, "Commas are not allowed in name 'a,b'."},
        {"a-b", S::NAME_EQUALS, nullptr, nullptr},
        {"a=b", S::NAME_EQUALS, &MsgSupp::NameEquals,
         "The character '=' is not allowed in name 'a=b'."},
        {"1a", S::NAME_NUMERIC, nullptr, nullptr},
        {"-12", S::NAME_NUMERIC, nullptr, nullptr},  // digits only count as numeric
        {"2024", S::NAME_NUMERIC, &MsgSupp::NameNumeric,
         "Purely numeric names are not allowed: '2024'."},
        // Rules not asked for are not checked; the first broken one in bit
        // order is the one reported.
        {"a b/c@,=*%", 0, nullptr, nullptr},
        {"", S::NAME_ALL & ~S::NAME_LENGTH, nullptr, nullptr},
        {"x y@", S::NAME_ALL, &MsgSupp::NameHasSpace,
         "White space is not allowed in name 'x y@'."},
        {"a\tb", S::NAME_ALL, &MsgSupp::NameNotPrintable,
         "Non-printable characters are not allowed in name 'a_b'."},
        {"release-1.0_b", S::NAME_ALL, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // The trace shows at most 40 bytes of the name, since the longest ones exceed a thousand.
        SCOPED_TRACE(c.name.substr(0, 40) + " flags " + std::to_string(c.flags));
        Error e;
        // The name goes in as pointer and length, so the length rule sees the size of the
        // std::string.
        StrOps::ValidateName(StrPtr(c.name.data(), int(c.name.size())), c.flags, &e);
        // An allowed name must leave the error empty, and then there is no id or message to
        // compare.
        if (!c.id) {
            EXPECT_FALSE(e.Test());
            continue;
        }
        // A missing error ends the test here, because the checks below read its id, severity and
        // text.
        ASSERT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(*c.id));
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        StrBuf text;
        e.Fmt(&text, 0);
        EXPECT_STREQ(text.Text(), c.message);
    }
}

TEST(StrOpsValidateName, MessagesHaveTheirOwnNumbers)
{
    // The order of this list matters: the entry at position i must carry code 470 + i, so
    // NameWildcards at position 5 is 475. A new message belongs at the end, with the loop bound
    // raised to match.
    const ErrorId *ids[] = {
        &MsgSupp::NameLength,  &MsgSupp::NameNotPrintable, &MsgSupp::NameHasSpace,
        &MsgSupp::NameRevChars, &MsgSupp::NameSlash,       &MsgSupp::NameWildcards,
        &MsgSupp::NamePercent, &MsgSupp::NameComma,        &MsgSupp::NameEquals,
        &MsgSupp::NameNumeric,
    };
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(ids[i]->SubSystem(), 1) << ids[i]->fmt;
        EXPECT_EQ(ids[i]->SubCode(), 470 + i) << ids[i]->fmt;
        EXPECT_EQ(ids[i]->ArgCount(), 1) << ids[i]->fmt;
        EXPECT_EQ(ids[i]->Generic(), GENERIC_ILLEGAL) << ids[i]->fmt;
    }
}

// Each call narrows the directory part shared by the paths seen so far. "//depot/ab/x" and
// "//depot/ac/x" agree up to "//depot/a", which is cut back to the last slash and gives
// "//depot/". With mode 1 case is ignored and the first path's spelling is kept; modes 0 and 2
// tell "Main" from "main".
TEST(StrOpsCommonPrefix, DirectoryPartAcrossCaseModes)
{
    struct Case {
        int mode;
        std::vector<std::string> paths;
        std::string common;
    } cases[] = {
        {0, {"//depot/a/b.c"}, "//depot/a/"},
        {0, {"//depot/a/b.c", "//depot/a/d.c"}, "//depot/a/"},
        {0, {"//depot/ab/x", "//depot/ac/x"}, "//depot/"},
        {0, {"a/b", "a/bc"}, "a/"},                  // b is no directory of bc
        {0, {"x/y/", "x/y/"}, "x/y/"},
        {0, {"x/y/z", "x/y/z", "q/r"}, ""},
        {0, {"abc", "abd"}, ""},
        {0, {"", "a/b"}, ""},
        {0, {"//depot/Main/a.c", "//depot/main/b.c"}, "//depot/"},
        {1, {"//depot/Main/a.c", "//depot/main/b.c"}, "//depot/Main/"},
        {1, {"//Depot/MAIN/x/1", "//depot/main/X/2", "//DEPOT/Main/y"}, "//Depot/MAIN/"},
        {2, {"//depot/Main/a.c", "//depot/main/b.c"}, "//depot/"},
    };
    // CaseMode is shared by the whole process, so it is put back after the loop for the tests that
    // follow.
    int saved = StrPtr::CaseMode;
    for (const Case &c : cases) {
        StrPtr::CaseMode = c.mode;
        StrBuf remembered;
        // A length of -1 tells the first call that nothing is remembered yet. For "//depot/a/b.c"
        // that call sets it to 10, and later calls can only shorten it; once it is 0 the common
        // part stays empty.
        int length = -1, got = -1;
        for (const std::string &p : c.paths)
            got = StrOps::CommonPrefix(remembered, length, StrBuf(p.c_str()));
        EXPECT_EQ(got, length);
        // Only the first length bytes of the remembered text are the common part.
        EXPECT_EQ(std::string(remembered.Text(), length), c.common)
            << "mode " << c.mode << " first " << c.paths[0];
    }
    StrPtr::CaseMode = saved;
}

// Runs FormatColumns on plain strings and returns the line, so that the cases can be written as
// tables.
std::string Columns(const std::vector<std::string> &texts, int width)
{
    std::vector<StrBuf> bufs;
    for (const std::string &t : texts)
        bufs.emplace_back(t.c_str());
    // Built only once bufs is complete, because a growing vector relocates its elements. bufs must
    // also outlive the call below.
    std::vector<StrPtr> ptrs(bufs.begin(), bufs.end());
    StrBuf out("old");
    StrOps::FormatColumns(out, ptrs.data(), int(ptrs.size()), width);
    EXPECT_EQ(out.Text()[out.Length()], '\0');
    return std::string(out.Text(), out.Length());
}

// One space separates columns and the rest of the width is shared out. Two ten-byte texts at width
// 16 have 15 bytes: 8 for the first and 7 for the second. Three of each go to the dots, leaving 5
// and 4, hence "abc...ij" and "01...89". A text that needs less than its share passes the
// remainder on: "short" takes 5 of 15, and the long text gets 10.
TEST(StrOpsFormatColumns, FittingShortenedAndTooNarrow)
{
    // A shortened text needs at least 5 bytes, one at each end and three dots; with 4 it is simply
    // cut. At width 1 the separator alone fills the line, and a second separator is dropped.
    struct Case {
        std::vector<std::string> texts;
        int width;
        std::string line;
    } cases[] = {
        // Fitting: joined as they are.
        {{"ab", "cd"}, 10, "ab cd"},
        {{"ab", "cd"}, 5, "ab cd"},
        {{}, 10, ""},
        {{"only"}, 4, "only"},
        // Shortened: short texts keep their length, long ones keep both ends.
        {{"short", "averyveryverylongtext"}, 16, "short aver...ext"},
        {{"abcdefghij", "0123456789"}, 15, "ab...ij 01...89"},
        {{"abcdefghij", "0123456789"}, 16, "abc...ij 01...89"},  // odd byte to the left
        {{"a", "bbbbbbbbbbbb", "cc"}, 12, "a bb...bb cc"},
        {{"abcdefgh"}, 5, "a...h"},
        // Too narrow for the dots: the beginning only.
        {{"abcdefgh"}, 4, "abcd"},
        {{"abcdefgh", "12345678"}, 9, "abcd 1234"},
        {{"abcdefgh", "12345678"}, 3, "a 1"},
        {{"abcdefgh", "12345678"}, 1, " "},
        {{"abcdefgh", "12345678", "xyz"}, 1, " "},
        {{"abc"}, 0, ""},
        {{"abc"}, -4, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Columns(c.texts, c.width), c.line) << "width " << c.width;

    // The line never exceeds the width.
    for (int w = 0; w < 40; w++)
        EXPECT_LE(Columns({"first column", "x", "a much longer third column"}, w).size(),
                  size_t(w));
}

}  // namespace
