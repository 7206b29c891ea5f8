#include "cmd/qbcmdmirroradd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cmd/qbmirroradmin.h"
#include "korvo/qbenv.h"
#include "mirror/mirrorchannel.h"
#include "mirror/mirrorconfig.h"
#include "mirror/mirrorupdate.h"
#include "mirror/urlmask.h"
#include "support/debug.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"
#include "v9client/repos.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdmirrorwebhookadd";
const int kSourceLine = 44;
const char kAdd[] = "mirrorhooks-add";

// A failure of a step that a command-line request reports on standard
// error and in korvo's log, and an HTTP request as 400.
bool StepFailed(const std::string &message, bool isHttp) {
    if (isHttp) throw QbHttpException(HttpBadRequest, message, kSource, kSourceLine);
    MirrorCommandFailed(kAdd, message);
    return false;
}

// An empty file of the mirror, the owner's only.
bool MakeEmptyFile(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = fchmod(fd, 0600) == 0;
    return close(fd) == 0 && ok;
}

// On the command line Git speaks to the administrator's terminal; over
// HTTP its last words go into the reply of a failure.
GitOutput OutputFor(bool isHttp) {
    return isHttp ? GitOutput::Tail : GitOutput::Inherit;
}

// The end of a failure's message: what Git said, without credentials.
std::string GitSaid(const std::string &output, const std::string &password = "") {
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return ".";
    return ":\n" + MaskOutputText(text, {password});
}

// The cache directory made here and nowhere else: of two adds of one name
// that both passed the checks, the second finds it taken (EEXIST).  0, the
// error of its mkdir, or -1 when a parent could not be made.
int ClaimCacheDirectory(const std::string &dir) {
    const std::string parent = DirName(dir);
    if (!parent.empty() && parent != "." && parent != dir && !IsDir(parent.c_str()) &&
        !MakeDirectory(parent, 0775, true))
        return -1;
    return mkdir(dir.c_str(), 0775) == 0 ? 0 : errno;
}

std::string WithoutDotSlash(std::string dir) {
    while (dir.compare(0, 2, "./") == 0) dir.erase(0, 2);
    return dir;
}

}  // namespace

std::string GenerateSecretToken() {
    unsigned char bytes[16];
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    int got = 0;
    if (fd >= 0) {
        ReadFull(fd, sizeof bytes, bytes, &got);
        close(fd);
    }
    if (got != static_cast<int>(sizeof bytes))
        throw QbGeneralException(GeneralTerminating, "cannot read /dev/urandom", kSource,
                                 __LINE__);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
        token += digits[bytes[i] >> 4];
        token += digits[bytes[i] & 0x0f];
    }
    return token;
}

bool Cmd::IsAlreadyMirrored(const std::string &url) {
    QB_TRACE_FUNCTION();
    const std::string plain = PlainUpstreamUrl(url);
    Repos repos(GetV9Config());
    for (const std::string &name : repos.GetMirroredRepoList(plain, plain)) {
        if (name.size() < 3) continue;
        // The cache directory of a depot repository carries ".git".
        std::string dir = "./" + name.substr(2);
        if (!EndsWith(dir, ".git")) dir += ".git";
        const MirrorConfig settings = GetMirrorConfig(dir);
        if (settings.found && PlainUpstreamUrl(settings.upstreamUrl) == plain) return true;
    }
    return false;
}

bool Cmd::CreateMirrorCacheRepo(const MirrorConfig &record, const std::string &group, bool isHttp,
                                const UpstreamUrl *upstream) {
    QB_TRACE_FUNCTION();
    const std::string &dir = record.repoName;
    if (!MakeDirectory(dir, 0775, true))
        return StepFailed("Error: unable to create cache repo directory " + dir, isHttp);

    // On the command line these go to standard output; a CGI reply has no
    // room for a line before its head.
    unsigned gid;
    if (!GroupIdOf(group, &gid)) {
        const std::string text =
            "KOrvo authGroup='" + group + "' specified in korvo.conf does not exist.";
        gLog3 << text << std::endl;
        if (isHttp) StepFailed(text, isHttp);
        std::cout << text << std::endl;
        LogMirrorFailure(kAdd, text);
        return false;
    }
    if (chown(dir.c_str(), geteuid(), gid) != 0) {
        const std::string text =
            "Could not change group to KOrvo authGroup='" + group + "' specified in korvo.conf.";
        gLog3 << text << std::endl;
        if (isHttp) StepFailed(text, isHttp);
        std::cout << text << std::endl;
        LogMirrorFailure(kAdd, text);
        return false;
    }
    if (!StoreMirrorConfig(record))
        return StepFailed("Error: unable to store the mirror settings of " + record.downstreamRepo +
                              ".",
                          isHttp);
    for (const char *name : {kMirrorLockFile, kMirrorLogFile}) {
        if (!MakeEmptyFile(JoinPath(dir, name))) {
            LogFailure("cannot create %s, error=%d\n", JoinPath(dir, name).c_str(), errno);
            return StepFailed("Error: unable to create " + JoinPath(dir, name) + ".", isHttp);
        }
    }

    const std::string repoPath = JoinPath(GetCwd(), dir);
    const std::string previous = GetCwd();
    ChangeDir(dir.c_str());
    std::string failure;
    std::string line, output;
    const std::string password = upstream ? upstream->password : std::string();
    // The branches a mirror keeps from the depot are moved aside as loose
    // ref files while it pushes: they must never be packed.
    if (RunMirrorGit({{"init", "--bare"}, OutputFor(isHttp), "", false, &output}, &line) != 0 ||
        RunMirrorGit({{"config", "gc.packRefs", "false"}, GitOutput::Tail, "", false, &output},
                     &line) != 0) {
        LogFailure("system(%s) failed.\n", line.c_str());
        failure = "Error: unable to create the cache repository " + dir + GitSaid(output);
    }
    if (failure.empty() && upstream && upstream->hasCredentials &&
        !StoreUpstreamCredentials(repoPath, *upstream))
        failure = "Error: unable to store the upstream's credentials in " + dir + ".";
    if (failure.empty() &&
        RunMirrorGit({{"remote", "add", "-f", "--mirror=fetch", "--", "upstream", record.fetchUrl},
                      OutputFor(isHttp), "", true, &output},
                     &line) != 0) {
        LogFailure("system(%s) failed.\n", line.c_str());
        failure = "Error: unable to fetch the upstream " + UrlForDisplay(record.fetchUrl) +
                  GitSaid(output, password);
    }
    ChangeDir(previous.c_str());
    // Git has spoken on the terminal already: the log gets the failure.
    if (!failure.empty() && isHttp) StepFailed(failure, isHttp);
    if (!failure.empty()) LogMirrorFailure(kAdd, failure);
    return failure.empty();
}

bool PushMirror(const MirrorConfig &record, const std::string &url, bool isHttp) {
    QB_TRACE_FUNCTION();
    const std::string previous = GetCwd();
    ChangeDir(record.repoName.c_str());
    std::string line, output;
    const bool ok =
        RunMirrorGit({MirrorPushArgs(url), OutputFor(isHttp), "", false, &output}, &line) == 0;
    if (!ok) LogFailure("system(%s) failed.\n", line.c_str());
    ChangeDir(previous.c_str());
    if (!ok && isHttp)
        StepFailed("Error: unable to push the mirror into " + record.downstreamRepo +
                       GitSaid(output),
                   isHttp);
    // Git has spoken on the terminal already.
    if (!ok) LogMirrorFailure(kAdd, "Error: unable to push the mirror into " + record.downstreamRepo + ".");
    return ok;
}

int CmdMirrorWebhookAdd::Refuse(const std::string &message, bool isHttp) {
    StepFailed(message, isHttp);
    return 1;
}

void CmdMirrorWebhookAdd::RollBack(const MirrorConfig &record) {
    DeleteRepoSpec(record.downstreamRepo);
    if (IsDir(record.repoName.c_str())) RemoveDir(record.repoName, true, true);
    RemoveEmptyParents(record.repoName);
}

void CmdMirrorWebhookAdd::RemoveEmptyParents(const std::string &dir) {
    // Parents made for it go too, when nothing else is in them.
    for (std::string parent = DirName(dir);
         !parent.empty() && parent != dir && parent != "." && parent != "/";
         parent = DirName(parent)) {
        if (rmdir(parent.c_str()) != 0) break;
        if (parent.find('/') == std::string::npos) break;
    }
}

int CmdMirrorWebhookAdd::operator()() {
    QB_TRACE_FUNCTION();
    const bool isHttp = IsHttpRequest();
    ChdirToReposDir();

    MirrorConfig record;
    record.repoName = WithoutDotSlash(mEnv->mRepoName);
    record.downstreamRepo = "//" + record.repoName;
    if (isHttp) {
        // Creating a depot repository and a process that writes into it is
        // the depot administrator's decision.
        CheckPerm perm(GetV9Config());
        if (!perm.IsAllowed(mEnv->mUser, "admin", true))
            throw QbHttpException(HttpForbidden,
                                  "Error: adding a mirror needs admin permission on the depot of " +
                                      record.downstreamRepo + ".",
                                  kSource, __LINE__);
    }

    const std::string given = mEnv->mArgs.empty() ? std::string() : mEnv->mArgs.back();
    const UpstreamUrl upstream = SplitUpstreamUrl(given);
    if (given.empty()) return Refuse("Error: no upstream URL given.", isHttp);
    if (!upstream.error.empty()) return Refuse(upstream.error, isHttp);
    // Local paths, file:// and ssh (with the account's own keys) are the
    // service administrator's, on the command line.
    if (isHttp && !IsHttpUpstreamUrl(given))
        return Refuse("Error: over HTTP an upstream URL must be an http or https URL: " +
                          UrlForDisplay(given),
                      isHttp);

    // The settings, the depot's spec and Git's remote hold the URL without
    // its credentials.
    record.fetchUrl = upstream.plainUrl;
    record.upstreamUrl = upstream.plainUrl;
    record.secretToken = GenerateSecretToken();
    record.status = "disabled";
    record.hideFetchUrl = "false";

    if (IsDir(record.repoName.c_str()))
        return Refuse("Error: repo " + record.repoName + " already exists in cache.", isHttp);
    if (IsAlreadyMirrored(record.upstreamUrl))
        return Refuse("Error: repo " + record.upstreamUrl + " is already mirrored.", isHttp);
    {
        Repos repos(GetV9Config());
        if (!repos.GetList(record.downstreamRepo).empty())
            return Refuse("Error: repo " + record.downstreamRepo + " already exists in Tarsel.",
                          isHttp);
    }

    // The check above and the directory's creation are one step only here:
    // the add that loses the race has made nothing and takes nothing back.
    const int claimed = ClaimCacheDirectory(record.repoName);
    if (claimed == EEXIST)
        return Refuse("Error: repo " + record.repoName + " already exists in cache.", isHttp);
    if (claimed != 0) {
        LogFailure("mkdir(%s) failed, error=%d\n", record.repoName.c_str(), claimed);
        RemoveEmptyParents(record.repoName);
        return Refuse("Error: unable to create cache repo directory " + record.repoName, isHttp);
    }

    RemoveMirrorSemaphore(record.repoName);
    const std::string pushUrl = BuildV9qbUrl(mConfig->v9User, mConfig->v9Port, record.repoName);
    try {
        const bool cached =
            CreateMirrorCacheRepo(record, mConfig->authGroup, isHttp, &upstream);
        const bool made = cached && CreateDownstreamRepo(record, isHttp);
        // What the server said is on standard error already.
        if (cached && !made)
            LogMirrorFailure(kAdd, "Error creating downstream repo " + record.downstreamRepo + ".");
        // The upstream's default branch goes first: the first push would
        // pick one of its own.
        if (made) FollowUpstreamHead(*this, record.repoName);
        if (!made || !PushMirror(record, pushUrl, isHttp)) {
            RollBack(record);
            return 1;
        }
        record.status = "enabled";
        if (!StoreMirrorConfig(record)) {
            StepFailed("Error: unable to store the mirror settings of " + record.downstreamRepo +
                           ".",
                       isHttp);
            RollBack(record);
            return 1;
        }
    } catch (...) {
        // The checks above found neither the cache directory nor the depot
        // repository: whatever exists of them now is this run's.
        RollBack(record);
        throw;
    }

    // The mirror stands; how its first update went is in its log.
    try {
        MirrorUpdate(*this, record.repoName, record.upstreamUrl, pushUrl, record.excludedBranches);
    } catch (const std::exception &e) {
        LogFailure("mirror add: first update: %s\n", MaskUrlCredentials(e.what()).c_str());
    }

    if (isHttp) std::cout << "Status: 200 OK\nContent-Type: text/plain\n\n";
    std::cout << "\n"
              << "Mirroring configured for:\n"
              << "Upstream repo: " << record.upstreamUrl << "\n"
              << "Downstream repo: " << record.downstreamRepo << "\n"
              << "Webhook URL: /mirrorhooks\n"
              << "Webhook secret token: " << record.secretToken << "\n"
              << "\n"
              << "You must still add the webhook using the URL and token indicated before "
                 "updates will be mirrored."
              << std::endl;
    return 0;
}

}  // namespace QB
