/*
 * Follows a MapHalf, one side of a mapping line, from parsing to matching and expansion. A pattern
 * becomes a row of MapChar elements, and each wildcard carries the number of its entry in the
 * capture table. Match stores offsets into the path there, and Expand of another half reads them
 * back, so it needs the same path that was matched. Further tests cover the orderings by MatchHead
 * and CompareFixed and the errors of ValidatePair. The case mode and the wildcard limit are
 * process-wide, so tests that depend on them set them first.
 */
#include "map/maphalf.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/map/maptest.h"

using namespace maptest;

namespace {

// Element classes and numbers written as a compact string: one token per
// element, "c" literal, "/" slash, "%n" positional, "*n" star, ".n" dots.
std::string Elements(const MapHalf &h)
{
    std::string s;
    for (const MapChar *m = h.Chars(); m < h.End(); ++m) {
        // No case for cEOS is needed, because the loop stops at End(), where that element lies.
        switch (m->cc) {
        case cCHAR: s += m->c; break;
        case cSLASH: s += '/'; break;
        case cPERC: s += "%" + std::to_string(m->paramNumber); break;
        case cSTAR: s += "*" + std::to_string(m->paramNumber); break;
        case cDOTS: s += "." + std::to_string(m->paramNumber); break;
        }
        // The space follows every token, so each non-empty expected string ends in one.
        s += ' ';
    }
    return s;
}

TEST(MapHalfParse, ElementsAndShape)
{
    // Positional wildcards are numbered by their digit, stars from 10 and dots from 20, in order
    // of appearance. Two percent signs without a digit after them, and fewer than three dots,
    // remain literal characters.
    struct Case {
        const char *pattern;
        const char *elements;
        // fixedLen counts the elements before the first wildcard and tailFromEnd those after the
        // last one: //a/%%1/x has 4 and 2. Without a wildcard both span the whole pattern.
        int fixedLen, isWild, tailFromEnd;
    } cases[] = {
        {"//a/%%1/x", "/ / a / %1 / x ", 4, 1, 2},
        {"//a/%1", "/ / a / % 1 ", 6, 0, 6},
        {"//a/%%x", "/ / a / % % x ", 7, 0, 7},
        {"...foo...", ".20 f o o .21 ", 0, 1, 0},
        {"a*b*", "a *10 b *11 ", 1, 1, 0},
        {"a..b.", "a . . b . ", 5, 0, 5},
        {"x%%", "x % % ", 3, 0, 3},
        {"", "", 0, 0, 0},
        {"/...", "/ .20 ", 1, 1, 0},
    };
    for (const Case &c : cases) {
        MapHalf h{StrPtr(c.pattern)};
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Elements(h), c.elements);
        EXPECT_EQ(h.FixedLen(), c.fixedLen);
        EXPECT_EQ(h.IsWild(), c.isWild);
        EXPECT_EQ(h.End() - h.Tail(), c.tailFromEnd);
        EXPECT_EQ(h.End()->cc, cEOS);
    }
}

TEST(MapHalfParse, CopyOwnsItsElementsAndSetReplaces)
{
    MapHalf a{StrPtr("//x/*")};
    // The mark has to travel with the copy, along with the elements.
    a.mark = 1;
    MapHalf b(a);
    a.Set(StrPtr("abc"));
    EXPECT_EQ(Elements(b), "/ / x / *10 ");
    EXPECT_EQ(b.mark, 1);
    EXPECT_EQ(Elements(a), "a b c ");
    b = a;
    // Different addresses show that assignment copies the elements, so changing or destroying one
    // half does not touch the other.
    EXPECT_NE(b.Chars(), a.Chars());
    EXPECT_EQ(Elements(b), "a b c ");
}

struct MatchCase {
    const char *pattern;
    const char *path;
    bool match;
    // Expected captures as "n=text" joined with ',' (only checked on match).
    const char *captures;
};

std::string Captures(const MapHalf &h, const StrPtr &path, const MapParams &p)
{
    std::string s;
    for (const MapChar *m = h.Chars(); m < h.End(); ++m) {
        if (!m->IsWild()) continue;
        const MapParam &c = p.vector[m->paramNumber];
        if (!s.empty()) s += ',';
        // The end offset is exclusive, so start 4 and end 7 give three characters. A number that
        // occurs twice in the pattern is listed twice.
        s += std::to_string(m->paramNumber) + "=" + std::string(path.Text() + c.start, c.end - c.start);
    }
    return s;
}

void RunMatches(const MatchCase *cases, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        const MatchCase &c = cases[k];
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
        MapHalf h{StrPtr(c.pattern)};
        // New captures for each case, so no text from an earlier match can satisfy a later one.
        MapParams p;
        StrPtr path(c.path);
        bool got = h.Match(path, p);
        EXPECT_EQ(got, c.match);
        // When the result is not the expected one, the line above has already reported it, and
        // captures of a failed match have no meaning to compare.
        if (got && c.match) {
            EXPECT_EQ(Captures(h, path, p), c.captures);
        }
    }
}

TEST(MapHalfMatch, Wildcards)
{
    CaseModeGuard g(0);
    // Stars and positional wildcards stop at a slash, while dots cross it, and each of them may be
    // empty. An earlier wildcard takes as much as it can: *x* on axbxc captures axb and c, not a
    // and bxc. The whole path has to be used up, so //a/b does not match //a/bc.
    const MatchCase cases[] = {
        {"//a/*", "//a/b/c", false, ""},
        {"//a/*", "//a/b", true, "10=b"},
        {"//a/*", "//a/", true, "10="},
        {"//a/...", "//a/b/c", true, "20=b/c"},
        {"//a/*.c", "//a/x.c", true, "10=x"},
        {"//a/*.c", "//a/x/y.c", false, ""},
        {"//a/...b", "//a/xb/yb", true, "20=xb/y"},
        {"//a/...b", "//a/xb/yc", false, ""},
        {"//a/%%1/%%2", "//a/x/y", true, "1=x,2=y"},
        {"//a/%%1", "//a/x/y", false, ""},
        {"//a/*/...", "//a/x/y/z", true, "10=x,20=y/z"},
        {"*x*", "axbxc", true, "10=axb,11=c"},
        {"...x...", "axbxc", true, "20=axb,21=c"},
        {"//a/b", "//a/b", true, ""},
        {"//a/b", "//a/bc", false, ""},
        {"//a/b", "//a", false, ""},
        {"", "", true, ""},
        {"...", "", true, "20="},
        {"%%1.%%1", "a.b", true, "1=b,1=b"},  // the last capture wins
    };
    RunMatches(cases, sizeof cases / sizeof cases[0]);
}

TEST(MapHalfMatch, PrefixIsCheckedWithoutMatchHead)
{
    // A caller that did not run MatchHead must not get a match for a path
    // whose fixed prefix differs.
    CaseModeGuard g(0);
    const MatchCase cases[] = {
        {"//a/...", "//b/x", false, ""},
        {"//A/...", "//a/b", false, ""},
        {"//a/*.c", "//b/x.c", false, ""},
    };
    RunMatches(cases, sizeof cases / sizeof cases[0]);
}

TEST(MapHalfMatch, CaseModes)
{
    struct Case {
        // The mode of the half is -1 to follow the process mode, while 0 or 1 overrules it. The
        // patterns put the differing letter in the fixed prefix, after the dots and after a star,
        // so each part of the matcher has to respect the mode.
        int processMode;
        int halfMode;
        const char *pattern;
        const char *path;
        bool match;
    } cases[] = {
        {0, -1, "//A/...", "//a/b", false},
        {0, 1, "//A/...", "//a/b", true},
        {1, -1, "//A/...", "//a/b", true},
        {1, 0, "//A/...", "//a/b", false},
        // Mode 2 folds for ordering only: the match itself is exact.
        {2, -1, "//A/...", "//a/b", false},
        {2, -1, "//a/...X", "//a/bx", false},
        {1, -1, "//a/...X", "//a/bx", true},
        {0, 1, "*.C", "x.c", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path + " mode " + std::to_string(c.processMode) + "/" +
                     std::to_string(c.halfMode));
        CaseModeGuard g(c.processMode);
        MapHalf h{StrPtr(c.pattern)};
        h.SetCaseMode(c.halfMode);
        MapParams p;
        EXPECT_EQ(h.Match(StrPtr(c.path), p), c.match);
    }
}

TEST(MapHalfMatch, ManyWildcardsDoNotBacktrackForever)
{
    // Ending in a wildcard, so the trailing test cannot reject early: a plain
    // backtracking match tries every split of the path among ten stars.
    CaseModeGuard g(0);
    // Ten stars just fill the capture table, so the half is not refused for its size and the
    // matcher really has to search. The path of 300 letters a has no b, so the search must end in
    // failure.
    MapHalf h{StrPtr("*a*a*a*a*a*a*a*a*ab*")};
    std::string path(300, 'a');
    MapParams p;
    EXPECT_FALSE(h.Match(StrPtr(path.c_str()), p));
    // A single b at the end makes the same pattern match, which shows that the failure before did
    // not come from giving up early.
    EXPECT_TRUE(h.Match(StrPtr((path + "b").c_str()), p));
    MapHalf d{StrPtr("...a...ab...")};
    EXPECT_FALSE(d.Match(StrPtr(path.c_str()), p));
}

// The capture table holds ten stars (10-19) and three dots (20-22). A half
// with more never matches, and its extra wildcards expand to nothing rather
// than to another class's entries or past the table.
TEST(MapHalfMatch, HalvesBeyondTheCaptureTableNeverMatch)
{
    CaseModeGuard g(0);
    struct Case {
        const char *pattern;
        const char *path;
        bool beyond;
    } cases[] = {
        {"*a*b*c*d*e*f*g*h*i*j", "0a1b2c3d4e5f6g7h8i9j", false},    // ten stars
        {"*a*b*c*d*e*f*g*h*i*j*", "0a1b2c3d4e5f6g7h8i9jX", true},  // eleven
        {"...a...b...", "1a2b3", false},                           // three dots
        {"...a...b...c...", "1a2b3c4", true},                      // four
        // Positional wildcards have their own entries.
        {"%%1%%2%%3%%4%%5%%6%%7%%8%%9%%0*a*b*c*d*e*f*g*h*i*j", "abcdefghij", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        MapHalf h{StrPtr(c.pattern)};
        EXPECT_EQ(h.BeyondTable(), c.beyond);
        MapParams p;
        StrPtr path(c.path);
        // Every path here fits its pattern as text, so where a match is refused, the size of the
        // table is the reason.
        EXPECT_EQ(h.Match(path, p), !c.beyond);
    }
}

TEST(MapHalfExpand, WildcardsPastTheTableExpandToNothing)
{
    StrPtr path("abcdefghijklmnop");
    MapParams p;
    // Gives entry n the single letter at n modulo 16 of the path, so the output tells which entry
    // was read. Star 10 yields k, star 16 wraps round to a, and dots 20 yields e. If the eleventh
    // star used entry 20, an e would appear at the end of the first result.
    for (int n = 0; n < MapParamCount; ++n) p.vector[n] = {n % 16, n % 16 + 1};
    struct Case {
        const char *to;
        const char *out;
    } cases[] = {
        // Stars 10-19 take their entries; the eleventh (numbered 20) must
        // not take the first dots' entry.
        {"*-*-*-*-*-*-*-*-*-*-*", "k-l-m-n-o-p-a-b-c-d-"},
        // Dots 20-22 take theirs; the fourth (23) is past the dots' part.
        {"...-...-...-...", "e-f-g-"},
        {"%%0%%9", "aj"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        MapHalf to{StrPtr(c.to)};
        StrBuf out;
        to.Expand(path, out, p);
        EXPECT_EQ(std::string(out.Text(), out.Length()), c.out);
    }
}

TEST(MapHalfMatchHead, SignAndPosition)
{
    CaseModeGuard g(0);
    struct Case {
        const char *pattern;
        const char *path;
        // The offset where comparing begins, so a caller can skip what it already knows to be
        // equal: from 3 the result is the same as from 0.
        int start;
        int sign;
        int position;
    } cases[] = {
        {"//a/b/...", "//a/b/c", 0, 0, 6},
        {"//a/b/...", "//a/a/c", 0, -1, 4},
        {"//a/b/...", "//a/c", 0, 1, 4},
        {"//a/b/...", "//a", 0, -1, 3},
        {"//a/b/...", "//a/b/c", 3, 0, 6},
        {"...", "x", 0, 0, 0},
        {"//a/\xe9", "//a/e", 0, -1, 4},  // bytes compare unsigned
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
        MapHalf h{StrPtr(c.pattern)};
        // Goes in as the start and comes back as the offset of the first difference, or as the
        // length of the fixed part when all of it agrees. For //a/b/... against //a/c that is 4,
        // where c follows b and the sign is positive.
        int pos = c.start;
        int r = h.MatchHead(StrPtr(c.path), &pos);
        // Reduces the result to -1, 0 or 1, since only its sign matters. In the \xe9 case a
        // comparison of signed characters would turn the sign round.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        EXPECT_EQ(pos, c.position);
    }
}

TEST(MapHalfCompareFixed, FullAndPrefixOrdering)
{
    CaseModeGuard g(0);
    struct Case {
        const char *a;
        const char *b;
        int full;
        int prefix;
    } cases[] = {
        {"//a/b", "//a/b", 0, 0},
        {"//a/b", "//a/c", -1, -1},
        {"//a/b", "//a", 1, 1},
        {"//a", "//a/b", -1, -1},
        {"//a/...", "//a/*", -1, 0},
        {"//a/*", "//a/...", 1, 0},
        {"//a/*", "//a/x", -1, -1},
        {"//a/x", "//a/*", 1, 1},
        {"//a/*", "//a/", 1, 0},
        {"//a/%%2", "//a/%%1", 1, 0},
        {"//a/%%1", "//a/*", 0, 0},
        {"//a/*/x", "//a/*/y", -1, 0},
        {"//a/.../x", "//a/.../x", 0, 0},
        {"//a/x/", "//a/xa", -1, -1},  // slash is an ordinary byte here
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        MapHalf a{StrPtr(c.a)}, b{StrPtr(c.b)};
        int f = a.CompareFixed(b, 1), p = a.CompareFixed(b, 0);
        EXPECT_EQ((f > 0) - (f < 0), c.full);
        EXPECT_EQ((p > 0) - (p < 0), c.prefix);
    }
}

TEST(MapHalfCompareFixed, FoldsUnderProcessModeOne)
{
    CaseModeGuard g(1);
    MapHalf a{StrPtr("//A/b")}, b{StrPtr("//a/B")};
    EXPECT_EQ(a.CompareFixed(b, 1), 0);
    // Changes the mode after both halves were parsed. The result changes with it, so the mode is
    // read at the time of comparing; the capital A is the lower byte, hence the negative sign.
    StrPtr::CaseMode = 0;
    EXPECT_LT(a.CompareFixed(b, 1), 0);
}

TEST(MapHalfExpand, WildcardsTakeTheCaptures)
{
    CaseModeGuard g(0);
    struct Case {
        const char *from;
        const char *to;
        const char *path;
        const char *out;
    } cases[] = {
        {"//a/...", "//b/...", "//a/x/y", "//b/x/y"},
        {"//a/%%1/%%2", "//b/%%2/%%1", "//a/x/y", "//b/y/x"},
        {"//a/*.c", "/w/*.o", "//a/m.c", "/w/m.o"},
        {"//a/%%1", "//b/%%2", "//a/x", "//b/"},  // no capture: empty
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        MapHalf from{StrPtr(c.from)}, to{StrPtr(c.to)};
        MapParams p;
        StrPtr path(c.path);
        // Must hold before Expand is of interest, because the captures come from this match.
        ASSERT_TRUE(from.Match(path, p));
        // Old content in the buffer shows that Expand replaces it and does not append.
        StrBuf out("junk");
        to.Expand(path, out, p);
        EXPECT_EQ(std::string(out.Text(), out.Length()), c.out);
    }
}

TEST(MapHalfExpand, StaleCapturesStayInsideThePath)
{
    MapHalf to{StrPtr("x/...")};
    MapParams p;
    // Entry 20 is the first dots wildcard. Its end of 500 lies far beyond the six characters of
    // the path, so it is cut back to 6 and the expansion takes def from offset 3.
    p.vector[20] = {3, 500};
    StrBuf out;
    to.Expand(StrPtr("abcdef"), out, p);
    EXPECT_EQ(std::string(out.Text()), "x/def");
}

TEST(MapHalfValidate, Messages)
{
    struct Case {
        const char *left;
        const char *right;  // null: alone
        const ErrorId *id;  // null: valid
    } cases[] = {
        {"//a/...", "//b/...", nullptr},
        {"...foo...", nullptr, nullptr},
        {"...a...b...c", nullptr, nullptr},
        {"...a...b...c...", nullptr, &MsgPlain::MapTooManyDots},
        {"*a*b*c*d*e*f*g*h*i*j*", nullptr, &MsgPlain::MapTooManyStars},
        {"//a/%%1/%%1", nullptr, &MsgPlain::MapDuplicateWild},
        {"//a/*...", nullptr, &MsgPlain::MapJuxtaposition},
        {"//a/%%1*", nullptr, &MsgPlain::MapJuxtaposition},
        {"*...", nullptr, nullptr},
        {"%%1a%%2b%%3c%%4d%%5e%%6f*g*h*i*j*k", nullptr, &MsgPlain::MapTooWild},
        {"//a/*", "//b/...", &MsgPlain::MapIncompatibleWild},
        {"//a/%%1/%%2", "//b/%%2/%%1", nullptr},
        {"//a/%%1", "//b/%%2", &MsgPlain::MapIncompatibleWild},
        {"//a/...", "//b/*...", &MsgPlain::MapJuxtaposition},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left);
        MapHalf l{StrPtr(c.left)};
        // Built from an empty pattern when the left side stands alone; in that case null is passed
        // instead and this half is not used.
        MapHalf r{StrPtr(c.right ? c.right : "")};
        Error e;
        l.ValidatePair(c.right ? &r : nullptr, &e);
        // Without an expected id the pair must be valid. The continue also keeps the null pointer
        // from being dereferenced below.
        if (!c.id) {
            EXPECT_FALSE(e.Test());
            continue;
        }
        ASSERT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(*c.id));
        EXPECT_TRUE(e.IsError());
    }
}

TEST(MapHalfValidate, MessageNamesThePatterns)
{
    MapHalf l{StrPtr("//a/*")}, r{StrPtr("//b/...")};
    Error e;
    l.ValidatePair(&r, &e);
    StrBuf s;
    e.Fmt(&s);
    // Looks for each pattern in its quotes and nothing more, so the wording around them may
    // change.
    EXPECT_NE(std::string(s.Text()).find("'//a/*'"), std::string::npos) << s.Text();
    EXPECT_NE(std::string(s.Text()).find("'//b/...'"), std::string::npos) << s.Text();
}

TEST(MapHalfValidate, WildcardLimitIsTunable)
{
    // The tunable applies to the whole process, so its value is kept here and put back as soon as
    // the validation has run, before the expectation is checked.
    int saved = Tunables::Value(TUNE_MAP_MAXWILD);
    Tunables::SetValue(TUNE_MAP_MAXWILD, 2);
    // Three stars are one more than the limit of 2 set above, yet far below the ten that the
    // capture table holds, so only the tunable can refuse this pattern.
    MapHalf h{StrPtr("//a/*/*/*")};
    Error e;
    h.ValidatePair(nullptr, &e);
    Tunables::SetValue(TUNE_MAP_MAXWILD, saved);
    EXPECT_TRUE(e.CheckId(MsgPlain::MapTooWild));
}

}  // namespace
