// Tunables: the process-wide table of named integer and string settings.
//
// The first 47 integer settings are the debug categories (DT_ constants);
// each thread may raise them for itself with SetThreadDebug.  Code reads a
// setting straight from the table (Tunables::Value, Tunables::DebugLevel), so
// the test at a trace point is a plain memory read plus one thread-local read.
#pragma once

#include <cstdint>

#include "support/strbuf.h"
#include "support/tunabledefs.h"

class Error;
struct ErrorId;

struct TunableEntry {
    const char *name;        // null in the end marker
    int isSet;
    int value;
    int minVal;
    int maxVal;
    int modVal;              // value is rounded up to a multiple (power of two)
    int k;                   // unit of the K suffix; M is k*k
    int original;            // value before the first set, restored by Unset
    int flag;
    const ErrorId *help;
    const char *recommended;
    int classification[4];
};

struct StringTunableEntry {
    const char *name;
    int isSet;
    const char *defaultValue;
    char *value;             // owned heap copy, or null
    int flag;
    const ErrorId *help;
    const char *recommended;
    int classification[4];
    const char *allowedValues;
};

// Integer setting numbers: debug categories first, then the other settings.
enum TunableIndex {
#define KORVO_TUNE_ENUM5(id, name, v, lo, hi) id,
#define KORVO_TUNE_ENUM7(id, name, v, lo, hi, mod, k) id,
    KORVO_DEBUG_CATEGORIES(KORVO_TUNE_ENUM5)
    KORVO_INT_TUNABLES(KORVO_TUNE_ENUM7)
#undef KORVO_TUNE_ENUM5
#undef KORVO_TUNE_ENUM7
    TUNE_INT_COUNT,                      // number of the end marker
};

enum {
    DT_COUNT = DT_WEBSERVER + 1,         // 47 debug categories
    TUNE_STRING_COUNT = 10,
    TUNE_STRING_FIRST = TUNE_INT_COUNT + 1,
};

// Positions of the string settings (GetStringEntry); their setting numbers
// are TUNE_STRING_FIRST + position.
enum StringTunablePosition {
    STUNE_LBR_SCAN_IGNORE_PATTERN,
    STUNE_SECURITY_DIGEST,
    STUNE_SSL_CLIENT_CA_PATH,
    STUNE_SSL_CLIENT_CIPHER_LIST,
    STUNE_SSL_CLIENT_CIPHER_SUITES,
    STUNE_SSL_CIPHER_LIST,
    STUNE_SSL_CIPHER_SUITES,
    STUNE_SSL_KEYLOG_FILE,
    STUNE_S3_ERROR_RETRY,
    STUNE_S3_CREDENTIALERROR_RETRY,
};

// Per-thread debug overrides, -1 meaning none.  Constant-initialised, so every
// new thread starts with this image.
#define KORVO_TUNE_MINUS1(id, name, v, lo, hi) -1,
inline thread_local int tunableThreadDebug[DT_COUNT] = {
    KORVO_DEBUG_CATEGORIES(KORVO_TUNE_MINUS1)
};
#undef KORVO_TUNE_MINUS1

class Tunables {
public:
    static int IsKnown(const char *name);            // 1 int, 2 string, 0
    static int GetIndex(const char *name);           // -1 when unknown
    static bool IsStringTunable(const char *name);
    static bool IsStringIndex(int index);
    static const char *GetName(int index);
    static int IsSet(int index);
    static int IsSet(const char *name);
    static int GetFlag(int index);
    static TunableEntry *GetEntry(int index);
    static StringTunableEntry *GetStringEntry(int position);

    static int Get(const char *name);
    static StrBuf GetString(const char *name);
    static StrBuf GetString(int index);

    static void SetValue(int index, int value);
    static void SetList(const char *text);
    static void SetString(const char *name, const char *value);
    static void SetThreadDebug(const char *text);
    static void SetAllDebug(int level);
    static void ApplyDebugSetting(const char *text);
    // A line of the client library's settings files (the enviro file, a
    // V9CONFIG file): ApplyDebugSetting, except that a setting the program
    // pinned keeps the program's value.  Each integer setting it names is
    // remembered with origin, the file, for FileSetting.
    static void ApplyFileSetting(const char *text, const char *origin);
    // The settings that text sets (a bare number: every debug category)
    // are the program's own from now on: no settings file changes them.
    static void Pin(const char *text);
    static bool IsPinned(int index);
    // Whether text, as ApplyDebugSetting takes it, sets integer setting
    // index, and to what (the last item naming it).
    static bool Sets(const char *text, int index, int *value);
    // The value the last settings file line naming integer setting index
    // gave it, pinned or not, and that file; false when no file named it.
    static bool FileSetting(int index, int *value, StrBuf *origin);
    static void Unset(const char *name);
    static void UnsetAll();

    static bool CheckValue(const char *text);
    static void Validate(const char *name, const char *text, Error *e);
    static void List(int all, StrBuf *out);

    // Current table value of an integer setting (no thread override).
    static int Value(int index) { return intTable[index].value; }

    // Effective level of a debug category: the table value, raised by the
    // calling thread's override when that is set.
    static int DebugLevel(int category)
    {
        int v = intTable[category].value;
        int o = tunableThreadDebug[category];
        return (o != -1 && o > v) ? o : v;
    }
    static bool Debug(int category, int level) { return DebugLevel(category) >= level; }

    // The table itself: TUNE_INT_COUNT entries and the end marker.
    static TunableEntry intTable[];
    static StringTunableEntry stringTable[];
};
