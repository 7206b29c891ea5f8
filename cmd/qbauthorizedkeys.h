// The sshd authorized-keys lines of the SSH key commands: each binds one
// user's key to a forced command that runs korvo for that user.
//
//   command="export KORVO_CONFIG='C'; export GIT_EXEC_PATH='G'; export PATH='P'; exec korvo --user='NAME'",restrict,... KEY
//
// Every value is one single-quoted shell word and every " of the command is
// written \" for sshd's quoted option, so sshd and the shell hand korvo the
// name unchanged.  Only trusted settings and the name go into the command:
// korvo reads the client's own command from SSH_ORIGINAL_COMMAND.
#pragma once

#include <string>
#include <vector>

#include "v9client/syncsshkeys.h"

namespace QB {

class Config;

struct ForcedCommandSettings {
    std::string korvoConfig;  // KORVO_CONFIG of the running command
    std::string gitExecPath;
    std::string envPath;

    // From the configuration and this process's KORVO_CONFIG.  A value that
    // no authorized-keys line can hold throws QbGeneralException.
    static ForcedCommandSettings FromConfig(const Config &config);
};

// The options that follow the forced command.
extern const char kAuthorizedKeyOptions[];

// The forced command for user, before sshd's quoting.
std::string ForcedCommand(const ForcedCommandSettings &settings, const std::string &user);

// Why the pair can give no line: a user of no name, a name that no line can
// hold (line feed, carriage return, NUL), or a key text that is not one
// "type base64 [comment]" line.  Empty when the pair is usable.
std::string UnusableKeyReason(const std::string &key, const std::string &user);

// The line of one pair, without its line end; false, with the reason, when
// the pair gives none.
bool AuthorizedKeysLine(const ForcedCommandSettings &settings, const std::string &key,
                        const std::string &user, std::string *line, std::string *why);

// The lines of every usable pair, in list order; each pair left out is
// written to the debug log with its reason.  A key (type and data) that
// more than one user holds gives no line for any of them, with one log
// line naming the users.
std::vector<std::string> AuthorizedKeysLines(const ForcedCommandSettings &settings,
                                             const SshKeysList &keys);

}  // namespace QB
