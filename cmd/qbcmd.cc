#include "cmd/qbcmd.h"

#include "korvo/qbenv.h"

namespace QB {

Cmd::Cmd(const Config &config, const Env &env) : mConfig(&config), mEnv(&env) {}

Cmd::~Cmd() = default;

bool Cmd::IsSshRequest() {
    return mEnv->mIsCommandLine != 0;
}

bool Cmd::IsHttpRequest() {
    return mEnv->mIsCommandLine == 0;
}

Cmd *CreateCmd(const Config &, const Env &) {
    // No command is served yet: every request is an unknown command.
    return nullptr;
}

void DeleteCmd(Cmd *cmd) {
    delete cmd;
}

}  // namespace QB
