/*
 * Starts real child processes and checks what the parent gets back: exit codes, output text, error
 * messages, descriptors and environment. Words are collected in a RunArgs or RunArgv, a RunCommand
 * or RunCommandIo launches them with RCF_ flags that choose the channels, and WaitChild, Run or
 * RunIo then yields the status. Most children are short sh scripts whose last command sets the
 * exit code. Files that children write go into a TempDir, and tests that change this process's
 * environment or stdout put it back themselves.
 */
#include "support/runcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

namespace {

// Copies by length and not up to a terminator, so zero bytes in the text survive and count in
// comparisons.
std::string S(const StrPtr &p) {
    return std::string(p.Text(), p.Length());
}

std::string Msg(Error &e) {
    StrBuf out;
    e.Fmt(&out, 0);
    return S(out);
}

// Reads bytes unchanged. A file that can't be opened yields an empty string, so a child that wrote
// nothing shows up as a failed comparison.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A private scratch directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/runcmd.XXXXXX";
        // mkdtemp replaces the X characters in tmpl and returns that same local array, so the name
        // has to be copied into path before the constructor ends.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The quotes keep the path one word for the shell. The name is the fixed prefix plus
        // letters and digits, so it can't contain a quote itself.
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string File(const char *name) const { return path + "/" + name; }
    std::string path;
};

// The script is added as one word after -c, so its blanks, quotes and redirections reach sh
// untouched by RunArgv.
void Sh(RunArgv &args, const char *script) {
    args.AddArg("sh");
    args.AddArg("-c");
    args.AddArg(script);
}

// A program that can't be executed must be reported through the Error with its errno text,
// although fork itself worked. That is why GetPid still returns a real pid and WaitChild gives 255
// for the child that failed to exec.
TEST(RunCommand, ExecFailureReportsErrnoAndCommandAndLeavesNoZombie) {
    RunArgv args;
    args.AddArg("/nonexistent/no-such-program");
    args.AddArg("an arg");
    RunCommandIo cmd;
    Error e;
    cmd.RunChild(args, RCF_PIPES, cmd.Fds(), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(
        "Execution Failed: /nonexistent/no-such-program 'an arg': "
        "No such file or directory",
        Msg(e));
    // No pipe ends may be left over from the failed start; -1 marks both slots as unused.
    EXPECT_EQ(-1, cmd.Fds()[0]);
    EXPECT_EQ(-1, cmd.Fds()[1]);

    int pid = cmd.GetPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(255, cmd.WaitChild());
    // WNOHANG keeps this check from blocking. A child not yet reaped would give its pid, or 0 if
    // still running; -1 with ECHILD means that nothing is left to collect.
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_FALSE(ProcessExists(pid));
}

// Both argument classes must refuse the same limits with the same text: no words at all, and 1024
// words. A pid of 0 afterwards shows that the refusal came before any fork.
TEST(RunCommand, RefusedCommandLines) {
    struct {
        int words;
        const char *want;
    } cases[] = {{0, "Missing command!"}, {1024, "Too many options on command!"}};
    for (auto &c : cases) {
        RunArgs text;
        RunArgv list;
        for (int i = 0; i < c.words; i++) {
            text.AddArg("w");
            list.AddArg("w");
        }
        int fds[2] = {-1, -1};
        RunCommand a, b;
        Error e1, e2;
        a.RunChild(text, RCF_PIPES, fds, &e1);
        b.RunChild(list, RCF_PIPES, fds, &e2);
        EXPECT_EQ(c.want, Msg(e1));
        EXPECT_EQ(c.want, Msg(e2));
        EXPECT_EQ(0, a.GetPid());
        EXPECT_EQ(0, b.GetPid());
    }
}

TEST(RunCommandIo, LargeInputAndOutputWithoutDeadlock) {
    // 1 << 20 is 1048576 bytes, far beyond the usual capacity of a pipe. A parent that wrote all
    // input before reading would block on a full pipe while the child blocked on its own full
    // output.
    const std::string input(1 << 20, 'i');
    StrBuf in;
    in.Set(input.data(), (int)input.size());

    // cat echoes while reading; the second child writes 1 MiB before it
    // reads anything.
    const char *scripts[] = {
        "cat",
        "head -c 1048576 /dev/zero | tr '\\0' o; cat",
    };
    for (const char *script : scripts) {
        RunArgv args;
        Sh(args, script);
        RunCommandIo cmd;
        StrBuf out;
        Error e;
        EXPECT_EQ(0, cmd.Run(args, in, &out, &e)) << script;
        EXPECT_FALSE(e.Test());
        // The first letter tells the scripts apart. For cat the answer is the input; for head it
        // is 1 MiB of 'o' followed by the input, 2 MiB in total.
        std::string want = script[0] == 'c' ? input : std::string(1 << 20, 'o') + input;
        EXPECT_EQ(want.size(), (size_t)out.Length()) << script;
        // Compared through EXPECT_TRUE so that a mismatch prints the script and not megabytes of
        // text.
        EXPECT_TRUE(S(out) == want) << script;
    }
}

// When the child closes its input early, the parent's write fails with EPIPE. That must neither
// end the parent by SIGPIPE nor set the Error: the message is put in front of the child's output,
// and the child's own exit code is returned.
TEST(RunCommandIo, ChildThatStopsReading) {
    const std::string big(1 << 20, 'x');
    StrBuf in;
    in.Set(big.data(), (int)big.size());
    struct {
        const char *script;
        int code;
        const char *output;
    } cases[] = {
        // Exits at once: the parent survives, the exit code decides.
        {"exit 3", 3, "write: command: Broken pipe"},
        {"exec 0<&-; echo hi; exit 0", 0, "write: command: Broken pipe\nhi"},
    };
    for (auto &c : cases) {
        RunArgv args;
        Sh(args, c.script);
        RunCommandIo cmd;
        StrBuf out;
        Error e;
        EXPECT_EQ(c.code, cmd.Run(args, in, &out, &e)) << c.script;
        EXPECT_FALSE(e.Test()) << c.script;
        EXPECT_EQ(c.output, S(out)) << c.script;
    }
}

// Output and standard error arrive in one text, with one final line end removed. A child that
// fails silently gets a substitute message. Death by a signal is reported as 128 plus its number,
// so SIGTERM gives 128 + 15 = 143.
TEST(RunCommandIo, OutputTable) {
    struct {
        const char *script;
        const char *input;
        int code;
        const char *output;
    } cases[] = {
        {"exit 3", "", 3, "no error message"},
        {"echo out; echo err >&2", "", 0, "out\nerr"},
        {"cat; exit 4", "fed\n", 4, "fed"},
        {"printf 'a\\r\\n\\n'", "", 0, "a\r\n"},  // one line end stripped
        {"kill -TERM $$", "", 128 + 15, "no error message"},
    };
    for (auto &c : cases) {
        RunArgv args;
        Sh(args, c.script);
        RunCommandIo cmd;
        StrBuf in, out;
        in.Set(c.input);
        Error e;
        EXPECT_EQ(c.code, cmd.Run(args, in, &out, &e)) << c.script;
        EXPECT_EQ(c.output, S(out)) << c.script;
    }
}

TEST(RunCommandIo, RunIoKeepsAnEarlierError) {
    RunArgv args;
    args.AddArg("/nonexistent/prog");
    RunCommandIo cmd;
    StrBuf in, out;
    Error e;
    // The -1 can't be mistaken for an exit code. The start failed and set the Error, so Run has to
    // return that failure and not the 255 of the child.
    EXPECT_EQ(-1, cmd.Run(args, in, &out, &e));
    EXPECT_TRUE(e.Test());
}

TEST(RunCommandIo, ReadLineAndReadAll) {
    {
        RunArgv args;
        Sh(args, "printf 'one\\ntwo'");
        RunCommandIo cmd;
        int fds[2];
        Error e;
        cmd.RunChild(args, RCF_PIPES, cmd.Fds(), &e);
        (void)fds;
        // pending carries bytes that were read past the first line end into the next call, so one
        // buffer has to serve the whole loop.
        StrBuf line, pending;
        std::vector<std::string> got;
        while (cmd.ReadLine(&line, &pending, &e) > 0) got.push_back(S(line));
        // The child's last line has no line end, yet ReadLine hands it out as "two\n", so a caller
        // sees the same form for each line.
        EXPECT_EQ((std::vector<std::string>{"one\n", "two\n"}), got);
        EXPECT_EQ(0, cmd.WaitChild());
    }
    {
        RunArgv args;
        Sh(args, "echo failed; exit 1");
        RunCommandIo cmd;
        Error e;
        cmd.RunChild(args, RCF_PIPES, cmd.Fds(), &e);
        cmd.ReadAll(&e);
        // ReadAll gathers the output in the read-ahead buffer and drops the final line end, which
        // leaves six bytes for the reads below.
        EXPECT_EQ("failed", S(cmd.ReadAhead()));
        char buf[4];
        // At most three bytes fit in buf[4] because one is kept for the terminator. The rest,
        // "led", stays buffered for a later read.
        EXPECT_EQ(3, cmd.ReadBuffered(buf, sizeof buf, &e));
        EXPECT_STREQ("fai", buf);
        EXPECT_EQ("led", S(cmd.ReadAhead()));
    }
}

TEST(RunCommand, ChannelFlags) {
    TempDir dir;
    {
        // Caller's descriptors: output and error to them, input empty.
        int out = open(dir.File("out").c_str(), O_CREAT | O_WRONLY, 0600);
        int err = open(dir.File("err").c_str(), O_CREAT | O_WRONLY, 0600);
        RunArgv args;
        // The caller's descriptors themselves are not inherited past exec.
        std::string script =
            "echo o; echo e >&2; cat; [ ! -e /proc/self/fd/" + std::to_string(out) + " ]";
        // The test in brackets is the script's last command, so its result becomes the exit code:
        // 0 only if the descriptor number is absent in the child. The files were opened without
        // O_CLOEXEC, so RunChild has to see to that.
        Sh(args, script.c_str());
        RunCommand cmd;
        // With RCF_CALLER_FDS the array is an input to RunChild: slot 0 receives the child's
        // output, slot 1 its standard error.
        int fds[2] = {out, err};
        Error e;
        cmd.RunChild(args, RCF_CALLER_FDS, fds, &e);
        EXPECT_EQ(0, cmd.WaitChild());
        close(out);
        close(err);
        EXPECT_EQ("o\n", ReadFile(dir.File("out")));
        EXPECT_EQ("e\n", ReadFile(dir.File("err")));
    }
    {
        // Input only.
        RunArgv args;
        std::string script = "cat > '" + dir.File("in") + "'";
        Sh(args, script.c_str());
        RunCommandIo cmd;
        Error e;
        cmd.RunChild(args, RCF_INPUT_ONLY, cmd.Fds(), &e);
        // The child's output isn't piped in this mode, so the read slot stays -1 and only the
        // write slot is filled.
        EXPECT_EQ(-1, cmd.Fds()[0]);
        StrBuf data;
        data.Set("piped\n");
        EXPECT_EQ(6, cmd.Write(data, &e));
        char none[4];
        // cat ends only at end of input, so the write end has to be closed before the wait can
        // finish. With no output channel, the read itself returns 0.
        EXPECT_EQ(0, cmd.Read(none, sizeof none, &e, 1));  // closes input
        EXPECT_EQ(0, cmd.WaitChild());
        EXPECT_EQ("piped\n", ReadFile(dir.File("in")));
    }
    {
        // One socket pair both ways.
        RunArgv args;
        args.AddArg("cat");
        RunCommandIo cmd;
        Error e;
        cmd.RunChild(args, RCF_SOCKETPAIR, cmd.Fds(), &e);
        ASSERT_FALSE(e.Test());
        StrBuf data, line, pending;
        data.Set("ping\n");
        cmd.Write(data, &e);
        // The count includes the line end: four letters plus one. cat echoes at once, so the
        // answer comes back while its input is still open.
        EXPECT_EQ(5, cmd.ReadLine(&line, &pending, &e));
        EXPECT_EQ("ping\n", S(line));
    }
}

// A fixed environment replaces the caller's whole, and standard error can
// go to a descriptor of its own while output and input stay piped.
TEST(RunCommand, OwnEnvironmentAndErrorDescriptor) {
    TempDir dir;
    // Set in this process only to prove its absence in the child, where the script must print an
    // empty pair of brackets for it.
    setenv("RUNCMD_TEST_LEAK", "leaked", 1);
    int err = open(dir.File("err").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    RunArgv args;
    Sh(args, "echo \"[$RUNCMD_TEST_LEAK][$ONLY][$HOME]\"; echo to-err >&2; cat");
    RunCommandIo cmd;
    // The list replaces the environment and holds no PATH, yet the bare names sh and cat still
    // have to be found.
    cmd.SetEnvironment({"ONLY=this one", "HOME=/nonexistent"});
    cmd.SetErrorFd(err);
    Error e;
    // RCF_OWN_STDERR is combined with a channel mode and makes the descriptor given to SetErrorFd
    // count, so "to-err" must not turn up in the piped output.
    cmd.RunChild(args, RCF_PIPES | RCF_OWN_STDERR, cmd.Fds(), &e);
    ASSERT_FALSE(e.Test()) << Msg(e);
    StrBuf in, out;
    in.Set("in\n");
    EXPECT_EQ(0, cmd.RunIo(in, &out, &e));
    close(err);
    unsetenv("RUNCMD_TEST_LEAK");
    EXPECT_EQ("[][this one][/nonexistent]\nin", S(out)) << "RunIo drops the last newline";
    EXPECT_EQ("to-err\n", ReadFile(dir.File("err")));
}

// A child that inherits the caller's streams can still write its standard
// error to a descriptor of its own.
TEST(RunCommand, InheritedStreamsWithAnErrorDescriptorOfTheirOwn) {
    TempDir dir;
    int out = open(dir.File("out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    int err = open(dir.File("err").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    RunArgv args;
    Sh(args, "echo to-out; echo to-err >&2");
    RunCommand cmd;
    cmd.SetErrorFd(err);
    // Buffered test output has to leave before descriptor 1 is swapped; otherwise a later flush
    // would write it into the file that is compared below.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    int none[2] = {-1, -1};
    Error e;
    cmd.RunChild(args, RCF_INHERIT | RCF_OWN_STDERR, none, &e);
    // The result is only stored here. An ASSERT at this point would return from the test with
    // stdout still redirected, so the checks wait until the saved descriptor is back.
    const int status = e.Test() ? -1 : cmd.WaitChild();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(out);
    close(err);
    ASSERT_FALSE(e.Test()) << Msg(e);
    EXPECT_EQ(0, status);
    EXPECT_EQ("to-out\n", ReadFile(dir.File("out")));
    EXPECT_EQ("to-err\n", ReadFile(dir.File("err")));
}

TEST(RunCommand, PollKeepsTheStatusAndStopEndsTheChild) {
    RunArgv quick;
    Sh(quick, "exit 7");
    RunCommand a;
    int fds[2] = {-1, -1};
    Error e;
    a.RunChild(quick, RCF_INPUT_ONLY, fds, &e);
    // PollChild returns true once the child has ended, which may take several rounds.
    while (!a.PollChild(10)) {
    }
    // Polling again after the end must still report true, and the status collected by the poll
    // must be kept for WaitChild.
    EXPECT_TRUE(a.PollChild(0));
    EXPECT_EQ(7, a.WaitChild());
    // The status is handed out once: the first wait takes the 7, and a second one finds nothing
    // left and returns 0.
    EXPECT_EQ(0, a.WaitChild());
    close(fds[1]);

    RunArgv slow;
    slow.AddArg("sleep");
    slow.AddArg("30");
    RunCommand b;
    b.RunChild(slow, RCF_INPUT_ONLY, fds, &e);
    // The child sleeps for 30 seconds, so the poll has to give up and report it as running.
    EXPECT_FALSE(b.PollChild(1));
    b.StopChild();
    // StopChild ends the child with SIGTERM, number 15, which WaitChild reports as 143.
    EXPECT_EQ(128 + 15, b.WaitChild());
    close(fds[1]);
}

TEST(RunCommand, ForkedChildDoesNotFlushParentStdio) {
    TempDir dir;
    std::string path = dir.File("stdout");
    // The test needs a process whose stdout is a file, so a helper is forked and its descriptor 1
    // replaced; the test runner's own stdout stays as it is.
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // A process whose stdout is a file, so stdio buffers fully.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        // The text sits in the stdio buffer when RunChild forks, so the new child holds a copy of
        // it. If that child flushed stdio after its failed exec, the file would contain "once"
        // twice.
        printf("once\n");
        RunArgv args;
        args.AddArg("/nonexistent/prog");
        RunCommand cmd;
        int fds[2];
        Error e;
        cmd.RunChild(args, RCF_PIPES, fds, &e);
        cmd.WaitChild();
        // _exit doesn't flush stdio, so the helper's own copy must be written here. Exit code 0
        // confirms that the start failed as intended.
        fflush(stdout);
        _exit(e.Test() ? 0 : 1);
    }
    int status = 0;
    waitpid(helper, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("once\n", ReadFile(path));
}

TEST(RunCommand, ChildStartsWithDefaultSigpipe) {
    // RunIo ignores SIGPIPE in this process; the child must not inherit it.
    RunArgv args;
    // Ignored signals stay ignored across exec, so what grep reads about itself shows what the
    // shell was started with.
    Sh(args, "grep SigIgn /proc/self/status");
    RunCommandIo cmd;
    StrBuf in, out;
    Error e;
    cmd.Run(args, in, &out, &e);
    ASSERT_GT(out.Length(), 7);
    // Seven characters, "SigIgn:", are skipped, and strtoull passes over the tab after them. Bit n
    // - 1 of the hexadecimal mask stands for signal n, so SIGPIPE, 13, is tested with 0x1000.
    unsigned long long mask = strtoull(out.Text() + 7, nullptr, 16);
    EXPECT_EQ(0ull, mask & (1ull << (SIGPIPE - 1))) << S(out);
}

// AddCmd takes program text, AddArg takes one data word. Text squeezes blanks and quotes only
// words that need it, while ShellText keeps the program text and quotes each data word.
TEST(RunArgs, TextAndWordSplitting) {
    RunArgs a;
    a.AddCmd("git  commit");
    a.AddArg("-m");
    a.AddArg("a message");
    EXPECT_EQ("git commit -m 'a message'", S(a.Text()));
    // The shell gets program text as written: blanks inside its quotes stay.
    EXPECT_EQ("git  commit '-m' 'a message'", S(a.ShellText()));
    RunArgs q;
    q.AddCmd("tool \"a  b\"");
    EXPECT_EQ("tool \"a  b\"", S(q.ShellText()));

    RunArgs b;
    // Quotes join blanks into one word, and a doubled quote stands for a literal one: x""y becomes
    // x"y. The line therefore splits into three words.
    b.AddCmd("prog \"two words\" x\"\"y");
    char *argv[8];
    int n = b.Argv(argv, 8);
    ASSERT_EQ(3, n);
    EXPECT_STREQ("prog", argv[0]);
    EXPECT_STREQ("two words", argv[1]);
    EXPECT_STREQ("x\"y", argv[2]);

    RunArgv v;
    v.AddCmd("git commit");
    v.AddArg("-m");
    v.AddArg("a message");
    StrBuf t;
    EXPECT_STREQ("git commit -m 'a message'", v.Text(&t));
    char *vp[3];
    // One of the three slots is reserved for the closing null pointer, so two words are returned
    // although the list holds more.
    EXPECT_EQ(2, v.Argv(vp, 3));
    EXPECT_EQ(nullptr, vp[2]);
}

// Words full of shell syntax must come back from the shell byte for byte. printf repeats its
// format for each remaining argument, so every word should give one line, an empty word a blank
// one.
TEST(RunShell, HostileDataArgumentsStayData) {
    TempDir dir;
    std::string marker = dir.File("PWNED");
    std::vector<std::string> hostile = {
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "; touch " + marker,
        "a'b\"c",
        "'",
        "two words",
        "",
        "*",
        "$HOME",
        "x\\y",
        "line\nbreak",
    };
    std::string want;
    for (auto &h : hostile) want += h + "\n";

    std::string out = dir.File("out");
    {
        RunArgs a;
        a.AddCmd("printf");
        a.AddArg("%s\\n");
        for (auto &h : hostile) a.AddArg(StrPtr(h.data(), (int)h.size()));
        // The redirection goes in with AddCmd because it has to act as shell syntax; with AddArg
        // it would be quoted and printed.
        a.AddCmd(">");
        a.AddArg(out.c_str());
        RunCommand cmd;
        Error e;
        EXPECT_EQ(0, cmd.RunShell(a, &e));
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(want, ReadFile(out));
    }
    {
        RunArgv v;
        v.AddCmd("printf");
        v.AddArg("%s\\n");
        for (auto &h : hostile) v.AddArg(StrPtr(h.data(), (int)h.size()));
        v.AddCmd("| cat >");
        v.AddArg(out.c_str());
        RunCommand cmd;
        Error e;
        EXPECT_EQ(0, cmd.RunShell(v, &e));
        EXPECT_EQ(want, ReadFile(out));
    }
    // The marker would exist if the shell had run one of the touch commands, in either of the two
    // blocks.
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

TEST(RunShell, FailureSetsExecutionFailed) {
    RunArgs a;
    a.AddCmd("exit 3");
    RunCommand cmd;
    Error e;
    int status = cmd.RunShell(a, &e);
    // RunShell returns the raw wait status, unlike Run and WaitChild, so the exit code has to be
    // taken out with the wait macros.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(0u, Msg(e).find("Execution Failed: exit 3: "));
}

TEST(RunCommand, OpenUrlRunsTheBrowserDetached) {
    TempDir dir;
    std::string tool = dir.File("xdg-open");
    std::string seen = dir.File("seen");
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen << "'\nexit 5\n";
    }
    chmod(tool.c_str(), 0700);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.path + ":" + oldPath).c_str(), 1);

    RunCommand cmd;
    int flag = 0;
    Error e;
    // The & and ? would split or expand the address if a shell saw them unquoted. The returned 5
    // is the tool's exit code, so its file is complete when read below.
    int r = cmd.OpenUrl(StrPtr("http://127.0.0.1/a?b&c"), &flag, &e);
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(1, flag);
    EXPECT_EQ(5, r);
    EXPECT_EQ("http://127.0.0.1/a?b&c", ReadFile(seen));
}

}  // namespace
