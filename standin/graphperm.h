// Graph permissions: who may read, push to, create or administer the
// repositories of graph depots.  A table of its own (Store::GraphPerms),
// apart from the protection lines, which govern the file commands: ordered
// lines of a level, a user or group (or "*"), and a pattern of depots or
// repositories (standin/names.h).  A user's level on a target is the
// highest level of the lines that name the user (or "*", or a group of
// the user) and match the target; without such a line it is "none".
#pragma once

#include <string>

#include "standin/store.h"

namespace standin {

// In rising order: each level includes the ones below it.
enum GraphLevel { GRAPH_NONE = 0, GRAPH_READ, GRAPH_WRITE_ALL, GRAPH_CREATE_REPO, GRAPH_ADMIN };

const char *GraphLevelName(int level);
// -1 for a name that is not a level; "none" is GRAPH_NONE.
int GraphLevelOf(const std::string &name);

// A repository "//depot/name" (canonical, standin/names.h) or a depot.
struct GraphTarget {
    std::string repo;   // "//depot/name"; empty for a depot
    std::string depot;  // "depot"
};

// Whether the pattern covers the target.  A depot pattern ("//depot")
// covers the depot and its repositories; for a depot itself, a pattern
// counts only when it names the depot or every repository in it
// ("//depot/...", "//..."), not some of them ("//depot/team-*").
bool GraphPatternCovers(const std::string &pattern, const GraphTarget &target);

// The user's level on the target; false (and why) when the store fails.
// An unknown user holds nothing.
bool UserGraphLevel(Store &store, const std::string &user, const GraphTarget &target, int *level,
                    std::string *why);

}  // namespace standin
