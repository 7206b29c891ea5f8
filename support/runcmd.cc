/*
 * Builds command lines and runs them as child processes, either through fork and exec or through
 * system(). RunArgs and RunArgv collect the words in two forms, an argv for Start and quoted text
 * for RunShell. Start wires up the descriptors, forks, and learns over a close-on-exec pipe
 * whether exec worked; the pid and exit status then stay in RunCommand until WaitChild hands the
 * code out. RunCommandIo holds the parent's ends, fds[0] for reading and fds[1] for writing.
 * Output has to be drained before WaitChild, since a child blocked on a full pipe cannot exit.
 */
#include "support/runcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"

namespace {

// RunCommand::SetParentDeathSignal; read before each fork.
int parentDeathSignal = 0;
// Size of the argv arrays, with the closing null counted, so a command may have at most 1023
// words.
const int kMaxWords = 1024;

// Only the space counts as a blank, matching the separator that ForEachPiece splits at; a tab
// stays part of a word.
bool HasBlank(const char *s, int n) {
    return memchr(s, ' ', (size_t)n) != nullptr;
}

// Blank-separated text with blank-holding arguments in single quotes.
void AppendWord(StrBuf &out, const char *s, int n) {
    if (out.Length()) out.Append(" ", 1);
    if (HasBlank(s, n)) {
        out.Append("'", 1);
        out.Append(s, n);
        out.Append("'", 1);
    } else {
        out.Append(s, n);
    }
}

// Quotes whether or not it is needed, so shell operators in an argument stay literal and an empty
// argument still yields the word ''.
void AppendQuoted(StrBuf &out, const char *s, int n) {
    if (out.Length()) out.Append(" ", 1);
    ShellQuoteAppend(out, s, n);
}

// Adds the text unquoted, so the shell interprets operators and quotes in it.
void AppendRaw(StrBuf &out, const char *s, int n) {
    if (out.Length()) out.Append(" ", 1);
    out.Append(s, n);
}

// Calls fn for each non-empty blank-separated piece of cmd.
template <typename Fn>
void ForEachPiece(const char *cmd, Fn fn) {
    if (!cmd) return;
    const char *p = cmd;
    while (*p) {
        const char *q = strchr(p, ' ');
        int n = q ? (int)(q - p) : (int)strlen(p);
        // Runs of blanks give zero-length pieces, which are dropped: "a  b" calls fn for "a" and
        // "b" only.
        if (n) fn(p, n);
        if (!q) break;
        p = q + 1;
    }
}

// Writing to a child that has gone must fail with EPIPE instead of ending
// the process; a disposition chosen by the host is left alone.
void IgnoreSigpipe() {
    struct sigaction old;
    // sa_handler may only be read when SA_SIGINFO is off, as it can share storage with
    // sa_sigaction. The change is process-wide and is not undone afterwards.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
}

void SleepMs(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns. On a signal nanosleep stores the time left back into
    // ts, so the loop sleeps only the remainder.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Resets the caller's variable to -1, so closing the same variable twice does nothing the second
// time.
void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Child side helpers: only async-signal-safe calls after fork.
[[noreturn]] void ChildFail() {
    // Writes nothing to the report pipe, so the parent sees this failure only as exit code 255
    // from WaitChild.
    _exit(255);
}

// Moves fd above the standard descriptors so that later dup2 calls cannot
// clobber it.
int Lift(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (high < 0) ChildFail();
    return high;
}

// dup2 leaves close-on-exec off on the new descriptor, so the standard stream survives exec while
// the lifted copy disappears.
void Place(int from, int to) {
    if (dup2(from, to) < 0) ChildFail();
}

// Formats by hand because stdio is not async-signal-safe. Digits are filled in from the end of
// buf: 13 gives '3', then '1' before it, and the three bytes "13" plus the zero are sent.
void ReportErrno(int fd, int err) {
    char buf[16];
    char *p = buf + sizeof buf;
    *--p = 0;
    unsigned v = (unsigned)err;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v && p > buf);
    ssize_t r = write(fd, p, (size_t)(buf + sizeof buf - p));
    (void)r;
}
}  // namespace

// RunArgs

void RunArgs::AddArg(const StrPtr &arg) {
    // Each argument is kept twice: text is what Argv later splits into words, shell is what
    // RunShell passes to system(). Both must be extended together or the two ways of running would
    // differ.
    AppendWord(text, arg.Text(), arg.Length());
    AppendQuoted(shell, arg.Text(), arg.Length());
}

void RunArgs::AddArg(const char *arg) {
    StrPtr s(arg, (int)strlen(arg));
    AddArg(s);
}

void RunArgs::SetArgs(int argc, char **argv) {
    // Replaces whatever was collected before, unlike RunArgv::AddArgs, which appends.
    text.Clear();
    shell.Clear();
    for (int i = 0; i < argc; i++) AddArg(argv[i]);
}

void RunArgs::AddCmd(const char *cmd) {
    ForEachPiece(cmd, [this](const char *p, int n) { AppendWord(text, p, n); });
    // The shell reads the text as written: splitting and joining again
    // would squeeze blanks inside its quotes.
    if (cmd && *cmd) AppendRaw(shell, cmd, (int)strlen(cmd));
}

int RunArgs::Argv(char **argv, int max) {
    return StrOps::WordsSpace(words, text.Text(), argv, max);
}

// RunArgv

RunArgv::RunArgv() : args(new StrArray) {}

RunArgv::~RunArgv() {
    delete args;
}

void RunArgv::AddArg(const StrPtr &arg) {
    args->Put()->Set(arg);
    // shellWord runs parallel to args, one entry for each word, and ShellText indexes both with
    // the same i. Every Put needs its push_back.
    shellWord.push_back(false);
}

void RunArgv::AddArg(const char *arg) {
    args->Put()->Set(arg);
    shellWord.push_back(false);
}

void RunArgv::AddArgs(int argc, char **argv) {
    for (int i = 0; i < argc; i++) AddArg(argv[i]);
}

void RunArgv::AddCmd(const char *cmd) {
    ForEachPiece(cmd, [this](const char *p, int n) {
        args->Put()->Set(p, n);
        // Marks the piece as shell syntax, so ShellText leaves it unquoted.
        shellWord.push_back(true);
    });
}

int RunArgv::Argv(char **argv, int max) {
    int n = 0;
    // Stops at max - 1 to leave a slot for the null. The entries point at the strings held by
    // args, so this object must stay unchanged while argv is in use.
    for (; n < args->Count() && n < max - 1; n++) argv[n] = args->Get(n)->Text();
    if (max > 0) argv[n] = nullptr;
    return n;
}

// Readable form, used for error messages; ShellText makes the one meant for the shell.
const char *RunArgv::Text(StrBuf *out) const {
    out->Clear();
    for (int i = 0; i < args->Count(); i++) {
        const StrBuf *a = args->Get(i);
        AppendWord(*out, a->Text(), a->Length());
    }
    return out->Text();
}

const char *RunArgv::ShellText(StrBuf *out) const {
    out->Clear();
    for (int i = 0; i < args->Count(); i++) {
        const StrBuf *a = args->Get(i);
        if (shellWord[i])
            AppendRaw(*out, a->Text(), a->Length());
        else
            AppendQuoted(*out, a->Text(), a->Length());
    }
    return out->Text();
}

// RunCommand

RunCommand::~RunCommand() {
    // Reaps the child so that no zombie remains, which can block until it exits. OpenUrl sets
    // detached to avoid that wait.
    if (!detached) WaitChild();
}

void RunCommand::RunChild(RunArgs &args, int flags, int fds[2], Error *e) {
    char *argv[kMaxWords + 1];
    int n = args.Argv(argv, kMaxWords);
    // A count that reaches the limit may mean that words were cut off, so it is refused rather
    // than run.
    if (n >= kMaxWords) {
        e->Set(MsgSupp::TooManyOptions);
        return;
    }
    argv[n] = nullptr;
    Start(args.Text().Text(), argv, flags, fds, e);
}

void RunCommand::RunChild(RunArgv &args, int flags, int fds[2], Error *e) {
    // Dropping arguments silently would run a different command.
    if (args.Count() >= kMaxWords) {
        e->Set(MsgSupp::TooManyOptions);
        return;
    }
    char *argv[kMaxWords];
    args.Argv(argv, kMaxWords);
    StrBuf text;
    args.Text(&text);
    Start(text.Text(), argv, flags, fds, e);
}

// Starts argv[0] and returns once exec has succeeded or failed. command is used for the emptiness
// check and for messages. e must be clear on entry, because e->Test() near the end is taken to
// mean that this start failed.
void RunCommand::Start(const char *command, char **argv, int flags, int fds[2], Error *e) {
    if (!command || !*command || !argv[0]) {
        e->Set(MsgSupp::MissingCommand);
        return;
    }

    int report[2];
    // Both ends are close-on-exec: a successful exec closes the child's write end and the parent
    // reads end of file, while a failed exec sends its errno first.
    if (pipe2(report, O_CLOEXEC) < 0) {
        e->SysError("pipe", "");
        return;
    }

    // Parent's ends in fds; the child's ends are childIn / childOut.
    int childIn = -1, childOut = -1;
    int parentRead = -1, parentWrite = -1;
    const bool callerFds = flags & RCF_CALLER_FDS;
    const bool inherit = flags & RCF_INHERIT;
    if (callerFds || inherit) {
        // The caller's descriptors are used as they are.
    } else if (flags & RCF_INPUT_ONLY) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) {
            e->SysError("pipe", "");
            close(report[0]);
            close(report[1]);
            return;
        }
        childIn = p[0];
        parentWrite = p[1];
    } else if (flags & RCF_SOCKETPAIR) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
            e->SysError("socketpair", "");
            close(report[0]);
            close(report[1]);
            return;
        }
        parentRead = sv[0];
        // A second descriptor for the same socket lets the reading and writing sides be closed one
        // by one, without closing one number twice.
        parentWrite = fcntl(sv[0], F_DUPFD_CLOEXEC, 0);
        if (parentWrite < 0) {
            e->SysError("dup", strerror(errno));
            close(sv[0]);
            close(sv[1]);
            close(report[0]);
            close(report[1]);
            return;
        }
        childIn = childOut = sv[1];
    } else {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0) {
            e->SysError("pipe", "");
            close(report[0]);
            close(report[1]);
            return;
        }
        if (pipe2(out, O_CLOEXEC) < 0) {
            e->SysError("pipe", "");
            close(in[0]);
            close(in[1]);
            close(report[0]);
            close(report[1]);
            return;
        }
        childIn = in[0];
        parentWrite = in[1];
        parentRead = out[0];
        childOut = out[1];
    }

    // Set up before fork: the child may only make async-signal-safe calls.
    std::vector<char *> envp;
    if (ownEnvironment) {
        // The pointers refer to the strings in environment, which must not change until exec. The
        // vector is filled here because allocating after fork is not async-signal-safe.
        for (std::string &entry : environment) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
    }
    // With RCF_CALLER_FDS the error stream comes from fds[1], so errorFd is not used.
    const int errTo = (flags & RCF_OWN_STDERR) && !callerFds ? errorFd : -1;
    struct sigaction sigint;
    sigaction(SIGINT, nullptr, &sigint);
    // A handler of the host must not run in the child between fork and exec. An ignored SIGINT is
    // left ignored, and exec keeps it so for the command.
    const bool resetSigint = sigint.sa_handler != SIG_DFL && sigint.sa_handler != SIG_IGN;
    const int callerOut = callerFds ? fds[0] : -1;
    const int callerErr = callerFds ? fds[1] : -1;

    const int deathSignal = parentDeathSignal;
    // Taken before fork for the child's check: once the parent has died, the child is reparented
    // and getppid() no longer returns this value.
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        e->SysError("fork", "");
        // For a socket pair both names hold the same descriptor, which must be closed only once; a
        // second close could hit a number reused by another thread.
        if (childOut == childIn) childOut = -1;
        CloseFd(childIn);
        CloseFd(childOut);
        CloseFd(parentRead);
        CloseFd(parentWrite);
        close(report[0]);
        close(report[1]);
        return;
    }

    if (child == 0) {
        // A parent that died before the request took effect is caught by
        // the check after it.
        if (deathSignal && (prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || getppid() != parent))
            _exit(255);
        close(report[0]);
        // Git and friends must start with the usual signal dispositions.
        signal(SIGPIPE, SIG_DFL);
        if (resetSigint) signal(SIGINT, SIG_DFL);

        if (inherit) {
            // Standard streams stay as they are, but for an error
            // descriptor of their own.
            if (errTo >= 0) Place(Lift(errTo), 2);
        } else if (callerFds) {
            // Both are lifted before either is closed, because the caller may pass one descriptor
            // twice, as OpenUrl does.
            int out = Lift(callerOut);
            int err = Lift(callerErr);
            close(callerOut);
            if (callerErr != callerOut) close(callerErr);
            int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (devnull < 0) ChildFail();
            Place(out, 1);
            Place(err, 2);
            Place(devnull, 0);
        } else {
            // All three are lifted before the first Place; otherwise filling 0, 1 or 2 could
            // overwrite a source still needed.
            int in = childIn >= 0 ? Lift(childIn) : -1;
            int out = childOut >= 0 ? Lift(childOut) : -1;
            int err = errTo >= 0 ? Lift(errTo) : -1;
            if (in >= 0) Place(in, 0);
            if (out >= 0 && !(flags & RCF_INPUT_ONLY)) {
                Place(out, 1);
                // Without RCF_OWN_STDERR, errors share the output channel, so the parent reads
                // both streams interleaved.
                if (!(flags & RCF_OWN_STDERR)) Place(out, 2);
            }
            if (err >= 0) Place(err, 2);
        }
        // Everything lifted or made by us is close-on-exec, so exec drops it.
        if (ownEnvironment)
            execvpe(argv[0], argv, envp.data());
        else
            execvp(argv[0], argv);
        ReportErrno(report[1], errno);
        // _exit: exit() would flush the parent's copied stdio buffers.
        _exit(255);
    }

    pid = child;
    haveStatus = false;
    // The parent's write end has to go before the read below, or end of file would never arrive
    // and the read would hang after a successful exec.
    close(report[1]);
    char buf[9];
    ssize_t got;
    do {
        // Blocks until the child execs or exits. No bytes means that no exec error was reported.
        got = read(report[0], buf, 8);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        // The text is turned back into a number and put in errno for SysError: "2" becomes ENOENT.
        // The failed child is still unreaped, so pid stays set for WaitChild.
        buf[got] = 0;
        errno = atoi(buf);
        e->SysError("Execution Failed", command);
    }

    if (childOut == childIn) childOut = -1;
    // While the parent held the child's write end, reading the output would never reach end of
    // file.
    CloseFd(childIn);
    CloseFd(childOut);

    // The caller still owns these descriptors and closes its own copies.
    if (callerFds) return;
    if (inherit) {
        fds[0] = fds[1] = -1;
        return;
    }
    // After a failed start there is nobody to talk to; both ends are closed and fds receives -1
    // twice.
    if (e->Test()) {
        CloseFd(parentRead);
        CloseFd(parentWrite);
    }
    fds[0] = parentRead;
    fds[1] = parentWrite;
}

void RunCommand::SetParentDeathSignal(int sig) {
    // One setting for the whole process, applied to children started later.
    parentDeathSignal = sig;
}

void RunCommand::SetEnvironment(const std::vector<std::string> &entries) {
    // The entries replace the inherited environment entirely, so an empty list gives the command
    // no variables.
    ownEnvironment = true;
    environment = entries;
}

// Returns false only if WNOHANG was given and the child still runs. A failing waitpid also counts
// as finished, with exitCode -1. Death by a signal becomes 128 plus its number, so SIGTERM (15)
// gives 143.
bool RunCommand::Reap(int options) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid = 0;
    haveStatus = true;
    if (r < 0)
        exitCode = -1;
    else if (WIFSIGNALED(status))
        exitCode = 128 + WTERMSIG(status);
    else
        exitCode = WEXITSTATUS(status);
    return true;
}

// Hands out the exit code once; a further call, or one with no child started, returns 0. If
// PollChild has already reaped the child, the stored code is returned without waiting.
int RunCommand::WaitChild() {
    if (pid) Reap(0);
    if (!haveStatus) return 0;
    haveStatus = false;
    return exitCode;
}

// Returns true when no child is left to wait for. It checks before and after the pause, and sleeps
// the full ms even if the child ends sooner.
bool RunCommand::PollChild(int ms) {
    if (!pid || Reap(WNOHANG)) return true;
    SleepMs(ms);
    return Reap(WNOHANG);
}

void RunCommand::StopChild() {
    // The check matters because kill with pid 0 would signal our whole process group. The child
    // must still be reaped with WaitChild.
    if (pid) kill(pid, SIGTERM);
}

int RunCommand::RunShell(RunArgs &args, Error *e) {
    const char *line = args.ShellText().Text();
    // system() returns a wait status, not an exit code as WaitChild does: a command that exits
    // with 1 gives 256 on Linux.
    int status = system(line);
    if (status != 0) e->SysError("Execution Failed", args.Text().Text());
    return status;
}

int RunCommand::RunShell(RunArgv &args, Error *e) {
    StrBuf line, text;
    args.ShellText(&line);
    int status = system(line.Text());
    if (status != 0) e->SysError("Execution Failed", args.Text(&text));
    return status;
}

int RunCommand::RunShellBackground(RunArgs &args, Error *e) {
    // Added through AddCmd because AddArg would quote it into a plain word. It stays in args
    // afterwards. The status returned is then that of the shell, not of the background command.
    args.AddCmd("&");
    return RunShell(args, e);
}

int RunCommand::RunShellBackground(RunArgv &args, Error *e) {
    args.AddCmd("&");
    return RunShell(args, e);
}

int RunCommand::OpenUrl(const StrPtr &url, int *flag, Error *e) {
    *flag = 1;
    RunArgv args;
    args.AddArg("xdg-open");
    // The address travels as a single argv word with no shell in between, so characters such as
    // '&' in it need no quoting.
    args.AddArg(url);
    // The browser's output is not wanted; /dev/null instead of pipes that
    // nobody would read or close.
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) {
        e->SysError("open", "/dev/null");
        return -1;
    }
    int fds[2] = {sink, sink};
    // Set before the start, so that the destructor does not wait for a browser that keeps running.
    detached = true;
    RunChild(args, RCF_CALLER_FDS, fds, e);
    close(sink);
    if (e->Test()) {
        WaitChild();
        return -1;
    }
    // A launcher that ends within half a second reports its own exit code; one still running is
    // taken as success.
    if (PollChild(500)) return WaitChild();
    return 0;
}

// RunCommandIo

RunCommandIo::RunCommandIo() {
    fds[0] = fds[1] = -1;
}

RunCommandIo::~RunCommandIo() {
    // This body runs before the base destructor waits, so a child reading its input sees end of
    // file and can finish.
    CloseFd(fds[1]);
    CloseFd(fds[0]);
}

void RunCommandIo::CloseInput() {
    CloseFd(fds[1]);
}

void RunCommandIo::CloseOutput() {
    CloseFd(fds[0]);
}

int RunCommandIo::Run(RunArgs &args, const StrBuf &input, StrBuf *output, Error *e) {
    RunChild(args, RCF_PIPES, fds, e);
    return RunIo(input, output, e);
}

int RunCommandIo::Run(RunArgv &args, const StrBuf &input, StrBuf *output, Error *e) {
    RunChild(args, RCF_PIPES, fds, e);
    return RunIo(input, output, e);
}

// Returns the bytes written, which is less than the length only when e is set. Short writes
// continue from where they stopped.
int RunCommandIo::Write(const StrBuf &data, Error *e) {
    IgnoreSigpipe();
    const char *p = data.Text();
    int left = data.Length();
    int written = 0;
    while (left > 0) {
        if (fds[1] < 0) {
            errno = EBADF;
            e->SysError("write", "command");
            return written;
        }
        ssize_t n = write(fds[1], p, (size_t)left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The descriptor may be non-blocking; waiting in poll avoids spinning until there
                // is room.
                struct pollfd pf = {fds[1], POLLOUT, 0};
                poll(&pf, 1, -1);
                continue;
            }
            e->SysError("write", "command");
            return written;
        }
        p += n;
        left -= (int)n;
        written += (int)n;
    }
    return written;
}

// Returns the byte count, 0 at the end of output, or -1 with e set. The end closes fds[0], so
// later calls return 0 at once. size must be positive, since a zero-byte read would look like the
// end.
int RunCommandIo::Read(char *buf, int size, Error *e, int closeInput) {
    // A command that reads until end of file may produce nothing before its input is closed.
    if (closeInput) CloseInput();
    if (fds[0] < 0) return 0;
    for (;;) {
        ssize_t n = read(fds[0], buf, (size_t)size);
        if (n > 0) return (int)n;
        if (n == 0) {
            CloseOutput();
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            struct pollfd pf = {fds[0], POLLIN, 0};
            poll(&pf, 1, -1);
            continue;
        }
        e->SysError("read", "command");
        return -1;
    }
}

int RunCommandIo::ReadBuffered(char *dst, int size, Error *e) {
    if (readAhead.Length() && size > 0) {
        // One byte is reserved for the closing zero: with 10 bytes held and size 8, 7 are copied
        // and 3 stay for the next call.
        int n = readAhead.Length() < size - 1 ? readAhead.Length() : size - 1;
        memcpy(dst, readAhead.Text(), (size_t)n);
        dst[n] = 0;
        StrBuf rest;
        rest.Set(readAhead.Text() + n, readAhead.Length() - n);
        readAhead.Set(rest);
        return n;
    }
    return Read(dst, size, e, 1);
}

// Returns the length of the line including its newline, 0 at the end, or -1 on a read error. Bytes
// past the newline stay in buffer, so the same buffer must be passed each time.
int RunCommandIo::ReadLine(StrBuf *line, StrBuf *buffer, Error *e) {
    char piece[4096];
    for (;;) {
        const char *nl = (const char *)memchr(buffer->Text(), '\n', (size_t)buffer->Length());
        if (nl) {
            int n = (int)(nl - buffer->Text()) + 1;
            line->Set(buffer->Text(), n);
            StrBuf rest;
            rest.Set(buffer->Text() + n, buffer->Length() - n);
            buffer->Set(rest);
            return line->Length();
        }
        // The input stays open, so a caller can alternate Write and ReadLine.
        int got = Read(piece, sizeof piece, e, 0);
        if (got < 0) return -1;
        if (got == 0) {
            if (!buffer->Length()) {
                line->Clear();
                return 0;
            }
            // Ends a last line that has no newline: a remaining "abc" is returned as "abc\n" with
            // length 4, and the next call returns 0.
            buffer->Append("\n", 1);
            continue;
        }
        buffer->Append(piece, got);
    }
}

// Drains the output into readAhead, from which ReadBuffered hands it out. The wait comes after end
// of file, so the child cannot be stuck writing to a full pipe.
void RunCommandIo::ReadAll(Error *e) {
    char piece[4096];
    for (;;) {
        int got = Read(piece, sizeof piece, e, 0);
        if (got <= 0) break;
        readAhead.Append(piece, got);
    }
    if (e->Test()) return;
    if (WaitChild() != 0) StrOps::StripNewline(readAhead);
}

int RunCommandIo::RunIo(const StrBuf &input, StrBuf *output, Error *e) {
    if (e->Test()) return -1;
    output->Clear();
    IgnoreSigpipe();

    // Feed and drain at the same time: a child that writes more than a
    // pipe holds before reading all its input must not deadlock us.
    StrBuf collected, writeFailure;
    // Output already read ahead came first, so it goes in front of what the loop collects.
    collected.Append(&readAhead);
    readAhead.Clear();

    const char *p = input.Text();
    int left = input.Length();
    if (fds[1] >= 0) {
        // With nothing to send, closing at once gives the child its end of file. Otherwise writes
        // are made non-blocking, because a blocking write of more than the pipe can take would
        // stop the draining.
        if (left == 0)
            CloseInput();
        else
            fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    }

    char piece[8192];
    // Runs until the output has ended and the input is sent or given up, so a child that closes
    // its output early still gets the rest of its input.
    while (fds[0] >= 0 || (fds[1] >= 0 && left > 0)) {
        struct pollfd pf[2];
        int n = 0, ri = -1, wi = -1;
        if (fds[0] >= 0) {
            pf[n] = {fds[0], POLLIN, 0};
            ri = n++;
        }
        if (fds[1] >= 0 && left > 0) {
            pf[n] = {fds[1], POLLOUT, 0};
            wi = n++;
        }
        if (poll(pf, (nfds_t)n, -1) < 0) {
            if (errno == EINTR) continue;
            e->SysError("poll", "command");
            return -1;
        }

        // Any event counts, including POLLERR and POLLHUP; the write or read that follows then
        // reports the actual condition.
        if (wi >= 0 && pf[wi].revents) {
            ssize_t w = write(fds[1], p, (size_t)left);
            if (w > 0) {
                p += w;
                left -= (int)w;
                // Closing right after the last byte is what lets a child that reads to end of file
                // finish its output.
                if (!left) CloseInput();
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                if (errno != EPIPE) {
                    e->SysError("write", "command");
                    return -1;
                }
                // The child stopped reading: say so in its output and let
                // its exit status decide.
                Error we;
                we.SysError("write", "command");
                we.Fmt(&writeFailure, 2);
                CloseInput();
                left = 0;
            }
        }

        if (ri >= 0 && pf[ri].revents) {
            ssize_t r = read(fds[0], piece, sizeof piece);
            if (r > 0) {
                collected.Append(piece, (int)r);
            } else if (r == 0) {
                CloseOutput();
            } else if (errno != EINTR && errno != EAGAIN) {
                e->SysError("read", "command");
                return -1;
            }
        }
    }
    CloseInput();

    // The write failure goes ahead of whatever the child printed.
    output->Set(writeFailure);
    output->Append(&collected);

    int code = WaitChild();
    // Gives the caller some text to show when a failing command printed nothing; a silent success
    // leaves output empty.
    if (code != 0 && !output->Length()) output->Set("no error message");
    StrOps::StripNewline(*output);
    return code;
}

int GetProcessId() {
    return (int)getpid();
}

bool ProcessExists(int pid) {
    // Signal 0 delivers nothing; kill only checks that the target exists and that we may signal
    // it.
    return kill((pid_t)pid, 0) == 0;
}

// For text placed inside single quotes supplied by the caller. A quote cannot be escaped there, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes it'\''s.
void ShellQuoteInsideAppend(StrBuf &out, const char *s, int n) {
    for (int i = 0; i < n; i++) {
        if (s[i] == '\'')
            out.Append("'\\''", 4);
        else
            out.Append(s + i, 1);
    }
}

void ShellQuoteAppend(StrBuf &out, const char *s, int n) {
    out.Append("'", 1);
    ShellQuoteInsideAppend(out, s, n);
    out.Append("'", 1);
}
