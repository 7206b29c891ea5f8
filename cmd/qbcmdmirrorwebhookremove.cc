/*
 * Switches a repository's mirror off, or runs one update of it by hand. Removal goes in a fixed
 * order: store the disabled status, clear the waiting requests, wait for the daemon's lock, then
 * delete the local mirror files and the credentials. Each step keeps new work from arriving while
 * the next one runs. The fetch command reads the same record but calls MirrorUpdate directly and
 * changes no settings. Both need ChdirToReposDir first, because the repository name serves as a
 * relative path.
 */
#include "cmd/qbcmdmirrorwebhookremove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/sync/file_lock.hpp>
#include <iostream>

#include "cmd/qbmirroradmin.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "mirror/mirrorchannel.h"
#include "mirror/mirrorconfig.h"
#include "mirror/mirrorcredentials.h"
#include "mirror/mirrorupdate.h"
#include "mirror/urlmask.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

namespace QB {

// Meant for a record that was not found: it looks only at whether the file exists, so it would
// call a good config invalid too.
std::string MirrorConfigTrouble(const std::string &repo) {
    struct stat st;
    return stat(JoinPath(repo, kMirrorConfigFile).c_str(), &st) == 0 ? " : Invalid mirror config"
                                                                      : " : Missing mirror config";
}

int CmdMirrorWebhookRemove::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    const std::string name = mEnv->mRepoName;
    const bool http = IsHttpRequest();
    RequireMirrorDepotAdmin(*this, name);
    // This copy in memory serves the final report as well, after the config file itself has been
    // deleted.
    MirrorConfig record = GetMirrorConfig(name);
    if (!record.found) {
        const std::string message =
            "Error: unable to remove mirror configuration for repo " + name + MirrorConfigTrouble(name);
        if (http)
            throw QbHttpException(HttpBadRequest, message, "cmd/qbcmdmirrorwebhookremove", __LINE__);
        return MirrorCommandFailed("mirrorhooks-remove", message);
    }

    if (!http) std::cout << "Disabling mirroring" << std::endl;
    // Taken before the status is changed below. A mirror already disabled skips the store, the
    // clearing and the deletion, and goes straight to the report.
    const bool wasDisabled = record.status == "disabled";
    if (!wasDisabled) {
        record.status = "disabled";
        // While the depot still calls the mirror enabled, webhooks go on
        // waking it: its files stay, and the removal has failed.
        if (!StoreMirrorConfig(record)) {
            const std::string message = "Error: unable to disable mirroring for repo " + name +
                                        " : the mirror settings could not be stored";
            if (http)
                throw QbHttpException(HttpInternalServerError, message,
                                      "cmd/qbcmdmirrorwebhookremove", __LINE__);
            return MirrorCommandFailed("mirrorhooks-remove", message);
        }
    }
    // The head is sent only after the status is stored, since a failure up to that point is still
    // answered with an error status. The flush sends it out before the wait for the daemon, which
    // may be long.
    if (http) {
        BeginHttpReply();
        std::cout << "Status: 200 OK\nContent-Type: text/plain\n\n" << std::flush;
    }
    if (wasDisabled) {
        std::cout << "\nMirroring is already disabled for:" << std::endl;
    } else {
        if (!http) std::cout << "Clearing pending updates" << std::flush;
        // Comes after the disabled status is stored: webhooks queue requests for enabled mirrors
        // only, so the cleared queue is not filled again by them.
        clearRequests(name);
        if (!http) std::cout << std::endl << "Waiting for daemon to exit..." << std::flush;
        {
            // The daemon holds this lock for its whole life.
            boost::interprocess::file_lock lock(JoinPath(name, kMirrorLockFile).c_str());
            // Blocks without a time limit until the daemon lets go. The lock is then held to the
            // end of this block, so the files below are deleted while no daemon holds it.
            lock.lock();
            if (!http) std::cout << std::endl;
            for (const char *file : {kMirrorConfigFile, kMirrorLockFile, kMirrorLogFile})
                RemoveFile(JoinPath(name, file));
            // The upstream's password goes with the mirror.
            std::string why;
            // A failure here is logged but does not change the result: the mirror is already
            // disabled, and the command still reports it so.
            if (!RemoveUpstreamCredentials(name, &why))
                LogFailure("mirror remove: %s: %s\n", name.c_str(), why.c_str());
            std::cout << "\nMirroring disabled for:" << std::endl;
        }
    }
    std::cout << "Upstream repo: " << UrlForDisplay(record.upstreamUrl) << std::endl
              << "Downstream repo: " << record.downstreamRepo << std::endl
              << "Webhook URL: /mirrorhooks" << std::endl
              << "Webhook secret token: ******" << std::endl
              << std::endl
              << "You must still remove the webhook to complete the removal." << std::endl;
    return 0;
}

// The record's status is not tested here, so being disabled does not by itself stop a fetch by
// hand as long as the record can be read.
int CmdMirrorWebhookFetch::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    const std::string name = mEnv->mRepoName;
    const MirrorConfig record = GetMirrorConfig(name);
    if (!record.found)
        return MirrorCommandFailed("mirrorhooks-fetch",
                                   "Error: unable to find mirror configuration for repo " + name +
                                       MirrorConfigTrouble(name));
    const std::string pushUrl = BuildV9qbUrl(mConfig->v9User, mConfig->v9Port, record.repoName);
    // The update runs in this process and the command returns only when it has ended, so its
    // result decides the exit code.
    if (!MirrorUpdate(*this, record.repoName, record.upstreamUrl, pushUrl,
                      record.excludedBranches))
        return MirrorCommandFailed(
            "mirrorhooks-fetch", "Error: the update of repo '" + record.repoName + "' from '" +
                                UrlForDisplay(record.upstreamUrl) +
                                "' failed. Check its .mirror.log and the KOrvo log file for details.");
    std::cout << "Fetched content for repo '" << record.repoName << "' from '"
              << UrlForDisplay(record.upstreamUrl) << "'." << std::endl
              << std::endl;
    return 0;
}

}  // namespace QB
