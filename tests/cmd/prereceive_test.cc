// The pre-receive hook against a stand-in git on the PATH: what it hands
// the remote helper, what it pushes, how it judges the push, and that it
// leaves nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cmd/qbcmdprereceive.h"
#include "korvo/qbenv.h"
#include "tests/cmd/cmdrun.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "v9client/receivepack.h"

namespace {

const std::string kZero(40, '0');
const std::string kA(40, 'a');
const std::string kB(40, 'b');

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PreReceiveTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-prereceive.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        ASSERT_EQ(0, mkdir((root + "/bin").c_str(), 0700));
        ASSERT_EQ(0, mkdir((root + "/tmp").c_str(), 0700));
        // The git of the hook: records its arguments, the two variables and
        // the hand-over file, then answers as the test asks.
        std::ofstream(root + "/bin/git")
            << "#!/bin/sh\nd=" << root << "\n"
            << "printf '%s\\n' \"$@\" > $d/args\n"
            << "printf '%s\\n%s\\n%s\\n' \"$KORVO_RCVPACK_DIR\" \"$KORVO_RCVPACK_FILE\" "
               "\"$LC_ALL\" > $d/vars\n"
            << "cat \"$KORVO_RCVPACK_FILE\" > $d/handover\n"
            << "cat $d/answer\nexit $(cat $d/status)\n";
        ASSERT_EQ(0, chmod((root + "/bin/git").c_str(), 0700));
        savedPath = getenv("PATH");
        setenv("PATH", (root + "/bin:" + savedPath).c_str(), 1);
        const char *tmp = getenv("TMPDIR");
        if (tmp) savedTmp = tmp;
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        savedStdin = dup(STDIN_FILENO);
        env.mCommand = "git-pre-receive-hook";
        env.mRepoName = "depot/repo.git";
    }
    void TearDown() override {
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        clearerr(stdin);
        std::cin.clear();
        setenv("PATH", savedPath.c_str(), 1);
        if (savedTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmp.c_str(), 1);
        QB::RemoveDir(root, true, true);
    }

    // Runs the hook on input while git prints answer and exits with status.
    int Run(const std::string &input, const std::string &answer, int status, std::string *out) {
        std::ofstream(root + "/input", std::ios::binary) << input;
        std::ofstream(root + "/answer", std::ios::binary) << answer;
        std::ofstream(root + "/status") << status << "\n";
        int fd = open((root + "/input").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        dup2(fd, STDIN_FILENO);
        close(fd);
        // What an earlier run left unread is not this run's input.
        __fpurge(stdin);
        clearerr(stdin);
        std::cin.clear();
        QB::CmdPreReceive hook(config, env);
        return cmdtest::RunCaptured(hook, out);
    }

    void ExpectNothingLeft() {
        EXPECT_EQ(nullptr, getenv("KORVO_RCVPACK_DIR"));
        EXPECT_EQ(nullptr, getenv("KORVO_RCVPACK_FILE"));
        for (const QB::DirEntry &e : QB::ListDir(root + "/tmp", "", 0))
            EXPECT_TRUE(e.name == "." || e.name == "..") << e.name;
    }

    std::string root, savedPath, savedTmp;
    int savedStdin = -1;
    QB::Config config;
    QB::Env env{1};
    DebugCapture log;
};

TEST_F(PreReceiveTest, HandsOverTheUpdatesAndPushesThemForced) {
    std::string out;
    // Only lines of exactly "OLD NEW REF" count, as the pack receive reads
    // the hand-over with that grammar.
    const std::string input = kZero + " " + kA + " refs/heads/new\n" +   // create
                              "two words\n" +                            // dropped
                              kA + "   " + kB + "  refs/heads/main\n" +   // blanks run: dropped
                              kA + " " + kB + " refs/heads/ma\fin\n" +   // form feed: dropped
                              kA + " " + kB + std::string(1, '\0') + " refs/heads/x\n" +  // NUL
                              kB + " " + kZero + " refs/tags/gone";       // no final line feed
    EXPECT_EQ(0, Run(input, "To v9qb://x/depot/repo.git\n", 0, &out));
    EXPECT_EQ("", out);
    EXPECT_EQ("push\n--force\norigin\n" + kA + ":refs/heads/new\n" + kZero + ":refs/tags/gone\n",
              ReadFile(root + "/args"));
    const std::string handOver = ReadFile(root + "/handover");
    EXPECT_EQ("update refs/heads/new " + kA + " " + kZero + "\nupdate refs/tags/gone " + kZero + " " +
                  kB + "\n",
              handOver);
    std::istringstream back(handOver);
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/heads/new", kZero}, {"refs/tags/gone", kB}}),
              QB::ReadHookRefs(back));
    std::istringstream vars(ReadFile(root + "/vars"));
    std::string dir, file, lcAll;
    std::getline(vars, dir);
    std::getline(vars, file);
    std::getline(vars, lcAll);
    EXPECT_EQ(root + "/tmp/korvo.", dir.substr(0, dir.size() - 6));
    EXPECT_EQ(dir + "/refUpdateInput", file);
    EXPECT_EQ("C", lcAll);
    EXPECT_TRUE(log.Take().find("unexpected input format: two words\n") != std::string::npos);
    ExpectNothingLeft();
}

TEST_F(PreReceiveTest, AnEmptyLineEndsTheInput) {
    for (const std::string &input : {std::string(), "\n" + kZero + " " + kA + " refs/heads/x\n",
                                     std::string("one two\n")}) {
        SCOPED_TRACE(input);
        std::string out;
        EXPECT_EQ(0, Run(input, "", 0, &out));
        EXPECT_EQ("push\n--force\norigin\n", ReadFile(root + "/args"));
        EXPECT_EQ("", ReadFile(root + "/handover"));
        ExpectNothingLeft();
    }
}

TEST_F(PreReceiveTest, TheDepotsRefusalFailsThePush) {
    const std::string line = kA + " " + kB + " refs/heads/main\n";
    const std::string midPush = "fatal: perhaps remote was updated mid-push; try again";
    const std::string rejected =
        "To v9qb://x/depot/repo.git\n ! [remote rejected] main -> main (stale)\n"
        "error: failed to push some refs to 'v9qb://x/depot/repo.git'\n";
    const struct {
        const char *what;
        std::string answer;
        int gitStatus;
        int status;
        std::string shown;
    } cases[] = {
        {"accepted", "Everything up-to-date\n", 0, 0, ""},
        {"rejected", rejected, 1, 1, " ! [remote rejected] main -> main (stale)\n"},
        {"rejected with exit 0", rejected, 0, 1, " ! [remote rejected] main -> main (stale)\n"},
        {"moved mid-push", midPush + "\n ! error: bad object\n" + rejected, 1, 1,
         midPush + "\n ! error: bad object\n ! [remote rejected] main -> main (stale)\n"},
        {"mid-push line alone", midPush + "\nmore\n", 0, 0, midPush + "\n"},
        {"git failed otherwise", "fatal: unable to reach the depot\n", 128, 1,
         "fatal: unable to reach the depot\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(c.status, Run(line, c.answer, c.gitStatus, &out));
        EXPECT_EQ(c.shown, out);
        ExpectNothingLeft();
    }
}

TEST_F(PreReceiveTest, GitThatCannotStartRefusesAndCleansUp) {
    setenv("PATH", (root + "/nothing").c_str(), 1);
    std::string out;
    EXPECT_THROW(Run(kA + " " + kB + " refs/heads/main\n", "", 0, &out), QB::QbGeneralException);
    ExpectNothingLeft();
}

TEST_F(PreReceiveTest, NoPrivateDirectoryNoPush) {
    setenv("TMPDIR", (root + "/missing").c_str(), 1);
    std::string out;
    EXPECT_THROW(Run(kA + " " + kB + " refs/heads/main\n", "", 0, &out), QB::QbGeneralException);
    EXPECT_FALSE(QB::IsFile((root + "/args").c_str()));
    EXPECT_EQ(nullptr, getenv("KORVO_RCVPACK_DIR"));
}

}  // namespace
