// RepoLock: the per-repository lock held around ref changes, so that two
// sessions (processes or threads) never update one repository's refs at
// once.  An exclusive flock on DIR/locks/<depot>/<name>.lock; the kernel
// drops it when the holder dies, so a killed session leaves no stale lock.
#pragma once

#include <string>

namespace standin {

class RepoLock {
public:
    RepoLock() = default;
    ~RepoLock() { Release(); }
    RepoLock(const RepoLock &) = delete;
    RepoLock &operator=(const RepoLock &) = delete;

    // repo is "//depot/name"; waits at most waitMs for another holder.
    bool Acquire(const std::string &root, const std::string &repo, int waitMs, std::string *why);
    void Release();
    bool Held() const { return fd >= 0; }

    // "depot/name" for a well-formed "//depot/name" (letters, digits and
    // . _ - in each component, no "." or ".." components, nothing starting
    // with - or .); empty otherwise.
    static std::string CheckedName(const std::string &repo);

private:
    int fd = -1;
};

}  // namespace standin
