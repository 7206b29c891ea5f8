/*
 * Checks the character set converters: which class is made for a pair of set numbers, what bytes
 * and errors a conversion leaves, how converters are cached, and how mapping lines are printed.
 * Set 1 is UTF-8 and sits on one side of the pairs that convert, so a test takes Find(1, n) to
 * write set n and Find(n, 1) to read it. The buffer tests then run text through CvtBuffer, whose
 * result the caller deletes, or FastCvt and FastCvtQues, whose result is read before the converter
 * is used again. A null result sends the test on to LastError for the reason.
 */
#include "i18n/charcvt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <typeinfo>

#include "cvthelp.h"
#include "support/debug.h"
#include "support/strbuf.h"

namespace {

// What FindCvt makes for each set, from and to UTF-8 (null: no converter).
struct MatrixRow {
    int charset;
    // Compared with Find(1, charset), the converter that reads UTF-8 and writes the set; the next
    // field is compared with the opposite direction.
    const std::type_info *from;
    const std::type_info *to;
};

// Types are compared exactly, so a derived class does not pass for its base. Row 25 expects the
// plain base class both ways, which copies bytes without checking them.
const MatrixRow matrix[] = {
    {0, nullptr, nullptr},
    {1, &typeid(CharSetCvtUTF8UTF8), &typeid(CharSetCvtUTF8UTF8)},
    {2, &typeid(CharSetCvtUTF8to8859_1), &typeid(CharSetCvt8859_1toUTF8)},
    {3, &typeid(CharSetCvtUTF816), &typeid(CharSetCvtUTF168)},
    {4, &typeid(CharSetCvtUTF8toShiftJis), &typeid(CharSetCvtShiftJistoUTF8)},
    {5, &typeid(CharSetCvtUTF8toEUCJP), &typeid(CharSetCvtEUCJPtoUTF8)},
    {6, &typeid(CharSetCvtUTF8toSimple), &typeid(CharSetCvtSimpletoUTF8)},
    {12, &typeid(CharSetCvtUTF8toSimple), &typeid(CharSetCvtSimpletoUTF8)},
    {13, &typeid(CharSetCvtUTF816), &typeid(CharSetCvtUTF168)},
    {17, &typeid(CharSetCvtUTF816), &typeid(CharSetCvtUTF168)},
    {18, &typeid(CharSetCvtUTF8UTF8), &typeid(CharSetCvtUTF8UTF8)},
    {19, &typeid(CharSetCvtUTF832), &typeid(CharSetCvtUTF328)},
    {24, &typeid(CharSetCvtUTF832), &typeid(CharSetCvtUTF328)},
    {25, &typeid(CharSetCvt), &typeid(CharSetCvt)},
    {26, &typeid(CharSetCvtUTF8UTF8), &typeid(CharSetCvtUTF8UTF8)},
    {27, &typeid(CharSetCvtUTF8toCp949), &typeid(CharSetCvtCp949toUTF8)},
    {28, &typeid(CharSetCvtUTF8toCp936), &typeid(CharSetCvtCp936toUTF8)},
    {29, &typeid(CharSetCvtUTF8toCp950), &typeid(CharSetCvtCp950toUTF8)},
    {30, &typeid(CharSetCvtUTF8toSimple), &typeid(CharSetCvtSimpletoUTF8)},
    {37, &typeid(CharSetCvtUTF8toSimple), &typeid(CharSetCvtSimpletoUTF8)},
};

TEST(FindCvt, Matrix)
{
    for (const MatrixRow &row : matrix) {
        auto from = Find(1, row.charset);
        auto to = Find(row.charset, 1);
        // A null entry demands a null converter. Otherwise the pointer is tested before it is
        // dereferenced, so a missing converter fails the row instead of crashing the test.
        if (row.from)
            EXPECT_TRUE(from && TypeOf(*from) == *row.from) << row.charset;
        else
            EXPECT_FALSE(from) << row.charset;
        if (row.to)
            EXPECT_TRUE(to && TypeOf(*to) == *row.to) << row.charset;
        else
            EXPECT_FALSE(to) << row.charset;
    }
    // Every set with a table converts both ways.
    for (int cs : {6, 7, 8, 9, 10, 11, 12, 30, 31, 32, 33, 34, 35, 36, 37}) {
        EXPECT_TRUE(Find(1, cs)) << cs;
        EXPECT_TRUE(Find(cs, 1)) << cs;
    }
    // Pairs that must give no converter: two sets with neither being UTF-8, set 0 on either side,
    // and numbers just outside the table, 38 and -1.
    EXPECT_FALSE(Find(2, 5));
    EXPECT_FALSE(Find(0, 1));
    EXPECT_FALSE(Find(1, 0));
    EXPECT_FALSE(Find(2, 9));
    EXPECT_FALSE(Find(1, 38));
    EXPECT_FALSE(Find(-1, 1));
}

TEST(FindCvt, Utf8RowsBehaveAsConfigured)
{
    // C3 opens a two-byte sequence, but 28 is no continuation byte (80 to BF), so the text is
    // malformed after the "a".
    std::string bad = "a\xC3\x28";
    // Reading utf8 and utf8-bom validates; utf8unchecked-bom does not.
    EXPECT_EQ(Step(*Find(1, 1), bad).out, bad);  // writing never validates
    EXPECT_EQ(Step(*Find(18, 1), bad).error, CharSetCvt::CvtNoMapping);
    EXPECT_EQ(Step(*Find(26, 1), bad).out, bad);
    EXPECT_EQ(Step(*Find(25, 1), bad).out, bad);
    // Writing utf8-bom and utf8unchecked-bom puts the mark first.
    for (int cs : {18, 26}) {
        auto w = Find(1, cs);
        w->ResetStream();
        EXPECT_EQ(Step(*w, "x").out, "\xEF\xBB\xBF" "x") << cs;
    }
    // The counterpart to the loop above: plain UTF-8 gets no mark even at the start of a stream.
    auto w = Find(1, 1);
    w->ResetStream();
    EXPECT_EQ(Step(*w, "x").out, "x");
}

TEST(BufferCvt, ResultsEndInTwoNuls)
{
    auto cvt = Find(2, 1);
    // Starts at a value no conversion gives, so a call that left the length unset would fail the
    // check below.
    int len = -1;
    char *out = cvt->CvtBuffer("\xE9t\xE9", 3, &len);
    ASSERT_NE(out, nullptr);
    // Two accented letters of two bytes each and a "t" make 5. The two closing NULs are not
    // counted, hence the len + 2 when they are compared.
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::string(out, len + 2), std::string("\xC3\xA9t\xC3\xA9\0\0", 7));
    delete[] out;

    const char *fast = cvt->FastCvt("\xE9", 1, &len);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(std::string(fast, len + 2), std::string("\xC3\xA9\0\0", 4));

    // Empty input, and a null length pointer.
    out = cvt->CvtBuffer("", 0, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    delete[] out;
}

TEST(BufferCvt, OutputGrowsUntilEverythingFits)
{
    // Each Latin-1 byte doubles, UTF-16 to UTF-8 of CJK grows by half: the
    // first output guesses are too small.
    std::string latin(1000, '\xE9');
    std::string expect;
    for (int i = 0; i < 1000; i++)
        expect += "\xC3\xA9";
    auto cvt = Find(2, 1);
    int len = 0;
    char *out = cvt->CvtBuffer(latin.data(), int(latin.size()), &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), expect);
    delete[] out;

    std::string wide;
    std::string utf8;
    for (int i = 0; i < 500; i++) {
        // U+4E00 in little-endian order: two bytes in, three out (E4 B8 80), so 1000 bytes become
        // 1500.
        wide += Bytes({0x00, 0x4E});
        utf8 += "\xE4\xB8\x80";
    }
    auto w = Find(13, 1);
    const char *fast = w->FastCvt(wide.data(), int(wide.size()), &len);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(std::string(fast, len), utf8);

    // One-byte texts, where a pair must fit after repeated doubling.
    auto s = Find(1, 13);
    // U+1F600 less 0x10000 is F600. Its upper ten bits give D83D and its lower ten DE00, stored
    // low byte first.
    fast = s->FastCvt("\xF0\x9F\x98\x80", 4, &len);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(std::string(fast, len), Bytes({0x3D, 0xD8, 0x00, 0xDE}));
    fast = s->FastCvt("a", 1, &len);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(std::string(fast, len), Bytes({0x61, 0x00}));
}

TEST(BufferCvt, PartialAndNoMapping)
{
    auto cvt = Find(1, 13);
    int len = 0;
    // E2 announces three bytes and only two are there. The whole call fails, and the good "abc"
    // before it is not returned.
    EXPECT_EQ(cvt->FastCvt("abc\xE2\x82", 5, &len), nullptr);
    EXPECT_EQ(cvt->LastError(), CharSetCvt::CvtPartial);
    EXPECT_EQ(cvt->CvtBuffer("abc\xE2\x82", 5, &len), nullptr);
    EXPECT_EQ(cvt->LastError(), CharSetCvt::CvtPartial);

    auto latin = Find(1, 2);
    // U+4E00 is well formed but has no place in Latin-1. The literal is split because "b" is a hex
    // digit and would be taken into the \x80 escape.
    EXPECT_EQ(latin->FastCvt("a\xE4\xB8\x80" "b", 5, &len), nullptr);
    EXPECT_EQ(latin->LastError(), CharSetCvt::CvtNoMapping);
    EXPECT_EQ(latin->CvtBuffer("a\xE4\xB8\x80" "b", 5, &len), nullptr);
    EXPECT_EQ(latin->LastError(), CharSetCvt::CvtNoMapping);

    // A later good conversion clears the error.
    ASSERT_NE(latin->FastCvt("ok", 2, &len), nullptr);
    EXPECT_EQ(latin->LastError(), CharSetCvt::CvtNone);
}

TEST(BufferCvt, QuestionMarksForUntranslatable)
{
    auto latin = Find(1, 2);
    int len = 0;
    // The three bytes of the unmappable character give one mark, not three: 10 bytes in, 7 out.
    const char *out = latin->FastCvtQues("caf\xC3\xA9 \xE4\xB8\x80!", 10, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "caf\xE9 ?!");

    // Every character bad, in a buffer that must grow for the marks.
    std::string allBad;
    for (int i = 0; i < 50; i++)
        allBad += "\xE4\xB8\x80";
    out = latin->FastCvtQues(allBad.data(), int(allBad.size()), &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), std::string(50, '?'));

    // A bad lead byte at the very end is stepped within the text.
    out = latin->FastCvtQues("ab\x80", 3, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "ab?");

    // UTF-16 output gets its mark as one whole unit.
    auto wide = Find(1, 13);
    out = wide->FastCvtQues("a\x80" "b", 3, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), Bytes({'a', 0, '?', 0, 'b', 0}));

    // UTF-16 input is stepped one unit at a time.
    auto narrow = Find(13, 1);
    // DC00 is a low surrogate with no high one before it. Stepping over just its two bytes keeps
    // the "b" aligned.
    std::string in = Bytes({'a', 0, 0x00, 0xDC, 'b', 0});
    out = narrow->FastCvtQues(in.data(), int(in.size()), &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "a?b");
}

TEST(BufferCvt, PlainConverterCopies)
{
    CharSetCvt plain;
    // The explicit length is needed because the first byte is NUL. FF and 80 are not valid UTF-8,
    // so an unchanged result shows that nothing is validated.
    std::string bytes("\x00\xFF\x80z", 4);
    int len = 0;
    char *out = plain.CvtBuffer(bytes.data(), 4, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), bytes);
    delete[] out;
    std::unique_ptr<CharSetCvt> clone(plain.Clone());
    std::unique_ptr<CharSetCvt> rev(plain.ReverseCvt());
    EXPECT_EQ(TypeOf(*clone), typeid(CharSetCvt));
    EXPECT_EQ(TypeOf(*rev), typeid(CharSetCvt));
}

TEST(CharSetCvtCache, BuildsOnceAndOwns)
{
    CharSetCvtCache cache;
    // Lookup only reports what is already cached; FindConverter also builds and keeps it.
    EXPECT_EQ(cache.Lookup(1, 2), nullptr);
    CharSetCvt *a = cache.FindConverter(1, 2);
    ASSERT_NE(a, nullptr);
    // The same pointer comes back and stays the cache's property, so the test must not delete it.
    EXPECT_EQ(cache.FindConverter(1, 2), a);
    CharSetCvt *b = cache.FindConverter(2, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(cache.FindConverter(1, 1), nullptr);

    EXPECT_EQ(cache.FindConverter(2, 9), nullptr);
    EXPECT_EQ(cache.FindConverter(1, 0), nullptr);
    EXPECT_EQ(cache.FindConverter(1, 40), nullptr);
    EXPECT_EQ(cache.FindConverter(-3, 1), nullptr);

    // A cached converter comes back with its error cleared.
    int len;
    // Fails on purpose, to leave an error for Lookup to clear.
    EXPECT_EQ(a->FastCvt("\xE4\xB8\x80", 3, &len), nullptr);
    EXPECT_NE(a->LastError(), 0);
    EXPECT_EQ(cache.Lookup(1, 2), a);
    EXPECT_EQ(a->LastError(), 0);

    // Storing replaces (and deletes) the old converter; a pair the cache
    // cannot hold is deleted at once. The sanitizer checks both.
    cache.Store(1, 2, CharSetCvt::FindCvt(1, 2));
    // The old converter is gone, so "a" dangles from here on and must not be used. Only the
    // presence of a new one is checked.
    EXPECT_NE(cache.Lookup(1, 2), nullptr);
    cache.Store(2, 9, new CharSetCvt);
    cache.Clear();
    EXPECT_EQ(cache.Lookup(1, 2), nullptr);
    // A cleared cache remains usable and builds the converter anew.
    EXPECT_NE(cache.FindConverter(1, 2), nullptr);
}

} // namespace

namespace {

// The context is cast back unchecked, so it must be the std::string that was put in the config.
void Collect(void *context, StrBuf *line)
{
    static_cast<std::string *>(context)->append(line->Text(), line->Length());
}

TEST(CharSetCvt, DumpMappingLines)
{
    std::string lines;
    V9DebugConfig config;
    config.callback = Collect;
    config.context = &lines;
    // The current config points at locals of this test, so it has to be reset to null before they
    // go out of scope.
    V9DebugConfig::SetCurrent(&config);
    CharSetCvt plain;
    plain.DumpMapping2(0x41, 0x1E9E);
    // 12345 keeps its low 16 bits and prints as 2345; A4 is padded to four digits.
    plain.DumpMapping3(0x12345, 0xA4, 0x20AC);  // values cut to 16 bits
    // FFFE as the last value prints as "unknown" instead of a number.
    plain.DumpMapping3(0xE9, 0xC3A9, 0xFFFE);
    V9DebugConfig::SetCurrent(nullptr);
    EXPECT_EQ(lines, "0041 -> 1e9e\n2345 -> 00a4 -> 20ac\n00e9 -> c3a9 -> unknown\n");
}

} // namespace
