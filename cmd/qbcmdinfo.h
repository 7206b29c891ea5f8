// @info: version, host, server and Git information.  Returns 1.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdInfo : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

}  // namespace QB
