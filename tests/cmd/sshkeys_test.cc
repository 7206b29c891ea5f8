// The SSH key commands: the authorized-keys line and what sshd and the shell
// make of it, the keys left out, and the file that sync-ssh-keys writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "cmd/qbauthorizedkeys.h"
#include "cmd/qbcmdgetsshkey.h"
#include "cmd/qbcmdsyncsshkeys.h"
#include "korvo/qbenv.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "standin/store.h"
#include "support/strbuf.h"
#include "tests/cmd/cmdrun.h"
#include "tests/client/clienttest.h"
#include "tests/util/debugcapture.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

namespace {

using clienttest::ReadFile;
using clienttest::WriteFile;
using v9test::Has;

const char kKeyA[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAlice00001 alice@laptop";
const char kKeyB[] = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQKeyOfBob00002";
const char kKeyC[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfCarol0003 carol";

// sshd's reading of the quoted command option: only \" is an escape.
// Empty when the line does not start with the option or leaves it open.
std::string SshdCommand(const std::string &line, std::string *rest)
{
    const std::string start = "command=\"";
    if (line.compare(0, start.size(), start) != 0)
        return "";
    std::string out;
    size_t i = start.size();
    for (; i < line.size() && line[i] != '"'; i++) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"')
            i++;
        out += line[i];
    }
    if (i == line.size())
        return "";
    *rest = line.substr(i + 1);
    return out;
}

// Runs the command as sshd does, through the shell, with a korvo of the
// test's in its PATH that prints its arguments and environment.
std::vector<std::string> RunForcedCommand(const std::string &command)
{
    RunArgv args;
    args.AddArg("/bin/sh");
    args.AddArg("-c");
    args.AddArg(command.c_str());
    StrBuf in, out;
    Error e;
    RunCommandIo child;
    const int status = child.Run(args, in, &out, &e);
    EXPECT_EQ(0, status) << std::string(out.Text(), out.Length());
    std::vector<std::string> words;
    std::string text(out.Text(), out.Length()), word;
    for (char c : text) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

class ForcedCommandTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/korvo-forced-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // Settings with blanks and quotes still reach korvo as they are.
        settings.korvoConfig = dir + "/etc dir/it's \"korvo\".json";
        settings.gitExecPath = "/usr/lib/git core";
        settings.envPath = dir + "/bin $dir'";
        ASSERT_TRUE(QB::MakeDirectory(settings.envPath, 0700, true));
        const std::string fake = settings.envPath + "/korvo";
        WriteFile(fake, "#!/bin/sh\nprintf '%s\\0' \"$@\" \"$KORVO_CONFIG\" \"$GIT_EXEC_PATH\" "
                        "\"$PATH\"\n");
        ASSERT_EQ(0, chmod(fake.c_str(), 0700));
    }
    void TearDown() override { QB::RemoveDir(dir, true, true); }

    std::string dir;
    QB::ForcedCommandSettings settings;
    DebugCapture quiet;  // the clean-up's log lines
};

TEST_F(ForcedCommandTest, TheLineBindsTheKeyToKorvoForItsUser)
{
    QB::ForcedCommandSettings plain = {"/etc/korvo.json", "/usr/lib/git-core", "/usr/bin:/bin"};
    std::string line, why;
    ASSERT_TRUE(QB::AuthorizedKeysLine(plain, kKeyA, "alice", &line, &why)) << why;
    EXPECT_EQ("command=\"export KORVO_CONFIG='/etc/korvo.json'; export "
              "GIT_EXEC_PATH='/usr/lib/git-core'; export PATH='/usr/bin:/bin'; exec korvo "
              "--user='alice'\",restrict,no-pty,no-port-forwarding,no-X11-forwarding,"
              "no-agent-forwarding,no-user-rc " +
                  std::string(kKeyA),
              line);
    // Inside single quotes a backslash stands for itself: it is not doubled.
    ASSERT_TRUE(QB::AuthorizedKeysLine(plain, kKeyA, "a\\b\"c", &line, &why)) << why;
    EXPECT_TRUE(Has(line, "--user='a\\b\\\"c'\",restrict,")) << line;
}

// Whatever the name holds, sshd's quoting and the shell hand korvo exactly
// one argument, --user= and the name, and the settings unchanged.
TEST_F(ForcedCommandTest, HostileNamesReachKorvoUnchanged)
{
    const std::string names[] = {
        "alice", "o'brien", "say \"hi\"", "back\\slash", "trailing\\", "\\\"", "\\\\\"\"", "\"",
        "$HOME", "$(touch pwned)", "`id`", "a;b && c | d", " two  blanks ", "-n", "'", "''",
        "*", "tab\there", "J\xc3\xbcrgen", "%s%n", "a,b=c", "x\\'y", "!!", "#hash", "~root",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string line, why, rest;
        ASSERT_TRUE(QB::AuthorizedKeysLine(settings, kKeyB, name, &line, &why)) << why;
        EXPECT_EQ(std::string::npos, line.find('\n'));
        const std::string command = SshdCommand(line, &rest);
        ASSERT_FALSE(command.empty()) << line;
        EXPECT_EQ("," + std::string(QB::kAuthorizedKeyOptions) + " " + kKeyB, rest);
        const std::vector<std::string> got = RunForcedCommand(command);
        EXPECT_EQ((std::vector<std::string>{"--user=" + name, settings.korvoConfig,
                                            settings.gitExecPath, settings.envPath}),
                  got);
    }
    EXPECT_FALSE(QB::IsFile("pwned"));
}

TEST(AuthorizedKeys, KeysThatGiveNoLineAreLeftOut)
{
    const QB::ForcedCommandSettings settings = {"/etc/korvo.json", "", "/usr/bin:/bin"};
    const struct {
        std::string key;
        std::string user;
        const char *reason;  // empty: usable
    } cases[] = {
        {kKeyA, "alice", ""},
        {"ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAlice00001", "alice", ""},
        {"sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t= a \"b\" 'c'",
         "alice", ""},
        {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQ==", "alice", ""},
        {kKeyA, "", "no user is bound to the key"},
        {kKeyA, "ann\nssh-ed25519 AAAA", "line end or NUL"},
        {kKeyA, "ann\r", "line end or NUL"},
        {kKeyA, std::string("ann\0x", 5), "line end or NUL"},
        {"", "alice", "empty"},
        {std::string(kKeyA) + "\nssh-rsa AAAAB3NzaC1yc2E", "alice", "control character"},
        {std::string(kKeyA) + "\r", "alice", "control character"},
        {std::string("ssh-ed25519 AAAA\0", 17), "alice", "control character"},
        {"command=\"sh\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "alice", "not followed by key data"},
        {"no-pty,restrict ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "alice", "not followed by key data"},
        {" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "alice", "does not start with a key type"},
        {"ssh-ed25519", "alice", "not followed by key data"},
        {"ssh-ed25519 ", "alice", "not base64"},
        {"ssh-ed25519 AAAA$x", "alice", "not base64"},
        {"ssh-ed25519 AAAA===", "alice", "not base64"},
        {"ssh-ed25519 AAAA,command=x", "alice", "not base64"},
    };
    QB::SshKeysList list;
    std::vector<std::string> usable;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key + " / " + c.user);
        const std::string why = QB::UnusableKeyReason(c.key, c.user);
        if (!*c.reason) {
            EXPECT_EQ("", why);
            std::string line, lineWhy;
            ASSERT_TRUE(QB::AuthorizedKeysLine(settings, c.key, c.user, &line, &lineWhy));
            usable.push_back(line);
        } else {
            EXPECT_TRUE(Has(why, c.reason)) << why;
        }
        list.emplace_back(c.key, c.user);
    }
    DebugCapture log;
    EXPECT_EQ(usable, QB::AuthorizedKeysLines(settings, list));
    // Each pair left out has its line, which no name can break into two.
    const std::string lines = log.Take();
    EXPECT_TRUE(Has(lines, "skipping the SSH key '" + std::string(kKeyA) +
                               "' of user 'ann%0assh-ed25519 AAAA': the user name holds")) << lines;
    EXPECT_TRUE(Has(lines, "of user 'ann%00x'")) << lines;
    size_t count = 0;
    for (char c : lines)
        count += c == '\n';
    EXPECT_EQ(sizeof cases / sizeof cases[0] - usable.size(), count) << lines;
}

// sshd takes the first line of a key: a key that two users hold would log
// one in as the other, so it serves neither.
TEST(AuthorizedKeys, AKeyOfMoreThanOneUserServesNoOne)
{
    const QB::ForcedCommandSettings settings = {"/etc/korvo.json", "", "/usr/bin:/bin"};
    const std::string aliceKey = kKeyA;
    const std::string sameKeyOtherComment =
        "ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAlice00001 aaa@evil";
    const QB::SshKeysList list = {
        {sameKeyOtherComment, "aaa"}, {kKeyB, "bob"},   {aliceKey, "alice"},
        {aliceKey, "alice"},          {kKeyC, "carol"}, {kKeyA, "mallory"},
        {kKeyC, "carol"},             {kKeyB, ""},  // no user: no holder
    };
    std::string bob, carol, why;
    ASSERT_TRUE(QB::AuthorizedKeysLine(settings, kKeyB, "bob", &bob, &why));
    ASSERT_TRUE(QB::AuthorizedKeysLine(settings, kKeyC, "carol", &carol, &why));
    DebugCapture log;
    // One user holding a key twice keeps it.
    EXPECT_EQ((std::vector<std::string>{bob, carol, carol}), QB::AuthorizedKeysLines(settings, list));
    const std::string lines = log.Take();
    EXPECT_TRUE(Has(lines, "skipping the SSH key 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAlice00001'"
                           ": it is held by more than one user: 'aaa', 'alice', 'mallory'\n"))
        << lines;
    EXPECT_FALSE(Has(lines, "of user 'alice'")) << lines;
}

TEST(AuthorizedKeys, SettingsThatNoLineCanHoldAreRefused)
{
    QB::Config config;
    config.gitExecPath = "/usr/lib/git-core";
    config.envPath = "/usr/bin\n/bin";
    EXPECT_THROW(QB::ForcedCommandSettings::FromConfig(config), QB::QbGeneralException);
}

// The commands against the stand-in, run in this process.
class SshKeysTest : public v9test::ServerTest {
protected:
    void SetUp() override
    {
        v9test::ServerTest::SetUp();
        if (HasFatalFailure())
            return;
        ServiceConfig(config);
        config.gitExecPath = "/usr/lib/git-core";
        config.envPath = "/usr/bin:/bin";
        config.authKeysFile = base + "/ssh/authorized_keys";
        path = config.authKeysFile;
        setenv("KORVO_CONFIG", "/etc/korvo/korvo.json", 1);
        lineSettings = QB::ForcedCommandSettings::FromConfig(config);
    }

    void AddKey(const std::string &user, const std::string &scope, const std::string &key)
    {
        Admin({"key", "add", user, scope}, key + "\n");
    }

    std::string Line(const std::string &key, const std::string &user)
    {
        std::string line, why;
        EXPECT_TRUE(QB::AuthorizedKeysLine(lineSettings, key, user, &line, &why)) << why;
        return line;
    }

    // Runs a command of the request env; its status and standard output.
    template <class Command>
    int Run(const QB::Env &env, std::string *out)
    {
        Command cmd(config, env);
        return cmdtest::RunCaptured(cmd, out);
    }
    int Sync(std::string *out)
    {
        QB::Env env(1);
        env.mCommand = "sync-ssh-keys";
        return Run<QB::CmdSyncSshKeys>(env, out);
    }
    int Get(const std::string &type, const std::string &key, std::string *out)
    {
        QB::Env env(1);
        env.mCommand = "get-ssh-key";
        env.mArgs = {type, key};
        return Run<QB::CmdGetSshKey>(env, out);
    }

    int Mode(const std::string &file)
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    std::vector<std::string> Entries(const std::string &dir)
    {
        std::vector<std::string> names;
        for (const QB::DirEntry &e : QB::ListDir(dir, "", 0))
            if (e.name != "." && e.name != "..")
                names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    QB::Config config;
    QB::ForcedCommandSettings lineSettings;
    std::string path;
    DebugCapture log;
};

TEST_F(SshKeysTest, SyncWritesOneLinePerUsableKey)
{
    const std::string erinKey =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfErin00006 it's \"me\" \\\\ $HOME; x";
    AddKey("alice", "laptop", kKeyA);
    AddKey("bob", "desk", kKeyB);
    AddKey("dave", "y", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfDave00005 o'b\\x0a");
    AddKey("erin", "z", erinKey);
    // Users as a server may hold them: the comment names the user.
    Admin({"fault", "set", "pubkeys-user-from-comment", "1"});
    // An existing file of another mode is replaced, and ends 0400.
    ASSERT_TRUE(QB::MakeDirectory(base + "/ssh", 0750, false));
    WriteFile(path, "old\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0644));

    std::string out;
    ASSERT_EQ(0, Sync(&out));
    EXPECT_EQ(path + " file was updated successfully\n", out);
    EXPECT_EQ(Line(kKeyA, "alice@laptop") + "\n" + Line(erinKey, "it's \"me\" \\ $HOME; x") +
                  "\n\n",
              ReadFile(path));
    EXPECT_EQ(0400, Mode(path));
    EXPECT_EQ(0750, Mode(base + "/ssh"));  // an existing directory keeps its mode
    EXPECT_EQ((std::vector<std::string>{"authorized_keys", "authorized_keys.lock"}),
              Entries(base + "/ssh"));
    const std::string lines = log.Take();
    EXPECT_TRUE(Has(lines, "skipping the SSH key '" + std::string(kKeyB) +
                               "' of user '': no user is bound to the key"))
        << lines;
    EXPECT_TRUE(Has(lines, "of user 'o'b%0a': the user name holds")) << lines;
}

// No usable key: the file goes, and a missing directory is made 0700 only
// when there is something to write.
TEST_F(SshKeysTest, SyncWithoutKeysRemovesTheFile)
{
    std::string out;
    EXPECT_EQ(0, Sync(&out));
    EXPECT_EQ("No SSH keys found.\n", out);
    EXPECT_FALSE(QB::IsDir((base + "/ssh").c_str()));

    config.authKeysFile = path = base + "/a/b/authorized_keys";
    AddKey("alice", "laptop", kKeyA);
    ASSERT_EQ(0, Sync(&out));
    EXPECT_EQ(0700, Mode(base + "/a/b"));
    EXPECT_EQ(Line(kKeyA, "alice") + "\n\n", ReadFile(path));

    // Keys that give no line count as none.
    Admin({"key", "delete", "alice", "laptop"});
    AddKey("bob", "desk", kKeyB);
    Admin({"fault", "set", "pubkeys-user-from-comment", "1"});
    EXPECT_EQ(0, Sync(&out));
    EXPECT_EQ("No SSH keys found.\nExisting " + path + " file was deleted.\n", out);
    EXPECT_FALSE(QB::IsFile(path.c_str()));
}

// A failed step ends with its errno, says nothing on standard output and
// leaves the old file and no temporary file behind.
TEST_F(SshKeysTest, FailedWritesLeaveTheOldFile)
{
    AddKey("alice", "laptop", kKeyA);
    ASSERT_TRUE(QB::MakeDirectory(base + "/ssh", 0700, false));

    // The file's place is taken by a directory: the rename fails.
    ASSERT_TRUE(QB::MakeDirectory(path, 0700, false));
    WriteFile(path + "/keep", "x");
    std::string out;
    EXPECT_EQ(EISDIR, Sync(&out));
    EXPECT_EQ("", out);
    EXPECT_EQ("x", ReadFile(path + "/keep"));
    EXPECT_EQ((std::vector<std::string>{"authorized_keys", "authorized_keys.lock"}),
              Entries(base + "/ssh"));
    EXPECT_TRUE(Has(log.Take(), "failed to move '" + base + "/ssh/authorized_keys.")) << out;
    QB::RemoveDir(path, true, true);

    // A write that cannot complete (the file size limit): in a child, which
    // takes the limit with it.
    WriteFile(path, "old\n");
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string childOut;
        _exit(Sync(&childOut) & 0xff);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(EFBIG, WEXITSTATUS(status));
    EXPECT_EQ("old\n", ReadFile(path));
    EXPECT_EQ((std::vector<std::string>{"authorized_keys", "authorized_keys.lock"}),
              Entries(base + "/ssh"));

    // A directory that cannot be made: a file stands in the way.
    config.authKeysFile = base + "/ssh/authorized_keys/sub/keys";
    EXPECT_EQ(ENOTDIR, Sync(&out));
    EXPECT_EQ("", out);
    EXPECT_EQ("old\n", ReadFile(path));

    // No server to ask: the exception leaves the file as it was.
    v9test::ClosedPort closed;
    config.authKeysFile = path;
    config.v9Port = closed.port;
    EXPECT_THROW(Sync(&out), QB::QbV9Exception);
    EXPECT_EQ("old\n", ReadFile(path));
}

TEST_F(SshKeysTest, GetSshKeyPrintsTheFirstUsableLine)
{
    AddKey("bob", "desk", kKeyC);
    AddKey("bob", "laptop", kKeyC);
    AddKey("alice", "laptop", kKeyA);
    std::string out;
    EXPECT_EQ(0, Get("ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfCarol0003", &out));
    EXPECT_EQ(Line(kKeyC, "bob") + "\n", out);
    // Held by a second user, it answers for neither.
    AddKey("carol", "x", kKeyC);
    EXPECT_EQ(0, Get("ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfCarol0003", &out));
    EXPECT_EQ("", out);
    EXPECT_TRUE(Has(log.Take(), "held by more than one user: 'bob', 'carol'"));
    EXPECT_EQ(0, Get("ssh-rsa", "AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfCarol0003", &out));
    EXPECT_EQ("", out);
    // A key of no user gives no line.
    Admin({"fault", "set", "pubkeys-user-from-comment", "1"});
    AddKey("alice", "rsa", kKeyB);
    EXPECT_EQ(0, Get("ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABAAABgQKeyOfBob00002", &out));
    EXPECT_EQ("", out);
    EXPECT_TRUE(Has(Trace(), "pubkeys\t-t\tssh-rsa\t-k\tAAAAB3NzaC1yc2EAAAADAQABAAABgQKeyOfBob00002"))
        << Trace();
}

// A lookup's failure lines name it by the key's type and fingerprint, as
// ssh-keygen -l shows it, never by the key.
TEST(SshKeyLookup, NamedByTypeAndFingerprint)
{
    // ssh-keygen -lf of "ssh-ed25519 AAAAC3...BVqR" says
    // "256 SHA256:QXj0Z74WKob8scAECC6uV9arzAfIw0l+WSvH3SJlVYQ".
    EXPECT_EQ("SSH key lookup of ssh-ed25519 key SHA256:QXj0Z74WKob8scAECC6uV9arzAfIw0l+WSvH3SJlVYQ",
              QB::SshKeyLookupName(
                  "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIDOiSCxG7XKO8u090LkbXWB67+7q/azWbMjBA10uBVqR"));
    EXPECT_EQ("SSH key lookup of ssh-rsa key that is no base64",
              QB::SshKeyLookupName("ssh-rsa", "not*base64"));
    EXPECT_EQ("SSH key lookup of " + std::string(64, 't') + "... key that is no base64",
              QB::SshKeyLookupName(std::string(100, 't'), ""));
}

TEST_F(SshKeysTest, AFailedLookupIsNamedInItsLines)
{
    const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIDOiSCxG7XKO8u090LkbXWB67+7q/azWbMjBA10uBVqR";
    v9test::ClosedPort closed;
    config.v9Port = closed.port;
    std::string out;
    try {
        Get("ssh-ed25519", key, &out);
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbV9Exception &e) {
        EXPECT_EQ(QB::V9ConnectionFailed, e.Code());
    }
    EXPECT_EQ(QB::SshKeyLookupName("ssh-ed25519", key), QB::LoggedRequest());
    EXPECT_EQ(std::string::npos, QB::LoggedRequest().find(key.substr(20)));
    // The next request is named as its own.
    QB::SetLoggedRequest("", "");
    EXPECT_EQ("request from the command line", QB::LoggedRequest());
}

// Runs at the same time each write a whole file of their own (each run's
// KORVO_CONFIG differs, so do their files), and a reader at any moment
// finds one of them.
TEST_F(SshKeysTest, ConcurrentSyncsLeaveAWholeFile)
{
    QB::SshKeysList keys;
    {
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(server.root, &why)) << why;
        standin::Store::Transaction tx(store);
        for (int i = 0; i < 200; i++) {
            char scope[16];
            snprintf(scope, sizeof scope, "k%03d", i);
            const std::string key = std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey") +
                                    (scope + 1) + "0000 " + scope;
            ASSERT_TRUE(store.SetKey("alice", scope, key, &why)) << why;
            keys.emplace_back(key, "alice");
        }
        ASSERT_TRUE(tx.Commit());
    }
    const int runs = 6;
    std::vector<std::string> expected;
    std::vector<pid_t> children;
    fflush(stdout);
    for (int i = 0; i < runs; i++) {
        const std::string file = base + "/korvo" + std::to_string(i) + ".json";
        WriteFile(file, "{\"korvo\": {\"log\": {\"levels\": [\"0\"]}, \"reposDir\": \"" + base +
                            "\", \"v9User\": \"" + config.v9User + "\", \"v9Port\": \"" +
                            config.v9Port + "\", \"v9TicketsFile\": \"" + config.v9TicketsFile +
                            "\", \"v9TrustFile\": \"" + config.v9TrustFile +
                            "\", \"authKeysFile\": \"" + path + "\", \"gitExecPath\": \"" +
                            config.gitExecPath + "\", \"envPath\": \"" + config.envPath +
                            "\", \"authGroup\": \"\", \"serverId\": \"\"}, \"v9qb\": {\"log\": "
                            "{\"levels\": [\"0\"]}}}");
        QB::ForcedCommandSettings own = lineSettings;
        own.korvoConfig = file;
        std::string text;
        for (const std::string &line : QB::AuthorizedKeysLines(own, keys))
            text += line + "\n";
        expected.push_back(text + "\n");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("KORVO_CONFIG", file.c_str(), 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(KORVO_BINARY_DIR "/korvo", "korvo", "sync-ssh-keys", static_cast<char *>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
    }
    auto whole = [&](const std::string &text) {
        return std::find(expected.begin(), expected.end(), text) != expected.end();
    };
    size_t left = children.size();
    while (left > 0) {
        if (QB::IsFile(path.c_str())) {
            const std::string text = ReadFile(path);
            ASSERT_TRUE(whole(text)) << text.size() << " bytes:\n" << text.substr(0, 300);
        }
        for (pid_t &pid : children) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                pid = 0;
                left--;
            }
        }
    }
    EXPECT_TRUE(whole(ReadFile(path)));
    EXPECT_EQ(0400, Mode(path));
    EXPECT_EQ((std::vector<std::string>{"authorized_keys", "authorized_keys.lock"}),
              Entries(base + "/ssh"));
}

}  // namespace
