/*
 * Picks the command object for a request and holds the small base parts that commands share.
 * CreateCmd first tries the "@" repository names through CreateSpecialCmd, then looks the command
 * name up in kCommands, and builds the match through a Create function. The Cmd constructor wraps
 * the same Config and Env in a CmdV9Config, from which server conversations take their settings.
 * Both objects are kept by pointer and must outlive the command, which DeleteCmd releases.
 */
#include "cmd/qbcmd.h"
#include "cmd/qbrepolock.h"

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
#include "support/debug.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

using CmdCreator = Cmd *(*)(const Config &config, const Env &env);

// A constructor has no address to store in a table, so each row points to an instance of this
// function. The return converts to Cmd *, so a class not derived from Cmd does not compile.
template <class Command>
Cmd *Create(const Config &config, const Env &env) {
    return new Command(config, env);
}

struct CmdRow {
    const char *name;
    CmdCreator create;
};

// Searched from the top by exact name, so of two rows with one name the second would never be
// reached.
const CmdRow kCommands[] = {
    {"git-receive-pack", Create<CmdRcvPack>},
    {"git-upload-pack", Create<CmdUpldPack>},
    {"git-pre-receive-hook", Create<CmdPreReceive>},
    {"git-post-receive-hook", Create<CmdPostReceive>},
    {"sync-ssh-keys", Create<CmdSyncSshKeys>},
    {"get-ssh-key", Create<CmdGetSshKey>},
    {"sync-repo", Create<CmdSyncRepo>},
    {"repack-repo", Create<CmdRepackRepo>},
    {"lfs-batch", Create<CmdLfsBatch>},
    {"lfs-download", Create<CmdLfsDownload>},
    {"lfs-upload", Create<CmdLfsUpload>},
    {"lfs-locks", Create<CmdLfsLocks>},
    {"mirrorhooks", Create<CmdMirrorWebhook>},
    {"mirrorhooks-add", Create<CmdMirrorWebhookAdd>},
    {"mirrorhooks-daemon", Create<CmdMirrorWebhookDaemon>},
    {"mirrorhooks-list", Create<CmdMirrorWebhookList>},
    {"mirrorhooks-remove", Create<CmdMirrorWebhookRemove>},
    {"mirrorhooks-setremote", Create<CmdMirrorWebhookSetRemote>},
    {"mirrorhooks-fetch", Create<CmdMirrorWebhookFetch>},
    {"git-lfs-authenticate", Create<CmdLfsAuthenticate>},
    {"poll-repos", Create<CmdPollRepos>},
    {"show-config", Create<CmdShowConfig>},
};

// An "@" name matches a row exactly, or, for a prefix row, by its start
// (the rest, such as ":repo=branch", is the command's to parse).
struct SpecialRow {
    const char *name;
    // True lets text follow the name: "@defaultbranch:repo=branch" matches its row, while "@help"
    // has to be the whole repository name.
    bool prefix;
    CmdCreator create;
};

const SpecialRow kSpecialCommands[] = {
    {"@help", false, Create<CmdHelp>},
    {"@info", false, Create<CmdInfo>},
    {"@list", false, Create<CmdRepoList>},
    {"@defaultbranch", true, Create<CmdDefaultBranch>},
};

}  // namespace

CmdV9Config::CmdV9Config(const Config &config, const Env &env) : mConfig(&config), mEnv(&env) {}

// Values are read through the pointers at call time. GetUser is the request's user from Env and
// GetV9User the account from Config; the two must not be swapped.
std::string CmdV9Config::GetV9Port() { return mConfig->v9Port; }
std::string CmdV9Config::GetUser() { return mEnv->mUser; }
std::string CmdV9Config::GetV9TicketsFile() { return mConfig->v9TicketsFile; }
std::string CmdV9Config::GetV9TrustFile() { return mConfig->v9TrustFile; }
std::string CmdV9Config::GetV9User() { return mConfig->v9User; }
std::string CmdV9Config::GetRepoName() { return mEnv->mRepoName; }
std::string CmdV9Config::GetServerId() { return mConfig->serverId; }

// The arrival time is taken while the command is built, before it does any work. It comes from
// RepoLockClock, so it must be compared only with times of that clock.
Cmd::Cmd(const Config &config, const Env &env)
    : mConfig(&config), mEnv(&env), mV9Config(new CmdV9Config(config, env)),
      mArrived(RepoLockClock()) {
    if (KorvoLevel() > 2) {
        CmdV9Config &c = *mV9Config;
        DebugLog::Printf("CmdV9Config with %s, %s, %s, %s, %s, %s\n", c.GetV9Port().c_str(),
                         c.GetUser().c_str(), c.GetV9TicketsFile().c_str(),
                         c.GetV9TrustFile().c_str(), c.GetV9User().c_str(),
                         c.GetRepoName().c_str());
    }
}

Cmd::~Cmd() = default;

// The answer rests on mIsCommandLine alone, and IsHttpRequest tests the opposite, so the base
// versions never agree; an override of one should keep that in mind.
bool Cmd::IsSshRequest() {
    return mEnv->mIsCommandLine != 0;
}

bool Cmd::IsHttpRequest() {
    return mEnv->mIsCommandLine == 0;
}

// The command keeps ownership; the pointer is valid only as long as the command is.
CmdV9Config *Cmd::GetV9Config() {
    return mV9Config.get();
}

const std::string &Cmd::ReposDir() const {
    return mConfig->reposDir;
}

Cmd *CreateSpecialCmd(const Config &config, const Env &env) {
    const std::string &repo = env.mRepoName;
    if (repo.empty() || repo[0] != '@') return nullptr;
    for (const SpecialRow &row : kSpecialCommands) {
        // compare looks at no more than the length of the row's name, and a shorter repository
        // name simply does not match: "@default" is not taken for "@defaultbranch".
        const bool match =
            row.prefix ? repo.compare(0, std::char_traits<char>::length(row.name), row.name) == 0
                       : repo == row.name;
        if (match) return row.create(config, env);
    }
    return nullptr;
}

// An "@" name that fits no special row is not refused here; the search goes on by command name.
Cmd *CreateCmd(const Config &config, const Env &env) {
    if (Cmd *special = CreateSpecialCmd(config, env)) return special;
    for (const CmdRow &row : kCommands)
        if (env.mCommand == row.name) return row.create(config, env);
    return nullptr;
}

// The virtual destructor of Cmd makes this run the derived class's cleanup as well.
void DeleteCmd(Cmd *cmd) {
    delete cmd;
}

}  // namespace QB
