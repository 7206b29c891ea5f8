// Mirror settings in the repository spec against the stand-in, at the
// server levels that take all of them, some of them, or fewer; the local
// file of the older servers, its migration once the server takes
// everything, and what is kept when the server refuses.
#include <unistd.h>

#include <filesystem>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "tests/mirror/mirrortest.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "v9client/createrepo.h"

using namespace v9test;

namespace {

class TestCmd : public QB::Cmd {
public:
    using Cmd::Cmd;
    int operator()() override { return 0; }
};

class MirrorSettingsServer : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        cache = base + "/cache";
        ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
        std::filesystem::create_directories(cache + "/" + kRepo);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(cache);
        config.reposDir = cache;
        ServiceConfig(config);
        config.serverId = "korvo-1";
        config.authGroup = mirrortest::OwnGroup();
        ASSERT_FALSE(config.authGroup.empty());
        settings.repo = "d/m";
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous);
        ServerTest::TearDown();
    }

    // A command of the request kind (1 command line, 0 CGI) for repo.
    std::unique_ptr<TestCmd> Command(int isCommandLine = 1, const std::string &repo = kRepo)
    {
        envs.emplace_back(new QB::Env(isCommandLine));
        envs.back()->mRepoName = repo;
        return std::unique_ptr<TestCmd>(new TestCmd(config, *envs.back()));
    }

    void Level(int level) { server.Fault("server-level", std::to_string(level)); }

    // Everything the server holds of the repository spec, whatever level
    // the test has it announce.
    QB::StrMap Stored(int levelAfter)
    {
        Level(99);
        QB::StrMap fields;
        QB::CreateRepo repo(&settings);
        EXPECT_TRUE(repo.ReadRepo(fields, "//d/m", nullptr)) << repo.ErrorText();
        Level(levelAfter);
        return fields;
    }

    static QB::MirrorConfig Record() { return mirrortest::SampleRecord(kRepo, "//d/m"); }

    bool LocalFile() { return std::filesystem::exists(std::string(kRepo) + "/.mirror.config"); }
    std::string LocalText() { return clienttest::ReadFile(std::string(kRepo) + "/.mirror.config"); }
    int SpecWrites() { return Count(Trace(), "\trepo\t-i\t-f\n"); }
    static int Count(const std::string &text, const std::string &part)
    {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }

    static constexpr const char *kRepo = "d/m.git";
    std::string cache;
    std::filesystem::path previous;
    QB::Config config;
    std::vector<std::unique_ptr<QB::Env>> envs;
};

// Store, read back and change one field at each level around the
// thresholds, and on a server that reports no level (acting at 48).
TEST_F(MirrorSettingsServer, StoreAndReadByServerLevel)
{
    const struct {
        int level;
        bool reported;
        int writes;       // spec saves of the first store
        bool mirrored;    // Description, MirroredFrom in the repository spec
        bool serverId;    // KorvoMirrorServerId in the repository spec
        bool everything;  // token and status in the repository spec, no local file
    } rows[] = {
        {60, true, 1, true, true, true},    {51, true, 1, true, true, true},
        {50, true, 2, true, true, false},   {49, true, 2, true, true, false},
        {48, true, 2, true, false, false},  {1, true, 2, true, false, false},
        {48, false, 1, false, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.level) + (row.reported ? "" : ", not reported"));
        Admin({"fault", "clear", "unreported-level"});
        Admin({"fault", "clear", "server-level"});
        QB::CreateRepo(&settings).DeleteRepo("//d/m");
        std::filesystem::remove(std::string(kRepo) + "/.mirror.config");
        Level(row.level);
        if (!row.reported)
            server.Fault("unreported-level", "1");
        auto cmd = Command();
        const int writesBefore = SpecWrites();
        testing::internal::CaptureStderr();
        const bool stored = cmd->StoreMirrorConfig(Record());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(stored);
        EXPECT_EQ(row.writes, SpecWrites() - writesBefore);
        EXPECT_EQ(!row.mirrored, Has(err, "Error creating downstream repo //d/m\n")) << err;

        QB::StrMap spec = Stored(row.level);
        EXPECT_EQ(row.mirrored ? "Mirror of https://github.com/o/r.git\n" : "Created by korvo.\n",
                  spec["Description"]);
        EXPECT_EQ(row.mirrored ? Record().upstreamUrl : "", spec["MirroredFrom"]);
        EXPECT_EQ(row.serverId ? "korvo-1" : "", spec["KorvoMirrorServerId"]);
        EXPECT_EQ(row.everything ? Record().secretToken : "", spec["KorvoMirrorSecretToken"]);
        EXPECT_EQ(row.everything ? "enabled" : "", spec["KorvoMirrorStatus"]);
        EXPECT_EQ(!row.everything, LocalFile());

        QB::MirrorConfig got = cmd->GetMirrorConfig();
        EXPECT_TRUE(got.found);
        EXPECT_EQ(kRepo, got.repoName);
        EXPECT_EQ(Record().upstreamUrl, got.upstreamUrl);
        EXPECT_EQ("//d/m", got.downstreamRepo);
        EXPECT_EQ(Record().secretToken, got.secretToken);
        EXPECT_EQ("enabled", got.status);
        // The spec's own fields; the file keeps what it was given.
        EXPECT_EQ(row.everything ? "" : Record().fetchUrl, got.fetchUrl);
        EXPECT_EQ(row.everything ? "" : "wip", got.excludedBranches);

        // Only the status changes; the empty fields keep what is stored.
        QB::MirrorConfig change;
        change.status = "disabled";
        testing::internal::CaptureStderr();
        const bool changed = cmd->StoreMirrorConfig(change);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(changed);
        got = cmd->GetMirrorConfig();
        EXPECT_EQ("disabled", got.status);
        EXPECT_EQ(Record().secretToken, got.secretToken);
        EXPECT_EQ(Record().upstreamUrl, got.upstreamUrl);
        EXPECT_TRUE(cmd->IsMirroredRepo());
    }
}

// On a server that takes everything, the fields only the server sets
// are read, and a spec without MirroredFrom is no mirror.
TEST_F(MirrorSettingsServer, FieldsSetOnTheServer)
{
    auto cmd = Command();
    EXPECT_FALSE(cmd->IsMirroredRepo());
    EXPECT_EQ("cannot determine mirror upstreamUrl", cmd->GetMirrorUpstreamUrl());
    ASSERT_TRUE(cmd->StoreMirrorConfig(Record()));
    QB::StrMap spec = Stored(60);
    spec["KorvoMirrorExcludedBranches"] = "a:b";
    spec["KorvoMirrorHideFetchUrl"] = "true";
    ASSERT_TRUE(QB::CreateRepo(&settings).Create(spec, "//d/m", nullptr));
    QB::MirrorConfig got = cmd->GetMirrorConfig();
    EXPECT_EQ("a:b", got.excludedBranches);
    EXPECT_EQ("true", got.hideFetchUrl);
    EXPECT_EQ(Record().upstreamUrl, cmd->GetMirrorUpstreamUrl());

    QB::CreateRepo clear(&settings);
    ASSERT_TRUE(clear.Create({{"MirroredFrom", ""}}, "//d/m", nullptr)) << clear.ErrorText();
    EXPECT_EQ(0u, Stored(60).count("MirroredFrom"));
    EXPECT_FALSE(cmd->GetMirrorConfig().found);
    EXPECT_FALSE(cmd->IsMirroredRepo());
}

// Settings an older server kept in the local file go into the repository spec once
// the server takes them; reading again writes nothing.
// A command without a repository of its own (the list, the webhook
// receiver) migrates the one it asks about.
TEST_F(MirrorSettingsServer, MigrationAfterTheUpgrade)
{
    const struct {
        int old;
        const char *commandRepo;
        const char *asked;
    } rows[] = {{50, kRepo, ""}, {48, "", "./d/m.git"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.old);
        Admin({"fault", "clear", "server-level"});
        QB::CreateRepo(&settings).DeleteRepo("//d/m");
        Level(row.old);
        ASSERT_TRUE(Command()->StoreMirrorConfig(Record()));
        ASSERT_TRUE(LocalFile());

        Level(51);
        auto cmd = Command(1, row.commandRepo);
        QB::MirrorConfig got = cmd->GetMirrorConfig(row.asked);
        // The excluded branches are the administrator's: the file keeps them.
        EXPECT_TRUE(LocalFile());
        EXPECT_EQ(Record().excludedBranches, got.excludedBranches);
        QB::StrMap spec = Stored(51);
        EXPECT_EQ(Record().secretToken, spec["KorvoMirrorSecretToken"]);
        EXPECT_EQ("enabled", spec["KorvoMirrorStatus"]);
        EXPECT_EQ("korvo-1", spec["KorvoMirrorServerId"]);
        EXPECT_TRUE(got.found);
        EXPECT_EQ(kRepo, got.repoName);
        EXPECT_EQ(Record().secretToken, got.secretToken);
        EXPECT_EQ("enabled", got.status);
        EXPECT_EQ(Record().upstreamUrl, got.upstreamUrl);

        const int writes = SpecWrites();
        EXPECT_TRUE(cmd->GetMirrorConfig(row.asked).found);
        EXPECT_EQ(writes, SpecWrites());
    }
}

// A server that refuses to save: nothing stored is lost, and the local
// file of an older server stays until its settings are in the repository spec.
TEST_F(MirrorSettingsServer, RefusedSavesLoseNothing)
{
    Level(50);
    {
        auto cmd = Command();
        ASSERT_TRUE(cmd->StoreMirrorConfig(Record()));
    }
    const std::string file = LocalText();
    // Someone else owns the repository now; the service may only read it.
    QB::StrMap spec = Stored(50);
    spec["Owner"] = "alice";
    Level(99);
    ASSERT_TRUE(QB::CreateRepo(&settings).Create(spec, "//d/m", nullptr));
    Admin({"graph-perm", "clear"});
    Admin({"graph-perm", "add", "read", "user", "korvo", "//..."});

    // The upgraded server takes everything, but this save is refused: the
    // file stays, and the read still has the whole record.
    Level(51);
    auto cmd = Command();
    QB::MirrorConfig got = cmd->GetMirrorConfig();
    EXPECT_TRUE(LocalFile());
    EXPECT_EQ(file, LocalText());
    EXPECT_TRUE(got.found);
    EXPECT_EQ(Record().secretToken, got.secretToken);
    EXPECT_EQ("enabled", got.status);
    EXPECT_EQ(Record().upstreamUrl, got.upstreamUrl);

    // A store that the server refuses says so and changes nothing.
    QB::MirrorConfig change;
    change.status = "disabled";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cmd->StoreMirrorConfig(change));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "Error creating downstream repo //d/m\n")) << err;
    EXPECT_EQ(file, LocalText());
    EXPECT_EQ("", Stored(51)["KorvoMirrorStatus"]);

    // Over HTTP the refusal is an HTTP error, and the mirror's files stay.
    auto http = Command(0);
    EXPECT_THROW(http->StoreMirrorConfig(change), QB::QbHttpException);
    EXPECT_EQ(file, LocalText());
}

}  // namespace
