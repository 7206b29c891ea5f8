// The command structure: registration, the wrapper, conversations and the
// duplex send, driven by a raw client against test families.
#include "standin/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/conversation.h"
#include "standin/server.h"
#include "support/msgs.h"
#include "tests/standin/raw_client.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;
using standin::Command;
using standin::CommandFamily;
using standin::CommandRow;

std::string Text(const StrPtr *p)
{
    return Str(p);
}

// Fails the normal way: a required variable that is missing.
void TNeed(Command &cmd, Error *e)
{
    // The lookup that takes an Error fills it in when the variable is missing, so the null branch
    // needs no message of its own. The handler just returns, and the client sees one
    // client-Message and then the release.
    StrPtr *v = cmd.GetSession().GetVar("needed", e);
    if (v)
        cmd.Tagged({{"needed", Text(v)}});
}

// Answers part of the way, then fails.
void THalf(Command &cmd, Error *e)
{
    // The result goes out before the error is set and is not taken back: the client records
    // client-FstatInfo, then client-Message, then the release.
    cmd.Tagged({{"part", "1"}});
    e->Set(MsgServer::InternalError) << "half done";
}

void TOpts(Command &cmd, Error *)
{
    // The brackets keep argument boundaries visible in one string: the arguments "one" and "two"
    // come back as "[one][two]", which a single argument "one two" could not produce.
    std::string args;
    for (const std::string &a : cmd.Args())
        args += "[" + a + "]";
    cmd.Tagged({{"a", cmd.Flag('a') ? "yes" : "no"}, {"m", cmd.Value('m', 0, "-")}, {"args", args}});
}

void TAskAll(Command &cmd, Error *e)
{
    standin::PromptRequest r;
    // The explicit length of 11 carries the text past its embedded null byte; built from the bare
    // literal, the string would stop after "pass".
    r.text = std::string("pass\0word: ", 11);
    r.noEcho = true;
    r.truncate = true;
    r.digest = "";
    r.mangle = "k3y";
    r.user = "ann";
    r.data2 = true;
    r.noPrompt = true;
    standin::PromptAnswer a;
    if (standin::Prompt(cmd.GetSession(), r, &a, e))
        cmd.Tagged({{"answer", a.data}, {"daddr", a.daddr}});
}

void TAsk(Command &cmd, Error *e)
{
    standin::PromptRequest r;
    r.text = "Enter password: ";
    standin::PromptAnswer a;
    if (standin::Prompt(cmd.GetSession(), r, &a, e))
        cmd.Tagged({{"answer", a.data}});
}

// A reply handler that starts another wait.
void TNest(Command &cmd, Error *e)
{
    standin::Session &s = cmd.GetSession();
    // The conversation ties a reply name to a handler, and Call sends the prompt and waits until
    // that reply comes. The handler then prompts again while the outer wait is still running,
    // which the session refuses through the Error. The text of that refusal lands in inner,
    // captured by reference and still alive because Call returns before TNest does.
    standin::Conversation talk(s);
    std::string inner;
    talk.Expect("dm-Outer", [&s, &inner](Rpc *, Error *re) {
        standin::PromptRequest r;
        r.text = "again: ";
        standin::PromptAnswer a;
        standin::Prompt(s, r, &a, re);
        StrBuf text;
        re->Fmt(&text);
        inner = Text(&text);
    });
    // These variables travel with the next message, so they are set before Call. The value of
    // "confirm" has to match the name given to Expect, or the reply would find no handler there.
    s.SetVar("data", "outer: ");
    s.SetVar("confirm", "dm-Outer");
    talk.Call("client-Prompt", e);
    cmd.Tagged({{"inner", inner}});
}

// Protocol and command variables as the session kept them.
void TVars(Command &cmd, Error *)
{
    // Both lookups use the same name, "x", so a value kept in the wrong one of the two sets shows
    // up in the answer.
    cmd.Tagged({{"protocol", cmd.GetSession().ProtocolVar("x")}, {"command", cmd.Var("x")}});
}

// N bytes in 64 KB pieces of "dm-Data", flow-controlled.
void TStream(Command &cmd, Error *e)
{
    standin::Session &s = cmd.GetSession();
    // Reading the first argument unchecked relies on the OPT_ONE in this command's row: a call
    // without an argument is answered with the usage text before the handler runs.
    long total = atol(cmd.Args()[0].c_str());
    std::string piece(65536, 'x');
    long sent = 0;
    int most = 0;
    while (sent < total) {
        // The last piece may be short: 20 MB plus 17 bytes makes 320 full pieces and one of 17
        // bytes.
        size_t n = static_cast<size_t>(std::min<long>(total - sent, 65536));
        s.SetVar(StrPtr("data"), StrPtr(piece.data(), static_cast<int>(n)));
        if (!s.SendDuplex("dm-Data", e))
            return;
        sent += static_cast<long>(n);
        // Sampled after each send, so the peak includes the message that has just gone out.
        most = std::max(most, s.GetSentOutstanding());
    }
    // This has to come before "left" is read: it waits for what is still unacknowledged, and only
    // then can the outstanding count be expected to be 0.
    if (!s.FinishDuplex(e))
        return;
    cmd.Tagged({{"sent", std::to_string(sent)},
                {"most", std::to_string(most)},
                {"left", std::to_string(s.GetSentOutstanding())},
                {"mark", std::to_string(s.GetHimark())}});
}

// A row holds the message name, the handler, the option letters (a colon marks one that takes a
// value), the permitted argument counts and the usage text. No length is passed along with the
// table, so the row of nulls must stay last.
const CommandRow kRows[] = {
    {"user-need", TNeed, "", 0, "need", 0},
    {"user-half", THalf, "", 0, "half", 0},
    {"user-opts", TOpts, "am:", Options::OPT_ONE | Options::OPT_TWO, "opts [-a] [-m x] arg [arg]",
     0},
    {"user-askall", TAskAll, "", 0, "askall", 0},
    {"user-ask", TAsk, "", 0, "ask", 0},
    {"user-nest", TNest, "", 0, "nest", 0},
    {"user-vars", TVars, "", 0, "vars", 0},
    {"user-stream", TStream, "", Options::OPT_ONE, "stream bytes", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const CommandFamily kFamily = {"test", kRows};

class CommandTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        // Added after the base set-up and before a test calls StartServer, which is when the
        // families are needed. The list keeps a pointer, so the family has to outlive the server;
        // kFamily is a constant of the whole program.
        families.push_back(&kFamily);
    }
};

// Gives the registry tests a handler that is present, so a row that is refused is refused for its
// name and not for a missing handler.
void Nothing(Command &, Error *) {}

}  // namespace

TEST(CommandRegistry, RefusesCoreRowsDuplicatesAndWhatIsNoCommand)
{
    const CommandRow one[] = {{"user-a", Nothing, "", 0, "a", 0}, {nullptr, nullptr, nullptr, 0, nullptr, 0}};
    const CommandRow twice[] = {{"user-b", Nothing, "", 0, "b", 0},
                                {"user-b", Nothing, "", 0, "b", 0},
                                {nullptr, nullptr, nullptr, 0, nullptr, 0}};
    struct Case {
        const char *func;
        const char *says;
    } bad[] = {
        {"protocol", "core row"},  {"release", "core row"},     {"release2", "core row"},
        {"flush1", "core row"},    {"flush2", "core row"},      {"compress1", "core row"},
        {"echo", "core row"},      {"funcHandler", "core row"}, {"errorHandler", "core row"},
        {"user-", "not a command"}, {"client-Message", "not a command"},
        {"user-a", "registered twice (families one and bad)"},
    };
    // Each case gets a fresh registry that holds only user-a. The core names are therefore refused
    // on their own account and not because an earlier case registered them, and just the last case
    // is a true clash between two families.
    for (const Case &c : bad) {
        standin::CommandRegistry r;
        std::string why;
        ASSERT_TRUE(r.Add({"one", one}, &why)) << why;
        const CommandRow rows[] = {{c.func, Nothing, "", 0, "x", 0}, {nullptr, nullptr, nullptr, 0, nullptr, 0}};
        EXPECT_FALSE(r.Add({"bad", rows}, &why)) << c.func;
        EXPECT_NE(std::string::npos, why.find(c.says)) << c.func << ": " << why;
    }
    standin::CommandRegistry r;
    std::string why;
    // A name repeated inside a single family is caught too, without any other family being
    // present.
    EXPECT_FALSE(r.Add({"twice", twice}, &why));
    EXPECT_NE(std::string::npos, why.find("user-b is registered twice")) << why;
    // The first row has a name but no handler. That is an error and differs from the closing row,
    // whose name is null as well.
    const CommandRow noHandler[] = {{"user-c", nullptr, "", 0, "c", 0}, {nullptr, nullptr, nullptr, 0, nullptr, 0}};
    EXPECT_FALSE(r.Add({"nohandler", noHandler}, &why));

    // Every program family registers cleanly, with a row for each command.
    standin::CommandRegistry program;
    for (const CommandFamily *f : standin::ProgramFamilies())
        ASSERT_TRUE(program.Add(*f, &why)) << why;
    EXPECT_NE(nullptr, program.Find("user-info"));
    EXPECT_NE(nullptr, program.Find("user-discover"));
}

// A family that takes a name the program already has: the server does not
// start, and says why.
TEST_F(CommandTest, ADuplicateOfAProgramCommandStopsTheStart)
{
    const CommandRow rows[] = {{"user-info", Nothing, "", 0, "info", 0}, {nullptr, nullptr, nullptr, 0, nullptr, 0}};
    const CommandFamily again = {"again", rows};
    standin::ServeOptions o;
    o.root = root;
    // Port 0 lets the system choose a free port, so the test cannot fail merely because a fixed
    // port is taken, which would hide the reason it looks for.
    o.port = "tcp:127.0.0.1:0";
    o.threads = true;
    standin::Server s(o);
    // Nothing is reported at this point; the clash comes out of Start. The expected text names the
    // program's own family first and the added one second.
    s.AddCommands(again);
    std::string why;
    EXPECT_FALSE(s.Start(&why));
    EXPECT_NE(std::string::npos, why.find("user-info is registered twice (families info and again)"))
        << why;
}

TEST_F(CommandTest, HandlerErrorsReachTheClientWithExactlyOneRelease)
{
    StartServer();
    RawClient c(server->Port());
    struct Case {
        const char *cmd;
        std::vector<std::string> calls;
        const char *message;
    } cases[] = {
        {"need", {"client-Message", "release"}, "Required parameter 'needed' not set!"},
        {"half", {"client-FstatInfo", "client-Message", "release"}, "Internal error: half done"},
        {"nosuch", {"client-Message", "release"}, "Unknown command."},
        {"discover", {"release"}, nullptr},
    };
    // All four commands run on one connection, so each also shows that the failure before it left
    // the session usable. The list of calls is compared whole: an extra message, or a second
    // release, fails the case.
    for (const Case &k : cases) {
        c.Run(k.cmd);
        EXPECT_EQ(k.calls, c.rpc->calls) << k.cmd;
        EXPECT_EQ(1, c.rpc->releases) << k.cmd;
        if (k.message) {
            ASSERT_EQ(1u, c.rpc->messages.size()) << k.cmd;
            EXPECT_NE(std::string::npos, c.rpc->messages[0].find(k.message)) << c.rpc->messages[0];
        }
    }
    // The required-variable failure keeps its own ErrorId.
    c.Run("need");
    // The code is the subsystem times 1000 plus the subcode. Comparing it catches an error that
    // was rebuilt under another id with the same wording.
    EXPECT_EQ(MsgSupp::NoParm.SubSystem() * 1000 + MsgSupp::NoParm.SubCode(), c.rpc->codes[0]);
    // The session goes on after each.
    c.rpc->SetVar("needed", "here");
    c.Send("need");
    // Clear drops what the run before recorded. It has to come before Wait, because the replies
    // are received and recorded there.
    c.Clear();
    c.Wait();
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ("here", c.rpc->tagged[0]["needed"]);
    c.Release2();
}

TEST_F(CommandTest, OptionsAreParsedAndUsageErrorsAnswered)
{
    StartServer();
    RawClient c(server->Port());
    // The value of -m stands as a separate word here and is attached in the next run, "-mx". Both
    // forms must leave the option and its value out of the argument list.
    c.Run("opts", {"-a", "-m", "7", "one", "two"});
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ("yes", c.rpc->tagged[0]["a"]);
    EXPECT_EQ("7", c.rpc->tagged[0]["m"]);
    EXPECT_EQ("[one][two]", c.rpc->tagged[0]["args"]);
    c.Run("opts", {"-mx", "only"});
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ("no", c.rpc->tagged[0]["a"]);
    EXPECT_EQ("x", c.rpc->tagged[0]["m"]);
    EXPECT_EQ("[only]", c.rpc->tagged[0]["args"]);

    struct Case {
        const char *cmd;
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {"opts", {}, "Usage: opts [-a] [-m x] arg [arg]"},
        {"opts", {"a", "b", "c"}, "Usage: opts"},
        {"opts", {"-z", "a"}, "Usage: opts"},
        {"opts", {"-m"}, "Usage: opts"},
        {"info", {"extra"}, "Usage: info [-s]"},
        {"probecalls", {}, "Usage: probecalls function ..."},
        {"probecalls", {"user-info"}, "Invalid function 'user-info'."},
    };
    for (const Case &k : bad) {
        c.Run(k.cmd, k.args);
        // TOpts sends a tagged result whenever it runs, so for its rows an empty list proves that
        // the usage error was answered without entering the handler.
        EXPECT_TRUE(c.rpc->tagged.empty()) << k.says;
        ASSERT_EQ(1u, c.rpc->messages.size()) << k.says;
        EXPECT_NE(std::string::npos, c.rpc->messages[0].find(k.says)) << c.rpc->messages[0];
        EXPECT_EQ(1, c.rpc->releases);
    }
    // The client may answer only to names no command has.
    c.rpc->SetVar("answers", "dm-Yes user-info");
    c.Run("probecalls", {"client-Message"});
    ASSERT_EQ(1u, c.rpc->messages.size());
    EXPECT_NE(std::string::npos, c.rpc->messages[0].find("Invalid answer 'user-info'.")) << c.rpc->messages[0];
    EXPECT_EQ((std::vector<std::string>{"client-Message", "release"}), c.rpc->calls);
    c.Release2();
}

// Two commands in flight: the second arrives while the first waits for the
// prompt's answer, and is answered after it.
TEST_F(CommandTest, APipelinedCommandIsAnsweredAfterAPrompt)
{
    StartServer();
    RawClient c(server->Port());
    c.rpc->promptAnswer = "yes";
    c.Clear();
    c.Send("ask");
    // Sent before any Wait, so the server has it queued or on the wire while "ask" still waits for
    // its answer. The expected calls show no mixing: all of "ask", release included, precedes the
    // first output of "info".
    c.Send("info");
    c.Wait();  // the prompt (answered by the client table), then the first release
    c.Wait();
    std::vector<std::string> want = {"client-Prompt", "client-FstatInfo", "release",
                                     "client-FstatInfo", "release"};
    EXPECT_EQ(want, c.rpc->calls);
    ASSERT_EQ(2u, c.rpc->tagged.size());
    EXPECT_EQ("yes", c.rpc->tagged[0]["answer"]);
    EXPECT_EQ("ann", c.rpc->tagged[1]["userName"]);
    c.Release2();
    EXPECT_EQ("1\tann\task\n1\tann\tinfo\n", File("trace"));
}

TEST_F(CommandTest, PromptCarriesItsFieldsAndBinaryAnswers)
{
    StartServer();
    RawClient c(server->Port());
    c.rpc->promptAnswer = std::string("a\0b", 3);
    c.Run("askall");
    ASSERT_EQ(1u, c.rpc->prompts.size());
    Vars p = c.rpc->prompts[0];
    EXPECT_EQ(std::string("pass\0word: ", 11), p["data"]);
    // Only the presence of these variables is checked, since a flag counts as set by being there,
    // whatever its value.
    for (const char *f : {"noecho", "truncate", "digest", "data2", "noprompt"})
        EXPECT_EQ(1u, p.count(f)) << f;
    EXPECT_EQ("k3y", p["mangle"]);
    EXPECT_EQ("ann", p["user"]);
    EXPECT_EQ("dm-StandinPrompt", p["confirm"]);
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ(std::string("a\0b", 3), c.rpc->tagged[0]["answer"]);
    c.Release2();
}

TEST_F(CommandTest, AWaitInsideAWaitIsRefused)
{
    StartServer();
    RawClient c(server->Port());
    c.Run("nest");
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_NE(std::string::npos, c.rpc->tagged[0]["inner"].find("inside another wait"))
        << c.rpc->tagged[0]["inner"];
    EXPECT_EQ(1u, c.rpc->prompts.size()) << "the inner prompt is never sent";
    EXPECT_EQ(1, c.rpc->releases);
    c.Run("info");
    EXPECT_EQ(1u, c.rpc->tagged.size()) << "the session goes on";
    c.Release2();
}

TEST_F(CommandTest, FirstOccurrenceOfAVariableWins)
{
    StartServer();
    RawClient c(server->Port());
    // The name gets four different values, two in the protocol and two with the command. Each
    // wrong outcome, the later value winning or one set leaking into the other, therefore gives a
    // different answer.
    c.service.SetProtocolV("x=first");
    c.service.SetProtocolV("x=second");
    c.rpc->SetVar("x", "one");
    c.rpc->SetVar("x", "two");
    c.Run("vars");
    ASSERT_EQ(1u, c.rpc->tagged.size());
    EXPECT_EQ("first", c.rpc->tagged[0]["protocol"]);
    EXPECT_EQ("one", c.rpc->tagged[0]["command"]);
    // The protocol's "client" is the client's level; info's clientName is
    // the command's.
    c.service.SetProtocolV("client=100");
    c.Run("info");
    EXPECT_EQ("ann-ws", c.rpc->tagged[0]["clientName"]);
    c.Release2();
}

TEST_F(CommandTest, TraceLinesTellSessionsApart)
{
    StartServer();
    RawClient a(server->Port()), b(server->Port());
    a.Run("discover");
    b.rpc->SetVar("user", "bob");  // the first "user" wins over the client's own
    // Each Run returns after its release, so the three trace lines have a fixed order although two
    // sessions are open. A line holds the session number, user, command and, when there are any,
    // the arguments.
    b.Run("info", {"-s"});
    a.Run("info");
    a.Release2();
    b.Release2();
    EXPECT_EQ("1\tann\tdiscover\n2\tbob\tinfo\t-s\n1\tann\tinfo\n", File("trace"));
}

TEST_F(CommandTest, ADuplexSendKeepsToTheFlowControlMark)
{
    StartServer();
    RawClient c(server->Port());
    const long total = 20L * 1024 * 1024 + 17;
    c.Run("stream", {std::to_string(total)});
    ASSERT_EQ(1u, c.rpc->tagged.size()) << (c.rpc->messages.empty() ? "" : c.rpc->messages[0]);
    Vars t = c.rpc->tagged[0];
    EXPECT_EQ(std::to_string(total), t["sent"]);
    EXPECT_EQ("0", t["left"]) << "everything acknowledged";
    // The mark plus the one message that crossed it.
    EXPECT_LE(atol(t["most"].c_str()), atol(t["mark"].c_str()) + 65536 + 200);
    size_t data = 0;
    // The comparison adds 1 for each data message. The expected count rounds up: (20971537 +
    // 65535) / 65536 is 321, for 320 full pieces and the short one.
    for (const std::string &f : c.rpc->calls)
        data += f == "dm-Data";
    EXPECT_EQ(static_cast<size_t>((total + 65535) / 65536), data);
    EXPECT_EQ("release", c.rpc->calls.back());
    c.Release2();
}

// A client that reads a little of a long duplex send and then neither reads
// nor acknowledges: the send gives up at the limit, the session ends and the
// server still stops.
TEST_F(CommandTest, ADuplexSendToAStalledClientEnds)
{
    StartServer(1);
    // A bare socket stands in for the raw client, whose library would answer the server's flow
    // control by itself. The frames are built by hand, and the billion bytes asked for come to
    // 15259 pieces, far more than the connection can buffer.
    Socket s(server->Port());
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(s.Write(ProtocolFrame() +
                        Frame({{"", "1000000000"}, {"func", "user-stream"}})));
    char buf[65536];
    size_t got = 0;
    while (got < 30000) {
        ssize_t n = read(s.fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    // Waiting for the log line before Stop is called proves that the session ended by itself; the
    // socket is still open here.
    EXPECT_TRUE(WaitUntil([this]() { return File("log").find("ended; commands served") !=
                                            std::string::npos; }))
        << File("log");
    // The order matters: Stop lets the serving thread return, join waits for that, and only then
    // is the server destroyed.
    server->Stop();
    loop.join();
    server.reset();
}

// A flood of commands behind one that waits: the queue is bounded.
TEST_F(CommandTest, AFloodOfCommandsInFlightEndsTheSession)
{
    StartServer();
    RawClient c(server->Port());
    // With the prompt left unanswered "ask" never finishes, so the commands behind it pile up.
    // Nine follow, one more than the limit of 8.
    c.rpc->answer = false;
    c.Clear();
    c.Send("ask");
    for (int i = 0; i < 9; i++)
        c.Send("info");
    c.Wait();
    ASSERT_EQ(1u, c.rpc->messages.size());
    EXPECT_EQ("More than 8 commands in flight; session ended.", c.rpc->messages[0]);
    EXPECT_TRUE(c.Failed()) << "the server closed the connection";
    // Neither the waiting command nor the queued ones are released, and the log counts one command
    // served, "ask": the queue is dropped, not run.
    EXPECT_EQ(0, c.rpc->releases);
    EXPECT_TRUE(WaitUntil([this]() { return File("log").find("ended; commands served: 1") !=
                                            std::string::npos; }))
        << File("log");
}
