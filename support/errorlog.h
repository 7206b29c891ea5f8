// ErrorLog: the sink for formatted Error values and finished debug lines, a
// tag plus one target (a file, standard output, standard error or syslog).
#pragma once

#include <cstdint>

class Error;
class StrBuf;
class ErrorLogFile;

class ErrorLog {
public:
    enum Target { TargetFile = 0, TargetStdout = 1, TargetStderr = 2, TargetSyslog = 3 };

    // Report flags.
    enum { ReportHeader = 1, ReportHook = 2, ReportStderr = 4 };

    using Hook = void (*)(void *context, Error *e);

    constexpr ErrorLog() : tag("Error"), target(TargetStderr), logFile(nullptr), hook(nullptr), context(nullptr) {}
    ~ErrorLog();
    ErrorLog(const ErrorLog &) = delete;
    ErrorLog &operator=(const ErrorLog &) = delete;

    void Init();
    void Copy(const ErrorLog &from);

    // "syslog", "stdout", "stderr" or a file path.  A file that cannot be
    // opened leaves the target as it was and is reported to the library's
    // error log, or, with the second form, set in failure (false returned).
    void SetLog(const char *name);
    bool SetLog(const char *name, Error *failure);
    void SetTag(const char *t) { tag = t; }
    void SetTarget(int t) { target = t; }
    void SetHook(void *ctx, Hook h) { context = ctx; hook = h; }

    // Moves the log file aside; the next write creates it again.
    bool Rename(const char *path);
    int64_t GetLogSize() const;
    const char *GetLogPath() const;
    const char *GetTag() const;                // null while still the default
    int GetTarget() const { return target; }

    void Syslog(Error *e, int withSeverity, const char *ident, const char *text);
    void WriteStd(const StrBuf &text, int toStderr);
    void LogWrite(const StrBuf &text, int alsoStderr);
    void Report(Error *e, int flags);
    void Abort(Error *e);                      // Report(e, 7) and exit(-1) when e is set

    // Where syslog text goes: openlog(ident, option, facility), syslog(priority,
    // "%s", text), closelog by default.  Replaceable for tests.
    using SyslogWriter = void (*)(const char *ident, int option, int facility, int priority,
                                  const char *text);
    static SyslogWriter SetSyslogWriter(SyslogWriter w);

private:
    const char *tag;
    int target;
    ErrorLogFile *logFile;
    Hook hook;
    void *context;
};

// The rule of every line a log gets, whatever the text's source: each byte
// that a terminal would act on or that is no text is written %xx
// (lower-case hex), so that no text can move a terminal's cursor, clear
// what it shows or pass for a line of its own: the bytes below 0x20 other
// than tab, DEL, the C1 controls (U+0080 to U+009F, each of their two
// bytes), and every byte that is not part of a valid UTF-8 character (a
// stray or missing continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF).  Valid UTF-8 text stays as it is, '%' too, so the
// rule applied twice writes what it wrote once.  A line end ends a line.
// How many bytes at text (of length) are one character written as it is;
// 0 when its first byte is written escaped (the line end included).
int LogPlainLength(const char *text, int length);
// Appends text to out line by line, each line after prefix and escaped
// so; the line end of each line is kept, and the rest of a text that does
// not end in one stays without it.
void AppendLogLines(const char *text, int length, const char *prefix, StrBuf *out);

// The library's own process-wide log: standard error, tag "Error".
extern ErrorLog GlobalErrorLog;
