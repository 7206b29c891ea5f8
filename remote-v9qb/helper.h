// git-remote-v9qb: the process-wide values, the answer writer, the
// connection settings of its server conversations and the request loop.
//
// Git starts the helper with the remote's name and URL, writes requests of
// the remote-helper protocol to its standard input and reads the answers
// from its standard output, so nothing but answers may ever reach that
// stream: every failure goes to standard error, every trace to the log.
#pragma once

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/qbconfig.h"
#include "util/qbutils.h"
#include "v9client/v9config.h"

// Name used in messages: the invocation path after its last "/".
extern const char *gProgramName;
// The repository's Git directory as fetch and push use it.
extern std::string gGitDir;
// The helper's two arguments: the remote's name (empty when Git gave the
// URL in its place) and the URL.
extern std::string gRemoteName;
extern std::string gRemoteUrl;

// The settings of one server conversation: the configuration's server,
// service account, tickets and trust files; the request user and the
// repository as the command needs them (list and fetch "//path", push the
// path alone).
class V9Config : public QB::V9Config {
public:
    V9Config(const QB::Config *config, const std::string &user, const std::string &repo);

    std::string GetV9Port() override;
    std::string GetUser() override;
    std::string GetV9TicketsFile() override;
    std::string GetV9TrustFile() override;
    std::string GetV9User() override;
    std::string GetRepoName() override;
    std::string GetServerId() override;

private:
    const QB::Config *config;  // not owned
    std::string user;
    std::string repo;
};

namespace QB {

class RefsMap;
class DepotCalls;

// Writes every answer to the protocol stream and, above debug level 2,
// mirrors it line by line into the log as ">>> line".
class LoggedCout {
public:
    explicit LoggedCout(std::ostream &out = std::cout) : out(out) {}
    LoggedCout(const LoggedCout &) = delete;
    LoggedCout &operator=(const LoggedCout &) = delete;

    LoggedCout &operator<<(const std::string &text);
    LoggedCout &operator<<(const char *text);
    // std::endl ends an answer line and flushes the stream.
    LoggedCout &operator<<(std::ostream &(*manip)(std::ostream &));

    // Moves the complete lines of the log buffer into the log.
    void LogCompleteLines();
    void Flush() { out.flush(); }
    // False once a write failed: Git no longer reads the answers.
    bool Good() const { return out.good(); }

private:
    std::ostringstream logBuffer;
    std::ostream &out;
};

// Ends the helper with status: thrown where a batch cannot go on, caught in
// main after everything the batch made is gone (its temporary directory,
// its lock).  message, when not empty, is written to standard error as it
// stands; nothing more reaches standard output.
class HelperExit : public std::runtime_error {
public:
    HelperExit(int status, const std::string &message)
        : std::runtime_error(message), status(status) {}
    int Status() const { return status; }

private:
    int status;
};

// Reads one request line ("\n" removed, nothing else); false at the end.
bool ReadRequestLine(std::istream &in, std::string &line);

// "<program> caught <kind> exception[: <what>]", also written to the log.
std::string ReportCaughtException(const std::string &kind, const std::string &what);

}  // namespace QB

// The position just behind the last "/" of path (path itself without one).
const char *ProgramBaseName(const char *path);
// dir holds what Git looks for in a Git directory: HEAD, objects, refs.
bool IsGitDirectory(const std::string &dir);
// The Git directory for a GIT_DIR value (null: unset): "." when unset; the
// value itself when it is ".", ends in ".git" or is a Git directory; else
// the value with ".git" appended when that is a Git directory (or the
// value is empty), the value as given otherwise.
std::string GitDirFromEnv(const char *value);
// The remote's name from the helper's first argument: empty when Git gave
// a URL there (a fetch or push straight from a URL).
std::string RemoteNameOf(const std::string &first, const std::string &url);
// Whom the helper acts for: REMOTE_USER (the pusher the service names),
// else the user of the URL.
std::string RequestUserOf(const QB::UrlParts &url);
// The command line for the log, the URL's password as "******".
std::string LoggableCommandLine(int argc, const char *const *argv);
void PrintUsage(bool alsoLog);

void DoCapabilities(QB::LoggedCout &out);

// Serves requests from in until its end or an empty line; the status the
// process ends with.  calls is the server side of fetch and push.
int RunRequestLoop(std::istream &in, QB::LoggedCout &out, QB::Config &config,
                   QB::RefsMap &serverRefs, QB::RefsMap &localRefs, QB::DepotCalls &calls);

int runmain(int argc, const char **argv);
// main: runmain with every exception turned into its exit status.
int HelperMain(int argc, const char **argv);
