// What the graph commands ask about a depot repository besides its Git
// side: may this user read, write or create it, and which branch is its
// default.  Each question is one function here, so the permission table
// and the repository specs answer them in one place.
#pragma once

#include <string>
#include <vector>

class Error;

namespace standin {

class Command;
class Store;

enum RepoRight { RIGHT_READ, RIGHT_WRITE, RIGHT_CREATE };

// Whether user may do that to repo ("//depot/name"): every user the
// store knows may; anyone else (an empty name included) may not.  The
// graph-permission lines do not govern this yet.  why says what failed
// to be read.
bool MayAccess(Store &store, const std::string &user, const std::string &repo, RepoRight right,
               std::string *why);

// MayAccess for a command: false with e set to the refusal ("User USER
// has no read permission on REPO.") or the store's failure.
bool NeedRepoRight(Command &cmd, const std::string &user, const std::string &repo, RepoRight right,
                   Error *e);

// Whether the session may act for user (what a command's -u names) on
// the repositories of depot: its own user always may, any other name
// needs admin on the depot (the service account holds that).  Every
// command that takes -u asks here before it looks at anything else.
// False with e set ("Permission denied", or the store's failure).
bool MayActFor(Command &cmd, const std::string &user, const std::string &depot, Error *e);

// The ref that the repository spec's DefaultBranch names ("main" stands
// for refs/heads/main); empty when the repository spec names none or names something
// that is no ref name.
std::string DefaultBranchRef(Store &store, const std::string &repo);

// The DefaultBranch a repository made by a push gets, from the branches
// that push created (full ref names): the only one, else "main", else
// "master", else the first in byte order; empty without a branch.  A
// branch whose short name starts with "refs/" is given in full.
std::string FirstPushDefaultBranch(const std::vector<std::string> &branches);

}  // namespace standin
