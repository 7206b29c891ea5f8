// The depot's Git LFS objects: a content-addressed store with one
// membership list per repository.
//
//   DIR/lfs/.objects/ab/cd/OID      the object's bytes, once for all
//   DIR/lfs/DEPOT/NAME.git/OID      a hard link per repository that holds it
//
// An object enters the store only after its SHA-256 was found to be its
// id; a repository holds only the objects pushed to it (lfs-stat and
// lfs-fetch look at its own list), whatever others hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Error;

namespace standin {

class Command;

// 64 lower-case hexadecimal digits.
bool IsLfsOid(const std::string &oid);

// Where repository repo ("//depot/name") lists the object; empty for a
// malformed name or id.
std::string LfsMemberPath(const std::string &root, const std::string &repo,
                          const std::string &oid);

// The SHA-256 (64 lower-case digits) and size of a file, read in pieces.
bool Sha256OfFile(const std::string &path, std::string *hex, int64_t *size, std::string *why);

// Puts file, a private file of the server on the root's file system whose
// SHA-256 is oid, into the store (a copy already there is kept, file is
// removed) and lists it for repo.  An object listed already stays.
bool LfsAddObject(const std::string &root, const std::string &repo, const std::string &oid,
                  const std::string &file, std::string *why);

// What the graph table hands the transfer commands.
struct LfsArgs {
    bool complete = false;  // -u, -n, the file option and -r were all given
    std::string user;       // -u; empty: the session's user
    std::string repo;       // -n
    std::string file;       // -o of lfs-fetch, -i of lfs-push
    std::string oid;        // -r
};

// graph lfs-fetch -u USER -n REPO -o FILE -r OID: the object to the
// client's FILE.  graph lfs-push -u USER -n REPO -i FILE -r OID: the
// client's FILE into the store, checked against OID.
void GraphLfsFetch(Command &cmd, const LfsArgs &a, Error *e);
void GraphLfsPush(Command &cmd, const LfsArgs &a, Error *e);

}  // namespace standin
