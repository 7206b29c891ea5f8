/*
 * Drives the converters between UTF-8 and Shift-JIS, EUC-JP and code pages 949, 936 and 950, and
 * the steppers that walk text in those sets. Characters go through Step, which makes one Cvt call
 * on a converter from Find and reports the output, the bytes consumed and the error. On failure
 * the source pointer must rest at the start of the offending character, so the consumed count
 * matters as much as the error. Steppers come from a converter, from CharStep::Create or from
 * their own constructors, and must agree with the converters on where characters end. The last
 * tests check Windows paths and the debug dump.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <algorithm>

#include <map>
#include <vector>

#include "cvthelp.h"
#include "files/pathsys.h"
#include "i18n/charcvt.h"
#include "i18n/charset.h"
#include "i18n/charstep.h"
#include "i18n/cvttables.h"
#include "support/debug.h"
#include "support/strbuf.h"

namespace {

enum { SJ = CharSetApi::SHIFTJIS, EJ = CharSetApi::EUCJP, K = CharSetApi::CP949,
       GB = CharSetApi::CP936, B5 = CharSetApi::CP950, U8 = CharSetApi::UTF8 };

// One row drives two steps. Encoding uni must give code, then decoding code must give uni, or some
// other character for a one-way row. Neither step may report an error, even when the mapping is
// one way.
struct Case {
    int charset;
    unsigned uni;           // one character
    std::string code;       // its bytes in the code page
    bool roundTrip;         // decodes back to uni
};

// Both directions of single characters, the user-defined formulas included.
TEST(CjkCvt, CharactersBothWays)
{
    // The rows from U+E000 up to U+E757 follow formulas. Shift-JIS puts 188 characters under each
    // lead byte, with trails 40 to FC without 7F: U+E757 is offset 1879, or 9 * 188 + 187, so lead
    // F0 + 9 = F9 and the last trail, FC. EUC-JP puts 94 in a row: U+E3AB is offset 939, or 9 * 94
    // + 93, giving FE FE, and the next character, offset 940, starts the three-byte block at 8F F5
    // A1.
    const Case cases[] = {
        {SJ, 0x3042, Bytes({0x82, 0xA0}), true},
        {SJ, 0x41, "A", true},
        {SJ, 0x5C, "\\", true},
        {SJ, 0xFF71, Bytes({0xB1}), true},
        {SJ, 0x00A5, "\\", false},       // yen sign, one way
        {SJ, 0x203E, "~", false},
        {SJ, 0xE000, Bytes({0xF0, 0x40}), true},
        {SJ, 0xE03F, Bytes({0xF0, 0x80}), true},  // skips 0x7F
        {SJ, 0xE0BB, Bytes({0xF0, 0xFC}), true},
        {SJ, 0xE0BC, Bytes({0xF1, 0x40}), true},
        {SJ, 0xE757, Bytes({0xF9, 0xFC}), true},
        {SJ, 0x7E8A, Bytes({0xFA, 0x5C}), true},  // IBM row
        {EJ, 0x3042, Bytes({0xA4, 0xA2}), true},
        {EJ, 0x7E, "~", true},
        {EJ, 0xFF61, Bytes({0x8E, 0xA1}), true},
        {EJ, 0x00A1, Bytes({0x8F, 0xA2, 0xC2}), true},
        {EJ, 0x2460, Bytes({0xAD, 0xA1}), true},  // NEC row 13
        {EJ, 0x2170, Bytes({0x8F, 0xF3, 0xF3}), true},  // IBM extension
        {EJ, 0xFF5E, Bytes({0xA1, 0xC1}), true},
        {EJ, 0x301C, Bytes({0xA1, 0xC1}), false},
        {EJ, 0x00A6, Bytes({0x8F, 0xA2, 0xC3}), false},
        {EJ, 0xE000, Bytes({0xF5, 0xA1}), true},
        {EJ, 0xE3AB, Bytes({0xFE, 0xFE}), true},
        {EJ, 0xE3AC, Bytes({0x8F, 0xF5, 0xA1}), true},
        {EJ, 0xE757, Bytes({0x8F, 0xFE, 0xFE}), true},
        {K, 0xAC00, Bytes({0xB0, 0xA1}), true},
        {K, 0xAC02, Bytes({0x81, 0x41}), true},
        {GB, 0x20AC, Bytes({0x80}), true},
        {GB, 0x554A, Bytes({0xB0, 0xA1}), true},
        {B5, 0x4E00, Bytes({0xA4, 0x40}), true},
        {B5, 0x2550, Bytes({0xF9, 0xF9}), true},
        {B5, 0x5341, Bytes({0xA4, 0x51}), true},
    };
    for (const Case &c : cases) {
        auto to = Find(U8, c.charset);
        auto from = Find(c.charset, U8);
        StepResult r = Step(*to, Utf8(c.uni));
        EXPECT_EQ(r.error, 0) << c.charset << " U+" << std::hex << c.uni;
        EXPECT_EQ(r.out, c.code) << c.charset << " U+" << std::hex << c.uni;
        r = Step(*from, c.code);
        EXPECT_EQ(r.error, 0) << c.charset << " U+" << std::hex << c.uni;
        if (c.roundTrip)
            EXPECT_EQ(r.out, Utf8(c.uni)) << c.charset << " U+" << std::hex << c.uni;
        else
            EXPECT_NE(r.out, Utf8(c.uni)) << c.charset << " U+" << std::hex << c.uni;
    }
    // Both codes of a character code page 950 has twice decode.
    EXPECT_EQ(Step(*Find(B5, U8), Bytes({0xA2, 0xA4})).out, Utf8(0x2550));
}

// The encoder sends these characters to single bytes outside the JIS X
// 0201 range; the decoder must read them back as single bytes too.
TEST(CjkCvt, ShiftJisSingleBytesOutsideKatakanaRoundTrip)
{
    const struct {
        unsigned uni;
        int byte;
    } singles[] = {{0x0080, 0x80}, {0xF8F0, 0xA0}, {0xF8F1, 0xFD}, {0xF8F2, 0xFE}, {0xF8F3, 0xFF}};
    auto to = Find(U8, SJ);
    auto from = Find(SJ, U8);
    for (const auto &c : singles) {
        // The A that follows is 0x41, a valid trail byte. A decoder that took the byte before it
        // for a lead would swallow the A, and the output would differ from text.
        std::string text = Utf8(c.uni) + "A";
        StepResult r = Step(*to, text);
        ASSERT_EQ(r.error, 0) << std::hex << c.uni;
        EXPECT_EQ(r.out, Bytes({c.byte, 'A'})) << std::hex << c.uni;
        r = Step(*from, Bytes({c.byte, 'A'}));
        EXPECT_EQ(r.error, 0) << std::hex << c.uni;
        EXPECT_EQ(r.out, text) << std::hex << c.uni;
        // At the very end of the input they are whole characters as well.
        r = Step(*from, Bytes({c.byte}));
        EXPECT_EQ(r.error, 0) << std::hex << c.uni;
        EXPECT_EQ(r.consumed, 1u) << std::hex << c.uni;
    }
    std::string steps = Bytes({0x80, 'A', 0xA0, 'B', 0xFD, 'C', 0xFF, 0x5C});
    // The stepper must class these bytes as the decoder does. All eight count as single
    // characters, so none of 80, A0, FD and FF may absorb the letter or backslash after it.
    std::unique_ptr<CharStep> s(from->NewCharStep(&steps[0]));
    EXPECT_EQ(s->CountChars(&steps[0] + steps.size()), 8);
}

// The bytes of a table code as the converters read and write them.
std::string CodeBytes(int charset, unsigned code)
{
    // EUC-JP table codes are packed into 16 bits. Below 0x80 the code is the byte itself, and up
    // to 0xFF it is the second byte of an 8E pair. Up to 0x7E7E it is a three-byte character
    // without its 8F and with both high bits cleared, so 0x2242 becomes 8F A2 C2. Larger codes are
    // the two bytes as they stand and fall through to the end.
    if (charset == EJ) {
        if (code < 0x80)
            return Bytes({int(code)});
        if (code < 0x100)
            return Bytes({0x8E, int(code)});
        if (code <= 0x7E7E)
            return Bytes({0x8F, int(code >> 8) | 0x80, int(code & 0xFF) | 0x80});
    }
    if (code < 0x100)
        return Bytes({int(code)});
    return Bytes({int(code >> 8), int(code & 0xFF)});
}

// Lower is preferred when a character has several codes.
int Rank(int charset, unsigned code)
{
    // Ranks the duplicate codes so that the test can predict the encoder's choice. In Shift-JIS
    // the ordinary rows beat lead 87, which beats FA to FC, which beat ED and EE. In EUC-JP a
    // two-byte code beats a three-byte one, and lead AD comes between them. The other sets have no
    // ranking: code page 950 uses an explicit list instead.
    unsigned lead = code >> 8;
    if (charset == SJ)
        return lead == 0x87 ? 1 : lead >= 0xFA && lead <= 0xFC ? 2 : lead == 0xED || lead == 0xEE ? 3 : 0;
    if (charset == EJ)
        return code >= 0x2121 && code <= 0x7E7E ? 2 : lead == 0xAD ? 1 : 0;
    return 0;
}

// Through the converters: every code decodes to its character and
// encodes back to the character's preferred code; every character encodes
// to a code that decodes back, except the one-way mappings.
TEST(CjkCvt, EveryPairRoundTripsThroughTheConverters)
{
    // The code the encoder must choose for each character that code page 950 holds twice. U+2550,
    // for example, decodes from both A2A4 and F9F9 but has to encode as F9F9.
    const std::map<unsigned, unsigned> cp950Twice = {
        {0x2550, 0xF9F9}, {0x255E, 0xF9E9}, {0x2561, 0xF9EB}, {0x256A, 0xF9EA},
        {0x256D, 0xF9FA}, {0x256E, 0xF9FB}, {0x256F, 0xF9FD}, {0x2570, 0xF9FC},
        {0x5341, 0xA451}, {0x5345, 0xA4CA},
    };
    // One code page with its decode table, keyed by code, its encode table, keyed by character,
    // and their lengths.
    struct Page {
        int charset;
        const CharPair *dec, *enc;
        int decCount, encCount;
        // Characters the encoder accepts although their code decodes to a different character.
        // Shift-JIS writes U+00A5 as 5C, for instance, which reads back as a backslash.
        std::vector<unsigned> oneWay;
    } pages[] = {
        {SJ, ShiftJisToUnicode, UnicodeToShiftJis, ShiftJisDecodeCount, ShiftJisEncodeCount,
         {0x00A2, 0x00A3, 0x00A5, 0x00AC, 0x2016, 0x203E, 0x2212, 0x301C}},
        {EJ, EucJpToUnicode, UnicodeToEucJp, EucJpDecodeCount, EucJpEncodeCount,
         {0x00A2, 0x00A3, 0x00A5, 0x00A6, 0x00AC, 0x2016, 0x203E, 0x2212, 0x301C}},
        {K, Cp949ToUnicode, UnicodeToCp949, Cp949DecodeCount, Cp949EncodeCount, {}},
        {GB, Cp936ToUnicode, UnicodeToCp936, Cp936DecodeCount, Cp936EncodeCount, {}},
        {B5, Cp950ToUnicode, UnicodeToCp950, Cp950DecodeCount, Cp950EncodeCount, {}},
    };
    for (const Page &p : pages) {
        SCOPED_TRACE(p.charset);
        auto to = Find(U8, p.charset);
        auto from = Find(p.charset, U8);
        // Filled in a first pass over the whole decode table, because a better code for a
        // character may come after a worse one. The checks below can start only when it is
        // complete.
        std::map<unsigned, unsigned> preferred;
        for (int k = 0; k < p.decCount; k++) {
            unsigned code = p.dec[k].key, u = p.dec[k].value;
            auto it = preferred.find(u);
            if (it == preferred.end()) {
                preferred[u] = code;
                continue;
            }
            // Only the listed characters of code page 950 have two codes
            // there; cp949 and cp936 have none.
            ASSERT_TRUE(p.charset == SJ || p.charset == EJ || cp950Twice.count(u))
                << std::hex << u;
            // The listed code replaces whichever was seen first, so the table order does not
            // matter here. For the Japanese sets only a strictly lower rank replaces the entry, so
            // among equals the earlier one stays.
            if (p.charset == B5)
                it->second = cp950Twice.at(u);
            else if (Rank(p.charset, code) < Rank(p.charset, it->second))
                it->second = code;
        }
        // Shared by both loops and reset for each page. It stops the page after five mismatches,
        // since a broken table would otherwise report thousands.
        int failures = 0;
        for (int k = 0; k < p.decCount && failures < 5; k++) {
            unsigned code = p.dec[k].key, u = p.dec[k].value;
            std::string bytes = CodeBytes(p.charset, code);
            // Sixteen bytes are ample for one character and spare the default 4096-byte buffer for
            // each pair.
            StepResult r = Step(*from, bytes, 16);
            // Comparing the consumed count with the code's length catches a decoder that gives the
            // right character but leaves a trail byte behind.
            bool ok = r.error == 0 && r.consumed == bytes.size() && r.out == Utf8(u);
            r = Step(*to, Utf8(u), 16);
            // The code expected here is the preferred one, not the one just decoded, because a
            // duplicate code decodes to u but is not what the encoder writes. The first pass gave
            // every u of this table an entry.
            ok = ok && r.error == 0 && r.out == CodeBytes(p.charset, preferred[u]);
            EXPECT_TRUE(ok) << std::hex << "code " << code << " U+" << u;
            failures += !ok;
        }
        for (int k = 0; k < p.encCount && failures < 5; k++) {
            unsigned u = p.enc[k].key, code = p.enc[k].value;
            std::string bytes = CodeBytes(p.charset, code);
            StepResult r = Step(*to, Utf8(u), 16);
            bool ok = r.error == 0 && r.out == bytes;
            bool oneWay = std::find(p.oneWay.begin(), p.oneWay.end(), u) != p.oneWay.end();
            r = Step(*from, bytes, 16);
            // The list has to be exact in both directions. An unlisted character must come back
            // unchanged, and a listed one must come back as something else, so adding a character
            // to the list needlessly fails too.
            ok = ok && r.error == 0 && (r.out == Utf8(u)) != oneWay;
            EXPECT_TRUE(ok) << std::hex << "U+" << u << " code " << code;
            failures += !ok;
        }
    }
}

// One failing input. consumed is the number of bytes before the offending character, which is
// where the source pointer must stay.
struct Bad {
    int from, to;
    std::string in;
    int error;
    size_t consumed;
};

TEST(CjkCvt, ErrorsStopAtTheCharacter)
{
    // A sequence that is merely cut off at the end of the input is CvtPartial, because more bytes
    // could complete it. One that can never be valid or has no counterpart is CvtNoMapping. So a
    // followed by 82 is partial while a followed by 82 20 has no mapping, and both consume just
    // the a.
    const Bad cases[] = {
        {SJ, U8, "a" + Bytes({0x82}), CharSetCvt::CvtPartial, 1},
        {SJ, U8, "a" + Bytes({0x82, 0x20}), CharSetCvt::CvtNoMapping, 1},
        {SJ, U8, Bytes({0xFA, 0x30}), CharSetCvt::CvtNoMapping, 0},  // no formula for IBM rows
        {SJ, U8, Bytes({0xF0, 0x7F}), CharSetCvt::CvtNoMapping, 0},
        {EJ, U8, Bytes({0x7F, 0x41}), CharSetCvt::CvtNoMapping, 0},
        {EJ, U8, "a" + Bytes({0x7F}), CharSetCvt::CvtNoMapping, 1},  // never a lead byte
        {EJ, U8, Bytes({0xA0, 0xA1}), CharSetCvt::CvtNoMapping, 0},
        {EJ, U8, "a" + Bytes({0xA4}), CharSetCvt::CvtPartial, 1},
        {EJ, U8, "x" + Bytes({0x8F, 0xA2}), CharSetCvt::CvtPartial, 1},
        {EJ, U8, Bytes({0x8E}), CharSetCvt::CvtPartial, 0},
        {EJ, U8, Bytes({0x8F, 0x22, 0x42}), CharSetCvt::CvtNoMapping, 0},  // high bits missing
        {K, U8, Bytes({0xC9, 0x41}), CharSetCvt::CvtNoMapping, 0},  // C9 is no lead byte
        {K, U8, "ab" + Bytes({0xB0}), CharSetCvt::CvtPartial, 2},
        {B5, U8, Bytes({0xC6, 0xA1}), CharSetCvt::CvtNoMapping, 0},  // user-defined row
        {U8, SJ, "a" + Utf8(0x0100), CharSetCvt::CvtNoMapping, 1},
        {U8, SJ, "a\xE3\x81", CharSetCvt::CvtPartial, 1},
        {U8, SJ, Utf8(0x1F600), CharSetCvt::CvtNoMapping, 0},
        {U8, SJ, "\xC0\xAF", CharSetCvt::CvtNoMapping, 0},       // overlong '/'
        {U8, EJ, "\xE0\x80\xAF", CharSetCvt::CvtNoMapping, 0},   // overlong '/'
        {U8, GB, "\xC3\x28", CharSetCvt::CvtNoMapping, 0},       // broken sequence
        {U8, EJ, "\x7F", CharSetCvt::CvtNoMapping, 0},
        {U8, K, Utf8(0xE000), CharSetCvt::CvtNoMapping, 0},
    };
    for (const Bad &c : cases) {
        StepResult r = Step(*Find(c.from, c.to), c.in);
        EXPECT_EQ(r.error, c.error) << c.from << "->" << c.to << " " << r.consumed;
        EXPECT_EQ(r.consumed, c.consumed) << c.from << "->" << c.to;
    }
}

TEST(CjkCvt, FullOutputLeavesTheCharacterWhole)
{
    std::string text = "a" + Utf8(0xE3AC);  // three bytes in EUC-JP
    // The a uses one of three bytes of room, and the two that are left cannot hold 8F F5 A1.
    // Nothing of the character is written and its source bytes stay unread, so a caller can go on
    // with a fresh buffer.
    StepResult r = Step(*Find(U8, EJ), text, 3);
    // Full output reports the same code as cut input, so a caller has to look at the pointers to
    // tell the two apart.
    EXPECT_EQ(r.error, CharSetCvt::CvtPartial);
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_EQ(r.out, "a");
    r = Step(*Find(B5, U8), "a" + Bytes({0xA4, 0x40}), 3);
    EXPECT_EQ(r.error, CharSetCvt::CvtPartial);
    EXPECT_EQ(r.consumed, 1u);

    // Whole buffers grow as needed.
    std::string many;
    for (int i = 0; i < 500; i++)
        many += Utf8(0x3042);
    auto cvt = Find(U8, SJ);
    int len = 0;
    // The caller owns the array that CvtBuffer returns, hence the unique_ptr. Its 500 characters
    // shrink from three bytes each to two, which gives 1000.
    std::unique_ptr<char[]> out(cvt->CvtBuffer(many.data(), int(many.size()), &len));
    ASSERT_TRUE(out);
    EXPECT_EQ(len, 1000);
}

TEST(CjkCvt, StreamMarkCountersAndQuestionMarks)
{
    auto cvt = Find(U8, K);
    // Puts the converter at the start of a stream, the one place where the mark EF BB BF is
    // skipped. The same bytes at the end of this input fail instead.
    cvt->ResetStream();
    std::string in = "\xEF\xBB\xBF" "a\n" + Utf8(0xAC00) + "\xEF\xBB\xBF";
    StepResult r = Step(*cvt, in);
    // Only the mark at the start of the stream is dropped.
    EXPECT_EQ(r.error, CharSetCvt::CvtNoMapping);
    EXPECT_EQ(r.out, "a\n" + Bytes({0xB0, 0xA1}));
    // The line count starts at 1 and the newline makes it 2. The character count restarts there,
    // so only U+AC00 is in it, neither the a nor the rejected mark.
    EXPECT_EQ(cvt->LineCount(), 2);
    EXPECT_EQ(cvt->CharCount(), 1);

    // An untranslatable character becomes one '?', stepped by the source's
    // own rules.
    int len;
    auto gb = Find(GB, U8);
    // FE takes the 30 after it along, although the pair has no mapping. Stepping one byte after
    // the failure would leave the 0 in the output as a?0b.
    char *q = gb->FastCvtQues(("a" + Bytes({0xFE, 0x30}) + "b").c_str(), 4, &len);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q, len), "a?b");
    auto sj = Find(SJ, U8);
    q = sj->FastCvtQues(("a" + Bytes({0x82, 0x20}) + "b").c_str(), 4, &len);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q, len), "a?b");
}

TEST(CjkCvt, CloneReverseAndSteppers)
{
    struct Row {
        int charset;
        // A pointer, because type_info objects cannot be copied.
        const std::type_info *step;
    } rows[] = {
        {SJ, &typeid(CharStepShiftJis)}, {EJ, &typeid(CharStepEUCJP)},
        {K, &typeid(CharStepCP949)},     {GB, &typeid(CharStepCN)},
        {B5, &typeid(CharStepCN)},
    };
    char text[] = "x";
    for (const Row &row : rows) {
        auto to = Find(U8, row.charset);
        auto from = Find(row.charset, U8);
        // Clone and ReverseCvt hand back new objects that the caller must delete.
        std::unique_ptr<CharSetCvt> clone(from->Clone()), rev(from->ReverseCvt());
        EXPECT_TRUE(TypeOf(*clone) == TypeOf(*from)) << row.charset;
        EXPECT_TRUE(TypeOf(*rev) == TypeOf(*to)) << row.charset;
        std::unique_ptr<CharSetCvt> back(to->ReverseCvt());
        EXPECT_TRUE(TypeOf(*back) == TypeOf(*from)) << row.charset;
        // A clone keeps its table.
        std::string sample = row.charset == K ? Utf8(0xAC00) : Utf8(0x4E00);
        std::unique_ptr<CharSetCvt> toClone(to->Clone());
        EXPECT_EQ(Step(*toClone, sample).out, Step(*to, sample).out) << row.charset;
        // A converter's stepper follows its source side: a decoder walks code page bytes and an
        // encoder walks UTF-8. Code pages 936 and 950 share one stepper class.
        std::unique_ptr<CharStep> s(from->NewCharStep(text));
        EXPECT_TRUE(TypeOf(*s) == *row.step) << row.charset;
        std::unique_ptr<CharStep> u(to->NewCharStep(text));
        EXPECT_TRUE(TypeOf(*u) == typeid(CharStepUTF8)) << row.charset;
    }
}

// Takes ownership of raw and deletes it after counting, so a caller may pass a new stepper
// directly but must not use it again.
int Steps(CharStep *raw, std::string &text)
{
    std::unique_ptr<CharStep> s(raw);
    return s->CountChars(&text[0] + text.size());
}

TEST(CjkStep, StepsByLeadByte)
{
    // The cp949 row reads as 81 41, C9, 41, FD A1 and FE, five characters: C9 is no lead byte, and
    // FE is a lead whose trail is cut off by the end. The first EUC-JP row has one character each
    // of three, two, two and one bytes.
    struct Case {
        int kind;  // 0 Shift-JIS, 1 EUC-JP, 2 cp949, 3 CN
        std::string text;
        int chars;
    } cases[] = {
        {0, Bytes({0x82, 0xA0, 'a', 0xB1, 0xE0, 0x40}), 4},
        {0, Bytes({0xA0, 0xFD, 0xFE, 0xFF, 0x80}), 5},
        {0, Bytes({0xFA, 0x5C, 0xF0, 0x40}), 2},  // IBM and user-defined rows
        {1, Bytes({0x8F, 0xA2, 0xC2, 0x8E, 0xA1, 0xA4, 0xA2, 'z'}), 4},
        {1, Bytes({0x7F, 0xFF, 0xA0}), 3},
        {2, Bytes({0x81, 0x41, 0xC9, 0x41, 0xFD, 0xA1, 0xFE}), 5},
        {3, Bytes({0x81, 0x40, 0xFE, 0xA1, 0x80, 0xFF}), 4},
    };
    for (Case &c : cases) {
        char *p = &c.text[0];
        // The casts give the branches a common type, since pointers to different derived classes
        // do not convert to each other.
        CharStep *s = c.kind == 0   ? static_cast<CharStep *>(new CharStepShiftJis(p))
                      : c.kind == 1 ? static_cast<CharStep *>(new CharStepEUCJP(p))
                      : c.kind == 2 ? static_cast<CharStep *>(new CharStepCP949(p))
                                    : static_cast<CharStep *>(new CharStepCN(p));
        EXPECT_EQ(Steps(s, c.text), c.chars) << c.kind;
    }
}

TEST(CjkStep, CreateAndNul)
{
    std::string two = Bytes({0xB0, 0xA1, 0xB0, 0xA1});
    EXPECT_EQ(Steps(CharStep::Create(&two[0], SJ), two), 4);  // B0 is half-width katakana
    EXPECT_EQ(Steps(CharStep::Create(&two[0], EJ), two), 2);
    EXPECT_EQ(Steps(CharStep::Create(&two[0], K), two), 2);
    EXPECT_EQ(Steps(CharStep::Create(&two[0], GB), two), 4);  // plain stepper
    EXPECT_EQ(Steps(CharStep::Create(&two[0], B5), two), 4);
    std::unique_ptr<CharSetCvt> gb(CharSetCvt::FindCvt(GB, U8));
    // The bytes that Create's stepper counted as four characters are two here. Code that needs to
    // walk code page 936 or 950 by character must therefore get its stepper from a converter.
    EXPECT_EQ(Steps(gb->NewCharStep(&two[0]), two), 2);

    char eu[] = {'\x8F', '\xA2', '\0', 'x', '\0'};
    CharStepEUCJP e(eu);
    EXPECT_EQ(e.Next(), eu + 2);
    char sj[] = "\x82";
    CharStepShiftJis s(sj);
    EXPECT_EQ(s.Next(), sj + 1);
    // The A1 after the NUL would be a valid trail, yet Skip must stop on the NUL whatever count is
    // left.
    char kr[] = "\xB0\0\xA1";
    CharStepCP949 k(kr);
    EXPECT_EQ(k.Skip(5), kr + 1);
}

// Positions after each step, the text ending with its NUL: a character cut
// by the end of the text stops on the NUL, never past it.
TEST(CjkStep, SequencesCutByTheEndOfTheText)
{
    // With 82 A0 82 the first step covers the pair and stops at 2. The second lead finds the NUL
    // where its trail should be and stops at 3.
    struct Case {
        int charset;
        std::string text;          // without the terminating NUL
        std::vector<int> stops;    // offsets after each Next
    } cases[] = {
        {SJ, Bytes({0x82, 0xA0, 0x82}), {2, 3}},
        {SJ, Bytes({'a', 0xFC}), {1, 2}},
        {SJ, Bytes({0xFD, 0xE0}), {1, 2}},
        {EJ, Bytes({0x8F, 0xA2}), {2}},
        {EJ, Bytes({0x8F}), {1}},
        {EJ, Bytes({0x8E, 0xA1, 0xA4}), {2, 3}},
        {K, Bytes({0xB0, 0xA1, 0xC9, 0xB0}), {2, 3, 4}},
        {U8, "a\xE3\x81", {1, 3}},
        {U8, "\xF0\x9F\x98", {3}},
    };
    for (Case &c : cases) {
        std::string text = c.text;
        char *p = &text[0];  // text[size()] is the NUL
        std::unique_ptr<CharStep> s(CharStep::Create(p, c.charset));
        for (size_t i = 0; i < c.stops.size(); i++)
            EXPECT_EQ(s->Next() - p, c.stops[i]) << c.charset << " step " << i;
    }
    // GB and Big5 through their converters' steppers.
    std::string cn = Bytes({0xB0, 0xA1, 0xB0});
    std::unique_ptr<CharSetCvt> gb(CharSetCvt::FindCvt(GB, U8));
    std::unique_ptr<CharStep> s(gb->NewCharStep(&cn[0]));
    EXPECT_EQ(s->Next() - &cn[0], 2);
    EXPECT_EQ(s->Next() - &cn[0], 3);

    // An end inside a character counts the character whole.
    std::string sj = Bytes({0x82, 0xA0, 0x82, 0xA0});
    std::unique_ptr<CharStep> t(CharStep::Create(&sj[0], SJ));
    // The end pointer lies between the two bytes of the second character. That character is still
    // stepped over whole, so the stepper finishes at offset 4, one past the end it was given, and
    // callers must not expect Ptr to equal their end.
    EXPECT_EQ(t->CountChars(&sj[0] + 3), 2);
    EXPECT_EQ(t->Ptr(), &sj[0] + 4);
}

// A Shift-JIS trail byte 0x5C is a backslash only for a path code that
// steps bytes: with the stepper it stays inside its character.
TEST(CjkStep, ShiftJisTrailBackslashInWindowsPaths)
{
    const std::string hyo = Bytes({0x95, 0x5C});  // one kanji, trail 0x5C
    const std::string path = "C:\\ws\\" + hyo;

    PathNT sjis;
    sjis.SetCharSet(SJ);
    sjis.Set(path.c_str());
    StrBuf canon;
    // Removes the root and turns separators into slashes. The 5C inside the kanji has to survive
    // as it is.
    EXPECT_EQ(sjis.ToCanonical(StrPtr("C:\\ws"), canon), 1);
    EXPECT_EQ(std::string(canon.Text()), "/" + hyo);
    StrBuf last;
    // Cuts off the last component and returns it in last. Splitting at the trail byte would cut
    // the kanji in half.
    EXPECT_EQ(sjis.ToParent(&last), 1);
    EXPECT_EQ(std::string(last.Text()), hyo);
    EXPECT_STREQ(sjis.Text(), "C:\\ws");

    // Byte by byte the trail reads as a separator.
    PathNT bytes;
    // Set 0 steps single bytes, so the 5C is converted to a slash like any other separator.
    bytes.SetCharSet(0);
    bytes.Set(path.c_str());
    canon.Clear();
    EXPECT_EQ(bytes.ToCanonical(StrPtr("C:\\ws"), canon), 1);
    EXPECT_EQ(std::string(canon.Text()), "/" + Bytes({0x95, '/'}));
}

// Debug callback that appends each piece to the string passed as context. It adds no line ends, so
// those in the expected text come from the dump itself.
void Collect(void *context, StrBuf *line)
{
    static_cast<std::string *>(context)->append(line->Text(), line->Length());
}

TEST(CjkCvt, DumpMappingLines)
{
    std::string lines;
    V9DebugConfig config;
    config.callback = Collect;
    config.context = &lines;
    // The configuration is installed by address and lives on this stack, as does the string it
    // writes to. It has to be removed again before the test returns.
    V9DebugConfig::SetCurrent(&config);
    Find(U8, SJ)->DumpMapping2(0x3042, 0x82A0);
    // The third value is what the target code maps back to, and FFFE prints as unknown.
    Find(SJ, U8)->DumpMapping3(0x82A0, 0x3042, 0xFFFE);
    Find(U8, B5)->DumpMapping3(0x2550, 0xF9F9, 0x2550);
    Find(U8, EJ)->DumpMapping2(0x41, 0x41);
    // EUC-JP table codes are expanded to their real bytes for printing, A1 to 8ea1 and 2242 to
    // 8fa2c2, and padded to six columns so that one-, two- and three-byte codes line up.
    Find(U8, EJ)->DumpMapping3(0xFF61, 0xA1, 0xFF61);
    Find(EJ, U8)->DumpMapping2(0x2242, 0xA1);
    Find(EJ, U8)->DumpMapping3(0x2242, 0xA1, 0xA4A2);
    Find(EJ, U8)->DumpMapping3(0xA4A2, 0x3042, 0xFFFE);
    V9DebugConfig::SetCurrent(nullptr);
    EXPECT_EQ(lines,
              "U+3042 -> 82a0\n"
              "82a0 -> U+3042 -> unknown\n"
              "U+2550 -> f9f9 -> U+2550\n"
              "U+0041 ->     41\n"
              "U+ff61 ->   8ea1 -> U+ff61\n"
              "8fa2c2 -> U+00a1\n"
              "8fa2c2 -> U+00a1 ->   a4a2\n"
              "  a4a2 -> U+3042 -> unknown\n");
}

} // namespace
