// The daemon's request channel and the push URL.
#include "mirror/mirrorchannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "mirror/mirrorconfig.h"
#include "tests/mirror/mirrortest.h"
#include "tests/util/debugcapture.h"

namespace {

using mirrortest::Cache;

int CountLines(const std::string &text, const std::string &message) {
    int n = 0;
    for (std::string::size_type pos = 0; (pos = text.find("  " + message + "\n", pos)) !=
                                         std::string::npos;
         ++pos)
        ++n;
    return n;
}

TEST(MirrorSemaphoreName, NamesStayApart) {
    struct Case {
        const char *dir;
        const char *name;
    };
    const Case cases[] = {
        {"depot/repo.git", "depot-repo.git"},
        {"a/b/c.git", "a-b-c.git"},
        // The names that a plain "/" to "-" would merge:
        {"a-b/c.git", "a%2db-c.git"},
        {"a/b-c.git", "a-b%2dc.git"},
        {"a%2db/c.git", "a%252db-c.git"},
        {"new\nline", "new%0aline"},
    };
    const std::string root = "/srv/korvo/repos";
    const std::string prefix = QB::MirrorSemaphoreName(root, "x").substr(0, 17);
    EXPECT_EQ(prefix.find_first_not_of("0123456789abcdef"), 16u) << prefix;
    EXPECT_EQ(prefix[16], '-');
    for (const Case &c : cases)
        EXPECT_EQ(QB::MirrorSemaphoreName(root, c.dir), prefix + c.name) << c.dir;

    // Two installations on one host, each with its depot/repo.git.
    EXPECT_NE(QB::MirrorSemaphoreName("/srv/a/repos", "depot/repo.git"),
              QB::MirrorSemaphoreName("/srv/b/repos", "depot/repo.git"));
    Cache one, two;
    ASSERT_FALSE(one.root.empty());
    ASSERT_FALSE(two.root.empty());
    // two is the working directory now.
    EXPECT_EQ(QB::MirrorSemaphoreName("depot/repo.git"),
              QB::MirrorSemaphoreName(two.root, "depot/repo.git"));
    EXPECT_NE(QB::MirrorSemaphoreName("depot/repo.git"),
              QB::MirrorSemaphoreName(one.root, "depot/repo.git"));

    // Too long for the system: a digest, still one name per directory.
    const std::string longA = std::string(300, 'a') + "/x.git";
    const std::string longB = std::string(300, 'a') + "-x.git";
    const std::string nameA = QB::MirrorSemaphoreName(root, longA);
    EXPECT_EQ(nameA.substr(0, 19), prefix + "%h");
    EXPECT_EQ(nameA.size(), 83u);
    EXPECT_NE(nameA, QB::MirrorSemaphoreName(root, longB));
    EXPECT_EQ(nameA, QB::MirrorSemaphoreName(root, longA));
}

// Requests of two installations with a repository of the same name stay
// each installation's own.
TEST(MirrorChannel, InstallationsDoNotShareRequests) {
    Cache one;
    ASSERT_FALSE(one.root.empty());
    one.Touch(".mirror.log");
    const std::string repo = one.repo;
    const std::string firstRoot = one.root;
    Cache two;
    ASSERT_FALSE(two.root.empty());
    std::filesystem::create_directories(repo);
    mirrortest::WriteText(repo + "/.mirror.log", "");
    QB::sendRequest(repo);  // the second installation's
    EXPECT_TRUE(QB::HasPendingRequest(repo));
    ASSERT_EQ(0, chdir(firstRoot.c_str()));
    EXPECT_FALSE(QB::HasPendingRequest(repo));
    EXPECT_FALSE(QB::receiveRequest(repo));
    ASSERT_EQ(0, chdir(two.root.c_str()));
    EXPECT_TRUE(QB::receiveRequest(repo));
    QB::RemoveMirrorSemaphore(repo);
}

TEST(MirrorChannel, RequestsAreCountedAndTaken) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    cache.Touch(".mirror.log");
    DebugCapture log(4);
    // Nothing sent yet: the semaphore does not even exist.
    EXPECT_FALSE(QB::receiveRequest(cache.repo));
    QB::sendRequest(cache.repo);
    QB::sendRequest(cache.repo);
    EXPECT_TRUE(QB::receiveRequest(cache.repo));
    EXPECT_TRUE(QB::receiveRequest(cache.repo));
    EXPECT_FALSE(QB::receiveRequest(cache.repo));
    // A daemon that has said it once waits on without a line per wait,
    // and still logs what it takes.
    EXPECT_FALSE(QB::receiveRequest(cache.repo, false));
    QB::sendRequest(cache.repo);
    EXPECT_TRUE(QB::receiveRequest(cache.repo, false));
    const std::string traces = log.Take();
    EXPECT_NE(traces.find("sendRequest " + QB::MirrorSemaphoreName(cache.repo)), std::string::npos);
    EXPECT_NE(traces.find("receiveRequest for " + QB::MirrorSemaphoreName(cache.repo)),
              std::string::npos);

    const std::string text = mirrortest::ReadText(cache.repo + "/.mirror.log");
    EXPECT_EQ(CountLines(text, "sent request"), 3);
    EXPECT_EQ(CountLines(text, "received request"), 3);
    EXPECT_EQ(CountLines(text, "no remaining requests"), 2);
}

TEST(MirrorChannel, ClearDropsPendingRequests) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    cache.Touch(".mirror.log");
    // Never used: still logged.
    QB::clearRequests(cache.repo);
    for (int i = 0; i < 3; ++i) QB::sendRequest(cache.repo);
    QB::clearRequests(cache.repo);
    EXPECT_FALSE(QB::receiveRequest(cache.repo));
    EXPECT_EQ(CountLines(mirrortest::ReadText(cache.repo + "/.mirror.log"),
                         "cleared all requests"),
              2);

    // Removing the name forgets the count; the next request starts afresh.
    for (int i = 0; i < 2; ++i) QB::sendRequest(cache.repo);
    QB::RemoveMirrorSemaphore(cache.repo);
    QB::RemoveMirrorSemaphore(cache.repo);  // a missing name is no error
    EXPECT_FALSE(QB::receiveRequest(cache.repo));
    QB::sendRequest(cache.repo);
    EXPECT_TRUE(QB::receiveRequest(cache.repo));
    EXPECT_FALSE(QB::receiveRequest(cache.repo));
}

// The deadline of a wait comes from the clock the wait measures: right
// after one wait has timed out, the next one still waits and takes what
// comes meanwhile.  (A coarser clock still shows the second before for a
// moment, and the second wait then ends at once.)  On a loaded machine the
// sender or the first wait may be late; what must hold whatever the timing
// is that a wait which found nothing lasted to the whole second after it
// began, and that the one request is taken once.
TEST(MirrorChannel, AWaitAfterATimeoutStillWaits) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    cache.Touch(".mirror.log");
    QB::sendRequest(cache.repo);
    ASSERT_TRUE(QB::receiveRequest(cache.repo));
    auto now = [] {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Well inside a second, so that the first wait ends at the next one.
        if (now().tv_nsec > 700 * 1000 * 1000) usleep(400 * 1000);
        const time_t end = now().tv_sec + 1;
        // The sender posts a little after the first wait has timed out; the
        // second wait starts right after it.
        const pid_t sender = mirrortest::Spawn([&] {
            const struct timespec at = {end, 200 * 1000 * 1000};
            while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            QB::sendRequest(cache.repo);
            return 0;
        });
        const struct timespec t0 = now();
        const bool first = QB::receiveRequest(cache.repo);
        const struct timespec t1 = now();
        const bool second = QB::receiveRequest(cache.repo);
        const struct timespec t2 = now();
        EXPECT_EQ(0, mirrortest::WaitExit(sender));
        if (!first) {
            EXPECT_GE(t1.tv_sec, t0.tv_sec + 1) << "the first wait ended early";
        }
        if (!second) {
            EXPECT_GE(t2.tv_sec, t1.tv_sec + 1) << "the wait after a timeout ended at once";
        }
        EXPECT_FALSE(first && second);
        // A sender held back past both waits has posted by now.
        if (!first && !second) {
            EXPECT_TRUE(QB::receiveRequest(cache.repo));
        }
        // Taken only once.
        EXPECT_FALSE(QB::HasPendingRequest(cache.repo));
        QB::clearRequests(cache.repo);
    }
}

TEST(MirrorChannel, PendingRequestsAreSeenNotTaken) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    cache.Touch(".mirror.log");
    EXPECT_FALSE(QB::HasPendingRequest(cache.repo));  // no semaphore yet
    QB::sendRequest(cache.repo);
    EXPECT_TRUE(QB::HasPendingRequest(cache.repo));
    EXPECT_TRUE(QB::HasPendingRequest(cache.repo));
    EXPECT_TRUE(QB::receiveRequest(cache.repo));
    EXPECT_FALSE(QB::HasPendingRequest(cache.repo));
    // Looking writes nothing into the mirror log.
    const std::string text = mirrortest::ReadText(cache.repo + "/.mirror.log");
    EXPECT_EQ(CountLines(text, "sent request") + CountLines(text, "received request"),
              static_cast<int>(std::count(text.begin(), text.end(), '\n')));
}

TEST(MirrorChannel, SendWithoutLogFails) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    EXPECT_ANY_THROW(QB::sendRequest(cache.repo));
}

// Two processes: a sender and a waiting receiver; and two repositories
// whose names the plain mapping would merge do not share requests.
TEST(MirrorChannel, WorksBetweenProcesses) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    cache.Touch(".mirror.log");
    // Both would be "<prefix>-repo-x.git" with "/" merely turned into "-".
    const std::string prefix = cache.repo.substr(0, cache.repo.find('/'));
    const std::string twin = prefix + "-repo/x.git";
    const std::string other = prefix + "/repo-x.git";
    for (const std::string &dir : {twin, other}) {
        std::filesystem::create_directories(dir);
        mirrortest::WriteText(dir + "/.mirror.log", "");
    }
    // The receiver needs the semaphore to exist before it can wait on it.
    QB::sendRequest(cache.repo);
    ASSERT_TRUE(QB::receiveRequest(cache.repo));

    const pid_t sender = mirrortest::Spawn([&] {
        for (int i = 0; i < 3; ++i) QB::sendRequest(cache.repo);
        QB::sendRequest(twin);
        return 0;
    });
    int received = 0;
    for (int waits = 0; waits < 60 && received < 3; ++waits)
        if (QB::receiveRequest(cache.repo)) ++received;
    EXPECT_EQ(received, 3);
    EXPECT_EQ(mirrortest::WaitExit(sender), 0);
    EXPECT_FALSE(QB::receiveRequest(cache.repo));
    EXPECT_FALSE(QB::receiveRequest(other));
    EXPECT_TRUE(QB::receiveRequest(twin));
    QB::RemoveMirrorSemaphore(twin);
    QB::RemoveMirrorSemaphore(other);
}

TEST(MirrorChannel, PushUrl) {
    EXPECT_EQ(QB::BuildV9qbUrl("korvo-user", "1666", "depot/repo.git"),
              "v9qb://korvo-user@1666/depot/repo.git");
    EXPECT_EQ(QB::BuildV9qbUrl("", "1666", "r.git"), "v9qb://@1666/r.git");
    EXPECT_EQ(QB::BuildV9qbUrl("svc", "ssl:127.0.0.1:1666", "d/r.git"),
              "v9qb://svc@ssl:127.0.0.1:1666/d/r.git");
}

}  // namespace
