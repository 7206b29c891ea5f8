#include "cmd/qbrepolock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "support/debug.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

const char kRepoSyncLockName[] = "korvo-sync.lock";
const char kRepoCreateLockName[] = ".korvo-create.lock";
const char kRepoLockFdVariable[] = "KORVO_REPO_LOCK_FD";

namespace {

const char kQuarantinePrefix[] = "tmp_objdir-incoming-";

// The newest modification time in the tree at path, links not followed.
// A push that is still writing keeps its quarantine young.
int64_t NewestChange(const std::string &path, int depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    int64_t newest = st.st_mtime;
    if (!S_ISDIR(st.st_mode) || depth > 8) return newest;
    DIR *d = opendir(path.c_str());
    if (!d) return newest;
    while (const dirent *ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        const int64_t below = NewestChange(JoinPath(path, ent->d_name), depth + 1);
        if (below > newest) newest = below;
    }
    closedir(d);
    return newest;
}

}  // namespace

bool RepoFileLock::Take(const std::string &path, bool create) {
    Release();
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    fd = open(path.c_str(), flags, 0664);
    if (fd < 0) return false;
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r == 0) return true;
    const int failure = errno;
    close(fd);
    fd = -1;
    errno = failure;
    return false;
}

void RepoFileLock::Release() {
    if (fd >= 0) close(fd);
    fd = -1;
}

RepoLockHandOver::~RepoLockHandOver() {
    if (fd < 0) return;
    // Children that outlive the Git program (a detached gc) keep the file
    // open, but not the lock.
    flock(fd, LOCK_UN);
    close(fd);
    UnsetEnv(kRepoLockFdVariable);
}

bool RepoLockHandOver::Open(const std::string &path) {
    // Not close-on-exec: the hook, two programs down, locks it.
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) return false;
    setenv(kRepoLockFdVariable, std::to_string(fd).c_str(), 1);
    return true;
}

bool LockHandedOver(const std::string &path) {
    const char *given = getenv(kRepoLockFdVariable);
    if (!given || !*given) return false;
    char *end = nullptr;
    errno = 0;
    const long fd = strtol(given, &end, 10);
    if (errno != 0 || *end != '\0' || fd < 0 || fd > 65535) return false;
    // Only the repository's own lock file counts, whatever the number says.
    struct stat held, file;
    if (fstat(static_cast<int>(fd), &held) != 0 || lstat(path.c_str(), &file) != 0 ||
        !S_ISREG(file.st_mode) || held.st_dev != file.st_dev || held.st_ino != file.st_ino)
        return false;
    int r;
    while ((r = flock(static_cast<int>(fd), LOCK_EX)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

RepoFileLock::SyncRecord RepoFileLock::Read() const {
    SyncRecord record;
    char text[64] = {};
    if (fd < 0 || pread(fd, text, sizeof text - 1, 0) <= 0) return record;
    long long started = 0;
    int required = 0;
    if (sscanf(text, "%lld %d", &started, &required) == 2 && started > 0) {
        record.started = started;
        record.required = required != 0;
    }
    return record;
}

void RepoFileLock::Write(const SyncRecord &record) const {
    if (fd < 0) return;
    char text[64];
    const int n = snprintf(text, sizeof text, "%" PRId64 " %d\n", record.started,
                           record.required ? 1 : 0);
    // A record cut short reads as none: the next request syncs.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, n, 0) != n)
        LogFailure("failed to record the sync, error=%d\n", errno);
}

int64_t RepoLockClock() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int RemoveStaleQuarantine(const std::string &gitDir, int64_t maxAgeSeconds) {
    const std::string objects = JoinPath(gitDir, "objects");
    DIR *d = opendir(objects.c_str());
    if (!d) return 0;
    StrVec stale;
    const int64_t now = time(nullptr);
    while (const dirent *ent = readdir(d)) {
        if (strncmp(ent->d_name, kQuarantinePrefix, sizeof kQuarantinePrefix - 1) != 0) continue;
        const std::string path = JoinPath(objects, ent->d_name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (now - NewestChange(path, 0) > maxAgeSeconds) stale.push_back(path);
    }
    closedir(d);
    int removed = 0;
    for (const std::string &path : stale) {
        if (RemoveDir(path, true, true)) {
            DebugLog::Printf("removed the stale quarantine %s\n", path.c_str());
            ++removed;
        } else {
            LogFailure("failed to remove the stale quarantine %s, error=%d\n", path.c_str(), errno);
        }
    }
    return removed;
}

}  // namespace QB

// The Cmd members that run the sync and the repack of the request's
// repository under its lock.
namespace QB {

namespace {

const char kLockSource[] = "cmd/qbrepolock";
const int64_t kQuarantineMaxAge = 3600;

[[noreturn]] void ThrowLockFailure(const std::string &path, int line) {
    LogFailure("failed to lock '%s', error=%d\n", path.c_str(), errno);
    throw QbGeneralException(GeneralTerminating, "Unable to lock the cached repository.",
                             kLockSource, line);
}

}  // namespace

bool Cmd::LockRepo(RepoFileLock *lock, RepoFileLock *createLock) {
    const std::string path = JoinPath(mEnv->mRepoName, kRepoSyncLockName);
    if (lock->Take(path, false)) return true;
    if (errno != ENOENT && errno != ENOTDIR) ThrowLockFailure(path, __LINE__);
    // Not made yet, or still being made: the one who makes it holds this.
    if (!createLock->Take(kRepoCreateLockName, true))
        ThrowLockFailure(kRepoCreateLockName, __LINE__);
    if (!RepoExistsInKorvo()) return false;
    if (!lock->Take(path, true)) ThrowLockFailure(path, __LINE__);
    createLock->Release();
    return true;
}

int Cmd::SyncRepoLocked(bool requireServerRepo) {
    const int64_t arrived = mArrived;
    RepoFileLock lock, createLock;
    if (!LockRepo(&lock, &createLock)) {
        // Ours to make, under the creation lock; its lock file comes once
        // it is whole.
        const int64_t started = RepoLockClock();
        const int status = SyncRepo(requireServerRepo);
        if (RepoExistsInKorvo() &&
            lock.Take(JoinPath(mEnv->mRepoName, kRepoSyncLockName), true) && status == 0)
            lock.Write({started, requireServerRepo});
        return status;
    }
    const RepoFileLock::SyncRecord last = lock.Read();
    if (last.started >= arrived && (last.required || !requireServerRepo)) {
        LogAt(3, "SyncRepo(%s): synced since this request arrived\n", mEnv->mRepoName.c_str());
        return 0;
    }
    RemoveStaleQuarantine(mEnv->mRepoName, kQuarantineMaxAge);
    const int64_t started = RepoLockClock();
    const int status = SyncRepo(requireServerRepo);
    if (status == 0) lock.Write({started, requireServerRepo});
    return status;
}

int Cmd::RepackRepoLocked() {
    RepoFileLock lock, createLock;
    // A repository not in the cache cannot be repacked: the repack says so.
    if (LockRepo(&lock, &createLock)) RemoveStaleQuarantine(mEnv->mRepoName, kQuarantineMaxAge);
    return RepackRepo();
}

}  // namespace QB
