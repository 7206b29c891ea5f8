/*
 * Tests three separate helpers: the handle table with its ownership and error counts, the
 * throttling of progress reports, and the version banner. Handle tests install Tracked objects,
 * whose destructors log into the shared vector events, so the order and number of deletions can be
 * checked. Progress tests replace the timer's clock with a settable one, so no test has to wait
 * for real time.
 */
#include "support/lastchance.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/ident.h"
#include "support/progress.h"
#include "support/strbuf.h"
#include "support/tunable.h"

namespace {

// Filled by destructors and emptied in the fixture's SetUp, since objects still in a table are
// deleted at the end of a test, after its last check.
std::vector<std::string> events;

// Records its destruction and what its entry held at that moment.
class Tracked : public LastChance {
public:
    explicit Tracked(const char *n) : name(n) {}
    ~Tracked() override
    {
        // Runs before the base destructor, so entry still shows whether the table deleted the
        // object while holding it or had already let go of it.
        events.push_back("delete " + name +
                         (entry && entry->object == this ? " (still stored)" : ""));
    }
    std::string name;
};

std::string Text(const Error &e)
{
    StrBuf b;
    e.Fmt(&b, 0);
    return std::string(b.Text(), b.Length());
}

class HandleTableTest : public ::testing::Test {
protected:
    void SetUp() override { events.clear(); }
};

TEST_F(HandleTableTest, EleventhHandleIsRefusedUntilAnEntryIsFree)
{
    HandleTable table;
    std::vector<Tracked *> objects;
    for (int i = 0; i < 10; ++i) {
        std::string name = "h" + std::to_string(i);
        objects.push_back(new Tracked(name.c_str()));
        Error e;
        // A successful Install returns the object it was given, and the table then owns it. Ten
        // entries fill the table.
        ASSERT_EQ(table.Install(StrPtr(name.c_str()), objects.back(), &e), objects.back());
        ASSERT_FALSE(e.Test());
    }

    Tracked *extra = new Tracked("h10");
    Error e;
    EXPECT_EQ(table.Install(StrPtr("h10"), extra, &e), nullptr);
    EXPECT_EQ(Text(e), "h10: too many handles!");
    // A refused object gets no entry and stays with the caller, which is why it can be installed
    // again below.
    EXPECT_EQ(extra->entry, nullptr);
    EXPECT_EQ(table.Count(), 10);

    // An object destroyed elsewhere frees its entry for a new name.
    delete objects[3];
    Error again;
    EXPECT_EQ(table.Install(StrPtr("h10"), extra, &again), extra);
    EXPECT_FALSE(again.Test());
    EXPECT_EQ(table.Get(StrPtr("h10"), nullptr), extra);
    EXPECT_EQ(table.Find(StrPtr("h3"), nullptr), nullptr);
    EXPECT_EQ(table.Count(), 10);
}

TEST_F(HandleTableTest, ReplacingDeletesTheOldObjectBeforeStoringTheNew)
{
    HandleTable table;
    Error e;
    Tracked *a = new Tracked("A");
    Tracked *b = new Tracked("B");
    table.Install(StrPtr("file"), a, &e);
    table.Install(StrPtr("file"), a, &e);                // same object: kept
    EXPECT_TRUE(events.empty());
    table.Install(StrPtr("file"), b, &e);
    ASSERT_EQ(events.size(), 1u);
    // The suffix shows that the old object was deleted while its entry still pointed to it, before
    // B was stored.
    EXPECT_EQ(events[0], "delete A (still stored)");
    EXPECT_EQ(table.Get(StrPtr("file"), &e), b);
    EXPECT_EQ(table.Count(), 1);
    EXPECT_FALSE(e.Test());
}

TEST_F(HandleTableTest, ObjectMovedToAnotherNameIsOwnedOnce)
{
    // Allocated on the heap so that the table can be destroyed before the events are compared.
    auto *table = new HandleTable;
    Error e;
    Tracked *a = new Tracked("A");
    table->Install(StrPtr("one"), a, &e);
    // An object has one entry at a time: installing it as "two" takes it away from "one". Were
    // both kept, destroying the table would delete it twice.
    table->Install(StrPtr("two"), a, &e);
    EXPECT_EQ(table->Get(StrPtr("one"), nullptr), nullptr);
    EXPECT_EQ(table->Get(StrPtr("two"), nullptr), a);
    delete table;                                         // deletes A exactly once
    EXPECT_EQ(events, std::vector<std::string>{ "delete A (still stored)" });
}

TEST_F(HandleTableTest, ErrorsOfDestroyedAndMissingHandles)
{
    HandleTable table;
    Error e;
    Tracked *a = new Tracked("A");
    table.Install(StrPtr("sync"), a, &e);
    delete a;

    Error got;
    EXPECT_EQ(table.Get(StrPtr("sync"), &got), nullptr);
    EXPECT_EQ(Text(got), "sync: deleted handled!");
    // Get on a name whose object is gone counts an error on that entry. AnyErrors returns the
    // count and resets it, so the second call gives 0.
    EXPECT_EQ(table.AnyErrors(StrPtr("sync")), 1);
    EXPECT_EQ(table.AnyErrors(StrPtr("sync")), 0);
    EXPECT_EQ(table.Get(StrPtr("sync"), nullptr), nullptr);       // counts without an Error
    EXPECT_EQ(table.AnyErrors(StrPtr("sync")), 1);

    Error missing;
    EXPECT_EQ(table.Get(StrPtr("nothere"), &missing), nullptr);
    EXPECT_EQ(Text(missing), "nothere: no such handle!");
    // A name without an entry has nowhere to keep a count, so the failed Get above leaves nothing
    // behind.
    EXPECT_EQ(table.AnyErrors(StrPtr("nothere")), 0);

    Tracked *b = new Tracked("B");
    // The flag passes to the entry when the object is destroyed, so an error shows up below
    // without any Get.
    b->errorFlag = 1;
    table.Install(StrPtr("file"), b, &e);
    delete b;
    EXPECT_EQ(table.AnyErrors(StrPtr("file")), 1);
}

TEST_F(HandleTableTest, SetErrorMarksExistingAndNewNames)
{
    HandleTable table;
    Error e;
    table.Install(StrPtr("a"), new Tracked("A"), &e);
    table.SetError(StrPtr("a"), &e);
    // Creates an entry that holds an error count but no object.
    table.SetError(StrPtr("fresh"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(table.AnyErrors(StrPtr("a")), 1);
    EXPECT_EQ(table.AnyErrors(StrPtr("fresh")), 1);
    // AnyErrors has just reset the count. This failing Get raises it again, which keeps the entry
    // from being reused in the loop below.
    EXPECT_EQ(table.Get(StrPtr("fresh"), nullptr), nullptr);    // counts an error again

    // "fresh" keeps its entry through its error count; fill the other eight.
    for (int i = 0; i < 8; ++i) {
        std::string name = "n" + std::to_string(i);
        ASSERT_NE(table.Install(StrPtr(name.c_str()), new Tracked(name.c_str()), &e), nullptr);
    }
    Error full;
    // "a", "fresh" and the eight new names take all ten entries, so there is no room to record an
    // error for another name.
    table.SetError(StrPtr("other"), &full);
    EXPECT_EQ(Text(full), "other: no such handle!");
}

TEST_F(HandleTableTest, ReleaseFlaggedDeletesOnlyFlaggedObjects)
{
    HandleTable table;
    Error e;
    Tracked *keep = new Tracked("keep");
    Tracked *drop = new Tracked("drop");
    drop->releaseFlag = 1;
    table.Install(StrPtr("k"), keep, &e);
    table.Install(StrPtr("d"), drop, &e);
    table.ReleaseFlagged();
    // Compared while the table still exists, because its destructor would add the deletion of
    // "keep".
    EXPECT_EQ(events, std::vector<std::string>{ "delete drop (still stored)" });
    EXPECT_EQ(table.Get(StrPtr("k"), nullptr), keep);
}

TEST_F(HandleTableTest, TracesAtHandleLevelOne)
{
    std::vector<std::string> lines;
    V9DebugConfig config;
    config.context = &lines;
    config.callback = [](void *ctx, StrBuf *line) {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(line->Text());
    };
    V9DebugConfig::SetCurrent(&config);
    Tunables::SetThreadDebug("handle=1");
    {
        HandleTable table;
        Error e;
        table.Install(StrPtr("x"), new Tracked("X"), &e);
        table.Get(StrPtr("x"), &e);
        table.AnyErrors(StrPtr("x"));
    }
    // Both settings outlast the test body. The config is a local object, so the pointer to it has
    // to be dropped before the function returns.
    tunableThreadDebug[DT_HANDLE] = -1;
    V9DebugConfig::SetCurrent(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{ "set handle x\n", "get handle x\n",
                                                 "anyError handle x = 0\n", "finish handle x\n" }));
}

// Progress

timeval fakeNow{ 0, 0 };
void FakeClock(timeval *t) { *t = fakeNow; }
// Splits milliseconds into seconds and microseconds: 1001 becomes 1 s and 1000 us.
void At(int ms) { fakeNow = { ms / 1000, (ms % 1000) * 1000 }; }

class RecordingProgress : public ProgressReport {
public:
    void DoReport(int final) override
    {
        reports.push_back({ flags, final, position });
        // Change flags add up until a report takes them. Clearing them here makes the next report
        // show just what changed since this one.
        flags = 0;
    }
    struct Report {
        int flags, final;
        int64_t position;
    };
    std::vector<Report> reports;
    // Declaring this getter hides the base class's setter of the same name; the using line below
    // brings it back.
    int64_t Total() const { return total; }
    using ProgressReport::Total;
};

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        At(0);
        old = Timer::SetClock(FakeClock);
    }
    void TearDown() override { Timer::SetClock(old); }
    Timer::Clock old = nullptr;
};

TEST_F(ProgressTest, ReportsAreThrottledToOnePer500Ms)
{
    RecordingProgress p;
    EXPECT_EQ(p.Total(), -1);
    At(100);
    p.Position(10, 0);
    At(499);
    p.Position(20, 0);
    EXPECT_TRUE(p.reports.empty());
    At(500);
    // The first report comes when 500 ms have passed since the start. The changes to 10 and 20 are
    // not reported on their own, and the report shows the latest position, 30.
    p.Position(30, 0);
    At(600);
    p.Position(40, 0);                                // 100 ms after the last report
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].flags, ProgressReport::FlagInitial | ProgressReport::FlagPosition);
    EXPECT_EQ(p.reports[0].position, 30);

    At(999);
    p.Increment(1, 0);
    EXPECT_EQ(p.reports.size(), 1u);
    At(1000);
    // 500 ms after the report at 500. The position is 42 = 40 + 1 + 1, so updates that fell
    // between reports are still counted.
    p.Increment(1, 0);
    ASSERT_EQ(p.reports.size(), 2u);
    EXPECT_EQ(p.reports[1].position, 42);

    At(1001);
    p.Position(42, ProgressReport::ReportDone);       // final always reports
    ASSERT_EQ(p.reports.size(), 3u);
    EXPECT_EQ(p.reports[2].final, ProgressReport::ReportDone);
    EXPECT_EQ(p.reports[2].flags, 0);                 // position unchanged
}

TEST_F(ProgressTest, ChangeFlags)
{
    RecordingProgress p;
    p.Description(StrPtr("sending"));
    p.Units(3);
    p.Total(100);
    // The clock still stands at 0, so it is the final argument that forces this report. Adding 0
    // leaves the position as it was, and FlagPosition stays unset.
    p.Increment(0, ProgressReport::ReportFailed);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].flags, ProgressReport::FlagInitial | ProgressReport::FlagDescription |
                                      ProgressReport::FlagUnits | ProgressReport::FlagTotal);
    EXPECT_EQ(p.reports[0].final, ProgressReport::ReportFailed);
}

// Identification

TEST(VersionIdentTest, BannerOfTheService)
{
    // The leading "@(#)" does not appear in the "Rev." line of the banner.
    VersionIdent ident{ "@(#)KORVO/LINUX26X86_64/2026.1/2972966", "2026/06/10" };
    StrBuf out;
    out.Set("old text");
    ident.Format(&out, 0);
    std::string s(out.Text(), out.Length());
    const std::string last = "Rev. KORVO/LINUX26X86_64/2026.1/2972966 (2026/06/10).\n";
    // Must stop the test here, since a shorter banner would make the subtraction below wrap
    // around.
    ASSERT_GE(s.size(), last.size());
    EXPECT_EQ(s.substr(s.size() - last.size()), last);
    EXPECT_EQ(s.find("old text"), std::string::npos);
    EXPECT_NE(s.find("This product includes software developed by the OpenSSL Project\n"),
              std::string::npos);
    // Asks the linked library for its version, so the test holds with any OpenSSL.
    EXPECT_NE(s.find(std::string("Version of OpenSSL Libraries: ") +
                     OpenSSL_version(OPENSSL_VERSION) + "\n"),
              std::string::npos);
    EXPECT_NE(s.find("Extensions/scripting support built-in.\nParallel sync threading built-in.\n"
                     "Rev. "),
              std::string::npos);
    EXPECT_EQ(s.find("memory manager"), std::string::npos);

    // Passing 2 instead of 0 adds the memory manager line and drops the "built-in" lines. Format
    // replaces what the buffer held, so out can be used again.
    ident.Format(&out, 2);
    std::string v2(out.Text(), out.Length());
    EXPECT_NE(v2.find("Using no memory manager.\nRev. "), std::string::npos);
    EXPECT_EQ(v2.find("built-in"), std::string::npos);
}

} // namespace
