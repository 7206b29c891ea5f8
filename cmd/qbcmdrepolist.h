// @list: the repositories the request user may see, with their default
// branches.  Returns 1.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdRepoList : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

}  // namespace QB
