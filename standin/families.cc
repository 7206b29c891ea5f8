// Every command family of the program is registered here, and only here.
#include "standin/command.h"

namespace standin {

// One line per family, defined in its own file.
extern const CommandFamily kInfoFamily;   // cmd_info.cc
extern const CommandFamily kProbeFamily;  // cmd_probe.cc
extern const CommandFamily kGraphFamily;  // cmd_graph.cc
extern const CommandFamily kKeysFamily;   // cmd_keys.cc

const std::vector<const CommandFamily *> &ProgramFamilies()
{
    static const std::vector<const CommandFamily *> families = {
        &kInfoFamily,
        &kProbeFamily,
        &kGraphFamily,
        &kKeysFamily,
    };
    return families;
}

}  // namespace standin
