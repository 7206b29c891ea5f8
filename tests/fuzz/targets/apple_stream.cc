// AppleSingle/AppleDouble streams another system sent: parsed as they arrive
// in pieces (AppleForkSplit) into the receiver that combines the entries
// again, whose stream is then read back whole.  The first byte chooses the
// piece size.
#include <cstdint>

#include "files/fileioapple.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int piece = 1 + data[0] * 4;
    const char *p = reinterpret_cast<const char *>(data) + 1;
    const char *end = reinterpret_cast<const char *>(data) + size;
    AppleForkCombine combine;
    AppleForkSplit split;
    split.AddFork(&combine);
    Error e;
    while (p < end && !e.Test()) {
        const int n = end - p < piece ? static_cast<int>(end - p) : piece;
        split.Write(p, n, &e);
        p += n;
    }
    if (!e.Test()) split.Done(&e);
    if (e.Test()) return 0;
    char buffer[4096];
    while (combine.Read(buffer, sizeof buffer, &e) > 0) {
    }
    return 0;
}
