// Child processes: command lines, a fork/exec runner that reports exec
// failures back through a close-on-exec pipe, and buffered I/O with a child.
#pragma once

#include <string>
#include <vector>

#include "support/strarray.h"
#include "support/strbuf.h"

class Error;

// A command line held as one text. Text() is the form for direct execution
// (Argv splits it at white space, double quotes grouping); the shell form
// quotes every argument added with AddArg so that data never becomes shell
// syntax, while words given to AddCmd stay as written.
class RunArgs {
public:
    void AddArg(const StrPtr &arg);
    void AddArg(const char *arg);
    void SetArgs(int argc, char **argv);
    // Program text or shell syntax ("|", a pager, a tool template): split
    // at blanks in Text(), kept exactly as written in ShellText().
    void AddCmd(const char *cmd);

    // Splits Text() into words; the pointers stay valid until the next call.
    int Argv(char **argv, int max);

    const StrBuf &Text() const { return text; }
    const StrBuf &ShellText() const { return shell; }

private:
    StrBuf text;
    StrBuf shell;
    StrBuf words;
};

// A command line held as a list of arguments.
class RunArgv {
public:
    RunArgv();
    ~RunArgv();
    RunArgv(const RunArgv &) = delete;
    RunArgv &operator=(const RunArgv &) = delete;

    void AddArg(const StrPtr &arg);
    void AddArg(const char *arg);
    void AddArgs(int argc, char **argv);
    // Splits at blanks; in the shell form these words stay unquoted.
    void AddCmd(const char *cmd);

    int Count() const { return args->Count(); }

    // At most max - 1 pointers into the list, then a null; the count.
    int Argv(char **argv, int max);

    // The arguments joined by blanks, those holding a blank in single quotes
    // (for messages).
    const char *Text(StrBuf *out) const;
    // The line for the shell: AddArg arguments quoted, AddCmd words as is.
    const char *ShellText(StrBuf *out) const;

private:
    StrArray *args;
    std::vector<bool> shellWord;
};

// RunChild flag bits.
enum RunChildFlags {
    RCF_SOCKETPAIR = 1,   // one socket pair carries both directions
    RCF_PIPES = 2,        // two pipes (the default)
    RCF_INPUT_ONLY = 4,   // only the child's standard input is connected
    RCF_OWN_STDERR = 8,   // standard error not joined to standard output
    RCF_CALLER_FDS = 16,  // fds[0] -> child's stdout, fds[1] -> stderr
    RCF_INHERIT = 32,     // the child keeps the caller's three standard streams
                          // (with RCF_OWN_STDERR: input and output only)
};

class RunCommand {
public:
    RunCommand() = default;
    virtual ~RunCommand();
    RunCommand(const RunCommand &) = delete;
    RunCommand &operator=(const RunCommand &) = delete;

    void RunChild(RunArgs &args, int flags, int fds[2], Error *e);
    void RunChild(RunArgv &args, int flags, int fds[2], Error *e);

    // The child's exit code (128 + signal when a signal ended it), 0 without
    // a child, -1 when waitpid fails.
    int WaitChild();
    // True when there is no child or it has ended; the exit status of a
    // child reaped here is kept for WaitChild.
    bool PollChild(int ms);
    void StopChild();

    int RunShell(RunArgs &args, Error *e);
    int RunShell(RunArgv &args, Error *e);
    int RunShellBackground(RunArgs &args, Error *e);
    int RunShellBackground(RunArgv &args, Error *e);

    int OpenUrl(const StrPtr &url, int *flag, Error *e);

    int GetPid() const { return pid; }
    // Every child the process starts from now on gets sig when the
    // process (strictly: the thread that started the child) dies, so that
    // none outlives a killed parent; 0 (the default) sends none.
    static void SetParentDeathSignal(int sig);
    void SetDetached(bool d) { detached = d; }

    // Children started after this get exactly these "NAME=value" entries
    // as their environment instead of the caller's (the program is still
    // found on the caller's PATH).
    void SetEnvironment(const std::vector<std::string> &entries);
    // With RCF_OWN_STDERR, children started after this write their
    // standard error to fd (the caller keeps and closes it) instead of the
    // caller's, also those that inherit the other two; -1 restores the
    // caller's.
    void SetErrorFd(int fd) { errorFd = fd; }

private:
    void Start(const char *command, char **argv, int flags, int fds[2], Error *e);
    bool Reap(int options);

    int pid = 0;
    bool detached = false;
    bool ownEnvironment = false;
    std::vector<std::string> environment;
    int errorFd = -1;
    bool haveStatus = false;
    int exitCode = 0;
};

class RunCommandIo : public RunCommand {
public:
    RunCommandIo();
    ~RunCommandIo() override;

    int Run(RunArgs &args, const StrBuf &input, StrBuf *output, Error *e);
    int Run(RunArgv &args, const StrBuf &input, StrBuf *output, Error *e);

    // Feeds input to the started child while reading its output, waits for
    // it and returns its exit code.
    int RunIo(const StrBuf &input, StrBuf *output, Error *e);

    int Write(const StrBuf &data, Error *e);
    int Read(char *buf, int size, Error *e, int closeInput);
    int ReadBuffered(char *dst, int size, Error *e);
    int ReadLine(StrBuf *line, StrBuf *buffer, Error *e);
    void ReadAll(Error *e);

    // What ReadAll collected (and ReadBuffered hands out).
    StrBuf &ReadAhead() { return readAhead; }

    int *Fds() { return fds; }

private:
    void CloseInput();
    void CloseOutput();

    int fds[2];
    StrBuf readAhead;
};

// Appends s as one POSIX shell word: '...' with each ' written as '\''.
void ShellQuoteAppend(StrBuf &out, const char *s, int n);
// The same without the outer quotes, for a value that goes inside '...'
// already open.
void ShellQuoteInsideAppend(StrBuf &out, const char *s, int n);

int GetProcessId();
bool ProcessExists(int pid);
