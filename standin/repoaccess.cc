/*
 * Decides whether a user may touch a repository and which branch is its default. NeedRepoRight
 * turns the answer of MayAccess into an error for the command, and MayActFor compares the
 * session's user with the named one before it consults graph levels. The two branch functions
 * translate between full ref names and the form a spec stores. Refusals and store failures are
 * reported as different messages.
 */
#include "standin/repoaccess.h"

#include <algorithm>
#include <map>

#include "standin/command.h"
#include "standin/graphperm.h"
#include "standin/messages.h"
#include "standin/refupdates.h"
#include "standin/store.h"
#include "support/error.h"
#include "support/msgs.h"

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
    // The store's text tells an unknown user from a failed read. If that wording changed, a plain
    // refusal would be reported as a store failure.
    if (missing != "no user " + user)
        *why = missing;
    return false;
}

bool NeedRepoRight(Command &cmd, const std::string &user, const std::string &repo, RepoRight right,
                   Error *e)
{
    std::string why;
    if (MayAccess(cmd.GetStore(), user, repo, right, &why))
        return true;
    if (!why.empty()) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return false;
    }
    // Indexed by RepoRight, so the order must follow the enum.
    const char *words[] = {"read", "write", "create"};
    e->Set(MsgStandin::NoPermission) << (user.empty() ? "(none)" : user.c_str()) << words[right]
                                     << repo.c_str();
    return false;
}

bool MayActFor(Command &cmd, const std::string &user, const std::string &depot, Error *e)
{
    if (user == cmd.User())
        return true;
    int level = GRAPH_NONE;
    std::string why;
    if (!UserGraphLevel(cmd.GetStore(), cmd.User(), {std::string(), depot}, &level, &why)) {
        e->Set(MsgServer::InternalError) << why.c_str();
        return false;
    }
    if (level >= GRAPH_ADMIN)
        return true;
    e->Set(MsgStandin::ActForOther) << (user.empty() ? "(none)" : user.c_str()) << depot.c_str();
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

std::string FirstPushDefaultBranch(const std::vector<std::string> &branches)
{
    static const std::string heads = "refs/heads/";
    std::vector<std::string> names;
    for (const std::string &ref : branches)
        if (ref.size() > heads.size() && ref.compare(0, heads.size(), heads) == 0)
            names.push_back(ref.substr(heads.size()));
    if (names.empty())
        return std::string();
    // The binary_search below needs sorted names, and names[0] is then the first in byte order.
    std::sort(names.begin(), names.end());
    std::string pick = names[0];
    // A later match overwrites an earlier one: with dev, main and master, pick goes from dev to
    // master to main.
    if (names.size() > 1)
        for (const char *usual : {"master", "main"})
            if (std::binary_search(names.begin(), names.end(), usual))
                pick = usual;
    // "refs/x" would read as a full ref name.
    return pick.compare(0, 5, "refs/") == 0 ? heads + pick : pick;
}

}  // namespace standin
