// Mirror administration of one repository: remove (disable mirroring,
// drain its requests, wait for its daemon, delete the local mirror files)
// and fetch (one mirror update by hand, without the daemon).
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdMirrorWebhookRemove : public Cmd {
public:
    using Cmd::Cmd;
    // 0 after the report; 1 on the command line without a mirror record
    // (over HTTP QbHttpException HttpBadRequest) or when the disabled status
    // cannot be stored (then nothing is removed).
    int operator()() override;
};

class CmdMirrorWebhookFetch : public Cmd {
public:
    using Cmd::Cmd;
    // 0 after an update that succeeded; 1 when it failed or without a
    // mirror record (root is refused before: RefuseRootMirrorCommand).
    int operator()() override;
};

// " : Missing mirror config" or " : Invalid mirror config", as the
// repository's ".mirror.config" is absent or present.
std::string MirrorConfigTrouble(const std::string &repo);

}  // namespace QB
