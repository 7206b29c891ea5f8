// The repository cache members of Cmd: creating, syncing and repacking the
// cached bare repositories, and running Git on them.  Git always runs from
// an argument list (never through a shell) in the Git environment, with
// "--" before the names that come from the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "v9client/checkperm.h"
#include "v9client/checkrepoexists.h"
#include "v9client/clientlogin.h"
#include "v9client/createrepo.h"
#include "v9client/receivepack.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmd";

struct HookFile {
    const char *name;
    const char *body;
    const char *logLine;
};

const HookFile kHooks[] = {
    {"hooks/pre-receive", "#! /bin/sh\nkorvo --pre-receive\n", "installed pre-receive hook\n"},
    {"hooks/post-receive", "#! /bin/sh\nkorvo --post-receive\n", "installed post-receive hook\n"},
};

// The sync's Git leaves the cache's upkeep to repack-repo: its automatic
// maintenance after each fetch would add a process to every request.
// Given through the environment, so the command line stays as logged.
const StrVec kSyncEnvironment = {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=maintenance.auto",
                                 "GIT_CONFIG_VALUE_0=false", "GIT_CONFIG_KEY_1=gc.auto",
                                 "GIT_CONFIG_VALUE_1=0"};

// A Git run of the cache: standard output discarded, standard error
// korvo's own, no input; extra entries go to the Git environment.  Returns
// Git's exit status, -1 when it could not start; *line is the command as
// the logs show it.
int RunGitQuiet(const StrVec &args, std::string *line, const StrVec &extra = {}) {
    StrVec words = {GetGitPath()};
    words.insert(words.end(), args.begin(), args.end());
    *line = MaskUrlCredentials(ShellLine(words));

    RunArgv argv;
    for (const std::string &word : words) argv.AddArg(word.c_str());
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return -1;
    int fds[2] = {sink, STDERR_FILENO};
    fflush(stdout);
    fflush(stderr);
    RunCommand child;
    StrVec environment = GitEnvironment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    child.SetEnvironment(environment);
    Error e;
    child.RunChild(argv, RCF_CALLER_FDS, fds, &e);
    close(sink);
    const int status = child.WaitChild();
    if (e.Test()) return -1;
    return status;
}

// Creates or truncates the hook and makes it executable whatever the umask.
// False when it is not there whole.
bool WriteHook(const std::string &repo, const HookFile &hook) {
    const std::string path = JoinPath(repo, hook.name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    const std::string body = hook.body;
    bool ok = fd >= 0 && WriteString(fd, body) == static_cast<int>(body.size()) &&
              fchmod(fd, 0755) == 0;
    int failure = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        DebugLog::Printf("failed to install hook %s, error=%d\n", path.c_str(), failure);
        return false;
    }
    DebugLog::Printf("%s", hook.logLine);
    return true;
}

}  // namespace

void Cmd::ChdirToReposDir() {
    if (chdir(mConfig->reposDir.c_str()) == 0) return;
    DebugLog::Printf("chdir(%s): %s\n", mConfig->reposDir.c_str(), strerror(errno));
    throw QbGeneralException(GeneralTerminating, "Unable to change directory to repos directory: ",
                             kSource, __LINE__);
}

bool Cmd::RepoExistsInKorvo() {
    QB_TRACE_FUNCTION();
    return IsDir(mEnv->mRepoName.c_str());
}

bool Cmd::RepoExistsInV9d() {
    QB_TRACE_FUNCTION();
    CheckRepoExists check(GetV9Config());
    return check.Exists();
}

bool Cmd::CanCreateRepo() {
    QB_TRACE_FUNCTION();
    return RepoExistsInV9d() || mEnv->mCommand == "git-receive-pack";
}

int Cmd::InitRepo() {
    return InitRepo(mEnv->mRepoName);
}

int Cmd::InitRepo(const std::string &repo) {
    QB_TRACE_FUNCTION();
    const bool existed = IsDir(repo.c_str());
    std::string line;
    if (RunGitQuiet({"init", "-q", "--bare", "--", repo}, &line) != 0) {
        DebugLog::Printf("system(%s) failed\n", line.c_str());
        return 1;
    }
    DebugLog::Printf("system(%s) succeeded\n", line.c_str());

    const std::string gitDir = "--git-dir=" + repo;
    const std::string url = "v9qb://" + mConfig->v9Port + "/" + repo;
    if (RunGitQuiet({gitDir, "config", "remote.origin.url", url}, &line) != 0)
        DebugLog::Printf("config remote url failed\n");
    if (RunGitQuiet({gitDir, "config", "remote.origin.fetch", "+*:*"}, &line) != 0)
        DebugLog::Printf("config remote fetch failed\n");
    DebugLog::Printf("Configured remote for port %s\n", mConfig->v9Port.c_str());

    // Templates without a hooks folder still get the hooks.
    MakeDirectory(JoinPath(repo, "hooks"), 0755, false);
    for (const HookFile &hook : kHooks) {
        if (WriteHook(repo, hook)) continue;
        // Without its hooks the repository would take pushes that never
        // reach the depot: a new one goes again, and Git then tells the
        // client that there is no repository.
        if (!existed) RemoveDir(repo, true, true);
        return 1;
    }
    return 0;
}

void Cmd::LoginUser() {
    if (IsSshRequest()) return;
    ClientLogin login(GetV9Config(), mEnv->mPassword);
    login.Run();
}

bool Cmd::DeleteRepoSpec(const std::string &repo) {
    CreateRepo conversation(GetV9Config());
    if (conversation.DeleteRepo(repo)) return true;
    gLog1 << conversation.ErrorText() << std::endl;
    return false;
}

std::string Cmd::RunCmd(std::string program, const StrVec &args, bool capture, int *status) {
    QB_TRACE_FUNCTION();
    const std::string display = MaskUrlCredentials(program + " " + Join(args, " "));
    if (KorvoLevel() > 3) DebugLog::Printf("Launching %s\n", display.c_str());
    fflush(stdout);

    RunArgv argv;
    argv.AddCmd(program.c_str());
    for (const std::string &arg : args) argv.AddArg(arg.c_str());

    Error e;
    std::string output;
    bool exitedBadly = false;
    if (capture) {
        RunCommandIo child;
        child.SetEnvironment(GitEnvironment());
        StrBuf in, out;
        const int exitStatus = child.Run(argv, in, &out, &e);
        output.assign(out.Text(), out.Length());
        if (status) *status = exitStatus;
    } else {
        RunCommand child;
        child.SetEnvironment(GitEnvironment());
        int none[2] = {-1, -1};
        child.RunChild(argv, RCF_INHERIT, none, &e);
        const int status = child.WaitChild();
        exitedBadly = status != 0;
    }
    if (e.GetSeverity() >= E_WARN || exitedBadly) {
        DebugLog::Printf("RunCmd(%s) failed\n", display.c_str());
        throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".", kSource,
                                 __LINE__);
    }
    DebugLog::Printf("RunCmd(%s) succeeded\n", display.c_str());
    if (capture) DebugLog::Printf("stdout: \"%s\"\n", MaskUrlCredentials(output).c_str());
    return output;
}

int Cmd::RunGitService() {
    setenv("REPO_NAME", mEnv->mRepoName.c_str(), 1);
    setenv("REMOTE_USER", mEnv->mUser.c_str(), 1);
    if (IsSshRequest()) {
        // The repository argument names the cache directory that was
        // checked and synced, whatever suffix the client gave.
        StrVec args = {"--"};
        args.insert(args.end(), mEnv->mArgs.begin(), mEnv->mArgs.end());
        if (args.size() > 1) args.back() = mEnv->mRepoName;
        RunCmd(GitExecProgram(mEnv->mCommand), args, false);
        return 0;
    }
    setenv("GIT_PROJECT_ROOT", mConfig->reposDir.c_str(), 1);
    setenv("GIT_HTTP_EXPORT_ALL", "", 1);
    // From here on http-backend writes the reply.
    MarkHttpReplyBegun();
    RunCmd(GitExecProgram("git"), {"http-backend"}, false);
    return 0;
}

int Cmd::SyncRepo(bool requireServerRepo) {
    QB_TRACE_FUNCTION();
    const std::string path = JoinPath(GetCwd(), mEnv->mRepoName);
    DebugLog::Printf("SyncRepo(%s)\n", path.c_str());
    if (IsMirroredRepo() && RepoExistsInKorvo()) return 0;

    CheckPerm perm(GetV9Config());
    perm.CheckIsAdmin(mEnv->mCommand == "git-receive-pack");

    if (RepoExistsInKorvo()) {
        if (requireServerRepo && !RepoExistsInV9d())
            throw QbGeneralException(GeneralTerminating, "Repo not found.", kSource, __LINE__);
    } else {
        if (!CanCreateRepo()) return 0;
        if (InitRepo(mEnv->mRepoName) != 0) return 0;
    }

    std::string line;
    if (RunGitQuiet({"--git-dir=" + path, "remote", "update", "--prune"}, &line,
                    kSyncEnvironment) != 0) {
        DebugLog::Printf("system(%s) failed\n", line.c_str());
        return 1;
    }
    DebugLog::Printf("system(%s) succeeded\n", line.c_str());
    return 0;
}

int Cmd::SyncAndServe(bool requireServerRepo) {
    // Serving a cache that is behind the depot would be a wrong answer:
    // the client gets a reply that says so.
    if (SyncRepoLocked(requireServerRepo) != 0)
        throw QbHttpException(HttpServiceUnavailable,
                              "The repository could not be brought up to date from the depot.",
                              kSource, __LINE__);
    return RunGitService();
}

int Cmd::RepackRepo() {
    QB_TRACE_FUNCTION();
    const std::string path = JoinPath(GetCwd(), mEnv->mRepoName);
    DebugLog::Printf("RepackRepo(%s)\n", path.c_str());
    if (!RepoExistsInKorvo() || !RepoExistsInV9d())
        throw QbGeneralException(GeneralTerminating, "Repo not found.", kSource, __LINE__);

    std::string line;
    if (RunGitQuiet({"--git-dir=" + path, "repack", "-ad"}, &line) != 0) {
        DebugLog::Printf("system(%s) failed\n", line.c_str());
        return 1;
    }
    DebugLog::Printf("system(%s) succeeded\n", line.c_str());
    const std::string pack = FindPackFile(JoinPath(path, "objects/pack"));
    DebugLog::Printf("new packfile: %s\n", pack.c_str());

    ReceivePack receive(GetV9Config());
    receive.Send(pack, RefUpdateList(), 1);
    return 0;
}

}  // namespace QB
