// Clients that misbehave as an attacker would: every session ends, its
// process (or thread) with it, and the server stops when asked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standin/session.h"
#include "tests/standin/raw_client.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;

class HostileTest : public StandinServerTest {
protected:
    int Count(const std::string &file, const std::string &what)
    {
        std::string text = File(file.c_str());
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // "serve --stdio" on the read end of in and the write end of out, which
    // this side then no longer holds; -1 when it could not start.
    pid_t StartStdio(int in[2], int out[2], const std::vector<std::string> &extra)
    {
        std::string prog = std::string(KORVO_BINARY_DIR) + "/v9d-standin";
        std::vector<std::string> args = {prog, "serve", root, "--stdio"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        return pid;
    }
    // Waits until that many sessions have ended.
    bool Ended(int sessions, int limitS = 30)
    {
        return WaitUntil([&]() { return Count("log", "ended; commands served") >= sessions; },
                         limitS);
    }
};

// "flush2" with fseq -1 leaves a duplex reply "due" for ever, and the
// client then closes.
std::string NegativeFlush()
{
    return ProtocolFrame() + Frame({{"fseq", "-1"}, {"func", "flush2"}});
}

// Compression switched on, then bytes that are no deflate stream.
std::string BadDeflate()
{
    return ProtocolFrame() + Frame({{"func", "compress1"}}) + std::string(64, '\xff');
}

void HostileSessions(int port)
{
    {
        Socket a(port);
        ASSERT_TRUE(a.Ok());
        ASSERT_TRUE(a.Write(NegativeFlush()));
    }
    Socket b(port);
    ASSERT_TRUE(b.Ok());
    ASSERT_TRUE(b.Write(BadDeflate()));
    // The server gives up on b; b stays open meanwhile.
    EXPECT_TRUE(b.ReadToEnd(nullptr));
}

}  // namespace

TEST_F(HostileTest, SessionsThatWouldSpinEndAndThreadModeStopsOnSigterm)
{
    Program p({"serve", root, "--port", "0", "--threads", "--reply-timeout", "30"});
    ASSERT_GT(p.port, 0);
    HostileSessions(p.port);
    EXPECT_TRUE(Ended(2)) << File("log");
    // A good session after them is served as usual.
    {
        RawClient c(p.port);
        c.Run("info");
        EXPECT_EQ(1u, c.rpc->tagged.size());
        c.Release2();
    }
    EXPECT_TRUE(p.Stop()) << "SIGTERM must end the program";
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status;
}

TEST_F(HostileTest, SessionsThatWouldSpinEndWithTheirProcesses)
{
    Program p({"serve", root, "--port", "0", "--reply-timeout", "30"});
    ASSERT_GT(p.port, 0);
    HostileSessions(p.port);
    ASSERT_TRUE(Ended(2)) << File("log");
    // Each session's process wrote its own lines; both go away.
    std::vector<pid_t> pids;
    std::string log = File("log");
    for (size_t at = log.find("ended; commands served"); at != std::string::npos;
         at = log.find("ended; commands served", at + 1)) {
        size_t pid = log.rfind(" pid ", at);
        pids.push_back(atoi(log.c_str() + pid + 5));
    }
    ASSERT_EQ(2u, pids.size());
    for (pid_t pid : pids) {
        EXPECT_NE(p.pid, pid);
        EXPECT_TRUE(WaitUntil([pid]() { return kill(pid, 0) != 0; })) << pid;
    }
    EXPECT_TRUE(p.Stop());
}

// A client that sends its command, half-closes and reads: the answer
// still comes, whole.
TEST_F(HostileTest, RepliesAreWrittenAfterTheClientHalfCloses)
{
    StartServer();
    Socket s(server->Port());
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(s.Write(ProtocolFrame() +
                        Frame({{"user", "ann"}, {"client", "ws"}, {"func", "user-info"}}) +
                        Frame({{"func", "user-discover"}})));
    s.HalfClose();
    std::string got;
    ASSERT_TRUE(s.ReadToEnd(&got));
    std::vector<std::string> want = {"protocol", "client-FstatInfo", "release", "release"};
    EXPECT_EQ(want, Functions(got));
}

// A byte every 300 ms, never a whole message: cut at the 1 s limit.
TEST_F(HostileTest, ASlowDripClientIsCutAtTheLimit)
{
    StartServer(1);
    Socket s(server->Port());
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(s.Write(ProtocolFrame()));
    std::string frame = Frame({{"data", std::string(100000, 'd')}, {"func", "user-info"}});
    bool closed = false;
    for (size_t i = 0; i < 100 && !closed; i++)
        closed = !s.Write(frame.substr(i, 1)) || s.ClosedWithin(300);
    EXPECT_TRUE(closed) << "the session outlived 100 drips of 300 ms";
    EXPECT_TRUE(Ended(1)) << File("log");
    EXPECT_NE(std::string::npos, File("log").find("no whole message from the client within 1"));
}

// The TLS handshake is bounded by the same limit.
TEST_F(HostileTest, ASlowTlsHandshakeIsCutAtTheLimit)
{
    StartServer(1, "ssl:127.0.0.1:0");
    Socket s(server->Port());
    ASSERT_TRUE(s.Ok());
    // A TLS record header, then a byte now and then.
    ASSERT_TRUE(s.Write(std::string("\x16\x03\x01\x02\x00", 5)));
    bool closed = false;
    for (int i = 0; i < 60 && !closed; i++)
        closed = !s.Write(std::string(1, '\x01')) || s.ClosedWithin(300);
    EXPECT_TRUE(closed) << "the handshake outlived 60 drips of 300 ms";
}

// Standard output that nobody reads any more: the failure is logged and
// the program says so in its exit status.
TEST_F(HostileTest, StdioSendFailureIsLoggedAndFailsTheProgram)
{
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    pid_t pid = StartStdio(in, out, {});
    ASSERT_GE(pid, 0);
    close(out[0]);  // nobody reads the replies
    std::string request = ProtocolFrame() + Frame({{"func", "user-info"}});
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(static_cast<ssize_t>(request.size()), write(in[1], request.data(), request.size()));
    close(in[1]);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&]() { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(std::string::npos, File("log").find("send failed")) << File("log");
}

// A --stdio client that sends a command and never reads its answer: the
// writes are bounded by the reply time-out, so the session (and the
// program) ends instead of waiting for room for ever.
TEST_F(HostileTest, StdioWritesToAClientThatNeverReadsAreCutAtTheLimit)
{
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    // Room for one page only: the answer below cannot fit.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    pid_t pid = StartStdio(in, out, {"--reply-timeout", "2"});
    ASSERT_GE(pid, 0);
    // probevars tells every variable back: 200 kB of answer.
    std::string request = ProtocolFrame() +
                          Frame({{"big", std::string(200000, 'b')}, {"func", "user-probevars"}});
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(static_cast<ssize_t>(request.size()), write(in[1], request.data(), request.size()));
    // Both pipes stay open and the answer is never read.
    int status = 0;
    const bool ended = WaitUntil([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, 20);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(in[1]);
    close(out[0]);
    ASSERT_TRUE(ended) << "the session waited for a reader for a minute\n" << File("log");
    EXPECT_NE(std::string::npos, File("log").find("send exceeded maximum configured duration of 2"))
        << File("log");
}

// "echo" goes to the log, never to standard output (the port line).
TEST_F(HostileTest, EchoLeavesStandardOutputAlone)
{
    Program p({"serve", root, "--port", "0"});
    ASSERT_GT(p.port, 0);
    {
        RawClient c(p.port);
        c.rpc->SetVar("arg", "hello");
        c.rpc->Invoke("echo");
        c.Run("info");
        EXPECT_EQ(1u, c.rpc->tagged.size());
        c.Release2();
    }
    ASSERT_TRUE(p.Stop());
    EXPECT_EQ("", p.RestOfStdout());
    EXPECT_NE(std::string::npos, File("log").find("echo hello"));
}

TEST_F(HostileTest, StrictRoadsAreAnnouncedAndInfoNamesTheRootAbsolutely)
{
    std::string given = root;
    root = base + "/./root/../root";
    StartServer();
    root = given;
    char *abs = realpath(root.c_str(), nullptr);
    std::string absolute = abs;
    free(abs);
    struct Case {
        std::vector<std::pair<std::string, std::string>> switches;
        const char *security;
        bool unicode;
        bool nocase;
    } cases[] = {
        {{}, "2", false, false},
        {{{"security", "3"}, {"unicode", "1"}, {"nocase", "1"}}, "3", true, true},
    };
    for (const Case &k : cases) {
        for (const auto &sw : k.switches)
            Switch(sw.first, sw.second);
        RawClient c(server->Port());
        c.Run("info");
        EXPECT_EQ(k.security, c.rpc->serverProtocol["security"]);
        EXPECT_EQ(k.unicode ? 1u : 0u, c.rpc->serverProtocol.count("unicode"));
        EXPECT_EQ(k.nocase ? 1u : 0u, c.rpc->serverProtocol.count("nocase"));
        ASSERT_EQ(1u, c.rpc->tagged.size());
        Vars info = c.rpc->tagged[0];
        EXPECT_EQ(absolute, info["serverRoot"]);
        EXPECT_EQ(k.nocase ? "insensitive" : "sensitive", info["caseHandling"]);
        EXPECT_EQ(k.unicode ? "enabled" : "", info["unicode"]);
    }
}
