// What Git's receive-pack in a cached repository refuses once the
// pre-receive hook has accepted a push.  The hook forwards a push to the
// depot before receive-pack makes its own per-ref checks, so it makes them
// first: an update that receive-pack would refuse afterwards must not have
// reached the depot.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cmd/qbcmdprereceive.h"
#include "util/qbutils.h"

namespace QB {

// The repository's settings that receive-pack applies per ref.
struct ReceiveSettings {
    bool denyDeletes = false;
    // Deleting the branch HEAD names; only "ignore", "warn" or a false
    // value allow it.
    bool denyDeleteCurrent = true;
    bool denyNonFastForwards = false;
    // transfer.hideRefs and receive.hideRefs, in the order of the
    // configuration.
    StrVec hideRefs;
};

// The settings from the output of git config -z --get-regexp (entries
// "key\nvalue\0", or "key\0" for a key without a value) of the keys that
// kReceiveSettingsPattern selects.
ReceiveSettings ParseReceiveSettings(const std::string &configOutput);
extern const char kReceiveSettingsPattern[];

// Git's boolean of a configuration value; null for a key without a value.
// A value Git would not take as a boolean counts as true, the refusing side.
bool GitConfigBool(const std::string *value);

// Git's hideRefs match: the last entry that names the ref or a folder of
// it decides; "!" negates an entry, "^" (the full name without namespace)
// is the same name here.
bool RefIsHidden(const std::string &ref, const StrVec &hideRefs);

// receive-pack takes only names under refs/ with at least two components
// below it that check-ref-format accepts.
bool IsFunnyRefName(const std::string &ref);

// What the rules need to know of the repository's objects.
class ReceiveObjects {
public:
    virtual ~ReceiveObjects() = default;
    // "commit", "tree", "blob", "tag"; empty when the object is missing.
    virtual std::string TypeOf(const std::string &id) = 0;
    // Whether ancestor is an ancestor of (or the same as) descendant.
    virtual bool IsAncestor(const std::string &ancestor, const std::string &descendant) = 0;
};

// Git's own reason (the error line receive-pack writes, without "error: ")
// for refusing update after the hook, or empty when the rules allow it.
// head is the ref that HEAD names, empty when HEAD is detached.  The
// update's old id is not compared with the ref here (RefTransactionFault).
std::string ReceiveRefusal(const HookRefUpdate &update, const ReceiveSettings &settings,
                           const std::string &head, ReceiveObjects &objects);

// The same facts read from the repository of the working directory with
// Git, in the environment the hook has from receive-pack.
class GitReceiveObjects : public ReceiveObjects {
public:
    // One Git run for the types of all the ids.
    explicit GitReceiveObjects(const StrVec &ids);
    std::string TypeOf(const std::string &id) override;
    bool IsAncestor(const std::string &ancestor, const std::string &descendant) override;

private:
    StrMap types;
};

ReceiveSettings ReadReceiveSettings();
// The names of the repository's refs; throws when Git cannot list them.
std::set<std::string> ReadRefNames();
// The ref HEAD names, followed through symbolic refs; empty when detached.
std::string ReadHeadRef();

// Every reason receive-pack would refuse one of the updates, one line
// each: first one for each ref of funny, the refs of input lines that
// could not be read as updates at all, then the updates' in input order.  oneAtATime: receive-pack makes the
// updates one at a time (a push known not to be atomic), see
// RefTransactionFault.
StrVec ReceiveRefusals(const HookRefUpdateList &updates, const StrVec &funny,
                       bool oneAtATime = false);

// Prepares the updates as one ref transaction with their old ids and
// aborts it: Git's reason when its ref store would refuse one (the ref is
// no longer at its old id, a name conflicts with another ref, a branch
// would point at a non-commit), else empty.  Changes no ref.  With
// oneAtATime, a creation whose name conflicts only with refs that earlier
// deletions of the push remove is judged as receive-pack, making one
// update at a time, meets it (SequentialNameClash).
std::string RefTransactionFault(const HookRefUpdateList &updates, ReceiveObjects &objects,
                                bool oneAtATime = false);

// The updates made one at a time, in order, on the refs named in refs:
// Git's reason for the first creation whose name conflicts with a ref
// there at its turn (a ref that is a folder of it, or one inside it),
// else empty.  afterDeletion marks the creations that conflict with refs
// as they are now, which earlier deletions remove.
std::string SequentialNameClash(const HookRefUpdateList &updates, const std::set<std::string> &refs,
                                std::vector<bool> *afterDeletion);

}  // namespace QB
