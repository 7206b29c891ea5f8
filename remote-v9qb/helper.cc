/*
 * Runs one helper process from its arguments to its exit status. HelperMain sets up the debug
 * output and turns exceptions into a status; runmain answers -V and -h itself and leaves the rest
 * to Serve, which fills the process-wide values, builds the two ref maps and enters
 * RunRequestLoop. The loop takes one request line at a time and passes the input stream on to
 * fetch and push, whose batches go on over further lines. Answers pass through LoggedCout, which
 * can copy them to the log. Serve has to set the globals before the loop starts, because fetch and
 * push work on them.
 */
#include "remote-v9qb/helper.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "remote-v9qb/fetch.h"
#include "remote-v9qb/interrupt.h"
#include "remote-v9qb/options.h"
#include "remote-v9qb/push.h"
#include "remote-v9qb/refsmap.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/tunable.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

// Holds until Serve replaces it with the base name of argv[0]; -h is answered before that and so
// prints this default.
const char *gProgramName = "git-remote-v9qb";
std::string gGitDir = ".";
std::string gRemoteName;
std::string gRemoteUrl;

// Keeps the pointer and reads through it at each getter call, so the configuration has to outlive
// this object.
V9Config::V9Config(const QB::Config *config, const std::string &user, const std::string &repo)
    : config(config), user(user), repo(repo)
{
}

std::string V9Config::GetV9Port() { return config->v9Port; }
std::string V9Config::GetUser() { return user; }
std::string V9Config::GetV9TicketsFile() { return config->v9TicketsFile; }
std::string V9Config::GetV9TrustFile() { return config->v9TrustFile; }
std::string V9Config::GetV9User() { return config->v9User; }
std::string V9Config::GetRepoName() { return repo; }
std::string V9Config::GetServerId() { return config->serverId; }

namespace QB {

// An answer may come in pieces, so the log copy waits in logBuffer for its newline: after "push\n"
// and "fet" only "push" is logged. The stream itself gets each piece at once.
LoggedCout &LoggedCout::operator<<(const std::string &text)
{
    if (KorvoLevel() > 2) {
        logBuffer << text;
        LogCompleteLines();
    }
    out << text;
    return *this;
}

LoggedCout &LoggedCout::operator<<(const char *text)
{
    // A null pointer counts as empty text; building a std::string from it would be undefined.
    return *this << std::string(text ? text : "");
}

// The manipulator is applied to both streams: std::endl puts the newline into logBuffer that
// completes the line for the log, then ends and flushes the real answer.
LoggedCout &LoggedCout::operator<<(std::ostream &(*manip)(std::ostream &))
{
    if (KorvoLevel() > 2) {
        logBuffer << manip;
        LogCompleteLines();
    }
    out << manip;
    return *this;
}

void LoggedCout::LogCompleteLines()
{
    const std::string text = logBuffer.str();
    std::string::size_type start = 0, nl;
    bool wrote = false;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        DebugLog::Printf(">>> %s\n", text.substr(start, nl - start).c_str());
        start = nl + 1;
        wrote = true;
    }
    // Without a complete line the buffer stays as it is and goes on growing.
    if (wrote) {
        logBuffer.str(text.substr(start));
        // str() puts the write position back to the start. Without this seek a kept "fet" followed
        // by "ch" would become "cht" instead of "fetch".
        logBuffer.seekp(0, std::ios::end);
    }
}

// A last line without a newline still counts as read; it sets the end-of-file state, which
// RunRequestLoop checks after serving the request. A "\r" stays in the line.
bool ReadRequestLine(std::istream &in, std::string &line)
{
    return static_cast<bool>(std::getline(in, line));
}

std::string ReportCaughtException(const std::string &kind, const std::string &what)
{
    std::string text = std::string(gProgramName) + " caught " + kind + " exception";
    if (!what.empty())
        text += ": " + what;
    // The text goes in as an argument, so a percent sign in an exception's message is not taken
    // for a format.
    QB::LogFailure("%s\n", text.c_str());
    return text;
}

}  // namespace QB

using QB::LoggedCout;

namespace {

// A text shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

void TraceRequest(const std::string &line)
{
    if (QB::KorvoLevel() > 2)
        DebugLog::Printf("v9qb main: <<< %s\n", line.c_str());
}

}  // namespace

// The result points into path and is not a copy, so path must live as long as the result is used.
const char *ProgramBaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool IsGitDirectory(const std::string &dir)
{
    struct stat st;
    // lstat, so that a HEAD which is a symbolic link counts even while its target does not exist.
    return !dir.empty() && lstat(QB::JoinPath(dir, "HEAD").c_str(), &st) == 0 &&
           QB::IsDir(QB::JoinPath(dir, "objects").c_str()) &&
           QB::IsDir(QB::JoinPath(dir, "refs").c_str());
}

std::string GitDirFromEnv(const char *value)
{
    if (!value)
        return ".";
    const std::string dir = value;
    // Git names the repository it runs the helper for, whatever its name
    // (a bare or mirror clone into "m4", a submodule's .git/modules/NAME):
    // the packs must land where Git reads them.
    if (dir == "." || QB::EndsWith(dir, ".git") || IsGitDirectory(dir))
        return dir;
    // The condition is the whole "empty or Git directory" test: "" gives ".git", "work/" gives
    // "work/.git" and "m4" gives "m4.git" where these are Git directories, and otherwise "work/"
    // and "m4" come back unchanged.
    return dir.empty() || IsGitDirectory(dir + ".git") ? dir + ".git" : dir;
}

std::string RemoteNameOf(const std::string &first, const std::string &url)
{
    // Besides the exact URL, anything with "://" or the "::" of Git's transport prefix is taken
    // for a URL, since it cannot name a refs/remotes folder.
    if (first == url || first.find("://") != std::string::npos || first.find("::") != std::string::npos)
        return std::string();
    return first;
}

std::string RequestUserOf(const QB::UrlParts &url)
{
    const char *remoteUser = getenv("REMOTE_USER");
    // A REMOTE_USER that is set but empty counts as unset, so the user of the URL is used.
    return remoteUser && *remoteUser ? remoteUser : url.user;
}

std::string LoggableCommandLine(int argc, const char *const *argv)
{
    QB::StrVec words;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i] ? argv[i] : "";
        std::string::size_type b, e;
        if (QB::FindUrlUserInfo(word, word.find("://"), &b, &e)) {
            std::string::size_type colon = word.find(':', b);
            // Only a colon inside the user part starts a password; in "ann@host:1666" the colon
            // lies behind e and the word stays as it is. "ann:pw@" becomes "ann:******@", with six
            // stars whatever the password's length.
            if (colon != std::string::npos && colon < e)
                word.replace(colon + 1, e - colon - 1, "******");
        }
        words.push_back(word);
    }
    return QB::Join(words, " ");
}

void PrintUsage(bool alsoLog)
{
    // Goes to standard error even for -h, as standard output is kept for the protocol.
    std::cerr << "usage:\n  " << gProgramName << " -h | -V\n"
              << "\n  " << gProgramName << " <origin> <url>\n"
              << "    url format is: v9qb://[user[:password]@][host:]port/<path>" << std::endl;
    if (alsoLog)
        DebugLog::Printf("usage:\n  %s -h | -V\n\n  %s <origin> <url>\n"
                         "    url format is: v9qb://[user[:password]@][host:]port/<path>\n",
                         gProgramName, gProgramName);
}

void DoCapabilities(LoggedCout &out)
{
    QB::FunctionTrace trace("void DoCapabilities(QB::LoggedCout&)");
    // "option": so that Git can hand over a push's lease and settings.
    out << "push\n" << "fetch\n" << "option\n" << std::endl;
}

// Returns 0 at the end of input, at an empty line or once the stream is no longer good, and 1 when
// the repository cache is low on space. An unknown request does not end the loop.
int RunRequestLoop(std::istream &in, LoggedCout &out, QB::Config &config, QB::RefsMap &serverRefs,
                   QB::RefsMap &localRefs, QB::DepotCalls &calls)
{
    std::string line;
    // Set by "option" lines for the push batch that follows them.
    PushOptions pushOptions;
    for (;;) {
        if (!QB::ReadRequestLine(in, line))
            return 0;
        TraceRequest(line);
        if (line.empty())
            return 0;
        if (line == "capabilities") {
            DoCapabilities(out);
        } else if (line == "list" || line == "list for-push") {
            DoList(out, config, serverRefs, line == "list for-push");
        } else if (StartsWith(line, "fetch ")) {
            // Checked before DoFetch, so that the helper stops before the rest of the batch is
            // read or a pack is asked for.
            if (config.RepoCacheSpaceLow())
                return 1;
            // The first line of the batch is already read and is handed over with the stream, from
            // which DoFetch takes the others.
            DoFetch(out, in, config, serverRefs, localRefs, line, calls);
        } else if (StartsWith(line, "push ")) {
            if (config.RepoCacheSpaceLow())
                return 1;
            DoPush(out, in, config, serverRefs, localRefs, line, calls, pushOptions);
            // Options hold for one push batch; without the reset, a lease given for this push
            // would also apply to the next.
            pushOptions = PushOptions();
        } else if (StartsWith(line, "option ")) {
            DoOption(out, line, &pushOptions);
        } else {
            // Git gets no answer to this, only the log does; the loop then waits for the next
            // line.
            QB::LogFailure("%s: unknown request \"%s\"\n", gProgramName, line.c_str());
        }
        // A batch may have read up to the end of the input, which ends the helper normally here.
        if (!in.good())
            return 0;
    }
}

namespace {

// Installs the helper's debug output for the thread and removes it again:
// every debug line goes to the system log, never to standard output.
class HelperDebugOutput {
public:
    HelperDebugOutput() : previous(V9DebugConfig::Current())
    {
        QB::DirectLog(log, "Tarsel-v9qb");
        V9DebugConfig::SetCurrent(&config);
        // Before the configuration is read too: the loader may log.
        config.log = &log;
    }
    ~HelperDebugOutput()
    {
        // Detached before the members go, so that the settings no longer point at a log about to
        // be destroyed; then the thread gets back the settings it had before.
        config.log = nullptr;
        V9DebugConfig::SetCurrent(previous);
    }
    // The thread's current settings point at config and config points at log, so a copy would
    // leave pointers into the other object.
    HelperDebugOutput(const HelperDebugOutput &) = delete;
    HelperDebugOutput &operator=(const HelperDebugOutput &) = delete;

private:
    V9DebugConfig config;
    ErrorLog log;
    V9DebugConfig *previous;
};

int Serve(int argc, const char **argv)
{
    // Comes first, so that the handlers are in place before a batch can make temporary files or
    // start children.
    QB::InstallInterruptCleanup();
    QB::Config config = QB::Config::Load(getenv("KORVO_CONFIG"));
    LoggedCout out;
    if (argc > 0 && argv[0]) {
        gProgramName = ProgramBaseName(argv[0]);
        QB::SetProgramName(argv[0]);
    }
    // The levels have to be set before the trace and the log lines below, which depend on them.
    QB::ApplyLevels(config.helperLogLevels);
    GlobalErrorLog.SetTag(gProgramName);

    QB::FunctionTrace trace("int runmain(int, const char**)");
    QB::LogStep("%s\n", LoggableCommandLine(argc, argv).c_str());
    if (argc != 3) {
        PrintUsage(true);
        return 1;
    }
    gGitDir = GitDirFromEnv(getenv("GIT_DIR"));
    QB::InitGitPath();
    QB::LogStep("git=\"%s\"\n", QB::GetGitPath().c_str());

    QB::UrlParts url;
    if (!QB::ParseUrl(url, argv[2])) {
        PrintUsage(true);
        return 1;
    }
    gRemoteUrl = argv[2];
    gRemoteName = RemoteNameOf(argv[1], argv[2]);
    QB::SetLoggedRequest(RequestUserOf(url), url.path);
    // Both maps are given the address of config; declared after it, they are destroyed before it,
    // also when an exception leaves the loop.
    OrvanRefsMap serverRefs(&config, url);
    LocalRefsMap localRefs(&config, url);
    return RunRequestLoop(std::cin, out, config, serverRefs, localRefs, QB::DefaultDepotCalls());
}

}  // namespace

int runmain(int argc, const char **argv)
{
    // These options count only as the sole argument; with any other count Serve decides, and it
    // accepts exactly two arguments.
    if (argc == 2 && argv[1]) {
        const std::string option = argv[1];
        if (option == "-V") {
            std::cout << QB::VersionString() << std::flush;
            return 0;
        }
        if (option == "-h") {
            PrintUsage(false);
            return 0;
        }
    }
    return Serve(argc, argv);
}

int HelperMain(int argc, const char **argv)
{
    // Standard output is Git's protocol stream, also when the helper runs
    // under a CGI request of the service: failures go to standard error.
    // The debug output outlives runmain, so that its exceptions are logged
    // too.
    HelperDebugOutput debugOutput;
    try {
        return runmain(argc, argv);
    } catch (const QB::HelperExit &e) {
        // Hands Git the answers already written before the failure text appears.
        std::cout.flush();
        // Under Apache standard error is its error log: one line each.
        const std::string text = e.what();
        if (!text.empty())
            std::cerr << text << (text.back() == '\n' ? "" : "\n") << std::flush;
        // The status chosen where the batch ended is kept; the other exceptions share the 2 below.
        return e.Status();
    } catch (const QB::QbLogicException &e) {
        std::cerr << QB::ReportCaughtException("logic", e.what()) << std::endl;
    } catch (const QB::QbRuntimeException &e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        QB::DescribeException(e, gProgramName);
    } catch (...) {
        std::cout.flush();
        std::cerr << QB::ReportCaughtException("unknown", std::string()) << std::endl;
    }
    return 2;
}
