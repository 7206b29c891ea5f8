// ClientFile: the handle of a file the server sends to the client, kept
// in the Client's handle table under the server's name from
// "client-OpenFile" (or -OpenDiff, -OpenMatch) through the writes to
// "client-CloseFile".  The content goes to a temporary beside an existing
// destination (or to a global temporary for diffs and matches) and only
// replaces the destination when the server commits it; deleting a handle
// that was not committed removes what it wrote.
#pragma once

#include <cstdint>

#include "support/lastchance.h"
#include "support/strbuf.h"

class Client;
class ClientDelta;
class ClientProgressReport;
class Error;
class FileSys;
class MD5;
class StrBufDict;
class StrIntsTree;
class StrPtr;

class ClientFile : public LastChance {
public:
    explicit ClientFile(FileSys *f);
    ~ClientFile() override;

    FileSys *file;          // being written; owned
    FileSys *target;        // the destination when file is a temporary; owned
    int isDiff;             // client-OpenDiff or client-OpenMatch
    StrBuf diffPath;        // the workspace file a diff or match compares with
    StrBuf diffFlags;
    StrBuf linkTarget;      // a symbolic link's target, as written
    StrBuf serverDigest;    // the MD5 the server expects; empty: none
    MD5 *digester;          // owned
    StrBufDict *matchVars;  // a content match's variables; owned
    ClientProgressReport *progress;  // owned; null without "serverSize"
    // A delta transfer's chunk digest -> offsets in the new file; owned.
    StrIntsTree *chunkTree;
    // The "fileSize" the server announced; -1 when it announced none.
    int64_t announcedSize;
    // A delta transfer's chunk bookkeeping (client-WriteFileChunks); owned.
    ClientDelta *delta;

    // The file handle of that name; null with e set when there is none.
    static ClientFile *Find(Client *client, const StrPtr &name, Error *e);

    // Whether this thread's file handlers only count (filesys.client.nullsync).
    static bool NullSync();
    static void SetNullSync(bool on);
};

// The content match's close (the reconcile code): runs once the source
// has arrived; the handle stays for "client-AckMatch".
void clientCloseMatch(Client *client, ClientFile *f, Error *e);
