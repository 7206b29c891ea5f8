#include "cmd/qbcmdgitservice.h"

#include <iostream>

#include "korvo/qbenv.h"
#include "mirror/urlmask.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"

namespace QB {

namespace {

// A maintenance run that did not do its work: the log says so at every
// level (poll-repos' line names only the run).
void ReportFailure(const std::string &text) {
    LogFailure("%s", text.c_str());
    std::cerr << text << std::endl;
}

}  // namespace

std::string MirrorPushRefusal(const MirrorConfig &settings) {
    const bool hidden = settings.found && settings.hideFetchUrl == "true";
    // A user name alone is often a token: the display form drops it too.
    const std::string url =
        settings.found && !hidden ? UrlForDisplay(settings.upstreamUrl) : "<SomeGitURL>";
    std::string message = "Mirrored repo does not allow push.\n";
    message += "Configure git to push to the mirror source as follows: \n";
    message += "'git remote set-url --push origin " + url + "'\n";
    message += "You may need to provide https credentials or an ssh public key to the push origin.\n";
    if (hidden) message += "Ask your administrator for the Git push URL.\n";
    return message;
}

int CmdUpldPack::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    LoginUser();
    CheckPerm perm(GetV9Config());
    try {
        perm.CheckRorWorCreatePermission(false);
    } catch (const QbV9Exception &e) {
        // git-lfs lists the refs of the remote before the first push of a
        // new repository: for who may create it, "not found" is the answer,
        // no refusal.
        if (e.Code() == V9NotFound && MayCreateMissingRepo())
            throw QbV9Exception(V9NotYetCreated, e.what(), "cmd/qbcmdupldpack", __LINE__);
        throw;
    }
    return SyncAndServe(true);
}

int CmdRcvPack::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    LoginUser();
    if (IsMirroredRepo()) {
        // A refusal of the repository's, as Git hosts answer a push they
        // do not take: 403, for who may know of the repository.
        CheckPerm perm(GetV9Config());
        perm.CheckRorWorCreatePermission(false);
        throw QbHttpException(HttpForbidden, MirrorPushRefusal(GetMirrorConfig()),
                              "cmd/qbcmdrcvpack", __LINE__);
    }
    // Before the sync, which may create the cached repository.
    {
        CheckPerm perm(GetV9Config());
        perm.CheckRorWorCreatePermission(true);
    }
    return SyncAndServe(false);
}

// An administrator or poll-repos reads the outcome from the exit status.
int CmdSyncRepo::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    gLog5 << "Syncing repo: " << mEnv->mRepoName << "\n";
    std::string failure;
    if (SyncRepoLocked(true) != 0)
        failure = "Failed to sync repo: " + mEnv->mRepoName +
                  (mNoRepository.empty() ? "" : ": " + mNoRepository);
    else if (!RepoExistsInKorvo())
        // Neither cached nor made from the depot: nothing was synced.
        failure = "Failed to sync repo: " + mEnv->mRepoName + ": it is not in the cache, and "
                  "the depot has no such repository or it could not be cached.";
    if (failure.empty()) return 0;
    ReportFailure(failure);
    return 1;
}

int CmdRepackRepo::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    gLog5 << "Repacking repo: " << mEnv->mRepoName << "\n";
    if (RepackRepoLocked() == 0) return 0;
    ReportFailure("Failed to repack repo: " + mEnv->mRepoName);
    return 1;
}

}  // namespace QB
