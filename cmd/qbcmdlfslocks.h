// lfs-locks: the Git LFS locking API over CGI.  A GET lists the locks of
// the repository, a POST creates one, verifies (the locks split into the
// user's and other users') or, for .../locks/<id>/unlock, releases one.
// The locks are kept by v9d; every reply is JSON.
#pragma once

#include <string>

#include "cmd/qbcmd.h"
#include "lfs/lfslocks.h"

namespace QB {

class QbRuntimeException;

class CmdLfsLocks : public Cmd {
public:
    // Throws QbLfsException LfsMissingHost when the request has no host.
    CmdLfsLocks(const Config &config, const Env &env);
    ~CmdLfsLocks() override;

    // 1 after an error reply for the body, a lock id or path that is no
    // such thing (or a create without one), or a refused user, 0 after
    // any other reply.  Refusals answer as the Git routes do: 401 only for
    // failed credentials, 403 for a reader that may not change locks and
    // for a lock the depot keeps for another user, 404 for a repository
    // the user may not read or the server does not have; the reason is in
    // the body's "message" as well, and each refusal is one failure line
    // of the log.  A login that could not be tried (no depot to ask) is
    // thrown, as its own status.
    int operator()() override;

    void ConstructSuccessfulResponse(const LfsLocksRequest &request, LfsLocksResponse &response);
    void ConstructErrorResponse(const LfsLocksRequest &request, LfsLocksResponse &response,
                                int status, const std::string &message);

private:
    // Create and release need write permission, a forced release admin;
    // the refusal's reply is written here.  False when refused.
    bool MayChangeLocks(const LfsLocksRequest &request, LfsLocksResponse &response);
    // A list or verify request; a create request.
    bool IsListing(const LfsLocksRequest &request) const;
    bool IsCreate(const LfsLocksRequest &request) const;
    // An error reply for a refusal, and its failure line (with the
    // exception that caused it, when one did).
    void Refuse(const LfsLocksRequest &request, LfsLocksResponse &response, int status,
                const std::string &message, const QbRuntimeException *cause = nullptr);
    // The query's path as the client gave it, relative to the repository.
    std::string QueryPath() const;
    // The answer of a repository without locks: the empty list, or for a
    // verify the empty "ours".
    void ConstructEmptyListing(LfsLocksResponse &response);

    std::string mLfsLfsLockId;
    std::string mLfsLfsDeleteLockId;
    bool mLfsLocksVerify = false;
    std::string mLfsRefSpec;
    std::string mLfsDepotFile;
    std::string mLfsForce;
    std::string mRepoName;
};

}  // namespace QB
