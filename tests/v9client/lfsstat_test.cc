// The LFS object status query against the stand-in: sizes of the objects a
// depot holds, size 0 for the others, by position; the count check; ids
// that are not object ids never reach the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "support/strdict.h"
#include "tests/standin/lfs_object.h"
#include "tests/standin/test_repo.h"
#include "tests/v9client/v9fixture.h"
#include "v9client/lfsstat.h"

using namespace v9test;

namespace {

// The ids only have the form of an object id, 64 lowercase hex digits. SetUp stores kX for each
// test of the fixture, kZ is stored by one test alone, and kY is never stored.
const std::string kX(64, 'a'), kY(64, 'b'), kZ(64, 'c');

class LfsStatTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        CreateRepo("//d/r");
        standin_test::TestRepo repo(server.root, server.root + "/repos/d/r.git");
        settings.user = "alice";
        Store(kX, "0123456789");
    }
    void Store(const std::string &oid, const std::string &content)
    {
        standin_test::HoldLfsObject(server.root, "//d/r", oid, content);
    }
    // Each id goes in with size 1, a size no test expects back, so a request merely echoed as the
    // answer would fail the size checks.
    static QB::LfsObjVect Ask(std::initializer_list<std::string> oids)
    {
        QB::LfsObjVect v;
        for (const std::string &o : oids)
            v.emplace_back(o, 1);
        return v;
    }
};

TEST_F(LfsStatTest, SizesOfHeldObjectsAndZeroForTheOthers)
{
    // A held but empty object reports size 0, just as the missing kY does: the size alone can't
    // tell the two apart.
    Store(kZ, "");
    QB::LfsStat stat(&settings);
    // kX is asked for twice because results are matched by position: four ids must give four
    // entries, duplicates included.
    ASSERT_TRUE(stat.GetStats(Ask({kX, kY, kZ, kX}))) << stat.ErrorText();
    ASSERT_EQ(stat.mObjects.size(), 4u);
    const std::pair<std::string, int64_t> want[] = {{kX, 10}, {kY, 0}, {kZ, 0}, {kX, 10}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(stat.mObjects[i].mOid, want[i].first);
        EXPECT_EQ(stat.mObjects[i].mSize, want[i].second);
    }
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-stat\t-u\talice\t-n\t//d/r\t" + kX));

    QB::LfsStat none(&settings);
    EXPECT_TRUE(none.GetStats({}));
    EXPECT_TRUE(none.mObjects.empty());
}

TEST_F(LfsStatTest, ServerErrorsAndInvalidIdsAreFalse)
{
    settings.repo = "d/missing";
    QB::LfsStat missing(&settings);
    EXPECT_FALSE(missing.GetStats(Ask({kX})));
    EXPECT_TRUE(Has(missing.ErrorText(), "//d/missing")) << missing.ErrorText();

    settings.repo = "d/r";
    // The valid kX stands before each bad id, so one bad id must fail the whole request. The 64
    // capital letters have the right length but the wrong case, and "-n" would look like an option
    // on the command line.
    for (const std::string &bad : {std::string("../../../etc/passwd"), std::string(64, 'A'),
                                   std::string("-n")}) {
        QB::LfsStat stat(&settings);
        EXPECT_FALSE(stat.GetStats(Ask({kX, bad})));
        EXPECT_EQ(stat.ErrorText(), "Invalid oid.");
    }
    EXPECT_FALSE(Has(Trace(), "passwd"));
}

// A server that answers fewer ids than it was asked for, or a foreign one.
class Lying : public QB::LfsStat {
public:
    Lying(QB::V9Config *config, bool drop) : QB::LfsStat(config), drop(drop) {}
    // The base class has to record the row first, since both changes act on the last entry and
    // need a list that isn't empty.
    void OutputStat(StrDict *varList) override
    {
        QB::LfsStat::OutputStat(varList);
        if (drop)
            mObjects.pop_back();
        else
            mObjects.back().mOid = "../x";
    }
    bool drop;
};

TEST_F(LfsStatTest, AnAnswerThatDoesNotFitTheRequestIsFalse)
{
    // With drop, two entries answer three ids. Without it the count fits but the last id is not
    // kZ, and the same message is expected.
    for (bool drop : {true, false}) {
        Lying stat(&settings, drop);
        EXPECT_FALSE(stat.GetStats(Ask({kX, kY, kZ})));
        EXPECT_TRUE(stat.HasError());
        EXPECT_EQ(stat.ErrorText(),
                  "Malformed response by v9d, mismatch number of return results from graph "
                  "lfs-stats command.");
    }
    settings.user = "nobody";
    QB::LfsStat stranger(&settings);
    EXPECT_FALSE(stranger.GetStats(Ask({kX})));
}

// The answer as a peer might send it (names repeat), walked by position.
class Answer : public StrDict {
public:
    Answer(std::initializer_list<std::pair<std::string, std::string>> vars) : vars(vars) {}
    // Finds nothing by name, so entries can only come from the walk by position, which repeated
    // names need.
    StrPtr *VGetVar(const StrPtr &) override { return nullptr; }
    void VSetVar(const StrPtr &, const StrPtr &) override {}
    // Returns 0 past the last pair, which tells the caller that the walk is over.
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override
    {
        if (i < 0 || i >= static_cast<int>(vars.size()))
            return 0;
        name = StrPtr(vars[i].first.c_str());
        value = StrPtr(vars[i].second.c_str());
        return 1;
    }
    int VGetCount() override { return static_cast<int>(vars.size()); }

private:
    std::vector<std::pair<std::string, std::string>> vars;
};

TEST(LfsStatAnswer, RecordsByPositionAndTheCountIsChecked)
{
    Settings settings;
    QB::LfsStat stat(&settings);
    // A size is read from its leading digits: "12abc" gives 12 and "abc" gives 0. The func field
    // adds no entry.
    Answer record({{"func", "x"}, {"oid", "X"}, {"size", "10"}, {"oid", "Y"}, {"size", "7"},
                   {"oid", "Z"}, {"size", "12abc"}, {"oid", "W"}, {"size", "abc"}});
    // A size that follows no oid is passed over.
    Answer stray({{"size", "5"}, {"oid", "V"}});
    stat.OutputStat(&record);
    // Entries add up over calls, four from the first and one from this. V comes after the 5, so it
    // keeps size 0.
    stat.OutputStat(&stray);
    const std::pair<const char *, int64_t> want[] = {
        {"X", 10}, {"Y", 7}, {"Z", 12}, {"W", 0}, {"V", 0}};
    ASSERT_EQ(stat.mObjects.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(stat.mObjects[i].mOid, want[i].first);
        EXPECT_EQ(stat.mObjects[i].mSize, want[i].second);
    }
}

}  // namespace
