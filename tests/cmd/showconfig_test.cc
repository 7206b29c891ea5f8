// show-config prints the file named by KORVO_CONFIG, loaded afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/qbcmdshowconfig.h"
#include "tests/cmd/cmdrun.h"
#include "korvo/qbenv.h"
#include "support/tunable.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

namespace {

// Runs show-config in-process against a configuration file that each test writes itself, and
// checks its exit status, its exact text or the exception it ends with. The fixture gives a test a
// fresh directory, points V9ENVIRO into it and clears net.maxwait, so the settings of the machine
// or of an earlier test don't reach the output. A test normally calls WriteConfig, which also sets
// KORVO_CONFIG, and then Run. Environment and tunables belong to the whole process, which is why
// TearDown puts them back.
class ShowConfigTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/korvo-showconfig.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/korvo.json";
        const char *old = getenv("KORVO_CONFIG");
        // Kept apart from the text, because a variable set to an empty string must be restored as
        // set, not removed.
        hadConfig = old != nullptr;
        if (old) savedConfig = old;
        // The enviro file of the test's own, none unless a test writes it.
        enviro = dir + "/v9enviro";
        setenv("V9ENVIRO", enviro.c_str(), 1);
        // Read before the Unset below, so that TearDown can put back the value that was in force.
        savedWait = Tunables::Value(TUNE_NET_MAXWAIT);
        Tunables::Unset("net.maxwait");
    }
    void TearDown() override {
        if (hadConfig)
            setenv("KORVO_CONFIG", savedConfig.c_str(), 1);
        else
            unsetenv("KORVO_CONFIG");
        unsetenv("V9ENVIRO");
        // Drops what a test's levels may have set before the saved number goes back in.
        Tunables::Unset("net.maxwait");
        Tunables::SetValue(TUNE_NET_MAXWAIT, savedWait);
        // With an error code remove_all reports failure without throwing, so a leftover directory
        // doesn't fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void WriteConfig(const std::string &text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a command reads it.
        std::ofstream(path) << text;
        setenv("KORVO_CONFIG", path.c_str(), 1);
    }

    // Runs show-config with a front-end configuration that differs from the
    // file, so the output shows which one was read.
    int Run(std::string *out) {
        QB::Config loaded;
        loaded.reposDir = "/not/this/one";
        QB::Env env(1);
        env.mCommand = "show-config";
        QB::CmdShowConfig cmd(loaded, env);
        return cmdtest::RunCaptured(cmd, out);
    }

    std::string dir, path, savedConfig, enviro;
    bool hadConfig = false;
    int savedWait = 0;
};

// The order here differs from the printed one: minDiskSpace stands last in its section but is
// printed after v9TicketsFile. The wait-limit test splices into this text at "rpc=3", so that
// entry must stay spelled this way.
const char kFull[] = R"({
  "korvo": {
    "log": {"path": "/var/log/korvo.log", "levels": ["korvo=5", "rpc=3"]},
    "reposDir": "/srv/repos",
    "v9User": "svc",
    "v9Port": "ssl:127.0.0.1:1666",
    "v9TicketsFile": "/srv/tickets",
    "v9TrustFile": "/srv/trust",
    "authKeysFile": "/home/git/.ssh/authorized_keys",
    "gitExecPath": "/usr/libexec/git-core",
    "envPath": "/usr/bin:/bin",
    "authGroup": "git",
    "serverId": "korvo-1",
    "minDiskSpace": 25
  },
  "v9qb": {"log": {"path": "/var/log/v9qb.log", "levels": ["net=2"]}}
})";

TEST_F(ShowConfigTest, PrintsEverySettingInOrder) {
    WriteConfig(kFull);
    std::string out;
    EXPECT_EQ(Run(&out), 0);
    // Comparing the whole text also catches extra lines: the two log paths are in the file but are
    // not printed.
    EXPECT_EQ(out,
              "config.korvo.log.levels.korvo=5\n"
              "config.korvo.log.levels.rpc=3\n"
              "config.korvo.reposDir=/srv/repos\n"
              "config.korvo.v9User=svc\n"
              "config.korvo.v9Port=ssl:127.0.0.1:1666\n"
              "config.korvo.v9TicketsFile=/srv/tickets\n"
              "config.korvo.minDiskSpace=25\n"
              "config.korvo.v9TrustFile=/srv/trust\n"
              "config.korvo.authKeysFile=/home/git/.ssh/authorized_keys\n"
              "config.korvo.gitExecPath=/usr/libexec/git-core\n"
              "config.korvo.envPath=/usr/bin:/bin\n"
              "config.korvo.authGroup=git\n"
              "config.korvo.serverId=korvo-1\n"
              "config.v9qb.log.levels.net=2\n"
              "korvo.net.maxwait=60 (the default)\n"
              "v9qb.net.maxwait=60 (the default)\n");
}

TEST_F(ShowConfigTest, PrintsDefaultsAndNoLevelLinesForEmptyLists) {
    // v9User and minDiskSpace are left out, and come back as korvo-user and 10.
    WriteConfig(R"({
  "korvo": {
    "log": {"levels": []},
    "reposDir": "/srv/repos", "v9Port": "1666", "v9TicketsFile": "t", "v9TrustFile": "u",
    "authKeysFile": "k", "gitExecPath": "g", "envPath": "e", "authGroup": "a",
    "serverId": "none"
  },
  "v9qb": {"log": {"levels": []}}
})");
    std::string out;
    EXPECT_EQ(Run(&out), 0);
    EXPECT_EQ(out,
              "config.korvo.reposDir=/srv/repos\n"
              "config.korvo.v9User=korvo-user\n"
              "config.korvo.v9Port=1666\n"
              "config.korvo.v9TicketsFile=t\n"
              "config.korvo.minDiskSpace=10\n"
              "config.korvo.v9TrustFile=u\n"
              "config.korvo.authKeysFile=k\n"
              "config.korvo.gitExecPath=g\n"
              "config.korvo.envPath=e\n"
              "config.korvo.authGroup=a\n"
              "config.korvo.serverId=none\n"
              "korvo.net.maxwait=60 (the default)\n"
              "v9qb.net.maxwait=60 (the default)\n");
}

// The limit each program keeps on a wait for the server: its levels' when
// they set one, else the enviro file's, which a request's client library
// reads (it never changes what the levels set).
TEST_F(ShowConfigTest, PrintsTheWaitLimitsAndWhereTheyComeFrom) {
    const std::string text = kFull;
    // The 7 is the length of "rpc=3" with its quotes, so the levels become korvo=5, rpc=3,
    // net.maxwait=5.
    const std::string withLevels = text.substr(0, text.find("\"rpc=3\"")) +
                                   "\"rpc=3\", \"net.maxwait=5\"" +
                                   text.substr(text.find("\"rpc=3\"") + 7);
    std::ofstream(enviro) << "V9USER=x\nnet.maxwait=0\n";
    // Only korvo's levels gain the limit, so v9qb still shows the enviro file's 0 in both rounds.
    // The round with 5 comes first, so the second also shows that 5 doesn't linger in the process.
    for (const auto &c : {std::make_pair(withLevels, std::string("korvo.net.maxwait=5 (from "
                                                                 "korvo.log.levels)\n")),
                          std::make_pair(text, "korvo.net.maxwait=0 (no limit; from " + enviro +
                                                   ")\n")}) {
        WriteConfig(c.first);
        std::string out;
        EXPECT_EQ(Run(&out), 0);
        // Starting the match at the last levels line pins both wait lines directly after it.
        EXPECT_NE(out.find("config.v9qb.log.levels.net=2\n" + c.second +
                           "v9qb.net.maxwait=0 (no limit; from " + enviro + ")\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(ShowConfigTest, WithoutTheVariableNothingIsPrinted) {
    unsetenv("KORVO_CONFIG");
    std::string out;
    // An unset variable is a plain status 1, while a named file that can't be loaded throws.
    EXPECT_EQ(Run(&out), 1);
    EXPECT_EQ(out, "");
}

TEST_F(ShowConfigTest, AFileThatDoesNotLoadPrintsNothing) {
    // The first text doesn't parse; the second is valid JSON but lacks settings that have no
    // default.
    for (const char *text : {"{ not json", R"({"korvo": {"reposDir": "/srv"}})"}) {
        WriteConfig(text);
        std::string out;
        EXPECT_THROW(Run(&out), QB::QbConfigException) << text;
        EXPECT_EQ(out, "");
    }
    setenv("KORVO_CONFIG", (dir + "/missing.json").c_str(), 1);
    std::string out;
    EXPECT_THROW(Run(&out), QB::QbConfigException);
    EXPECT_EQ(out, "");
}

}  // namespace
