/*
 * Turns Error values and finished text into escaped log lines and sends them to an appending file,
 * standard output, standard error or syslog. Report formats an Error and hands it to Syslog or
 * LogWrite; LogWrite falls back to syslog and standard error when the file cannot be written. The
 * text passes through AppendLogLines, which asks LogPlainLength which bytes may stay as they are.
 * SetLog chooses the target and opens a file once to prove that it can be written. The syslog
 * writer is one pointer shared by every ErrorLog of the process.
 */
#include "support/errorlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/filesys.h"
#include "support/error.h"
#include "support/strbuf.h"

// The constexpr constructor sets this up before any dynamic initialiser runs, so start-up code
// elsewhere can already report here.
ErrorLog GlobalErrorLog;

// The log's appending text file: a shared append-only file object, opened
// and closed for every write, so a file rotated or removed underneath is
// simply created again and writers in other processes never interleave.
class ErrorLogFile {
public:
    explicit ErrorLogFile(const char *p) : file(FileSys::Create(FTYPE_APPEND)) { file->Set(StrPtr(p)); }

    const char *Path() const { return file->Name()->Text(); }

    // Creates the missing parent directories, then opens for appending and
    // closes again.
    bool Test(Error *e)
    {
        file->MkDir(*file->Name(), e);
        // A failure to make the directories is dropped on purpose: if it matters, the Open below
        // fails and gives the error the caller sees.
        e->Clear();
        file->Open(FOM_WRITE, e);
        if (e->Test())
            return false;
        file->Close(e);
        return !e->Test();
    }

    bool Append(const StrBuf &text, Error *e)
    {
        file->Open(FOM_WRITE, e);
        if (e->Test())
            return false;
        file->Write(text.Text(), text.Length(), e);
        // After a failed Write, Close reports into a separate Error, so that e still holds the
        // write's own failure.
        Error closeErr;
        file->Close(e->Test() ? &closeErr : e);
        return !e->Test();
    }

    // A file that cannot be opened counts as size 0, so callers cannot tell a missing log from an
    // empty one.
    int64_t Size() const
    {
        Error e;
        file->Open(FOM_READ, &e);
        if (e.Test())
            return 0;
        int64_t size = file->GetSize();
        file->Close(&e);
        return size < 0 ? 0 : size;
    }

    // Rotation: coordinated with the writers through the file's lock.
    bool Rename(const char *to)
    {
        std::unique_ptr<FileSys> target(FileSys::Create(FTYPE_TEXT));
        target->Set(StrPtr(to));
        Error e;
        file->Rename(target.get(), &e);
        return !e.Test();
    }

private:
    std::unique_ptr<FileSys> file;
};

namespace {

void SystemSyslog(const char *ident, int option, int facility, int priority, const char *text)
{
    openlog(ident, option, facility);
    // The fixed "%s" matters because escaped text contains sequences such as %1b, which syslog
    // would otherwise read as conversions.
    syslog(priority, "%s", text);
    closelog();
}

ErrorLog::SyslogWriter syslogWriter = SystemSyslog;

// Text as the log writes it: escaped, its lines unchanged.
void Escaped(const StrBuf &text, StrBuf *out)
{
    out->Clear();
    AppendLogLines(text.Text(), text.Length(), "", out);
}

} // namespace

// Accepts a character only when it is complete within length. For example E2 82 AC gives 3, the
// same bytes with length 2 give 0, and C0 80 gives 0 because C0 can lead nothing.
int LogPlainLength(const char *text, int length)
{
    if (length <= 0)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned c = p[0];
    if (c < 0x80)
        return (c < 0x20 && c != '\t') || c == 0x7f ? 0 : 1;
    // The well-formed sequences: the bounds of the first continuation byte
    // rule out the overlong forms, the surrogates and what lies past
    // U+10FFFF; C0, C1 and F5 to FF lead none.
    int more = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        more = 1;
        if (c == 0xc2)
            lo = 0xa0;  // U+0080 to U+009F are the C1 controls
    } else if (c >= 0xe0 && c <= 0xef) {
        more = 2;
        if (c == 0xe0)
            lo = 0xa0;
        if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        more = 3;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (length <= more)
        return 0;
    for (int i = 1; i <= more; ++i) {
        if (p[i] < lo || p[i] > hi)
            return 0;
        // Only the first continuation byte has a narrowed range; the later ones may be anything
        // from 80 to BF.
        lo = 0x80;
        hi = 0xbf;
    }
    return more + 1;
}

// The prefix is written when the first byte of a line is reached, so an empty text adds nothing
// and a final line end is not followed by a lone prefix. With prefix "P: ", the bytes a, 1B, line
// end, b become "P: a%1b", a line end and "P: b". The prefix itself is not escaped.
void AppendLogLines(const char *text, int length, const char *prefix, StrBuf *out)
{
    static const char digits[] = "0123456789abcdef";
    bool lineStart = true;
    for (int i = 0; i < length;) {
        if (lineStart && prefix && *prefix)
            out->Append(prefix);
        lineStart = false;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out->Extend('\n');
            lineStart = true;
            ++i;
            continue;
        }
        const int plain = LogPlainLength(text + i, length - i);
        if (plain == 0) {
            const char escape[3] = { '%', digits[c >> 4], digits[c & 0xf] };
            out->Append(escape, 3);
            // Advances a single byte even inside a broken sequence, so that a valid character
            // right after the bad byte is still recognised.
            ++i;
        } else {
            out->Append(text + i, plain);
            i += plain;
        }
    }
    out->Terminate();
}

// Returns the previous writer so that a test can put it back; null restores the default one.
ErrorLog::SyslogWriter ErrorLog::SetSyslogWriter(SyslogWriter w)
{
    SyslogWriter old = syslogWriter;
    syslogWriter = w ? w : SystemSyslog;
    return old;
}

ErrorLog::~ErrorLog()
{
    delete logFile;
    logFile = nullptr;
}

// Leaves hook and context alone; only the tag, the target and the file are reset.
void ErrorLog::Init()
{
    target = TargetStderr;
    tag = "Error";
    delete logFile;
    logFile = nullptr;
}

// The hook is not taken over. The file is opened through a separate ErrorLogFile on the same path,
// because each ErrorLog deletes its own. Only the tag's pointer is copied, so the string must
// outlive both logs.
void ErrorLog::Copy(const ErrorLog &from)
{
    tag = from.tag;
    target = from.target;
    hook = nullptr;
    context = nullptr;
    delete logFile;
    logFile = nullptr;
    if (from.logFile && from.target == TargetFile)
        logFile = new ErrorLogFile(from.logFile->Path());
}

void ErrorLog::SetLog(const char *name)
{
    Error e;
    if (!SetLog(name, &e))
        GlobalErrorLog.Report(&e, ReportHeader | ReportHook);
}

// A null name changes nothing and counts as success. The three special names must match exactly;
// anything else, "Syslog" included, is taken as a file path.
bool ErrorLog::SetLog(const char *name, Error *failure)
{
    if (!name)
        return true;
    static const struct {
        const char *name;
        int target;
    } kNamed[] = { { "syslog", TargetSyslog }, { "stdout", TargetStdout }, { "stderr", TargetStderr } };
    for (const auto &n : kNamed) {
        if (!strcmp(name, n.name)) {
            // A file left from an earlier SetLog would otherwise keep
            // receiving the lines meant for the new target.
            delete logFile;
            logFile = nullptr;
            target = n.target;
            return true;
        }
    }

    ErrorLogFile *file = new ErrorLogFile(name);
    delete logFile;
    logFile = file;
    if (!file->Test(failure))
        return false;
    target = TargetFile;
    return true;
}

bool ErrorLog::Rename(const char *path)
{
    if (!logFile || !path)
        return false;
    return logFile->Rename(path);
}

int64_t ErrorLog::GetLogSize() const
{
    return logFile ? logFile->Size() : 0;
}

const char *ErrorLog::GetLogPath() const
{
    return logFile ? logFile->Path() : nullptr;
}

// Compares the content, so a tag explicitly set to "Error" also gives null.
const char *ErrorLog::GetTag() const
{
    return (!tag || !strcmp(tag, "Error")) ? nullptr : tag;
}

// The priority is LOG_ERR only for a fatal e with withSeverity set, otherwise LOG_WARNING. A null
// ident means the tag. Empty text still sends one record, holding just the severity prefix if
// there is one.
void ErrorLog::Syslog(Error *e, int withSeverity, const char *ident, const char *text)
{
    if (!tag)
        Init();
    const char *id = ident ? ident : tag;
    int priority = LOG_WARNING;
    StrBuf prefix;
    if (withSeverity && e) {
        priority = e->GetSeverity() == E_FATAL ? LOG_ERR : LOG_WARNING;
        prefix.Set(e->FmtSeverity());
        prefix.Append(": ");
    }
    if (!text || !*text) {
        syslogWriter(id, LOG_PID, LOG_DAEMON, priority, prefix.Text());
        return;
    }
    // A record for each line, each escaped.
    StrBuf lines;
    AppendLogLines(text, static_cast<int>(strlen(text)), prefix.Text(), &lines);
    const char *start = lines.Text();
    const char *end = start + lines.Length();
    while (start < end) {
        const char *newline = static_cast<const char *>(memchr(start, '\n', size_t(end - start)));
        // The line end stays in its record; only the last record can lack one.
        const char *next = newline ? newline + 1 : end;
        StrBuf record;
        record.Set(start, int(next - start));
        syslogWriter(id, LOG_PID, LOG_DAEMON, priority, record.Text());
        start = next;
    }
}

// The flush comes before the unlock, otherwise the buffered text could reach the stream after
// another process has taken the lock. The result of flock is ignored, so a stream that cannot be
// locked is still written.
void ErrorLog::WriteStd(const StrBuf &text, int toStderr)
{
    FILE *f = toStderr ? stderr : stdout;
    int fd = fileno(f);
    StrBuf escaped;
    Escaped(text, &escaped);
    // Lines of several processes sharing the stream stay whole.
    flock(fd, LOCK_EX);
    fputs(escaped.Text(), f);
    fflush(f);
    flock(fd, LOCK_UN);
}

// Each branch returns when its target has been served, unless alsoStderr asks for a copy; the code
// then falls through to WriteStd at the end. Text arriving here is escaped once more by Syslog or
// WriteStd, which changes nothing.
void ErrorLog::LogWrite(const StrBuf &raw, int alsoStderr)
{
    StrBuf text;
    Escaped(raw, &text);
    if (target == TargetSyslog) {
        Syslog(nullptr, 0, nullptr, text.Text());
        if (!alsoStderr)
            return;
    } else if (logFile) {
        Error failure;
        if (!logFile->Append(text, &failure)) {
            // Never fatal: the line goes to syslog and the failure to stderr.
            Syslog(nullptr, 0, nullptr, text.Text());
            StrBuf msg;
            failure.Fmt(&msg, 2);
            Syslog(&failure, 1, nullptr, msg.Text());
            // A fresh log aimed at standard error reports the failure, so it cannot come back to
            // the file that just failed. It has no hook, so the ReportHook flag has no effect
            // here.
            ErrorLog tmp;
            tmp.Init();
            tmp.tag = tag;
            tmp.Report(&failure, ReportHeader | ReportHook);
        }
        if (!alsoStderr)
            return;
    } else if (target == TargetFile && !alsoStderr) {
        return;
    }

    WriteStd(text, target != TargetStdout);
    // The second copy is skipped when both streams are terminals, where the user would probably
    // see the same text twice.
    if (target == TargetStdout && alsoStderr && !(isatty(1) && isatty(2)))
        WriteStd(text, 1);
}

void ErrorLog::Report(Error *e, int flags)
{
    if (!e || e->GetSeverity() == E_EMPTY)
        return;
    if (!tag)
        Init();
    StrBuf text;
    // The flags are EF_NEWLINE, plus EF_INDENT when a header is wanted, so the messages stand
    // indented under the header line.
    e->Fmt(&text, 2 | ((flags & ReportHeader) ? 1 : 0));

    if (target == TargetSyslog) {
        // Syslog gets no header line: the tag travels as the ident and the severity as a prefix on
        // each record. This branch returns before the hook is reached.
        Syslog(e, flags & ReportHeader, nullptr, text.Text());
        if (flags & ReportStderr)
            WriteStd(text, 1);
        return;
    }

    if (flags & ReportHeader) {
        StrBuf out;
        out.Set(tag);
        out.Append(" ");
        out.Append(e->FmtSeverity());
        out.Append(":\n");
        out.Append(&text);
        LogWrite(out, flags & ReportStderr);
    } else {
        LogWrite(text, flags & ReportStderr);
    }
    if ((flags & ReportHook) && hook)
        hook(context, e);
}

// Information-only errors do not pass Test, so they neither get reported nor end the process. exit
// still runs the atexit handlers and static destructors, and the parent sees status 255.
void ErrorLog::Abort(Error *e)
{
    if (!e || !e->Test())
        return;
    Report(e, ReportHeader | ReportHook | ReportStderr);
    exit(-1);
}
