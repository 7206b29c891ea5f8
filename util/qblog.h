// The five leveled log streams.  Anything that can be written to a
// std::ostream can be written to a stream; when the stream's level is on,
// each piece goes straight to the debug log, which emits whole lines.  When
// it is off, an insertion costs one level test and formats nothing.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include "support/tunable.h"

class ErrorLog;

namespace QB {

// Effective level of the korvo debug category on the calling thread.
inline int KorvoLevel()
{
    return Tunables::DebugLevel(DT_KORVO);
}

class LogStream {
public:
    explicit LogStream(int level);
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    // A stream of level N writes from effective korvo level N+1 on.
    bool Enabled() const { return level < KorvoLevel(); }
    int Level() const { return level; }

    template <class T>
    LogStream &operator<<(const T &value)
    {
        if constexpr (std::is_same_v<std::decay_t<T>, char *> ||
                      std::is_same_v<std::decay_t<T>, const char *>) {
            return InsertText(value);
        } else {
            if (!Enabled())
                return *this;
            buffer << value;
            HandOver();
            return *this;
        }
    }

    // std::endl, std::flush and the other manipulators.
    LogStream &operator<<(std::ostream &(*manip)(std::ostream &));

    // Like inserting the text, then Flush.
    void Write(const char *text);
    // Hands over what the buffer holds, without a level test.
    void Flush();

private:
    // A null pointer is written as "(null)".
    LogStream &InsertText(const char *text);
    void HandOver();

    std::ostringstream buffer;
    int level;
};

extern LogStream gLog1;
extern LogStream gLog2;
extern LogStream gLog3;
extern LogStream gLog4;
extern LogStream gLog5;

// Hands the whole of text to the debug log when level is on; empties text
// in every case.
void LogStreamText(int level, std::stringstream &text);

// The enter and exit trace of a function: "<signature> enter" when made and
// "<signature> exit" when its scope ends, exceptions included.  The korvo
// level is tested at each moment; a line is written above level 3.
void LogFunctionEnter(const char *signature);
void LogFunctionExit(const char *signature);

class FunctionTrace {
public:
    explicit FunctionTrace(const char *signature) : signature(signature)
    {
        LogFunctionEnter(signature);
    }
    ~FunctionTrace() { LogFunctionExit(signature); }
    FunctionTrace(const FunctionTrace &) = delete;
    FunctionTrace &operator=(const FunctionTrace &) = delete;

private:
    const char *signature;  // static text
};

// Traces the enclosing function under its compiler signature text.
#define QB_TRACE_FUNCTION() ::QB::FunctionTrace qbFunctionTrace(__PRETTY_FUNCTION__)

// A printf-style line written when level is on, as a stream of that level
// would be (from effective korvo level level+1 on): the traces of a step
// (a Git run's output, a file removed), which the default levels leave out.
void LogAt(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A printf-style line written at every level, as it is: the few steps the
// log always holds (a sync and its Git run, the Git service's run, the
// hooks' input, the helper's command line), so that the default log shows
// what a request did before the failure that ended it.
void LogStep(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The request that failure lines name, set as soon as it is known (the
// user may be known before the repository); an empty part is left out.
// A name of SetLoggedRequestName goes.
void SetLoggedRequest(const std::string &user, const std::string &repo);
// A request that is no user's request of a repository (sshd's key lookup)
// named in its failure lines by name, in place of LoggedRequest's words;
// an empty name gives them back.
void SetLoggedRequestName(const std::string &name);
// "request of user 'U' for 'R' from A": the parts known, A being
// REMOTE_ADDR, the first word of SSH_CLIENT, or "the command line"; the
// name of SetLoggedRequestName when one is set.
std::string LoggedRequest();
// Where the request came from, as LoggedRequest names it.
std::string ClientAddress();
// A printf-style failure line, written at every level, after the request it
// belongs to: "request of user 'U' for 'R' from A: <text>" (the text alone
// on a command line that names neither, and no request name).  Each line of a text of several
// lines is written so.
void LogFailure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The system log under tag, unless the environment names a file in
// KORVO_LOG_FILE (a host without a syslog daemon, the tests): then that file.
// A file that cannot be opened leaves the system log, and the result says
// why ("" when the file opened or none was named).
std::string DirectLog(ErrorLog &log, const char *tag);

// Failure lines also go to standard error, the first of them after a line
// that says why (reason, from DirectLog): for a request whose log file
// cannot be written and whose standard error is no Git user's (the web
// server's error log, an administrator's terminal).
void EchoFailures(const std::string &tag, const std::string &reason);

} // namespace QB
