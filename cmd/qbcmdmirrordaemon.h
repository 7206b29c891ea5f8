// mirrorhooks-daemon: the one process per mirrored repository that takes
// the webhook requests posted on the repository's channel, one mirror
// update each, and ends after fifteen empty waits in a row (or at SIGINT).
// A second daemon of the same repository finds the lock taken and exits.
#pragma once

#include <csignal>

#include "cmd/qbcmd.h"

namespace QB {

class CmdMirrorWebhookDaemon : public Cmd {
public:
    using Cmd::Cmd;

    int operator()() override;
};

// Waits left before the daemon ends: back to 15 after each request, down by
// one after each empty wait, 0 after SIGINT.
extern volatile std::sig_atomic_t gMirrorDaemonIdleCount;

// The daemon's SIGINT handler: signal 2 ends the loop.
void MirrorDaemonSigint(int signal);

}  // namespace QB
