/*
 * Checks how ignore lines expand into path patterns and how an Ignore object applies rules read
 * from real files. Expand looks at the expansion alone; the IgnoreFiles tests write ignore files
 * below w and then ask Reject or RejectDir, where 1 means ignored and 0 kept. Most of these tests
 * put all their questions to one object, so the order of calls matters: it remembers what it has
 * looked up and read, and CountingIgnore records those lookups.
 */
#include "files/ignore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/files/filetest.h"
#include "tests/map/maptest.h"

using namespace filetest;

using namespace maptest;

namespace {

std::vector<std::string> Expand(const char *line, const char *prefix)
{
    StrArray out;
    Ignore::ExpandLine(out, StrPtr(line), StrPtr(prefix), 3);
    std::vector<std::string> v;
    for (int i = 0; i < out.Count(); ++i) v.emplace_back(out.Get(i)->Text(), out.Get(i)->Length());
    return v;
}

// The order of the patterns is checked too. A plain name such as "foo" in "/w" gives four:
// directly below the prefix, at any depth, and both again with "/..." for the contents. A leading
// slash drops the any-depth forms, so "/top" gives two; a trailing slash drops the plain forms, so
// "build/" covers only what lies inside.
TEST(IgnoreExpand, LinesBecomePatterns)
{
    struct Case {
        const char *line, *prefix;
        std::vector<std::string> patterns;
    } cases[] = {
        {"*.o", "/w", {"/w/....o", "/w/....o/...", "#LINE 3:*.o"}},
        {"build/", "/w", {"/w/build/...", "/w/.../build/...", "#LINE 3:build/"}},
        {"/top", "/w", {"/w/top", "/w/top/...", "#LINE 3:/top"}},
        {"foo", "/w", {"/w/foo", "/w/.../foo", "/w/foo/...", "/w/.../foo/...", "#LINE 3:foo"}},
        {"foo", "/w/", {"/w/foo", "/w/.../foo", "/w/foo/...", "/w/.../foo/...", "#LINE 3:foo"}},
        {"!keep.o", "/w", {"!/w/keep.o", "!/w/.../keep.o", "!/w/keep.o/...", "!/w/.../keep.o/...", "#LINE 3:!keep.o"}},
        {"**/x", "/w", {"/w/.../x", "/w/.../x/...", "#LINE 3:**/x"}},
        {"a/**", "/w", {"/w/a/...", "/w/.../a/...", "#LINE 3:a/**"}},
        {"src/*.c", "/w", {"/w/src/*.c", "/w/.../src/*.c", "/w/src/*.c/...", "/w/.../src/*.c/...", "#LINE 3:src/*.c"}},
        {"*x*", "/w", {"/w/*x*", "/w/...x*", "/w/*x*/...", "/w/...x*/...", "#LINE 3:*x*"}},
        {"foo", "", {"foo", ".../foo", "foo/...", ".../foo/...", "#LINE 3:foo"}},
        {"a...b",
         "/w",
         {"### SENSELESS JUXTAPOSITION /w/a...b", "### SENSELESS JUXTAPOSITION /w/.../a...b",
          "### SENSELESS JUXTAPOSITION /w/a...b/...", "### SENSELESS JUXTAPOSITION /w/.../a...b/...", "#LINE 3:a...b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " in " + c.prefix);
        EXPECT_EQ(Expand(c.line, c.prefix), c.patterns);
    }
}

// Counts every look at the disk.
class CountingIgnore : public Ignore {
public:
    std::vector<std::string> touched;

protected:
    void OnDiskAccess(const StrPtr &path) override { touched.emplace_back(path.Text(), path.Length()); }
};

class IgnoreFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        w = d.Path() + "/w";
        mkdir(w.c_str(), 0700);
    }
    void Write(const std::string &rel, const std::string &text) { Spit(w + "/" + rel, text); }
    int Reject(Ignore &ig, const std::string &rel, const char *list = ".v9ignore", const char *config = nullptr,
               StrBuf *origin = nullptr)
    {
        std::string p = w + "/" + rel;
        return ig.Reject(StrPtr(p.c_str()), StrPtr(list), config, origin);
    }
    int RejectDir(Ignore &ig, const std::string &rel, const char *list = ".v9ignore")
    {
        std::string p = w + "/" + rel;
        return ig.RejectDir(StrPtr(p.c_str()), StrPtr(list), nullptr, nullptr);
    }

    CaseModeGuard g{0};
    TempDir d;
    std::string w;
};

// The two built-in rules differ. The root marker has a pattern for its contents as well, so it is
// ignored as a file and as a directory; the configuration name has only the plain pattern, so a
// directory called .v9config is kept.
TEST_F(IgnoreFiles, DefaultsIgnoreTheRootMarkerAndTheConfigurationFile)
{
    Ignore ig;
    struct Case {
        const char *path;
        bool dir;
        int want;
    } cases[] = {
        {"/x/.v9root", false, 1}, {"/x/y/.v9root/f", false, 1}, {"/x/.v9root", true, 1},
        {"/x/a.o", false, 0},     {"/x/.v9config", false, 1},   {"/x/.v9config", true, 0},
        {"/x/.v9rootx", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int got = c.dir ? ig.RejectDir(StrPtr(c.path), StrPtr("unset"), ".v9config")
                        : ig.Reject(StrPtr(c.path), StrPtr("unset"), ".v9config");
        EXPECT_EQ(got, c.want);
    }
    StrArray rules;
    ig.GetRules(StrPtr("/x/f"), StrPtr("unset"), ".v9config", rules);
    std::string all;
    for (int i = 0; i < rules.Count(); ++i) all += std::string(rules.Get(i)->Text()) + "|";
    EXPECT_EQ(all, "#FILE - defaults|#LINE 2:**/.v9root|.../.v9root/...|.../.v9root|#LINE 1:**/.v9config|"
                   ".../.v9config|");
}

TEST_F(IgnoreFiles, DecisionsAndOrigins)
{
    Write(".v9ignore", "# objects\n*.o\n\n  build/  \n!keep.o\n\\#hash\nlog...x\n!/build/keep.txt\n");
    Ignore ig;
    struct Case {
        const char *path;
        bool dir;
        int want;
    } cases[] = {
        {"a/b.o", false, 1},         {"a/b.c", false, 0},           {"keep.o", false, 0},
        {"a/keep.o", false, 0},      {"build", false, 0},           {"build/x", false, 1},
        {"a/build/y.c", false, 1},   {"build/keep.txt", false, 0},  {"#hash", false, 1},
        {"logs/x", false, 0},        {"logaaax", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.dir ? RejectDir(ig, c.path) : Reject(ig, c.path), c.want);
    }
    StrBuf origin;
    ASSERT_EQ(Reject(ig, "a/b.o", ".v9ignore", nullptr, &origin), 1);
    EXPECT_EQ(std::string(origin.Text()), w + "/.v9ignore:2:*.o");
    // A kept path gets an origin too: the line that kept it.
    ASSERT_EQ(Reject(ig, "keep.o", ".v9ignore", nullptr, &origin), 0);
    EXPECT_EQ(std::string(origin.Text()), w + "/.v9ignore:5:!keep.o");

    StrArray rules;
    ig.GetRules(StrPtr((w + "/f").c_str()), StrPtr(".v9ignore"), nullptr, rules);
    bool senseless = false;
    for (int i = 0; i < rules.Count(); ++i)
        senseless |= std::string(rules.Get(i)->Text()).rfind("### SENSELESS JUXTAPOSITION ", 0) == 0;
    EXPECT_TRUE(senseless);
}

// A directory can be rejected whole only if no kept path may lie in it. "!/build/keep.txt" is
// anchored, so it saves the top build but not a/build.
TEST_F(IgnoreFiles, DirectoriesWithKeptContents)
{
    Write(".v9ignore", "*.o\nbuild/\n!/build/keep.txt\n");
    Ignore ig;
    struct Case {
        const char *dir;
        int want;
    } cases[] = {{"x.o", 1}, {"a/build", 1}, {"build", 0}, {"other", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(RejectDir(ig, c.dir), c.want);
    }
    // A kept name that may lie in any directory keeps every directory.
    mkdir((w + "/more").c_str(), 0700);
    Write("more/.v9ignore", "!keep.o\n");
    // "!keep.o" also covers more/x.o/keep.o, so x.o must be kept as a directory although the top
    // file's "*.o" rejects it as a plain file.
    EXPECT_EQ(RejectDir(ig, "more/x.o"), 0);
    EXPECT_EQ(Reject(ig, "more/x.o"), 1);
}

TEST_F(IgnoreFiles, TheLaterLineWins)
{
    Write(".v9ignore", "!keep.o\n*.o\n");
    Ignore ig;
    EXPECT_EQ(Reject(ig, "keep.o"), 1);
}

TEST_F(IgnoreFiles, NearerFilesAndListOrder)
{
    mkdir((w + "/sub").c_str(), 0700);
    Write(".v9ignore", "*.log\n");
    Write("sub/.v9ignore", "!debug.log\n");
    Write("v9ignore.txt", "*.tmp\n!x.tmp\n");
    Write("sub/v9ignore.txt", "x.tmp\n");
    // Were the CR left in the last pattern, it could not match keep.bak, and "*.bak" would reject
    // that name.
    Spit(d.Path() + "/fixed", "*.bak\r\nkeep.bak \r\n!keep.bak\r\n");
    Ignore ig;
    const std::string list = ".v9ignore;v9ignore.txt;" + d.Path() + "/fixed";
    struct Case {
        const char *path;
        int want;
    } cases[] = {
        {"a.log", 1}, {"sub/debug.log", 0}, {"sub/other.log", 1}, {"debug.log", 1},
        // All .v9ignore files come before every v9ignore.txt.
        {"sub/x.tmp", 1}, {"x.tmp", 0}, {"y.tmp", 1},
        // A fixed path applies everywhere; CR LF line ends are read as LF.
        {"sub/z.bak", 1}, {"keep.bak", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Reject(ig, c.path, list.c_str()), c.want);
    }
}

// The steps share one object and build on each other, so adding or moving a query changes what the
// later ones find already known.
TEST_F(IgnoreFiles, RebuildsOnlyWhenOtherFilesComeInReach)
{
    mkdir((w + "/x").c_str(), 0700);
    mkdir((w + "/x/sub").c_str(), 0700);
    Write(".v9ignore", "*.o\n");
    CountingIgnore ig;
    EXPECT_EQ(Reject(ig, "x/y.o"), 1);
    // Every directory from x up to the top was looked at once.
    EXPECT_GT(ig.touched.size(), 2u);

    ig.touched.clear();
    EXPECT_EQ(Reject(ig, "x/z.o"), 1);  // same directory
    EXPECT_EQ(Reject(ig, "q.o"), 1);    // higher, not above the ignore file
    EXPECT_EQ(Reject(ig, "x/a"), 0);    // back down where all was seen
    EXPECT_TRUE(ig.touched.empty());

    // A new directory below: only its own names are looked for.
    EXPECT_EQ(Reject(ig, "x/sub/f.o"), 1);
    EXPECT_EQ(ig.touched, std::vector<std::string>{w + "/x/sub/.v9ignore"});

    // A file there brings a rebuild that reads just that file.
    ig.touched.clear();
    mkdir((w + "/x/new").c_str(), 0700);
    Write("x/new/.v9ignore", "!f.o\n");
    EXPECT_EQ(Reject(ig, "x/new/f.o"), 0);
    // The same path appears twice: once for finding the file and once for reading it.
    EXPECT_EQ(ig.touched, (std::vector<std::string>{w + "/x/new/.v9ignore", w + "/x/new/.v9ignore"}));

    // Files once read are not read again: later edits are not seen.
    ig.touched.clear();
    // The emptied file would let x/y.o through, so the answer 1 below shows that the rules read
    // earlier still apply.
    Write(".v9ignore", "");
    EXPECT_EQ(Reject(ig, "x/y.o"), 1);
    EXPECT_TRUE(ig.touched.empty());
}

TEST_F(IgnoreFiles, LeavingTheDirectoryOfAnIgnoreFileDropsItsRules)
{
    mkdir((w + "/x").c_str(), 0700);
    mkdir((w + "/y").c_str(), 0700);
    Write("x/.v9ignore", "*.o\n");
    Ignore ig;
    EXPECT_EQ(Reject(ig, "x/a.o"), 1);
    EXPECT_EQ(Reject(ig, "y/b.o"), 0);
    EXPECT_EQ(Reject(ig, "x/c.o"), 1);
}

// The path of x is also the start of the path of xy, so a parent test must look for the slash
// after the name.
TEST_F(IgnoreFiles, ADirectoryThatOnlySharesLettersIsNoParent)
{
    mkdir((w + "/x").c_str(), 0700);
    mkdir((w + "/xy").c_str(), 0700);
    Write("x/.v9ignore", "*.o\n");
    Ignore ig;
    EXPECT_EQ(Reject(ig, "xy/f.o"), 0);
    EXPECT_EQ(Reject(ig, "x/f.o"), 1);
}

TEST_F(IgnoreFiles, AnotherListOfFilesBringsItsOwnRules)
{
    Write(".v9ignore", "*.o\n");
    Write("other.txt", "*.c\n");
    Ignore ig;
    EXPECT_EQ(Reject(ig, "a.o"), 1);
    EXPECT_EQ(Reject(ig, "a.o", "other.txt"), 0);
    EXPECT_EQ(Reject(ig, "a.c", "other.txt"), 1);
    EXPECT_EQ(Reject(ig, "a.o", "unset"), 0);
    EXPECT_EQ(Reject(ig, "a.o"), 1);
}

// The mode changes after the rules have been loaded, and the same object must follow it, so the
// first answer must not be reused.
TEST_F(IgnoreFiles, CaseFollowsTheProcessMode)
{
    Write(".v9ignore", "*.O\n");
    Ignore ig;
    EXPECT_EQ(Reject(ig, "a.o"), 0);
    StrPtr::CaseMode = 1;
    EXPECT_EQ(Reject(ig, "a.o"), 1);
}

// Both ':' and ';' separate names, and empty pieces vanish. Backslashes become slashes, and a
// piece with a slash is fixed, one without is bare: "c:\x\y" splits into the bare "c" and the
// fixed "/x/y".
TEST(IgnoreList, NamesFromTheListText)
{
    Ignore ig;
    struct Case {
        const char *list;
        std::vector<std::string> fixed, bare;
    } cases[] = {
        {"a:b", {}, {"a", "b"}},
        {".v9ignore;v9ignore.txt;/h/.v9ignore;;", {"/h/.v9ignore"}, {".v9ignore", "v9ignore.txt"}},
        {"c:\\x\\y", {"/x/y"}, {"c"}},
        {"one", {}, {"one"}},
        {"", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        StrArray fixed, bare;
        EXPECT_EQ(ig.GetFileNames(StrPtr(c.list), 1, 0, fixed), static_cast<int>(c.fixed.size()));
        ig.GetFileNames(StrPtr(c.list), 0, 1, bare);
        std::vector<std::string> f, b;
        for (int i = 0; i < fixed.Count(); ++i) f.emplace_back(fixed.Get(i)->Text());
        for (int i = 0; i < bare.Count(); ++i) b.emplace_back(bare.Get(i)->Text());
        EXPECT_EQ(f, c.fixed);
        EXPECT_EQ(b, c.bare);
    }
}

}  // namespace
