// What the repository commands share: names, a repository's depot, its
// stored spec and who owns it.
#pragma once

#include <map>
#include <string>

#include "standin/session.h"
#include "standin/store.h"

class Error;

namespace standin {

class Command;

// A repository's spec: field -> value (standin/repospec.h).
using RepoSpec = std::map<std::string, std::string>;

// The canonical name of a repository operand; empty (and e) when it is
// not a repository name.
std::string RepoOperand(const std::string &name, Error *e);

// "depot" of a canonical "//depot/name".
std::string DepotOfRepo(const std::string &repo);

// Whether the depot exists and holds graph repositories; false (and e)
// when the store fails.
bool IsGraphDepot(Store &store, const std::string &depot, bool *graph, Error *e);

// The stored spec of a canonical repository name; *exists false when
// there is none.  False (and e) when the store fails.
bool LoadRepo(Store &store, const std::string &repo, RepoSpec *spec, bool *exists, Error *e);

// The command user's graph level on a canonical repository; -1 (and e)
// when the store fails.
int RepoLevel(Command &cmd, const std::string &repo, Error *e);

// The owner of a repository reads and changes its spec without a level.
bool OwnsRepo(const std::string &user, const RepoSpec &spec);

}  // namespace standin
