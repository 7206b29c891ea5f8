// The repositories this service instance must refresh: those the server
// spec of its server id lists ("server -o --exists ID"), or names given by
// the caller.  Only names of the form //depot-name/path are kept.
#pragma once

#include <string>
#include <vector>

#include "v9client/qbv9client.h"

namespace QB {

using PollReposList = std::vector<std::string>;

// A server spec's ExternalAddress as a list of names: the pieces between
// ", " separators, the last one included.
StrVec SplitRepoNameList(const std::string &list);
// The form //depot-name/path: "//" + RepoPathPattern().
bool IsDepotPath(const std::string &name);

class PollRepos : public V9Client {
public:
    explicit PollRepos(V9Config *config);
    ~PollRepos() override;

    // Empty, without asking the server, when the server id is empty or
    // "none".  A server error throws QbV9Exception V9OtherError.
    const PollReposList &PollReposReturn();
    // Appends the valid names to the list; nothing is asked.
    const PollReposList &PollReposArgsReturn(StrVec names);

    void OutputStat(StrDict *varList) override;

private:
    // Appends the name, or reports it (log and standard output) and skips it.
    void Accept(const std::string &name);

    PollReposList mPollReposList;
};

}  // namespace QB
