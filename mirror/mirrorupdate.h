// One mirror update: the upstream fetched into the cached repository and
// every ref of it pushed into the depot.
#pragma once

#include <string>

namespace QB {

class Cmd;

// Runs in the repository cache directory; repoName is the cached
// repository below it, upstreamUrl serves the log only (Git fetches from
// the repository's remote "upstream"), pushUrl is its v9qb:// URL.  True
// when the fetch and the push succeeded.
bool MirrorUpdate(Cmd &cmd, const std::string &repoName, const std::string &upstreamUrl,
                  const std::string &pushUrl, const std::string &excludedBranches);

}  // namespace QB
