// Helpers of the binding layer's tests: run a script body under pcall and
// read what it gave.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// One script body and what it must give: a result, or an error text.
struct Case {
    std::string body;
    bool ok;
    std::string text;
};

inline void Expect(Lua::State &s, const Case &c) {
    Outcome o = Try(s, c.body);
    EXPECT_EQ(o.ok, c.ok) << c.body << ": " << o.text;
    EXPECT_EQ(o.text, c.text) << c.body;
}

inline void Expect(Lua::State &s, const std::vector<Case> &cases) {
    for (const Case &c : cases) Expect(s, c);
}

inline void OpenAll(Lua::State &s) {
    using L = Lua::State::Lib;
    s.OpenLibraries({L::Base, L::Coroutine, L::String, L::Table, L::Math});
}

}  // namespace bindtest
