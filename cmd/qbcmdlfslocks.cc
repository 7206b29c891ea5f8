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
const char kPushAccess[] = "You must have push access to create or delete locks";
const char kAdminAccess[] = "You must have admin access to force an unlock";
const char kNoLogin[] = "Unable to authenticate user.";
const char kNoPath[] = "Unable to parse field for key: \"path\".";
// No file of a work tree has a longer path: Linux's PATH_MAX, which also
// holds the work tree's own folder.
const size_t kMaxLockPath = 4096;
const char kLongPath[] = "Lock path is longer than 4096 bytes.";

// The server's lock ids are decimal numbers: anything else could read as
// one of its options or as more than one argument.
bool IsLockId(const std::string &id)
{
    return !id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string::npos;
}

// A path inside the repository: relative, without a ".." component and
// without control characters (a NUL would cut it short on the way).
bool IsLockPath(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    const std::string padded = "/" + path + "/";
    return padded.find("/../") == std::string::npos;
}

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
    // Who asks comes first: a stranger's request is answered 401 whatever
    // it holds, as every other LFS request is.
    try {
        LoginUser();
    } catch (const QbRuntimeException &e) {
        // A 401 makes git-lfs forget the stored password: only for
        // credentials that failed, not for a depot out of reach.
        if (e.HttpStatus() != 401)
            throw;
        Refuse(request, response, 401, kNoLogin, &e);
        return 1;
    }
    if (!mEnv->mLfsQueryFault.empty()) {
        Refuse(request, response, 400, mEnv->mLfsQueryFault);
        return 1;
    }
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
        } catch (const QbRuntimeException &e) {
            Refuse(request, response, 400, "Parse error.", &e);
            return 1;
        }
    }
    // What would reach the server as a lock id or a path is checked before.
    if (!mLfsLfsDeleteLockId.empty() && !IsLockId(mLfsLfsDeleteLockId)) {
        Refuse(request, response, 400, "Invalid lock id.");
        return 1;
    }
    if (request.mPath.size() > kMaxLockPath || QueryPath().size() > kMaxLockPath) {
        Refuse(request, response, 400, kLongPath);
        return 1;
    }
    if (!IsLockPath(request.mPath) || !IsLockPath(QueryPath())) {
        Refuse(request, response, 400, "Invalid lock path.");
        return 1;
    }
    // A lock is of one file.
    if (IsCreate(request) && mLfsDepotFile.empty()) {
        Refuse(request, response, 400, kNoPath);
        return 1;
    }
    try {
        CheckPerm perm(GetV9Config());
        perm.CheckRorWorCreatePermission(false);
    } catch (const QbRuntimeException &e) {
        // A repository that is not there yet (the first push of a new one)
        // has no locks, for whoever may make it.
        if (e.HttpStatus() == 404 && IsListing(request) && MayCreateMissingRepo()) {
            ConstructEmptyListing(response);
            return 0;
        }
        Refuse(request, response, StatusAfterLogin(e), e.what(), &e);
        return 1;
    }
    if (!MayChangeLocks(request, response))
        return 1;
    try {
        ConstructSuccessfulResponse(request, response);
    } catch (const QbV9Exception &e) {
        // The depot's refusal of the user (another's lock released without
        // force) is the user's, as a permission's is.
        if (e.HttpStatus() == 403) {
            Refuse(request, response, 403, e.what(), &e);
            return 1;
        }
        // Only who may read it got here: a repository that is missing is
        // told as the refusal above tells it; in one that is there, what
        // is missing is the lock the request named.
        if (RepoExistsInV9d()) {
            if (e.HttpStatus() != 404)
                throw;
            Refuse(request, response, 404, e.what(), &e);
            return 1;
        }
        if (IsListing(request)) {
            ConstructEmptyListing(response);
            return 0;
        }
        CheckPerm perm(GetV9Config());
        Refuse(request, response, 404, perm.NotFoundMessage(), &e);
        return 1;
    }
    return 0;
}

void CmdLfsLocks::Refuse(const LfsLocksRequest &request, LfsLocksResponse &response, int status,
                         const std::string &message, const QbRuntimeException *cause)
{
    LogLfsRefusal(status, message, cause);
    ConstructErrorResponse(request, response, status, message);
}

bool CmdLfsLocks::IsListing(const LfsLocksRequest &request) const
{
    return request.mRequestMethod == "GET" || mLfsLocksVerify;
}

bool CmdLfsLocks::IsCreate(const LfsLocksRequest &request) const
{
    return !IsListing(request) && mLfsLfsDeleteLockId.empty();
}

std::string CmdLfsLocks::QueryPath() const
{
    // The front end puts the repository's depot path before the query's.
    const std::string prefix = mRepoName + "/";
    const std::string &given = mEnv->mLfsDepotFile;
    if (given.empty())
        return given;
    return given.compare(0, prefix.size(), prefix) == 0 ? given.substr(prefix.size()) : "/";
}

void CmdLfsLocks::ConstructEmptyListing(LfsLocksResponse &response)
{
    response.mType = mLfsLocksVerify ? LfsLocksResponse::kVerify : LfsLocksResponse::kList;
    response.mUser = mEnv->mUser;
    gLog5 << "Response: " << response << std::endl;
    WriteLfsReply(200, "OK", response.Serialize());
}

bool CmdLfsLocks::MayChangeLocks(const LfsLocksRequest &request, LfsLocksResponse &response)
{
    if (IsListing(request))
        return true;
    const bool unlock = !mLfsLfsDeleteLockId.empty();
    const std::string user = mEnv->mUser;
    CheckPerm perm(GetV9Config());
    if (!perm.IsAllowed(user, "write-all", false)) {
        Refuse(request, response, 403, kPushAccess);
        return false;
    }
    if (unlock && mLfsForce == "true") {
        CheckPerm admin(GetV9Config());
        if (!admin.IsAllowed(user, "admin", false)) {
            Refuse(request, response, 403, kAdminAccess);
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
            Refuse(request, response, 400, locks.ErrorText());
            return;
        }
        for (const LockRecord &row : rows)
            gLog5 << "CmdLfsLocks: ConstructSuccessfulResponse: repoName:" << row.repoName
                  << " depotFile:" << row.path << std::endl;
        AddRows(rows, response);
    } else {
        const LockList &rows = locks.Lock(mRepoName, mLfsRefSpec, mLfsDepotFile);
        if (rows.empty()) {
            Refuse(request, response, 400, locks.ErrorText());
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
    // The reason goes into the body too, where a client shows it.
    response.mMessage = message;
    WriteLfsReply(status, message, response.Serialize());
}

}  // namespace QB
