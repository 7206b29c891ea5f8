// A server's delta transfer into a client file: its chunk map and the
// chunks that follow, against an old copy of one chunk.  The input
// describes the map so that the fuzzer reaches the rebuild:
//   byte 0: flags (1 copy-whole message, 2 bad trailer, 4 wrong size,
//           8 a chunk whose data does not match)
//   byte 1: record count (at most 16), then 3 bytes per record: a kind
//           (0 the old chunk, 1 the next payload piece, 2 unknown) and a
//           16-bit length
//   the rest: payload for the pieces of kind 1.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "client/chunkmap.h"
#include "support/blake3digest.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "tests/client/handlerharness.h"

namespace {

using clienttest::HarnessClient;
using clienttest::Hex;
using clienttest::Raw;



std::string dir;

void RemoveDir()
{
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
}

const std::string &Dir()
{
    if (dir.empty()) {
        char tmpl[] = "/tmp/fuzz-delta-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        atexit(RemoveDir);
    }
    return dir;
}

std::string Old()
{
    std::string x(100000, '\0');
    for (size_t i = 0; i < x.size(); i++)
        x[i] = static_cast<char>(i * 31 + (i >> 8));
    return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > (1u << 20))
        return 0;
    static const std::string old = Old();
    const int flags = data[0];
    const size_t records = data[1] % 17;
    if (size < 2 + 3 * records)
        return 0;
    std::string payload(reinterpret_cast<const char *>(data) + 2 + 3 * records,
                        size - 2 - 3 * records);

    std::string map(1, '\0');
    std::vector<std::string> pieces;
    int64_t total = 0;
    size_t at = 0;
    for (size_t i = 0; i < records; i++) {
        const uint8_t *r = data + 2 + 3 * i;
        uint32_t len = r[1] | (r[2] << 8);
        std::string digest;
        switch (r[0] % 3) {
        case 0:
            len = static_cast<uint32_t>(old.size());
            digest = Raw(old);
            break;
        case 1: {
            std::string piece = payload.substr(at < payload.size() ? at : payload.size(), len);
            at += piece.size();
            len = static_cast<uint32_t>(piece.size());
            digest = Raw(piece);
            pieces.push_back(piece);
            break;
        }
        default:
            digest = Raw(std::string(reinterpret_cast<const char *>(r), 3));
        }
        for (int b = 0; b < 4; b++)
            map += static_cast<char>(len >> (8 * b));
        map += digest;
        total += len;
    }
    std::string trailer = Raw(map);
    if (flags & 2)
        trailer[0] ^= 1;
    map += trailer;

    const std::string path = Dir() + "/file";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(old.data(), static_cast<std::streamsize>(old.size()));
    }
    HarnessClient c;
    c.SetServerLevel(60);
    StrArray dirs;
    dirs.Put()->Set(Dir().c_str());
    c.SetClientPathList(dirs);
    c.Call("client-OpenFile", {{"path", path},
                               {"handle", "f"},
                               {"type", "1"},
                               {"fileSize", std::to_string(total + ((flags & 4) ? 1 : 0))}});
    c.Call("client-ChunkMap", {{"path", path}, {"index", "0"}, {"confirm", "c"}, {"chunkMap", map}});
    if (flags & 1)
        c.Call("client-WriteFileChunks", {{"handle", "f"}, {"path", path}});
    for (const std::string &p : pieces)
        c.Call("client-WriteFileChunks",
               {{"handle", "f"}, {"path", path}, {"hash", Hex(Raw(p))}, {"data", p}});
    if ((flags & 8) && !pieces.empty())
        c.Call("client-WriteFileChunks",
               {{"handle", "f"}, {"path", path}, {"hash", Hex(Raw(pieces[0]))}, {"data", payload}});
    c.Call("client-CloseFile", {{"handle", "f"}, {"commit", ""}});
    return 0;
}
