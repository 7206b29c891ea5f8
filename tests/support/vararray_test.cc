/*
 * Checks a growable array of untyped pointers and a derived kind that can sort, drop duplicates
 * and merge through virtual Compare and Destroy. Small integers are stored in the slots
 * themselves, so contents can be compared as plain vectors and each destroyed element leaves a
 * record. Growth is tested against exact capacities, sorting against std::sort. Uniq and Merge
 * work on arrays already in order, so the tests sort or fill them that way first.
 */
#include "support/vararray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <new>
#include <random>
#include <vector>

#include "support/debug.h"
#include "support/strbuf.h"
#include "support/tunable.h"

namespace {

// Elements are ints stored in the slots; Destroy records what it was given.
class IntArray : public VVarArray {
public:
    // Compares instead of subtracting, since a difference of two ints can overflow.
    int Compare(const void *a, const void *b) const override {
        int x = Value(a), y = Value(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    void Destroy(void *e) const override { destroyed.push_back(Value(e)); }

    // The number becomes the pointer value itself, so nothing is allocated and the slot must never
    // be dereferenced. A stored 0 is a null pointer and still counts as an element.
    void Add(int v) { Put(reinterpret_cast<void *>(static_cast<intptr_t>(v))); }
    std::vector<int> Values() const {
        std::vector<int> out;
        for (int i = 0; i < Count(); ++i) out.push_back(Value(Get(i)));
        return out;
    }
    static int Value(const void *p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

    // Mutable because Destroy is const. Each array keeps its own record, which shows on which side
    // of a merge an element was destroyed.
    mutable std::vector<int> destroyed;
};

// The next capacity is half as much again plus 75, rounded down: 75 gives 112 + 75 = 187, and 187
// gives 280 + 75 = 355. From 1431655765 the sum passes INT_MAX, so growth throws instead of
// wrapping.
TEST(VarArrayTest, GrowthSequenceAndLimits) {
    VarArray a;
    EXPECT_EQ(a.Capacity(), 0);
    EXPECT_EQ(a.Get(0), nullptr);
    int x;
    *a.AddSlot() = &x;
    EXPECT_EQ(a.Capacity(), 75);
    // Puts 75 more elements; the last is the 76th and no longer fits in 75 slots.
    for (int i = 1; i < 76; ++i) a.Put(&x);
    EXPECT_EQ(a.Capacity(), 187);
    EXPECT_EQ(a.Count(), 76);
    // With true the call only enlarges the array: no slot comes back and the count stays at 76,
    // even though there was still room.
    EXPECT_EQ(a.AddSlot(true), nullptr);
    EXPECT_EQ(a.Capacity(), 355);
    EXPECT_EQ(a.Count(), 76);
    EXPECT_TRUE(a.Reserve());
    EXPECT_EQ(a.Capacity(), 607);

    struct Case {
        int capacity;
        int next;  // -1: throws
    } cases[] = {
        {0, 75},          {75, 187},     {187, 355},
        {355, 607},       {607, 985},    {1431655700, 2147483625},
        {1431655765, -1}, {INT_MAX, -1},
    };
    for (const Case &c : cases) {
        if (c.next < 0)
            EXPECT_THROW(VarArray::GrowCapacity(c.capacity), std::bad_array_new_length)
                << c.capacity;
        else
            EXPECT_EQ(VarArray::GrowCapacity(c.capacity), c.next);
    }
    EXPECT_THROW(VarArray bad(-1), std::bad_array_new_length);
}

TEST(VarArrayTest, RemoveExchangeAndNextCapacity) {
    IntArray a;
    for (int i = 0; i < 5; ++i) a.Add(i);
    a.Remove(-1);
    a.Remove(5);
    EXPECT_EQ(a.Exchange(-1, nullptr), nullptr);
    EXPECT_EQ(a.Exchange(5, nullptr), nullptr);
    EXPECT_EQ(a.Values(), (std::vector<int>{0, 1, 2, 3, 4}));
    a.Remove(1);
    EXPECT_EQ(a.Values(), (std::vector<int>{0, 2, 3, 4}));
    // The old element is 0, which is also a null pointer, so the check of the contents below is
    // what proves that the exchange took place.
    EXPECT_EQ(IntArray::Value(a.Exchange(0, reinterpret_cast<void *>(9))), 0);
    EXPECT_EQ(a.Values(), (std::vector<int>{9, 2, 3, 4}));
    // Removing the last element leaves nothing to move down.
    a.Remove(3);
    EXPECT_EQ(a.Values(), (std::vector<int>{9, 2, 3}));

    VarArray v(10);  // capacity 10, count 0
    // The growth rule is applied to the larger of the present capacity and the number asked for:
    // 20 + 10 + 75 = 105.
    EXPECT_EQ(v.NextCapacity(20), 105);
    // 0 means that the free slots are enough.
    EXPECT_EQ(v.NextCapacity(10), 0);
    for (int i = 0; i < 5; ++i) v.Put(nullptr);
    EXPECT_EQ(v.NextCapacity(8), 90);  // covers 8 but not 8 + 5
    // Too large for the growth rule, so the request itself is returned where GrowCapacity would
    // throw.
    EXPECT_EQ(v.NextCapacity(INT_MAX), INT_MAX);
}

TEST(VarArrayTest, RecordsTraceGrowthAndRelease) {
    std::string lines;
    V9DebugConfig config;
    config.context = &lines;
    // Captures nothing and reaches the collected lines through the context pointer.
    config.callback = [](void *ctx, StrBuf *line) {
        static_cast<std::string *>(ctx)->append(line->Text(), line->Length());
    };
    V9DebugConfig *saved = V9DebugConfig::Current();
    // The current configuration is now a local variable, so the saved one must be back in place
    // before this test returns.
    V9DebugConfig::SetCurrent(&config);
    Tunables::SetValue(DT_RECORDS, 4);
    {
        // The inner scope makes the destructor run, and write its line with count and capacity,
        // before the lines are compared.
        VarArray quiet;
        quiet.Put(nullptr);
    }
    EXPECT_EQ(lines, "~VarArray 1/75\n");  // growth is traced only above 4
    lines.clear();
    Tunables::SetValue(DT_RECORDS, 5);
    {
        VarArray loud;
        loud.Put(nullptr);
    }
    Tunables::Unset("records");
    V9DebugConfig::SetCurrent(saved);
    EXPECT_EQ(lines, "VarArray extend 75\n~VarArray 1/75\n");
}

// Builds input shapes that are hard on a quicksort. The organ pipe climbs and then falls: n = 6
// gives 0, 1, 2, 3, 2, 1. The generator is passed by reference so that successive calls get
// different numbers.
std::vector<int> Pattern(int kind, int n, std::mt19937 &rng) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case 0:
                v[i] = i;
                break;  // sorted
            case 1:
                v[i] = n - i;
                break;  // reversed
            case 2:
                v[i] = 7;
                break;  // all equal
            case 3:
                v[i] = static_cast<int>(rng() % 1000);
                break;  // random
            case 4:
                v[i] = static_cast<int>(rng() % 3);
                break;  // few values
            case 5:
                v[i] = i < n / 2 ? i : n - i;
                break;  // organ pipe
            case 6:
                v[i] = i % 17;
                break;  // sawtooth
        }
    }
    return v;
}

TEST(VVarArraySort, MatchesStdSort) {
    // A fixed seed gives the same input on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int n : {0, 1, 2, 6, 7, 8, 40, 41, 100, 1000, 5000}) {
        for (int kind = 0; kind < 7; ++kind) {
            std::vector<int> v = Pattern(kind, n, rng);
            IntArray a;
            for (int x : v) a.Add(x);
            a.Sort();
            std::sort(v.begin(), v.end());
            EXPECT_EQ(a.Values(), v) << "n=" << n << " kind=" << kind;
        }
    }
}

// Everything below the pivot before everything above it, both halves
// reversed: the partition swaps nothing and the insertion-sort shortcut
// gives up after many moves. The range must still end up sorted.
TEST(VVarArraySort, PartitionWithoutSwapsThenLongInsertion) {
    // With half = 3 the input would be 2, 1, 0, 3, 6, 5, 4. The middle element is the median and
    // already in its place.
    for (int half : {500, 1000, 3000}) {
        IntArray a;
        std::vector<int> v;
        for (int i = half - 1; i >= 0; --i) v.push_back(i);
        v.push_back(half);
        for (int i = 2 * half; i > half; --i) v.push_back(i);
        for (int x : v) a.Add(x);
        a.Sort();
        std::sort(v.begin(), v.end());
        EXPECT_EQ(a.Values(), v) << half;
    }
}

TEST(VVarArraySort, SubrangeUniqAndBadRanges) {
    IntArray a;
    for (int x : {9, 5, 3, 3, 1, 0}) a.Add(x);
    // The arguments are a start and a count: four elements from index 1. That is why (4, 5) below
    // runs past the end of six elements.
    a.Sort(1, 4);
    EXPECT_EQ(a.Values(), (std::vector<int>{9, 1, 3, 3, 5, 0}));
    a.Sort(4, 5);   // past the end: ignored
    a.Sort(-1, 3);  // ignored
    EXPECT_EQ(a.Values(), (std::vector<int>{9, 1, 3, 3, 5, 0}));
    a.Sort();
    a.Uniq();
    EXPECT_EQ(a.Values(), (std::vector<int>{0, 1, 3, 5, 9}));
    // Uniq drops the second 3 without calling Destroy, so an owner of real objects has to release
    // duplicates itself.
    EXPECT_TRUE(a.destroyed.empty());
}

// Mode 0 removes the common elements from both arrays, mode 1 keeps only them in the first, and
// mode 2 gathers the union there. Elements left in the second array have no match in the first; in
// mode 2 they move over, so it ends up empty and destroys nothing.
TEST(VVarArrayMerge, ModesTable) {
    struct Case {
        int mode;
        std::vector<int> self, other;  // after
        std::vector<int> destroyedSelf, destroyedOther;
    } cases[] = {
        {0, {1, 4}, {5, 7}, {2, 3}, {2, 3}},
        {1, {2, 3}, {5, 7}, {1, 4}, {2, 3}},
        {2, {1, 2, 3, 4, 5, 7}, {}, {2, 3}, {}},
    };
    for (const Case &c : cases) {
        IntArray a, b;
        for (int x : {1, 2, 3, 4}) a.Add(x);
        for (int x : {2, 3, 5, 7}) b.Add(x);
        int result = a.Merge(c.mode, b);
        // The result is the number of elements still in the other array.
        EXPECT_EQ(result, b.Count());
        EXPECT_EQ(a.Values(), c.self) << c.mode;
        EXPECT_EQ(b.Values(), c.other) << c.mode;
        EXPECT_EQ(a.destroyed, c.destroyedSelf) << c.mode;
        EXPECT_EQ(b.destroyed, c.destroyedOther) << c.mode;
    }
    // Merging into an empty array hands over the elements, leaving the other one empty.
    IntArray empty, b;
    b.Add(1);
    empty.Merge(2, b);
    EXPECT_EQ(empty.Values(), (std::vector<int>{1}));
    EXPECT_EQ(b.Count(), 0);
}

}  // namespace
