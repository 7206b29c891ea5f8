#include "map/maptable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "tests/map/maptest.h"

using namespace maptest;

namespace {

TEST(MapTable, LaterLinesWinAndGetCountsFromTheHead)
{
    MapTable t;
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.Get(0), nullptr);
    t.Insert(StrPtr("//a/..."), StrPtr("a/..."), MapExclude);
    EXPECT_EQ(t.HasMaps(), 0);
    t.Insert(StrPtr("//b/..."), StrPtr("b/..."), MapInclude);
    EXPECT_EQ(t.HasMaps(), 1);
    EXPECT_EQ(t.Count(), 2);
    ASSERT_NE(t.Get(0), nullptr);
    EXPECT_EQ(t.Get(0)->Slot(), 1);
    EXPECT_EQ(t.Get(0)->Lhs()->Text(), "//b/...");
    EXPECT_EQ(t.Get(1)->Lhs()->Text(), "//a/...");
    EXPECT_EQ(t.Get(2), nullptr);
    EXPECT_EQ(t.Get(-1), nullptr);
    EXPECT_EQ(Lines(t), "1 //b/...>b/... 0-//a/...>a/...");
}

TEST(MapTable, ClearKeepsSettings)
{
    MapTable t;
    t.SetCaseSensitivity(1);
    t.Insert(StrPtr("a"), StrPtr("b"), MapInclude);
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.HasMaps(), 0);
    EXPECT_EQ(t.Head(), nullptr);
    EXPECT_EQ(t.CaseMode(), 1);
    EXPECT_EQ(t.Lookback(), 8);
    t.Insert(StrPtr("c"), StrPtr("d"), MapInclude);
    EXPECT_EQ(t.Get(0)->Slot(), 0);
    EXPECT_EQ(t.Get(0)->Lhs()->CaseMode(), 1);
}

TEST(MapTable, CaseSensitivityReachesPresentAndLaterLines)
{
    int saved = StrPtr::CaseMode;
    StrPtr::CaseMode = 0;
    MapTable t;
    t.Insert(StrPtr("//A/..."), StrPtr("//X/..."), MapInclude);
    MapParams p;
    EXPECT_FALSE(t.Get(0)->Lhs()->Match(StrPtr("//a/b"), p));

    t.SetCaseSensitivity(7);  // ignored
    EXPECT_EQ(t.CaseMode(), -1);
    t.SetCaseSensitivity(1);
    t.Insert(StrPtr("//B/..."), StrPtr("//Y/..."), MapInclude);
    EXPECT_TRUE(t.Get(1)->Lhs()->Match(StrPtr("//a/b"), p));
    EXPECT_TRUE(t.Get(1)->Rhs()->Match(StrPtr("//x/b"), p));
    EXPECT_TRUE(t.Get(0)->Lhs()->Match(StrPtr("//b/c"), p));

    t.SetCaseSensitivity(0);
    StrPtr::CaseMode = 1;  // the table's own mode decides now
    EXPECT_FALSE(t.Get(0)->Lhs()->Match(StrPtr("//b/c"), p));
    StrPtr::CaseMode = saved;
}

TEST(MapTable, ReverseTurnsInsertionOrderIntoPrecedence)
{
    MapTable t;
    t.Insert(StrPtr("a"), StrPtr("1"), MapInclude);
    t.Insert(StrPtr("b"), StrPtr("2"), MapExclude);
    t.Insert(StrPtr("c"), StrPtr("3"), MapDitto);
    EXPECT_EQ(Lines(t), "2&c>3 1-b>2 0 a>1");
    t.Reverse();
    EXPECT_EQ(Lines(t), "2 a>1 1-b>2 0&c>3");
    MapTable empty;
    empty.Reverse();
    EXPECT_EQ(empty.Count(), 0);
}

TEST(MapTable, InsertTableCopies)
{
    MapTable src;
    src.Insert(StrPtr("//a/..."), StrPtr("x/..."), MapInclude);
    src.Insert(StrPtr("//a/b/..."), StrPtr("y/..."), MapOverlay);
    const std::string srcLines = "1+//a/b/...>y/... 0 //a/...>x/...";
    ASSERT_EQ(Lines(src), srcLines);

    MapTable fwd;
    fwd.InsertTable(src, 1, 0);
    EXPECT_EQ(Lines(fwd), srcLines);
    EXPECT_EQ(fwd.HasMaps(), 1);

    MapTable swp;
    swp.InsertTable(src, 0, 1);
    EXPECT_EQ(Lines(swp), "1+y/...>//a/b/... 0 x/...>//a/...");

    MapTable both;
    both.InsertTable(src, 1, 1);
    EXPECT_EQ(Lines(both), "3+//a/b/...>y/... 2+y/...>//a/b/... 1 //a/...>x/... 0 x/...>//a/...");

    // Copied lines go on top as later insertions do; the lines already
    // there keep their order.
    MapTable more;
    more.Insert(StrPtr("p"), StrPtr("q"), MapExclude);
    more.Insert(StrPtr("r"), StrPtr("s"), MapInclude);
    more.InsertTable(src, 1, 0);
    EXPECT_EQ(Lines(more), "3+//a/b/...>y/... 2 //a/...>x/... 1 r>s 0-p>q");

    // A table copied into itself doubles.
    src.InsertTable(src, 1, 0);
    EXPECT_EQ(Lines(src), "3+//a/b/...>y/... 2 //a/...>x/... " + srcLines);
}

struct Lines2 {
    std::vector<std::string> lines;
    static void Take(void *ctx, StrBuf *line)
    {
        static_cast<Lines2 *>(ctx)->lines.emplace_back(line->Text(), line->Length());
    }
};

TEST(MapTable, DumpBothOrders)
{
    V9DebugConfig config;
    Lines2 out;
    config.callback = Lines2::Take;
    config.context = &out;
    V9DebugConfig::SetCurrent(&config);

    MapTable t;
    t.Insert(StrPtr("//a/..."), StrPtr("a/..."), MapInclude);
    t.Insert(StrPtr("//a/x/..."), StrPtr("a/x/..."), MapExclude);
    t.Insert(StrPtr("//b/..."), StrPtr("b/..."), MapDitto);
    t.Dump("view");
    t.Dump("view", 1);
    V9DebugConfig::SetCurrent(nullptr);

    std::string all;
    for (const std::string &l : out.lines) all += l;
    EXPECT_EQ(all,
              "map view: 3 items, joinError 0, emptyReason 0\n"
              "\t& //b/... -> b/...\n"
              "\t- //a/x/... -> a/x/...\n"
              "\t  //a/... -> a/...\n"
              "map view: 3 items, joinError 0, emptyReason 0\n"
              "\t  //a/... -> a/...\n"
              "\t- //a/x/... -> a/x/...\n"
              "\t& //b/... -> b/...\n");
}

}  // namespace
