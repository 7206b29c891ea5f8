// The modules every script state gets: the compiled ones opened as globals
// and the Lua ones held as text, served by the "@Internal/" searcher.
#pragma once

#include <stddef.h>

struct lua_State;

extern "C" int luaopen_cjson(lua_State *L);
// lua-cjson's non-raising variant; Debian's header declares only luaopen_cjson.
extern "C" int luaopen_cjson_safe(lua_State *L);

// argparse.lua, embedded at build time (generated source): the text by name,
// or null for any other name.
const char *argparseModuleText(const char *name, size_t *len);
extern const char *const argparseModuleNames[];

// The package searcher for the modules held as text: the loader and its
// "@Internal/<name>" chunk name, or nothing for a name it does not hold.
int EmbeddedSearcher(lua_State *L);
