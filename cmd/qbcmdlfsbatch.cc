/*
 * Answers a Git LFS batch request over HTTP: for a list of object ids it tells the client, object
 * by object, which link to use or why there is none. The order is login, body, parse, permission,
 * then the answer, and a failure ends the request at its step. Failures answered before the
 * request is parsed get a short reply with a message only; later ones repeat the error for each
 * object asked about. Both kinds, like the successful reply, go out through WriteLfsReply.
 */
#include "cmd/qbcmdlfsbatch.h"

#include <cstdio>
#include <sstream>

#include "cmd/qbcmdlfsreply.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "v9client/checkperm.h"
#include "v9client/lfsstat.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdlfsbatch";
const char kExpiresAt[] = "0001-01-01T00:00:00Z";
const char kLfsAccept[] = "application/vnd.git-lfs";
// This is 2^31 - 1, and uploads are tested with "greater than": 2147483647 bytes pass, 2147483648
// are refused with 509.
const int64_t kMaxUploadSize = 2147483647;

}  // namespace

CmdLfsBatch::CmdLfsBatch(const Config &config, const Env &env) : Cmd(config, env)
{
    FunctionTrace trace("QB::CmdLfsBatch::CmdLfsBatch(const QB::Config&, const QB::Env&)");
    const std::string host = env.Lookup("HTTP_HOST");
    if (host.empty())
        throw QbLfsException(LfsMissingHost,
                             "No HTTP_HOST env variable present, required for LFS request.",
                             kSource, 33);
    const std::string scheme = env.Lookup("HTTPS").empty() ? "http://" : "https://";
    mBaseHref = scheme + host + "/" + env.mRepoName + "/" + gLfsObjectsPath + "/";
}

CmdLfsBatch::~CmdLfsBatch() = default;

int CmdLfsBatch::operator()()
{
    FunctionTrace trace("virtual int QB::CmdLfsBatch::operator()()");
    LfsBatchRequest request;
    LfsBatchResponse response;
    ChdirToReposDir();
    // Who asks comes first: a stranger's body is neither read nor judged,
    // and nothing is spent on it.
    try {
        LoginUser();
    } catch (const QbRuntimeException &e) {
        // Only credentials that failed are a 401: on one git-lfs forgets
        // the stored password.  A depot out of reach is told as such.
        if (e.HttpStatus() != 401)
            throw;
        WriteShortReply(401, "Unable to authenticate user.", &e);
        return 1;
    }
    std::string body;
    try {
        body = ReadRequestBody(*mEnv);
    } catch (const QbHttpException &e) {
        // Too large a body keeps its own status and message; other read failures get the same 400
        // as text that does not parse.
        if (e.Code() == HttpPayloadTooLarge)
            WriteShortReply(413, e.what(), &e);
        else
            WriteShortReply(400, "Parse error.", &e);
        return 1;
    }
    try {
        request.Parse(body);
    } catch (const QbHttpException &e) {
        // Beyond the limits, measured before any reader saw it: the
        // reason, which tells only sizes.
        WriteShortReply(e.HttpStatus(), e.what(), &e);
        return 1;
    } catch (const QbRuntimeException &e) {
        WriteShortReply(400, "Parse error.", &e);
        return 1;
    }
    CheckPerm perm(GetV9Config());
    try {
        // Write permission is asked only for an upload; download and verify are checked for read.
        perm.CheckRorWorCreatePermission(request.Operation() == kLfsUpload);
        // One answer for a repository that is not there and one the user
        // may not read.
        if (request.Operation() == kLfsDownload && !RepoExistsInV9d())
            throw QbV9Exception(V9NotFound, perm.NotFoundMessage(), kSource, 98);
        ConstructSuccessfulResponse(request, response);
        return 0;
    } catch (const QbRuntimeException &e) {
        // The user is logged in by now, so the status comes from StatusAfterLogin and not straight
        // from the exception. A 403 gets a fixed sentence, while other statuses pass on the
        // exception's text.
        const int status = StatusAfterLogin(e);
        const std::string text = status == 403 ? "User is not authorized for this repo." : e.what();
        LogLfsRefusal(status, text, &e);
        ConstructErrorResponse(request, response, status, text);
        return 1;
    }
}

void CmdLfsBatch::WriteShortReply(int status, const std::string &message,
                                  const QbRuntimeException *cause)
{
    gLog5 << "Status code: " << status << ", message: " << message << std::endl;
    LogLfsRefusal(status, message, cause);
    LfsBatchResponse response(message, "", "");
    WriteLfsReply(status, message, response.Serialize());
}

void CmdLfsBatch::ConstructErrorResponse(const LfsBatchRequest &request,
                                         LfsBatchResponse &response, int status,
                                         const std::string &message)
{
    FunctionTrace trace(
        "void QB::CmdLfsBatch::ConstructErrorResponse(const QB::LfsBatchRequest&, "
        "QB::LfsBatchResponse&, int, const string&)");
    gLog5 << "Status code: " << status << ", message: " << message << std::endl;
    gLog5 << "Request: " << request << std::endl;
    // Sizes are echoed as the request holds them. A request without objects gets no entries here,
    // but the status and message still go to WriteLfsReply.
    for (const LfsObject &o : request.Objects())
        response.AddObject(ResponseObject(o.mOid, o.mSize, status, message));
    WriteLfsReply(status, message, response.Serialize());
}

void CmdLfsBatch::ConstructSuccessfulResponse(const LfsBatchRequest &request,
                                              LfsBatchResponse &response)
{
    FunctionTrace trace(
        "void QB::CmdLfsBatch::ConstructSuccessfulResponse(const QB::LfsBatchRequest&, "
        "QB::LfsBatchResponse&)");
    gLog5 << "Request: " << request << std::endl;
    const int operation = request.Operation();

    // Only object ids reach the server and the URLs; the others are
    // answered on their own and the rest of the batch goes on.
    LfsObjVect valid;
    for (const LfsObject &o : request.Objects())
        if (IsValidLfsOid(o.mOid))
            valid.push_back(o);

    // Stays in place when an upload or verify names a repository the server lacks: fromServer is
    // then false and no object counts as held.
    LfsObjVect known = valid;
    bool fromServer = false;
    if (operation == kLfsDownload || RepoExistsInV9d()) {
        LfsStat stat(GetV9Config());
        if (!stat.GetStats(valid)) {
            gLog5 << "False response from GetStats, errormsg=\"" << stat.ErrorText() << "\""
                  << std::endl;
            LogLfsRefusal(400, stat.ErrorText());
            ConstructErrorResponse(request, response, 400, stat.ErrorText());
            return;
        }
        known = stat.mObjects;
        fromServer = true;
    }

    size_t next = 0;
    for (const LfsObject &asked : request.Objects()) {
        if (!IsValidLfsOid(asked.mOid)) {
            response.AddObject(ResponseObject(asked.mOid, asked.mSize, 422, "Invalid oid."));
            LogLfsRefusal(422, "object '" + LogSafeText(asked.mOid) + "': Invalid oid.");
            continue;
        }
        // known is read in step with valid, so next moves only past valid ids. Asked for A, a
        // malformed id and B, known holds A and B, and next goes from 0 to 1, stays at 1, then
        // reaches 2. This relies on GetStats leaving one entry for each valid id, in the same
        // order.
        const LfsObject &o = known[next++];
        // Taken from the request, since o.mSize may be the server's figure.
        const int64_t size = request.GetSize(o.mOid);
        gLog5 << "In object loop, oid: " << o.mOid << ", size: " << size << std::endl;
        ResponseObject answer(o.mOid, size, 0, "");
        ActionObject action(mBaseHref + o.mOid, kExpiresAt);
        action.AddHeader("Accept", kLfsAccept);
        // Hands back the credentials the client sent, for use on the object's link.
        action.AddHeader("Authorization", mEnv->Lookup("HTTP_AUTHORIZATION"));
        // A size of 0 in the server's answer counts as not held.
        const bool held = fromServer && o.mSize != 0;
        if (operation == kLfsDownload) {
            if (held) {
                action.mName = gLfsOperationNames[kLfsDownload];
                answer.AddAction(action);
            } else {
                answer.mErrorCode = 404;
                answer.mErrorMessage = "oid not found";
            }
        } else if (operation == kLfsVerify) {
            answer.mErrorCode = 501;
            answer.mErrorMessage = "Verify not implemented.";
        } else if (size > kMaxUploadSize) {
            answer.mErrorCode = 509;
            answer.mErrorMessage = "Invalid object size: exceeds 2GB limit";
        } else {
            action.mName = gLfsOperationNames[held ? kLfsDownload : kLfsUpload];
            answer.AddAction(action);
        }
        // The rest of the batch goes on; each object refused is a refusal.
        if (answer.mErrorCode != 0)
            LogLfsRefusal(answer.mErrorCode, "object " + o.mOid + ": " + answer.mErrorMessage);
        response.AddObject(answer);
    }
    gLog5 << "Response: " << response << std::endl;
    // The status is 200 even when objects were refused; the client finds each refusal in that
    // object's own entry.
    WriteLfsReply(200, "OK", response.Serialize());
}

}  // namespace QB
