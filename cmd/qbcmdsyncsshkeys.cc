#include "cmd/qbcmdsyncsshkeys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cmd/qbauthorizedkeys.h"
#include "support/debug.h"
#include "util/qbconfig.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "v9client/syncsshkeys.h"

namespace QB {

namespace {

// A failure must never end the command with status 0.
int FailureStatus()
{
    return errno ? errno : EIO;
}

// The directory of the keys file: absolute from the root, a relative path
// relative to the working directory.
StrVec KeysDirComponents(const std::string &path)
{
    StrVec pieces = Split(path, "/");
    if (!pieces.empty())
        pieces.pop_back();
    StrVec components;
    if (!path.empty() && path[0] == '/')
        components.push_back("/");
    else if (pieces.empty())
        components.push_back(".");
    components.insert(components.end(), pieces.begin(), pieces.end());
    return components;
}

// Serialises the runs that replace or remove one keys file: an exclusive
// flock on a lock file beside it, held while the object lives.  The keys
// file itself cannot carry the lock, since each run replaces it.
class KeysFileLock {
public:
    explicit KeysFileLock(const std::string &path)
        : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (fd < 0)
            return;
        int r;
        while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            const int failure = errno;
            close(fd);
            fd = -1;
            errno = failure;
        }
    }
    ~KeysFileLock()
    {
        if (fd >= 0)
            close(fd);
    }
    KeysFileLock(const KeysFileLock &) = delete;
    KeysFileLock &operator=(const KeysFileLock &) = delete;
    bool Held() const { return fd >= 0; }

private:
    int fd;
};

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The whole text in a new file of its own in dir, mode 0600 and on disk.
// Its path, or empty with errno set; nothing is left behind on failure.
std::string WritePrivateFile(const std::string &dir, const std::string &text)
{
    std::string path = JoinPath(dir, "authorized_keys.XXXXXX");
    const int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd < 0)
        return std::string();
    bool ok = fchmod(fd, 0600) == 0 && WriteString(fd, text) == static_cast<int>(text.size()) &&
              fsync(fd) == 0;
    int failure = ok ? 0 : FailureStatus();
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = FailureStatus();
    }
    if (ok)
        return path;
    unlink(path.c_str());
    errno = failure;
    return std::string();
}

int RemoveKeysFile(const std::string &path)
{
    std::cout << "No SSH keys found." << std::endl;
    if (!Exists(path))
        return 0;
    KeysFileLock lock(path + ".lock");
    if (!lock.Held()) {
        const int failure = FailureStatus();
        LogFailure("failed to lock '%s', error=%d\n", (path + ".lock").c_str(), failure);
        return failure;
    }
    if (!RemoveFile(path) && errno != ENOENT) {
        const int failure = FailureStatus();
        LogFailure("failed to remove '%s', error=%d\n", path.c_str(), failure);
        return failure;
    }
    std::cout << "Existing " << path << " file was deleted." << std::endl;
    return 0;
}

}  // namespace

int CmdSyncSshKeys::operator()() {
    QB_TRACE_FUNCTION();
    const std::string path = mConfig->authKeysFile;
    const ForcedCommandSettings settings = ForcedCommandSettings::FromConfig(*mConfig);
    SshKeysList keys;
    {
        SyncSshKeys query(GetV9Config());
        keys = query.SshKeys();
    }
    const std::vector<std::string> lines = AuthorizedKeysLines(settings, keys);
    if (lines.empty())
        return RemoveKeysFile(path);

    std::string content;
    for (const std::string &line : lines)
        content += line + "\n";
    content += "\n";
    if (KorvoLevel() > 3)
        DebugLog::Printf("%s", content.c_str());

    const StrVec components = KeysDirComponents(path);
    const std::string dir = JoinPaths(components);
    if (!IsDir(dir.c_str())) {
        LogAt(3, "creating dir %s\n", dir.c_str());
        bool made = false;
        MkDir(components, &made, 0777);
        if (!IsDir(dir.c_str())) {
            const int failure = FailureStatus();
            LogFailure("failed to create '%s', error=%d\n", dir.c_str(), failure);
            return failure;
        }
        if (!ChangeMode(dir, 0700)) {
            const int failure = FailureStatus();
            LogFailure("failed to set correct permissions on '%s', error=%d\n", dir.c_str(),
                       failure);
            return failure;
        }
    }

    // Under the lock, a private file goes into place whole: sshd sees the
    // old file or the new one, and no other writer's line slips in.
    KeysFileLock lock(path + ".lock");
    if (!lock.Held()) {
        const int failure = FailureStatus();
        LogFailure("failed to lock '%s', error=%d\n", (path + ".lock").c_str(), failure);
        return failure;
    }
    const std::string temp = WritePrivateFile(dir, content);
    if (temp.empty()) {
        const int failure = FailureStatus();
        LogFailure("failed to write '%s', error=%d\n",
                   JoinPath(dir, "authorized_keys.XXXXXX").c_str(), failure);
        return failure;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int failure = FailureStatus();
        LogFailure("failed to move '%s' to '%s', error=%d\n", temp.c_str(), path.c_str(), failure);
        unlink(temp.c_str());
        return failure;
    }
    if (!ChangeMode(path, 0400)) {
        const int failure = FailureStatus();
        LogFailure("failed to set correct permissions on '%s', error=%d\n", path.c_str(), failure);
        return failure;
    }
    std::cout << path << " file was updated successfully" << std::endl;
    return 0;
}

}  // namespace QB
