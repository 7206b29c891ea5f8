// FileSys objects made by scripts: what the library's file operations hand
// to the script's functions, what comes back, and how failures are told.

#include "script/filesyslua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/script/scripthost.h"

namespace {

using scripthost::Host;
using scripthost::Text;

// No function is assigned here, so each operation must leave its output alone, set no error and
// answer 0 where it answers a number. The object still keeps its type and its path, since those do
// not depend on any script function.
TEST(ScriptFileSys, WithoutFunctionsEveryOperationDoesNothing) {
    Host h;
    // The script assigns f without "local" on purpose: the C++ side looks the object up by that
    // global name on the next line.
    ASSERT_EQ(h.Run("f = Orvan.Core.V9API.FileSys.new(2) return tostring(f.data)"), "nil");
    FileSysLua *f = h.Object<FileSysLua>("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, 2);
    // The brackets make an empty path visible, and joining would raise an error if Path() answered
    // nil instead of an empty string.
    EXPECT_EQ(h.Run("return '[' .. f:Path() .. ']'"), "[]");
    f->Set(StrPtr("/some/where"));
    EXPECT_EQ(h.Run("return f:Path()"), "/some/where");

    Error e;
    // The 'x' is a marker: Read is offered the whole buffer, and the first byte must still be
    // there afterwards.
    char buf[8] = "x";
    StrBuf line;
    line.Set("kept");
    f->Open(FOM_WRITE, &e);
    f->Write("abc", 3, &e);
    f->Close(&e);
    f->Truncate(&e);
    f->Truncate(5, &e);
    f->Unlink(&e);
    f->Unlink();
    f->Rename(f, &e);
    f->Chmod(FPM_RW, &e);
    f->ChmodTime(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(f->Read(buf, sizeof buf, &e), 0);
    EXPECT_EQ(f->ReadLine(&line, &e), 0);
    EXPECT_EQ(f->Stat(), 0);
    EXPECT_EQ(f->StatModTime(), 0);
    EXPECT_EQ(f->StatAccessTime(), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(buf[0], 'x');
}

// The constructor and the later assignments follow different rules. new() takes any value as data,
// even 'text', but only when it is the one extra argument: with {}, 2 data stays nil. Assigning to
// data needs a table. Called as FileSys:new(1), the first argument is the FileSys table itself, so
// the type check fails just as it does for '1'.
TEST(ScriptFileSys, NewAndAssignments) {
    Host h;
    // Each row holds a script, whether it succeeds, and the expected result or error text. The
    // rows share one state and their order matters: the eighth creates the global g that the later
    // ones assign to. A table is accepted as a function only if its metatable has __call, so the
    // first g.Read passes and the plain {} does not. The string "0123" is the four open modes
    // joined, FOM_READ being 0 and FOM_UWRITE 3.
    bindtest::Expect(
        h.S(),
        {
            {"local F = Orvan.Core.V9API.FileSys return tostring(F.new(1).data)", true, "nil"},
            {"local t = {} return tostring(Orvan.Core.V9API.FileSys.new(1, t).data == t)", true,
             "true"},
            {"return tostring(Orvan.Core.V9API.FileSys.new(1, {}, 2).data)", true, "nil"},
            {"return Orvan.Core.V9API.FileSys.new(1, 'text').data", true, "text"},
            {"Orvan.Core.V9API.FileSys.new('1')", false,
             "FileSys.new takes a file type number first"},
            {"Orvan.Core.V9API.FileSys:new(1)", false,
             "FileSys.new takes a file type number first"},
            {"Orvan.Core.V9API.FileSys.new()", false, "FileSys.new takes a file type number first"},
            {"g = Orvan.Core.V9API.FileSys.new(1) g.Open = function() end "
             "return type(g.Open)",
             true, "function"},
            {"g.Open = nil return tostring(g.Open)", true, "nil"},
            {"g.Read = setmetatable({}, {__call = function() end}) return type(g.Read)", true,
             "table"},
            {"g.Read = {}", false,
             "stack index 2, expected function, received table: (bad argument into "
             "'void(FileSys, function)')"},
            {"g.Close = 5", false,
             "stack index 2, expected function, received number: (bad argument into "
             "'void(FileSys, function)')"},
            {"g.data = {} g.data.n = 1 return g.data.n", true, "1"},
            {"g.data = 5", false,
             "value is not a table or a userdata that can behave like one: (bad argument into "
             "'void(FileSys, table)')"},
            {"g.data = nil", false,
             "value is not a table or a userdata that can behave like one: (bad argument into "
             "'void(FileSys, table)')"},
            {"g.Nothing = 1", false, "cannot assign to 'Nothing' of FileSys"},
            {"local M = Orvan.Core.V9API.FileOpenMode "
             "return M.FOM_READ .. M.FOM_WRITE .. M.FOM_RW .. M.FOM_UWRITE",
             true, "0123"},
            {"Orvan.Core.V9API.FileOpenMode.FOM_READ = 7", false,
             "cannot assign to 'FOM_READ': the enumeration is read-only"},
            {"for _ in pairs(Orvan.Core.V9API.FileOpenMode) do return 'entry' end return 'none'",
             true, "none"},
        });
}

// 2.5 is a Lua number, so it passes the check that turns '1' away, but it has no integer value.
// The type then becomes 0 and no error is raised.
TEST(ScriptFileSys, NonWholeTypeCountsAsZero) {
    Host h;
    ASSERT_EQ(h.Run("z = Orvan.Core.V9API.FileSys.new(2.5) return 'ok'"), "ok");
    EXPECT_EQ(h.Object<FileSysLua>("z")->type, 0);
}

// Each operation calls its function with the object first, then its own
// arguments and the error object.
TEST(ScriptFileSys, OperationsReachTheirFunctionsWithTheirArguments) {
    Host h;
    // note() adds one entry per call to f.data.log with its arguments joined by commas, so the
    // final string shows both the order of the calls and what they received. isErr compares
    // metatables with those of a fresh Error. An assert that fails inside Open would end up in the
    // C++ Error, which is checked after the calls.
    ASSERT_EQ(h.Run(R"(
        local V = Orvan.Core.V9API
        f = V.FileSys.new(1, {log = {}})
        local function note(...) f.data.log[#f.data.log + 1] = table.concat({...}, ",") end
        local function isErr(e) return getmetatable(e) == getmetatable(V.Error.new()) end
        f.Open = function(self, mode, err)
            assert(self:Path() == "/d/file" and isErr(err)) note("Open", mode) end
        f.Write = function(self, data, len, err) note("Write", #data, len, data:byte(2)) end
        f.Close = function(self, err) note("Close", tostring(isErr(err))) end
        f.Truncate = function(self, a, b)
            if type(a) == "number" then note("Truncate1", a) else note("Truncate") end end
        f.Unlink = function(self, err) note("Unlink") end
        f.Rename = function(self, target, err)
            note("Rename", type(target), tostring(pcall(function() return target:Path() end)))
            kept = target end
        f.Chmod = function(self, perm, err) note("Chmod", perm) end
        f.ChmodTime = function(self, err) note("ChmodTime") end
        return "ok"
    )"),
              "ok");
    FileSysLua *f = h.Object<FileSysLua>("f");
    f->Set(StrPtr("/d/file"));
    Error e;
    f->Open(FOM_RW, &e);
    // The zero byte in the middle shows that the data travels with its length: #data, len and
    // data:byte(2) are logged as 3,3,0. Text cut at the zero would have length 1.
    f->Write("a\0b", 3, &e);
    f->Close(&e);
    // Both Truncate overloads reach the same script function. Without a size its first argument is
    // the error object, with one it is a number, and the function tells them apart by that type.
    f->Truncate(&e);
    // 1 << 33 is 8589934592, too large for 32 bits, so the logged value shows that the size is not
    // narrowed on its way to Lua.
    f->Truncate(int64_t(1) << 33, &e);
    f->Unlink(&e);
    // Delete also arrives at the Unlink function, which is why the log holds Unlink twice, and it
    // must do so with no Error to report into.
    f->Delete(nullptr);
    {
        // The target is a plain library object, freed at the end of this block, before the
        // script's saved reference to it is tried. Even during the call the function sees a
        // userdata whose Path() raises, hence "Rename,userdata,false" in the log.
        auto target = std::unique_ptr<FileSys>(FileSys::Create(FTYPE_BINARY));
        f->Rename(target.get(), &e);
    }
    f->Chmod(FPM_RWO, &e);
    f->ChmodTime(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(h.Run("return table.concat(f.data.log, ' ')"),
              "Open,2 Write,3,3,0 Close,true Truncate Truncate1,8589934592 Unlink Unlink "
              "Rename,userdata,false Chmod,4 ChmodTime");
    // The target of a rename is the library's: a script that kept it gets
    // an error, not the freed object.
    bindtest::Outcome kept = h.Try("return kept:Path()");
    EXPECT_FALSE(kept.ok);
}

TEST(ScriptFileSys, ReadResults) {
    // A count above the offered size gives 0 bytes and no error (5000 against 4096), while one
    // that fits the size but passes the end of the string is cut to the string (20 against "0123"
    // gives 4). Numbers such as 3.0 and '4' convert to integers; 2.5 does not and sets the error.
    struct Case {
        const char *returns;  // the function's results
        int size;
        int count;
        std::string bytes;
        const char *failure;  // in the Error, or null
    } cases[] = {
        {"'0123456789', 10", 4096, 10, "0123456789", nullptr},
        {"'0123456789', 5000", 4096, 0, "", nullptr},
        {"'0123456789', 3.0", 4096, 3, "012", nullptr},
        {"'0123456789', '4'", 4096, 4, "0123", nullptr},
        {"'0123456789', 4", 4, 4, "0123", nullptr},
        {"'0123', 20", 4096, 4, "0123", nullptr},  // never past the string
        {"'0123', -3", 4096, 0, "", nullptr},
        {"'0123456789', 2.5", 4096, 0, "", "FileSysLua::Read: result 2, expected an integer"},
        {"42, 2", 4096, 0, "", "FileSysLua::Read: stack index -1, expected string"},
        {"'abc'", 4096, 0, "", "FileSysLua::Read: result 2, expected an integer, received no"},
    };
    Host h;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.returns);
        ASSERT_EQ(h.Run(std::string("r = Orvan.Core.V9API.FileSys.new(2) "
                                    "r.Read = function(self, size, err) "
                                    "  assert(type(size) == 'number') return ") +
                        c.returns + " end return 'ok'"),
                  "ok");
        FileSysLua *r = h.Object<FileSysLua>("r");
        // The buffer is larger than the biggest size offered, 4096, and filled with '#', so a byte
        // written past the expected count shows up as a changed marker.
        std::string buf(8192, '#');
        Error e;
        EXPECT_EQ(r->Read(&buf[0], c.size, &e), c.count);
        EXPECT_EQ(buf.substr(0, c.bytes.size()), c.bytes);
        // The byte right after the expected ones must be untouched; when none are expected this is
        // the first byte of the buffer.
        EXPECT_EQ(buf[c.bytes.size()], '#');
        if (c.failure) {
            EXPECT_NE(Text(e).find(std::string("Lua runtime error:  ") + c.failure),
                      std::string::npos)
                << Text(e);
        } else {
            EXPECT_FALSE(e.Test()) << Text(e);
        }
    }

    // A caller's Error that already holds an error: nothing is delivered.
    ASSERT_EQ(h.Run("r.Read = function() return 'abc', 3 end return 'ok'"), "ok");
    Error held;
    // The function would deliver 3 bytes with an empty Error, so the 0 below comes from the error
    // already held.
    held.Set(ErrorId{ErrorId::MakeCode(0, 0, E_FAILED, 0, 0), "earlier"});
    char buf[4];
    EXPECT_EQ(h.Object<FileSysLua>("r")->Read(buf, sizeof buf, &held), 0);
}

TEST(ScriptFileSys, ReadLineResults) {
    Host h;
    // The function takes the head of the list on every call, so the C++ checks must follow the
    // order of the table. The fifth entry, with "x" as its status, is left for the last call.
    ASSERT_EQ(h.Run(R"(
        r = Orvan.Core.V9API.FileSys.new(1)
        lines = {{1, "first"}, {1, "cut\0here"}, {-1, "last"}, {0, ""}, {"x", "bad"}}
        r.ReadLine = function(self, err)
            local l = table.remove(lines, 1) return l[1], l[2] end
        return "ok")"),
              "ok");
    FileSysLua *r = h.Object<FileSysLua>("r");
    // The status is passed on as it is, -1 included, and the line is filled in for 0 and -1 too.
    // EXPECT_STREQ compares up to the first zero byte, so "cut\0here" has to match "cut".
    struct Want {
        int status;
        const char *line;
    } want[] = {{1, "first"}, {1, "cut"}, {-1, "last"}, {0, ""}};
    for (const Want &w : want) {
        StrBuf line;
        Error e;
        EXPECT_EQ(r->ReadLine(&line, &e), w.status);
        EXPECT_STREQ(line.Text(), w.line);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    // A status that is no integer must leave the caller's line as it was, so the line starts with
    // text that can be recognised.
    StrBuf line;
    line.Set("before");
    Error e;
    EXPECT_EQ(r->ReadLine(&line, &e), 0);
    EXPECT_STREQ(line.Text(), "before");
    EXPECT_NE(Text(e).find("FileSysLua::ReadLine: result 1, expected an integer, received string"),
              std::string::npos)
        << Text(e);
}

TEST(ScriptFileSys, FailuresOfTheFunctions) {
    Host h;
    // The functions fail in different ways: Close raises a string, Write raises a table, and Open
    // sets the error object it was given, with a severity that depends on the mode. Mode 0 is
    // FOM_READ and takes the E_INFO branch.
    ASSERT_EQ(h.Run(R"(
        local V = Orvan.Core.V9API
        f = V.FileSys.new(2)
        f.Close = function() error("boom") end
        f.Open = function(self, mode, err)
            if mode == 0 then err:Set(V.ErrorSeverity.E_INFO, "just so")
            else err:Set(V.ErrorSeverity.E_FAILED, "cannot open") end
        end
        f.Write = function() error({}) end
        return "ok")"),
              "ok");
    FileSysLua *f = h.Object<FileSysLua>("f");
    Error e;
    f->Close(&e);
    std::string closed = Text(e);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The name
    // in it is "close" in lower case, unlike "Write" further down, and must match exactly.
    EXPECT_EQ(closed.rfind("Lua runtime error:  FileSysLua::close: ", 0), 0u) << closed;
    EXPECT_NE(closed.find("boom"), std::string::npos) << closed;
    EXPECT_EQ(e.GetSeverity(), E_FATAL);

    Error info;
    f->Open(FOM_READ, &info);
    // A message of severity E_INFO does not reach the caller: the Error still counts as empty
    // after the call.
    EXPECT_EQ(info.GetSeverity(), E_EMPTY) << Text(info);
    Error failed;
    f->Open(FOM_WRITE, &failed);
    // The text comes through without the "Lua runtime error" prefix, because the function set the
    // error itself and did not raise one.
    EXPECT_EQ(Text(failed), "cannot open");

    // An error value that is not a string is reported all the same.
    Error odd;
    f->Write("x", 1, &odd);
    EXPECT_NE(Text(odd).find("Lua runtime error:  FileSysLua::Write: "), std::string::npos)
        << Text(odd);
}

TEST(ScriptFileSys, StatAnswersAndSwallowsFailures) {
    // Stat and StatModTime take no Error, so a failure can only show as 0. Integers, 3.0 and '12'
    // count as answers; 2.5, 'abc', a raised error and no result give 0. Only the first result is
    // looked at, so "return nil, 4" is 0 as well.
    struct Case {
        const char *body;
        int64_t stat;
    } cases[] = {
        {"return 5", 5},   {"return '12'", 12}, {"return 3.0", 3}, {"return 'abc'", 0},
        {"return 2.5", 0}, {"error('no')", 0},  {"return", 0},     {"return nil, 4", 0},
    };
    Host h;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // The assert demands exactly one argument, the object. Were it to fail, the answer would
        // be 0, so the rows expecting 5, 12 and 3 also prove the argument count. The script's name
        // for the second function is StatModeTime, while the C++ method is StatModTime.
        ASSERT_EQ(h.Run(std::string("s = Orvan.Core.V9API.FileSys.new(2) "
                                    "s.Stat = function(...) assert(select('#', ...) == 1) ") +
                        c.body + " end s.StatModeTime = s.Stat return 'ok'"),
                  "ok");
        FileSysLua *s = h.Object<FileSysLua>("s");
        EXPECT_EQ(s->Stat(), c.stat);
        EXPECT_EQ(s->StatModTime(), c.stat);
    }
    ASSERT_EQ(h.Run("s.StatModeTime = function() return 1 << 40 end "
                    "s.Stat = function() return (1 << 32) + 7 end return 'ok'"),
              "ok");
    EXPECT_EQ(h.Object<FileSysLua>("s")->StatModTime(), int64_t(1) << 40);
    // Stat keeps only the low 32 bits: (1 << 32) + 7 becomes 7. StatModTime above returns its
    // 64-bit value whole.
    EXPECT_EQ(h.Object<FileSysLua>("s")->Stat(), 7);
}

// With API version 1 the functions get only the operation's arguments;
// Stat still gets the object.
TEST(ScriptFileSys, OldCallingConvention) {
    Host h(1);
    // Write receives data, length and error object, so select("#", ...) is 3, and select(1, ...)
    // inside the concatenation is cut to its first value, "xy". Stat counts one argument, which
    // gives "3:xy 1" in all.
    ASSERT_EQ(h.Run(R"(
        f = Tarsel.FileSysLua.new(2, {})
        f.Write = function(...) f.data.w = select("#", ...) .. ":" .. select(1, ...) end
        f.Stat = function(...) f.data.s = select("#", ...) return 1 end
        return "ok")"),
              "ok");
    FileSysLua *f = h.Object<FileSysLua>("f");
    Error e;
    f->Write("xy", 2, &e);
    EXPECT_EQ(f->Stat(), 1);
    EXPECT_EQ(h.Run("return f.data.w .. ' ' .. f.data.s"), "3:xy 1");
}

// The library may keep a file object after the script that made it has
// ended, and a script may keep the object its function received.
TEST(ScriptFileSys, ObjectsOutliveTheirStateAndTheirScript) {
    // Declared outside the block so that it lives on when the Host, and with it the Lua state, is
    // destroyed.
    std::unique_ptr<FileSysLua> kept;
    {
        Host h;
        ASSERT_EQ(h.Run(R"(
            f = Orvan.Core.V9API.FileSys.new(2, {})
            f.Open = function(self) selfSeen = self end
            f.Read = function() return "abc", 3 end
            return "ok")"),
                  "ok");
        // Ownership moves from the Lua value to the unique_ptr. The script's f is unusable from
        // here on, yet the functions assigned to the object still run as long as the state is
        // open.
        kept = Lua::TakeOut<FileSysLua>(h.S().Globals().Get<Lua::Ref>("f"));
        ASSERT_TRUE(kept);
        EXPECT_FALSE(h.Try("return f:Path()").ok);  // the host has it now
        Error e;
        kept->Open(FOM_READ, &e);
        char buf[4];
        EXPECT_EQ(kept->Read(buf, sizeof buf, &e), 3);
        EXPECT_FALSE(e.Test()) << Text(e);
        // The self that Open stored is a working reference while kept is alive, although f itself
        // no longer is.
        EXPECT_EQ(h.Run("return type(selfSeen:Path())"), "string");
    }
    // The state is closed: operations fail, none reaches freed memory.
    Error e;
    char buf[4];
    EXPECT_EQ(kept->Read(buf, sizeof buf, &e), 0);
    EXPECT_NE(Text(e).find("FileSysLua::Read: the script that made this file has ended"),
              std::string::npos)
        << Text(e);
    // Stat has no Error to fill, so the closed state shows only as 0.
    EXPECT_EQ(kept->Stat(), 0);
    // Destroying the object after its state has to work too; it is done explicitly here so that a
    // crash would fall inside the test.
    kept.reset();
}

TEST(ScriptFileSys, AScriptKeepingTheObjectItWasGiven) {
    Host h;
    ASSERT_EQ(h.Run(R"(
        f = Orvan.Core.V9API.FileSys.new(2)
        f.Open = function(self) selfSeen = self end
        return "ok")"),
              "ok");
    // The reverse of the order above: here the object goes first and the state stays open with
    // selfSeen still pointing at it.
    std::unique_ptr<FileSysLua> taken =
        Lua::TakeOut<FileSysLua>(h.S().Globals().Get<Lua::Ref>("f"));
    Error e;
    taken->Open(FOM_READ, &e);
    taken.reset();
    // The saved reference must notice that its object is gone and raise, not follow a pointer to
    // freed memory.
    bindtest::Outcome o = h.Try("return selfSeen:Path()");
    EXPECT_FALSE(o.ok) << o.text;
}

}  // namespace
