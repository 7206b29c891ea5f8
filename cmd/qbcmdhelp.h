// @help: the help text of the "@" commands.  Returns 1: the Git client
// that asked stops.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdHelp : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

}  // namespace QB
