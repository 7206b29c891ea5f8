// The ref-update files and pack revisions a client hands the stand-in's
// receive-pack and pack-objects: any bytes, as either file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "standin/refupdates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    for (bool forced : {false, true}) {
        standin::UpdateFormat format;
        std::vector<standin::RefUpdate> updates;
        std::string why;
        if (!standin::ParseRefUpdates(text, size, forced, &format, &updates, &why))
            continue;
        // Whatever is accepted reaches Git as a ref name and ids it cannot
        // take for an option or a path outside refs/.
        for (const standin::RefUpdate &u : updates) {
            if (u.ref.compare(0, 5, "refs/") != 0 || u.ref.find("..") != std::string::npos ||
                u.ref.find_first_of(" \n\t") != std::string::npos)
                __builtin_trap();
            if (!u.newId.empty() && !standin::IsObjectId(u.newId))
                __builtin_trap();
        }
    }
    std::string s(text, size), have, want;
    if (standin::ParseRevision(s, &have, &want) && !standin::IsObjectId(want))
        __builtin_trap();
    standin::RefUpdate d;
    std::string why;
    if (standin::ParseDeletion(s, &d, &why) && d.ref.compare(0, 5, "refs/") != 0)
        __builtin_trap();
    return 0;
}
