// The client script manager: which files a name list finds, loading, and
// how the answers of the loaded scripts combine into one action.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "script/clientscript.h"
#include "script/extensionclient.h"
#include "support/msgs.h"
#include "tests/client/clienttest.h"

namespace {

using clienttest::CleanEnvTest;
using clienttest::Fmt;
using clienttest::WriteFile;

// The name must end in exactly ".53.lua", in lower case. Dots in the directory part do no harm,
// and an empty stem still counts, so ".53.lua" gives 1 while "myext.5.3.lua" gives 0.
TEST(ClientScriptType, OnlyFiftyThreeThenLua) {
    struct {
        const char *name;
        int type;
    } cases[] = {
        {"myext.53.lua", 1},        {"/a/b.c/myext.53.lua", 1}, {".53.lua", 1},
        {"myext.lua", 0},           {"myext.53.LUA", 0},        {"myext.lua.53", 0},
        {"myext.5.3.lua", 0},       {"lua", 0},                 {"x.53.lua.bak", 0},
    };
    for (const auto &k : cases) EXPECT_EQ(k.type, ClientScript::ScriptType(k.name)) << k.name;
}

class ClientScriptTest : public CleanEnvTest {
protected:
    std::string Dir(const std::string &name, mode_t mode = 0700) {
        std::string d = base + "/" + name;
        mkdir(d.c_str(), 0700);
        // mkdir's mode is reduced by the umask: with 022, a requested 0777 would become 0755.
        // chmod sets the exact bits, which the cases about shared directories depend on.
        chmod(d.c_str(), mode);
        return d;
    }
    // The file names found for a name list, searching in dir.
    std::vector<std::string> Find(const char *names, const std::string &dir) {
        // The search works from the name list and the directory alone, so a null client is enough
        // here.
        ClientScript s(nullptr);
        s.SetScriptPaths(names);
        Error e;
        std::vector<std::string> out;
        for (const ClientScript::Found &f : s.FindLooseExts(StrBuf(dir.c_str()), true, &e)) {
            EXPECT_EQ(ClientScript::TYPE_LUA_53, f.type);
            // Drops base and the slash after it, so the expected lists can be written relative to
            // the temporary directory.
            out.push_back(f.path.substr(base.size() + 1));
        }
        // Refused and missing directories pass through here too: they give an empty list, not an
        // error.
        EXPECT_FALSE(e.Test()) << Fmt(e);
        return out;
    }
};

TEST_F(ClientScriptTest, FileSearch) {
    std::string parent = Dir("p");
    std::string cwd = Dir("p/cwd");
    for (const char *f : {"myext.53.lua", "myext-old.53.lua", "myext.lua", "other.53.lua"})
        WriteFile(cwd + "/" + f, "");
    // Same name as a file in p/cwd, so a search that climbed to the parent would add
    // p/myext.53.lua to the first row's result.
    WriteFile(parent + "/myext.53.lua", "");
    WriteFile(parent + "/up.53.lua", "");
    std::string open = Dir("open", 0777);
    WriteFile(open + "/myext.53.lua", "");
    std::string group = Dir("group", 0770);
    WriteFile(group + "/myext.53.lua", "");
    std::string abs = Dir("abs");
    WriteFile(abs + "/tool.53.lua", "");

    using V = std::vector<std::string>;
    // Names are comma-separated prefixes with the spaces around them ignored. "myext" finds two
    // scripts but not myext.lua, which lacks the .53 part; myext-old comes first because '-' sorts
    // before '.'. In "my, myext.53" the first name finds both files and the second only
    // myext.53.lua, which makes three entries. A name with an absolute path is looked up in its
    // own directory instead of cwd.
    struct {
        std::string names;
        std::string dir;
        V found;
    } cases[] = {
        {"myext", cwd, {"p/cwd/myext-old.53.lua", "p/cwd/myext.53.lua"}},
        // The parent directory is never searched, even with searchParents.
        {"up", cwd, {}},
        // An empty name matches nothing (not every script of the directory).
        {"other,  ", cwd, {"p/cwd/other.53.lua"}},
        {"  ", cwd, {}},
        // Two names with a common prefix find a file twice.
        {"my, myext.53", cwd, {"p/cwd/myext-old.53.lua", "p/cwd/myext.53.lua", "p/cwd/myext.53.lua"}},
        {abs + "/tool", cwd, {"abs/tool.53.lua"}},
        {abs + "/", cwd, {}},
        {"myext/", cwd, {}},
        // Directories others may write to are refused.
        {"myext", open, {}},
        {"myext", group, {}},
        {open + "/myext", cwd, {}},
        {"myext", base + "/missing", {}},
    };
    for (const auto &k : cases) EXPECT_EQ(k.found, Find(k.names.c_str(), k.dir)) << k.names;
}

// Scripts loaded into a manager of a client that is never connected.
class Hooks : public ClientScriptTest {
protected:
    // Can run more than once in a test, as AnswersCombine does for each row. The manager goes
    // before the client it was given a pointer to, and both go before the base class sets up
    // again; they are then built in the opposite order.
    void SetUp() override {
        scripts.reset();
        client.reset();
        ClientScriptTest::SetUp();
        dir = Dir("ext");
        client.reset(new Client);
        scripts.reset(new ClientScript(client.get()));
        scripts->SetSearchDir(dir.c_str());
    }
    // Files a.53.lua, b.53.lua ... with these bodies, loaded in that order.
    void Load(const std::vector<std::string> &bodies) {
        std::string names;
        for (size_t i = 0; i < bodies.size(); i++) {
            // Three bodies become a, b and c, giving the list "a,b,c". One-letter names matter
            // because names match as prefixes: none of them can pick up another's file. This holds
            // for up to 26 bodies.
            std::string name(1, static_cast<char>('a' + i));
            WriteFile(dir + "/" + name + ".53.lua", bodies[i]);
            names += (i ? "," : "") + name;
        }
        scripts->SetScriptPaths(names.c_str());
        Error e;
        scripts->LoadScripts(true, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
    }
    ClientScriptResult Run(const char *hook, bool noReplace, std::string *text) {
        // A fresh Error for each run, since one that is already set makes the script host refuse
        // the call. The caller gets its text, empty if nothing went wrong.
        Error e;
        ClientScriptResult r = scripts->RunCallbacks(hook, "cmd", nullptr, noReplace, &e);
        *text = Fmt(e);
        return r;
    }
    std::string Path(char name) { return dir + "/" + name + ".53.lua"; }

    std::string dir;
    std::unique_ptr<Client> client;
    // Declared after client and so destroyed before it, which keeps the client alive for as long
    // as the manager has its pointer.
    std::unique_ptr<ClientScript> scripts;
};

TEST_F(Hooks, AnswersCombine) {
    // Builds a script whose preCommand returns the given Lua expression. An expression such as
    // error('boom') raises when the hook runs, not when the file loads.
    auto pre = [](const std::string &result) {
        return "function preCommand() return " + result + " end\n";
    };
    struct Case {
        std::vector<std::string> scripts;
        bool noReplace;
        bool hookSwitch;
        // count is how many scripts had their hook called, including one that failed; action is
        // the combined answer. Scripts without the hook are not counted: "x = 1" followed by an
        // answer of 3 gives count 1, action 3. With no hook at all the count is 0 and the action
        // 2, the same as when every script answers 2. An answer that is an error or has the wrong
        // type gives action 1, and so does the float 2.0, which is not taken as an integer.
        int count, action;
        std::string error;  // the start of the message; the scripts' paths as %A% and %B%
    } cases[] = {
        {{pre("2"), pre("2")}, false, false, 2, 2, ""},
        {{"x = 1", "y = 2"}, false, false, 0, 2, ""},
        {{"x = 1", pre("3")}, false, false, 1, 3, ""},
        {{pre("3")}, true, false, 1, 1,
         "Extension '%A%:0' has a coding error:  Client Extension can't return REPLACE for the "
         "preCommand hook"},
        // The first FAIL ends the run: the second script is not called.
        {{pre("1"), pre("error('never')")}, false, false, 1, 1,
         "Command rejected in 'preCommand' by client Extension (%A%)."},
        {{pre("2"), pre("1")}, false, false, 2, 1,
         "Command rejected in 'preCommand' by client Extension (%B%)."},
        {{pre("4")}, false, false, 1, 0, ""},
        {{pre("4")}, false, true, 1, 4, ""},
        {{pre("7")}, false, false, 1, 0, ""},
        {{pre("7")}, false, true, 1, 7, ""},
        {{pre("0")}, false, false, 1, 0, ""},
        {{pre("-1")}, false, false, 1, -1, ""},
        {{pre("nil")}, false, false, 1, 1,
         "Client Extension (%A%) failed:  no return from callback"},
        {{pre("2.0")}, false, false, 1, 1,
         "Client Extension (%A%) failed:  no return from callback"},
        {{pre("error('boom')")}, false, false, 1, 1,
         "Client Extension (%A%) failed:  Lua runtime error:  "},
        {{pre("'2'")}, false, false, 1, 1,
         "Extension '%A%:0' has a coding error:  Callback returned bad data: cb: 'preCommand', "
         "err: "},
        {{pre("true")}, false, false, 1, 1,
         "Extension '%A%:0' has a coding error:  Callback returned bad data: cb: 'preCommand', "
         "err: "},
        {{pre("{a = 'b'}")}, false, false, 1, 1,
         "Extension '%A%:0' has a coding error:  Callback returned bad data: cb: 'preCommand', "
         "err: "},
        {{pre("{a = 1}")}, false, false, 1, 1,
         "Extension '%A%:0' has a coding error:  Callback returned bad data: cb: 'preCommand', "
         "err: stack index -1, expected string, received number"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scripts.back() + (k.noReplace ? " no replace" : "") +
                     (k.hookSwitch ? " hook switch" : ""));
        // Each row needs a new manager, because LoadScripts appends to the scripts already loaded
        // and would leave the previous row's hooks in place.
        TearDown();
        SetUp();
        // This switch decides what becomes of the answers 4 and 7: with it they come back as they
        // are, without it they turn into 0.
        if (k.hookSwitch) client->MarkExtensionsLoaded();
        Load(k.scripts);
        std::string text;
        ClientScriptResult r = Run("preCommand", k.noReplace, &text);
        EXPECT_EQ(k.count, r.count);
        EXPECT_EQ(k.action, r.action);
        std::string want = k.error;
        // The scripts' paths lie in a temporary directory known only at run time, so the
        // placeholders are filled in here. The inner loop ends because a path put in does not
        // contain the placeholder again.
        for (auto ph : {std::make_pair(std::string("%A%"), Path('a')),
                        std::make_pair(std::string("%B%"), Path('b'))})
            for (size_t at; (at = want.find(ph.first)) != std::string::npos;)
                want.replace(at, ph.first.size(), ph.second);
        // An empty expectation means no message whatsoever. Otherwise a substring is enough, so
        // the rows can leave out the tail of a message, such as Lua's own error text.
        if (want.empty()) {
            EXPECT_EQ("", text);
        } else {
            EXPECT_NE(std::string::npos, text.find(want)) << text;
        }
    }
}

TEST_F(Hooks, ContextOfAHookRun) {
    // The script copies the func variable into a global at each hook, so the test can read from
    // the state what the script saw during the run. Only zeroSync adds to calls.
    Load({"calls = 0\n"
          "function zeroSync() func = Orvan.Core.Client.GetVar('func') calls = calls + 1 "
          "return 2 end\n"
          "function postCommand() func = Orvan.Core.Client.GetVar('func') return 2 end\n"});
    ExtensionClient *ext = scripts->GetExtensions().at(0);
    Lua::State &S = ext->GetImpl()->GetState();
    Error e;
    // No function name has been given to this manager yet, so the script reads an empty string.
    scripts->RunCallbacks("zeroSync", nullptr, nullptr, true, &e);
    EXPECT_EQ("", S.Global<std::string>("func"));
    scripts->RunCallbacks("postCommand", "sync", nullptr, true, &e);
    EXPECT_EQ("sync", S.Global<std::string>("func"));
    // No function name keeps the last one.
    scripts->RunCallbacks("zeroSync", nullptr, nullptr, true, &e);
    EXPECT_EQ("sync", S.Global<std::string>("func"));
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(nullptr, ext->ClientData()->hookUser);

    // An Error already set: the script host refuses the call.
    e.Set(MsgClient::NotAvailable) << "x";
    ClientScriptResult r = scripts->RunCallbacks("zeroSync", nullptr, nullptr, true, &e);
    EXPECT_EQ(1, r.action);
    EXPECT_NE(std::string::npos, Fmt(e).find("Client Extension (" + Path('a') + ") failed:  "))
        << Fmt(e);
    // The two earlier zeroSync runs account for the 2. The refused run did not reach the Lua
    // function, or this would be 3.
    EXPECT_EQ(2, S.Global<int>("calls"));

    // Loading again appends the same script: every hook runs twice.
    e.Clear();
    scripts->LoadScripts(true, &e);
    ASSERT_EQ(2u, scripts->GetExtensions().size());
    r = scripts->RunCallbacks("zeroSync", nullptr, nullptr, true, &e);
    EXPECT_EQ(2, r.count);
}

// b.53.lua has a syntax error, an unclosed parameter list. The error names that file, a stays
// loaded and c is not reached, so one extension remains. The files are written by hand because
// Load asserts that loading succeeds.
TEST_F(Hooks, LoadingStopsAtABrokenScript) {
    WriteFile(dir + "/a.53.lua", "function preCommand() return 2 end\n");
    WriteFile(dir + "/b.53.lua", "function preCommand( return 2 end\n");
    WriteFile(dir + "/c.53.lua", "function preCommand() return 2 end\n");
    scripts->SetScriptPaths("a,b,c");
    Error e;
    scripts->LoadScripts(true, &e);
    EXPECT_NE(std::string::npos, Fmt(e).find("b.53.lua")) << Fmt(e);
    ASSERT_EQ(1u, scripts->GetExtensions().size());
    EXPECT_EQ(Path('a'), scripts->GetExtensions()[0]->ClientData()->scriptPath);
}

TEST_F(Hooks, ConnectionsOfAScriptSpeakAsTheClient) {
    // Set before the script runs: a ClientApi made inside a hook starts with the client's own port
    // and user. Nothing connects, so the address is only compared as text.
    client->SetPort("tcp:127.0.0.1:1777");
    client->SetUser("bob");
    client->SetClient("ws9");
    client->SetHost("h1");
    // seen is a global so that the test can read it from the state after the hook has returned.
    Load({"function preCommand()\n"
          "  local a = Orvan.Core.V9API.ClientApi.new()\n"
          "  seen = a:GetPort() .. ' ' .. a:GetUser()\n"
          "  return 2\n"
          "end\n"});
    std::string text;
    Run("preCommand", false, &text);
    EXPECT_EQ("", text);
    Lua::State &S = scripts->GetExtensions().at(0)->GetImpl()->GetState();
    EXPECT_EQ("tcp:127.0.0.1:1777 bob", S.Global<std::string>("seen"));
}

}  // namespace
