/*
 * Collects the repositories the server lists, with their descriptions. Repos empties mRepos, runs
 * the command and returns a reference to that same member, which OutputStat fills record by
 * record, so a second call changes what an earlier reference shows.
 */
#include "v9client/getrepolist.h"

#include "support/strdict.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

std::string Text(const StrPtr *p)
{
    // The explicit length means the copy does not depend on a closing zero byte; an absent field
    // (null) becomes an empty string.
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

}  // namespace

GetRepoList::GetRepoList(V9Config *config) : V9Client(config) {}

GetRepoList::~GetRepoList() = default;

const RepoList &GetRepoList::Repos()
{
    FunctionTrace trace("const RepoList& QB::GetRepoList::Repos()");
    mRepos.clear();
    StrVec args;
    // Without a request user the "-u" flag is left out too, so the question names no user.
    const std::string user = RequestUser();
    if (!user.empty())
        args = {"-u", user};
    RunCommand("repos", args, nullptr);
    if (mHasError) {
        const std::string message = "Error running repos: " + mErrorText;
        gLog5 << message << std::endl;
        throw QbV9Exception(V9OtherError, message, "v9client/getrepolist", __LINE__);
    }
    return mRepos;
}

void GetRepoList::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::GetRepoList::OutputStat(StrDict*)");
    // A record without a name adds nothing, while a missing description is kept as empty text.
    StrPtr *repo = varList->GetVar("Repo");
    if (repo)
        mRepos.emplace_back(Text(repo), Text(varList->GetVar("Description")));
}

}  // namespace QB
