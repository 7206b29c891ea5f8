// Repository names by filter ("repos -e"), and the repositories that
// mirror an upstream URL ("repos -M"), for the mirror webhook commands.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "v9client/qbv9client.h"

namespace QB {

// (name "//depot/repo", its MirroredFrom or "None")
using MirroredFromTupleList = std::vector<std::pair<std::string, std::string>>;

// Server errors are logged, never thrown: the result is then empty.
class Repos : public V9Client {
public:
    explicit Repos(V9Config *config);
    ~Repos() override;

    void OutputStat(StrDict *varList) override;

    // The filter goes to the server as it is, an empty one included.
    virtual StrVec GetList(const std::string &nameFilter);
    // The HTTP URL is asked first; the SSH URL only when it finds nothing.
    virtual StrVec GetMirroredRepoList(const std::string &sshUrl, const std::string &httpUrl);
    // An empty URL asks nothing.
    virtual MirroredFromTupleList GetMirroredRepoFromList(const std::string &url);

private:
    StrVec mNames;
    MirroredFromTupleList mMirrored;
    bool mCollectUpstream;
};

}  // namespace QB
