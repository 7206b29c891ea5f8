/*
 * Two ways of running Git as a child process, both logging the masked command line first and the
 * masked output lines after. CallGit leaves the pipe traffic to RunCommandIo and collects the
 * output in memory before splitting it. CallGitToFile runs its own poll loop over three pipes,
 * because standard output has to go straight to a descriptor while standard error is kept apart as
 * text. In both, a StopOnInterrupt holds the child's pid from just after the start until the
 * function returns. A non-zero exit of Git is handed back through status and does not throw.
 */
#include "remote-v9qb/callgit.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "remote-v9qb/interrupt.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "remote-v9qb/callgit";

[[noreturn]] void ThrowCallFailed(int line) {
    throw QbGeneralException(GeneralTerminating, "Error calling git.", kSource, line);
}

// What is kept of a command's standard error: enough for its messages.
const size_t kMaxErrorText = 65536;

// Leaves -1 behind, so a second call does nothing and poll skips the entry; the clean-up paths
// below rely on both.
void CloseFd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

StrVec CallGit(const StrVec &args, const std::string &input, int *status) {
    // args[0] is read for the log label, so an empty list cannot go on; the size limit is there
    // because the input length is passed on as an int.
    if (args.empty() || input.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        ThrowCallFailed(__LINE__);

    RunArgv argv;
    argv.AddCmd(GetGitPath().c_str());
    for (const std::string &arg : args)
        argv.AddArg(arg.c_str());
    const std::string label = "git " + args[0];

    std::stringstream trace;
    trace << "cmd=\"git " << MaskUrlCredentials(Join(args, " ")) << "\"\n";
    LogStreamText(2, trace);

    // The runner feeds the input while it drains the output, so neither
    // side can fill its pipe and wait for the other.
    StrBuf in, out;
    in.Set(input.data(), static_cast<int>(input.size()));
    Error e;
    RunCommandIo child;
    child.RunChild(argv, RCF_PIPES, child.Fds(), &e);
    // A signal that ends the helper meanwhile stops this child first.
    StopOnInterrupt stop(child.GetPid());
    const int exitStatus = child.RunIo(in, &out, &e);
    if (e.GetSeverity() >= E_FAILED)
        ThrowCallFailed(__LINE__);

    StrVec lines = Split(std::string(out.Text(), out.Length()), "\n");
    for (const std::string &line : lines) {
        // Only the logged copy is masked; the caller gets the lines as Git printed them.
        trace << "{" << label << "} <<< " << MaskUrlCredentials(line) << "\n";
        LogStreamText(2, trace);
    }
    if (status)
        *status = exitStatus;
    return lines;
}

StrVec CallGitToFile(const StrVec &args, const std::string &input, int outFd, int *status,
                     int *writeError) {
    *writeError = 0;
    if (args.empty())
        ThrowCallFailed(__LINE__);
    RunArgv argv;
    argv.AddCmd(GetGitPath().c_str());
    for (const std::string &arg : args)
        argv.AddArg(arg.c_str());
    std::stringstream trace;
    trace << "cmd=\"git " << MaskUrlCredentials(Join(args, " ")) << "\"\n";
    LogStreamText(2, trace);

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0)
        ThrowCallFailed(__LINE__);
    int errRead = errPipe[0], errWrite = errPipe[1];
    Error e;
    RunCommand child;
    child.SetErrorFd(errWrite);
    int fds[2] = {-1, -1};
    child.RunChild(argv, RCF_PIPES | RCF_OWN_STDERR, fds, &e);
    // While this process holds a write end, errRead never reports end of file and the loop below
    // would not finish.
    CloseFd(errWrite);
    int out = fds[0], in = fds[1];
    if (e.GetSeverity() >= E_FAILED) {
        CloseFd(errRead);
        CloseFd(out);
        CloseFd(in);
        child.WaitChild();
        ThrowCallFailed(__LINE__);
    }
    StopOnInterrupt stop(child.GetPid());

    // Input, output and errors at once: Git may write before it has read
    // everything, and must never wait for us on a full pipe.
    size_t fed = 0;
    // Closing at once gives Git end of file on its input. Otherwise the pipe is made non-blocking,
    // since POLLOUT promises only some room and a large write could still block.
    if (input.empty())
        CloseFd(in);
    else
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    std::string errors;
    char block[65536];
    // The input pipe does not keep the loop going: Git may finish without reading all of it.
    while (out >= 0 || errRead >= 0) {
        pollfd watch[3] = {{out, POLLIN, 0}, {errRead, POLLIN, 0}, {in, POLLOUT, 0}};
        if (poll(watch, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watch[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            CloseFd(in);
        } else if (watch[2].revents) {
            // A write may be partial: if 65536 of 100000 bytes are taken, fed becomes 65536 and
            // the next round offers the other 34464.
            const ssize_t n = write(in, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            // A Git that stopped reading says why on its standard error.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == input.size())
                CloseFd(in);
        }
        if (watch[1].revents) {
            const ssize_t n = read(errRead, block, sizeof block);
            // Past the limit the bytes are still read but dropped, so Git does not block on a full
            // error pipe. The size is tested before appending, so the text can exceed the limit by
            // up to a block.
            if (n > 0 && errors.size() < kMaxErrorText)
                errors.append(block, static_cast<size_t>(n));
            else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                CloseFd(errRead);
        }
        if (watch[0].revents) {
            const ssize_t n = read(out, block, sizeof block);
            if (n > 0) {
                errno = 0;  // a write of nothing leaves it unset
                if (WriteFull(outFd, static_cast<int>(n), block) != n) {
                    *writeError = errno ? errno : EIO;
                    // The loop then goes on until standard error closes, so Git's last messages
                    // are still collected.
                    child.StopChild();
                    CloseFd(out);
                }
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                CloseFd(out);
            }
        }
    }
    CloseFd(in);
    CloseFd(out);
    CloseFd(errRead);
    const int exitStatus = child.WaitChild();
    StrVec lines = Split(errors, "\n");
    const std::string label = "git " + args[0];
    for (const std::string &line : lines) {
        trace << "{" << label << "} <<< " << MaskUrlCredentials(line) << "\n";
        LogStreamText(2, trace);
    }
    if (status)
        *status = exitStatus;
    return lines;
}

}  // namespace QB
