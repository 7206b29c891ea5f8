#include "remote-v9qb/callgit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "remote-v9qb/callgit";

[[noreturn]] void ThrowCallFailed(int line) {
    throw QbGeneralException(GeneralTerminating, "Error calling git.", kSource, line);
}

// A descriptor closed on every way out.
class Fd {
public:
    Fd() = default;
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void Close() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int fd = -1;
};

bool MakePipe(Fd &readEnd, Fd &writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
    return true;
}

// Writing to a Git that has stopped reading must give EPIPE, not kill us:
// SIGPIPE is blocked on this thread while the child runs, and one raised by
// our own writes is taken off the pending set afterwards.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &previous);
    }
    ~SigpipeBlock() {
        if (!wasPending) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    const sigset_t &Previous() const { return previous; }

private:
    sigset_t previous;
    bool wasPending = false;
};

int WaitFor(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Runs argv with input on its standard input, collecting standard output and
// standard error in one text; returns the exit status.
int RunChild(const StrVec &argv, const std::string &input, std::string &output) {
    std::vector<char *> cargv;
    for (const std::string &arg : argv)
        cargv.push_back(const_cast<char *>(arg.c_str()));
    cargv.push_back(nullptr);

    Fd inRead, inWrite, outRead, outWrite, reportRead, reportWrite;
    if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite) ||
        !MakePipe(reportRead, reportWrite))
        ThrowCallFailed(__LINE__);

    SigpipeBlock sigpipe;
    pid_t pid = fork();
    if (pid < 0)
        ThrowCallFailed(__LINE__);
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        pthread_sigmask(SIG_SETMASK, &sigpipe.Previous(), nullptr);
        if (dup2(inRead.fd, 0) < 0 || dup2(outWrite.fd, 1) < 0 || dup2(outWrite.fd, 2) < 0)
            _exit(127);
        execvp(cargv[0], cargv.data());
        int err = errno;
        ssize_t ignored = write(reportWrite.fd, &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    inRead.Close();
    outWrite.Close();
    reportWrite.Close();

    int childErrno = 0;
    ssize_t got;
    do {
        got = read(reportRead.fd, &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        WaitFor(pid);
        ThrowCallFailed(__LINE__);
    }

    if (input.empty())
        inWrite.Close();
    else
        fcntl(inWrite.fd, F_SETFL, fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

    size_t written = 0;
    bool readFailed = false;
    char buf[1024];
    while (outRead.fd >= 0) {
        struct pollfd fds[2];
        int n = 0;
        fds[n++] = {outRead.fd, POLLIN, 0};
        if (inWrite.fd >= 0)
            fds[n++] = {inWrite.fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            readFailed = true;
            break;
        }
        if (n == 2 && fds[1].revents) {
            ssize_t w = write(inWrite.fd, input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            // A Git that exits without reading all of its input is not an
            // error of ours; its output says what happened.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                inWrite.Close();
        }
        if (fds[0].revents) {
            ssize_t r = read(outRead.fd, buf, sizeof buf);
            if (r > 0) {
                output.append(buf, static_cast<size_t>(r));
            } else if (r == 0) {
                outRead.Close();
            } else if (errno != EINTR && errno != EAGAIN) {
                readFailed = true;
                break;
            }
        }
    }
    inWrite.Close();
    outRead.Close();
    int status = WaitFor(pid);
    if (readFailed)
        ThrowCallFailed(__LINE__);
    return status;
}

void StripOneNewline(std::string &text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
    else if (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

}  // namespace

StrVec CallGit(const StrVec &args, const std::string &input, int *status) {
    if (args.empty())
        ThrowCallFailed(__LINE__);
    StrVec argv = Split(GetGitPath(), " ");
    if (argv.empty())
        ThrowCallFailed(__LINE__);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string label = "git " + args[0];

    std::stringstream trace;
    trace << "cmd=\"git " << MaskUrlCredentials(Join(args, " ")) << "\"\n";
    LogStreamText(2, trace);

    std::string output;
    const int exitStatus = RunChild(argv, input, output);
    if (exitStatus != 0 && output.empty())
        output = "no error message";
    StripOneNewline(output);
    StrVec lines = Split(output, "\n");

    for (const std::string &line : lines) {
        trace << "{" << label << "} <<< " << MaskUrlCredentials(line) << "\n";
        LogStreamText(2, trace);
    }
    if (status)
        *status = exitStatus;
    return lines;
}

}  // namespace QB
