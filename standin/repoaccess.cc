#include "standin/repoaccess.h"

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

}  // namespace standin
