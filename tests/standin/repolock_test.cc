#include "standin/repolock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/standin/standin_fixture.h"

using standin::RepoLock;

class RepoLockTest : public StandinRootTest {};

TEST_F(RepoLockTest, OneHolderAtATimeAndNoneAfterItDies)
{
    std::string why;
    RepoLock a;
    ASSERT_TRUE(a.Acquire(root, "//repo/a", 0, &why)) << why;
    RepoLock other;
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
        char c = got ? 'y' : (w.find("busy") != std::string::npos ? 'n' : '?');
        (void)!write(p[1], &c, 1);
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
    ASSERT_EQ(1, read(p[0], &c, 1));
    RepoLock again;
    EXPECT_FALSE(again.Acquire(root, "//repo/a", 0, &why));
    kill(kid, SIGKILL);
    waitpid(kid, nullptr, 0);
    EXPECT_TRUE(again.Acquire(root, "//repo/a", 1000, &why)) << why;
    close(p[0]);
    close(p[1]);

    EXPECT_FALSE(again.Acquire(root, "//repo/../x", 0, &why));
    EXPECT_NE(std::string::npos, why.find("invalid repository name"));
}
