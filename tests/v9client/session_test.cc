// The session base, login, repository existence and server information
// against the stand-in on loopback.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/util/debugcapture.h"
#include "tests/v9client/v9fixture.h"
#include "v9client/checkperm.h"
#include "v9client/checkrepoexists.h"
#include "v9client/clientlogin.h"
#include "v9client/info.h"

using namespace v9test;

namespace {

class Session : public ServerTest {};

TEST_F(Session, LoginTable)
{
    struct Case {
        const char *user;
        const char *password;
        bool accepted;
    } cases[] = {
        {"alice", "alice-pw", true},
        {"alice", "wrong", false},
        {"alice", "", false},
        {"nobody", "alice-pw", false},
        // names the client library would replace: refused before asking
        {"", "korvo-pw", false},
        {"alice x", "alice-pw", false},
    };
    // What the library would log in as when given no user.
    setenv("V9USER", "korvo", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        settings.user = c.user;
        DebugCapture log(9);
        auto got = Outcome([&] { QB::ClientLogin(&settings, c.password).Run(); });
        std::string lines = log.Take();
        if (c.accepted) {
            EXPECT_EQ(-1, got.first) << got.second;
            EXPECT_TRUE(Has(lines, std::string("Sucessful login of: ") + c.user +
                                       " at port: " + settings.port + "\n"));
        } else {
            // The refusal is the login-required error, absorbed and turned
            // into "not authenticated".
            EXPECT_EQ(QB::V9NotAuthenticated, got.first);
            EXPECT_EQ(0u, got.second.find(*c.user && !strchr(c.user, ' ')
                                              ? "User is not authenticated: Tarsel password"
                                              : "User is not authenticated: the user name"))
                << got.second;
            EXPECT_TRUE(Has(lines, "Login failed.\n"));
        }
        // The trace shows the command, never the password.
        if (*c.user && !strchr(c.user, ' ')) {
            EXPECT_TRUE(Has(lines, "-u " + std::string(c.user) + " login -p}"));
        }
        if (*c.password) {
            EXPECT_FALSE(Has(lines, c.password)) << lines;
        }
    }
    // Each login ran as the request user, the service account not at all.
    std::string trace = Trace();
    EXPECT_TRUE(Has(trace, "\talice\tlogin\t-p\n")) << trace;
    EXPECT_TRUE(Has(trace, "\tnobody\tlogin\t-p\n")) << trace;
    EXPECT_FALSE(Has(trace, "\tkorvo\tlogin\t-p")) << trace;
    EXPECT_FALSE(Has(trace, "alice_x")) << trace;
    EXPECT_FALSE(Has(trace, "\tnouser\t")) << trace;
}

// The stand-in asks "Enter password: " in each of its prompt forms; the
// reply is the password whatever the form wants done with it.
TEST_F(Session, LoginAnswersEveryPromptForm)
{
    settings.user = "bob";
    for (const char *form : {"0", "1", "2", "3"}) {
        SCOPED_TRACE(form);
        server.Fault("login-prompt", form);
        EXPECT_EQ(-1, Outcome([&] { QB::ClientLogin(&settings, "bob-pw").Run(); }).first);
        EXPECT_EQ(QB::V9NotAuthenticated,
                  Outcome([&] { QB::ClientLogin(&settings, "bob-p").Run(); }).first);
    }
}

// Every category traced at level 6 through logins in each prompt form and
// the service account's ticket use: secrets show as their name and length.
TEST_F(Session, TheTraceOfALoginAndATicketUseHoldsNoSecret)
{
    int saved[DT_COUNT];
    for (int i = 0; i < DT_COUNT; i++) {
        saved[i] = Tunables::Value(i);
        Tunables::SetValue(i, 6);
    }
    std::string lines;
    {
        DebugCapture log(6);
        for (const char *form : {"0", "1", "2", "3"}) {
            server.Fault("login-prompt", form);
            settings.user = "bob";
            EXPECT_EQ(-1, Outcome([&] { QB::ClientLogin(&settings, "bob-pw").Run(); }).first);
            settings.user = "korvo";
            EXPECT_EQ(-1, Outcome([&] { QB::CheckRepoExists(&settings).Exists(); }).first);
        }
        lines = log.Take();
    }
    for (int i = 0; i < DT_COUNT; i++)
        Tunables::SetValue(i, saved[i]);

    std::vector<std::string> secrets = {"bob-pw", "korvo-pw"};
    std::istringstream tickets(clienttest::ReadFile(settings.tickets));
    for (std::string line; std::getline(tickets, line);)
        if (line.find(':') != std::string::npos)
            secrets.push_back(line.substr(line.rfind(':') + 1));
    ASSERT_GE(secrets.size(), 3u);  // the service ticket at least
    for (const std::string &secret : secrets)
        EXPECT_FALSE(Has(lines, secret)) << secret;
    // The challenge, the ticket's answer to it, and the prompt's answer.
    EXPECT_TRUE(Has(lines, "RpcRecvBuffer token = <secret, 32 bytes>\n"));
    EXPECT_TRUE(Has(lines, "RpcSendBuffer token = <secret, 32 bytes>\n"));
    EXPECT_TRUE(Has(lines, "RpcSendBuffer data = <secret, "));
}

// The salts and nonces of the login exchange, the answers made from them
// and the tickets are runs of 32 hex digits: at no level up to the
// highest does a line of the trace hold one, not even in the dumps of the
// bytes (category net from level 5), and a mirror's token read with its
// repository's spec stays out as well.
TEST_F(Session, NoTraceLevelShowsALoginSecretInAnyForm)
{
    const std::string token(64, 'f');
    CreateRepo("//d/r\nKorvoMirrorSecretToken: " + token);
    auto hexRun = [](const std::string &text) {
        int run = 0;
        for (char c : text) {
            run = isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
            if (run == 32)
                return true;
        }
        return false;
    };
    int saved[DT_COUNT];
    for (int i = 0; i < DT_COUNT; i++)
        saved[i] = Tunables::Value(i);
    for (int level : {3, 5, 6, 9, 10}) {
        SCOPED_TRACE("level " + std::to_string(level));
        for (int i = 0; i < DT_COUNT; i++)
            Tunables::SetValue(i, level);
        std::string lines;
        {
            DebugCapture log(level);
            for (const char *form : {"0", "1", "2", "3"}) {
                server.Fault("login-prompt", form);
                settings.user = "bob";
                EXPECT_EQ(-1, Outcome([&] { QB::ClientLogin(&settings, "bob-pw").Run(); }).first);
                // A login that hands over a ticket.
                Raw login(&settings);
                login.Run("login", {}, "", "bob-pw");
                EXPECT_FALSE(login.HasError()) << login.ErrorText();
            }
            settings.user = "korvo";
            Raw read(&settings);
            read.Run("repo", {"-o", "//d/r"});
            EXPECT_FALSE(read.HasError()) << read.ErrorText();
            ASSERT_EQ(read.records.size(), 1u);
            bool tokenRead = false;
            for (const auto &field : read.records[0])
                tokenRead |= field.first == "KorvoMirrorSecretToken" && field.second == token;
            EXPECT_TRUE(tokenRead);
            lines = log.Take();
        }
        for (int i = 0; i < DT_COUNT; i++)
            Tunables::SetValue(i, saved[i]);
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            EXPECT_FALSE(hexRun(line)) << line;
            EXPECT_FALSE(Has(line, "bob-pw")) << line;
        }
        if (level >= 5) {
            EXPECT_TRUE(Has(lines, "NetBuffer snd ")) << lines;
        }
    }
}

// Only the exact prompt gets the password; any other fails, naming it.
TEST(SessionPrompt, OnlyTheExactPasswordPromptIsAnswered)
{
    Settings s;
    QB::ClientLogin login(&s, "secret");
    struct Case {
        const char *prompt;
        const char *reply;
    } cases[] = {
        {"Enter password: ", "secret"},
        {"Enter password:", ""},
        {"Enter password: x", ""},
        {"Enter new password: ", ""},
        {"enter password: ", ""},
    };
    for (const Case &c : cases) {
        StrBuf reply;
        Error e;
        login.Prompt(StrPtr(c.prompt), reply, 1, &e);
        EXPECT_STREQ(c.reply, reply.Text()) << c.prompt;
        EXPECT_EQ(!*c.reply, e.Test() != 0) << c.prompt;
        if (!*c.reply) {
            EXPECT_TRUE(Has(clienttest::Fmt(e), std::string("'") + c.prompt + "' refused")) << clienttest::Fmt(e);
        }
    }
}

TEST_F(Session, RepositoryExistence)
{
    CreateRepo("//d/r");
    struct Case {
        const char *repo;
        bool exists;
    } cases[] = {
        {"d/r", true},
        {"./d/r", true},    // one leading "./" is dropped
        {"d/r.git", true},  // the same repository
        {"d/other", false},
        {"nodepot/r", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.repo);
        settings.repo = c.repo;
        DebugCapture log(9);
        QB::CheckRepoExists check(&settings);
        EXPECT_EQ(c.exists, check.Exists());
        EXPECT_FALSE(check.HasError()) << check.ErrorText();
        std::string lines = log.Take();
        EXPECT_EQ(c.exists, Has(lines, "Repo exists is '1' error is ''\n")) << lines;
        EXPECT_FALSE(Has(lines, "An error was generated")) << lines;
    }
    EXPECT_TRUE(Has(Trace(), "\tkorvo\trepos\t-E\t//d/r\n"));
}

TEST_F(Session, ServerInformation)
{
    settings.user = "alice";
    QB::Info info(&settings);
    const QB::StrMap &map = info.InfoMap();
    EXPECT_FALSE(map.empty());
    EXPECT_EQ(0u, map.count("func"));
    EXPECT_EQ("korvo", map.at("userName"));  // as the service account
    EXPECT_EQ(server.root, map.at("serverRoot"));
    QB::StrMap first = map;
    info.InfoMap();  // the second run starts afresh: same fields
    ASSERT_EQ(first.size(), map.size());
    auto g = map.begin();
    for (auto f = first.begin(); f != first.end(); ++f, ++g)
        EXPECT_EQ(f->first, g->first);
    EXPECT_TRUE(Has(Trace(), "\tkorvo\tinfo\n"));
}

// An expired ticket of the service account is code 3 everywhere but in the
// login, which runs as the request user and ends with code 1.
TEST_F(Session, ExpiredServiceTicket)
{
    CreateRepo("//d/r");
    Admin({"ticket", "expire", "korvo"});
    settings.user = "alice";
    const std::string ticketMessage =
        "Contact administrator: Git server admin account requires V9 login.";
    auto exists = Outcome([&] { QB::CheckRepoExists(&settings).Exists(); });
    EXPECT_EQ(QB::V9GitServerTicket, exists.first);
    EXPECT_EQ(ticketMessage, exists.second);
    auto read = Outcome([&] { QB::CheckPerm(&settings).CheckRorWorCreatePermission(false); });
    EXPECT_EQ(QB::V9GitServerTicket, read.first);
    EXPECT_EQ(ticketMessage, read.second);
    EXPECT_EQ(QB::V9GitServerTicket,
              Outcome([&] { QB::CheckPerm(&settings).CheckRorWorCreatePermission(true); }).first);
    EXPECT_EQ(QB::V9GitServerTicket,
              Outcome([&] { QB::CheckPerm(&settings).CheckIsAdmin(); }).first);
    EXPECT_EQ(QB::V9GitServerTicket,
              Outcome([&] { QB::CheckPerm(&settings).DefaultBranchPerm(); }).first);
    // The stand-in answers "info" without a login: the map still arrives.
    EXPECT_FALSE(QB::Info(&settings).InfoMap().empty());

    auto login = Outcome([&] { QB::ClientLogin(&settings, "wrong").Run(); });
    EXPECT_EQ(QB::V9NotAuthenticated, login.first);
    EXPECT_EQ(-1, Outcome([&] { QB::ClientLogin(&settings, "alice-pw").Run(); }).first);
}

TEST_F(Session, NoServerIsTheConnectionCode)
{
    ClosedPort closed;
    ASSERT_FALSE(closed.port.empty());
    settings.port = closed.port;
    settings.user = "alice";
    std::vector<std::pair<const char *, std::function<void()>>> wrappers = {
        {"login", [&] { QB::ClientLogin(&settings, "alice-pw").Run(); }},
        {"exists", [&] { QB::CheckRepoExists(&settings).Exists(); }},
        {"info", [&] { QB::Info(&settings).InfoMap(); }},
        {"read", [&] { QB::CheckPerm(&settings).CheckRorWorCreatePermission(false); }},
        {"admin", [&] { QB::CheckPerm(&settings).CheckIsAdmin(); }},
    };
    for (auto &w : wrappers) {
        SCOPED_TRACE(w.first);
        auto got = Outcome(w.second);
        EXPECT_EQ(QB::V9ConnectionFailed, got.first);
        EXPECT_EQ(0u, got.second.find("Unable to connect to v9d. ")) << got.second;
        EXPECT_TRUE(Has(got.second, "Connect to server failed")) << got.second;
    }
}

// A warning before the command's answer is logged and changes nothing.
TEST_F(Session, AWarningCountsAsSuccess)
{
    CreateRepo("//d/r");
    Admin({"graph-perm", "add", "read", "user", "alice", "//d/r"});
    server.Fault("command-warning", "1");
    settings.user = "alice";
    DebugCapture log(9);
    QB::CheckRepoExists exists(&settings);
    EXPECT_TRUE(exists.Exists());
    EXPECT_FALSE(exists.HasError());
    EXPECT_TRUE(Has(log.Take(), "Error message contains: Fault command-warning is set"));
    EXPECT_EQ(-1, Outcome([&] {
                      QB::CheckPerm(&settings).CheckRorWorCreatePermission(false);
                  }).first);
    EXPECT_EQ(-1, Outcome([&] { QB::ClientLogin(&settings, "alice-pw").Run(); }).first);
}

// Server errors: the last one is kept, the message never printed; the
// server level arrives only when asked for.
TEST_F(Session, ErrorsAndServerLevel)
{
    Raw raw(&settings);
    raw.Run("repos", {"-E", "not a name"});
    ASSERT_TRUE(raw.HasError());
    std::string first = raw.ErrorText();
    raw.Run("check-permission", {"-n", "//d/x", "-p", "bogus"});
    ASSERT_TRUE(raw.HasError());
    EXPECT_NE(first, raw.ErrorText());
    std::ostringstream printed;
    printed << raw;
    EXPECT_EQ("V9Client: error='" + raw.ErrorText() + "'", printed.str());
    EXPECT_FALSE(raw.ErrorMatches(MsgGraph::NoSuchDepot));
    raw.ClearError();
    // Asked for a user without admin there: the service account itself is
    // answered as for an existing repository.
    raw.Run("check-permission", {"-u", "alice", "-n", "//d/x", "-p", "read"});
    EXPECT_TRUE(raw.ErrorMatches(MsgGraph::NoSuchDepot));
    // Same unique code, another subsystem: not the login-required error.
    EXPECT_NO_THROW(raw.ThrowIfLoginRequired());

    int level = -7;
    raw.Run("info", {}, "", "", &level);
    EXPECT_EQ(60, level);
    level = -7;
    raw.Run("info", {});
    EXPECT_EQ(-7, level);
}

// The server asks for input data while the wrapper has none: it gets an
// empty text and the process's standard input stays unread.
TEST_F(Session, EmptyInputDataLeavesStandardInputUnread)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const std::string form = "Repo: //d/fromstdin\n";
    ASSERT_EQ(static_cast<ssize_t>(form.size()), write(p[1], form.data(), form.size()));
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);

    Raw raw(&settings);
    raw.Run("repo", {"-i"});
    EXPECT_TRUE(raw.HasError());  // an empty form names no repository

    fcntl(0, F_SETFL, O_NONBLOCK);
    char buf[64];
    ssize_t n = read(0, buf, sizeof buf);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(form, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    settings.repo = "d/fromstdin";
    EXPECT_FALSE(QB::CheckRepoExists(&settings).Exists());
}

// A server must not start an editor or a browser inside the service.
TEST(SessionRefusals, EditAndOpenUrlAreRefused)
{
    Settings s;
    QB::CheckRepoExists client(&s);
    Error e;
    client.Edit(nullptr, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(clienttest::Fmt(e).find("refused") != std::string::npos);
    setenv("V9USEBROWSER", "/bin/false", 1);
    client.OpenUrl(StrPtr("https://127.0.0.1/"));  // returns, starts nothing
    unsetenv("V9USEBROWSER");
}

// A failed handler of the client fails the command like a server error,
// and is not printed; lesser ones change nothing.
TEST(SessionRefusals, HandlerFailuresAreRecorded)
{
    Settings s;
    QB::CheckRepoExists client(&s);
    Error warn;
    warn.Set(MsgSupp::NoTrans) << "3" << "f";
    client.HandleError(&warn);
    EXPECT_FALSE(client.HasError());
    Error fail;
    fail.Set(MsgClient::NotAvailable) << "The client function client-SendFile";
    testing::internal::CaptureStderr();
    client.HandleError(&fail);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(client.HasError());
    EXPECT_TRUE(client.ErrorMatches(MsgClient::NotAvailable));
    EXPECT_FALSE(fail.Test());  // taken away from the library
}

TEST(SessionNames, RepoPathAndDepot)
{
    struct Case {
        const char *name, *path, *depot;
    } cases[] = {
        {"./a/b", "//a/b", "."},
        {"a/b/c", "//a/b/c", "a"},
        {"a", "//a", "a"},
        {"././a/b", "//./a/b", "."},
    };
    for (const Case &c : cases) {
        Settings s;
        s.repo = c.name;
        QB::CheckRepoExists client(&s);
        EXPECT_EQ(c.path, client.RepoPath()) << c.name;
        EXPECT_EQ(c.depot, client.DepotName()) << c.name;
    }
}

}  // namespace
