// Mirror administration of one repository: remove (disable mirroring,
// drain its requests, wait for its daemon, delete the local mirror files)
// and fetch (one mirror update by hand, without the daemon).
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdMirrorWebhookRemove : public Cmd {
public:
    using Cmd::Cmd;
    // 0 after the report; 1 without a mirror record on the command line
    // (over HTTP that is QbHttpException HttpBadRequest).
    int operator()() override;
};

class CmdMirrorWebhookFetch : public Cmd {
public:
    using Cmd::Cmd;
    // 0 after the update and after the refusal to run as root; 1 without a
    // mirror record.
    int operator()() override;
};

// " : Missing mirror config" or " : Invalid mirror config", as the
// repository's ".mirror.config" is absent or present.
std::string MirrorConfigTrouble(const std::string &repo);

}  // namespace QB
