/*
 * Gives the service its debug log lines, its failure lines and the words that say whose request
 * they belong to. A LogStream collects each insertion in a buffer, which HandOver passes to
 * DebugLog::Printf and empties at once; LogAt and LogStep format a whole text first. LogFailure
 * puts the words of LoggedRequest before its text and offers each line to Echo as well, which
 * stays silent until EchoFailures has run. The request names and the echo settings are state of
 * the whole process, so they count only for failures logged after they were set.
 */
#include "util/qblog.h"

#include <pthread.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "support/debug.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/strbuf.h"

namespace QB {

LogStream gLog1(1);
LogStream gLog2(2);
LogStream gLog3(3);
LogStream gLog4(4);
LogStream gLog5(5);

LogStream::LogStream(int level) : buffer(std::ios::out), level(level) {}

LogStream &LogStream::operator<<(std::ostream &(*manip)(std::ostream &))
{
    if (!Enabled())
        return *this;
    // std::endl puts a newline into the buffer, which goes to the log like any other piece;
    // std::flush adds no text, so HandOver then finds nothing to print.
    buffer << manip;
    HandOver();
    return *this;
}

LogStream &LogStream::InsertText(const char *text)
{
    if (!Enabled())
        return *this;
    // Inserting a null char pointer into a standard stream is undefined behavior, so a visible
    // text takes its place.
    buffer << (text ? text : "(null)");
    HandOver();
    return *this;
}

void LogStream::Write(const char *text)
{
    if (!Enabled())
        return;
    buffer << (text ? text : "(null)");
    Flush();
}

void LogStream::Flush()
{
    HandOver();
}

void LogStream::HandOver()
{
    // Only the text and the error state are reset below. Format flags such as std::hex stay set
    // for later insertions.
    std::string text = buffer.str();
    if (!text.empty())
        DebugLog::Printf("%s", text.c_str());
    buffer.str(std::string());
    // A failed insertion must not silence the stream for the rest of the run.
    buffer.clear();
}

void LogStreamText(int level, std::stringstream &text)
{
    if (level < KorvoLevel()) {
        std::string content = text.str();
        if (!content.empty())
            DebugLog::Printf("%s", content.c_str());
    }
    // Also done when the level is off: a caller that reuses the stream would otherwise log the old
    // text along with the new.
    text.str(std::string());
    text.clear();
}

void LogFunctionEnter(const char *signature)
{
    if (KorvoLevel() > 3)
        DebugLog::Printf("%s enter\n", signature);
}

void LogFunctionExit(const char *signature)
{
    if (KorvoLevel() > 3)
        DebugLog::Printf("%s exit\n", signature);
}

namespace {

// An empty name counts as not known. A gLoggedName that is set hides the other two in
// LoggedRequest.
std::string gLoggedUser;
std::string gLoggedRepo;
std::string gLoggedName;

// EchoFailures: where failure lines go besides the log, and why.
bool gEcho = false;
std::string gEchoTag;
std::string gEchoReason;

void Echo(const std::string &line)
{
    if (!gEcho)
        return;
    if (!gEchoReason.empty()) {
        fprintf(stderr, "%s: %s: failure lines go to standard error\n", gEchoTag.c_str(),
                gEchoReason.c_str());
        // The empty reason marks the explanation as given, so later failure lines come without it
        // until EchoFailures sets one again.
        gEchoReason.clear();
    }
    const std::string text = gEchoTag + ": " + line + "\n";
    StrBuf escaped;
    AppendLogLines(text.data(), static_cast<int>(text.size()), "", &escaped);
    fputs(escaped.Text(), stderr);
    fflush(stderr);
}

// Formats into a small buffer first and allocates only for a longer text. A formatting error gives
// an empty string.
std::string Format(const char *format, va_list args)
{
    va_list copy;
    // vsnprintf uses up the list it is given; the second pass below needs args untouched.
    va_copy(copy, args);
    char small[256];
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // n leaves out the terminating NUL: 255 characters fit the 256 bytes, 256 do not. For n = 300
    // the second pass writes into 301 bytes, and the resize drops the NUL.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

} // namespace

void LogAt(int level, const char *format, ...)
{
    if (level >= KorvoLevel())
        return;
    va_list args;
    va_start(args, format);
    DebugLog::Printf("%s", Format(format, args).c_str());
    va_end(args);
}

void LogStep(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // No line end is added here, unlike in LogFailure: the format has to bring its own.
    DebugLog::Printf("%s", Format(format, args).c_str());
    va_end(args);
}

namespace {

// A request's end by a signal is logged by another thread while this one
// waits in the handler: it reads the request whole.  The signals that end
// a request wait while one of its names changes.
class RequestEndsHeld {
public:
    RequestEndsHeld()
    {
        sigset_t ends;
        sigemptyset(&ends);
        for (int sig : {SIGHUP, SIGTERM, SIGPIPE, SIGINT})
            sigaddset(&ends, sig);
        pthread_sigmask(SIG_BLOCK, &ends, &saved);
    }
    // Puts back the mask found at the start instead of unblocking the four signals, so one that
    // was blocked before stays blocked. A signal that arrived meanwhile is delivered now.
    ~RequestEndsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    RequestEndsHeld(const RequestEndsHeld &) = delete;
    RequestEndsHeld &operator=(const RequestEndsHeld &) = delete;

private:
    sigset_t saved;
};

}  // namespace

void SetLoggedRequest(const std::string &user, const std::string &repo)
{
    RequestEndsHeld held;
    gLoggedUser = user;
    gLoggedRepo = repo;
    // A name left from before would hide the new user and repository in LoggedRequest.
    gLoggedName.clear();
}

void SetLoggedRequestName(const std::string &name)
{
    RequestEndsHeld held;
    gLoggedName = name;
}

std::string ClientAddress()
{
    if (const char *remote = getenv("REMOTE_ADDR"))
        return remote;
    if (const char *ssh = getenv("SSH_CLIENT")) {
        // SSH_CLIENT holds the client's address and two ports, separated by spaces; what stands
        // before the first space is the address. Without a space, npos makes substr take it all.
        const std::string text = ssh;
        return text.substr(0, text.find(' '));
    }
    return "the command line";
}

std::string LoggedRequest()
{
    if (!gLoggedName.empty())
        return gLoggedName;
    std::string text = "request";
    if (!gLoggedUser.empty())
        text += " of user '" + gLoggedUser + "'";
    if (!gLoggedRepo.empty())
        text += " for '" + gLoggedRepo + "'";
    return text + " from " + ClientAddress();
}

void LogFailure(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    // A text's own line ends make no empty line of the log.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // An administrator's command of no repository needs no introduction.
    if (gLoggedName.empty() && gLoggedUser.empty() && gLoggedRepo.empty() &&
        !getenv("REMOTE_ADDR") && !getenv("SSH_CLIENT")) {
        DebugLog::Printf("%s\n", text.c_str());
        Echo(text);
        return;
    }
    // Each line its own record, each naming the request: a text of several
    // lines (Git's report, a message from the server or from the client)
    // neither leaves lines nobody can place nor passes one off as another
    // request's.
    const std::string request = LoggedRequest();
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find('\n', start);
        // For the last line end is npos, which as a count means the rest of the text. An empty
        // text still gives one record, with the request's name and nothing after it.
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        DebugLog::Printf("%s: %s\n", request.c_str(), line.c_str());
        Echo(request + ": " + line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

std::string DirectLog(ErrorLog &log, const char *tag)
{
    log.Init();
    log.SetTarget(ErrorLog::TargetSyslog);
    log.SetTag(tag);
    const char *file = getenv("KORVO_LOG_FILE");
    Error failure;
    if (!file || !*file || log.SetLog(file, &failure))
        return std::string();
    StrBuf text;
    failure.Fmt(&text);
    // The reason ends up inside a one-line message, in parentheses, so its line breaks and tabs
    // become spaces and the trailing ones go.
    std::string why(text.Text(), static_cast<size_t>(text.Length()));
    for (char &c : why)
        if (c == '\n' || c == '\t')
            c = ' ';
    while (!why.empty() && why.back() == ' ')
        why.pop_back();
    return "the log file " + std::string(file) + " cannot be written (" + why + ")";
}

void EchoFailures(const std::string &tag, const std::string &reason)
{
    gEcho = true;
    gEchoTag = tag;
    // Nothing is printed yet: the reason waits for the first failure, and an empty one leaves the
    // introduction out.
    gEchoReason = reason;
}

} // namespace QB
