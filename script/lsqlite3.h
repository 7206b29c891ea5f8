// The "lsqlite3" Lua module: SQLite databases for scripts, on SQLite's C API.
#pragma once

struct lua_State;

extern "C" int luaopen_lsqlite3(lua_State *L);
