#include "cmd/qbcmdlfslocks.h"

#include <cstdio>
#include <sstream>

#include "cmd/qbcmdlfsreply.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"
#include "v9client/lfslocks.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdlfslocks";
const char kPullAccess[] = "You must have pull access to list locks";
const char kPushAccess[] = "You must have push access to create or delete locks";
const char kAdminAccess[] = "You must have admin access to force an unlock";


void AddRows(const LockList &rows, LfsLocksResponse &response)
{
    for (const LockRecord &row : rows)
        response.AddLock(LockObject(row.lockId, row.path, row.time, row.user));
}

}  // namespace

CmdLfsLocks::CmdLfsLocks(const Config &config, const Env &env) : Cmd(config, env)
{
    FunctionTrace trace("QB::CmdLfsLocks::CmdLfsLocks(const QB::Config&, const QB::Env&)");
    if (env.Lookup("HTTP_HOST").empty())
        throw QbLfsException(LfsMissingHost,
                             "No HTTP_HOST env variable present, required for LFS request.",
                             kSource, 32);
    mLfsLfsLockId = env.mLfsLockId;
    mLfsLfsDeleteLockId = env.mLfsDeleteLockId;
    mLfsLocksVerify = env.mLfsLocksVerify;
    mLfsRefSpec = env.mLfsRefSpec;
    mLfsDepotFile = env.mLfsDepotFile;
    // The depot names the repository without the ".git" a client adds; a
    // dot anywhere else is part of the name.
    mRepoName = "//" + env.mRepoName;
    if (mRepoName.size() > 2 + 4 && mRepoName.compare(mRepoName.size() - 4, 4, ".git") == 0)
        mRepoName.erase(mRepoName.size() - 4);
    gLog5 << "CmdLfsLocks init: "
          << "  mRepoName:" << mRepoName << "  mLfsLfsLockId:" << mLfsLfsLockId
          << "  mLfsLfsDeleteLockId:" << mLfsLfsDeleteLockId << "  mLfsRefSpec:" << mLfsRefSpec
          << "  mLfsDepotFile:" << mLfsDepotFile << "  mLfsLocksVerify:" << (mLfsLocksVerify ? 1 : 0)
          << "  mLfsForce:" << mLfsForce << std::endl;
}

CmdLfsLocks::~CmdLfsLocks() = default;

int CmdLfsLocks::operator()()
{
    FunctionTrace trace("virtual int QB::CmdLfsLocks::operator()()");
    LfsLocksRequest request;
    LfsLocksResponse response;
    request.mRequestMethod = mEnv->Lookup("REQUEST_METHOD");
    request.mQueryString = mEnv->Lookup("QUERY_STRING");
    gLog5 << "CmdLfsLocks Operator: " << request.mRequestMethod << std::endl;
    ChdirToReposDir();
    if (request.mRequestMethod == "POST") {
        try {
            // Bounded by CONTENT_LENGTH and the body limit before any parse.
            std::istringstream body(ReadRequestBody(*mEnv));
            request.Parse(body);
            if (!request.mPath.empty())
                mLfsDepotFile = request.mPath;
            if (!request.mRef.empty())
                mLfsRefSpec = request.mRef;
            if (!request.mForce.empty())
                mLfsForce = request.mForce;
        } catch (const QbRuntimeException &) {
            ConstructErrorResponse(request, response, 400, "Parse error.");
            return 1;
        }
    }
    try {
        LoginUser();
    } catch (const QbRuntimeException &) {
        ConstructErrorResponse(request, response, 403, kPullAccess);
        return 1;
    }
    try {
        CheckPerm perm(GetV9Config());
        perm.CheckRorWorCreatePermission(false);
    } catch (const QbRuntimeException &) {
        ConstructErrorResponse(request, response, 403, kPullAccess);
        return 1;
    }
    if (!MayChangeLocks(request, response))
        return 1;
    ConstructSuccessfulResponse(request, response);
    return 0;
}

bool CmdLfsLocks::MayChangeLocks(const LfsLocksRequest &request, LfsLocksResponse &response)
{
    if (request.mRequestMethod == "GET" || mLfsLocksVerify)
        return true;
    const bool unlock = !mLfsLfsDeleteLockId.empty();
    const std::string user = mEnv->mUser;
    CheckPerm perm(GetV9Config());
    if (!perm.IsAllowed(user, "write-all", false)) {
        ConstructErrorResponse(request, response, 403, kPushAccess);
        return false;
    }
    if (unlock && mLfsForce == "true") {
        CheckPerm admin(GetV9Config());
        if (!admin.IsAllowed(user, "admin", false)) {
            ConstructErrorResponse(request, response, 403, kAdminAccess);
            return false;
        }
    }
    return true;
}

void CmdLfsLocks::ConstructSuccessfulResponse(const LfsLocksRequest &request,
                                              LfsLocksResponse &response)
{
    FunctionTrace trace(
        "void QB::CmdLfsLocks::ConstructSuccessfulResponse(const QB::LfsLocksRequest&, "
        "QB::LfsLocksResponse&)");
    LfsLocks locks(GetV9Config());
    response.mType = LfsLocksResponse::kSingle;
    int status = 200;
    std::string statusText = "OK";
    const bool get = request.mRequestMethod == "GET";
    if (get || mLfsLocksVerify) {
        response.mType = mLfsLocksVerify ? LfsLocksResponse::kVerify : LfsLocksResponse::kList;
        response.mUser = mEnv->mUser;
        AddRows(locks.GetLocks(mRepoName, mLfsRefSpec, mLfsDepotFile), response);
    } else if (!mLfsLfsDeleteLockId.empty()) {
        const LockList &rows =
            locks.Unlock(mRepoName, mLfsRefSpec, mLfsLfsDeleteLockId, mLfsForce == "true");
        if (rows.empty()) {
            gLog5 << "False response from LfsLocks::Unlock, errormsg=\"" << locks.ErrorText()
                  << "\"" << std::endl;
            ConstructErrorResponse(request, response, 400, locks.ErrorText());
            return;
        }
        for (const LockRecord &row : rows)
            gLog5 << "CmdLfsLocks: ConstructSuccessfulResponse: repoName:" << row.repoName
                  << " depotFile:" << row.path << std::endl;
        AddRows(rows, response);
    } else {
        const LockList &rows = locks.Lock(mRepoName, mLfsRefSpec, mLfsDepotFile);
        if (rows.empty()) {
            ConstructErrorResponse(request, response, 400, locks.ErrorText());
            return;
        }
        AddRows(rows, response);
        if (locks.mLockExists) {
            status = 409;
            statusText = "Lock aleady exists";
            response.mMessage = "lock already exists";
        }
    }
    gLog5 << "Response: " << response << std::endl;
    WriteLfsReply(status, statusText, response.Serialize());
}

void CmdLfsLocks::ConstructErrorResponse(const LfsLocksRequest &request,
                                         LfsLocksResponse &response, int status,
                                         const std::string &message)
{
    FunctionTrace trace(
        "void QB::CmdLfsLocks::ConstructErrorResponse(const QB::LfsLocksRequest&, "
        "QB::LfsLocksResponse&, int, const string&)");
    gLog5 << "Status code: " << status << ", message: " << message << std::endl;
    gLog5 << "Request: " << request << std::endl;
    WriteLfsReply(status, message, response.Serialize());
}

}  // namespace QB
