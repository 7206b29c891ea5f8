#include "standin/repolock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "standin/names.h"

namespace standin {

bool RepoLock::Acquire(const std::string &root, const std::string &repo, int waitMs,
                       std::string *why)
{
    Release();
    std::string name = CheckedRepoName(repo);
    if (name.empty()) {
        *why = "invalid repository name '" + repo + "'";
        return false;
    }
    // The folders on the way, each private.
    std::string path = root + "/locks";
    size_t pos = 0;
    for (;;) {
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            break;
        path = root + "/locks/" + name.substr(0, slash);
        pos = slash + 1;
    }
    std::string file = root + "/locks/" + name + ".lock";
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    // By the clock: on a busy machine each nap lasts longer than it asks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + file + ": " + std::strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *why = "repository " + repo + " is busy (its refs are being changed)";
            break;
        }
        usleep(10 * 1000);
    }
    close(fd);
    fd = -1;
    return false;
}

void RepoLock::Release()
{
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        close(fd);
    }
    fd = -1;
}

}  // namespace standin

namespace standin {

RefChange::RefChange(Store &store, const std::string &repo, int waitMs)
{
    // The lock first, then the transaction, always: a caller that already
    // holds a transaction would take them the other way round, and two such
    // ref changes could each wait for what the other holds.
    if (store.InTransaction()) {
        why = "internal error: a ref change of " + repo + " started inside a transaction";
        return;
    }
    if (!lock.Acquire(store.Root(), repo, waitMs, &why))
        return;
    tx.reset(new Store::Transaction(store));
    if (!tx->Ok()) {
        why = tx->Why();
        tx.reset();
        lock.Release();
    }
}

RefChange::~RefChange()
{
    // The transaction ends (rolls back unless committed) before the lock goes.
    tx.reset();
    lock.Release();
}

bool RefChange::Commit()
{
    if (!tx)
        return false;
    bool ok = tx->Commit();
    if (!ok)
        why = tx->Why();
    tx.reset();
    lock.Release();
    return ok;
}

}  // namespace standin
