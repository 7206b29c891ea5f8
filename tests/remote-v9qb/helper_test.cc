#include "remote-v9qb/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/closedport.h"
#include "tests/remote-v9qb/helpertest.h"
#include "util/qbfiles.h"

namespace {

using helpertest::ReadFile;

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs the helper program with exactly env, input on standard input.
Ran RunHelper(const std::vector<std::string> &args, const std::vector<std::string> &env,
              const std::string &dir, const std::string &input = "")
{
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv = {KORVO_BINARY_DIR "/git-remote-v9qb"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> av, ev;
    for (std::string &a : argv)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *v = getenv(keep))
            envCopy.push_back(std::string(keep) + "=" + v);
    for (std::string &e : envCopy)
        ev.push_back(&e[0]);
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fdIn = open(in.c_str(), O_RDONLY);
        int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    Ran r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// Git names the repository in GIT_DIR: a bare or mirror clone into a name
// without ".git" and a submodule's folder are used as named; only a name
// that is no Git directory, beside one with ".git", gets it appended.
TEST(HelperStartup, GitDirRule)
{
    char tmpl[] = "/tmp/v9qbgitdir.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string base = tmpl;
    for (const char *repo : {"cache/repo.git", "m4", "m5.git", "work/.git", "work/.git/modules/sub",
                             "both", "both.git"}) {
        const std::string dir = base + "/" + repo;
        int status = -1;
        QB::CallGit({"init", "-q", "--bare", dir}, "", &status);
        ASSERT_EQ(0, status) << dir;
    }
    mkdir((base + "/plain").c_str(), 0700);
    mkdir((base + "/plain.git").c_str(), 0700);
    // Fixed values, then names in base (both the value and the result).
    const struct {
        const char *value;
        const char *dir;
    } fixed[] = {
        {nullptr, "."},
        {".", "."},
        {"", ".git"},
        {"x/.git", "x/.git"},
        {"/srv/repo.git", "/srv/repo.git"},
        {"/srv/cache/.git", "/srv/cache/.git"},
    }, inBase[] = {
        {"cache/repo", "cache/repo.git"},
        {"cache/repo.git", "cache/repo.git"},
        {"m4", "m4"},
        {"m5.git", "m5.git"},
        {"work/.git", "work/.git"},
        {"work/.git/modules/sub", "work/.git/modules/sub"},
        {"both", "both"},
        {"plain", "plain"},
        {"missing", "missing"},
    };
    for (const auto &c : fixed)
        EXPECT_EQ(c.dir, GitDirFromEnv(c.value)) << (c.value ? c.value : "(unset)");
    for (const auto &c : inBase)
        EXPECT_EQ(base + "/" + c.dir, GitDirFromEnv((base + "/" + c.value).c_str())) << c.value;
    QB::RemoveDir(base, true, true);
}

TEST(HelperStartup, ProgramNameAndLoggedCommandLine)
{
    EXPECT_STREQ("git-remote-v9qb", ProgramBaseName("/usr/lib/git-core/git-remote-v9qb"));
    EXPECT_STREQ("helper", ProgramBaseName("helper"));
    const char *argv[] = {"git-remote-v9qb", "origin", "v9qb://ann:s3cret@host:1666/d/r"};
    EXPECT_EQ("git-remote-v9qb origin v9qb://ann:******@host:1666/d/r",
              LoggableCommandLine(3, argv));
    const char *plain[] = {"h", "origin", "v9qb://ann@host:1666/d/r"};
    EXPECT_EQ("h origin v9qb://ann@host:1666/d/r", LoggableCommandLine(3, plain));
}

TEST(HelperAnswers, MirroredIntoTheLogOnlyAboveLevelTwo)
{
    for (int level : {2, 3}) {
        DebugCapture log(level);
        std::ostringstream stream;
        QB::LoggedCout out(stream);
        out << "lock a" << std::string(" b\npart") << "ial" << std::endl << std::endl;
        EXPECT_EQ("lock a b\npartial\n\n", stream.str());
        EXPECT_EQ(level == 3 ? ">>> lock a b\n>>> partial\n>>> \n" : "", log.Take()) << level;
    }
}

class LoopTest : public helpertest::HelperTest {
protected:
    void TearDown() override
    {
        QB::SetFreeSpaceQuery(nullptr);
        HelperTest::TearDown();
    }
    int Loop(const std::string &input)
    {
        std::istringstream in(input);
        reply.str("");
        QB::LoggedCout out(reply);
        return RunRequestLoop(in, out, config, *server, *local, depotCalls);
    }

    std::ostringstream reply;
};

TEST_F(LoopTest, RequestsAndTheirEnds)
{
    const struct {
        const char *input;
        const char *reply;
    } cases[] = {
        {"capabilities\n\n", "push\nfetch\noption\n\n"},
        {"capabilities", "push\nfetch\noption\n\n"},  // no final line end
        {"capabilities\r\n\n", ""},                   // CR is part of the line
        {"option progress true\nfoo\ncapabilities\n", "unsupported\npush\nfetch\noption\n\n"},
        {"\ncapabilities\n", ""},                     // an empty line ends it
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, Loop(c.input)) << c.input;
        EXPECT_EQ(c.reply, reply.str()) << c.input;
    }
}

TEST_F(LoopTest, ListAnswersFromOneLoad)
{
    const std::string a(40, 'a'), b(40, 'b');
    server->table = {{"refs/heads/a", a}, {"refs/heads/Z", b}, {"refs/heads/noid", ""}};
    EXPECT_EQ(0, Loop("list\nlist for-push\n\n"));
    const std::string one = b + " refs/heads/Z\n" + a + " refs/heads/a\n\n";
    EXPECT_EQ(one + one, reply.str());
    EXPECT_EQ(1, server->loads);
}

// As Git's servers list them: HEAD first, each annotated tag followed by
// what it peels to, which Git's tag following needs; a push's list has
// neither (Git's receive-pack lists no peeled ids, and a mirror push
// would take them for refs to delete).
TEST_F(LoopTest, ListNamesHeadFirstAndEachTagsPeeledIdAfterIt)
{
    const std::string c = Commit(LocalGitDir(), "one");
    const std::string t(40, 'e'), u(40, 'f'), n(40, 'd');
    server->table = {{"refs/heads/main", c},  {"refs/tags/v1", t},   {"refs/tags/v1-rc", u},
                     {"refs/tags/v1.0", n},   {"refs/tags/light", c}, {"refs/tags/noid", ""}};
    // v1-rc and v1.0 sort between v1 and "v1^{}": the peeled line still
    // comes right after its own tag.  One for a ref that is not listed,
    // or has no id, is not said.
    server->peeled = {{"refs/tags/v1", c}, {"refs/tags/v1.0", t}, {"refs/tags/gone", c},
                      {"refs/tags/noid", c}};
    server->head = "refs/heads/main";
    EXPECT_EQ(0, Loop("list\n\n"));
    EXPECT_EQ("@refs/heads/main HEAD\n" + c + " refs/heads/main\n" + c + " refs/tags/light\n" + t +
                  " refs/tags/v1\n" + c + " refs/tags/v1^{}\n" + u + " refs/tags/v1-rc\n" + n +
                  " refs/tags/v1.0\n" + t + " refs/tags/v1.0^{}\n\n",
              reply.str());
    EXPECT_EQ(0, Loop("list for-push\n\n"));
    EXPECT_EQ(c + " refs/heads/main\n" + c + " refs/tags/light\n" + t + " refs/tags/v1\n" + u +
                  " refs/tags/v1-rc\n" + n + " refs/tags/v1.0\n\n",
              reply.str());
}

// A push sees no HEAD, as with Git's own receive-pack: a mirror push would
// try to delete it.  A bare repository still follows the depot's HEAD.
TEST_F(LoopTest, ListForPushNamesNoHead)
{
    const std::string c = Commit(LocalGitDir(), "one");
    server->table = {{"refs/heads/trunk", c}};
    server->head = "refs/heads/trunk";
    const std::string bare = base + "/bare.git";
    Git({"init", "-q", "--bare", bare});
    Env("GIT_DIR", bare);
    gGitDir = bare;
    ASSERT_EQ(0, chdir(bare.c_str()));
    EXPECT_EQ(0, Loop("list for-push\n\n"));
    EXPECT_EQ(c + " refs/heads/trunk\n\n", reply.str());
    EXPECT_EQ("refs/heads/trunk", Git({"symbolic-ref", "HEAD"}));
    EXPECT_EQ(0, Loop("list\n\n"));
    EXPECT_EQ("@refs/heads/trunk HEAD\n" + c + " refs/heads/trunk\n\n", reply.str());
}

// A work tree's HEAD is the user's checked-out branch; a bare repository
// (a service cache) follows the depot's, and only when it points elsewhere.
TEST_F(LoopTest, ListPointsHeadAtTheDepotsHeadInABareRepositoryOnly)
{
    const std::string c = Commit(LocalGitDir(), "one");
    server->table = {{"refs/heads/trunk", c}};
    server->head = "refs/heads/trunk";
    Git({"symbolic-ref", "HEAD", "refs/heads/work"});
    EXPECT_EQ(0, Loop("list\n\n"));
    EXPECT_EQ("@refs/heads/trunk HEAD\n" + c + " refs/heads/trunk\n\n", reply.str());
    EXPECT_EQ("refs/heads/work", Git({"symbolic-ref", "HEAD"}));

    const std::string bare = base + "/bare.git";
    Git({"init", "-q", "--bare", bare});
    Env("GIT_DIR", bare);
    gGitDir = bare;
    ASSERT_EQ(0, chdir(bare.c_str()));
    for (bool moves : {true, false}) {
        std::string log;
        {
            DebugCapture capture(3);
            EXPECT_EQ(0, Loop("list\n\n"));
            log = capture.Take();
        }
        EXPECT_EQ("@refs/heads/trunk HEAD\n" + c + " refs/heads/trunk\n\n", reply.str());
        EXPECT_EQ("refs/heads/trunk", Git({"symbolic-ref", "HEAD"}));
        EXPECT_EQ(moves, log.find("git symbolic-ref HEAD") != std::string::npos) << log;
    }

    // A HEAD that is a link is not read by the helper: Git resolves it
    // (here through refs/heads/alias to trunk) and writes a plain HEAD.
    Git({"symbolic-ref", "refs/heads/alias", "refs/heads/trunk"});
    ASSERT_EQ(0, unlink((bare + "/HEAD").c_str()));
    ASSERT_EQ(0, symlink("refs/heads/alias", (bare + "/HEAD").c_str()));
    std::string log;
    {
        DebugCapture capture(3);
        EXPECT_EQ(0, Loop("list\n\n"));
        log = capture.Take();
    }
    EXPECT_NE(std::string::npos, log.find("git symbolic-ref HEAD")) << log;
    struct stat st;
    ASSERT_EQ(0, lstat((bare + "/HEAD").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("refs/heads/trunk", Git({"symbolic-ref", "HEAD"}));
}

TEST_F(LoopTest, RequestsAndAnswersAreLoggedAtLevelThree)
{
    DebugCapture capture(3);
    EXPECT_EQ(0, Loop("capabilities\nbogus\n\n"));
    const std::string text = capture.Take();
    for (const char *line : {"v9qb main: <<< capabilities\n", ">>> push\n", ">>> fetch\n",
                             "v9qb main: <<< bogus\n", "unknown request \"bogus\"\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << " in\n" << text;
}

TEST_F(LoopTest, LowDiskSpaceEndsTheLoopBeforeABatch)
{
    config.minDiskSpace = 5;
    QB::SetFreeSpaceQuery([](const std::string &, QB::FreeSpace *space, std::string *) {
        space->freeBytes = 1ull << 30;
        return true;
    });
    for (const char *batch : {"fetch 1111 refs/heads/x\n\n", "push a:b\n\n"}) {
        EXPECT_EQ(1, Loop(std::string("capabilities\n") + batch)) << batch;
        EXPECT_EQ("push\nfetch\noption\n\n", reply.str());
    }
    EXPECT_EQ(0, depotCalls.packCalls);
}

TEST_F(LoopTest, LocalRefsStopAtALineOfAnotherShape)
{
    const std::string c = Commit(LocalGitDir(), "one");
    // An empty repository: show-ref prints nothing and fails.
    EXPECT_TRUE(local->GetMap().empty());
    SetRef(LocalGitDir(), "refs/heads/a", c);
    SetRef(LocalGitDir(), "refs/heads/b", c);
    local->MarkStale();
    EXPECT_EQ((QB::RefsMap::Map{{"refs/heads/a", c}, {"refs/heads/b", c}}), local->GetMap());
}

// The program itself: options, argument counts, configuration, statuses.
class HelperProgramTest : public helpertest::HelperTest {
protected:
    void SetUp() override
    {
        HelperTest::SetUp();
        if (HasFatalFailure())
            return;
        configPath = base + "/korvo.json";
        ASSERT_NE(0, server.Number());
        std::ofstream(configPath)
            << "{\"korvo\": {\"reposDir\": \"" << base << "\", \"v9Port\": \"" << server.Address()
            << "\","
            << " \"v9TicketsFile\": \"t\", \"v9TrustFile\": \"u\", \"authKeysFile\": \"k\","
            << " \"gitExecPath\": \"\", \"envPath\": \"\", \"authGroup\": \"\", \"serverId\": \"\","
            << " \"minDiskSpace\": \"0\", \"log\": {\"levels\": [\"0\"]}},"
            << " \"v9qb\": {\"log\": {\"levels\": [\"0\"]}}}";
    }
    std::vector<std::string> Env(bool withConfig) const
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + base, "TMPDIR=" + tmp,
                                        "GIT_DIR=" + LocalGitDir(), "GIT_CONFIG_NOSYSTEM=1"};
        if (withConfig)
            env.push_back("KORVO_CONFIG=" + configPath);
        return env;
    }
    std::string configPath;
    // The depot of the configuration: nothing answers there.
    testport::ClosedPort server;
};

TEST_F(HelperProgramTest, OptionsArgumentsAndStatuses)
{
    const struct {
        std::vector<std::string> args;
        bool withConfig;
        int status;
        const char *errPart;
    } cases[] = {
        {{"-h"}, false, 0, " <origin> <url>"},
        {{"-Vx"}, true, 1, "usage:"},
        {{"-Vx"}, false, 2, "KORVO_CONFIG not set"},
        {{"--help"}, true, 1, "usage:"},
        {{}, true, 1, "usage:"},
        {{"origin", "v9qb://h:1/d/r", "extra"}, true, 1, "usage:"},
        {{"origin", "no-scheme"}, true, 1, "usage:"},
        {{"origin", "v9qb://h:1/d/r"}, true, 0, ""},
    };
    for (const auto &c : cases) {
        Ran r = RunHelper(c.args, Env(c.withConfig), tmp, "capabilities\n\n");
        const std::string label = QB::Join(c.args, " ");
        EXPECT_EQ(c.status, r.status) << label << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.errPart)) << label << "\n" << r.err;
        EXPECT_EQ(c.status == 0 && c.args.size() == 2 ? "push\nfetch\noption\n\n" : "", r.out)
            << label;
    }
    Ran v = RunHelper({"-V"}, Env(false), tmp);
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(QB::VersionString(), v.out);
}

// The start of every run is in the log at the default levels: the command
// line with its password masked, and the Git program it will run.
TEST_F(HelperProgramTest, TheDefaultLevelsLogTheCommandLineAndTheGitPath)
{
    const std::string logFile = base + "/helper.log";
    std::vector<std::string> env = Env(true);
    env.push_back("KORVO_LOG_FILE=" + logFile);
    env.push_back("GIT_EXEC_PATH=/usr/lib/git-core");
    Ran r = RunHelper({"origin", "v9qb://ann:s3cret@h:1/d/r"}, env, tmp, "capabilities\n\n");
    EXPECT_EQ(0, r.status) << r.err;
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(KORVO_BINARY_DIR "/git-remote-v9qb origin v9qb://ann:******@h:1/d/r\n"
                               "git=\"/usr/lib/git-core/git\"\n",
              text.str());
}

TEST_F(HelperProgramTest, FailuresGoToStandardErrorAlsoUnderCgi)
{
    std::vector<std::string> env = Env(true);
    env.push_back("REQUEST_METHOD=GET");
    // The server cannot be reached: the exception ends the helper.
    Ran r = RunHelper({"origin", "v9qb://h:1/d/r"}, env, tmp, "list\n\n");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Unable to connect to v9d.")) << r.err;

    std::ofstream(configPath) << "{ not json";
    r = RunHelper({"origin", "v9qb://h:1/d/r"}, env, tmp, "list\n\n");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE("", r.err);
}

}  // namespace
