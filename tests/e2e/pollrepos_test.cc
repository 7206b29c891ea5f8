// poll-repos as an administrator runs it: the korvo program against the
// stand-in, each repository handed to a sync-repo run of the same program.
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/loopback.h"
#include "tests/v9client/v9fixture.h"

namespace {

using e2e::RunResult;
using e2e::Vars;
using v9test::Has;

const char kInvalid[] = "\nPlease specify a name in the format //depot-name/path/to/repo\n\n";

class PollRepos : public v9test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        config = base + "/korvo.json";
        cache = base + "/cache";
        ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
        WriteConfig("none");
    }

    void WriteConfig(const std::string &serverId)
    {
        std::ofstream(config) << R"({"korvo": {
  "log": {"path": ")" << base << R"(/korvo.log", "levels": ["0"]},
  "reposDir": ")" << cache << R"(",
  "v9Port": ")" << settings.port << R"(",
  "v9User": "korvo",
  "v9TicketsFile": ")" << settings.tickets << R"(",
  "v9TrustFile": ")" << settings.trust << R"(",
  "authKeysFile": ")" << base << R"(/authorized_keys",
  "authGroup": "",
  "gitExecPath": "/usr/lib/git-core",
  "envPath": "/usr/bin:/bin",
  "serverId": ")" << serverId << R"(",
  "minDiskSpace": 0
}, "v9qb": {"log": {"levels": ["0"]}}})";
    }

    RunResult Poll(const std::vector<std::string> &names)
    {
        std::vector<std::string> argv = {KORVO_BINARY_DIR "/korvo", "poll-repos"};
        argv.insert(argv.end(), names.begin(), names.end());
        Vars env = {{"KORVO_CONFIG", config}, {"HOME", home}, {"TMPDIR", base},
                    {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        e2e::AddSanitizerOptions(&env);
        RunResult r = e2e::RunProgram(argv, env, base);
        r.output += "\n";  // the one line end RunProgram takes off
        return r;
    }

    std::string config, cache;
};

TEST_F(PollRepos, NothingToPoll)
{
    // No server id: the server is not asked.
    RunResult r = Poll({});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("No repositories found.\n", r.output);

    // Only names that are not repositories: each is told, then nothing to do.
    r = Poll({"depot/x", "//2depot/x"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(std::string("Invalid repository name: depot/x") + kInvalid +
                  "Invalid repository name: //2depot/x" + kInvalid + "No repositories found.\n",
              r.output);
    EXPECT_FALSE(Has(Trace(), "\tserver\t")) << Trace();

    // A server spec that lists nothing.
    WriteConfig("edge1");
    Admin({"server", "set", "edge1", "Services=korvo"});
    r = Poll({});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("No repositories found.\n", r.output);
    EXPECT_TRUE(Has(Trace(), "\tkorvo\tserver\t-o\t--exists\tedge1\n")) << Trace();
}

TEST_F(PollRepos, AServerErrorEndsTheRunBeforeAnyPoll)
{
    WriteConfig("edge9");
    RunResult r = Poll({});
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_TRUE(Has(r.output, "PollRepos: An error was generated in the server call.\n"
                              "cmd=\"server\": Server edge9 doesn't exist."))
        << r.output;
    EXPECT_FALSE(Has(r.output, "Polling repo: ")) << r.output;
}

// Only a sync-repo run that throws stops the run: a fetch that fails (the
// service path here has no remote helper, so every fetch does) is not
// one, a cached repository gone from the depot is.  A name is one
// argument, never shell text.
TEST_F(PollRepos, AFailedSyncStopsTheRun)
{
    for (const char *repo : {"//d/fetchless", "//d/gone", "//d/later"}) CreateRepo(repo);
    RunResult r = Poll({"//d/fetchless", "//d/gone"});
    EXPECT_EQ(0, r.status) << r.output;
    const size_t gone = r.output.find("Polling repo: //d/gone\n\n");
    EXPECT_EQ(0u, r.output.find("Polling repo: //d/fetchless\n\n")) << r.output;
    EXPECT_NE(std::string::npos, gone) << r.output;
    EXPECT_TRUE(Has(r.output.substr(0, gone), "'remote-v9qb' is not a git command")) << r.output;
    struct stat st;
    ASSERT_EQ(0, stat((cache + "/d/gone.git/HEAD").c_str(), &st)) << "not cached";

    v9test::Raw remove(&settings);
    remove.Run("repo", {"-d", "//d/gone"});
    ASSERT_FALSE(remove.HasError()) << remove.ErrorText();
    r = Poll({"//d/fetchless", "//d/gone", "//d/later"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: //d/fetchless\n\n")) << r.output;
    EXPECT_TRUE(Has(r.output, "Polling repo: //d/gone\n\n")) << r.output;
    // sync-repo's own exception.
    EXPECT_TRUE(Has(r.output, "Polling repo: //d/gone\n\nRepo not found.\n")) << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, "Error: failed to run command [korvo sync-repo //d/gone]\n"))
        << r.output;
    EXPECT_FALSE(Has(r.output, "//d/later")) << r.output;
    EXPECT_EQ(0, stat((cache + "/d/gone.git/HEAD").c_str(), &st)) << "the cache must stay";

    // The server's list stops at the same name.
    WriteConfig("edge1");
    Admin({"server", "set", "edge1", "Services=korvo", "UpdateCachedRepos0=//d/gone",
           "UpdateCachedRepos1=//d/later"});
    r = Poll({});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: //d/gone\n\n")) << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, "Error: failed to run command [korvo sync-repo //d/gone]\n"))
        << r.output;
    EXPECT_FALSE(Has(r.output, "//d/later")) << r.output;

    // Shell text in a name stays in the name.
    const std::string odd = "//d/x;touch " + base + "/pwned";
    r = Poll({odd});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: " + odd + "\n\n")) << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, "Error: failed to run command [korvo sync-repo " + odd +
                                           "]\n"))
        << r.output;
    EXPECT_NE(0, stat((base + "/pwned").c_str(), &st));
}

}  // namespace
