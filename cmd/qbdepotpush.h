// The pre-receive hook's push of the client's updates on to the depot.
// The hook speaks Git's remote-helper protocol to git-remote-v9qb itself,
// as Git's push speaks it ("capabilities", "list for-push", one batch of
// "push" lines, the helper's status lines), and tells the client what
// Git's push would have said.  Git's push matches every explicit refspec
// against every ref, which costs the square of the refs; every step here
// is linear in them, deletions included.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/qbcmdprereceive.h"
#include "util/qbutils.h"
#include "util/reftable.h"

namespace QB {

class Config;

// A ref as the helper lists it: name and id in the listing's order; the id
// is empty for a symbolic ref ("@TARGET NAME") or an unknown one ("? NAME").
using ListedRefs = std::vector<std::pair<std::string, std::string>>;

// One line of the helper's listing, as Git's transport reads it: "VALUE
// NAME", attributes after a further blank.  False for a line of another form.
bool ParseListedRef(const std::string &line, std::string *name, std::string *id);

// One ref of the batch: the push line and the update it carries.
struct DepotPushLine {
    std::string line;  // "push +NEW:REF", or "push :REF" for a deletion
    size_t update;     // index in the updates
};

// The batch of a forced push of updates to a depot that lists listed, in
// Git's order: the refs the depot has first, in the listing's order, then
// the others in the order given; a ref the depot already has at its new id
// gets no line (Git's "up to date").  heldBefore, when given, gets for each
// update whether the depot holds it as pushed already: the ref at its new
// id, or for a deletion no such ref.
std::vector<DepotPushLine> DepotPushLines(const HookRefUpdateList &updates,
                                          const ListedRefs &listed,
                                          std::vector<bool> *heldBefore = nullptr);

// A status line of the helper ("ok REF [WORDS]", "error REF [WORDS]"), as
// Git's transport reads it: the words may be C-quoted, and some name a
// status of their own ("no match", "up to date", "non-fast forward" ...).
struct HelperStatus {
    std::string ref;
    bool refused = false;
    std::string summary;  // Git's word for a refusal: "[remote rejected]", "[rejected]" ...
    std::string reason;   // what Git shows in brackets after it; may be empty
};
bool ParseHelperStatus(const std::string &line, HelperStatus *status);

// The line Git's push writes for a refused ref: " ! SUMMARY FROM -> TO
// (REASON)", the names shortened as Git shortens them, FROM left out for a
// deletion the depot refused.  A name above 128 bytes is shown by its
// start, once: the reason leaves it out where it quotes it; the reason
// leaves out the hand-over folder handOverDir too.
std::string GitRefusalLine(const HelperStatus &status, const HookRefUpdate &update,
                           const std::string &handOverDir = "");

struct DepotPushResult {
    std::string display;   // the helper's command line, for the log
    std::string repoPath;  // the depot's repository, as the origin URL names it
    std::string errors;    // what the helper wrote on its standard error
    std::string failure;   // why the push went no further, when the hook knows
    StrVec refused;        // Git's line for each refused ref, in the batch's order
    std::string reason;    // what the helper said of the first refused ref
    bool answered = false; // the helper answered the whole conversation
    bool batchSent = false;  // the helper had the whole batch: the depot may have it
    size_t sent = 0;       // push lines of the batch
    int exitStatus = 0;    // the helper's
    std::vector<bool> heldBefore;  // by update, as DepotPushLines says, once listed
};

// Pushes the updates to "origin" of the repository in the working
// directory, forced, through the remote helper of its URL, in the
// environment the hook has from receive-pack.  Throws QbGeneralException
// when the helper cannot be started.
DepotPushResult PushToDepot(const HookRefUpdateList &updates);

// Why a push to the depot failed, in a few words for the client and the
// log ("the remote helper was ended by signal 9 before it reported on the
// push").
std::string HandOverFailure(const DepotPushResult &pushed);

// What the depot lists of the repository at repoPath (the origin URL's
// path), asked as the sync asks it ("graph show-ref"), each row into refs;
// false, with why, when the whole listing could not be had.
bool ListDepotRefs(const Config &config, const std::string &repoPath, RefTable *refs,
                   std::string *why);

}  // namespace QB
