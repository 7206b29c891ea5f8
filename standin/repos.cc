/*
 * Gives the repository commands their common lookups. RepoOperand comes first, since DepotOfRepo,
 * RepoLevel and LoadRepo expect the canonical name it returns. Store failures go into e as
 * internal errors and show in the return value, so that callers can tell them from a repository or
 * depot that does not exist.
 */
#include "standin/repos.h"

#include "standin/command.h"
#include "standin/graphperm.h"
#include "standin/names.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

std::string RepoOperand(const std::string &name, Error *e)
{
    std::string repo = CanonicalRepo(name);
    if (repo.empty())
        e->Set(MsgServer::BadRepoName) << name.c_str();
    return repo;
}

int RepoLevel(Command &cmd, const std::string &repo, Error *e)
{
    int level = GRAPH_NONE;
    std::string why;
    if (!UserGraphLevel(cmd.GetStore(), cmd.User(), {repo, DepotOfRepo(repo)}, &level, &why)) {
        e->Set(MsgServer::InternalError) << why.c_str();
        return -1;
    }
    return level;
}

std::string DepotOfRepo(const std::string &repo)
{
    // In "//depot/name" the slash is found at 7, so five characters from index 2 give "depot".
    // Without that slash the whole rest is returned.
    size_t slash = repo.find('/', 2);
    return repo.size() > 2 ? repo.substr(2, slash == std::string::npos ? slash : slash - 2)
                           : std::string();
}

bool IsGraphDepot(Store &store, const std::string &depot, bool *graph, Error *e)
{
    std::string type, why;
    *graph = store.DepotExists(depot, &type, &why) && type == "graph";
    if (!why.empty()) {
        e->Set(MsgServer::InternalError) << why.c_str();
        return false;
    }
    return true;
}

bool LoadRepo(Store &store, const std::string &repo, RepoSpec *spec, bool *exists, Error *e)
{
    std::string why;
    *exists = store.GetRepoSpec(repo, spec, &why);
    // Absence is recognised by the store's exact wording; any other text counts as a failure.
    if (*exists || why == "no repository " + repo)
        return true;
    e->Set(MsgServer::InternalError) << why.c_str();
    return false;
}

bool OwnsRepo(const std::string &user, const RepoSpec &spec)
{
    auto owner = spec.find("Owner");
    return owner != spec.end() && !user.empty() && owner->second == user;
}

}  // namespace standin
