/*
 * Lets go of objects lent to scripts, and turns what script functions return into integers, with a
 * Lua::Error for anything else.
 */
#include "script/scriptcallback.h"

#include <string>

namespace ScriptCallback {

void Empty(const Lua::Ref &borrowed) noexcept {
    lua_State *L = borrowed.L();
    if (!L || !lua_checkstack(L, 1)) return;
    borrowed.Push(L);
    if (lua_type(L, -1) == LUA_TUSERDATA) {
        auto *h = static_cast<Lua::detail::Holder *>(lua_touserdata(L, -1));
        // Only a borrowed holder is emptied; one of another kind keeps its object.
        if (h->kind == Lua::detail::kBorrowed) h->object = nullptr;
    }
    lua_pop(L, 1);
}

void Self::Release() noexcept {
    // Empty finds the userdata through ref, so it comes before ref is dropped.
    Empty(ref);
    ref = Held();
}

std::optional<lua_Integer> ToInteger(const Lua::Ref &r) {
    lua_State *L = r.L();
    if (!L) return std::nullopt;
    Lua::EnsureStack(L, 1);
    r.Push(L);
    int isnum = 0;
    lua_Integer v = lua_tointegerx(L, -1, &isnum);
    lua_pop(L, 1);
    if (!isnum) return std::nullopt;
    return v;
}

lua_Integer IntegerResult(const Lua::CallResult &r, size_t i) {
    std::optional<lua_Integer> v = ToInteger(r[i]);
    if (v) return *v;
    const Lua::Ref &got = r[i];
    std::string type = "no value";
    if (got.L()) type = lua_typename(got.L(), got.Type());
    // Results are counted from 1 in the message: index 0 reads "result 1".
    throw Lua::Error("result " + std::to_string(i + 1) + ", expected an integer, received " + type);
}

}  // namespace ScriptCallback
