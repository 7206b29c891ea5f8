#include "remote-v9qb/fetch.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include <boost/interprocess/sync/file_lock.hpp>

#include "remote-v9qb/push.h"
#include "tests/remote-v9qb/helpertest.h"

namespace {

using helpertest::Entries;
using helpertest::PathExists;
using helpertest::ReadFile;

class FetchTest : public helpertest::HelperTest {
protected:
    void SetUp() override
    {
        HelperTest::SetUp();
        if (HasFatalFailure())
            return;
        c1 = Commit(depot, "one");
        c2 = Commit(depot, "two", {c1});
        SetRef(depot, "refs/heads/main", c2);
    }

    // Runs one batch; the reply.  rest is what the batch left unread.
    std::string Fetch(const std::string &batch, std::string *rest = nullptr)
    {
        std::istringstream in(batch);
        std::string first;
        std::getline(in, first);
        std::ostringstream reply;
        QB::LoggedCout out(reply);
        DoFetch(out, in, config, *server, *local, first, depotCalls);
        if (rest) {
            std::stringstream left;
            left << in.rdbuf();
            *rest = left.str();
        }
        return reply.str();
    }

    std::vector<std::string> Packs() const
    {
        std::vector<std::string> packs;
        for (const std::string &name : Entries(PackDir()))
            if (QB::EndsWith(name, ".pack"))
                packs.push_back(name);
        return packs;
    }

    std::string c1, c2;
};

TEST_F(FetchTest, NewBranchArrivesIndexedWithAKeepFileForTheLockLine)
{
    const std::string reply = Fetch("fetch " + c2 + " refs/heads/main\n\n");

    ASSERT_EQ(1, depotCalls.packCalls);
    EXPECT_EQ("//d/r", depotCalls.repoNames[0]);
    EXPECT_EQ(QB::StrVec{c2}, depotCalls.lastRevs);
    ASSERT_EQ(0u, reply.compare(0, 5, "lock ")) << reply;
    ASSERT_TRUE(QB::EndsWith(reply, ".keep\n\n")) << reply;
    const std::string keep = reply.substr(5, reply.size() - 7);
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(PackDir().c_str(), real));
    EXPECT_EQ(std::string(real), QB::DirName(keep));
    EXPECT_TRUE(QB::IsFile(keep.c_str()));
    const std::string pack = keep.substr(0, keep.size() - 5);
    EXPECT_TRUE(QB::IsFile((pack + ".pack").c_str()));
    EXPECT_TRUE(QB::IsFile((pack + ".idx").c_str()));
    EXPECT_TRUE(Has(LocalGitDir(), c1));
    EXPECT_TRUE(Has(LocalGitDir(), c2));
    EXPECT_TRUE(Entries(tmp).empty());
    // The work tree is the user's: the lock lives in the Git directory.
    EXPECT_EQ("fetchLock\n", ReadFile(LocalGitDir() + "/fetch.packnewbranch"));
    EXPECT_FALSE(PathExists(work + "/fetch.packnewbranch"));
    EXPECT_FALSE(local->IsLoaded());
    // Every level has the pack's move and the end of the temporary
    // directory; the lock's steps are traces.
    const std::string logged = log.Take();
    EXPECT_EQ(0u, logged.find("mv '" + tmp + "/korvo.")) << logged;
    EXPECT_TRUE(logged.find(".pack' '" + PackDir() + "/") != std::string::npos) << logged;
    EXPECT_TRUE(QB::EndsWith(logged, "\ndeleting tmpdir\n")) << logged;
    EXPECT_EQ(2, std::count(logged.begin(), logged.end(), '\n')) << logged;
}

TEST_F(FetchTest, WhatIsAlreadyHereCostsNoServerRequest)
{
    SetRef(LocalGitDir(), "refs/heads/main", Commit(LocalGitDir(), "one"));
    Commit(LocalGitDir(), "two", {c1});
    // Known ref at a present commit; a new ref whose commit is present.
    EXPECT_EQ("\n", Fetch("fetch " + c1 + " refs/heads/main\nfetch " + c2 +
                          " refs/heads/topic\n\n"));
    EXPECT_EQ(0, depotCalls.packCalls);
    EXPECT_TRUE(Packs().empty());
}

TEST_F(FetchTest, AKnownRefAsksOnlyForTheDifference)
{
    SetRef(LocalGitDir(), "refs/heads/main", Commit(LocalGitDir(), "one"));
    const std::string reply = Fetch("fetch " + c2 + " refs/heads/main\n");
    EXPECT_EQ(QB::StrVec{c1 + ".." + c2}, depotCalls.lastRevs);
    EXPECT_EQ(0u, reply.find("lock ")) << reply;
    EXPECT_TRUE(Has(LocalGitDir(), c2));
}

// A clone holds the depot's branches as tracking refs of the remote: those
// count as known, and a branch that is new is asked for as the difference
// from the default branch's tracking ref.
TEST_F(FetchTest, TrackingRefsAreTheBaseOfWhatIsAsked)
{
    const std::string c3 = Commit(depot, "three", {c1});
    SetRef(depot, "refs/heads/side", c3);
    ASSERT_EQ(c1, Commit(LocalGitDir(), "one"));
    SetRef(LocalGitDir(), "refs/remotes/origin/main", c1);
    server->table = {{"refs/heads/main", c2}, {"refs/heads/side", c3}};
    server->head = "refs/heads/main";
    server->GetMap();
    const struct {
        const char *remote;
        QB::StrVec revs;
    } cases[] = {
        {"origin", {c1 + ".." + c2, c1 + ".." + c3}},
        {"", {c2, c3}},  // Git gave the URL: no remote's refs to look at
        {"other", {c2, c3}},
    };
    for (const auto &c : cases) {
        gRemoteName = c.remote;
        local->MarkStale();
        const std::string reply = Fetch("fetch " + c2 + " refs/heads/main\nfetch " + c3 +
                                        " refs/heads/side\n\n");
        EXPECT_EQ(c.revs, depotCalls.lastRevs) << c.remote;
        EXPECT_EQ(0u, reply.find("lock ")) << reply;
        for (const std::string &pack : Packs())
            for (const char *suffix : {".pack", ".idx", ".keep"})
                unlink((PackDir() + "/" + pack.substr(0, pack.size() - 5) + suffix).c_str());
        Git({"--git-dir=" + LocalGitDir(), "prune", "--expire=now"});
    }
}

TEST_F(FetchTest, BatchLines)
{
    std::istringstream in("fetch " + c2 + " refs/x\n\nlist\n");
    auto map = ReadFetchBatch(in, "fetch " + c1 + " refs/x");
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/x", c2}}), map);
    std::string next;
    std::getline(in, next);
    EXPECT_EQ("list", next);

    // A bad line: nothing is fetched and the rest goes back to the loop.
    for (const std::string &bad : {std::string("fetch ") + c2, "fetchx " + c2 + " refs/x",
                                   "fetch " + c2 + " refs/x extra"}) {
        std::string rest;
        EXPECT_EQ("\n", Fetch(bad + "\nfetch " + c2 + " refs/heads/main\n\n", &rest)) << bad;
        EXPECT_EQ("fetch " + c2 + " refs/heads/main\n\n", rest) << bad;
    }
    EXPECT_EQ(0, depotCalls.packCalls);
}

TEST_F(FetchTest, PackNamesThatAreNotAPlainFileOfTheFolderAreRefused)
{
    struct Case {
        const char *name;
        bool renameTo;  // the pack is really written under that name
    } cases[] = {
        {"", false},
        {"../escape.pack", false},
        {"sub/pack-x.pack", false},
        {"-x.pack", true},
        {".x.pack", true},
        {"x.idx", true},
        {".pack", true},
        {"missing.pack", false},
        {"link.pack", false},
    };
    for (const Case &c : cases) {
        depotCalls.mangle = [&c](const std::string &dir, const std::string &name) {
            if (c.renameTo)
                rename((dir + "/" + name).c_str(), (dir + "/" + c.name).c_str());
            if (std::string(c.name) == "link.pack")
                symlink((dir + "/" + name).c_str(), (dir + "/link.pack").c_str());
            return std::string(c.name);
        };
        std::string reply;
        EXPECT_THROW(reply = Fetch("fetch " + c2 + " refs/heads/main\n\n"), QB::QbV9Exception)
            << c.name;
        EXPECT_EQ("", reply) << c.name;
        EXPECT_TRUE(Packs().empty()) << c.name;
        EXPECT_TRUE(Entries(tmp).empty()) << c.name;
        EXPECT_FALSE(PathExists(base + "/escape.pack"));
    }
    EXPECT_NE("", PackNameFault(tmp, "pack-1.pack"));
    std::ofstream(tmp + "/pack-1.pack") << "x";
    EXPECT_EQ("", PackNameFault(tmp, "pack-1.pack"));
    unlink((tmp + "/pack-1.pack").c_str());
}

TEST_F(FetchTest, APackGitCannotIndexIsTakenOutAgain)
{
    depotCalls.mangle = [](const std::string &dir, const std::string &name) {
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << "PACK not really";
        return name;
    };
    EXPECT_THROW(Fetch("fetch " + c2 + " refs/heads/main\n\n"), QB::QbGeneralException);
    EXPECT_TRUE(Entries(PackDir()).empty());
    EXPECT_TRUE(Entries(tmp).empty());
}

// A pack of the same name that Git has (it has its index) is kept; one
// without its index, left by a fetch that was killed, is no pack of Git's:
// the server's takes its place and is indexed.
TEST_F(FetchTest, APackOfTheSameNameInTheRepositoryIsKeptOnlyWithItsIndex)
{
    mkdir((LocalGitDir() + "/objects/pack").c_str(), 0777);
    std::ofstream(PackDir() + "/same.pack") << "keep me";
    std::ofstream(PackDir() + "/same.idx") << "its index";
    depotCalls.mangle = [](const std::string &dir, const std::string &name) {
        rename((dir + "/" + name).c_str(), (dir + "/same.pack").c_str());
        return std::string("same.pack");
    };
    EXPECT_EQ("\n", Fetch("fetch " + c2 + " refs/heads/main\n\n"));
    EXPECT_EQ("keep me", ReadFile(PackDir() + "/same.pack"));
    EXPECT_TRUE(Entries(tmp).empty());

    unlink((PackDir() + "/same.idx").c_str());
    const std::string reply = Fetch("fetch " + c2 + " refs/heads/main\n\n");
    EXPECT_EQ(0u, reply.find("lock ")) << reply;
    EXPECT_NE("keep me", ReadFile(PackDir() + "/same.pack"));
    EXPECT_TRUE(QB::IsFile((PackDir() + "/same.idx").c_str()));
    EXPECT_TRUE(Has(LocalGitDir(), c2));
    EXPECT_TRUE(Entries(tmp).empty());
}

TEST_F(FetchTest, NoTemporaryDirectoryOrLockFileEndsTheHelper)
{
    std::ofstream(base + "/plain") << "x";
    gGitDir = base + "/plain/.git";
    try {
        Fetch("fetch " + c2 + " refs/heads/main\n\n");
        ADD_FAILURE() << "no exit";
    } catch (const QB::HelperExit &e) {
        EXPECT_EQ(1, e.Status());
        EXPECT_NE(std::string(e.what()).find("fetch"), std::string::npos);
    }
    gGitDir = LocalGitDir();
    mkdir((LocalGitDir() + "/fetch.packnewbranch").c_str(), 0700);
    try {
        Fetch("fetch " + c2 + " refs/heads/main\n\n");
        ADD_FAILURE() << "no exit";
    } catch (const QB::HelperExit &e) {
        EXPECT_EQ(1, e.Status());
        EXPECT_NE(std::string(e.what()).find("fetch.packnewbranch"), std::string::npos);
    }
    EXPECT_EQ(0, depotCalls.packCalls);
    EXPECT_TRUE(Entries(tmp).empty());
}

// Another helper holds the lock and brings the same branch meanwhile: this
// one waits, finds everything present and asks the server for nothing.
TEST_F(FetchTest, AWaiterBehindTheLockFindsTheObjectsThere)
{
    std::string lockPath;
    ASSERT_TRUE(ensureFetchLockFileExists(config, lockPath));
    struct stat st;
    ASSERT_EQ(0, stat(lockPath.c_str(), &st));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        boost::interprocess::file_lock lock(lockPath.c_str());
        lock.lock();
        char c = 'l';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        // Wait until the parent blocks on the lock (a waiter shows in
        // /proc/locks with "->"), then bring the objects and let go.
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        bool waiting = false;
        for (int i = 0; i < 6000 && !waiting; ++i) {
            std::ifstream locks("/proc/locks");
            std::string line;
            while (std::getline(locks, line))
                waiting = waiting || (line.find("->") != std::string::npos &&
                                      line.find(inode) != std::string::npos);
            if (!waiting)
                usleep(10000);
        }
        const std::string cmd = "git --git-dir='" + LocalGitDir() + "' fetch -q '" + depot +
                                "' refs/heads/main:refs/other/main";
        _exit(waiting && std::system(cmd.c_str()) == 0 ? 0 : 4);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    EXPECT_EQ("\n", Fetch("fetch " + c2 + " refs/heads/main\n\n"));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0, depotCalls.packCalls);
    EXPECT_TRUE(Has(LocalGitDir(), c2));
}

// The lock lives in the repository Git named: a bare clone's own folder,
// whatever its name, never the folder Git runs in, the service's cache
// folder neither (its syncs of different repositories would wait for
// each other there).
TEST_F(FetchTest, TheLockIsInTheRepository)
{
    const std::string folder = base + "/folder", cache = base + "/cache";
    mkdir(folder.c_str(), 0700);
    mkdir(cache.c_str(), 0700);
    config.reposDir = cache;
    const struct {
        const char *what;
        std::string repo, cwd, lock;
    } cases[] = {
        {"bare clone m4", folder + "/m4", folder, folder + "/m4/fetch.packnewbranch"},
        {"bare clone m5.git", folder + "/m5.git", folder, folder + "/m5.git/fetch.packnewbranch"},
        {"the service's cache", cache + "/d/r.git", cache, cache + "/d/r.git/fetch.packnewbranch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Git({"init", "-q", "--bare", c.repo});
        Env("GIT_DIR", c.repo);
        gGitDir = c.repo;
        ASSERT_EQ(0, chdir(c.cwd.c_str()));
        local->MarkStale();
        const std::string reply = Fetch("fetch " + c2 + " refs/heads/main\n\n");
        EXPECT_EQ(0u, reply.find("lock ")) << reply;
        EXPECT_EQ("fetchLock\n", ReadFile(c.lock));
        EXPECT_TRUE(Has(c.repo, c2));
    }
    std::vector<std::string> made = Entries(folder);
    std::sort(made.begin(), made.end());
    EXPECT_EQ((std::vector<std::string>{"m4", "m5.git"}), made);
    EXPECT_EQ((std::vector<std::string>{"d"}), Entries(cache));
    EXPECT_TRUE(Entries(tmp).empty());
}

// A partial clone's missing objects stay missing to the helper: none of its
// checks makes Git fetch them from the remote (through a second helper,
// which would wait for this one's lock).  A fetch then asks the server, and
// says as Git does that the depot knows no filters.
TEST_F(FetchTest, ChecksInAPartialCloneNeverFetchFromItsRemote)
{
    const std::string gitDir = "--git-dir=" + LocalGitDir();
    ASSERT_EQ(c1, Commit(LocalGitDir(), "one"));
    SetRef(LocalGitDir(), "refs/heads/main", c1);
    Git({gitDir, "tag", "-a", "-m", "t", "t1", c1});
    const std::string tag = Git({gitDir, "rev-parse", "refs/tags/t1"});
    const std::string tree = Git({gitDir, "rev-parse", c1 + "^{tree}"});
    const std::string blob = Git({gitDir, "rev-parse", c1 + ":file"});
    // The remote Git would fetch a missing object from has them all.
    for (const QB::StrVec &setting : {QB::StrVec{"remote.origin.url", depot},
                                      QB::StrVec{"remote.origin.promisor", "true"},
                                      QB::StrVec{"remote.origin.partialclonefilter", "blob:none"}})
        Git({gitDir, "config", setting[0], setting[1]});
    const auto here = [&](const std::string &id) {
        int status = -1;
        QB::CallGit({gitDir, "rev-list", "--missing=allow-any", "--objects", "--no-walk", id}, "",
                    &status);
        return status == 0;
    };

    // One run for all: a commit counts in either case, a tag is not its
    // commit, and what is no id never reaches rev-list's input.
    std::string upper = c1;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ((std::set<std::string>{c1}),
              PresentCommits({c1, upper, c2, tag, tree, blob, std::string(40, '1'),
                              "refs/heads/main", "--all", "", c1 + "\n" + c2}));
    EXPECT_TRUE(PresentCommits({tag, tree, blob, c2}).empty());
    EXPECT_EQ((QB::StrVec{c1, tag}),
              LocallyPresent({{"refs/heads/a", c1}, {"refs/heads/b", c2}, {"refs/tags/t1", tag}}));
    EXPECT_FALSE(here(c2));

    gRemoteName = "origin";
    std::ostringstream err;
    std::streambuf *const savedErr = std::cerr.rdbuf(err.rdbuf());
    const std::string reply = Fetch("fetch " + c2 + " refs/heads/topic\n\n");
    std::cerr.rdbuf(savedErr);
    EXPECT_EQ(1, depotCalls.packCalls);
    EXPECT_EQ(0u, reply.find("lock ")) << reply;
    EXPECT_TRUE(here(c2));
    EXPECT_EQ("warning: filtering not recognized by server, ignoring\n", err.str());
}

}  // namespace

namespace {

// What helpers killed outright left in the temporary folder goes when the
// next batch makes its own: folders holding only the helper's files, an
// hour old, this account's, never through a link; a live batch's folder is
// locked against such sweeps.
TEST_F(FetchTest, WhatKilledHelpersLeftGoesWithTheNextBatch)
{
    const std::string id(40, 'a');
    const std::string pushPack = "v9qb-push-" + id + ".pack";
    const struct timespec old = {time(nullptr) - 2 * kHelperTempMaxAge, 0};
    const struct timespec times[2] = {old, old};
    auto age = [&](const std::string &path) {
        EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
    };
    // A folder in TMPDIR with files (a "/" at the end: a folder), aged or not.
    auto folder = [&](const std::string &name, const QB::StrVec &files, bool aged) {
        const std::string dir = tmp + "/" + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700)) << dir;
        for (const std::string &file : files) {
            if (QB::EndsWith(file, "/"))
                EXPECT_EQ(0, mkdir((dir + "/" + file).c_str(), 0700));
            else
                std::ofstream(dir + "/" + file) << "left";
            if (aged)
                age(dir + "/" + file);
        }
        if (aged)
            age(dir);
        return dir;
    };
    const std::string outside = folder("../outside", {pushPack}, true);
    const bool root = geteuid() == 0;

    struct Case {
        const char *what;
        std::string path;
        bool gone;
    };
    std::vector<Case> cases = {
        {"a push's pack", folder("korvo.push01", {pushPack, "v9qb-push-" + id + ".idx",
                                                  "v9qb-push-" + id + ".rev"},
                                 true),
         true},
        {"a send's update lists", folder("korvo.send01", {"refUpdates", "refForcedUpdates"}, true),
         true},
        {"a fetch's pack, and a file arriving",
         folder("korvo.fetch1", {"pack-" + id + ".pack", "tmp.4711.140023.17"}, true), true},
        {"young", folder("korvo.young1", {pushPack}, false), false},
        {"another file beside", folder("korvo.other1", {pushPack, "notes.txt"}, true), false},
        {"a name almost the client library's", folder("korvo.other2", {"tmp.1.2"}, true), false},
        {"a hand-over folder", folder("korvo.handov", {"refUpdateInput", "refUpdateList"}, true),
         false},
        {"empty", folder("korvo.empty1", {}, true), false},
        {"a folder inside", folder("korvo.subdr1", {"tmp.1.2.3/"}, true), false},
        {"not a name of MakeTempDir's", folder("korvo.toolong", {pushPack}, true), false},
        {"a link to a folder", tmp + "/korvo.link01", false},
        {"a link inside", folder("korvo.link02", {}, false), false},
        {"locked by its batch", folder("korvo.locked", {pushPack}, true), false},
    };
    ASSERT_EQ(0, symlink(outside.c_str(), (tmp + "/korvo.link01").c_str()));
    age(tmp + "/korvo.link01");
    ASSERT_EQ(0, symlink((outside + "/" + pushPack).c_str(),
                         (tmp + "/korvo.link02/" + pushPack).c_str()));
    age(tmp + "/korvo.link02/" + pushPack);
    age(tmp + "/korvo.link02");
    if (root) {
        cases.push_back(
            {"another account's folder", folder("korvo.nobod1", {pushPack}, true), false});
        cases.push_back(
            {"another account's file", folder("korvo.nobod2", {pushPack}, true), false});
        ASSERT_EQ(0, lchown((tmp + "/korvo.nobod1").c_str(), 65534, 65534));
        ASSERT_EQ(0, lchown((tmp + "/korvo.nobod2/" + pushPack).c_str(), 65534, 65534));
    }
    QB::TempDirLock held;
    ASSERT_TRUE(held.Take(tmp + "/korvo.locked"));
    log.Take();

    std::unique_ptr<TmpDir> batch(new TmpDir(LocalGitDir()));
    ASSERT_TRUE(batch->IsValid());
    const std::string logged = log.Take();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.gone, !PathExists(c.path));
        EXPECT_EQ(c.gone, logged.find("removed the stale temporary folder of the helper " +
                                      c.path + "\n") != std::string::npos)
            << logged;
    }
    EXPECT_EQ("left", ReadFile(outside + "/" + pushPack));
    EXPECT_TRUE(PathExists(tmp + "/korvo.nobod2/" + pushPack) || !root);

    // The batch's own folder, whatever its age, is the batch's.
    std::ofstream(batch->PathOf(pushPack)) << "pack";
    EXPECT_EQ(1, RemoveStaleHelperTemporaries(tmp, -1));  // the young one
    EXPECT_TRUE(PathExists(batch->PathOf(pushPack)));
    held.Release();
    EXPECT_EQ(1, RemoveStaleHelperTemporaries(tmp, kHelperTempMaxAge));
    EXPECT_FALSE(PathExists(tmp + "/korvo.locked"));
    batch.reset();
}

}  // namespace
