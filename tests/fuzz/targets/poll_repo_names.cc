// The repositories a server spec names for polling (ExternalAddress, or a
// name of UpdateCachedRepos or the command line): split and checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "v9client/pollrepos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const std::string &name : QB::SplitRepoNameList(text)) {
        // An accepted name is one line of the form //depot/...
        if (QB::IsDepotPath(name) &&
            (name.compare(0, 2, "//") != 0 || name.find('\n') != std::string::npos ||
             name.find('/', 2) == std::string::npos))
            __builtin_trap();
    }
    QB::IsDepotPath(text);
    return 0;
}
