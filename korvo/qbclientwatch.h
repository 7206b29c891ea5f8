// A request that sshd or the web server started must not outlive its
// client: korvo and everything it started end when the server closes
// korvo's standard output or sends SIGHUP or SIGTERM (or a write meets a
// closed pipe), and what korvo registered for removal on an interrupt
// (remote-v9qb/interrupt.h) goes first.
#pragma once

#include <string>

class ErrorLog;

namespace QB {

// Makes korvo the leader of its own process group (so that Git and the
// remote helper end with it), catches SIGHUP, SIGTERM and SIGPIPE, and watches
// standard output from a thread of its own.  A request that a signal ends
// logs it, with its user and repository, through a copy of log.
void WatchClient(const ErrorLog &log);

// Ends the request now, korvo and everything it started, as the server's
// SIGTERM would, with why as the line that tells its end, unless a signal
// or the server closing its end was told first.  Returns only when korvo
// does not lead a process group of its own (no WatchClient); the caller
// then stops what it started itself.
void EndRequestNow(const std::string &why);

}  // namespace QB
