// The users' public SSH keys stored on the server ("pubkeys"), for the
// authorized-keys lines of sshd.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "v9client/qbv9client.h"

namespace QB {

// (key text, user name) in the server's order; the user is empty when the
// record named none.
using SshKeysList = std::vector<std::pair<std::string, std::string>>;

class SyncSshKeys : public V9Client {
public:
    explicit SyncSshKeys(V9Config *config);
    ~SyncSshKeys() override;

    // Every key.  A server error throws QbV9Exception code V9OtherError.
    const SshKeysList &SshKeys();
    // The keys of this type and base64 text; errors as SshKeys.
    const SshKeysList &GetSshKey(const std::string &type, const std::string &key);

    void OutputStat(StrDict *varList) override;

private:
    void Query(const StrVec &args, int line);

    SshKeysList mKeys;
};

}  // namespace QB
