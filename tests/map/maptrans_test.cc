#include "map/maptable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Line {
    int type;
    const char *left;
    const char *right;
};

void Fill(MapTable &t, std::initializer_list<Line> lines)
{
    for (const Line &l : lines) t.Insert(StrPtr(l.left), StrPtr(l.right), l.type);
}

// The translation of path, or "-" when no line decides it.
std::string Translate(MapTable &t, int dir, const char *path)
{
    StrBuf out;
    MapItem *m = t.Translate(dir, StrPtr(path), out);
    return m ? std::string(out.Text(), out.Length()) : "-";
}

TEST(MapTranslate, LaterLinesExcludesAndDittos)
{
    int saved = StrPtr::CaseMode;
    StrPtr::CaseMode = 0;
    struct Case {
        std::initializer_list<Line> lines;
        int dir;
        const char *path;
        const char *out;
    } cases[] = {
        {{{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/b/...", "//y/..."}}, 0, "//a/b/c", "//y/c"},
        {{{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/b/...", "//y/..."}}, 0, "//a/c", "//x/c"},
        {{{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/b/...", "//y/..."}}, 1, "//y/c", "//a/b/c"},
        {{{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/b/...", "//y/..."}}, 0, "//b/c", "-"},
        {{{MapInclude, "//a/...", "//x/..."},
          {MapInclude, "//a/b/...", "//y/..."},
          {MapExclude, "//a/b/...", "//a/b/..."}},
         0, "//a/b/c", "-"},
        {{{MapInclude, "//a/...", "//x/..."},
          {MapInclude, "//a/b/...", "//y/..."},
          {MapExclude, "//a/b/...", "//a/b/..."}},
         0, "//a/c", "//x/c"},
        // The highest non-ditto line below a ditto line decides ...
        {{{MapInclude, "//a/...", "//x/..."},
          {MapInclude, "//a/b/...", "//y/..."},
          {MapDitto, "//a/b/...", "//z/..."}},
         0, "//a/b/c", "//y/c"},
        // ... unless it is an exclude: then the ditto line itself decides.
        {{{MapInclude, "//a/...", "//x/..."},
          {MapExclude, "//a/b/...", "//a/b/..."},
          {MapDitto, "//a/b/...", "//z/..."}},
         0, "//a/b/c", "//z/c"},
        {{{MapDitto, "//a/...", "//z/..."}}, 0, "//a/q", "//z/q"},
        // An exclude above a ditto line decides first.
        {{{MapDitto, "//a/...", "//z/..."}, {MapExclude, "//a/...", "//a/..."}}, 0, "//a/q", "-"},
        {{{MapOverlay, "//a/...", "//o/..."}}, 0, "//a/q", "//o/q"},
        {{{MapInclude, "//a/%%1/%%2", "//b/%%2/%%1"}}, 0, "//a/x/y", "//b/y/x"},
        {{{MapInclude, "//a/*.c", "//b/*.o"}}, 0, "//a/m.c", "//b/m.o"},
        {{{MapInclude, "//a/*.c", "//b/*.o"}}, 0, "//a/m/n.c", "-"},
        // A wildcard that the source side lacks expands to nothing.
        {{{MapInclude, "//a/*", "//b/%%3/*"}}, 0, "//a/m", "//b//m"},
        // A half beyond the capture table decides nothing.
        {{{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/*/*/*/*/*/*/*/*/*/*/*", "//y/..."}},
         0, "//a/1/2/3/4/5/6/7/8/9/10/11", "//x/1/2/3/4/5/6/7/8/9/10/11"},
    };
    for (const Case &c : cases) {
        MapTable t;
        Fill(t, c.lines);
        SCOPED_TRACE(std::string(c.path) + " dir " + std::to_string(c.dir));
        EXPECT_EQ(Translate(t, c.dir, c.path), c.out);
        EXPECT_EQ(t.Check(c.dir, StrPtr(c.path)) != nullptr, std::string(c.out) != "-");
    }
    StrPtr::CaseMode = saved;
}

TEST(MapTranslate, CheckNamesTheDecidingLine)
{
    MapTable t;
    Fill(t, {{MapInclude, "//a/...", "//x/..."}, {MapInclude, "//a/b/...", "//y/..."}, {MapDitto, "//a/b/...", "//z/..."}});
    MapItem *m = t.Check(0, StrPtr("//a/b/c"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Slot(), 1);
    EXPECT_EQ(m->Rhs()->Text(), "//y/...");
    // Case: the table's own mode decides.
    t.SetCaseSensitivity(1);
    EXPECT_EQ(t.Check(0, StrPtr("//A/B/c")), m);
    t.SetCaseSensitivity(0);
    EXPECT_EQ(t.Check(0, StrPtr("//A/B/c")), nullptr);
}

}  // namespace
