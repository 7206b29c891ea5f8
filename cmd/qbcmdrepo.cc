// The repository cache members of Cmd: creating, syncing and repacking the
// cached bare repositories, and running Git on them.  Git always runs from
// an argument list (never through a shell) in the Git environment, with
// "--" before the names that come from the request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "cmd/qbcmd.h"
#include "cmd/qbpushcommands.h"
#include "cmd/qbpushverdict.h"
#include "cmd/qbrepolock.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "remote-v9qb/interrupt.h"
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

// Git's standard error, line by line: traced as it comes, its last lines
// kept for the log of a run that fails.  A cache run's reaches nobody
// else; the Git service's over SSH is passed on to the client as well.
class GitErrors {
public:
    void Read(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            Add(buffer, static_cast<size_t>(n));
        }
        End();
    }
    // What Git wrote next, and the end of it.
    void Add(const char *data, size_t size) {
        pending.append(data, size);
        size_t end;
        while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
            if (end > 0) Line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // A line without an end is taken in pieces, never held whole.
        if (pending.size() > kMaxLine) {
            Line(pending);
            pending.clear();
        }
    }
    void End() {
        if (!pending.empty()) Line(pending);
        pending.clear();
    }
    bool NoSpace() const { return noSpace; }
    // The folder that a line of no room named ("" when none did).
    const std::string &FullFolder() const { return fullFolder; }
    // Git's last line ("" when it wrote none).
    std::string LastLine() const { return tail.empty() ? std::string() : tail.back(); }
    // Why the run failed, in Git's words, unless the trace has them already.
    void LogTail() const {
        if (KorvoLevel() > kTraceLevel) return;
        if (dropped > 0) LogFailure("git: (%zu earlier lines not kept)", dropped);
        for (const std::string &line : tail) LogFailure("git: %s", line.c_str());
    }

private:
    static const int kTraceLevel = 3;
    static const size_t kMaxLine = 8192;
    static const size_t kTailLines = 20;

    void Line(const std::string &text) {
        if (text.find("No space left on device") != std::string::npos) {
            noSpace = true;
            // The remote helper names the folder its pack did not fit in.
            const char kFits[] = " does not fit in ";
            const std::string::size_type at = text.find(kFits);
            if (at != std::string::npos && fullFolder.empty()) {
                std::string folder = text.substr(at + strlen(kFits));
                if (!folder.empty() && folder.back() == '.') folder.pop_back();
                fullFolder = folder;
            }
        }
        const std::string line = MaskUrlCredentials(text);
        LogAt(kTraceLevel, "git: %s\n", line.c_str());
        tail.push_back(line);
        if (tail.size() > kTailLines) {
            tail.pop_front();
            ++dropped;
        }
    }

    std::string pending;
    std::deque<std::string> tail;
    size_t dropped = 0;
    bool noSpace = false;
    std::string fullFolder;
};

// A Git run of the cache: standard output discarded, standard error into
// korvo's log, no input; extra entries go to the Git environment.  Returns
// Git's exit status, -1 when it could not start; *line is the command as the
// logs show it.
int RunGitQuiet(const StrVec &args, std::string *line, bool *noSpace = nullptr,
                const StrVec &extra = {}, std::string *fullFolder = nullptr) {
    StrVec words = {GetGitPath()};
    words.insert(words.end(), args.begin(), args.end());
    *line = MaskUrlCredentials(ShellLine(words));

    RunArgv argv;
    for (const std::string &word : words) argv.AddArg(word.c_str());
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return -1;
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(sink);
        return -1;
    }
    int fds[2] = {sink, errors[1]};
    fflush(stdout);
    fflush(stderr);
    RunCommand child;
    StrVec environment = GitEnvironment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    child.SetEnvironment(environment);
    Error e;
    child.RunChild(argv, RCF_CALLER_FDS, fds, &e);
    close(sink);
    close(errors[1]);
    GitErrors output;
    output.Read(errors[0]);
    close(errors[0]);
    if (noSpace) *noSpace = output.NoSpace();
    if (fullFolder) *fullFolder = output.FullFolder();
    const int status = child.WaitChild();
    if (e.Test() || status != 0) output.LogTail();
    if (e.Test()) return -1;
    return status;
}

// The command line of a run as the log shows it.
std::string RunDisplay(const std::string &program, const StrVec &args) {
    return MaskUrlCredentials(program + " " + Join(args, " "));
}

// The client's end of korvo's standard input is closed (sshd passes on
// the end of what the client sends).
bool ClientInputEnded() {
    pollfd in = {STDIN_FILENO, POLLIN | POLLRDHUP, 0};
    int n;
    while ((n = poll(&in, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    if (in.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
    if (!(in.revents & POLLIN)) return false;
    // Readable: the end of the stream, or bytes the client still sends.
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    char byte;
    ssize_t got;
    while ((got = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
    }
    fcntl(STDIN_FILENO, F_SETFL, flags);
    return got == 0;
}

// A Git program of the service that ended because its client gave up (a
// push the client aborts itself, as "git push --signed" does with a
// server without push certificates): Git's last words say that its input
// ended before the exchange did, or a write met a reader that had gone,
// and the client's input has ended indeed.  Nothing failed here; Git has
// told the client.  A client that leaves after Git told it of a failure
// of its own leaves Git's words of that failure last.
bool ClientGaveUp(int status, const std::string &lastWords) {
    const bool gitSaysSo =
        status == 128 + SIGPIPE ||
        lastWords.find("the remote end hung up unexpectedly") != std::string::npos;
    return gitSaysSo && ClientInputEnded();
}

// A Git program of the service over SSH, on korvo's own input and output;
// its standard error passes through korvo to the client as it comes,
// unchanged, so that korvo has Git's words of why it ended.  Returns its
// exit status, -1 when it did not start (e says why).
int RunRelayingErrors(const std::string &program, const StrVec &args, GitErrors *said, Error *e) {
    RunArgv argv;
    argv.AddCmd(program.c_str());
    for (const std::string &arg : args) argv.AddArg(arg.c_str());
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
        e->SysError("pipe", "");
        return -1;
    }
    RunCommand child;
    child.SetEnvironment(GitEnvironment());
    child.SetErrorFd(errors[1]);
    int none[2] = {-1, -1};
    child.RunChild(argv, RCF_INHERIT | RCF_OWN_STDERR, none, e);
    close(errors[1]);
    if (e->Test()) {
        close(errors[0]);
        return -1;
    }
    RelayErrorsToEnd(errors[0], child,
                     [said](const char *data, size_t size) { said->Add(data, size); });
    said->End();
    close(errors[0]);
    return child.WaitChild();
}

// Git's fetch and receive-pack write each ref they make as a file of its
// own, and nothing packs them (automatic upkeep counts objects): every
// later Git run that reads all refs, each request's sync among them, would
// open each file.  A sync that finds this many packs them.
const size_t kLooseRefsToPack = 100;
// Packing rewrites every ref, so it waits until the loose ones are a tenth
// of the packed ones besides: a repository of many refs that gains a few
// at a time pays for each ref a bounded share, not a whole pack per sync.
const size_t kPackedRefsPerLoose = 10;
// The bytes of a packed ref's line, "ID NAME\n", as a low guess.
const size_t kPackedRefLineBytes = 60;

size_t LooseRefsToPack(const std::string &path) {
    struct stat st;
    if (stat((path + "/packed-refs").c_str(), &st) != 0 || st.st_size <= 0) return kLooseRefsToPack;
    const size_t packed = static_cast<size_t>(st.st_size) / kPackedRefLineBytes;
    return std::max(kLooseRefsToPack, packed / kPackedRefsPerLoose);
}

// Packs the refs of the repository at path when many are loose; run under
// its lock, after a sync.  The sync stands whatever happens here.
void PackLooseRefs(const std::string &path) {
    const size_t limit = LooseRefsToPack(path);
    if (CountLooseRefs(path, limit) < limit) return;
    std::string line;
    if (RunGitQuiet({"--git-dir=" + path, "pack-refs", "--all"}, &line) != 0) {
        LogFailure("system(%s) failed; the sync stands, the refs stay unpacked", line.c_str());
        return;
    }
    LogStep("system(%s) succeeded\n", line.c_str());
}

const char kNoSpaceText[] = "Not enough disk space in repo cache. Contact Korvo administrator.";

QbHttpException NoSpaceInCache() {
    return QbHttpException(HttpServiceUnavailable, kNoSpaceText, kSource, __LINE__);
}

// A run that found no room in folder: the cache's answer when it is in the
// cache or unknown, else the answer names the temporary folder, and the log
// its path.
QbHttpException NoSpaceIn(const std::string &folder, const std::string &reposDir) {
    char *cache = realpath(reposDir.c_str(), nullptr);
    char *full = folder.empty() ? nullptr : realpath(folder.c_str(), nullptr);
    const std::string cacheDir = cache ? cache : "", fullDir = full ? full : folder;
    free(cache);
    free(full);
    if (folder.empty() || cacheDir.empty() || fullDir == cacheDir ||
        fullDir.compare(0, cacheDir.size() + 1, cacheDir + "/") == 0)
        return NoSpaceInCache();
    QbHttpException e(HttpServiceUnavailable,
                      "Not enough disk space in korvo's temporary folder (TMPDIR). Contact Korvo "
                      "administrator.",
                      kSource, __LINE__);
    e.SetLogMessage("Not enough disk space in korvo's temporary folder " + fullDir + " (TMPDIR).");
    return e;
}

// The hook is there as WriteHook leaves it.
bool HookInPlace(const std::string &repo, const HookFile &hook) {
    const int fd = open(JoinPath(repo, hook.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string body = hook.body;
    char text[64];
    struct stat st;
    int got = 0;
    const bool whole =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111 &&
        st.st_size == static_cast<off_t>(body.size()) && body.size() <= sizeof text &&
        ReadFull(fd, static_cast<int>(body.size()), text, &got) == static_cast<int>(body.size()) &&
        body.compare(0, body.size(), text, body.size()) == 0;
    close(fd);
    return whole;
}

// Creates or truncates the hook and makes it executable whatever the umask.
// False when it is not there whole.
bool WriteHook(const std::string &repo, const HookFile &hook, bool *noSpace) {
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
        LogFailure("failed to install hook %s: %s", path.c_str(), strerror(failure));
        if (failure == ENOSPC) *noSpace = true;
        return false;
    }
    LogStep("%s", hook.logLine);
    return true;
}

}  // namespace

bool RepoHooksInPlace(const std::string &repo) {
    for (const HookFile &hook : kHooks)
        if (!HookInPlace(repo, hook)) return false;
    return true;
}

void Cmd::ChdirToReposDir() {
    if (chdir(mConfig->reposDir.c_str()) == 0) return;
    const std::string why = strerror(errno);
    LogFailure("Unable to change directory to repos directory: %s: %s", mConfig->reposDir.c_str(),
               why.c_str());
    // The reason, not the folder: the path stays in the log.
    throw QbGeneralException(GeneralTerminating,
                             "Unable to change directory to repos directory: " + why + ".",
                             kSource, __LINE__);
}

bool Cmd::RepoExistsInKorvo() {
    QB_TRACE_FUNCTION();
    return CachedRepoExists(mEnv->mRepoName);
}

bool Cmd::RepoExistsInV9d() {
    QB_TRACE_FUNCTION();
    CheckRepoExists check(GetV9Config());
    return check.Exists();
}

bool Cmd::MayCreateMissingRepo() {
    QB_TRACE_FUNCTION();
    if (RepoExistsInV9d()) return false;
    try {
        CheckPerm perm(GetV9Config());
        perm.CheckRorWorCreatePermission(true);
        return true;
    } catch (const QbRuntimeException &) {
        return false;
    }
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
    // Made again: until its hooks are back it is not whole.
    if (existed)
        for (const HookFile &hook : kHooks) unlink(JoinPath(repo, hook.name).c_str());
    std::string line;
    bool noSpace = false;
    if (RunGitQuiet({"init", "-q", "--bare", "--", repo}, &line, &noSpace) != 0) {
        LogFailure("system(%s) failed", line.c_str());
        if (!existed) RemoveDir(repo, true, true);
        if (noSpace) throw NoSpaceInCache();
        return 1;
    }
    LogStep("system(%s) succeeded\n", line.c_str());

    const std::string gitDir = "--git-dir=" + repo;
    const std::string url = "v9qb://" + mConfig->v9Port + "/" + repo;
    // Without its origin the repository would fetch nothing from the depot,
    // and its hooks would push nowhere.
    const struct {
        const char *key;
        std::string value;
        const char *failure;
    } origin[] = {{"remote.origin.url", url, "config remote url failed"},
                  {"remote.origin.fetch", "+*:*", "config remote fetch failed"}};
    for (const auto &setting : origin) {
        if (RunGitQuiet({gitDir, "config", setting.key, setting.value}, &line, &noSpace) == 0)
            continue;
        LogFailure("%s", setting.failure);
        if (!existed) RemoveDir(repo, true, true);
        if (noSpace) throw NoSpaceInCache();
        return 1;
    }
    LogStep("Configured remote for port %s\n", mConfig->v9Port.c_str());

    // Templates without a hooks folder still get the hooks.
    MakeDirectory(JoinPath(repo, "hooks"), 0755, false);
    for (const HookFile &hook : kHooks) {
        if (WriteHook(repo, hook, &noSpace)) continue;
        // Without its hooks the repository would take pushes that never
        // reach the depot: a new one goes again, and Git then tells the
        // client that there is no repository.
        if (!existed) RemoveDir(repo, true, true);
        if (noSpace) throw NoSpaceInCache();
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
    const std::string display = RunDisplay(program, args);
    if (KorvoLevel() > 3) DebugLog::Printf("Launching %s\n", display.c_str());
    fflush(stdout);

    RunArgv argv;
    argv.AddCmd(program.c_str());
    for (const std::string &arg : args) argv.AddArg(arg.c_str());

    Error e;
    std::string output;
    int exitStatus = 0;
    if (capture) {
        RunCommandIo child;
        child.SetEnvironment(GitEnvironment());
        StrBuf in, out;
        child.RunChild(argv, RCF_PIPES, child.Fds(), &e);
        // A signal handler of the process stops it before it cleans up.
        StopOnInterrupt stop(e.Test() ? 0 : child.GetPid());
        exitStatus = child.RunIo(in, &out, &e);
        output.assign(out.Text(), out.Length());
    } else {
        RunCommand child;
        child.SetEnvironment(GitEnvironment());
        int none[2] = {-1, -1};
        child.RunChild(argv, RCF_INHERIT, none, &e);
        exitStatus = child.WaitChild();
    }
    if (status) *status = exitStatus;
    if (e.GetSeverity() >= E_WARN || (!capture && exitStatus != 0 && !status)) {
        LogFailure("RunCmd(%s) failed, exit status %d", display.c_str(), exitStatus);
        throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".", kSource,
                                 __LINE__);
    }
    // A run on korvo's own streams that its caller judges: the caller
    // logs how it ended.
    if (!capture && status) return output;
    // A captured run's status is its caller's to judge; the log says what
    // it was, and what the program said when it was not 0.
    if (exitStatus != 0) {
        LogFailure("RunCmd(%s) ended with exit status %d", display.c_str(), exitStatus);
        LogFailure("stdout: \"%s\"", MaskUrlCredentials(output).c_str());
        return output;
    }
    LogStep("RunCmd(%s) succeeded\n", display.c_str());
    if (capture) LogStep("stdout: \"%s\"\n", MaskUrlCredentials(output).c_str());
    return output;
}

int Cmd::RunGitService() {
    setenv("REPO_NAME", mEnv->mRepoName.c_str(), 1);
    setenv("REMOTE_USER", mEnv->mUser.c_str(), 1);
    // A push's ref updates run under the repository's lock from its
    // pre-receive hook on, which locks this file (qbrepolock.h).
    RepoLockHandOver lockHandOver;
    PushVerdictChannel verdict;
    const bool push = mEnv->mCommand == "git-receive-pack";
    if (push) {
        if (!lockHandOver.Open(JoinPath(mEnv->mRepoName, kRepoSyncLockName)))
            LogFailure("failed to open the lock of %s, error=%d", mEnv->mRepoName.c_str(), errno);
        if (!verdict.Open())
            LogFailure("failed to make the pipe of the push's verdict, error=%d", errno);
    }
    std::string program;
    StrVec args;
    // A push's commands are read as the client sends them (qbpushcommands.h).
    bool checkedPush = false, gzip = false;
    size_t commands = 0;
    int64_t bodyLength = -1;
    if (IsSshRequest()) {
        // The repository argument names the cache directory that was
        // checked and synced, whatever suffix the client gave.
        program = GitExecProgram(mEnv->mCommand);
        args = {"--"};
        args.insert(args.end(), mEnv->mArgs.begin(), mEnv->mArgs.end());
        if (args.size() > 1) args.back() = mEnv->mRepoName;
        checkedPush = push;
    } else {
        setenv("GIT_PROJECT_ROOT", mConfig->reposDir.c_str(), 1);
        setenv("GIT_HTTP_EXPORT_ALL", "", 1);
        // From here on http-backend writes the reply.
        MarkHttpReplyBegun();
        program = GitExecProgram("git");
        args = {"http-backend"};
        // The body of a push is its commands, then the pack; the ref
        // advertisement (a GET) has none.
        const char *method = getenv("REQUEST_METHOD");
        if (push && method && strcmp(method, "POST") == 0) {
            checkedPush = true;
            // The two names http-backend inflates.
            const char *coding = getenv("HTTP_CONTENT_ENCODING");
            gzip = coding && (strcmp(coding, "gzip") == 0 || strcmp(coding, "x-gzip") == 0);
            // The length as http-backend reads it; a chunked body has none.
            const char *length = getenv("CONTENT_LENGTH");
            uint64_t announced = 0;
            if (length && ParseContentLength(length, &announced) && announced <= INT64_MAX)
                bodyLength = static_cast<int64_t>(announced);
        }
    }
    int status = 0;
    const std::string display = RunDisplay(program, args);
    GitErrors said;
    if (checkedPush || IsSshRequest()) {
        if (KorvoLevel() > 3) DebugLog::Printf("Launching %s\n", display.c_str());
        fflush(stdout);
    }
    if (checkedPush) {
        // Over SSH Git's standard error passes through korvo, which keeps
        // its last words.
        ErrorRelay relay;
        if (IsSshRequest()) relay = [&said](const char *data, size_t size) { said.Add(data, size); };
        status = RunCheckedPush(program, args, gzip, display, relay, &commands, bodyLength);
        said.End();
        // It has said why it could not start.
        if (status < 0)
            throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".",
                                     kSource, __LINE__);
    } else if (IsSshRequest()) {
        Error e;
        status = RunRelayingErrors(program, args, &said, &e);
        if (e.Test()) {
            StrBuf why;
            e.Fmt(&why);
            LogFailure("RunCmd(%s) failed: %s", display.c_str(), why.Text());
            throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".",
                                     kSource, __LINE__);
        }
    } else {
        RunCmd(program, args, false, &status);
    }
    if (status != 0) {
        if (IsSshRequest() && ClientGaveUp(status, said.LastLine())) {
            LogAt(2, "RunCmd(%s) ended with exit status %d: its client had given up\n",
                  display.c_str(), status);
            return 0;
        }
        LogFailure("RunCmd(%s) failed, exit status %d", display.c_str(), status);
        said.LogTail();
        throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".", kSource,
                                 __LINE__);
    }
    // receive-pack ends with 0 also when its hook refused the push.
    switch (verdict.Read()) {
    case PushVerdictChannel::Refused:
        // The hook logged the refusal and why.
        LogAt(2, "RunCmd(%s) ended: its pre-receive hook refused the push\n", display.c_str());
        break;
    case PushVerdictChannel::NoHook:
        // receive-pack runs the hook for every push with an update left to
        // make: with commands and no hook it refused them all itself.
        if (commands > 0) {
            LogFailure("push refused: receive-pack refused its %zu command%s before its "
                       "pre-receive hook ran (a pack it could not unpack, hidden refs); its "
                       "report to the client says which",
                       commands, commands == 1 ? "" : "s");
            break;
        }
        LogStep("RunCmd(%s) succeeded\n", display.c_str());
        break;
    case PushVerdictChannel::Undecided:
        LogFailure("RunCmd(%s) ended, but its pre-receive hook ended without a verdict: the "
                   "push was refused",
                   display.c_str());
        break;
    default:
        LogStep("RunCmd(%s) succeeded\n", display.c_str());
        break;
    }
    return 0;
}

int Cmd::SyncRepo(bool requireServerRepo) {
    QB_TRACE_FUNCTION();
    const std::string path = JoinPath(GetCwd(), mEnv->mRepoName);
    LogStep("SyncRepo(%s)\n", path.c_str());
    // A mirror hides branches by moving their loose ref files: its refs
    // are never packed.
    const bool mirrored = IsMirroredRepo();
    if (mirrored && RepoExistsInKorvo()) return 0;

    CheckPerm perm(GetV9Config());
    perm.CheckIsAdmin(mEnv->mCommand == "git-receive-pack");
    // Nothing to sync from, nor to cache; a cached repository whose depot
    // is gone is not found below.
    mNoRepository.clear();
    if (!perm.NoRepository().empty() && !RepoExistsInKorvo()) {
        mNoRepository = perm.NoRepository();
        return 1;
    }

    const bool cached = RepoExistsInKorvo();
    if (cached && requireServerRepo && !RepoExistsInV9d())
        throw QbV9Exception(V9NotFound, "Repo not found.", kSource, __LINE__);
    // Whole once its making got to the end: its hooks and then its lock
    // file.  One that a request cut short left is made again where it is.
    const bool whole = cached && RepoHooksInPlace(mEnv->mRepoName) &&
                       IsFile(JoinPath(mEnv->mRepoName, kRepoSyncLockName).c_str());
    if (!whole) {
        // What is left of a repository is never served as it is.
        if (!CanCreateRepo() || InitRepo(mEnv->mRepoName) != 0) return RepoExistsInKorvo() ? 1 : 0;
    }

    std::string line, fullFolder;
    bool noSpace = false;
    // A push may make the repository: until then the depot has none, and
    // the helper takes that for an empty one instead of failing the sync.
    StrVec environment = kSyncEnvironment;
    if (mEnv->mCommand == "git-receive-pack") environment.push_back(std::string(kSyncForPush) + "=1");
    // The helper's failure lines name the user this sync is for.
    if (!mEnv->mUser.empty()) setenv("REMOTE_USER", mEnv->mUser.c_str(), 1);
    if (RunGitQuiet({"--git-dir=" + path, "remote", "update", "--prune"}, &line, &noSpace,
                    environment, &fullFolder) != 0) {
        LogFailure("system(%s) failed", line.c_str());
        if (noSpace) throw NoSpaceIn(fullFolder, mConfig->reposDir);
        return 1;
    }
    LogStep("system(%s) succeeded\n", line.c_str());
    if (!mirrored) PackLooseRefs(path);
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
    LogStep("RepackRepo(%s)\n", path.c_str());
    if (!RepoExistsInKorvo() || !RepoExistsInV9d())
        throw QbGeneralException(GeneralTerminating, "Repo not found.", kSource, __LINE__);

    std::string line;
    if (RunGitQuiet({"--git-dir=" + path, "repack", "-ad"}, &line) != 0) {
        LogFailure("system(%s) failed", line.c_str());
        return 1;
    }
    LogStep("system(%s) succeeded\n", line.c_str());
    const std::string pack = FindPackFile(JoinPath(path, "objects/pack"));
    LogStep("new packfile: %s\n", pack.c_str());

    ReceivePack receive(GetV9Config());
    receive.Send(pack, RefUpdateList(), 1);
    return 0;
}

}  // namespace QB
