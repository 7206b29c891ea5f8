// The client's part of a delta transfer into a file it receives: what
// "client-WriteFileChunks" keeps with the file's handle until the server
// closes it.  A rebuilt file is committed only when every chunk it still
// lacked has arrived, and its MD5 is taken over the finished file (the
// chunks come in no particular order).
#pragma once

#include <cstdint>

#include "client/clienthandles.h"
#include "support/strbuf.h"

class ClientFile;
class Error;

// Beside the handle's chunkTree (digest text -> offsets of a chunk still
// to come), which is made with it.
class ClientDelta {
public:
    // Digest text -> that chunk's recorded length.
    StrIntTree lengths;
    // The server's map was found and its shared chunks placed.
    bool built = false;
    // The old file was copied whole (the server's copy is the same).
    bool copiedWhole = false;
    // Chunk data arrived for a file that had nothing to rebuild from.
    bool orphanChunks = false;
};

// At close, after the file was closed: fails (e) when chunks are still
// missing; otherwise md5 gets the finished file's digest.
void FinishDelta(ClientFile *cf, StrBuf *md5, Error *e);
