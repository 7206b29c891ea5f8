#include "cmd/qbcmdprereceive.h"
#include "cmd/qbpushverdict.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "cmd/qbdepotpush.h"
#include "cmd/qbhandover.h"
#include "cmd/qbpushcommands.h"
#include "cmd/qbreceiverules.h"
#include "cmd/qbrepolock.h"
#include "remote-v9qb/interrupt.h"
#include "support/debug.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdprereceive";
const char kMidPush[] = "fatal: perhaps remote was updated mid-push; try again";
// How the remote helper passes on what the depot said of the push besides
// an error; Git puts the same word before the hook's output for the client.
const char kDepotNote[] = "remote: ";
const std::string kZeroId(40, '0');

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The depot compares each update with the ref's old id; an update without
// either id cannot be put to it.  Of a ref the cache does not have it is
// left out: receive-pack deletes nothing then and says so ("deleting a
// non-existent ref"), as for any client.  toDepot gets the other updates.
StrVec DepotRefusals(const HookRefUpdateList &updates, HookRefUpdateList *toDepot) {
    StrVec refusals;
    std::set<std::string> names;
    bool read = false;
    for (const HookRefUpdate &u : updates) {
        if (u.oldId != kZeroId || u.newId != kZeroId) {
            toDepot->push_back(u);
            continue;
        }
        if (!read) names = ReadRefNames();
        read = true;
        if (names.count(u.refName))
            refusals.push_back("refusing to delete " + LogSafeText(u.refName) +
                               " without its old object id");
    }
    return refusals;
}

// The names of some of the updates at indexes, for the client and the
// log: a push of thousands of refs is not listed whole.
std::string RefNames(const HookRefUpdateList &updates, const std::vector<size_t> &indexes) {
    const size_t shown = 5;
    std::string names;
    for (size_t i = 0; i < indexes.size() && i < shown; ++i)
        names += (i == 0 ? "" : ", ") + LogSafeText(updates[indexes[i]].refName);
    if (indexes.size() > shown) names += " and " + std::to_string(indexes.size() - shown) + " more";
    return names;
}

// Whatever way the hook ends: the helper's variables go, and the private
// directory with everything the helper wrote into it.
class HandOverCleanup {
public:
    explicit HandOverCleanup(HandOverDir &dir) : mDir(dir) {}
    HandOverCleanup(const HandOverCleanup &) = delete;
    HandOverCleanup &operator=(const HandOverCleanup &) = delete;
    ~HandOverCleanup() {
        UnsetEnv("KORVO_RCVPACK_FILE");
        UnsetEnv("KORVO_RCVPACK_DIR");
        mDir.Remove();
    }

private:
    HandOverDir &mDir;  // made while the input is read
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
    // What hooks killed outright left; the folder is theirs alone.
    RemoveStaleHandOvers(TempDirBase(), kHandOverMaxAge);
    mRcvPackDir = mHandOver.Create();
    // Without the hand-over the helper would push without the depot's
    // compare-and-swap: refuse instead.
    if (mRcvPackDir.empty()) {
        const std::string why = strerror(errno);
        throw QbGeneralException(GeneralTerminating,
                                 "Unable to create a directory for the pushed ref updates in " +
                                     TempDirBase() + ": " + why + ".",
                                 kSource, __LINE__);
    }
    const std::string file = JoinPath(mRcvPackDir, kHandOverFileName);
    std::ofstream out(file, std::ios::out | std::ios::trunc | std::ios::binary);
    HookRefUpdateList updates = ReadHookUpdates(std::cin, &out, &mFunnyRefs);
    out.close();
    if (!out)
        throw QbGeneralException(GeneralTerminating,
                                 "Unable to write the pushed ref updates to " + file + ".", kSource,
                                 __LINE__);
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
    // A signal that ends the hook (the service ending its request, or
    // receive-pack's end) stops the push to the depot and removes the
    // hand-over folder first; the children die with the hook.
    // A write to a receive-pack that has gone fails instead.
    signal(SIGPIPE, SIG_IGN);
    InstallInterruptCleanup();
    HandOverCleanup cleanup(mHandOver);
    const HookRefUpdateList updates = ReadHookInput();
    // The names as the client sent them, which the input above may show
    // split: one Git refuses refuses the push.
    PushCheck sent;
    std::string unchecked;
    const bool checked = ReadPushCheck(&sent, &unchecked);
    mFunnyRefs.insert(mFunnyRefs.begin(), sent.funny.begin(), sent.funny.end());
    // Only a push known not to be atomic is made one update at a time.
    const bool oneAtATime = checked && unchecked.empty() && !sent.atomic;

    // From here until receive-pack has made or refused the updates no sync
    // and no other push changes the cache's refs: the checks below still
    // hold when receive-pack makes its own.
    RepoFileLock ownLock;
    if (!LockHandedOver(kRepoSyncLockName)) {
        LogFailure(
            "pre-receive: no lock of the repository was handed over; the hook locks it "
            "for its own run only");
        if (!ownLock.Take(kRepoSyncLockName, false))
            LogFailure("pre-receive: failed to lock %s, error=%d", kRepoSyncLockName, errno);
    }
    // The depot must not take what receive-pack refuses afterwards; it
    // takes a push whole before receive-pack makes its own updates, so one
    // refusal refuses them all.
    StrVec refusals = ReceiveRefusals(updates, mFunnyRefs, oneAtATime);
    HookRefUpdateList toDepot;
    for (const std::string &why : DepotRefusals(updates, &toDepot)) refusals.push_back(why);
    // The refused names come first, then a push that could not be checked.
    if (!unchecked.empty()) refusals.insert(refusals.begin(), unchecked);
    if (!refusals.empty()) {
        // A name the client's list refuses may be one of the hook's
        // updates too: once is enough.
        std::set<std::string> told;
        for (const std::string &why : refusals) {
            if (!told.insert(why).second) continue;
            LogFailure("push refused: %s", why.c_str());
            std::cout << "error: " << why << "\n";
        }
        std::cout.flush();
        return 1;
    }

    const DepotPushResult pushed = PushToDepot(toDepot);
    const std::string &text = pushed.errors;
    // The depot's notes first, whatever the outcome; the rest of the text
    // without them.
    std::string said;
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (StartsWith(line, kDepotNote))
                std::cout << line.substr(strlen(kDepotNote)) << "\n";
            else
                said += (said.empty() ? "" : "\n") + line;
        }
    }
    // Where Git's push would fail some refs: the helper refused them, or
    // ended before it told; any other failure fails the push as well.
    bool refused = !pushed.refused.empty() || (pushed.sent > 0 && !pushed.answered);
    bool failed = refused || pushed.exitStatus != 0 || !pushed.answered;
    const int exitStatus = pushed.exitStatus != 0 ? pushed.exitStatus : 128;
    // A push that failed once the helper had the whole batch may have
    // reached the depot all the same: the depot says what it holds.
    HandOverJudgement judged;
    std::string unasked;
    if (failed && pushed.batchSent) {
        RefTable depot;
        const bool asked = mListDepot ? mListDepot(pushed.repoPath, &depot, &unasked)
                                      : ListDepotRefs(*mConfig, pushed.repoPath, &depot, &unasked);
        // The updates the depot was sent, which heldBefore follows.
        judged = JudgeHandOver(toDepot, pushed.heldBefore, asked ? &depot : nullptr);
        // One line of why, as the helper's own reports are.
        std::replace(unasked.begin(), unasked.end(), '\n', ' ');
    } else {
        judged.outcome = failed ? HandOver::Refused : HandOver::Taken;
    }
    // The helper's own words of a push that was not taken; a push that
    // was, or may have been, is told in words of its own.
    if (StartsWith(said, kMidPush) && (!failed || judged.outcome == HandOver::Refused))
        std::cout << said.substr(0, said.find('\n')) << "\n";
    // How the push to the depot went and what the helper said, before
    // what the client is told.
    std::string shown = MaskUrlCredentials(text);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (!failed) {
        LogStep("RunCmd(%s) succeeded\n", pushed.display.c_str());
        LogStep("stdout: \"%s\"\n", shown.c_str());
    } else {
        std::string how = "ended with exit status " + std::to_string(exitStatus);
        if (pushed.exitStatus == 0 && pushed.answered)
            how = "refused " + std::to_string(pushed.refused.size()) + " of the " +
                  std::to_string(pushed.sent) + " updates it was sent";
        else if (pushed.exitStatus == 0 && pushed.sent > 0)
            how = "ended before it reported on the push";
        if (!pushed.failure.empty()) how += ": " + pushed.failure;
        LogFailure("RunCmd(%s) %s", pushed.display.c_str(), how.c_str());
        LogFailure("stdout: \"%s\"", shown.c_str());
    }
    // The helper's report is not the depot's: a push it failed that the
    // depot holds anyway stands, and one the depot may hold is not told
    // refused.
    const std::string failure = failed ? HandOverFailure(pushed) : std::string();
    bool untold = false;  // refused in the cache, though the depot may hold some
    switch (judged.outcome) {
    case HandOver::Taken:
        if (!failed) break;
        LogFailure("push taken: its push to the depot failed (%s), but the depot holds every "
                   "pushed ref as pushed",
                   failure.c_str());
        std::cout << "The push to the depot failed (" << failure
                  << "), but the depot holds every pushed ref as pushed: the push stands.\n";
        refused = failed = false;
        break;
    case HandOver::Unknown:
        LogFailure("push of unknown outcome: its push to the depot failed (%s), and the depot "
                   "could not be asked what it holds: %s",
                   failure.c_str(), unasked.c_str());
        std::cout << "error: the push to the depot failed (" << failure
                  << "), and the depot could not be asked what it took (" << unasked
                  << "): whether it holds the push is not known. Fetch before pushing again.\n";
        untold = true;
        break;
    case HandOver::Partial: {
        const std::string taken = RefNames(toDepot, judged.taken);
        const std::string missing = RefNames(toDepot, judged.missing);
        LogFailure("push refused in part: its push to the depot failed (%s); the depot took %zu "
                   "of the %zu pushed refs (%s), not %s; the cache took none",
                   failure.c_str(), judged.taken.size(), toDepot.size(), taken.c_str(),
                   missing.c_str());
        std::cout << "error: the push to the depot failed (" << failure << "): the depot took "
                  << judged.taken.size() << " of the " << toDepot.size() << " pushed refs ("
                  << taken << "), not " << missing << ". Fetch before pushing again.\n";
        untold = true;
        break;
    }
    case HandOver::Refused:
        break;
    }
    if (untold) {
        // Git's rejection lines would say the depot refused what it may hold.
    } else if (refused) {
        // Git's rejection lines, the helper's own first.
        StrVec lines;
        for (const std::string &line : Split(said, "\n"))
            if (line.compare(0, 2, " !") == 0) lines.push_back(line);
        lines.insert(lines.end(), pushed.refused.begin(), pushed.refused.end());
        for (const std::string &line : lines) {
            std::cout << line << "\n";
            LogFailure("push refused by the depot: %s", line.substr(1).c_str());
        }
        // The helper ended before the depot said a word of the refs (a
        // temporary it could not make or write): the client hears why.
        if (lines.empty() && !said.empty() && !StartsWith(said, kMidPush))
            std::cout << said << "\n";
        if (!pushed.failure.empty()) std::cout << pushed.failure << "\n";
        // The helper ended with the batch unanswered: the depot was asked.
        if (pushed.batchSent && !pushed.answered) {
            LogFailure("push refused: its push to the depot failed (%s), and the depot holds "
                       "none of the pushed refs as pushed",
                       failure.c_str());
            std::cout << "error: the push to the depot failed (" << failure
                      << "), and the depot holds none of the pushed refs as pushed.\n";
        }
    } else if (failed) {
        // The client is told why.
        if (!said.empty()) std::cout << said << "\n";
        if (!pushed.failure.empty()) std::cout << pushed.failure << "\n";
        LogFailure("push refused: its push to the depot ended with exit status %d", exitStatus);
    }
    const int status = failed || untold ? 1 : 0;
    std::cout.flush();
    if (status == 0) verdict.Accept();
    return status;
}

}  // namespace QB
