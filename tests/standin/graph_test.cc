// The graph family against real Git: receive-pack in hook and direct mode,
// show-ref and pack-objects on a seeded repository, and the push faults.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin/repoaccess.h"
#include "standin/store.h"
#include "tests/standin/git_fixture.h"
#include "util/qbfiles.h"

namespace {

using namespace standin_test;

const std::string Z(40, '0');

// Everything under a repository's objects folder: a failed push adds
// nothing to it.
std::set<std::string> ObjectFiles(const std::string &repo)
{
    std::set<std::string> out;
    for (const QB::DirEntry &e : QB::ListDir(repo + "/objects", "", -1))
        if (e.name != "." && e.name != "..")
            out.insert(e.dir + "/" + e.name);
    return out;
}

class ReceivePackTest : public GraphServerTest {
protected:
    void SetUp() override
    {
        GraphServerTest::SetUp();
        StartServer();
        local.reset(new TestRepo(root, cli + "/local.git"));
        c1 = local->Commit("one", {{"a", "1\n"}});
        c2 = local->Commit("two", {{"a", "2\n"}}, {c1});
        c3 = local->Commit("three", {{"a", "3\n"}}, {c2});
        side = local->Commit("side", {{"b", "side\n"}}, {c1});
        orphan = local->Commit("orphan", {{"c", "orphan\n"}});
    }

    // Pushes what revs name with hook-mode lines, or direct mode with
    // -p/-P files and -r deletions; the repository is //d/r unless told.
    void Push(FileClient &c, const std::string &revs, const std::vector<std::string> &extra,
              const std::string &user = "ann", const std::string &repo = "//d/r")
    {
        std::string pack = cli + "/push" + std::to_string(++pushes) + ".pack";
        local->Pack(pack, revs);
        std::vector<std::string> args = {"receive-pack", "-u", user, "-n", repo, "-i", pack};
        args.insert(args.end(), extra.begin(), extra.end());
        c.Run("graph", args);
    }
    std::string File(const std::string &name, const std::string &text)
    {
        std::string path = cli + "/" + name;
        WriteFile(path, text);
        return path;
    }
    std::map<std::string, std::string> ServerRefs()
    {
        TestRepo repo(root, repoDir, false);
        return repo.Refs();
    }

    std::unique_ptr<TestRepo> local;
    std::string c1, c2, c3, side, orphan;
    int pushes = 0;
};

// The default branch a repository made by a push gets.
TEST(FirstPushDefaultBranch, FromTheBranchesPushed)
{
    const struct {
        std::vector<std::string> refs;
        const char *branch;
    } cases[] = {
        {{"refs/heads/feature"}, "feature"},
        {{"refs/heads/zeta", "refs/heads/main", "refs/heads/master"}, "main"},
        {{"refs/heads/zeta", "refs/heads/master", "refs/tags/v1"}, "master"},
        {{"refs/heads/zeta", "refs/heads/alpha"}, "alpha"},
        {{"refs/tags/v1", "refs/notes/x"}, ""},
        {{"refs/tags/v1", "refs/heads/only"}, "only"},
        {{"refs/heads/refs/odd"}, "refs/heads/refs/odd"},
        {{}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.branch, standin::FirstPushDefaultBranch(c.refs)) << testing::PrintToString(c.refs);
}

}  // namespace

// One history pushed step by step in both modes: what each push makes of
// the refs, and what a refused one leaves (nothing).
TEST_F(ReceivePackTest, BothModesStepByStep)
{
    for (bool hook : {true, false}) {
        SCOPED_TRACE(hook ? "hook mode" : "direct mode");
        QB::RemoveDir(repoDir, true, true);
        FileClient c(server->Port());
        using Refs = std::map<std::string, std::string>;
        struct Step {
            const char *name;
            std::string revs;
            std::string hookLines;                  // the -p file in hook mode
            std::vector<std::pair<char, std::string>> direct;  // 'p'/'P' file lines, 'r' args
            const char *says;                       // null: accepted
            Refs after;
        };
        const std::string main = "refs/heads/main", topic = "refs/heads/topic";
        std::vector<Step> steps = {
            {"create", c1 + "\n", "update " + main + " " + c1 + " " + Z + "\n",
             {{'p', c1 + " " + main + "\n"}}, nullptr, {{main, c1}}},
            {"create a second", side + "\n^" + c1 + "\n",
             "update " + topic + " " + side + " " + Z + "\n", {{'p', side + " " + topic + "\n"}},
             nullptr, {{main, c1}, {topic, side}}},
            {"update", c2 + "\n^" + c1 + "\n", "update " + main + " " + c2 + " " + c1 + "\n",
             {{'p', c2 + " " + main + "\n"}}, nullptr, {{main, c2}, {topic, side}}},
            {"non-fast-forward refused", orphan + "\n",
             // In hook mode a stale old id is the refusal.
             "update " + main + " " + orphan + " " + c1 + "\n", {{'p', orphan + " " + main + "\n"}},
             hook ? "is at " : "Non-fast-forward update of refs/heads/main refused",
             {{main, c2}, {topic, side}}},
            {"forced update", orphan + "\n", "update " + main + " " + orphan + " " + c2 + "\n",
             {{'P', orphan + " " + main + "\n"}}, nullptr, {{main, orphan}, {topic, side}}},
            {"creating what exists refused", c3 + "\n", "update " + topic + " " + c3 + " " + Z + "\n",
             {{'p', "zz"}}, hook ? "Ref refs/heads/topic already exists" : "line 1",
             {{main, orphan}, {topic, side}}},
            {"delete with update", c3 + "\n^" + orphan + "\n",
             "update " + topic + " " + Z + " " + side + "\nupdate " + main + " " + c3 + " " + orphan +
                 "\n",
             {{'r', topic + "="}, {'P', c3 + " " + main + "\n"}}, nullptr, {{main, c3}}},
            {"deleting what is gone refused", "\n", "update " + topic + " " + Z + " " + side + "\n",
             {{'r', topic + "="}}, hook ? "is at nothing" : "Ref refs/heads/topic does not exist",
             {{main, c3}}},
            {"forced delete", "\n", "update " + main + " " + Z + " " + c3 + "\n",
             {{'P', " " + main + "\n"}}, nullptr, {}},
        };
        for (const Step &k : steps) {
            SCOPED_TRACE(k.name);
            std::set<std::string> before = ObjectFiles(repoDir);
            std::vector<std::string> extra;
            if (hook) {
                extra = {"-p", File("refUpdateList", k.hookLines)};
            } else {
                for (const auto &d : k.direct) {
                    if (d.first == 'r')
                        extra.insert(extra.end(), {"-r", d.second});
                    else
                        extra.insert(extra.end(),
                                     {std::string("-") + d.first,
                                      File(d.first == 'p' ? "refUpdates" : "refForcedUpdates",
                                           d.second)});
                }
            }
            Push(c, k.revs, extra);
            EXPECT_EQ(1, c.rpc->releases);
            if (k.says) {
                ASSERT_EQ(1u, c.rpc->messages.size());
                EXPECT_NE(std::string::npos, FirstMessage(c).find(k.says)) << FirstMessage(c);
                EXPECT_EQ(before, ObjectFiles(repoDir)) << "a refused push adds no file";
            } else {
                EXPECT_EQ(std::vector<std::string>{}, c.rpc->messages) << "silent on success";
                EXPECT_TRUE(c.rpc->tagged.empty());
            }
            EXPECT_EQ(k.after, ServerRefs());
        }
        c.Release2();
    }
    // Nothing of the pushes is left in the server's scratch space.
    std::vector<std::string> left;
    for (const QB::DirEntry &e : QB::ListDir(root + "/tmp", "", 0))
        if (e.name != "." && e.name != "..")
            left.push_back(e.name);
    EXPECT_EQ(std::vector<std::string>{}, left);
}

// What is refused before anything changes, with the message that says why.
TEST_F(ReceivePackTest, RefusalsChangeNothing)
{
    // ann may push for others, so that an unknown -u reaches the right check.
    Admin({"graph-perm", "add", "admin", "user", "ann", "//d"});
    FileClient c(server->Port());
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
    ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    const std::map<std::string, std::string> refs = ServerRefs();
    const std::set<std::string> files = ObjectFiles(repoDir);

    std::string good = cli + "/good.pack";
    local->Pack(good, c2 + "\n^" + c1 + "\n");
    std::string packData;
    {
        std::ifstream in(good, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        packData = ss.str();
    }
    std::string corrupt = packData;
    corrupt[corrupt.size() / 2] ^= 0x40;
    const std::string update = "update refs/heads/main " + c2 + " " + c1 + "\n";
    struct Case {
        const char *name;
        std::string pack;  // the pack's bytes
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"corrupt pack", corrupt, {"-p", File("u1", update)}, "The pack is not valid"},
        {"truncated pack", packData.substr(0, packData.size() - 30), {"-p", File("u2", update)},
         "The pack is not valid"},
        {"no pack at all", "", {"-p", File("u3", update)}, "The pack is not valid"},
        {"objects missing", packData, {"-p", File("u4", "update refs/heads/main " + c3 + " " + c1 + "\n")},
         "does not complete the pushed history"},
        {"mixed modes", packData, {"-p", File("u5", update), "-r", "refs/heads/x="},
         "hook-mode lines come alone"},
        {"mixed lines", packData, {"-p", File("u6", update + c2 + " refs/heads/x\n")},
         "hook-mode and direct-mode lines in one file"},
        {"bad ref name", packData, {"-p", File("u7", c2 + " refs/heads/a..b\n")}, "invalid ref name"},
        {"option-like ref", packData, {"-r", "-x="}, "invalid ref name"},
        {"ref twice", packData, {"-p", File("u8", c2 + " refs/heads/main\n"), "-r", "refs/heads/main="},
         "refs/heads/main is named twice"},
        {"update file missing", packData, {"-p", cli + "/nothing"}, "The client could not send"},
        {"empty user with updates", packData, {"-p", File("u9", update)}, "an empty -u is only accepted"},
        {"unknown user", packData, {"-p", File("u10", update)}, "User zed has no write permission on //d/r"},
        {"bad discard value", packData, {"--discard-archives=x"}, "Invalid --discard-archives value"},
        {"no such depot", packData, {}, "Depot 'nodepot' does not exist"},
        {"bad repository name", packData, {}, "Invalid repository name"},
        {"usage", packData, {"-Z"}, "Usage: graph receive-pack"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string pack = cli + "/case.pack";
        WriteFile(pack, k.pack);
        std::string user = std::string(k.name) == "empty user with updates" ? ""
                           : std::string(k.name) == "unknown user"          ? "zed"
                                                                            : "ann";
        std::string repo = std::string(k.name) == "no such depot"         ? "//nodepot/r"
                           : std::string(k.name) == "bad repository name" ? "//d/../x"
                                                                          : "//d/r";
        std::vector<std::string> args = {"receive-pack", "-u", user, "-n", repo, "-i", pack};
        args.insert(args.end(), k.args.begin(), k.args.end());
        c.Run("graph", args);
        ASSERT_EQ(1u, c.rpc->messages.size());
        EXPECT_NE(std::string::npos, FirstMessage(c).find(k.says)) << FirstMessage(c);
        EXPECT_EQ(1, c.rpc->releases);
        EXPECT_EQ(refs, ServerRefs());
        EXPECT_EQ(files, ObjectFiles(repoDir));
    }
    c.Release2();
}

// -u names whom the push is for: the session's own user, or anyone for a
// session with admin on the depot (the service account).  Anyone else is
// refused before anything is taken: admin on the repository alone is not
// enough.
TEST_F(ReceivePackTest, PushingForAnotherUserNeedsAdminOnTheDepot)
{
    for (const char *u : {"svc", "rita", "dora"})
        Admin({"user", "add", u}, std::string(kTestPassword) + "\n");
    Admin({"graph-perm", "add", "admin", "user", "svc", "//d"});
    Admin({"graph-perm", "add", "read", "user", "rita", "//d/..."});
    Admin({"graph-perm", "add", "admin", "user", "dora", "//d/r"});
    FileClient c(server->Port());
    c.user = "svc";
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
    ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    ASSERT_EQ(c1, ServerRefs()["refs/heads/main"]);
    const std::map<std::string, std::string> refs = ServerRefs();
    const std::set<std::string> files = ObjectFiles(repoDir);
    c.Release2();

    for (const char *session : {"rita", "dora"}) {
        SCOPED_TRACE(session);
        FileClient other(server->Port());
        other.user = session;
        const std::string update = "update refs/heads/main " + c2 + " " + c1 + "\n";
        Push(other, c2 + "\n^" + c1 + "\n", {"-p", File(std::string("u-") + session, update)}, "svc");
        ASSERT_EQ(1u, other.rpc->messages.size());
        EXPECT_EQ("Permission denied: acting for user svc needs admin permission on depot d.",
                  FirstMessage(other));
        EXPECT_EQ(1, other.rpc->releases);
        // A first push that would make a repository is refused the same way.
        Push(other, c1 + "\n", {"-p", File(std::string("n-") + session, "update refs/heads/main " + c1 + " " + Z + "\n")},
             "ann", "//d/new");
        EXPECT_EQ("Permission denied: acting for user ann needs admin permission on depot d.",
                  FirstMessage(other));
        EXPECT_EQ(refs, ServerRefs());
        EXPECT_EQ(files, ObjectFiles(repoDir));
        struct stat st;
        EXPECT_NE(0, stat((root + "/repos/d/new.git").c_str(), &st));
        other.Release2();
    }
}

// The repack's road: an empty -u sends a pack without ref updates (and a
// discard request), acting as the session's user.
TEST_F(ReceivePackTest, AnEmptyUserPushesAPackWithoutRefs)
{
    FileClient c(server->Port());
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
    ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    Push(c, c2 + "\n", {"--discard-archives=1"}, "");
    EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    TestRepo repo(root, repoDir, false);
    EXPECT_TRUE(repo.Has(c2)) << "the pack's objects are in the repository";
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/heads/main", c1}}), repo.Refs());
    // Hook mode with an empty update list: the same.
    Push(c, c3 + "\n", {"-p", File("empty", "")}, "");
    EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    EXPECT_TRUE(repo.Has(c3));
    // A session user the store does not know is refused at the login, and,
    // on a server without users, which checks no login, has no write
    // permission.
    c.rpc->SetVar("user", "nobody");
    Push(c, c3 + "\n", {}, "");
    EXPECT_NE(std::string::npos, FirstMessage(c).find("Tarsel password (V9PASSWD) invalid or unset."))
        << FirstMessage(c);
    Admin({"user", "delete", "ann"});
    c.rpc->SetVar("user", "nobody");
    Push(c, c3 + "\n", {}, "");
    EXPECT_NE(std::string::npos, FirstMessage(c).find("User nobody has no write permission"))
        << FirstMessage(c);
    c.Release2();
}

// The first push makes the repository; a refused first push leaves none.
// //d/r.git is //d/r.
TEST_F(ReceivePackTest, TheFirstPushCreatesTheRepository)
{
    // ann may push for others, so that an unknown -u reaches the right check.
    Admin({"graph-perm", "add", "admin", "user", "ann", "//d"});
    FileClient c(server->Port());
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c2 + " " + Z + "\n")}, "ann",
         "//d/r.git");
    EXPECT_NE(std::string::npos, FirstMessage(c).find("does not complete")) << FirstMessage(c);
    struct stat st;
    EXPECT_NE(0, stat(repoDir.c_str(), &st)) << "no repository left behind";
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")}, "zed");
    EXPECT_NE(std::string::npos, FirstMessage(c).find("User zed has no create permission"));
    EXPECT_NE(0, stat(repoDir.c_str(), &st));
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")}, "ann",
         "//d/r.git");
    EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/heads/main", c1}}), ServerRefs());
    // The new repository has a spec, owned by the pusher; the refused
    // pushes left none.
    {
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(root, &why)) << why;
        std::map<std::string, std::string> spec;
        ASSERT_TRUE(store.GetRepoSpec("//d/r", &spec, &why)) << why;
        EXPECT_EQ("//d/r", spec["Repo"]);
        EXPECT_EQ("ann", spec["Owner"]);
        EXPECT_EQ("main", spec["DefaultBranch"]);  // what a clone checks out
    }
    // Nested names live below the depot too.
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")}, "ann",
         "//d/group/r2");
    EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    EXPECT_EQ(0, stat((root + "/repos/d/group/r2.git/HEAD").c_str(), &st));
    c.Release2();
}

// Two clients push to one ref from the same old id at once: exactly one
// wins, the other is told the ref moved.
TEST_F(ReceivePackTest, TwoConcurrentPushesOneWinner)
{
    {
        FileClient c(server->Port());
        Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
        ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        c.Release2();
    }
    const std::string tips[2] = {c2, side};
    std::string packs[2], lists[2];
    for (int i = 0; i < 2; i++) {
        packs[i] = cli + "/race" + std::to_string(i) + ".pack";
        local->Pack(packs[i], tips[i] + "\n^" + c1 + "\n");
        lists[i] = File("race" + std::to_string(i), "update refs/heads/main " + tips[i] + " " + c1 + "\n");
    }
    std::vector<std::string> said[2];
    std::thread t[2];
    for (int i = 0; i < 2; i++)
        t[i] = std::thread([&, i]() {
            FileClient c(server->Port());
            c.Run("graph", {"receive-pack", "-u", "ann", "-n", "//d/r", "-i", packs[i], "-p", lists[i]});
            said[i] = c.rpc->messages;
            c.Release2();
        });
    t[0].join();
    t[1].join();
    ASSERT_EQ(1u, said[0].size() + said[1].size()) << "exactly one refused";
    int winner = said[0].empty() ? 0 : 1;
    EXPECT_NE(std::string::npos, said[1 - winner][0].find("it changed since it was read"))
        << said[1 - winner][0];
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/heads/main", tips[winner]}}), ServerRefs());
}

// The faults for the push tests of the helper and the hooks: a ref that
// moves between list and push, and an informational message.
TEST_F(ReceivePackTest, PushFaults)
{
    FileClient c(server->Port());
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
    ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    Switch("move-ref-on-push", "1");
    FileClient moved(server->Port());
    Push(moved, c2 + "\n^" + c1 + "\n", {"-p", File("h", "update refs/heads/main " + c2 + " " + c1 + "\n")});
    EXPECT_NE(std::string::npos, FirstMessage(moved).find("it changed since it was read"))
        << FirstMessage(moved);
    std::string now = ServerRefs()["refs/heads/main"];
    EXPECT_NE(c1, now);
    Push(moved, c2 + "\n^" + c1 + "\n", {"-p", File("d", c2 + " refs/heads/main\n")});
    EXPECT_NE(std::string::npos, FirstMessage(moved).find("Non-fast-forward")) << FirstMessage(moved);
    std::string later = ServerRefs()["refs/heads/main"];
    TestRepo repo(root, repoDir, false);
    EXPECT_EQ(now, repo.Line(repo.Run({"rev-parse", later + "^"}))) << "moved on top";
    EXPECT_EQ(c1, repo.Line(repo.Run({"rev-parse", now + "^"})));
    moved.Release2();
    Admin({"fault", "clear", "move-ref-on-push"});

    Switch("receive-pack-info", "1");
    FileClient info(server->Port());
    Push(info, c2 + "\n", {"-P", File("f", c2 + " refs/heads/main\n")});
    ASSERT_EQ(1u, info.rpc->messages.size());
    EXPECT_EQ("Fault receive-pack-info is set: this message is informational.", info.rpc->messages[0]);
    EXPECT_EQ(c2, ServerRefs()["refs/heads/main"]);
    info.Release2();
    c.Release2();
}

// The faults for the tests of a push whose client or connection goes
// midway: dropped or held before the push is taken, nothing is taken;
// after, the whole push is, and no answer comes.
TEST_F(ReceivePackTest, PushFaultsBeforeAndAfterTaking)
{
    const struct {
        const char *fault;
        const char *moment;
        bool taken;
    } cases[] = {
        {"receive-pack-drop", "1", false},
        {"receive-pack-drop", "2", true},
        {"receive-pack-hold", "1", false},
        {"receive-pack-hold", "2", true},
    };
    const auto serverLog = [this]() { return StandinServerTest::File("log"); };
    {
        FileClient c(server->Port());
        Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
        ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        c.Release2();
    }
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.fault) + " " + k.moment);
        const std::string before = ServerRefs()["refs/heads/main"];
        const std::string next = before == c1 ? c2 : c3;
        Switch(k.fault, k.moment);
        FileClient c(server->Port());
        ASSERT_EQ("", c.connectError);
        const size_t mark = serverLog().size();
        const auto logged = [&](const std::string &text) {
            return WaitUntil([&]() { return serverLog().find(text, mark) != std::string::npos; }, 120);
        };
        const std::string list =
            File(std::string("u") + k.moment,
                 "update refs/heads/main " + next + " " + before + "\n");
        const bool hold = std::string(k.fault) == "receive-pack-hold";
        std::thread pusher([&]() { Push(c, next + "\n^" + before + "\n", {"-p", list}); });
        if (hold) {
            // Held: the client goes once the server says so.
            EXPECT_TRUE(logged("fault receive-pack-hold: holding ")) << serverLog();
            shutdown(c.rpc->GetTransport()->GetFd(), SHUT_RDWR);
        }
        pusher.join();
        EXPECT_FALSE(c.rpc->released);
        // The session is over before the refs are read.
        EXPECT_TRUE(logged(hold ? "fault receive-pack-hold: the client went"
                                : "fault receive-pack-drop: dropping the connection"))
            << serverLog();
        EXPECT_EQ(k.taken ? next : before, ServerRefs()["refs/heads/main"]);
        Admin({"fault", "clear", k.fault});
    }
}

// pubkeys: every key with its user, or the keys of one type and key text.
TEST_F(GraphServerTest, Pubkeys)
{
    StartServer();
    Admin({"user", "add", "bob"}, "pw\n");
    const std::string annKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAnnKeyData0001 ann@laptop";
    const std::string bobKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAnnKeyData00012";
    const std::string bobRsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQBobKey bob@desk";
    Admin({"key", "add", "ann", "laptop"}, annKey + "\n");
    Admin({"key", "add", "bob", "a"}, bobKey + "\n");
    Admin({"key", "add", "bob", "b"}, bobRsa + "\n");
    RawClient c(server->Port());
    using Rows = std::vector<Vars>;
    c.Run("pubkeys");
    EXPECT_EQ((Rows{{{"user", "ann"}, {"key", annKey}},
                    {{"user", "bob"}, {"key", bobKey}},
                    {{"user", "bob"}, {"key", bobRsa}}}),
              c.rpc->tagged);
    struct Case {
        std::vector<std::string> args;
        Rows rows;
    } cases[] = {
        {{"-t", "ssh-ed25519", "-k", "AAAAC3NzaC1lZDI1NTE5AAAAIAnnKeyData0001"},
         {{{"user", "ann"}, {"key", annKey}}}},
        {{"-t", "ssh-rsa", "-k", "AAAAB3NzaC1yc2EAAAADAQABAAABgQBobKey"}, {{{"user", "bob"}, {"key", bobRsa}}}},
        {{"-t", "ssh-rsa", "-k", "AAAAC3NzaC1lZDI1NTE5AAAAIAnnKeyData0001"}, {}},
        {{"-t", "ssh-ed25519", "-k", "AAAAC3NzaC1lZDI1NTE5AAAAIAnnKeyData000"}, {}},
    };
    for (const Case &k : cases) {
        c.Run("pubkeys", k.args);
        EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        EXPECT_EQ(k.rows, c.rpc->tagged);
    }
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"-t", "ssh-rsa"}, {"-k", "AAAA"}, {"extra"}}) {
        c.Run("pubkeys", bad);
        EXPECT_TRUE(c.rpc->tagged.empty());
        EXPECT_NE(std::string::npos, FirstMessage(c).find("Usage: pubkeys [-t type -k key]"))
            << FirstMessage(c);
    }
    c.Release2();

    // The switch stands in for a server whose names the stand-in refuses:
    // the comment, decoded, is the user; no comment, no user.
    const std::string oddKey =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOddKeyData0003 o'b \"x\" \\\\ $y;\\x0a\\x00z";
    Admin({"key", "add", "bob", "c"}, oddKey + "\n");
    Admin({"fault", "set", "pubkeys-user-from-comment", "1"});
    RawClient f(server->Port());
    f.Run("pubkeys");
    EXPECT_EQ((Rows{{{"user", "ann@laptop"}, {"key", annKey}},
                    {{"key", bobKey}},
                    {{"user", "bob@desk"}, {"key", bobRsa}},
                    {{"user", std::string("o'b \"x\" \\ $y;\n\0z", 16)}, {"key", oddKey}}}),
              f.rpc->tagged);
    f.Run("pubkeys", {"-t", "ssh-ed25519", "-k", "AAAAC3NzaC1lZDI1NTE5AAAAIAnnKeyData00012"});
    EXPECT_EQ((Rows{{{"key", bobKey}}}), f.rpc->tagged);
    f.Release2();
}

TEST_F(GraphServerTest, PushFaultSwitchesTakeOnlyOne)
{
    std::istringstream in;
    for (const char *name : {"move-ref-on-push", "receive-pack-info", "pubkeys-user-from-comment"}) {
        std::ostringstream out, err;
        EXPECT_EQ(0, standin::RunAdmin({root, "fault", "set", name, "1"}, in, out, err)) << err.str();
        EXPECT_EQ(1, standin::RunAdmin({root, "fault", "set", name, "2"}, in, out, err));
        EXPECT_EQ(0, standin::RunAdmin({root, "fault", "clear", name}, in, out, err)) << err.str();
    }
}

// A push that changes refs puts the repository on the list of every korvo
// server spec, once; other servers and packs without ref updates leave the
// specs alone.
TEST_F(ReceivePackTest, APushTellsTheKorvoServers)
{
    Admin({"server", "set", "edge1", "Services=korvo", "UpdateCachedRepos0=//d/other"});
    Admin({"server", "set", "edge2", "Services=standard"});
    Admin({"server", "set", "edge3", "Services=korvo,broker"});
    FileClient c(server->Port());
    Push(c, c1 + "\n", {"-p", File("u", "update refs/heads/main " + c1 + " " + Z + "\n")});
    ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    Push(c, c2 + "\n", {"-p", File("u2", "update refs/heads/main " + c2 + " " + c1 + "\n")});
    ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    Push(c, c3 + "\n", {}, "");
    c.Release2();

    standin::Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why)) << why;
    std::map<std::string, std::string> spec;
    ASSERT_TRUE(s.GetServerSpec("edge1", &spec, &why));
    EXPECT_EQ((std::map<std::string, std::string>{{"ServerID", "edge1"},
                                                  {"Services", "korvo"},
                                                  {"UpdateCachedRepos0", "//d/other"},
                                                  {"UpdateCachedRepos1", "//d/r"}}),
              spec);
    ASSERT_TRUE(s.GetServerSpec("edge2", &spec, &why));
    EXPECT_EQ(0u, spec.count("UpdateCachedRepos0"));
    ASSERT_TRUE(s.GetServerSpec("edge3", &spec, &why));
    EXPECT_EQ("//d/r", spec["UpdateCachedRepos0"]);
    EXPECT_EQ(0u, spec.count("UpdateCachedRepos1"));
}

// A push's deletions make room for its creations in the folders they
// empty (a branch renamed into or out of a folder), in both modes; a name
// that clashes with a ref that stays refuses the push, and a transaction
// that fails after the deletions puts them back: nothing changes.
TEST_F(ReceivePackTest, DeletionsMakeRoomForCreations)
{
    for (bool hook : {true, false}) {
        SCOPED_TRACE(hook ? "hook mode" : "direct mode");
        QB::RemoveDir(repoDir, true, true);
        FileClient c(server->Port());
        const std::string main = "refs/heads/main", xy = "refs/heads/feature/x/y",
                          x = "refs/heads/feature/x", v1 = "refs/heads/feature/x/v1";
        auto push = [&](const std::string &revs,
                        const std::vector<std::pair<std::string, std::string>> &updates) {
            // ref, then the old id and the new one ("" deletes)
            std::vector<std::string> extra;
            std::string lines, direct;
            const std::map<std::string, std::string> now = ServerRefs();
            for (const auto &u : updates) {
                const auto at = now.find(u.first);
                const std::string old = at == now.end() ? Z : at->second;
                if (hook) {
                    const std::string to = u.second.empty() ? Z : u.second;
                    lines += "update " + u.first + " " + to + " " + old + "\n";
                } else if (u.second.empty()) {
                    extra.insert(extra.end(), {"-r", u.first + "="});
                } else {
                    direct += u.second + " " + u.first + "\n";
                }
            }
            if (hook) extra.insert(extra.end(), {"-p", File("refUpdateList", lines)});
            if (!direct.empty())
                extra.insert(extra.end(), {"-P", File("refForcedUpdates", direct)});
            Push(c, revs, extra);
        };
        push(c1 + "\n", {{main, c1}, {xy, c1}});
        ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        // Into the folder's place, and out of it again.
        push(c2 + "\n^" + c1 + "\n", {{xy, ""}, {x, c2}});
        EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        EXPECT_EQ((std::map<std::string, std::string>{{main, c1}, {x, c2}}), ServerRefs());
        push("\n", {{v1, c2}, {x, ""}});
        EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        const std::map<std::string, std::string> before = {{main, c1}, {v1, c2}};
        EXPECT_EQ(before, ServerRefs());

        // A clash with a ref that stays, or with another new one.
        const std::set<std::string> files = ObjectFiles(repoDir);
        for (const auto &updates : std::vector<std::vector<std::pair<std::string, std::string>>>{
                 {{v1, ""}, {"refs/heads/main/sub", c3}},
                 {{v1, ""}, {x, c3}, {"refs/heads/feature/x/w", c3}}}) {
            push(c3 + "\n^" + c2 + "\n", updates);
            ASSERT_EQ(1u, c.rpc->messages.size());
            EXPECT_NE(std::string::npos, FirstMessage(c).find("cannot be created beside ref"))
                << FirstMessage(c);
            EXPECT_EQ(before, ServerRefs());
            EXPECT_EQ(files, ObjectFiles(repoDir));
        }
        // The creation fails once the deletion is made: it is undone.
        WriteFile(repoDir + "/refs/heads/feature/x.lock", "");
        push(c3 + "\n^" + c2 + "\n", {{v1, ""}, {x, c3}});
        ASSERT_EQ(1u, c.rpc->messages.size());
        EXPECT_NE(std::string::npos, FirstMessage(c).find("The ref updates failed"))
            << FirstMessage(c);
        EXPECT_EQ(before, ServerRefs());
        EXPECT_EQ(files, ObjectFiles(repoDir));
        unlink((repoDir + "/refs/heads/feature/x.lock").c_str());
        c.Release2();
    }
}
