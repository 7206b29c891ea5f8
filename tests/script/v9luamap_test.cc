// V9.Map: the mapping-line parsers, their text form and the members that
// scripts use to translate, reverse and join views.

#include <gtest/gtest.h>

#include <string>

#include "script/v9luamap.h"
#include "script/v9script.h"
#include "tests/script/bindtest.h"

using V9Lua::V9MapMaker;

namespace {

// A full engine, so that the map class is reached the way scripts reach it. The error is declared
// first because the engine's constructor receives its address.
struct Script {
    Error made;
    v9script script{v9script::ENGINE_LUA_53, 20191, &made};
    Lua::State &State() { return script.GetImpl()->GetState(); }
};

// What a parse should give: both sides without quotes or prefix, and the type that the prefix
// stood for.
struct Parsed {
    const char *left, *right;
    MapType type;
};

// The first argument is the input line. It goes with each check, because the table loops would
// otherwise not show which case failed.
void ExpectParsed(const std::string &what, const std::string &left, const std::string &right,
                  MapType type, const Parsed &want) {
    EXPECT_EQ(left, want.left) << what;
    EXPECT_EQ(right, want.right) << what;
    EXPECT_EQ(type, want.type) << what;
}

}  // namespace

// The first blank outside quotes ends the left side. A prefix at the start of the left side sets
// the type and is removed, and a line without a right side uses the left one for both. So
// -//depot/a/... gives //depot/a/... twice with the exclude type, not a right side that still
// carries the dash.
TEST(ScriptMap, OneArgumentInsertSplitsTheLine) {
    struct Case {
        const char *line;
        Parsed want;
    } cases[] = {
        {"//depot/a/...", {"//depot/a/...", "//depot/a/...", MapTypeInclude}},
        {"-//depot/a/...", {"//depot/a/...", "//depot/a/...", MapTypeExclude}},
        {"+//a/... //b/...", {"//a/...", "//b/...", MapTypeOverlay}},
        {"&//a/... //b/...", {"//a/...", "//b/...", MapTypeDitto}},
        // Quotes keep the blank inside a side and are dropped.
        {"\"//a/my dir/...\" //b/...", {"//a/my dir/...", "//b/...", MapTypeInclude}},
        {"\"-//a/x y/...\" \"//b/x y/...\"", {"//a/x y/...", "//b/x y/...", MapTypeExclude}},
        // Blanks after the first one outside quotes are dropped.
        {"//a/... //b/... //c/...", {"//a/...", "//b/...//c/...", MapTypeInclude}},
        {"//a/...  //b/...", {"//a/...", "//b/...", MapTypeInclude}},
        // A tab separates nothing.
        {"//a/...\t//b/...", {"//a/...\t//b/...", "//a/...\t//b/...", MapTypeInclude}},
        // Only the left side carries the prefix.
        {"//a/... -//b/...", {"//a/...", "-//b/...", MapTypeInclude}},
        {"", {"", "", MapTypeInclude}},
    };
    for (const Case &c : cases) {
        // The sides start with old text to show that the parser replaces them instead of
        // appending, even for an empty line.
        std::string left = "stale", right = "stale";
        // Starts as a type that an unprefixed line does not have, so the include cases prove that
        // the parser resets it.
        MapType type = MapTypeOverlay;
        V9MapMaker::ParseLine(c.line, left, right, type);
        ExpectParsed(c.line, left, right, type, c.want);
    }
}

// Each argument is read on its own: leading blanks and tabs go, then one prefix character, and
// quotes are dropped wherever they stand. No blank splits anything here. A quote ends the
// skipping, so a blank right after an opening quote stays part of the path. With -//a/... and
// +//b/... the left side sets exclude and the right side then replaces it with overlay.
TEST(ScriptMap, TwoArgumentInsertReadsEachSide) {
    struct Case {
        const char *left, *right;
        Parsed want;
    } cases[] = {
        {"//a/...", "//b/...", {"//a/...", "//b/...", MapTypeInclude}},
        // A prefix on the right side sets the type too; the later one wins.
        {"//a/...", "-//b/...", {"//a/...", "//b/...", MapTypeExclude}},
        {"-//a/...", "+//b/...", {"//a/...", "//b/...", MapTypeOverlay}},
        // Leading blanks and tabs are skipped, later ones kept.
        {" \t //a/my dir", "  //b/x", {"//a/my dir", "//b/x", MapTypeInclude}},
        // Quotes are dropped; the prefix may stand inside them.
        {"\"-//a/x y/...\"", "\"//b/x y/...\"", {"//a/x y/...", "//b/x y/...", MapTypeExclude}},
        {"\" //a\"", "//b", {" //a", "//b", MapTypeInclude}},
        // Only the first character is a prefix.
        {"--//a/...", "//b/...", {"-//a/...", "//b/...", MapTypeExclude}},
        {"//a/-x", "//b/&y", {"//a/-x", "//b/&y", MapTypeInclude}},
    };
    for (const Case &c : cases) {
        std::string left, right;
        // Not the include type, so that a pair without any prefix has to set it.
        MapType type = MapTypeOverlay;
        V9MapMaker::ParseSides(c.left, c.right, left, right, type);
        ExpectParsed(std::string(c.left) + " | " + c.right, left, right, type, c.want);
    }
}

// The text form has to survive a round trip through the one-argument insert. A blank in either
// side puts quotes around both, with the prefix inside the left quotes, where the parser looks for
// it. A tab needs no quotes, since the parser does not split there. The left list shows the prefix
// and the right list does not, and there a side is quoted only for its own blank. An empty map
// gives three empty tables, hence 000.
TEST(ScriptMap, TextFormQuotesSidesWithBlanksAndReadsBack) {
    Script s;
    ASSERT_FALSE(s.made.Test());
    // Each row is a chunk of Lua, whether it should succeed, and the text of its result or error.
    // Rows in this file build their own maps, so they do not depend on each other.
    bindtest::Expect(s.State(), {
        {R"(
            local m = V9.Map.new()
            m:insert("//a/... //x/...")
            m:insert('"-//a/my dir/..." "//x/my dir/..."')
            m:insert("+//c/...", "//z/...")
            m:insert("&//d/...")
            m:insert("//e/a\tb //w/...")
            local function all(t) return table.concat(t, "|") end
            local text = all(m:to_a())
            -- Every line of to_a reads back into the same line.
            local again = V9.Map.new()
            for _, line in ipairs(m:to_a()) do again:insert(line) end
            assert(all(again:to_a()) == text, all(again:to_a()))
            return text .. "#" .. all(m:lhs()) .. "#" .. all(m:rhs()) .. "#" .. #m:to_a()
        )",
         true,
         "//a/... //x/...|\"-//a/my dir/...\" \"//x/my dir/...\"|+//c/... //z/...|"
         "&//d/... //d/...|//e/a\tb //w/..."
         "#//a/...|\"-//a/my dir/...\"|+//c/...|&//d/...|//e/a\tb"
         "#//x/...|\"//x/my dir/...\"|//z/...|//d/...|//w/...#5"},
        // A right side with a blank quotes both sides.
        {R"(
            local m = V9.Map.new()
            m:insert("+//a/...", '"//b/x y"')
            return m:to_a()[1]
        )",
         true, "\"+//a/...\" \"//b/x y\""},
        {"return #V9.Map.new():to_a() .. #V9.Map.new():lhs() .. #V9.Map.new():rhs()", true, "000"},
    });
}

// Translation goes from left to right unless the second argument is false. With //depot/a/...
// mapped to //ws/a/..., //depot/a/f gives //ws/a/f, and //ws/a/f gives nil until the direction is
// turned round. A later exclude line wins over the earlier include, so the path under secret has
// no translation. The includes method accepts a path from either side. The tostring calls are
// there because table.concat raises an error on nil. The first chunk returns nothing, which shows
// as nil.
TEST(ScriptMap, CountClearAndTranslate) {
    Script s;
    bindtest::Expect(s.State(), {
        {R"(
            local m = V9.Map.new()
            assert(m:count() == 0 and m:isempty())
            m:insert("//depot/a/...", "//ws/a/...")
            assert(m:count() == 1 and not m:isempty())
            m:clear()
            assert(m:count() == 0 and m:isempty())
            assert(m:translate("//depot/a/f") == nil)
        )",
         true, "nil"},
        {R"(
            local m = V9.Map.new()
            m:insert("//depot/a/... //ws/a/...")
            m:insert("-//depot/a/secret/...")
            local r = {
                m:translate("//depot/a/f"),
                m:translate("//depot/a/f", true),
                tostring(m:translate("//ws/a/f")),
                m:translate("//ws/a/f", false),
                tostring(m:translate("//depot/a/secret/k")),
                tostring(m:translate("//other/f", false)),
                tostring(m:includes("//depot/a/f")),
                tostring(m:includes("//ws/a/f")),
                tostring(m:includes("//depot/a/secret/k")),
                tostring(m:includes("//other/f")),
            }
            return table.concat(r, " ")
        )",
         true, "//ws/a/f //ws/a/f nil //depot/a/f nil nil true true false false"},
    });
}

// Reversing changes the map itself, so other references to it see the new direction. Line order
// and prefixes stay with their lines, which matters because later lines override earlier ones.
// After one call //x/f translates to //a/f, and a second call brings back the original text.
TEST(ScriptMap, ReverseSwapsSidesInPlace) {
    Script s;
    bindtest::Expect(s.State(), {
        {R"(
            local m = V9.Map.new()
            m:insert("//a/... //x/...")
            m:insert("-//a/tmp/... //x/tmp/...")
            m:insert("+//b/...", "//y/...")
            local same = m
            m:reverse()
            assert(rawequal(same, m))
            local once = table.concat(m:to_a(), "|")
            assert(m:translate("//x/f") == "//a/f", tostring(m:translate("//x/f")))
            m:reverse()
            return once .. "#" .. table.concat(m:to_a(), "|")
        )",
         true,
         "//x/... //a/...|-//x/tmp/... //a/tmp/...|+//y/... //b/..."
         "#//a/... //x/...|-//a/tmp/... //x/tmp/...|+//b/... //y/..."},
    });
}

// A join chains two maps through the side they share: //a/f goes to //b/f in the first map and on
// to //c/f in the second. The middle path is no longer a left side of the result, so //b/f gives
// nil. With two arguments the object before the colon adds nothing, as the unrelated map shows.
// The result holds one joined line, so it counts 2 after an insert, and it still translates once
// its operands are collected. Joining a map with itself finds no path, since //b/... is not among
// its left sides.
TEST(ScriptMap, JoinMakesANewMapAndLeavesItsOperands) {
    Script s;
    bindtest::Expect(s.State(), {
        {R"(
            local ab, bc, other = V9.Map.new(), V9.Map.new(), V9.Map.new()
            ab:insert("//a/... //b/...")
            bc:insert("//b/... //c/...")
            other:insert("//q/... //r/...")
            local j1 = ab:join(bc)
            local j2 = V9.Map.join(ab, bc)
            local j3 = other:join(ab, bc)
            local r = {}
            for _, j in ipairs{j1, j2, j3} do
                r[#r + 1] = j:translate("//a/f")
                r[#r + 1] = tostring(j:translate("//b/f"))
            end
            -- The operands keep their lines and stay usable.
            r[#r + 1] = table.concat(ab:to_a(), "|") .. ";" .. table.concat(bc:to_a(), "|")
            r[#r + 1] = table.concat(other:to_a(), "|")
            -- A joined map is a Map like any other.
            j1:insert("//d/...")
            r[#r + 1] = tostring(j1:count())
            ab, bc, j2, j3 = nil, nil, nil, nil
            collectgarbage()
            r[#r + 1] = j1:translate("//d/x")
            return table.concat(r, " ")
        )",
         true,
         "//c/f nil //c/f nil //c/f nil //a/... //b/...;//b/... //c/... //q/... //r/... 2 //d/x"},
        {R"(
            local m = V9.Map.new()
            m:insert("//a/... //b/...")
            return m:join(m):translate("//a/f") == nil and m:count()
        )",
         true, "1"},
    });
}

// Lines are added to both maps after the copy, so a shared table of lines would show the additions
// of one in the other. The prefixes and the order of the copied lines carry over.
TEST(ScriptMap, NewCopiesIndependently) {
    Script s;
    bindtest::Expect(s.State(), {
        {R"(
            local a = V9.Map.new()
            a:insert("//a/... //x/...")
            a:insert("-//a/tmp/... //x/tmp/...")
            local b = V9.Map.new(a)
            b:insert("//b/...")
            a:insert("//c/...")
            return table.concat(a:to_a(), "|") .. "#" .. table.concat(b:to_a(), "|")
        )",
         true,
         "//a/... //x/...|-//a/tmp/... //x/tmp/...|//c/... //c/..."
         "#//a/... //x/...|-//a/tmp/... //x/tmp/...|//b/... //b/..."},
    });
}

// All thirteen calls must raise an error, and the final text shows that none of them left a
// partial change. A number is not taken for a path, although Lua would convert one to a string on
// request. A call with a dot passes no object, while V9.Map:new() passes the class table as an
// unwanted argument.
TEST(ScriptMap, CallsThatFitNoFormAreRefusedAndChangeNothing) {
    Script s;
    bindtest::Expect(s.State(), {
        {R"(
            local m = V9.Map.new()
            m:insert("//a/... //b/...")
            local refused = {
                function() m:insert() end,
                function() m:insert(1) end,
                function() m:insert("//x", "//y", "//z") end,
                function() m:insert({}, "//y") end,
                function() m.count() end,
                function() m.insert("//x") end,
                function() m:translate("//a/f", "yes") end,
                function() m:translate() end,
                function() m:includes(3) end,
                function() m:join(5) end,
                function() m:join() end,
                function() V9.Map.new(5) end,
                function() V9.Map:new() end,
            }
            for i, f in ipairs(refused) do
                local ok = pcall(f)
                assert(not ok, "call " .. i .. " was taken")
            end
            return table.concat(m:to_a(), "|")
        )",
         true, "//a/... //b/..."},
    });
}
