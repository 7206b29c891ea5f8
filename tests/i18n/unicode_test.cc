/*
 * Tests the converters between UTF-8, UTF-16 and UTF-32 and the UTF-8 validator. Small builders
 * make the expected UTF-16 and UTF-32 bytes independently of the library; whole buffers go through
 * Convert, while Step reports the output, the bytes consumed and the error of one call, optionally
 * with limited room. A converter carries state from call to call (start of stream, byte order,
 * counters), so most cases take a new one, and those about byte order marks call ResetStream
 * first.
 */
#include <gtest/gtest.h>

#include <string>

#include "cvthelp.h"
#include "i18n/charcvt.h"

namespace {

enum { LE = 1, BE = 0 };

// The low byte goes to index 0 in little-endian order and to index 1 in big-endian: 0x20AC gives
// AC 20 or 20 AC.
std::string Unit16(unsigned u, int order)
{
    std::string s(2, 0);
    s[order == LE ? 0 : 1] = char(u & 0xFF);
    s[order == LE ? 1 : 0] = char(u >> 8);
    return s;
}

std::string Unit32(unsigned u, int order)
{
    std::string s(4, 0);
    // Byte i counts from the low end, so big-endian order stores it at 3 - i.
    for (int i = 0; i < 4; i++)
        s[order == LE ? i : 3 - i] = char((u >> (8 * i)) & 0xFF);
    return s;
}

// Above U+FFFF the value becomes a surrogate pair. For U+1F600, v is 0xF600 after the subtraction;
// its upper bits 0x3D give D83D and its low ten bits 0x200 give DE00. The byte order applies
// within each unit, and the high surrogate comes first in both orders. The caller must not pass a
// surrogate.
std::string Utf16(unsigned v, int order)
{
    if (v < 0x10000)
        return Unit16(v, order);
    v -= 0x10000;
    return Unit16(0xD800 + (v >> 10), order) + Unit16(0xDC00 + (v & 0x3FF), order);
}

// Leaves out the surrogates and U+FDD0 to U+FDEF, which the converters refuse, as Utf16Errors
// shows. Other noncharacters such as U+FFFE stay in the round trip.
bool Decodable(unsigned v)
{
    return !(v >= 0xD800 && v <= 0xDFFF) && !(v >= 0xFDD0 && v <= 0xFDEF);
}

std::string Convert(CharSetCvt &cvt, const std::string &in)
{
    int len = -1;
    char *out = cvt.CvtBuffer(in.data(), int(in.size()), &len);
    EXPECT_NE(out, nullptr) << "error " << cvt.LastError();
    if (!out)
        return "<failed>";
    std::string r(out, len);
    // The buffer has two zero bytes after the counted length, enough to end UTF-16 text as well.
    // They are not part of len.
    EXPECT_EQ(out[len], 0);
    EXPECT_EQ(out[len + 1], 0);
    // The buffer from CvtBuffer belongs to the caller and is an array.
    delete[] out;
    return r;
}

// All code points go through as one text without ResetStream, so U+FEFF in the middle has to
// survive as an ordinary character.
TEST(UnicodeCvt, EveryCodePointRoundTripsThroughUtf16And32)
{
    std::string utf8, le16, be16, le32, be32;
    for (unsigned v = 0; v <= 0x10FFFF; v++) {
        if (!Decodable(v))
            continue;
        utf8 += Utf8(v);
        le16 += Utf16(v, LE);
        be16 += Utf16(v, BE);
        le32 += Unit32(v, LE);
        be32 += Unit32(v, BE);
    }
    struct Case {
        int charset;
        const std::string *wide;
    } cases[] = {{13, &le16}, {14, &be16}, {20, &le32}, {21, &be32}};
    for (const Case &c : cases) {
        auto to = Find(1, c.charset);
        auto from = Find(c.charset, 1);
        ASSERT_TRUE(to && from) << c.charset;
        // Comparing inside EXPECT_TRUE keeps a failure from printing strings of several megabytes.
        EXPECT_TRUE(Convert(*to, utf8) == *c.wide) << c.charset;
        EXPECT_TRUE(Convert(*from, *c.wide) == utf8) << c.charset;
    }
}

TEST(UnicodeCvt, ByteOrderMarkIsWrittenOnlyAtStreamStart)
{
    auto cvt = Find(1, 15);  // utf16le-bom
    cvt->ResetStream();
    EXPECT_EQ(Step(*cvt, "A").out, Bytes({0xFF, 0xFE, 0x41, 0x00}));
    EXPECT_EQ(Step(*cvt, "A").out, Bytes({0x41, 0x00}));  // same stream

    auto fresh = Find(1, 15);
    // Without ResetStream a new converter writes no mark, although its character set has one.
    EXPECT_EQ(Step(*fresh, "A").out, Bytes({0x41, 0x00}));

    auto be = Find(1, 16);
    be->ResetStream();
    EXPECT_EQ(Step(*be, "A").out, Bytes({0xFE, 0xFF, 0x00, 0x41}));

    auto be32 = Find(1, 23);
    be32->ResetStream();
    EXPECT_EQ(Step(*be32, "A").out, Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}));
    auto le32 = Find(1, 24);  // utf32: little-endian with mark
    le32->ResetStream();
    EXPECT_EQ(Step(*le32, "A").out, Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}));

    // A mark already in the source is not written twice.
    auto again = Find(1, 15);
    again->ResetStream();
    // The source mark is dropped and the converter writes its own. Had both gone through, FF FE
    // would appear twice.
    EXPECT_EQ(Step(*again, "\xEF\xBB\xBF" "A").out, Bytes({0xFF, 0xFE, 0x41, 0x00}));

    // One byte of room: the mark does not fit.
    auto tight = Find(1, 15);
    tight->ResetStream();
    StepResult r = Step(*tight, "A", 1);
    EXPECT_EQ(r.error, CharSetCvt::CvtPartial);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(r.out, "");
}

TEST(UnicodeCvt, SourceMarkIsDroppedOnlyAtStreamStart)
{
    auto cvt = Find(1, 14);  // utf16be, no mark written
    cvt->ResetStream();
    EXPECT_EQ(Step(*cvt, "\xEF\xBB\xBF" "A").out, Bytes({0x00, 0x41}));
    auto noReset = Find(1, 14);
    // In the middle of a stream EF BB BF is plain U+FEFF and is converted like any other
    // character, here to FE FF.
    EXPECT_EQ(Step(*noReset, "\xEF\xBB\xBF" "A").out, Bytes({0xFE, 0xFF, 0x00, 0x41}));

    auto u32 = Find(1, 21);
    u32->ResetStream();
    EXPECT_EQ(Step(*u32, "\xEF\xBB\xBF" "A").out, Bytes({0, 0, 0, 0x41}));
}

TEST(UnicodeCvt, ReadingMarksSetsAndFlipsByteOrder)
{
    struct Case {
        int charset;
        std::string in;
    } cases[] = {
        {17, Bytes({0xFE, 0xFF, 0x00, 0x41})},  // utf16 (LE) reading a BE mark
        {17, Bytes({0xFF, 0xFE, 0x41, 0x00})},
        {14, Bytes({0xFE, 0xFF, 0x00, 0x41})},
        {13, Bytes({0xFE, 0xFF, 0x00, 0x41})},
        {24, Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41})},
        {21, Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        auto cvt = Find(c.charset, 1);
        cvt->ResetStream();
        StepResult r = Step(*cvt, c.in);
        // The mark overrides the order of the character set. Read as little-endian, 00 41 would be
        // U+4100 and not "A".
        EXPECT_EQ(r.out, "A") << c.charset;
        EXPECT_EQ(r.error, CharSetCvt::CvtNone) << c.charset;
    }
    // Without a reset the mark is an ordinary character.
    auto cvt = Find(13, 1);
    EXPECT_EQ(Step(*cvt, Bytes({0xFF, 0xFE})).out, "\xEF\xBB\xBF");
}

TEST(UnicodeCvt, Utf16Errors)
{
    // CvtPartial means that more input or more room could help, CvtNoMapping that the input itself
    // is refused; consumed stops before the character at fault. Output that is exactly full
    // between characters is no error: "AB" with room for 2 bytes of UTF-16 ends with CvtNone after
    // 'A'. With 7 bytes of room for UTF-32, 3 are left after 'A', too few for a unit, and the
    // result is CvtPartial.
    struct Case {
        const char *what;
        int from, to;
        std::string in;
        size_t room;
        int error;
        size_t consumed;
    } cases[] = {
        {"pair needs 4 bytes", 1, 13, "\xF0\x9F\x98\x80", 3, CharSetCvt::CvtPartial, 0},
        {"pair fits", 1, 13, "\xF0\x9F\x98\x80", 4, CharSetCvt::CvtNone, 4},
        {"cut UTF-8", 1, 13, "A\xE2\x82", 100, CharSetCvt::CvtPartial, 1},
        {"stray continuation", 1, 13, "A\x80", 100, CharSetCvt::CvtNoMapping, 1},
        {"five-byte lead", 1, 13, "\xF8\x88\x80\x80\x80", 100, CharSetCvt::CvtNoMapping, 0},
        {"no room stops quietly", 1, 13, "AB", 2, CharSetCvt::CvtNone, 1},
        {"high surrogate then A", 13, 1, Bytes({0x00, 0xD8, 0x41, 0x00}), 100,
         CharSetCvt::CvtNoMapping, 0},
        {"high surrogate at end", 13, 1, Bytes({0x41, 0, 0x00, 0xD8}), 100,
         CharSetCvt::CvtPartial, 2},
        {"lone low surrogate", 13, 1, Bytes({0x00, 0xDC}), 100, CharSetCvt::CvtNoMapping, 0},
        {"U+FDD0", 13, 1, Bytes({0xD0, 0xFD}), 100, CharSetCvt::CvtNoMapping, 0},
        {"U+FDEF", 14, 1, Bytes({0xFD, 0xEF}), 100, CharSetCvt::CvtNoMapping, 0},
        {"odd byte", 13, 1, Bytes({0x41, 0x00, 0x42}), 100, CharSetCvt::CvtPartial, 2},
        {"UTF-8 needs 3 bytes", 13, 1, Bytes({0xAC, 0x20}), 2, CharSetCvt::CvtPartial, 0},
        {"UTF-32 surrogate", 20, 1, Bytes({0x00, 0xD8, 0, 0}), 100, CharSetCvt::CvtNoMapping, 0},
        {"UTF-32 above U+10FFFF", 20, 1, Bytes({0, 0, 0x11, 0}), 100,
         CharSetCvt::CvtNoMapping, 0},
        {"UTF-32 short unit", 20, 1, Bytes({0x41, 0, 0, 0, 0x42}), 100,
         CharSetCvt::CvtPartial, 4},
        {"UTF-32 unit needs 4 bytes", 1, 20, "AB", 7, CharSetCvt::CvtPartial, 1},
    };
    for (const Case &c : cases) {
        auto cvt = Find(c.from, c.to);
        StepResult r = Step(*cvt, c.in, c.room);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
    auto cvt = Find(1, 13);
    EXPECT_EQ(Step(*cvt, "\xF0\x9F\x98\x80").out, Bytes({0x3D, 0xD8, 0x00, 0xDE}));
}

TEST(UnicodeCvt, CountsLinesAndCharacters)
{
    auto cvt = Find(1, 13);
    Step(*cvt, "ab\ncd\xC3\xA9\nxyz");
    // Lines count from 1, so two newlines give 3. The character count starts again at each newline
    // and covers just "xyz".
    EXPECT_EQ(cvt->LineCount(), 3);
    EXPECT_EQ(cvt->CharCount(), 3);
    cvt->ResetCounters();
    EXPECT_EQ(cvt->LineCount(), 1);
    EXPECT_EQ(cvt->CharCount(), 0);
}

TEST(UnicodeCvt, CloneAndReverseKeepSettings)
{
    auto cvt = Find(1, 16);  // big-endian with mark
    // Clone and ReverseCvt return new objects that the caller owns.
    std::unique_ptr<CharSetCvt> clone(cvt->Clone());
    std::unique_ptr<CharSetCvt> back(cvt->ReverseCvt());
    clone->ResetStream();
    EXPECT_EQ(Step(*clone, "A").out, Bytes({0xFE, 0xFF, 0x00, 0x41}));
    EXPECT_EQ(Step(*back, Bytes({0x00, 0x41})).out, "A");
    EXPECT_NE(dynamic_cast<CharSetCvtUTF168 *>(back.get()), nullptr);

    auto u8 = Find(18, 1);  // utf8-bom reading
    // Reversing the reader gives a writer that still knows about the mark and puts it out after a
    // reset.
    std::unique_ptr<CharSetCvt> writer(u8->ReverseCvt());
    writer->ResetStream();
    EXPECT_EQ(Step(*writer, "A").out, "\xEF\xBB\xBF" "A");
}

// Valid returns 1 for complete text, 0 for malformed text and 3 when the text ends inside a
// character that is right so far. The rows sit on both sides of each limit: E0 9F BF would be
// U+07FF in three bytes and is overlong, while E0 A0 80 is U+0800, the first to need three.
TEST(Utf8Validator, WellFormednessBoundaries)
{
    struct Case {
        std::string in;
        int result;
    } cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {"\x7F", 1},
        {"\xC2\x80", 1},
        {"\xDF\xBF", 1},
        {"\xC0\x80", 0},  // overlong
        {"\xC1\xBF", 0},
        {"\xE0\x80\x80", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xE0\xA0\x80", 1},
        {"\xED\x9F\xBF", 1},
        {"\xED\xA0\x80", 0},  // surrogate
        {"\xEE\x80\x80", 1},
        {"\xEF\xBF\xBF", 1},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xF0\x90\x80\x80", 1},
        {"\xF4\x8F\xBF\xBF", 1},
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\x80", 0},
        {"\xC3\x28", 0},
        {"\xE2\x82\x28", 0},
        {"\xE2\x82", 3},
        {"\xF0\x9F\x98", 3},
    };
    for (const Case &c : cases) {
        // Made anew for each row, because a cut character would otherwise be carried into the next
        // one.
        CharSetUTF8Valid v;
        EXPECT_EQ(v.Valid(c.in.data(), int(c.in.size())), c.result) << testing::PrintToString(c.in);
    }
}

TEST(Utf8Validator, StateCarriesAcrossCallsAndMarksLastValid)
{
    CharSetUTF8Valid v;
    const char *last = nullptr;
    const char first[] = "ab\xE2\x82";
    EXPECT_EQ(v.Valid(first, 4, &last), 3);
    // The pointer marks the end of the last complete character, so the two bytes of the cut euro
    // sign come after it.
    EXPECT_EQ(last, first + 2);
    const char second[] = "\xAC" "c";
    // AC completes the euro sign begun in the first buffer. On its own it would be a stray
    // continuation.
    EXPECT_EQ(v.Valid(second, 2, &last), 1);
    EXPECT_EQ(last, second + 2);

    // The restriction of E0 applies to a continuation in the next buffer.
    CharSetUTF8Valid w;
    EXPECT_EQ(w.Valid("\xE0", 1), 3);
    EXPECT_EQ(w.Valid("\x80\x80", 2), 0);

    CharSetUTF8Valid x;
    const char bad[] = "ok\xC3\x28";
    EXPECT_EQ(x.Valid(bad, 4, &last), 0);
    // On malformed input the pointer stays before the lead byte C3, not at the 28 that breaks the
    // sequence.
    EXPECT_EQ(last, bad + 2);
}

TEST(Utf8Utf8Cvt, ReadingValidatesAndDropsMark)
{
    auto cvt = Find(18, 1);  // utf8-bom reading
    StepResult r = Step(*cvt, "\x41\xC3\x28");
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_EQ(r.error, CharSetCvt::CvtNoMapping);

    cvt->ResetStream();
    r = Step(*cvt, "\xEF\xBB\xBF" "a\nb\xE2\x82");
    EXPECT_EQ(r.out, "a\nb");
    // The 6 bytes are the mark, which is consumed but not put out, and the 3 bytes of "a\nb".
    EXPECT_EQ(r.consumed, 6u);
    EXPECT_EQ(r.error, CharSetCvt::CvtPartial);
    EXPECT_EQ(cvt->LineCount(), 2);
    // The validator starts afresh at the cut character.
    r = Step(*cvt, "\xE2\x82\xAC");
    // The unconsumed E2 82 is handed in again with the rest. If the validator still waited for a
    // third byte, it would refuse E2 here.
    EXPECT_EQ(r.out, "\xE2\x82\xAC");
    EXPECT_EQ(r.error, CharSetCvt::CvtNone);

    // A short head that may still become a mark waits for more input.
    auto head = Find(18, 1);
    head->ResetStream();
    EXPECT_EQ(Step(*head, "\xEF\xBB").error, CharSetCvt::CvtPartial);
    // The partial result consumed nothing and left the converter at the start of the stream, so
    // the full mark is still recognized and dropped.
    EXPECT_EQ(Step(*head, "\xEF\xBB\xBF" "x").out, "x");

    // utf8unchecked-bom copies anything.
    auto raw = Find(26, 1);
    EXPECT_EQ(Step(*raw, "\xC3\x28\xFF").out, "\xC3\x28\xFF");
}

TEST(Utf8Utf8Cvt, WritingMarkNeedsRoom)
{
    auto cvt = Find(1, 18);
    cvt->ResetStream();
    StepResult r = Step(*cvt, "A", 2);
    EXPECT_EQ(r.error, CharSetCvt::CvtPartial);
    EXPECT_EQ(r.consumed, 0u);
    // The failed call leaves the mark pending. Now 4 bytes hold the mark of 3 and the 'A', and the
    // next call writes no mark.
    r = Step(*cvt, "A", 4);
    EXPECT_EQ(r.out, "\xEF\xBB\xBF" "A");
    EXPECT_EQ(Step(*cvt, "B").out, "B");
    // Writing does not validate.
    auto plain = Find(1, 1);
    EXPECT_EQ(Step(*plain, "\xC3\x28").out, "\xC3\x28");
}

} // namespace
