// ClientApi as scripts see it: the host's callbacks on every new object,
// connection failures through an Error, and the forwarded settings.

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "script/clientapilua.h"
#include "script/v9script.h"
#include "support/strbuf.h"
#include "tests/client/clienttest.h"
#include "tests/closedport.h"
#include "tests/script/bindtest.h"

namespace {

// One Lua 5.3 script with its own state. made comes before script because members are built in
// order and the script's constructor is handed its address.
struct Script {
    Error made;
    v9script script{v9script::ENGINE_LUA_53, 20191, &made};
    Lua::State &S() { return script.GetImpl()->GetState(); }
    // The parameter type matters: std::any stores exactly what it is given, so a lambda is turned
    // into an ApiBinding here, before it is wrapped. The ASSERT leaves only Bind, not the calling
    // test, though the failure is still recorded.
    void Bind(v9script::ApiBinding b) {
        Error e;
        script.ConfigBinding(v9script::BIND_API, std::any(std::move(b)), &e);
        ASSERT_FALSE(e.Test());
    }
};

TEST(ClientApiBinding, NewAppliesTheHostCallbacksInOrder) {
    Script s;
    std::vector<ClientApi *> seen;
    // Registered after the state was built: the binding reads the list at each new.
    s.Bind([&seen](ClientApi &a) {
        a.SetUser("first");
        seen.push_back(&a);
    });
    // Reads the user the first callback set and appends to it, so "first+second" comes out only if
    // both ran on the same object in the order they were bound. The name is copied into u first,
    // so SetUser is not passed text that belongs to the object it changes.
    s.Bind([](ClientApi &a) {
        std::string u(a.GetUser().Text(), a.GetUser().Length());
        a.SetUser((u + "+second").c_str());
    });
    // The rows share one state: the first row leaves api as a global and later rows call methods
    // on that same object. The refused calls are one argument too many for new, three arguments
    // for SetProtocol, and a number where SetUser wants a string.
    bindtest::Expect(
        s.S(), {
                   {"api = Orvan.Core.V9API.ClientApi.new() return api:GetUser()", true,
                    "first+second"},
                   {"return Orvan.Core.V9API.ClientApi.new(1)", false, Lua::kNoMatchingCall},
                   {"api:SetPort('tcp:127.0.0.1:1') return api:GetPort()", true,
                    "tcp:127.0.0.1:1"},
                   {"return '[' .. api:Null() .. ']'", true, "[]"},
                   {"api:SetProtocol('tag') api:SetProtocol('api', '99999') return 'ok'", true,
                    "ok"},
                   {"api:SetProtocol('a', 'b', 'c')", false, Lua::kNoMatchingCall},
                   {"api:SetUser(5)", false,
                    "stack index 2, expected string, received number: (bad argument into "
                    "'void(ClientApi, string)')"},
               });
    ASSERT_EQ(seen.size(), 1u);  // the refused new made no object
    // The first "api" value is the client's level, unchanged by any limit.
    EXPECT_EQ(seen[0]->GetApiLevel(), 99999);
}

TEST(ClientApiBinding, InitReportsAnUnreachableServerIntoTheScriptsError) {
    Script s;
    const testport::ClosedPort closed;
    ASSERT_NE(closed.Number(), 0);
    // The raw string is split in two to splice the closed port's address into the script. Run goes
    // through pcall with api passed by hand as self, so its refusal is a false result and not the
    // end of the script. Dropping api and collecting twice destroys the connection while the test
    // is still running: a first Lua cycle calls finalizers, a later one frees the memory.
    bindtest::Outcome o = bindtest::Try(s.S(), R"(
        local V = Orvan.Core.V9API
        local api = V.ClientApi.new()
        api:SetPort("tcp:)" + closed.Address() + R"(")
        local err = V.Error.new()
        local r = api:Init(err)
        local f = api:Final()
        assert(f == 0 or f == 1, "Final: " .. tostring(f))
        assert(not pcall(api.Run, api, "info", nil), "Run without a ClientUser")
        api = nil
        collectgarbage() collectgarbage()
        return r .. " " .. tostring(err:Test()) .. " " .. err:Fmt()
    )");
    ASSERT_TRUE(o.ok) << o.text;
    // rfind with position 0 can match only at the start, so this is a prefix test: Init returned 1
    // and the script's Error was set.
    EXPECT_EQ(o.text.rfind("1 true ", 0), 0u) << o.text;
    // The prefix has 7 characters, so at least 9 are needed; a message that is empty or a single
    // newline does not pass.
    EXPECT_GT(o.text.size(), std::string("1 true ").size() + 1) << "no connection message";
}

class ClientApiServer : public clienttest::CleanEnvTest {};

// A script's connection inherits the host's settings through a callback
// and runs a command on the stand-in; its settings reach the server.
TEST_F(ClientApiServer, AScriptRunsACommandWithTheHostsSettings) {
    clienttest::Standin server;
    ASSERT_TRUE(server.Start(base));
    Script s;
    // Read after Start and captured by value, so the callback keeps its own copy of the port.
    std::string port = server.port;
    s.Bind([port](ClientApi &a) {
        a.SetPort(port.c_str());
        a.SetUser("alice");
    });
    clienttest::Recorder ui;
    // Declaring ClientUser as a base lets the script pass ui where Run expects a ClientUser. Lua
    // gets a pointer, so what the command reports can be read from ui here afterwards.
    Lua::Usertype<clienttest::Recorder>(s.S(), "Recorder").Bases<ClientUser>();
    s.S().Globals().Set("ui", &ui);
    bindtest::Outcome o = bindtest::Try(s.S(), R"(
        local V = Orvan.Core.V9API
        local api = V.ClientApi.new()
        local err = V.Error.new()
        api:SetProtocol("tag")  -- protocol goes with the connection
        if api:Init(err) ~= 0 then return "Init: " .. err:Fmt() end
        api:SetVar("mark", "m1")
        api:Run("probevars", ui)
        return "final " .. api:Final()
    )");
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.text, "final 0");
    EXPECT_EQ(ui.Var("command user"), "alice");
    EXPECT_EQ(ui.Var("command mark"), "m1");
    EXPECT_EQ(ui.Var("protocol tag"), "");
    EXPECT_EQ(ui.finished, 1);
}

TEST(ClientApiBinding, HostLimitOnTheApiLevel) {
    struct Case {
        int max;
        const char *value;
        int level;
    } cases[] = {{0, "99999", 99999}, {80, "99999", 80}, {80, "80", 80}, {80, "79", 79}};
    for (const Case &c : cases) {
        // A new object for each row, so no limit or level carries over from the row before.
        ClientApiLua a;
        a.SetMaxApiLevel(c.max);
        a.SetProtocol("api", c.value);
        EXPECT_EQ(a.GetApiLevel(), c.level) << c.max << " " << c.value;
    }
}

}  // namespace
