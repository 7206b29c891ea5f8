/*
 * Exercises the balanced tree through a subclass that stores heap ints and counts the copies still
 * alive. Long random runs of inserts and removals are compared with a std::set, and after each
 * step the shape of the whole tree is recomputed from its leaves and compared with what the nodes
 * store. Shorter tests build fixed shapes to force rotations, and pin down the modes of Put, the
 * item walks and the cursor.
 */
#include "support/vvartree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "support/strbuf.h"

namespace {

// Items are heap ints; copies and deletions are counted so leaks and
// double frees show up (and ASan sees the rest).
class IntTree : public VVarTree {
public:
    // Clearing has to happen here: once the base destructor runs, the Delete override is gone and
    // the ints could not be freed through it.
    ~IntTree() override { Clear(); }

    int Compare(const void *a, const void *b) const override {
        int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
        // Compares instead of subtracting, as x - y can overflow for ints far apart.
        return x < y ? -1 : x > y ? 1 : 0;
    }
    void *Copy(const void *item) const override {
        ++live;
        return new int(*static_cast<const int *>(item));
    }
    void Delete(void *item) const override {
        --live;
        delete static_cast<int *>(item);
    }
    void Dump(const void *item, StrBuf &out) const override {
        out << *static_cast<const int *>(item);
    }
    bool CanAdd(Error *) const override { return allow; }

    // The address of a parameter is enough, since the tree stores a copy. Mode 0 returns null for
    // a key already present, so false means a duplicate.
    bool Add(int v) { return Put(&v, nullptr, 0) != nullptr; }
    bool Drop(int v) { return Remove(&v); }
    bool Has(int v) const { return Get(&v) != nullptr; }

    std::vector<int> InOrder() const {
        std::vector<int> out;
        for (Node *n = FirstNode(); n; n = NextNode(n)) out.push_back(*static_cast<int *>(n->item));
        return out;
    }

    // Copies made minus copies deleted; mutable because Copy and Delete are const. It equals
    // Count() while the tree owns every copy.
    mutable int live = 0;
    bool allow = true;
};

// Checks links, stored heights and balances, and the AVL bound; returns the height.
int CheckSubtree(const VVarTreeNode *n, const VVarTreeNode *parent, bool &ok) {
    if (!n) return 0;
    if (n->parent != parent) ok = false;
    int l = CheckSubtree(n->left, n, ok), r = CheckSubtree(n->right, n, ok);
    int h = 1 + std::max(l, r);
    // Balance is left height minus right height, so a node with a left child only has height 2 and
    // balance 1.
    if (n->height != h || n->balance != l - r || l - r > 1 || l - r < -1) ok = false;
    return h;
}

bool Balanced(const IntTree &t) {
    bool ok = true;
    CheckSubtree(t.Root(), nullptr, ok);
    return ok;
}

TEST(VVarTreeTest, RandomAgainstStdSet) {
    std::mt19937 rng(2024);
    // The small ranges make duplicates and emptied trees frequent; 1000 lets the tree grow deeper.
    for (int range : {8, 64, 1000}) {
        IntTree t;
        std::set<int> ref;
        for (int step = 0; step < 6000; ++step) {
            int v = static_cast<int>(rng() % range);
            // About two steps in three insert, so the tree fills up while removals still mix in.
            if (rng() % 3) {
                EXPECT_EQ(t.Add(v), ref.insert(v).second);
            } else {
                EXPECT_EQ(t.Drop(v), ref.erase(v) == 1);
            }
            ASSERT_EQ(t.Count(), (int)ref.size());
            ASSERT_TRUE(Balanced(t)) << "range " << range << " step " << step;
        }
        EXPECT_EQ(t.InOrder(), std::vector<int>(ref.begin(), ref.end()));
        EXPECT_EQ(t.CheckOrder(), 0);
        EXPECT_EQ(t.live, t.Count());
        // Drain in random order: removals that cascade rotations up the tree.
        std::vector<int> keys(ref.begin(), ref.end());
        std::shuffle(keys.begin(), keys.end(), rng);
        for (int k : keys) {
            ASSERT_TRUE(t.Drop(k));
            ASSERT_TRUE(Balanced(t));
        }
        EXPECT_EQ(t.Count(), 0);
        EXPECT_EQ(t.Root(), nullptr);
        EXPECT_EQ(t.live, 0);
    }
}

// Removing the shallow side of a minimal (Fibonacci) AVL tree needs a
// rotation at more than one level.
TEST(VVarTreeTest, RemovalRebalancesEveryLevel) {
    IntTree t;
    // Minimal AVL tree of height 5 (12 nodes), left subtrees taller.
    for (int v : {8, 5, 11, 3, 7, 10, 12, 2, 4, 6, 9, 1}) t.Add(v);
    ASSERT_TRUE(Balanced(t));
    ASSERT_EQ(t.Root()->height, 5);
    ASSERT_EQ(*static_cast<int *>(t.Root()->item), 8);
    // Without 12, node 11 has only its left side (10 over 9) and is rotated. That side of the root
    // shrinks from height 3 to 2 against 4 on the left, so the root must rotate too.
    t.Drop(12);
    EXPECT_TRUE(Balanced(t));
    EXPECT_EQ(t.InOrder(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(VVarTreeTest, RotationOnAscendingInsert) {
    IntTree t;
    for (int v : {1, 2, 3}) t.Add(v);
    // Adding 3 leaves node 1 with balance -2; one left rotation puts 2 on top.
    EXPECT_EQ(*static_cast<int *>(t.Root()->item), 2);
    EXPECT_EQ(t.Root()->height, 2);
    EXPECT_EQ(t.Root()->balance, 0);
    EXPECT_EQ(t.Root()->tree, &t);
}

TEST(VVarTreeTest, PutModesAndCanAdd) {
    IntTree t;
    int five = 5, six = 6;
    void *stored = t.Put(&five, nullptr, 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, &five);  // the tree keeps its own copy
    EXPECT_EQ(t.Put(&five, nullptr, 0), nullptr);
    EXPECT_EQ(t.Get(&five), stored);
    // Mode 1 does not add a key that is absent.
    EXPECT_EQ(t.Put(&six, nullptr, 1), nullptr);
    EXPECT_FALSE(t.Has(6));
    // Mode 2 replaces a present key and adds an absent one, as six shows below.
    void *replaced = t.Put(&five, nullptr, 2);
    ASSERT_NE(replaced, nullptr);
    // Replacing an item with itself must not free it first; the same pointer comes back and the
    // live count stays at one.
    EXPECT_EQ(t.Put(replaced, nullptr, 2), replaced);  // the stored object itself
    EXPECT_EQ(t.live, 1);
    EXPECT_EQ(t.Put(&six, nullptr, 2) != nullptr, true);
    EXPECT_EQ(t.Count(), 2);

    t.allow = false;
    int seven = 7;
    // With CanAdd refusing, both new keys and replacements give null and the stored item stays as
    // it was.
    EXPECT_EQ(t.Put(&seven, nullptr, 2), nullptr);
    EXPECT_EQ(t.Put(&five, nullptr, 2), nullptr);
    EXPECT_EQ(t.Put(&five, nullptr, 1), nullptr);
    EXPECT_EQ(t.Count(), 2);
    EXPECT_EQ(t.Get(&five), replaced);
}

TEST(VVarTreeTest, WalksShiftAndCursor) {
    IntTree t;
    EXPECT_EQ(t.FirstNode(), nullptr);
    EXPECT_EQ(t.LastNode(), nullptr);
    int probe = 3;
    EXPECT_EQ(t.FindNearestNode(&probe), nullptr);
    EXPECT_EQ(t.Shift(), nullptr);
    for (int v : {10, 20, 30, 40, 50}) t.Add(v);

    std::vector<int> back;
    for (VVarTreeNode *n = t.LastNode(); n; n = VVarTree::PrevNode(n))
        back.push_back(*static_cast<int *>(n->item));
    EXPECT_EQ(back, (std::vector<int>{50, 40, 30, 20, 10}));

    int key = 25;
    // The cursor starts at the first item not below the key: 25 is absent, so the walk begins at
    // 30.
    ASSERT_NE(t.StartAt(&key), nullptr);
    std::vector<int> walked;
    while (void *p = t.Next()) walked.push_back(*static_cast<int *>(p));
    EXPECT_EQ(walked, (std::vector<int>{30, 40, 50}));
    int beyond = 60;
    EXPECT_EQ(t.StartAt(&beyond), nullptr);
    EXPECT_EQ(t.Next(), nullptr);

    // Removing the node under the cursor moves the cursor on.
    t.StartAt(&key);
    int thirty = 30;
    t.Drop(thirty);
    EXPECT_EQ(*static_cast<int *>(t.Next()), 40);

    int *smallest = static_cast<int *>(t.Shift());
    ASSERT_NE(smallest, nullptr);
    EXPECT_EQ(*smallest, 10);
    t.Delete(smallest);  // the caller owns the copy
    EXPECT_EQ(t.InOrder(), (std::vector<int>{20, 40, 50}));
    // Five were added, 30 was dropped and 10 was deleted by the caller.
    EXPECT_EQ(t.live, 3);

    // A null key starts the cursor at the smallest item.
    t.StartAt(nullptr);
    EXPECT_EQ(*static_cast<int *>(t.Next()), 20);
    int near = 45;
    // 45 lies between 40 and 50: the nearest search gives some node, the exact one none.
    EXPECT_NE(t.FindNearestNode(&near), nullptr);
    EXPECT_EQ(t.FindNode(&near), nullptr);
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.live, 0);
    EXPECT_EQ(t.Next(), nullptr);
}

}  // namespace
