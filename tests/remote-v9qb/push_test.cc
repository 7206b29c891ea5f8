#include "remote-v9qb/push.h"

#include <iostream>

#include "tests/remote-v9qb/helpertest.h"

namespace {

using helpertest::Entries;
using helpertest::StderrCapture;

class PushTest : public helpertest::HelperTest {
protected:
    void SetUp() override
    {
        url = "v9qb://bob@127.0.0.1:1666/d/r";
        HelperTest::SetUp();
        if (HasFatalFailure())
            return;
        c1 = Commit(LocalGitDir(), "one");
        c2 = Commit(LocalGitDir(), "two", {c1});
        SetRef(LocalGitDir(), "refs/heads/main", c2);
        SetRef(LocalGitDir(), "refs/heads/old", c1);
        Git({"symbolic-ref", "HEAD", "refs/heads/main"});
    }

    std::string Push(const std::string &batch)
    {
        std::istringstream in(batch);
        std::string first;
        std::getline(in, first);
        std::ostringstream reply;
        QB::LoggedCout out(reply);
        DoPush(out, in, config, *server, *local, first, depotCalls);
        return reply.str();
    }

    // The helper as the service's pre-receive hook runs it.
    void AsTheServicesHook()
    {
        Env("KORVO_RCVPACK_FILE", tmp + "/refUpdateInput");
        Env("KORVO_RCVPACK_DIR", tmp);
    }

    // The objects of the pack the server got, one id a line.
    QB::StrVec PackedObjects()
    {
        const std::string pack = tmp + "/sent.pack";
        std::ofstream(pack, std::ios::binary) << depotCalls.receivedPack;
        QB::StrVec ids;
        Git({"index-pack", pack});
        for (const std::string &line : QB::CallGit({"verify-pack", "-v", tmp + "/sent.idx"}, ""))
            if (line.size() > 40 && line[40] == ' ')
                ids.push_back(line.substr(0, 40));
        unlink(pack.c_str());
        unlink((tmp + "/sent.idx").c_str());
        return ids;
    }

    std::string c1, c2;
};

// Every update and deletion carries the id the list showed for its ref
// (40 zeros for a new one), forced ones too, as Git's own push sends them.
TEST_F(PushTest, RefsOfTheBatchReachTheServerWithTheirIds)
{
    const std::string zero(40, '0');
    server->table = {{"refs/heads/main", c1}, {"refs/heads/forced", c2}, {"refs/heads/gone", c1}};
    const std::string reply = Push(
        "push refs/heads/main:refs/heads/main\n"
        "push +refs/heads/old:refs/heads/forced\n"
        "push :refs/heads/gone\n"
        "push " + c1 + ":refs/heads/by-id\n"
        "push HEAD:refs/heads/from-head\n"
        "push old:refs/weird:name\n\n");
    // A line for every ref, deletions and pushes by id too: without it Git
    // takes the ref for untouched.
    EXPECT_EQ(
        "ok refs/heads/main\nok refs/heads/forced\nok refs/heads/gone\nok refs/heads/by-id\n"
        "ok refs/heads/from-head\nok refs/weird:name\n\n",
        reply);
    ASSERT_EQ(1, depotCalls.receiveCalls);
    EXPECT_EQ("d/r", depotCalls.receiveRepo);
    EXPECT_EQ("bob", depotCalls.receiveUser);
    struct Want {
        const char *ref;
        std::string id;
        bool force;
        std::string oldId;
    } wants[] = {
        {"refs/heads/main", c2, false, c1},        {"refs/heads/forced", c1, true, c2},
        {"refs/heads/gone", "", false, c1},        {"refs/heads/by-id", c1, false, zero},
        {"refs/heads/from-head", c2, false, zero}, {"refs/weird:name", c1, false, zero},
    };
    ASSERT_EQ(6u, depotCalls.receivedUpdates.size());
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(wants[i].ref, depotCalls.receivedUpdates[i].ref);
        EXPECT_EQ(wants[i].id, depotCalls.receivedUpdates[i].newSha) << wants[i].ref;
        EXPECT_EQ(wants[i].force, depotCalls.receivedUpdates[i].force) << wants[i].ref;
        EXPECT_EQ(wants[i].oldId, depotCalls.receivedUpdates[i].oldSha) << wants[i].ref;
    }
    EXPECT_TRUE(Entries(tmp).empty());
    EXPECT_EQ(1, server->loads);
    EXPECT_FALSE(server->IsLoaded());
}

TEST_F(PushTest, ThePackLeavesOutWhatTheServerHas)
{
    // A depot ref the local repository lacks cannot be left out by name.
    server->table = {{"refs/heads/main", c1}, {"refs/heads/empty", ""},
                     {"refs/heads/elsewhere", std::string(40, 'e')}};
    Env("REMOTE_USER", "carol");
    EXPECT_EQ("ok refs/heads/main\n\n", Push("push refs/heads/main:refs/heads/main\n\n"));
    QB::StrVec ids = PackedObjects();
    EXPECT_EQ(1, std::count(ids.begin(), ids.end(), c2));
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), c1));
    EXPECT_EQ("carol", depotCalls.receiveUser);
}

TEST_F(PushTest, AnUnresolvableSourceIsAnErrorAndNeverADeletion)
{
    const std::string reply = Push(
        "push refs/heads/nosuch:refs/heads/a\npush --all:refs/heads/b\n"
        "push refs/heads/main:refs/heads/main\n\n");
    EXPECT_EQ(
        "error refs/heads/a src refspec refs/heads/nosuch does not name an object\n"
        "error refs/heads/b src refspec --all does not name an object\n"
        "ok refs/heads/main\n\n",
        reply);
    ASSERT_EQ(1u, depotCalls.receivedUpdates.size());
    EXPECT_EQ("refs/heads/main", depotCalls.receivedUpdates[0].ref);

    // Nothing left to send: no server call at all.
    EXPECT_EQ("error refs/heads/a src refspec nosuch does not name an object\n\n",
              Push("push nosuch:refs/heads/a\n\n"));
    EXPECT_EQ(1, depotCalls.receiveCalls);
}

TEST_F(PushTest, AFailedSendReportsEveryRefWithTheServerText)
{
    server->table = {{"refs/heads/gone", c1}};
    depotCalls.refuse = "refs/heads/main is not a fast-forward\nsecond line";
    EXPECT_EQ(
        "error refs/heads/main refs/heads/main is not a fast-forward second line\n"
        "error refs/heads/gone refs/heads/main is not a fast-forward second line\n\n",
        Push("push refs/heads/main:refs/heads/main\npush :refs/heads/gone\n\n"));
    EXPECT_TRUE(server->IsLoaded());
    EXPECT_TRUE(Entries(tmp).empty());
}

// What the server says besides an error reaches the pusher on standard
// error as "remote:" lines, control characters encoded; the report
// follows what the server did.
TEST_F(PushTest, TheServersNotesReachThePusher)
{
    depotCalls.receiveNotes = {"Taken, with a note.", "Two\nlines\x1b[31m"};
    const std::string shown = "remote: Taken, with a note.\nremote: Two\nremote: lines%1b[31m\n";
    {
        StderrCapture err;
        EXPECT_EQ("ok refs/heads/main\n\n", Push("push refs/heads/main:refs/heads/main\n\n"));
        EXPECT_EQ(shown, err.text.str());
    }
    EXPECT_FALSE(server->IsLoaded());
    depotCalls.refuse = "refused after all";
    {
        StderrCapture err;
        EXPECT_EQ("error refs/heads/main refused after all\n\n",
                  Push("push refs/heads/main:refs/heads/main\n\n"));
        EXPECT_EQ(shown, err.text.str());
    }
}

TEST_F(PushTest, EarlyExitsLeaveNoTemporaryDirectoryAndNoAnswer)
{
    struct Case {
        const char *batch;
        const char *firstStderrLine;
    } cases[] = {
        {"push refs/heads/main\n\n", "unexpected push command"},
        {"push refs/heads/main:refs/heads/main\npull x:y\n\n", "unexpected push command"},
        // A 40-digit id that is no object here: pack-objects fails.
        {"push 1234567890123456789012345678901234567890:refs/heads/x\n\n",
         "fatal: perhaps remote was updated mid-push; try again"},
    };
    for (const Case &c : cases) {
        std::string reply = "unset";
        try {
            reply = Push(c.batch);
            ADD_FAILURE() << c.batch;
        } catch (const QB::HelperExit &e) {
            EXPECT_EQ(1, e.Status());
            const std::string text = e.what();
            EXPECT_NE(std::string::npos, text.substr(0, text.find('\n')).find(c.firstStderrLine))
                << text;
        }
        EXPECT_EQ("unset", reply);
        EXPECT_TRUE(Entries(tmp).empty()) << c.batch;
    }
    EXPECT_EQ(0, depotCalls.receiveCalls);
}

// --force-with-lease: Git's check holds the ref's expected id, which goes
// with the update in place of the listed one; the next batch, without a
// lease, sends the listed ids again, forced or not.
TEST_F(PushTest, ALeaseGivesTheOldIdTheDepotChecks)
{
    const std::string x(40, 'e'), zero(40, '0');
    server->table = {{"refs/heads/main", c1}, {"refs/heads/old", x}};
    PushOptions options;
    options.leases = {{"refs/heads/main", c2}, {"refs/heads/absent", zero}};
    auto push = [&](const std::string &batch, const PushOptions &with) {
        std::istringstream in(batch);
        std::string first;
        std::getline(in, first);
        std::ostringstream reply;
        QB::LoggedCout out(reply);
        DoPush(out, in, config, *server, *local, first, depotCalls, with);
        return reply.str();
    };
    EXPECT_EQ("ok refs/heads/main\nok refs/heads/old\nok refs/heads/new\n"
              "error refs/heads/absent src refspec nosuch does not name an object\n\n",
              push("push refs/heads/main:refs/heads/main\npush +refs/heads/old:refs/heads/old\n"
                   "push refs/heads/old:refs/heads/new\npush nosuch:refs/heads/absent\n\n",
                   options));
    const struct {
        const char *ref;
        std::string newId, oldId;
    } wants[] = {{"refs/heads/main", c2, c2}, {"refs/heads/old", c1, x}, {"refs/heads/new", c1, zero}};
    ASSERT_EQ(3u, depotCalls.receivedUpdates.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(wants[i].ref, depotCalls.receivedUpdates[i].ref);
        EXPECT_EQ(wants[i].newId, depotCalls.receivedUpdates[i].newSha) << wants[i].ref;
        EXPECT_EQ(wants[i].oldId, depotCalls.receivedUpdates[i].oldSha) << wants[i].ref;
    }

    server->MarkStale();
    EXPECT_EQ("ok refs/heads/main\n\n", push("push +refs/heads/main:refs/heads/main\n\n", {}));
    ASSERT_EQ(1u, depotCalls.receivedUpdates.size());
    EXPECT_EQ(c1, depotCalls.receivedUpdates[0].oldSha);
    EXPECT_TRUE(depotCalls.receivedUpdates[0].force);
}

// A deletion of a ref the list did not show (none, or one without an id)
// is Git's receive-pack's "deleting a non-existent ref": a warning naming
// it, reported done, and not sent; the batch's other refs go as ever, and
// a batch of nothing else asks the depot nothing.  A source of 40 zeros
// deletes, as in Git's own push.
TEST_F(PushTest, DeletingARefTheDepotLacksWarnsAndSendsNothingOfIt)
{
    server->table = {{"refs/heads/main", c1}, {"refs/heads/empty", ""}, {"refs/heads/there", c1}};
    {
        StderrCapture err;
        EXPECT_EQ("ok refs/heads/nosuch\nok refs/heads/main\nok refs/heads/empty\n\n",
                  Push("push :refs/heads/nosuch\npush refs/heads/main:refs/heads/main\n"
                       "push :refs/heads/empty\n\n"));
        EXPECT_EQ("warning: deleting a non-existent ref: refs/heads/nosuch\n"
                  "warning: deleting a non-existent ref: refs/heads/empty\n",
                  err.text.str());
    }
    ASSERT_EQ(1u, depotCalls.receivedUpdates.size());
    EXPECT_EQ("refs/heads/main", depotCalls.receivedUpdates[0].ref);

    const std::string zero(40, '0');
    server->MarkStale();
    {
        StderrCapture err;
        EXPECT_EQ("ok refs/heads/y\n\n", Push("push " + zero + ":refs/heads/y\n\n"));
        EXPECT_EQ("warning: deleting a non-existent ref: refs/heads/y\n", err.text.str());
    }
    EXPECT_EQ(1, depotCalls.receiveCalls);
    {
        StderrCapture err;
        EXPECT_EQ("ok refs/heads/there\n\n", Push("push " + zero + ":refs/heads/there\n\n"));
        EXPECT_EQ("", err.text.str());
    }
    ASSERT_EQ(1u, depotCalls.receivedUpdates.size());
    EXPECT_EQ("", depotCalls.receivedUpdates[0].newSha);
    EXPECT_EQ(c1, depotCalls.receivedUpdates[0].oldSha);

    // In the service's hook the depot checks the hook's old ids.
    server->MarkStale();
    AsTheServicesHook();
    EXPECT_EQ("\n", Push("push :refs/heads/nosuch\n\n"));
    ASSERT_EQ(1u, depotCalls.receivedUpdates.size());
    EXPECT_EQ("refs/heads/nosuch", depotCalls.receivedUpdates[0].ref);
    EXPECT_EQ("", depotCalls.receivedUpdates[0].oldSha);
}

// Deleting the depot's default branch is refused as Git's receive-pack
// refuses deleting its HEAD's branch: that ref is not sent, the others of
// the batch are.  In the service's hook the cache's own rules judged it.
TEST_F(PushTest, DeletingTheDepotsDefaultBranchIsRefusedAlone)
{
    server->table = {{"refs/heads/main", c1}, {"refs/heads/gone", c1}};
    server->head = "refs/heads/main";
    const std::string refused = "error refs/heads/main deletion of the current branch prohibited\n";
    {
        StderrCapture err;
        EXPECT_EQ(refused + "ok refs/heads/gone\nok refs/heads/new\n\n",
                  Push("push :refs/heads/main\npush :refs/heads/gone\n"
                       "push refs/heads/old:refs/heads/new\n\n"));
        EXPECT_EQ("error: refusing to delete the current branch: refs/heads/main\n",
                  err.text.str());
    }
    ASSERT_EQ(2u, depotCalls.receivedUpdates.size());
    EXPECT_EQ("refs/heads/gone", depotCalls.receivedUpdates[0].ref);
    EXPECT_EQ("refs/heads/new", depotCalls.receivedUpdates[1].ref);
    EXPECT_NE(std::string::npos,
              log.Take().find(
                  "push refused: refusing to delete the current branch: refs/heads/main\n"));

    // Forced, and alone: nothing reaches the server.
    {
        StderrCapture err;
        EXPECT_EQ(refused + "\n", Push("push +:refs/heads/main\n\n"));
    }
    EXPECT_EQ(1, depotCalls.receiveCalls);
    // Another name for it, and a depot without a default branch: as sent.
    server->table["main"] = c1;
    server->MarkStale();
    {
        StderrCapture err;
        EXPECT_EQ("ok main\n\n", Push("push :main\n\n"));
        server->head.clear();
        server->MarkStale();
        EXPECT_EQ("ok refs/heads/main\n\n", Push("push :refs/heads/main\n\n"));
        EXPECT_EQ("", err.text.str());
    }
    EXPECT_EQ(3, depotCalls.receiveCalls);

    server->head = "refs/heads/main";
    server->MarkStale();
    AsTheServicesHook();
    EXPECT_EQ("\n", Push("push :refs/heads/main\n\n"));
    ASSERT_EQ(1u, depotCalls.receivedUpdates.size());
    EXPECT_EQ("refs/heads/main", depotCalls.receivedUpdates[0].ref);
    EXPECT_EQ("", depotCalls.receivedUpdates[0].newSha);
}

TEST(PushLookup, LocalRefThenIdThenNothing)
{
    const std::map<std::string, std::string> refs = {{"refs/heads/a", "1111"}};
    EXPECT_EQ("1111", LookupSha("refs/heads/a", refs));
    const std::string id(40, 'A');
    EXPECT_EQ(id, LookupSha(id, refs));
    EXPECT_EQ("", LookupSha(std::string(39, 'a'), refs));
    EXPECT_EQ("", LookupSha("HEAD", refs));
}

}  // namespace
