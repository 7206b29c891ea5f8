// show-config: the settings of the configuration file as "key=value" lines.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdShowConfig : public Cmd {
public:
    using Cmd::Cmd;

    // Loads KORVO_CONFIG afresh and prints it, then the limit korvo and the
    // helper keep on each wait for the server and where it comes from: 0,
    // or 1 without the variable.
    // A file that does not load throws QbConfigException before any output.
    int operator()() override;
};

}  // namespace QB
