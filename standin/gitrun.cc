/*
 * Runs a Git command as a child process and collects its exit status, its output and the start of
 * its standard error. Run builds the argument list and the environment, feeds input and drains
 * output in one poll loop, then closes the pipes, waits for the child and turns the outcome into
 * true or a one-line message. A Git object holds just two paths, so calls share no state but the
 * directories on disk.
 */
#include "standin/gitrun.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standin/scratch.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// What of Git's standard error goes into a message.
const size_t kErrorText = 4096;

// Makes Git's text fit on one line of a message: "fatal: a\nhint: b\n" becomes "fatal: a hint: b".
std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    for (char &c : s)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return s;
}

}  // namespace

// Only paths are built here; Run creates the directories on first use.
Git::Git(const std::string &r) : root(r), home(r + "/git-home") {}

std::vector<std::string> Git::Environment() const
{
    const char *path = getenv("PATH");
    // GIT_NO_REPLACE_OBJECTS makes Git ignore refs/replace, so an object id yields that object and
    // not a substitute. Of the server's own variables only PATH comes through, with a default when
    // it is unset or empty.
    return {
        "HOME=" + home,
        "PATH=" + std::string(path && *path ? path : "/usr/bin:/bin"),
        "LC_ALL=C",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_ATTR_NOSYSTEM=1",
        "GIT_TERMINAL_PROMPT=0",
        "GIT_NO_REPLACE_OBJECTS=1",
    };
}

bool Git::Run(const GitCall &call, GitResult *r, std::string *why)
{
    *r = GitResult();
    const std::string label = "git " + (call.args.empty() ? std::string() : call.args[0]);
    std::string tmp = root + "/tmp";
    if ((mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) ||
        (mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)) {
        *why = label + ": " + SysWhy("cannot create", errno == EEXIST ? tmp : home);
        return false;
    }
    // Standard error goes to a file of its own, so a chatty child never
    // blocks on it and its output stays clean.
    std::string name = tmp + "/git-stderr.XXXXXX";
    std::vector<char> t(name.begin(), name.end());
    t.push_back('\0');
    Fd err(mkostemp(t.data(), O_CLOEXEC));
    if (!err.Ok()) {
        *why = label + ": " + SysWhy("cannot create a file in", tmp);
        return false;
    }
    // The open descriptor keeps the file alive without its name, so no return path below has to
    // remove it.
    unlink(t.data());

    RunArgv argv;
    argv.AddArg("git");
    for (const std::string &a : call.args)
        argv.AddArg(a.c_str());
    std::vector<std::string> env = Environment();
    if (!call.gitDir.empty())
        env.push_back("GIT_DIR=" + call.gitDir);
    env.insert(env.end(), call.env.begin(), call.env.end());
    RunCommand child;
    child.SetEnvironment(env);
    child.SetErrorFd(err.Get());
    int fds[2] = {-1, -1};
    Error e;
    child.RunChild(argv, RCF_PIPES | RCF_OWN_STDERR, fds, &e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        *why = label + ": cannot run git: " + Trimmed(std::string(text.Text(), text.Length()));
        return false;
    }
    Fd out(fds[0]), in(fds[1]);
    // Poll reports the pipe writable when there is room for some bytes, not for a whole 64 KiB
    // piece. A blocking write could then hang while the child waits for its output to be read.
    fcntl(in.Get(), F_SETFL, fcntl(in.Get(), F_GETFL) | O_NONBLOCK);

    // Input and output at once: neither pipe can fill while the other
    // side waits.
    std::vector<char> buf(64 * 1024);
    size_t sent = 0;
    bool refused = false, tooMuch = false;
    while (out.Ok()) {
        // Closing the pipe is how the child learns that its input has ended. With empty input this
        // happens on the first pass, before any poll.
        if (in.Ok() && sent == call.input.size())
            in.Close();
        pollfd p[2] = {{out.Get(), POLLIN, 0}, {in.Get(), POLLOUT, 0}};
        if (poll(p, in.Ok() ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (in.Ok() && p[1].revents) {
            size_t n = std::min(buf.size(), call.input.size() - sent);
            ssize_t w = write(in.Get(), call.input.data() + sent, n);
            if (w > 0)
                sent += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                in.Close();  // the child wants no more
        }
        if (!p[0].revents)
            continue;
        ssize_t n = read(out.Get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (call.output) {
            if (!call.output(buf.data(), static_cast<size_t>(n)))
                refused = true;
        } else if (r->out.size() + static_cast<size_t>(n) > kMaxKeptOutput) {
            // The piece that would pass the limit is dropped whole: with 67,108,000 bytes kept,
            // 1,000 more would exceed 67,108,864, so r->out stays at 67,108,000.
            tooMuch = true;
        } else {
            r->out.append(buf.data(), static_cast<size_t>(n));
        }
        if (refused || tooMuch) {
            child.StopChild();
            break;
        }
    }
    // Both ends close before the wait, so a child still reading or writing sees end of file or an
    // error and does not block on a pipe nobody serves.
    out.Close();
    in.Close();
    r->status = child.WaitChild();
    std::vector<char> text(kErrorText);
    // The read starts at offset 0 whatever position the child's writes left behind.
    ssize_t got = pread(err.Get(), text.data(), text.size(), 0);
    if (got > 0)
        r->err = Trimmed(std::string(text.data(), static_cast<size_t>(got)));
    // The two early stops are reported before the exit status, since a child stopped on purpose
    // would otherwise show up as a plain Git failure.
    if (refused) {
        *why = label + ": its output could not be kept";
        return false;
    }
    if (tooMuch) {
        *why = label + ": more output than " + std::to_string(kMaxKeptOutput) + " bytes";
        return false;
    }
    if (r->status != 0) {
        *why = label + " failed (exit status " + std::to_string(r->status) + ")" +
               (r->err.empty() ? std::string() : ": " + r->err);
        return false;
    }
    return true;
}

}  // namespace standin
