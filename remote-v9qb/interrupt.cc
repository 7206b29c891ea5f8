/*
 * Cleans up when a signal ends the helper: it stops the child processes noted, removes the files
 * and folders noted, and then lets the signal end the process. Objects of RemoveOnInterrupt and
 * StopOnInterrupt enter paths and process ids in fixed tables, and OnInterrupt works through these
 * by way of UndoOnInterrupt. The tables are static because a handler may not allocate memory.
 * InstallInterruptCleanup has to run first, or the entries have no effect on a signal;
 * BlockInterrupts holds the same signals back for a while.
 */
#include "remote-v9qb/interrupt.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "support/debug.h"
#include "support/runcmd.h"
#include "util/qblog.h"

namespace QB {

namespace {

// The handler reads these; the helper's one thread writes them.  A slot's
// text is complete before its kind says it is in use.
constexpr int kPathSlots = 16;
constexpr int kChildSlots = 8;
// kFree has to be 0: the static tables start zeroed, which makes their slots free without any
// set-up.
enum : int { kFree = 0, kFile = 1, kTree = 2 };
char gPaths[kPathSlots][PATH_MAX];
volatile sig_atomic_t gPathKinds[kPathSlots];
volatile pid_t gChildren[kChildSlots];

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// Only system calls from here to the end of the handler: it may run in
// the middle of anything, malloc included.

void Nap(long ms)
{
    // ms has to stay below 1000, as nanosleep refuses a nanosecond part of a full second; 10 gives
    // 10,000,000.
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

void StopChild(pid_t pid)
{
    kill(pid, SIGTERM);
    // Up to five seconds, then without asking.
    for (int i = 0; i < 500; ++i) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // Any error but EINTR, such as ECHILD for a child already waited for, means there is
        // nothing left to stop.
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        Nap(10);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// struct linux_dirent64: 8 bytes inode, 8 offset, 2 record length, 1 type,
// then the name.
constexpr long kReclenAt = 16, kNameAt = 19;

void RemoveTreeAt(const char *path, int depth)
{
    // O_NOFOLLOW keeps a symbolic link from being entered; opening it fails, and the link itself
    // is unlinked instead of what it points to.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlink(path);
        return;
    }
    alignas(8) char buf[4096];
    bool removed = true;
    // Removing entries while reading may skip some: read again until a
    // pass removes nothing.
    while (removed) {
        removed = false;
        lseek(fd, 0, SEEK_SET);
        long n;
        // The bare system call, because opendir allocates memory, which a signal handler must not
        // do.
        while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
            for (long at = 0; at < n;) {
                unsigned short reclen;
                memcpy(&reclen, buf + at + kReclenAt, sizeof reclen);
                const char *name = buf + at + kNameAt;
                // Advanced before the tests below, so that their continue goes to the next record:
                // a record of 24 bytes at 0 leads to 24.
                at += reclen;
                if (reclen == 0)
                    break;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                    continue;
                // Without flags this removes anything but a directory, for which Linux reports
                // EISDIR.
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= 8)
                    continue;
                char sub[PATH_MAX];
                const size_t a = strlen(path), b = strlen(name);
                if (a + 1 + b >= sizeof sub)
                    continue;
                memcpy(sub, path, a);
                sub[a] = '/';
                memcpy(sub + a + 1, name, b + 1);
                RemoveTreeAt(sub, depth + 1);
                removed = true;
            }
        }
    }
    close(fd);
    rmdir(path);
}

void OnInterrupt(int sig)
{
    const int savedErrno = errno;
    UndoOnInterrupt();
    // Ended by the signal itself, as without the handler.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The signal is blocked while its handler runs; unblocked here, the raise below takes effect
    // at once, and the parent sees a death by signal.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    errno = savedErrno;
    // Reached only if raise returns; SIGTERM, 15, then gives the shell's usual 143.
    _exit(128 + sig);
}

}  // namespace

// Children go first, since one still running could write new files into a folder being removed.
void UndoOnInterrupt()
{
    for (int i = 0; i < kChildSlots; ++i)
        if (gChildren[i] > 0)
            StopChild(gChildren[i]);
    for (int i = 0; i < kPathSlots; ++i) {
        if (gPathKinds[i] == kFile)
            unlink(gPaths[i]);
        else if (gPathKinds[i] == kTree)
            RemoveTreeAt(gPaths[i], 0);
    }
}

void InstallInterruptCleanup()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // The four signals block each other during the handler, so a second Ctrl-C cannot break into
    // the clean-up or start it again.
    for (int sig : kSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kSignals) {
        struct sigaction old;
        // A signal the helper's starter ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
    RunCommand::SetParentDeathSignal(SIGTERM);
}

BlockInterrupts::BlockInterrupts()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    // The old mask is kept rather than simply unblocking later, so that nested objects work: the
    // inner one restores a mask that still blocks. A signal arriving meanwhile stays pending until
    // the restore.
    sigprocmask(SIG_BLOCK, &set, &saved);
}

BlockInterrupts::~BlockInterrupts()
{
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

RemoveOnInterrupt::RemoveOnInterrupt(const std::string &path, bool tree) : slot(-1)
{
    // The path and its closing null must fit a slot, so PATH_MAX - 1 characters are the limit;
    // otherwise slot stays -1 and nothing is noted.
    if (path.empty() || path.size() >= PATH_MAX)
        return;
    for (int i = 0; i < kPathSlots; ++i) {
        if (gPathKinds[i] != kFree)
            continue;
        memcpy(gPaths[i], path.c_str(), path.size() + 1);
        // Keeps the compiler from storing the kind before the text, which would let the handler
        // remove a half-written path. A signal fence is enough, as the handler interrupts the same
        // thread.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        gPathKinds[i] = tree ? kTree : kFile;
        slot = i;
        return;
    }
    LogFailure("no room to note '%s' for removal on a signal\n", path.c_str());
}

// Only frees the slot and leaves the path on disk; a second call finds slot at -1 and does
// nothing.
void RemoveOnInterrupt::Release()
{
    if (slot < 0)
        return;
    gPathKinds[slot] = kFree;
    slot = -1;
}

StopOnInterrupt::StopOnInterrupt(pid_t pid) : slot(-1)
{
    // kill treats 0 and negative numbers as process groups, so such a value must not get into the
    // table.
    if (pid <= 0)
        return;
    for (int i = 0; i < kChildSlots; ++i) {
        if (gChildren[i] != 0)
            continue;
        gChildren[i] = pid;
        slot = i;
        return;
    }
}

StopOnInterrupt::~StopOnInterrupt()
{
    // Once a child has been waited for, its number may pass to another process, so the entry must
    // not stay behind.
    if (slot >= 0)
        gChildren[slot] = 0;
}

}  // namespace QB
