/*
 * Fills MapApi objects with mapping lines and checks what comes back as lines, type codes and
 * translated paths. Inserted lines are disambiguated when the map is next read, which can add
 * exclude lines, so Count may exceed the number of insertions. Two small helpers turn the lines
 * and the translations into strings that a test can compare in one step. Translation depends on
 * the case mode, so the tests that translate first hold a CaseModeGuard of 0.
 */
#include "map/mapapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/error.h"
#include "support/strarray.h"
#include "tests/map/maptest.h"

using namespace maptest;

namespace {

// Lowest precedence first: "<type> left>right" joined with " | ".
std::string Lines(MapApi &m)
{
    std::string s;
    for (int i = 0; i < m.Count(); ++i) {
        if (!s.empty()) s += " | ";
        s += std::to_string(m.GetType(i)) + " " + m.GetLeft(i)->Text() + ">" + m.GetRight(i)->Text();
    }
    return s;
}

// Gives "-" when nothing maps the path, which keeps a failed translation apart from an empty
// result.
std::string Translate(MapApi &m, const char *path, MapDir dir)
{
    StrBuf out;
    return m.Translate(StrPtr(path), out, dir) ? std::string(out.Text()) : "-";
}

TEST(MapApi, ReadsLinesLowestPrecedenceFirstAfterDisambiguation)
{
    CaseModeGuard cm(0);
    MapApi m;
    m.Insert(StrPtr("//a/..."), StrPtr("//c/a/..."), MapTypeInclude);
    m.Insert(StrPtr("//a/b/..."), StrPtr("//c/b/..."), MapTypeInclude);
    // The second line takes //a/b over from the first, so an exclude line for //a/b under the
    // first target is generated between them: two inserted and one generated make three.
    EXPECT_EQ(m.Count(), 3);
    EXPECT_EQ(Lines(m), "0 //a/...>//c/a/... | 1 //a/b/...>//c/a/b/... | 0 //a/b/...>//c/b/...");
    EXPECT_EQ(m.GetLeft(-1), nullptr);
    EXPECT_EQ(m.GetRight(3), nullptr);
    EXPECT_EQ(m.GetLeft(3), nullptr);

    EXPECT_EQ(Translate(m, "//c/b/x", MapRightLeft), "//a/b/x");
    EXPECT_EQ(Translate(m, "//a/b/x", MapLeftRight), "//c/b/x");
    EXPECT_EQ(Translate(m, "//a/x", static_cast<MapDir>(7)), "//c/a/x");  // any other value: left to right
    // The first line alone would lead this path back to //a/b/x. The generated exclude line
    // prevents it, since //a/b/x now lives under //c/b.
    EXPECT_EQ(Translate(m, "//c/a/b/x", MapRightLeft), "-");

    // A later insertion is disambiguated at the next read.
    m.Insert(StrPtr("//a/b/c/..."), StrPtr("//d/..."), MapTypeInclude);
    // The new line overlaps both earlier includes. One further exclude line for each, plus the
    // line itself, takes the count from 3 to 6.
    EXPECT_EQ(m.Count(), 6);
    EXPECT_EQ(Translate(m, "//a/b/c/x", MapLeftRight), "//d/x");

    m.Clear();
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(Translate(m, "//a/x", MapLeftRight), "-");
}

TEST(MapApi, PublicTypeCodes)
{
    CaseModeGuard cm(0);
    struct Case {
        int in, out;
    } cases[] = {{0, 0}, {2, 2}, {3, 3}, {7, 0}, {-1, 0}, {5, 0}};
    // Codes 2 and 3 survive; the unknown codes 7, -1 and 5 are read back as 0. The insertion with
    // a single path uses it for both sides.
    for (const Case &c : cases) {
        MapApi m;
        m.Insert(StrPtr("//a/..."), static_cast<MapType>(c.in));
        ASSERT_EQ(m.Count(), 1) << c.in;
        EXPECT_EQ(m.GetType(0), c.out) << c.in;
        EXPECT_EQ(std::string(m.GetLeft(0)->Text()), "//a/...");
        EXPECT_EQ(std::string(m.GetRight(0)->Text()), "//a/...");
    }
    // An exclude line leaves its effect in the generated lines only.
    MapApi m;
    m.Insert(StrPtr("//a/..."), MapTypeInclude);
    m.Insert(StrPtr("//a/b/..."), MapTypeExclude);
    EXPECT_EQ(Lines(m), "0 //a/...>//a/... | 1 //a/b/...>//a/b/...");
    // An index out of range reads as an include, so a type alone does not reveal a bad index;
    // GetLeft and GetRight return null for one.
    EXPECT_EQ(m.GetType(9), MapTypeInclude);
}

TEST(MapApi, TranslateArrayListsDittosThenTheDecidingLine)
{
    CaseModeGuard cm(0);
    MapApi m;
    m.Insert(StrPtr("//a/..."), StrPtr("//x/..."), MapTypeInclude);
    // A ditto line adds a second target without taking the path away from the earlier line, so
    // //a/f leads to both //y/f and //x/f.
    m.Insert(StrPtr("//a/..."), StrPtr("//y/..."), MapTypeDitto);
    StrArray out;
    // An old entry shows that the output array is emptied first. The failing call at the end has
    // to empty it as well.
    out.Put()->Set("stale");
    ASSERT_TRUE(m.TranslateArray(StrPtr("//a/f"), out, MapLeftRight));
    ASSERT_EQ(out.Count(), 2);
    EXPECT_EQ(std::string(out.Get(0)->Text()), "//y/f");
    EXPECT_EQ(std::string(out.Get(1)->Text()), "//x/f");
    EXPECT_FALSE(m.TranslateArray(StrPtr("//b/f"), out, MapLeftRight));
    EXPECT_EQ(out.Count(), 0);
}

// Each direction says how its map is travelled, first map first. For bc and ab, both right to
// left, //c/x goes to //b/x and on to //a/x. The joined map itself is read left to right whatever
// the two directions were.
TEST(MapApi, JoinFollowsBothDirections)
{
    CaseModeGuard cm(0);
    MapApi ab, bc, ad;
    ab.Insert(StrPtr("//a/..."), StrPtr("//b/..."), MapTypeInclude);
    bc.Insert(StrPtr("//b/..."), StrPtr("//c/..."), MapTypeInclude);
    ad.Insert(StrPtr("//a/..."), StrPtr("//d/..."), MapTypeInclude);
    struct Case {
        MapApi *first;
        MapDir d1;
        MapApi *second;
        MapDir d2;
        const char *from, *to;
    } cases[] = {
        {&ab, MapLeftRight, &bc, MapLeftRight, "//a/x", "//c/x"},
        // Back through bc, then on through ab.
        {&bc, MapRightLeft, &ab, MapRightLeft, "//c/x", "//a/x"},
        // Both maps entered on their right sides.
        {&ab, MapLeftRight, &ab, MapRightLeft, "//a/x", "//a/x"},
        // Both entered on their left sides.
        {&ab, MapRightLeft, &ad, MapLeftRight, "//b/x", "//d/x"},
    };
    for (const Case &c : cases) {
        // Join returns a new map that the caller has to delete, hence the unique_ptr.
        std::unique_ptr<MapApi> j(c.first->Join(c.d1, *c.second, c.d2));
        EXPECT_EQ(Translate(*j, c.from, MapLeftRight), c.to) << c.from;
    }
}

TEST(MapApi, CheckPatternReportsWildcardErrors)
{
    struct Case {
        const char *path;
        bool bad;
    } cases[] = {
        {"//a/...", false},
        {"//a/*/%%1", false},
        {"//a/.../.../.../...", true},
        {"//a/%%1/%%1", true},
    };
    for (const Case &c : cases) {
        // A new Error for each case, so an error from one pattern cannot be taken for the next
        // one's.
        Error e;
        MapApi::CheckPattern(StrPtr(c.path), &e);
        EXPECT_EQ(e.Test(), c.bad) << c.path;
    }
}

}  // namespace
