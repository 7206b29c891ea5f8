// The namespace every script state starts with: compiled modules as
// globals, the modules held as text and their searcher, the API tables.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "script/v9script.h"
#include "support/strbuf.h"

namespace {

std::string Text(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// Keeps Debian's argparse.lua (and any other file module) off package.path,
// so the stored texts are what require finds.
struct NoFileModules {
    NoFileModules() { setenv("LUA_PATH_5_3", "/nonexistent-korvo/?.lua", 1); }
    ~NoFileModules() { unsetenv("LUA_PATH_5_3"); }
};

struct Script {
    NoFileModules paths;
    Error made;
    v9script script;
    explicit Script(int apiVersion = 20191) : script(v9script::ENGINE_LUA_53, apiVersion, &made) {}

    // Runs code; the Error text, or "" when the run succeeded.
    std::string Run(const std::string &code) {
        Error e;
        script.RunString(code.c_str(), &e);
        return Text(e);
    }
    lua_State *L() { return script.GetImpl()->GetState(); }
};

TEST(ScriptNamespace, CompiledModulesAreGlobalsAndRequireGivesTheSameTable) {
    Script s;
    ASSERT_EQ(Text(s.made), "");
    EXPECT_EQ(s.Run(R"(
        for _, name in ipairs{"cjson", "cjson.safe", "lsqlite3", "lcurl", "lcurl.safe"} do
            local g = _G[name]
            assert(type(g) == "table", name .. " is no global table")
            assert(package.loaded[name] == g, name .. " not in package.loaded")
            assert(require(name) == g, name .. ": require gives another table")
        end
        assert(cjson.encode({1, 2}) == "[1,2]")
        assert(not pcall(cjson.decode, "{bad"), "cjson.decode raises")
        local v, err = _G["cjson.safe"].decode("{bad")
        assert(v == nil and type(err) == "string", "cjson.safe answers nil and a message")
        assert(#package.searchers == 3, "searchers: " .. #package.searchers)
        assert(type(Orvan.Core.V9API) == "table" and type(V9) == "table")
    )"),
              "");
}

TEST(ScriptNamespace, StoredModulesLoadFromMemoryUnderInternalNames) {
    Script s;
    EXPECT_EQ(s.Run(R"(
        argparse = require("argparse")
        assert(type(argparse) == "table" or type(argparse) == "function")
        local p = argparse("prog", "a test")
        p:argument("x")
        assert(p:parse({"1"}).x == "1")
        cURL = require("cURL")
        assert(type(cURL.easy) == "function", "cURL.easy")
        for _, name in ipairs{"cURL.safe", "cURL.utils", "cURL.impl.cURL"} do
            assert(require(name) ~= nil, name)
        end
        local ok, err = pcall(require, "nosuch.module")
        assert(not ok and err:find("no internal module 'nosuch.module'", 1, true), err)
        ok, err = pcall(package.searchers[3], {})
        assert(not ok, "a non-string name is an argument error")
    )"),
              "");
    // Functions of a stored module report "@Internal/" and the module name.
    lua_State *L = s.L();
    ASSERT_EQ(lua_getglobal(L, "argparse"), LUA_TTABLE);
    ASSERT_TRUE(lua_getmetatable(L, -1));
    lua_getfield(L, -1, "__call");
    ASSERT_EQ(lua_type(L, -1), LUA_TFUNCTION);
    lua_Debug ar;
    ASSERT_TRUE(lua_getinfo(L, ">S", &ar));
    EXPECT_STREQ(ar.source, "@Internal/argparse");
    lua_pop(L, 2);
    // The searcher hands its chunk name to the loader as the second value.
    EXPECT_EQ(s.Run(R"(
        local loader, where = package.searchers[3]("cURL.utils")
        assert(type(loader) == "function" and where == "@Internal/cURL.utils", tostring(where))
    )"),
              "");
}

TEST(ScriptNamespace, AFileOnThePackagePathWinsOverTheStoredText) {
    char tmpl[] = "/tmp/v9namespace.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/argparse.lua") << "return 'from the file'\n";
    Script s;
    EXPECT_EQ(s.Run("package.path = '" + dir + "/?.lua'\n" +
                    "assert(require('argparse') == 'from the file')"),
              "");
    unlink((dir + "/argparse.lua").c_str());
    rmdir(dir.c_str());
}

TEST(ScriptNamespace, OldNamesOnlyForApiVersionOneAndStatesAreSeparate) {
    Script current;
    EXPECT_EQ(current.Run("assert(Tarsel == nil)"), "");

    Script old(1);
    EXPECT_EQ(old.Run(R"(
        local api = Orvan.Core.V9API
        assert(type(Tarsel) == "table")
        assert(Tarsel.Error == api.Error and Tarsel.ErrorSeverity == api.ErrorSeverity)
        assert(Tarsel.ClientApiLua == api.ClientApi and Tarsel.ClientUserLua == api.ClientUser)
        assert(Tarsel.FileSysLua == api.FileSys)
        assert(api.ClientUser ~= nil and api.FileSys ~= nil and api.FileOpenMode ~= nil)
        assert(Tarsel.ErrorId == nil)
    )"),
              "");

    // Changing one state's namespace leaves another's alone.
    EXPECT_EQ(current.Run("cjson = nil; Orvan = nil; package.loaded.argparse = 'x'"), "");
    EXPECT_EQ(old.Run(R"(
        assert(type(cjson) == "table" and type(Orvan) == "table")
        assert(require("argparse") ~= "x")
    )"),
              "");
}

}  // namespace
