/*
 * Builds trace text in the buffer of the calling thread's current config and emits it once the
 * buffered text ends in a newline. Printf asks that config for its buffer and for room, formats in
 * place, then calls Output, which prefers the callback, then the log, then standard output. With
 * no current config, text goes straight to standard output, unbuffered here and without a time
 * prefix. The current pointer is per thread and not owned, so each thread sets its own.
 */
#include "support/debug.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "support/datetime.h"
#include "support/errorlog.h"
#include "support/strbuf.h"
#include "support/tunable.h"

namespace {

thread_local V9DebugConfig *currentConfig = nullptr;

} // namespace

V9DebugConfig::V9DebugConfig()
    : buffer(nullptr), highWater(0), log(nullptr), callback(nullptr), context(nullptr), ownsLog(0)
{
}

V9DebugConfig::~V9DebugConfig()
{
    if (currentConfig == this)
        currentConfig = nullptr;
    delete buffer;
    if (ownsLog)
        delete log;
}

StrBuf *V9DebugConfig::Buffer()
{
    if (!buffer)
        buffer = new StrBuf;
    return buffer;
}

// Returns the larger of n and the space left below the high-water mark, and raises the mark when
// needed. With a mark of 200 and 50 characters buffered, Reserve(80) returns 150 and leaves the
// mark alone; with nothing reserved yet it returns 80 and sets the mark to 80.
int V9DebugConfig::Reserve(int n)
{
    int length = buffer ? buffer->Length() : 0;
    int room = highWater - length > n ? highWater - length : n;
    if (length + n > highWater)
        highWater = length + n;
    return room;
}

void V9DebugConfig::Output()
{
    StrBuf *text = Buffer();
    // Every line of the text a line of its own, with its own time prefix,
    // and escaped as the log writes it, whatever reads it.
    StrBuf prefix;
    if (!callback && Tunables::DebugLevel(DT_TIME) > 0)
        DebugLog::FormatTimePrefix(&prefix);
    StrBuf lines;
    AppendLogLines(text->Text(), text->Length(), prefix.Text(), &lines);
    if (callback) {
        callback(context, &lines);
        return;
    }
    if (log)
        log->LogWrite(lines, 0);
    else
        fputs(lines.Text(), stdout);
}

// The copy gets its own ErrorLog but no callback, context or pending text. Without a log to copy,
// it writes to standard output.
V9DebugConfig *V9DebugConfig::Clone()
{
    V9DebugConfig *c = new V9DebugConfig;
    if (log) {
        c->log = new ErrorLog;
        c->log->Copy(*log);
        c->ownsLog = 1;
    }
    return c;
}

void V9DebugConfig::SetCurrent(V9DebugConfig *config)
{
    currentConfig = config;
}

V9DebugConfig *V9DebugConfig::Current()
{
    return currentConfig;
}

V9DebugConfig *V9DebugConfig::CloneCurrent()
{
    return currentConfig ? currentConfig->Clone() : nullptr;
}

void DebugLog::Printf(const char *fmt, ...)
{
    int savedErrno = errno;
    V9DebugConfig *config = currentConfig;
    va_list ap;
    va_start(ap, fmt);
    if (!config) {
        vfprintf(stdout, fmt, ap);
        va_end(ap);
        errno = savedErrno;
        return;
    }

    StrBuf *buf = config->Buffer();
    int start = buf->Length() < 0 ? 0 : buf->Length();
    buf->SetLength(start);
    int room = config->Reserve(80);
    char *at = buf->Alloc(room);
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(again, ap);
    int r = vsnprintf(at, size_t(room), fmt, ap);
    if (r < 0)
        r = 0;
    // The result excludes the terminator, so r equal to room is already cut: 80 characters need 81
    // bytes, hence r + 1 below.
    if (r >= room) {
        // Redo once with the exact size; the high-water mark makes lines of
        // this length fit in one pass from now on.
        buf->SetLength(start);
        room = config->Reserve(r + 1);
        at = buf->Alloc(room);
        r = vsnprintf(at, size_t(room), fmt, again);
        if (r < 0)
            r = 0;
        if (r >= room)
            r = room - 1;
    }
    va_end(again);
    va_end(ap);
    buf->SetLength(start + r);

    // Only a newline at the very end emits: "a\nb" waits until a later call completes the line.
    if (buf->Length() > 0 && buf->Text()[buf->Length() - 1] == '\n') {
        config->Output();
        buf->SetLength(0);
        buf->Terminate();
    }
    errno = savedErrno;
}

void DebugLog::FormatTimePrefix(StrBuf *out)
{
    DateTimeHighPrecision now;
    now.Now();
    char stamp[DateTimeBufSize];
    now.Fmt(stamp);
    char buf[DateTimeBufSize + 40];
    snprintf(buf, sizeof buf, "%s pid %d: ", stamp, int(getpid()));
    out->Set(buf);
}

void DebugLog::PrintTimePrefix()
{
    StrBuf prefix;
    FormatTimePrefix(&prefix);
    Printf("%s", prefix.Text());
}

void DebugLog::UnbufferStdout()
{
    setbuf(stdout, nullptr);
}
