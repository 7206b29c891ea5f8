/*
 * Checks that a repository lock excludes other holders across processes and threads, first on its
 * own and then as part of a store's ref changes. Contenders meet by naming the same root directory
 * and repository, with the root coming from the fixture. The first test forks children that report
 * back through a pipe. The second nests a change in a transaction, then lets several threads, each
 * with its own store, commit changes and count them.
 */
#include "standin/repolock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "standin/store.h"

#include "tests/standin/standin_fixture.h"

using standin::RepoLock;

class RepoLockTest : public StandinRootTest {};

TEST_F(RepoLockTest, OneHolderAtATimeAndNoneAfterItDies)
{
    std::string why;
    RepoLock a;
    ASSERT_TRUE(a.Acquire(root, "//repo/a", 0, &why)) << why;
    RepoLock other;
    // The lock is per repository, not per root: a second name is free while the first is held.
    ASSERT_TRUE(other.Acquire(root, "//repo/b", 0, &why)) << "another repository";

    // Another process waits, then gives up with a reason.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        RepoLock b;
        std::string w;
        bool got = b.Acquire(root, "//repo/a", 50, &w);
        // One byte tells three outcomes apart: y if the lock was obtained, n if it was refused as
        // busy, ? if it was refused for some other reason.
        char c = got ? 'y' : (w.find("busy") != std::string::npos ? 'n' : '?');
        (void)!write(p[1], &c, 1);
        // _exit ends the child here, so it never returns into the test and the fixture's teardown
        // runs in the parent alone.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(p[0], &c, 1));
    waitpid(kid, nullptr, 0);
    EXPECT_EQ('n', c);

    // A holder killed with the lock held leaves it free.
    a.Release();
    kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        RepoLock b;
        std::string w;
        if (!b.Acquire(root, "//repo/a", 0, &w))
            _exit(1);
        (void)!write(p[1], "x", 1);
        pause();
        _exit(0);
    }
    // Blocks until the child reports that it holds the lock; without this the refusal below would
    // race with the child's start.
    ASSERT_EQ(1, read(p[0], &c, 1));
    RepoLock again;
    EXPECT_FALSE(again.Acquire(root, "//repo/a", 0, &why));
    kill(kid, SIGKILL);
    waitpid(kid, nullptr, 0);
    // SIGKILL lets the child run no cleanup, so this succeeds only if the lock goes with its
    // process.
    EXPECT_TRUE(again.Acquire(root, "//repo/a", 1000, &why)) << why;
    close(p[0]);
    close(p[1]);

    EXPECT_FALSE(again.Acquire(root, "//repo/../x", 0, &why));
    EXPECT_NE(std::string::npos, why.find("invalid repository name"));
}

// A ref change takes the lock, then the transaction, always: one started
// inside a transaction is refused, and ref changes from many sessions at
// once all get through.
TEST_F(RepoLockTest, RefChangesTakeTheLockBeforeTheTransaction)
{
    standin::Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why)) << why;
    {
        standin::Store::Transaction tx(s);
        standin::RefChange inside(s, "//repo/a", 0);
        EXPECT_FALSE(inside.Ok());
        EXPECT_NE(std::string::npos, inside.Why().find("inside a transaction")) << inside.Why();
    }
    {
        standin::RefChange rc(s, "//repo/a", 0);
        ASSERT_TRUE(rc.Ok()) << rc.Why();
        RepoLock other;
        EXPECT_FALSE(other.Acquire(root, "//repo/a", 0, &why)) << "held during the change";
        ASSERT_TRUE(s.SetSwitch("delay-ms", "1", &why)) << why;
        EXPECT_TRUE(rc.Commit()) << rc.Why();
        // rc is still in scope, so it is Commit and not the destructor that frees the lock.
        EXPECT_TRUE(other.Acquire(root, "//repo/a", 0, &why)) << "released by the commit";
    }
    standin::RefChange bad(s, "//repo/../x", 0);
    EXPECT_FALSE(bad.Ok());

    const int kThreads = 4, kChanges = 25;
    std::vector<std::thread> threads;
    std::vector<int> done(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t, &done]() {
            standin::Store own;
            std::string w;
            if (!own.Open(root, &w))
                return;
            for (int i = 0; i < kChanges; i++) {
                // Odd threads take //repo/a and even ones //repo/b, so two threads contend for
                // each lock while all four write to one root.
                standin::RefChange rc(own, t % 2 ? "//repo/a" : "//repo/b", 30000);
                if (rc.Ok() && own.SetSwitch("delay-ms", std::to_string(i), &w) && rc.Commit())
                    done[t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(kChanges, done[t]) << "thread " << t;
}
