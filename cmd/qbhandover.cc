#include "cmd/qbhandover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/debug.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

const char kHandOverFileName[] = "refUpdateInput";
const char kRefspecsFileName[] = "pushRefspecs";

namespace {

// What the hook and the helper write into the folder; nothing else.
const char *const kHandOverFiles[] = {kHandOverFileName, kRefspecsFileName, "refUpdateList"};
const char kPrefix[] = "korvo.";
const size_t kRandomChars = 6;

bool IsHandOverFile(const char *name) {
    for (const char *file : kHandOverFiles)
        if (strcmp(name, file) == 0) return true;
    return false;
}

// A folder of a hook that ended without removing it: only the hand-over
// files in it, none changed for maxAge, and no hook holds its lock.  The
// lock, taken, is returned (another sweep passes the folder by), else -1.
int LockStaleHandOver(const std::string &path, int64_t now, int64_t maxAge) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -1;
    int64_t latest = st.st_mtime;
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    bool handOver = true, holdsOne = false;
    while (const dirent *ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        struct stat inner;
        if (!IsHandOverFile(ent->d_name) ||
            lstat(JoinPath(path, ent->d_name).c_str(), &inner) != 0 || !S_ISREG(inner.st_mode)) {
            handOver = false;
            break;
        }
        holdsOne = true;
        if (inner.st_mtime > latest) latest = inner.st_mtime;
    }
    closedir(d);
    if (!handOver || !holdsOne || now - latest <= maxAge) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    close(fd);
    return -1;
}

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
    mLock = open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mLock < 0 || flock(mLock, LOCK_EX | LOCK_NB) != 0)
        LogFailure("failed to lock the hand-over folder %s, error=%d", mPath.c_str(), errno);
    return mPath;
}

void HandOverDir::Remove() {
    if (!mPath.empty()) RemoveDir(mPath, true, true);
    mPath.clear();
    mGuard.reset();
    if (mLock >= 0) close(mLock);
    mLock = -1;
}

int RemoveStaleHandOvers(const std::string &dir, int64_t maxAgeSeconds) {
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    StrVec candidates;
    const int64_t now = time(nullptr);
    while (const dirent *ent = readdir(d)) {
        if (strncmp(ent->d_name, kPrefix, sizeof kPrefix - 1) != 0 ||
            strlen(ent->d_name) != sizeof kPrefix - 1 + kRandomChars)
            continue;
        candidates.push_back(JoinPath(dir, ent->d_name));
    }
    closedir(d);
    int removed = 0;
    for (const std::string &path : candidates) {
        const int lock = LockStaleHandOver(path, now, maxAgeSeconds);
        if (lock < 0) continue;
        const bool gone = RemoveDir(path, true, true);
        close(lock);
        if (gone) {
            DebugLog::Printf("removed the stale hand-over folder %s\n", path.c_str());
            ++removed;
        } else {
            LogFailure("failed to remove the stale hand-over folder %s, error=%d", path.c_str(),
                       errno);
        }
    }
    return removed;
}

}  // namespace QB
