// One mirror update: fetch the upstream into the cached repository, publish
// every ref but the excluded branches into the depot, and carry Git LFS
// objects along.  Also what the mirror commands share about running Git on
// a mirror and about upstream credentials, which never reach a command
// line, a log or the stored settings.
#pragma once

#include <string>
#include <vector>

#include "util/qbutils.h"

namespace QB {

class Cmd;

// Fetches, pushes to pushUrl (normally the v9qb:// URL of BuildV9qbUrl) and,
// when the depot repository's Options ask for LFS, fetches and submits the
// LFS objects.  Run in the repository cache directory; repo is relative to
// it.  upstreamUrl serves the log lines only.  True when the fetch, the push
// and, where the depot asks for LFS, the LFS fetch and the hand-over of every
// object succeeded.
bool MirrorUpdate(Cmd &cmd, const std::string &repo, const std::string &upstreamUrl,
                  const std::string &pushUrl, const std::string &excludedBranches);

// The end line that every update leaves in its repository's .mirror.log:
// "daemon: request succeeded" once Succeeded() was called, otherwise,
// however the update ends (a failure, an exception), "daemon: request
// failed: pid=N. Check KOrvo log file for details.".
class MirrorUpdateEnd {
public:
    explicit MirrorUpdateEnd(const std::string &repo) : mRepo(repo) {}
    MirrorUpdateEnd(const MirrorUpdateEnd &) = delete;
    MirrorUpdateEnd &operator=(const MirrorUpdateEnd &) = delete;
    ~MirrorUpdateEnd();
    void Succeeded() { mSucceeded = true; }

private:
    std::string mRepo;
    bool mSucceeded = false;
};

// mode 1 moves the excluded branches (names separated by ":", each a branch
// or a directory of branches below refs/heads) into repoPath/refs.heads.save;
// mode 0 moves them back.  False when there are no names or a step failed.
bool hideUnwantedRefs(const std::string &repoPath, const std::string &excludedBranches, int mode);

// The login name of the effective user id, or "" when it has none.
const char *EffectiveUserName();

// The id of the group named name; false when there is no such group.
bool GroupIdOf(const std::string &name, unsigned *gid);

// Server options that ask for LFS: "lfs" without "nolfs".
bool OptionsWantLfs(const std::string &options);

// An upstream URL taken apart: the URL Git and the settings get, and the
// credentials that go to the cache repository's credential file only.
struct UpstreamUrl {
    std::string plainUrl;       // without user information for http(s)
    bool hasCredentials = false;
    std::string user;           // percent-decoded
    std::string password;       // percent-decoded; may be empty
    std::string credentialUrl;  // scheme://host[:port], what the helper answers for
    std::string error;          // set when the URL cannot be taken
};

// An http(s) URL loses its user information, which becomes the credentials.
// Other URLs come back as they are, except that one whose credential mask
// would change it (a password in an ssh:// URL) is refused, as is a URL that
// starts with "-" or holds a line end.
UpstreamUrl SplitUpstreamUrl(const std::string &url);

// The URL as the stored settings and comparisons hold it: SplitUpstreamUrl's
// plain URL, or the URL masked when it cannot be taken apart.
std::string PlainUpstreamUrl(const std::string &url);

// An http or https URL (scheme in any case): what an upstream given over
// HTTP must be.  A local path, file:// or ssh would let a depot's admin copy
// whatever the service account itself can read.
bool IsHttpUpstreamUrl(const std::string &url);

// Writes repoPath/.mirror.credentials (0600, never replacing a file) and points
// Git's credential lookup for the upstream's host at it, in the cache
// repository's own config.  repoPath must be absolute.  False when a step
// failed.
bool StoreUpstreamCredentials(const std::string &repoPath, const UpstreamUrl &upstream);

extern const char kMirrorCredentialsFile[];  // ".mirror.credentials"

// How Git output of a mirror step is handled.
enum class GitOutput {
    Inherit,   // the caller's streams (an administrator's terminal)
    Discard,   // /dev/null (an HTTP reply must stay clean)
    ToFile,    // truncates the file named by logFile
    AppendFile,
    Capture,   // standard output into *captured (at most 64 KiB kept), errors discarded
    Tail,      // both streams' last kGitOutputTail bytes into *captured, for a reply
};

const size_t kGitOutputTail = 8192;

struct MirrorGitRun {
    StrVec args;                 // after the Git program
    GitOutput output = GitOutput::Discard;
    std::string logFile;         // for ToFile and AppendFile, relative to the working directory
    bool fromUpstream = false;   // talks to the upstream: protocol policy applies
    std::string *captured = nullptr;  // for Capture and Tail
};

// The branch that "git ls-remote --symref <remote> HEAD" names as the
// remote's HEAD ("ref: refs/heads/<branch>" TAB "HEAD"), or "" when its
// output names none, more than one, or one that is no valid branch name.
std::string HeadFromLsRemote(const std::string &output);

// Points the cached repository's HEAD at the branch the upstream's HEAD
// names, and the depot's DefaultBranch too when it has none.  Run in the
// repository cache directory; repo is relative to it.  False when the
// upstream's HEAD could not be learnt or a step failed (logged).
bool FollowUpstreamHead(Cmd &cmd, const std::string &repo);

// The arguments after "git" that publish every ref of the cache repository
// at url and delete there what the cache no longer has.  Not "--mirror":
// that would also delete the HEAD the depot lists, which it refuses.
StrVec MirrorPushArgs(const std::string &url);

// Git's output as lines for korvo's log, the last kGitLogTailLines of
// them: control bytes (but tabs) written as "?", then the user information
// of URLs and each of the secrets (when not empty) as "******"; blank
// lines left out.
std::vector<std::string> GitLogLines(const std::string &text,
                                     const std::vector<std::string> &secrets = {});
// GitLogLines of the file where a mirror step keeps Git's output, read from
// its last kGitLogTailBytes (a line that the read cuts is left out).  Empty
// when the file cannot be read.
std::vector<std::string> GitLogTail(const std::string &file,
                                    const std::vector<std::string> &secrets = {});
const size_t kGitLogTailLines = 20;
const size_t kGitLogTailBytes = 8192;

// Runs Git in the working directory without a shell, standard input from
// /dev/null, in the Git environment.  Commands that reach the upstream get
// GIT_PROTOCOL_FROM_USER=0 and protocol.file.allow=always: only the usual
// transports, and local paths.  Returns Git's exit status (-1 when it could
// not start); *line (when given) is the command for the logs.
int RunMirrorGit(const MirrorGitRun &run, std::string *line = nullptr);

}  // namespace QB
