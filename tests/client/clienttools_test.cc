/*
 * Checks which outside program ClientTools runs to diff, merge, page or edit files, what arguments
 * that program gets, and what the built-in diff prints when no program is set. The fixture gives
 * each test a temporary directory, an Enviro to hold the tool variables, and a shell script that
 * stands for a tool and logs its arguments. A test sets variables, runs Diff, Merge or Edit, then
 * compares the log, the captured standard output or the Error. Reading the log empties it, so it
 * has to be read after one run and before the next. Table-driven tests take a new Enviro for each
 * case, so that no setting carries over.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/clienttools.h"
#include "i18n/charset.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/client/mergetest.h"

using filetest::Exists;
using filetest::Slurp;
using filetest::Spit;

namespace {

// Replaces every occurrence of from in s. from must not be empty: find would match at every
// position and the loop would not end.
std::string Sub(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // expanded again: "|L" to "|/tmp/L|L" would still end.
    for (std::string::size_type at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// Splits s at newlines and sorts the result, so two logs can be compared whatever order their
// lines were written in: "P\nA\n" gives {"A", "P"}.
std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> out;
    std::string::size_type from = 0, nl;
    while ((nl = s.find('\n', from)) != std::string::npos) {
        out.push_back(s.substr(from, nl - from));
        from = nl + 1;
    }
    // Text after the last newline still counts as a line; a final newline adds no empty one.
    if (from < s.size())
        out.push_back(s.substr(from));
    std::sort(out.begin(), out.end());
    return out;
}

// Removed from the process environment before each test, so that a tool set in the shell running
// the tests can't be chosen instead of the one a case names. A test for a further variable or
// extension needs its name here.
const char *const kToolVars[] = {
    "V9EDITOR", "EDITOR", "V9DIFF", "DIFF", "V9DIFFUNICODE", "V9PAGER", "PAGER", "V9MERGE", "MERGE",
    "V9MERGEUNICODE", "V9DIFF.txt", "DIFF.txt", "V9DIFFUNICODE.txt", "V9MERGE.txt", "MERGE.txt",
    "V9MERGEUNICODE.txt", "V9ENVIRO", "V9CONFIG",
};

// Shared state of the tool tests. Variables go into env, files into dir, and the recording
// script's lines into log.
class Tools : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *home = getenv("HOME");
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        savedHome = home ? home : "";
        setenv("HOME", dir.Path().c_str(), 1);
        for (const char *v : kToolVars)
            unsetenv(v);
        log = dir / "log";
        // Records its name and each argument, '|' between them, one line
        // per run, written at once: a pager may be recording beside it.
        Spit(dir / "rec", "#!/bin/sh\nline=$1; shift\nfor a in \"$@\"; do line=\"$line|$a\"; done\n"
                          "printf '%s\\n' \"$line\" >> " +
                              log + "\n");
        // Made last, when HOME and the tool variables are already in place, so nothing it reads
        // from them comes from the account running the tests.
        env.reset(new Enviro);
    }
    void TearDown() override { setenv("HOME", savedHome.c_str(), 1); }

    // The start of a command that logs under name; arguments follow it. The script's path is not
    // quoted, so the temporary directory's path must hold no blanks.
    std::string Rec(const std::string &name) { return "sh " + dir / "rec" + " " + name; }
    // Changes the fixture's Enviro, not the process environment, so a new Enviro starts without
    // the value.
    void Set(const char *var, const std::string &value) { env->Update(var, value.c_str()); }
    // Returns what was logged since the last call. A run that started no tool gives an empty
    // string.
    std::string Log()
    {
        std::string s = Slurp(log);
        filetest::Spit(log, "");
        return s;
    }

    // Makes a FileSys for name in the test's directory; the caller owns it. A charset of 0 leaves
    // the one the object was created with.
    std::unique_ptr<FileSys> File(const std::string &name, const std::string &data = "", FileSysType type = FTYPE_TEXT,
                                  int charset = 0)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        std::string p = dir / name;
        f->Set(StrPtr(p.c_str()));
        if (charset)
            f->contentCharSet = charset;
        // Without data no file is written, only the path is set. Tests use this for output files,
        // for missing files, and where the recording script needs nothing but names.
        if (!data.empty())
            Spit(p, data);
        return f;
    }

    // Uses the Enviro that env holds at the time of the call, so call it after env.reset, not
    // before.
    ClientTools Make(StrDict *vars = nullptr, int outputCharset = 0)
    {
        return ClientTools(env.get(), vars, outputCharset);
    }

    // Runs one Diff and returns what reached standard output. The capture works on the file
    // descriptor, so output of a child process is caught too. When out is given the result belongs
    // in that file and the returned text should be empty.
    std::string RunDiff(FileSys *a, FileSys *b, int doPage, const char *flags, Error *e, FileSys *out = nullptr,
                        int outputCharset = 0, StrDict *vars = nullptr)
    {
        ClientTools t(env.get(), vars, outputCharset);
        testing::internal::CaptureStdout();
        t.Diff(a, b, out, doPage, flags, e);
        return testing::internal::GetCapturedStdout();
    }

    filetest::TempDir dir;
    std::string savedHome;
    std::string log;
    std::unique_ptr<Enviro> env;
};

TEST(ToolText, TemplatesAndExtensions)
{
    // A text is a template when it has percent signs and each belongs to a %name% or a %%. One
    // stray sign spoils the whole text, as in "50%". In "100% of %x%" the first sign pairs with
    // the second around " of ", which is no name because of its blanks.
    struct {
        const char *text;
        bool isTemplate;
    } templates[] = {
        {"vi", false},
        {"meld %leftPath% %rightPath%", true},
        {"tool %leftPath% 50%", false},
        {"tool %left Path%", false},
        {"tool 100% of %x%", false},
        {"%%", true},
        {"printf %%s %leftPath%", true},
        {"", false},
    };
    for (auto &c : templates)
        EXPECT_EQ(c.isTemplate, ClientTools::IsTemplate(c.text)) << c.text;

    // The extension runs from the last dot to the end of the path. A slash after the dot doesn't
    // stop it, hence ".d/file", and a dot that starts the path doesn't count.
    struct {
        const char *path;
        const char *ext;
    } exts[] = {
        {"/ws/file.txt", ".txt"}, {"/ws/file", nullptr}, {".profile", nullptr},
        {"a.tar.gz", ".gz"},      {"/ws/dir.d/file", ".d/file"},
    };
    for (auto &c : exts) {
        StrBuf ext;
        EXPECT_EQ(c.ext != nullptr, ClientTools::Extension(StrPtr(c.path), ext)) << c.path;
        if (c.ext) {
            EXPECT_STREQ(c.ext, ext.Text());
        }
    }
}

TEST_F(Tools, DiffToolSelection)
{
    // The expected lines use the short names L and R.txt, completed below. The cases fix the order
    // of choice: a variable with the extension beats a plain one, even DIFF.txt over V9DIFF, and
    // then V9DIFF beats DIFF. Unicode tools get the character set's name before the paths. A pager
    // logs its bare name, as it gets no arguments.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> vars;
        FileSysType type;
        int charset;
        int doPage;
        const char *flags;
        std::string want;
    } cases[] = {
        {"V9DIFF", {{"V9DIFF", Rec("A")}}, FTYPE_TEXT, 0, 0, "", "A|L|R.txt\n"},
        {"flags go first", {{"V9DIFF", Rec("A")}}, FTYPE_TEXT, 0, 0, "u5", "A|-u5|L|R.txt\n"},
        {"DIFF", {{"DIFF", Rec("D")}}, FTYPE_TEXT, 0, 0, "", "D|L|R.txt\n"},
        {"V9DIFF wins over DIFF", {{"DIFF", Rec("D")}, {"V9DIFF", Rec("A")}}, FTYPE_TEXT, 0, 0, "", "A|L|R.txt\n"},
        {"by extension", {{"V9DIFF", Rec("A")}, {"V9DIFF.txt", Rec("X")}}, FTYPE_TEXT, 0, 0, "", "X|L|R.txt\n"},
        {"DIFF by extension wins over V9DIFF", {{"V9DIFF", Rec("A")}, {"DIFF.txt", Rec("Y")}}, FTYPE_TEXT, 0, 0, "",
         "Y|L|R.txt\n"},
        {"unicode tool", {{"V9DIFF", Rec("A")}, {"V9DIFFUNICODE", Rec("U")}}, FTYPE_UNICODE, CharSetApi::ISO8859_1,
         0, "u", "U|-u|iso8859-1|L|R.txt\n"},
        {"unicode tool by extension", {{"V9DIFFUNICODE", Rec("U")}, {"V9DIFFUNICODE.txt", Rec("V")}}, FTYPE_UTF8,
         CharSetApi::UTF8, 0, "", "V|utf8|L|R.txt\n"},
        {"no unicode tool for plain text", {{"V9DIFF", Rec("A")}, {"V9DIFFUNICODE", Rec("U")}}, FTYPE_TEXT, 0, 0, "",
         "A|L|R.txt\n"},
        {"pager when paging", {{"V9DIFF", Rec("A")}, {"V9PAGER", Rec("P")}}, FTYPE_TEXT, 0, 1, "",
         "A|L|R.txt\nP\n"},
        {"PAGER when paging", {{"V9DIFF", Rec("A")}, {"PAGER", Rec("Q")}}, FTYPE_TEXT, 0, 1, "", "A|L|R.txt\nQ\n"},
        {"no pager without paging", {{"V9DIFF", Rec("A")}, {"V9PAGER", Rec("P")}}, FTYPE_TEXT, 0, 0, "",
         "A|L|R.txt\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        env.reset(new Enviro);
        for (auto &v : c.vars)
            Set(v.first, v.second);
        // Neither file exists on disk, since the script never opens them. Only the second has an
        // extension, so the ".txt" cases show that its path is the one that counts.
        auto a = File("L", "", c.type, c.charset);
        auto b = File("R.txt", "", c.type, c.charset);
        Error e;
        RunDiff(a.get(), b.get(), c.doPage, c.flags, &e);
        EXPECT_FALSE(e.Test()) << mergetest::Text(e);
        // The leading "|" ties the match to the start of an argument: "A|-u5|L|R.txt" becomes
        // "A|-u5|", then the full path of L, "|" and the full path of R.txt.
        std::string want = Sub(Sub(c.want, "|L", "|" + dir / "L"), "|R.txt", "|" + dir / "R.txt");
        // A pager runs beside the tool: the order of their lines is free.
        EXPECT_EQ(Lines(want), Lines(Log()));
    }
}

TEST_F(Tools, BinaryFilesWithoutATool)
{
    auto a = File("a.bin", "one", FTYPE_BINARY);
    auto b = File("b.bin", "two", FTYPE_BINARY);
    auto c = File("c.bin", "one", FTYPE_BINARY);
    Error e;
    // Paging is asked for but no pager is set, and the line still arrives on standard output.
    EXPECT_EQ("(... files differ ...)\n", RunDiff(a.get(), b.get(), 1, "", &e));
    EXPECT_EQ("", RunDiff(a.get(), c.get(), 1, "", &e));
    auto out = File("out");
    EXPECT_EQ("", RunDiff(a.get(), b.get(), 0, "", &e, out.get()));
    EXPECT_EQ("(... files differ ...)\n", Slurp(dir / "out"));
    EXPECT_FALSE(e.Test());

    // Text against binary is compared as bytes too.
    auto t = File("t", "one");
    EXPECT_EQ("(... files differ ...)\n", RunDiff(t.get(), b.get(), 0, "", &e));
}

TEST_F(Tools, BuiltinDiff)
{
    auto a = File("a", "x\ny\n");
    auto b = File("b", "x\nz\n");
    Error e;
    // Null flags are allowed and give the plain format, the same as an empty string.
    EXPECT_EQ("2c2\n< y\n---\n> z\n", RunDiff(a.get(), b.get(), 0, nullptr, &e));
    EXPECT_FALSE(e.Test());

    auto out = File("out");
    EXPECT_EQ("", RunDiff(a.get(), b.get(), 0, "u0", &e, out.get()));
    std::string got = Slurp(dir / "out");
    EXPECT_NE(std::string::npos, got.find("@@ -2,1 +2,1 @@\n-y\n+z\n")) << got;

    // The pager gets a file holding the output.
    Set("V9PAGER", "cat > " + dir / "paged");
    EXPECT_EQ("", RunDiff(a.get(), b.get(), 1, "", &e));
    EXPECT_FALSE(e.Test()) << mergetest::Text(e);
    EXPECT_EQ("2c2\n< y\n---\n> z\n", Slurp(dir / "paged"));
    // The list has no "log" because no tool was recorded and Log() was not called; Log() would
    // create the file.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "out", "paged", "rec"}), mergetest::Listing(dir.Path()))
        << "no temporary file is left";
}

TEST_F(Tools, BuiltinDiffOfAMissingFile)
{
    auto a = File("a", "x\ny\n");
    auto gone = File("gone");
    Error e;
    // The missing second file counts as empty: both lines of the first are deleted, and the new
    // side has a length of 0.
    EXPECT_EQ("@@ -1,2 +1,0 @@\n-x\n-y\n", RunDiff(a.get(), gone.get(), 0, "u", &e));
    EXPECT_FALSE(e.Test()) << mergetest::Text(e);

    EXPECT_EQ("", RunDiff(a.get(), gone.get(), 0, "", &e)) << "only unified output shows a deletion";
    EXPECT_TRUE(e.Test());

    // A fresh Error, since e already holds the failure from above.
    Error e2;
    EXPECT_EQ("", RunDiff(gone.get(), a.get(), 0, "u", &e2));
    EXPECT_TRUE(e2.Test()) << "an unreadable first file stays an error";
}

TEST_F(Tools, BuiltinDiffConvertsCharacterSets)
{
    // Latin-1 files compared as UTF-8 and shown in UTF-8.
    auto a = File("a", "caf\xe9\n", FTYPE_UNICODE, CharSetApi::ISO8859_1);
    auto b = File("b", "th\xe9\n", FTYPE_UNICODE, CharSetApi::ISO8859_1);
    Error e;
    // The one byte e9 of the Latin-1 files comes out as the two bytes c3 a9.
    EXPECT_EQ("1c1\n< caf\xc3\xa9\n---\n> th\xc3\xa9\n",
              RunDiff(a.get(), b.get(), 0, "", &e, nullptr, CharSetApi::UTF8));
    EXPECT_FALSE(e.Test()) << mergetest::Text(e);

    // UTF-8 files shown in Latin-1, straight and through the pager.
    auto c = File("c", "caf\xc3\xa9\n", FTYPE_UNICODE, CharSetApi::UTF8);
    auto d = File("d", "th\xc3\xa9\n", FTYPE_UNICODE, CharSetApi::UTF8);
    EXPECT_EQ("1c1\n< caf\xe9\n---\n> th\xe9\n", RunDiff(c.get(), d.get(), 0, "", &e, nullptr, CharSetApi::ISO8859_1));
    Set("V9PAGER", "cat > " + dir / "paged");
    EXPECT_EQ("", RunDiff(c.get(), d.get(), 1, "", &e, nullptr, CharSetApi::ISO8859_1));
    // The pager receives Latin-1 as well, so the conversion is done before the output is handed
    // over.
    EXPECT_EQ("1c1\n< caf\xe9\n---\n> th\xe9\n", Slurp(dir / "paged"));
    EXPECT_FALSE(e.Test()) << mergetest::Text(e);
}

// Names that a shell would take apart or run.
const std::vector<std::string> kHostile = {
    "two  blanks", "it's", "q\"uote", "$(touch PWNED)", "`touch PWNED`", "x; touch PWNED", "back\\slash",
    "$HOME", "tail\\", "*", "new\nline",
};

TEST_F(Tools, TemplateValuesReachTheToolAsOneArgumentEach)
{
    // Placeholders stand bare, between quotes, inside an option, in command substitutions and
    // after a backslash; %% leaves a single percent sign for printf. A form that adds text of its
    // own needs its own expected line below.
    const char *forms[] = {
        "%leftPath% %rightPath%",
        "%quote%%leftPath%%quote% %quote%%rightPath%%quote%",
        "\"%leftPath%\" '%rightPath%'",
        "--left=%leftPath% \"--right=%rightPath%\"",
        "\"$(printf %%s %leftPath%)\" \"$(printf %%s \"%rightPath%\")\"",
        "\"`printf %%s %leftPath%`\" \"`printf %%s \"%rightPath%\"`\"",
        "x\\%leftPath% \"\\%rightPath%\"",
    };
    for (const char *form : forms) {
        // Command substitution strips trailing newlines, so a name added to the list must not end
        // in one, or the printf forms would lose it.
        for (auto &h : kHostile) {
            SCOPED_TRACE(std::string(form) + " with " + h);
            env.reset(new Enviro);
            // The template places the paths itself; nothing is appended after it, which the exact
            // comparison with the log confirms.
            Set("V9DIFF", Rec("T") + " " + form);
            std::unique_ptr<FileSys> a(FileSys::Create(FTYPE_TEXT)), b(FileSys::Create(FTYPE_TEXT));
            std::string left = dir / ("L " + h), right = dir / ("R " + h);
            a->Set(StrPtr(left.c_str()));
            b->Set(StrPtr(right.c_str()));
            Error e;
            RunDiff(a.get(), b.get(), 0, "", &e);
            EXPECT_FALSE(e.Test()) << mergetest::Text(e);
            std::string want = "T|" + left + "|" + right + "\n";
            if (std::string(form).find("--left=") == 0)
                want = "T|--left=" + left + "|--right=" + right + "\n";
            // The backslash before the placeholder disappears: the argument is "x" followed
            // directly by the path.
            if (form[0] == 'x')
                want = "T|x" + left + "|" + right + "\n";
            EXPECT_EQ(want, Log());
        }
    }
    // A name run as a command would leave this file in the working directory, which the tools
    // inherit from the test.
    EXPECT_FALSE(Exists("PWNED"));
    EXPECT_FALSE(Exists(dir / "PWNED"));
}

TEST_F(Tools, TemplateVariables)
{
    // The display names come from the caller's dictionary, while the paths come from the FileSys
    // objects. Most values hold characters special to a shell and must still arrive unchanged.
    StrBufDict vars;
    vars.SetVar("leftName", "//depot/a b#1");
    vars.SetVar("rightName", "it's $(x)");
    vars.SetVar("baseName", "base`x`");
    vars.SetVar("theirName", "their;x");
    vars.SetVar("yourName", "your\"x");
    // A bracket gives its first part when the variable in it has a value, else the part after the
    // bar. Flags "u" turn the first bracket into the two arguments -f and -u; empty flags turn it
    // into noflags.
    Set("V9DIFF", Rec("T") + " %leftName% '%rightName%' [-f %diffFlag%|noflags] [%charset%|nocs]");
    auto a = File("a.txt", "", FTYPE_UNICODE, CharSetApi::ISO8859_1);
    auto b = File("b.txt", "", FTYPE_UNICODE, CharSetApi::ISO8859_1);
    Error e;
    RunDiff(a.get(), b.get(), 0, "u", &e, nullptr, 0, &vars);
    EXPECT_EQ("T|//depot/a b#1|it's $(x)|-f|-u|iso8859-1\n", Log());
    RunDiff(a.get(), b.get(), 1, "", &e, nullptr, 0, &vars);
    EXPECT_EQ("T|//depot/a b#1|it's $(x)|noflags|iso8859-1\n", Log()) << "no pager with a template";

    Set("V9MERGE",
        Rec("M") + " %basePath% %theirPath% %yourPath% %resultPath% %baseName% %theirName% %yourName% [%charset%|nocs]");
    auto base = File("base"), theirs = File("theirs"), yours = File("yours"), result = File("result");
    ClientTools t(env.get(), &vars, 0);
    t.Merge(base.get(), theirs.get(), yours.get(), result.get(), &e);
    EXPECT_FALSE(e.Test()) << mergetest::Text(e);
    // The result is a plain text file with no character set given, so the last bracket falls back
    // to nocs.
    EXPECT_EQ("M|" + dir / "base" + "|" + dir / "theirs" + "|" + dir / "yours" + "|" + dir / "result" +
                  "|base`x`|their;x|your\"x|nocs\n",
              Log());
}

TEST_F(Tools, MergeToolSelection)
{
    auto base = File("base"), theirs = File("theirs"), yours = File("yours.txt"), result = File("result");
    // A merge tool gets its paths in this order: base, theirs, yours, result. Only yours has an
    // extension, so the ".txt" cases show that the choice goes by that file.
    std::string paths = "|" + dir / "base" + "|" + dir / "theirs" + "|" + dir / "yours.txt" + "|" + dir / "result";
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> vars;
        std::string want;
    } cases[] = {
        {"V9MERGE", {{"V9MERGE", Rec("A")}, {"MERGE", Rec("B")}}, "A" + paths + "\n"},
        {"MERGE", {{"MERGE", Rec("B")}}, "B" + paths + "\n"},
        {"by extension", {{"V9MERGE", Rec("A")}, {"V9MERGE.txt", Rec("X")}}, "X" + paths + "\n"},
        {"MERGE by extension", {{"V9MERGE", Rec("A")}, {"MERGE.txt", Rec("Y")}}, "Y" + paths + "\n"},
        {"unicode tool only for unicode results", {{"V9MERGE", Rec("A")}, {"V9MERGEUNICODE", Rec("U")}},
         "A" + paths + "\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        env.reset(new Enviro);
        for (auto &v : c.vars)
            Set(v.first, v.second);
        Error e;
        Make().Merge(base.get(), theirs.get(), yours.get(), result.get(), &e);
        EXPECT_FALSE(e.Test()) << mergetest::Text(e);
        EXPECT_EQ(c.want, Log());
    }

    // The type of the result alone decides on the Unicode tool: the other three files are still
    // plain text. The result keeps the path used above so that paths still matches.
    env.reset(new Enviro);
    Set("V9MERGE", Rec("A"));
    Set("V9MERGEUNICODE.txt", Rec("V"));
    std::unique_ptr<FileSys> uresult(FileSys::Create(FTYPE_UNICODE));
    uresult->Set(StrPtr((dir / "result").c_str()));
    uresult->contentCharSet = CharSetApi::ISO8859_1;
    Error e;
    Make().Merge(base.get(), theirs.get(), yours.get(), uresult.get(), &e);
    EXPECT_EQ("V|iso8859-1" + paths + "\n", Log());

    // With neither variable set there is no built-in merge to fall back on, only an error.
    env.reset(new Enviro);
    Make().Merge(base.get(), theirs.get(), yours.get(), result.get(), &e);
    EXPECT_EQ("No merge program specified with $V9MERGE or $MERGE.", mergetest::Text(e));
}

TEST_F(Tools, EditorAndFailures)
{
    Set("EDITOR", Rec("E"));
    auto spec = File("spec it's", "form\n");
    // Edit must take this mark off the file and report the path in pending instead, so that the
    // edited file outlives its FileSys object and the caller knows which file is left.
    spec->SetDeleteOnClose();
    StrBuf pending;
    Error e;
    Make().Edit(spec.get(), &pending, &e);
    EXPECT_FALSE(e.Test()) << mergetest::Text(e);
    EXPECT_EQ("E|" + dir / "spec it's" + "\n", Log());
    EXPECT_EQ(dir / "spec it's", pending.Text());
    EXPECT_FALSE(spec->IsDeleteOnClose());

    // EDITOR is still set, so this also shows that V9EDITOR wins over it.
    Set("V9EDITOR", Rec("V"));
    Make().Edit(spec.get(), &pending, &e);
    EXPECT_EQ("V|" + dir / "spec it's" + "\n", Log());

    auto bin = File("bin", "x", FTYPE_BINARY);
    // A binary file is refused before any editor starts, so the log stays empty.
    Make().Edit(bin.get(), &pending, &e);
    EXPECT_EQ(dir / "bin" + " - can't edit this type of file!", mergetest::Text(e));
    EXPECT_EQ("", Log());

    Error fail;
    // The semicolon ends the command, so the shell leaves with status 3 before it reaches the
    // paths added behind it. A status other than 0 must become an error.
    Set("V9DIFF", "exit 3;");
    auto a = File("a", "x\n"), b = File("b", "y\n");
    RunDiff(a.get(), b.get(), 0, "", &fail);
    // A find result of 0 means that the message starts with this text; the rest is left open.
    EXPECT_EQ(0u, mergetest::Text(fail).find("Execution Failed")) << mergetest::Text(fail);
}

}  // namespace
