/*
 * Fills string arrays and checks sorting, binary search, removal, copying and growth. StrArray
 * owns its texts, and its searches rely on an earlier Sort and on that sort's case flag;
 * StrPtrArray holds only views into text kept by the caller.
 */
#include "support/strarray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Texts(const StrArray &a) {
    std::vector<std::string> out;
    for (int i = 0; i < a.Count(); ++i) out.push_back(a.Get(i)->Text());
    return out;
}

void Fill(StrArray &a, std::initializer_list<const char *> texts) {
    for (const char *t : texts) a.Put()->Set(t);
}

TEST(StrArrayTest, SortByCaseFlag) {
    StrArray a;
    Fill(a, {"b", "a", "B", "C"});
    a.Sort(0);
    std::vector<std::string> folded = Texts(a);
    // Only the ends are checked, because "b" and "B" are equal when case is folded and may come in
    // either order.
    EXPECT_EQ(folded[0], "a");
    EXPECT_EQ(folded[3], "C");
    a.Sort(1);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"B", "C", "a", "b"}));
}

TEST(StrArrayTest, SearchAndFind) {
    StrArray empty;
    EXPECT_EQ(empty.Search(StrPtr("x")), 0);
    EXPECT_EQ(empty.Find(StrPtr("x")), -1);

    StrArray a;
    Fill(a, {"delta", "alpha", "charlie", "bravo", "bravo", "Bravo"});
    a.Sort(1);  // Bravo alpha bravo bravo charlie delta
    struct Case {
        const char *key;
        // search is the first position whose text isn't below the key, find the same or -1 without
        // an exact match. "b" belongs between alpha and bravo, so it gives 2 and -1.
        int search, find;
    } cases[] = {
        {"Bravo", 0, 0}, {"bravo", 2, 2}, {"zulu", 6, -1},
        {"A", 0, -1},    {"b", 2, -1},    {"delta", 5, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(a.Search(StrPtr(c.key)), c.search) << c.key;
        EXPECT_EQ(a.Find(StrPtr(c.key)), c.find) << c.key;
    }
    a.Sort(0);  // case-folded: BRAVO equals every bravo
    EXPECT_EQ(a.Search(StrPtr("BRAVO")), 1);
    ASSERT_NE(a.FindEntry(StrPtr("CHARLIE")), nullptr);
    EXPECT_STREQ(a.FindEntry(StrPtr("CHARLIE"))->Text(), "charlie");
    EXPECT_EQ(a.FindEntry(StrPtr("echo")), nullptr);
}

TEST(StrArrayTest, RemoveClearAndCopy) {
    StrArray a;
    Fill(a, {"one", "two", "three"});
    // Indexes outside 0 to Count() - 1 are ignored, so only "two" goes.
    a.Remove(-1);
    a.Remove(3);
    a.Remove(1);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(a.Get(2), nullptr);

    StrArray b;
    Fill(b, {"zero"});
    b.CopyFrom(a);
    EXPECT_EQ(Texts(b), (std::vector<std::string>{"zero", "one", "three"}));
    EXPECT_NE(b.Get(1)->Text(), a.Get(0)->Text());
    // Copying an array onto itself appends the three original entries once; the growing count must
    // not extend the loop.
    b.CopyFrom(b);
    EXPECT_EQ(b.Count(), 6);
    b.Clear();
    EXPECT_EQ(b.Count(), 0);
    b.Put()->Set("again");
    EXPECT_EQ(Texts(b), (std::vector<std::string>{"again"}));
}

TEST(StrPtrArrayTest, PutGrowsAndKeepsViews) {
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back("t" + std::to_string(i));
    StrPtrArray a;
    EXPECT_EQ(a.Get(0), nullptr);
    // The texts are complete before views are taken, since growth of the vector could move short
    // strings and leave the views dangling.
    for (const std::string &t : texts) ASSERT_TRUE(a.Put(StrPtr(t.data(), (int)t.size()), nullptr));
    EXPECT_EQ(a.Count(), 200);
    // The sizes fit one and a half times the old capacity plus 75, rounded down: 0 gives 75, 75
    // gives 187, 187 gives 355.
    EXPECT_EQ(a.Capacity(), 355);  // 75, 187, 355
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(a.Get(i)->Text(), texts[i].data());
        EXPECT_EQ(a.Get(i)->Length(), (int)texts[i].size());
    }
    EXPECT_EQ(a.Get(200), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);
    // A request below the present capacity succeeds and doesn't shrink the array.
    EXPECT_TRUE(a.Reserve(10, nullptr));
    EXPECT_EQ(a.Capacity(), 355);
}

}  // namespace
