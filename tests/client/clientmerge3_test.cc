/*
 * Feeds chunks of text, each tagged with bits that say whose it is, into three-way merges and
 * checks the files, digests, counts and outcomes. Feed opens the merge, writes the chunks in order
 * and closes it; after that a test inspects the temporaries, asks for an automatic result, moves a
 * file into place with Select or runs the dialogue. Marker names and their time are set before
 * Feed. The dialogue tests start from one fixed conflict or one clean merge, play scripted
 * answers, and change the result file through hooks to see which default is suggested next.
 */
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/clientmerge.h"
#include "i18n/charcvt.h"
#include "support/msgs.h"
#include "tests/client/mergetest.h"

using filetest::Slurp;
using filetest::Spit;
using mergetest::Md5;
using mergetest::ScriptedUser;

namespace {

// Bits and text for one Write each. In this data 15 is text all sides share, 10 is their change,
// 12 is yours, 14 is the same change on both sides, and 17, 26 and 28 are the base, their and your
// parts of a conflict.
typedef std::vector<std::pair<int, std::string>> Chunks;

// Complete marker lines as they come out with the names b, t and y, so these four constants and
// Named have to change together.
const char kOpen[] = ">>>> ORIGINAL b\n";
const char kTheirs[] = "==== THEIRS t\n";
const char kYours[] = "==== YOURS y\n";
const char kEnd[] = "<<<<\n";

class Merge3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = dir / "file.txt";
        // No chunk contains this text, so a merge that wrote to the workspace file, or took it for
        // one of the fed sides, would show up in the comparisons.
        Spit(work, "workspace\n");
    }

    std::unique_ptr<ClientMerge3> Make(bool noBase = false, FileSysType type = FTYPE_TEXT)
    {
        // The kind without a base is handed out as a ClientMerge3, so the same helpers and calls
        // drive both.
        std::unique_ptr<ClientMerge3> m(noBase ? new ClientMerge32(&user, type, type, type, type)
                                               : new ClientMerge3(&user, type, type, type, type));
        return m;
    }

    void Named(ClientMerge3 *m)
    {
        StrBuf b("b"), t("t"), y("y");
        m->SetMarkerNames(&b, &t, &y);
    }

    void Feed(ClientMerge3 *m, const Chunks &chunks, CharSetCvt *cvt = nullptr, int charset = 0)
    {
        StrBuf path(work.c_str());
        Error e;
        m->OpenFiles(&path, &e, cvt, charset);
        // A failed ASSERT returns from Feed alone. The calling test goes on with a merge that is
        // not completely fed.
        ASSERT_FALSE(e.Test()) << mergetest::Text(e);
        for (auto &c : chunks) {
            StrBuf data(c.second.c_str());
            StrNum bits(static_cast<int64_t>(c.first));
            m->Write(&data, &bits, &e);
            ASSERT_FALSE(e.Test()) << mergetest::Text(e);
        }
        m->CloseFiles(&e);
        ASSERT_FALSE(e.Test()) << mergetest::Text(e);
    }

    filetest::TempDir dir;
    std::string work;
    ScriptedUser user;
};

struct ChunkCase {
    const char *name;
    Chunks chunks;
    bool showAll;
    std::string result;  // content of the result file
    // Runs are counted, not chunks: two neighbouring 12 chunks make one run, and the three parts
    // of a conflict count once under conflicts and not under yours or theirs. A conflict writes 4
    // markers: the opening, theirs, yours and the end.
    int yours, theirs, both, conflicts, markers;
    // Expected from CMF_AUTO, CMF_SAFE and CMF_FORCE. With separate changes on both sides safe
    // skips where auto merges; with a conflict only force goes on, and it answers CMS_EDIT because
    // markers are in the file.
    int autoR, safeR, forceR;
};

TEST_F(Merge3, ChunkSequences)
{
    const std::string conflictText = std::string("same\n") + kOpen + "base\n" + kTheirs + "their\n" + kYours +
                                     "your\n" + kEnd + "tail\n";
    std::vector<ChunkCase> cases = {
        {"unchanged only", {{15, "a\n"}, {15, "b\n"}}, false, "a\nb\n", 0, 0, 0, 0, 0, CMS_THEIRS, CMS_THEIRS,
         CMS_THEIRS},
        {"their change", {{15, "a\n"}, {10, "t\n"}, {15, "b\n"}}, false, "a\nt\nb\n", 0, 1, 0, 0, 0, CMS_THEIRS,
         CMS_THEIRS, CMS_THEIRS},
        {"both sides", {{15, "a\n"}, {12, "y\n"}, {15, "b\n"}, {10, "t\n"}}, false, "a\ny\nb\nt\n", 1, 1, 0, 0, 0,
         CMS_MERGED, CMS_SKIP, CMS_MERGED},
        {"conflict",
         {{15, "same\n"}, {17, "base\n"}, {26, "their\n"}, {28, "your\n"}, {15, "tail\n"}},
         false,
         conflictText,
         0, 0, 0, 1, 4, CMS_SKIP, CMS_SKIP, CMS_EDIT},
        // The first chunk counts like any other: nothing at the start may
        // be resolved away unmarked.
        {"conflict first",
         {{17, "base\n"}, {26, "their\n"}, {28, "your\n"}, {15, "tail\n"}},
         false,
         std::string(kOpen) + "base\n" + kTheirs + "their\n" + kYours + "your\n" + kEnd + "tail\n",
         0, 0, 0, 1, 4, CMS_SKIP, CMS_SKIP, CMS_EDIT},
        {"your change first", {{12, "y\n"}, {15, "a\n"}}, false, "y\na\n", 1, 0, 0, 0, 0, CMS_YOURS, CMS_YOURS,
         CMS_YOURS},
        {"their change first", {{10, "t\n"}, {15, "a\n"}}, false, "t\na\n", 0, 1, 0, 0, 0, CMS_THEIRS, CMS_THEIRS,
         CMS_THEIRS},
        {"equal neighbours are one run", {{15, "a\n"}, {12, "y\n"}, {12, "z\n"}, {15, "b\n"}}, false,
         "a\ny\nz\nb\n", 1, 0, 0, 0, 0, CMS_YOURS, CMS_YOURS, CMS_YOURS},
        {"same change on both sides", {{15, "a\n"}, {14, "c\n"}, {15, "b\n"}}, false, "a\nc\nb\n", 0, 0, 1, 0, 0,
         CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
        {"marker on a new line",
         {{15, "no end"}, {17, "base\n"}, {26, "their"}, {28, "your\n"}, {15, "tail\n"}},
         false,
         std::string("no end\n") + kOpen + "base\n" + kTheirs + "their\n" + kYours + "your\n" + kEnd + "tail\n",
         0, 0, 0, 1, 4, CMS_SKIP, CMS_SKIP, CMS_EDIT},
        {"show all marks every run",
         {{15, "a\n"}, {10, "t\n"}, {15, "b\n"}},
         true,
         std::string("a\n") + kTheirs + "t\n" + kEnd + "b\n",
         0, 1, 0, 0, 2, CMS_THEIRS, CMS_THEIRS, CMS_EDIT},
        {"empty chunk changes nothing but the bits", {{15, "a\n"}, {12, ""}, {15, "b\n"}}, false, "a\nb\n", 1, 0,
         0, 0, 0, CMS_YOURS, CMS_YOURS, CMS_YOURS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Make();
        Named(m.get());
        // Has to happen before Feed, since the markers must already be in the result file when
        // Feed returns.
        if (c.showAll)
            m->ShowAllRuns();
        Feed(m.get(), c.chunks);
        EXPECT_EQ(c.result, Slurp(m->ResultFile()->Name()->Text()));
        EXPECT_EQ(c.yours, m->YourRunCount());
        EXPECT_EQ(c.theirs, m->TheirRunCount());
        EXPECT_EQ(c.both, m->BothRunCount());
        EXPECT_EQ(c.conflicts, m->ConflictRunCount());
        EXPECT_EQ(c.markers, m->MarkerCount());
        // A merged digest needs both counts at zero. The "show all" row has no conflict, yet its
        // two marker lines are enough to rule the digest out.
        EXPECT_EQ(c.markers == 0 && c.conflicts == 0, m->MergedDigest() != nullptr);
        // All three modes are asked of the same merge, so one call must not alter the answer of
        // the next.
        EXPECT_EQ(c.autoR, m->AutoResolve(CMF_AUTO));
        EXPECT_EQ(c.safeR, m->AutoResolve(CMF_SAFE));
        EXPECT_EQ(c.forceR, m->AutoResolve(CMF_FORCE));
        EXPECT_EQ("workspace\n", Slurp(work)) << "the workspace file is never written";
    }
}

TEST_F(Merge3, SidesDigestsAndCountMessage)
{
    auto m = Make();
    Named(m.get());
    // Shared text goes to every side and each conflict part to its own, so the base reads same,
    // base, tail. The closing 12 chunk reaches neither the base nor their file.
    Feed(m.get(), {{15, "same\n"}, {17, "base\n"}, {26, "their\n"}, {28, "your\n"}, {15, "tail\n"}, {12, "y2\n"}});
    EXPECT_EQ("same\nbase\ntail\n", Slurp(m->BaseFile()->Name()->Text()));
    EXPECT_EQ("same\ntheir\ntail\n", Slurp(m->TheirFile()->Name()->Text()));
    EXPECT_EQ(Md5("same\ntheir\ntail\n"), m->TheirDigest()->Text());
    // The workspace file still holds "workspace\n", so your digest has to come from the chunks.
    EXPECT_EQ(Md5("same\nyour\ntail\ny2\n"), m->YourDigest()->Text());
    EXPECT_EQ(nullptr, m->MergedDigest());

    user.messages.clear();
    m->AutoResolve(CMF_AUTO);
    ASSERT_EQ(1u, user.messages.size());
    // Only y2 is a run of yours; the 28 chunk belongs to the conflict.
    EXPECT_EQ("Diff chunks: 1 yours + 0 theirs + 0 both + 1 conflicting", user.messages[0]);

    auto clean = Make();
    Feed(clean.get(), {{15, "a\n"}, {10, "t\n"}});
    ASSERT_NE(nullptr, clean->MergedDigest());
    EXPECT_EQ(Md5("a\nt\n"), clean->MergedDigest()->Text());
}

TEST_F(Merge3, MarkersWithoutNames)
{
    auto m = Make();
    m->ShowAllRuns();
    Feed(m.get(), {{15, "a\n"}, {14, "c\n"}, {17, "b\n"}, {26, "t\n"}, {28, "y\n"}, {15, "e\n"}});
    // Missing names leave their blanks behind: two after BOTH, one after the other labels. The
    // conflict follows the BOTH run directly, so no end marker stands between them; "<<<<" comes
    // when shared text returns.
    EXPECT_EQ(
        "a\n==== BOTH  \nc\n>>>> ORIGINAL \nb\n==== THEIRS \nt\n==== YOURS \ny\n<<<<\ne\n",
        Slurp(m->ResultFile()->Name()->Text()));
}

TEST_F(Merge3, TemporariesLiveBesideTheTargetAndGoAway)
{
    {
        auto m = Make();
        Feed(m.get(), {{15, "a\n"}, {10, "t\n"}});
        // The workspace file and three temporaries: base, theirs and result. Yours needs none,
        // being the workspace file itself.
        EXPECT_EQ(4u, mergetest::Listing(dir.Path()).size());
        // Nobody may write to their file, while the owner can read and write the result, which the
        // dialogue may open for editing.
        EXPECT_EQ(0444, filetest::ModeOf(m->TheirFile()->Name()->Text()) & 0666);
        EXPECT_EQ(0600, filetest::ModeOf(m->ResultFile()->Name()->Text()) & 0600);
    }
    EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(dir.Path()));
}

TEST_F(Merge3, SelectMovesTheChosenFileIntoPlace)
{
    struct Case {
        int how;
        std::string content;
    } cases[] = {
        {CMS_MERGED, "a\ny\nt\n"}, {CMS_EDIT, "a\ny\nt\n"}, {CMS_THEIRS, "a\nt\n"},
        {CMS_YOURS, "workspace\n"}, {CMS_SKIP, "workspace\n"}, {CMS_QUIT, "workspace\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.how);
        // Starts out read-only. In the rows that move no file into place, the write bit checked at
        // the end can only come from ApplyPerms.
        Spit(work, "workspace\n", 0444);
        {
            auto m = Make();
            Feed(m.get(), {{15, "a\n"}, {12, "y\n"}, {10, "t\n"}});
            Error e;
            // CMS_MERGED and CMS_EDIT both move the result file, CMS_THEIRS moves their temporary,
            // and the rest move nothing. CMS_YOURS therefore keeps "workspace\n", although the
            // chunks gave your side as a, y.
            m->Select(c.how, &e);
            EXPECT_FALSE(e.Test()) << mergetest::Text(e);
            EXPECT_STREQ(work.c_str(), m->YourFile()->Name()->Text());
            if (c.how == CMS_MERGED || c.how == CMS_EDIT) {
                // The file has been renamed away, so the merge must stop offering it as a result.
                EXPECT_EQ(nullptr, m->ResultFile());
            }
            m->ApplyPerms("rw", &e);
            EXPECT_FALSE(e.Test()) << mergetest::Text(e);
        }
        EXPECT_EQ(c.content, Slurp(work));
        EXPECT_EQ(0200, filetest::ModeOf(work) & 0200);
        EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(dir.Path()));
    }
}

TEST_F(Merge3, FailedSelectKeepsBothAndCleansUp)
{
    // A directory with an entry cannot be renamed over.
    work = dir / "busy";
    mkdir(work.c_str(), 0755);
    Spit(dir / "busy/inside", "x");
    {
        auto m = Make();
        Feed(m.get(), {{15, "a\n"}, {10, "t\n"}});
        Error e;
        m->Select(CMS_MERGED, &e);
        EXPECT_TRUE(e.Test());
        // The rename did not happen, so the merge still holds the result and has to delete it when
        // destroyed, which the listing below checks.
        EXPECT_NE(nullptr, m->ResultFile());
        EXPECT_EQ("x", Slurp(dir / "busy/inside"));
    }
    // file.txt was written by SetUp before work was pointed at the directory.
    EXPECT_EQ((std::vector<std::string>{"busy", "file.txt"}), mergetest::Listing(dir.Path()));
}

TEST_F(Merge3, OpenFailureIsReported)
{
    // The parent directory does not exist, so no temporary can be created beside the target.
    // OpenFiles is called directly because Feed would assert that it succeeds.
    work = dir / "missing/file";
    auto m = Make();
    StrBuf path(work.c_str());
    Error e;
    m->OpenFiles(&path, &e, nullptr, 0);
    EXPECT_TRUE(e.Test());
}

TEST_F(Merge3, TheirTimeIsStampedAtClose)
{
    auto m = Make();
    StrBuf when("1000000000");
    // The text is read as decimal seconds and must appear unchanged as the modification time once
    // the file is closed.
    m->SetTheirTime(&when);
    Feed(m.get(), {{15, "a\n"}});
    struct stat st;
    ASSERT_EQ(0, stat(m->TheirFile()->Name()->Text(), &st));
    EXPECT_EQ(1000000000, st.st_mtime);
}

TEST_F(Merge3, TranslatedFilesAreJudgedInTheServersForm)
{
    // Declared before the merge so that the converter outlives it, as results are still examined
    // long after Feed.
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(CharSetApi::UTF8, CharSetApi::ISO8859_1));
    ASSERT_NE(nullptr, cvt);
    auto m = Make(false, FTYPE_UNICODE);
    Named(m.get());
    // The chunks arrive in UTF-8, with the accented letter as the two bytes c3 a9. On disk it
    // becomes the single byte e9.
    Feed(m.get(), {{15, "caf\xc3\xa9\n"}, {10, "t\n"}, {17, "b\n"}, {26, "x\n"}, {28, "y\n"}, {15, "z\n"}},
         cvt.get(), CharSetApi::ISO8859_1);
    std::string onDisk = Slurp(m->ResultFile()->Name()->Text());
    EXPECT_EQ(0u, onDisk.find("caf\xe9\nt\n")) << "written in the workspace's set";
    EXPECT_EQ(CMS_EDIT, m->DetectResult());
    Error e;
    EXPECT_TRUE(m->HasMarkers(m->ResultFile(), &e));

    // Their text, written back in the local set: recognised as theirs.
    Spit(m->ResultFile()->Name()->Text(), "caf\xe9\nt\nx\nz\n");
    // Their side is built from the 15, 10 and 26 chunks. The e9 on disk has to become c3 a9 again
    // before digests are compared, or this text would match neither side.
    EXPECT_EQ(CMS_THEIRS, m->DetectResult());
    Spit(m->ResultFile()->Name()->Text(), "caf\xe9\ny\nz\n");
    // Your side has no t line, because the 10 chunk is theirs alone.
    EXPECT_EQ(CMS_YOURS, m->DetectResult());
}

TEST_F(Merge3, MarkerScanMatchesWholeLinesOnly)
{
    auto m = Make();
    Named(m.get());
    Feed(m.get(), {{15, "a\n"}, {17, "b\n"}, {26, "t\n"}, {28, "y\n"}, {15, "z\n"}});
    EXPECT_EQ(0, m->ResultIsClean());
    const char *result = m->ResultFile()->Name()->Text();
    // Near misses: three equals signs, a blank after the end marker, a name running on past b, a
    // short line and an empty one. None equals a full marker line, so the result counts as clean.
    Spit(result, "=== THEIRS t\n<<<< \n>>>> ORIGINAL bx\n==\n\n");
    EXPECT_EQ(1, m->ResultIsClean());
    Spit(result, "x\n==== YOURS y\n");
    EXPECT_EQ(0, m->ResultIsClean());
    Spit(result, "x\n<<<<");
    EXPECT_EQ(0, m->ResultIsClean()) << "a last line without its line end";
}

TEST_F(Merge3, NoBaseCountsOnlyTheirRuns)
{
    auto same = Make(true);
    Feed(same.get(), {{15, "a\n"}});
    user.messages.clear();
    EXPECT_EQ(CMS_THEIRS, same->AutoResolve(CMF_AUTO));
    EXPECT_EQ("Diff chunks: 0 between yours and theirs (no common base)", user.messages.at(0));

    auto differ = Make(true);
    // The same chunks in an ordinary three-way merge give CMS_THEIRS in every mode. Without a
    // base, one differing run is enough for auto and safe to skip, and only force takes theirs.
    Feed(differ.get(), {{10, "t\n"}, {15, "a\n"}});
    EXPECT_EQ(CMS_SKIP, differ->AutoResolve(CMF_AUTO));
    EXPECT_EQ(CMS_SKIP, differ->AutoResolve(CMF_SAFE));
    EXPECT_EQ(CMS_THEIRS, differ->AutoResolve(CMF_FORCE));
    // Called after Feed, so the file contains no markers; the setting alone turns the forced
    // answer into CMS_EDIT.
    differ->ShowAllRuns();
    EXPECT_EQ(CMS_EDIT, differ->AutoResolve(CMF_FORCE));
}

// The dialogue, driven by scripted answers.
class Dialogue3 : public Merge3 {
protected:
    // A merge with one conflict, or a clean one with changes on both sides.
    std::unique_ptr<ClientMerge3> Conflict()
    {
        auto m = Make();
        Named(m.get());
        Feed(m.get(), {{15, "a\n"}, {17, "b\n"}, {26, "t\n"}, {28, "y\n"}, {15, "z\n"}});
        Name(m.get());
        return m;
    }
    std::unique_ptr<ClientMerge3> Clean()
    {
        auto m = Make();
        Named(m.get());
        // Each side changes a different place, giving one run each and no conflict, so the
        // suggested answer is "am".
        Feed(m.get(), {{15, "a\n"}, {12, "y\n"}, {15, "b\n"}, {10, "t\n"}});
        Name(m.get());
        return m;
    }
    void Name(ClientMerge3 *m)
    {
        // Compares against the files the merge holds at the time of the call. It keeps a bare
        // pointer, so it must not be used after that merge is gone; Conflict and Clean install a
        // new one for each merge.
        user.namer = [m](FileSys *f) -> std::string {
            if (f == m->BaseFile())
                return "BASE";
            if (f == m->TheirFile())
                return "THEIRS";
            if (f == m->YourFile())
                return "YOURS";
            if (f == m->ResultFile())
                return "RESULT";
            return "?";
        };
    }
    int Run(ClientMerge3 *m, std::vector<std::string> answers)
    {
        user.answers.assign(answers.begin(), answers.end());
        user.log.clear();
        user.prompts.clear();
        user.messages.clear();
        // err is shared by all rows of a test and is not cleared here, so a row that expects no
        // error after one that quit depends on this call to reset it.
        int r = m->Resolve(&err);
        // Catches a dialogue that stopped too early but happened to return the expected result.
        EXPECT_TRUE(user.answers.empty()) << "unused answers";
        return r;
    }
    std::string Prompt(const char *def)
    {
        return std::string("Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [") + def + "]: ";
    }
    Error err;
};

TEST_F(Dialogue3, AnswersAndConfirmations)
{
    const std::string overwrite = "This overrides your changes: confirm accept (y/n)? ";
    const std::string markersLeft = "There are still change markers: confirm accept (y/n)? ";
    struct Case {
        const char *name;
        bool conflict;
        // The main prompt and the confirmations draw from the same list. In "at", "maybe", "Y" the
        // first goes to the prompt and the other two to the confirmation, which repeats because
        // "maybe" is neither yes nor no. A no leads back to the main prompt.
        std::vector<std::string> answers;
        int result;
        // The limit of ten is for one answer repeated in a row: the tenth "x" quits, but nine
        // followed by "s" still skip. A confirmation reaches its own ten, giving one main prompt
        // and ten questions. Input that ends at a confirmation counts as a no, and the main prompt
        // then meets the end itself, hence the third prompt in the last row.
        std::vector<std::string> prompts;
    } cases[] = {
        {"default of a clean merge", false, {""}, CMS_MERGED, {Prompt("am")}},
        {"a takes the suggestion", false, {"a"}, CMS_MERGED, {Prompt("am")}},
        {"ay", false, {"ay"}, CMS_YOURS, {Prompt("am")}},
        {"s", true, {"s"}, CMS_SKIP, {Prompt("e")}},
        {"three letters act as two", false, {"ayx"}, CMS_YOURS, {Prompt("am")}},
        {"at over your changes asks", false, {"at", "maybe", "Y"}, CMS_THEIRS,
         {Prompt("am"), overwrite, overwrite}},
        {"at declined", false, {"at", "n", "s"}, CMS_SKIP, {Prompt("am"), overwrite, Prompt("am")}},
        {"ae with markers declined", true, {"ae", "N", "ae", "y"}, CMS_EDIT,
         {Prompt("e"), markersLeft, Prompt("e"), markersLeft}},
        {"a with markers is ae", true, {"a", "y"}, CMS_EDIT, {Prompt("e"), markersLeft}},
        {"am over a conflict asks", true, {"am", "y"}, CMS_MERGED,
         {Prompt("e"), "Use 'ae' to indicate original edits: confirm accept merge (y/n)? "}},
        {"unknown flag asks again", false, {"x", "ax", "s"}, CMS_SKIP, {Prompt("am"), Prompt("am"), Prompt("am")}},
        {"the same unknown answer ten times", false, std::vector<std::string>(10, "x"), CMS_QUIT,
         std::vector<std::string>(10, Prompt("am"))},
        {"nine times, then one that counts", false, {"x", "x", "x", "x", "x", "x", "x", "x", "x", "s"}, CMS_SKIP,
         std::vector<std::string>(10, Prompt("am"))},
        {"an unclear confirmation ten times", false,
         {"at", "?!", "?!", "?!", "?!", "?!", "?!", "?!", "?!", "?!", "?!"}, CMS_QUIT,
         {Prompt("am"), overwrite, overwrite, overwrite, overwrite, overwrite, overwrite, overwrite, overwrite,
          overwrite, overwrite}},
        {"end of input quits", false, {}, CMS_QUIT, {Prompt("am")}},
        {"end of input at a confirmation", true, {"ae"}, CMS_QUIT, {Prompt("e"), markersLeft, Prompt("e")}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = c.conflict ? Conflict() : Clean();
        EXPECT_EQ(c.result, Run(m.get(), c.answers));
        EXPECT_EQ(c.prompts, user.prompts);
        // Quitting is the one outcome here that also reports an error.
        EXPECT_EQ(c.result == CMS_QUIT, err.Test() != 0);
    }
}

TEST_F(Dialogue3, UnknownFlagIsShown)
{
    auto m = Clean();
    Run(m.get(), {"x", "s"});
    // The counts are announced once before the first prompt and not repeated when the prompt comes
    // back.
    std::vector<std::string> want = {"Diff chunks: 1 yours + 1 theirs + 0 both + 0 conflicting",
                                     "Unknown flag.  Try ? for help."};
    EXPECT_EQ(want, user.messages);
}

TEST_F(Dialogue3, DiffsEditsMergeAndHelp)
{
    auto m = Clean();
    StrBuf opts("u");
    m->SetDiffOptions(&opts);
    Run(m.get(), {"d", "dm", "dt", "dy", "et", "ey", "?", "h", "s"});
    std::vector<std::string> acts;
    for (auto &l : user.log)
        if (l.compare(0, 8, "prompt: ") && l.compare(0, 5, "msg: "))
            acts.push_back(l);
    // A plain "d" compares your file with the result, while "dm", "dt" and "dy" all start from the
    // base. The options given to SetDiffOptions appear in the brackets of each diff.
    std::vector<std::string> want = {
        "diff: YOURS RESULT 1 [u]", "diff: BASE RESULT 1 [u]", "diff: BASE THEIRS 1 [u]",
        "diff: BASE YOURS 1 [u]",   "edit: THEIRS",            "edit: YOURS",
        "help: Three-way merge options:", "help: Three-way merge options:",
    };
    EXPECT_EQ(want, acts);
    ASSERT_EQ(56u, user.help.size());
    EXPECT_EQ("            ^C              Quit the resolve operation.", user.help[24]);
    EXPECT_EQ("The autoselected 'accept' option is shown in []'s on the prompt.", user.help[26]);
    EXPECT_EQ("", user.help[27]);
}

TEST_F(Dialogue3, EditingReevaluates)
{
    struct Case {
        const char *name;
        std::string edited;
        // Remaining markers keep "e", and text equal to their side (a, t, z) suggests "at". Text
        // equal to yours (a, y, z) gets "ae" like any other edit, even though DetectResult reports
        // such text as CMS_YOURS.
        std::string nextDefault;
    } cases[] = {
        {"markers left", "a\n>>>> ORIGINAL b\nb\n<<<<\nz\n", "e"},
        {"markers removed", "a\nmine\nz\n", "ae"},
        {"their version", "a\nt\nz\n", "at"},
        {"your version is an edit", "a\ny\nz\n", "ae"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Conflict();
        // Overwrites the result while the edit call is running, as an editor would. It refers to
        // c, so it is good for this round only.
        user.onEdit = [&](FileSys *f, Error *) { Spit(f->Name()->Text(), c.edited); };
        Run(m.get(), {"e", "s"});
        ASSERT_EQ(2u, user.prompts.size());
        EXPECT_EQ(Prompt(c.nextDefault.c_str()), user.prompts[1]);
    }
}

TEST_F(Dialogue3, MergeToolResultIsReevaluated)
{
    auto m = Conflict();
    user.onMerge = [&](FileSys *, FileSys *, FileSys *, FileSys *r, Error *) {
        Spit(r->Name()->Text(), "a\nresolved\nz\n");
    };
    // The tool left no markers, so the empty answer takes "ae" without a confirmation; another
    // question would have met the end of input and quit.
    EXPECT_EQ(CMS_EDIT, Run(m.get(), {"m", ""}));
    // Entries 0 and 1 are the count message and the first prompt.
    EXPECT_EQ("merge: BASE THEIRS YOURS RESULT", user.log[2]);
    EXPECT_EQ(Prompt("ae"), user.prompts[1]);
}

TEST_F(Dialogue3, ToolErrorIsShownAndTheDefaultKept)
{
    auto m = Conflict();
    user.onEdit = [](FileSys *f, Error *e) {
        Spit(f->Name()->Text(), "a\nmine\nz\n");
        // The markers are already gone from the file, but the error stops the result from being
        // judged again, so the next default stays "e" where a successful edit would give "ae".
        e->Set(MsgClient::NoMergeProgram);
    };
    Run(m.get(), {"e", "s"});
    EXPECT_EQ("No merge program specified with $V9MERGE or $MERGE.", user.messages.back());
    EXPECT_EQ(Prompt("e"), user.prompts[1]);
}

}  // namespace
