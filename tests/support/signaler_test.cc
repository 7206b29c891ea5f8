/*
 * Raises real interrupts in forked children and checks which callbacks the global signaler runs,
 * in what order, and how the process ends. InChild forks, runs a test body and returns the wait
 * status with the letters that the callbacks wrote to a pipe. Forking is needed because a caught
 * interrupt ends the process, and it also keeps each test's handlers out of the others. The last
 * test uses a pseudo-terminal to check that NoEcho restores echo.
 */
#include "support/signaler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Write end of the report pipe. It is set only in the forked child; in the parent it stays -1.
int reportFd = -1;

// Writes the first letter of data with plain write, which is allowed in a signal handler, unlike
// stdio.
void Say(void *data) {
    const char *s = static_cast<const char *>(data);
    ssize_t r = write(reportFd, s, 1);
    (void)r;
}

void SayAndRemove(void *data) {
    Say(data);
    signaler.RemoveHandler((void *)"A");  // must not deadlock
}

struct Outcome {
    int status;
    std::string said;
};

// Runs body in a forked child (an interrupt ends the process) and collects
// what the callbacks wrote.
Outcome InChild(const std::function<void()> &body) {
    int p[2];
    EXPECT_EQ(0, pipe(p));
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        reportFd = p[1];
        // A deadlocked child is ended by SIGALRM after 20 seconds, so the parent's read finishes
        // and the test fails instead of hanging.
        alarm(20);
        body();
        // Reached only if the body returns. Code 0 therefore means that no interrupt ended the
        // child.
        _exit(0);
    }
    // The parent has to drop its copy of the write end, or the read loop would wait for an end of
    // file that can't come.
    close(p[1]);
    Outcome o;
    char buf[64];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) o.said.append(buf, (size_t)n);
    close(p[0]);
    waitpid(pid, &o.status, 0);
    return o;
}

// Death by a signal becomes a negative number, for example -14 for SIGALRM, and so can't be
// confused with an exit code.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(Signaler, InterruptRunsCallbacksNewestFirstAndExits255) {
    struct {
        const char *name;
        std::function<void()> body;
        int code;
        const char *said;
    } cases[] = {
        {"newest first, removed entry skipped",
         [] {
             signaler.AddHandler(Say, (void *)"A");
             signaler.AddHandler(Say, (void *)"B");
             // C is newest and runs first. It asks for A's removal in the middle of the run, yet
             // the expected "CA" shows that A is still called.
             signaler.AddHandler(SayAndRemove, (void *)"C");
             signaler.RemoveHandler((void *)"B");
             raise(SIGINT);
         },
         255, "CA"},
        {"disabled: no callbacks, still exits",
         [] {
             signaler.AddHandler(Say, (void *)"A");
             signaler.Disable();
             signaler.AddHandler(Say, (void *)"B");
             raise(SIGINT);
         },
         255, ""},
        {"blocked: only pending",
         [] {
             signaler.AddHandler(Say, (void *)"A");
             signaler.Block();
             raise(SIGINT);
             // A blocked interrupt is only noted. Unblock doesn't replay it, so the child gets as
             // far as _exit and reports 10 with no letter written.
             bool ok = signaler.IsPending() && !signaler.Caught();
             signaler.Unblock();
             signaler.Unblock();  // not below zero
             _exit(ok ? 10 : 11);
         },
         10, ""},
        {"unblocked again: callbacks run",
         [] {
             signaler.AddHandler(Say, (void *)"A");
             signaler.Block();
             signaler.Unblock();
             raise(SIGINT);
         },
         255, "A"},
    };
    for (auto &c : cases) {
        Outcome o = InChild(c.body);
        EXPECT_EQ(c.code, ExitCode(o.status)) << c.name;
        EXPECT_EQ(c.said, o.said) << c.name;
    }
}

volatile sig_atomic_t foreignCalls = 0;
void ForeignHandler(int) {
    foreignCalls++;
}

TEST(Signaler, ForeignHandlerStaysInCharge) {
    Outcome o = InChild([] {
        // The foreign handler is installed first, so Catch must find it and leave it alone. raise
        // then returns normally and the count of 1 gives exit code 20.
        signal(SIGINT, ForeignHandler);
        signaler.Catch();
        signaler.AddHandler(Say, (void *)"A");
        raise(SIGINT);
        _exit(foreignCalls == 1 ? 20 : 21);
    });
    EXPECT_EQ(20, ExitCode(o.status));
    EXPECT_EQ("", o.said);
}

TEST(Signaler, IgnoreThenCatch) {
    Outcome o = InChild([] {
        signaler.AddHandler(Say, (void *)"A");
        signaler.Ignore();
        // Has no effect, so exactly one "A" may arrive, from the second interrupt. The callback
        // list has to survive Ignore.
        raise(SIGINT);  // ignored
        signaler.Catch();
        raise(SIGINT);
    });
    EXPECT_EQ(255, ExitCode(o.status));
    EXPECT_EQ("A", o.said);
}

TEST(NoEcho, RestoresTheTerminalOnInterrupt) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios t;
    ASSERT_EQ(0, tcgetattr(slave, &t));
    // Echo is forced on beforehand; otherwise the final checks couldn't tell a restored terminal
    // from one that had echo off from the start.
    t.c_lflag |= ECHO | ECHOE | ECHOK;
    ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &t));

    Outcome o = InChild([slave] {
        dup2(slave, 0);
        NoEcho quiet;  // on the stack: the interrupt must not delete it
        struct termios now;
        tcgetattr(0, &now);
        Say((void *)((now.c_lflag & ECHO) ? "E" : "e"));
        // The process exits without unwinding the stack, so NoEcho's destructor doesn't run and
        // the restoring has to happen during the interrupt. Settings belong to the terminal, so
        // the parent sees the result through its own descriptor.
        raise(SIGINT);
    });
    EXPECT_EQ(255, ExitCode(o.status));
    EXPECT_EQ("e", o.said);
    ASSERT_EQ(0, tcgetattr(slave, &t));
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ECHOK);

    // And on plain destruction.
    Outcome d = InChild([slave] {
        dup2(slave, 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);  // the newline it writes
        { NoEcho quiet; }
        struct termios now;
        tcgetattr(0, &now);
        Say((void *)((now.c_lflag & ECHO) ? "E" : "e"));
    });
    EXPECT_EQ(0, ExitCode(d.status));
    EXPECT_EQ("E", d.said);
    close(slave);
    close(master);
}

}  // namespace
