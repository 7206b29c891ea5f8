// The stand-in server's two files under its root: "log" (what the server
// did, for people) and "trace" (every command a client sent, one line each,
// for tests).  Lines are written with one append each, so the processes
// and threads of one server never interleave within a line.
#pragma once

#include <string>
#include <vector>

namespace standin {

class ServerLog {
public:
    ServerLog() = default;
    ~ServerLog();
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    // Opens (creates 0600) DIR/log and DIR/trace for appending.
    bool Open(const std::string &dir, std::string *why);
    void Close();

    // "YYYY/MM/DD hh:mm:ss pid N: text".
    void Log(const std::string &text);

    // The session's number, the user ("-" when none was sent), the command
    // and its arguments, tab-separated, each escaped (TraceField) so that a
    // line is always one command.
    void Trace(int session, const std::string &user, const std::string &command,
               const std::vector<std::string> &args);

    // Backslash, tab, line ends and other control bytes as \\, \t, \n, \r
    // and \xHH.
    static std::string TraceField(const std::string &s);

    static const char *LogName() { return "log"; }
    static const char *TraceName() { return "trace"; }

private:
    static void Append(int fd, const std::string &line);

    int logFd = -1;
    int traceFd = -1;
};

}  // namespace standin
