// The repositories the request user may see, with their descriptions
// ("repos -u USER").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "v9client/qbv9client.h"

namespace QB {

// (name "//depot/repo", description as the server sent it, line end included)
using RepoList = std::vector<std::pair<std::string, std::string>>;

class GetRepoList : public V9Client {
public:
    explicit GetRepoList(V9Config *config);
    ~GetRepoList() override;

    // In the server's order; valid while the object lives.  A server error
    // throws QbV9Exception V9OtherError.
    const RepoList &Repos();

    void OutputStat(StrDict *varList) override;

private:
    RepoList mRepos;
};

}  // namespace QB
