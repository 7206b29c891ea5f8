// poll-repos [//depot/repo ...]: brings cached repositories up to date,
// one sync-repo run of this program each, in order: the names given (each
// one sync-repo takes, or the front end refused the request), or those the
// server spec of this instance lists.  A run that fails with status 1 is
// noted and the next repository follows; any other failure stops the
// polling.  0 when all synced (or there was nothing to do), 1 otherwise,
// with one error line per failed repository at the end.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdPollRepos : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

}  // namespace QB
