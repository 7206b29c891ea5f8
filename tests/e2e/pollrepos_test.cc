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

// No empty line after it, on standard output nor standard error.
const char kInvalid[] = "\nPlease specify a name in the format //depot-name/path/to/repo\n";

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
        e2e::KorvoConfig korvo;
        korvo.file = config;
        korvo.logPath = base + "/korvo.log";
        korvo.reposDir = cache;
        korvo.v9Port = settings.port;
        korvo.v9User = "korvo";
        korvo.v9TicketsFile = settings.tickets;
        korvo.v9TrustFile = settings.trust;
        korvo.authKeysFile = base + "/authorized_keys";
        korvo.envPath = "/usr/bin:/bin";
        korvo.serverId = serverId;
        korvo.Write();
    }

    RunResult Poll(const std::vector<std::string> &names)
    {
        std::vector<std::string> args = {"poll-repos"};
        args.insert(args.end(), names.begin(), names.end());
        return Korvo(args);
    }

    RunResult Korvo(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {KORVO_BINARY_DIR "/korvo"};
        argv.insert(argv.end(), args.begin(), args.end());
        Vars env = {{"KORVO_CONFIG", config}, {"HOME", home}, {"TMPDIR", base},
                    {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"KORVO_LOG_FILE", Log()}};
        e2e::AddSanitizerOptions(&env);
        RunResult r = e2e::RunProgram(argv, env, base);
        r.output += "\n";  // the one line end RunProgram takes off
        return r;
    }

    // What korvo and its sync-repo runs logged.
    std::string Log() const { return base + "/korvo-log"; }
    std::string Logged() const
    {
        std::ifstream in(Log(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string config, cache;
};

TEST_F(PollRepos, NothingToPoll)
{
    // No server id: the server is not asked.
    RunResult r = Poll({});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("No repositories found.\n", r.output);

    EXPECT_FALSE(Has(Trace(), "\tserver\t")) << Trace();

    // A server spec that lists nothing.
    WriteConfig("edge1");
    Admin({"server", "set", "edge1", "Services=korvo"});
    r = Poll({});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("No repositories found.\n", r.output);
    EXPECT_TRUE(Has(Trace(), "\tkorvo\tserver\t-o\t--exists\tedge1\n")) << Trace();
}

// A name on the command line that sync-repo would refuse fails the
// request, as sync-repo fails: exit status 2, the name told, nothing polled.
TEST_F(PollRepos, ANameSyncRepoRefusesIsRefused)
{
    CreateRepo("//d/ok");
    const std::vector<std::vector<std::string>> cases = {
        {"depot/x"}, {"//2depot/x"}, {"//d/ok", "@list"}, {"//d/ok", "//d/a.git/b"}};
    for (const auto &names : cases) {
        const std::string bad = names.back();
        SCOPED_TRACE(bad);
        RunResult r = Poll(names);
        EXPECT_EQ(2, r.status) << r.output;
        EXPECT_EQ("Invalid remote repository name: " + bad + kInvalid, r.output);
        EXPECT_TRUE(Has(Logged(), "Invalid remote repository name: " + bad + "\n")) << Logged();
    }
    struct stat st;
    EXPECT_NE(0, stat((cache + "/d").c_str(), &st)) << "nothing is polled";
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

// A sync-repo run that fails with status 1 (a fetch that fails: the
// service path here has no remote helper, so every fetch does) is noted
// and the next repository follows; one that throws (a cached repository
// gone from the depot) stops the run.  The failures are listed at the end.
// A name is one argument, never shell text.
TEST_F(PollRepos, FailedSyncsAreListedAThrownErrorStopsTheRun)
{
    // Each with why, as the log has it.
    auto failedRun = [](const std::string &repo, int status) {
        return "Error: failed to run command [korvo sync-repo " + repo +
               "]: exit status " + std::to_string(status) + "\n";
    };
    const std::string fetchless = failedRun("//d/fetchless", 1);
    for (const char *repo : {"//d/fetchless", "//d/gone", "//d/later"}) CreateRepo(repo);
    RunResult r = Poll({"//d/fetchless", "//d/gone"});
    EXPECT_EQ(1, r.status) << r.output;
    const size_t second = r.output.find("Polling repo: //d/gone\n\n");
    EXPECT_EQ(0u, r.output.find("Polling repo: //d/fetchless\n\n")) << r.output;
    ASSERT_NE(std::string::npos, second) << r.output;
    // Git's own words go to korvo's log, not to whoever ran the command.
    EXPECT_FALSE(Has(r.output, "'remote-v9qb' is not a git command")) << r.output;
    EXPECT_TRUE(Has(r.output.substr(0, second), "Failed to sync repo: d/fetchless.git\n"))
        << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, fetchless + failedRun("//d/gone", 1))) << r.output;
    // The log has each run's end beside its own reason.
    EXPECT_TRUE(Has(Logged(), "request for 'd/fetchless.git' from the command line: Failed to "
                              "sync repo: d/fetchless.git\n"
                              "Error: failed to run command [korvo sync-repo //d/fetchless]: "
                              "exit status 1\n"))
        << Logged();
    struct stat st;
    ASSERT_EQ(0, stat((cache + "/d/gone.git/HEAD").c_str(), &st)) << "not cached";

    v9test::Raw remove(&settings);
    remove.Run("repo", {"-d", "//d/gone"});
    ASSERT_FALSE(remove.HasError()) << remove.ErrorText();
    r = Poll({"//d/fetchless", "//d/gone", "//d/later"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: //d/fetchless\n\n")) << r.output;
    // sync-repo's own exception.
    EXPECT_TRUE(Has(r.output, "Polling repo: //d/gone\n\nRepo not found.\n")) << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, fetchless + failedRun("//d/gone", 2))) << r.output;
    EXPECT_FALSE(Has(r.output, "//d/later")) << r.output;
    EXPECT_EQ(0, stat((cache + "/d/gone.git/HEAD").c_str(), &st)) << "the cache must stay";
    EXPECT_TRUE(Has(Logged(), "Repo not found.\nError: failed to run command [korvo sync-repo "
                              "//d/gone]: exit status 2\n"))
        << Logged();

    // The server's list stops at the same name.
    WriteConfig("edge1");
    Admin({"server", "set", "edge1", "Services=korvo", "UpdateCachedRepos0=//d/gone",
           "UpdateCachedRepos1=//d/later"});
    r = Poll({});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: //d/gone\n\n")) << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, "Repo not found.\n" + failedRun("//d/gone", 2))) << r.output;
    EXPECT_FALSE(Has(r.output, "//d/later")) << r.output;

    // Shell text in a name stays in the name, which the server refuses.
    const std::string odd = "//d/x;touch " + base + "/pwned";
    r = Poll({odd});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: " + odd + "\n\nFailed to sync repo: " +
                                odd.substr(2) + ".git: the server refuses the name: "))
        << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, "Error: failed to run command [korvo sync-repo " + odd +
                                           "]: exit status 1\n"))
        << r.output;
    EXPECT_NE(0, stat((base + "/pwned").c_str(), &st));
}

// A name of a depot the server does not have is told as that, by
// sync-repo and by poll-repos, which goes on with the next name (it is
// that repository's failure, none of the service account's).
TEST_F(PollRepos, ANameOfNoDepotIsToldSo)
{
    CreateRepo("//d/later");
    const std::string says =
        "Failed to sync repo: nodepot/x.git: there is no graph depot named //nodepot.\n";
    RunResult synced = Korvo({"sync-repo", "//nodepot/x"});
    EXPECT_EQ(1, synced.status) << synced.output;
    EXPECT_EQ(says, synced.output);
    EXPECT_TRUE(Has(Logged(), "request for 'nodepot/x.git' from the command line: " + says))
        << Logged();

    RunResult r = Poll({"//nodepot/x", "//d/later"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(0u, r.output.find("Polling repo: //nodepot/x\n\n" + says)) << r.output;
    EXPECT_FALSE(Has(r.output, "admin access")) << r.output;
    EXPECT_TRUE(Has(r.output, "Polling repo: //d/later\n\n")) << r.output;
    EXPECT_TRUE(Has(r.output, "Error: failed to run command [korvo sync-repo //nodepot/x]: "
                              "exit status 1\n"))
        << r.output;
    struct stat st;
    EXPECT_NE(0, stat((cache + "/nodepot").c_str(), &st)) << "nothing is made for it";
}

// A name in the server's list that sync-repo would refuse is told and left
// out; the names after it are polled.
TEST_F(PollRepos, ARefusedNameInTheServersListIsLeftOut)
{
    CreateRepo("//d/later");
    WriteConfig("edge1");
    Admin({"server", "set", "edge1", "Services=korvo", "UpdateCachedRepos0=//d/a.git/b",
           "UpdateCachedRepos1=//d/../x", "UpdateCachedRepos2=//d/later"});
    RunResult r = Poll({});
    EXPECT_EQ(std::string("Invalid repository name: //d/a.git/b") + kInvalid +
                  "Invalid repository name: //d/../x" + kInvalid,
              r.output.substr(0, r.output.find("Polling repo: ")))
        << r.output;
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = 0; (at = r.output.find("Polling repo: ", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }()) << r.output;
    EXPECT_TRUE(Has(r.output, "Polling repo: //d/later\n\n")) << r.output;
    EXPECT_FALSE(Has(r.output, "Invalid remote repository name")) << r.output;
    struct stat st;
    EXPECT_EQ(0, stat((cache + "/d/later.git/HEAD").c_str(), &st)) << "not polled";
}

// The maintenance commands say on standard error when they did not do
// their work, and exit 1.
TEST_F(PollRepos, SyncAndRepackFailuresAreReported)
{
    CreateRepo("//d/r");
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        // The fetch fails (no remote helper on the path).
        {{"sync-repo", "//d/r"}, "Failed to sync repo: d/r.git\n"},
        // Nothing to sync from: not cached, not in the depot.
        {{"sync-repo", "//d/nowhere"},
         "Failed to sync repo: d/nowhere.git: it is not in the cache, and the depot has no such "
         "repository or it could not be cached.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = Korvo(c.args);
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_TRUE(Has(r.output, c.says)) << r.output;
        // At the default levels too, naming the request.
        const std::string repo = c.args[1].substr(2) + ".git";
        EXPECT_TRUE(Has(Logged(), "request for '" + repo + "' from the command line: " + c.says))
            << Logged();
    }
    struct stat st;
    EXPECT_NE(0, stat((cache + "/d/nowhere.git").c_str(), &st)) << "nothing is made for it";

    // A cached repository whose one object is damaged: git repack fails.
    const std::string bare = cache + "/d/r.git";
    Vars git = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}};
    RunResult blob = e2e::RunProgram({"git", "--git-dir=" + bare, "hash-object", "-w", "--stdin"},
                                     git, base, "some content\n");
    ASSERT_EQ(0, blob.status) << blob.output;
    const std::string id = blob.output;
    RunResult tag = e2e::RunProgram(
        {"git", "--git-dir=" + bare, "update-ref", "refs/tags/blob", id}, git, base);
    ASSERT_EQ(0, tag.status) << tag.output;
    const std::string object = bare + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    chmod(object.c_str(), 0644);
    std::ofstream(object, std::ios::binary | std::ios::trunc) << "not a zlib stream";
    RunResult r = Korvo({"repack-repo", "//d/r"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(Has(r.output, "Failed to repack repo: d/r.git\n")) << r.output;
    EXPECT_TRUE(Has(Logged(), "request for 'd/r.git' from the command line: Failed to repack "
                              "repo: d/r.git\n"))
        << Logged();
}

}  // namespace
