/*
 * Builds a Lua state with the script modules loaded and runs test snippets in it. The constructor
 * does its setup in a protected call, and Run turns results and errors alike into text, leaving
 * the stack as it found it.
 */
#include "tests/script/luastate.h"

#include <string.h>

#include "script/lcurl.h"
#include "script/lsqlite3.h"
#include "script/v9modules.h"

namespace {

int setUp(lua_State *L)
{
    luaL_openlibs(L);
    luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 1);
    luaL_requiref(L, "lcurl", luaopen_lcurl, 1);
    luaL_requiref(L, "lcurl.safe", luaopen_lcurl_safe, 1);
    // luaL_requiref leaves each module on the stack; clear them.
    lua_settop(L, 0);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    lua_pushcfunction(L, EmbeddedSearcher);
    // Appends after the standard searchers, so those are asked first.
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2) + 1));
    return 0;
}

}  // namespace

LuaState::LuaState() : state(luaL_newstate())
{
    lua_pushcfunction(state, setUp);
    if (lua_pcall(state, 0, 0, 0) != LUA_OK)
        lua_pop(state, 1);
}

LuaState::~LuaState()
{
    lua_close(state);
}

std::string LuaState::Run(const std::string &code)
{
    int top = lua_gettop(state);
    std::string out;
    if (luaL_loadbuffer(state, code.data(), code.size(), "=test") != LUA_OK ||
        lua_pcall(state, 0, 1, 0) != LUA_OK) {
        const char *msg = luaL_tolstring(state, -1, nullptr);
        out = std::string("error: ") + (msg ? msg : "?");
    } else {
        out = luaL_tolstring(state, -1, nullptr);
    }
    // Drops the result and the string luaL_tolstring pushed; out already holds a copy.
    lua_settop(state, top);
    return out;
}

void LuaState::SetGlobal(const char *name, const std::string &value)
{
    lua_pushlstring(state, value.data(), value.size());
    lua_setglobal(state, name);
}
