/*
 * Runs small Lua scripts against C++ maps and vectors exposed as script objects, then checks
 * conversions back to C++ containers. For the object tests, ExpectOnCopies gives each case a new
 * Lua state with the container stored as global c, and bindtest::Expect compares the success flag
 * and result text. The last test works on one state instead and moves values both ways: script
 * tables into containers, container objects back into containers, and containers into plain
 * tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/bind.h"
#include "tests/script/bindtest.h"

namespace {

using bindtest::Case;

// Runs every case on a fresh state holding a copy of value as c.
template <class C>
void ExpectOnCopies(const C &value, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // Scripts such as c:clear() change c, so a state shared between cases would make each
        // expectation depend on the cases before it.
        Lua::State s;
        // The libraries must be open before the case runs, because bindtest::Try wraps the body in
        // pcall and tostring.
        bindtest::OpenAll(s);
        s.Globals().Set("c", value);
        bindtest::Expect(s, c);
    }
}

// Joins the pairs of c as key=value with commas, in the order pairs yields them. The text
// therefore checks the iteration order as well as the content: a sequence of x and y would give
// 1=x,2=y.
const char *const kConcatPairs =
    "local t = {} for k, v in pairs(c) do t[#t + 1] = k .. '=' .. v end return table.concat(t, "
    "',')";

TEST(BindContainerTest, MapObjects) {
    // The keys size and get collide with method names on purpose. c.size yields the method, so the
    // stored "9" can only be reached through c:get('size').
    const std::map<std::string, std::string> vars = {
        {"a", "1"}, {"Z", "2"}, {"size", "9"}, {"get", "g"}};
    // Std::map sorts by byte, so Z comes before a and c:next() without a key starts at Z. In
    // results such as nil3 the digit is the length after the change: four entries less the erased
    // one. c:erase(5) has a key of the wrong type and leaves all four entries in place.
    ExpectOnCopies(
        vars, {
                  {"return c.a", true, "1"},
                  {"return c.missing", true, "nil"},
                  {"return c[1]", true, "nil"},
                  {"return #c", true, "4"},
                  {kConcatPairs, true, "Z=2,a=1,get=g,size=9"},  // byte order
                  // Methods come before keys.
                  {"return type(c.size)", true, "function"},
                  {"return c:get('size')", true, "9"},
                  {"return c:at('get')", true, "g"},
                  {"return c:find('a')", true, "1"},
                  {"return c:size()", true, "4"},
                  {"return c:empty()", true, "false"},
                  {"c:set('n', 'x') return c.n", true, "x"},
                  {"c.n = 'y' return c:get('n')", true, "y"},
                  {"c:set('a', nil) return tostring(c.a) .. #c", true, "nil3"},
                  {"c.a = nil return #c", true, "3"},
                  {"c:insert('a', 'new') return c.a", true, "1"},  // insert keeps what is there
                  {"c:insert('b', '7') return c.b", true, "7"},
                  {"c:add('b', '8') return c.b", true, "8"},
                  {"c:erase('a') return tostring(c.a) .. #c", true, "nil3"},
                  {"c:erase(5) return #c", true, "4"},
                  {"c:clear() return tostring(c:empty()) .. #c", true, "true0"},
                  {"return c:next()", true, "Z"},
                  {"return select(2, c:next('Z'))", true, "1"},
                  {"return c:next('size')", true, "nil"},
                  {"local n = 0 for k in c.pairs(c) do n = n + 1 end return n", true, "4"},
                  {"c.x = 5", false,
                   "stack index 3, expected string, received number: (bad argument into 'void(map, "
                   "string, "
                   "string)')"},
                  {"c[1] = 'x'", false,
                   "stack index 2, expected string, received number: (bad argument into 'void(map, "
                   "string, "
                   "string)')"},
              });
    // The scripts changed their own copies only.
    EXPECT_EQ(vars.size(), 4u);
    EXPECT_EQ(vars.at("a"), "1");
}

TEST(BindContainerTest, SequenceObjects) {
    // Scripts count from 1, so x is c[1], z is c[3], and index 0 reads as nil.
    const std::vector<std::string> args = {"x", "y", "z"};
    // Reads outside the sequence give nil, but writes are checked. With three elements, index 4 is
    // one past the end and appends, both for c[4] = 'w' and for c:insert(4, 'e'), while 9 and 0
    // raise an error. Inserting at 1 shifts the rest up: x moves to c[2] and the length becomes 4,
    // hence ax4. Erasing index 9 changes nothing.
    ExpectOnCopies(
        args,
        {
            {"return c[1]", true, "x"},
            {"return c[0]", true, "nil"},
            {"return c[4]", true, "nil"},
            {"return c.x", true, "nil"},
            {"return #c", true, "3"},
            {kConcatPairs, true, "1=x,2=y,3=z"},
            {"local t = {} for i, v in ipairs(c) do t[i] = v end return table.concat(t)", true,
             "xyz"},
            {"return c:size()", true, "3"},
            {"return c:at(3)", true, "z"},
            {"return c:find('z')", true, "3"},
            {"return c:find('w')", true, "nil"},
            {"c:add('w') return c[4] .. #c", true, "w4"},
            {"c[4] = 'w' return #c", true, "4"},
            {"c:set(2, 'Y') return c[2]", true, "Y"},
            {"c:insert(1, 'a') return c[1] .. c[2] .. #c", true, "ax4"},
            {"c:insert(4, 'e') return c[4]", true, "e"},
            {"c:erase(1) return c[1] .. #c", true, "y2"},
            {"c:erase(9) return #c", true, "3"},
            {"c:clear() return tostring(c:empty())", true, "true"},
            {"return select(2, c:next(2))", true, "z"},
            {"return c:next(3)", true, "nil"},
            {"c[9] = 'q'", false, "index 9 is out of range"},
            {"c:insert(0, 'q')", false, "index 0 is out of range"},
            {"c[1] = 5", false,
             "stack index 3, expected string, received number: (bad argument into 'void(sequence, "
             "number, string)')"},
        });
}

TEST(BindContainerTest, ConversionsFromTablesAndObjects) {
    Lua::State s;
    bindtest::OpenAll(s);
    Lua::Table g = s.Globals();
    g.Set("obj", std::map<std::string, std::string>{{"k", "v"}});
    g.Set("seq", std::vector<int>{3, 4});
    // Each of the flawed tables breaks one rule: bad has a number where a string value is
    // expected, and holes has a string where an int is expected.
    s.Run(
        "mixed = {a = 'x', [1] = 'y', [true] = 'z'} bad = {a = 1} list = {5, 6, 7} holes = {1, "
        "'two'}");

    using Dict = std::unordered_map<std::string, std::string>;
    EXPECT_EQ(g.Get<Dict>("mixed"), (Dict{{"a", "x"}}));  // keys that are not strings are skipped
    EXPECT_EQ(g.Get<Dict>("obj"), (Dict{{"k", "v"}}));
    // Converting through a Ref must give the same result as reading the global directly.
    EXPECT_EQ(g.Get<Lua::Ref>("obj").As<Dict>(), (Dict{{"k", "v"}}));
    try {
        g.Get<Dict>("bad");
        FAIL() << "a number became a string";
    } catch (const Lua::Error &e) {
        // The value being converted sits on top of the stack, hence index -1. No signature follows
        // the message because no bound function was being called.
        EXPECT_STREQ(e.what(), "stack index -1, expected string, received number");
    }
    EXPECT_EQ(g.Get<std::vector<int>>("list"), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(g.Get<std::vector<int>>("seq"), (std::vector<int>{3, 4}));
    EXPECT_THROW(g.Get<std::vector<int>>("holes"), Lua::Error);
    EXPECT_THROW(g.Get<Dict>("seq"), Lua::Error);  // a sequence object is not a map

    // AsTable gives a plain table instead of an object.
    g.Set("plain", Lua::AsTable{std::vector<std::string>{"p", "q"}});
    // The key n has to survive as a normal table field, so that plainMap.n works in the script
    // below.
    g.Set("plainMap", Lua::AsTable{std::map<std::string, int>{{"n", 1}}});
    s.Run("r = type(plain) .. plain[2] .. #plain .. type(plainMap) .. plainMap.n .. type(obj)");
    // The pieces are type(plain) = table, plain[2] = q, #plain = 2, type(plainMap) = table,
    // plainMap.n = 1 and type(obj) = userdata. The map set without AsTable stays an object.
    EXPECT_EQ(s.Global<std::string>("r"), "tableq2table1userdata");
    // The conversions that threw above must also have removed what they pushed, or values would be
    // left on the stack here.
    EXPECT_EQ(lua_gettop(s), 0);
}

}  // namespace
