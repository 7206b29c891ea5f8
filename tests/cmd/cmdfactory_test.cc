// The command factory, the command base and the enter and exit trace.
#include <gtest/gtest.h>

#include <memory>

#include "cmd/qbcmd.h"
#include "cmd/qbcmddefaultbranch.h"
#include "cmd/qbcmdgetsshkey.h"
#include "cmd/qbcmdgitservice.h"
#include "cmd/qbcmdhelp.h"
#include "cmd/qbcmdinfo.h"
#include "cmd/qbcmdlfs.h"
#include "cmd/qbcmdlfsbatch.h"
#include "cmd/qbcmdmirroradd.h"
#include "cmd/qbcmdmirrordaemon.h"
#include "cmd/qbcmdlfslocks.h"
#include "cmd/qbcmdmirrorwebhook.h"
#include "cmd/qbcmdmirrorwebhooklist.h"
#include "cmd/qbcmdmirrorwebhookremove.h"
#include "cmd/qbcmdmirrorwebhooksetremote.h"
#include "cmd/qbcmdpollrepos.h"
#include "cmd/qbcmdpostreceive.h"
#include "cmd/qbcmdprereceive.h"
#include "cmd/qbcmdrepolist.h"
#include "cmd/qbcmdshowconfig.h"
#include "cmd/qbcmdsyncsshkeys.h"
#include "korvo/qbenv.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

namespace {

using CmdPtr = std::unique_ptr<QB::Cmd, void (*)(QB::Cmd *)>;

QB::Config TestConfig() {
    QB::Config config;
    config.reposDir = "/srv/repos";
    config.v9Port = "ssl:127.0.0.1:1666";
    config.v9TicketsFile = "/srv/tickets";
    config.v9TrustFile = "/srv/trust";
    config.v9User = "korvo-user";
    config.serverId = "korvo-1";
    return config;
}

QB::Env TestEnv(const std::string &command, const std::string &repo, int isCommandLine = 1) {
    QB::Env env(isCommandLine);
    env.mCommand = command;
    env.mRepoName = repo;
    env.mUser = "alice";
    env.mEnvVars["HTTP_HOST"] = "localhost";  // the LFS commands build URLs on it
    env.mLfsOid = std::string(64, 'a');         // and name an object
    return env;
}

CmdPtr Make(const QB::Config &config, const QB::Env &env) {
    return CmdPtr(QB::CreateCmd(config, env), QB::DeleteCmd);
}

// The class a command stands for.
std::string ClassOf(QB::Cmd *cmd) {
    if (!cmd) return "";
    if (dynamic_cast<QB::CmdShowConfig *>(cmd)) return "QB::CmdShowConfig";
    if (dynamic_cast<QB::CmdSyncSshKeys *>(cmd)) return "QB::CmdSyncSshKeys";
    if (dynamic_cast<QB::CmdGetSshKey *>(cmd)) return "QB::CmdGetSshKey";
    if (dynamic_cast<QB::CmdRcvPack *>(cmd)) return "QB::CmdRcvPack";
    if (dynamic_cast<QB::CmdUpldPack *>(cmd)) return "QB::CmdUpldPack";
    if (dynamic_cast<QB::CmdSyncRepo *>(cmd)) return "QB::CmdSyncRepo";
    if (dynamic_cast<QB::CmdRepackRepo *>(cmd)) return "QB::CmdRepackRepo";
    if (dynamic_cast<QB::CmdPreReceive *>(cmd)) return "QB::CmdPreReceive";
    if (dynamic_cast<QB::CmdPostReceive *>(cmd)) return "QB::CmdPostReceive";
    if (dynamic_cast<QB::CmdPollRepos *>(cmd)) return "QB::CmdPollRepos";
    if (dynamic_cast<QB::CmdHelp *>(cmd)) return "QB::CmdHelp";
    if (dynamic_cast<QB::CmdInfo *>(cmd)) return "QB::CmdInfo";
    if (dynamic_cast<QB::CmdRepoList *>(cmd)) return "QB::CmdRepoList";
    if (dynamic_cast<QB::CmdDefaultBranch *>(cmd)) return "QB::CmdDefaultBranch";
    if (dynamic_cast<QB::CmdLfsBatch *>(cmd)) return "QB::CmdLfsBatch";
    if (dynamic_cast<QB::CmdMirrorWebhookAdd *>(cmd)) return "QB::CmdMirrorWebhookAdd";
    if (dynamic_cast<QB::CmdMirrorWebhookDaemon *>(cmd)) return "QB::CmdMirrorWebhookDaemon";
    if (dynamic_cast<QB::CmdLfsDownload *>(cmd)) return "QB::CmdLfsDownload";
    if (dynamic_cast<QB::CmdLfsUpload *>(cmd)) return "QB::CmdLfsUpload";
    if (dynamic_cast<QB::CmdLfsAuthenticate *>(cmd)) return "QB::CmdLfsAuthenticate";
    if (dynamic_cast<QB::CmdLfsLocks *>(cmd)) return "QB::CmdLfsLocks";
    if (dynamic_cast<QB::CmdMirrorWebhook *>(cmd)) return "QB::CmdMirrorWebhook";
    if (dynamic_cast<QB::CmdMirrorWebhookList *>(cmd)) return "QB::CmdMirrorWebhookList";
    if (dynamic_cast<QB::CmdMirrorWebhookRemove *>(cmd)) return "QB::CmdMirrorWebhookRemove";
    if (dynamic_cast<QB::CmdMirrorWebhookSetRemote *>(cmd)) return "QB::CmdMirrorWebhookSetRemote";
    if (dynamic_cast<QB::CmdMirrorWebhookFetch *>(cmd)) return "QB::CmdMirrorWebhookFetch";
    return "?";
}

const struct {
    const char *name;
    const char *className;
} kTable[] = {
    {"git-receive-pack", "QB::CmdRcvPack"},
    {"git-upload-pack", "QB::CmdUpldPack"},
    {"git-pre-receive-hook", "QB::CmdPreReceive"},
    {"git-post-receive-hook", "QB::CmdPostReceive"},
    {"sync-ssh-keys", "QB::CmdSyncSshKeys"},
    {"get-ssh-key", "QB::CmdGetSshKey"},
    {"sync-repo", "QB::CmdSyncRepo"},
    {"repack-repo", "QB::CmdRepackRepo"},
    {"lfs-batch", "QB::CmdLfsBatch"},
    {"lfs-download", "QB::CmdLfsDownload"},
    {"lfs-upload", "QB::CmdLfsUpload"},
    {"lfs-locks", "QB::CmdLfsLocks"},
    {"mirrorhooks", "QB::CmdMirrorWebhook"},
    {"mirrorhooks-add", "QB::CmdMirrorWebhookAdd"},
    {"mirrorhooks-daemon", "QB::CmdMirrorWebhookDaemon"},
    {"mirrorhooks-list", "QB::CmdMirrorWebhookList"},
    {"mirrorhooks-remove", "QB::CmdMirrorWebhookRemove"},
    {"mirrorhooks-setremote", "QB::CmdMirrorWebhookSetRemote"},
    {"mirrorhooks-fetch", "QB::CmdMirrorWebhookFetch"},
    {"git-lfs-authenticate", "QB::CmdLfsAuthenticate"},
    {"poll-repos", "QB::CmdPollRepos"},
    {"show-config", "QB::CmdShowConfig"},
};

TEST(CmdFactory, EveryNameMakesItsCommand) {
    const QB::Config config = TestConfig();
    for (const auto &row : kTable) {
        SCOPED_TRACE(row.name);
        const QB::Env env = TestEnv(row.name, "depot/repo.git");
        CmdPtr cmd = Make(config, env);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(ClassOf(cmd.get()), row.className);
    }
}

TEST(CmdFactory, UnknownNamesMakeNothing) {
    const QB::Config config = TestConfig();
    for (const char *name : {"", "Git-Upload-Pack", "SHOW-CONFIG", "test", "version", "usage",
                             "git-upload-pack ", "mirrorhooks-"}) {
        const QB::Env env = TestEnv(name, "depot/repo.git");
        EXPECT_FALSE(Make(config, env)) << name;
    }
}

TEST(CmdFactory, AtNamesPickTheirCommandWhateverTheCommandName) {
    const struct {
        const char *command;
        const char *repo;
        const char *className;  // "" for no command
    } cases[] = {
        {"git-upload-pack", "@help", "QB::CmdHelp"},
        {"git-receive-pack", "@info", "QB::CmdInfo"},
        {"no-such-command", "@list", "QB::CmdRepoList"},
        {"git-upload-pack", "@defaultbranch", "QB::CmdDefaultBranch"},
        {"git-upload-pack", "@defaultbranch:depot/repo=main", "QB::CmdDefaultBranch"},
        {"git-upload-pack", "@defaultbranchXYZ", "QB::CmdDefaultBranch"},
        // Not an "@" command: the command name decides.
        {"git-upload-pack", "@default", "QB::CmdUpldPack"},
        {"git-upload-pack", "@Help", "QB::CmdUpldPack"},
        {"git-upload-pack", "@helpme", "QB::CmdUpldPack"},
        {"git-upload-pack", "@unknown", "QB::CmdUpldPack"},
        {"no-such-command", "@unknown", ""},
        {"git-upload-pack", "", "QB::CmdUpldPack"},
        {"git-upload-pack", "help", "QB::CmdUpldPack"},
    };
    const QB::Config config = TestConfig();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.repo);
        const QB::Env env = TestEnv(c.command, c.repo);
        CmdPtr cmd = Make(config, env);
        EXPECT_EQ(ClassOf(cmd.get()), c.className);
        const std::string name = c.className;
        const bool special = name == "QB::CmdHelp" || name == "QB::CmdInfo" ||
                             name == "QB::CmdRepoList" || name == "QB::CmdDefaultBranch";
        CmdPtr direct(QB::CreateSpecialCmd(config, env), QB::DeleteCmd);
        EXPECT_EQ(static_cast<bool>(direct), special);
    }
}

TEST(CmdBase, ServerSettingsComeFromConfigAndRequest) {
    const QB::Config config = TestConfig();
    const QB::Env env = TestEnv("sync-repo", "depot/repo.git");
    CmdPtr cmd = Make(config, env);
    ASSERT_TRUE(cmd);
    QB::V9Config *settings = cmd->GetV9Config();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetV9Port(), "ssl:127.0.0.1:1666");
    EXPECT_EQ(settings->GetUser(), "alice");
    EXPECT_EQ(settings->GetV9TicketsFile(), "/srv/tickets");
    EXPECT_EQ(settings->GetV9TrustFile(), "/srv/trust");
    EXPECT_EQ(settings->GetV9User(), "korvo-user");
    EXPECT_EQ(settings->GetRepoName(), "depot/repo.git");
    EXPECT_EQ(settings->GetServerId(), "korvo-1");
    EXPECT_EQ(&cmd->ReposDir(), &config.reposDir);
}

TEST(CmdBase, RequestKind) {
    const QB::Config config = TestConfig();
    for (int isCommandLine : {0, 1}) {
        const QB::Env env = TestEnv("sync-repo", "depot/repo.git", isCommandLine);
        CmdPtr cmd = Make(config, env);
        EXPECT_EQ(cmd->IsSshRequest(), isCommandLine == 1);
        EXPECT_EQ(cmd->IsHttpRequest(), isCommandLine == 0);
    }
}

TEST(CmdBase, SettingsLineAtLevel3TraceAtLevel4) {
    const QB::Config config = TestConfig();
    const QB::Env env = TestEnv("sync-repo", "depot/repo.git");
    const std::string settings =
        "CmdV9Config with ssl:127.0.0.1:1666, alice, /srv/tickets, /srv/trust, korvo-user, "
        "depot/repo.git\n";
    // The cache root does not exist: the command fails after its enter line.
    const std::string signature = "virtual int QB::CmdSyncRepo::operator()()";
    for (int level : {2, 3, 4}) {
        SCOPED_TRACE(level);
        DebugCapture log(level);
        CmdPtr cmd = Make(config, env);
        EXPECT_THROW((*cmd)(), QB::QbGeneralException);
        const std::string lines = log.Take();
        EXPECT_EQ(lines.find(settings) != std::string::npos, level >= 3) << lines;
        // The exit line is written also when the exception leaves.
        EXPECT_EQ(lines.find(signature + " enter\n") != std::string::npos, level >= 4) << lines;
        EXPECT_EQ(lines.find(signature + " exit\n") != std::string::npos, level >= 4) << lines;
    }
}

}  // namespace
