#include "util/qblog.h"

#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "lfs/lfsbatch.h"
#include "tests/util/debugcapture.h"

namespace {

QB::LogStream *const kStreams[] = {&QB::gLog1, &QB::gLog2, &QB::gLog3, &QB::gLog4, &QB::gLog5};

void WriteAll()
{
    for (int n = 1; n <= 5; ++n)
        *kStreams[n - 1] << "stream " << n << std::endl;
}

std::string Expected(int writersUpTo)
{
    std::string out;
    for (int n = 1; n <= writersUpTo; ++n)
        out += "stream " + std::to_string(n) + "\n";
    return out;
}

TEST(LogStream, EffectiveLevelGatesEachStream)
{
    // Stream N writes from effective level N+1 on.
    for (int level = 0; level <= 7; ++level) {
        SCOPED_TRACE(level);
        DebugCapture capture(level);
        WriteAll();
        int writers = level <= 1 ? 0 : (level > 6 ? 5 : level - 1);
        EXPECT_EQ(capture.Take(), Expected(writers));
    }
}

TEST(LogStream, ThreadOverrideRaisesOnlyThatThread)
{
    DebugCapture mainCapture(3);
    std::string threadLines;
    std::thread worker([&] {
        DebugCapture capture(3);
        Tunables::SetThreadDebug("korvo=6");
        WriteAll();
        threadLines = capture.Take();
    });
    worker.join();
    EXPECT_EQ(threadLines, Expected(5));

    WriteAll();
    EXPECT_EQ(mainCapture.Take(), Expected(2));

    // A lower override never lowers the table's level.
    std::thread lower([&] {
        DebugCapture capture(4);
        Tunables::SetThreadDebug("korvo=1");
        WriteAll();
        threadLines = capture.Take();
    });
    lower.join();
    EXPECT_EQ(threadLines, Expected(3));
}

TEST(LogStream, PiecesJoinIntoOneLineAtTheNewline)
{
    DebugCapture capture(6);
    QB::gLog3 << "git=\"" << std::string("/usr/bin/git") << "\"";
    EXPECT_EQ(capture.Take(), "");
    QB::gLog1 << " and " << 42 << std::endl;
    EXPECT_EQ(capture.Take(), "git=\"/usr/bin/git\" and 42\n");
}

TEST(LogStream, TextIsNeverAFormat)
{
    DebugCapture capture(6);
    QB::gLog5 << "100% %s %d %n" << std::endl;
    std::stringstream text;
    text << "%s%s%s\n";
    QB::LogStreamText(1, text);
    EXPECT_EQ(capture.Take(), "100% %s %d %n\n%s%s%s\n");
}

TEST(LogStream, NullTextDoesNotSilenceTheStream)
{
    DebugCapture capture(6);
    const char *nothing = nullptr;
    char *alsoNothing = nullptr;
    QB::gLog5 << "a=" << nothing << " b=" << alsoNothing << std::endl;
    QB::gLog5 << "still here" << std::endl;
    QB::gLog4 << "other stream" << std::endl;
    EXPECT_EQ(capture.Take(), "a=(null) b=(null)\nstill here\nother stream\n");
}

struct Failing {};
std::ostream &operator<<(std::ostream &os, const Failing &)
{
    os.setstate(std::ios::failbit);
    return os;
}

TEST(LogStream, FailedInsertionDoesNotSilenceTheStream)
{
    DebugCapture capture(6);
    QB::gLog2 << Failing() << "after" << std::endl;
    EXPECT_EQ(capture.Take(), "after\n");
}

struct Counted {
    int *calls;
};
std::ostream &operator<<(std::ostream &os, const Counted &c)
{
    ++*c.calls;
    return os << "counted";
}

TEST(LogStream, DisabledInsertionFormatsNothing)
{
    DebugCapture capture(2);
    int calls = 0;
    QB::gLog3 << Counted{&calls} << std::endl;
    QB::gLog3.Write("dropped\n");
    EXPECT_EQ(calls, 0);
    QB::gLog1 << Counted{&calls} << std::endl;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.Take(), "counted\n");
}

TEST(LogStream, WriteFlushAndText)
{
    DebugCapture capture(5);
    QB::gLog4.Write("written\n");
    QB::gLog4 << std::string() << std::flush;
    EXPECT_EQ(capture.Take(), "written\n");

    std::stringstream text;
    text << "level five\n";
    QB::LogStreamText(5, text);  // needs level 6
    EXPECT_EQ(capture.Take(), "");
    EXPECT_EQ(text.str(), "");
    text << "level four\n";
    QB::LogStreamText(4, text);
    EXPECT_EQ(capture.Take(), "level four\n");
    EXPECT_EQ(text.str(), "");
    text << "reusable\n";
    QB::LogStreamText(1, text);
    EXPECT_EQ(capture.Take(), "reusable\n");
}

TEST(LogStream, RequestsWriteTheirOwnTextForm)
{
    DebugCapture capture(6);
    QB::LfsBatchRequest request;
    std::istringstream body(R"({"operation":"upload","objects":[{"oid":"ab12","size":7}]})");
    request.Parse(body);
    const QB::LfsValidator &base = request;
    QB::gLog5 << "Request: " << request << std::endl;
    QB::gLog5 << base << std::endl;
    EXPECT_EQ(capture.Take(),
              "Request: operation='upload' transfers='' objects={[oid='ab12' size=7]}\n"
              "operation='upload' transfers='' objects={[oid='ab12' size=7]}\n");
}

// A failure names its request on every line: a text of several lines (Git's
// report, a message of the server or of the client) leaves no line that
// nobody can place, or that passes for another request's.
TEST(LogFailure, EveryLineNamesTheRequest)
{
    struct Case {
        const char *what;
        const char *user;
        const char *repo;
        const char *address;  // REMOTE_ADDR; null: a command line
        const char *text;
        const char *logged;
    } cases[] = {
        {"one line", "alice", "depot/repo.git", "192.0.2.7", "refused\n",
         "request of user 'alice' for 'depot/repo.git' from 192.0.2.7: refused\n"},
        {"Git's report", "alice", "depot/repo.git", "192.0.2.7", "stdout: \"one\ntwo\"",
         "request of user 'alice' for 'depot/repo.git' from 192.0.2.7: stdout: \"one\n"
         "request of user 'alice' for 'depot/repo.git' from 192.0.2.7: two\"\n"},
        {"a line that poses as another request's", "", "", "192.0.2.7",
         "bad name: x\nrequest of user 'admin' for 'y' from 10.0.0.1: ok\n",
         "request from 192.0.2.7: bad name: x\n"
         "request from 192.0.2.7: request of user 'admin' for 'y' from 10.0.0.1: ok\n"},
        {"an administrator's command", "", "", nullptr, "first\nsecond\n", "first\nsecond\n"},
    };
    // A test run from an SSH session would otherwise name that session.
    const char *sshClient = getenv("SSH_CLIENT");
    const std::string savedSshClient = sshClient ? sshClient : "";
    unsetenv("SSH_CLIENT");
    DebugCapture capture;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QB::SetLoggedRequest(c.user, c.repo);
        if (c.address)
            setenv("REMOTE_ADDR", c.address, 1);
        QB::LogFailure("%s", c.text);
        unsetenv("REMOTE_ADDR");
        EXPECT_EQ(capture.Take(), c.logged);
    }
    QB::SetLoggedRequest("", "");
    if (sshClient)
        setenv("SSH_CLIENT", savedSshClient.c_str(), 1);
}

} // namespace
