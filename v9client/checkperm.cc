#include "v9client/checkperm.h"

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kSource[] = "v9client/checkperm";

std::string Text(const StrPtr *p)
{
    return std::string(p->Text(), static_cast<size_t>(p->Length()));
}

}  // namespace

CheckPerm::CheckPerm(V9Config *config) : V9Client(config), mPerm("none") {}

CheckPerm::~CheckPerm() = default;

bool CheckPerm::IsAllowed(const std::string &user, const std::string &perm, bool depotLevel)
{
    FunctionTrace trace("bool QB::CheckPerm::IsAllowed(const string&, const string&, bool)");
    gLog5 << "IsAllowed: lookup user=" << RequestUser() << " for perm=" << perm;
    if (depotLevel)
        gLog5 << " on depot: " << DepotName() << std::endl;
    else
        gLog5 << " on repo: " << RepoPath() << std::endl;

    StrVec args = {"-u", user};
    if (depotLevel) {
        args.push_back("-d");
        args.push_back(DepotName());
    } else {
        args.push_back("-n");
        args.push_back(RepoPath());
    }
    args.push_back("-p");
    args.push_back(perm);
    RunCommand("check-permission", args, nullptr);

    if (mHasError) {
        // A permission failure of the question, not an answer about the
        // user: the service account may not ask.
        if (user != ServiceUser() && mError.GetGeneric() == GENERIC_PROTECT &&
            mQuestionRefused.empty())
            mQuestionRefused = mErrorText;
        gLog5 << "IsAllowed: An error was generated in the permission check call." << std::endl;
        gLog5 << "cmd=\"check-permission " << Join(args, " ") << "\"" << std::endl;
        return false;
    }
    return mPerm == perm;
}

void CheckPerm::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::CheckPerm::OutputStat(StrDict*)");
    const StrPtr name("perm");
    StrPtr *first = varList->GetVar(name, 0);
    // A record without an answer says no more than "none" does.
    if (!first || first->StartsWith("none", 4)) {
        mHasError = true;
        mErrorText = "Unable to get permission status on user '" + RequestUser() + "'";
        gLog5 << "Permission not returned: " << *this << std::endl;
        return;
    }
    mHasError = false;
    mPerm = Text(first);
    for (int i = 1; StrPtr *more = varList->GetVar(name, i); i++)
        mPerm += ", " + Text(more);
    gLog5 << "Perm for '" << RequestUser() << "' is '" << mPerm << "', error is '" << mErrorText
          << "'" << std::endl;
}

void CheckPerm::CheckIsAdmin(bool mayCreate)
{
    FunctionTrace trace("void QB::CheckPerm::CheckIsAdmin(bool)");
    mNoRepository.clear();
    if (IsAllowed(ServiceUser(), "admin", false))
        return;
    // A name the server refuses: no permission is missing, the name is wrong.
    if (ErrorMatches(MsgServer::BadRepoName)) {
        gLog3 << "CheckIsAdmin: " << mErrorText << std::endl;
        mNoRepository = "the server refuses the name: " + mErrorText;
        return;
    }
    if (ErrorMatches(MsgGraph::NoSuchDepot)) {
        ClearError();
        // A repository that a push is about to create has no permissions of
        // its own yet: the depot's stand for it.
        const bool depotAdmin = IsAllowed(ServiceUser(), "admin", true);
        if (mayCreate && depotAdmin)
            return;
        // No such depot: no permission is missing, the depot is.
        if (!depotAdmin && ErrorMatches(MsgGraph::NoSuchDepot)) {
            mNoRepository = "there is no graph depot named //" + DepotName() + ".";
            gLog3 << "CheckIsAdmin: " << mNoRepository << std::endl;
            return;
        }
    }
    // The service account's failure, not the user's: the user's stored
    // password stays, the administrator has to act.
    throw QbV9Exception(
            V9GitServerTicket,
            "Contact your administrator. KOrvo V9 user needs admin access for requested depot.",
            kSource, __LINE__);
}

void CheckPerm::DefaultBranchPerm()
{
    FunctionTrace trace("void QB::CheckPerm::DefaultBranchPerm()");
    const std::string user = RequestUser();
    if (IsAllowed(user, "admin", false) || IsAllowed(user, "create-repo", false))
        return;
    Refuse(V9NotAuthorized,
           "Admin or create-repo permission is required to view or modify default branch.",
           "admin or create-repo", __LINE__);
}

void CheckPerm::CheckRorWorCreatePermission(bool write)
{
    FunctionTrace trace("void QB::CheckPerm::CheckRorWorCreatePermission(bool)");
    const std::string user = RequestUser();
    if (IsAllowed(user, write ? "write-all" : "read", false))
        return;

    std::string message;
    if (!write) {
        message = "No read permission: " + mErrorText;
    } else if (ErrorMatches(MsgGraph::NoSuchDepot)) {
        // The repository is not there yet: a push may create it.
        ClearError();
        if (IsAllowed(user, "create-repo", true))
            return;
        message = "No create-repo permission: " + mErrorText;
    } else {
        message = "No write-all permission: " + mErrorText;
    }
    if (gLog1.Enabled())
        gLog1 << message << ", config object: " << DescribeConfig() << std::endl;
    // Only who may read the repository learns why a write was refused.
    const char *perm = write ? "write-all" : "read";
    if (write) {
        ClearError();
        if (IsAllowed(user, "read", false))
            Refuse(V9NotAuthorized, message, perm, __LINE__);
    }
    Refuse(V9NotFound, NotFoundMessage(), perm, __LINE__);
}

void CheckPerm::Refuse(int code, const std::string &message, const std::string &perm, int line)
{
    QbV9Exception refusal(code, message, kSource, line);
    if (!mQuestionRefused.empty())
        refusal.SetLogMessage("the service account '" + ServiceUser() +
                              "' may not ask for the " + perm + " permission of '" +
                              RequestUser() + "' on " + RepoPath() +
                              ": it needs admin permission on depot '" + DepotName() +
                              "' (the server said: " + mQuestionRefused + ")");
    throw refusal;
}

std::string CheckPerm::NotFoundMessage()
{
    // Named as the depot knows it, whatever suffix the client gave.
    std::string repo = RepoPath();
    if (repo.size() > 4 && repo.compare(repo.size() - 4, 4, ".git") == 0)
        repo.erase(repo.size() - 4);
    return "No read permission: repository " + repo + " not found or not readable by '" +
           RequestUser() + "'.";
}

std::string CheckPerm::DescribeConfig()
{
    return "{port='" + Port() + "', user='" + RequestUser() + "', v9User='" + ServiceUser() +
           "', repo='" + RepoPath() + "'}";
}

}  // namespace QB
