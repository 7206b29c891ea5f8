// The lsqlite3 module, driven from Lua.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>

#include "tests/script/luastate.h"

namespace {

// Each test gets its own Lua state and its own scratch directory. The state belongs to the
// fixture, so it is closed by the fixture's destructor, after TearDown has already deleted the
// directory. Connections a script leaves open therefore outlive the names of their files, which
// POSIX allows.
class Lsqlite3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/lsqlite3-test-XXXXXX";
        // A fatal failure in SetUp makes gtest skip the test body, so no script runs without its
        // directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Scripts build their database paths from this global, as in dir .. "/data.db".
        lua.SetGlobal("dir", dir);
    }
    // Takes the databases with it, together with any journal file SQLite left beside them.
    void TearDown() override { std::filesystem::remove_all(dir); }

    LuaState lua;
    std::string dir;
};

// The module table reached through require must be the very table held by the global, because
// LuaState registers it under both.
TEST_F(Lsqlite3Test, ModuleFunctionsAndConstants)
{
    // A failed assert raises inside the chunk and Run answers text starting with "error: ", so the
    // comparison with "ok" fails and shows the Lua message. Every script in these tests reports
    // this way. In the second complete call the quote is never closed, so the semicolon belongs to
    // the string literal and the statement is unfinished.
    EXPECT_EQ(lua.Run(R"lua(
        local sqlite3 = require "lsqlite3"
        assert(sqlite3 == lsqlite3)
        assert(sqlite3.version():match("^3%.%d+"))
        assert(sqlite3.complete("select 1;") == true)
        assert(sqlite3.complete("select 'a;") == false)
        assert(sqlite3.OK == 0 and sqlite3.ERROR == 1 and sqlite3.BUSY == 5)
        assert(sqlite3.CONSTRAINT == 19 and sqlite3.MISUSE == 21)
        assert(sqlite3.ROW == 100 and sqlite3.DONE == 101)
        return "ok"
    )lua"), "ok");
}

// Binds of every kind and the ways to read rows back; values that look
// like SQL stay values.
TEST_F(Lsqlite3Test, BindStepAndRowsInMemory)
{
    // The raw literal hands \0 to Lua undecoded, and Lua makes it a zero byte: "a\0b" must come
    // back with length 3. true is stored as 1, and the integers 2 and 3 read back as 2.0 and 3.0
    // because the score column is REAL. get_value counts columns from 0, so 4 is out of range for
    // four columns, while the tables of get_values and rows count from 1. The insert is reset
    // before it is bound again, since SQLite refuses to bind a statement that has been stepped and
    // not reset.
    EXPECT_EQ(lua.Run(R"lua(
        local sqlite3 = require "lsqlite3"
        local db = sqlite3.open_memory()
        assert(db:isopen())
        assert(db:exec("create table t(id integer primary key, name text, score real, b)") == sqlite3.OK)

        local ins = db:prepare("insert into t(name, score, b) values(?, ?, ?)")
        assert(ins:bind_values("Robert'); drop table t; --", 1.5, true) == sqlite3.OK)
        assert(ins:step() == sqlite3.DONE)
        assert(db:last_insert_rowid() == 1 and db:changes() == 1)
        assert(ins:reset() == sqlite3.OK)
        assert(ins:bind(1, "a\0b") == sqlite3.OK)
        assert(ins:bind(2, nil) == sqlite3.OK)
        assert(ins:bind(3, 42) == sqlite3.OK)
        assert(ins:step() == sqlite3.DONE)
        assert(ins:finalize() == sqlite3.OK)
        assert(ins:finalize() == sqlite3.OK)

        local named = db:prepare("insert into t(name, score, b) values(:n, $s, @b)")
        assert(named:bind_names{n = "named", s = 2, b = "x"} == sqlite3.OK)
        assert(named:step() == sqlite3.DONE)
        named:finalize()
        local pos = db:prepare("insert into t(name, score) values(?, ?)")
        assert(pos:bind_names{"positional", 3} == sqlite3.OK)
        assert(pos:step() == sqlite3.DONE)

        local q = db:prepare("select id, name, score, b from t order by id")
        assert(q:columns() == 4)
        local names = q:get_names()
        assert(table.concat(names, ",") == "id,name,score,b")
        assert(q:step() == sqlite3.ROW)
        assert(q:get_value(0) == 1 and math.type(q:get_value(0)) == "integer")
        assert(q:get_value(1) == "Robert'); drop table t; --")
        assert(q:get_value(2) == 1.5 and q:get_value(3) == 1)
        assert(not pcall(q.get_value, q, 4))
        assert(q:step() == sqlite3.ROW)
        local v = q:get_values()
        assert(v[1] == 2 and v[2] == "a\0b" and #v[2] == 3 and v[3] == nil and v[4] == 42)
        assert(q:step() == sqlite3.ROW)
        local nv = q:get_named_values()
        assert(nv.name == "named" and nv.score == 2.0 and nv.b == "x")
        assert(q:step() == sqlite3.ROW and q:step() == sqlite3.DONE)

        -- stmt:rows starts from where the statement is reset and can run again.
        q:reset()
        for pass = 1, 2 do
          local n = 0
          for row in q:rows() do n = n + 1; assert(row[1] == n) end
          assert(n == 4)
        end

        local ids = {}
        for row in db:rows("select id from t order by id") do ids[#ids + 1] = row[1] end
        assert(table.concat(ids, ",") == "1,2,3,4")
        local got = {}
        for r in db:nrows("select name, score from t where id > 2 order by id") do
          got[#got + 1] = r.name .. "=" .. r.score
        end
        assert(table.concat(got, ",") == "named=2.0,positional=3.0", table.concat(got, ","))
        local n = 0
        for id, name, score, b in db:urows("select id, name, score, b from t where id = 2") do
          n = n + 1
          assert(id == 2 and name == "a\0b" and score == nil and b == 42)
        end
        assert(n == 1)
        assert(db:close() == sqlite3.OK)
        assert(not db:isopen())
        return "ok"
    )lua"), "ok");
}

// Covers the three ways out of a callback: an answer of zero or not zero, a raised error, and
// closing the connection under the running exec.
TEST_F(Lsqlite3Test, ExecRunsEveryStatementWithItsCallback)
{
    // The value after the callback comes back as its first argument, checked by table identity. A
    // NULL column leaves a hole in values, hence "2:nil", so cols and not #values tells the width.
    // The table has two rows, so one call proves that the non-zero answer stopped the run. The
    // raised table must arrive as the same kind of object, not turned into text. Closing the
    // connection from inside the callback does not raise: exec answers MISUSE.
    EXPECT_EQ(lua.Run(R"lua(
        local sqlite3 = require "lsqlite3"
        local db = sqlite3.open_memory()
        assert(db:exec([[
          create table t(a, b); -- a comment between statements
          insert into t values(1, 'one');
          insert into t values(2, NULL);
        ]]) == sqlite3.OK)
        local seen = {}
        local tag = {}
        assert(db:exec("select a, b from t order by a", function(udata, cols, values, names)
          assert(udata == tag and cols == 2 and names[1] == "a" and names[2] == "b")
          seen[#seen + 1] = tostring(values[1]) .. ":" .. tostring(values[2])
          return 0
        end, tag) == sqlite3.OK)
        assert(table.concat(seen, ",") == "1:one,2:nil")

        -- A non-zero answer stops the run.
        local calls = 0
        assert(db:exec("select a from t", function() calls = calls + 1; return 1 end) == sqlite3.ABORT)
        assert(calls == 1)

        -- The callback's error comes out of exec once its statement is gone:
        -- the connection then closes cleanly.
        local ok, err = pcall(db.exec, db, "select a from t", function() error({ mine = true }) end)
        assert(not ok and type(err) == "table" and err.mine)
        local ok2, err2 = pcall(db.exec, db, "select a from t", function() db:close() end)
        assert(ok2 and err2 == sqlite3.MISUSE and not db:isopen())
        return "ok"
    )lua"), "ok");
}

// Errors answer their result codes and messages; misuse raises.
TEST_F(Lsqlite3Test, ErrorsCarryCodes)
{
    // reset keeps the bound values, so the second step inserts 1 again and breaks the unique
    // constraint. The two failing row loops differ in when they fail: the missing table is found
    // while preparing, the overflow only while stepping. The smallest 64-bit integer is written as
    // -9223372036854775807 - 1 because 9223372036854775808 alone would be read as a real, and abs
    // of it has no 64-bit result. After a close, exec raises but a second close still answers OK.
    EXPECT_EQ(lua.Run(R"lua(
        local sqlite3 = require "lsqlite3"
        local db = sqlite3.open_memory()
        assert(db:exec("selec 1") == sqlite3.ERROR)
        assert(db:errcode() == sqlite3.ERROR and db:errmsg():find("syntax error"))
        -- A zero byte ends the SQL text.
        assert(db:exec("create table z(x); insert into z values(1);\0insert into z values(2)") == sqlite3.OK)
        for n in db:urows("select count(*) from z") do assert(n == 1) end
        assert(not pcall(sqlite3.open, "a\0b"))

        local stmt, code, msg = db:prepare("select * from missing")
        assert(stmt == nil and code == sqlite3.ERROR and msg:find("no such table"))
        stmt, code = db:prepare("  -- nothing")
        assert(stmt == nil and code == sqlite3.MISUSE)

        db:exec("create table u(k unique)")
        local ins = db:prepare("insert into u values(?)")
        ins:bind_values(1); assert(ins:step() == sqlite3.DONE); ins:reset()
        assert(ins:step() == sqlite3.CONSTRAINT)
        assert(db:errcode() == sqlite3.CONSTRAINT and db:errmsg():find("UNIQUE"))
        ins:reset()

        local ok, err = pcall(ins.bind_values, ins, 1, 2)
        assert(not ok and err:find("incorrect number of parameters to bind %(2 given, 1 to bind%)"))
        ok, err = pcall(ins.bind, ins, 1, {})
        assert(not ok and err:find("cannot bind a table"))
        ok, err = pcall(ins.bind, ins, 2, 1)
        assert(not ok and err:find("out of range"))

        ok, err = pcall(function() for r in db:rows("select * from nowhere") do end end)
        assert(not ok and err:find("no such table"))
        ok, err = pcall(function() for r in db:rows("select abs(-9223372036854775807 - 1)") do end end)
        assert(not ok and err:find("integer overflow"), err)

        ins:finalize()
        ok, err = pcall(ins.step, ins)
        assert(not ok and err:find("closed sqlite statement"))
        db:close()
        ok, err = pcall(db.exec, db, "select 1")
        assert(not ok and err:find("closed sqlite database"))
        assert(db:close() == sqlite3.OK)
        return "ok"
    )lua"), "ok");
}

// What one connection writes must be there for a later one, and a read-only connection must
// neither create nor change a file.
TEST_F(Lsqlite3Test, OnDiskDatabase)
{
    // Opening without flags creates data.db, whereas OPEN_READONLY on an absent file answers nil,
    // a code and a message. The first connection is closed before the second opens, so 'kept' can
    // only have come from the disk. A refused write is a result code from exec, not a raised
    // error.
    EXPECT_EQ(lua.Run(R"lua(
        local sqlite3 = require "lsqlite3"
        local path = dir .. "/data.db"
        local db, code, msg = sqlite3.open(dir .. "/missing.db", sqlite3.OPEN_READONLY)
        assert(db == nil and code == sqlite3.CANTOPEN and type(msg) == "string")
        assert(not pcall(sqlite3.open, path, 0x40))  -- URI names are not offered

        db = sqlite3.open(path)
        assert(db:exec("create table t(x); insert into t values('kept')") == sqlite3.OK)
        assert(db:close() == sqlite3.OK)

        local ro = sqlite3.open(path, sqlite3.OPEN_READONLY)
        for x in ro:urows("select x from t") do assert(x == "kept") end
        assert(ro:exec("insert into t values(1)") == sqlite3.READONLY)
        ro:close()
        return "ok"
    )lua"), "ok");
}

// A statement that Lua drops is finalized by the collector: a loop left
// early keeps its read lock only until then.  Closing a connection
// finalizes what is still open of it.
TEST_F(Lsqlite3Test, StatementsFinalizedOnCollectionAndClose)
{
    // The break leaves the select on its first row, so its shared lock stays and the writer cannot
    // commit; with a busy timeout of 0 it gets BUSY at once instead of waiting. Collecting the
    // dropped iterator finalizes the statement, and the same insert then succeeds. After
    // reader:close(), stepping open1 raises but finalizing open2 still answers OK. leftover and
    // leftstmt are globals on purpose: they stay reachable until lua_close runs their finalizers.
    EXPECT_EQ(lua.Run(R"lua(
        local sqlite3 = require "lsqlite3"
        local path = dir .. "/lock.db"
        local reader = sqlite3.open(path)
        reader:exec("create table t(x); insert into t values(1); insert into t values(2)")
        local writer = sqlite3.open(path)
        assert(writer:busy_timeout(0) == sqlite3.OK)

        for x in reader:urows("select x from t") do break end
        assert(writer:exec("insert into t values(3)") == sqlite3.BUSY)
        collectgarbage(); collectgarbage()
        assert(writer:exec("insert into t values(3)") == sqlite3.OK)

        local open1 = reader:prepare("select x from t")
        assert(open1:step() == sqlite3.ROW)
        local open2 = reader:prepare("select 1")
        assert(reader:close() == sqlite3.OK)
        assert(not pcall(open1.step, open1))
        assert(open2:finalize() == sqlite3.OK)
        writer:close()

        -- Connections and statements left to the collector and to the
        -- state's end.
        for i = 1, 20 do
          local d = sqlite3.open_memory()
          d:prepare("select 1"):step()
        end
        leftover = sqlite3.open(path)
        leftstmt = leftover:prepare("select x from t")
        leftstmt:step()
        return "ok"
    )lua"), "ok");
}

}  // namespace
