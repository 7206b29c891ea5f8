#include "cmd/qbcmdmirrordaemon.h"

#include <unistd.h>

#include <boost/interprocess/sync/file_lock.hpp>
#include <string>

#include "korvo/qbenv.h"
#include "mirror/mirrorchannel.h"
#include "mirror/mirrorconfig.h"
#include "mirror/mirrorupdate.h"
#include "mirror/urlmask.h"
#include "support/debug.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const int kIdleWaits = 15;

}  // namespace

volatile std::sig_atomic_t gMirrorDaemonIdleCount = kIdleWaits;

void MirrorDaemonSigint(int signal) {
    if (signal == SIGINT) gMirrorDaemonIdleCount = 0;
}

int CmdMirrorWebhookDaemon::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    // The cache directory, relative to the cache root whatever the caller
    // wrote in front of it.
    std::string repo = mEnv->mRepoName;
    while (!repo.empty() && (repo[0] == '/' || repo.compare(0, 2, "./") == 0))
        repo.erase(0, repo[0] == '/' ? 1 : 2);

    // Opens the existing file only: a repository that is not a mirror has
    // none, and the lock's exception ends the run.
    boost::interprocess::file_lock lock(JoinPath(repo, kMirrorLockFile).c_str());
    if (!lock.try_lock()) {
        gLog3 << "daemon already running " << repo << "; surplus process exiting" << std::endl;
        return 0;
    }

    struct sigaction action = {};
    action.sa_handler = MirrorDaemonSigint;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal ends the wait it interrupts.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);

    const std::string pid = std::to_string(getpid());
    for (;;) {
        writeMirrorLog(repo, "daemon: started with pid=" + pid);
        // Read at each start: a changed record is the next start's.
        const MirrorConfig record = GetMirrorConfig(repo);
        gMirrorDaemonIdleCount = kIdleWaits;
        // "no remaining requests" once each time the daemon falls idle,
        // not for every empty wait.
        bool idle = false;
        while (gMirrorDaemonIdleCount > 0) {
            if (!receiveRequest(repo, !idle)) {
                idle = true;
                gMirrorDaemonIdleCount = gMirrorDaemonIdleCount - 1;
                continue;
            }
            idle = false;
            const std::string pushUrl = BuildV9qbUrl(mConfig->v9User, mConfig->v9Port, repo);
            // The update leaves its end line in the mirror's log.
            try {
                MirrorUpdate(*this, repo, record.upstreamUrl, pushUrl, record.excludedBranches);
            } catch (const std::exception &e) {
                // One failed update does not end the service of the others.
                LogFailure("mirror daemon: %s\n", MaskUrlCredentials(e.what()).c_str());
            }
            gMirrorDaemonIdleCount = kIdleWaits;
        }
        writeMirrorLog(repo, "daemon: exiting with pid=" + pid);
        lock.unlock();
        // A webhook whose request came after the last wait may have found
        // the lock still held, and its own daemon has left as surplus:
        // serve on, unless another daemon (or remove) holds the lock now.
        if (!HasPendingRequest(repo) || !lock.try_lock()) break;
    }
    return 0;
}

}  // namespace QB
