// The names a client or an administrator gives the stand-in (users,
// groups, key scopes, server ids, depots, repositories) go into permission
// lines, folder names and lock files, so they are checked in one place:
// no blanks, slashes or wildcards, never an option (first character -),
// and no ".." anywhere, which would climb out of a folder and which, as
// "...", is the depot path wildcard.
#pragma once

#include <string>

namespace standin {

enum NameKind { NAME_USER, NAME_GROUP, NAME_SCOPE, NAME_SERVER, NAME_DEPOT };

// True when name is a valid name of that kind; otherwise why says what is
// allowed.
bool CheckName(NameKind kind, const std::string &name, std::string *why);

// "depot/name/..." for a well-formed repository path "//depot/name/..."
// (at least two components, each a valid depot-style name); empty
// otherwise.
std::string CheckedRepoName(const std::string &repo);

// The one name of a repository: "//depot/name" for "//depot/name" and
// "//depot/name.git" alike (a Git client may name either); empty when the
// name is not well-formed, or ends in .git twice.
std::string CanonicalRepo(const std::string &repo);

// A graph-permission pattern: "//" and components as in a repository path,
// where a component may hold "*" (any text within the component) and the
// last may be "..." (any text, slashes included).  "//depot",
// "//depot/...", "//depot/team-*" and "//..." are patterns.
bool CheckGraphPattern(const std::string &pattern, std::string *why);

}  // namespace standin
