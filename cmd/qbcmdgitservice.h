// The Git entry points: git-upload-pack and git-receive-pack over SSH and
// smart HTTP, and the maintenance commands sync-repo and repack-repo.
#pragma once

#include <string>

#include "cmd/qbcmd.h"

namespace QB {

class CmdUpldPack : public Cmd {
public:
    using Cmd::Cmd;
    int operator()() override;
};

class CmdRcvPack : public Cmd {
public:
    using Cmd::Cmd;
    int operator()() override;
};

class CmdSyncRepo : public Cmd {
public:
    using Cmd::Cmd;
    int operator()() override;
};

class CmdRepackRepo : public Cmd {
public:
    using Cmd::Cmd;
    int operator()() override;
};

// The refusal of a push to a mirrored repository: how to push to the
// mirror's source instead, never with the credentials of its URL.
std::string MirrorPushRefusal(const MirrorConfig &settings);

}  // namespace QB
