// Hands one Git pack and its ref updates to v9d: "graph receive-pack".
//
// Hook mode (the pre-receive hook exported KORVO_RCVPACK_FILE and
// KORVO_RCVPACK_DIR): the old ids come from the hook's file and the
// updates go as "update REF NEW OLD" lines in "refUpdateList" in the
// hook's directory.  Direct mode (the repack, or a helper run by hand):
// "refUpdates" and "refForcedUpdates" ("NEW REF" lines) in a private
// temporary directory, deletions as "-r REF="; when the updates carry old
// ids (every push of the helper outside the hook), one "refUpdateList" of
// the hook's form there instead, deletions too.  An error of the server fails the push; its lesser messages
// (information, warnings) are kept for the pusher.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/reftable.h"
#include "v9client/qbv9client.h"

namespace QB {

struct RefUpdate {
    RefUpdate(std::string ref = std::string(), std::string newSha = std::string(),
              bool force = false, std::string oldSha = std::string())
        : ref(std::move(ref)), newSha(std::move(newSha)), force(force), oldSha(std::move(oldSha))
    {
    }

    std::string ref;     // destination ref in the depot repository
    std::string newSha;  // 40 hexadecimal digits; empty deletes the ref
    bool force = false;  // not a fast-forward
    // Direct mode: the id the depot's ref must still have (40 zeros: it
    // must not exist), checked in place of fast-forward and force; empty:
    // not checked.  Given for one update, it must be given for all.
    std::string oldSha;
};

using RefUpdateList = std::vector<RefUpdate>;

// The hook's file, a line a record (ParseHandOverLine: "update REF NEW
// OLD"); any other line is skipped whole.  Ref name to old id, the later
// record winning.
RefTable ReadHookRefs(std::istream &in);

class ReceivePack : public V9Client {
public:
    explicit ReceivePack(V9Config *config);
    ~ReceivePack() override;

    // Returns when the server took the pack and applied the updates;
    // throws QbV9Exception otherwise.  discardArchives goes to the server
    // when not 0 (the repack passes 1).
    void Send(const std::string &packPath, const RefUpdateList &updates, int discardArchives);

    // An error fails the push (the last one's text is the failure's); a
    // lesser message does not, and is kept in Notes and logged.
    void Message(Error *err) override;
    void OutputStat(StrDict *varList) override;

    // The server's messages below error severity, in the order they came,
    // also when Send threw.
    const StrVec &Notes() const { return mNotes; }

private:
    StrVec mNotes;
};

}  // namespace QB
