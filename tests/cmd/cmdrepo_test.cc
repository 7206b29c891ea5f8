// The cache members that need no server: the Git runner, the Git
// environment, a new cached repository, and the refusal of a push to a
// mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cmd/qbcmd.h"
#include "cmd/qbcmdgitservice.h"
#include "korvo/qbenv.h"
#include "tests/mirror/mirrortest.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbgitenv.h"

namespace {

class TestCmd : public QB::Cmd {
public:
    using Cmd::Cmd;
    int operator()() override { return 0; }
};

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class CmdRepoTest : public testing::Test {
protected:
    CmdRepoTest() : env(1) {
        config.reposDir = cache.root;
        config.v9Port = "127.0.0.1:1666";
        env.mCommand = "sync-repo";
        env.mRepoName = "depot/repo.git";
    }
    mirrortest::Cache cache;  // the working directory while it lives
    QB::Config config;
    QB::Env env;
    DebugCapture log;
};

TEST_F(CmdRepoTest, RunCmdCaptureReturnsTheTextWithoutCaptureTheStatusCounts) {
    TestCmd cmd(config, env);
    const struct {
        const char *script;
        const char *captured;  // the text RunCmd returns with capture
        bool throwsWithoutCapture;
        const char *logged;    // at the default level, with capture
    } cases[] = {
        {"exit 1", "no error message", true,
         "RunCmd(sh -c exit 1) ended with exit status 1\nstdout: \"no error message\"\n"},
        {"echo out; echo err >&2; exit 3", "out\nerr", true,
         "RunCmd(sh -c echo out; echo err >&2; exit 3) ended with exit status 3\n"
         "stdout: \"out\nerr\"\n"},
        {"printf 'line\\r\\n'", "line", false,
         "RunCmd(sh -c printf 'line\\r\\n') succeeded\nstdout: \"line\"\n"},
        {"printf 'two\\n\\n'", "two\n", false,
         "RunCmd(sh -c printf 'two\\n\\n') succeeded\nstdout: \"two\n\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        log.Take();
        EXPECT_EQ(cmd.RunCmd("sh", {"-c", c.script}, true), c.captured);
        // Every level has how the run ended, and only a status of 0 is
        // "succeeded".
        EXPECT_EQ(log.Take(), c.logged);
        if (c.throwsWithoutCapture) {
            try {
                cmd.RunCmd("sh", {"-c", std::string(c.script) + " >/dev/null 2>&1"}, false);
                ADD_FAILURE() << "no exception";
            } catch (const QB::QbGeneralException &e) {
                EXPECT_STREQ(e.what(), "Error calling sh.");
            }
        } else {
            EXPECT_EQ(cmd.RunCmd("sh", {"-c", std::string(c.script) + " >/dev/null"}, false), "");
        }
    }
    // A program that does not start fails also with capture.
    EXPECT_THROW(cmd.RunCmd("/nonexistent/git", {}, true), QB::QbGeneralException);
    // The program text splits at blanks; each argument stays one word.
    EXPECT_EQ(cmd.RunCmd("sh -c", {"echo \"$0\"", "a b; c"}, true), "a b; c");
}

TEST_F(CmdRepoTest, GitChildrenSeeOnlyWhatTheServiceHandsOn) {
    struct Var {
        const char *name;
        const char *value;
        bool kept;
    } vars[] = {
        {"REPO_NAME", "depot/repo.git", true},
        {"KORVO_RCVPACK_DIR", "/tmp/x", true},
        {"KORVO_LOG_FILE", "/tmp/korvo.log", true},
        {"SSH_CLIENT", "192.0.2.1 50000 22", true},
        {"GIT_QUARANTINE_PATH", "/q", true},
        {"REQUEST_METHOD", "POST", true},
        {"HTTP_GIT_PROTOCOL", "version=2", true},
        {"HTTP_AUTHORIZATION", "Basic YWxpY2U6c2VjcmV0", false},
        {"HTTP_PROXY", "http://evil:1", false},
        {"V9PASSWD", "secret", false},
        {"GIT_CONFIG_GLOBAL", "/tmp/evil", false},
        {"LD_PRELOAD", "", false},
    };
    for (const Var &v : vars) setenv(v.name, v.value, 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "0", 1);
    TestCmd cmd(config, env);
    const std::string seen = "\n" + cmd.RunCmd("env", {}, true) + "\n";
    for (const Var &v : vars) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(Has(seen, "\n" + std::string(v.name) + "="), v.kept) << seen;
        unsetenv(v.name);
    }
    unsetenv("LC_ALL");
    unsetenv("GIT_CONFIG_NOSYSTEM");
    EXPECT_TRUE(Has(seen, "\nLC_ALL=C\n")) << seen;
    EXPECT_TRUE(Has(seen, "\nGIT_CONFIG_NOSYSTEM=1\n")) << seen;
    EXPECT_FALSE(Has(seen, "de_DE")) << seen;
    EXPECT_TRUE(Has(seen, "\nPATH=")) << seen;
}

TEST_F(CmdRepoTest, InitRepoMakesOriginAndHooksWhateverTheName) {
    // Shell syntax in a name stays part of the name.
    const std::string repo = "depot/it's $(touch pwned) `touch pwned2`; r.git";
    env.mRepoName = repo;
    TestCmd cmd(config, env);
    const mode_t saved = umask(077);
    const int status = cmd.InitRepo();
    umask(saved);
    ASSERT_EQ(status, 0) << log.Take();
    // Every level has the steps, Git's output only when it fails.
    const std::string steps = log.Take();
    const std::string tail =
        ") succeeded\nConfigured remote for port 127.0.0.1:1666\ninstalled pre-receive hook\n"
        "installed post-receive hook\n";
    EXPECT_EQ(steps.rfind("system(", 0), 0u) << steps;
    ASSERT_GT(steps.size(), tail.size()) << steps;
    EXPECT_EQ(steps.substr(steps.size() - tail.size()), tail) << steps;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), '\n'), 4) << steps;
    EXPECT_FALSE(QB::IsFile("pwned"));
    EXPECT_FALSE(QB::IsFile("pwned2"));
    EXPECT_TRUE(cmd.RepoExistsInKorvo());

    EXPECT_EQ(cmd.RunCmd("git", {"--git-dir=" + repo, "config", "remote.origin.url"}, true),
              "v9qb://127.0.0.1:1666/" + repo);
    EXPECT_EQ(cmd.RunCmd("git", {"--git-dir=" + repo, "config", "remote.origin.fetch"}, true),
              "+*:*");
    for (const char *hook : {"pre-receive", "post-receive"}) {
        SCOPED_TRACE(hook);
        const std::string path = repo + "/hooks/" + hook;
        EXPECT_EQ(mirrortest::ReadText(path), std::string("#! /bin/sh\nkorvo --") + hook + "\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }

    // A second init of the same repository rewrites its hooks.
    mirrortest::WriteText(repo + "/hooks/pre-receive", "#! /bin/sh\nexit 0\nmore\n");
    Tunables::SetValue(DT_KORVO, 4);
    EXPECT_EQ(cmd.InitRepo(), 0);
    EXPECT_EQ(mirrortest::ReadText(repo + "/hooks/pre-receive"), "#! /bin/sh\nkorvo --pre-receive\n");
    // Higher levels add the traces.
    const std::string lines = log.Take();
    EXPECT_TRUE(Has(lines, "::InitRepo(") && Has(lines, " enter\n")) << lines;
    EXPECT_TRUE(Has(lines, "installed pre-receive hook\n")) << lines;
    EXPECT_TRUE(Has(lines, "installed post-receive hook\n")) << lines;
}

// A folder that is no bare repository (an older korvo's LFS request left
// lfs/objects alone there) is no cached repository; an init makes it one
// and keeps what it held.
TEST_F(CmdRepoTest, OnlyABareRepositoryIsACachedOne) {
    TestCmd cmd(config, env);
    EXPECT_FALSE(cmd.RepoExistsInKorvo());
    ASSERT_TRUE(QB::MakeDirectory("depot/repo.git/lfs/objects/ab/cd", 0777, true));
    mirrortest::WriteText("depot/repo.git/lfs/objects/ab/cd/object", "kept\n");
    EXPECT_FALSE(cmd.RepoExistsInKorvo());
    mirrortest::WriteText("depot/repo.git/HEAD", "ref: refs/heads/main\n");
    EXPECT_FALSE(cmd.RepoExistsInKorvo());
    ASSERT_EQ(cmd.InitRepo(), 0) << log.Take();
    EXPECT_TRUE(cmd.RepoExistsInKorvo());
    EXPECT_EQ(mirrortest::ReadText("depot/repo.git/lfs/objects/ab/cd/object"), "kept\n");
}

TEST_F(CmdRepoTest, InitRepoReportsAFailedInit) {
    mirrortest::WriteText("depot-file", "not a directory\n");
    TestCmd cmd(config, env);
    EXPECT_EQ(cmd.InitRepo("depot-file/r.git"), 1);
    // At the default level: the step that failed and Git's reason.
    const std::string lines = log.Take();
    EXPECT_TRUE(Has(lines, "failed\n")) << lines;
    EXPECT_TRUE(Has(lines, "git: fatal: ")) << lines;
}

// Without its pre-receive hook a cached repository would take a push that
// never reaches the depot (and that the next sync drops): no such
// repository may be left behind.
TEST_F(CmdRepoTest, InitRepoLeavesNoRepositoryWithoutItsHooks) {
    // A template whose hooks cannot be written over.
    const std::string home = cache.root + "/home";
    ASSERT_TRUE(QB::MakeDirectory(home + "/tpl/hooks/pre-receive", 0755, true));
    mirrortest::WriteText(home + "/tpl/hooks/pre-receive/keep", "x\n");
    mirrortest::WriteText(home + "/.gitconfig", "[init]\n\ttemplateDir = " + home + "/tpl\n");
    const char *savedHome = getenv("HOME");
    const std::string saved = savedHome ? savedHome : "";
    setenv("HOME", home.c_str(), 1);
    TestCmd cmd(config, env);
    const int status = cmd.InitRepo();
    if (savedHome)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(cmd.RepoExistsInKorvo());
    EXPECT_TRUE(Has(log.Take(), "failed to install hook depot/repo.git/hooks/pre-receive"));
}

// A repository is whole once its making got to the end: both hooks as
// InitRepo writes them.  One a request cut short left (git init alone, a
// hook cut off or not yet executable) is made again where it is, and is
// whole afterwards.
TEST_F(CmdRepoTest, OnlyAFinishedMakingLeavesTheHooksInPlace) {
    TestCmd cmd(config, env);
    const std::string repo = env.mRepoName;
    const std::string pre = repo + "/hooks/pre-receive";
    const struct {
        const char *what;
        std::function<void()> cut;
    } cases[] = {
        {"git init alone",
         [&] {
             std::remove(pre.c_str());
             std::remove((repo + "/hooks/post-receive").c_str());
         }},
        {"a hook cut off", [&] { mirrortest::WriteText(pre, "#! /bin/sh\n"); }},
        {"a hook emptied", [&] { mirrortest::WriteText(pre, ""); }},
        {"a hook not executable", [&] { chmod(pre.c_str(), 0644); }},
        {"a hook that is a folder",
         [&] {
             std::remove(pre.c_str());
             mkdir(pre.c_str(), 0755);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cmd.InitRepo(), 0) << log.Take();
        EXPECT_TRUE(QB::RepoHooksInPlace(repo));
        c.cut();
        EXPECT_FALSE(QB::RepoHooksInPlace(repo));
        if (QB::IsDir(pre.c_str())) rmdir(pre.c_str());
        ASSERT_EQ(cmd.InitRepo(), 0) << log.Take();
        EXPECT_TRUE(QB::RepoHooksInPlace(repo));
        EXPECT_EQ(cmd.RunCmd("git", {"--git-dir=" + repo, "config", "remote.origin.url"}, true),
                  "v9qb://127.0.0.1:1666/" + repo);
    }
    EXPECT_FALSE(QB::RepoHooksInPlace("depot/none.git"));
}

// Without its origin a repository would fetch nothing and push nowhere: an
// origin that cannot be set fails the making, a new repository goes again,
// and one made again is left without its hooks.
TEST_F(CmdRepoTest, AnOriginThatCannotBeSetFailsTheMaking) {
    const std::string bin = cache.root + "/bin";
    ASSERT_TRUE(QB::MakeDirectory(bin, 0755, false));
    mirrortest::WriteText(bin + "/git",
                          "#!/bin/sh\ncase \" $* \" in *' config remote.origin.url '*) "
                          "echo 'error: could not lock config file' >&2; exit 255;; esac\n"
                          "exec /usr/bin/git \"$@\"\n");
    ASSERT_EQ(chmod((bin + "/git").c_str(), 0755), 0);
    TestCmd cmd(config, env);
    ASSERT_EQ(cmd.InitRepo("depot/again.git"), 0) << log.Take();
    const char *path = getenv("PATH");
    const std::string saved = path ? path : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    const int fresh = cmd.InitRepo("depot/fresh.git");
    const int again = cmd.InitRepo("depot/again.git");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(fresh, 1);
    EXPECT_FALSE(QB::IsDir("depot/fresh.git"));
    EXPECT_EQ(again, 1);
    EXPECT_TRUE(QB::IsDir("depot/again.git"));
    EXPECT_FALSE(QB::RepoHooksInPlace("depot/again.git"));
    const std::string lines = log.Take();
    EXPECT_TRUE(Has(lines, "config remote url failed")) << lines;
    EXPECT_TRUE(Has(lines, "git: error: could not lock config file")) << lines;
}

TEST_F(CmdRepoTest, ChdirToReposDirFailsClearly) {
    config.reposDir = cache.root + "/missing";
    TestCmd cmd(config, env);
    try {
        cmd.ChdirToReposDir();
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbGeneralException &e) {
        EXPECT_STREQ(e.what(),
                     "Unable to change directory to repos directory: No such file or directory.");
    }
    // The client gets why; the log, where and why.
    EXPECT_EQ(log.Take(), "Unable to change directory to repos directory: " + config.reposDir +
                              ": No such file or directory\n");
}

TEST(MirrorPushRefusal, ShowsNoCredentials) {
    const std::string head =
        "Mirrored repo does not allow push.\n"
        "Configure git to push to the mirror source as follows: \n";
    const std::string tail =
        "You may need to provide https credentials or an ssh public key to the push origin.\n";
    const struct {
        const char *what;
        bool found;
        const char *url;
        const char *hide;
        std::string expected;
    } cases[] = {
        {"user and password", true, "https://ann:s3cret@github.com/o/r.git", "false",
         head + "'git remote set-url --push origin https://github.com/o/r.git'\n" + tail},
        {"a token as the user", true, "https://ghp_token@github.com/o/r.git", "",
         head + "'git remote set-url --push origin https://github.com/o/r.git'\n" + tail},
        {"ssh", true, "git@github.com:o/r.git", "",
         head + "'git remote set-url --push origin git@github.com:o/r.git'\n" + tail},
        {"hidden", true, "https://ann:s3cret@github.com/o/r.git", "true",
         head + "'git remote set-url --push origin <SomeGitURL>'\n" + tail +
             "Ask your administrator for the Git push URL.\n"},
        {"not found", false, "https://ann:s3cret@github.com/o/r.git", "true",
         head + "'git remote set-url --push origin <SomeGitURL>'\n" + tail},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QB::MirrorConfig settings;
        settings.found = c.found;
        settings.upstreamUrl = c.url;
        settings.hideFetchUrl = c.hide;
        EXPECT_EQ(QB::MirrorPushRefusal(settings), c.expected);
    }
}

}  // namespace
