#include "korvo/qbenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/korvo/korvolevel.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

namespace {

// Runs each test with none of the captured variables set, restoring the
// process environment afterwards.
class EnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string &name : QB::CapturedVariableNames())
            Unset(name);
    }
    void TearDown() override {
        for (const auto &saved : mSaved) {
            if (saved.second)
                setenv(saved.first.c_str(), saved.second->c_str(), 1);
            else
                unsetenv(saved.first.c_str());
        }
        SetKorvoLevel(0);
    }
    void Remember(const std::string &name) {
        if (mSaved.count(name))
            return;
        const char *v = getenv(name.c_str());
        mSaved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    void Set(const std::string &name, const std::string &value) {
        Remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string &name) {
        Remember(name);
        unsetenv(name.c_str());
    }

    static QB::Env Parse(std::vector<std::string> args) {
        args.insert(args.begin(), "korvo");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return QB::Env::Parse(static_cast<int>(args.size()), argv.data());
    }

    // The failure of a request that must be refused: "" when it parsed.
    static std::string ParseError(const std::vector<std::string> &args, std::string *name = nullptr) {
        try {
            Parse(args);
        } catch (const QB::QbRuntimeException &e) {
            if (name)
                *name = e.Name() + " " + e.CodeName();
            return e.what();
        }
        return "";
    }

    std::map<std::string, std::optional<std::string>> mSaved;
};

TEST_F(EnvTest, CapturesOnlyTheListedVariablesAndTellsEmptyFromUnset) {
    Set("HTTP_HOST", "example.test");
    Set("QUERY_STRING", "");
    Set("KORVO_NOT_CAPTURED", "x");
    QB::Env env = Parse({"-t"});

    bool found = false;
    EXPECT_EQ(env.Lookup("HTTP_HOST", &found), "example.test");
    EXPECT_TRUE(found);
    EXPECT_EQ(env.Lookup("QUERY_STRING", &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(env.Lookup("PATH_INFO", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(env.Lookup("KORVO_NOT_CAPTURED", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(env.Lookup("HTTP_HOST"), "example.test");  // found is optional

    // A snapshot: later changes of the process environment do not show.
    Set("HTTP_HOST", "other.test");
    EXPECT_EQ(env.Lookup("HTTP_HOST"), "example.test");
    EXPECT_EQ(QB::CapturedVariableNames().size(), 44u);
}

TEST_F(EnvTest, RequestMethodDecidesTheTransportEvenWhenEmpty) {
    EXPECT_EQ(Parse({"-t"}).mIsCommandLine, 1);
    Set("REQUEST_METHOD", "");
    Set("REPO_NAME", "depot/repo");
    // A Git hook run by a push over HTTP inherits the CGI variables, but
    // its output goes to the pushing client as text: it is no CGI request.
    for (const char *option : {"--pre-receive", "--post-receive"}) {
        QB::Env hook = Parse({option});
        EXPECT_EQ(hook.mIsCommandLine, 1) << option;
        EXPECT_EQ(hook.mRepoName, "depot/repo.git") << option;
    }
    // The same words from a client's query stay the client's.
    Set("QUERY_STRING", "--pre-receive");
    std::string kind;
    ParseError({"--pre-receive"}, &kind);
    EXPECT_EQ(kind.substr(0, 15), "QbHttpException");
}

TEST_F(EnvTest, DumpShowsWhetherThereIsAPasswordButNeverIt) {
    QB::Env env = Parse({"-u", "bob", "sync-repo", "//depot/repo", "x"});
    std::ostringstream plain;
    env.Dump(plain);
    EXPECT_EQ(plain.str(),
              "    username='bob'\n"
              "    password='<empty>'\n"
              "    command='sync-repo'\n"
              "    repo='depot/repo.git'\n");

    env.mPassword = "s3cret";
    std::ostringstream withPassword;
    env.Dump(withPassword);
    EXPECT_NE(withPassword.str().find("    password='******'\n"), std::string::npos);
    EXPECT_EQ(withPassword.str().find("s3cret"), std::string::npos);
}

TEST_F(EnvTest, DetailedDumpMasksCredentials) {
    Set("HTTP_AUTHORIZATION", "Basic Ym9iOnMzY3JldA==");
    Set("HTTP_COOKIE", "session=abc");
    Set("HTTP_X_GITLAB_TOKEN", "tok");
    Set("HTTP_X_HUB_SIGNATURE", "sha1=0123456789abcdef");
    Set("HTTP_X_HUB_SIGNATURE_256", "sha256=fedcba9876543210");
    Set("REQUEST_URI", "https://bob:pw@host.test/x");
    Set("HTTP_HOST", "host.test");
    QB::Env env = Parse({"--mirrorhooks", "add", "//depot/repo", "https://ci:tokpw@gitlab.test/g/r"});

    SetKorvoLevel(4);
    std::ostringstream brief;
    env.Dump(brief);
    EXPECT_EQ(brief.str().find("ENV VARS"), std::string::npos);

    SetKorvoLevel(5);
    std::ostringstream full;
    env.Dump(full);
    const std::string text = full.str();
    EXPECT_NE(text.find("    ENV VARS\n"), std::string::npos);
    EXPECT_NE(text.find("      - HTTP_AUTHORIZATION='******'\n"), std::string::npos);
    EXPECT_NE(text.find("      - HTTP_COOKIE='******'\n"), std::string::npos);
    EXPECT_NE(text.find("      - HTTP_X_GITLAB_TOKEN='******'\n"), std::string::npos);
    EXPECT_NE(text.find("      - HTTP_X_HUB_SIGNATURE='******'\n"), std::string::npos);
    EXPECT_NE(text.find("      - HTTP_X_HUB_SIGNATURE_256='******'\n"), std::string::npos);
    EXPECT_NE(text.find("      - HTTP_HOST='host.test'\n"), std::string::npos);
    EXPECT_NE(text.find("    COMMAND LINE VARS\n      - 'https://******@gitlab.test/g/r'\n"),
              std::string::npos);
    for (const char *secret :
         {"Ym9iOnMzY3JldA", "abc", "tok'", "tokpw", "bob:pw", "0123456789", "fedcba98"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Variables come in name order.
    EXPECT_LT(text.find("HTTP_AUTHORIZATION"), text.find("HTTP_COOKIE"));
    EXPECT_LT(text.find("HTTP_HOST"), text.find("REQUEST_URI"));
}

TEST_F(EnvTest, LookupTraceMasksCredentials) {
    Set("HTTP_AUTHORIZATION", "Basic Ym9iOnMzY3JldA==");
    Set("REQUEST_URI", "https://bob:pw@host.test/x");
    Set("HTTP_X_HUB_SIGNATURE", "sha1=5ea1ed5ea1");
    QB::Env env = Parse({"-t"});
    SetKorvoLevel(6);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(env.Lookup("HTTP_AUTHORIZATION"), "Basic Ym9iOnMzY3JldA==");
    env.Lookup("REQUEST_URI");
    env.Lookup("PATH_INFO");
    EXPECT_EQ(env.Lookup("HTTP_X_HUB_SIGNATURE"), "sha1=5ea1ed5ea1");
    std::string trace = testing::internal::GetCapturedStdout();
    trace += testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Lookup of HTTP_AUTHORIZATION finds ******\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Lookup of PATH_INFO finds nothing.\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Ym9iOnMzY3JldA"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("bob:pw"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Lookup of HTTP_X_HUB_SIGNATURE finds ******\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("5ea1ed5ea1"), std::string::npos) << trace;
}

// The usage asked for (no arguments, -h or --help alone) and the version
// are no failure; the usage printed in place of the work asked (an
// unknown option or mirror verb, a verb without its arguments) is a misuse.
TEST_F(EnvTest, AMisusedRequestsUsageIsStatusTwo) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 0},
        {{"-h"}, 0},
        {{"--help"}, 0},
        {{"-V"}, 0},
        {{"--version"}, 0},
        {{"-h", "extra"}, 2},
        {{"--bogus"}, 2},
        {{"-Z"}, 2},
        {{"-u", "bob"}, 2},
        {{"--pre-receive", "x"}, 2},
        {{"-M", "list"}, 2},
        {{"--mirrorhooks"}, 2},
        {{"--mirrorhooks", "bogus"}, 2},
        {{"--mirrorhooks", "bogus", "d/r"}, 2},
        {{"--mirrorhooks", "add"}, 2},
        {{"--mirrorhooks", "add", "d/r"}, 2},
        {{"--mirrorhooks", "remove"}, 2},
        {{"--mirrorhooks", "fetch"}, 2},
        {{"--mirrorhooks", "fetch", "d/r", "d/s"}, 2},
        {{"--mirrorhooks", "daemon"}, 2},
        {{"--mirrorhooks", "setremote", "x"}, 2},
        {{"--mirrorhooks", "-n"}, 2},
        {{"--mirrorhooks", "list", "x"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QB::Join(c.args, " "));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const QB::Env env = Parse(c.args);
        EXPECT_TRUE(env.HandleVersionOrUsage());
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.status, env.VersionOrUsageStatus());
        if (env.mCommand == "usage") EXPECT_NE(err.find("usage: "), std::string::npos) << err;
    }
}

TEST_F(EnvTest, VersionAndUsageAreAnsweredOnlyWithoutARepository) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Parse({"-V"}).HandleVersionOrUsage());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), QB::VersionString());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(Parse({"-h"}).HandleVersionOrUsage());
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse({"version", "depot/r"}).HandleVersionOrUsage());
    EXPECT_FALSE(Parse({"-t"}).HandleVersionOrUsage());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct ApplyCase {
    std::string command;
    std::string repo;
    QB::StrVec args;
    std::string wantRepo;
    QB::StrVec wantArgs;
    bool keepsLockFields;
};

TEST_F(EnvTest, ApplyRequestFieldsCompletesNamesAndKeepsLockFieldsForLocksOnly) {
    const std::vector<ApplyCase> cases = {
        {"git-upload-pack", "depot/repo", {}, "depot/repo.git", {}, false},
        {"git-upload-pack", "depot/repo.git", {}, "depot/repo.git", {}, false},
        {"git-upload-pack", "@info", {}, "@info", {}, false},
        {"usage", "", {}, "", {}, false},
        {"lfs-locks", "depot/repo.git", {}, "depot/repo.git", {}, true},
        {"lfs-batch", "depot/repo", {}, "depot/repo.git", {}, false},
        {"mirrorhooks-add", "depot/repo", {"https://h.test/r"}, "depot/repo.git",
         {"https://h.test/r.git"}, false},
        {"mirrorhooks-add", "depot/repo", {"https://h.test/r.git"}, "depot/repo.git",
         {"https://h.test/r.git"}, false},
        {"mirrorhooks-add", "depot/repo", {}, "depot/repo.git", {}, false},
    };
    for (const ApplyCase &c : cases) {
        QB::Env env = Parse({"-t"});
        QB::RequestFields fields;
        fields.user = "u";
        fields.password = "p";
        fields.command = c.command;
        fields.repo = c.repo;
        fields.args = c.args;
        fields.lfsOid = "oid";
        fields.lfsLockId = "7";
        fields.lfsDeleteLockId = "8";
        fields.lfsRefSpec = "refs/heads/main";
        fields.lfsDepotFile = "//depot/repo/f";
        fields.lfsLocksVerify = true;
        fields.lfsQueryFault = "Invalid lock path.";
        env.ApplyRequestFields(fields);
        SCOPED_TRACE(c.command + " " + c.repo);
        EXPECT_EQ(env.mRepoName, c.wantRepo);
        EXPECT_EQ(env.mArgs, c.wantArgs);
        EXPECT_EQ(env.mUser, "u");
        EXPECT_EQ(env.mPassword, "p");
        EXPECT_EQ(env.mLfsOid, "oid");
        EXPECT_EQ(env.mLfsLockId, c.keepsLockFields ? "7" : "");
        EXPECT_EQ(env.mLfsDeleteLockId, c.keepsLockFields ? "8" : "");
        EXPECT_EQ(env.mLfsRefSpec, c.keepsLockFields ? "refs/heads/main" : "");
        EXPECT_EQ(env.mLfsDepotFile, c.keepsLockFields ? "//depot/repo/f" : "");
        EXPECT_EQ(env.mLfsLocksVerify, c.keepsLockFields);
        EXPECT_EQ(env.mLfsQueryFault, c.keepsLockFields ? "Invalid lock path." : "");
    }
}

struct ParseCase {
    std::vector<std::string> args;
    std::string command;
    std::string user;
    std::string repo;
    QB::StrVec extra;
    bool dryRun;
};

TEST_F(EnvTest, CommandLineForms) {
    const std::vector<ParseCase> cases = {
        // What the old forced command produced, now typed by an administrator.
        {{"git-upload-pack", "'/depot/repo.git'", "--user=bob"}, "git-upload-pack", "bob",
         "depot/repo.git", {"depot/repo.git"}, false},
        {{"git-receive-pack", "'depot/repo'"}, "git-receive-pack", "", "depot/repo.git",
         {"depot/repo"}, false},
        {{"git-upload-pack", "'@info'"}, "git-upload-pack", "", "@info", {"@info"}, false},
        {{"git-upload-pack", "//depot/repo"}, "git-upload-pack", "", "depot/repo.git",
         {"depot/repo"}, false},
        {{"x", "depot/r", "'"}, "x", "", "depot/r.git", {"depot/r", "'"}, false},
        {{"x", "depot/r", "''"}, "x", "", "depot/r.git", {"depot/r", ""}, false},
        {{"x", "depot/r", "///"}, "x", "", "depot/r.git", {"depot/r", "///"}, false},
        {{"-t"}, "test", "", "", {}, false},
        {{"-V"}, "version", "", "", {}, false},
        {{"--version"}, "version", "", "", {}, false},
        {{"-h"}, "usage", "", "", {}, false},
        {{"--pre-receive", "x"}, "usage", "", "", {}, false},
        {{"-M", "list"}, "usage", "", "", {}, false},
        {{}, "usage", "", "", {}, false},
        {{"--bogus"}, "usage", "", "", {}, false},
        {{"-u", "bob", "-t"}, "test", "bob", "", {}, false},
        {{"-t", "-u", "bob"}, "test", "", "", {}, false},
        {{"sync-repo", "-u", "bob", "//depot/r"}, "sync-repo", "bob", "depot/r.git",
         {"depot/r"}, false},
        {{"sync-repo", "//depot/repo"}, "sync-repo", "", "depot/repo.git", {}, false},
        {{"repack-repo", "//depot/repo.git"}, "repack-repo", "", "depot/repo.git", {}, false},
        {{"sync-repo", "'//depot/a'", "//b"}, "sync-repo", "", "depot/a.git",
         {"depot/a", "b"}, false},
        {{"show-config"}, "show-config", "", "", {}, false},
        {{"sync-ssh-keys"}, "sync-ssh-keys", "", "", {}, false},
        {{"poll-repos"}, "poll-repos", "", "", {}, false},
        {{"poll-repos", "//d/a", "//d/b c"}, "poll-repos", "", "", {"//d/a", "//d/b c"}, false},
        {{"get-ssh-key", "ssh-ed25519", "AAAA"}, "get-ssh-key", "", "", {"ssh-ed25519", "AAAA"},
         false},
        {{"--mirrorhooks", "-n", "setremote", "https://a.test", "https://b.test"},
         "mirrorhooks-setremote", "", "", {"https://a.test", "https://b.test"}, true},
        {{"--mirrorhooks", "setremote", "https://a.test", "https://b.test"},
         "mirrorhooks-setremote", "", "", {"https://a.test", "https://b.test"}, false},
        {{"--mirrorhooks", "add", "//depot/repo", "https://h.test/r.git"}, "mirrorhooks-add", "",
         "depot/repo.git", {"https://h.test/r.git"}, false},
        {{"--mirrorhooks", "-n", "remove", "depot/repo"}, "mirrorhooks-remove", "",
         "depot/repo.git", {}, false},
        {{"--mirrorhooks", "fetch", "//depot/repo.git"}, "mirrorhooks-fetch", "",
         "depot/repo.git", {}, false},
        {{"--mirrorhooks", "daemon", "/depot/x"}, "mirrorhooks-daemon", "", "/depot/x.git", {},
         false},
        {{"--mirrorhooks", "list"}, "mirrorhooks-list", "", "", {}, false},
        {{"--mirrorhooks", "list", "x"}, "usage", "", "", {}, false},
        {{"--mirrorhooks", "-n"}, "usage", "", "", {}, false},
    };
    for (const ParseCase &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        QB::Env env = Parse(c.args);
        EXPECT_EQ(env.mCommand, c.command);
        EXPECT_EQ(env.mUser, c.user);
        EXPECT_EQ(env.mRepoName, c.repo);
        EXPECT_EQ(env.mArgs, c.extra);
        EXPECT_EQ(env.mDryRun, c.dryRun);
        EXPECT_EQ(env.mIsCommandLine, 1);
    }
}

TEST_F(EnvTest, ArgumentsAreNotReordered) {
    std::vector<std::string> args = {"korvo", "sync-repo", "a/b", "-u", "bob"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    char **before = argv.data();
    std::vector<char *> copy = argv;
    QB::Env env = QB::Env::Parse(static_cast<int>(argv.size()), before);
    EXPECT_EQ(env.mUser, "bob");
    EXPECT_EQ(argv, copy);
}

struct ErrorCase {
    std::vector<std::string> args;
    std::string message;  // the start of the message
};

TEST_F(EnvTest, CommandLineErrors) {
    const std::string invalid = "Invalid remote repository name: ";
    const std::vector<ErrorCase> cases = {
        {{"get-ssh-key"}, "Usage: korvo get-ssh-key type key\n"},
        {{"get-ssh-key", "t"}, "Usage: korvo get-ssh-key type key\n"},
        {{"get-ssh-key", "t", "k", "x"}, "Usage: korvo get-ssh-key type key\n"},
        {{"sync-repo", "depot/repo"}, "Repo argument must start with \"//\"."},
        {{"sync-repo", "//"}, "Repo argument must start with \"//\"."},
        {{"repack-repo", "/x"}, "Repo argument must start with \"//\"."},
        {{"sync-repo", "//9x/repo"},
         invalid + "//9x/repo\nPlease specify a name in the format //depot-name/path/to/repo\n"},
        {{"sync-repo", "//depot/../other"}, invalid},
        {{"repack-repo", "//depot/a//b"}, invalid},
        {{"git-upload-pack", "depot/../../etc"}, invalid},
        {{"git-upload-pack", "depot/-x"}, invalid},
        {{"git-upload-pack", "-u"}, "Usage"},  // getopt: -u lacks its argument -> usage
        {{"--mirrorhooks", "add", "depot/..", "https://h.test/r"}, invalid},
        {{"--mirrorhooks", "daemon", "/x"}, invalid},
        {{"--mirrorhooks", "remove", "depot/a\\b"}, invalid},
        // Each name is one sync-repo takes.
        {{"poll-repos", "//d/a", "d/b"},
         invalid + "d/b\nPlease specify a name in the format //depot-name/path/to/repo\n"},
        {{"poll-repos", "@list"}, invalid + "@list\n"},
        {{"poll-repos", "//d/../x"}, invalid + "//d/../x\n"},
        // Control bytes as the log writes them, C1 ones too.
        {{"poll-repos", "//d/a\x01" "b\xc2\x9b" "c\x9b"}, invalid + "//d/a%01b%c2%9bc%9b\n"},
    };
    for (const ErrorCase &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        if (c.message == "Usage") {
            EXPECT_EQ(Parse(c.args).mCommand, "usage");
            continue;
        }
        std::string kind;
        EXPECT_EQ(ParseError(c.args, &kind).substr(0, c.message.size()), c.message);
        EXPECT_EQ(kind, "QbSshException SshBadRequest");
    }
}

TEST_F(EnvTest, GitHooksTakeAValidatedRepoName) {
    Set("REPO_NAME", "depot/repo");
    QB::Env pre = Parse({"--pre-receive"});
    EXPECT_EQ(pre.mCommand, "git-pre-receive-hook");
    EXPECT_EQ(pre.mRepoName, "depot/repo.git");
    Set("REPO_NAME", "depot/repo.git");
    QB::Env post = Parse({"--post-receive"});
    EXPECT_EQ(post.mCommand, "git-post-receive-hook");
    EXPECT_EQ(post.mRepoName, "depot/repo.git");

    // Hooks of an SSH push inherit sshd's variable; they are still hooks.
    Set("SSH_ORIGINAL_COMMAND", "git-receive-pack 'depot/repo'");
    EXPECT_EQ(Parse({"--pre-receive"}).mRepoName, "depot/repo.git");

    Set("REPO_NAME", "depot/../x");
    EXPECT_NE(ParseError({"--pre-receive"}).find("Invalid remote repository name"),
              std::string::npos);
    Set("REPO_NAME", "");
    std::string kind;
    EXPECT_EQ(ParseError({"--post-receive"}, &kind), "REPO_NAME is not set for the Git hook.");
    EXPECT_EQ(kind, "QbSshException SshBadRequest");
    Unset("REPO_NAME");
    EXPECT_EQ(ParseError({"--pre-receive"}), "REPO_NAME is not set for the Git hook.");
}

struct SshCase {
    std::string sshCommand;
    std::string command;
    std::string repo;
    QB::StrVec extra;
};

TEST_F(EnvTest, SshRequestsAreReadFromTheOriginalCommand) {
    const std::vector<SshCase> cases = {
        {"git-upload-pack '/depot/repo.git'", "git-upload-pack", "depot/repo.git",
         {"depot/repo.git"}},
        {"git-receive-pack 'depot/repo'", "git-receive-pack", "depot/repo.git", {"depot/repo"}},
        {"git upload-pack '/depot/repo.git'", "git-upload-pack", "depot/repo.git",
         {"depot/repo.git"}},
        {"git receive-pack depot/repo", "git-receive-pack", "depot/repo.git", {"depot/repo"}},
        {"git-upload-pack //depot/repo", "git-upload-pack", "depot/repo.git", {"depot/repo"}},
        {"git-upload-pack \"depot/my repo\"", "git-upload-pack", "depot/my repo.git",
         {"depot/my repo"}},
        // Git's own quoting of a quote inside a name.
        {"git-upload-pack 'depot/it'\\''s'", "git-upload-pack", "depot/it's.git",
         {"depot/it's"}},
        {"  git-upload-pack\t'depot/r'  ", "git-upload-pack", "depot/r.git", {"depot/r"}},
        {"git-upload-pack '@info'", "git-upload-pack", "@info", {"@info"}},
        {"git-upload-pack '/@help'", "git-upload-pack", "@help", {"@help"}},
        {"git-receive-pack '@info'", "git-receive-pack", "@info", {"@info"}},
        {"git receive-pack '@list'", "git-receive-pack", "@list", {"@list"}},
        {"git-upload-pack '@defaultbranch:main'", "git-upload-pack", "@defaultbranch:main",
         {"@defaultbranch:main"}},
        {"git-lfs-authenticate 'depot/repo.git' download", "git-lfs-authenticate",
         "depot/repo.git", {"depot/repo.git", "download"}},
        {"git-lfs-authenticate /depot/repo upload", "git-lfs-authenticate", "depot/repo.git",
         {"depot/repo", "upload"}},
        // Expansion characters are plain text.
        {"git-upload-pack 'depot/$(id)*'", "git-upload-pack", "depot/$(id)*.git",
         {"depot/$(id)*"}},
    };
    for (const SshCase &c : cases) {
        SCOPED_TRACE(c.sshCommand);
        Set("SSH_ORIGINAL_COMMAND", c.sshCommand);
        QB::Env env = Parse({"--user=bob"});
        EXPECT_EQ(env.mCommand, c.command);
        EXPECT_EQ(env.mUser, "bob");
        EXPECT_EQ(env.mRepoName, c.repo);
        EXPECT_EQ(env.mArgs, c.extra);
        EXPECT_EQ(env.mPassword, "");
        EXPECT_EQ(env.mIsCommandLine, 1);
    }
}

struct HostileCase {
    std::vector<std::string> args;  // korvo's own arguments
    std::string sshCommand;
    std::string message;            // part of the message
};

TEST_F(EnvTest, HostileSshRequestsAreRefused) {
    const std::string invalid = "Invalid remote repository name: ";
    const std::string unsupported = "Unsupported SSH command.";
    const std::string overlong = "depot/" + std::string(1100, 'a');
    const std::vector<HostileCase> cases = {
        {{"--user=bob"}, "-u admin sync-ssh-keys", unsupported},
        {{"--user=bob"}, "git-upload-pack -u admin 'depot/r'", "Usage: git-upload-pack REPO"},
        {{"--user=bob"}, "git-upload-pack -- 'depot/r'", "Usage: git-upload-pack REPO"},
        {{"--user=bob"}, "git-upload-pack '--upload-pack=touch /tmp/x'", invalid},
        {{"--user=bob"}, "git-upload-pack -t", invalid},
        {{"--user=bob"}, "--pre-receive", unsupported},
        {{"--user=bob"}, "--mirrorhooks add depot/r https://h.test/r", unsupported},
        {{"--user=bob"}, "sync-ssh-keys", unsupported},
        {{"--user=bob"}, "sync-repo //depot/r", unsupported},
        {{"--user=bob"}, "get-ssh-key t k", unsupported},
        {{"--user=bob"}, "show-config", unsupported},
        {{"--user=bob"}, "git-upload-archive 'depot/r'", unsupported},
        {{"--user=bob"}, "git upload-archive 'depot/r'", unsupported},
        {{"--user=bob"}, "bash -c id", unsupported},
        {{"--user=bob"}, "", unsupported},
        {{"--user=bob"}, "   ", unsupported},
        {{"--user=bob"}, "git-upload-pack", "Usage: git-upload-pack REPO"},
        {{"--user=bob"}, "git-receive-pack 'depot/a' 'depot/b'", "Usage: git-receive-pack REPO"},
        {{"--user=bob"}, "git-upload-pack '../../etc/passwd'", invalid},
        {{"--user=bob"}, "git-upload-pack 'depot/../../etc'", invalid},
        {{"--user=bob"}, "git-upload-pack 'depot/./r'", invalid},
        {{"--user=bob"}, "git-upload-pack 'depot//r'", invalid},
        {{"--user=bob"}, "git-upload-pack 'depot/'", invalid},
        {{"--user=bob"}, "git-upload-pack '-depot/r'", invalid},
        {{"--user=bob"}, "git-upload-pack 'depot/-r'", invalid},
        {{"--user=bob"}, "git-upload-pack 'depot\\\\r/x'", invalid},
        {{"--user=bob"}, "git-upload-pack ''", invalid},
        {{"--user=bob"}, "git-upload-pack '9depot/r'", invalid},
        {{"--user=bob"}, "git-upload-pack '" + overlong + "'", invalid},
        {{"--user=bob"}, "git-upload-pack '" + std::string(5000, 'a') + "'", "too long"},
        {{"--user=bob"}, "git-upload-pack 'depot/r", "unbalanced quote"},
        {{"--user=bob"}, "git-upload-pack \"depot/r", "unbalanced quote"},
        {{"--user=bob"}, "git-upload-pack depot/r\\", "backslash"},
        {{"--user=bob"}, "git-upload-pack 'depot/r'\n--user=admin", "control characters"},
        {{"--user=bob"}, "git-upload-pack 'depot/r\x1b[2J'", "control characters"},
        {{"--user=bob"}, "git-lfs-authenticate '@info' download", "only by git-upload-pack and"},
        {{"--user=bob"}, "git-upload-pack '@bogus'", invalid},
        {{"--user=bob"}, "git-lfs-authenticate 'depot/r' delete", "Usage: git-lfs-authenticate"},
        {{"--user=bob"}, "git-lfs-authenticate 'depot/r'", "Usage: git-lfs-authenticate"},
        {{"--user=bob"}, "git-lfs-authenticate 'depot/r' upload x", "Usage: git-lfs-authenticate"},
        {{"--user="}, "git-upload-pack 'depot/r'", "No user is bound"},
        // The old forced command put the client's words in front of ours.
        {{"-u", "admin", "sync-ssh-keys", "--user=bob"}, "-u admin sync-ssh-keys", "outdated"},
        {{"git-upload-pack", "'depot/r'", "--user=bob"}, "git-upload-pack 'depot/r'", "outdated"},
        {{"--pre-receive", "--user=bob"}, "--pre-receive", "outdated"},
        {{"--user=bob", "--user=admin"}, "git-upload-pack 'depot/r'", "outdated"},
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.sshCommand.substr(0, 80));
        Set("SSH_ORIGINAL_COMMAND", c.sshCommand);
        std::string kind;
        const std::string message = ParseError(c.args, &kind);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(kind, "QbSshException SshBadRequest");
        // Refused names are not echoed with their control characters.
        EXPECT_EQ(message.find('\x1b'), std::string::npos);
    }
}

TEST_F(EnvTest, UserOptionWithoutSshCommandIsAPlainCommandLine) {
    // An interactive session has no original command: nothing to serve.
    EXPECT_EQ(Parse({"--user=bob"}).mCommand, "usage");
}

TEST_F(EnvTest, CgiRequestsGoToTheHttpParser) {
    Set("REQUEST_METHOD", "GET");
    Set("PATH_INFO", "/depot/repo.git/info/refs");
    std::string kind;
    ParseError({}, &kind);
    EXPECT_EQ(kind.substr(0, 15), "QbHttpException");

    // Under CGI a query without '=' arrives as arguments; it must not be
    // able to select a command of the command line.
    for (const char *word : {"sync-ssh-keys", "poll-repos", "show-config"}) {
        Set("QUERY_STRING", word);
        kind.clear();
        ParseError({word}, &kind);
        EXPECT_EQ(kind.substr(0, 15), "QbHttpException") << word;
    }
    Set("QUERY_STRING", "get-ssh-key+t+k");
    kind.clear();
    ParseError({"get-ssh-key", "t", "k"}, &kind);
    EXPECT_EQ(kind.substr(0, 15), "QbHttpException");

    // A mirror daemon started by a webhook request inherits the CGI variables.
    Set("REQUEST_METHOD", "POST");
    Set("QUERY_STRING", "");
    QB::Env daemon = Parse({"--mirrorhooks", "daemon", "depot/repo.git"});
    EXPECT_EQ(daemon.mCommand, "mirrorhooks-daemon");
    EXPECT_EQ(daemon.mIsCommandLine, 0);
}

struct NameCase {
    std::string name;
    bool http;
    bool ok;
};

TEST(ValidateRepoName, AcceptsDepotPathsAndInfoCommandsOnly) {
    const std::string longest = "depot/" + std::string(1018, 'a');  // 1024 characters
    const std::vector<NameCase> cases = {
        {"depot/repo", true, true},
        {"depot/repo.git", true, true},
        {"Depot_1-x/a/b/c.git", true, true},
        {"d/.hidden", true, true},
        {"@info", true, true},
        {"@help", false, true},
        {"@list", true, true},
        {"@defaultbranch:main", true, true},
        {"//depot/repo", false, true},
        {"depot/repo", false, false},  // the command line writes "//"
        {"//depot/repo", true, false},
        {"9depot/repo", true, false},
        {"depot", true, false},
        {"", true, false},
        {"depot/", true, false},
        {"depot//r", true, false},
        {"depot/./r", true, false},
        {"depot/..", true, false},
        {"//depot/../r", false, false},
        {"depot/-r", true, false},
        // A repository directory only as the last component.
        {"repos/demo.git/refs/heads/evil.git", true, false},
        {"repos/demo.git/refs/heads/evil", true, false},
        {"repos/demo.git/objects/evil", true, false},
        {"repos/demo.git/x", true, false},
        {"//repos/demo.git/x", false, false},
        {"depot/.git", true, false},
        {"depot/.git/x", true, false},
        {"depot.git/r", true, false},
        {"depot/a.gitx/r.git", true, true},
        {"depot/.gitignore/r", true, true},
        {"depot/a\\b", true, false},
        {std::string("depot/a\0b", 9), true, false},
        {"depot/a\tb", true, false},
        {"depot/a\x7f", true, false},
        {"@defaultbranch:a\nb", true, false},
        {"@infox", true, false},
        {longest, true, true},
        {longest + "a", true, false},
        {"depot/" + std::string(100000, 'a'), true, false},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40) + (c.http ? " http" : " cli"));
        try {
            QB::ValidateRepoName(c.name, c.http);
            EXPECT_TRUE(c.ok);
        } catch (const QB::QbRuntimeException &e) {
            EXPECT_FALSE(c.ok) << e.what();
            EXPECT_EQ(e.Name(), c.http ? "QbHttpException" : "QbSshException");
            EXPECT_EQ(e.HttpStatus(), 400);
        }
    }
}

TEST(ValidateRepoName, MessageNamesTheExpectedFormat) {
    try {
        QB::ValidateRepoName("9depot/repo", true);
        FAIL();
    } catch (const QB::QbRuntimeException &e) {
        EXPECT_STREQ(e.what(), "Invalid remote repository name: 9depot/repo\n"
                               "Please specify a name in the format depot-name/path/to/repo\n");
    }
}

TEST(SplitSshWords, ShellStyleWordsWithoutExpansion) {
    const std::vector<std::pair<std::string, QB::StrVec>> cases = {
        {"a b\tc", {"a", "b", "c"}},
        {"'a b' \"c d\"", {"a b", "c d"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"''", {""}},
        {"'a\\b'", {"a\\b"}},
        {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},
        {"a\\ b", {"a b"}},
        {"'$HOME' `x` *", {"$HOME", "`x`", "*"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QB::SplitSshWords(c.first), c.second) << c.first;
    for (const char *bad : {"'a", "\"a", "a\\", "a\nb", "a\rb", "'a\x01'"})
        EXPECT_THROW(QB::SplitSshWords(bad), QB::QbSshException) << bad;
}

TEST(RepoNameHelpers, SuffixAndSlashes) {
    EXPECT_EQ(QB::WithGitSuffix("depot/repo"), "depot/repo.git");
    EXPECT_EQ(QB::WithGitSuffix("depot/repo.git"), "depot/repo.git");
    EXPECT_EQ(QB::WithGitSuffix(""), ".git");
    for (const auto &c : std::vector<std::pair<std::string, std::string>>{
             {"//a/b", "a/b"}, {"a/b", "a/b"}, {"///", "///"}, {"", ""}, {"/a//b", "a//b"}}) {
        std::string name = c.first;
        EXPECT_EQ(QB::StripLeadingSlashes(name), c.second);
        EXPECT_EQ(name, c.second);
    }
}

}  // namespace
