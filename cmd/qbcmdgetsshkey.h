// get-ssh-key TYPE KEY: the authorized-keys line of one key, for sshd's
// AuthorizedKeysCommand; nothing when the server knows no usable key.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

class CmdGetSshKey : public Cmd {
public:
    using Cmd::Cmd;

    // Always 0; server errors throw QbV9Exception.
    int operator()() override;
};

}  // namespace QB
