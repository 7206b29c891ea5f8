// The Git LFS locks of a repository, kept by v9d: create one, list them,
// release one, each one "graph" run.  Every operation returns the lock
// rows of the server's answer and throws QbV9Exception when the server
// reports an error: V9NotAuthorized when it refuses the user (a lock held
// by another), V9OtherError otherwise.
#pragma once

#include <string>
#include <vector>

#include "v9client/qbv9client.h"

namespace QB {

struct LockRecord {
    std::string repoName;
    std::string ref;
    std::string path;  // relative to the repository
    std::string user;
    std::string lockId;
    std::string time;  // as the server sends it
};

using LockList = std::vector<LockRecord>;

class LfsLocks : public V9Client {
public:
    explicit LfsLocks(V9Config *config);
    ~LfsLocks() override;

    // path is relative to repo or a depot path inside it.
    const LockList &Lock(std::string repo, std::string ref, std::string path);
    const LockList &GetLocks(std::string repo, std::string ref, std::string path);
    // The server learns only the lock id, the user and whether to force.
    const LockList &Unlock(std::string repo, std::string ref, std::string lockId, bool force);

    void OutputStat(StrDict *varList) override;

    LockList mLockList;
    // The server found the path locked already (the rows hold that lock).
    bool mLockExists = false;

private:
    void Run(const char *sub, const StrVec &args);
};

}  // namespace QB
