// The handle objects and keyed trees the service handlers keep between
// server messages.
#include "client/clienthandles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/clientprogress.h"
#include "files/filesys.h"
#include "support/error.h"
#include "tests/client/clienttest.h"
#include "tests/map/maptest.h"

using namespace clienttest;

namespace {

// The same two spellings go into a fresh tree under mode 0 and then under mode 1. Mode 0 must keep
// two items, mode 1 must fold them into one.
TEST(StrIntTreeTest, KeysFollowTheClientsCaseRule)
{
    struct {
        int mode;
        bool sameItem;
    } cases[] = {{0, false}, {1, true}};
    for (const auto &c : cases) {
        maptest::CaseModeGuard mode(c.mode);
        StrIntTree t;
        Error e;
        t.Put(StrPtr("dir/File.c"), 1, &e);
        t.Put(StrPtr("dir/file.c"), 2, &e);
        ASSERT_FALSE(e.Test());
        const StrIntTree::Item *upper = t.Find(StrPtr("dir/File.c"));
        // This spelling was never put in, so only a lookup that folds case can find it.
        const StrIntTree::Item *lower = t.Find(StrPtr("DIR/FILE.C"));
        ASSERT_NE(nullptr, upper) << c.mode;
        if (c.sameItem) {
            // The second Put replaced the value under the one key.
            EXPECT_EQ(upper, lower);
            EXPECT_EQ(2, upper->value);
        } else {
            EXPECT_EQ(nullptr, lower);
            EXPECT_EQ(1, upper->value);
            EXPECT_EQ(2, t.Find(StrPtr("dir/file.c"))->value);
        }
    }
}

TEST(StrIntsTreeTest, KeysAreExactAndAnExistingKeyGetsTheValuesAppended)
{
    // Mode 1 folds case in StrIntTree, but this tree must still keep "a/b" and "A/B" apart.
    maptest::CaseModeGuard mode(1);
    StrIntsTree t;
    Error e;
    // 1 << 40 does not fit 32 bits and -3 needs its sign, so a narrowed value would come back
    // changed. The three calls must gather in one item, in the order of the calls.
    for (int64_t v : {int64_t(5), int64_t(1) << 40, int64_t(-3)})
        ASSERT_NE(nullptr, t.Add(StrPtr("a/b"), v, &e));
    ASSERT_NE(nullptr, t.Add(StrPtr("A/B"), 9, &e));
    ASSERT_FALSE(e.Test());

    StrIntsTree::Item *item = t.Find(StrPtr("a/b"));
    ASSERT_NE(nullptr, item);
    std::vector<int64_t> got;
    for (int i = 0; i < item->Count(); i++)
        got.push_back(item->Value(i));
    EXPECT_EQ((std::vector<int64_t>{5, int64_t(1) << 40, -3}), got);
    ASSERT_NE(nullptr, t.Find(StrPtr("A/B")));
    EXPECT_EQ(1, t.Find(StrPtr("A/B"))->Count());
    // This mixed spelling was not added; a folding lookup would return one of the other two items.
    EXPECT_EQ(nullptr, t.Find(StrPtr("a/B")));
}

TEST(StrIntsTreeTest, AListGrowsPastItsFirstRoom)
{
    // The item stands alone, without a tree. The values i * 7 differ from their index, so an
    // element lost or moved while the list grows shows up: the last one, at 999, must hold 6993.
    StrIntsTree::Item item(StrPtr("k"), -1);
    Error e;
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(item.Append(i * 7, &e)) << i;
    ASSERT_EQ(1000, item.Count());
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(i * 7, item.Value(i));
}

// A temporary file with some content, marked to go when it is deleted.
FileSys *Temp(const std::string &dir)
{
    FileSys *f = FileSys::Create(FTYPE_BINARY);
    StrBuf path((dir + "/t").c_str());
    f->Set(path);
    // Each call sets the same "/t" path, yet the test below needs several such files side by side,
    // so callers must read the final name back from Name().
    f->MakeGlobalTemp();
    f->SetDeleteOnClose();
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write("x", 1, &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    return f;
}

class ClientTempFilesTest : public CleanEnvTest {};

// Add hands the file over to the table and Take hands it back. "a" and the second "c" must
// therefore go with the table, while "b" lives until the test deletes it.
TEST_F(ClientTempFilesTest, DeletingTheHandleRemovesWhatWasNotTakenOut)
{
    std::vector<std::string> paths;
    FileSys *taken = nullptr;
    {
        ClientTempFiles temps;
        Error e;
        const char *clientPaths[] = {"a", "b", "c"};
        for (const char *p : clientPaths) {
            FileSys *f = Temp(base);
            // The name is copied, since the table may delete the object before the path is
            // checked.
            paths.push_back(f->Name()->Text());
            temps.Add(StrPtr(p), f, &e);
        }
        // A second file under a path replaces (and removes) the first.
        FileSys *again = Temp(base);
        std::string againPath = again->Name()->Text();
        temps.Add(StrPtr("c"), again, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_FALSE(Exists(paths[2]));
        paths[2] = againPath;
        for (const std::string &p : paths)
            ASSERT_TRUE(Exists(p)) << p;

        EXPECT_EQ(again, temps.Get(StrPtr("c")));
        // Take also drops the entry, so Get and a second Take on "b" return null, just as for a
        // path never added.
        taken = temps.Take(StrPtr("b"));
        ASSERT_NE(nullptr, taken);
        EXPECT_EQ(nullptr, temps.Get(StrPtr("b")));
        EXPECT_EQ(nullptr, temps.Take(StrPtr("b")));
        EXPECT_EQ(nullptr, temps.Take(StrPtr("nothing")));
    }
    EXPECT_FALSE(Exists(paths[0]));
    EXPECT_TRUE(Exists(paths[1]));
    EXPECT_FALSE(Exists(paths[2]));
    delete taken;
    EXPECT_FALSE(Exists(paths[1]));
}

// The verdict weighs the file bytes against maps plus chunks: 5000000000 - (1000 + 2000) is
// 4999997000 fewer, while 60 + 90 - 100 is 50 more. The first size also passes 2^32, so a 32-bit
// sum would show.
TEST(CDCStatsTest, SummaryCountsSixtyFourBitBytesAndSaysFewerOrMore)
{
    struct {
        int64_t file, map, chunk;
        const char *counts;
        const char *verdict;
    } cases[] = {
        {5000000000LL, 1000, 2000, "3+5000000000 2+1000 4+2000\n",
         "4999997000 fewer bytes transferred\n"},
        {100, 60, 90, "3+100 2+60 4+90\n", "50 more bytes transferred\n"},
        // Nothing saved is not "fewer".
        {10, 4, 6, "3+10 2+4 4+6\n", "0 more bytes transferred\n"},
    };
    for (const auto &c : cases) {
        CDCStats s;
        s.fileCount = 3;
        s.fileBytes = c.file;
        s.mapCount = 2;
        s.mapBytes = c.map;
        s.chunkCount = 4;
        s.chunkBytes = c.chunk;
        s.timeMs = 1500;
        StrBuf out;
        s.Summary(&out);
        StrBuf elapsed;
        FormatElapsedMs(&elapsed, 1500);
        std::string want = std::string("Delta Transfer stats:\n") +
                           "files/chunkmaps/chunks count+bytes:\n" + c.counts + c.verdict +
                           "Processing time: " + elapsed.Text() + "s\n";
        EXPECT_EQ(want, out.Text());
    }
}

TEST(ClientProgressReportTest, FinalReportsMapToTheIndicatorsStatus)
{
    using V = std::vector<std::string>;
    struct {
        int final;  // -1: the report is dropped without a final report
        V want;
    } cases[] = {
        {ProgressReport::ReportDone, {"desc sending 2", "total 10", "update 10", "done 0", "deleted"}},
        {ProgressReport::ReportFailed,
         {"desc sending 2", "total 10", "update 10", "done 2", "deleted"}},
        // A step never ends the indicator; the unfinished report does.
        {ProgressReport::ReportStep,
         {"desc sending 2", "total 10", "update 10", "done 2", "deleted"}},
        {-1, {"desc sending 2", "total 10", "update 10", "done 2", "deleted"}},
    };
    for (const auto &c : cases) {
        V log;
        {
            ClientProgressReport r(new LogProgress(&log));
            // The description comes before the units, yet the log must hold a single "desc sending
            // 2" line, so the report has to hold the text back until it knows the units.
            r.Description(StrPtr("sending"));
            r.Units(2);
            r.Total(10);
            if (c.final >= 0)
                r.Position(10, c.final);
            else
                r.Position(10, ProgressReport::ReportStep);
            if (c.final == ProgressReport::ReportStep || c.final < 0) {
                size_t n = log.size();
                // rfind with position 0 tests for a prefix: no line may start with "done" while
                // the report is still alive.
                for (size_t i = 0; i < n; i++)
                    EXPECT_NE(0u, log[i].rfind("done", 0)) << log[i];
            }
            // A late Done must add neither "update 11" nor a second "done" line, so a failed
            // report stays at "done 2".
            if (c.final > 0) {
                // Once finished, nothing more reaches the indicator.
                r.Position(11, ProgressReport::ReportDone);
            }
        }
        EXPECT_EQ(c.want, log) << c.final;
    }
}

TEST(ClientProgressReportTest, WithoutAnIndicatorNothingHappens)
{
    ClientProgressReport r(nullptr);
    r.Total(5);
    r.Position(5, ProgressReport::ReportDone);
    EXPECT_EQ(nullptr, r.GetProgress());
}

}  // namespace
