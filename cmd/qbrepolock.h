// Serialising the Git runs of one cached repository across korvo processes,
// sweeping what killed pushes leave in it, and finding its refs unpacked.
//
// Each cached repository holds the lock file "korvo-sync.lock".  It is made
// only under the repository's making lock (RepoMakingLock), as the last
// step of the making, once the repository is whole; the first sync of a
// new repository runs under that lock too: whoever finds a repository
// without its lock file waits there and then makes it (again, where a
// request cut short left it half-made), so nobody takes a repository that
// is still being made, or was never finished, for whole, while the first
// syncs of other repositories go on at once.  The lock file also records
// when the last sync that succeeded started, so that a request which
// waited for it can skip a sync that already saw the depot as it was when
// the request arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QB {

// An exclusive flock, held while the object lives.
class RepoFileLock {
public:
    RepoFileLock() = default;
    ~RepoFileLock() { Release(); }
    RepoFileLock(const RepoFileLock &) = delete;
    RepoFileLock &operator=(const RepoFileLock &) = delete;

    // Opens path (made 0664 when create is true) and waits for the lock.
    // False with errno set when the file cannot be opened or locked.
    bool Take(const std::string &path, bool create);
    void Release();
    bool Held() const { return fd >= 0; }

    // The last successful sync: when it started (nanoseconds since the
    // epoch, 0 when none is recorded) and whether it required the server's
    // repository.
    struct SyncRecord {
        int64_t started = 0;
        bool required = false;
    };
    SyncRecord Read() const;
    void Write(const SyncRecord &record) const;

private:
    int fd = -1;
};

extern const char kRepoSyncLockName[];  // in the cached repository

// The lock under which a repository that is not in the cache yet is made:
// a file of its own in the cache root, so that making one repository holds
// up no other.  Its holder removes the file before it lets go, and whoever
// waited for it then finds it gone and takes it anew; a process that dies
// leaves at most the file, never the lock.
class RepoMakingLock {
public:
    RepoMakingLock() = default;
    ~RepoMakingLock() { Release(); }
    RepoMakingLock(const RepoMakingLock &) = delete;
    RepoMakingLock &operator=(const RepoMakingLock &) = delete;

    // Waits for the making lock of the repository named repo, in the
    // working directory (the cache root).  False with errno set when its
    // file cannot be made or locked.
    bool Take(const std::string &repo);
    void Release();
    bool Held() const { return fd >= 0; }

private:
    int fd = -1;
    std::string path;
};

// The file name of repo's making lock: one path component that no other
// repository's name gives and that names no repository's folder (a name
// that would be too long goes by its SHA-256).
std::string RepoMakingLockName(const std::string &repo);

// The cache holds a bare repository (HEAD, objects, refs) at repo.
bool CachedRepoExists(const std::string &repo);

// Locks the cached repository repo, relative to the working directory (the
// cache root): true holding lock when it is in the cache with its lock
// file; false holding making instead when it is not, or was left without
// its lock file, and is the caller's to make.  Throws QbGeneralException
// when a lock cannot be taken.
bool LockCachedRepo(const std::string &repo, RepoFileLock *lock, RepoMakingLock *making);

// A push changes the cache's refs in receive-pack, after its pre-receive
// hook: the service opens the repository's lock file without locking it
// and hands the descriptor down to Git (its number in kRepoLockFdVariable);
// the hook locks it.  The lock belongs to the open file, which the service
// holds until its Git program has ended, so it outlasts the hook through
// receive-pack's ref updates, and syncs wait for it as for another sync.
extern const char kRepoLockFdVariable[];

// The service's side: the lock file opened for the Git program it runs,
// unlocked again (whoever else still holds the file) and closed when the
// object goes.
class RepoLockHandOver {
public:
    RepoLockHandOver() = default;
    ~RepoLockHandOver();
    RepoLockHandOver(const RepoLockHandOver &) = delete;
    RepoLockHandOver &operator=(const RepoLockHandOver &) = delete;

    // False with errno set when the file cannot be opened.
    bool Open(const std::string &path);

private:
    int fd = -1;
};

// The hook's side: locks the descriptor handed down when it is the lock
// file at path (relative to the working directory).  False when there is
// none, or it is another file, or it cannot be locked.
bool LockHandedOver(const std::string &path);

int64_t RepoLockClock();

// Removes the quarantine folders (objects/tmp_objdir-incoming-*) of the
// repository at gitDir in which nothing changed for maxAgeSeconds: what a
// push that was killed before it could clean up leaves behind.  Returns
// how many were removed.
int RemoveStaleQuarantine(const std::string &gitDir, int64_t maxAgeSeconds);

// Removes the lock files that Git makes beside what it changes
// (packed-refs, config, shallow, HEAD, and every ref below refs) in the
// repository at gitDir when they are older than maxAgeSeconds: no Git run
// under the repository's lock lasts that long, so a Git that was killed
// left them, and they would stop every later Git run that needs them.
// Younger ones are Git's to wait for.  Symbolic links are never followed,
// and nothing outside gitDir is touched.  Each removal is logged; returns
// how many there were.
int RemoveStaleGitLocks(const std::string &gitDir, int64_t maxAgeSeconds);
// The age past which a Git lock file is a leftover (ten minutes).
extern const int64_t kStaleGitLockAge;

// The loose ref files under the refs folder of the repository at gitDir,
// counted up to limit: the walk stops at limit ref files, or once it has
// read some eight entries for each (folders without refs), which counts as
// limit, so that its work never grows with the refs.  Lock files and
// symbolic links are no refs to pack.
size_t CountLooseRefs(const std::string &gitDir, size_t limit);

}  // namespace QB
