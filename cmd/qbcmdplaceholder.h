// Stands in the command table for a command class this build does not have
// yet: it is made like the real command, and running it fails with a
// message naming the command.
#pragma once

#include <string>

#include "cmd/qbcmd.h"

namespace QB {

class CmdPlaceholder : public Cmd {
public:
    // requestName: the command name, or the "@" name that chose it.
    CmdPlaceholder(const Config &config, const Env &env, const char *className,
                   const std::string &requestName);

    // Throws QbGeneralException.
    int operator()() override;

    const char *ClassName() const { return mClassName; }

private:
    const char *mClassName;  // static text
    std::string mRequestName;
};

}  // namespace QB
