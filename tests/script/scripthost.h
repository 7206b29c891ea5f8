// A script host state for the tests of the bindings that scripts make
// objects with: run bodies under pcall, reach the objects they made, add
// the host's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <string>

#include "script/v9script.h"
#include "support/strbuf.h"
#include "tests/script/bindtest.h"

namespace scripthost {

inline std::string Text(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.Length());
}

struct Host {
    Error made;
    v9script script;
    explicit Host(int apiVersion = 20191) : script(v9script::ENGINE_LUA_53, apiVersion, &made) {}

    Lua::State &S() { return script.GetImpl()->GetState(); }
    bindtest::Outcome Try(const std::string &body) { return bindtest::Try(S(), body); }
    // Runs body; its result, or "error: " and the error.
    std::string Run(const std::string &body) {
        bindtest::Outcome o = Try(body);
        return o.ok ? o.text : "error: " + o.text;
    }
    // The object a global holds, still owned by the script.
    template <class T>
    T *Object(const char *global) {
        return S().Global<T *>(global);
    }
    template <class F>
    void Bind(int kind, F f) {
        Error e;
        script.ConfigBinding(kind, std::any(f), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
    }
};

}  // namespace scripthost
