// ClientUser objects made by scripts: which callbacks reach the script's
// functions with what, what the host takes back, and where failures land.

#include "script/clientuserlua.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "client/client.h"
#include "script/clienttransferlua.h"
#include "script/filesyslua.h"
#include "support/strdict.h"
#include "tests/script/scripthost.h"

namespace {

using scripthost::Host;
using scripthost::Text;

// Makes an Error with one message. The generic number turns up as the info level: Failed("hello",
// E_INFO, 2) is logged as "info|2|hello". The ErrorId is given the bare pointer, so callers here
// pass string literals.
Error Failed(const char *text, int severity = E_FAILED, int generic = 0) {
    Error e;
    e.Set(ErrorId{ErrorId::MakeCode(0, 0, severity, generic, 0), text});
    return e;
}

// A user whose functions note their calls in the global table "log".
const char *const kLogging = R"(
    log = {}
    function note(...) log[#log + 1] = table.concat({...}, "|") end
    u = Orvan.Core.V9API.ClientUser.new()
)";

// Joins what the functions noted, oldest first, with " / " between calls and "|" within one; no
// calls give "". Needs a script that began with kLogging. table.concat takes only strings and
// numbers, so a noted value that may be nil goes through tostring first.
std::string Log(Host &h) {
    return h.Run("return table.concat(log, ' / ')");
}

TEST(ScriptClientUser, NewAndAssignments) {
    // The rows run in order in one state: the first makes the global u that later rows assign to.
    // A callback takes a function or nil, but data takes no nil, so u.data = nil is refused while
    // u.File = nil clears the function.
    Host h;
    bindtest::Expect(
        h.S(),
        {
            {"u = Orvan.Core.V9API.ClientUser.new() return tostring(u.data)", true, "nil"},
            {"Orvan.Core.V9API.ClientUser:new()", false, Lua::kNoMatchingCall},
            {"Orvan.Core.V9API.ClientUser.new({})", false, Lua::kNoMatchingCall},
            {"u.ErrorPause = function() end", false, "cannot assign to 'ErrorPause' of ClientUser"},
            {"u.Something = 1", false, "cannot assign to 'Something' of ClientUser"},
            {"u.OutputInfo = 'text'", false,
             "stack index 2, expected function, received string: (bad argument into "
             "'void(ClientUser, function)')"},
            {"u.data = 5", false,
             "value is not a table or a userdata that can behave like one: (bad argument into "
             "'void(ClientUser, table)')"},
            {"u.data = nil", false,
             "value is not a table or a userdata that can behave like one: (bad argument into "
             "'void(ClientUser, table)')"},
            {"u.data = {} u.data.n = 7 return u.data.n", true, "7"},
            {"u.File = function() end return type(u.File)", true, "function"},
            {"u.File = nil return tostring(u.File)", true, "nil"},
        });
    ClientUserLua *u = h.Object<ClientUserLua>("u");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(static_cast<KeepAlive *>(u)->IsAlive(), 1);
}

// The host's callbacks see every new object; only they can set ErrorPause.
TEST(ScriptClientUser, HostCallbacksAndErrorPause) {
    Host h;
    int made = 0;
    // Both callbacks are bound under BIND_USER before the script makes its object. The second
    // joins the first instead of replacing it, as made == 1 and the working ErrorPause show
    // together.
    h.Bind(v9script::BIND_USER, v9script::UserBinding([&made](ClientUserLua &) { made++; }));
    // Runs while ClientUser.new() makes the object and looks up the global pause at that moment,
    // so the script has to define pause before it makes u.
    h.Bind(v9script::BIND_USER, v9script::UserBinding([&h](ClientUserLua &u) {
               u.ErrorPauseCb.Set(h.S().Global<Lua::Function>("pause"));
           }));
    ASSERT_EQ(h.Run(R"(
        local V = Orvan.Core.V9API
        function pause(self, text, err)
            paused = text
            err:Set(V.ErrorSeverity.E_FAILED, "no pause")
        end
        u = V.ClientUser.new()
        return "ok")"),
              "ok");
    EXPECT_EQ(made, 1);
    char text[] = "stop here";
    Error e;
    h.Object<ClientUserLua>("u")->ErrorPause(text, &e);
    EXPECT_EQ(Text(e), "no pause");
    EXPECT_EQ(h.Run("return paused"), "stop here");
}

// With only OutputInfo and OutputError set, the plain behaviour of the
// other callbacks ends up in those two.
TEST(ScriptClientUser, PlainCallbacksReachTheFunctionsThatAreSet) {
    Host h;
    ASSERT_EQ(h.Run(std::string(kLogging) + R"(
        u.OutputInfo = function(self, level, text) note("info", level, text) end
        u.OutputError = function(self, text) note("error", text) end
        return "ok")"),
              "ok");
    ClientUserLua *u = h.Object<ClientUserLua>("u");
    // func is not printed. depotFile comes out at level 1, otherLock at level 2, and an empty line
    // at level 0 ends the record, so these three variables make three OutputInfo calls.
    StrBufDict vars;
    vars.SetVar("func", "client-FstatInfo");
    vars.SetVar("depotFile", "//d/x");
    vars.SetVar("otherLock", "bob");
    u->OutputStat(&vars);
    Error info = Failed("hello", E_INFO, 2);
    u->Message(&info);
    Error failed = Failed("broken");
    u->HandleError(&failed);
    EXPECT_EQ(Log(h),
              "info|1|depotFile //d/x / info|2|otherLock bob / info|0| / info|2|hello / "
              "error|broken\n");

    // nil brings the plain output back.
    ASSERT_EQ(h.Run("u.OutputInfo = nil log = {} return 'ok'"), "ok");
    u->OutputInfo('0', "");
    EXPECT_EQ(Log(h), "");
}

TEST(ScriptClientUser, TaggedOutputAsADictionary) {
    Host h;
    ASSERT_EQ(h.Run(std::string(kLogging) + R"(
        u.OutputStat = function(self, vars)
            for k, v in pairs(vars) do note(k .. "=" .. v) end
            note(type(vars.size), vars:get("size"), #vars, tostring(vars.func), tostring(vars.absent))
            kept = vars
        end
        return "ok")"),
              "ok");
    StrBufDict vars;
    // Each variable's value is its own name, except that a name starting with "si" gets "3": size
    // becomes "3" while specFormatted keeps its name.
    for (const char *n : {"func", "specFormatted", "altArg", "a", "Z", "size"})
        vars.SetVar(n, n[0] == 's' && n[1] == 'i' ? "3" : n);
    h.Object<ClientUserLua>("u")->OutputStat(&vars);
    // func, specFormatted and altArg are left out of the walk and the count, which leaves 3 of the
    // 6. The rest come in byte order, so Z precedes a although a was set first. vars.size finds
    // the method, which is why its type is function and the value "3" has to be read with
    // get("size").
    EXPECT_EQ(Log(h), "Z=Z / a=a / size=3 / function|3|3|nil|nil");
    EXPECT_EQ(h.Run("return kept:get('a')"), "a");  // the script's own copy
}

TEST(ScriptClientUser, TextAndBinaryOutput) {
    Host h;
    ASSERT_EQ(h.Run(std::string(kLogging) + R"(
        u.OutputBinary = function(self, data, len) note("bin", #data, len) end
        u.OutputText = function(self, data, len) note("text", tostring(data), len) end
        return "ok")"),
              "ok");
    ClientUserLua *u = h.Object<ClientUserLua>("u");
    // Binary data reaches the script only up to its first NUL, so #data is 2 here, while len still
    // tells the 5 bytes the host passed.
    u->OutputBinary("ab\0cd", 5);
    u->OutputBinary("abcdef", 3);  // not terminated within its length
    u->OutputText("line\n", 5);
    u->OutputText(nullptr, 0);
    EXPECT_EQ(Log(h), "bin|2|5 / bin|3|3 / text|line\n|5 / text|nil|0");
}

TEST(ScriptClientUser, InputDataAndPromptAnswers) {
    struct Case {
        const char *member;  // "InputData" or "Prompt"
        const char *body;
        std::string result;  // the buffer afterwards
        const char *failure;
    } cases[] = {
        {"InputData", "return 'abc'", "abc", nullptr},
        {"InputData", "return 'ab\\0c'", "ab", nullptr},
        {"InputData", "return 42", "before", "Lua runtime error:  ClientUserLua::InputData: "},
        {"InputData", "return", "before", "Lua runtime error:  ClientUserLua::InputData: "},
        {"InputData", "error('no data')", "before", "ClientUserLua::InputData: "},
        {"InputData", "err:Set(Orvan.Core.V9API.ErrorSeverity.E_FAILED, 'refused') return 'x'",
         "before", "refused"},
        {"Prompt", "return msg:Fmt() .. '/' .. current .. '/' .. noEcho", "Password:\n/before/1",
         nullptr},
        {"Prompt", "err:Set(Orvan.Core.V9API.ErrorSeverity.E_FAILED, 'no answer') return 'x'",
         "before", "no answer"},
        {"Prompt", "return {}", "before", "Lua runtime error:  ClientUserLua::Prompt: "},
    };
    Host h;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.member) + ": " + c.body);
        // The bodies use these parameter names, so the list must match them. Prompt gets the
        // question, the buffer's present text and noEcho before err; InputData gets only err.
        std::string params =
            std::string(c.member) == "Prompt" ? "self, msg, current, noEcho, err" : "self, err";
        ASSERT_EQ(h.Run(std::string("u = Orvan.Core.V9API.ClientUser.new() u.") + c.member +
                        " = function(" + params + ") " + c.body + " end return 'ok'"),
                  "ok");
        ClientUserLua *u = h.Object<ClientUserLua>("u");
        StrBuf buf;
        // A known start value shows whether the buffer was touched. A raised error, a result that
        // is not a string or an error set through err must leave "before" in place, even when err
        // is set and 'x' is returned.
        buf.Set("before");
        Error e;
        if (std::string(c.member) == "Prompt") {
            Error msg = Failed("Password:", E_INFO);
            u->Prompt(&msg, buf, 1, &e);
        } else {
            u->InputData(&buf, &e);
        }
        // Compared by length, so that bytes after a NUL would show: 'ab\0c' has to leave exactly
        // the 2 bytes "ab".
        EXPECT_EQ(std::string(buf.Text(), buf.Length()), c.result);
        if (c.failure)
            EXPECT_NE(Text(e).find(c.failure), std::string::npos) << Text(e);
        else
            EXPECT_FALSE(e.Test()) << Text(e);
    }
}

// Errors handed to HandleError and Message are the script's own copies;
// their functions' failures are dropped.
TEST(ScriptClientUser, ErrorsHandedToTheScript) {
    Host h;
    ASSERT_EQ(h.Run(std::string(kLogging) + R"(
        u.data = {}
        u.HandleError = function(self, err) self.data.kept = err error("ignored") end
        u.Message = function(self, err) note(err:Fmt(), err:GetSeverity()) end
        u.Edit = function(self, path, err)
            note("edit", path) err:Set(Orvan.Core.V9API.ErrorSeverity.E_FAILED, "not edited") end
        return "ok")"),
              "ok");
    ClientUserLua *u = h.Object<ClientUserLua>("u");
    {
        std::string text = "short-lived text";
        Error err;
        err.Set(ErrorId{ErrorId::MakeCode(0, 0, E_FAILED, 0, 0), text.c_str()});
        u->HandleError(&err);
        // Overwrites the characters before they are freed, so that a kept error which only pointed
        // at them could not still format as the original text.
        text.assign(text.size(), 'x');
    }
    EXPECT_EQ(h.Run("collectgarbage() return u.data.kept:Fmt()"), "short-lived text\n");
    Error warn = Failed("careful", E_WARN);
    u->Message(&warn);
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_TEXT));
    f->Set(StrPtr("/tmp/spec.txt"));
    Error e;
    // Edit's function gets the file's path instead of the FileSys, and the error it sets is passed
    // back to the host.
    u->Edit(f.get(), &e);
    EXPECT_EQ(Text(e), "not edited");
    EXPECT_EQ(Log(h), "careful\n|2 / edit|/tmp/spec.txt");
}

TEST(ScriptClientUser, FileObjectsFromTheScript) {
    Host h;
    ASSERT_EQ(h.Run(std::string(kLogging) + R"(
        local V = Orvan.Core.V9API
        u.File = function(self, type)
            note("file", type)
            made = V.FileSys.new(type, {}) return made end
        u.HandleError = function(self, err) note("reported", err:Fmt()) end
        return "ok")"),
              "ok");
    ClientUserLua *u = h.Object<ClientUserLua>("u");
    std::unique_ptr<FileSys> f(u->File(FTYPE_BINARY));
    ASSERT_NE(dynamic_cast<FileSysLua *>(f.get()), nullptr);
    EXPECT_EQ(f->type, FTYPE_BINARY);
    EXPECT_FALSE(h.Try("return made:Path()").ok);  // the host took it
    EXPECT_EQ(Log(h), "file|2");

    // A function that fails, or returns anything but a script FileSys,
    // fails the command and leaves no null file.
    struct Case {
        const char *body;
        const char *why;
    } cases[] = {
        {"error('no file today')", "no file today"},
        {"return nil", "ClientUserLua::File: stack index -1, expected FileSys"},
        {"return V.FileSys.new(1), 2", nullptr},
        {"local g = V.FileSys.new(1) g2 = g return g", nullptr},
        {"return g2", "ClientUserLua::File: stack index -1, expected FileSys"},
        {"return io.stdout", "ClientUserLua::File: stack index -1, expected FileSys"},
    };
    // The rows depend on their order. The fourth returns an object also held in the global g2; the
    // host takes it, so the fifth, which returns g2, hands over something that no longer counts as
    // a FileSys. A second return value, as in the third, is ignored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(h.Run(std::string("log = {} V = Orvan.Core.V9API u.File = function(self, t) ") +
                        c.body + " end return 'ok'"),
                  "ok");
        // File has no Error argument, so a failure is counted on the client the user is attached
        // to. Each case has a fresh Client, so the count is 0 or 1.
        Client client;
        u->SetClient(&client);
        std::unique_ptr<FileSys> got(u->File(FTYPE_TEXT));
        // u outlives client, so it must let go of it before the iteration ends.
        u->SetClient(nullptr);
        ASSERT_NE(got, nullptr);
        if (!c.why) {
            EXPECT_NE(dynamic_cast<FileSysLua *>(got.get()), nullptr);
            EXPECT_EQ(client.GetErrors(), 0);
            continue;
        }
        EXPECT_EQ(dynamic_cast<FileSysLua *>(got.get()), nullptr);
        EXPECT_EQ(client.GetErrors(), 1);
        // The HandleError function set by the first script is still in place; the loop replaces
        // only File.
        EXPECT_NE(Log(h).find(std::string("reported|Lua runtime error:  ClientUserLua::File: ")),
                  std::string::npos)
            << Log(h);
        EXPECT_NE(Log(h).find(c.why), std::string::npos) << Log(h);
        Error e;
        // The object returned on failure carries the reason: Open reports it again, Read gives 0
        // bytes and an error, and Stat gives 0, so a command that goes on with it fails instead of
        // meeting a null pointer.
        got->Open(FOM_WRITE, &e);
        EXPECT_NE(Text(e).find(c.why), std::string::npos) << Text(e);
        char buf[4];
        Error re;
        EXPECT_EQ(got->Read(buf, sizeof buf, &re), 0);
        EXPECT_TRUE(re.Test());
        EXPECT_EQ(got->Stat(), 0);
    }

    // Without a function the plain file objects.
    ASSERT_EQ(h.Run("u.File = nil return 'ok'"), "ok");
    std::unique_ptr<FileSys> plain(u->File(FTYPE_BINARY));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<FileSysLua *>(plain.get()), nullptr);
}

TEST(ScriptClientUser, OldCallingConvention) {
    // With 1 the script uses the Tarsel names and its functions get no self: "2:1,text" counts
    // just the level and the text, where a call with self would count 3.
    Host h(1);
    ASSERT_EQ(h.Run(R"(
        u = Tarsel.ClientUserLua.new()
        u.OutputInfo = function(...) got = select("#", ...) .. ":" .. table.concat({...}, ",") end
        return "ok")"),
              "ok");
    h.Object<ClientUserLua>("u")->OutputInfo('1', "text");
    EXPECT_EQ(h.Run("return got"), "2:1,text");
}

TEST(ScriptClientUser, InstallTransferReplacesTheTransferObject) {
    ClientUserLua u("Lua", 20191);
    EXPECT_EQ(u.GetTransfer(), nullptr);
    u.InstallTransfer();
    // Valid only until the next InstallTransfer, so it is checked here and not used afterwards.
    ClientTransfer *first = u.GetTransfer();
    EXPECT_NE(dynamic_cast<ClientTransferLua *>(first), nullptr);
    u.InstallTransfer();  // the first one is deleted (the leak check sees it)
    EXPECT_NE(dynamic_cast<ClientTransferLua *>(u.GetTransfer()), nullptr);
}

}  // namespace
