/*
 * Appends lines to the log and trace files, which stay open from Open until Close or the
 * destructor. Log and Trace build a complete line in memory and pass it to Append. Write errors
 * are dropped there, so a full disk does not fail a command.
 */
#include "standin/serverlog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace standin {

ServerLog::~ServerLog()
{
    Close();
}

bool ServerLog::Open(const std::string &dir, std::string *why)
{
    // Keeps a second Open from leaking the descriptors of the first.
    Close();
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    std::string log = dir + "/" + LogName();
    std::string trace = dir + "/" + TraceName();
    logFd = open(log.c_str(), flags, 0600);
    if (logFd < 0) {
        *why = "cannot open " + log + ": " + std::strerror(errno);
        return false;
    }
    traceFd = open(trace.c_str(), flags, 0600);
    if (traceFd < 0) {
        *why = "cannot open " + trace + ": " + std::strerror(errno);
        // Both files are open or neither is. The message is built first, as Close could change
        // errno.
        Close();
        return false;
    }
    return true;
}

void ServerLog::Close()
{
    if (logFd >= 0)
        close(logFd);
    if (traceFd >= 0)
        close(traceFd);
    logFd = traceFd = -1;
}

void ServerLog::Append(int fd, const std::string &line)
{
    // Before Open, or after a failed one, lines are silently discarded.
    if (fd < 0)
        return;
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ServerLog::Log(const std::string &text)
{
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    // localtime_r fills a buffer of the caller's own, since several threads may log at once.
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " pid " + std::to_string(getpid()) + ": ";
    // A line feed in the text would split the entry, so it becomes a blank.
    for (char c : text)
        line += c == '\n' ? ' ' : c;
    Append(logFd, line + "\n");
}

std::string ServerLog::TraceField(const std::string &s)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not count as below 0x20: UTF-8 passes unchanged,
    // while byte 1 becomes \x01.
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

void ServerLog::Trace(int session, const std::string &user, const std::string &command,
                      const std::vector<std::string> &args)
{
    std::string line = std::to_string(session) + "\t" + (user.empty() ? "-" : TraceField(user)) +
                       "\t" + TraceField(command);
    for (const std::string &a : args)
        line += "\t" + TraceField(a);
    Append(traceFd, line + "\n");
}

}  // namespace standin
