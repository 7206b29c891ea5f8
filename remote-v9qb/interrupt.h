// What the helper undoes when a signal ends it: Git's Ctrl-C (SIGINT to
// the whole process group), a hang-up, SIGTERM or SIGPIPE must not leave
// a partial pack in TMPDIR, a half-indexed pack or a .keep file in the
// repository, or a Git command running on without it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace QB {

// Catches SIGTERM, SIGINT, SIGHUP and SIGPIPE (those not ignored when the
// helper started): the handler stops and reaps the registered children,
// removes the registered files and directories, and ends the process by
// the same signal.  Children started from now on get SIGTERM when the
// helper dies in any other way (PR_SET_PDEATHSIG).
void InstallInterruptCleanup();

// What the handler does before it ends the process: stops and reaps the
// registered children, removes the registered paths.  Async-signal-safe,
// for another program's handler of its own (korvo's).
void UndoOnInterrupt();

// Holds the handled signals back while it lives (a pending one arrives
// when it goes): for making something and registering it in one step.
class BlockInterrupts {
public:
    BlockInterrupts();
    ~BlockInterrupts();
    BlockInterrupts(const BlockInterrupts &) = delete;
    BlockInterrupts &operator=(const BlockInterrupts &) = delete;

private:
    sigset_t saved;
};

// Registers a path for removal by the handler while the object lives: a
// file, or (tree) a directory with everything in it.  Going out of scope
// only unregisters it; the owner removes it in the ordinary way.
class RemoveOnInterrupt {
public:
    RemoveOnInterrupt(const std::string &path, bool tree);
    ~RemoveOnInterrupt() { Release(); }
    RemoveOnInterrupt(const RemoveOnInterrupt &) = delete;
    RemoveOnInterrupt &operator=(const RemoveOnInterrupt &) = delete;

    // From now on the path is no longer the handler's to remove.
    void Release();

private:
    int slot;
};

// A child the helper waits for, stopped (SIGTERM, then SIGKILL when it
// does not end) and reaped by the handler before anything is removed, so
// that it cannot write into a directory after the handler emptied it.
class StopOnInterrupt {
public:
    explicit StopOnInterrupt(pid_t pid);
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt &) = delete;
    StopOnInterrupt &operator=(const StopOnInterrupt &) = delete;

private:
    int slot;
};

}  // namespace QB
