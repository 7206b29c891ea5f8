// The LFS locks wrapper against the stand-in: what each operation sends,
// the rows it returns (paths relative to the repository), the "exists"
// flag, who may release a lock, the server's errors and a server without
// the lock commands; and rows a lying server may send.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/strdict.h"
#include "tests/standin/test_repo.h"
#include "tests/v9client/v9fixture.h"
#include "v9client/lfslocks.h"

using namespace v9test;

namespace {

class LfsLocksTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        CreateRepo("//d/r");
        standin_test::TestRepo repo(server.root, server.root + "/repos/d/r.git");
        Admin({"graph-perm", "add", "admin", "user", "carol", "//d/r"});
    }
    Settings As(const std::string &user)
    {
        Settings s = settings;
        s.user = user;
        return s;
    }
    DebugCapture quiet;  // the answer's rows go to the debug log
};

TEST_F(LfsLocksTest, LockListAndReleaseByOwnerOrForcingAdmin)
{
    Settings alice = As("alice"), bob = As("bob"), carol = As("carol");
    QB::LfsLocks first(&alice);
    const QB::LockList &made = first.Lock("//d/r", "refs/heads/main", "dir/a.bin");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].repoName, "//d/r");
    EXPECT_EQ(made[0].ref, "refs/heads/main");
    EXPECT_EQ(made[0].path, "dir/a.bin");
    EXPECT_EQ(made[0].user, "alice");
    EXPECT_TRUE(std::regex_match(made[0].time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << made[0].time;
    EXPECT_FALSE(first.mLockExists);
    const std::string id = made[0].lockId;
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-lock\t-u\talice\t-n\t//d/r\t-r\trefs/heads/main\t//d/r/dir/a.bin"));

    // A depot path inside the repository goes as it is.
    QB::LfsLocks second(&bob);
    ASSERT_EQ(second.Lock("//d/r", "", "//d/r/b.psd").size(), 1u);
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-lock\t-u\tbob\t-n\t//d/r\t//d/r/b.psd"));

    // A second attempt on a locked path gets the existing lock.
    QB::LfsLocks again(&bob);
    const QB::LockList &held = again.Lock("//d/r", "", "dir/a.bin");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(again.mLockExists);
    EXPECT_EQ(held[0].user, "alice");
    EXPECT_EQ(held[0].lockId, id);

    QB::LfsLocks list(&alice);
    EXPECT_EQ(list.GetLocks("//d/r", "", "").size(), 2u);
    const QB::LockList &one = list.GetLocks("//d/r", "refs/heads/main", "dir/a.bin");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].path, "dir/a.bin");
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-locks\t-n\t//d/r\t-r\trefs/heads/main\t-p\t//d/r/dir/a.bin"));

    // Only the owner, or an administrator who forces it, releases a lock:
    // the depot refuses the others, as a permission refuses them.
    for (bool force : {false, true}) {
        QB::LfsLocks stranger(&bob);
        const auto refused = Outcome([&] { stranger.Unlock("//d/r", "", id, force); });
        EXPECT_EQ(refused.first, QB::V9NotAuthorized);
        EXPECT_EQ(refused.second,
                  "Error running lfs-unlock: Lock " + id + " is held by alice, not by bob.");
    }
    QB::LfsLocks admin(&carol);
    const QB::LockList &released = admin.Unlock("//d/r", "", id, true);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].path, "dir/a.bin");
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-unlock\t-u\tcarol\t-f\t" + id));
    QB::LfsLocks gone(&alice);
    EXPECT_EQ(Outcome([&] { gone.Unlock("//d/r", "", id, false); }).second,
              "Error running lfs-unlock: No lock " + id + ".");
    EXPECT_EQ(list.GetLocks("//d/r", "", "").size(), 1u);
}

TEST_F(LfsLocksTest, ServerErrorsAndAServerWithoutLocks)
{
    Settings alice = As("alice");
    QB::LfsLocks locks(&alice);
    // The name's text begins the path, the repository's folder does not.
    const auto outside = Outcome([&] { locks.Lock("//d/r", "", "//d/rx/a.bin"); });
    EXPECT_EQ(outside.first, QB::V9OtherError);
    EXPECT_EQ(outside.second.rfind("Error running lfs-lock: ", 0), 0u) << outside.second;
    EXPECT_TRUE(Has(outside.second, "//d/rx/a.bin")) << outside.second;
    // Nothing at all names no repository.
    EXPECT_EQ(Outcome([&] { locks.GetLocks("", "", ""); }).second.rfind("Error running lfs-locks: ", 0),
              0u);
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-locks\n")) << Trace();

    Admin({"fault", "set", "lfs-locks-unsupported", "1"});
    const std::string upgrade =
        "Lfs locks are not supported by this korvo-bridge's V9 server. You need to upgrade.";
    EXPECT_EQ(Outcome([&] { locks.Lock("//d/r", "", "a.bin"); }),
              std::make_pair(static_cast<int>(QB::V9OtherError), upgrade));
    EXPECT_EQ(Outcome([&] { locks.GetLocks("//d/r", "", ""); }).second, upgrade);
    EXPECT_EQ(Outcome([&] { locks.Unlock("//d/r", "", "1", false); }).second, upgrade);

    // A request without a user names none.
    Settings nobody = As("");
    QB::LfsLocks anonymous(&nobody);
    Outcome([&] { anonymous.Unlock("//d/r", "", "5", true); });
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-unlock\t-f\t5\n")) << Trace();
}

// An answer as a peer might send it, looked up by name.
class Answer : public StrDict {
public:
    Answer(std::initializer_list<std::pair<std::string, std::string>> given) : vars(given)
    {
        for (const auto &v : vars)
            values.emplace_back(v.second.c_str(), static_cast<int>(v.second.size()));
    }
    StrPtr *VGetVar(const StrPtr &name) override
    {
        for (size_t i = 0; i < vars.size(); i++)
            if (vars[i].first == name.Text())
                return &values[i];
        return nullptr;
    }
    void VSetVar(const StrPtr &, const StrPtr &) override {}
    int VGetCount() override { return static_cast<int>(vars.size()); }

private:
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<StrPtr> values;
};

TEST(LfsLocksAnswer, RowsInsideTheirRepositoryAndTheExistsFlag)
{
    DebugCapture log;  // the default level
    Settings settings;
    QB::LfsLocks locks(&settings);
    Answer good({{"repoName", "//depot/repo"}, {"ref", "r"}, {"depotFile", "//depot/repo/dir/f.psd"},
                 {"lockId", "9"}, {"user", "u"}, {"time", "t"}});
    Answer status({{"lockStatus", "exists"}});
    Answer other({{"lockStatus", "created"}});
    Answer outside({{"repoName", "//depot/repo"}, {"depotFile", "//depot/repository/x"},
                    {"lockId", "1"}, {"user", "u"}});
    Answer tooShort({{"repoName", "//depot/repo"}, {"depotFile", "//depot/repo/"},
                     {"lockId", "1"}, {"user", "u"}});
    Answer noId({{"repoName", "//depot/repo"}, {"depotFile", "//depot/repo/x"}, {"user", "u"}});
    locks.OutputStat(&status);
    EXPECT_TRUE(locks.mLockExists);
    for (Answer *a : {&good, &outside, &tooShort, &noId})
        locks.OutputStat(a);
    // Every row that names a repository is logged at every level, kept or not.
    const std::string logged = log.Take();
    EXPECT_EQ(logged.rfind("LfsLocks::OutputStat  //depot/repo r //depot/repo/dir/f.psd 9 u t\n", 0),
              0u)
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4) << logged;
    EXPECT_TRUE(locks.mLockExists);
    ASSERT_EQ(locks.mLockList.size(), 1u);
    EXPECT_EQ(locks.mLockList[0].path, "dir/f.psd");
    EXPECT_EQ(locks.mLockList[0].time, "t");
    locks.OutputStat(&other);
    EXPECT_FALSE(locks.mLockExists);

    // A field with a line end of its own stays on its row's line.
    Answer forged({{"repoName", "//depot/repo"}, {"depotFile", "//depot/repo/g"}, {"lockId", "2"},
                   {"user", "u\nrequest of user 'x' for 'y' from z: forged"}});
    locks.OutputStat(&forged);
    EXPECT_EQ(log.Take(), "LfsLocks::OutputStat  //depot/repo  //depot/repo/g 2 "
                          "u%0arequest of user 'x' for 'y' from z: forged \n");
}

}  // namespace
