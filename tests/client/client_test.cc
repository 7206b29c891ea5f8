// The Client session against v9d-standin on loopback: what the first
// message carries, discover, the command ring, Final, and how connection
// failures reach the caller.
#include "client/client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

#include "client/clientuser.h"
#include "files/tickets.h"
#include "i18n/charset.h"
#include "net/nettransport.h"
#include "script/clientscript.h"
#include "support/msgs.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

class ClientSession : public CleanEnvTest {
protected:
    // The ASSERT returns from this helper only, so a test that calls it carries on after a failed
    // start and then fails at its own check of Init's error.
    void StartServer(const char *prefix = "tcp") { ASSERT_TRUE(server.Start(base, prefix)); }

    // The client comes back non-null even when Init fails; the outcome is only in e, which the
    // caller has to test. Init reads the environment, so V9CHARSET or V9TRUST must be set before
    // this call.
    std::unique_ptr<Client> Connect(Error *e)
    {
        std::unique_ptr<Client> c(new Client);
        c->SetPort(server.port.c_str());
        c->Init(e);
        return c;
    }

    // Starts the server and connects c to it.
    void Open()
    {
        StartServer();
        Error e;
        c = Connect(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
    }

    Standin server;
    std::unique_ptr<Client> c;
};

// Differs from Recorder only in the progress indicator it reports; the 1 returned here is the
// value expected for "command progress" below.
class ProgressRecorder : public Recorder {
public:
    int ProgressIndicator() override { return 1; }
};

TEST_F(ClientSession, FirstMessageAndCommandVariables)
{
    StartServer();
    Client c;
    c.SetPort(server.port.c_str());
    c.SetProtocol("api", "99");
    c.SetProtocol("api", "12");  // sent too; the server keeps the first
    c.SetProtocolV("enableGraph");
    c.SetUser("ann smith");
    c.SetClient("ann-ws");
    c.SetHost("wshost.example.com");
    c.SetCwd(base.c_str());
    c.SetProg("c1-test");
    Error e;
    c.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(99, c.GetApiLevel());

    // Set after Init and still expected in the table below, because the version travels with the
    // command and not with the first message. The protocol settings above have to precede Init.
    c.SetVersion("1.2");
    char a0[] = "x", a1[] = "a b";
    char *argv[] = {a0, a1};
    c.SetArgv(2, argv);
    ProgressRecorder ui;
    c.Run("probevars", &ui);
    EXPECT_EQ(1, ui.finished);
    EXPECT_EQ(0, c.GetErrors());

    // Each field is "protocol", "command" or "arg" followed by the variable's name, as Var() looks
    // it up. An empty value means the variable was sent with no text; one that was not sent reads
    // "<unset>", so the two cannot be confused. Note the user: "ann smith" goes out as
    // "ann_smith".
    struct {
        const char *field;
        std::string value;
    } want[] = {
        // The service's variables, the caller's, then the connection's.
        {"protocol cmpfile", ""},
        {"protocol altSync", ""},
        {"protocol client", "100"},
        {"protocol chunking", ""},
        {"protocol enableGraph", ""},
        {"protocol api", "99"},
        {"protocol host", "wshost.example.com"},
        {"protocol port", server.port},
        // Every command.
        {"command client", "ann-ws"},
        {"command cwd", base},
        {"command host", "wshost.example.com"},
        {"command os", "UNIX"},
        {"command user", "ann_smith"},
        {"command charset", "1"},
        {"command utf8bom", "1"},
        {"command clientCase", "0"},
        {"command progress", "1"},
        {"command prog", "c1-test"},
        {"command version", "1.2"},
        {"arg 0", "x"},
        {"arg 1", "a b"},
    };
    for (const auto &w : want)
        EXPECT_EQ(w.value, ui.Var(w.field)) << w.field;
    // For these two only the presence is checked, not the value. The next two must be absent: no
    // language was set, and this server is not a unicode one.
    EXPECT_NE("<unset>", ui.Var("protocol sndbuf"));
    EXPECT_NE("<unset>", ui.Var("command locale"));
    EXPECT_EQ("<unset>", ui.Var("command language"));
    EXPECT_EQ("<unset>", ui.Var("command unicode"));
    // The trace has one line for each command, with arguments set off by tabs, so "a b" is seen to
    // arrive as one argument. The discover line comes from Init, as no charset was given.
    EXPECT_EQ("discover\nprobevars\tx\ta b\n", server.Trace());

    Error fin;
    EXPECT_EQ(0, c.Final(&fin));
    EXPECT_FALSE(fin.Test()) << Fmt(fin);
}

// Without V9CHARSET the client asks the server (discover) and remembers the
// answer per server in the enviro file; the next run does not ask again.
TEST_F(ClientSession, DiscoverChoosesAndRemembersTheCharset)
{
    StartServer();
    {
        // The block ends the first client before the second one connects, so the second can know
        // the charset only from the enviro file.
        Error e;
        std::unique_ptr<Client> c = Connect(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        EXPECT_FALSE(c->IsUnicode());
        EXPECT_EQ("none", std::string(c->GetCharset().Text()));
        EXPECT_EQ(0, c->Final(&e));
    }
    EXPECT_EQ("discover\n", server.Trace());
    EXPECT_EQ("V9_" + server.port + "_CHARSET=none\n", EnviroFile());

    Error e;
    std::unique_ptr<Client> c = Connect(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    Recorder ui;
    c->Run("probevars", &ui);
    // The trace adds up over both connections. The single discover is the first client's; had the
    // second asked again, there would be another such line before probevars.
    EXPECT_EQ("discover\nprobevars\n", server.Trace());
    EXPECT_EQ(0, c->Final(&e));
}

// A unicode server: the client takes "auto" (the locale's set), translates,
// announces it with every command and remembers the choice.
TEST_F(ClientSession, AUnicodeServerSwitchesTranslationOn)
{
    StartServer();
    // Faults are set after the server starts but before the client connects, since Init already
    // asks for these answers through discover.
    server.Fault("unicode", "1");
    server.Fault("nocase", "1");
    Error e;
    std::unique_ptr<Client> c = Connect(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(c->IsUnicode());
    // GetTrans gives the set that "auto" was resolved to, while GetCharset and the enviro file
    // keep the word "auto" itself.
    EXPECT_EQ(CharSetApi::UTF8, c->GetTrans());
    EXPECT_EQ("auto", std::string(c->GetCharset().Text()));
    EXPECT_EQ("V9_" + server.port + "_CHARSET=auto\n", EnviroFile());
    struct {
        const char *name;
        const char *value;  // null: no answer
    } caps[] = {
        {"unicode", "1"},  {"nocase", "1"},    {"server2", "60"}, {"server", "60"},
        {"security", "2"}, {"extensionsEnabled", "1"}, {"frobs", nullptr},
    };
    for (const auto &k : caps) {
        const StrPtr *v = c->GetProtocol(StrPtr(k.name));
        // A null pointer is turned into "<null>" on both sides, because building a std::string
        // from null is undefined. It also keeps "no answer" apart from an empty answer.
        EXPECT_EQ(k.value ? k.value : "<null>", std::string(v ? v->Text() : "<null>")) << k.name;
    }

    Recorder ui;
    c->Run("probevars", &ui);
    // Present but empty: the variable is a flag, and its absence would read "<unset>".
    EXPECT_EQ("", ui.Var("command unicode"));
    EXPECT_EQ("1", ui.Var("command charset"));
    EXPECT_EQ(0, c->Final(&e));
}

TEST_F(ClientSession, ACaseSensitiveServerHasNoNocase)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    Error e;
    // The two capabilities say no in different ways: nocase is missing altogether, so the pointer
    // is null, while unicode is answered with "0". Code that asks has to test the pointer for one
    // and the text for the other.
    EXPECT_EQ(nullptr, c->GetProtocol(StrPtr("nocase")));
    ASSERT_NE(nullptr, c->GetProtocol(StrPtr("unicode")));
    EXPECT_EQ("0", std::string(c->GetProtocol(StrPtr("unicode"))->Text()));
    EXPECT_EQ(0, c->Final(&e));
}

TEST_F(ClientSession, WithV9CharsetThereIsNoDiscover)
{
    StartServer();
    setenv("V9CHARSET", "utf8", 1);
    Error e;
    std::unique_ptr<Client> c = Connect(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(c->IsUnicode());
    Recorder ui;
    c->Run("probevars", &ui);
    EXPECT_EQ("probevars\n", server.Trace());
    EXPECT_EQ("", ui.Var("command unicode"));
    EXPECT_EQ("1", ui.Var("command charset"));
    // Nothing was asked, so nothing is remembered: a charset from the environment does not end up
    // in the enviro file.
    EXPECT_EQ("", EnviroFile());
    EXPECT_EQ(0, c->Final(&e));
}

TEST_F(ClientSession, AnUnknownV9CharsetFailsInit)
{
    StartServer();
    setenv("V9CHARSET", "klingon", 1);
    Error e;
    std::unique_ptr<Client> c = Connect(&e);
    EXPECT_TRUE(e.Test());
    // The error holds both the particular cause and the general connect failure, so each is
    // searched for separately. The empty trace shows that no command was sent, not even discover.
    EXPECT_NE(std::string::npos, Fmt(e).find("Unknown V9CHARSET klingon."));
    EXPECT_NE(std::string::npos, Fmt(e).find("Connect to server failed; check $V9PORT."));
    EXPECT_EQ("", server.Trace());
}

// The first command runs to its end before RunTag returns; later ones are
// only sent, and a full ring waits for its oldest command.
TEST_F(ClientSession, CommandRing)
{
    // A failed ASSERT inside Open() leaves only Open(), so this wrapper is needed to stop the test
    // before it uses a client that may be null or unconnected.
    ASSERT_NO_FATAL_FAILURE(Open());
    Error e;

    // One recorder for each command, since its address is also the tag that WaitTag() looks for.
    Recorder ui[6];
    c->RunTag("probevars", &ui[0]);
    EXPECT_EQ(1, ui[0].finished);
    for (int i = 1; i <= 3; i++) {
        c->RunTag("probevars", &ui[i]);
        EXPECT_EQ(0, ui[i].finished) << i;
        EXPECT_TRUE(ui[i].info.empty()) << i;
    }
    // The fifth: the oldest outstanding one (the second) completes first.
    c->RunTag("probevars", &ui[4]);
    // Three commands can be outstanding. ui[1] to ui[3] fill the ring, so sending for ui[4] first
    // completes ui[1] and leaves 2, 3 and 4 waiting.
    EXPECT_EQ(1, ui[1].finished);
    EXPECT_EQ(0, ui[2].finished);
    EXPECT_EQ(0, ui[3].finished);
    EXPECT_EQ(0, ui[4].finished);

    // Waiting for one command completes those queued before it.
    c->WaitTag(&ui[3]);
    EXPECT_EQ(1, ui[2].finished);
    EXPECT_EQ(1, ui[3].finished);
    EXPECT_EQ(0, ui[4].finished);
    c->WaitTag();
    EXPECT_EQ(1, ui[4].finished);
    for (int i = 0; i < 5; i++)
        EXPECT_NE("<unset>", ui[i].Var("command user")) << i;
    EXPECT_EQ("discover\nprobevars\nprobevars\nprobevars\nprobevars\nprobevars\n", server.Trace());

    // A user change makes the next command synchronous again.
    c->SetUser("bob");
    c->RunTag("probevars", &ui[5]);
    EXPECT_EQ(1, ui[5].finished);
    EXPECT_EQ("bob", ui[5].Var("command user"));
    EXPECT_EQ(0, c->Final(&e));
}

TEST_F(ClientSession, ServerErrorsAreCountedAndFinalReportsThem)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    Error e;
    Recorder ui;
    c->Run("frobnicate", &ui);
    ASSERT_EQ(1u, ui.messages.size());
    EXPECT_EQ("Unknown command.  Try 'v9 help' for info.", ui.messages[0]);
    EXPECT_EQ(1, c->GetErrors());
    EXPECT_FALSE(c->Dropped());

    Error fin;
    // Errors from commands come back as Final's count, here 1, while fin stays empty; a lost
    // connection, by contrast, is also put into fin.
    EXPECT_EQ(1, c->Final(&fin));
    EXPECT_FALSE(fin.Test()) << Fmt(fin);
}

// A server call whose handler is not in this build ends the command with
// a clear error instead of a crash or a hang.
TEST_F(ClientSession, AVersionSetBeforeInitIsSent)
{
    StartServer();
    Client c;
    c.SetPort(server.port.c_str());
    // A charset given by the caller makes discover unnecessary, which is why the trace below holds
    // probevars alone.
    c.SetCharset("none");
    c.SetVersion("2.5");
    Error e;
    c.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    Recorder ui;
    c.Run("probevars", &ui);
    EXPECT_EQ("2.5", ui.Var("command version"));
    EXPECT_EQ("probevars\n", server.Trace());
    EXPECT_EQ(0, c.Final(&e));
}

TEST_F(ClientSession, AFailedConnectIsInitsErrorOnly)
{
    // Bound but not listening: a connect is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // The zeroed port makes bind() pick a free one, which getsockname() then reads back. The
    // socket stays open until the loop is over, so no other process can take the port and start
    // listening on it.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));
    std::string refused = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // Two ways to fail: an address that refuses the connection, and a port that is not a number.
    // Both must look the same to the caller.
    for (std::string port : {refused, std::string("tcp:127.0.0.1:notaport")}) {
        Client c;
        c.SetPort(port.c_str());
        Error e;
        c.Init(&e);
        ASSERT_TRUE(e.Test()) << port;
        ASSERT_GE(e.GetErrorCount(), 2) << port;
        // The last error added is the general one, and Fmt() prints it first, hence the search
        // result of 0 below. The cause lies beneath it, so at least two errors are needed.
        EXPECT_TRUE(e.GetId(e.GetErrorCount() - 1)->SubCode() ==
                    MsgClient::ConnectFailed.SubCode())
            << port;
        EXPECT_EQ(0, Fmt(e).find("Connect to server failed; check $V9PORT.")) << Fmt(e);

        // Nothing can run on it.
        Recorder ui;
        c.Run("probevars", &ui);
        ASSERT_EQ(1u, ui.errors.size());
        EXPECT_EQ("Programming error:  RunTag() before Init()", ui.errors[0]);
        EXPECT_TRUE(ui.messages.empty());
    }
    close(s);
}

TEST_F(ClientSession, AConnectionLostDuringACommandReachesMessage)
{
    StartServer();
    // The protocol message, discover, then the command: dropped there.
    server.Fault("drop-after", "3");
    Error e;
    std::unique_ptr<Client> c = Connect(&e);
    // Init uses up only the first two of the three messages, so it succeeds and the loss falls on
    // the command.
    ASSERT_FALSE(e.Test()) << Fmt(e);
    Recorder ui;
    c->Run("probevars", &ui);
    ASSERT_EQ(1u, ui.messages.size());
    EXPECT_EQ("Partner exited unexpectedly.", ui.messages[0]);
    // The command still counts as finished, so a user interface waiting for its end is not left
    // hanging.
    EXPECT_EQ(1, ui.finished);
    EXPECT_TRUE(c->Dropped());

    // Later commands learn it the same way; Final hands it to the caller.
    Recorder again;
    c->Run("probevars", &again);
    ASSERT_EQ(1u, again.messages.size());
    Error fin;
    // Two commands have shown the message, yet the count is 1, not 2: the lost connection is
    // counted once.
    EXPECT_EQ(1, c->Final(&fin));
    EXPECT_EQ("Partner exited unexpectedly.", Fmt(fin));
}

TEST_F(ClientSession, ProgrammingErrors)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    Error e;
    EXPECT_EQ(0, c->Final(&e));

    Recorder ui;
    c->RunTag("probevars", &ui);
    c->Run("probevars", &ui);
    c->WaitTag(&ui);
    std::vector<std::string> want = {
        "Programming error:  RunTag() after Final()",
        "Programming error:  Run() after Final()",
        "Programming error:  WaitTag() after Final()",
    };
    // The whole list is compared, so each misuse must give exactly one error, in call order. Each
    // also adds to the error count, and none reaches the server.
    EXPECT_EQ(want, ui.errors);
    EXPECT_EQ(3, c->GetErrors());
    EXPECT_EQ("discover\n", server.Trace());
}

// Against a TLS server that the trust file does not know, Init succeeds
// and the first command reports the unknown key instead of being sent.
TEST_F(ClientSession, AnUntrustedTlsServerStopsTheFirstCommand)
{
    StartServer("ssl");
    std::string trust = home + "/trust";
    setenv("V9TRUST", trust.c_str(), 1);

    // Declared outside the block because the last part of the test needs them to trust this very
    // key at this very address.
    StrBuf fingerprint, address;
    {
        Error e;
        std::unique_ptr<Client> c = Connect(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        EXPECT_EQ(0, c->GetErrors());
        Recorder ui;
        c->Run("probevars", &ui);
        ASSERT_EQ(1u, ui.messages.size());
        EXPECT_NE(std::string::npos, ui.messages[0].find("The authenticity of '127.0.0.1:"))
            << ui.messages[0];
        EXPECT_NE(std::string::npos,
                  ui.messages[0].find("To allow connection use the 'v9 trust' command."))
            << ui.messages[0];
        // Unlike a command cut off by a lost connection, a refused one never reports its end. The
        // trace is empty too, so discover was held back along with it.
        EXPECT_EQ(0, ui.finished);
        EXPECT_EQ(1, c->GetErrors());
        EXPECT_EQ("", server.Trace());

        // Both are read before Final(), while the client still has its connection to the peer.
        c->GetPeerFingerprint(fingerprint);
        address.Set(*c->GetPeerAddress(NAF_PORT));
        EXPECT_EQ(1, c->Final(&e));
    }

    // A Client that already passed the check on another connection checks
    // again when it connects anew.
    {
        // A second server with a directory of its own, so that its commands do not show up in the
        // first server's trace, which has to stay empty.
        Standin plain;
        ASSERT_TRUE(plain.Start(base + "/plain"));
        Client c;
        c.SetPort(plain.port.c_str());
        Error e;
        c.Init(&e);
        Recorder first;
        c.Run("probevars", &first);
        EXPECT_EQ(0, c.GetErrors());
        c.Final(&e);
        c.SetPort(server.port.c_str());
        Error again;
        c.Init(&again);
        ASSERT_FALSE(again.Test()) << Fmt(again);
        Recorder second;
        c.Run("probevars", &second);
        ASSERT_EQ(1u, second.messages.size());
        EXPECT_NE(std::string::npos, second.messages[0].find("The authenticity of"));
        EXPECT_EQ("", server.Trace());
    }

    // Once the key is trusted the same connection setup works.
    Error e;
    StrBuf trustPath(trust.c_str());
    // The fingerprint is stored under the peer's address, with TrustedKey in the user's place, in
    // the file that V9TRUST names, so the next client finds it there.
    Tickets(&trustPath).UpdateTicket(address, StrPtr(Tickets::TrustedKey), fingerprint, 0, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    std::unique_ptr<Client> c = Connect(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    Recorder ui;
    c->Run("probevars", &ui);
    // The refusal was a single message; more than one means that probevars really ran and listed
    // its variables.
    EXPECT_TRUE(ui.messages.size() > 1);
    EXPECT_EQ("discover\nprobevars\n", server.Trace());
    EXPECT_EQ(0, c->Final(&e));
}

// A hook script that answers every hook with one action.
class FixedHooks : public ClientScript {
public:
    FixedHooks(Client *c, int pre, int post) : ClientScript(c), pre(pre), post(post) {}
    ClientScriptResult RunCallbacks(const char *hook, const char *, ClientUser *, bool,
                                    Error *) override
    {
        hooks.push_back(hook);
        ClientScriptResult r;
        r.count = 1;
        // Any hook other than preCommand gets the post action. The names are recorded in call
        // order, so a test can also see which hooks were not called.
        r.action = !strcmp(hook, "preCommand") ? pre : post;
        return r;
    }
    int pre, post;
    std::vector<std::string> hooks;
};

TEST_F(ClientSession, ExtensionHooksAroundACommand)
{
    StartServer();
    // REPLACE and FAIL before the command both keep it from being sent and skip postCommand, but
    // only FAIL counts as an error. A FAIL afterwards comes too late to stop the command: it is in
    // the trace, and the error is counted all the same.
    struct {
        int pre, post;
        const char *trace;  // after discover
        int errors;
        std::vector<std::string> hooks;
    } cases[] = {
        {ClientScriptResult::PASS, ClientScriptResult::PASS, "probevars\n", 0,
         {"preCommand", "postCommand"}},
        {ClientScriptResult::REPLACE, ClientScriptResult::PASS, "", 0, {"preCommand"}},
        {ClientScriptResult::FAIL, ClientScriptResult::PASS, "", 1, {"preCommand"}},
        {ClientScriptResult::PASS, ClientScriptResult::FAIL, "probevars\n", 1,
         {"preCommand", "postCommand"}},
    };
    for (const auto &k : cases) {
        std::string what = std::to_string(k.pre) + "/" + std::to_string(k.post);
        // The server outlives the cases and its trace keeps growing, so each case is compared with
        // what was there before it.
        std::string before = server.Trace();
        Client c;
        c.SetPort(server.port.c_str());
        c.SetCharset("none");
        FixedHooks hooks(&c, k.pre, k.post);
        Error e;
        c.SetExtension(&hooks, &e, true);
        ASSERT_TRUE(c.ExtensionsEnabled());
        c.Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        Recorder ui;
        c.Run("probevars", &ui);
        EXPECT_EQ(before + k.trace, server.Trace()) << what;
        EXPECT_EQ(k.errors, c.GetErrors()) << what;
        // A failing hook is counted as fatal as well as an error, so both counts are checked
        // against the same number.
        EXPECT_EQ(k.errors, c.GetFatals()) << what;
        EXPECT_EQ(k.hooks, hooks.hooks) << what;
        c.Final(&e);
    }
}

TEST_F(ClientSession, NoFunctionMeansHelp)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    Error e;
    Recorder ui;
    // A null function name is valid input and is sent to the server as "help".
    c->Run(nullptr, &ui);
    EXPECT_EQ("discover\nhelp\n", server.Trace());
    c->Final(&e);
}

}  // namespace
