// Whole-table operations: copies, edits, checks and the pattern tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "map/maptable.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/map/maptest.h"

using namespace maptest;

namespace {

void Add(MapTable &t, const char *l, const char *r, int type = MapInclude) { t.Insert(StrPtr(l), StrPtr(r), type); }

TEST(MapTableEdit, InsertAtRemoveAndAssignment)
{
    MapTable t;
    Add(t, "a", "1");
    Add(t, "b", "2");
    Add(t, "c", "3");
    t.InsertAt(StrPtr("x"), StrPtr("9"), MapExclude, 1);
    EXPECT_EQ(Lines(t), "3 c>3 2 b>2 1-x>9 0 a>1");
    t.InsertAt(StrPtr("y"), StrPtr("8"), MapInclude, 0);
    EXPECT_EQ(Lines(t), "4 c>3 3 b>2 2-x>9 1 a>1 0 y>8");
    t.InsertAt(StrPtr("z"), StrPtr("7"), MapInclude, 99);
    EXPECT_EQ(t.Get(0)->Half(0)->Text(), "z");

    t.Remove(0);
    t.Remove(2);  // x
    EXPECT_EQ(Lines(t), "3 c>3 2 b>2 1 a>1 0 y>8");
    t.Remove(17);
    EXPECT_EQ(t.Count(), 4);

    MapTable u;
    Add(u, "old", "old");
    u = t;
    EXPECT_EQ(Lines(u), Lines(t));
    EXPECT_TRUE(u == t);
    u.Remove(1);
    EXPECT_TRUE(u != t);

    MapTable only;
    Add(only, "a", "b", MapExclude);
    Add(only, "c", "d");
    EXPECT_EQ(only.HasMaps(), 1);
    only.Remove(0);
    EXPECT_EQ(only.HasMaps(), 0);
}

TEST(MapTableEdit, EqualityComparesPatternsNotTypes)
{
    MapTable a, b, c;
    Add(a, "//a/...", "//b/...");
    Add(b, "//a/...", "//b/...", MapExclude);
    Add(c, "//a/*", "//b/...");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
}

TEST(MapTableEdit, Copies)
{
    MapTable t;
    Add(t, "//a/...", "//x/...");
    Add(t, "//b/...", "//y/...", MapExclude);
    Add(t, "//c/...", "//z/...", MapDitto);
    std::unique_ptr<MapTable> r(t.CopyRetyped(MapExclude, MapOverlay));
    EXPECT_EQ(Lines(*r), "2&//c/...>//z/... 1+//b/...>//y/... 0 //a/...>//x/...");
    std::unique_ptr<MapTable> d(t.CopyRetyped(MapDitto, -1));
    EXPECT_EQ(Lines(*d), "1-//b/...>//y/... 0 //a/...>//x/...");
    std::unique_ptr<MapTable> s(t.Swapped());
    EXPECT_EQ(Lines(*s), "2&//z/...>//c/... 1-//y/...>//b/... 0 //x/...>//a/...");
    EXPECT_EQ(t.CountType(MapExclude), 1);
    EXPECT_EQ(t.CountType(MapOverlay), 0);
}

TEST(MapTableEdit, FoldedInsert)
{
    int saved = StrPtr::CaseMode;
    StrPtr::CaseMode = 0;
    struct Case {
        const char *left, *right, *want;
    } cases[] = {
        {"//depot/main/foo/bar.c", "//ws/foo/bar.c", "0 //depot/main/...>//ws/..."},
        {"//depot/main/x.c", "//ws/y/zx.c", "0 //depot/main/*>//ws/y/z*"},
        {"//depot/a", "//ws/b", "0 //depot/a>//ws/b"},
        // The first three "/" never fold.
        {"//d/x", "//w/x", "0 //d/*>//w/*"},
        {"//d", "//d", "0 //d>//d"},
    };
    for (const Case &c : cases) {
        MapTable t;
        t.InsertFolded(StrPtr(c.left), StrPtr(c.right), MapInclude);
        EXPECT_EQ(Lines(t), c.want);
    }
    StrPtr::CaseMode = saved;
}

TEST(MapTableChecks, ValidationAndWildcardCounts)
{
    Error e;
    MapTable::Validate(StrPtr("//a/*"), StrPtr("//b/..."), &e);
    EXPECT_TRUE(e.CheckId(MsgPlain::MapIncompatibleWild));
    e.Clear();
    MapTable::Validate(StrPtr("//a/*/..."), StrPtr("//b/*/..."), &e);
    EXPECT_FALSE(e.Test());

    MapTable t;
    Add(t, "//a/...", "//x/*...");
    t.ValidateSide(0, &e);
    EXPECT_FALSE(e.Test());
    t.ValidateSide(1, &e);
    EXPECT_TRUE(e.CheckId(MsgPlain::MapJuxtaposition));

    int saved = Tunables::Value(TUNE_MAP_MAXWILD);
    Tunables::SetValue(TUNE_MAP_MAXWILD, 2);
    Error w;
    t.CheckWildCount(&w);
    EXPECT_FALSE(w.Test());
    Add(t, "//a/*/*/*", "x");
    t.CheckWildCount(&w);
    Tunables::SetValue(TUNE_MAP_MAXWILD, saved);
    EXPECT_TRUE(w.CheckId(MsgPlain::MapTooWild));
}

TEST(MapTableChecks, SmallTests)
{
    MapTable one, wild, two;
    Add(one, "//a/b", "//c/d");
    Add(wild, "//a/b", "//c/*");
    Add(two, "//a/b", "//c/d");
    Add(two, "//e", "//f");
    EXPECT_TRUE(one.IsSingle());
    EXPECT_FALSE(wild.IsSingle());
    EXPECT_FALSE(two.IsSingle());
    EXPECT_FALSE(one.HasWildcards());
    EXPECT_TRUE(wild.HasWildcards());
    EXPECT_EQ(MapTable::SlotDistance(two.Get(0), two.Count()), 0);
    EXPECT_EQ(MapTable::SlotDistance(two.Get(1), two.Count()), 1);

    // The hash follows texts, order and types.
    MapTable same;
    Add(same, "//a/b", "//c/d");
    EXPECT_EQ(one.Hash(), same.Hash());
    MapTable other;
    Add(other, "//a/b", "//c/d", MapExclude);
    EXPECT_NE(one.Hash(), other.Hash());
    EXPECT_EQ(MapTable().Hash(), 0u);
    MapTable h;
    Add(h, "a", "");
    EXPECT_EQ(h.Hash(), 'a' * 293u);  // left bytes, right bytes, one more step, type

    struct Case {
        const char *text;
        bool dir, positional, embedded, embeddedOneAllowed;
    } cases[] = {
        {"//a/...", true, false, false, false},
        {"//a\\...", true, false, false, false},
        {"//a/x...", false, false, false, false},
        {"//a/*/...", false, false, true, false},
        {"//a/%%1/b", false, true, true, false},
        {"//a/%1/b", false, false, false, false},
        {"//a/*/*/x", false, false, true, true},
        {"...", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StrPtr t(c.text);
        EXPECT_EQ(MapTable::IsDirPattern(t), c.dir);
        EXPECT_EQ(MapTable::IsPositional(t), c.positional);
        EXPECT_EQ(MapTable::HasEmbeddedWild(t, 0), c.embedded);
        EXPECT_EQ(MapTable::HasEmbeddedWild(t, 1), c.embeddedOneAllowed);
    }
    EXPECT_TRUE(MapTable::Match(StrPtr("//a/*.c"), StrPtr("//a/x.c")));
    EXPECT_FALSE(MapTable::Match(StrPtr("//a/*.c"), StrPtr("//b/x.c")));
}

TEST(MapTableIndex, SortOrdersStringsAndDepth)
{
    int saved = StrPtr::CaseMode;
    StrPtr::CaseMode = 0;
    MapTable t;
    Add(t, "//a/b/...", "1");
    Add(t, "//a/...", "2", MapExclude);
    Add(t, "//a/b/c", "3");
    Add(t, "//b/*", "4");
    Add(t, "//a/...", "5");
    MapItem **s = t.Sort(0);
    std::string order;
    for (int i = 0; i < t.Count(); ++i) order += std::string(s[i]->Half(0)->Text().Text()) + " ";
    EXPECT_EQ(order, "//a/... //a/... //a/b/... //a/b/c //b/* ");
    EXPECT_EQ(s[0]->Half(1)->Text(), "5");  // ties: higher slot first

    MapStrings strings(t, 0);
    ASSERT_EQ(strings.Count(), 2);
    StrPtr p;
    int descends;
    strings.Get(0, p, descends);
    EXPECT_EQ(std::string(p.Text(), p.Length()), "//a/");
    EXPECT_EQ(descends, 1);
    strings.Get(1, p, descends);
    EXPECT_EQ(std::string(p.Text(), p.Length()), "//b/");
    EXPECT_EQ(descends, 0);

    // The alternative order: "..." and "*" first, "/" last.
    MapTable u;
    Add(u, "//s/x", "1");
    Add(u, "//s/...", "2");
    Add(u, "//s/*", "3");
    Add(u, "//s/a/b", "4");
    Add(u, "//s/ab", "5");
    MapItem **alt = u.Sort(0, 1);
    order.clear();
    for (int i = 0; i < u.Count(); ++i) order += std::string(alt[i]->Half(0)->Text().Text()) + " ";
    EXPECT_EQ(order, "//s/... //s/* //s/ab //s/a/b //s/x ");

    t.MakeTree(0);
    MapItemArray all;
    EXPECT_EQ(MapTree::Collect(t.Tree(0), 0, all), 5);
    MapTable small;
    Add(small, "//a/...", "x");
    small.MakeTree(0);
    EXPECT_TRUE(small.BetterThan(t, 0));
    EXPECT_FALSE(t.BetterThan(small, 0));
    StrPtr::CaseMode = saved;
}

}  // namespace
