/*
 * Keeps the program's named integer and string settings in two tables and reads or changes them by
 * name or by index. A "name=value,name=value" text is split into items, and each name is looked
 * up; numbers are parsed with their unit and clamped before they are stored, strings are copied to
 * the heap. Both tables share one index space: integers start at 0 with the debug categories
 * first, strings at TUNE_STRING_FIRST. Text from settings files takes the same path, but it is
 * recorded and passes over pinned settings. Get prefers a debug level from tunableThreadDebug to
 * the table's value.
 */
#include "support/tunable.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"

// Debug categories take this form, with rounding and unit fixed at 1; the other integer settings
// bring their own.
#define KORVO_TUNE_ROW5(id, name, v, lo, hi) \
    { name, 0, v, lo, hi, 1, 1, v, 0, nullptr, nullptr, { 0, 0, 0, 0 } },
#define KORVO_TUNE_ROW7(id, name, v, lo, hi, mod, k) \
    { name, 0, v, lo, hi, mod, k, v, 0, nullptr, nullptr, { 0, 0, 0, 0 } },

// The categories must come first, because code below treats an index under DT_COUNT as a debug
// category. Searches stop at TUNE_INT_COUNT, ahead of the closing row without a name.
TunableEntry Tunables::intTable[] = {
    KORVO_DEBUG_CATEGORIES(KORVO_TUNE_ROW5)
    KORVO_INT_TUNABLES(KORVO_TUNE_ROW7)
    { nullptr, 0, 0, 0, 0, 1, 1, 0, 0, nullptr, nullptr, { 0, 0, 0, 0 } },
};

#undef KORVO_TUNE_ROW5
#undef KORVO_TUNE_ROW7

static_assert(DT_KORVO == 27 && DT_COUNT == 47, "debug category numbering");

// A row's position plus TUNE_STRING_FIRST is its public index, so reordering rows changes what an
// index means. A row without a default reads as empty until it is set.
StringTunableEntry Tunables::stringTable[] = {
    { "lbr.scan.ignore_pattern", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "security.digest", 0, "sha256", nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 },
      "sha256,sha224,sha384,sha512,sha512_224,sha512_256,sha3_224,sha3_256,"
      "sha3_384,sha3_512,blake3,md5,sha1" },
    { "ssl.client.ca.path", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "ssl.client.cipher.list", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "ssl.client.cipher.suites", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "ssl.cipher.list", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "ssl.cipher.suites", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "ssl.keylog.file", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "s3.error.retry", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
    { "s3.credentialerror.retry", 0, nullptr, nullptr, 1, nullptr, nullptr, { 0, 0, 0, 0 }, nullptr },
};

static_assert(sizeof(Tunables::stringTable) / sizeof(Tunables::stringTable[0]) == TUNE_STRING_COUNT,
              "string setting count");

namespace {

// String values are heap copies owned by the table; release them at exit.
struct StringTableReleaser {
    ~StringTableReleaser()
    {
        // Clearing the pointer matters as much as freeing it: a GetString call later during exit
        // then falls back to the default.
        for (auto &s : Tunables::stringTable) {
            free(s.value);
            s.value = nullptr;
        }
    }
} stringTableReleaser;

// Anything beyond this is far outside every setting's bounds; capping here
// keeps the arithmetic below from overflowing.
constexpr int64_t kNumberCap = int64_t(1) << 48;

// Expects a and b not to be negative. Dividing before multiplying finds an excess without
// overflowing: with b = 1024, an a above 2^38 gives the cap.
int64_t CapMul(int64_t a, int64_t b)
{
    if (b != 0 && (a > kNumberCap / b))
        return kNumberCap;
    int64_t r = a * b;
    return r > kNumberCap ? kNumberCap : r;
}

// "[-]digits[K|k][M|m]" up to end; no digits read as 0, trailing text ignored.
// Large values saturate rather than wrap.
int64_t ParseNumber(const char *p, const char *end, int k)
{
    // The unit k belongs to the setting: "-2K" is -2048 with k = 1024 and -2000 with k = 1000. M
    // multiplies by k twice, and since K and M are tested one after the other, "1KM" multiplies
    // three times.
    int sign = 1;
    if (p < end && *p == '-') {
        sign = -1;
        ++p;
    }
    int64_t n = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        // Capping after each digit keeps the next multiplication by 10 well inside 64 bits,
        // however long the number is.
        if (n > kNumberCap)
            n = kNumberCap;
    }
    int64_t unit = k > 0 ? k : 1;
    if (p < end && (*p == 'K' || *p == 'k')) {
        n = CapMul(n, unit);
        ++p;
    }
    if (p < end && (*p == 'M' || *p == 'm'))
        n = CapMul(n, CapMul(unit, unit));
    return sign * n;
}

// Clamps into the entry's bounds and rounds up to its modVal; a rounding that
// would pass the upper bound stays at the bound instead.
int ClampValue(const TunableEntry &t, int64_t n)
{
    // Clamping comes first, so the rounding below works on a number that fits an int.
    if (n < t.minVal)
        n = t.minVal;
    if (n > t.maxVal)
        n = t.maxVal;
    int64_t mod = t.modVal > 1 ? t.modVal : 1;
    if (mod > 1) {
        // The mask rounds correctly when modVal is a power of two: with 4096, 5000 becomes 8192.
        int64_t r = (n + mod - 1) & ~(mod - 1);
        if (r > t.maxVal) {
            // Falls back to the highest multiple under the bound: with a maximum of 10000 and
            // modVal 4096, 9000 would round to 12288 and becomes 8192. The bound itself is used
            // when that multiple lies below the minimum.
            r = int64_t(t.maxVal) & ~(mod - 1);
            if (r < t.minVal)
                r = t.maxVal;
        }
        n = r;
    }
    return int(n);
}

// One name=value item of a list: [begin, end).
struct Item {
    // Points into the caller's text without a terminator, which is why names are compared by
    // length.
    const char *name;
    int nameLen;
    const char *value;       // null without '='
    const char *end;
};

// Calls f for the pieces between commas: "a=1,b" gives a with value "1" and b with a null value.
// Blanks are kept, and a comma cannot be part of a value. Empty text or a trailing comma gives an
// item with an empty name.
template <typename F>
void ForEachItem(const char *text, F f)
{
    if (!text)
        return;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        if (!end)
            end = p + strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', end - p));
        Item it{ p, int((eq ? eq : end) - p), eq ? eq + 1 : nullptr, end };
        f(it);
        if (!*end)
            break;
        p = end + 1;
    }
}

// Compares length and bytes, so case matters and a prefix does not match. Returns -1 for an
// unknown name.
int FindInt(const char *name, int len)
{
    for (int i = 0; i < TUNE_INT_COUNT; ++i) {
        const char *n = Tunables::intTable[i].name;
        if (int(strlen(n)) == len && !memcmp(n, name, len))
            return i;
    }
    return -1;
}

// Returns the position in the string table; callers add TUNE_STRING_FIRST to get the public index.
int FindString(const char *name, int len)
{
    for (int i = 0; i < TUNE_STRING_COUNT; ++i) {
        const char *n = Tunables::stringTable[i].name;
        if (int(strlen(n)) == len && !memcmp(n, name, len))
            return i;
    }
    return -1;
}

int64_t ItemNumber(const Item &it, int k)
{
    // A name without '=' counts as 0, which the caller then clamps into the setting's bounds.
    return it.value ? ParseNumber(it.value, it.end, k) : 0;
}

void StoreString(StringTunableEntry &s, const char *value, size_t len)
{
    char *copy = static_cast<char *>(malloc(len + 1));
    memcpy(copy, value, len);
    copy[len] = 0;
    // The old value is freed after the copy is made, so value may point into the string being
    // replaced.
    free(s.value);
    s.value = copy;
    s.isSet = 1;
}

// Settings the program set from its own configuration (Pin): the client
// library's settings files, read at every connection, leave them alone.
bool pinnedInt[TUNE_INT_COUNT];
bool pinnedString[TUNE_STRING_COUNT];

// What the settings files last gave each integer setting.  Connections of
// other threads read the files too.
struct FileRecord {
    bool named = false;
    int value = 0;
    StrBuf origin;
};
std::mutex fileRecordsMutex;
// The records are built on first use. Callers hold fileRecordsMutex while they use them.
FileRecord *FileRecords()
{
    static FileRecord records[TUNE_INT_COUNT];
    return records;
}

int BareLevel(const char *text)
{
    // Text without digits reads as 0. The limits matter where long is wider than int; a setting's
    // own bounds are not applied here.
    long n = strtol(text, nullptr, 10);
    if (n > INT_MAX)
        n = INT_MAX;
    if (n < INT_MIN)
        n = INT_MIN;
    return int(n);
}

// SetList, leaving out the pinned settings when fromFile is given (and
// remembering what the file named).
void SetItems(const char *text, const char *fromFile)
{
    ForEachItem(text, [fromFile](const Item &it) {
        int i = FindInt(it.name, it.nameLen);
        if (i >= 0) {
            TunableEntry &t = Tunables::intTable[i];
            int v = ClampValue(t, ItemNumber(it, t.k));
            // The record is written before the pin is checked, so FileSetting can report what a
            // file asked for even when the pinned value stays. The return leaves this item alone
            // and the list goes on.
            if (fromFile) {
                std::lock_guard<std::mutex> hold(fileRecordsMutex);
                FileRecord &record = FileRecords()[i];
                record.named = true;
                record.value = v;
                record.origin.Set(fromFile);
                if (pinnedInt[i])
                    return;
            }
            // Saves the value to go back to on the first set only. With 10 in place, setting 20
            // and then 30 keeps 10 as the original, and Unset restores it.
            if (!t.isSet)
                t.original = t.value;
            t.value = v;
            t.isSet = 1;
            DebugLog::UnbufferStdout();
            return;
        }
        int s = FindString(it.name, it.nameLen);
        if (s >= 0 && !(fromFile && pinnedString[s])) {
            // Without '=' the value starts at the item's end, which has length 0, so the setting
            // becomes an empty string and counts as set.
            const char *v = it.value ? it.value : it.end;
            StoreString(Tunables::stringTable[s], v, size_t(it.end - v));
            DebugLog::UnbufferStdout();
        }
    });
}

} // namespace

// Answers 1 for an integer setting, 2 for a string setting and 0 for an unknown name.
int Tunables::IsKnown(const char *name)
{
    if (!name)
        return 0;
    int len = int(strlen(name));
    if (FindInt(name, len) >= 0)
        return 1;
    if (FindString(name, len) >= 0)
        return 2;
    return 0;
}

int Tunables::GetIndex(const char *name)
{
    if (!name)
        return -1;
    int len = int(strlen(name));
    int i = FindInt(name, len);
    if (i >= 0)
        return i;
    i = FindString(name, len);
    return i >= 0 ? TUNE_STRING_FIRST + i : -1;
}

bool Tunables::IsStringIndex(int index)
{
    return index >= TUNE_STRING_FIRST && index < TUNE_STRING_FIRST + TUNE_STRING_COUNT;
}

bool Tunables::IsStringTunable(const char *name)
{
    return IsStringIndex(GetIndex(name));
}

const char *Tunables::GetName(int index)
{
    if (index >= 0 && index < TUNE_INT_COUNT)
        return intTable[index].name;
    if (IsStringIndex(index))
        return stringTable[index - TUNE_STRING_FIRST].name;
    return nullptr;
}

int Tunables::IsSet(int index)
{
    if (index >= 0 && index < TUNE_INT_COUNT)
        return intTable[index].isSet;
    if (IsStringIndex(index))
        return stringTable[index - TUNE_STRING_FIRST].isSet;
    return 0;
}

int Tunables::IsSet(const char *name)
{
    int i = GetIndex(name);
    // In tunableThreadDebug, -1 means no level given. Another level counts as set here, though the
    // lookup by index does not consider it.
    if (i >= 0 && i < DT_COUNT && tunableThreadDebug[i] != -1)
        return 1;
    return i < 0 ? 0 : IsSet(i);
}

int Tunables::GetFlag(int index)
{
    if (index >= 0 && index < TUNE_INT_COUNT)
        return intTable[index].flag;
    if (IsStringIndex(index))
        return stringTable[index - TUNE_STRING_FIRST].flag;
    // An index outside both tables answers 1 here, where IsSet answers 0.
    return 1;
}

TunableEntry *Tunables::GetEntry(int index)
{
    return index >= 0 && index < TUNE_INT_COUNT ? &intTable[index] : nullptr;
}

// Takes the position in the string table, not the public index that GetIndex returns.
StringTunableEntry *Tunables::GetStringEntry(int position)
{
    return position >= 0 && position < TUNE_STRING_COUNT ? &stringTable[position] : nullptr;
}

int Tunables::Get(const char *name)
{
    // String settings and unknown names both read as 0.
    int i = GetIndex(name);
    if (i < 0 || i >= TUNE_INT_COUNT)
        return 0;
    if (i < DT_COUNT && tunableThreadDebug[i] != -1)
        return tunableThreadDebug[i];
    return intTable[i].value;
}

StrBuf Tunables::GetString(int index)
{
    StrBuf out;
    if (!IsStringIndex(index))
        return out;
    const StringTunableEntry &s = stringTable[index - TUNE_STRING_FIRST];
    // A setting set to an empty string returns that, not its default: "security.digest=" gives an
    // empty text rather than sha256.
    if (s.isSet && s.value)
        out.Set(s.value);
    else if (s.defaultValue)
        out.Set(s.defaultValue);
    return out;
}

StrBuf Tunables::GetString(const char *name)
{
    return GetString(GetIndex(name));
}

// Stores the number as it is, with no clamping, and does not mark the setting as set. A first
// SetList afterwards therefore saves this value as the original.
void Tunables::SetValue(int index, int value)
{
    if (index >= 0 && index < TUNE_INT_COUNT)
        intTable[index].value = value;
}

void Tunables::SetList(const char *text)
{
    SetItems(text, nullptr);
}

void Tunables::SetString(const char *name, const char *value)
{
    if (!name)
        return;
    int s = FindString(name, int(strlen(name)));
    if (s < 0)
        return;
    if (!value)
        value = "";
    // Takes the value whole, so it may contain commas, which a list cannot carry. Pins are not
    // consulted.
    StoreString(stringTable[s], value, strlen(value));
    DebugLog::UnbufferStdout();
}

void Tunables::SetThreadDebug(const char *text)
{
    ForEachItem(text, [](const Item &it) {
        int i = FindInt(it.name, it.nameLen);
        // Settings outside the debug categories are skipped. The table is read for bounds and unit
        // but not changed.
        if (i < 0 || i >= DT_COUNT)
            return;
        const TunableEntry &t = intTable[i];
        tunableThreadDebug[i] = ClampValue(t, ItemNumber(it, t.k));
    });
}

void Tunables::SetAllDebug(int level)
{
    for (int i = 0; i < DT_COUNT; ++i)
        intTable[i].value = level;
    DebugLog::UnbufferStdout();
}

void Tunables::ApplyDebugSetting(const char *text)
{
    if (!text)
        return;
    // An '=' tells a list from a bare level: "3" sets the debug categories to 3, "name=3" just the
    // named setting.
    if (strchr(text, '=')) {
        SetList(text);
        return;
    }
    SetAllDebug(BareLevel(text));
}

void Tunables::ApplyFileSetting(const char *text, const char *origin)
{
    if (!text)
        return;
    if (strchr(text, '=')) {
        // A null origin becomes an empty string, because SetItems takes null to mean that the text
        // is not from a file and would then ignore pins.
        SetItems(text, origin ? origin : "");
        return;
    }
    const int level = BareLevel(text);
    // A bare level goes straight to the unpinned categories and leaves no file record, so
    // FileSetting does not report it.
    for (int i = 0; i < DT_COUNT; ++i)
        if (!pinnedInt[i])
            intTable[i].value = level;
    DebugLog::UnbufferStdout();
}

void Tunables::Pin(const char *text)
{
    if (!text)
        return;
    // Pin marks settings and does not set them, so a value in the text is ignored. A bare level
    // pins the debug categories as a group.
    if (!strchr(text, '=')) {
        for (int i = 0; i < DT_COUNT; ++i)
            pinnedInt[i] = true;
        return;
    }
    ForEachItem(text, [](const Item &it) {
        int i = FindInt(it.name, it.nameLen);
        if (i >= 0) {
            pinnedInt[i] = true;
            return;
        }
        int s = FindString(it.name, it.nameLen);
        if (s >= 0)
            pinnedString[s] = true;
    });
}

bool Tunables::IsPinned(int index)
{
    if (index >= 0 && index < TUNE_INT_COUNT)
        return pinnedInt[index];
    if (IsStringIndex(index))
        return pinnedString[index - TUNE_STRING_FIRST];
    return false;
}

// Works out what text would give the setting without storing it. When a name occurs twice the last
// one counts, as in SetItems, and value is left alone when the answer is false.
bool Tunables::Sets(const char *text, int index, int *value)
{
    if (!text || index < 0 || index >= TUNE_INT_COUNT)
        return false;
    if (!strchr(text, '=')) {
        if (index >= DT_COUNT)
            return false;
        *value = BareLevel(text);
        return true;
    }
    bool found = false;
    ForEachItem(text, [&](const Item &it) {
        if (FindInt(it.name, it.nameLen) != index)
            return;
        *value = ClampValue(intTable[index], ItemNumber(it, intTable[index].k));
        found = true;
    });
    return found;
}

bool Tunables::FileSetting(int index, int *value, StrBuf *origin)
{
    if (index < 0 || index >= TUNE_INT_COUNT)
        return false;
    // Number and origin are copied out under one lock, so they come from the same file entry.
    std::lock_guard<std::mutex> hold(fileRecordsMutex);
    const FileRecord &record = FileRecords()[index];
    if (!record.named)
        return false;
    *value = record.value;
    origin->Set(record.origin);
    return true;
}

void Tunables::Unset(const char *name)
{
    if (!name)
        return;
    int len = int(strlen(name));
    int i = FindInt(name, len);
    if (i >= 0) {
        TunableEntry &t = intTable[i];
        // A value changed through SetValue or SetAllDebug alone has isSet 0 and stays as it is.
        // The pin and the file record are dropped in either case.
        if (t.isSet) {
            t.isSet = 0;
            t.value = t.original;
        }
        pinnedInt[i] = false;
        std::lock_guard<std::mutex> hold(fileRecordsMutex);
        FileRecords()[i].named = false;
        return;
    }
    int s = FindString(name, len);
    if (s >= 0)
        pinnedString[s] = false;
    // With the value gone, GetString returns the default again.
    if (s >= 0 && stringTable[s].isSet) {
        stringTable[s].isSet = 0;
        free(stringTable[s].value);
        stringTable[s].value = nullptr;
    }
}

void Tunables::UnsetAll()
{
    for (int i = 0; i < TUNE_INT_COUNT; ++i)
        Unset(intTable[i].name);
    for (int s = 0; s < TUNE_STRING_COUNT; ++s)
        Unset(stringTable[s].name);
}

// Checks the form strictly, where ParseNumber ignores trailing text: an optional '-', at least one
// digit, at most one suffix and nothing after it. "-", "K" and "1KM" fail.
bool Tunables::CheckValue(const char *text)
{
    if (!text)
        return false;
    const char *p = text;
    if (*p == '-')
        ++p;
    int64_t n = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > INT_MAX)
            return false;
    }
    if (p == digits)
        return false;
    int64_t limit = INT_MAX;
    if (*p == 'K' || *p == 'k') {
        // The suffix limits keep the product within an int at a unit of 1024: 2097150K is
        // 2147481600.
        limit = 2097150;
        ++p;
    } else if (*p == 'M' || *p == 'm') {
        limit = 2047;
        ++p;
    }
    return *p == 0 && n <= limit;
}

void Tunables::Validate(const char *name, const char *text, Error *e)
{
    int i = GetIndex(name);
    if (i < 0) {
        e->Set(MsgSupp::UnknownConfigurable) << (name ? name : "");
        return;
    }
    if (IsStringIndex(i))
        return;
    const TunableEntry &t = intTable[i];
    const char *v = text ? text : "";
    // Compares the number before clamping, since clamping would hide the excess. A huge number
    // saturates and is still reported as too big; null text counts as 0.
    int64_t n = ParseNumber(v, v + strlen(v), t.k);
    if (n < t.minVal)
        e->Set(MsgSupp::ConfigurableTooSmall) << name << StrNum(t.minVal);
    else if (n > t.maxVal)
        e->Set(MsgSupp::ConfigurableTooBig) << name << StrNum(t.maxVal);
}

void Tunables::List(int all, StrBuf *out)
{
    // Appends one "name: value" line per setting. The integers are the table's values, not the
    // levels in tunableThreadDebug.
    for (int i = 0; i < TUNE_INT_COUNT; ++i) {
        const TunableEntry &t = intTable[i];
        if (!all && !t.isSet)
            continue;
        out->Append(t.name);
        out->Append(": ");
        StrNum n(t.value);
        out->Append(&n);
        out->Append("\n");
    }
    for (int s = 0; s < TUNE_STRING_COUNT; ++s) {
        const StringTunableEntry &t = stringTable[s];
        if (!all && !t.isSet)
            continue;
        out->Append(t.name);
        out->Append(": ");
        // Going through GetString makes an unset string show its default when all is given.
        StrBuf v = GetString(TUNE_STRING_FIRST + s);
        out->Append(&v);
        out->Append("\n");
    }
}
