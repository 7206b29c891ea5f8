// What a client asks receive-pack and pack-objects to do, checked before
// anything reaches Git: ref names, object ids, the ref-update files and
// the revisions of a pack request.
//
// A ref-update file is one record a line, each line ended by a newline:
//   hook mode    "update REF NEW OLD"  (NEW zero: delete; OLD zero: REF
//                                       must not exist)
//   direct mode  "NEW REF"             (in the forced file an empty NEW,
//                                       a line " REF", deletes)
// The two are told apart by their content; a file holds one or the other.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace standin {

// The id Git writes for "no object".
extern const char kZeroId[];

// 40 lower-case hexadecimal digits.
bool IsObjectId(const std::string &id);

// A ref name that Git takes as it is and that cannot be read as anything
// else: "refs/" and at least one more component, Git's check-ref-format
// rules, no control characters or blanks, at most 1024 bytes.
bool CheckRefName(const std::string &ref, std::string *why);

enum UpdateFormat { UPDATES_EMPTY, UPDATES_HOOK, UPDATES_DIRECT };

struct RefUpdate {
    std::string ref;
    std::string newId;  // empty: delete the ref
    std::string oldId;  // hook mode: the id it must have; kZeroId: must not exist
    bool hook = false;  // checked against oldId, not for fast-forward
    bool force = false; // direct mode: no fast-forward check
};

// Parses one file's bytes.  forced: it came with -P.  On failure why names
// the line and what is wrong with it.
bool ParseRefUpdates(const char *data, size_t n, bool forced, UpdateFormat *format,
                     std::vector<RefUpdate> *out, std::string *why);

// "REF=" of a -r argument: the ref to delete.
bool ParseDeletion(const std::string &arg, RefUpdate *out, std::string *why);

// One revision of a pack request: "WANT" or "HAVE..WANT".
bool ParseRevision(const std::string &rev, std::string *have, std::string *want);

}  // namespace standin
