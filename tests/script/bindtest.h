// Helpers of the binding layer's tests: run a script body under pcall and
// read what it gave.
#pragma once

#include <string>

#include "script/bind.h"

namespace bindtest {

struct Outcome {
    bool ok;
    std::string text;  // tostring of the result or error, position removed
    std::string raw;   // as the script saw it
};

// Drops the "[string "..."]:N: " position that Lua puts in front of errors.
inline std::string StripPosition(const std::string &s) {
    if (s.rfind("[string \"", 0) != 0) return s;
    size_t close = s.find("\"]:");
    if (close == std::string::npos) return s;
    size_t colon = s.find(": ", close + 3);
    return colon == std::string::npos ? s : s.substr(colon + 2);
}

inline Outcome Try(Lua::State &s, const std::string &body) {
    s.Run("local ok, v = pcall(function()\n" + body + "\nend) __ok, __text = ok, tostring(v)");
    std::string raw = s.Global<std::string>("__text");
    return {s.Global<bool>("__ok"), StripPosition(raw), raw};
}

inline void OpenAll(Lua::State &s) {
    using L = Lua::State::Lib;
    s.OpenLibraries({L::Base, L::Coroutine, L::String, L::Table, L::Math});
}

}  // namespace bindtest
