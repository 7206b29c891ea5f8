/*
 * Checks the text classes byte by byte: how StrBuf allocates, appends and edits, how StrPtr
 * compares and parses, and how StrNum formats. Most tests run a table of inputs against exact
 * results, including sizes, lengths and the value left behind after a failure. Comparisons depend
 * on the process-wide StrPtr::CaseMode, so tests that change it do so through a CaseModeGuard.
 * Several tests pass a buffer its own text, where the source may move or be overwritten during the
 * call.
 */
#include "support/strbuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/strops.h"

namespace {

// Restores the process-wide case mode after a test changes it.
class CaseModeGuard {
public:
    // Remembers the mode in force before setting the new one, so a guard made inside a loop is
    // undone at the end of each round.
    explicit CaseModeGuard(int mode) : saved_(StrPtr::CaseMode) { StrPtr::CaseMode = mode; }
    ~CaseModeGuard() { StrPtr::CaseMode = saved_; }

private:
    int saved_;
};

// Reduces a comparison result to -1, 0 or 1 for tests where only the sign is fixed.
int Sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(StrBufGrowth, NewBufferIsTheSharedEmptyByte) {
    StrBuf b;
    EXPECT_EQ(b.Length(), 0);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Text(), &StrBuf::EmptyBuffer);
    EXPECT_STREQ(b.Text(), "");
    // Appending nothing must neither allocate nor write. New buffers share one static zero byte,
    // so a stray write there would show up in each of them.
    b.Append("", 0);
    b.Append("");
    EXPECT_EQ(b.Text(), &StrBuf::EmptyBuffer);
    EXPECT_EQ(StrBuf::EmptyBuffer, 0);
}

// A first allocation below 4096 gets one spare byte and a larger one none. Later growth takes
// (needed * 3 + 90) / 2, so 102 gives 396 / 2 = 198. The product has to be formed in 64 bits, and
// from 0x70000000 on the result is capped at 0xFFFFFFFF.
TEST(StrBufGrowth, SizesFollowTheGrowthRule) {
    struct Case {
        unsigned needed;
        bool first;
        unsigned size;
    } cases[] = {
        {4, true, 5},
        {4095, true, 4096},
        {4096, true, 4096},
        {5001, true, 5001},
        {102, false, 198},
        {0x60000000u, false, static_cast<unsigned>((0x60000000ull * 3 + 90) / 2)},
        {0x6FFFFFFFu, false, static_cast<unsigned>((0x6FFFFFFFull * 3 + 90) / 2)},
        {0x70000000u, false, 0xFFFFFFFFu},
        {0xFFFFFFFFu, false, 0xFFFFFFFFu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StrBuf::GrowthSize(c.needed, c.first), c.size) << c.needed << " " << c.first;
}

TEST(StrBufGrowth, AppendsAllocateByTheRule) {
    StrBuf small;
    small.Append("abc");
    // Three letters and the terminator need 4 bytes, and a small first allocation adds one.
    EXPECT_EQ(small.Size(), 5u);
    EXPECT_STREQ(small.Text(), "abc");

    std::string big(5000, 'x');
    StrBuf large;
    large.Append(big.data(), 5000);
    EXPECT_EQ(large.Size(), 5001u);
    EXPECT_EQ(large.Text()[5000], 0);

    std::string hundred(100, 'h');
    StrBuf b;
    b.AppendExact(hundred.data(), 100);
    ASSERT_EQ(b.Size(), 101u);
    // The exact block of 101 bytes is full. One more letter needs 102 with the terminator, and the
    // growth rule turns that into 198.
    b.Append("z", 1);
    EXPECT_EQ(b.Size(), 198u);
    EXPECT_EQ(b.Length(), 101);
    EXPECT_EQ(b.Text()[100], 'z');
    EXPECT_EQ(b.Text()[101], 0);
}

TEST(StrBufGrowth, ExactFamilyLeavesNoSlack) {
    StrBuf b;
    b.AppendExact("abc");
    // Each exact append allocates the length plus the terminator and no more: 3 + 1, then 5 + 1,
    // then 7 + 1.
    EXPECT_EQ(b.Size(), 4u);
    b.AppendExact("de", 2);
    EXPECT_EQ(b.Size(), 6u);
    StrPtr tail("fg");
    b.AppendExact(&tail);
    EXPECT_EQ(b.Size(), 8u);
    EXPECT_STREQ(b.Text(), "abcdefg");
}

// The source lies in the block that growth frees; run under ASan.
TEST(StrBufSelf, AppendOfOwnTextWithAndWithoutGrowth) {
    StrBuf b;
    b.Append("abcd");
    ASSERT_EQ(b.Size(), 6u);
    // Four letters twice plus the terminator need 9 bytes, but the block has 6. The old text is
    // the source, so it must be copied before the old block is given up.
    b.Append(&b);  // grows
    EXPECT_STREQ(b.Text(), "abcdabcd");
    EXPECT_EQ(b.Length(), 8);

    // The view covers "cda", the three bytes from offset 2 of the buffer that is being extended.
    b.Append(b.Text() + 2, 3);  // grows again from a view into the middle
    EXPECT_STREQ(b.Text(), "abcdabcdcda");

    StrBuf roomy;
    roomy.Append(std::string(50, 'q').c_str());
    roomy.Append("r");  // now size is large enough for what follows
    // Shortening the length keeps the block. The doubled text needs only 3 + 3 + 1 bytes, so this
    // append takes the path without growth, as the unchanged size confirms.
    roomy.SetLength(3);
    roomy.Terminate();
    unsigned size = roomy.Size();
    roomy.Append(&roomy);
    EXPECT_EQ(roomy.Size(), size);
    EXPECT_STREQ(roomy.Text(), "qqqqqq");

    StrBuf z;
    z.Append("xyz");
    // The length has to be measured before copying starts: the first copied byte overwrites the
    // terminator that marks the end of the source.
    z.Append(z.Text());  // zero-terminated form
    EXPECT_STREQ(z.Text(), "xyzxyz");
    z.AppendNoOverlap(&z);
    EXPECT_STREQ(z.Text(), "xyzxyzxyzxyz");
    z.AppendExact(z.Text() + 9, 3);
    EXPECT_STREQ(z.Text(), "xyzxyzxyzxyzxyz");
}

TEST(StrBufSelf, SetFromOwnText) {
    StrBuf b("hello world");
    char *text = b.Text();
    unsigned size = b.Size();
    // Setting a buffer to itself must keep the same block and size, not free the text it is about
    // to read.
    b.Set(b);
    EXPECT_EQ(b.Text(), text);
    EXPECT_EQ(b.Size(), size);
    EXPECT_STREQ(b.Text(), "hello world");

    b.Set(StrPtr(b.Text() + 6, 5));  // overlapping middle view
    EXPECT_STREQ(b.Text(), "world");
    EXPECT_EQ(b.Length(), 5);

    // Source and target start at the same byte here, so only the length and the terminator change.
    b.Set(StrPtr(b.Text(), 3));  // prefix view of itself
    EXPECT_STREQ(b.Text(), "wor");
    EXPECT_EQ(b.Length(), 3);

    // A null C string counts as empty text. The cast chooses the overload, since a bare nullptr
    // has no character type.
    b.Set(static_cast<const char *>(nullptr));
    EXPECT_STREQ(b.Text(), "");
    EXPECT_EQ(b.Length(), 0);
}

TEST(StrBufEdit, CopyMoveAndInlineOperations) {
    StrBuf a("abc");
    StrBuf copy(a);
    EXPECT_NE(copy.Text(), a.Text());
    EXPECT_EQ(copy, a);
    StrBuf moved(std::move(copy));
    EXPECT_STREQ(moved.Text(), "abc");
    // Moving hands over the block and puts the source back on the shared empty byte, which leaves
    // it a valid empty buffer.
    EXPECT_EQ(copy.Text(), &StrBuf::EmptyBuffer);  // NOLINT(bugprone-use-after-move)
    a = moved;
    a << "-" << 42 << '/' << -7LL;
    EXPECT_STREQ(a.Text(), "abc-42/-7");

    StrBuf e;
    e.Extend('x');
    e.Extend('y');
    // Extend adds a byte without a terminator, so Terminate is needed before the text is read as a
    // C string.
    e.Terminate();
    EXPECT_STREQ(e.Text(), "xy");
    // Alloc lengthens the text by three and returns the start of the new part. The caller has to
    // fill it and then terminate.
    char *p = e.Alloc(3);
    memcpy(p, "123", 3);
    e.Terminate();
    EXPECT_STREQ(e.Text(), "xy123");
    e.Clear();
    EXPECT_EQ(e.Length(), 0);
    EXPECT_STREQ(e.Text(), "");
    // Clear empties the text but keeps the block for reuse.
    EXPECT_GT(e.Size(), 0u);
}

TEST(StrBufEdit, FillStaysInsideTheLength) {
    StrBuf b("abcdef");
    b.SetLength(3);
    // The count of 10 is cut to the current length of 3. Widening the length again shows that
    // "def" behind it was untouched.
    b.Fill("*", 10);
    b.SetLength(6);
    EXPECT_STREQ(b.Text(), "***def");
    b.Fill("-", 2);
    EXPECT_STREQ(b.Text(), "--*def");
    StrBuf empty;
    // With length 0 nothing may be written, because the text pointer is still the shared empty
    // byte.
    empty.Fill("x", 5);
    EXPECT_EQ(StrBuf::EmptyBuffer, 0);
}

// Only spaces are trimmed. Tabs stay, and they also shield spaces behind them: "\t a \t" is left
// as it is.
TEST(StrBufEdit, Trimming) {
    struct Case {
        const char *in, *trailing, *both;
    } cases[] = {
        {"a b  ", "a b", "a b"},
        {"   ", "", ""},
        {"  x y ", "  x y", "x y"},
        {"a\t", "a\t", "a\t"},
        {"\t a \t", "\t a \t", "\t a \t"},
        {"plain", "plain", "plain"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        StrBuf t(c.in), b(c.in);
        t.TrimTrailingBlanks();
        b.TrimBlanks();
        EXPECT_STREQ(t.Text(), c.trailing) << '"' << c.in << '"';
        EXPECT_EQ(t.Length(), (int)strlen(c.trailing));
        EXPECT_STREQ(b.Text(), c.both) << '"' << c.in << '"';
        EXPECT_EQ(b.Length(), (int)strlen(c.both));
    }
}

TEST(StrPtrBasics, ViewsAndByteTests) {
    StrPtr p("hello");
    EXPECT_EQ(p.Length(), 5);
    EXPECT_TRUE(p.StartsWith("he", 2));
    EXPECT_FALSE(p.StartsWith("hE", 2));
    // A prefix or suffix longer than the text is refused by its length, before bytes outside the
    // view could be compared.
    EXPECT_FALSE(p.StartsWith("hello!", 6));
    EXPECT_TRUE(p.EndsWith("llo", 3));
    EXPECT_FALSE(p.EndsWith("xhello", 6));
    EXPECT_EQ(StrPtr::Empty.Length(), 0);
    EXPECT_STREQ(StrPtr::Empty.Text(), "");
    const char bin[] = {'a', 0, 'b'};
    StrPtr withZero(bin, 3);
    EXPECT_EQ(withZero.Length(), 3);
    // The length counts, not the first zero byte, so these three bytes differ from "a".
    EXPECT_NE(withZero, StrPtr("a"));
}

// Mode 0 compares bytes, mode 1 folds case, and mode 2 folds but uses the bytes to break a tie.
// The result is the difference at the deciding position, so "ABC" against "abc" gives 65 - 97 =
// -32 in modes 0 and 2, and 0 in mode 1. A text that ends first counts as 0 there. Bytes are
// unsigned, and those above ASCII aren't folded.
struct CompareCase {
    const char *a, *b;
    int mode0, mode1, mode2;  // exact expected values
};

TEST(StrPtrCompare, ByCaseModeTable) {
    const CompareCase cases[] = {
        {"ABC", "abc", 'A' - 'a', 0, 'A' - 'a'},
        {"ABC", "abd", 'A' - 'a', -1, -1},
        {"abc", "abc", 0, 0, 0},
        {"abc", "ab", 'c', 'c', 'c'},
        {"", "a", -'a', -'a', -'a'},
        {"aBc", "AbD", 'a' - 'A', 'c' - 'd', 'c' - 'd'},
        {"a\xe9", "A\xc9", 'a' - 'A', 0xe9 - 0xc9, 0xe9 - 0xc9},
        {"Zeta", "alpha", 'Z' - 'a', 'z' - 'a', 'z' - 'a'},
    };
    for (const CompareCase &c : cases) {
        int expected[] = {c.mode0, c.mode1, c.mode2};
        for (int mode = 0; mode < 3; ++mode) {
            CaseModeGuard g(mode);
            EXPECT_EQ(StrPtr::CompareByCaseMode(c.a, c.b), expected[mode])
                << c.a << " vs " << c.b << " mode " << mode;
        }
    }
}

// The length of the first text sets the range, so "ab" equals "abcd" but "abc" is above "ab". For
// "aC" against "ab" the mode turns the sign: 'C' is below 'b' as a byte, while the folded 'c' is
// above it.
TEST(StrPtrCompare, PrefixByCaseMode) {
    struct Case {
        const char *a, *b;
        int mode0, mode1, mode2;  // signs
    } cases[] = {
        {"ab", "abcd", 0, 0, 0}, {"AB", "abcd", -1, 0, 0}, {"AB", "ab", -1, 0, 0},
        {"abc", "ab", 1, 1, 1},  {"", "xyz", 0, 0, 0},     {"aC", "ab", -1, 1, 1},
    };
    for (const auto &c : cases) {
        int expected[] = {c.mode0, c.mode1, c.mode2};
        for (int mode = 0; mode < 3; ++mode) {
            CaseModeGuard g(mode);
            EXPECT_EQ(Sign(StrPtr::CompareByCaseModeN(StrPtr(c.a), StrPtr(c.b))), expected[mode])
                << c.a << " vs " << c.b << " mode " << mode;
        }
    }
    // Both texts end inside the range and differ only in case: mode 2 orders them.
    CaseModeGuard g(2);
    EXPECT_EQ(StrPtr::CompareByCaseModeN(StrPtr("AB\0x", 4), StrPtr("ab")), 'A' - 'a');
}

TEST(StrPtrCompare, NoCaseAndCharacters) {
    EXPECT_EQ(StrPtr::CompareNoCase("Hello", "hELLO"), 0);
    EXPECT_EQ(StrPtr::CompareNoCase("abc", "ABD"), -1);
    // Shows that letters fold to lower case: '[' - 'a' is 91 - 97 = -6. Folding to upper case
    // would give 91 - 65 and turn the order round.
    EXPECT_EQ(StrPtr::CompareNoCase("[", "a"), '[' - 'a');
    // Holds only if bytes are taken as unsigned; as a signed char, 0xff would be -1 and sort below
    // 'a'.
    EXPECT_GT(StrPtr::CompareNoCase("\xff", "a"), 0);
    EXPECT_EQ(StrPtr::CompareNoCaseN("abcX", "ABCy", 3), 0);
    EXPECT_EQ(StrPtr::CompareNoCaseN("a", "b", 0), 0);
    // The range of 5 is longer than both texts, so the comparison has to stop at the terminator of
    // the shorter one.
    EXPECT_LT(StrPtr::CompareNoCaseN("ab", "abc", 5), 0);

    struct Case {
        int mode;
        bool equal;
        int cmp;
    } cases[] = {{0, false, 'a' - 'A'}, {1, true, 0}, {2, false, 0}};
    for (const Case &c : cases) {
        CaseModeGuard g(c.mode);
        EXPECT_EQ(StrPtr::EqualCharByCaseMode('a', 'A'), c.equal) << c.mode;
        EXPECT_EQ(StrPtr::CompareCharByCaseMode('a', 'A'), c.cmp) << c.mode;
        EXPECT_TRUE(StrPtr::EqualCharByCaseMode('q', 'q'));
    }
}

// Digit runs compare by value, so 2 comes before 10, while case and blanks are ignored. Runs with
// a leading zero compare digit by digit like decimals: "05" is above "049" because 5 beats 4,
// although 49 is the larger number.
TEST(StrPtrCompare, Natural) {
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"file2", "file10", -1}, {"file10", "file2", 1}, {"File2", "file2", 0}, {"a 1", "a1", 0},
        {"x0.12", "x0.123", -1}, {"a02", "a1", -1},      {"a05", "a049", 1},    {"12", "13", -1},
        {"abc", "abd", -1},      {"v1.10", "v1.9", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Sign(StrPtr::CompareNatural(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
}

// The prefix chooses the base: 0x10 is 16 and 010 is 8. The value is stored even on failure: the
// part read so far for "12x", the nearest limit on overflow. Leading blanks are accepted, trailing
// ones aren't.
TEST(StrPtrNumbers, ParseInt64Table) {
    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"42", true, 42},
        {" 42", true, 42},
        {"-17", true, -17},
        {"0x10", true, 16},
        {"010", true, 8},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"12x", false, 12},
        {"", false, 0},
        {"9223372036854775808", false, INT64_MAX},
        {"-9223372036854775809", false, INT64_MIN},
        {"42 ", false, 42},
    };
    for (const auto &c : cases) {
        int64_t v = -1;
        // A value no call would set, used to show that errno is handed back as it was.
        errno = 1234;
        EXPECT_EQ(StrPtr::ParseInt64(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(errno, 1234);
    }
    int64_t v = 0;
    // The lenient form accepts what follows the number: 0x1f is 31 and "zz" is dropped. Overflow
    // still counts as failure.
    EXPECT_TRUE(StrPtr::ParseInt64Lenient("0x1fzz", &v));
    EXPECT_EQ(v, 31);
    EXPECT_FALSE(StrPtr::ParseInt64Lenient("99999999999999999999", &v));
}

// Reads decimal digits only, after optional blanks and one sign, and stops at the first other
// byte. So "007" is 7, and text without leading digits gives 0.
TEST(StrPtrNumbers, TextToInt64Table) {
    struct Case {
        const char *text;
        int64_t value;
    } cases[] = {
        {"  -17abc", -17},
        {"abc", 0},
        {"+5", 5},
        {"\xc3\xa9"
         "5",
         0},
        {"", 0},
        {"-", 0},
        {"\t12", 12},
        {"007", 7},
        {"1 2", 1},
    };
    for (const auto &c : cases) EXPECT_EQ(StrPtr::TextToInt64(c.text), c.value) << c.text;
    // Overflow is not detected, but must not be undefined behaviour.
    StrPtr::TextToInt64("99999999999999999999999");
}

// Leading blanks and a sign are allowed, trailing blanks aren't. When points are permitted, a
// single one is enough even without digits, but a sign alone isn't a number.
TEST(StrPtrNumbers, IsNumericTable) {
    struct Case {
        const char *text;
        bool plain, withPoint;
    } cases[] = {
        {"-12", true, true},     {"1.5", false, true},  {"1.2.3", false, false},
        {"12 ", false, false},   {"", false, false},    {"  +7", true, true},
        {".", false, true},      {"-.", false, true},   {"+", false, false},
        {"1\xb2", false, false}, {"12a", false, false}, {"5.", false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(StrPtr(c.text).IsNumeric(false), c.plain) << c.text;
        EXPECT_EQ(StrBuf(c.text).IsNumeric(true), c.withPoint) << c.text;
    }
}

TEST(StrNumFormat, DecimalHexAndSize) {
    struct Dec {
        int64_t v;
        const char *text;
    } decs[] = {
        {0, "0"},
        {-5, "-5"},
        {1234567890, "1234567890"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto &d : decs) {
        StrNum n(d.v);
        EXPECT_STREQ(n.Text(), d.text);
        EXPECT_EQ(n.Length(), (int)strlen(d.text));
        StrNum copy(n);
        EXPECT_STREQ(copy.Text(), d.text);
        // The digits live inside the object, so a copy has to point at its own area and not at
        // that of the original.
        EXPECT_NE(copy.Text(), n.Text());
    }
    char area[24];
    char *s = StrNum::FormatDecimal(-5, area + sizeof(area));
    // Digits are written backwards from the end pointer and the start is returned. Taking off one
    // byte for the terminator leaves the two characters of "-5".
    EXPECT_EQ(area + sizeof(area) - s - 1, 2);
    EXPECT_STREQ(StrOps::FormatDecimal(INT64_MIN, area + sizeof(area)), "-9223372036854775808");

    EXPECT_STREQ(StrNum::FormatHex(uint32_t{0}, area + sizeof(area)), "0x0");
    EXPECT_STREQ(StrNum::FormatHex(uint32_t{0xBEEF}, area + sizeof(area)), "0xBEEF");
    EXPECT_STREQ(StrNum::FormatHex(UINT64_MAX, area + sizeof(area)), "0xFFFFFFFFFFFFFFFF");

    struct Size {
        int64_t bytes;
        int unit;
        const char *text;
    } sizes[] = {
        {1536, 1024, "1.5K"},  {1024, 1024, "1K"},   {1023, 1024, "1023B"},
        {0, 1024, "0B"},       {1000, 1000, "1K"},   {1999, 1000, "2K"},
        {1048576, 1024, "1M"}, {1100, 1024, "1.1K"}, {int64_t{1} << 60, 1024, "1024P"},
        {2047, 1024, "2K"},
    };
    char out[40];
    // Values are rounded to one decimal and a zero decimal is dropped: 1100 / 1024 is 1.07 and
    // gives "1.1K", 1999 / 1000 gives "2K". P is the largest unit, so 2 to the 60th is written as
    // "1024P".
    for (const auto &z : sizes)
        EXPECT_STREQ(StrNum::FormatSize(z.bytes, out + sizeof(out), z.unit), z.text)
            << z.bytes << "/" << z.unit;
}

TEST(StrBufCompression, PrefixRoundTrip) {
    StrBuf b("//depot/main/file.c");
    StrPtr prev("//depot/main/a.c");
    // The shared start becomes a count of two hexadecimal digits. "//depot/main/" has 13
    // characters, hence "0D"; with nothing in common the count is "00". Expanding needs the same
    // previous text.
    b.CompressPrefix(prev);
    EXPECT_STREQ(b.Text(), "0Dfile.c");
    b.ExpandPrefix(prev);
    EXPECT_STREQ(b.Text(), "//depot/main/file.c");

    StrBuf other("xyz");
    other.CompressPrefix(prev);
    EXPECT_STREQ(other.Text(), "00xyz");

    StrBuf lower("0dfile");
    lower.ExpandPrefix(prev);
    EXPECT_STREQ(lower.Text(), "//depot/main/file");
}

// The marker is dropped and the shared tail replaced by its offset in the other text, put in front
// as two hexadecimal digits. "/name.txt" starts at 20 - 9 = 11 of the other text, hence
// "0Bclient".
TEST(StrBufCompression, SuffixRoundTrip) {
    StrPtr other("//depot/dir/name.txt");
    StrBuf b("@@client/name.txt");
    int off = b.CompressSuffix(other, "@@");
    EXPECT_EQ(off, 11);
    EXPECT_STREQ(b.Text(), "0Bclient");
    EXPECT_EQ(b.ExpandSuffix(other, "@@"), 11);
    EXPECT_STREQ(b.Text(), "@@client/name.txt");

    StrBuf noMarker("client/x");
    EXPECT_EQ(noMarker.CompressSuffix(other, "@@"), 0);
    EXPECT_STREQ(noMarker.Text(), "client/x");

    StrBuf intoMarker("@t");
    EXPECT_EQ(intoMarker.CompressSuffix(StrPtr("//a/b@t"), "@@"), 0);  // no marker
    StrBuf swallowed("@@t");
    // The common tail "@@t" reaches into the marker itself, which can't be expressed as an offset,
    // so the call returns -1.
    EXPECT_EQ(swallowed.CompressSuffix(StrPtr("//a/@@t"), "@@"), -1);

    StrBuf bad("FFabc");
    // FF means offset 255, far past the end of the 20-character text, so expanding is refused.
    EXPECT_EQ(bad.ExpandSuffix(other, "@@"), -1);
    EXPECT_EQ(bad.ExpandSuffix(StrPtr(""), "@@"), -1);
    StrBuf marked("@@abc");
    // Text that still begins with the marker wasn't compressed, so there is nothing to expand and
    // 0 is returned.
    EXPECT_EQ(marked.ExpandSuffix(other, "@@"), 0);
}

TEST(RawBufferTest, SetSizeReallocatesOnlyOnChange) {
    RawBuffer r;
    EXPECT_EQ(r.Data(), nullptr);
    r.SetSize(16);
    char *first = r.Data();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(r.Size(), 16u);
    r.SetSize(16);
    // An unchanged size must keep the block, so pointers taken from Data() stay valid.
    EXPECT_EQ(r.Data(), first);
    r.SetSize(32);
    EXPECT_EQ(r.Size(), 32u);
}

}  // namespace

// Accepts an optional minus and decimal digits, with no blanks, plus sign, base prefix or rest. A
// value outside lo to hi is refused, and so are 20 digits, even if leading zeros make the value 1.
TEST(StrPtrNumbers, ParseDecimalTakesOnlyWholeDecimalsInRange) {
    struct Case {
        const char *text;
        int64_t lo, hi;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"-0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"007", 0, 10, true, 7},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 0},
        {"99999999999999999999", INT64_MIN, INT64_MAX, false, 0},
        {"00000000000000000001", INT64_MIN, INT64_MAX, false, 0},  // 20 digits
        {"", INT64_MIN, INT64_MAX, false, 0},
        {"-", INT64_MIN, INT64_MAX, false, 0},
        {"+5", INT64_MIN, INT64_MAX, false, 0},
        {" 5", INT64_MIN, INT64_MAX, false, 0},
        {"5 ", INT64_MIN, INT64_MAX, false, 0},
        {"0x10", INT64_MIN, INT64_MAX, false, 0},
        {"1e3", INT64_MIN, INT64_MAX, false, 0},
        {"--1", INT64_MIN, INT64_MAX, false, 0},
    };
    for (const auto &c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(StrPtr::ParseDecimal(StrPtr(c.text), c.lo, c.hi, &v), c.ok) << c.text;
        // A refused text must leave the caller's variable alone, so the starting value 12345 has
        // to survive.
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
    // The length bounds the text: a NUL inside it is not a digit.
    int64_t v = 0;
    // The literal is split because "\03" would be read as a single octal escape. The view holds
    // four bytes: 1, 2, zero and 3.
    EXPECT_FALSE(StrPtr::ParseDecimal(StrPtr("12\0" "3", 4), 0, 1000, &v));
    // A view of length 2 ends before the 3, so the result is 12.
    EXPECT_TRUE(StrPtr::ParseDecimal(StrPtr("123", 2), 0, 1000, &v));
    EXPECT_EQ(v, 12);
}
