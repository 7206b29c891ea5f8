// Git for the stand-in's repositories.  Every Git command is a child
// process through the project's runner: the program found on PATH, an
// argument list and never a shell, and a fixed environment (no system
// configuration, a private HOME under the server root, LC_ALL=C, no
// prompts), so nothing of the server's own environment or of a user's
// Git configuration changes what Git does.  Callers put "--" before any
// positional argument that came from a request, where the command allows
// it.  Output streams through a callback in bounded pieces, or is kept
// when it is small (a limit guards that).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace standin {

struct GitCall {
    std::vector<std::string> args;  // after "git"
    std::string gitDir;             // GIT_DIR, when not empty
    std::vector<std::string> env;   // more NAME=value entries
    std::string input;              // standard input
    // Standard output in pieces; false stops the command.  Without it the
    // output is kept in GitResult::out, up to kMaxKeptOutput bytes.
    std::function<bool(const char *data, size_t n)> output;
};

struct GitResult {
    int status = -1;  // the exit status; 128 + N for signal N
    std::string out;  // standard output, when kept
    std::string err;  // the start of standard error
};

class Git {
public:
    static const size_t kMaxKeptOutput = 64u * 1024 * 1024;

    // root: the server root; Git's HOME is DIR/git-home.
    explicit Git(const std::string &root);

    // True when Git ran and ended with status 0.  Otherwise false with why
    // ("git COMMAND: ..." and the start of Git's standard error); r holds
    // what came back either way.
    bool Run(const GitCall &call, GitResult *r, std::string *why);

    // The environment every Git child gets, before GitCall::env.
    std::vector<std::string> Environment() const;

private:
    std::string root;
    std::string home;
};

}  // namespace standin
