// What the remote helper answers the pre-receive hook's push: its listing
// of the depot's refs and its status lines, as the hook reads them, Git's
// report of each refused ref, and the batch made against that listing.
#include <cstdint>
#include <sstream>
#include <string>

#include "cmd/qbdepotpush.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    QB::ListedRefs listed;
    QB::HookRefUpdateList updates;
    const std::string zero(40, '0');
    for (std::string line; std::getline(in, line);) {
        std::string name, id;
        if (QB::ParseListedRef(line, &name, &id)) {
            listed.emplace_back(name, id);
            updates.push_back({zero, id.empty() ? zero : id, name});
        }
        QB::HelperStatus status;
        if (QB::ParseHelperStatus(line, &status) && status.refused)
            for (const QB::HookRefUpdate &u : {QB::HookRefUpdate{zero, zero, status.ref},
                                               QB::HookRefUpdate{zero, std::string(40, 'a'), status.ref}})
                QB::GitRefusalLine(status, u);
    }
    QB::DepotPushLines(updates, listed);
    return 0;
}
