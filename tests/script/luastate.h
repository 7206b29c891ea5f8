// A plain Lua state with the script modules of script/ opened as the
// script host opens them, for running Lua snippets in tests.
#pragma once

#include <lua.hpp>

#include <string>

class LuaState {
public:
    LuaState();
    ~LuaState();
    LuaState(const LuaState &) = delete;
    LuaState &operator=(const LuaState &) = delete;

    // Runs a chunk; answers tostring of its first result, or "error: "
    // and the error's text.
    std::string Run(const std::string &code);
    void SetGlobal(const char *name, const std::string &value);
    lua_State *L() { return state; }

private:
    lua_State *state;
};
