// The parsed form of the one request a korvo process serves: how it arrived
// (command line, sshd forced command, Git hook, or CGI), who asks, what is
// asked, and a private snapshot of the environment variables the service reads.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "util/qbutils.h"

namespace QB {

class QbRuntimeException;

// What one request parser produces before ApplyRequestFields copies it into
// the Env.  repo is as parsed, without ".git" added.
struct RequestFields {
    std::string user;
    std::string password;
    std::string command;
    std::string repo;
    std::string lfsOid;
    std::string lfsRefSpec;
    std::string lfsLockId;
    std::string lfsDeleteLockId;
    bool lfsLocksVerify = false;
    std::string lfsDepotFile;
    std::string lfsExtra;
    // A lock listing's query that cannot be taken: why.  The command
    // refuses it (400) once its user has logged in.
    std::string lfsQueryFault;
    StrVec args;
    // The usage was asked for (-h or --help alone, or no arguments at all),
    // not printed in place of a request that was misused.
    bool usageAsked = false;

    RequestFields() = default;
    RequestFields(RequestFields &&) = default;
    RequestFields &operator=(RequestFields &&) = default;
};

class Env {
public:
    // Reads the process environment and parses the request from the
    // arguments; throws QbSshException or QbHttpException on a bad request.
    static Env Parse(int argc, char **argv);
    // An empty request with the environment captured; Parse fills it.
    explicit Env(int isCommandLine);

    Env(const Env &) = default;
    Env(Env &&) = default;
    virtual ~Env() = default;

    // Value of a captured variable; *found tells unset from set-but-empty.
    std::string Lookup(const std::string &name, bool *found = nullptr) const;
    virtual std::ostream &Dump(std::ostream &os) const;
    void ApplyRequestFields(RequestFields &fields);
    bool ParseMirrorHooks(int argc, char **argv);
    // Answers -V and -h, and prints the usage in place of a misused
    // request; false when the request is none of these.
    bool HandleVersionOrUsage() const;
    // The exit status of what HandleVersionOrUsage answered: 0 for the
    // version and an asked-for usage, 2 for a misuse.
    int VersionOrUsageStatus() const;

    int mIsCommandLine;
    StrVec mArgs;
    std::map<std::string, std::string> mEnvVars;
    std::string mUser;
    std::string mPassword;
    std::string mCommand;
    std::string mRepoName;
    std::string mLfsOid;
    std::string mLfsLockId;
    std::string mLfsDeleteLockId;
    std::string mLfsRefSpec;
    std::string mLfsDepotFile;
    std::string mLfsExtra;
    std::string mLfsQueryFault;
    bool mDryRun;
    bool mLfsLocksVerify;
    bool mUsageAsked;

private:
    void ParseSshCommand(const std::string &user, const std::string &command);
};

// Whether this process answers a CGI request: REQUEST_METHOD is set and
// the arguments are not a Git hook's.  Git runs the cached repositories'
// hooks with the environment of a push over HTTP, REQUEST_METHOD included,
// but their output goes to the pushing client as plain text, never as a
// CGI reply.
bool IsCgiProcess(int argc, char **argv);

// git-lfs asks over SSH for "git-lfs-transfer REPO OPERATION" first and,
// when that is refused, falls back to git-lfs-authenticate: e, the refusal
// of that probe, is nobody's failure.
bool IsLfsTransferProbe(const QbRuntimeException &e);

// The user of an SSH login that asked for no command (a shell): sshd ran
// the key's forced command "korvo --user=NAME" without SSH_ORIGINAL_COMMAND.
// Empty for every other request.
std::string SshShellUser(int argc, char **argv);

// The variables Env captures, in the order they are read.
const StrVec &CapturedVariableNames();

RequestFields ParseCommandLineOptions(int argc, char **argv);

// Returns when name is an acceptable repository (or "@" command), else throws
// QbHttpException (http) or QbSshException.  Command-line names carry "//".
void ValidateRepoName(const std::string &name, bool http);
// The same check, answered instead of thrown.
bool IsValidRepoName(const std::string &name, bool http);

std::string WithGitSuffix(const std::string &name);
std::string StripLeadingSlashes(std::string &name);

// Splits an SSH command into words: blanks separate, single and double quotes
// group, a backslash escapes; nothing is expanded.  Throws QbSshException on
// unbalanced quotes or control characters.
StrVec SplitSshWords(const std::string &command);

}  // namespace QB

// The CGI parsers and the HTTP reply writers.
#include "korvo/qbhttp.h"
