#include "cmd/qbcmdprereceive.h"
#include "cmd/qbpushverdict.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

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
const char kRejected[] = "error: failed to push some refs";
const char kMidPush[] = "fatal: perhaps remote was updated mid-push; try again";
// How the remote helper passes on what the depot said of the push besides
// an error; Git puts the same word before the hook's output for the client.
const char kDepotNote[] = "remote: ";
const std::string kZeroId(40, '0');

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// A configuration value in double quotes, as Git reads it back: a ref name
// may hold '"', '#' and ';'.
std::string QuotedConfigValue(const std::string &value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The refspecs as the push refspecs of "origin" in a configuration file
// that Git includes: an argument per ref would bound the number of refs one
// push can carry, and each push must reach the depot whole.
void WriteRefspecConfig(const std::string &path, const StrVec &refspecs) {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out << "[remote \"origin\"]\n";
    for (const std::string &refspec : refspecs)
        out << "\tpush = " << QuotedConfigValue(refspec) << "\n";
    out.close();
    if (!out)
        throw QbGeneralException(GeneralTerminating,
                                 "Unable to write the pushed ref updates to " + path + ".",
                                 kSource, __LINE__);
}

// The depot compares each update with the ref's old id; an update without
// either id cannot be put to it.
StrVec DepotRefusals(const HookRefUpdateList &updates) {
    StrVec refusals;
    for (const HookRefUpdate &u : updates)
        if (u.oldId == kZeroId && u.newId == kZeroId)
            refusals.push_back("refusing to delete " + LogSafeText(u.refName) +
                               " without its old object id");
    return refusals;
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
    if (mRcvPackDir.empty())
        throw QbGeneralException(GeneralTerminating,
                                 "Unable to create a directory for the pushed ref updates.",
                                 kSource, __LINE__);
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
    for (const std::string &why : DepotRefusals(updates)) refusals.push_back(why);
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

    std::string refspecFile = JoinPath(mRcvPackDir, kRefspecsFileName);
    // Git takes only an absolute include from its command line.
    if (refspecFile[0] != '/') refspecFile = JoinPath(GetCwd(), refspecFile);
    WriteRefspecConfig(refspecFile, BuildRefspecs(updates));
    const StrVec args = {"-c", "include.path=" + refspecFile, "push", "--force", "origin"};
    int gitStatus = 0;
    const std::string text = RunCmd(GetGitPath(), args, true, &gitStatus);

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
    if (StartsWith(said, kMidPush)) std::cout << said.substr(0, said.find('\n')) << "\n";
    int status = 0;
    if (said.find(kRejected) != std::string::npos) {
        for (const std::string &line : Split(said, "\n")) {
            if (line.compare(0, 2, " !") != 0) continue;
            std::cout << line << "\n";
            LogFailure("push refused by the depot: %s", line.substr(1).c_str());
        }
        status = 1;
    } else if (gitStatus != 0) {
        // A push that failed in some other way is refused as well, and the
        // client is told why (the log has Git's words above).
        std::cout << said << "\n";
        LogFailure("push refused: its push to the depot ended with exit status %d", gitStatus);
        status = 1;
    }
    std::cout.flush();
    if (status == 0) verdict.Accept();
    return status;
}

}  // namespace QB
