// Who may administer mirrors over HTTP: the logged-in request user with
// "admin" on the depot that holds the mirror.  On the command line the
// operator is the service's own account and is not asked about.
#pragma once

#include <string>

namespace QB {

class Cmd;

// The request user holds "admin" on the depot of repo ("depot/repo",
// "//depot/repo" or with ".git"), asked as the service account.
bool MirrorDepotAdmin(Cmd &cmd, const std::string &repo);

// Over HTTP, throws QbHttpException HttpForbidden unless MirrorDepotAdmin;
// on the command line returns at once.
void RequireMirrorDepotAdmin(Cmd &cmd, const std::string &repo);

// The mirror commands (add, daemon, fetch, list, remove, setremote) read
// and change the cache, which is the service account's: root's Git refuses
// the account's repositories, and what root writes there shuts the account
// out.  True, after telling standard error and the log, for such a command
// run by root on the command line: it is refused before it starts.
bool RefuseRootMirrorCommand(const std::string &command, bool commandLine);

// The words of a mirror command as an administrator types it:
// "korvo --mirrorhooks fetch" for "mirrorhooks-fetch".
std::string MirrorCommandWords(const std::string &command);

// The line in korvo's log of a mirror command that failed:
// "korvo --mirrorhooks VERB failed: MESSAGE", on one line (the lines of
// message joined by "; "); the request the line names is the repository's.
void LogMirrorFailure(const std::string &command, const std::string &message);

// A mirror command that failed on the command line: message on standard
// error and LogMirrorFailure's line.  1, the command's exit status.
int MirrorCommandFailed(const std::string &command, const std::string &message);

}  // namespace QB
