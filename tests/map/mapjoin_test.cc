/*
 * Checks how map patterns are aligned, joined, restricted, disambiguated and tested for overlap
 * and cover. Many of the tests fill small tables, run one operation and compare the resulting
 * lines as text; others set the result against a plain backtracking search or an unindexed run of
 * the same join. Guards for the case mode and the tunables are declared ahead of the tables they
 * are to affect. Tables returned by Join and Restrict belong to the caller and are held in
 * unique_ptr.
 */
#include "map/mapjoin.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/map/maptest.h"

using namespace maptest;

namespace {

struct Line {
    int type;
    const char *left, *right;
};

void Fill(MapTable &t, std::initializer_list<Line> lines)
{
    for (const Line &l : lines) t.Insert(StrPtr(l.left), StrPtr(l.right), l.type);
}

// Lowest precedence first, "<type char>left>right" joined with " | ".
std::string LowestFirst(const MapTable &t)
{
    // Head() is the highest line, so putting each one at the front reverses the walk. An include
    // line's type character is a blank, which is why the expected texts show two spaces after a
    // bar.
    std::vector<std::string> v;
    for (const MapItem *m = t.Head(); m; m = m->Next())
        v.insert(v.begin(), std::string(1, MapTable::TypeChar(m->Type())) + m->Half(0)->Text().Text() + ">" +
                                m->Half(1)->Text().Text());
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : " | ") + x;
    return s;
}

// Records the joined text of every alignment.
class Recorder : public Joiner {
public:
    Recorder() : Joiner(nullptr) {}
    void Insert() override { texts.emplace_back(Text(), Length()); }
    std::vector<std::string> texts;
};

std::vector<std::string> Align(const char *lhs, const char *rhs)
{
    Recorder r;
    MapHalf{StrPtr(lhs)}.Join(MapHalf{StrPtr(rhs)}, r);
    return r.texts;
}

TEST(MapJoin, Alignments)
{
    CaseModeGuard g(0);
    struct Case {
        const char *lhs, *rhs;
        // In the order found. An empty list means no alignment; a list holding one empty string
        // means the patterns align without a wildcard taking anything.
        std::vector<std::string> joined;
    } cases[] = {
        // A star cannot take the "/" after b.
        {"//a/*", "//a/b/...", {}},
        // The left dots take "b/" and then meet the right dots.
        {"//a/...", "//a/b/...", {"b/..."}},
        // Two stars meeting are one joint wildcard; the next meeting is 2.
        {"//a/*/*", "//a/*/*", {"%%1%%2"}},
        // The stars meet in "x.Q.c" as well as in "x.c".
        {"//a/*.c", "//a/x.*", {"xc", "x.%%1.c"}},
        {"//a/b", "//a/b", {""}},
        {"//a/b", "//a/c", {}},
        {"//a/%%1", "//a/x", {"x"}},
        {"//A/...", "//a/...", {}},
        // Fewest bytes first, more on backtracking.
        {"//a/*x*", "//a/yxzx", {"yzx", "yxz"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lhs) + " with " + c.rhs);
        EXPECT_EQ(Align(c.lhs, c.rhs), c.joined);
    }
}

TEST(MapJoin, ComposesAndRestricts)
{
    CaseModeGuard g(0);
    MapTable a, b;
    Fill(a, {{MapInclude, "//a/...", "//c/a/..."}});
    Fill(b, {{MapInclude, "//c/...", "//d/..."}});
    // The sides named by the two directions, a's right and b's left, are matched and drop out,
    // leaving a's left and b's right. Here b's dots take "a/...", which goes into "//d/...".
    std::unique_ptr<MapTable> j(a.Join(1, b, 0));
    EXPECT_EQ(LowestFirst(*j), " //a/...>//d/a/...");
    EXPECT_EQ(j->JoinError(), 0);

    // Join two ways round: the first map's left side to the second's right.
    MapTable x, y;
    Fill(x, {{MapInclude, "//a/...", "//b/..."}});
    Fill(y, {{MapInclude, "//b/...", "//c/..."}});
    std::unique_ptr<MapTable> xy(x.Join(1, y, 0));
    StrBuf out;
    ASSERT_NE(xy->Translate(0, StrPtr("//a/x"), out), nullptr);
    EXPECT_EQ(std::string(out.Text()), "//c/x");

    // Positional wildcards keep their pairing through the join.
    MapTable p, q;
    Fill(p, {{MapInclude, "//x/%%1/%%2", "//a/%%2/%%1"}});
    Fill(q, {{MapInclude, "//a/*/*", "//y/*/*"}});
    std::unique_ptr<MapTable> pq(p.Join(1, q, 0));
    ASSERT_NE(pq->Translate(0, StrPtr("//x/1/2"), out), nullptr);
    EXPECT_EQ(std::string(out.Text()), "//y/2/1");

    MapTable view;
    Fill(view, {{MapInclude, "//d/...", "//w/..."}, {MapExclude, "//d/x/...", "//w/x/..."}});
    MapTable want;
    Fill(want, {{MapInclude, "//d/x/y/...", "z"}});
    // Both view lines overlap the wanted pattern and would give the same texts. Just the one from
    // the higher line, the exclude, stays, so the result has a line but HasMaps() reports nothing
    // mapped.
    std::unique_ptr<MapTable> r(MapTable::Restrict(want, 0, view, 0));
    EXPECT_EQ(LowestFirst(*r), "-//d/x/y/...>z");
    EXPECT_EQ(r->HasMaps(), 0);
}

TEST(MapJoin, TypeTable)
{
    // Rows are the first map's type, columns the second's. Type 0 passes the other type through
    // and 1 overrides whatever it meets. Order matters for one pair: 4 with 5 gives 5, while 5
    // with 4 gives 4.
    const int want[6][6] = {
        {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {2, 1, 2, 3, 4, 5},
        {3, 1, 3, 3, 3, 5}, {4, 1, 4, 3, 4, 5}, {5, 1, 5, 5, 4, 5},
    };
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) {
            MapTable x, y;
            x.Insert(StrPtr("//a/..."), StrPtr("//b/..."), a);
            y.Insert(StrPtr("//b/..."), StrPtr("//c/..."), b);
            std::unique_ptr<MapTable> j(x.Join(1, y, 0));
            ASSERT_EQ(j->Count(), 1);
            EXPECT_EQ(j->Head()->Type(), want[a][b]) << a << " with " << b;
        }
    // Unknown types join as include lines.
    EXPECT_EQ(MapJoinType(9, 1), 1);
    EXPECT_EQ(MapJoinType(-3, 2), 2);
}

// Ten joint wildcards are numbered 1-9 and 0: reading the line back gives
// ten distinct positional wildcards.
std::set<int> Positionals(const MapHalf &h)
{
    std::set<int> s;
    for (const MapChar *m = h.Chars(); m < h.End(); ++m)
        if (m->cc == cPERC) s.insert(m->paramNumber);
    return s;
}

TEST(MapJoin, TenJointWildcardsStayDistinct)
{
    CaseModeGuard g(0);
    const char *ten = "//*/*/*/*/*/*/*/*/*/*";
    MapTable a, b;
    a.Insert(StrPtr(ten), StrPtr(ten), MapInclude);
    b.Insert(StrPtr(ten), StrPtr("//x/*/*/*/*/*/*/*/*/*/*"), MapInclude);
    std::unique_ptr<MapTable> j(a.Join(1, b, 0));
    ASSERT_EQ(j->Count(), 1);
    EXPECT_EQ(j->JoinError(), 0);
    EXPECT_EQ(j->Head()->Lhs()->Text(), "//%%1/%%2/%%3/%%4/%%5/%%6/%%7/%%8/%%9/%%0");
    EXPECT_EQ(Positionals(*j->Head()->Lhs()).size(), 10u);
    StrBuf out;
    ASSERT_NE(j->Translate(0, StrPtr("//1/2/3/4/5/6/7/8/9/10"), out), nullptr);
    EXPECT_EQ(std::string(out.Text()), "//x/1/2/3/4/5/6/7/8/9/10");

    MapHalf h{StrPtr(ten)};
    h.Normalize();
    EXPECT_EQ(h.Text(), "//%%1/%%2/%%3/%%4/%%5/%%6/%%7/%%8/%%9/%%0");
    EXPECT_EQ(Positionals(h).size(), 10u);
    // Numbers are given out afresh from left to right, so %%7 becomes %%1. The dots keep their
    // form and use up no number, which leaves %%3 for the last star.
    MapHalf mixed{StrPtr("//%%7/*/.../x*")};
    mixed.Normalize();
    EXPECT_EQ(mixed.Text(), "//%%1/%%2/.../x%%3");
    // Eleven cannot be numbered apart: such a half keeps its text (and never
    // matches).
    MapHalf eleven{StrPtr("//*/*/*/*/*/*/*/*/*/*/*")};
    eleven.Normalize();
    EXPECT_EQ(eleven.Text(), "//*/*/*/*/*/*/*/*/*/*/*");
}

TEST(MapJoin, TooManyJointWildcardsStopTheJoin)
{
    CaseModeGuard g(0);
    TunableGuard t(TUNE_MAP_MAXWILD, 2);
    MapTable a, b;
    Fill(a, {{MapInclude, "//p/...", "//a/..."}, {MapInclude, "//x/*/*/*", "//a/*/*/*"}});
    Fill(b, {{MapInclude, "//a/*/*/*", "//y/*/*/*"}});
    // Three stars meeting three stars need three joint wildcards, one over the limit of 2. This
    // stop sets JoinError(), while a join that runs out of budget, as in the next test, leaves it
    // at 0 and gives just the empty reason.
    std::unique_ptr<MapTable> j(a.Join(1, b, 0));
    EXPECT_EQ(j->JoinError(), 1);
    EXPECT_EQ(j->EmptyReason(), &MsgPlain::MapTooWildDots);
}

TEST(MapJoin, BudgetEmptiesTheResult)
{
    CaseModeGuard g(0);
    TunableGuard t1(TUNE_MAP_JOINMAX1, 1);
    TunableGuard t2(TUNE_MAP_JOINMAX2, 4);
    MapTable a, b;
    // All six lines of a meet the single line of b, two results more than the second tunable's 4.
    // The result is emptied rather than cut short, as a shortened map would silently lack lines.
    for (int i = 0; i < 6; ++i) {
        std::string l = "//l" + std::to_string(i) + "/...";
        a.Insert(StrPtr(l.c_str()), StrPtr("//m/..."), MapInclude);
    }
    b.Insert(StrPtr("//m/..."), StrPtr("//r/..."), MapInclude);
    std::unique_ptr<MapTable> j(a.Join(1, b, 0));
    EXPECT_EQ(j->Count(), 0);
    EXPECT_EQ(j->EmptyReason(), &MsgPlain::MapTooWildDots);
    EXPECT_EQ(j->JoinError(), 0);

    // Many alignments of one pair of lines count as well.
    MapTable c, d;
    // The three fixed x's can sit on any 3 of the 12 letters, which makes 220 alignments of a
    // single pair, each with a different right side.
    c.Insert(StrPtr("//m/*x*x*x*"), StrPtr("//r/*/*/*/*"), MapInclude);
    d.Insert(StrPtr("//m/xxxxxxxxxxxx"), StrPtr("z"), MapInclude);
    std::unique_ptr<MapTable> r(MapTable::Restrict(c, 0, d, 0));
    EXPECT_EQ(r->Count(), 0);
    EXPECT_EQ(r->EmptyReason(), &MsgPlain::MapTooWildDots);
}

// Every way of spreading the x's over the stars expands to the same line, so
// only the first adds one: the rest must not run on for millions of tries.
TEST(MapJoin, AlignmentsThatRepeatALineEndTheJoinAtTheLimit)
{
    CaseModeGuard g(0);
    TunableGuard t(TUNE_MAP_JOINMAX2, 1000);
    // The six fixed x's fall on any 6 of the xs letters and the stars take the rest, giving xs
    // choose 6 alignments: 210 for 10 letters, 50,063,860 for 60. The right side has the same
    // shape, so each alignment writes xs letters again.
    auto restrict = [](int xs) {
        MapTable c, d;
        c.Insert(StrPtr("//m/*x*x*x*x*x*x*"), StrPtr("//r/*x*x*x*x*x*x*"), MapInclude);
        const std::string path = "//m/" + std::string(xs, 'x');
        d.Insert(StrPtr(path.c_str()), StrPtr("z"), MapInclude);
        return std::unique_ptr<MapTable>(MapTable::Restrict(c, 0, d, 0));
    };
    std::unique_ptr<MapTable> few(restrict(10));  // 210 alignments
    EXPECT_EQ(LowestFirst(*few), " //m/xxxxxxxxxx>//r/xxxxxxxxxx");
    EXPECT_EQ(few->EmptyReason(), nullptr);

    std::unique_ptr<MapTable> many(restrict(60));  // 50 million
    EXPECT_EQ(many->Count(), 0);
    EXPECT_EQ(many->EmptyReason(), &MsgPlain::MapTooWildDots);
    EXPECT_EQ(many->JoinError(), 0);

    MapTable self;
    self.Insert(StrPtr("//m/*x*x*x*x*x*x*"), StrPtr("//r/*x*x*x*x*x*x*"), MapInclude);
    const std::string path = "//m/" + std::string(60, 'x');
    self.Insert(StrPtr(path.c_str()), StrPtr("//r/y"), MapInclude);
    // Disambiguate matches the table's own lines against each other, so the same pair of patterns
    // hits the limit. Unlike Restrict above, it sets JoinError() as well as emptying the table.
    self.Disambiguate();
    EXPECT_EQ(self.Count(), 0);
    EXPECT_EQ(self.JoinError(), 1);
}

TEST(MapJoin, FailingAlignmentsDoNotBacktrackForever)
{
    CaseModeGuard g(0);
    // The path ends in c and the patterns in b, so no alignment exists, but a search that tried
    // each way of splitting 400 letters among the wildcards would not end in useful time. The
    // second call swaps the sides, as the wildcards may stand on either.
    std::string path = "//a/" + std::string(400, 'a') + "c";
    EXPECT_TRUE(Align("//a/*a*a*a*a*a*a*a*a*ab", path.c_str()).empty());
    EXPECT_TRUE(Align(path.c_str(), "//a/*a*a*a*a*a*a*a*a*ab").empty());
    EXPECT_TRUE(Align("//a/...a...a...b", path.c_str()).empty());
}

TEST(MapJoin, IndexedPairingGivesTheSameJoin)
{
    CaseModeGuard g(0);
    std::mt19937 rng(77);
    const char *pieces[] = {"a", "b", "/", "*", "...", "x/"};
    auto pattern = [&]() {
        std::string s = "//";
        int dots = 0;
        for (int i = 0, n = 1 + rng() % 5; i < n; ++i) {
            std::string p = pieces[rng() % 6];
            if (p == "..." && dots++ >= 1) continue;
            s += p;
        }
        return s;
    };
    for (int round = 0; round < 60; ++round) {
        MapTable a, b;
        for (int i = 0, n = 1 + rng() % 8; i < n; ++i)
            a.Insert(StrPtr(pattern().c_str()), StrPtr(pattern().c_str()), rng() % 3 == 0 ? MapExclude : MapInclude);
        for (int i = 0, n = 1 + rng() % 20; i < n; ++i)
            b.Insert(StrPtr(pattern().c_str()), StrPtr(pattern().c_str()), rng() % 4 == 0 ? MapExclude : MapInclude);
        // This join has to run before MakeTree, or both runs would use the index. Direction 0 is
        // the one to index, because b is joined by its left side. The ASSERT makes sure the second
        // run really has a tree.
        std::unique_ptr<MapTable> plain(a.Join(1, b, 0));
        b.MakeTree(0);
        ASSERT_TRUE(b.HasTree(0));
        std::unique_ptr<MapTable> indexed(a.Join(1, b, 0));
        EXPECT_EQ(LowestFirst(*indexed), LowestFirst(*plain)) << "round " << round;
    }
}

TEST(MapJoin, CoversAndDuplicates)
{
    struct Case {
        const char *a, *b;
        bool covers;
    } cases[] = {
        {"//a/...", "//a/b/...", true}, {"//a/*", "//a/b", true},     {"//a/*", "//a/b/c", false},
        {"//a/*", "//a/...", false},    {"//a/*", "//a/*", true},     {"//a/...", "//a/%%1/x", true},
        {"//a/b", "//a/B", false},      {"//a/*/x", "//a/y/x", true}, {"//a/*b", "//a/ab", true},
        {"//a/*b", "//a/b/b", false},   {"//a/*", "//a/x*y%%1", true}, {"//a/*x", "//a/*", false},
        {"//a/...b", "//a/...b", true}, {"//a/...b", "//a/b", true},  {"//a/b...", "//a/c...", false},
        {"//a/*/b", "//a/b", false},    {"//a", "//a/", false},       {"//a/*x*", "//a/xx", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " covers " + c.b);
        EXPECT_EQ(MapHalf{StrPtr(c.a)}.Covers(MapHalf{StrPtr(c.b)}), c.covers);
    }

    // Against plain backtracking over every split, for small patterns.
    std::function<bool(const MapChar *, const MapChar *)> covers = [&](const MapChar *a, const MapChar *b) {
        // The first pattern is used up, so the second has to be as well: matching a prefix is not
        // cover.
        if (a->cc == cEOS) return b->cc == cEOS;
        if (a->IsFixed()) return b->cc == a->cc && b->c == a->c && covers(a + 1, b + 1);
        // A wildcard first takes nothing, then one more element of b each turn. The rest is tried
        // before the stop test, so a star may end right in front of a slash or dots but not pass
        // them; dots stop just at the end.
        for (const MapChar *x = b;; ++x) {
            if (covers(a + 1, x)) return true;
            if (x->cc == cEOS || (a->cc != cDOTS && (x->cc == cSLASH || x->cc == cDOTS))) return false;
        }
    };
    std::mt19937 rng(5);
    const char *pieces[] = {"a", "b", "/", "*", "...", "%%1"};
    auto pattern = [&]() {
        std::string s = "//";
        for (int i = 0, n = rng() % 7; i < n; ++i) s += pieces[rng() % 6];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string a = pattern(), b = pattern();
        MapHalf ha{StrPtr(a.c_str())}, hb{StrPtr(b.c_str())};
        // A half past the capture table covers nothing.
        EXPECT_EQ(ha.Covers(hb), !ha.BeyondTable() && covers(ha.Chars(), hb.Chars())) << a << " covers " << b;
    }

    MapTable t;
    t.InsertNoDups(StrPtr("//a/..."), StrPtr("//x/..."), MapInclude);
    t.InsertNoDups(StrPtr("//a/b/..."), StrPtr("//x/b/..."), MapExclude);  // covered: dropped
    // The first line covers the left side, but //x/... does not cover //y/b/..., so this one
    // stays.
    t.InsertNoDups(StrPtr("//a/b/..."), StrPtr("//y/b/..."), MapInclude);
    // Overlays compare texts: covered, yet kept, but not twice.
    t.InsertNoDups(StrPtr("//a/c/..."), StrPtr("//x/c/..."), MapOverlay);
    t.InsertNoDups(StrPtr("//a/c/..."), StrPtr("//x/c/..."), MapOverlay);
    EXPECT_EQ(LowestFirst(t), " //a/...>//x/... |  //a/b/...>//y/b/... | +//a/c/...>//x/c/...");
    // Only the last lookback lines are looked at.
    t.SetLookback(1);
    // With a lookback of 1 the overlay is the one line compared. The first line, which would cover
    // //a/q to //x/q, is out of reach, so a fourth line goes in.
    t.InsertNoDups(StrPtr("//a/q"), StrPtr("//x/q"), MapInclude);
    EXPECT_EQ(t.Count(), 4);
}

TEST(MapDisambiguate, LowerLinesExcludeWhatHigherLinesMap)
{
    CaseModeGuard g(0);
    struct Case {
        std::initializer_list<Line> lines;
        const char *want;
    } cases[] = {
        {{{MapInclude, "//a/...", "//c/a/..."}, {MapInclude, "//a/b/...", "//c/b/..."}},
         " //a/...>//c/a/... | -//a/b/...>//c/a/b/... |  //a/b/...>//c/b/..."},
        // Overlays exclude nothing below them.
        {{{MapInclude, "//a/...", "//c/..."}, {MapOverlay, "//b/...", "//c/..."}},
         " //a/...>//c/... | +//b/...>//c/..."},
        // Exclude lines are carried by the exclusions they cause.
        {{{MapInclude, "//a/...", "//c/..."}, {MapExclude, "//a/x/...", "//c/x/..."}},
         " //a/...>//c/... | -//a/x/...>//c/x/..."},
        // Overlaps on the right side are excluded too.
        {{{MapInclude, "//a/...", "//c/..."}, {MapInclude, "//b/...", "//c/b/..."}},
         " //a/...>//c/... | -//a/b/...>//c/b/... |  //b/...>//c/b/..."},
        // A ditto line leaves the line below it in force on its left side.
        {{{MapInclude, "//a/...", "//x/..."}, {MapDitto, "//a/...", "//z/..."}}, " //a/...>//x/... | &//a/...>//z/..."},
    };
    for (const Case &c : cases) {
        // An exclusion goes in just above the lower line it trims and below the higher line that
        // caused it. In the first case //a/b/... is cut from the lower map, with its right side
        // //c/a/b/..., and the higher line then maps it to //c/b/... instead.
        MapTable t;
        Fill(t, c.lines);
        t.Disambiguate();
        EXPECT_EQ(LowestFirst(t), c.want);
        EXPECT_EQ(t.JoinError(), 0);
    }

    // Lookups on a disambiguated map with a ditto line.
    MapTable t;
    Fill(t, {{MapInclude, "//a/...", "//x/..."},
             {MapInclude, "//a/b/...", "//y/..."},
             {MapDitto, "//a/b/...", "//z/..."}});
    t.Disambiguate();
    StrBuf out;
    t.Translate(0, StrPtr("//a/b/c"), out);
    EXPECT_EQ(std::string(out.Text()), "//y/c");
    std::unique_ptr<MapItemArray> all(t.TranslateArray(0, StrPtr("//a/b/c")));
    // The ditto line and the include it hands over to; //a/... also matches but stays out. The
    // ASSERT is needed because the lines below read both entries.
    ASSERT_EQ(all->Count(), 2);
    EXPECT_EQ(std::string(all->GetTranslation(0)->Text()), "//z/c");
    EXPECT_EQ(std::string(all->GetTranslation(1)->Text()), "//y/c");
    t.Translate(0, StrPtr("//a/q"), out);
    EXPECT_EQ(std::string(out.Text()), "//x/q");
}

TEST(MapDisambiguate, OneThatCannotFinishFailsVisibly)
{
    CaseModeGuard g(0);
    {
        TunableGuard t(TUNE_MAP_MAXWILD, 2);
        MapTable m;
        Fill(m, {{MapInclude, "//a/*/*/*", "//b/*/*/*"}, {MapInclude, "//a/*/*/*", "//c/*/*/*"}});
        m.Disambiguate();
        EXPECT_EQ(m.Count(), 0);
        EXPECT_EQ(m.JoinError(), 1);
        EXPECT_EQ(m.EmptyReason(), &MsgPlain::MapTooWildDots);
        StrBuf out;
        EXPECT_EQ(m.Translate(0, StrPtr("//a/1/2/3"), out), nullptr);
    }
    {
        TunableGuard t1(TUNE_MAP_JOINMAX1, 1);
        TunableGuard t2(TUNE_MAP_JOINMAX2, 3);
        MapTable m;
        // Five lines with one left side overlap in 4 + 3 + 2 + 1 = 10 pairs, against a limit of 3.
        for (int i = 0; i < 5; ++i) {
            std::string r = "//r" + std::to_string(i) + "/...";
            m.Insert(StrPtr("//a/..."), StrPtr(r.c_str()), MapInclude);
        }
        m.Disambiguate();
        EXPECT_EQ(m.Count(), 0);
        EXPECT_EQ(m.EmptyReason(), &MsgPlain::MapTooWildDots);
    }
}

TEST(MapIntersects, NonExcludeLinesOnly)
{
    CaseModeGuard g(0);
    MapTable t;
    Fill(t, {{MapInclude, "//a/...", "//x/..."}, {MapExclude, "//a/b/...", "//x/b/..."}});
    struct Case {
        int dir;
        const char *pattern;
        bool want;
    } cases[] = {
        {0, "//a/c/...", true},  {0, "//a/b/c", false}, {0, "//a/...", true}, {0, "//q/...", false},
        {1, "//x/c", true},      {1, "//x/b/...", false}, {0, "//.../c", true},
    };
    // The higher exclude hides a pattern that lies wholly inside it, like //a/b/c. "//a/..." is
    // wider than the exclude and still meets the include. Direction 1 asks the same of the right
    // sides.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(t.Intersects(c.dir, StrPtr(c.pattern)), c.want);
    }
    MapTable excludes;
    Fill(excludes, {{MapExclude, "//a/...", "//a/..."}});
    EXPECT_FALSE(excludes.Intersects(0, StrPtr("//a/x")));

    MapTable other;
    Fill(other, {{MapInclude, "//q/...", ""}, {MapInclude, "//a/z/*", ""}});
    EXPECT_TRUE(t.IntersectsTable(0, other, 0));
}

// Only whether a line maps counts: patterns that align in millions of ways
// meet at the first, not after the join's budget of alignments.
TEST(MapIntersects, AnOverlapWithCountlessAlignmentsIsFoundAtTheFirst)
{
    CaseModeGuard g(0);
    TunableGuard t(TUNE_MAP_JOINMAX2, 1000);
    MapTable d;
    const std::string path = "//m/" + std::string(60, 'x');
    d.Insert(StrPtr(path.c_str()), StrPtr(), MapInclude);
    EXPECT_TRUE(d.Intersects(0, StrPtr("//m/*x*x*x*x*x*x*")));  // 50 million alignments
    MapTable stars;
    stars.Insert(StrPtr("//m/*x*x*x*x*x*x*"), StrPtr(), MapInclude);
    EXPECT_TRUE(d.IntersectsTable(0, stars, 0));
    // No y occurs in the path, so there is no first alignment to find and the answer has to be no.
    EXPECT_FALSE(d.Intersects(0, StrPtr("//m/*x*x*x*x*x*x*y")));
}

}  // namespace

namespace {

// Take is static so that it fits a plain function pointer; the object comes back through ctx,
// which has to be the address of a Captured.
struct Captured {
    std::string all;
    static void Take(void *ctx, StrBuf *line) { static_cast<Captured *>(ctx)->all.append(line->Text(), line->Length()); }
};

TEST(MapTrace, JoinsAndLookupsAtTheHighestLevel)
{
    CaseModeGuard g(0);
    V9DebugConfig config;
    Captured out;
    config.callback = Captured::Take;
    config.context = &out;
    // config and out live in this stack frame, so the pointer is cleared again before they go. No
    // ASSERT may stand between setting and clearing it: one that failed would return early and
    // leave the pointer dangling.
    V9DebugConfig::SetCurrent(&config);
    TunableGuard level(DT_MAP, 9);
    MapTable t;
    Fill(t, {{MapInclude, "//a/...", "//c/a/..."}, {MapInclude, "//a/b/...", "//c/b/..."}});
    t.Disambiguate();
    StrBuf to;
    t.Translate(0, StrPtr("//a/b/x"), to);
    t.DumpTree(0);
    MapTable other;
    Fill(other, {{MapInclude, "//c/...", "//d/..."}});
    other.MakeTree(0);
    std::unique_ptr<MapTable> j(t.Join(1, other, 0));
    V9DebugConfig::SetCurrent(nullptr);
    for (const char *want : {"--- '//a/b/...','//a/...' ----\n", "RHS-STAR", "MapTrans: //a/b/x (", "MapTree\n",
                             "map joined:", "map lhs:", "cmp 0 //c/a/... //c/...\n", "matching "})
        EXPECT_NE(out.all.find(want), std::string::npos) << want;
}

}  // namespace
