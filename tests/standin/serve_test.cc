// The stand-in server driven over loopback by a small raw RPC client.
#include "standin/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "standin/admin.h"
#include "standin/command.h"
#include "standin/conversation.h"
#include "standin/session.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "tests/standin/raw_client.h"
#include "tests/standin/server_fixture.h"
#include "tests/standin/standin_fixture.h"

namespace {

using namespace standin_test;

// Test-only commands on top of the session's own: they use the helpers.
void TAsk(standin::Command &cmd, Error *e)
{
    standin::PromptRequest r;
    r.text = "Enter password: ";
    r.noEcho = true;
    standin::PromptAnswer a;
    // Prompt sends the question and waits for the client inside the handler. When it returns false
    // no record is sent, so a client that stays silent sees only the error message.
    if (standin::Prompt(cmd.GetSession(), r, &a, e))
        cmd.Tagged({{"answer", a.data}});
}
void TFeed(standin::Command &cmd, Error *e)
{
    std::string data;
    // The length is sent beside the data so that a test can notice data cut at a NUL:
    // "spec\n\0form" must arrive as 10 bytes, not 5.
    if (standin::InputData(cmd.GetSession(), &data, e))
        cmd.Tagged({{"length", std::to_string(data.size())}, {"data", data}});
}
// Clients run these as ask and feed, without the prefix. The family holds only a pointer to the
// rows and no count, so the row of nulls has to stay last.
const standin::CommandRow kTestRows[] = {
    {"user-ask", TAsk, "", 0, "ask", 0},
    {"user-feed", TFeed, "", 0, "feed", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const standin::CommandFamily kTestFamily = {"test", kTestRows};

class ServeTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        // Must happen before StartServer, which hands the families to the server ahead of its
        // start.
        families.push_back(&kTestFamily);
    }
};

}  // namespace

TEST_F(ServeTest, ProtocolAndInfoAsATaggedRecord)
{
    StartServer();
    RawClient c(server->Port());
    ASSERT_EQ("", c.connectError);
    c.Run("info");
    EXPECT_TRUE(c.rpc->released);
    EXPECT_EQ(std::to_string(standin::kDefaultServerLevel), c.rpc->serverProtocol["server2"]);
    ASSERT_EQ(1u, c.rpc->tagged.size());
    Vars info = c.rpc->tagged[0];
    EXPECT_EQ("ann", info["userName"]);
    EXPECT_EQ("ann-ws", info["clientName"]);
    EXPECT_EQ("wshost", info["clientHost"]);
    EXPECT_EQ(root, info["serverRoot"]);
    // The server was started on port 0, so the expected address is built from the port it actually
    // got.
    EXPECT_EQ("127.0.0.1:" + std::to_string(server->Port()), info["serverAddress"]);
    // Position 0 makes this a test of the prefix; the rest of the address varies from run to run.
    EXPECT_EQ(0u, info["clientAddress"].find("127.0.0.1")) << info["clientAddress"];
    for (const char *f : {"serverVersion", "serverDate", "serverUptime", "transportInfo"})
        EXPECT_FALSE(info[f].empty()) << f;

    // A second command on the same connection; then release2 ends it.
    c.Run("info", {"-s"});
    // One record and not two: tagged holds only what the latest command sent.
    EXPECT_EQ(1u, c.rpc->tagged.size());
    c.Release2();
    // A trace line holds the connection's number, the user, the command and its arguments,
    // separated by tabs. Both lines start with 1 because both commands used the same connection.
    EXPECT_EQ("1\tann\tinfo\n1\tann\tinfo\t-s\n", File("trace"));
}

TEST_F(ServeTest, ServesOverTlsWithCredentialsMadeInTheRoot)
{
    StartServer(30, "ssl:127.0.0.1:0");
    struct stat st;
    ASSERT_EQ(0, stat((root + "/ssl").c_str(), &st));
    // The server made this directory itself while starting, and only its owner may enter it. The
    // mask drops the file type bits from the mode.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    RawClient c(server->Port(), true, "ssl");
    ASSERT_EQ("", c.connectError);
    c.Run("info");
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ(0u, c.rpc->tagged[0]["transportInfo"].find("ssl")) << c.rpc->tagged[0]["transportInfo"];
    c.Release2();
    // A plain TCP client on the TLS port is turned away; the server goes on.
    {
        RawClient plain(server->Port());
        plain.Run("info");
        EXPECT_FALSE(plain.rpc->released);
    }
    RawClient again(server->Port(), true, "ssl");
    again.Run("discover");
    EXPECT_TRUE(again.rpc->released);
}

TEST_F(ServeTest, InfoWithoutTagComesAsMessages)
{
    StartServer();
    RawClient c(server->Port(), false);
    c.Run("info");
    EXPECT_TRUE(c.rpc->tagged.empty());
    ASSERT_FALSE(c.rpc->messages.empty());
    // An untagged client gets the same fields as lines of text, one "name: value" per message,
    // starting with the user.
    EXPECT_EQ("userName: ann", c.rpc->messages[0]);
    EXPECT_TRUE(c.rpc->released);
}

TEST_F(ServeTest, DiscoverIsReleasedAndUnknownCommandsGetAClearError)
{
    StartServer();
    RawClient c(server->Port());
    c.Run("discover");
    EXPECT_TRUE(c.rpc->released);
    EXPECT_TRUE(c.rpc->messages.empty());
    c.Run("frobnicate", {"a b", "c\td", "line\nend"});
    EXPECT_TRUE(c.rpc->released);
    ASSERT_EQ(1u, c.rpc->messages.size());
    EXPECT_EQ("Unknown command.  Try 'v9 help' for info.", c.rpc->messages[0]);
    // The codes run parallel to the messages, so index 0 belongs to the text checked above.
    EXPECT_EQ(6001, c.rpc->codes[0]);
    // The session goes on after the error.
    c.Run("info");
    EXPECT_EQ(1u, c.rpc->tagged.size());
    c.Release2();
    // A tab or a line end inside an argument is written as a backslash and a letter, while a blank
    // stays as it is. Each command therefore keeps to one line, and its fields can still be split
    // at the tabs.
    EXPECT_EQ("1\tann\tdiscover\n1\tann\tfrobnicate\ta b\tc\\td\tline\\nend\n1\tann\tinfo\n",
              File("trace"));
}

TEST_F(ServeTest, TwoSessionsAtOnce)
{
    StartServer();
    // Both connections are open before either runs a command, so a server that took one client
    // after the other would hang here.
    RawClient a(server->Port()), b(server->Port());
    a.Run("info");
    b.Run("info");
    ASSERT_EQ(1u, a.rpc->tagged.size());
    ASSERT_EQ(1u, b.rpc->tagged.size());
    b.Run("frobnicate");
    a.Run("discover");
    EXPECT_TRUE(a.rpc->messages.empty()) << "b's error stays in b's session";
    EXPECT_EQ(1u, b.rpc->messages.size());
    a.Release2();
    b.Run("info");
    EXPECT_EQ(1u, b.rpc->tagged.size()) << "a's release2 ends only a's session";
    b.Release2();
}

TEST_F(ServeTest, PromptsAndInputDataReachTheCommand)
{
    StartServer();
    RawClient c(server->Port());
    // Set before Run, because the client answers the prompt while Run is still handling the
    // server's messages.
    c.rpc->promptAnswer = "s3cret";
    c.Run("ask");
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ("s3cret", c.rpc->tagged[0]["answer"]);
    c.rpc->inputData = std::string("spec\n\0form", 10);
    c.Run("feed");
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ("10", c.rpc->tagged[0]["length"]);
    EXPECT_EQ(c.rpc->inputData, c.rpc->tagged[0]["data"]) << "binary data both ways";
    c.Release2();
}

// A client that never answers a prompt: the session ends with a message
// after the time limit instead of waiting for ever.
TEST_F(ServeTest, AnUnansweredPromptTimesOut)
{
    // One second instead of the fixture's 30 keeps the wait short, and the same number must appear
    // in the message below.
    StartServer(1);
    RawClient c(server->Port());
    c.rpc->answer = false;
    c.Run("ask");
    // The prompt arrived and went unanswered; wait for what follows it.
    if (!c.rpc->released)
        c.rpc->Dispatch(Rpc::DISPATCH_PLAIN, c.service.GetDispatcher());
    ASSERT_EQ(1u, c.rpc->messages.size());
    EXPECT_NE(std::string::npos, c.rpc->messages[0].find("No reply from the client within 1"));
    EXPECT_NE(std::string::npos, File("log").find("no answer to client-Prompt")) << File("log");
}

// Junk instead of a frame: that connection ends, the server serves on.
TEST_F(ServeTest, AMalformedFrameFromAClientHarmsNothingElse)
{
    StartServer();
    // Opened before the junk is sent, to show later that a session already running is not
    // disturbed.
    RawClient before(server->Port());
    before.Run("discover");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server->Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    const char junk[] = "\x01\xff\xff\xff\x7fGET / HTTP/1.0\r\n\r\n";
    // The length without the literal's closing NUL, so just the bytes written out above are sent.
    ASSERT_EQ(static_cast<ssize_t>(sizeof junk - 1), write(fd, junk, sizeof junk - 1));
    char buf[64];
    // Blocks until the server ends the connection. An orderly close gives 0 and a reset gives -1,
    // and either will do.
    EXPECT_LE(read(fd, buf, sizeof buf), 0) << "the server closes that connection";
    close(fd);

    before.Run("info");
    EXPECT_EQ(1u, before.rpc->tagged.size()) << "an open session goes on";
    RawClient after(server->Port());
    after.Run("info");
    EXPECT_EQ(1u, after.rpc->tagged.size());
    EXPECT_NE(std::string::npos, File("log").find("connection ended"));
}

TEST_F(ServeTest, FaultSwitches)
{
    // The switches are set through the root directory while the server runs, not through the
    // server object. Each block opens a new client, so that its connection starts with the
    // switches as they are by then.
    StartServer();
    Switch("server-level", "33");
    {
        RawClient c(server->Port());
        c.Run("info");
        EXPECT_EQ("33", c.rpc->serverProtocol["server2"]);
        EXPECT_NE(std::string::npos, c.rpc->tagged[0]["serverVersion"].find("/33"));
    }
    Switch("unreported-level", "1");
    {
        // Not said, still the level the server acts at.
        RawClient c(server->Port());
        c.Run("info");
        // count and not the index operator, which would insert an empty entry for a missing name.
        EXPECT_EQ(0u, c.rpc->serverProtocol.count("server2"));
        EXPECT_EQ(0u, c.rpc->serverProtocol.count("server"));
        // The level 33 set at the start is still in force, as only the report of it is held back.
        EXPECT_NE(std::string::npos, c.rpc->tagged[0]["serverVersion"].find("/33"));
    }
    {
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin({root, "fault", "clear", "unreported-level"}, in, out, err));
    }
    Switch("delay-ms", "50");
    {
        RawClient c(server->Port());
        c.Run("info");
        EXPECT_TRUE(c.rpc->released);
    }
    Switch("drop-after", "2");  // the protocol message, then the first command
    {
        RawClient c(server->Port());
        c.Run("info");
        EXPECT_FALSE(c.rpc->released);
        EXPECT_TRUE(c.Failed());
    }
    std::istringstream in;
    std::ostringstream out, err;
    // Cleared before the next fault is set; otherwise the failure that follows could come from
    // this one.
    ASSERT_EQ(0, standin::RunAdmin({root, "fault", "clear", "drop-after"}, in, out, err));
    Switch("malformed-frame", "1");
    {
        RawClient c(server->Port());
        c.Run("info");
        EXPECT_FALSE(c.rpc->released);
        EXPECT_TRUE(c.Failed());
    }
    EXPECT_NE(std::string::npos, File("log").find("fault malformed-frame"));
    EXPECT_NE(std::string::npos, File("log").find("fault drop-after"));
}

TEST(ServeArgs, Table)
{
    struct Case {
        std::vector<std::string> args;
        const char *port;  // null: refused
        const char *says;
    } cases[] = {
        {{"d", "--port", "0"}, "tcp:127.0.0.1:0", ""},
        {{"d", "--port", "tcp:localhost:1666"}, "tcp:localhost:1666", ""},
        {{"d", "--port", "tcp6:[::1]:0"}, "tcp6:[::1]:0", ""},
        {{"d", "--port", "tcp6:0"}, "tcp6:[::1]:0", ""},
        {{"d", "--port", "tcp:127.1.2.3:5"}, "tcp:127.1.2.3:5", ""},
        {{"d", "--port", "tcp:0.0.0.0:1666"}, nullptr, "loopback addresses only"},
        {{"d", "--port", "tcp:10.0.0.1:1666"}, nullptr, "loopback addresses only"},
        {{"d", "--port", "tcp:127.0.0.1.5:1666"}, nullptr, "loopback addresses only"},
        {{"d", "--port", "ssl:0"}, "ssl:127.0.0.1:0", ""},
        {{"d", "--port", "ssl6:7"}, "ssl6:[::1]:7", ""},
        {{"d", "--port", "ssl:0.0.0.0:7"}, nullptr, "loopback addresses only"},
        {{"d", "--port", "rsh:/bin/true"}, nullptr, "rsh: ports are not served"},
        {{"d", "--port", "70000"}, nullptr, "invalid port"},
        {{"d", "--port"}, nullptr, "needs a value"},
        {{"d"}, nullptr, "usage"},
        {{"d", "--port", "0", "--stdio"}, nullptr, "exclude each other"},
        {{"d", "--stdio"}, "jsh:v9d-standin", ""},
        {{"d", "--port", "0", "--server-level", "0"}, nullptr, "invalid server level"},
        {{"d", "--port", "0", "--reply-timeout", "x"}, nullptr, "invalid reply time-out"},
        {{"d", "--port", "0", "--bogus"}, nullptr, "unknown option"},
        {{"d", "e", "--port", "0"}, nullptr, "unexpected argument"},
    };
    for (const Case &c : cases) {
        standin::ServeOptions o;
        std::string why;
        bool ok = standin::ParseServeArgs(c.args, &o, &why);
        // A label for failure messages: the third argument, usually the port, or the last one in
        // shorter rows, so {"d"} is never read past its end.
        std::string what = c.args.size() > 2 ? c.args[2] : c.args.back();
        if (c.port) {
            EXPECT_TRUE(ok) << what << ": " << why;
            EXPECT_EQ(c.port, o.port) << what;
        } else {
            EXPECT_FALSE(ok) << what;
            EXPECT_NE(std::string::npos, why.find(c.says)) << what << ": " << why;
        }
    }
}

// The program: fork per connection, port 0 on the first line, SIGTERM.
TEST_F(ServeTest, TheProgramServesUntilSigterm)
{
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The program prints its port on standard output, which becomes the pipe that the parent
        // reads.
        dup2(out[1], 1);
        close(out[0]);
        std::string prog = std::string(KORVO_BINARY_DIR) + "/v9d-standin";
        execl(prog.c_str(), prog.c_str(), "serve", root.c_str(), "--port", "0", nullptr);
        // Reached only when execl fails. The parent then finds no port on the first line and stops
        // at the assertion there.
        _exit(127);
    }
    // Without this the parent would itself keep the pipe open, and the loop below would never see
    // its end if the child died before printing a line.
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    close(out[0]);
    int port = atoi(line.c_str());
    ASSERT_GT(port, 0) << "first line: " << line;
    {
        RawClient a(port), b(port);
        a.Run("info");
        b.Run("info");
        ASSERT_EQ(1u, a.rpc->tagged.size());
        ASSERT_EQ(1u, b.rpc->tagged.size());
        a.Release2();
    }
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A normal exit with 0 shows that the program handled SIGTERM; the signal's default action
    // would have ended it without an exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(std::string::npos, File("log").find("stopped"));
    // The connections are numbered 1 and 2 although each is served by its own fork. The order is
    // fixed because a's command finishes before b's starts.
    EXPECT_EQ("1\tann\tinfo\n2\tann\tinfo\n", File("trace"));
}

// The client runs the server as a command, one connection on its standard
// input and output: one socket (rsh:) or a pair of pipes (jsh:).
TEST_F(ServeTest, ServesOneConnectionOnStandardInputAndOutput)
{
    for (const char *prefix : {"rsh:", "jsh:"}) {
        // Everything after the prefix is the command line that the client runs, so no port number
        // is involved.
        std::string port = prefix + std::string(KORVO_BINARY_DIR) + "/v9d-standin serve " +
                           root + " --stdio";
        RawClient c(port, true);
        ASSERT_EQ("", c.connectError) << prefix;
        c.Run("info");
        ASSERT_EQ(1u, c.rpc->tagged.size()) << prefix;
        EXPECT_EQ(root, c.rpc->tagged[0]["serverRoot"]);
        c.Run("frobnicate");
        EXPECT_EQ(1u, c.rpc->messages.size()) << prefix;
        c.Release2();
    }
    // Each prefix starts a new process, which numbers its one connection from 1 again, and both
    // append to the same trace in the root.
    EXPECT_EQ("1\tann\tinfo\n1\tann\tfrobnicate\n1\tann\tinfo\n1\tann\tfrobnicate\n",
              File("trace"));
}
