// Mirror settings in the repository spec and, for older servers, in the
// local file; against an in-memory server that refuses the fields its
// protocol level does not know.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>

#include "cmd/qbcmd.h"
#include "cmd/qbrepospec.h"
#include "korvo/qbenv.h"
#include "tests/mirror/mirrortest.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

namespace {

using mirrortest::Cache;

struct FakeServer {
    int level = 51;
    bool failReads = false;
    bool failWrites = false;
    int creates = 0;
    std::vector<std::string> createTargets;
    std::map<std::string, QB::StrMap> specs;  // by "depot/repo"

    // //d/r, //d/r.git and ./d/r.git are one repository.
    static std::string Key(std::string name) {
        if (name.compare(0, 2, "//") == 0) name.erase(0, 2);
        if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
        if (QB::EndsWith(name, ".git")) name.erase(name.size() - 4);
        return name;
    }
    QB::StrMap &Spec(const std::string &name) {
        const std::string key = Key(name);
        auto it = specs.find(key);
        if (it == specs.end())
            it = specs.emplace(key, QB::StrMap{{"Repo", "//" + key}, {"func", "repo-out"}}).first;
        return it->second;
    }
    bool Knows(const std::string &field) const {
        if (level >= 51) return true;
        if (field == "KorvoMirrorSecretToken" || field == "KorvoMirrorStatus") return false;
        if (field == "KorvoMirrorServerId") return level >= 49;
        return true;
    }
};

class FakeConversation : public QB::RepoSpecConversation {
public:
    FakeConversation(FakeServer &server, QB::CmdV9Config *config) : server(server), config(config) {}

    bool ReadRepo(QB::StrMap &fields, const std::string &name, int *level) override {
        *level = server.level;
        if (server.failReads) return Fail("no such repository");
        fields = server.Spec(name);
        return true;
    }
    bool Create(const QB::StrMap &fields, const std::string &name, int *level) override {
        *level = server.level;
        ++server.creates;
        const std::string target = name.empty() ? "//" + config->GetRepoName() : name;
        server.createTargets.push_back(target);
        if (server.failWrites) return Fail("spec save refused");
        for (const auto &field : fields)
            if (!server.Knows(field.first)) return Fail("Unknown field " + field.first);
        QB::StrMap &spec = server.Spec(target);
        for (const auto &field : fields) spec[field.first] = field.second;
        return true;
    }
    void ClearError() override { error.clear(); }
    std::string ErrorText() const override { return error; }

private:
    bool Fail(const std::string &text) {
        error = text;
        return false;
    }
    FakeServer &server;
    QB::CmdV9Config *config;
    std::string error;
};

class TestCmd : public QB::Cmd {
public:
    using Cmd::Cmd;
    int operator()() override { return 0; }
};

class MirrorSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(cache.root.empty());
        config.reposDir = cache.root;
        config.serverId = "korvo-1";
        config.v9User = "korvo-user";
        config.authGroup = mirrortest::OwnGroup();
        ASSERT_FALSE(config.authGroup.empty());
        previous = QB::SetRepoSpecFactory([this](QB::CmdV9Config *c) {
            return std::unique_ptr<QB::RepoSpecConversation>(new FakeConversation(server, c));
        });
    }
    void TearDown() override { QB::SetRepoSpecFactory(previous); }

    // A command of the request kind (1 command line, 0 CGI) for repo.
    std::unique_ptr<TestCmd> Command(const std::string &repo, int isCommandLine = 1) {
        envs.emplace_back(new QB::Env(isCommandLine));
        envs.back()->mRepoName = repo;
        return std::unique_ptr<TestCmd>(new TestCmd(config, *envs.back()));
    }

    QB::MirrorConfig Record() const { return mirrortest::SampleRecord(cache.repo, "//" + cache.repo); }

    std::string LocalFile(const std::string &repo) const { return repo + "/.mirror.config"; }

    Cache cache;
    FakeServer server;
    QB::Config config;
    QB::RepoSpecFactory previous;
    std::vector<std::unique_ptr<QB::Env>> envs;
};

TEST(RepoSpecName, Cases) {
    const std::pair<const char *, const char *> cases[] = {
        {"depot/repo.git", "//depot/repo"}, {"./depot/repo", "//depot/repo"},
        {"//depot/repo", "//depot/repo"},   {"x", "//x"},
        {"a.b.git", "//a.b"},               {"./", "//./"},
    };
    for (const auto &c : cases) EXPECT_EQ(QB::RepoSpecName(c.first), c.second) << c.first;
}

TEST(MirrorSpecLevel, Thresholds) {
    const struct {
        int level;
        bool retry, keepsId, localFile;
    } cases[] = {
        {INT_MAX, false, true, false}, {51, false, true, false}, {50, true, true, true},
        {49, true, true, true},        {48, true, false, true},  {1, true, false, true},
        {0, false, false, true},       {-5, false, false, true},
    };
    for (const auto &c : cases) {
        const QB::MirrorSpecLevel &row = QB::MirrorSpecLevelOf(c.level);
        EXPECT_EQ(row.retry, c.retry) << c.level;
        if (row.retry) {
            EXPECT_EQ(row.retryKeepsServerId, c.keepsId) << c.level;
        }
        EXPECT_EQ(row.keepsLocalFile, c.localFile) << c.level;
    }
}

TEST_F(MirrorSettingsTest, AboveLevel50TheSpecHoldsEverything) {
    auto cmd = Command(cache.repo);
    EXPECT_FALSE(cmd->IsMirroredRepo());
    EXPECT_EQ(cmd->GetMirrorUpstreamUrl(), "cannot determine mirror upstreamUrl");

    ASSERT_TRUE(cmd->StoreMirrorConfig(Record()));
    QB::StrMap &spec = server.Spec(cache.repo);
    // The description is shown to people and carries no credentials.
    EXPECT_EQ(spec["Description"], "Mirror of https://github.com/o/r.git");
    EXPECT_EQ(spec["MirroredFrom"], "https://alice:s3cret@github.com/o/r.git");
    EXPECT_EQ(spec["KorvoMirrorServerId"], "korvo-1");
    EXPECT_EQ(spec["KorvoMirrorSecretToken"], Record().secretToken);
    EXPECT_EQ(spec["KorvoMirrorStatus"], "enabled");
    EXPECT_EQ(spec.count("KorvoMirrorExcludedBranches"), 0u);
    EXPECT_FALSE(std::filesystem::exists(LocalFile(cache.repo)));

    spec["KorvoMirrorExcludedBranches"] = "a:b";
    spec["KorvoMirrorServerId"] = "another-instance";
    QB::MirrorConfig got = cmd->GetMirrorConfig();
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.repoName, cache.repo);
    EXPECT_EQ(got.fetchUrl, "");
    EXPECT_EQ(got.upstreamUrl, Record().upstreamUrl);
    EXPECT_EQ(got.downstreamRepo, spec["Repo"]);
    EXPECT_EQ(got.excludedBranches, "a:b");
    EXPECT_EQ(got.hideFetchUrl, "");
    EXPECT_EQ(cmd->GetMirrorUpstreamUrl(), Record().upstreamUrl);

    // Empty fields keep what is stored; the status changes; the other
    // fields are written again, with this instance's id.
    QB::MirrorConfig change;
    change.status = "disabled";
    ASSERT_TRUE(cmd->StoreMirrorConfig(change));
    EXPECT_EQ(spec["KorvoMirrorStatus"], "disabled");
    EXPECT_EQ(spec["KorvoMirrorSecretToken"], Record().secretToken);
    EXPECT_EQ(spec["MirroredFrom"], Record().upstreamUrl);
    EXPECT_EQ(spec["KorvoMirrorServerId"], "korvo-1");
    EXPECT_TRUE(cmd->IsMirroredRepo());

    // Korvo fields without MirroredFrom: no mirror.
    spec.erase("MirroredFrom");
    EXPECT_FALSE(cmd->GetMirrorConfig().found);
    EXPECT_FALSE(cmd->IsMirroredRepo());
}

TEST_F(MirrorSettingsTest, OlderServersKeepTheWholeRecordLocally) {
    const struct {
        int level;
        bool serverIdInSpec;
        int creates;
    } cases[] = {{50, true, 2}, {49, true, 2}, {48, false, 2}, {1, false, 2}, {0, false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        server = FakeServer();
        server.level = c.level;
        std::filesystem::remove(LocalFile(cache.repo));
        auto cmd = Command(cache.repo);
        ASSERT_TRUE(cmd->StoreMirrorConfig(Record()));
        EXPECT_EQ(server.creates, c.creates);
        QB::StrMap &spec = server.Spec(cache.repo);
        if (c.creates == 2) {
            EXPECT_EQ(spec["MirroredFrom"], Record().upstreamUrl);
            EXPECT_EQ(spec["Description"], "Mirror of https://github.com/o/r.git");
            EXPECT_EQ(spec.count("KorvoMirrorServerId"), c.serverIdInSpec ? 1u : 0u);
        }
        EXPECT_EQ(spec.count("KorvoMirrorSecretToken"), 0u);
        EXPECT_EQ(spec.count("KorvoMirrorStatus"), 0u);

        const QB::MirrorConfig got = cmd->GetMirrorConfig();
        EXPECT_TRUE(got.found);
        EXPECT_EQ(got.fetchUrl, Record().upstreamUrl);
        EXPECT_EQ(got.secretToken, Record().secretToken);
        EXPECT_EQ(got.excludedBranches, "wip");
        EXPECT_EQ(got.status, "enabled");

        // A partial record fills in from the file.
        QB::MirrorConfig change;
        change.status = "disabled";
        ASSERT_TRUE(cmd->StoreMirrorConfig(change));
        const QB::MirrorConfig after = cmd->GetMirrorConfig();
        EXPECT_EQ(after.status, "disabled");
        EXPECT_EQ(after.secretToken, Record().secretToken);
        EXPECT_EQ(after.excludedBranches, "wip");
        EXPECT_TRUE(cmd->IsMirroredRepo());
    }
}

// What the service never writes into the repository form (excluded branches, a hidden
// fetch URL) is an administrator's setting: a file that holds one stays,
// reads go on merging it, and it is not moved again over newer spec values.
TEST_F(MirrorSettingsTest, AnUpgradedServerTakesOverTheLocalRecord) {
    const struct {
        const char *excluded;
        const char *hide;
        bool kept;
    } rows[] = {{"wip", "false", true}, {"", "true", true}, {"", "false", false}, {"", "", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.excluded) + "/" + row.hide);
        server.specs.clear();
        std::filesystem::remove(LocalFile(cache.repo));
        QB::MirrorConfig record = Record();
        record.excludedBranches = row.excluded;
        record.hideFetchUrl = row.hide;
        server.level = 50;
        auto cmd = Command(cache.repo);
        ASSERT_TRUE(cmd->StoreMirrorConfig(record));
        ASSERT_TRUE(std::filesystem::exists(LocalFile(cache.repo)));

        server.level = 51;
        const QB::MirrorConfig got = cmd->GetMirrorConfig();
        EXPECT_EQ(row.kept, std::filesystem::exists(LocalFile(cache.repo)));
        QB::StrMap &spec = server.Spec(cache.repo);
        EXPECT_EQ(spec["KorvoMirrorSecretToken"], Record().secretToken);
        EXPECT_EQ(spec["KorvoMirrorStatus"], "enabled");
        EXPECT_TRUE(got.found);
        EXPECT_EQ(got.secretToken, Record().secretToken);
        EXPECT_EQ(got.excludedBranches, row.kept ? row.excluded : "");
        EXPECT_EQ(got.hideFetchUrl, row.kept ? row.hide : "");

        // The spec changes on the server; the kept file does not undo that,
        // and nothing is written again.
        spec["KorvoMirrorStatus"] = "disabled";
        const int creates = server.creates;
        const QB::MirrorConfig again = cmd->GetMirrorConfig();
        EXPECT_EQ(server.creates, creates);
        EXPECT_EQ(again.status, "disabled");
        EXPECT_EQ(again.excludedBranches, got.excludedBranches);
    }
}

// A command may ask about a repository other than its own (mirror add asks
// whether another mirror has the URL already): file and spec are that
// repository's.
TEST_F(MirrorSettingsTest, AnotherRepositoryIsReadAndMigratedAsItself) {
    const std::string other = cache.repo.substr(0, cache.repo.find('/')) + "/other.git";
    std::filesystem::create_directories(other);
    QB::MirrorConfig record = Record();
    record.repoName = other;
    server.level = 50;
    {
        auto owner = Command(other);
        ASSERT_TRUE(owner->StoreMirrorConfig(record));
    }
    auto cmd = Command(cache.repo);
    const QB::MirrorConfig got = cmd->GetMirrorConfig("./" + other);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.repoName, other);
    EXPECT_EQ(got.upstreamUrl, record.upstreamUrl);

    server.level = 51;
    server.createTargets.clear();
    EXPECT_TRUE(cmd->GetMirrorConfig("./" + other).found);
    ASSERT_EQ(server.createTargets.size(), 1u);
    EXPECT_EQ(FakeServer::Key(server.createTargets[0]), FakeServer::Key(other));
    EXPECT_EQ(server.Spec(other)["KorvoMirrorSecretToken"], record.secretToken);
    EXPECT_EQ(server.Spec(cache.repo).count("MirroredFrom"), 0u);
    // Its excluded branches keep the file.
    EXPECT_TRUE(std::filesystem::exists(LocalFile(other)));
}

TEST_F(MirrorSettingsTest, ServerErrorsOnRead) {
    server.failReads = true;
    auto cmd = Command(cache.repo);
    DebugCapture log(2);
    EXPECT_FALSE(cmd->StoreMirrorConfig(Record()));
    EXPECT_FALSE(cmd->GetMirrorConfig().found);
    EXPECT_FALSE(cmd->IsMirroredRepo());
    EXPECT_EQ(server.creates, 0);
    const std::string lines = log.Take();
    EXPECT_NE(lines.find("in the ReadRepo() call: \"no such repository\""), std::string::npos)
        << lines;
}

TEST_F(MirrorSettingsTest, ServerErrorsOnWrite) {
    server.failWrites = true;
    // Command line: the reason on standard error.
    {
        auto cmd = Command(cache.repo);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cmd->CreateDownstreamRepo(Record(), false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error creating downstream repo //" + cache.repo + "\nspec save refused\n");
        EXPECT_TRUE(std::filesystem::exists(cache.repo));
    }
    // Over HTTP, storing the settings of an existing mirror keeps its files.
    server.level = 50;
    server.failWrites = false;
    {
        auto cmd = Command(cache.repo);
        ASSERT_TRUE(cmd->StoreMirrorConfig(Record()));
    }
    server.failWrites = true;
    {
        auto cmd = Command(cache.repo, 0);
        EXPECT_THROW(cmd->StoreMirrorConfig(Record()), QB::QbHttpException);
        EXPECT_TRUE(std::filesystem::exists(LocalFile(cache.repo)));
    }
    // Creating a new mirror's depot repository over HTTP: the half-made
    // cache directory goes.
    {
        auto cmd = Command(cache.repo, 0);
        try {
            cmd->CreateDownstreamRepo(Record(), true);
            ADD_FAILURE() << "no exception";
        } catch (const QB::QbHttpException &e) {
            EXPECT_EQ(e.HttpStatus(), 400);
            EXPECT_EQ(std::string(e.what()),
                      "Error: creating downstream repo //" + cache.repo + "\nspec save refused");
        }
        EXPECT_FALSE(std::filesystem::exists(cache.repo));
    }
}

}  // namespace
