// Error, ErrorId and ErrorSeverity as scripts see them, in a real script
// state; and how an Error a script filled reads on the host side.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/errorlua.h"
#include "script/v9script.h"
#include "support/strbuf.h"
#include "tests/script/bindtest.h"

namespace {

struct Script {
    // Declared before script, which is given its address on construction and is destroyed first.
    Error made;
    v9script script{v9script::ENGINE_LUA_53, 20191, &made};
    Lua::State &S() { return script.GetImpl()->GetState(); }
};

// A body and what it gives; for a failure, a part of the error text.
struct Case {
    std::string body;
    bool ok;
    std::string text;
};

// A success must match the text exactly. A failure only has to contain it, so a failing row with
// "" checks nothing but that the body fails.
void Expect(Lua::State &s, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        bindtest::Outcome o = bindtest::Try(s, c.body);
        EXPECT_EQ(o.ok, c.ok) << c.body << ": " << o.text;
        if (c.ok)
            EXPECT_EQ(o.text, c.text) << c.body;
        else
            EXPECT_NE(o.text.find(c.text), std::string::npos) << c.body << ": " << o.text;
    }
}

// Locals last only for their own chunk, so the prelude has to be put in front of each body.
const char *const kPrelude =
    "local A = Orvan.Core.V9API local S = A.ErrorSeverity local E = A.Error local I = A.ErrorId\n";

TEST(ErrorBinding, SeveritiesAndIds) {
    Script s;
    std::string p = kPrelude;
    // The severities run from 0 to 4, so E_EMPTY + E_INFO + E_WARN + E_FATAL is 0 + 1 + 2 + 4 = 7.
    // Assigning raises an error and leaves the value at 3, and next(S) finds no entry to walk. A
    // new ErrorId has zeros for its numbers but no text, so fmt() raises instead of giving an
    // empty string.
    Expect(s.S(), {
                      {p + "return S.E_FAILED", true, "3"},
                      {p + "return S.E_EMPTY + S.E_INFO + S.E_WARN + S.E_FATAL", true, "7"},
                      {p + "S.E_FAILED = 9", false, ""},
                      {p + "pcall(function() S.E_FAILED = 9 end) return S.E_FAILED", true, "3"},
                      {p + "S.NEW = 1", false, ""},
                      {p + "return next(S)", true, "nil"},
                      {p + "local i = I.new() return i:code() + i:SubCode() + i:SubSystem() + "
                           "i:Generic() + i:ArgCount() + i:Severity() + i:UniqueCode()",
                       true, "0"},
                      {p + "return I:new():code()", true, "0"},
                      {p + "return I.new():fmt()", false, "no format text"},
                      {p + "return I.new(1)", false, ""},
                      {p + "return I.new({})", false, ""},
                      {p + "return E.new(E.new())", false, ""},
                  });
}

TEST(ErrorBinding, SetFormatAndQueries) {
    // Each row works on Errors held in its own locals, so no row depends on another. GetId wants a
    // real integer: 0.0 and '0' are refused, while an index past the last message gives nil.
    Script s;
    std::string p = kPrelude;
    // Fmt puts the newest message first while GetId(0) is the oldest: after 'A' and 'B' the text
    // is "B\nA\n" and GetId(0) formats as A. Setting E_EMPTY adds no message. Clear empties the
    // text, but the count stays 2 until the next Set starts again at 1, which gives "[]false21".
    // In "110" the last digit is 0 because an Error without messages has no id to match.
    Expect(s.S(),
           {
               {p + "local e = E.new() return table.concat({e:GetErrorCount(), '[' .. e:Fmt() .. ']', "
                    "tostring(e:Test()), e:IsFatal(), e:FmtSeverity()}, ',')",
                true, "0,[],false,0,empty"},
               {p + "local e = E.new() e:Set(S.E_FAILED, 'it broke') local i = e:GetId(0) "
                    "return table.concat({e:Fmt(), e:GetSeverity(), e:IsError(), e:FmtSeverity(), "
                    "i:Severity(), i:SubSystem(), i:SubCode(), i:fmt(), tostring(e:GetId(1))}, ',')",
                true, "it broke\n,3,1,error,3,0,0,it broke,nil"},
               {p + "local e = E.new() e:Set(S.E_WARN, 'A') e:Set(S.E_FAILED, 'B') "
                    "return e:Fmt() .. e:GetId(0):fmt() .. tostring(tostring(e) == e:Fmt())",
                true, "B\nA\nAtrue"},
               {p + "local e = E.new() e:Set(S.E_EMPTY, 'x') local f = e:Fmt() e:Set(S.E_WARN, 'y') "
                    "return '[' .. f .. ']' .. e:GetErrorCount() .. e:Fmt()",
                true, "[]1y\n"},
               {p + "local e = E.new() e:Set(S.E_FAILED, '100%% sure') return e:Fmt()", true,
                "100% sure\n"},
               {p + "local e = E.new() e:Set(S.E_WARN, 'a') e:Set(S.E_WARN, 'b') e:Clear() "
                    "local before = '[' .. e:Fmt() .. ']' .. tostring(e:Test()) .. e:GetErrorCount() "
                    "e:Set(S.E_INFO, 'c') return before .. e:GetErrorCount()",
                true, "[]false21"},
               // The id of the newer message matches only through CheckIds.
               {p + "local e = E.new() e:Set(S.E_WARN, 'a') e:Set(S.E_FAILED, 'b') "
                    "local other = E.new() other:Set(S.E_FAILED, 'x') "
                    "return e:CheckId(I.new()) .. e:CheckIds(other:GetId(0)) .. "
                    "E.new():CheckIds(I.new())",
                true, "110"},
               {p + "local e = E.new() e:Set(S.E_FAILED, 'kept') local c = e:clone() "
                    "e:Clear() e:Set(S.E_WARN, 'other') return c:Fmt() .. c:GetErrorCount()",
                true, "kept\n1"},
               // Out-of-range severities are held to E_EMPTY..E_FATAL.
               {p + "local e = E.new() e:Set(99, 'x') return e:GetSeverity() .. e:FmtSeverity()",
                true, "4error"},
               {p + "local e = E.new() e:Set(-5, 'x') e:Set(1.5, 'y') return e:GetSeverity()", true,
                "0"},
               {p + "return E.new():GetId(0.0)", false, "integer"},
               {p + "return E.new():GetId('0')", false, ""},
               {p + "E.new():Set('high', 'x')", false, ""},
               {p + "E.new():Set(3, 5)", false, ""},
               {p + "E.new():CheckId(E.new())", false, ""},
               {p + "E.Fmt()", false, ""},
           });
}

TEST(ErrorBinding, TextsAndIdsOutliveTheirLuaValues) {
    // A literal would be held by its running chunk; rep() makes a string that the chunk does not
    // hold, so the collector may free it. The second row gives "kk3", the text and severity from
    // before the Clear, not 'new' and 2.
    Script s;
    std::string p = kPrelude;
    // The text of Set is built at run time and collected before the read;
    // an id taken with GetId survives its Error being cleared and collected.
    Expect(s.S(), {
                      {p + "local e = E.new() e:Set(S.E_FAILED, ('t'):rep(3) .. 'ext') "
                           "collectgarbage() collectgarbage() return e:Fmt()",
                       true, "tttext\n"},
                      {p + "local e = E.new() e:Set(S.E_FAILED, ('k'):rep(2)) local i = e:GetId(0) "
                           "e:Clear() e:Set(S.E_WARN, 'new') e = nil collectgarbage() "
                           "collectgarbage() return i:fmt() .. i:Severity()",
                       true, "kk3"},
                  });
    // The host reads a script-filled Error after the script's strings are gone.
    ASSERT_TRUE(s.script.RunString((p + "held = E.new() held:Set(S.E_WARN, ('w'):rep(4))").c_str(),
                                   &s.made));
    // A reference to the script's own object, valid as long as the global held keeps it alive.
    Error &held = s.S().Global<Error &>("held");
    // The chunk that built the text has ended, so none of its locals or temporaries keeps the
    // string alive when this collection runs.
    ASSERT_TRUE(s.script.RunString("collectgarbage() collectgarbage()", &s.made));
    StrBuf out;
    // Called this way the host's Fmt adds no newline, so the text is "wwww", where the script's
    // Fmt ends each message with one.
    held.Fmt(&out);
    EXPECT_EQ(std::string(out.Text()), "wwww");
    EXPECT_EQ(held.GetSeverity(), E_WARN);
}

}  // namespace
