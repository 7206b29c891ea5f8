// The trace writer of the Lua engine.
//
// The trace file's name is fixed and only its directory comes from the
// caller.  It is opened without following a symbolic link and must be a
// regular file, so a link or a FIFO planted under that name in a shared
// directory can neither redirect the trace nor stall the script.

#include "script/v9luadebug.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/datetime.h"
#include "support/msgs.h"

namespace {

// A source file is read only up to here; lines past it read "unknown".
constexpr off_t kMaxSource = 16 << 20;

// A signal can interrupt open before it finishes; the call is then repeated, so callers see only
// lasting failures. perm matters only when flags include O_CREAT.
int OpenRetrying(const char *path, int flags, int perm) {
    int fd;
    do {
        fd = open(path, flags, perm);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The text of a regular file, at most kMaxSource bytes; errno-like code in
// *why on failure (-1: not a regular file).
bool ReadSource(const std::string &path, std::string &text, int *why) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. The type check on
    // the open descriptor then turns it down.
    int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        *why = errno;
        return false;
    }
    struct stat st;
    bool ok = true;
    if (fstat(fd, &st) < 0) {
        *why = errno;
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        *why = -1;
        ok = false;
    } else {
        // The size is capped at 16777216 bytes, so the last line of a longer file may be cut in
        // the middle.
        const off_t want = st.st_size < kMaxSource ? st.st_size : kMaxSource;
        text.resize(static_cast<size_t>(want));
        size_t got = 0;
        // read may deliver less than asked, so it goes on until the expected size, the end of the
        // file or an error.
        while (got < text.size()) {
            ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = errno;
                ok = false;
                break;
            }
            if (n == 0) break;  // shrank meanwhile
            got += static_cast<size_t>(n);
        }
        // Drops the zero bytes that resize put in beyond what was read.
        text.resize(got);
    }
    close(fd);
    return ok;
}

}  // namespace

v9script::impl53::Debug::Debug() : clock(std::make_unique<DateTimeHighPrecision>()) {
    pidText.Set(std::to_string(static_cast<long>(getpid())).c_str());
}

// Writes a closing entry if a trace is open. clock->Now() comes first because Header prints the
// time the clock last took. A write error has nowhere to go.
v9script::impl53::Debug::~Debug() {
    if (traceFd >= 0) {
        Error ignored;
        clock->Now();
        lineBuffer.Clear();
        Header(&lineBuffer);
        lineBuffer.Append("End of script\n\n");
        Write(&ignored);
    }
    CloseFile();
}

// The -1 marks the trace as closed, which makes a second call harmless and turns Write into a
// no-op.
void v9script::impl53::Debug::CloseFile() {
    if (traceFd >= 0) close(traceFd);
    traceFd = -1;
}

// Keeps the label pointer without copying the text, so the label must stay valid as long as
// headers are written. Only level 1 opens a trace file.
void v9script::impl53::Debug::Open(int newLevel, const StrPtr *newLabel, const StrPtr &directory,
                                   Error *e) {
    level = newLevel;
    label = newLabel;
    if (newLevel != 1) return;

    std::unique_ptr<PathSys> path = PathSys::CreatePtr();
    path->SetFromLocal(directory, StrPtr(kFileName));
    CloseFile();
    tracePath.Set(*path);

    int fd = OpenRetrying(tracePath.Text(),
                          O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        e->SysError("open for read/write", tracePath.Text());
        return;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        e->SysError("open for read/write", tracePath.Text());
        close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        e->Set(MsgOs::Sys) << "open for read/write" << tracePath << "not a regular file";
        close(fd);
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted just for the open; once the file is known to be regular, the
    // descriptor goes back to ordinary blocking writes.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Must be set before the Write below, which does nothing without a descriptor. fd is not used
    // after this.
    traceFd = FileSys::AboveStd(fd);

    clock->Now();
    lineBuffer.Clear();
    Header(&lineBuffer);
    lineBuffer.Append("Start of script\n");
    Write(e);
}

void v9script::impl53::Debug::Write(Error *e) {
    if (traceFd < 0) return;
    // One write per entry: appends of several processes do not interleave.
    const char *p = lineBuffer.Text();
    size_t left = static_cast<size_t>(lineBuffer.Length());
    // Normally one pass is enough. After a partial write the rest follows, and an interrupted call
    // is repeated.
    while (left > 0) {
        ssize_t n = write(traceFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for SysError to report.
            if (n == 0) errno = EIO;
            e->SysError("write", tracePath.Text());
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Seconds 12, nanos 345, pid 77 and label x give "12.000000345 77 x ". The nanoseconds are padded
// to nine digits so that they read as a fraction. Without a label its place stays empty, leaving
// two spaces.
void v9script::impl53::Debug::FormatHeader(StrBuf *out, int64_t seconds, int64_t nanos,
                                           const StrPtr &pid, const StrPtr *label) {
    char stamp[48];
    snprintf(stamp, sizeof stamp, "%lld.%09lld ", static_cast<long long>(seconds),
             static_cast<long long>(nanos));
    out->Append(stamp);
    out->Append(&pid);
    out->Append(" ");
    if (label) out->Append(label);
    out->Append(" ");
}

void v9script::impl53::Debug::Header(StrBuf *out) {
    FormatHeader(out, clock->Seconds(), clock->Nanos(), pidText, label);
}

std::vector<std::string> v9script::impl53::Debug::SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    const size_t n = text.size();
    while (at < n) {
        size_t end = at;
        while (end < n && text[end] != '\n' && text[end] != '\r') end++;
        lines.push_back(text.substr(at, end - at));
        if (end == n) break;
        size_t next = end + 1;
        // Two different end characters in a row count as one line end, two equal ones as two. So
        // "a\r\nb\n\nc" gives a, b, an empty line and c, which keeps indexes in step with line
        // numbers.
        if (next < n && (text[next] == '\n' || text[next] == '\r') && text[next] != text[end])
            next++;
        at = next;
    }
    return lines;
}

// Fills the cache on success. A failed file is not entered, so a later event from the same source
// tries it again.
bool v9script::impl53::Debug::LoadSource(const std::string &name, Error *e) {
    std::string text;
    int why = 0;
    if (!ReadSource(name, text, &why)) {
        StrBuf reason;
        if (why > 0) {
            Error::StrError(&reason, why);
        } else {
            reason.Set("not a regular file");
        }
        std::string message = "v9script::impl53::Debug::TraceCB() could not open source file '" +
                              name + "': " + reason.Text();
        e->Set(MsgScript::GenericFatal) << message.c_str();
        return false;
    }
    sourceCache[name] = SplitLines(text);
    return true;
}

// Handles one hook event and returns false only when e holds an error. Events that are skipped
// count as success.
bool v9script::impl53::Debug::TraceCB(lua_State *L, lua_Debug *ar, Error *e) {
    if (!lua_getinfo(L, "nSl", ar)) return true;
    // Only Lua functions: neither C functions nor a main chunk.
    if (!ar->what || strcmp(ar->what, "Lua") != 0) return true;
    const char *source = ar->source ? ar->source : "";
    // Drops the first character, which for a file is the @ mark that Lua puts before its name.
    const std::string name = source[0] ? source + 1 : "";
    if (name.compare(0, 9, "Internal/") == 0) return true;

    // Only sources marked @ are files. Loading happens before depth is touched, so a failure here
    // leaves the count alone.
    if (source[0] == '@' && sourceCache.find(name) == sourceCache.end() && !LoadSource(name, e))
        return false;

    int line;
    int shown;  // a return carries the depth of the function it leaves
    switch (ar->event) {
        case LUA_HOOKCALL:
        case LUA_HOOKTAILCALL:
            line = ar->linedefined;
            // A call at depth 0 shows 1, the lines inside it show 1, and its return shows 1 before
            // depth falls back to 0.
            shown = ++depth;
            break;
        case LUA_HOOKRET:
            line = ar->lastlinedefined;
            shown = depth--;
            break;
        case LUA_HOOKLINE:
            line = ar->currentline;
            shown = depth;
            break;
        default:
            return true;
    }
    // Lua gives -1 when no line is known. The test follows the switch so that depth is still
    // counted for such calls and returns.
    if (line == -1) return true;

    clock->Now();
    lineBuffer.Clear();
    // The source name gets a line of its own whenever it differs from the previous entry's, and
    // goes out in the same Write.
    if (name != lastSource) {
        lastSource = name;
        Header(&lineBuffer);
        lineBuffer.Append(name.c_str(), static_cast<int>(name.size()));
        lineBuffer.Append("\n");
    }
    Header(&lineBuffer);
    char number[24];
    snprintf(number, sizeof number, "%5d ", line);
    lineBuffer.Append(number);
    // Tracing can begin inside a function, whose return then arrives at depth 0. The marker count
    // is held at 1 so that the line still has one.
    if (shown < 1) shown = 1;
    for (int i = 0; i < shown; i++) lineBuffer.Append(">>> ");
    lineBuffer.Append(" ");

    const char *text = "unknown";
    auto cached = source[0] == '@' ? sourceCache.find(name) : sourceCache.end();
    // Lua counts lines from 1 and the vector from 0. A line past the cached text, or a chunk that
    // is not a file, keeps "unknown".
    if (cached != sourceCache.end() && line >= 1 &&
        static_cast<size_t>(line) <= cached->second.size())
        text = cached->second[static_cast<size_t>(line) - 1].c_str();
    lineBuffer.Append(text);
    lineBuffer.Append("\n");

    Write(e);
    return !e->Test();
}
