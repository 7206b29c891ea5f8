// Files between the stand-in and a client, through the client's file
// handlers.  Both directions stream: the data moves in pieces of at most
// kPieceSize bytes and never sits in memory whole.
//
// To the client (SendToClient): "client-OpenFile", "client-WriteFile"
// pieces sent with duplex flow control, "client-CloseFile" with "commit",
// then "client-Ack", whose confirm or decline says whether the client
// committed the file.  With delta, a "client-ChunkMap" first asks which
// chunks the client's old copy lacks, and "client-WriteFileChunks" sends
// only those (or none, when its copy is the same).
//
// From the client (TakeFromClient): one "client-SendFile"; the client
// answers with open, write pieces and confirm or decline.  With a base
// file, the server's map of it goes along and the client may send its own
// map and only the chunks that the base lacks.  Nothing is kept unless the
// whole file arrived and matched the client's size and MD5.
#pragma once

#include <cstdint>
#include <string>

class Error;

namespace standin {

class Session;

// Data per client-WriteFile, and per file block the client reads.
const int kPieceSize = 64 * 1024;

struct FileToClient {
    std::string local;       // the server's file
    std::string path;        // where the client writes it ("path")
    std::string type = "1";  // the file type code; "1" is binary
    std::string perms;       // "rw" for a writable file; empty: read-only
    int64_t time = 0;        // modification time, when not 0
    bool noclobber = false;  // the client refuses to replace a writable file
    bool delta = false;      // send only what the client's copy lacks
    // MD5 of local (32 upper-case hexadecimal digits) when the caller wrote
    // the file itself and digested it on the way: it is not read for it.
    std::string digest;
};

// How a send went, for the caller's log and the tests.
struct SendResult {
    int64_t size = 0;
    std::string digest;   // MD5, 32 upper-case hexadecimal digits
    std::string status;   // the client's chunk-map answer, with delta
    int64_t chunksSent = -1;  // with delta: chunks sent; -1 when sent whole
};

// False (and e) when the file cannot be read, the client declined it or
// went away; the client never commits a file that did not arrive whole.
bool SendToClient(Session &s, const FileToClient &f, Error *e, SendResult *result = nullptr);

struct FileFromClient {
    std::string path;        // the client's file ("path")
    std::string local;       // where the server keeps it: replaced only when it arrived whole
    std::string type = "1";  // the file type code; "1" is binary
    int64_t maxSize = -1;    // refuse a larger file (-1: no limit)
    std::string base;        // a server file the client's copy likely shares chunks with
};

struct TakeResult {
    int64_t size = 0;
    std::string digest;           // MD5 of what arrived
    bool delta = false;           // rebuilt from the base and the chunks sent
    int64_t chunksReceived = 0;
};

bool TakeFromClient(Session &s, const FileFromClient &f, Error *e, TakeResult *result = nullptr);

}  // namespace standin
