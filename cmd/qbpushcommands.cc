#include "cmd/qbpushcommands.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/qbreceiverules.h"
#include "korvo/qbclientwatch.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "util/gitref.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"

namespace QB {

const char kPushCheckFdVariable[] = "KORVO_PUSH_CHECK_FD";

namespace {

// receive-pack's pkt-line buffer: a payload is shorter than this.
const size_t kLargePacketMax = 65520;
const size_t kIdLength = 40;
const char kEndLine[] = "end\n";
const char kAtomicLine[] = "atomic\n";
// What the hook reads of a check at most; a longer one is no check of ours.
const size_t kMaxCheckText = 16384;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Git's own white space, whatever the locale: a blank, a tab, a line feed
// or a carriage return.
bool IsGitSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether a capability list names the feature, alone or with a value, as
// Git finds it (parse_feature_request): an occurrence that starts the list,
// follows white space or starts where the last search began, and that the
// list's end, white space or "=" follows.
bool HasFeature(const std::string &list, const std::string &feature) {
    size_t from = 0;
    for (;;) {
        const size_t found = list.find(feature, from);
        if (found == std::string::npos) return false;
        const size_t after = found + feature.size();
        if ((found == from || IsGitSpace(list[found - 1])) &&
            (after == list.size() || IsGitSpace(list[after]) || list[after] == '='))
            return true;
        from = found + 1;
    }
}

}  // namespace

void PushCommandScanner::Feed(const char *data, size_t size) {
    while (size > 0 && state == kReading) {
        if (headerHave < sizeof header) {
            const size_t take = std::min(size, sizeof header - headerHave);
            memcpy(header + headerHave, data, take);
            headerHave += take;
            data += take;
            size -= take;
            if (headerHave < sizeof header) return;
            size_t len = 0;
            for (char c : header) {
                const int v = HexValue(c);
                if (v < 0) {
                    state = kBroken;
                    return;
                }
                len = len * 16 + static_cast<size_t>(v);
            }
            if (len < 4) {
                // A flush, or in v0 a delimiter or response end: the list
                // ends there, except inside a certificate, where only a
                // flush may end it.  A length of 3 is an error.
                state = len == 3 || (inCertificate && len != 0) ? kBroken : kComplete;
                return;
            }
            if (len - 4 >= kLargePacketMax) {
                state = kBroken;
                return;
            }
            payloadWant = len - 4;
            payload.clear();
            if (payloadWant == 0) {
                Line();
                continue;
            }
        }
        const size_t take = std::min(size, payloadWant - payload.size());
        payload.append(data, take);
        data += take;
        size -= take;
        if (payload.size() == payloadWant) Line();
    }
}

void PushCommandScanner::End() {
    if (state == kReading) state = kBroken;
}

void PushCommandScanner::Line() {
    headerHave = 0;
    std::string text;
    text.swap(payload);
    // receive-pack ends the push at an error line, in a certificate too.
    if (StartsWith(text, "ERR ")) {
        state = kBroken;
        return;
    }
    if (inCertificate) {
        // Read without dropping the line feed; the certificate's own
        // commands are lines of it, so no name of them holds one.
        if (strcmp(text.c_str(), "push-cert-end\n") == 0) inCertificate = false;
        return;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // A shallow line comes first: what follows its id is not read, a NUL
    // and capabilities included.
    if (text.size() > 8 && StartsWith(text, "shallow ")) {
        if (text.size() < 8 + kIdLength || !IsHexString(text.substr(8, kIdLength))) state = kBroken;
        return;
    }
    const size_t nul = strlen(text.c_str());
    if (nul < text.size()) {
        const std::string rest = text.substr(nul + 1);
        Capabilities(rest.substr(0, strlen(rest.c_str())));
        text.resize(nul);
    }
    if (text == "push-cert") {
        inCertificate = true;
        return;
    }
    Command(text);
}

void PushCommandScanner::Capabilities(const std::string &list) {
    if (HasFeature(list, "atomic")) atomic = true;
}

void PushCommandScanner::Command(const std::string &line) {
    // "OLD NEW NAME", each id as receive-pack's hash takes it.
    const size_t nameAt = 2 * kIdLength + 2;
    if (line.size() < nameAt || line[kIdLength] != ' ' || line[2 * kIdLength + 1] != ' ' ||
        !IsSha1(line.substr(0, kIdLength)) || !IsSha1(line.substr(kIdLength + 1, kIdLength))) {
        // receive-pack ends the push here, before its hook.
        state = kBroken;
        return;
    }
    ++commands;
    const std::string name = line.substr(nameAt);
    if (!IsFunnyRefName(name)) return;
    ++refusedCount;
    if (refused.size() < kMaxRefused) refused.push_back(name.substr(0, kMaxRefusedBytes));
}

struct PushStreamReader::Inflater {
    z_stream stream = {};
    bool open = false;
};

PushStreamReader::PushStreamReader(bool gzip) {
    if (!gzip) return;
    inflater.reset(new Inflater);
    // A gzip member only, as http-backend reads it.
    if (inflateInit2(&inflater->stream, 16 + MAX_WBITS) == Z_OK)
        inflater->open = true;
    else
        scanner.End();
}

PushStreamReader::~PushStreamReader() {
    if (inflater && inflater->open) inflateEnd(&inflater->stream);
}

void PushStreamReader::Feed(const char *data, size_t size) {
    if (scanner.Done()) return;
    if (!inflater) {
        scanner.Feed(data, size);
        return;
    }
    z_stream &z = inflater->stream;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = static_cast<uInt>(size);
    char out[8192];
    // Until the input is used up and zlib holds no more output for it.
    bool full = true;
    while ((z.avail_in > 0 || full) && !scanner.Done()) {
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = sizeof out;
        const int r = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof out - z.avail_out;
        full = z.avail_out == 0;
        // What zlib gave before an error reached receive-pack all the same.
        if (produced > 0) scanner.Feed(out, produced);
        if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR)) {
            scanner.End();
            return;
        }
        if (produced == 0) return;
    }
}

void PushStreamReader::End() {
    scanner.End();
}

std::string PushCheckText(const PushCommandScanner &scanner) {
    std::string text;
    for (const std::string &name : scanner.Refused())
        text += "funny " + std::to_string(name.size()) + "\n" + name + "\n";
    // More than were kept: the first ones name the refusal.
    if (scanner.Atomic()) text += kAtomicLine;
    if (scanner.Complete()) text += kEndLine;
    return text;
}

bool ParsePushCheck(const std::string &text, PushCheck *check) {
    *check = PushCheck();
    StrVec *refused = &check->funny;
    size_t at = 0;
    while (at < text.size()) {
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos) return false;
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (line + "\n" == kEndLine) return at == text.size();
        if (line + "\n" == kAtomicLine) {
            check->atomic = true;
            continue;
        }
        if (!StartsWith(line, "funny ")) return false;
        const std::string digits = line.substr(6);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const size_t length = std::strtoul(digits.c_str(), nullptr, 10);
        if (length > text.size() - at || at + length >= text.size() || text[at + length] != '\n')
            return false;
        refused->push_back(text.substr(at, length));
        at += length + 1;
    }
    return false;
}

namespace {

// Writes all of data to fd; false when the reader has gone (or another
// error).  SIGPIPE is blocked on this thread meanwhile: a broken pipe is
// an error here, never the end of the request.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    }
    ~SigpipeBlocked() {
        // A broken pipe of our own writes is taken back before the mask goes.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked &) = delete;
    SigpipeBlocked &operator=(const SigpipeBlocked &) = delete;

private:
    sigset_t saved;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd;
};

// The check goes to the hook once the list is read; the hook reads it only
// after the list's end, which goes on to receive-pack after it.
void HandOverCheck(Fd &check, const PushCommandScanner &scanner) {
    if (check.fd < 0) return;
    const std::string text = PushCheckText(scanner);
    // The pipe is empty and the text small; were it to block, the hook
    // would find the check cut short and refuse.
    fcntl(check.fd, F_SETFL, O_NONBLOCK);
    if (!WriteAll(check.fd, text.data(), text.size()))
        LogFailure("the push's command check could not be handed over, error=%d", errno);
    check.Close();
}

// One read of Git's standard error, passed on to the service's and to the
// relay; false at its end.
bool RelayErrors(int fd, const ErrorRelay &relay) {
    char block[4096];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    WriteAll(STDERR_FILENO, block, static_cast<size_t>(got));
    relay(block, static_cast<size_t>(got));
    return true;
}

}  // namespace

void RelayErrorsToEnd(int fd, RunCommand &child, const ErrorRelay &relay) {
    bool ended = false;
    for (;;) {
        pollfd from = {fd, POLLIN, 0};
        const int n = poll(&from, 1, ended ? 0 : 200);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            if (ended) return;
            ended = child.PollChild(0);
            continue;
        }
        if (!RelayErrors(fd, relay)) return;
    }
}

int RunCheckedPush(const std::string &program, const StrVec &args, bool gzip,
                   const std::string &display, const ErrorRelay &relay, size_t *commands,
                   int64_t bodyLength) {
    if (commands) *commands = 0;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        LogFailure("RunCmd(%s) failed: no pipe for the push's command check, error=%d",
                   display.c_str(), errno);
        return -1;
    }
    Fd checkRead(pipeFds[0]), checkWrite(pipeFds[1]);
    Fd errorsRead, errorsWrite;
    if (relay) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            LogFailure("RunCmd(%s) failed: no pipe for its standard error, error=%d",
                       display.c_str(), errno);
            return -1;
        }
        errorsRead.fd = pipeFds[0];
        errorsWrite.fd = pipeFds[1];
    }
    // The read end goes down to the hook, two programs below.
    fcntl(checkRead.fd, F_SETFD, 0);
    setenv(kPushCheckFdVariable, std::to_string(checkRead.fd).c_str(), 1);

    RunArgv argv;
    argv.AddCmd(program.c_str());
    for (const std::string &arg : args) argv.AddArg(arg.c_str());
    RunCommand child;
    child.SetEnvironment(GitEnvironment());
    unsetenv(kPushCheckFdVariable);
    if (relay) child.SetErrorFd(errorsWrite.fd);
    Error e;
    int fds[2] = {-1, -1};
    fflush(stdout);
    child.RunChild(argv, RCF_INPUT_ONLY | (relay ? RCF_OWN_STDERR : 0), fds, &e);
    checkRead.Close();
    errorsWrite.Close();
    Fd input(fds[1]);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        LogFailure("RunCmd(%s) failed: %s", display.c_str(), text.Text());
        return -1;
    }

    PushStreamReader reader(gzip);
    // What the client sent, counted against its length.
    uint64_t passed = 0;
    bool inputEnded = false;
    {
        SigpipeBlocked blocked;
        char block[65536];
        for (;;) {
            // The program may end before the client does (over SSH the
            // client keeps its end open for the report): its input's
            // reader gone shows as an error on our end.  Its standard
            // error is read meanwhile, so that it never blocks on it.
            pollfd watch[3] = {
                {STDIN_FILENO, POLLIN, 0}, {input.fd, 0, 0}, {errorsRead.fd, POLLIN, 0}};
            const int ready = poll(watch, 3, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            if (watch[2].revents && !RelayErrors(errorsRead.fd, relay)) errorsRead.Close();
            if (watch[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            if (!(watch[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(STDIN_FILENO, block, sizeof block);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                inputEnded = true;
                break;
            }
            passed += static_cast<uint64_t>(got);
            if (!reader.Done()) {
                reader.Feed(block, static_cast<size_t>(got));
                if (reader.Done()) HandOverCheck(checkWrite, reader.Scanner());
            }
            if (!WriteAll(input.fd, block, static_cast<size_t>(got))) break;
        }
        reader.End();
        HandOverCheck(checkWrite, reader.Scanner());
        input.Close();
        if (commands) *commands = reader.Scanner().Commands();
    }
    if (inputEnded && bodyLength >= 0 && passed < static_cast<uint64_t>(bodyLength)) {
        // The program has begun the reply: nothing more can be answered.
        EndRequestNow("the request body ended after " + std::to_string(passed) + " of its " +
                      std::to_string(bodyLength) + " bytes (the client went away): the request ends");
        child.StopChild();
    }
    if (errorsRead.fd >= 0) RelayErrorsToEnd(errorsRead.fd, child, relay);
    return child.WaitChild();
}

bool ReadPushCheck(PushCheck *check, std::string *why) {
    *check = PushCheck();
    why->clear();
    const char *given = getenv(kPushCheckFdVariable);
    if (!given || !*given) return false;
    const char kUnchecked[] = "the push's commands could not be checked as the client sent them";
    char *end = nullptr;
    errno = 0;
    const long fd = strtol(given, &end, 10);
    struct stat st;
    if (errno != 0 || *end != '\0' || fd < 0 || fd > 65535 ||
        fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        *why = kUnchecked;
        return true;
    }
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxCheckText) {
        const ssize_t got = read(static_cast<int>(fd), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(static_cast<int>(fd));
    if (!ParsePushCheck(text, check)) {
        *check = PushCheck();
        *why = kUnchecked;
    }
    return true;
}

}  // namespace QB
