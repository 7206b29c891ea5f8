// The script class Message of the global table V9: one message a command run
// through V9 reported, kept with its own copy of the Error that carried it.
#pragma once

#include <string>

#include "script/bind.h"
#include "support/error.h"

namespace V9Lua {

// Never changes after construction.  Held by shared ownership: the result
// list of a command and every Lua value that refers to the object.
class V9Error {
public:
    explicit V9Error(const Error &e);

    // UniqueCode of the first message set, 0 without messages.
    int GetId() const;
    int GetGeneric() const;
    int GetSeverity() const;
    // "[Gen:<generic>/Sev:<severity>]: " and the message text.
    std::string Inspect() const;
    // Every message, newest first, one newline between two; empty for an
    // empty error.
    std::string ToS() const;

    // Registers the usertype Message into target (no constructor: only the
    // host makes these).
    static void doBindings(lua_State *L, const Lua::Table &target);

private:
    Error error;
};

}  // namespace V9Lua
