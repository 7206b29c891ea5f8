// The pipe on which a push's pre-receive hook tells the service's Git run
// whether it let the push through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cmd/qbpushverdict.h"

namespace QB {
namespace {

// Runs body in a child process that ends without unwinding (as a hook that
// is killed does) when body returns.
void InChild(void (*body)()) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(PushVerdict, TheHookSaysWhetherItTookThePushHoweverItEnds) {
    struct Case {
        const char *what;
        void (*hook)();  // null: no hook runs
        PushVerdictChannel::Verdict verdict;
    } cases[] = {
        {"no hook", nullptr, PushVerdictChannel::NoHook},
        {"accepted", [] { PushVerdict v; v.Accept(); }, PushVerdictChannel::Accepted},
        {"refused", [] { PushVerdict v; }, PushVerdictChannel::Refused},
        {"ended without a word",
         [] {
             PushVerdict *v = new PushVerdict;
             (void)v;
             _exit(9);  // its destructor never runs
         },
         PushVerdictChannel::Undecided},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PushVerdictChannel channel;
        ASSERT_TRUE(channel.Open());
        const char *fd = getenv(kPushVerdictFdVariable);
        ASSERT_NE(fd, nullptr);
        if (c.hook) InChild(c.hook);
        EXPECT_EQ(channel.Read(), c.verdict);
    }
    // The channel's variable goes with it.
    EXPECT_EQ(getenv(kPushVerdictFdVariable), nullptr);
}

// A number that names no pipe's write end is written to by nobody, and the
// hook's own children never see the variable.
TEST(PushVerdict, OnlyAPipesWriteEndIsWrittenTo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    setenv(kPushVerdictFdVariable, std::to_string(fds[0]).c_str(), 1);
    {
        PushVerdict verdict;
        EXPECT_EQ(getenv(kPushVerdictFdVariable), nullptr);
    }
    for (const char *given : {"", "x", "-1", "99999"}) {
        setenv(kPushVerdictFdVariable, given, 1);
        PushVerdict verdict;
    }
    unsetenv(kPushVerdictFdVariable);
    close(fds[1]);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0);  // nothing came, and fds[0] is still open
    close(fds[0]);
}

}  // namespace
}  // namespace QB
