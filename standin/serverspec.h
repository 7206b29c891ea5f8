// Server specs: one per server id, field -> value.  The list field
// UpdateCachedRepos (the repositories that the repository service of that
// id must refresh from the depot) is kept as UpdateCachedRepos0,
// UpdateCachedRepos1, ... as it goes out in a tagged record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "standin/store.h"

namespace standin {

using ServerSpec = std::map<std::string, std::string>;

// The form definition ("specdef") of a server form.
const char *ServerSpecDef();

// The server form of a server id nobody has saved.
ServerSpec ServerTemplate(const std::string &id);

// UpdateCachedRepos0, 1, ... up to the first missing index.
std::vector<std::string> CachedRepos(const ServerSpec &spec);

// Whether a server spec's Services (words split at blanks and commas) name the
// repository service, "korvo".
bool ServesKorvo(const ServerSpec &spec);

// After a push to repo: adds it to the UpdateCachedRepos of every korvo
// server spec that does not list it yet.  Joins the caller's transaction.
bool NoteUpdatedRepo(Store &store, const std::string &repo, std::string *why);

}  // namespace standin
