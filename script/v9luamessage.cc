// Message objects of the V9 class.

#include "script/v9luamessage.h"

#include "support/strbuf.h"

namespace V9Lua {

// The copy is made first and Snap then works on that copy, so the caller's Error is left as it
// was.
V9Error::V9Error(const Error &e) {
    error = e;
    // Formats of a server message may live in storage the command reuses.
    error.Snap();
}

// Keeps the low 16 bits of the first code: 0x12345678 gives 0x5678, which is 22136. The mask is
// applied to an unsigned value so that a code with its top bit set is handled the same way.
int V9Error::GetId() const {
    const ErrorId *first = error.GetId(0);
    return first ? static_cast<int>(static_cast<unsigned>(first->code) & 0xffffu) : 0;
}

int V9Error::GetGeneric() const {
    return error.GetGeneric();
}

int V9Error::GetSeverity() const {
    return error.GetSeverity();
}

std::string V9Error::ToS() const {
    // An error that holds nothing returns early, before any formatting.
    if (error.GetSeverity() == E_EMPTY) return std::string();
    StrBuf out;
    error.Fmt(&out, 0);
    return std::string(out.Text(), out.Length());
}

// Built from the numbers and ToS, so an empty error still gives the bracketed part, with no text
// after it.
std::string V9Error::Inspect() const {
    return "[Gen:" + std::to_string(error.GetGeneric()) +
           "/Sev:" + std::to_string(error.GetSeverity()) + "]: " + ToS();
}

void V9Error::doBindings(lua_State *L, const Lua::Table &target) {
    Lua::Usertype<V9Error> type(L, "Message");
    type.Set("msgid", [](const V9Error &m) { return m.GetId(); })
        .Set("generic", [](const V9Error &m) { return m.GetGeneric(); })
        .Set("serverity", [](const V9Error &m) { return m.GetSeverity(); })
        .Set("inspect", [](const V9Error &m) { return m.Inspect(); })
        .Set("to_s", [](const V9Error &m) { return m.ToS(); })
        .RegisterIn(target);
}

}  // namespace V9Lua
