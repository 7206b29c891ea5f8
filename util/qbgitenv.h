// The environment of every Git program the service starts.  Git (and the
// hooks and remote helper it runs in turn) sees only what the service means
// to hand on, never whatever the web server or sshd happened to export.
#pragma once

#include <string>
#include <vector>

#include "util/qbutils.h"

namespace QB {

// Whether a variable of the service's environment reaches its Git children.
bool GitEnvironmentKeeps(const std::string &name);

// "NAME=value" entries: the kept variables of the current process
// environment, then LC_ALL=C and GIT_CONFIG_NOSYSTEM=1 (whatever they were).
// PATH is the search path given to SetGitSearchPath followed by the
// process's own.
std::vector<std::string> GitEnvironment();

// The configuration's korvo.envPath: where Git looks first for the programs
// it runs, git-remote-v9qb among them, whatever PATH the caller came with.
void SetGitSearchPath(const std::string &envPath);

// Set to "1" in the environment of the sync that comes before a push: the
// push may be the one that makes the repository, so the remote helper
// takes a repository the depot does not have for an empty one.
extern const char kSyncForPush[];

}  // namespace QB
