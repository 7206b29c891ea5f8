// mirrorhooks-add: sets up a new mirror of an upstream Git repository: the
// cache repository that fetches it, a new depot repository that receives
// it, the settings with a fresh webhook secret, the first push and the
// first mirror update; then prints what the upstream's webhook needs.  From
// the command line as the service's own account (the front end refuses
// root: RefuseRootMirrorCommand); over HTTP for a user with admin on the
// depot.
#pragma once

#include <string>

#include "cmd/qbcmd.h"

namespace QB {

class CmdMirrorWebhookAdd : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;

private:
    // A failed check: standard error and 1 on the command line, HTTP 400.
    int Refuse(const std::string &message, bool isHttp);
    // Removes the depot repository and the cache directory of a half-made
    // mirror.
    void RollBack(const MirrorConfig &record);
    // The parent directories of dir that are empty.
    static void RemoveEmptyParents(const std::string &dir);
};

// A random version-4 UUID in its 36-character lower-case text.
std::string GenerateSecretToken();

// Pushes every ref of the mirror's cache repository to url.
bool PushMirror(const MirrorConfig &record, const std::string &url, bool isHttp);

}  // namespace QB
