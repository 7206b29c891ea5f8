// The script class V9 against the stand-in: connecting, command runs with
// the object's settings, the exception levels, input, tracking output,
// form definitions learned from the server, the server's facts, and the
// RPC trace of one object's connection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/clientapi.h"
#include "script/v9script.h"
#include "standin/admin.h"
#include "standin/command.h"
#include "standin/conversation.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/tunable.h"
#include "tests/client/clienttest.h"
#include "tests/script/bindtest.h"

namespace {

// ---- commands of the test's own ------------------------------------------------

const ErrorId kMind{ErrorId::MakeCode(6, 1020, E_WARN, 0, 0), "Mind the gap."};
const ErrorId kHeard{ErrorId::MakeCode(6, 1021, E_INFO, 0, 1), "Heard: %answer%"};

// Sends a warning and leaves the command's own error unset, so the run ends with warnings but no
// errors.
void WarnOnly(standin::Command &cmd, Error *) {
    Error w;
    w.Set(kMind);
    cmd.Message(w);
}

// Asks for input as many times as the operand says and tells each answer.
void Ask(standin::Command &cmd, Error *e) {
    // The row for this command takes one operand, which is why the first argument is read without
    // a check on the count.
    int n = atoi(cmd.Args()[0].c_str());
    for (int i = 0; i < n; i++) {
        std::string got;
        // A failed request ends the command at once, with the reason left in the error. Answers
        // that were already echoed have been sent by then.
        if (!standin::InputData(cmd.GetSession(), &got, e)) return;
        Error heard;
        heard.Set(kHeard) << got.c_str();
        cmd.Message(heard);
    }
}

void TrackOut(standin::Command &cmd, Error *) {
    standin::Session &s = cmd.GetSession();
    // Two lines with the leading dashes of tracking output. A client that tracks moves them to its
    // tracking list without the dashes, and one that does not keeps the text as a single result.
    s.SetVar("data", "--- lapse .012s\n--- rpc msgs/size in+out 2+3/0mb+0mb\n");
    s.Send("client-OutputText");
}

// A form as a server sends one with its text.
void FormData(standin::Command &cmd, Error *) {
    // The definition travels beside the text, so a client that has no definition for this kind of
    // form can still split it into fields.
    cmd.Tagged({{"specdef", "Name;code:1;rq;;Items;code:2;type:wlist;;"},
                {"data", "Name: n1\nItems:\n\tx\n\ty\n"}});
}

// These commands need no login, so a test can run them without setting a user. The row of nulls
// ends the table.
const standin::CommandRow kRows[] = {
    {"user-v9warn", WarnOnly, "", 0, "v9warn", standin::CMD_NO_LOGIN},
    {"user-v9ask", Ask, "", Options::OPT_ONE, "v9ask count", standin::CMD_NO_LOGIN},
    {"user-v9track", TrackOut, "", 0, "v9track", standin::CMD_NO_LOGIN},
    {"user-v9form", FormData, "", 0, "v9form", standin::CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const standin::CommandFamily kFamily = {"v9test", kRows};

// Every debug line of the thread that installs it.
class Capture {
public:
    Capture() {
        // The lambda captures nothing, so that it can become a plain function pointer, and reaches
        // its object through the context argument instead. The length is passed along so that a
        // line with a zero byte is kept whole.
        config.callback = [](void *self, StrBuf *line) {
            static_cast<Capture *>(self)->lines.emplace_back(line->Text(), line->Length());
        };
        config.context = this;
        // Installs the address of a member for the calling thread, so the object must stay where
        // it is and be destroyed on the same thread.
        V9DebugConfig::SetCurrent(&config);
    }
    // Clears the thread's setting rather than bringing back an earlier one, so captures on one
    // thread cannot be nested.
    ~Capture() { V9DebugConfig::SetCurrent(nullptr); }
    std::string All() const {
        std::string s;
        for (const std::string &l : lines) s += l;
        return s;
    }
    V9DebugConfig config;
    std::vector<std::string> lines;
};

// Gives each test a fresh server with its own data and a Lua state with two helper functions.
// Globals set by one chunk stay for the later chunks of the same test, and many rows below rely on
// that.
class V9Run : public clienttest::CleanEnvTest {
protected:
    void SetUp() override {
        clienttest::CleanEnvTest::SetUp();
        server.reset(new clienttest::LocalStandin);
        // The family above is added to the server's commands here. If the server does not start,
        // the rest of the setup is skipped.
        ASSERT_TRUE(server->Start(base, {&kFamily}));
        // The password is passed as input, not as an argument. The helper open() below logs in
        // with the same one.
        Admin({"user", "add", "ann"}, "ann-pw\n");
        Admin({"depot", "add", "d"});
        // The form test saves a new repository under this depot, which the user could not do
        // without the permission.
        Admin({"graph-perm", "add", "create-repo", "user", "ann", "//d"});
        script.reset(new v9script(v9script::ENGINE_LUA_53, 20191, &made));
        S().Globals().Set("PORT", server->port);
        // The helper open() connects with exception level 2 unless told otherwise, so both
        // warnings and errors raise. The settings come before connect, and the assert turns a
        // failed connection into a failed chunk.
        S().Run(R"(
            function open(level)
                local v = V9.V9.new()
                v.port, v.user, v.password = PORT, 'ann', 'ann-pw'
                v.exception_level = level or 2
                assert(v:connect())
                return v
            end
            function has(list, text)
                for _, s in ipairs(list) do if s == text then return true end end
                return false
            end)");
    }
    void TearDown() override {
        // The engine goes first, because objects left in Lua globals may still hold connections to
        // the server. The base class cleans up last, in the reverse order of the setup.
        script.reset();
        server.reset();
        clienttest::CleanEnvTest::TearDown();
    }
    void Admin(const std::vector<std::string> &args, const std::string &input = "") {
        // The administration entry point takes the server's root directory ahead of the command
        // words.
        std::vector<std::string> all = {server->root};
        all.insert(all.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        // A failed assertion here leaves only this helper. The test goes on, with the command's
        // error text in the report.
        ASSERT_EQ(0, standin::RunAdmin(all, in, out, err)) << err.str();
    }
    void Fault(const std::string &name, const std::string &value) {
        Admin({"fault", "set", name, value});
    }
    Lua::State &S() { return script->GetImpl()->GetState(); }

    // Declared before the engine, which receives its address on construction.
    Error made;
    std::unique_ptr<clienttest::LocalStandin> server;
    std::unique_ptr<v9script> script;
};

// The test command returns the variables and arguments that reached the server as strings. The
// rows show which settings go along by default, which must be given, and which an older API level
// or a switched-off option holds back. A scan limit that was not set is not sent as 0, while -1
// goes through as it is. The argument with a blank must arrive as one.
TEST_F(V9Run, CommandsCarryTheObjectsSettings) {
    struct Case {
        const char *setup;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"v.prog = 'myprog' v.maxresults = 10 v.maxlocktime = 30",
         {"command tag: ", "command enableStreams: ", "command enableGraph: ",
          "command maxResults: 10", "command maxLockTime: 30", "command prog: myprog",
          "protocol specstring: ", "arg 0: a1", "arg 1: a 2"},
         {"command maxScanRows: 0"}},
        {"v.api_level = 75 v.tagged = false v.maxscanrows = -1",
         {"command enableStreams: ", "protocol api: 75", "command maxScanRows: -1",
          "command prog: unnamed v9lua script"},
         {"command tag: ", "command enableGraph: "}},
        {"v.api_level = 60 v.streams = false",
         {"protocol api: 60"}, {"command enableStreams: ", "command enableGraph: "}},
    };
    for (const Case &c : cases) {
        // The row's settings stand between making the object and connecting, so they apply from
        // the start. Level 0 keeps a failing command from raising, and the global lets the C++
        // side read the list after the chunk has ended.
        std::string body = "local v = V9.V9.new() v.port, v.exception_level = PORT, 0 " +
                           std::string(c.setup) +
                           " assert(v:connect()) local out = v:run('probevars', 'a1', 'a 2') "
                           "__out = out return #out";
        bindtest::Outcome o = bindtest::Try(S(), body);
        ASSERT_TRUE(o.ok) << c.setup << ": " << o.text;
        std::vector<std::string> out;
        Lua::Table t = S().Global<Lua::Table>("__out");
        // Lua lists start at 1, and reading stops at the first entry that is not a string, such as
        // the nil past the end.
        for (int i = 1; t.Get<Lua::Ref>(i).Type() == LUA_TSTRING; i++)
            out.push_back(t.Get<std::string>(i));
        // Compares whole strings, so an entry that ends in a colon and a blank stands for a
        // variable sent with an empty value.
        auto has = [&out](const std::string &s) {
            for (const std::string &o : out)
                if (o == s) return true;
            return false;
        };
        for (const std::string &p : c.present) EXPECT_TRUE(has(p)) << c.setup << ": " << p;
        for (const std::string &a : c.absent) EXPECT_FALSE(has(a)) << c.setup << ": " << a;
    }
}

// Level 0 raises nothing, level 1 raises for errors, and level 2 raises for warnings too. The
// chunks share one object, so their order matters. A raised command still fills the lists, which
// the next chunk reads, and the lists stay until another command or a reset empties them.
// Connecting twice is accepted at level 1 and refused at level 2.
TEST_F(V9Run, ExceptionLevelsAndTheResultLists) {
    bindtest::Expect(
        S(),
        {
            // A tagged row is a table.
            {"v = open(1) local out = v:run('info') "
             "return #out .. ' ' .. tostring(out[1].serverVersion:find('V9D-STANDIN', 1, true) == 1)",
             true, "1 true"},
            {"return tostring(v:connect())", true, "true"},
            {"v.exception_level = 2 return v:connect()", false,
             "V9#connect - Tarsel client already connected!"},
            // Warnings only: the table at level 1, an error at level 2; the
            // lists keep what the command said either way.
            {"v.exception_level = 1 local out = v:run('v9warn') "
             "return #out .. ' ' .. v.warnings[1] .. ' ' .. #v.errors .. ' ' .. "
             "v.messages[1]:serverity()",
             true, "0 Mind the gap. 0 2"},
            {"v.exception_level = 2 return v:run('v9warn')", false,
             "V9#run - Warnings during command execution: \"v9 v9warn\""},
            {"return v.warnings[1]", true, "Mind the gap."},
            // Errors: the table at level 0, an error at 1.
            {"v.exception_level = 0 local out = v:run('nosuch', 'x') "
             "return type(out) .. ' ' .. #v.errors .. ' ' .. v.errors[1]",
             true, "table 1 Unknown command.  Try 'v9 help' for info."},
            {"v.exception_level = 1 return v:run('nosuch', 'x')", false,
             "V9#run - Errors during command execution: \"v9 nosuch x\""},
            {"return #v.errors .. #v.messages", true, "11"},
            {"v:reset() return #v.errors .. #v.messages", true, "00"},
            {"return tostring(v:is_connected()) .. tostring(v:disconnect()) .. "
             "tostring(v:is_connected())",
             true, "truetruefalse"},
        });
    bindtest::Outcome o = bindtest::Try(S(), "v.exception_level = 1\nv:connect()\nv:run('nosuch')");
    // The body starts on the second line of the chunk.
    EXPECT_NE(o.raw.find(":4: V9#run - Errors during"), std::string::npos) << o.raw;
}

// A string given as input is split at newlines, and each request takes the next line. With two
// lines for three requests, two answers come back, and the third request fails and drops the
// connection. The next chunk therefore connects again before it runs. Its second line stays unused
// and must be gone by the last chunk, whose single request finds no input.
TEST_F(V9Run, InputAnswersTheServersRequestsInOrder) {
    bindtest::Expect(
        S(),
        {
            // The client library gives up on a command whose input fails.
            {"v = open(0) v.input = 'one\\ntwo' local out = v:run('v9ask', '3') "
             "return table.concat(out, '|') .. ' / ' .. table.concat(v.errors, '|') .. ' / ' .. "
             "tostring(v:is_connected())",
             true,
             "Heard: one|Heard: two / Fatal client error; disconnecting!\nNo user-input "
             "supplied. / false"},
            // Input the command did not use does not feed the next one.
            {"assert(v:connect()) v.input = 'x\\ny' local out = v:run('v9ask', '1') "
             "return table.concat(out, '|')",
             true, "Heard: x"},
            {"local out = v:run('v9ask', '1') return #out .. ' ' .. v.errors[1]:match('[^\\n]*$')",
             true, "0 No user-input supplied."},
        });
}

// Tracking is settled when the connection is made. A later change raises at level 1, and at level
// 0 it is ignored and the old value stays. The first case has no ordinary results because both
// lines went to the tracking list, and the object without tracking gets the same text as one
// result.
TEST_F(V9Run, TrackingOutputAndTrackOnceConnected) {
    bindtest::Expect(
        S(),
        {
            {"v = V9.V9.new() v.port, v.exception_level, v.track = PORT, 1, true "
             "assert(v:connect()) local out = v:run('v9track') "
             "return #out .. ' ' .. table.concat(v.track_output, '|')",
             true, "0 lapse .012s|rpc msgs/size in+out 2+3/0mb+0mb"},
            {"v.track = false", false,
             "V9.track - Can't change performance tracking once you've connected."},
            {"v.exception_level = 0 v.track = false return tostring(v.track)", true, "true"},
            // Without tracking the same text is plain output.
            {"local w = open(1) local out = w:run('v9track') "
             "return #out .. ' ' .. #w.track_output",
             true, "1 0"},
        });
}

// The chunks hand on one form in a global, so they must run in this order. The definition that
// comes with a form is stored for the connection and taken out of the table the script gets, hence
// the two nils. It is then used to write, read and parse forms of that kind. After a disconnect
// the repository form falls back to a definition without the extra field, while the test's own
// kind has none left and parsing it raises an error.
TEST_F(V9Run, FormDefinitionsAreLearnedFromTheServerAndForgottenOnDisconnect) {
    bindtest::Expect(
        S(),
        {
            // The template of a missing repository, with its definition.
            {"v = open(1) t = v:run('repo', '-o', '//d/r1')[1] "
             "return t.Repo .. ' ' .. t.Owner .. ' ' .. t.Options .. ' [' .. t.Description .. ']' "
             ".. tostring(t.specdef) .. tostring(t.specFormatted)",
             true, "//d/r1 ann nolfs [Created by ann.\n]nilnil"},
            // KorvoMirrorStatus is known only to the server's definition:
            // a table given as input becomes its form.
            {"t.KorvoMirrorStatus = 'paused' v.input = t local out = v:run('repo', '-i') "
             "return out[1]",
             true, "Repo //d/r1 saved."},
            {"t = v:run('repo', '-o', '//d/r1')[1] return t.KorvoMirrorStatus .. ' [' .. "
             "t.Description .. ']'",
             true, "paused [Created by ann.\n]"},
            {"return tostring(v:format_spec('repo', t):find('KorvoMirrorStatus:\\tpaused', 1, "
             "true) ~= nil)",
             true, "true"},
            {"local p = v:parse_spec('repo', 'Repo:\\t//d/r1\\n\\nKorvoMirrorStatus:\\tx\\n') "
             "return p.KorvoMirrorStatus",
             true, "x"},
            // After disconnect the built-in definition is back.
            {"v:disconnect() return tostring(v:format_spec('repo', t):find('KorvoMirrorStatus'))",
             true, "nil"},
            // A form sent as text with its definition.
            {"assert(v:connect()) local f = v:run('v9form')[1] "
             "return f.Name .. ' ' .. #f.Items .. ' ' .. f.Items[2] .. ' ' .. "
             "tostring(v:parse_spec('v9form', 'Name: n2') ~= false)",
             true, "n1 2 y true"},
            {"v:disconnect() return v:parse_spec('v9form', 'Name: n2')", false,
             "V9#parse_spec - No spec definition for v9form objects."},
        });
}

TEST_F(V9Run, ServerFactsComeFromTheFirstCommandOrFromInfo) {
    // Both facts are changed on the server before the first connection, so the values read later
    // cannot be mere defaults of the client.
    Fault("unicode", "1");
    Fault("nocase", "1");
    // Lua evaluates the parts of the joined text from left to right. In the second chunk the old
    // error is counted first, then reading the level runs a command that clears the lists, and the
    // last count is 0. In the first chunk the count stays at 1 after the level is read, which
    // shows that no further command ran.
    bindtest::Expect(
        S(),
        {
            // A run learns the facts: reading them runs nothing more.
            {"v = open(0) v:run('nosuch') return v.server_level .. ' ' .. #v.errors .. ' ' .. "
             "tostring(v.server_unicode) .. ' ' .. tostring(v.server_case_sensitive)",
             true, "60 1 true false"},
            // A new connection forgets them: the first read runs info,
            // which empties the lists of the command before.
            {"v:disconnect() assert(v:connect()) return #v.errors .. ' ' .. v.server_level .. "
             "' ' .. #v.errors",
             true, "1 60 0"},
        });
}

// The RPC trace follows the object's debug level on the thread that runs
// its commands; another thread's connection meanwhile stays untraced, and
// the password never shows.
TEST_F(V9Run, DebugNineTracesThisObjectsCommandsOnly) {
    // Installed on this thread before the command, since the script runs its commands here.
    Capture mine;
    std::string other;
    auto plainConnection = [this, &other]() {
        // Made inside the function so that it belongs to the second thread, as the setting holds
        // for the thread that installs it.
        Capture theirs;
        ClientApi api;
        Error e;
        api.SetPort(server->port.c_str());
        api.Init(&e);
        clienttest::Recorder ui;
        api.Run("info", &ui);
        api.Final(&e);
        // Copied out before the capture is destroyed at the end of the function.
        other = theirs.All();
    };
    // The object stays connected at debug level 9 after this chunk, so the other connection is
    // made while the setting is still in force on the object.
    bindtest::Outcome o = bindtest::Try(S(), "v = open(1) v.debug = 9 v:run('info') return 'ok'");
    ASSERT_TRUE(o.ok) << o.text;
    std::thread t(plainConnection);
    // The other thread's lines may be read only after it has ended.
    t.join();
    std::string traced = mine.All();
    EXPECT_NE(traced.find("user-info"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("ann-pw"), std::string::npos) << "the password in the trace";
    EXPECT_EQ(other, "");
    // The level is raised on the thread just for the command. If it stayed, other connections used
    // on this thread would be traced as well.
    EXPECT_EQ(tunableThreadDebug[DT_RPC], -1) << "the object's level stays with its commands";

    // Drops the lines of the traced run, so the last check sees only what comes after the level is
    // set to 0, including the disconnect.
    mine.lines.clear();
    o = bindtest::Try(S(), "v.debug = 0 v:run('info') v:disconnect() return 'ok'");
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(mine.All(), "");
}

}  // namespace
