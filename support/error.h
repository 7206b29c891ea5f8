// Error: the failure value of the client and support libraries.
//
// An operation that can fail takes an Error * and sets one or more catalog
// messages (ErrorId, support/msgs.h) into it, each followed by its %name%
// arguments with <<.  Nothing is thrown across the library's interfaces.
#pragma once

#include <cstdint>

class StrPtr;
class StrBuf;
class StrDict;
class ErrorPrivate;

enum ErrorSeverity {
    E_EMPTY = 0,   // no error
    E_INFO = 1,    // information only
    E_WARN = 2,    // warning: the lowest severity Test() reports
    E_FAILED = 3,  // the operation failed
    E_FATAL = 4    // fatal
};

// Generic classes of a failure (bits 16-23 of a message code).
enum ErrorGeneric {
    GENERIC_NONE = 0,
    GENERIC_USAGE = 1,
    GENERIC_MISSING = 2,
    GENERIC_CONTEXT = 3,
    GENERIC_ILLEGAL = 4,
    GENERIC_NOTYET = 5,
    GENERIC_PROTECT = 6,
    GENERIC_EMPTY = 17,
    GENERIC_FAULT = 33,
    GENERIC_CLIENT = 34,
    GENERIC_ADMIN = 35,
    GENERIC_CONFIG = 36,
    GENERIC_UPGRADE = 37,
    GENERIC_COMM = 38,
    GENERIC_TOOBIG = 39
};

// Flags of Error::Fmt.
enum ErrorFmtFlags {
    EF_INDENT = 0x01,   // a tab before each message
    EF_NEWLINE = 0x02,  // a newline after the last message too
    EF_NOXLATE = 0x04,  // ignore "lfmt<index>" replacement formats
    EF_CODE = 0x08      // "<UniqueCode>:" before each message
};

// One catalog message: the packed code and the format with %name% slots.
//   bits 28-31 severity, 24-27 argument count, 16-23 generic,
//   10-15 subsystem (message set), 0-9 number within the set.
struct ErrorId {
    int code;
    const char *fmt;

    int Severity() const { return static_cast<int>(static_cast<unsigned>(code) >> 28); }
    int ArgCount() const { return (code >> 24) & 0x0f; }
    int Generic() const { return (code >> 16) & 0xff; }
    int SubSystem() const { return (code >> 10) & 0x3f; }
    int SubCode() const { return code & 0x3ff; }
    int UniqueCode() const { return code & 0xffff; }

    static constexpr int MakeCode(int subsystem, int number, int severity, int generic, int args)
    {
        return static_cast<int>((static_cast<unsigned>(severity) << 28) |
                                (static_cast<unsigned>(args) << 24) |
                                (static_cast<unsigned>(generic) << 16) |
                                (static_cast<unsigned>(subsystem) << 10) |
                                static_cast<unsigned>(number));
    }
};

class Error {
public:
    enum { MaxErrors = 20 };

    Error() : severity(E_EMPTY), generic(0), ep(nullptr) {}
    Error(const Error &other);
    virtual ~Error();

    // Severity E_EMPTY; the messages stay readable until the next Set.
    virtual void Clear() { severity = E_EMPTY; }
    // Warning or worse.
    virtual int Test() const { return severity > E_INFO; }
    // RPC-variable form: "code<i>", "fmt<i>" and the arguments.
    virtual void Marshall(StrDict *out, int keepQuotes = 0);

    // Setting messages.
    Error &Set(const ErrorId &id);
    Error &SetWithDict(const ErrorId &id, StrDict *args);

    Error &operator<<(const StrPtr &arg);
    Error &operator<<(const StrPtr *arg);
    Error &operator<<(const char *arg);
    Error &operator<<(int arg);
    Error &operator<<(unsigned int arg);
    Error &operator<<(long arg);
    Error &operator<<(long long arg);

    // "%operation%: %arg%: %errmsg%" with the text of the current errno.
    void SysError(const char *operation, const char *arg);
    // The network form, "%operation2%: %arg2%: %errmsg2%".
    void NetError(const char *operation, const char *arg);

    static void StrError(StrBuf *out, int errnum);
    static void StrError(StrBuf *out);
    static void StrNetError(StrBuf *out);
    static bool IsSysError();
    static bool IsNetError();
    static int GetNetError();
    static void SetNetError(int err);

    // Reading.
    int GetSeverity() const { return severity; }
    int GetGeneric() const { return generic; }
    int IsInfo() const { return severity == E_INFO; }
    int IsWarning() const { return severity == E_WARN; }
    int IsError() const { return severity > E_WARN; }
    int IsFatal() const { return severity == E_FATAL; }
    const char *FmtSeverity() const;
    static const char *SeverityName(int severity);

    int GetErrorCount() const;
    ErrorId *GetId(int i) const;
    void LimitErrorCount();
    int CheckId(const ErrorId &id) const;
    int CheckIds(const ErrorId &id) const;
    const ErrorId *FindMappedId(const ErrorId table[][2]) const;
    StrDict *GetDict() const;

    // Formatting and copying.  i counts from 1 at the oldest message; -1
    // formats them all, newest first.
    void Fmt(int i, StrBuf *out, int flags = 0) const;
    void Fmt(StrBuf *out, int flags = 0) const { Fmt(-1, out, flags); }

    Error &operator=(const Error &other);
    // Copies every format into own storage, so the Error outlives the
    // dictionary or buffer it was unmarshalled from.
    void Snap();
    void Merge(const Error &other, int skipDuplicates = 0);
    void Dump(const char *trace) const;

    // Unmarshalling takes counts, offsets and lengths from the peer: a
    // block that does not hold together gives false, and the Error holds
    // "RpcTransport: partner is not a Tarsel client/server." instead.
    // UnMarshall keeps pointers into in, UnMarshallRaw into the caller's
    // buffer: both stay valid only as long as those do, or until Snap.
    bool UnMarshall(StrDict *in);
    void MarshallText(StrBuf *out) const;
    bool UnMarshallText(const StrPtr &in);
    void MarshallRaw(StrBuf *out);
    bool UnMarshallRaw(const StrPtr &in);

private:
    void Reset();
    void Corrupt();

    int severity;
    int generic;
    ErrorPrivate *ep;
};
