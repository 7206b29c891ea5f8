/*
 * Clears away temporary folders whose owner ended without removing them. RemoveStaleTempDirs first
 * collects the matching names, then RemoveIfStale checks each folder, locks it, looks through its
 * files and deletes them before the folder itself. TempDirLock is the owner's side of the same
 * agreement: both take an exclusive flock on the folder without waiting, so whoever comes second
 * gives up. The files are checked and deleted through the folder's open descriptor, not through
 * its path.
 */
#include "util/qbtempsweep.h"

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

namespace {

const char kPrefix[] = "korvo.";
const size_t kRandomChars = 6;

bool IsTempDirName(const char *name) {
    // sizeof counts the terminating NUL, hence the - 1. The whole name must have 6 + 6 = 12
    // characters: "korvo.a1B2c3" matches, "korvo.a1B2c3d" does not.
    return strncmp(name, kPrefix, sizeof kPrefix - 1) == 0 &&
           strlen(name) == sizeof kPrefix - 1 + kRandomChars;
}

bool IsDots(const char *name) {
    return !strcmp(name, ".") || !strcmp(name, "..");
}

// Closes its descriptor on every way out of RemoveIfStale, which also gives up the flock taken on
// it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

// The names in the folder open as fd when all are files rule's owner
// writes, this account's, none changed after *latest (which moves to the
// latest change); false at the first that is not.
bool OwnersFiles(int fd, const StaleTempRule &rule, StrVec *files, int64_t *latest) {
    // closedir closes the descriptor that fdopendir took over. The copy keeps the caller's fd
    // open, and with it the flock, which lasts until the last duplicate is closed.
    const int copy = dup(fd);
    if (copy < 0) return false;
    DIR *d = fdopendir(copy);
    if (!d) {
        close(copy);
        return false;
    }
    bool owners = true;
    while (const dirent *ent = readdir(d)) {
        if (IsDots(ent->d_name)) continue;
        struct stat st;
        if (!rule.ownFile(ent->d_name) || fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            // One entry that does not fit spares the whole folder; the names gathered so far must
            // then not be used.
            owners = false;
            break;
        }
        if (st.st_mtime > *latest) *latest = st.st_mtime;
        files->push_back(ent->d_name);
    }
    closedir(d);
    return owners;
}

// Removes dir/name when it is a folder rule's owner left; true when it went.
bool RemoveIfStale(int dirFd, const std::string &dir, const char *name, int64_t now,
                   int64_t maxAge, const StaleTempRule &rule) {
    struct stat before;
    if (fstatat(dirFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(before.st_mode) ||
        before.st_uid != geteuid())
        return false;
    Descriptor folder(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // The name may have come to mean another folder between the fstatat and the openat; device and
    // inode show that it is still the same one.
    if (folder.Get() < 0 || fstat(folder.Get(), &st) != 0 || st.st_dev != before.st_dev ||
        st.st_ino != before.st_ino)
        return false;
    // Held by its owner, or by another sweep.
    if (flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    StrVec files;
    // The folder's own time counts too, as it moves when an entry is added or removed. With maxAge
    // 3600, a latest change 3600 seconds ago keeps the folder and 3601 lets it go.
    int64_t latest = st.st_mtime;
    if (!OwnersFiles(folder.Get(), rule, &files, &latest) || files.empty() ||
        now - latest <= maxAge)
        return false;
    for (const std::string &file : files) unlinkat(folder.Get(), file.c_str(), 0);
    const std::string path = JoinPath(dir, name);
    // Fails when the folder is not empty, so a file that could not be deleted above, or a new one,
    // shows up here.
    if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
        LogFailure("failed to remove the stale %s %s, error=%d", rule.what, path.c_str(), errno);
        return false;
    }
    DebugLog::Printf("removed the stale %s %s\n", rule.what, path.c_str());
    return true;
}

}  // namespace

bool TempDirLock::Take(const std::string &dir) {
    Release();
    mFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mFd >= 0 && flock(mFd, LOCK_EX | LOCK_NB) == 0) return true;
    // The close in Release may change errno, which the caller reads for the reason.
    const int failure = errno;
    Release();
    errno = failure;
    return false;
}

void TempDirLock::Release() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

int RemoveStaleTempDirs(const std::string &dir, int64_t maxAgeSeconds, const StaleTempRule &rule) {
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    StrVec candidates;
    // The names are collected before anything is removed, because removing entries during a
    // readdir scan can affect what it returns.
    while (const dirent *ent = readdir(d))
        if (IsTempDirName(ent->d_name)) candidates.push_back(ent->d_name);
    const int64_t now = time(nullptr);
    int removed = 0;
    // d stays open through this loop: its descriptor is what the names are resolved against.
    for (const std::string &name : candidates)
        removed += RemoveIfStale(dirfd(d), dir, name.c_str(), now, maxAgeSeconds, rule);
    closedir(d);
    return removed;
}

}  // namespace QB
