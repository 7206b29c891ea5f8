// Command-line flags: short flags from a compact option string ("ab:c#"),
// long options from one process-wide table, operand count checks, and an
// explain mode that turns the parse into a help request.
#pragma once

#include "support/strbuf.h"

class Error;
struct ErrorId;

// One row of the long-option table.
struct LongOption {
    const char *name;
    int code;             // the letter, or a number from 1000 up
    int letter;           // short flag stored for the option, 0 for none
    int kind;             // 0 flag, ':' value, '#' integer, '$' value and
                          // stop, '?' optional "=value"
    const ErrorId *help;  // shown by explain mode when set
};

// Codes of the long options that callers name.
enum LongOptionCode {
    LO_CHANGE = 'c',
    LO_PORT = 'p',
    LO_USER = 'u',
    LO_PREVIEW = 'n',
    LO_DELETE = 'd',
    LO_FORCE = 'f',
    LO_MAX = 'm',
    LO_QUIET = 'q',
    LO_VERSION = 1001,
    LO_CLIENT = 1002,
    LO_CLIENT_UPPER = 1006,
    LO_HELP = 1009,
    LO_BATCHSIZE = 1010,
    LO_PROGRESS = 1018,
    LO_TAB = 1201,
    LO_PID_FILE = 2007,
    // Rows without a fixed number have 3000 + their position in the table.
    LO_STATUS = 3026,
    LO_EXISTS = 3073,
    LO_VALUE = 3155,
    LO_YES = 3180,
    LO_NO = 3181,
    LO_REPLACEMENT = 3182,
    LO_SCRIPT = 3294,
    LO_RUN = 3305,
};

class Options {
public:
    // Argument-count flags: which numbers of remaining operands are fine.
    enum {
        OPT_ONE = 1,
        OPT_TWO = 2,
        OPT_THREE = 4,
        OPT_MORE = 8,
        OPT_NONE = 16,
        OPT_DEFAULT = 32,  // none, reported as one absent operand
    };
    enum { MaxOptions = 256 };

    Options() = default;
    Options(const Options &other) { *this = other; }
    Options &operator=(const Options &other);

    // longOpts: zero-terminated list of accepted long-option codes (null for
    // none). On return argc/argv describe the remaining operands.
    void ParseLong(int &argc, StrPtr *&argv, const char *opts, const int *longOpts, int countFlags,
                   const ErrorId &usage, Error *e);
    void Parse(int &argc, char **&argv, const char *opts, const int *longOpts, int countFlags,
               const ErrorId &usage, Error *e);
    void Parse(int &argc, char **&argv, const char *opts, int countFlags, const ErrorId &usage,
               Error *e) {
        Parse(argc, argv, opts, nullptr, countFlags, usage, e);
    }
    // Options anywhere among the operands; nothing consumed, no usage
    // message, no operand count check.
    void ParseAnywhere(int &argc, StrPtr *&argv, const char *opts, const int *longOpts, Error *e);

    StrPtr *GetValue(int flag, char subFlag, int n);
    void Discard(int flag, char subFlag, int n);

    int Count() const { return count; }
    bool IsValidIndex(int i) const { return i >= 0 && i < count; }
    void GetFlag(int i, StrBuf *out) const;
    void GetValueAt(int i, StrBuf *out) const;
    bool FormatOption(int i, StrBuf *out) const;
    bool FormatOption(int i, Error *e) const;
    void Dump(StrBuf *out) const;

    static const LongOption *Table();
    static int FindCode(int code, Error *e);
    static int GetLetter(int row, Error *e);
    static const char *GetName(int row, Error *e);

private:
    struct Walk;
    bool One(Walk &w, Error *e);
    bool Add(int flag, char flag2, const StrPtr &value, Walk &w, Error *e);
    void Fail(Walk &w, Error *e);

    int count = 0;
    int flags[MaxOptions] = {};
    char flags2[MaxOptions] = {};
    StrPtr values[MaxOptions];
};
