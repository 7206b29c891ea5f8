#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "cvthelp.h"
#include "i18n/charcvt.h"
#include "i18n/charset.h"
#include "i18n/charstep.h"
#include "support/debug.h"
#include "support/strbuf.h"

namespace {

enum { SJ = CharSetApi::SHIFTJIS, EJ = CharSetApi::EUCJP, K = CharSetApi::CP949,
       GB = CharSetApi::CP936, B5 = CharSetApi::CP950, U8 = CharSetApi::UTF8 };

struct Case {
    int charset;
    unsigned uni;           // one character
    std::string code;       // its bytes in the code page
    bool roundTrip;         // decodes back to uni
};

// Both directions of single characters, the user-defined formulas included.
TEST(CjkCvt, CharactersBothWays)
{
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

struct Bad {
    int from, to;
    std::string in;
    int error;
    size_t consumed;
};

TEST(CjkCvt, ErrorsStopAtTheCharacter)
{
    const Bad cases[] = {
        {SJ, U8, "a" + Bytes({0x82}), CharSetCvt::CvtPartial, 1},
        {SJ, U8, "a" + Bytes({0x82, 0x20}), CharSetCvt::CvtNoMapping, 1},
        {SJ, U8, Bytes({0xFA, 0x30}), CharSetCvt::CvtNoMapping, 0},  // no formula for IBM rows
        {SJ, U8, Bytes({0xF0, 0x7F}), CharSetCvt::CvtNoMapping, 0},
        {EJ, U8, Bytes({0x7F, 0x41}), CharSetCvt::CvtNoMapping, 0},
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
    StepResult r = Step(*Find(U8, EJ), text, 3);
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
    std::unique_ptr<char[]> out(cvt->CvtBuffer(many.data(), int(many.size()), &len));
    ASSERT_TRUE(out);
    EXPECT_EQ(len, 1000);
}

TEST(CjkCvt, StreamMarkCountersAndQuestionMarks)
{
    auto cvt = Find(U8, K);
    cvt->ResetStream();
    std::string in = "\xEF\xBB\xBF" "a\n" + Utf8(0xAC00) + "\xEF\xBB\xBF";
    StepResult r = Step(*cvt, in);
    // Only the mark at the start of the stream is dropped.
    EXPECT_EQ(r.error, CharSetCvt::CvtNoMapping);
    EXPECT_EQ(r.out, "a\n" + Bytes({0xB0, 0xA1}));
    EXPECT_EQ(cvt->LineCount(), 2);
    EXPECT_EQ(cvt->CharCount(), 1);

    // An untranslatable character becomes one '?', stepped by the source's
    // own rules.
    int len;
    auto gb = Find(GB, U8);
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
        std::unique_ptr<CharSetCvt> clone(from->Clone()), rev(from->ReverseCvt());
        EXPECT_TRUE(typeid(*clone) == typeid(*from)) << row.charset;
        EXPECT_TRUE(typeid(*rev) == typeid(*to)) << row.charset;
        std::unique_ptr<CharSetCvt> back(to->ReverseCvt());
        EXPECT_TRUE(typeid(*back) == typeid(*from)) << row.charset;
        // A clone keeps its table.
        std::string sample = row.charset == K ? Utf8(0xAC00) : Utf8(0x4E00);
        std::unique_ptr<CharSetCvt> toClone(to->Clone());
        EXPECT_EQ(Step(*toClone, sample).out, Step(*to, sample).out) << row.charset;
        std::unique_ptr<CharStep> s(from->NewCharStep(text));
        EXPECT_TRUE(typeid(*s) == *row.step) << row.charset;
        std::unique_ptr<CharStep> u(to->NewCharStep(text));
        EXPECT_TRUE(typeid(*u) == typeid(CharStepUTF8)) << row.charset;
    }
}

int Steps(CharStep *raw, std::string &text)
{
    std::unique_ptr<CharStep> s(raw);
    return s->CountChars(&text[0] + text.size());
}

TEST(CjkStep, StepsByLeadByte)
{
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
    EXPECT_EQ(Steps(gb->NewCharStep(&two[0]), two), 2);

    char eu[] = {'\x8F', '\xA2', '\0', 'x', '\0'};
    CharStepEUCJP e(eu);
    EXPECT_EQ(e.Next(), eu + 2);
    char sj[] = "\x82";
    CharStepShiftJis s(sj);
    EXPECT_EQ(s.Next(), sj + 1);
    char kr[] = "\xB0\0\xA1";
    CharStepCP949 k(kr);
    EXPECT_EQ(k.Skip(5), kr + 1);
}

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
    V9DebugConfig::SetCurrent(&config);
    Find(U8, SJ)->DumpMapping2(0x3042, 0x82A0);
    Find(SJ, U8)->DumpMapping3(0x82A0, 0x3042, 0xFFFE);
    Find(U8, B5)->DumpMapping3(0x2550, 0xF9F9, 0x2550);
    Find(U8, EJ)->DumpMapping2(0x41, 0x41);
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
