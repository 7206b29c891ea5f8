#include "cmd/qbpushverdict.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/qbcmdprereceive.h"
#include "util/qbutils.h"

namespace QB {

const char kPushVerdictFdVariable[] = "KORVO_PUSH_VERDICT_FD";

namespace {

const char kStarted[] = "started";
const char kAccepted[] = "accepted";
const char kRefused[] = "refused";

}  // namespace

PushVerdictChannel::~PushVerdictChannel() {
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
    if (readFd >= 0 || writeFd >= 0) UnsetEnv(kPushVerdictFdVariable);
}

bool PushVerdictChannel::Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The write end goes down to the hook, two programs below; the hook
    // writes a few bytes at most, far less than a pipe holds, so nobody
    // needs to read while Git runs.
    readFd = fds[0];
    writeFd = fds[1];
    const int flags = fcntl(writeFd, F_GETFD);
    if (flags < 0 || fcntl(writeFd, F_SETFD, flags & ~FD_CLOEXEC) != 0 ||
        fcntl(readFd, F_SETFL, O_NONBLOCK) != 0) {
        const int failure = errno;
        close(readFd);
        close(writeFd);
        readFd = writeFd = -1;
        errno = failure;
        return false;
    }
    setenv(kPushVerdictFdVariable, std::to_string(writeFd).c_str(), 1);
    return true;
}

PushVerdictChannel::Verdict PushVerdictChannel::Read() {
    if (readFd < 0) return NoHook;
    std::string said;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(readFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
        // Only the hook writes, a few words per push.
        if (said.size() > 4096) break;
    }
    const StrVec words = Split(said, "\n");
    if (words.empty()) return NoHook;
    const std::string &last = words.back();
    if (last == kAccepted) return Accepted;
    if (last == kRefused) return Refused;
    return Undecided;
}

PushVerdict::PushVerdict() {
    const char *given = getenv(kPushVerdictFdVariable);
    if (!given || !*given) return;
    const std::string text = given;
    // Not for the programs the hook starts.
    UnsetEnv(kPushVerdictFdVariable);
    char *end = nullptr;
    errno = 0;
    const long number = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number < 0 || number > 65535) return;
    // Only a pipe's write end is written to, whatever the number says.
    struct stat st;
    const int flags = fcntl(static_cast<int>(number), F_GETFL);
    if (fstat(static_cast<int>(number), &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 ||
        (flags & O_ACCMODE) != O_WRONLY)
        return;
    fd = static_cast<int>(number);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    Say(kStarted);
}

PushVerdict::~PushVerdict() {
    if (fd < 0) return;
    Say(accepted ? kAccepted : kRefused);
    close(fd);
}

void PushVerdict::Say(const char *word) {
    const std::string line = std::string(word) + "\n";
    // A service that is gone no longer reads: that is no reason to die.
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

namespace {

bool SameId(std::string_view a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const std::string kZeroId(40, '0');

}  // namespace

HandOverJudgement JudgeHandOver(const std::vector<HookRefUpdate> &updates,
                                const std::vector<bool> &heldBefore, const RefTable *depot) {
    HandOverJudgement judged;
    if (!depot) return judged;
    for (size_t i = 0; i < updates.size(); ++i) {
        const HookRefUpdate &u = updates[i];
        const auto found = depot->find(u.refName);
        // A ref the depot lists without an id is there all the same.
        const bool held = u.newId == kZeroId ? found == depot->end()
                                             : found != depot->end() && SameId(found->second, u.newId);
        // What the depot held before tells nothing of the push.
        const bool before = i < heldBefore.size() && heldBefore[i];
        if (!held)
            judged.missing.push_back(i);
        else if (!before)
            judged.taken.push_back(i);
    }
    if (judged.missing.empty())
        judged.outcome = HandOver::Taken;
    else if (judged.taken.empty())
        judged.outcome = HandOver::Refused;
    else
        judged.outcome = HandOver::Partial;
    return judged;
}

}  // namespace QB
