// poll-repos [//depot/repo ...]: brings cached repositories up to date,
// one sync-repo run of this program each, in order: the names given, or
// those the server spec of this instance lists.  0 when all ran (or there
// was nothing to do), 1 at the first run that failed.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdPollRepos : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

}  // namespace QB
