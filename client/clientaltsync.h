// The bridge to the alt-sync agent: an outside program (or a named pipe)
// that the user names in V9ALTSYNC and to which the server hands parts of
// a workspace operation.  One agent serves every request of a connection;
// each request goes to it as one line of JSON and one line of JSON comes
// back.  The handle lives in the Client's handle table as "altSyncHandle".
//
// Handlers that consult the agent (client-AltSync, the alt-sync checks of
// client-CheckFile and client-DeleteFile) call Client::GetAltSyncHandler
// and then Send on the current message; Send reports every error through
// the current ClientUser's Message and returns only the outcome code.
#pragma once

#include <memory>

#include "support/lastchance.h"
#include "support/strbuf.h"

class Client;
class Error;
class PipeFile;
class RunCommandIo;
class StrBufDict;
class StrDict;

class ClientAltSyncHandler : public LastChance {
public:
    explicit ClientAltSyncHandler(Client *client);
    ~ClientAltSyncHandler() override;

    // Alt-sync support is always part of the library.
    static int Supported() { return 1; }

    bool IsRunning();
    // Starts the agent (stopping a started one first).  Sets started even
    // when starting failed.
    void Start(Error *e);
    // Sends the quit message to a running agent and ends it: its exit
    // status, or for a pipe 1 when closing failed; 0 when not started.
    int Stop(Error *e);

    // The request variables of the current message.
    void CollectVars(StrBufDict &out);

    // One request for the current message and its answer: -1 when the
    // request cannot be sent, else the outcome (0 done).  results (when
    // given) receives the answer's members, passed whether the agent
    // passed the request back.  e is left clear.
    int Send(Error *e, StrDict *results, bool *passed);

    // The "clientRoot" of the last successful "check".
    const StrBuf &GetClientRoot() const { return clientRoot; }

    // The wire forms, for the bridge and its tests.
    // vars as one compact JSON object line (without the line end).
    static void Request(StrDict &vars, StrBuf &line);
    // The outcome of an answer line (line end already removed) to a
    // request named request; the failure, if any, in e.
    static int Answer(const StrPtr &line, const StrPtr &request, StrDict *results, bool *passed,
                      Error *e);

private:
    int started;
    Client *client;
    std::unique_ptr<RunCommandIo> process;
    PipeFile *pipe;
    StrBuf pending;
    StrBuf clientRoot;
};
