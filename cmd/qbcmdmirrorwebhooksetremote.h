// Moves mirrors to a new upstream: the first occurrence of an old text in
// each matching mirror's upstream URL is replaced by a new text, in the
// stored settings and in the cached repository's Git remote "upstream".
#pragma once

#include <string>

#include "cmd/qbcmd.h"
#include "util/qbutils.h"

namespace QB {

class CmdMirrorWebhookSetRemote : public Cmd {
public:
    using Cmd::Cmd;
    // 0 when every mirror to move was moved (or, in a dry run, would be),
    // also when none matched; 1 when one was left as it was for a failure,
    // an invalid mirror config or URLs that differ.
    int operator()() override;
    // The report; a dry run changes nothing.  *failed (when given) tells
    // whether a mirror to move was left as it was.
    std::string SetRemote(const std::string &oldText, const std::string &newText, bool dryRun,
                          bool *failed = nullptr);

private:
    // The report's lines of the last SetRemote that left a mirror as it was.
    StrVec mFailures;
};

// text as one line of the debug log when the debug level is above level.
void DebugLogAt(int level, const std::string &text);

}  // namespace QB
