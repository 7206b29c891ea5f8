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
#include "support/digest.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

const char kRepoSyncLockName[] = "korvo-sync.lock";
// No Git run of a sync, a push or a repack holds a lock this long.
const int64_t kStaleGitLockAge = 600;
const char kRepoLockFdVariable[] = "KORVO_REPO_LOCK_FD";

namespace {

const char kQuarantinePrefix[] = "tmp_objdir-incoming-";
const char kMakingPrefix[] = ".korvo-making.";
const char kMakingSuffix[] = ".lock";
// Well below NAME_MAX with the prefix and the suffix.
const size_t kMakingNameMax = 200;
const char kLockSource[] = "cmd/qbrepolock";

[[noreturn]] void ThrowLockFailure(const std::string &path, int line) {
    LogFailure("failed to lock '%s', error=%d\n", path.c_str(), errno);
    throw QbGeneralException(GeneralTerminating, "Unable to lock the cached repository.",
                             kLockSource, line);
}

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

// The lock files of Git's that a killed Git may leave: beside the
// repository's files, and below refs.
const char *const kGitLockFiles[] = {"packed-refs.lock", "config.lock", "shallow.lock",
                                     "HEAD.lock"};
// The walk holds a descriptor for each level it is in.
const int kMaxRefDepth = 64;

// Removes name, in the folder open at dir and shown as path, when it is a
// lock file (a regular file) older than maxAge.
bool RemoveIfStale(int dir, const char *name, const std::string &path, int64_t now,
                   int64_t maxAge) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    const int64_t age = now - static_cast<int64_t>(st.st_mtime);
    if (age <= maxAge) return false;
    if (unlinkat(dir, name, 0) != 0) {
        if (errno != ENOENT)
            LogFailure("failed to remove the stale Git lock %s, error=%d\n", path.c_str(), errno);
        return false;
    }
    LogStep("removed the stale Git lock %s, %" PRId64 " minutes old\n", path.c_str(), age / 60);
    return true;
}

// The ref lock files below the folder open at fd (which this closes),
// shown as path.  Folders are entered from their parent, never through a
// symbolic link.
int RemoveStaleRefLocks(int fd, const std::string &path, int depth, int64_t now, int64_t maxAge) {
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int removed = 0;
    while (const dirent *ent = readdir(d)) {
        const char *name = ent->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        const unsigned char type = ent->d_type;
        if (type == DT_DIR || type == DT_UNKNOWN) {
            const int sub =
                depth < kMaxRefDepth
                    ? openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
            if (sub >= 0) {
                removed += RemoveStaleRefLocks(sub, JoinPath(path, name), depth + 1, now, maxAge);
                continue;
            }
            if (type == DT_DIR) continue;
        }
        if ((type == DT_REG || type == DT_UNKNOWN) && EndsWith(name, ".lock") &&
            RemoveIfStale(dirfd(d), name, JoinPath(path, name), now, maxAge))
            ++removed;
    }
    closedir(d);
    return removed;
}

}  // namespace

std::string RepoMakingLockName(const std::string &repo) {
    // Letters, digits, '.', '_' and '-' as they are, every other byte
    // (the slashes too) as %XX: one component, and two names never meet.
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const unsigned char c : repo) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    if (name.size() > kMakingNameMax) {
        // '~' is never written above.
        SHA256Digester sha;
        sha.Update(StrPtr(repo.data(), static_cast<int>(repo.size())));
        StrBuf hex;
        sha.Final(&hex);
        name = "~" + std::string(hex.Text(), hex.Length());
    }
    return kMakingPrefix + name + kMakingSuffix;
}

bool CachedRepoExists(const std::string &repo) {
    // A folder that holds anything else (left by a crash, or by an older
    // korvo's LFS request) is made a repository by the next sync, never
    // served.
    return IsDir(repo.c_str()) && IsFile(JoinPath(repo, "HEAD").c_str()) &&
           IsDir(JoinPath(repo, "objects").c_str()) && IsDir(JoinPath(repo, "refs").c_str());
}

bool RepoMakingLock::Take(const std::string &repo) {
    Release();
    const std::string name = RepoMakingLockName(repo);
    for (;;) {
        const int f = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
        if (f < 0) return false;
        int r;
        while ((r = flock(f, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held, named;
        if (r == 0 && fstat(f, &held) == 0) {
            // Whoever held it before removed the file as it let go: a lock
            // on a file the name no longer gives keeps nobody out.
            if (lstat(name.c_str(), &named) == 0) {
                if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                    fd = f;
                    path = name;
                    return true;
                }
                close(f);
                continue;
            }
            if (errno == ENOENT) {
                close(f);
                continue;
            }
        }
        const int failure = errno;
        close(f);
        errno = failure;
        return false;
    }
}

void RepoMakingLock::Release() {
    if (fd < 0) return;
    // Before the lock goes, so that nobody takes a file that is about to go.
    unlink(path.c_str());
    close(fd);
    fd = -1;
    path.clear();
}

bool LockCachedRepo(const std::string &repo, RepoFileLock *lock, RepoMakingLock *making) {
    const std::string path = JoinPath(repo, kRepoSyncLockName);
    for (;;) {
        if (lock->Take(path, false)) return true;
        if (errno != ENOENT && errno != ENOTDIR) ThrowLockFailure(path, __LINE__);
        // Not made yet, or still being made: the one who makes it holds this.
        if (!making->Take(repo)) ThrowLockFailure(RepoMakingLockName(repo), __LINE__);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            // Made while this one waited: its maker made the lock file
            // before it let go.
            making->Release();
            continue;
        }
        // Not in the cache, or without the lock file that its making ends
        // with: a request cut short left it half-made (or a korvo from
        // before lock files made it), and it is made again.
        return false;
    }
}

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

int RemoveStaleGitLocks(const std::string &gitDir, int64_t maxAgeSeconds) {
    const int repo = open(gitDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (repo < 0) return 0;
    const int64_t now = time(nullptr);
    int removed = 0;
    for (const char *name : kGitLockFiles)
        if (RemoveIfStale(repo, name, JoinPath(gitDir, name), now, maxAgeSeconds)) ++removed;
    const int refs = openat(repo, "refs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (refs >= 0)
        removed += RemoveStaleRefLocks(refs, JoinPath(gitDir, "refs"), 0, now, maxAgeSeconds);
    close(repo);
    return removed;
}

size_t CountLooseRefs(const std::string &gitDir, size_t limit) {
    // Folders of folders cost entries that are no refs: a bound of its own.
    const size_t maxEntries = limit * 8 + 64;
    size_t refs = 0, entries = 0;
    StrVec folders = {JoinPath(gitDir, "refs")};
    while (!folders.empty() && refs < limit) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR *d = opendir(folder.c_str());
        if (!d) continue;
        while (const dirent *ent = readdir(d)) {
            const char *name = ent->d_name;
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            if (++entries > maxEntries) {
                refs = limit;
                break;
            }
            const std::string path = JoinPath(folder, name);
            unsigned char type = ent->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (lstat(path.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                folders.push_back(path);
            } else if (type == DT_REG && !EndsWith(name, ".lock") && ++refs >= limit) {
                break;
            }
        }
        closedir(d);
    }
    return refs < limit ? refs : limit;
}

}  // namespace QB

// The Cmd members that run the sync and the repack of the request's
// repository under its lock.
namespace QB {

namespace {

const int64_t kQuarantineMaxAge = 3600;

// What killed runs left in the repository: the quarantines of pushes and
// Git's lock files.  Run under the repository's lock, or its making lock.
void RemoveLeftovers(const std::string &repo) {
    RemoveStaleQuarantine(repo, kQuarantineMaxAge);
    RemoveStaleGitLocks(repo, kStaleGitLockAge);
}

}  // namespace

bool Cmd::LockRepo(RepoFileLock *lock, RepoMakingLock *making) {
    return LockCachedRepo(mEnv->mRepoName, lock, making);
}

int Cmd::SyncRepoLocked(bool requireServerRepo) {
    const int64_t arrived = mArrived;
    RepoFileLock lock;
    RepoMakingLock making;
    if (!LockRepo(&lock, &making)) {
        // Ours to make, under its making lock, or to make again where a
        // request cut short left it.  Its lock file comes once it is whole,
        // and before the making lock goes.
        if (RepoExistsInKorvo()) RemoveLeftovers(mEnv->mRepoName);
        const int64_t started = RepoLockClock();
        const int status = SyncRepo(requireServerRepo);
        if (RepoExistsInKorvo() && RepoHooksInPlace(mEnv->mRepoName) &&
            lock.Take(JoinPath(mEnv->mRepoName, kRepoSyncLockName), true) && status == 0)
            lock.Write({started, requireServerRepo});
        making.Release();
        return status;
    }
    const RepoFileLock::SyncRecord last = lock.Read();
    if (last.started >= arrived && (last.required || !requireServerRepo)) {
        LogAt(3, "SyncRepo(%s): synced since this request arrived\n", mEnv->mRepoName.c_str());
        return 0;
    }
    RemoveLeftovers(mEnv->mRepoName);
    const int64_t started = RepoLockClock();
    const int status = SyncRepo(requireServerRepo);
    if (status == 0) lock.Write({started, requireServerRepo});
    return status;
}

int Cmd::RepackRepoLocked() {
    RepoFileLock lock;
    RepoMakingLock making;
    // A repository not in the cache cannot be repacked: the repack says so.
    if (LockRepo(&lock, &making)) RemoveLeftovers(mEnv->mRepoName);
    return RepackRepo();
}

}  // namespace QB
