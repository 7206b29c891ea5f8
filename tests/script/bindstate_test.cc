/*
 * Checks how a Lua state loads and runs code, how protected calls report results and errors, and
 * how references and tables held by C++ behave. Scripts define globals, C++ fetches them as
 * Function, Ref or Table handles, uses them and compares the outcome. Failures take two routes:
 * Run, RunFile and conversions throw Lua::Error, while Function::Call returns a CallResult that
 * must be asked whether it is valid. Several tests end by checking that the Lua stack is empty,
 * since handles and failed conversions must not leave values on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "script/bind.h"
#include "tests/script/bindtest.h"

namespace {

using bindtest::Try;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only Lua::Error is caught, so an exception of another type escapes and fails the test.
std::string ErrorOf(Lua::State &s, const std::string &code) {
    try {
        s.Run(code);
    } catch (const Lua::Error &e) {
        return e.what();
    }
    // A marker instead of an empty string, so that a chunk that unexpectedly succeeds shows up
    // clearly in the failure output.
    return "(no error)";
}

// The limit is inclusive: 28 characters stay as they are, and the 29th is replaced by three dots.
// The cut may fall inside a word, as in "that r...".
TEST(BindStateTest, ChunkNameIsTheFirst28CharactersOfLongerText) {
    struct Case {
        std::string code, name;
    } cases[] = {
        {"", ""},
        {"x = 1", "x = 1"},
        {std::string(28, 'a'), std::string(28, 'a')},
        {std::string(29, 'a'), std::string(28, 'a') + "..."},
        {"return 1 -- a comment that runs on", "return 1 -- a comment that r..."},
    };
    for (const Case &c : cases) EXPECT_EQ(Lua::State::ChunkName(c.code), c.name) << c.code;

    // Lua reports errors of the chunk under that name.
    Lua::State s;
    bindtest::OpenAll(s);
    // The first 28 characters end with the space after "long", which is why a space stands before
    // the dots in the expected name.
    EXPECT_THAT(ErrorOf(s, "error('boom') -- and a long comment"),
                StartsWith("[string \"error('boom') -- and a long ...\"]:1: boom"));
}

// Run reports through an exception that carries text, so error values without text, such as a
// table or a number, are replaced by a description of their type.
TEST(BindStateTest, LoadAndRunFailuresThrowWithLuasMessage) {
    Lua::State s;
    bindtest::OpenAll(s);
    struct Case {
        const char *code, *has;
    } cases[] = {
        {"x = = 1", "unexpected symbol near '='"},
        {"local t = nil; return t.x", "attempt to index a nil value (local 't')"},
        {"error('plain')", "stack traceback:"},  // the traceback handler ran
        {"error({})", "(error object is a table value)"},
        {"error(42)", "(error object is a number value)"},
    };
    for (const Case &c : cases) EXPECT_THAT(ErrorOf(s, c.code), HasSubstr(c.has)) << c.code;

    // The same state has just been through five failures, so this shows that a failed chunk leaves
    // it usable.
    EXPECT_NO_THROW(s.Run("y = 2"));
    EXPECT_EQ(s.Global<int>("y"), 2);
    // Binary chunks are accepted too.
    s.Run("z = load(string.dump(function() return 7 end))()");
    EXPECT_EQ(s.Global<int>("z"), 7);

    try {
        s.RunFile("/nonexistent/script.lua");
        FAIL() << "ran a missing file";
    } catch (const Lua::Error &e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot open /nonexistent/script.lua"));
    }
}

// With no protected call active, Lua calls its panic function and aborts the process if that
// function returns. The error has to leave as a C++ exception from there, carrying the message on
// the stack.
TEST(BindStateTest, AnErrorOutsideEveryProtectedCallThrows) {
    Lua::State s;
    lua_pushstring(s, "raised with no handler");
    try {
        lua_error(s);
        FAIL() << "lua_error returned";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "raised with no handler");
    }
}

TEST(BindStateTest, OnlyTheNamedLibrariesAreOpened) {
    Lua::State s;
    s.OpenLibraries({Lua::State::Lib::Base, Lua::State::Lib::String});
    // An unopened library is simply an absent global, so type gives "nil" instead of raising an
    // error.
    s.Run("a, b, c = type(string), type(debug), type(utf8)");
    EXPECT_EQ(s.Global<std::string>("a"), "table");
    EXPECT_EQ(s.Global<std::string>("b"), "nil");
    EXPECT_EQ(s.Global<std::string>("c"), "nil");
}

TEST(BindFunctionTest, ProtectedCallsKeepEveryResultOrTheErrorValue) {
    Lua::State s;
    bindtest::OpenAll(s);
    s.Run(
        "function two() return 1, 'b' end "
        "function none() end "
        "function fails(x) error('failed with ' .. x, 0) end "
        "function tfail() error({code = 5}) end "
        "callable = setmetatable({}, {__call = function(self, a, b) return a + b end})");

    // The CallResult r is assigned anew for the calls below, so its size and validity must always
    // come from the latest call.
    Lua::CallResult r = s.Global<Lua::Function>("two").Call();
    ASSERT_TRUE(r.Valid());
    ASSERT_EQ(r.Size(), 2u);
    EXPECT_EQ(r.Get<int>(0), 1);
    EXPECT_EQ(r.Get<std::string>(1), "b");
    EXPECT_TRUE(r[2].IsNil());  // past the end: no value

    r = s.Global<Lua::Function>("none").Call();
    EXPECT_TRUE(r.Valid());
    EXPECT_EQ(r.Size(), 0u);

    // The 0 passed to error in the script suppresses the position prefix, which allows an exact
    // comparison.
    r = s.Global<Lua::Function>("fails").Call("x");
    EXPECT_FALSE(r.Valid());
    EXPECT_EQ(r.Get<std::string>(), "failed with x");  // no handler: the plain message

    // The second argument is the message handler. It runs while the failed call is still on the
    // stack, which is the only time a traceback can be taken.
    Lua::Function withTrace(s.Global<Lua::Function>("fails"), Lua::Function::Traceback(s));
    r = withTrace.Call("y");
    EXPECT_FALSE(r.Valid());
    EXPECT_THAT(r.Get<std::string>(), StartsWith("failed with y\nstack traceback:"));

    // A non-string error value passes the handler unchanged; reading it as
    // text is the layer's type error.
    Lua::Function tfail(s.Global<Lua::Function>("tfail"), Lua::Function::Traceback(s));
    r = tfail.Call();
    EXPECT_FALSE(r.Valid());
    // Indexing the result gives the raw error value, so its type can be tested before converting
    // it.
    EXPECT_EQ(r[0].Type(), LUA_TTABLE);
    try {
        r.Get<std::string>();
        FAIL() << "converted a table";
    } catch (const Lua::Error &e) {
        EXPECT_STREQ(e.what(), "stack index -1, expected string, received table");
    }

    // A table with a __call metamethod is accepted as a Function.
    r = s.Global<Lua::Function>("callable").Call(2, 3);
    ASSERT_TRUE(r.Valid());
    EXPECT_EQ(r.Get<int>(), 5);

    struct Bad {
        const char *global, *message;
    } bad[] = {
        {"missing", "stack index -1, expected function, received nil"},
        {"_VERSION", "stack index -1, expected function, received string"},
    };
    // The conversion to Function throws, so a wrong global is noticed when it is fetched and not
    // at the first call. _VERSION is a string that the base library defines.
    for (const Bad &b : bad) {
        try {
            s.Global<Lua::Function>(b.global);
            ADD_FAILURE() << b.global;
        } catch (const Lua::Error &e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    EXPECT_EQ(lua_gettop(s), 0);
}

TEST(BindFunctionTest, CallsWorkFromInsideACoroutine) {
    Lua::State s;
    bindtest::OpenAll(s);
    s.Run("function twice(x) return x * 2 end");
    Lua::Function twice = s.Global<Lua::Function>("twice");
    // Twice was fetched outside the coroutine, but host calls it while the coroutine is running.
    // It is captured by reference and so must stay alive as long as scripts can call host.
    s.Globals().Set("host", Lua::Bind([&twice](int x) { return twice.Call(x).Get<int>() + 1; }));
    // The first resume gives host(4) = 4 * 2 + 1 = 9 and yields it. The second continues after the
    // yield and returns host(9) = 9 * 2 + 1 = 19.
    s.Run(
        "co = coroutine.create(function(v) local r = host(v) coroutine.yield(r) return host(r) "
        "end) "
        "_, a = coroutine.resume(co, 4) _, b = coroutine.resume(co)");
    EXPECT_EQ(s.Global<int>("a"), 9);
    EXPECT_EQ(s.Global<int>("b"), 19);
}

TEST(BindRefTest, ReferencesKeepValuesAliveAndCopyIndependently) {
    Lua::State s;
    bindtest::OpenAll(s);
    s.Run("t = {n = 1}");
    Lua::Ref a = s.Global<Lua::Ref>("t");
    // After this the reference a is the only thing that keeps the table from being collected.
    s.Run("t = nil collectgarbage()");
    Lua::Ref b = a;
    // Emptying a must not release the table, because the copy b still refers to it.
    a = Lua::Ref();
    EXPECT_FALSE(a.Valid());
    // An empty Ref reports LUA_TNONE and is not valid, whereas a Ref to a Lua nil, tested below,
    // is valid and reports IsNil.
    EXPECT_EQ(a.Type(), LUA_TNONE);
    ASSERT_EQ(b.Type(), LUA_TTABLE);
    EXPECT_EQ(Lua::Table(b).Get<int>("n"), 1);

    Lua::Ref nil = s.Global<Lua::Ref>("t");
    EXPECT_TRUE(nil.Valid());
    EXPECT_TRUE(nil.IsNil());
    EXPECT_TRUE(Lua::Ref::Make(s, std::string("x")).Is<std::string>());
    // Lua's own API would accept a number as a string here.
    EXPECT_FALSE(Lua::Ref::Make(s, 5).Is<std::string>());  // strings are strict
    EXPECT_EQ(lua_gettop(s), 0);
}

TEST(BindTableTest, NestedTablesAndTheNotATableError) {
    Lua::State s;
    bindtest::OpenAll(s);
    Lua::Table g = s.Globals();
    Lua::Table orvan = Lua::Table::New(s), core = Lua::Table::New(s);
    g.Set("Orvan", orvan);
    // Orvan is already a global at this point. The handle refers to the same table, so later
    // additions are visible to scripts.
    orvan.Set("Core", core);
    core.Set("V9API", Lua::Table::New(s));
    // Writes through newly fetched handles instead of the ones above, which shows that each lookup
    // reaches the original nested table.
    g.Get<Lua::Table>("Orvan").Get<Lua::Table>("Core").Get<Lua::Table>("V9API").Set(1, "one");
    s.Run("r = Orvan.Core.V9API[1]");
    EXPECT_EQ(s.Global<std::string>("r"), "one");

    // Indexing runs metamethods.
    s.Run("proxy = setmetatable({}, {__index = function(_, k) return k .. '!' end})");
    // The proxy has no field hi, so __index runs and returns the key with an exclamation mark.
    EXPECT_EQ(g.Get<Lua::Table>("proxy").Get<std::string>("hi"), "hi!");

    s.Run("Orvan = 5");
    try {
        g.Get<Lua::Table>("Orvan");
        FAIL() << "a number became a table";
    } catch (const Lua::Error &e) {
        EXPECT_STREQ(e.what(), Lua::kNotATable);
        // Compared with the literal as well, so that a change to the constant's text is noticed.
        EXPECT_STREQ(e.what(), "value is not a table or a userdata that can behave like one");
    }
    // A failing metamethod comes back as an exception, not a longjmp.
    s.Run("bad = setmetatable({}, {__newindex = function() error('refused', 0) end})");
    // The key k is absent from the table, so the assignment calls __newindex, which raises the
    // error.
    EXPECT_THROW(g.Get<Lua::Table>("bad").Set("k", 1), Lua::Error);
    EXPECT_EQ(lua_gettop(s), 0);
}

}  // namespace
