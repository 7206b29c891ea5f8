// The lookup index against a linear scan of the lines, and the ditto rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "map/maptable.h"
#include "tests/map/maptest.h"

using namespace maptest;

namespace {

std::string Text(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

// The reference: every line that matches, highest slot first.
std::vector<MapItem *> Matching(MapTable &t, int dir, const StrPtr &path)
{
    // A fresh MapParams for each line keeps one line's captures from reaching the next. The sort
    // makes the result independent of the order in which Head() and Next() hand out the lines.
    std::vector<MapItem *> out;
    for (MapItem *m = t.Head(); m; m = m->Next()) {
        MapParams p;
        if (m->Half(dir)->Match(path, p)) out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](MapItem *a, MapItem *b) { return a->Slot() > b->Slot(); });
    return out;
}

// The highest match decides, except that a ditto line hands over to the first non-ditto match
// below it. With slots 2 ditto and 1 include the answer is 1; with 2 ditto and 1 exclude, or with
// nothing but dittos, it is the top ditto. An exclude on top, or no match, gives null.
MapItem *OracleCheck(const std::vector<MapItem *> &matching)
{
    if (matching.empty() || matching[0]->Type() == MapExclude) return nullptr;
    if (matching[0]->Type() != MapDitto) return matching[0];
    for (MapItem *m : matching)
        if (m->Type() != MapDitto) return m->Type() == MapExclude ? matching[0] : m;
    return matching[0];
}

// "slot:translation" per entry.
std::string OracleArray(const std::vector<MapItem *> &matching, int dir, const StrPtr &path)
{
    // The exclude test comes before the append and the ditto test after it: an exclude line ends
    // the list without an entry, while a line of another non-ditto type is listed and then ends
    // it.
    std::string s;
    for (MapItem *m : matching) {
        if (m->Type() == MapExclude) break;
        StrBuf to;
        MapTable::TranslateLine(m, dir, path, to);
        s += std::to_string(m->Slot()) + ":" + Text(to) + " ";
        if (m->Type() != MapDitto) break;
    }
    return s;
}

std::string ArrayText(const MapItemArray &a)
{
    std::string s;
    for (int i = 0; i < a.Count(); ++i)
        s += std::to_string(a.Get(i)->Slot()) + ":" + (a.GetTranslation(i) ? Text(*a.GetTranslation(i)) : "") + " ";
    return s;
}

std::string Slots(const MapItemArray &a)
{
    std::string s;
    for (int i = 0; i < a.Count(); ++i) s += std::to_string(a.Get(i)->Slot()) + " ";
    return s;
}

std::string Slots(const std::vector<MapItem *> &v)
{
    std::string s;
    for (MapItem *m : v) s += std::to_string(m->Slot()) + " ";
    return s;
}

// Random patterns over a small alphabet so that prefixes share a lot and
// wildcards meet; paths over the same letters.
std::string RandomPattern(std::mt19937 &rng, bool upper)
{
    static const char *const pieces[] = {"a", "b", "B", "/", "*", "...", "%%1", "%%2", "x", "ab/"};
    std::string s = "//";
    int n = 1 + rng() % 6;
    int dots = 0;
    for (int i = 0; i < n; ++i) {
        std::string p = pieces[rng() % 10];
        if (p == "...") {
            if (dots++ == 2) continue;
        }
        if (!upper && p == "B") p = "b";
        s += p;
    }
    return s;
}

std::string RandomPath(std::mt19937 &rng, bool upper)
{
    static const char letters[] = "abBx/";
    std::string s = "//";
    int n = rng() % 8;
    for (int i = 0; i < n; ++i) {
        char c = letters[rng() % 5];
        if (!upper && c == 'B') c = 'b';
        s += c;
    }
    return s;
}

TEST(MapIndex, AgreesWithALinearScan)
{
    // The engine's output is fixed by the C++ standard, and using it with % rather than a library
    // distribution keeps the tables the same on every platform.
    std::mt19937 rng(20240517);
    const int types[] = {MapInclude, MapInclude, MapExclude, MapOverlay, MapDitto, MapDitto};
    int decided = 0, dittoDecided = 0;
    for (int round = 0; round < 240; ++round) {
        // The cycles of 3 and 4 combine over 12 rounds, so 240 rounds go through each pairing 20
        // times. A table mode of -1 leaves the table without a setting of its own. As upper
        // follows the parity of round, table mode 0 meets lower case only.
        const int processMode = round % 3;
        const int tableMode = round % 4 == 3 ? 1 : round % 4 == 2 ? 0 : -1;
        const bool upper = round % 2;
        CaseModeGuard g(processMode);
        MapTable t;
        if (tableMode >= 0) t.SetCaseSensitivity(tableMode);
        int lines = 1 + rng() % (round < 120 ? 12 : 60);
        for (int i = 0; i < lines; ++i) {
            std::string l = RandomPattern(rng, upper), r = RandomPattern(rng, upper);
            t.Insert(StrPtr(l.c_str()), StrPtr(r.c_str()), types[rng() % 6]);
        }
        for (int q = 0; q < 40; ++q) {
            const int dir = q % 2;
            std::string p = RandomPath(rng, upper);
            StrPtr path(p.c_str());
            SCOPED_TRACE("round " + std::to_string(round) + " path " + p + " dir " + std::to_string(dir));
            std::vector<MapItem *> matching = Matching(t, dir, path);
            MapItem *want = OracleCheck(matching);
            // Pointers are compared, so the very line has to agree and not just its text.
            ASSERT_EQ(t.Check(dir, path), want);
            StrBuf out;
            EXPECT_EQ(t.Translate(dir, path, out), want);
            if (want) {
                StrBuf ref;
                MapTable::TranslateLine(want, dir, path, ref);
                EXPECT_EQ(Text(out), Text(ref));
                ++decided;
                if (matching[0]->Type() == MapDitto) ++dittoDecided;
            }
            std::unique_ptr<MapItemArray> all(t.TranslateArray(dir, path));
            EXPECT_EQ(ArrayText(*all), OracleArray(matching, dir, path));
            std::unique_ptr<MapItemArray> list(t.MatchList(dir, path));
            // MatchList goes past the deciding line: it has to name all matching lines, excludes
            // and lines below them too, where TranslateArray stops.
            EXPECT_EQ(Slots(*list), Slots(matching));
        }
    }
    // The random tables reach the interesting cases.
    EXPECT_GT(decided, 1000);
    // Of the 240 * 40 = 9600 queries, over 1000 must map and over 100 must have a ditto line on
    // top; without these floors the loop could pass by comparing null with null.
    EXPECT_GT(dittoDecided, 100);
}

TEST(MapIndex, ManyLinesWithOnePrefixAndDeepTrees)
{
    // Long chains of equal prefixes and prefixes nested many levels deep.
    CaseModeGuard g(0);
    MapTable t;
    std::string deep = "//d";
    for (int i = 0; i < 300; ++i) {
        std::string l = "//same/" + std::to_string(i % 7) + "*";
        std::string r = "//r/" + std::to_string(i) + "/*";
        // The exclude test comes first, so i = 55, a multiple of both 11 and 5, is an exclude
        // line.
        t.Insert(StrPtr(l.c_str()), StrPtr(r.c_str()), i % 11 == 0 ? MapExclude : i % 5 == 0 ? MapDitto : MapInclude);
        deep += "/x";
        std::string d = deep + "/...";
        t.Insert(StrPtr(d.c_str()), StrPtr("//deep/..."), MapInclude);
    }
    // After the loop deep holds 300 "/x" steps, so this path matches all 300 nested lines and the
    // last one inserted decides. "//d/x/x/x/q" matches just the first three, and "//same/3zz" ends
    // at i = 297, a multiple of 11 and so an exclude line.
    std::string longPath = deep + "/leaf";
    for (const std::string &p : {std::string("//same/3zz"), std::string("//same/0"), longPath,
                                 std::string("//d/x/x/x/q"), std::string("//same/")}) {
        SCOPED_TRACE(p);
        StrPtr path(p.c_str());
        EXPECT_EQ(t.Check(0, path), OracleCheck(Matching(t, 0, path)));
    }
    EXPECT_GT(t.TreeDepth(0), 1);
}

TEST(MapIndex, RebuiltAfterChangesAndCaseModeSwitches)
{
    CaseModeGuard g(0);
    MapTable t;
    t.Insert(StrPtr("//a/..."), StrPtr("//x/..."), MapInclude);
    StrBuf out;
    ASSERT_NE(t.Translate(0, StrPtr("//a/b/c"), out), nullptr);
    EXPECT_TRUE(t.HasTree(0));
    EXPECT_FALSE(t.HasTree(1));
    t.Insert(StrPtr("//a/b/..."), StrPtr("//y/..."), MapInclude);
    // Insert drops the index. A stale one would miss the new higher line and still send //a/b/c to
    // //x/b/c.
    EXPECT_FALSE(t.HasTree(0));
    t.Translate(0, StrPtr("//a/b/c"), out);
    EXPECT_EQ(Text(out), "//y/c");

    // An index ordered without folding goes stale when the process starts
    // folding (the halves follow the process-wide mode).
    t.Insert(StrPtr("//B/..."), StrPtr("//z/..."), MapInclude);
    t.Insert(StrPtr("//c/..."), StrPtr("//w/..."), MapInclude);
    // This miss has to come before the switch, as it builds the index in unfolded order. There B
    // (66) sorts ahead of a (97), but folded it belongs between a and c, so a search that relied
    // on the old order could pass the line by.
    EXPECT_EQ(t.Check(0, StrPtr("//b/q")), nullptr);
    StrPtr::CaseMode = 1;
    ASSERT_NE(t.Check(0, StrPtr("//b/q")), nullptr);
    EXPECT_EQ(t.Check(0, StrPtr("//b/q"))->Rhs()->Text(), "//z/...");
}

TEST(MapIndex, TranslateArrayListsTheDittoLinesAndTheLineTheyHandOverTo)
{
    CaseModeGuard g(0);
    struct Line {
        int type;
        const char *left, *right;
    };
    struct Case {
        std::vector<Line> lines;
        const char *path;
        const char *want;  // "slot:translation " per entry
    } cases[] = {
        {{{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/b/...", "//y/..."}, {MapDitto, "//a/b/...", "//z/..."}},
         "//a/b/c",
         "2://z/c 1://y/c "},
        {{{MapInclude, "//a/...", "//x/..."}, {MapExclude, "//a/b/...", "//a/b/..."}, {MapDitto, "//a/b/...", "//z/..."}},
         "//a/b/c",
         "2://z/c "},
        {{{MapInclude, "//a/...", "//x/..."}, {MapDitto, "//a/...", "//y/..."}, {MapDitto, "//a/...", "//z/..."}},
         "//a/q",
         "2://z/q 1://y/q 0://x/q "},
        // A ditto line below the deciding line is not reached.
        {{{MapDitto, "//a/...", "//d/..."}, {MapInclude, "//a/...", "//x/..."}}, "//a/q", "1://x/q "},
        {{{MapInclude, "//a/...", "//x/..."}, {MapExclude, "//a/...", "//a/..."}}, "//a/q", ""},
        {{{MapInclude, "//a/...", "//x/..."}}, "//b/q", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        MapTable t;
        // Lines go in as listed, so a line's slot is its position from 0 and the last has the
        // highest precedence. In the first case the ditto at 2 and the include at 1 are listed,
        // and slot 0 is not reached.
        for (const Line &l : c.lines) t.Insert(StrPtr(l.left), StrPtr(l.right), l.type);
        std::unique_ptr<MapItemArray> a(t.TranslateArray(0, StrPtr(c.path)));
        EXPECT_EQ(ArrayText(*a), c.want);
    }
}

TEST(MapIndex, ItemArrayKeepsDescendingSlots)
{
    MapTable t;
    for (int i = 0; i < 5; ++i) t.Insert(StrPtr("a"), StrPtr("b"), MapInclude);
    MapItemArray a;
    StrPtr x("x");
    // Get(0) is the highest slot, so Get(4 - i) is slot i: the lines arrive as 2, 4, 0, 3, 1 and
    // Put has to order them. Only slot 3 brings a translation, which ends up at index 1.
    for (int i : {2, 4, 0, 3, 1}) a.Put(t.Get(4 - i), i == 3 ? &x : nullptr);
    EXPECT_EQ(Slots(a), "4 3 2 1 0 ");
    EXPECT_EQ(Text(*a.GetTranslation(1)), "x");
    EXPECT_EQ(a.GetTranslation(0), nullptr);
    EXPECT_EQ(a.Get(5), nullptr);
    EXPECT_EQ(a.GetTranslation(-1), nullptr);
}

}  // namespace
