// An alt-sync agent's answer line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/clientaltsync.h"
#include "support/error.h"
#include "support/strtree.h"

// Hands the whole input over as one answer line; verdict, results and error are dropped, so any
// outcome that returns normally passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    StrBufTree results;
    bool passed = false;
    Error e;
    // The explicit length keeps bytes after an embedded NUL in the line.
    ClientAltSyncHandler::Answer(StrPtr(line.c_str(), static_cast<int>(line.size())),
                                 StrPtr("check"), &results, &passed, &e);
    return 0;
}
