// The cached repository's pre-receive hook: forwards the client's push to
// the depot before Git accepts it, and refuses it when the depot does.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/qbcmd.h"
#include "cmd/qbhandover.h"
#include "util/reftable.h"

namespace QB {

// One line of Git's pre-receive or post-receive input.
struct HookRefUpdate {
    std::string oldId;
    std::string newId;
    std::string refName;
};

using HookRefUpdateList = std::vector<HookRefUpdate>;

// Reads Git's hook input up to its end or an empty line; a line that is
// not exactly "OLD NEW REF" (ParseHookLine) is logged and dropped.  handOver, when
// given, gets one "update REF NEW OLD" line per kept line, flushed each.
// funny, when given, gets the REF of every dropped line that is two ids
// and a name: an update Git means to make of a name that is no ref.
HookRefUpdateList ReadHookUpdates(std::istream &in, std::ostream *handOver,
                                  StrVec *funny = nullptr);

class CmdPreReceive : public Cmd {
public:
    using Cmd::Cmd;
    // 1 when the push was refused, here or by the depot, else 0.  A push
    // that Git's receive-pack would refuse in part after the hook is
    // refused whole before anything reaches the depot.
    int operator()() override;

    // Makes the private directory with the hand-over file from standard
    // input and exports KORVO_RCVPACK_DIR and KORVO_RCVPACK_FILE.  Throws
    // QbGeneralException when the directory or the file cannot be made.
    HookRefUpdateList ReadHookInput();
    // NEW:REF for each update, in order.
    StrVec BuildRefspecs(const HookRefUpdateList &updates) const;

    // What the depot lists of the repository at repoPath, asked when the
    // push to it failed; false, with why, when it cannot be asked.  The
    // depot's own listing unless a test gives another.
    using DepotLister =
        std::function<bool(const std::string &repoPath, RefTable *refs, std::string *why)>;
    void SetDepotLister(DepotLister lister) { mListDepot = std::move(lister); }

private:
    DepotLister mListDepot;
    HandOverDir mHandOver;
    std::string mRcvPackDir;
    StrVec mFunnyRefs;  // see ReadHookUpdates
};

}  // namespace QB
