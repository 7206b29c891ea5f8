// sync-ssh-keys: rewrites sshd's authorized-keys file (korvo.authKeysFile)
// from every key on the server, one forced-command line per key.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdSyncSshKeys : public Cmd {
public:
    using Cmd::Cmd;

    // 0 when the file was written, or removed because the server has no
    // usable key; errno of the failing step when a file operation failed
    // (the old file then stays in place).  Server errors throw QbV9Exception.
    int operator()() override;
};

}  // namespace QB
