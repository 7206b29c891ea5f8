// Extension scripts and the client extension bindings: hook results as the
// host sees them, Orvan.Core.Client, GetVar, loginSSO and what require may
// read.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <any>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "script/extensionclient.h"
#include "support/msgs.h"
#include "tests/client/clienttest.h"

namespace {

using clienttest::CleanEnvTest;
using clienttest::Fmt;
using clienttest::Recorder;
using clienttest::WriteFile;

// A prompt answered with a fixed text; the question is kept.
class Answering : public Recorder {
public:
    // Gives the same answer whatever is asked and leaves its Error alone. The added " (hidden)"
    // shows that noEcho was nonzero.
    void Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *) override {
        asked.push_back(Fmt(*msg) + (noEcho ? " (hidden)" : ""));
        rsp.Set("secret");
    }
    std::vector<std::string> asked;
};

// One script file loaded as the client loads it.
struct Loaded {
    // Takes errors from both the construction and the load, so one check after making a Loaded
    // covers both. Declared before ext, which is given its address, so that it is destroyed later.
    Error made;
    std::unique_ptr<ExtensionClient> ext;
    // Borrowed from ext, which took over the caller data; valid as long as ext lives.
    ExtensionCallerDataC *data = nullptr;
    int execErrors = 0;

    // The file is written first, since LoadFile reads it back. The controls are removed before the
    // load, so the script's top-level code already finds EnableExtensions and DisableExtensions
    // gone. The connection stays the caller's.
    Loaded(const std::string &path, const std::string &code, Client *connection = nullptr) {
        WriteFile(path, code);
        auto d = std::make_unique<ExtensionCallerDataC>();
        d->scriptPath = path;
        d->connection = connection;
        // Captures this, so a Loaded has to stay where it was made.
        d->SetExtExecError = [this] { execErrors++; };
        ext = std::make_unique<ExtensionClient>(v9script::ENGINE_LUA_53, 20191, std::move(d),
                                                &made);
        data = ext->ClientData();
        ext->RemoveExtensionControls();
        ext->LoadFile(path.c_str(), &made);
    }
    template <class T>
    T Global(const char *name) {
        return ext->GetImpl()->GetState().Global<T>(name);
    }
    // Runs the hook with ui as the command's user; the error text, or "".
    std::string Hook(const char *name, ClientUser *ui, std::any *out = nullptr) {
        Error e;
        // The user is set just for the call. ClientMsg, ClientError and ClientPrompt reach it
        // through hookUser, and a message sent while it is null fails the hook.
        data->hookUser = ui;
        std::any r = ext->CallHook(name, &e);
        data->hookUser = nullptr;
        if (out) *out = r;
        return Fmt(e);
    }
};

class ExtensionTest : public CleanEnvTest {};

TEST_F(ExtensionTest, HookResultsConverted) {
    Loaded s(base + "/conv.53.lua",
             "function pass() return Orvan.Core.Client.Action.PASS end\n"
             "function float() return 2.0 end\n"
             "function none() end\n"
             "function null() return nil end\n"
             "function map() return {a = 'x', [1] = 'y'} end\n"
             "function text() return '2' end\n"
             "function yes() return true end\n"
             "function fn() return print end\n");
    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);

    std::any r;
    EXPECT_EQ("", s.Hook("pass", nullptr, &r));
    ASSERT_TRUE(r.type() == typeid(int));
    EXPECT_EQ(2, std::any_cast<int>(r));

    // r still holds the 2 from pass, so an empty r shows that the call replaced it. A float is not
    // turned into an int, even 2.0; like nil or a function it gives no value and no error.
    for (const char *empty : {"float", "none", "null", "fn"}) {
        EXPECT_EQ("", s.Hook(empty, nullptr, &r)) << empty;
        EXPECT_FALSE(r.has_value()) << empty;
    }

    // Only the string key is kept: {a = 'x', [1] = 'y'} arrives as a map with the single entry a =
    // x.
    s.Hook("map", nullptr, &r);
    using StringMap = std::unordered_map<std::string, std::string>;
    ASSERT_TRUE(r.type() == typeid(StringMap));
    EXPECT_EQ((StringMap{{"a", "x"}}), std::any_cast<StringMap>(r));

    // A string of digits stays a string; it is not turned into an action number.
    s.Hook("text", nullptr, &r);
    ASSERT_TRUE(r.type() == typeid(std::string));
    EXPECT_EQ("2", std::any_cast<std::string>(r));

    s.Hook("yes", nullptr, &r);
    ASSERT_TRUE(r.type() == typeid(bool));
    EXPECT_TRUE(std::any_cast<bool>(r));
    EXPECT_EQ(0, s.execErrors);
}

TEST_F(ExtensionTest, FailuresOfAHook) {
    Loaded s(base + "/fail.53.lua",
             "function bad() return {a = 1} end\n"
             "function boom() error('boom') end\n"
             "notAFunction = 3\n");
    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);

    // A map value that is not a string is the caller's exception.
    Error e;
    try {
        // Called on ext directly to see the exception. The function itself runs without error; it
        // is the conversion of the value 1 that throws. This does not add to execErrors, as the
        // count of 1 after boom shows.
        s.ext->CallHook("bad", &e);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception &x) {
        EXPECT_EQ("stack index -1, expected string, received number", std::string(x.what()));
    }

    std::any r = 1;
    std::string text = s.Hook("boom", nullptr, &r);
    EXPECT_EQ(0u, text.find("Lua runtime error:  ")) << text;
    EXPECT_NE(std::string::npos, text.find("boom")) << text;
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(1, s.execErrors);

    // A global that exists but cannot be called fails like a raised error and is counted too.
    text = s.Hook("notAFunction", nullptr, &r);
    EXPECT_EQ(0u, text.find("Lua runtime error:  ")) << text;
    EXPECT_EQ(2, s.execErrors);
}

TEST_F(ExtensionTest, OnlyTheLuaEngine) {
    Error e;
    // An engine number other than ENGINE_LUA_53. The constructor does not throw; it reports
    // through e and leaves no engine part.
    Extension x(0, 20191, nullptr, &e);
    EXPECT_NE(std::string::npos, Fmt(e).find("Extension::Extension() bad case!")) << Fmt(e);
    EXPECT_EQ(nullptr, x.GetEnginePart());
}

TEST_F(ExtensionTest, ClientTable) {
    // The actions are read-only and not visible to pairs, so wrote is false, after stays 2 and
    // entries 0. FAIL, REPLACE, PRE_DEBUG, ABORT and EARLY_RETURN are 1, 3, 4, 5 and 6, joined as
    // "13456"; PASS is the 2 left out.
    Loaded s(base + "/t.53.lua",
             "local A = Orvan.Core.Client.Action\n"
             "pass = A.PASS\n"
             "wrote = pcall(function() A.PASS = 7 end)\n"
             "after = A.PASS\n"
             "entries = 0\n"
             "for _ in pairs(A) do entries = entries + 1 end\n"
             "actions = A.FAIL .. A.REPLACE .. A.PRE_DEBUG .. A.ABORT .. A.EARLY_RETURN\n"
             "enable = type(Orvan.Core.V9API.ClientApi.EnableExtensions)\n"
             "disable = type(Orvan.Core.V9API.ClientApi.DisableExtensions)\n"
             "noTarsel = Tarsel == nil\n");
    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);
    EXPECT_EQ(2, s.Global<int>("pass"));
    EXPECT_FALSE(s.Global<bool>("wrote"));
    EXPECT_EQ(2, s.Global<int>("after"));
    EXPECT_EQ(0, s.Global<int>("entries"));
    EXPECT_EQ("13456", s.Global<std::string>("actions"));
    EXPECT_EQ("nil", s.Global<std::string>("enable"));
    EXPECT_EQ("nil", s.Global<std::string>("disable"));
    EXPECT_TRUE(s.Global<bool>("noTarsel"));

    // Until the controls are removed they work on a script's connection.
    auto d = std::make_unique<ExtensionCallerDataC>();
    Error e;
    ExtensionClient raw(v9script::ENGINE_LUA_53, 20191, std::move(d), &e);
    // RemoveExtensionControls was not called on raw, so both functions are still there. failed is
    // a global, unlike C and a, so that the host can read it after the chunk ends.
    raw.RunString("local C = Orvan.Core.V9API.ClientApi\n"
                  "local a = C.new()\n"
                  "failed = C.EnableExtensions(a)\n"
                  "C.DisableExtensions(a)\n",
                  &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_FALSE(raw.GetImpl()->GetState().Global<bool>("failed"));
}

TEST_F(ExtensionTest, MessagesAndPrompts) {
    const std::string path = base + "/m.53.lua";
    Loaded s(path,
             "function msg() Orvan.Core.Client.ClientMsg('hello') return 2 end\n"
             "function err() Orvan.Core.Client.ClientError('bad') return 2 end\n"
             "function ask() answer = Orvan.Core.Client.ClientPrompt('pw?', true) return 2 end\n"
             "function number() Orvan.Core.Client.ClientMsg(42) return 2 end\n"
             "function noEcho() Orvan.Core.Client.ClientPrompt('q', 1) return 2 end\n");
    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);
    Answering ui;
    EXPECT_EQ("", s.Hook("msg", &ui));
    ASSERT_EQ(1u, ui.messages.size());
    // The host sees the text wrapped with the script's path. ClientMsg arrives as a message of
    // severity E_INFO, ClientError among the errors.
    EXPECT_EQ("Client Extension message (" + path + "): hello", ui.messages[0]);
    EXPECT_EQ(E_INFO, ui.severities[0]);

    EXPECT_EQ("", s.Hook("err", &ui));
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_EQ("Client Extension message (" + path + "): bad", ui.errors[0]);

    EXPECT_EQ("", s.Hook("ask", &ui));
    EXPECT_EQ(std::vector<std::string>{"Client Extension prompt (" + path + "): pw? (hidden)"},
              ui.asked);
    EXPECT_EQ("secret", s.Global<std::string>("answer"));

    struct {
        const char *hook;
        const char *says;
    } wrong[] = {
        {"number", "expected string, received number"},
        {"noEcho", "expected boolean, received number"},
    };
    // Arguments are not converted: 42 is not taken as text, nor 1 as true. The refused
    // ClientMsg(42) sends nothing, so the count of messages is still 1 at the end.
    for (const auto &w : wrong) {
        std::string text = s.Hook(w.hook, &ui);
        EXPECT_EQ(0u, text.find("Lua runtime error:  ")) << text;
        EXPECT_NE(std::string::npos, text.find(w.says)) << text;
        EXPECT_NE(std::string::npos, text.find("(bad argument into '")) << text;
    }
    // Outside a hook there is nobody to tell.
    std::string text = s.Hook("msg", nullptr);
    EXPECT_NE(std::string::npos, text.find("no client command is running")) << text;
    EXPECT_EQ(1u, ui.messages.size());
}

TEST_F(ExtensionTest, GetVarReadsTheConnectionNow) {
    Client c;
    c.SetClient("ws1");
    c.SetPort("tcp:127.0.0.1:1666");
    c.SetUser("bob");
    c.SetCwd(base.c_str());
    c.SetPassword("pw");
    const std::string path = base + "/v.53.lua";
    Loaded s(path,
             "function vars()\n"
             "  local G = Orvan.Core.Client.GetVar\n"
             "  local argv = G('argv')\n"
             "  seen = G('sourcePath') .. '|' .. G('client') .. '|' .. G('cwd') .. '|' ..\n"
             "         G('port') .. '|' .. G('user') .. '|' .. G('func') .. '|' ..\n"
             "         math.type(G('argc')) .. G('argc') .. '|' .. #argv .. '|' ..\n"
             "         (argv[1] or '-') .. '|' .. G('ticket') .. '|' .. tostring(G('zerosync')) ..\n"
             "         '|' .. tostring(G('Port'))\n"
             "  return 2\n"
             "end\n",
             &c);
    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);

    EXPECT_EQ("", s.Hook("vars", nullptr));
    // With no command yet, func is "", argc the integer 0 and argv empty, so argv[1] falls back to
    // '-'. ticket gives the password set on the client. zerosync is nil until it is set, and
    // 'Port' is nil because names are matched by case.
    EXPECT_EQ(path + "|ws1|" + base + "|tcp:127.0.0.1:1666|bob||integer0|0|-|pw|nil|nil",
              s.Global<std::string>("seen"));

    // Changed after loading: the hook sees the new values.
    char a0[] = "one", a1[] = "two", a2[] = "three";
    char *argv[] = {a0, a1, a2};
    c.SetArgv(3, argv);
    c.SetUser("carol");
    // func comes from the caller data and not from the connection, so it is changed here while the
    // other values are changed on c.
    s.data->funcName = "probe";
    c.SetVar("zerosync", "42");
    Error e;
    c.Loopback(&e);
    EXPECT_EQ("", s.Hook("vars", nullptr));
    EXPECT_EQ(path + "|ws1|" + base + "|tcp:127.0.0.1:1666|carol|probe|integer3|3|one|pw|42|nil",
              s.Global<std::string>("seen"));
}

TEST_F(ExtensionTest, LoginSso) {
    struct Case {
        const char *name;
        const char *code;
        int want;
        const char *result;  // the result buffer afterwards
        const char *error;   // the start of the error text; "" for none
    } cases[] = {
        {"pass",
         "function loginSSO(n, args, vars, data)\n"
         "  return true, math.type(n) .. n .. ':' .. #args .. args[1] .. ':' .. vars.user ..\n"
         "               ':' .. tostring(vars.func) .. ':' .. data\n"
         "end\n",
         1, "integer3:2a b:bob:nil:DATA", ""},
        {"refused", "function loginSSO() return false end\n", 0, "kept", ""},
        {"text first", "function loginSSO() return 'yes' end\n", 0, "kept",
         "Lua runtime error:  loginSSO: "},
        {"true alone", "function loginSSO() return true end\n", 0, "kept",
         "Lua runtime error:  loginSSO: "},
        {"raises", "function loginSSO() error('no way') end\n", 0, "kept",
         "Lua runtime error:  loginSSO: "},
        {"missing", "x = 1\n", 0, "kept", "Lua runtime error:  loginSSO: "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Loaded s(base + "/sso-" + std::to_string(&k - cases) + ".53.lua", k.code);
        ASSERT_FALSE(s.made.Test()) << Fmt(s.made);
        // The entry is set even when the script has no loginSSO; the missing function shows only
        // when the entry is called.
        ASSERT_TRUE(static_cast<bool>(s.data->ssoEntry));
        StrBuf data("DATA"), result("kept");
        Error e;
        // For the first case 3, two arguments and user bob give "integer3:2a b:bob:nil:DATA": "a
        // b" stays one argument, and func is nil since it is not among the variables. Only true
        // followed by a string fills result and returns 1. false refuses without an error; the
        // other cases refuse with one.
        int r = s.data->ssoEntry(data, result, 3, {"a b", "c"}, {{"user", "bob"}}, &e);
        EXPECT_EQ(k.want, r);
        EXPECT_EQ(std::string(k.result), result.Text());
        // A prefix test. With "" it holds for any text, so the next line is what proves there was
        // no error.
        EXPECT_EQ(0u, Fmt(e).find(k.error)) << Fmt(e);
        EXPECT_EQ(*k.error != 0, e.Test() != 0);
    }

    // One that ran over a limit is refused with the overrun, and the
    // limit holds again for the next.
    Loaded s(base + "/sso-big.53.lua",
             "function loginSSO() local s = string.rep('x', 3 << 20) return true, 'in' end\n");
    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);
    // The limit is given in units of 1048576 bytes: 4 * 1048576 = 4194304, the number in the
    // expected message.
    s.ext->SetMaxMem(4);
    // The second round must fail in the same way, which shows that the first overrun did not lift
    // the limit.
    for (int round = 0; round < 2; round++) {
        StrBuf data, result("kept");
        Error e;
        EXPECT_EQ(0, s.data->ssoEntry(data, result, 1, {}, {}, &e));
        EXPECT_STREQ("kept", result.Text());
        EXPECT_EQ("Script ran over memory limit of 4194304 bytes.", Fmt(e));
    }
}

TEST_F(ExtensionTest, RequireNeverReadsTheCurrentDirectory) {
    const std::string lib = base + "/lib";
    const std::string cwd = base + "/cwd";
    ASSERT_EQ(0, mkdir(lib.c_str(), 0700));
    ASSERT_EQ(0, mkdir(cwd.c_str(), 0700));
    WriteFile(cwd + "/planted.lua", "return 'planted'\n");
    WriteFile(lib + "/shared.lua", "return 'shared'\n");
    // Lua takes package.path from this variable when the state is made, so it is set before
    // Loaded. Of the four templates only the absolute one in lib may remain; the other three
    // depend on the current directory, where planted.lua would be found.
    setenv("LUA_PATH_5_3", ("./?.lua;./?/init.lua;" + lib + "/?.lua;rel/?.lua").c_str(), 1);

    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    ASSERT_EQ(0, chdir(cwd.c_str()));
    Loaded s(base + "/r.53.lua",
             "path = package.path\n"
             "shared = require('shared')\n"
             "local ok, err = pcall(require, 'planted')\n"
             "planted = ok and 'loaded' or err\n");
    // The directory and the variable are put back before the script's results are checked, because
    // a failed ASSERT leaves the test at once and later tests in the process would inherit both.
    ASSERT_EQ(0, chdir(here));
    unsetenv("LUA_PATH_5_3");

    ASSERT_FALSE(s.made.Test()) << Fmt(s.made);
    EXPECT_EQ(lib + "/?.lua", s.Global<std::string>("path"));
    EXPECT_EQ("shared", s.Global<std::string>("shared"));
    std::string planted = s.Global<std::string>("planted");
    EXPECT_NE(std::string::npos, planted.find("module 'planted' not found")) << planted;
}

}  // namespace
