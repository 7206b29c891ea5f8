// @defaultbranch:depot/repo[=[branch]]: shows, sets (or, with an empty
// branch, clears) a repository's default branch, for a user with admin or
// create-repo permission on it.  Syntax errors and failed reads are
// answered, not thrown.  Returns 1.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdDefaultBranch : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

}  // namespace QB
