// The locks of the repository cache: a repository that is not in the
// cache yet is made under a lock of its own, so that making one holds up
// nobody who makes another, while whoever asks for the same one waits and
// then finds it made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <vector>

#include "cmd/qbrepolock.h"
#include "tests/util/debugcapture.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace {

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A cache root of its own, the working directory while it lives.
class RepoLockTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-repolock-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        previous = QB::GetCwd();
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override {
        if (!previous.empty()) EXPECT_EQ(chdir(previous.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // What git init --bare leaves that the cache looks for.
    static void MakeBare(const std::string &repo) {
        std::filesystem::create_directories(repo + "/objects");
        std::filesystem::create_directories(repo + "/refs");
        std::ofstream(repo + "/HEAD") << "ref: refs/heads/main\n";
    }
    // The files of the cache root that are making locks.
    std::set<std::string> MakingFiles() const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(root)) {
            const std::string name = entry.path().filename();
            if (name.compare(0, 14, ".korvo-making.") == 0) names.insert(name);
        }
        return names;
    }

    std::string root, previous;
};

// Waits for a locking thread's answer; every lock the test holds is let go
// first when it does not come, so that the thread can end.
template <typename Release>
bool Answered(std::future<bool> &answer, Release release) {
    if (answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    release();
    answer.wait();
    return false;
}

TEST_F(RepoLockTest, MakingLockNamesAreOneComponentAndNeverMeet) {
    const std::string longName = "depot/" + std::string(300, 'x') + ".git";
    const std::string repos[] = {
        "depot/a.git",
        "depot%2Fa.git",  // the encoding of the one above, as a name of its own
        "depot/a/b.git",
        "depot/a.git/b.git",
        "depot/a_b.git",
        "depot/a-b.git",
        "../../etc/passwd.git",
        "depot/x y.git",
        "depot/\n.git",
        "depot/\xff.git",
        "depot/~a.git",
        "depot/" + std::string(190, 'y') + ".git",  // long, still as it is
        longName,
        longName.substr(0, longName.size() - 5) + "z.git",
    };
    std::set<std::string> names;
    for (const std::string &repo : repos) {
        SCOPED_TRACE(repo);
        const std::string name = QB::RepoMakingLockName(repo);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_EQ(name.compare(0, 14, ".korvo-making."), 0) << name;
        EXPECT_TRUE(names.insert(name).second) << name << " is another repository's";
        // Taken and let go in the cache root itself, and gone after.
        QB::RepoMakingLock making;
        ASSERT_TRUE(making.Take(repo)) << name << ": " << strerror(errno);
        EXPECT_TRUE(Exists(root + "/" + name));
        making.Release();
        EXPECT_TRUE(MakingFiles().empty());
    }
    EXPECT_EQ(QB::RepoMakingLockName("depot/a.git"), ".korvo-making.depot%2Fa.git.lock");
}

// Two new repositories are made at once; nobody waits for another's.
TEST_F(RepoLockTest, NewRepositoriesAreMadeAtOnce) {
    QB::RepoFileLock lockA;
    QB::RepoMakingLock makingA;
    ASSERT_FALSE(QB::LockCachedRepo("depot/a.git", &lockA, &makingA));
    EXPECT_TRUE(makingA.Held());
    EXPECT_FALSE(lockA.Held());

    QB::RepoFileLock lockB;
    QB::RepoMakingLock makingB;
    std::future<bool> b = std::async(std::launch::async, [&] {
        return QB::LockCachedRepo("depot/b.git", &lockB, &makingB);
    });
    ASSERT_TRUE(Answered(b, [&] { makingA.Release(); }))
        << "the making of depot/b.git waited for that of depot/a.git";
    EXPECT_FALSE(b.get());
    EXPECT_TRUE(makingB.Held());
    EXPECT_EQ(MakingFiles().size(), 2u);
    makingA.Release();
    makingB.Release();
    EXPECT_TRUE(MakingFiles().empty());
}

// Whoever asks for a repository that is being made waits for its maker,
// then finds it made and waits for its lock like for any sync.
TEST_F(RepoLockTest, TheSameRepositoryWaitsForItsMaker) {
    const std::string repo = "depot/same.git";
    QB::RepoFileLock lock;
    QB::RepoMakingLock making;
    ASSERT_FALSE(QB::LockCachedRepo(repo, &lock, &making));

    QB::RepoFileLock waiterLock;
    QB::RepoMakingLock waiterMaking;
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        return QB::LockCachedRepo(repo, &waiterLock, &waiterMaking);
    });
    // It cannot have an answer while the maker holds on.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    MakeBare(repo);
    ASSERT_TRUE(lock.Take(repo + "/" + QB::kRepoSyncLockName, true));
    making.Release();
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "it went on while the maker still held the repository's lock";
    lock.Release();
    ASSERT_TRUE(Answered(waiter, [] {}));
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(waiterLock.Held());
    EXPECT_FALSE(waiterMaking.Held());
    EXPECT_TRUE(MakingFiles().empty());
}

// A maker that made nothing (no such repository in the depot, a failed
// git init) leaves the making to the next one.
TEST_F(RepoLockTest, AMakerThatMadeNothingLeavesItToTheNext) {
    const std::string repo = "depot/none.git";
    QB::RepoFileLock lock;
    QB::RepoMakingLock making;
    ASSERT_FALSE(QB::LockCachedRepo(repo, &lock, &making));
    QB::RepoFileLock nextLock;
    QB::RepoMakingLock nextMaking;
    std::future<bool> next = std::async(std::launch::async, [&] {
        return QB::LockCachedRepo(repo, &nextLock, &nextMaking);
    });
    making.Release();
    ASSERT_TRUE(Answered(next, [] {}));
    EXPECT_FALSE(next.get());
    EXPECT_TRUE(nextMaking.Held());
}

// What earlier runs left: a cached repository with its lock file is
// locked without a making lock; one without it (a maker that died before
// its making ended, or a korvo from before lock files) and a half-made
// folder are made anew; and the making file of a killed process holds
// nobody up.
TEST_F(RepoLockTest, WhatEarlierRunsLeftIsTakenAsItIs) {
    MakeBare("depot/locked.git");
    std::ofstream(std::string("depot/locked.git/") + QB::kRepoSyncLockName).close();
    MakeBare("depot/unlocked.git");
    std::filesystem::create_directories("depot/half.git/objects");

    const struct {
        const char *repo;
        bool cached;
    } cases[] = {
        {"depot/locked.git", true},
        {"depot/unlocked.git", false},
        {"depot/half.git", false},
        {"depot/killed.git", false},
    };
    // A process that dies while it makes depot/killed.git.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QB::RepoMakingLock making;
        const char ok = making.Take("depot/killed.git") ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(MakingFiles().count(QB::RepoMakingLockName("depot/killed.git")), 1u);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.repo);
        QB::RepoFileLock lock;
        QB::RepoMakingLock making;
        std::future<bool> answer = std::async(std::launch::async, [&] {
            return QB::LockCachedRepo(c.repo, &lock, &making);
        });
        ASSERT_TRUE(Answered(answer, [] {})) << "it waited for a lock nobody holds";
        EXPECT_EQ(answer.get(), c.cached);
        EXPECT_EQ(lock.Held(), c.cached);
        EXPECT_EQ(making.Held(), !c.cached);
        if (c.cached) EXPECT_TRUE(Exists(std::string(c.repo) + "/" + QB::kRepoSyncLockName));
    }
    EXPECT_TRUE(MakingFiles().empty());
}

// A lock file that is not one is refused with the failure, never waited for.
TEST_F(RepoLockTest, ALockFileThatCannotBeOpenedFailsTheRequest) {
    MakeBare("depot/odd.git");
    ASSERT_EQ(symlink("/etc/passwd", (std::string("depot/odd.git/") + QB::kRepoSyncLockName).c_str()),
              0);
    QB::RepoFileLock lock;
    QB::RepoMakingLock making;
    DebugCapture log;
    EXPECT_THROW(QB::LockCachedRepo("depot/odd.git", &lock, &making), QB::QbGeneralException);
    EXPECT_NE(log.Take().find("failed to lock 'depot/odd.git/korvo-sync.lock'"), std::string::npos);
    EXPECT_FALSE(lock.Held());
    EXPECT_FALSE(making.Held());
}

// The lock files a killed Git left go once they are older than the bound,
// at any depth below refs and beside the files Git locks; younger ones,
// files that are no Git lock, folders and symbolic links stay, and
// nothing outside the repository is touched.
TEST_F(RepoLockTest, StaleGitLocksGoAndNothingElse) {
    const std::string repo = "depot/locks.git", links = "depot/links.git";
    const std::string outside = root + "/outside";
    const int64_t bound = 600;
    const auto file = [](const std::string &path, int64_t age) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "0123456789012345678901234567890123456789\n";
        const struct timeval then[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        ASSERT_EQ(utimes(path.c_str(), then), 0) << path;
    };
    const struct {
        const char *path;
        int64_t age;
        bool goes;
    } cases[] = {
        {"packed-refs.lock", 7200, true},      {"config.lock", 7200, true},
        {"shallow.lock", 7200, true},          {"HEAD.lock", 7200, true},
        {"refs/heads/main.lock", 7200, true},  {"refs/tags/deep/er/v1.lock", 7200, true},
        {"refs/heads/young.lock", 300, false}, {"packed-refs.lock.young", 7200, false},
        {"index.lock", 7200, false},           {"objects/info/commit-graph.lock", 7200, false},
        {"refs/heads/main", 7200, false},      {"refs/heads/mainlock", 7200, false},
    };
    MakeBare(repo);
    for (const auto &c : cases) file(repo + "/" + c.path, c.age);
    std::filesystem::create_directories(repo + "/refs/heads/folder.lock");

    // Links to old lock files and to a folder of them outside.
    MakeBare(links);
    std::filesystem::create_directories(links + "/refs/heads");
    file(outside + "/target.lock", 7200);
    file(outside + "/refs/x.lock", 7200);
    for (const char *name :
         {"packed-refs.lock", "config.lock", "HEAD.lock", "refs/heads/main.lock"})
        ASSERT_EQ(symlink((outside + "/target.lock").c_str(), (links + "/" + name).c_str()), 0);
    ASSERT_EQ(symlink((outside + "/refs").c_str(), (links + "/refs/tags").c_str()), 0);

    DebugCapture log;
    EXPECT_EQ(QB::RemoveStaleGitLocks(repo, bound), 6);
    EXPECT_EQ(QB::RemoveStaleGitLocks(links, bound), 0);
    const std::string logged = log.Take();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Exists(repo + "/" + c.path), !c.goes);
        EXPECT_EQ(logged.find("removed the stale Git lock " + repo + "/" + c.path +
                              ", 120 minutes old\n") != std::string::npos,
                  c.goes)
            << logged;
    }
    EXPECT_TRUE(Exists(repo + "/refs/heads/folder.lock"));
    EXPECT_TRUE(Exists(links + "/refs/heads/main.lock"));
    for (const char *name : {"/target.lock", "/refs/x.lock"})
        EXPECT_TRUE(Exists(outside + name)) << name;
    // Nothing left to remove, and a repository that is not there.
    EXPECT_EQ(QB::RemoveStaleGitLocks(repo, bound), 0);
    EXPECT_EQ(QB::RemoveStaleGitLocks("depot/none.git", bound), 0);
}

// The loose refs that decide whether a sync packs them: ref files at any
// depth, up to the limit; what Git leaves beside them (its lock files,
// packed-refs, symbolic links) is no ref, and a tree of folders without
// refs ends the walk as if the limit were reached.
TEST_F(RepoLockTest, LooseRefsAreCountedUpToTheLimit) {
    const auto file = [](const std::string &path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "0123456789012345678901234567890123456789\n";
    };
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        size_t limit, count;
    };
    const std::vector<Case> cases = {
        {"no refs folder", [](const std::string &repo) { std::filesystem::remove_all(repo + "/refs"); },
         100, 0},
        {"packed only",
         [&](const std::string &repo) {
             file(repo + "/packed-refs");
             std::filesystem::create_directories(repo + "/refs/heads");
             std::filesystem::create_directories(repo + "/refs/tags");
         },
         100, 0},
        {"nested and beside what is no ref",
         [&](const std::string &repo) {
             file(repo + "/refs/heads/main");
             file(repo + "/refs/heads/feature/deep/x");
             file(repo + "/refs/tags/v1");
             file(repo + "/refs/heads/main.lock");
             file(repo + "/packed-refs");
             file(repo + "/HEAD");
             ASSERT_EQ(symlink("main", (repo + "/refs/heads/link").c_str()), 0);
             ASSERT_EQ(symlink("../heads", (repo + "/refs/tags/loop").c_str()), 0);
         },
         100, 3},
        {"at the limit",
         [&](const std::string &repo) {
             for (int i = 0; i < 10; ++i) file(repo + "/refs/tags/t" + std::to_string(i));
         },
         10, 10},
        {"beyond the limit",
         [&](const std::string &repo) {
             for (int i = 0; i < 250; ++i)
                 file(repo + "/refs/tags/" + std::to_string(i % 7) + "/t" + std::to_string(i));
         },
         100, 100},
        {"one below the limit",
         [&](const std::string &repo) {
             for (int i = 0; i < 99; ++i) file(repo + "/refs/heads/b" + std::to_string(i));
         },
         100, 99},
        {"folders without refs",
         [&](const std::string &repo) {
             for (int i = 0; i < 200; ++i)
                 std::filesystem::create_directories(repo + "/refs/tags/e" + std::to_string(i));
         },
         10, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string repo = std::string("depot/") + std::to_string(&c - cases.data()) + ".git";
        MakeBare(repo);
        c.make(repo);
        EXPECT_EQ(QB::CountLooseRefs(repo, c.limit), c.count);
    }
}

}  // namespace
