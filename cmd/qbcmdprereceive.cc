#include "cmd/qbcmdprereceive.h"
#include "cmd/qbpushverdict.h"

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <iostream>

#include "cmd/qbreceiverules.h"
#include "cmd/qbrepolock.h"
#include "support/debug.h"
#include "util/qbexception.h"
#include "util/gitref.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdprereceive";
const char kHandOverName[] = "refUpdateInput";
const char kRejected[] = "error: failed to push some refs";
const char kMidPush[] = "fatal: perhaps remote was updated mid-push; try again";

// Whatever way the hook ends: the helper's variables go, and the private
// directory with everything the helper wrote into it.
class HandOverCleanup {
public:
    explicit HandOverCleanup(const std::string &dir) : mDir(dir) {}
    HandOverCleanup(const HandOverCleanup &) = delete;
    HandOverCleanup &operator=(const HandOverCleanup &) = delete;
    ~HandOverCleanup() {
        UnsetEnv("KORVO_RCVPACK_FILE");
        UnsetEnv("KORVO_RCVPACK_DIR");
        if (!mDir.empty()) RemoveDir(mDir, true, true);
    }

private:
    const std::string &mDir;  // filled in while the input is read
};

}  // namespace

HookRefUpdateList ReadHookUpdates(std::istream &in, std::ostream *handOver, StrVec *funny) {
    HookRefUpdateList updates;
    std::string line;
    while (std::getline(in, line)) {
        LogStep("line: '%s'\n", line.c_str());
        if (line.empty()) break;
        // The pack receive reads the hand-over with the same grammar, so it
        // gets exactly the updates kept here.
        RefUpdateLine update;
        if (!ParseHookLine(line, &update)) {
            LogFailure("unexpected input format: %s", line.c_str());
            if (funny && line.size() > 82 && line[40] == ' ' && line[81] == ' ' &&
                IsSha1(line.substr(0, 40)) && IsSha1(line.substr(41, 40)))
                funny->push_back(line.substr(82));
            continue;
        }
        updates.push_back({update.oldId, update.newId, update.ref});
        if (handOver) {
            *handOver << HandOverLine(update) << "\n";
            handOver->flush();
        }
    }
    return updates;
}

HookRefUpdateList CmdPreReceive::ReadHookInput() {
    mRcvPackDir = MakeTempDir(0700);
    // Without the hand-over the helper would push without the depot's
    // compare-and-swap: refuse instead.
    if (mRcvPackDir.empty())
        throw QbGeneralException(GeneralTerminating,
                                 "Unable to create a directory for the pushed ref updates.",
                                 kSource, __LINE__);
    const std::string file = JoinPath(mRcvPackDir, kHandOverName);
    std::ofstream out(file, std::ios::out | std::ios::trunc | std::ios::binary);
    HookRefUpdateList updates = ReadHookUpdates(std::cin, &out, &mFunnyRefs);
    out.close();
    if (!out)
        throw QbGeneralException(GeneralTerminating,
                                 "Unable to write the pushed ref updates to " + file + ".",
                                 kSource, __LINE__);
    setenv("KORVO_RCVPACK_DIR", mRcvPackDir.c_str(), 1);
    setenv("KORVO_RCVPACK_FILE", file.c_str(), 1);
    return updates;
}

StrVec CmdPreReceive::BuildRefspecs(const HookRefUpdateList &updates) const {
    StrVec refspecs;
    for (const HookRefUpdate &u : updates) refspecs.push_back(u.newId + ":" + u.refName);
    return refspecs;
}

int CmdPreReceive::operator()() {
    QB_TRACE_FUNCTION();
    // The service learns how the hook ended, however it ends: receive-pack
    // tells only the client.
    PushVerdict verdict;
    HandOverCleanup cleanup(mRcvPackDir);
    const HookRefUpdateList updates = ReadHookInput();

    // From here until receive-pack has made or refused the updates no sync
    // and no other push changes the cache's refs: the checks below still
    // hold when receive-pack makes its own.
    RepoFileLock ownLock;
    if (!LockHandedOver(kRepoSyncLockName)) {
        LogFailure("pre-receive: no lock of the repository was handed over; the hook locks it "
                   "for its own run only");
        if (!ownLock.Take(kRepoSyncLockName, false))
            LogFailure("pre-receive: failed to lock %s, error=%d", kRepoSyncLockName, errno);
    }
    // The depot must not take what receive-pack refuses afterwards; which
    // refs the client asked to change together is not known here, so one
    // refusal refuses them all.
    const StrVec refusals = ReceiveRefusals(updates, mFunnyRefs);
    if (!refusals.empty()) {
        for (const std::string &why : refusals) {
            std::cout << "error: " << why << "\n";
            LogFailure("push refused: %s", why.c_str());
        }
        std::cout.flush();
        return 1;
    }

    StrVec args = {"push", "--force", "origin"};
    const StrVec refspecs = BuildRefspecs(updates);
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    int gitStatus = 0;
    const std::string text = RunCmd(GetGitPath(), args, true, &gitStatus);

    if (text.compare(0, sizeof kMidPush - 1, kMidPush) == 0)
        std::cout << text.substr(0, text.find('\n')) << "\n";
    int status = 0;
    if (text.find(kRejected) != std::string::npos) {
        for (const std::string &line : Split(text, "\n")) {
            if (line.compare(0, 2, " !") != 0) continue;
            std::cout << line << "\n";
            LogFailure("push refused by the depot: %s", line.substr(1).c_str());
        }
        status = 1;
    } else if (gitStatus != 0) {
        // A push that failed in some other way is refused as well, and the
        // client is told why (the log has Git's words above).
        std::cout << text << "\n";
        LogFailure("push refused: its push to the depot ended with exit status %d", gitStatus);
        status = 1;
    }
    std::cout.flush();
    if (status == 0) verdict.Accept();
    return status;
}

}  // namespace QB
