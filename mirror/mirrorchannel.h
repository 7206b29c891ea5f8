// The request channel of a repository's mirror daemon: one POSIX named
// semaphore per repository, counting the webhook requests not yet taken,
// and the v9qb:// URL through which a mirror is pushed into the depot.
// Senders, the daemon and the remove command name the semaphore only
// through MirrorSemaphoreName, so the processes of one installation meet.
#pragma once

#include <string>

namespace QB {

// The semaphore name of a repository's cache directory below the cache
// root, without the leading "/" the system adds: 16 hex digits of the
// SHA-256 of root, "-", and the directory with every "/" turned into "-"
// (depot/repo.git gives <digits>-depot-repo.git).  Different directories
// always give different names: "-", "%" and control bytes of the directory
// are written as "%" and two hex digits, and a directory too long for the
// system becomes "%h" and its SHA-256.
std::string MirrorSemaphoreName(const std::string &root, const std::string &dir);
// The same below the working directory, the cache root of every caller.
std::string MirrorSemaphoreName(const std::string &dir);

// Adds one pending request, creating the semaphore (count 0, mode 0644) when
// it is missing.  A semaphore that cannot be opened or posted is thrown as
// QbGeneralException with the system's reason; mirror log errors are thrown.
void sendRequest(const std::string &dir);

// Takes one pending request, waiting until the next whole second at most.
// False when none came in time, the semaphore is missing or a wait fails.
// The mirror log gets "received request", or "no remaining requests" unless
// logNone is false (a daemon that said so already keeps its log short).
bool receiveRequest(const std::string &dir, bool logNone = true);

// A request is pending; nothing is taken and nothing is logged.
bool HasPendingRequest(const std::string &dir);

// Discards every pending request; a missing semaphore is not an error.
void clearRequests(const std::string &dir);

// Removes the semaphore's name; errors are ignored.  The next sendRequest
// starts a fresh count.
void RemoveMirrorSemaphore(const std::string &dir);

// "v9qb://" user "@" port "/" repository; the "@" stands also for an empty
// user.
std::string BuildV9qbUrl(const std::string &user, const std::string &port,
                         const std::string &repo);

}  // namespace QB
