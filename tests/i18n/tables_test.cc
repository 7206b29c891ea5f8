/*
 * Compares the conversion and case-folding tables with known sizes and known values, and checks
 * the properties a lookup depends on. Each table is walked for strictly ascending keys, and decode
 * and encode tables are checked against each other through FindPair, whose last argument is the
 * value returned for a missing key. Here 0xFFFD stands for "no mapping" in the character set
 * tables, and 0 for "no folding" in the case tables.
 */
#include "i18n/cvttables.h"

#include <gtest/gtest.h>

namespace {

// The row expected at the same index of SimpleCharSetTables. The count of pairs may be below the
// count of bytes from first to 0xFF: 0xA0 leaves 96 bytes, so the row with 93 has three undefined
// ones.
struct Expected {
    int charset;
    int first;
    int pairs;
};

// Index order is the one the converter factory relies on.
const Expected pages[] = {
    {7, 0x80, 128},  {8, 0x80, 128},  {9, 0xA0, 96},   {10, 0xA0, 96},  {11, 0x80, 128},
    {12, 0x80, 127}, {6, 0x80, 123},  {30, 0x80, 128}, {31, 0x80, 128}, {32, 0x80, 111},
    {34, 0xA0, 93},  {33, 0x80, 128}, {35, 0x80, 123}, {36, 0x80, 128}, {37, 0xA0, 96},
};

TEST(SimpleTables, CountsAndExactInverse)
{
    // An ASSERT, because the loop below indexes the 15 rows of pages with the same i and would run
    // past them if the library had more tables.
    ASSERT_EQ(int(SimpleCharSetTableCount), 15);
    for (int i = 0; i < SimpleCharSetTableCount; i++) {
        const SimpleCharSetTable &t = SimpleCharSetTables[i];
        EXPECT_EQ(t.charset, pages[i].charset) << i;
        EXPECT_EQ(t.firstByte, pages[i].first) << i;
        EXPECT_EQ(t.count, pages[i].pairs) << i;
        int mapped = 0;
        // The decode array starts at firstByte, not at 0. The int counter lets the loop end after
        // 0xFF, where an unsigned char would wrap to 0.
        for (int b = t.firstByte; b <= 0xFF; b++) {
            unsigned u = t.decode[b - t.firstByte];
            if (u == 0xFFFD)
                continue;
            mapped++;
            EXPECT_GE(u, 0x80u) << t.charset;
            // The pairs run the other way, from character to byte, so each mapped byte must come
            // back from its own character. Two bytes sharing a character would fail here.
            EXPECT_EQ(FindPair(t.pairs, t.count, u, 0xFFFD), unsigned(b)) << t.charset;
        }
        // Every mapped byte has found its own pair by now, so equal counts mean that the pairs
        // hold nothing beyond the inverse of decode.
        EXPECT_EQ(mapped, t.count) << t.charset;
        for (int k = 1; k < t.count; k++)
            EXPECT_LT(t.pairs[k - 1].key, t.pairs[k].key) << t.charset;
    }
}

TEST(CaseFoldTables, SortedWithoutAsciiAndSpotValues)
{
    for (int k = 1; k < CaseFoldBmpCount; k++)
        ASSERT_LT(CaseFoldBmp[k - 1].key, CaseFoldBmp[k].key);
    for (int k = 1; k < CaseFoldPlane1Count; k++)
        ASSERT_LT(CaseFoldPlane1[k - 1].key, CaseFoldPlane1[k].key);
    // ASCII is not in the table, so the lookup falls back to 0; a caller has to fold A to Z
    // itself.
    EXPECT_EQ(FindPair(CaseFoldBmp, CaseFoldBmpCount, 'A', 0), 0u);
    struct Spot {
        unsigned from, to;
    } spots[] = {
        {0x00C0, 0x00E0}, {0x00B5, 0x03BC}, {0x0130, 0},  // only a full/Turkic folding
        {0x0391, 0x03B1}, {0x0410, 0x0430}, {0x1E9E, 0x00DF},
        {0x2C00, 0x2C30}, {0xFF21, 0xFF41}, {0x13A0, 0},  // folds only from later characters
        {0xA7AA, 0},                                      // newer than the frozen version
    };
    for (const Spot &s : spots)
        EXPECT_EQ(FindPair(CaseFoldBmp, CaseFoldBmpCount, s.from, 0), s.to) << std::hex << s.from;
    // Keys and values of this table leave out the plane: U+10400 folding to U+10428 is stored as
    // 0x0400 and 0x0428.
    EXPECT_EQ(CaseFoldPlane1[0].key, 0x0400);
    EXPECT_EQ(CaseFoldPlane1[0].value, 0x0428);
    EXPECT_EQ(CaseFoldPlane1[CaseFoldPlane1Count - 1].key, 0x0427);
}

TEST(FindPair, SearchEdges)
{
    const CharPair t[] = {{1, 10}, {5, 50}, {9, 90}};
    EXPECT_EQ(FindPair(t, 3, 1, 0), 10u);
    EXPECT_EQ(FindPair(t, 3, 9, 0), 90u);
    EXPECT_EQ(FindPair(t, 3, 5, 0), 50u);
    // The three misses lie before the first key, between two keys and after the last one.
    EXPECT_EQ(FindPair(t, 3, 0, 7), 7u);
    EXPECT_EQ(FindPair(t, 3, 6, 7), 7u);
    EXPECT_EQ(FindPair(t, 3, 10, 7), 7u);
    // The count decides, not the array: key 1 is in t, but with a count of 0 the default comes
    // back.
    EXPECT_EQ(FindPair(t, 0, 1, 7), 7u);
}

} // namespace

namespace {

// One character set with both directions and the sizes they must have. The dec pointer also serves
// to tell the sets apart in the test below.
struct CjkTable {
    const char *name;
    const CharPair *dec;
    int decCount, wantDec;
    const CharPair *enc;
    int encCount, wantEnc;
};

const CjkTable cjk[] = {
    {"shiftjis", ShiftJisToUnicode, ShiftJisDecodeCount, 7887, UnicodeToShiftJis,
     ShiftJisEncodeCount, 7497},
    // Fewer than tables that fill the user-defined rows: on purpose, see
    // the generator. A change to the EUC-JP content shows here.
    {"eucjp", EucJpToUnicode, EucJpDecodeCount, 13279, UnicodeToEucJp, EucJpEncodeCount, 13277},
    {"cp949", Cp949ToUnicode, Cp949DecodeCount, 17048, UnicodeToCp949, Cp949EncodeCount, 17048},
    {"cp936", Cp936ToUnicode, Cp936DecodeCount, 21792, UnicodeToCp936, Cp936EncodeCount, 21792},
    {"cp950", Cp950ToUnicode, Cp950DecodeCount, 13503, UnicodeToCp950, Cp950EncodeCount, 13493},
};

TEST(CjkTables, CountsSortedAndRoundTrip)
{
    for (const CjkTable &t : cjk) {
        EXPECT_EQ(t.decCount, t.wantDec) << t.name;
        EXPECT_EQ(t.encCount, t.wantEnc) << t.name;
        // Strict order also rules out a duplicate key, which would make the result of a lookup
        // ambiguous.
        for (int k = 1; k < t.decCount; k++)
            ASSERT_LT(t.dec[k - 1].key, t.dec[k].key) << t.name;
        for (int k = 1; k < t.encCount; k++)
            ASSERT_LT(t.enc[k - 1].key, t.enc[k].key) << t.name;
        // Every encoding leads to a code that decodes back, except the
        // one-way mappings; no private-use value is in a table.
        int oneWay = 0;
        for (int k = 0; k < t.encCount; k++) {
            unsigned u = t.enc[k].key;
            // Shift-JIS is exempt from the private-use check; its row is recognized by the decode
            // pointer.
            EXPECT_FALSE(u >= 0xE000 && u <= 0xF8FF && t.dec != ShiftJisToUnicode)
                << t.name << std::hex << u;
            unsigned back = FindPair(t.dec, t.decCount, t.enc[k].value, 0xFFFD);
            ASSERT_NE(back, 0xFFFDu) << t.name << std::hex << u;
            // A one-way mapping encodes to a code that decodes to another character. In Shift-JIS
            // U+00A5 becomes 0x5C, and 0x5C reads back as U+005C.
            if (back != u)
                oneWay++;
        }
        int want = t.dec == ShiftJisToUnicode ? 8 : t.dec == EucJpToUnicode ? 9 : 0;
        EXPECT_EQ(oneWay, want) << t.name;
    }
}

TEST(CjkTables, SpotValues)
{
    // A value of 0xFFFD means that the key must be missing, since that is the default passed to
    // FindPair. Four-digit EUC-JP keys with both high bits clear, such as 0x2243, are JIS X 0212
    // codes, kept apart in this way from JIS X 0208 codes such as 0xA4A2.
    struct Spot {
        const CharPair *table;
        int count;
        unsigned key, value;
    } spots[] = {
        {ShiftJisToUnicode, ShiftJisDecodeCount, 0x82A0, 0x3042},
        {ShiftJisToUnicode, ShiftJisDecodeCount, 0x5C, 0x5C},
        {ShiftJisToUnicode, ShiftJisDecodeCount, 0xB1, 0xFF71},
        {ShiftJisToUnicode, ShiftJisDecodeCount, 0xF040, 0xFFFD},  // user-defined
        {UnicodeToShiftJis, ShiftJisEncodeCount, 0x00A5, 0x5C},
        {UnicodeToShiftJis, ShiftJisEncodeCount, 0x301C, 0x8160},
        {UnicodeToShiftJis, ShiftJisEncodeCount, 0x2252, 0x81E0},  // JIS X 0208 before row 13
        {UnicodeToShiftJis, ShiftJisEncodeCount, 0x2160, 0x8754},  // row 13 before IBM
        {UnicodeToShiftJis, ShiftJisEncodeCount, 0x2170, 0xFA40},  // IBM before NEC-selected
        {UnicodeToShiftJis, ShiftJisEncodeCount, 0x7E8A, 0xFA5C},
        {EucJpToUnicode, EucJpDecodeCount, 0xA4A2, 0x3042},
        {EucJpToUnicode, EucJpDecodeCount, 0xA1, 0xFF61},
        {EucJpToUnicode, EucJpDecodeCount, 0xA1C1, 0xFF5E},
        {EucJpToUnicode, EucJpDecodeCount, 0xA2CC, 0xFFE2},
        {EucJpToUnicode, EucJpDecodeCount, 0xADA1, 0x2460},
        {EucJpToUnicode, EucJpDecodeCount, 0x2243, 0xFFE4},
        {EucJpToUnicode, EucJpDecodeCount, 0x7373, 0x2170},
        {EucJpToUnicode, EucJpDecodeCount, 0x7F, 0xFFFD},
        {UnicodeToEucJp, EucJpEncodeCount, 0x00A1, 0x2242},
        {UnicodeToEucJp, EucJpEncodeCount, 0x00A6, 0x2243},
        {UnicodeToEucJp, EucJpEncodeCount, 0x2116, 0xADE2},
        {Cp949ToUnicode, Cp949DecodeCount, 0xB0A1, 0xAC00},
        {Cp949ToUnicode, Cp949DecodeCount, 0x8141, 0xAC02},
        {Cp936ToUnicode, Cp936DecodeCount, 0x80, 0x20AC},
        {Cp936ToUnicode, Cp936DecodeCount, 0xB0A1, 0x554A},
        {Cp950ToUnicode, Cp950DecodeCount, 0xA440, 0x4E00},
        {Cp950ToUnicode, Cp950DecodeCount, 0xA2A4, 0x2550},
        {Cp950ToUnicode, Cp950DecodeCount, 0xF9F9, 0x2550},
        {Cp950ToUnicode, Cp950DecodeCount, 0xC6A1, 0xFFFD},  // user-defined
    };
    for (const Spot &s : spots)
        EXPECT_EQ(FindPair(s.table, s.count, s.key, 0xFFFD), s.value) << std::hex << s.key;

    // The characters code page 950 encodes twice.
    const unsigned twice[][2] = {
        {0x2550, 0xF9F9}, {0x255E, 0xF9E9}, {0x2561, 0xF9EB}, {0x256A, 0xF9EA},
        {0x256D, 0xF9FA}, {0x256E, 0xF9FB}, {0x256F, 0xF9FD}, {0x2570, 0xF9FC},
        {0x5341, 0xA451}, {0x5345, 0xA4CA},
    };
    // The encode table can hold one code per character: 0xA2A4 and 0xF9F9 both decode to U+2550,
    // which encodes to 0xF9F9. These ten characters are the difference between the 13503 decode
    // and 13493 encode entries.
    for (const auto &p : twice)
        EXPECT_EQ(FindPair(UnicodeToCp950, Cp950EncodeCount, p[0], 0), p[1]) << std::hex << p[0];
}

} // namespace
