// Gzip files come from the workspace and from the server's compressed
// file content.  The first byte picks the piece size, so members, headers
// and trailers are split at every place across calls.
#include <cstddef>
#include <cstdint>

#include "files/fileiocompress.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    size_t piece = data[0] % 64 + 1;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const char *end = reinterpret_cast<const char *>(data + size);
    GzipStream z;
    Error e;
    char out[4096];
    // Output is bounded by the input's worth of calls: stop a bomb early.
    size_t produced = 0;
    while (p < end && !e.Test() && produced < (64u << 20)) {
        const char *to = p + piece < end ? p + piece : end;
        z.in = p;
        z.inEnd = to;
        for (;;) {
            z.out = out;
            z.outEnd = out + sizeof out;
            int more = z.Uncompress(&e);
            produced += static_cast<size_t>(z.out - out);
            if (!more || e.Test() || z.in >= z.inEnd) break;
        }
        if (!e.Test() && z.in < z.inEnd) break;  // finished: the rest is not taken
        p = to;
    }
    (void)z.Done();
    return 0;
}
