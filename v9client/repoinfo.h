// The spec of the request's repository, read once with "repo -o" and kept:
// its default branch, the upstream it mirrors and its options.  The
// default branch can be written back ("repo -i").
#pragma once

#include <string>

#include "v9client/qbv9client.h"

namespace QB {

class RepoInfo : public V9Client {
public:
    explicit RepoInfo(V9Config *config);
    ~RepoInfo() override;

    // The getters read the cache only: GetInfo first.  Empty when the
    // field is not there; an empty MirroredFrom means no mirror.
    virtual std::string GetDefaultBranch();
    virtual std::string GetMirroredFrom();
    virtual std::string GetOptions();
    // Adds the server's fields to the cache; false on a server error.
    virtual bool GetInfo();
    virtual void ClearInfo();
    // Sets the cached default branch and writes the whole cached spec.
    virtual bool SetDefaultBranch(const std::string &branch);

    void OutputStat(StrDict *varList) override;

private:
    std::string Field(const char *name) const;

    StrMap mSpec;
};

}  // namespace QB
