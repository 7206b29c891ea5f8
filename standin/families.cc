// Every command family of the program is registered here, and only here.
#include "standin/command.h"

namespace standin {

// One line per family, defined in its own file.
extern const CommandFamily kInfoFamily;        // cmd_info.cc
extern const CommandFamily kProbeFamily;       // cmd_probe.cc
extern const CommandFamily kGraphFamily;       // cmd_graph.cc
extern const CommandFamily kKeysFamily;        // cmd_keys.cc
extern const CommandFamily kLoginFamily;       // cmd_login.cc
extern const CommandFamily kPermissionFamily;  // cmd_permission.cc
extern const CommandFamily kRepoFamily;        // cmd_repo.cc
extern const CommandFamily kReposFamily;       // cmd_repos.cc
extern const CommandFamily kTransmitFamily;    // cmd_transmit.cc
extern const CommandFamily kServerFamily;      // cmd_server.cc

const std::vector<const CommandFamily *> &ProgramFamilies()
{
    static const std::vector<const CommandFamily *> families = {
        &kInfoFamily,
        &kProbeFamily,
        &kGraphFamily,
        &kKeysFamily,
        &kLoginFamily,
        &kPermissionFamily,
        &kRepoFamily,
        &kReposFamily,
        &kTransmitFamily,
        &kServerFamily,
    };
    return families;
}

}  // namespace standin
