// lfs-batch: answers a Git LFS batch request.  For each object it offers an
// action pointing at the object URL of the repository (served by the LFS
// transfer commands), or an error for that object.  The client's own
// Authorization header is handed back for the transfer.
#pragma once

#include <string>

#include "cmd/qbcmd.h"
#include "lfs/lfsbatch.h"

namespace QB {

class QbRuntimeException;

class CmdLfsBatch : public Cmd {
public:
    // Throws QbLfsException LfsMissingHost when the request has no host.
    CmdLfsBatch(const Config &config, const Env &env);
    ~CmdLfsBatch() override;

    // 0 after the batch answer (also one that reports a failed server
    // query), 1 after an error reply for the whole request.  401 answers
    // only credentials that are missing or wrong (the client then forgets
    // them); a user who may read but not write gets 403, one who may not
    // read, or a repository the server does not have, 404.  A login that
    // could not be tried (no depot to ask) is thrown, as its own status.
    int operator()() override;

    void ConstructErrorResponse(const LfsBatchRequest &request, LfsBatchResponse &response,
                                int status, const std::string &message);
    void ConstructSuccessfulResponse(const LfsBatchRequest &request, LfsBatchResponse &response);

private:
    // The reply to a request that is refused before its sender has shown
    // good credentials: the status and its text, no answer per object.
    // The refusal is logged with its cause.
    void WriteShortReply(int status, const std::string &message, const QbRuntimeException *cause);

    std::string mBaseHref;  // scheme, host, "/", repository, "/info/lfs/objects/"
};

}  // namespace QB
