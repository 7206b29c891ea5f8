// The debug log: DebugLog::Printf collects text per thread until a newline
// arrives and hands the complete line to the thread's V9DebugConfig, which
// sends it to its ErrorLog, to a callback or to standard output.  It tests no
// level itself: trace points test Tunables::DebugLevel first.
#pragma once

class ErrorLog;
class StrBuf;

class V9DebugConfig {
public:
    using Callback = void (*)(void *context, StrBuf *line);

    V9DebugConfig();
    virtual ~V9DebugConfig();
    V9DebugConfig(const V9DebugConfig &) = delete;
    V9DebugConfig &operator=(const V9DebugConfig &) = delete;

    // Emits the buffer's text; the caller empties the buffer.
    virtual void Output();
    virtual StrBuf *Buffer();
    // Room to format into at the buffer's current length.
    virtual int Reserve(int n);
    virtual V9DebugConfig *Clone();

    static void SetCurrent(V9DebugConfig *config);
    static V9DebugConfig *Current();
    static V9DebugConfig *CloneCurrent();

    StrBuf *buffer;          // owned, created on first use
    int highWater;           // largest offset + room ever reserved
    ErrorLog *log;           // owned only when ownsLog
    Callback callback;
    void *context;
    int ownsLog;
};

class DebugLog {
public:
    // printf-style trace; errno is the same after the call as before.
    static void Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // "yyyy/mm/dd hh:mm:ss nnnnnnnnn pid N: "
    static void FormatTimePrefix(StrBuf *out);
    static void PrintTimePrefix();
    static void UnbufferStdout();
};
