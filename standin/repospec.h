// Repository specs: the form of a graph repository.  Which fields it has,
// which the server keeps, from which server level on a field is known
// (older servers know no mirror settings), the form text a client sends
// with "repo -i", and the template of a repository that does not exist.
//
// Form text: one "Name: value" line per field; a line that does not start
// a field continues the value of the one before (a description of several
// lines).  The text may end with one line end.
#pragma once

#include <string>

#include "standin/repos.h"
#include "standin/session.h"

class Error;

namespace standin {

// Parses a form sent by a client of a server at level: known fields of
// that level only, each once, "Repo" a repository name (stored canonical).
// Server-kept fields are read and dropped.  An empty value leaves the
// field out.  False with e holding the reason (and the line).
bool ParseRepoSpec(const std::string &text, int level, RepoSpec *out, Error *e);

// The fields of a stored spec that a server at level shows, in form order.
Fields RepoSpecFields(const RepoSpec &spec, int level);

// The form definition ("specdef") of the fields a server at level shows.
std::string RepoSpecDef(int level);

// The form of a repository that does not exist yet.
RepoSpec RepoTemplate(const std::string &repo, const std::string &owner);

// Merges a form into the stored spec of an existing repository: the form
// replaces what it may change; the server keeps its own fields and those
// a server at level does not show.
RepoSpec UpdatedRepoSpec(const RepoSpec &stored, const RepoSpec &form, int level);

const size_t kMaxRepoForm = 64 * 1024;

}  // namespace standin
