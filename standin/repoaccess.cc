#include "standin/repoaccess.h"

#include <map>

#include "standin/refupdates.h"
#include "standin/store.h"

namespace standin {

bool MayAccess(Store &store, const std::string &user, const std::string &, RepoRight,
               std::string *why)
{
    if (user.empty())
        return false;
    UserRec rec;
    std::string missing;
    if (store.GetUser(user, &rec, &missing))
        return true;
    if (missing != "no user " + user)
        *why = missing;
    return false;
}

std::string DefaultBranchRef(Store &store, const std::string &repo)
{
    std::map<std::string, std::string> spec;
    std::string why;
    if (!store.GetRepoSpec(repo, &spec, &why))
        return std::string();
    auto it = spec.find("DefaultBranch");
    if (it == spec.end() || it->second.empty())
        return std::string();
    std::string ref = it->second.compare(0, 5, "refs/") == 0 ? it->second : "refs/heads/" + it->second;
    return CheckRefName(ref, &why) ? ref : std::string();
}

}  // namespace standin
