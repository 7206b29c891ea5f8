// The README's installation: the install rule into a prefix of its own,
// the sample configuration it installs through "korvo test" on a host laid
// out as the README's steps lay it out, and the same configuration refused
// while a step is missing, naming the key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace {

struct Ran {
    int status = -1;
    std::string output;  // standard output and standard error together
};

Ran RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    RunArgv args;
    for (const std::string &word : argv) args.AddArg(word.c_str());
    std::vector<std::string> entries = env;
    for (const char *name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name)) entries.push_back(std::string(name) + "=" + value);
    RunCommandIo child;
    child.SetEnvironment(entries);
    StrBuf in, out;
    Error e;
    Ran ran;
    ran.status = child.Run(args, in, &out, &e);
    ran.output.assign(out.Text(), out.Length());
    if (e.Test()) ran.status = -1;
    return ran;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Replace(std::string &text, const std::string &from, const std::string &to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool IsExecutable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

class Deploy : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-deploy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { QB::RemoveDir(root, true, true); }

    std::string root;
};

TEST_F(Deploy, TheInstalledSampleConfigurationPassesTheTest) {
    // Step 3: the install rule, into a prefix of the test's own.
    const std::string prefix = root + "/usr/local";
    Ran installed = RunProgram({"cmake", "--install", KORVO_BINARY_DIR, "--prefix", prefix}, {});
    ASSERT_EQ(installed.status, 0) << installed.output;
    for (const char *program : {"korvo", "git-remote-v9qb", "v9d-standin", "korvo-client-tool"})
        EXPECT_TRUE(IsExecutable(prefix + "/bin/" + program)) << program;
    const std::string share = prefix + "/share/korvo/";
    for (const char *file : {"korvo.sample.json", "apache-korvo.conf", "sshd-korvo.conf"})
        EXPECT_TRUE(QB::IsFile((share + file).c_str())) << file;
    EXPECT_TRUE(IsExecutable(share + "korvo-keys"));
    Ran version = RunProgram({prefix + "/bin/korvo", "-V"}, {});
    EXPECT_EQ(version.status, 0) << version.output;

    // Steps 4 to 8 as they lay the host out, below the test's folder: the
    // account's home with its cache, the keys folder, the trust file of a
    // TLS server and the service account's ticket.
    const std::string home = root + "/srv/git";
    bool ok = true;
    QB::MkDir({root, "srv", "git", "repos"}, &ok, 0750);
    QB::MkDir({home, ".ssh"}, &ok, 0700);
    ASSERT_TRUE(ok);
    std::ofstream(home + "/.v9trust") << "";
    std::ofstream(home + "/.v9tickets") << "";
    std::string text = ReadFile(share + "korvo.sample.json");
    ASSERT_NE(text, "");
    Replace(text, "/srv/git", home);
    Replace(text, "/usr/local/bin", prefix + "/bin");
    const std::string config = root + "/korvo.json";
    std::ofstream(config) << text;

    // Step 9.
    const std::vector<std::string> env = {"KORVO_CONFIG=" + config, "HOME=" + home};
    Ran tested = RunProgram({prefix + "/bin/korvo", "test"}, env);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(tested.output, "Configuration ok.");

    // Before the login of step 8 there is no ticket: refused, naming the key.
    unlink((home + "/.v9tickets").c_str());
    tested = RunProgram({prefix + "/bin/korvo", "test"}, env);
    EXPECT_EQ(tested.status, 2);
    EXPECT_EQ(tested.output, "config file " + config + ": korvo.v9TicketsFile: " + home +
                                 "/.v9tickets: No such file or directory");

    // Without the install of step 3 the forced command's PATH finds no korvo.
    std::ofstream(home + "/.v9tickets") << "";
    Replace(text, prefix + "/bin", root + "/nowhere");
    std::ofstream(config) << text;
    tested = RunProgram({prefix + "/bin/korvo", "test"}, env);
    EXPECT_EQ(tested.status, 2);
    EXPECT_EQ(tested.output, "config file " + config + ": korvo.envPath: \"" + root +
                                 "/nowhere:/usr/bin:/bin\" finds no korvo, git-remote-v9qb");
}

}  // namespace
