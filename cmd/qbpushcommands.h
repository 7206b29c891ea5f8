// A push's commands as the client sent them.  Git hands them to the
// pre-receive hook one per line and writes each ref name as it is, so a
// name with a line feed reaches the hook as two updates that both look
// valid, while receive-pack later refuses the one name it holds.  The
// service reads the command list at the start of the client's stream,
// exactly as receive-pack reads it, while it passes the stream on, and
// tells the hook which names Git would refuse: the hook refuses the whole
// push before anything reaches the depot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/qbutils.h"

class RunCommand;

namespace QB {

// The command list of receive-pack's protocol (v0 and v1) read from the
// stream a piece at a time, as receive-pack reads it: pkt-lines up to the
// flush that ends the list, "shallow" lines and a push certificate passed
// over, one trailing line feed of a line dropped, a line's text ending at
// its first NUL (the capabilities follow it, words that any of Git's white
// space separates).  Holds one pkt-line at most.
class PushCommandScanner {
public:
    // Names kept of those Git would refuse, and the bytes kept of each.
    static constexpr size_t kMaxRefused = 8;
    static constexpr size_t kMaxRefusedBytes = 256;

    // Takes the next bytes; those after the end of the list are not looked at.
    void Feed(const char *data, size_t size);
    // The stream ended.
    void End();

    // Nothing more is looked at: the list ended, or the stream ended or
    // broke before it did.
    bool Done() const { return state != kReading; }
    // The list ended as receive-pack reads it, every line a command it takes.
    bool Complete() const { return state == kComplete; }
    size_t Commands() const { return commands; }
    // The client asked for an atomic push: receive-pack then makes every
    // update in one transaction, else one at a time.
    bool Atomic() const { return atomic; }
    // The ref names receive-pack would refuse as funny, in stream order
    // (at most kMaxRefused, each cut to kMaxRefusedBytes), and how many.
    const StrVec &Refused() const { return refused; }
    size_t RefusedCount() const { return refusedCount; }

private:
    enum State { kReading, kComplete, kBroken };
    // The pkt-line whose payload has been read whole.
    void Line();
    void Command(const std::string &line);
    // The capabilities after a line's NUL, which receive-pack reads on
    // every line.
    void Capabilities(const std::string &list);

    State state = kReading;
    bool inCertificate = false;
    char header[4] = {};
    size_t headerHave = 0;
    size_t payloadWant = 0;  // the pkt-line's payload once the header is read
    std::string payload;
    size_t commands = 0;
    bool atomic = false;
    StrVec refused;
    size_t refusedCount = 0;
};

// The client's request body as http-backend hands it to receive-pack: a
// body sent with Content-Encoding "gzip" or "x-gzip" is inflated (one gzip
// member, as http-backend does), any other is read as it is.
class PushStreamReader {
public:
    explicit PushStreamReader(bool gzip);
    ~PushStreamReader();
    PushStreamReader(const PushStreamReader &) = delete;
    PushStreamReader &operator=(const PushStreamReader &) = delete;

    // Takes the next bytes of the body as they travel.
    void Feed(const char *data, size_t size);
    void End();
    const PushCommandScanner &Scanner() const { return scanner; }
    bool Done() const { return scanner.Done(); }

private:
    struct Inflater;
    std::unique_ptr<Inflater> inflater;
    PushCommandScanner scanner;
};

// What the service tells the hook of the commands as the client sent them.
struct PushCheck {
    StrVec funny;         // ref names receive-pack refuses (PushCommandScanner::Refused)
    bool atomic = false;  // one transaction for all the updates
};

// The check as the service writes it: a "funny LENGTH" line followed by the
// name's bytes and a line feed for each refused name, "atomic" for an
// atomic push, then "end".  An incomplete list ends without "end".  At
// most about 2.5 KB, so that it fits a pipe whatever its size.
std::string PushCheckText(const PushCommandScanner &scanner);
// Reads the text back: true when it ends with "end".
bool ParsePushCheck(const std::string &text, PushCheck *check);

// The variable that names the hook's end of the check (a descriptor).
extern const char kPushCheckFdVariable[];

// Runs the Git program of a push (git-receive-pack over SSH, http-backend
// for a receive-pack POST) with the service's standard input passed on
// through a pipe while its command list is read (gzip: the body's
// Content-Encoding says so), and the check handed to its pre-receive hook
// before the list's end reaches it.  Standard output is the service's;
// so is standard error, which with a relay passes through the service on
// its way and is handed to the relay as it comes.  Returns the program's
// exit status, -1 (logged) when it cannot start; commands, when given, is
// set to the number of commands the client sent.  bodyLength is the
// request body's CONTENT_LENGTH (-1: none): an input that ends short of it
// (the client went away, and the web server closed korvo's input) ends
// the request, logged once, korvo and the program with everything it
// started (http-backend, told the whole length, would wait for the rest
// for ever).
using ErrorRelay = std::function<void(const char *data, size_t size)>;
int RunCheckedPush(const std::string &program, const StrVec &args, bool gzip,
                   const std::string &display, const ErrorRelay &relay = ErrorRelay(),
                   size_t *commands = nullptr, int64_t bodyLength = -1);
// Passes on what a started program writes to fd (its standard error) until
// it and what it started have closed it, or it has ended and nothing more
// is there (a program it left running may hold the pipe).
void RelayErrorsToEnd(int fd, RunCommand &child, const ErrorRelay &relay);

// The hook's side: the check read from the descriptor the service handed
// down.  False when there is none (the hook runs without the service); a
// check that cannot be read, or that says the list was not read whole,
// refuses the push: why is set then.
bool ReadPushCheck(PushCheck *check, std::string *why);

}  // namespace QB
