// The cached repository's post-receive hook: warns the pusher when a fresh
// clone would find no branch to check out.
#pragma once

#include <string>

#include "cmd/qbcmd.h"
#include "cmd/qbcmdprereceive.h"

namespace QB {

class CmdPostReceive : public Cmd {
public:
    using Cmd::Cmd;
    // 0 when the ref a clone checks out exists, else 1 with a warning.
    int operator()() override;

    // Git's hook input from standard input, without a hand-over.
    HookRefUpdateList ReadHookInput();
    // 1 with the warning on standard output when ref is not in the
    // repository (the working directory), else 0.
    int CheckRef(const std::string &repo, const std::string &ref, const std::string &label);
};

}  // namespace QB
