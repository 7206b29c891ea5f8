/*
 * Works out a user's graph permission level on a depot or repository from the store's permission
 * lines. UserGraphLevel gathers the user's groups and the lines, keeps those that name the user
 * and pass GraphPatternCovers, and takes the highest level. The order of the lines therefore does
 * not matter, and no line can lower what another grants.
 */
#include "standin/graphperm.h"

#include <algorithm>
#include <vector>

#include "map/maphalf.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// Indexed by GraphLevel, so the order here must follow the enum.
const char *const kLevels[] = {"none", "read", "write-all", "create-repo", "admin"};

bool Matches(const std::string &pattern, const std::string &path)
{
    MapHalf half(StrPtr(pattern.c_str(), static_cast<int>(pattern.size())));
    // Names are exact: //Depot is not //depot.
    half.SetCaseMode(0);
    MapParams params;
    return half.Match(StrPtr(path.c_str(), static_cast<int>(path.size())), params);
}

}  // namespace

const char *GraphLevelName(int level)
{
    return level >= GRAPH_NONE && level <= GRAPH_ADMIN ? kLevels[level] : "none";
}

int GraphLevelOf(const std::string &name)
{
    for (int i = GRAPH_NONE; i <= GRAPH_ADMIN; i++)
        if (name == kLevels[i])
            return i;
    return -1;
}

bool GraphPatternCovers(const std::string &pattern, const GraphTarget &target)
{
    std::string depot = "//" + target.depot;
    if (!target.repo.empty())
        return Matches(pattern, target.repo) || Matches(pattern, depot);
    if (Matches(pattern, depot))
        return true;
    // "//depot/..." does not match "//depot" itself, so the ending is cut off and the rest
    // compared. "//depot/team-*" lacks that ending and does not count for the depot.
    const std::string all = "/...";
    return pattern.size() > all.size() &&
           pattern.compare(pattern.size() - all.size(), all.size(), all) == 0 &&
           Matches(pattern.substr(0, pattern.size() - all.size()), depot);
}

bool UserGraphLevel(Store &store, const std::string &user, const GraphTarget &target, int *level,
                    std::string *why)
{
    *level = GRAPH_NONE;
    UserRec rec;
    std::string missing;
    // No user is an answer, not a failure: the level stays GRAPH_NONE.
    if (user.empty() || !store.GetUser(user, &rec, &missing))
        return true;
    std::string failed;
    std::vector<std::string> groups = store.GroupsOf(user, &failed);
    std::vector<GraphPermLine> lines = store.GraphPerms(&failed);
    if (!failed.empty()) {
        *why = failed;
        return false;
    }
    for (const GraphPermLine &g : lines) {
        bool who = g.who == "*" ||
                   (g.isGroup ? std::find(groups.begin(), groups.end(), g.who) != groups.end()
                              : g.who == user);
        // An unknown level name gives -1, which never exceeds the starting level 0, so such a line
        // grants nothing.
        int l = GraphLevelOf(g.level);
        if (who && l > *level && GraphPatternCovers(g.pattern, target))
            *level = l;
    }
    return true;
}

}  // namespace standin
