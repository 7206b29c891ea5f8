// get-ssh-key TYPE KEY: the authorized-keys line of one key, for sshd's
// AuthorizedKeysCommand; nothing when the server knows no usable key.
#pragma once

#include "cmd/qbcmd.h"

namespace QB {

// How a lookup's failure lines name it: "SSH key lookup of TYPE key
// SHA256:FINGERPRINT", the fingerprint as ssh-keygen -l shows it (the
// unpadded base64 of the SHA-256 of the key's bytes); never the key itself.
std::string SshKeyLookupName(const std::string &type, const std::string &key);

class CmdGetSshKey : public Cmd {
public:
    using Cmd::Cmd;

    // Always 0; server errors throw QbV9Exception, whose lines in the log
    // name the lookup (SshKeyLookupName).
    int operator()() override;

private:
    // The authorized-keys line of the key on standard output, if any.
    void GetKeyLine();
};

}  // namespace QB
