// The trace writer of the Lua engine: at debug level 1 every call, return
// and line event of a script's Lua functions goes, with the source line
// being run, into ".v9-debug-tracing.txt" in a directory the caller names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/v9script.h"
#include "support/strbuf.h"

class DateTimeHighPrecision;

class v9script::impl53::Debug {
public:
    static constexpr const char *kFileName = ".v9-debug-tracing.txt";

    Debug();
    ~Debug();
    Debug(const Debug &) = delete;
    Debug &operator=(const Debug &) = delete;

    // Level 1 opens the trace file (appending) and writes the opening line;
    // failures stay in e and leave the writer without a file.
    void Open(int level, const StrPtr *label, const StrPtr &directory, Error *e);
    // Writes one hook event; false when the script must be stopped (e then
    // holds why, or held an error already).
    bool TraceCB(lua_State *L, lua_Debug *ar, Error *e);
    // Appends the header of an entry, with the clock's last reading.
    void Header(StrBuf *out);
    int Level() const { return level; }
    bool Tracing() const { return level == 1 && traceFd >= 0; }

    // seconds.nanoseconds(9 digits) pid label, each followed by a blank.
    static void FormatHeader(StrBuf *out, int64_t seconds, int64_t nanos, const StrPtr &pid,
                             const StrPtr *label);
    // Splits source text into lines the way Lua numbers them (LF, CR, CR LF
    // and LF CR each end one line).
    static std::vector<std::string> SplitLines(const std::string &text);

private:
    void Write(Error *e);
    void CloseFile();
    // Reads a script file into sourceCache; false with e set when it cannot.
    bool LoadSource(const std::string &name, Error *e);

    int level = 0;
    StrBuf lineBuffer;
    StrBuf pidText;
    const StrPtr *label = nullptr;
    std::unique_ptr<DateTimeHighPrecision> clock;
    // The open trace file; -1 while not tracing.
    int traceFd = -1;
    StrBuf tracePath;
    int depth = 0;
    std::string lastSource;
    std::map<std::string, std::vector<std::string>> sourceCache;
};
