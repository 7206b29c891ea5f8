// The cached repository's pre-receive hook: forwards the client's push to
// the depot before Git accepts it, and refuses it when the depot does.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/qbcmd.h"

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
HookRefUpdateList ReadHookUpdates(std::istream &in, std::ostream *handOver);

class CmdPreReceive : public Cmd {
public:
    using Cmd::Cmd;
    // 1 when the depot refused the forwarded push, else 0.
    int operator()() override;

    // Makes the private directory with the hand-over file from standard
    // input and exports KORVO_RCVPACK_DIR and KORVO_RCVPACK_FILE.  Throws
    // QbGeneralException when the directory or the file cannot be made.
    HookRefUpdateList ReadHookInput();
    // NEW:REF for each update, in order.
    StrVec BuildRefspecs(const HookRefUpdateList &updates) const;

private:
    std::string mRcvPackDir;
};

}  // namespace QB
