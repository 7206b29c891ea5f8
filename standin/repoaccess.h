// What the graph commands ask about a depot repository besides its Git
// side: may this user read, write or create it.  One function here, so
// the permission table answers it in one place.
#pragma once

#include <string>

namespace standin {

class Store;

enum RepoRight { RIGHT_READ, RIGHT_WRITE, RIGHT_CREATE };

// Whether user may do that to repo ("//depot/name").  Until the graph
// permission table exists, every user the store knows may; anyone else
// (an empty name included) may not.  why says what failed to be read.
bool MayAccess(Store &store, const std::string &user, const std::string &repo, RepoRight right,
               std::string *why);

}  // namespace standin
