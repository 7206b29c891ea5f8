// The Git side of a depot repository: a bare repository at
// DIR/repos/<depot>/<name>.git.  "//depot/name" and "//depot/name.git"
// are one repository, named without ".git" everywhere else (locks, specs,
// messages).
#pragma once

#include <map>
#include <string>

class Error;

namespace standin {

class Git;
class Store;

struct GitRepo {
    std::string name;   // "//depot/name"
    std::string depot;
    std::string dir;    // the bare repository
};

// The repository a client names: a valid name in a graph depot that
// exists.  False with e (a message for the client) otherwise.
bool FindRepo(Store &store, const std::string &repo, GitRepo *out, Error *e);

bool RepoExists(const GitRepo &r);

// Makes the bare repository when it is missing, whole or not at all (two
// sessions may race for it: one makes it, the other finds it).  *created
// says whether this call made it.
bool CreateRepo(Git &git, const std::string &root, const GitRepo &r, bool *created, std::string *why);

// Takes a repository this session created away again, while it has no refs.
void RemoveIfEmpty(Git &git, const GitRepo &r);

struct RefValue {
    std::string id;
    // What an annotated tag finally names, past nested tags (ReadPeeledRefs
    // only); empty for any other ref.
    std::string peeled;
};

// Every ref of the repository.
bool ReadRefs(Git &git, const GitRepo &r, std::map<std::string, RefValue> *refs, std::string *why);

// The same, with what each annotated tag finally names, as Git's own
// servers list it.
bool ReadPeeledRefs(Git &git, const GitRepo &r, std::map<std::string, RefValue> *refs,
                    std::string *why);

}  // namespace standin
