// Runs one Git command without a shell and returns what it printed.
#pragma once

#include <string>

#include "util/qbutils.h"

namespace QB {

// Runs the Git program (QB::GetGitPath) with args, feeding it input while its
// output is read, and returns the non-empty lines of its standard output and
// standard error together.  A failing Git command still returns its output;
// its exit status (128 + signal number when it was killed) goes to *status
// when given.  Throws QbGeneralException when Git cannot be run at all.
StrVec CallGit(const StrVec &args, const std::string &input, int *status = nullptr);

// The same for a command whose standard output is data (a pack): written to
// outFd as it comes, in bounded blocks, while the lines of its standard
// error are returned.  When a write to outFd fails, Git is stopped and
// *writeError gets the write's errno (0 otherwise).
StrVec CallGitToFile(const StrVec &args, const std::string &input, int outFd, int *status,
                     int *writeError);

}  // namespace QB
