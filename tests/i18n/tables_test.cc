#include "i18n/cvttables.h"

#include <gtest/gtest.h>

namespace {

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
    ASSERT_EQ(int(SimpleCharSetTableCount), 15);
    for (int i = 0; i < SimpleCharSetTableCount; i++) {
        const SimpleCharSetTable &t = SimpleCharSetTables[i];
        EXPECT_EQ(t.charset, pages[i].charset) << i;
        EXPECT_EQ(t.firstByte, pages[i].first) << i;
        EXPECT_EQ(t.count, pages[i].pairs) << i;
        int mapped = 0;
        for (int b = t.firstByte; b <= 0xFF; b++) {
            unsigned u = t.decode[b - t.firstByte];
            if (u == 0xFFFD)
                continue;
            mapped++;
            EXPECT_GE(u, 0x80u) << t.charset;
            EXPECT_EQ(FindPair(t.pairs, t.count, u, 0xFFFD), unsigned(b)) << t.charset;
        }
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
    EXPECT_EQ(FindPair(t, 3, 0, 7), 7u);
    EXPECT_EQ(FindPair(t, 3, 6, 7), 7u);
    EXPECT_EQ(FindPair(t, 3, 10, 7), 7u);
    EXPECT_EQ(FindPair(t, 0, 1, 7), 7u);
}

} // namespace
