#include "cmd/qblfstemp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remote-v9qb/interrupt.h"
#include "support/debug.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace QB {

namespace {

// A template for mkstemp and mkdtemp, which write into it.
std::vector<char> Template(const std::string &dir, const char *prefix)
{
    const std::string path = JoinPath(dir, std::string(prefix) + "XXXXXX");
    return std::vector<char>(path.c_str(), path.c_str() + path.size() + 1);
}

// The file system cannot make an unnamed file here: one with a name does.
bool NoUnnamedFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The latest change to path, or to an entry directly inside when it is a
// directory (a file the depot is writing there keeps it young).
int64_t LatestChange(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    int64_t latest = st.st_mtime;
    if (!S_ISDIR(st.st_mode))
        return latest;
    DIR *d = opendir(path.c_str());
    if (!d)
        return latest;
    while (const dirent *ent = readdir(d)) {
        struct stat inner;
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0 &&
            lstat(JoinPath(path, ent->d_name).c_str(), &inner) == 0 && inner.st_mtime > latest)
            latest = inner.st_mtime;
    }
    closedir(d);
    return latest;
}

}  // namespace

LfsTempFile::~LfsTempFile()
{
    Discard();
}

bool LfsTempFile::Create(const std::string &dir, bool named)
{
    Discard();
    // The name through which an unnamed file gets its name.
    if (!named && access("/proc/self/fd", X_OK) == 0) {
        mFd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0444);
        if (mFd >= 0 || !NoUnnamedFiles(errno))
            return mFd >= 0;
    }
    std::vector<char> path = Template(dir, "object-");
    // Made and registered in one step, as far as the signals can tell.
    BlockInterrupts block;
    mFd = mkostemp(path.data(), O_CLOEXEC);
    if (mFd < 0)
        return false;
    mPath = path.data();
    mGuard.reset(new RemoveOnInterrupt(mPath, false));
    return true;
}

bool LfsTempFile::Write(const char *data, size_t length)
{
    return mFd >= 0 && WriteFull(mFd, static_cast<int>(length), data) == static_cast<int>(length);
}

bool LfsTempFile::Place(const std::string &target)
{
    if (mFd < 0) {
        errno = EBADF;
        return false;
    }
    if (mPath.empty()) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", mFd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            errno != EEXIST)
            return false;
    } else {
        BlockInterrupts block;
        if (fchmod(mFd, 0444) != 0 || rename(mPath.c_str(), target.c_str()) != 0)
            return false;
        mGuard.reset();
        mPath.clear();
    }
    close(mFd);
    mFd = -1;
    return true;
}

void LfsTempFile::Discard()
{
    if (mFd >= 0)
        close(mFd);
    mFd = -1;
    if (!mPath.empty())
        unlink(mPath.c_str());
    mPath.clear();
    mGuard.reset();
}

LfsTempDir::~LfsTempDir()
{
    if (mPath.empty())
        return;
    // It holds the one file asked for, or nothing; anything more came from
    // a server that wrote more than asked.
    if (DIR *d = opendir(mPath.c_str())) {
        while (const dirent *ent = readdir(d))
            if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
                unlink(JoinPath(mPath, ent->d_name).c_str());
        closedir(d);
    }
    if (rmdir(mPath.c_str()) != 0)
        RemoveDir(mPath, true, true);
    mGuard.reset();
}

bool LfsTempDir::Create(const std::string &dir)
{
    std::vector<char> path = Template(dir, "fetch-");
    BlockInterrupts block;
    if (!mkdtemp(path.data()))
        return false;
    mPath = path.data();
    mGuard.reset(new RemoveOnInterrupt(mPath, true));
    return true;
}

int RemoveStaleLfsTemporaries(const std::string &dir, int64_t maxAgeSeconds)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    StrVec stale;
    const int64_t now = time(nullptr);
    while (const dirent *ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, ".."))
            continue;
        const std::string path = JoinPath(dir, ent->d_name);
        if (now - LatestChange(path) > maxAgeSeconds)
            stale.push_back(path);
    }
    closedir(d);
    int removed = 0;
    for (const std::string &path : stale) {
        struct stat st;
        const bool gone = lstat(path.c_str(), &st) == 0 &&
                          (S_ISDIR(st.st_mode) ? RemoveDir(path, true, true)
                                               : unlink(path.c_str()) == 0);
        if (gone) {
            DebugLog::Printf("removed the stale LFS temporary %s\n", path.c_str());
            ++removed;
        }
    }
    return removed;
}

}  // namespace QB
