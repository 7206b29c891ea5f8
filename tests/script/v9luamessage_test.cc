// Message objects of the V9 class: their texts, their independence from the
// Error they were made from, and how scripts see and share them.

#include "script/v9luamessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script/v9script.h"
#include "support/strdict.h"
#include "tests/script/bindtest.h"

namespace {

using V9Lua::V9Error;

// The last number is the count of replacements in the format, one here for the name. Subsystem 6
// and code 12 give the id 6 * 1024 + 12 = 6156.
const ErrorId kMissing = {ErrorId::MakeCode(6, 12, E_FAILED, GENERIC_MISSING, 1),
                          "File %name% not found."};
const ErrorId kLocked = {ErrorId::MakeCode(7, 3, E_WARN, GENERIC_CONTEXT, 0),
                         "Workspace is locked."};
const ErrorId kNote = {ErrorId::MakeCode(2, 5, E_INFO, 0, 0), "Nothing to do."};

// One row: which messages to put into an Error, and what the object made from it must report.
struct TextCase {
    const char *what;
    std::vector<const ErrorId *> ids;  // set in this order
    int msgid, generic, severity;
    std::string text;
};

// The text lists the newest message first, while the id is that of the message set first. In the
// case with two messages the failure is both the first and the more severe one, and the generic
// code and severity are its values. An Error with nothing set still makes a usable object, with
// zeros and an empty text.
TEST(V9Message, TextsIdsAndCodes) {
    const TextCase cases[] = {
        {"two messages: newest first, id of the first",
         {&kMissing, &kLocked},
         kMissing.UniqueCode(),
         GENERIC_MISSING,
         E_FAILED,
         "Workspace is locked.\nFile a.c not found."},
        {"a warning",
         {&kLocked},
         kLocked.UniqueCode(),
         GENERIC_CONTEXT,
         E_WARN,
         "Workspace is locked."},
        {"information with generic 0", {&kNote}, kNote.UniqueCode(), 0, E_INFO, "Nothing to do."},
        {"no message at all", {}, 0, 0, E_EMPTY, ""},
    };
    for (const TextCase &c : cases) {
        Error e;
        for (const ErrorId *id : c.ids) {
            e.Set(*id);
            // The value fills the message set just before it, so it has to follow that Set and not
            // wait for the end of the loop.
            if (id == &kMissing) e << "a.c";
        }
        V9Error m(e);
        EXPECT_EQ(m.GetId(), c.msgid) << c.what;
        EXPECT_EQ(m.GetGeneric(), c.generic) << c.what;
        EXPECT_EQ(m.GetSeverity(), c.severity) << c.what;
        EXPECT_EQ(m.ToS(), c.text) << c.what;
        EXPECT_EQ(m.Inspect(), "[Gen:" + std::to_string(c.generic) +
                                   "/Sev:" + std::to_string(c.severity) + "]: " + c.text)
            << c.what;
    }
}

// The id keeps the subsystem in the upper six bits and the code in the lower ten: 63 * 1024 + 1023
// = 65535. The severity and generic parts of the code word must not leak into it.
TEST(V9Message, IdIsTheLowSixteenBitsAndReplacementFormatsApply) {
    // Subsystem 63, code 1023: the whole low half of the code word.
    const ErrorId wide = {ErrorId::MakeCode(63, 1023, E_FATAL, 255, 1), "Lost %what%."};
    Error e;
    e.Set(wide) << "the link";
    // A format under this name takes the place of that of the first message, and its parameters
    // are still filled in. It has to be in the dictionary before the message object is made.
    e.GetDict()->SetVar("lfmt0", "Verbindung %what% weg.");
    V9Error m(e);
    EXPECT_EQ(m.GetId(), 0xffff);
    EXPECT_EQ(m.GetGeneric(), 255);
    EXPECT_EQ(m.ToS(), "Verbindung the link weg.");
    EXPECT_EQ(m.Inspect(), "[Gen:255/Sev:4]: Verbindung the link weg.");
}

TEST(V9Message, OutlivesTheErrorAndTheFormatStorage) {
    Error e;
    // On the heap, so that the test can free the format while the message object lives on.
    auto format = std::make_unique<std::string>("Change %change% submitted.");
    e.Set(ErrorId{ErrorId::MakeCode(1, 9, E_INFO, 0, 1), format->c_str()}) << "42";
    V9Error m(e);

    // The command reuses its Error and frees what the format lived in.
    e.Clear();
    e.Set(kLocked);
    // Same length, so the old characters are overwritten in place. A pointer kept into the format
    // would then show x's even if the freed memory were not used again.
    format->assign(format->size(), 'x');
    format.reset();

    EXPECT_EQ(m.GetSeverity(), E_INFO);
    EXPECT_EQ(m.ToS(), "Change 42 submitted.");
    EXPECT_EQ(m.GetId(), (1 << 10) | 9);
}

// A bare Lua state with just the message class bound, for tests that need no script engine.
struct MessageState {
    Lua::State s;
    MessageState() {
        bindtest::OpenAll(s);
        // The binding call receives this table, so it has to exist first.
        s.Run("V9 = {}");
        V9Error::doBindings(s, s.Global<Lua::Table>("V9"));
    }
    void Give(const char *name, const std::shared_ptr<V9Error> &m) { s.Globals().Set(name, m); }
};

// Scripts get the same values as the C++ methods, and the id arrives as a Lua integer rather than
// a float. The methods are plain functions, so a call with a dot, or on a value of another type,
// has to end in an error.
TEST(V9Message, ScriptMembersAreMethodsAndThereIsNoConstructor) {
    MessageState st;
    Error e;
    e.Set(kMissing) << "b.c";
    e.Set(kLocked);
    st.Give("m", std::make_shared<V9Error>(e));

    bindtest::Expect(st.s,
                     {
                         {"return m:msgid()", true, std::to_string(kMissing.UniqueCode())},
                         {"return math.type(m:msgid())", true, "integer"},
                         {"return m:generic()", true, std::to_string(GENERIC_MISSING)},
                         {"return m:serverity()", true, "3"},
                         {"return m:to_s()", true, "Workspace is locked.\nFile b.c not found."},
                         {"return m:inspect()", true,
                          "[Gen:2/Sev:3]: Workspace is locked.\nFile b.c not found."},
                         {"return m.severity", true, "nil"},
                         {"return V9.Message.new", true, "nil"},
                     });

    // Field syntax, a foreign value, and calling the missing constructor.
    for (const char *bad :
         {"return m.to_s()", "return V9.Message.msgid({})", "return V9.Message.inspect(42)"})
        EXPECT_FALSE(bindtest::Try(st.s, bad).ok) << bad;
    // The absent constructor is an ordinary nil in the class table, so the error is the one Lua
    // itself raises.
    bindtest::Outcome made = bindtest::Try(st.s, "return V9.Message.new()");
    EXPECT_FALSE(made.ok);
    EXPECT_NE(made.text.find("attempt to call a nil value"), std::string::npos) << made.text;

    // Exactly the five methods are there for scripts to find.
    bindtest::Expect(st.s, {{R"(
        local names = {}
        for k in pairs(V9.Message) do names[#names + 1] = k end
        table.sort(names)
        return table.concat(names, " "))",
                             true, "generic inspect msgid serverity to_s"}});
}

// A message lives as long as the host or a script value holds it, whichever lasts longer.
TEST(V9Message, SharedBetweenTheHostListAndScriptValues) {
    MessageState st;
    Error e;
    e.Set(kLocked);
    auto held = std::make_shared<V9Error>(e);
    // Watches the object without keeping it alive, so the test can tell when the last owner is
    // gone.
    std::weak_ptr<V9Error> watch = held;
    st.Give("a", held);
    st.s.Run("b = a");

    // The result list lets go (its Error gone too); the script still reads it.
    held.reset();
    e.Clear();
    bindtest::Expect(st.s, {{"collectgarbage() return b:to_s()", true, "Workspace is locked."}});
    EXPECT_FALSE(watch.expired());

    // Lua finalizes an object in one collection and frees it in a later one, so two are run before
    // checking that the share was given up.
    st.s.Run("a, b = nil, nil collectgarbage() collectgarbage()");
    EXPECT_TRUE(watch.expired());
}

// Covers the real engine's own setup of the class, which the bare state above bypasses.
TEST(V9Message, EveryScriptStateHasTheClassInTheV9Table) {
    Error made;
    v9script script(v9script::ENGINE_LUA_53, 20191, &made);
    ASSERT_EQ(made.GetSeverity(), E_EMPTY);
    Error e;
    // A failed assertion in the chunk ends up in the error with its label, so comparing the text
    // with an empty string shows which one failed.
    script.RunString(R"(
        assert(type(V9.Message) == "table", "V9.Message")
        assert(V9.Message.new == nil, "no constructor")
        assert(type(V9.Message.to_s) == "function", "to_s")
    )",
                     &e);
    StrBuf text;
    e.Fmt(&text);
    EXPECT_EQ(std::string(text.Text()), "");
}

}  // namespace
