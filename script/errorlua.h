// Error, ErrorId and ErrorSeverity for scripts.
#pragma once

#include <string>

#include "script/bind.h"
#include "support/error.h"

// The message id as scripts hold it: a copy whose format text it owns, so a
// script keeping it never reads storage of the Error it came from.
struct ScriptErrorId {
    int code = 0;
    bool hasText = false;
    std::string text;

    ScriptErrorId() = default;
    explicit ScriptErrorId(const ErrorId &id)
        : code(id.code), hasText(id.fmt != nullptr), text(id.fmt ? id.fmt : "") {}
    ErrorId Id() const { return ErrorId{code, hasText ? text.c_str() : nullptr}; }
};

class ErrorLua {
public:
    // Registers ErrorSeverity, ErrorId and Error into target.
    static void doBindings(Lua::State &state, const Lua::Table &target);
};
