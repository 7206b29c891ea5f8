// Gzip streams as stored on disk by another program: inflated a piece at a
// time (GzipStream::Uncompress) with little output room, as the compressed
// file reader does.  The first byte chooses the input piece and the output
// room.
#include <cstdint>
#include <cstdlib>

#include "files/fileiocompress.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] & 0x0f) * 37;
    const size_t room = 1 + (data[0] >> 4) * 61;
    const char *in = reinterpret_cast<const char *>(data) + 1;
    const char *end = reinterpret_cast<const char *>(data) + size;
    char out[16 * 61 + 1];
    GzipStream gzip;
    Error e;
    for (;;) {
        gzip.in = in;
        gzip.inEnd = static_cast<size_t>(end - in) < piece ? end : in + piece;
        gzip.out = out;
        gzip.outEnd = out + room;
        const int more = gzip.Uncompress(&e);
        const bool took = gzip.in != in, gave = gzip.out != out;
        in = gzip.in;
        if (!more || e.Test() || gzip.Done()) break;
        // Out of input with nothing more to give: a stream cut short.
        if (in == end && !gave) break;
        // Input left and room to fill, yet nothing moved: it would hang.
        if (in != end && !took && !gave) abort();
    }
    return 0;
}
