// RepoLock: the per-repository lock held around ref changes, so that two
// sessions (processes or threads) never update one repository's refs at
// once.  An exclusive flock on DIR/locks/<depot>/<name>.lock; the kernel
// drops it when the holder dies, so a killed session leaves no stale lock.
#pragma once

#include <memory>
#include <string>

#include "standin/store.h"

namespace standin {

class RepoLock {
public:
    RepoLock() = default;
    ~RepoLock() { Release(); }
    RepoLock(const RepoLock &) = delete;
    RepoLock &operator=(const RepoLock &) = delete;

    // repo is "//depot/name" (standin/names.h); waits at most waitMs for
    // another holder.  Ref changes take it through RefChange.
    bool Acquire(const std::string &root, const std::string &repo, int waitMs, std::string *why);
    void Release();
    bool Held() const { return fd >= 0; }

private:
    int fd = -1;
};

// One change of a repository's refs: the repository's lock, then a store
// transaction, always in that order, so two ref changes cannot deadlock.
// Refused inside a transaction the caller already holds.  Left without
// Commit it rolls back; the lock is released last.
class RefChange {
public:
    RefChange(Store &store, const std::string &repo, int waitMs);
    ~RefChange();
    RefChange(const RefChange &) = delete;
    RefChange &operator=(const RefChange &) = delete;

    bool Ok() const { return tx != nullptr; }
    const std::string &Why() const { return why; }
    bool Commit();

private:
    RepoLock lock;
    std::unique_ptr<Store::Transaction> tx;
    std::string why;
};

}  // namespace standin
