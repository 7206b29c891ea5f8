// The script class V9 without a server: defaults, settings, what the
// binding refuses, the exception levels of an unconnected object, and the
// result handler fed directly as the client library would.

#include "script/v9luaclass.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "files/filesys.h"
#include "script/v9luaresult.h"
#include "script/v9script.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/client/clienttest.h"
#include "tests/script/bindtest.h"

namespace {

// Gives each test a fresh script host whose Lua state lasts for the whole test. Globals set by one
// snippet are therefore seen by the next, and the tables of snippets below depend on that.
class V9Class : public clienttest::CleanEnvTest {
protected:
    Error made;
    // Declared after made because its initializer takes made's address: members are built in
    // declaration order and destroyed in reverse, so the error outlives the script.
    v9script script{v9script::ENGINE_LUA_53, 20191, &made};
    Lua::State &S() { return script.GetImpl()->GetState(); }
};

// The rows run in order on one object: the first stores it in the global v, and later rows read or
// change what earlier ones left.
TEST_F(V9Class, DefaultsSettingsAndWhatTheBindingRefuses) {
    // Each row is a snippet, whether it should succeed, and the expected result or error text.
    // Setting charset to 'none' after 'utf8' still reads back utf8, while an unknown name raises.
    // In the type errors the object itself is stack index 1, so an assigned value is index 2, and
    // the 5 in v:run('info', 5) is index 3. That last row also shows that a number is not quietly
    // turned into a string argument.
    bindtest::Expect(
        S(),
        {
            {"v = V9.V9.new() return table.concat({v.prog, v.exception_level, v.api_level, "
             "v.debug, tostring(v.tagged), tostring(v.streams), tostring(v.graph), "
             "tostring(v.track), v.maxresults, v.maxscanrows, v.maxlocktime, "
             "tostring(v:is_connected()), v.version}, ' ')",
             true, "unnamed v9lua script 2 100 0 true true true false 0 0 0 false "},
            // The table is not read.
            {"return V9.V9.new({port = 'tcp:127.0.0.1:9', user = 'zed'}).port == v.port and "
             "V9.V9.new({user = 'zed'}).user == v.user",
             true, "true"},
            {"return V9.V9.new(1, 2)", false, Lua::kNoMatchingCall},
            {"return tostring(v:env('KORVO_NO_SUCH_SETTING'))", true, "nil"},
            {"v.maxresults = -1 v.maxscanrows = 7 v.maxlocktime = 2147483647 "
             "return v.maxresults .. ' ' .. v.maxscanrows .. ' ' .. v.maxlocktime",
             true, "-1 7 2147483647"},
            {"v.tagged = false v.streams = false v.graph = false v.track = true "
             "return tostring(v.tagged) .. tostring(v.streams) .. tostring(v.graph) .. "
             "tostring(v.track)",
             true, "falsefalsefalsetrue"},
            {"v.port = 'tcp:127.0.0.1:1666' v.user = 'ann' v.client = 'ws' v.host = 'h1' "
             "v.password = 'pw' v.prog = 'p' v.version = '1.2' v.ticket_file = '/t/x' "
             "v.trust_file = '/t/y' v.exception_level = 0 v.api_level = 60 v.debug = 3 "
             "return table.concat({v.port, v.user, v.client, v.host, v.password, v.prog, "
             "v.version, v.ticket_file, v.trust_file, v.exception_level, v.api_level, "
             "v.debug}, ' ')",
             true, "tcp:127.0.0.1:1666 ann ws h1 pw p 1.2 /t/x /t/y 0 60 3"},
            {"v.charset = 'utf8' v.charset = 'none' return v.charset", true, "utf8"},
            {"v.charset = 'klingon'", false, "Unknown or unsupported charset: klingon"},
            {"v.cwd = '/'", false, "property 'cwd' of V9 is read-only"},
            {"v.v9config_file = 'x'", false, "property 'v9config_file' of V9 is read-only"},
            {"return v.input", false, "property 'input' of V9 is write-only"},
            {"return v.v9config_file", true, "noconfig"},
            {"v.maxresults = 'x'", false,
             "stack index 2, expected number, received string: (bad argument into "
             "'void(V9, number)')"},
            {"return v:run('info', 5)", false,
             "stack index 3, expected string, received number: (bad argument into "
             "'table(V9, string, ...)')"},
        });
    // Setting debug leaves the thread's trace settings alone until the
    // object talks to a server.
    EXPECT_EQ(tunableThreadDebug[DT_RPC], -1);
}

// Only the ignore file is written; a.o and a.c never exist, so the answer comes from matching the
// path and not from looking at the file.
TEST_F(V9Class, IgnoreRulesOfTheIgnoreFile) {
    clienttest::WriteFile(base + "/.v9ig", "*.o\n");
    // Hands the directory to the snippet, which has to ask about paths beneath the place where
    // .v9ig lies.
    S().Globals().Set("BASE", base);
    bindtest::Expect(S(), {{"local v = V9.V9.new() v.ignore_file = '.v9ig' "
                            "return tostring(v:is_ignored(BASE .. '/a.o')) .. ' ' .. "
                            "tostring(v:is_ignored(BASE .. '/a.c'))",
                            true, "true false"}});
}

// The global v and its exception_level carry over from row to row, so the order of the rows
// matters and a level stays in force until a row sets another.
TEST_F(V9Class, FailuresOfAnUnconnectedObjectByExceptionLevel) {
    // At level 0 a failed run answers false; at level 1 it raises. Disconnecting while unconnected
    // is milder: level 1 still answers true and only level 2 raises. The server_ properties raise
    // even at level 0. Form types are matched by exact case, so 'client' is known and 'Client' is
    // not. In the format_spec row Root is the number 7 and not a string, and the field is missing
    // from the form, hence the middle false.
    bindtest::Expect(
        S(),
        {
            // A failed connect leaves its failure in the result lists.
            {"v = V9.V9.new() v.port = 'tcp:127.0.0.1:1' v.exception_level = 0 "
             "return tostring(v:connect()) .. ' ' .. #v.errors .. ' ' .. #v.messages .. ' ' .. "
             "tostring(v.messages[1]:serverity() >= 3)",
             true, "false 1 1 true"},
            // Each read is a new table, and changing it changes nothing.
            {"local e = v.errors e[1] = nil return tostring(v.errors ~= v.errors) .. #v.errors",
             true, "true1"},
            // run empties the lists before it finds it is not connected.
            {"return tostring(v:run('info')) .. ' ' .. #v.errors .. #v.messages", true, "false 00"},
            {"v.exception_level = 1 return v:run('info')", false, "V9#run - not connected."},
            {"v.exception_level = 2 return v:run('info')", false, "V9#run - not connected."},
            {"v.exception_level = 1 return tostring(v:disconnect())", true, "true"},
            {"v.exception_level = 2 return v:disconnect()", false, "V9#disconnect - not connected"},
            {"v.exception_level = 0 return v.server_level", false,
             "V9.server_level - Not connected to a Tarsel Server."},
            {"return v.server_unicode", false,
             "V9.server_unicode - Not connected to a Tarsel Server."},
            {"return v.server_case_sensitive", false,
             "V9.server_case_sensitive - Not connected to a Tarsel Server."},
            // Form conversions: the built-in definitions work at once.
            {"return tostring(v:parse_spec('nosuch', 'X: y'))", true, "false"},
            {"v.exception_level = 1 return v:parse_spec('nosuch', 'X: y')", false,
             "V9#parse_spec - No spec definition for nosuch objects."},
            {"return v:format_spec('Client', {})", false,
             "V9#format_spec - No spec definition for Client objects."},
            {"local t = v:parse_spec('client', 'Client: c1\\nRoot: /w\\nView:\\n"
             "\\t//d/... //c1/...\\n\\t//e/... //c1/e/...\\n') "
             "return t.Client .. ' ' .. t.Root .. ' ' .. #t.View .. ' ' .. t.View[2]",
             true, "c1 /w 2 //e/... //c1/e/..."},
            {"local f = v:format_spec('client', {Client = 'c1', Root = 7, View = {'//d/... //c1/...'}}) "
             "return tostring(f:find('Client:\\tc1') ~= nil) .. tostring(f:find('Root:') ~= nil) "
             ".. tostring(f:find('\\t//d/... //c1/...', 1, true) ~= nil)",
             true, "truefalsetrue"},
            {"v.exception_level = 0 v.track = false return tostring(v.track)", true, "false"},
        });
    // The connect at level 1 raised with the connection failure's text.
    bindtest::Outcome o = bindtest::Try(S(), "v.exception_level = 1 v:connect()");
    // v still has the port from the first row, where nothing answers, so this connect fails as
    // well.
    EXPECT_FALSE(o.ok);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(o.text.rfind("V9#connect - ", 0), 0u) << o.text;
    // The prefix alone would not do: the reason for the failure has to follow it.
    EXPECT_GT(o.text.size(), std::string("V9#connect - ").size()) << o.text;
    // raw keeps the position in the script that text, which begins with the method name, does not
    // have.
    EXPECT_NE(o.raw.find(":2: V9#connect - "), std::string::npos) << "script position: " << o.raw;
}

// ---- the result handler, fed directly --------------------------------------------

class Handler : public V9Class {
protected:
    // The object is made here in C++ and not by a script, so the test itself has to give its
    // handler the Lua state before anything builds tables from it.
    void SetUp() override {
        V9Class::SetUp();
        obj.reset(new V9Lua::V9Lua(nullptr));
        ui().luaState = S();
        ui().Reset();
    }
    // Releases the object before the base class cleans up, and while the script's Lua state, a
    // member of the base fixture, is still alive.
    void TearDown() override {
        obj.reset();
        V9Class::TearDown();
    }
    V9Lua::ClientUserV9Lua &ui() { return obj->Ui(); }
    static std::vector<std::string> Strings(const Lua::Table &t) {
        std::vector<std::string> out;
        // Stops at the first entry that is not a string. The nil after the last one ends the loop,
        // but so would an entry of another type, so this does not suit the messages table, which
        // holds objects.
        for (int i = 1; t.Get<Lua::Ref>(i).Type() == LUA_TSTRING; i++)
            out.push_back(t.Get<std::string>(i));
        return out;
    }
    std::vector<std::string> Output() { return Strings(ui().Results().OutputTable(S())); }
    std::vector<std::string> Track() { return Strings(ui().Results().TrackTable(S())); }
    // Every answer InputData gives until it has none.
    std::vector<std::string> Answers() {
        std::vector<std::string> out;
        // Only an error ends the loop. It must be the one for used-up input; any other also ends
        // it but fails the test.
        for (;;) {
            StrBuf got;
            Error e;
            ui().InputData(&got, &e);
            if (e.Test()) {
                EXPECT_EQ(clienttest::Fmt(e), "No user-input supplied.");
                return out;
            }
            out.emplace_back(got.Text(), got.Length());
        }
    }
    std::unique_ptr<V9Lua::V9Lua> obj;
};

// Checks how supplied input is cut into answers, and that none of it reaches a later command.
TEST_F(Handler, SuppliedInputAnswersOneRequestPerLine) {
    struct Case {
        std::string input;
        std::vector<std::string> answers;
    } cases[] = {
        {"first\nsecond", {"first", "second"}},
        {"one\n", {"one"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"crlf\r\n", {"crlf\r"}},
        {"", {}},
    };
    // Only the line feed separates answers, so "crlf\r\n" keeps its carriage return. A line feed
    // at the end closes the last line without starting another: "a\n\nb\n" gives "a", an empty
    // answer and "b", not four answers. Each round drains the input completely, so the cases do
    // not affect one another.
    for (const Case &c : cases) {
        ui().SetInput(Lua::Ref::Make(S(), c.input), S());
        EXPECT_EQ(Answers(), c.answers) << c.input;
    }
    // Anything but a string or a table answers nothing; the table after
    // it is a form without a definition for this command.
    ui().cmd.Set("nosuchform");
    ui().SetInput(Lua::Ref::Make(S(), 5), S());
    S().Run("__form = {Field = 'x'}");
    ui().SetInput(S().Global<Lua::Ref>("__form"), S());
    StrBuf got;
    Error e;
    // The table is converted only when an answer is asked for. Getting the missing definition
    // error, and not the one for used-up input, shows that the table was taken as input.
    ui().InputData(&got, &e);
    EXPECT_EQ(clienttest::Fmt(e), "No specdef available. Cannot convert hash to a Tarsel form");

    // What a command did not use is gone when it ends.
    ui().SetInput(Lua::Ref::Make(S(), std::string("left\nover")), S());
    // Ends the command with both lines unread; afterwards not even the first may be answered.
    ui().Finished();
    EXPECT_EQ(Answers(), std::vector<std::string>{});
}

// With tracking on, a text made up of lines that start with "--- " goes to the track list without
// that prefix; anything else is output, kept as one piece.
TEST_F(Handler, TrackingLinesAndTextThatOnlyLooksLikeThem) {
    struct Case {
        int tracking;
        std::string text;
        std::vector<std::string> output, track;
    } cases[] = {
        {1, "--- lapse 0.1s\n--- rpc msgs/size in+out 2+3/0mb+0mb\n", {},
         {"earlier", "lapse 0.1s", "rpc msgs/size in+out 2+3/0mb+0mb"}},
        // Text after the last line end is dropped.
        {1, "--- a\n--- b", {}, {"earlier", "a"}},
        // A prefix with nothing after it: plain output, and the lines of
        // the command collected so far go too.
        {1, "--- a\n--- \n--- b\n", {"--- a\n--- \n--- b\n"}, {}},
        {1, "--- ", {"--- "}, {"earlier"}},
        {1, "plain\n", {"plain\n"}, {"earlier"}},
        {0, "--- a\n", {"--- a\n"}, {"earlier"}},
    };
    // "earlier" stands for a line collected before the text arrives. It shows whether a case adds
    // to the track list, leaves it alone or empties it. In the third case even "a", which looked
    // valid, ends up in the output and the list is empty, while the lone "--- " without a line end
    // leaves "earlier" in place.
    for (const Case &c : cases) {
        ui().Reset();
        ui().tracking = c.tracking;
        ui().Results().AddTrackLine("earlier");
        ui().OutputText(c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(Output(), c.output) << c.text;
        EXPECT_EQ(Track(), c.track) << c.text;
    }
}

// Information goes to the output, warnings to their own list, and failed and fatal messages both
// to the errors.
TEST_F(Handler, MessagesBySeverityAndTheFatalOneDisconnects) {
    struct Case {
        int severity;
        const char *text;
    } cases[] = {{E_INFO, "just so"}, {E_WARN, "careful"}, {E_FAILED, "broken"}, {E_FATAL, "gone"}};
    for (const Case &c : cases) {
        Error e;
        // Only the severity and the text differ between the four messages, so where each one lands
        // depends on its severity alone.
        ErrorId id{ErrorId::MakeCode(6, 990, c.severity, 0, 0), c.text};
        e.Set(id);
        ui().Message(&e);
    }
    V9Lua::V9Results &r = ui().Results();
    EXPECT_EQ(Output(), std::vector<std::string>{"just so"});
    EXPECT_EQ(Strings(r.WarningsTable(S())), std::vector<std::string>{"careful"});
    EXPECT_EQ(Strings(r.ErrorsTable(S())), (std::vector<std::string>{"broken", "gone"}));
    // The messages list takes all four in order of arrival, so its second entry is the warning,
    // with severity 2.
    S().Globals().Set("msgs", r.MessagesTable(S()));
    bindtest::Expect(S(), {{"return #msgs .. ' ' .. msgs[2]:serverity() .. ' ' .. msgs[2]:to_s()",
                            true, "4 2 careful"}});

    // No server is involved, so the flag is set by hand to see which error clears it.
    obj->flags |= V9Lua::V9Lua::CONNECTED;
    Error notFatal;
    notFatal.Set(MsgPlain::NoUserInput);
    ui().HandleError(&notFatal);
    EXPECT_TRUE(obj->Connected());
    Error fatal;
    fatal.Set(MsgClient::Fatal);
    ui().HandleError(&fatal);
    EXPECT_FALSE(obj->Connected());
    // Two errors came from Message and one from each HandleError call: 2 + 1 + 1 = 4. The error
    // that was not fatal is thus recorded too, though it keeps the connection.
    EXPECT_EQ(r.ErrorCount(), 4);
}

// Works on real files in the test directory, with the results read back from the handler's output
// list.
TEST_F(Handler, DiffRunsInProcessAndResolveResolvesNothing) {
    auto file = [this](const char *name, const std::string &text, FileSysType type) {
        std::string path = base + "/" + name;
        clienttest::WriteFile(path, text);
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->Set(StrPtr(path.c_str()));
        return f;
    };
    // The two text files have different types on purpose: plain text against UTF-8 is still
    // compared line by line. Among the binary files, b2 differs from b1 in its second byte and b3
    // equals b1.
    std::unique_ptr<FileSys> t1 = file("t1", "a\nb\nc\n", FTYPE_TEXT);
    std::unique_ptr<FileSys> t2 = file("t2", "a\nB\nc\n", FTYPE_UTF8);
    std::unique_ptr<FileSys> b1 = file("b1", "\x01\x02", FTYPE_BINARY);
    std::unique_ptr<FileSys> b2 = file("b2", "\x01\x03", FTYPE_BINARY);
    std::unique_ptr<FileSys> b3 = file("b3", "\x01\x02", FTYPE_BINARY);

    Error e;
    ui().Diff(t1.get(), t2.get(), 0, nullptr, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Output(), (std::vector<std::string>{"2c2", "< b", "---", "> B"}));

    ui().Reset();
    char unified[] = "u";
    ui().Diff(t1.get(), t2.get(), 0, unified, &e);
    std::vector<std::string> u = Output();
    // Has to be fatal, because the check further down steps back four entries from the end.
    ASSERT_GE(u.size(), 4u);
    EXPECT_EQ(u[0].rfind("@@ ", 0), 0u) << u[0];
    // Compares only the hunk's body; of the header above it, just the opening "@@ " is checked.
    EXPECT_EQ(std::vector<std::string>(u.end() - 4, u.end()),
              (std::vector<std::string>{" a", "-b", "+B", " c"}));

    ui().Reset();
    ui().Diff(b1.get(), b2.get(), 0, nullptr, &e);
    EXPECT_EQ(Output(), std::vector<std::string>{"(... files differ ...)"});
    ui().Reset();
    // Equal binary files add nothing. The output is not reset before the next call, so the single
    // line expected below must come from the text and binary pair.
    ui().Diff(b1.get(), b3.get(), 0, nullptr, &e);
    ui().Diff(t1.get(), b3.get(), 0, nullptr, &e);  // a text and a binary file compare whole
    EXPECT_EQ(Output(), std::vector<std::string>{"(... files differ ...)"});

    // A file that cannot be read: the failure is recorded.
    ui().Reset();
    // The file is written and then unlinked, so the object names a path that no longer exists.
    std::unique_ptr<FileSys> gone = file("gone", "x\n", FTYPE_TEXT);
    unlink((base + "/gone").c_str());
    // A separate error keeps this expected failure out of e, which the calls below still use.
    Error missing;
    ui().Diff(t1.get(), gone.get(), 0, nullptr, &missing);
    EXPECT_TRUE(missing.Test());
    EXPECT_EQ(ui().Results().ErrorCount(), 1);
    // The casts choose between the overloads; both answer 0 when given no object.
    EXPECT_EQ(ui().Resolve(static_cast<ClientMerge *>(nullptr), &e), 0);
    EXPECT_EQ(ui().Resolve(static_cast<ClientResolveAction *>(nullptr), 0, &e), 0);
    EXPECT_EQ(ui().CreateProgress(1), nullptr);
}

}  // namespace
