/*
 * Keeps at most one temporary folder per object and sweeps leftover ones, judged by the file names
 * in them. Remove resets path, guard and lock, so Create and the destructor can call it in any
 * state.
 */
#include "cmd/qbhandover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbtempsweep.h"

namespace QB {

const char kHandOverFileName[] = "refUpdateInput";
const char kRefspecsFileName[] = "pushRefspecs";

namespace {

// What the hook and the helper write into the folder; nothing else.
const char *const kHandOverFiles[] = {kHandOverFileName, kRefspecsFileName, "refUpdateList"};

bool IsHandOverFile(const char *name) {
    for (const char *file : kHandOverFiles)
        if (strcmp(name, file) == 0) return true;
    return false;
}

const StaleTempRule kHandOverRule = {"hand-over folder", IsHandOverFile};

}  // namespace

HandOverDir::~HandOverDir() {
    Remove();
}

std::string HandOverDir::Create() {
    Remove();
    BlockInterrupts block;
    mPath = MakeTempDir(0700);
    if (mPath.empty()) return mPath;
    mGuard.reset(new RemoveOnInterrupt(mPath, true));
    // Close-on-exec keeps a program started later from inheriting the descriptor and holding the
    // flock after this process ends.
    mLock = open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A failed lock is only logged; the folder is still returned.
    if (mLock < 0 || flock(mLock, LOCK_EX | LOCK_NB) != 0)
        LogFailure("failed to lock the hand-over folder %s, error=%d", mPath.c_str(), errno);
    return mPath;
}

void HandOverDir::Remove() {
    // Deleted before the guard goes, so a signal midway still finds the folder registered.
    if (!mPath.empty()) RemoveDir(mPath, true, true);
    mPath.clear();
    mGuard.reset();
    if (mLock >= 0) close(mLock);
    mLock = -1;
}

int RemoveStaleHandOvers(const std::string &dir, int64_t maxAgeSeconds) {
    return RemoveStaleTempDirs(dir, maxAgeSeconds, kHandOverRule);
}

}  // namespace QB
