// The pipe on which a push's pre-receive hook tells the service's Git run
// whether it let the push through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cmd/qbcmdprereceive.h"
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

// What the depot holds of a push whose hand-over failed: every update as
// pushed, none of those the push was to make, some, or unknown.  What it
// held before the push tells nothing of the push.
TEST(PushVerdict, AFailedHandOverIsJudgedByWhatTheDepotHolds) {
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), zero(40, '0');
    const std::string upperB(40, 'B');
    // main from a to b, old deleted, new made at a.
    const HookRefUpdateList updates = {
        {a, b, "refs/heads/main"}, {a, zero, "refs/heads/old"}, {zero, a, "refs/heads/new"}};
    const std::vector<bool> nothingHeld(3, false);
    using Rows = std::map<std::string, std::string>;
    const struct {
        const char *what;
        HookRefUpdateList updates;
        std::vector<bool> heldBefore;
        bool asked;
        Rows depot;
        HandOver outcome;
        std::vector<size_t> taken, missing;
    } cases[] = {
        {"not asked", updates, nothingHeld, false, {}, HandOver::Unknown, {}, {}},
        {"all as pushed", updates, nothingHeld, true,
         {{"refs/heads/main", b}, {"refs/heads/new", a}, {"refs/heads/other", c}},
         HandOver::Taken, {0, 1, 2}, {}},
        {"as it was", updates, nothingHeld, true,
         {{"refs/heads/main", a}, {"refs/heads/old", a}}, HandOver::Refused, {}, {0, 1, 2}},
        {"one of three", updates, nothingHeld, true,
         {{"refs/heads/main", b}, {"refs/heads/old", a}}, HandOver::Partial, {0}, {1, 2}},
        {"another's push since", updates, nothingHeld, true,
         {{"refs/heads/main", c}, {"refs/heads/new", a}}, HandOver::Partial, {1, 2}, {0}},
        {"ids in capitals", {updates[0]}, {false}, true, {{"refs/heads/main", upperB}},
         HandOver::Taken, {0}, {}},
        {"a deletion of a ref listed without an id", {updates[1]}, {false}, true,
         {{"refs/heads/old", ""}}, HandOver::Refused, {}, {0}},
        // old was gone before the push: its absence is no sign of it.
        {"a deletion that was no change, the rest not taken", updates, {false, true, false}, true,
         {{"refs/heads/main", a}}, HandOver::Refused, {}, {0, 2}},
        {"a deletion that was no change, the rest taken", updates, {false, true, false}, true,
         {{"refs/heads/main", b}, {"refs/heads/new", a}}, HandOver::Taken, {0, 2}, {}},
        {"all held before", updates, {true, true, true}, true,
         {{"refs/heads/main", b}, {"refs/heads/new", a}}, HandOver::Taken, {}, {}},
        {"nothing pushed", {}, {}, true, {{"refs/heads/main", a}}, HandOver::Taken, {}, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const RefTable depot(k.depot);
        const HandOverJudgement judged =
            JudgeHandOver(k.updates, k.heldBefore, k.asked ? &depot : nullptr);
        EXPECT_EQ(static_cast<int>(k.outcome), static_cast<int>(judged.outcome));
        EXPECT_EQ(k.taken, judged.taken);
        EXPECT_EQ(k.missing, judged.missing);
    }
}

}  // namespace
}  // namespace QB
