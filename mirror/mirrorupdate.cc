/*
 * Brings one cached repository up to date with its upstream and passes the result on to the depot.
 * MirrorUpdate fetches, pushes the refs without the excluded branches, lets HEAD follow the
 * upstream and then moves the LFS objects if the depot's options ask for them; the ref steps run
 * under the repository's sync lock. Git runs through RunMirrorGit, and when a step that writes to
 * a file fails, the end of that file is logged with secrets masked. Enter changes the directory of
 * the whole process, while the mirror log is addressed from the cache root, so it is written
 * outside those scopes.
 */
#include "mirror/mirrorupdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "cmd/qbcmd.h"
#include "cmd/qbrepolock.h"
#include "mirror/mirrorconfig.h"
#include "mirror/urlmask.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"
#include "v9client/repoinfo.h"

namespace QB {

const char kMirrorCredentialsFile[] = ".mirror.credentials";

namespace {

// Enters a directory for the life of the object; the way back never fails
// the caller.
class Enter {
public:
    // The initializer reads the old directory before the body leaves it. The working directory
    // belongs to the process, so relative paths used by other threads move with it.
    explicit Enter(const std::string &dir) : previous(GetCwd()) { ChangeDir(dir.c_str()); }
    ~Enter() {
        if (chdir(previous.c_str()) != 0)
            LogFailure("chdir(%s) failed, error=%d\n", previous.c_str(), errno);
    }
    // A copy would change the directory back a second time, at the end of its own life.
    Enter(const Enter &) = delete;
    Enter &operator=(const Enter &) = delete;

private:
    std::string previous;
};

// Directories below the working directory that the effective user owns get
// group write permission, so that the group's other programs can add LFS
// objects too.  Symbolic links are not followed.
bool gGroupWriteOk = true;
// An nftw callback gets no argument from its caller, so a failed chmod is reported through the
// global. Returning 0 keeps the walk going, and the remaining directories still get their
// permission.
int GroupWriteEntry(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type != FTW_D || st->st_uid != geteuid()) return 0;
    // The mask keeps the set-id and sticky bits: a directory of mode 02755 becomes 02775.
    if ((st->st_mode & S_IWGRP) == 0 && chmod(path, (st->st_mode & 07777) | S_IWGRP) != 0)
        gGroupWriteOk = false;
    return 0;
}

bool MakeOwnDirsGroupWritable() {
    // The flag outlives a call, and the walk runs both before and after the LFS fetch, so a
    // failure of the first must not count against the second.
    gGroupWriteOk = true;
    // The walk starts at ".", so the caller must already be inside the repository. It holds at
    // most 32 directories open at a time.
    if (nftw(".", GroupWriteEntry, 32, FTW_PHYS) != 0) return false;
    return gGroupWriteOk;
}

// The text of the equivalent shell command, for the log lines that name it.
std::string GroupWriteCommand() {
    return std::string("find . -type d -user ") + EffectiveUserName() +
           " -exec chmod g+w  {} \\;";
}

// The group write step before or after the LFS fetch, its failure logged.
bool GroupWritableAround(const char *when) {
    if (MakeOwnDirsGroupWritable()) return true;
    LogFailure("Failed attempting to add group write perms to lfs subdirs %s lfs-fetch\n", when);
    LogFailure("system(%s) failed.\n", GroupWriteCommand().c_str());
    return false;
}

// Removes the files in hooks/ (Git LFS installs its own hooks there; a
// mirror takes no pushes and needs none).
bool RemoveHookFiles() {
    DIR *dir = opendir("hooks");
    if (!dir) return false;
    bool ok = true;
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = JoinPath("hooks", name);
        struct stat st;
        // With lstat a symbolic link is judged, and then removed, as the link itself. A
        // subdirectory is left alone and makes the result false, but the other files still go.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            ok = false;
            continue;
        }
        if (unlink(path.c_str()) != 0) ok = false;
    }
    closedir(dir);
    return ok;
}

// Reads fd to its end, keeping only the last kGitOutputTail bytes.
void ReadTail(int fd, std::string *tail) {
    std::string kept;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop like the end of the output; what was read until then is kept.
        if (n <= 0) break;
        kept.append(buffer, static_cast<size_t>(n));
        // Trimming waits until the text has passed twice the limit, so that the remaining bytes
        // are not moved at every read; the erase after the loop brings it down to the limit.
        if (kept.size() > 2 * kGitOutputTail) kept.erase(0, kept.size() - kGitOutputTail);
    }
    if (kept.size() > kGitOutputTail) kept.erase(0, kept.size() - kGitOutputTail);
    if (tail) *tail = kept;
}

void LogFailedLine(const std::string &line) {
    LogFailure("system(%s) failed.\n", line.c_str());
}

// The upstream's credentials that Git may be handed (the cache repository's
// credential file, in the working directory): masked wherever Git or the
// upstream echoes them.  A user name without a password is a token.
std::vector<std::string> StoredSecrets() {
    std::vector<std::string> secrets;
    // The name is relative, so this works only inside the repository. With no credential file
    // there is nothing to mask and the list is empty.
    const int fd = open(kMirrorCredentialsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return secrets;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Bounds the memory used: reading stops once more than 65536 bytes are held.
        if (n <= 0 || text.size() > 65536) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    std::string user, password;
    for (const std::string &line : Split(text, "\n")) {
        // Nine is the length of both "username=" and "password=". The values were decoded before
        // they were stored, so they are compared with Git's output in decoded form.
        if (line.compare(0, 9, "username=") == 0) user = line.substr(9);
        if (line.compare(0, 9, "password=") == 0) password = line.substr(9);
    }
    if (!password.empty()) secrets.push_back(password);
    if (password.empty() && !user.empty()) secrets.push_back(user);
    return secrets;
}

// A failed step: its command line, then why in Git's words, from the file
// that keeps the step's output.
void LogFailedStep(const std::string &line, const std::string &logFile) {
    LogFailedLine(line);
    // Both the output file and the credential file are opened relative to the repository, so a
    // failed step must be logged before its Enter ends.
    for (const std::string &said : GitLogTail(logFile, StoredSecrets()))
        LogFailure("git: %s\n", said.c_str());
}

std::string Lower(std::string text) {
    // tolower is defined only for unsigned char values and EOF, hence the parameter type: a plain
    // char may be negative.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The LFS steps of an update, in the cache root; false when a fetch step
// failed or an object did not reach the depot.
bool MirrorLfs(Cmd &cmd, const std::string &repo, const std::string &shownUpstream) {
    writeMirrorLog(repo, "daemon: starting git lfs fetch from " + shownUpstream);
    {
        // The scope ends before the next writeMirrorLog, which finds the log through a path
        // relative to the cache root.
        Enter inRepo(repo);
        std::string line;
        // The fetch below truncates the same lfs_fetch_log, so a failure here has to be quoted
        // before the fetch starts.
        if (RunMirrorGit({{"lfs", "install", "--force", "--local"},
                          GitOutput::ToFile, "lfs_fetch_log", false},
                         &line) != 0) {
            LogFailedStep(line, "lfs_fetch_log");
            LogFailure("mirror daemon: Cannot 'git lfs fetch' from %s\n", shownUpstream.c_str());
            LogFailure(
                "mirror daemon: Ensure 'git-lfs' version >= 1.1.0 is in the 'git' exec path.\n");
            return false;
        }
        if (!GroupWritableAround("before")) return false;
        std::string fetchLine;
        const int fetched = RunMirrorGit(
            {{"lfs", "fetch", "--all", "upstream"}, GitOutput::ToFile, "lfs_fetch_log", true},
            &fetchLine);
        // Runs before the result of the fetch is looked at, so that a failed fetch leaves no hooks
        // behind either.
        if (!RemoveHookFiles()) {
            LogFailure("Failed attempting to remove all hooks after lfs-fetch\n");
            LogFailedLine("rm hooks/* >> lfs_fetch_log 2>&1");
            return false;
        }
        if (fetched != 0) {
            LogFailedStep(fetchLine, "lfs_fetch_log");
            return false;
        }
        if (!GroupWritableAround("after")) return false;
    }
    writeMirrorLog(repo, "daemon: starting v9 graph lfs-push " + repo);
    // A repository without this directory has no LFS objects to push, which counts as success.
    const std::string lfsDir = JoinPath(repo, "lfs/objects");
    if (!IsDir(lfsDir.c_str())) {
        writeMirrorLog(repo, "daemon: mirrored no Lfs objects");
        return true;
    }
    int pushed = 0;
    {
        Enter inObjects(lfsDir);
        try {
            // The result is the number of objects pushed, or negative on failure; an exception is
            // turned into -1, so both kinds of failure end in the same log line below.
            pushed = LfsPushFromGitLfsDir(".", cmd.GetV9Config());
        } catch (const QbRuntimeException &e) {
            LogFailure("mirror daemon: %s\n", MaskUrlCredentials(e.what()).c_str());
            pushed = -1;
        }
    }
    if (pushed < 0) {
        // The depot lacks objects that its commits name: not a success.
        writeMirrorLog(repo, "daemon: error mirroring some Lfs objects");
        return false;
    }
    if (pushed == 0)
        writeMirrorLog(repo, "daemon: mirrored no Lfs objects");
    else
        writeMirrorLog(repo, "daemon: mirrored " + std::to_string(pushed) + " Lfs objects");
    return true;
}

}  // namespace

std::vector<std::string> GitLogLines(const std::string &text,
                                     const std::vector<std::string> &secrets) {
    // Control bytes go first, in the secrets too: what is left to find is
    // what the line shows.
    auto tame = [](std::string line) {
        // Tabs stay. An escape sequence such as ESC "[31m" becomes "?[31m", so a logged line
        // cannot drive the terminal that shows it.
        for (char &c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
        return line;
    };
    std::vector<std::string> lines;
    for (const std::string &piece : Split(text, "\r\n")) {
        std::string line = MaskUrlCredentials(tame(piece));
        for (const std::string &given : secrets) {
            const std::string secret = tame(given);
            // An empty secret would be found at every position, and the replacing would not end.
            if (secret.empty()) continue;
            // The search goes on behind the six stars just written. With the secret "abc", "x abc
            // y" becomes "x ****** y"; a secret that is itself "*" does not match its own mask
            // again.
            for (std::string::size_type at = line.find(secret); at != std::string::npos;
                 at = line.find(secret, at + 6))
                line.replace(at, secret.size(), "******");
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        lines.push_back(line);
        // Drops the oldest line, so that the last kGitLogTailLines lines with visible text remain.
        if (lines.size() > kGitLogTailLines) lines.erase(lines.begin());
    }
    return lines;
}

std::vector<std::string> GitLogTail(const std::string &file,
                                    const std::vector<std::string> &secrets) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::vector<std::string>();
    // Only the end is read, however much the upstream made Git write.
    struct stat st;
    off_t start = 0;
    // A longer file is read from exactly kGitLogTailBytes before its end, a shorter one from its
    // beginning.
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kGitLogTailBytes))
        start = st.st_size - static_cast<off_t>(kGitLogTailBytes);
    std::string text;
    char buffer[4096];
    // The size test also ends the loop when the file grows during the read.
    for (off_t at = start; text.size() < kGitLogTailBytes;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    close(fd);
    // A line cut by the start of the read is no line of Git's.
    if (start > 0) {
        // The cut may fall inside a credential, whose remaining part would no longer match its
        // mask. Without any line end in the text everything is dropped.
        const std::string::size_type end = text.find_first_of("\r\n");
        text.erase(0, end == std::string::npos ? text.size() : end);
    }
    return GitLogLines(text, secrets);
}

int RunMirrorGit(const MirrorGitRun &run, std::string *line) {
    StrVec words = {GetGitPath()};
    // With GIT_PROTOCOL_FROM_USER=0 Git allows only the transports whose policy is "always". Local
    // paths have the policy "user" by default and would be refused, so an upstream on the local
    // disk needs this setting. Both belong together and apply only to commands that contact the
    // upstream.
    if (run.fromUpstream) {
        words.push_back("-c");
        words.push_back("protocol.file.allow=always");
    }
    words.insert(words.end(), run.args.begin(), run.args.end());
    // Set before anything can fail, so that the caller has a masked line to log for every result.
    if (line) *line = MaskUrlCredentials(ShellLine(words));

    RunArgv argv;
    for (const std::string &word : words) argv.AddArg(word.c_str());
    StrVec environment = GitEnvironment();
    if (run.fromUpstream) environment.push_back("GIT_PROTOCOL_FROM_USER=0");
    RunCommand child;
    child.SetEnvironment(environment);
    // Text still buffered here would otherwise appear after the output of a child that shares
    // these streams.
    fflush(stdout);
    fflush(stderr);
    Error e;
    if (run.output == GitOutput::Inherit) {
        int none[2] = {-1, -1};
        child.RunChild(argv, RCF_INHERIT, none, &e);
    } else if (run.output == GitOutput::Capture) {
        int pipeFds[2];
        // The missing buffer is tested first, so no pipe is opened that would have to be closed
        // again.
        if (!run.captured || pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull < 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return -1;
        }
        int fds[2] = {pipeFds[1], devNull};
        child.RunChild(argv, RCF_CALLER_FDS, fds, &e);
        // As long as this process holds a write end, the read below never sees the end of the
        // output.
        close(pipeFds[1]);
        close(devNull);
        // Read to the end, so that the child never waits on a full pipe;
        // only the start is kept.
        const size_t kKept = 64 * 1024;
        run.captured->clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Takes only what still fits: with 65000 of the 65536 bytes used, a read of 4096 adds
            // 536. Later reads are thrown away.
            if (run.captured->size() < kKept)
                run.captured->append(buffer,
                                     std::min(static_cast<size_t>(n), kKept - run.captured->size()));
        }
        close(pipeFds[0]);
    } else if (run.output == GitOutput::Tail) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        // Both streams share one pipe, so messages and errors keep the order in which Git wrote
        // them.
        int fds[2] = {pipeFds[1], pipeFds[1]};
        child.RunChild(argv, RCF_CALLER_FDS, fds, &e);
        close(pipeFds[1]);
        ReadTail(pipeFds[0], run.captured);
        close(pipeFds[0]);
    } else {
        // ToFile empties the file first, so that it holds the output of this run alone; AppendFile
        // keeps what is there. O_NOFOLLOW makes the open fail if the name is a symbolic link.
        int fd;
        if (run.output == GitOutput::Discard)
            fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        else
            fd = open(run.logFile.c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                          (run.output == GitOutput::AppendFile ? O_APPEND : O_TRUNC),
                      0600);
        if (fd < 0) return -1;
        int fds[2] = {fd, fd};
        child.RunChild(argv, RCF_CALLER_FDS, fds, &e);
        close(fd);
    }
    // The child is waited for even when e is set, but the error then decides the result. A caller
    // thus gets 0 only for a command that was run and succeeded.
    const int status = child.WaitChild();
    if (e.Test()) return -1;
    return status;
}

StrVec MirrorPushArgs(const std::string &url) {
    // The refspec forces every ref across, and --prune deletes those in the depot that the cache
    // does not have; this is how a branch moved away by hideUnwantedRefs disappears there. The
    // "--" keeps the URL from being read as an option.
    return {"push", "--force", "--prune", "--", url, "+refs/*:refs/*"};
}

std::string HeadFromLsRemote(const std::string &output) {
    // The line sought is "ref: refs/heads/main<tab>HEAD". Prefix and suffix have five characters
    // each, so of its 25 characters the middle 15 are the ref, and the result is "main". Other
    // lines, such as the one with the commit's hash, are skipped.
    static const std::string kPrefix = "ref: ";
    static const std::string kSuffix = "\tHEAD";
    static const std::string kHeads = "refs/heads/";
    std::string branch;
    bool seen = false;
    std::string::size_type start = 0;
    while (start < output.size()) {
        std::string::size_type end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        // The length test keeps prefix and suffix from overlapping, so that the length computed
        // for the ref below cannot wrap around.
        if (line.size() < kPrefix.size() + kSuffix.size() ||
            line.compare(line.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        // Two answers for one HEAD: believe neither.
        if (seen) return std::string();
        seen = true;
        const std::string ref =
            line.substr(kPrefix.size(), line.size() - kPrefix.size() - kSuffix.size());
        // A HEAD outside refs/heads, or one whose name Git would not accept, gives the empty
        // string, just like no answer.
        if (ref.compare(0, kHeads.size(), kHeads) == 0 && ref.size() > kHeads.size() &&
            GitRefNameFault(ref).empty())
            branch = ref.substr(kHeads.size());
    }
    return branch;
}

bool FollowUpstreamHead(Cmd &cmd, const std::string &repo) {
    QB_TRACE_FUNCTION();
    std::string branch;
    {
        Enter inRepo(repo);
        std::string output, line;
        if (RunMirrorGit({{"ls-remote", "--symref", "upstream", "HEAD"}, GitOutput::Capture, "",
                          true, &output},
                         &line) != 0) {
            LogFailedLine(line);
            return false;
        }
        branch = HeadFromLsRemote(output);
        if (branch.empty()) {
            LogAt(3, "mirror: the upstream of %s names no branch as its HEAD\n", repo.c_str());
            return false;
        }
        const std::string ref = "refs/heads/" + branch;
        std::string current;
        // The status is not needed: for a detached HEAD the command prints nothing, the comparison
        // fails and HEAD is set. Git ends the name with a newline, hence the one in the
        // comparison.
        RunMirrorGit({{"symbolic-ref", "-q", "HEAD"}, GitOutput::Capture, "", false, &current});
        if (current != ref + "\n") {
            if (RunMirrorGit({{"symbolic-ref", "HEAD", ref}, GitOutput::Discard, "", false},
                             &line) != 0) {
                LogFailedLine(line);
                return false;
            }
            LogAt(3, "mirror: HEAD of %s follows the upstream's to %s\n", repo.c_str(),
                  ref.c_str());
        }
    }
    // An administrator's choice in the depot stays.
    try {
        RepoInfo info(cmd.GetV9Config());
        if (!info.GetInfo()) return false;
        if (info.GetDefaultBranch().empty() && !info.SetDefaultBranch(branch)) return false;
    } catch (const QbRuntimeException &e) {
        LogFailure("mirror: DefaultBranch of %s: %s\n", repo.c_str(), e.what());
        return false;
    }
    return true;
}

const char *EffectiveUserName() {
    // Keeps the text alive after the return. The pointer is good until the same thread calls this
    // again.
    static thread_local std::string name;
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    // ERANGE means that the entry did not fit, so the buffer doubles, from 16384 to 32768 and on.
    // A user id without an entry gives an empty name.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    name = found ? found->pw_name : "";
    return name.c_str();
}

bool GroupIdOf(const std::string &name, unsigned *gid) {
    std::vector<char> buffer(16384);
    struct group entry;
    struct group *found = nullptr;
    while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // An unknown group and a failed lookup both end here, with *gid untouched.
    if (!found) return false;
    *gid = found->gr_gid;
    return true;
}

bool OptionsWantLfs(const std::string &options) {
    // Both are substring tests. "nolfs" contains "lfs" as well, so the second test is what turns
    // it off; with both words present, "nolfs" wins.
    return options.find("lfs") != std::string::npos && options.find("nolfs") == std::string::npos;
}

UpstreamUrl SplitUpstreamUrl(const std::string &url) {
    UpstreamUrl parts;
    // Set first, so that the early returns also leave a URL in it; only the error tells whether it
    // may be used.
    parts.plainUrl = url;
    // Git would take such a URL for an option.
    if (!url.empty() && url[0] == '-') {
        parts.error = "Error: an upstream URL must not begin with \"-\": " + UrlForDisplay(url);
        return parts;
    }
    // The explicit length is needed for the third character: a NUL would otherwise end the
    // literal. The message leaves the URL out.
    if (url.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        parts.error = "Error: the upstream URL holds a line end.";
        return parts;
    }
    const std::string::size_type sep = url.find("://");
    const std::string scheme = sep == std::string::npos ? "" : Lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        if (RemoveUrlCredentials(url) != url)
            parts.error = "Error: credentials in an upstream URL are supported for http and "
                          "https URLs only: " +
                          RemoveUrlCredentials(url);
        return parts;
    }
    std::string::size_type begin, end;
    if (!FindUrlUserInfo(url, sep, &begin, &end)) {
        parts.credentialUrl = scheme + "://" + url.substr(sep + 3, url.find('/', sep + 3) - sep - 3);
        return parts;
    }
    const std::string userInfo = url.substr(begin, end - begin);
    parts.plainUrl = url.substr(0, begin) + url.substr(end + 1);
    const std::string::size_type hostEnd = parts.plainUrl.find('/', sep + 3);
    parts.credentialUrl = scheme + "://" + parts.plainUrl.substr(sep + 3, hostEnd - sep - 3);
    if (userInfo.empty()) return parts;
    // Split before decoding, so that a colon written as %3A stays part of the user name. In the
    // example the password becomes "p@w"; without a colon the whole text is the user name.
    const std::string::size_type colon = userInfo.find(':');
    try {
        parts.user = UrlDecode(userInfo.substr(0, colon));
        if (colon != std::string::npos) parts.password = UrlDecode(userInfo.substr(colon + 1));
    } catch (const QbRuntimeException &) {
        parts.error = "Error: the credentials of the upstream URL " + parts.plainUrl +
                      " are not valid percent-encoded text.";
        return parts;
    }
    parts.hasCredentials = true;
    return parts;
}

std::string PlainUpstreamUrl(const std::string &url) {
    const UpstreamUrl parts = SplitUpstreamUrl(url);
    return parts.error.empty() ? parts.plainUrl : UrlForDisplay(url);
}

bool IsHttpUpstreamUrl(const std::string &url) {
    const std::string::size_type sep = url.find("://");
    if (sep == std::string::npos) return false;
    const std::string scheme = Lower(url.substr(0, sep));
    return scheme == "http" || scheme == "https";
}

bool StoreUpstreamCredentials(const std::string &repoPath, const UpstreamUrl &upstream) {
    const std::string path = JoinPath(repoPath, kMirrorCredentialsFile);
    // O_EXCL makes an existing file an error, so the old one must be removed before credentials
    // are replaced.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LogFailure("cannot create %s, error=%d\n", path.c_str(), errno);
        return false;
    }
    const std::string text = "username=" + upstream.user + "\npassword=" + upstream.password + "\n";
    // The umask may have taken bits from the mode given to open; fchmod sets exactly 0600. A short
    // write counts as a failure.
    bool ok = fchmod(fd, 0600) == 0 && WriteString(fd, text) == static_cast<int>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok) {
        LogFailure("cannot write %s, error=%d\n", path.c_str(), errno);
        // A partial file would also make the next attempt fail at O_EXCL.
        unlink(path.c_str());
        return false;
    }
    // Only the path goes on command lines.  The empty value drops the helpers
    // of the account's own configuration, which would store the password
    // elsewhere; the helper answers only for the upstream's host.
    const std::string helper =
        "!f() { if test \"$1\" = get; then cat " + ShellQuote(path) + "; fi; }; f";
    const std::string gitDir = "--git-dir=" + repoPath;
    std::string line;
    // The order matters: an empty value clears the helpers Git has read so far, so it has to come
    // before the new helper, which it would otherwise clear too.
    for (const StrVec &args :
         {StrVec{gitDir, "config", "--add", "credential.helper", ""},
          StrVec{gitDir, "config", "--add", "credential." + upstream.credentialUrl + ".helper",
                 helper}}) {
        if (RunMirrorGit({args, GitOutput::Discard, "", false}, &line) != 0) {
            LogFailedLine(line);
            return false;
        }
    }
    return true;
}

bool hideUnwantedRefs(const std::string &repoPath, const std::string &excludedBranches,
                      int mode) {
    const StrVec names = Split(excludedBranches, ":");
    // False tells MirrorUpdate that nothing was hidden and nothing has to be put back.
    if (names.empty()) return false;
    const bool hiding = mode == 1;
    const std::string heads = JoinPath(repoPath, "refs/heads");
    const std::string save = JoinPath(repoPath, "refs.heads.save");
    if (hiding) {
        // Branches left here by an earlier run must not be restored as if this run had hidden
        // them.
        if (IsDir(save.c_str()) && !RemoveDir(save, true, true)) {
            gLog3 << "hideUnwantedRefs: FAILED RmDir " << save << std::endl;
            return false;
        }
        if (!MakeDirectory(save, 0777, false)) {
            gLog3 << "hideUnwantedRefs: FAILED MkDir " << save << std::endl;
            return false;
        }
    }
    for (const std::string &name : names) {
        // The names come from the depot's spec: one that is no branch name
        // ("..", a leading "/") would move a file outside refs/heads.
        const std::string fault = GitRefNameFault("refs/heads/" + name);
        if (!fault.empty()) {
            if (hiding)
                LogFailure("hideUnwantedRefs: ignoring excluded branch %s: %s\n",
                           LogSafeText(name).c_str(), fault.c_str());
            continue;
        }
        // Hiding and restoring are the same move with the ends exchanged. For "a/b", hiding moves
        // refs/heads/a/b to refs.heads.save/a/b, and refs.heads.save/a is made first.
        const std::string from = JoinPath(hiding ? heads : save, name);
        const std::string to = JoinPath(hiding ? save : heads, name);
        std::string made;
        // A name can also stand for a directory of refs: "feature" takes feature/x and feature/y
        // with it. A name that is neither directory nor file is skipped.
        if (IsDir(from.c_str()))
            made = to;
        else if (IsFile(from.c_str()))
            made = DirName(to);
        else
            continue;
        if (!MakeDirectory(made, 0777, true)) {
            gLog3 << "hideUnwantedRefs: FAILED MkDir " << to << std::endl;
            return false;
        }
        // A directory moves onto the empty one just made for it.
        if (made == to) rmdir(to.c_str());
        if (!MoveFile(from, to)) {
            gLog3 << "hideUnwantedRefs: MoveFile FAILED" << " " << from << std::endl;
            return false;
        }
    }
    // After restoring, the emptied directory goes.
    if (!hiding && IsDir(save.c_str())) RemoveDir(save, true, true);
    return true;
}

MirrorUpdateEnd::~MirrorUpdateEnd() {
    // An exception that leaves a destructor ends the process, and writeMirrorLog throws when the
    // log is missing or cannot be locked.
    try {
        writeMirrorLog(mRepo, mSucceeded ? std::string("daemon: request succeeded")
                                         : "daemon: request failed: pid=" +
                                               std::to_string(getpid()) +
                                               ". Check KOrvo log file for details.");
    } catch (...) {
        // A log that cannot be written ends no update, nor its unwinding.
    }
}

bool MirrorUpdate(Cmd &cmd, const std::string &repo, const std::string &upstreamUrl,
                  const std::string &pushUrl, const std::string &excludedBranches) {
    QB_TRACE_FUNCTION();
    // Declared first and so destroyed last: each return before Succeeded() logs a failure, after
    // the inner scopes have returned to the cache root, where the log's relative path is valid.
    MirrorUpdateEnd end(repo);
    const std::string shownUpstream = UrlForDisplay(upstreamUrl);
    // Absolute, since it is used below while the working directory is the repository itself.
    const std::string repoPath = JoinPath(GetCwd(), repo);

    // The fetch, the hiding of excluded branches and HEAD change the
    // cache's refs: not while a sync or another update of it runs.
    RepoFileLock refsLock;
    if (!refsLock.Take(JoinPath(repo, kRepoSyncLockName), true)) {
        LogFailure("mirror: failed to lock %s, error=%d\n", repo.c_str(), errno);
        return false;
    }
    // Done under the sync lock, since a sync or update still at work in this cache could own such
    // a lock file.
    RemoveStaleGitLocks(repo, kStaleGitLockAge);
    writeMirrorLog(repo, "daemon: starting fetch from " + shownUpstream);
    {
        Enter inRepo(repo);
        std::string line;
        if (RunMirrorGit({{"fetch", "--prune", "upstream"}, GitOutput::ToFile, "fetch_log", true},
                         &line) != 0) {
            LogFailedStep(line, "fetch_log");
            return false;
        }
    }
    writeMirrorLog(repo, "daemon: starting push to " + MaskUrlCredentials(pushUrl));
    {
        Enter inRepo(repo);
        const bool hidden = hideUnwantedRefs(repoPath, excludedBranches, 1);
        std::string line;
        const int pushed =
            RunMirrorGit({MirrorPushArgs(pushUrl), GitOutput::ToFile, "push_log", false},
                         &line);
        // Put back before the push's status is examined, so that a failed push does not leave the
        // branches hidden.
        if (hidden) hideUnwantedRefs(repoPath, excludedBranches, 0);
        if (pushed != 0) {
            LogFailedStep(line, "push_log");
            return false;
        }
    }
    // The push lets the cache's HEAD follow the depot's: a clone of the
    // mirror starts on the upstream's.  Not knowing it fails no update.
    FollowUpstreamHead(cmd, repo);
    // The refs are finished here, so the LFS transfer does not keep other syncs waiting.
    refsLock.Release();

    RepoInfo info(cmd.GetV9Config());
    bool known = false;
    try {
        known = info.GetInfo();
    } catch (const QbRuntimeException &e) {
        LogFailure("mirror daemon: %s\n", e.what());
    }
    // When the depot's options cannot be read, the LFS step is left out and the update still
    // counts as a success.
    if (known && OptionsWantLfs(info.GetOptions()) && !MirrorLfs(cmd, repo, shownUpstream))
        return false;
    end.Succeeded();
    return true;
}

}  // namespace QB
