/*
 * Pins the behaviour of the regular expression engine: which span a pattern matches, how bad
 * patterns are reported, and what happens without a compiled program or with a text too deep to
 * backtrack. A pattern is compiled first and then matched, and Begin and End give the span of the
 * last match. A separate table checks the quote-aware word splitter in StrOps.
 */
#include "support/regex.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error.h"
#include "support/strops.h"

namespace {

std::string Msg(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.Length());
}

// Matches are the leftmost ones and repetition is greedy: ab* on xabbbc covers 1 to 5. A repeat
// sign binds to one byte or group, so abc* matches ab, with c repeated zero times.
TEST(Regex, MatchTable)
{
    struct Case {
        const char *pattern;
        // The flags combine. Under RX_NEGATE a text without the pattern counts as a match and
        // reports 0 to 0, as there is no span to give.
        int flags;
        const char *text;
        bool match;
        // Byte offsets into text, end exclusive; cat|dog in hotdog is 3 to 6. They are compared
        // for matching rows only, so the zeros in other rows are filler.
        int begin, end;
    } cases[] = {
        // alternation, '|' or newline
        {"a|b", 0, "b", true, 0, 1},
        {"a\nb", 0, "xb", true, 1, 2},
        {"cat|dog", 0, "hotdog", true, 3, 6},
        {"a|", 0, "zzz", true, 0, 0},
        {"", 0, "abc", true, 0, 0},
        // repetition: greedy, leftmost
        {"ab*", 0, "xabbbc", true, 1, 5},
        {"ab+c", 0, "xac abbc", true, 4, 8},
        {"colou?r", 0, "color", true, 0, 5},
        {"colou?r", 0, "colouur", false, 0, 0},
        {"(ab)*c", 0, "xababc", true, 1, 6},
        {"(ab)+", 0, "xabababy", true, 1, 7},
        {"(a|b)*c", 0, "abbac", true, 0, 5},
        {"a.*b", 0, "a1b2b3", true, 0, 5},
        {"x(ab)?y", 0, "xy xaby", true, 0, 2},
        {"a*a", 0, "aaa", true, 0, 3},
        {"(a*)b", 0, "aab", true, 0, 3},
        // literal run: the operator takes only the last byte
        {"abc*", 0, "ab", true, 0, 2},
        {"abc+", 0, "ab", false, 0, 0},
        {"{}]", 0, "x{}]", true, 1, 4},
        {"a\\.b", 0, "axb a.b", true, 4, 7},
        {"\\(x\\)", 0, "(x)", true, 0, 3},
        {"\\**", 0, "**a", true, 0, 2},
        // anchors: only the ends of the whole text
        {"^ab", 0, "ab", true, 0, 2},
        {"^ab", 0, "xab", false, 0, 0},
        {"^b", 0, "a\nb", false, 0, 0},
        {"a$", 0, "a\nb", false, 0, 0},
        {"b$", 0, "a\nb", true, 2, 3},
        {"^$", 0, "", true, 0, 0},
        // sets
        {"[a-c]+", 0, "xxbcaz", true, 2, 5},
        {"[^a-c]+", 0, "abxyc", true, 2, 4},
        {"[]a]+", 0, "x]a]", true, 1, 4},
        {"[a-]+", 0, "b-a-", true, 1, 4},
        {"[-a]", 0, "-", true, 0, 1},
        {"[^x]", 0, "", false, 0, 0},
        {".", 0, "", false, 0, 0},
        // word edges
        {"\\<ab", 0, "x ab", true, 2, 4},
        {"\\<ab", 0, "xab", false, 0, 0},
        {"ab\\>", 0, "abc ab", true, 4, 6},
        {"\\<a\\>", 0, "a", true, 0, 1},
        // ignore case, negate
        {"abc", RX_NOCASE, "xABC", true, 1, 4},
        {"[a-c]+", RX_NOCASE, "ABCd", true, 0, 3},
        {"abc", 0, "ABC", false, 0, 0},
        {"abc", RX_NEGATE, "abc", false, 0, 0},
        {"abc", RX_NEGATE, "xyz", true, 0, 0},
        // fixed patterns
        {"b.c", RX_FIXED, "abxc b.c", true, 5, 8},
        {"b.c", RX_FIXED, "bxc", false, 0, 0},
        {"B.C", RX_FIXED | RX_NOCASE, "xb.c", true, 1, 4},
        {"", RX_FIXED, "abc", true, 0, 0},
        {"", RX_FIXED | RX_NOCASE, "abc", false, 0, 0},
        {"b", RX_FIXED | RX_NEGATE, "abc", false, 0, 0},
        // start character and must-contain shortcuts must not skip matches
        {"x*abc", 0, "zzabcabc", true, 2, 5},
        {"b+c", 0, "abbbd bc", true, 6, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text + " flags " + std::to_string(c.flags));
        // Flags are fixed at construction, so each row gets its own matcher.
        RegexMatcher rx(c.flags);
        Error e;
        rx.Compile(c.pattern, &e);
        ASSERT_FALSE(e.Test()) << Msg(e);
        EXPECT_EQ(rx.Match(c.text, &e), c.match);
        // Finding no match is a normal answer and must leave the error empty; that is how callers
        // tell it from a match that could not be run.
        EXPECT_FALSE(e.Test()) << Msg(e);
        if (c.match) {
            EXPECT_EQ(rx.Begin(), c.begin);
            EXPECT_EQ(rx.End(), c.end);
        }
    }
}

// A repeated operand that can match nothing, as in (a*)*, is refused because the loop could go
// round without consuming text. Ten groups are too many whether nested or side by side; the limit
// is nine.
TEST(Regex, CompileErrorTexts)
{
    struct Case {
        const char *pattern;
        const char *message;
    } cases[] = {
        {"(a*)*", "*+ operand could be empty"},
        {"(a?)+", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a*?", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|+", "?+* follows nothing"},
        {"(((((((((((a)))))))))))", "too many ()"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
        {"(a", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"[z-a]", "invalid [] range"},
        {"[abc", "unmatched []"},
        {"ab\\", "trailing \\"},
        {"\\", "trailing \\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexMatcher rx(0);
        Error e;
        rx.Compile(c.pattern, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(Msg(e), std::string("Regular expression error: ") + c.message);
        // A failed compile leaves nothing to match with.
        Error m;
        EXPECT_FALSE(rx.Match("a", &m));
    }

    // Nine groups are fine.
    RegexMatcher nine(0);
    Error e;
    nine.Compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)", &e);
    EXPECT_FALSE(e.Test()) << Msg(e);
    EXPECT_TRUE(nine.Match("abcdefghi", &e));

    Regex null;
    null.Compile(nullptr, &e);
    // The message can be compared whole because e is still empty after the nine-group pattern.
    EXPECT_EQ(Msg(e), "Regular expression error: NULL argument");

    // The size limit.
    std::string big(40000, 'a');
    // A plain literal without any syntax fault, so its length alone causes the refusal.
    RegexMatcher huge(0);
    Error h;
    huge.Compile(big.c_str(), &h);
    EXPECT_EQ(Msg(h), "Regular expression error: regexp too big");
}

TEST(Regex, MatchWithoutProgramAndDeepBacktracking)
{
    Regex rx;
    Error e;
    // Matching before any compile returns false with an error set, and Begin stays at 0.
    EXPECT_FALSE(rx.Match("abc", &e));
    EXPECT_EQ(Msg(e), "Regular expression error: Null parameter");
    EXPECT_EQ(rx.Begin(), 0);

    // A long text through a group loop is refused cleanly, not by
    // exhausting the stack.
    RegexMatcher loop(0);
    Error c;
    loop.Compile("(a|b)*c", &c);
    ASSERT_FALSE(c.Test());
    std::string text = std::string(200000, 'a') + "c";
    Error m;
    // The pattern does fit this text of 200001 bytes, so false here does not mean "no match". The
    // error tells the two apart, and callers have to look at it.
    EXPECT_FALSE(loop.Match(text.c_str(), &m));
    EXPECT_TRUE(m.Test());

    // Recompiling replaces the pattern.
    loop.Compile("x", &c);
    Error ok;
    // The same object works again after the refused match, and the offset belongs to the new
    // pattern.
    EXPECT_TRUE(loop.Match("yx", &ok));
    EXPECT_EQ(loop.Begin(), 1);
}

// Either kind of quote keeps blanks inside a word and is itself removed. An empty pair of quotes
// gives an empty word, and an unclosed quote runs to the end of the text.
TEST(StrOpsWordsQuoted, SplitsQuotedWords)
{
    struct Case {
        const char *text;
        // Words beyond this count are dropped without an error: "a b c" with 2 gives a and b. It
        // must not exceed the 12 slots of the array below.
        int max;
        std::vector<std::string> words;
    } cases[] = {
        {"a \"b c\" 'd e' f", 10, {"a", "b c", "d e", "f"}},
        {"  lead\ttab  ", 10, {"lead", "tab"}},
        {"\"\" x", 10, {"", "x"}},
        {"a b c", 2, {"a", "b"}},
        {"", 10, {}},
        {"say \"unclosed here", 10, {"say", "unclosed here"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StrBuf storage;
        char *words[12];
        Error e;
        int n = StrOps::WordsQuoted(storage, StrPtr(c.text), words, c.max, &e);
        EXPECT_FALSE(e.Test());
        // Only the first n slots are read, as the array starts out uninitialised.
        EXPECT_EQ(std::vector<std::string>(words, words + n), c.words);
    }
}

}  // namespace
