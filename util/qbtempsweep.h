// The private folders MakeTempDir makes ("korvo.XXXXXX") outlive a process
// killed outright (SIGKILL: no handler runs).  A later run sweeps the ones
// whose owner is gone; a live owner keeps the sweep off its folder with a
// lock it holds from the folder's making to its removal.
#pragma once

#include <cstdint>
#include <string>

namespace QB {

// The lock on one folder: an flock on it, released when the object goes.
class TempDirLock {
public:
    TempDirLock() = default;
    ~TempDirLock() { Release(); }
    TempDirLock(const TempDirLock &) = delete;
    TempDirLock &operator=(const TempDirLock &) = delete;

    // False with errno set when dir cannot be opened or is locked already.
    bool Take(const std::string &dir);
    void Release();

private:
    int mFd = -1;
};

// Whose folders a sweep takes.
struct StaleTempRule {
    const char *what;                   // the log's name of such a folder
    bool (*ownFile)(const char *name);  // a file the owner writes there
};

// Removes the folders "korvo." and six characters directly in dir that
// rule's owner left: folders of this account (not links) holding nothing
// but regular files of this account that rule.ownFile names, at least one
// (an empty folder may be anybody's), in which nothing changed for
// maxAgeSeconds, and which no owner holds locked.  One scan of dir; no
// symbolic link is followed.  Returns how many went.
int RemoveStaleTempDirs(const std::string &dir, int64_t maxAgeSeconds, const StaleTempRule &rule);

}  // namespace QB
