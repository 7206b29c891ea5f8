// sshd with the keys of the server: the authorized-keys file that
// sync-ssh-keys wrote, or get-ssh-key as sshd's AuthorizedKeysCommand.  A
// user's key pushes and clones with real git; a login with a key reaches
// korvo with its user's name unchanged, whatever the name holds (the
// server sees it in korvo's permission check); a key of no user or of a
// name no line can hold lets no one in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/qbauthorizedkeys.h"
#include "tests/closedport.h"
#include "tests/e2e/loopback.h"
#include "tests/util/debugcapture.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbfiles.h"

namespace e2e {
namespace {

const char kServicePassword[] = "service-pw";

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Key {
    std::string file;  // private key
    std::string text;  // as the server holds it
};

class SshKeysE2eTest : public LoopbackTest {
protected:
    void SetUp() override
    {
        LoopbackTest::SetUp();
        if (HasFatalFailure())
            return;
        tmp = loopback.Path("client/tmp");
        ASSERT_TRUE(server.Start(tmp + "/standin"));
        server.Admin({"user", "add", "korvo-user"}, std::string(kServicePassword) + "\n");
        server.Admin({"user", "add", "alice"}, "alice-pw\n");
        server.Admin({"depot", "add", "depot", "--type", "graph"});
        server.Admin({"graph-perm", "add", "admin", "user", "korvo-user", "//..."});
        server.Admin({"graph-perm", "add", "create-repo", "user", "alice", "//depot/..."});
        // The users are the keys' comments: names the stand-in would refuse.
        server.Fault("pubkeys-user-from-comment", "1");

        const std::string var = loopback.Fact("VAR");
        RunResult execPath = RunProgram({"git", "--exec-path"}, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_EQ(0, execPath.status) << execPath.output;
        settings.gitExecPath = execPath.output.substr(0, execPath.output.find('\n'));
        settings.envPath = loopback.Fact("SERVICE_PATH");

        KorvoConfig korvo(loopback);
        korvo.v9Port = server.port;
        korvo.gitExecPath = settings.gitExecPath;
        korvo.serverId = "";
        korvo.minDiskSpace = "";  // korvo's own floor
        settings.korvoConfig = korvo.Write();

        // The service account's ticket, as an administrator would get it.
        v9test::Settings service;
        service.port = server.port;
        service.user = service.v9user = "korvo-user";
        service.tickets = var + "/tickets";
        service.trust = var + "/trust";
        {
            DebugCapture quiet;
            v9test::Raw login(&service);
            login.Run("login", {}, "", kServicePassword);
            ASSERT_FALSE(login.HasError()) << login.ErrorText();
        }
        std::string why;
        ASSERT_TRUE(loopback.GiveToAccount(var, &why)) << why;
        ASSERT_TRUE(loopback.GiveToAccount(settings.korvoConfig, &why)) << why;
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "stand-in log:\n" << ReadFile(server.root + "/log");
        LoopbackTest::TearDown();
    }

    Vars PlainEnv() const
    {
        Vars env = {{"PATH", "/usr/bin:/bin"}};
        AddSanitizerOptions(&env);
        return env;
    }
    // A new key pair of alice's on the server; its comment is the user the
    // stand-in names (\xHH escapes decoded), none without a comment.
    Key AddKey(const std::string &scope, const std::string &comment)
    {
        Key key;
        key.file = tmp + "/key-" + scope;
        RunResult made =
            RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "x", "-f", key.file},
                       PlainEnv());
        EXPECT_EQ(0, made.status) << made.output;
        std::istringstream pub(ReadFile(key.file + ".pub"));
        std::string type, data;
        pub >> type >> data;
        key.text = type + " " + data + (comment.empty() ? "" : " " + comment);
        server.Admin({"key", "add", "alice", scope}, key.text + "\n");
        return key;
    }

    // The key once more, under another scope, for the user named comment.
    void ShareKey(const Key &key, const std::string &scope, const std::string &comment)
    {
        std::istringstream text(key.text);
        std::string type, data;
        text >> type >> data;
        server.Admin({"key", "add", "alice", scope}, type + " " + data + " " + comment + "\n");
    }

    // korvo as the service account, as an administrator runs it.
    RunResult Korvo(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"setpriv", "--reuid=" + loopback.Account(),
                                         "--regid=" + loopback.Account(), "--init-groups",
                                         loopback.Fact("BIN") + "/korvo"};
        argv.insert(argv.end(), args.begin(), args.end());
        Vars env = PlainEnv();
        env["KORVO_CONFIG"] = settings.korvoConfig;
        env["HOME"] = loopback.Fact("VAR");
        return RunProgram(argv, env, loopback.Fact("VAR"));
    }

    // sshd's AuthorizedKeysCommand: get-ssh-key with the configuration
    // file, after the lines of more.
    std::string KeysCommand(const std::string &configFile, const std::string &more = "") const
    {
        std::string body = "KORVO_CONFIG=" + configFile + "; export KORVO_CONFIG\n" + more;
        Vars sanitizer;
        AddSanitizerOptions(&sanitizer);
        for (const auto &var : sanitizer)
            body += "export " + var.first + "='" + var.second + "'\n";
        return body + "exec " + loopback.Fact("BIN") + "/korvo get-ssh-key \"$1\" \"$2\"";
    }

    void Start(const std::optional<std::string> &keysCommand)
    {
        LoopbackOptions options;
        options.cgi = "/bin/true";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        options.keysCommand = keysCommand;
        std::string why;
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
    }

    // Git as a client of our sshd, logging in with the key.
    RunResult Git(const Key &key, const std::vector<std::string> &args,
                  const std::string &cwd = "") const
    {
        std::string ssh = loopback.ClientEnv()["GIT_SSH_COMMAND"];
        const std::string own = "-i " + loopback.Path("client/id_ed25519");
        const size_t at = ssh.find(own);
        EXPECT_NE(std::string::npos, at) << ssh;
        if (at != std::string::npos)
            ssh.replace(at, own.size(), "-i " + key.file);
        return loopback.Git(args, cwd, {{"GIT_SSH_COMMAND", ssh}});
    }
    std::string Url() const { return loopback.Fact("SSH_URL") + "/depot/keys.git"; }
    std::string Head(const std::string &dir) const
    {
        RunResult r = loopback.Git({"rev-parse", "HEAD"}, dir);
        EXPECT_EQ(0, r.status) << r.output;
        return r.output;
    }

    // alice's key pushes a new repository and clones it back.
    void ExpectPushAndClone(const Key &key)
    {
        const std::string work = tmp + "/work", clone = tmp + "/clone";
        ASSERT_EQ(0, loopback.Git({"init", "-q", "-b", "main", work}).status);
        std::ofstream(work + "/README") << "over a key\n";
        ASSERT_EQ(0, loopback.Git({"add", "README"}, work).status);
        ASSERT_EQ(0, loopback.Git({"commit", "-q", "-m", "over a key"}, work).status);
        RunResult pushed = Git(key, {"push", "-q", Url(), "main"}, work);
        ASSERT_EQ(0, pushed.status) << pushed.output;
        RunResult cloned = Git(key, {"clone", "-q", "-b", "main", Url(), clone});
        ASSERT_EQ(0, cloned.status) << cloned.output;
        EXPECT_EQ(Head(work), Head(clone));
    }
    // The name reaches korvo, which asks the server whether that user may
    // read (no such user may).  traced: the name as the server's trace
    // writes it.
    void ExpectLoginAs(const Key &key, const std::string &user, const std::string &traced)
    {
        SCOPED_TRACE(user);
        RunResult r = Git(key, {"ls-remote", Url()});
        EXPECT_EQ(128, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("No read permission")) << r.output;
        const std::string trace = server.Trace();
        EXPECT_NE(std::string::npos,
                  trace.find("check-permission\t-u\t" + traced + "\t-n\t//depot/keys"))
            << trace;
    }
    void ExpectRefused(const Key &key)
    {
        RunResult r = Git(key, {"ls-remote", Url()});
        EXPECT_EQ(128, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Permission denied")) << r.output;
    }

    clienttest::Standin server;
    std::string tmp;
    QB::ForcedCommandSettings settings;
};

// Names with every character the shell or sshd's quoting would take.
const char kOddName[] = "o'brien \"the\" \\admin\\ $HOME; `id` & x";
const char kOddNameText[] = "o'brien \"the\" \\\\admin\\\\ $HOME; `id` & x";
const char kQuoteRun[] = "a\\\"b'\\''c\\";
const char kQuoteRunText[] = "a\\\\\"b'\\\\''c\\\\";

TEST_F(SshKeysE2eTest, SshdTakesTheFileThatSyncWrote)
{
    const Key alice = AddKey("0", "alice");
    const Key odd = AddKey("1", kOddNameText);
    const Key quotes = AddKey("2", kQuoteRunText);
    const Key noUser = AddKey("3", "");
    const Key lineEnd = AddKey("4", "mallory\\x0acommand=\"sh\" ssh-ed25519 AAAA");
    // alice's second key, also added for aaa: it would log alice in as aaa.
    const Key shared = AddKey("5", "alice");
    ShareKey(shared, "6", "aaa");
    ASSERT_FALSE(HasFatalFailure());
    Start(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());

    // Runs at the same time leave one whole file.
    std::vector<RunResult> runs(4);
    std::vector<std::thread> threads;
    for (RunResult &run : runs)
        threads.emplace_back([&run, this] { run = Korvo({"sync-ssh-keys"}); });
    for (std::thread &t : threads)
        t.join();
    const std::string path = loopback.Fact("AUTHORIZED_KEYS");
    for (const RunResult &run : runs) {
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(path + " file was updated successfully", run.output);
    }
    std::string oddLine, quoteLine, why;
    ASSERT_TRUE(QB::AuthorizedKeysLine(settings, odd.text, kOddName, &oddLine, &why)) << why;
    ASSERT_TRUE(QB::AuthorizedKeysLine(settings, quotes.text, kQuoteRun, &quoteLine, &why)) << why;
    std::string aliceLine;
    ASSERT_TRUE(QB::AuthorizedKeysLine(settings, alice.text, "alice", &aliceLine, &why)) << why;
    EXPECT_EQ(aliceLine + "\n" + oddLine + "\n" + quoteLine + "\n\n", ReadFile(path));

    ExpectPushAndClone(alice);
    ExpectLoginAs(odd, kOddName, kOddNameText);
    ExpectLoginAs(quotes, kQuoteRun, kQuoteRunText);
    ExpectRefused(noUser);
    ExpectRefused(lineEnd);
    ExpectRefused(shared);
}

TEST_F(SshKeysE2eTest, SshdAsksGetSshKey)
{
    const Key alice = AddKey("0", "alice");
    const Key odd = AddKey("1", kOddNameText);
    const Key noUser = AddKey("2", "");
    const Key shared = AddKey("3", "aaa");
    ShareKey(shared, "4", "alice");
    ASSERT_FALSE(HasFatalFailure());
    Start(KeysCommand(settings.korvoConfig));
    ASSERT_FALSE(HasFatalFailure());

    ExpectPushAndClone(alice);
    ExpectLoginAs(odd, kOddName, kOddNameText);
    ExpectRefused(noUser);
    ExpectRefused(shared);
    EXPECT_FALSE(QB::IsFile(loopback.Fact("AUTHORIZED_KEYS").c_str()));
}

// With the depot down every lookup fails: the user sees what a key of
// nobody's gets (sshd keeps the command's words to itself), and korvo's
// log names the lookup by the key's type and fingerprint, never the key.
TEST_F(SshKeysE2eTest, AFailedLookupNamesTheKeyInTheLog)
{
    const Key alice = AddKey("0", "alice");
    ASSERT_FALSE(HasFatalFailure());
    testport::ClosedPort down;
    ASSERT_NE(0, down.Number());
    const std::string var = loopback.Fact("VAR");
    KorvoConfig korvo(loopback);
    korvo.file = var + "/down.json";
    korvo.v9Port = "tcp:" + down.Address();
    korvo.gitExecPath = settings.gitExecPath;
    korvo.serverId = "";
    korvo.minDiskSpace = "";
    korvo.Write();
    const std::string log = var + "/lookup.log";
    Start(KeysCommand(korvo.file, "KORVO_LOG_FILE=" + log + "; export KORVO_LOG_FILE\n"));
    ASSERT_FALSE(HasFatalFailure());

    RunResult r = Git(alice, {"ls-remote", Url()});
    EXPECT_EQ(128, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Permission denied (publickey")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("V9ConnectionFailed")) << r.output;

    RunResult listed = RunProgram({"ssh-keygen", "-lf", alice.file + ".pub"}, PlainEnv());
    ASSERT_EQ(0, listed.status) << listed.output;
    std::istringstream words(listed.output);
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    ASSERT_EQ(0u, fingerprint.rfind("SHA256:", 0)) << listed.output;
    const std::string logged = ReadFile(log);
    EXPECT_NE(std::string::npos,
              logged.find("SSH key lookup of ssh-ed25519 key " + fingerprint +
                          ": korvo caught exception: "))
        << logged;
    EXPECT_NE(std::string::npos, logged.find("V9ConnectionFailed")) << logged;
    std::istringstream text(alice.text);
    std::string type, data;
    text >> type >> data;
    EXPECT_EQ(std::string::npos, logged.find(data)) << logged;
}

}  // namespace
}  // namespace e2e
