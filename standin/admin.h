// The stand-in server's command line: "init DIR" and "admin DIR ...".
//
// Each admin subcommand is one transaction: it either changes the store
// whole or reports why not and changes nothing.  Secrets (passwords, keys)
// come from standard input, never from the arguments, so they stay out of
// process listings and shell histories.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace standin {

// Exit codes of the command line.
enum AdminStatus { ADMIN_OK = 0, ADMIN_FAILED = 1, ADMIN_USAGE = 2 };

// args: DIR.
int RunInit(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// args: DIR SUBJECT VERB ...; secrets are read from in.
int RunAdmin(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
             std::ostream &err);

// The fault switches the serve loop knows, with a check of their values.
bool IsKnownSwitch(const std::string &name);
bool CheckSwitchValue(const std::string &name, const std::string &value, std::string *why);

// The usage text of "admin".
const char *AdminUsage();

}  // namespace standin
