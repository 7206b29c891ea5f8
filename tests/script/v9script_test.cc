// The script host and its Lua engine: limits, the guarded os functions and
// package searchers, and how failures reach the caller.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cstdio>
#include <fstream>
#include <string>

#include "script/v9script.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace {

std::string Text(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

struct Script {
    Error made;
    v9script script{v9script::ENGINE_LUA_53, 20191, &made};

    // Runs code; the caller's Error text, or "" when the run succeeded.
    std::string Run(const std::string &code, bool *ok = nullptr) {
        Error e;
        bool r = script.RunString(code.c_str(), &e);
        if (ok) *ok = r;
        return Text(e);
    }
    template <class T>
    T Global(const char *name) {
        return script.GetImpl()->GetState().Global<T>(name);
    }
};

std::string TempDir() {
    char tmpl[] = "/tmp/v9script_test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// No child of this process is left, running or unreaped.
bool NoChildLeft() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(V9Script, HostSettingsAndBindings) {
    int level = 7;
    EXPECT_FALSE(v9script::ParseDebugLevel("Tracing", &level));
    EXPECT_EQ(level, 7);
    EXPECT_TRUE(v9script::ParseDebugLevel("tracing", &level));
    EXPECT_EQ(level, 1);
    std::string name = "kept";
    v9script::DebugLevelName(3, name);
    EXPECT_EQ(name, "kept");
    v9script::DebugLevelName(2, name);
    EXPECT_EQ(name, "crystal_ball");

    EXPECT_EQ(v9script::FormatDuration(0), "00:00:00");
    EXPECT_EQ(v9script::FormatDuration(90000000000LL), "00:01:30");
    EXPECT_EQ(v9script::FormatDuration(3599999999999LL), "00:59:59");
    EXPECT_EQ(v9script::FormatDuration(360000000000000LL), "100:00:00");

    Script s;
    EXPECT_FALSE(s.made.Test());
    EXPECT_STREQ(s.script.EngineName(), "Lua");
    EXPECT_STREQ(s.script.EngineVersion(), "5.3.6");
    s.script.SetMaxMem(1);
    EXPECT_EQ(s.script.GetMaxMem(), 1048576u);
    s.script.SetMaxMem(4096);
    EXPECT_EQ(s.script.GetMaxMem(), 0u);
    s.script.SetMaxTime(5);
    EXPECT_EQ(s.script.GetMaxTime(), 5000000000LL);

    Error wrongType;
    s.script.ConfigBinding(v9script::BIND_API, std::any(v9script::UserBinding()), &wrongType);
    EXPECT_EQ(Text(wrongType).rfind("Internal error: v9script::ConfigBinding() error! ", 0), 0u)
        << Text(wrongType);
    Error badKind;
    s.script.ConfigBinding(3, std::any(), &badKind);
    EXPECT_EQ(Text(badKind), "Internal error: v9script::ConfigBinding() bad case!");
    Error fine;
    s.script.ConfigBinding(v9script::BIND_OPTIONS,
                           std::any(v9script::OptionBinding([](SCR_BINDING_LUA_OPTS) {
                               return true;
                           })),
                           &fine);
    EXPECT_FALSE(fine.Test());
    EXPECT_EQ(s.script.OptionBindings().size(), 1u);

    Error noEngine;
    v9script other(2, 20191, &noEngine);
    EXPECT_EQ(other.GetImpl(), nullptr);
    EXPECT_EQ(Text(noEngine), "Internal error: v9script::v9script() bad case!");
}

TEST(V9Script, FailuresReachTheCallerAsErrors) {
    Script s;
    bool ok = true;
    EXPECT_EQ(s.Run("x = 1 +", &ok).rfind("Lua runtime error:  ", 0), 0u);
    EXPECT_FALSE(ok);
    std::string raised = s.Run("error('the real reason')", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(raised.find("the real reason"), std::string::npos) << raised;

    Error missing;
    EXPECT_FALSE(s.script.RunFile("/nonexistent/script.lua", &missing));
    EXPECT_NE(Text(missing).find("Lua runtime error:  cannot open /nonexistent/script.lua"),
              std::string::npos)
        << Text(missing);

    // An Error that already holds a warning: nothing runs.
    Error preset;
    preset.Set(MsgScript::GenericFatal) << "earlier";
    EXPECT_FALSE(s.script.RunString("ran = true", &preset));
    EXPECT_NE(Text(preset).find("Error object passed to scripting already set with an error."),
              std::string::npos);
    EXPECT_EQ(s.Run("assert(ran == nil)"), "");

    ASSERT_EQ(s.Run("function two() return 1, 2 end function boom() error('inside') end"), "");
    Error called;
    std::any r = s.script.CallFunction("two", &called);
    EXPECT_FALSE(called.Test());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::any_cast<Lua::Ref>(r).As<int>(), 1);
    r.reset();

    Error failed;
    EXPECT_FALSE(s.script.CallFunction("boom", &failed).has_value());
    EXPECT_EQ(Text(failed).rfind("Lua runtime error:  ", 0), 0u);
    EXPECT_NE(Text(failed).find("inside"), std::string::npos);

    Error notThere;
    EXPECT_FALSE(s.script.CallFunction("nosuch", &notThere).has_value());
    EXPECT_NE(Text(notThere).find("Lua runtime error:  stack index"), std::string::npos)
        << Text(notThere);
    EXPECT_FALSE(s.script.FunctionExists("nosuch"));
    EXPECT_TRUE(s.script.FunctionExists("two"));
}

TEST(V9Script, TimeLimitStopsABusyLoop) {
    Script s;
    s.script.SetMaxTime(1);
    bool ok = true;
    EXPECT_EQ(s.Run("while true do end", &ok), "Script ran over time limit of 00:00:01.");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(s.script.IsCancelled());
}

TEST(V9Script, TimeLimitStopsARunningCommandAndItsGroup) {
    std::string dir = TempDir();
    Script s;
    s.script.SetMaxTime(1);
    // The first sleep runs as a grandchild, so stopping only the shell would
    // leave it running.
    // The stop passes through the script's pcall.
    std::string code = "pcall(os.execute, 'sleep 60 & echo $! > " + dir +
                       "/pid; sleep 10')\ncaught = true";
    bool ok = true;
    EXPECT_EQ(s.Run(code, &ok), "Script ran over time limit of 00:00:01.");
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.Global<Lua::Ref>("caught").Type(), LUA_TNIL);
    EXPECT_TRUE(NoChildLeft());

    // The grandchild got the signal as well: it ends (gone, or a zombie
    // until whoever adopted it reaps it).
    std::string pid = ReadFile(dir + "/pid");
    ASSERT_FALSE(pid.empty());
    std::string state;
    for (int i = 0; i < 400; i++) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line)) break;
        size_t close = line.rfind(')');
        state = line.substr(close + 2, 1);
        if (state == "Z") break;
        usleep(50000);
    }
    EXPECT_TRUE(state.empty() || state == "Z") << state;
    if (!pid.empty() && state != "Z") kill(std::stoi(pid), SIGKILL);
    std::remove((dir + "/pid").c_str());
    rmdir(dir.c_str());
}

TEST(V9Script, OsExecuteRunsThroughTheShell) {
    std::string dir = TempDir();
    Script s;
    // Generous: a command that hung on its input would end with this.
    s.script.SetMaxTime(120);
    struct Case {
        std::string call;
        std::string results;
    } cases[] = {
        {"os.execute('  true  ')", "true exit 0"},
        {"os.execute('exit 3')", "true exit 0"},
        {"os.execute('no-such-command-here 2>/dev/null')", "true exit 0"},
        {"os.execute('cat')", "true exit 0"},
        {"os.execute()", "false"},
        {"os.execute(nil)", "false"},
        {"os.execute('readlink /proc/$$/fd/0 > " + dir + "/stdin')", "true exit 0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s.Run("local r = table.pack(" + c.call +
                        ")\nfor i = 1, r.n do r[i] = tostring(r[i]) end\n"
                        "out = table.concat(r, ' ', 1, r.n)"),
                  "")
            << c.call;
        EXPECT_EQ(s.Global<std::string>("out"), c.results) << c.call;
    }
    EXPECT_EQ(ReadFile(dir + "/stdin"), "/dev/null");
    EXPECT_FALSE(s.script.IsCancelled());
    EXPECT_TRUE(NoChildLeft());
    std::remove((dir + "/stdin").c_str());
    rmdir(dir.c_str());
}

TEST(V9Script, MemoryLimit) {
    Script s;
    s.script.SetMaxMem(1);
    bool ok = true;
    EXPECT_EQ(s.Run("local t = {} for i = 1, 10000000 do t[i] = tostring(i) end", &ok),
              "Script ran over memory limit of 1048576 bytes.");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(s.script.IsCancelled());
}

// Every run of one object: a run during which a limit was exceeded fails
// with the overrun, however the script ends; the next run has its limits
// again and reports its own failure.
TEST(V9Script, AnOverrunEndsItsRunAndTheNextRunIsLimitedAgain) {
    const std::string memory = "Script ran over memory limit of 4194304 bytes.";
    Script s;
    s.script.SetMaxMem(4);
    struct Step {
        const char *code;
        std::string error;  // "" for success
    } steps[] = {
        // The refused request, the result string, is the script's last:
        // no hook comes after it.
        {"local s = string.rep('x', 3 << 20) return #s", memory},
        {"error('its own reason')", "its own reason"},
        {"small = string.rep('y', 1000)", ""},
        // Its buffer is refused, which string.rep reports as an error.
        {"local s = string.rep('x', 6 << 20)", memory},
        // A protected call that took the refusal does not hide it.
        {"local ok = pcall(string.rep, 'x', 6 << 20) return ok", memory},
        {"local ok = pcall(string.rep, 'x', 3 << 20) return ok", memory},
        {"local parts = {} for i = 1, 6 do parts[i] = string.rep('z', 1 << 20) end\n"
         "parts = nil collectgarbage()",
         memory},
        {"small = #small", ""},
    };
    for (const Step &st : steps) {
        bool ok = false;
        std::string got = s.Run(st.code, &ok);
        if (st.error.empty()) {
            EXPECT_EQ(got, "") << st.code;
            EXPECT_TRUE(ok) << st.code;
        } else {
            EXPECT_NE(got.find(st.error), std::string::npos) << st.code << ": " << got;
            EXPECT_EQ(got == memory, st.error == memory) << st.code << ": " << got;
            EXPECT_FALSE(ok) << st.code;
        }
        EXPECT_EQ(s.script.IsCancelled(), st.error == memory) << st.code;
    }
    EXPECT_EQ(s.Global<int>("small"), 1000);

    // The same for function calls.
    ASSERT_EQ(s.Run("function big() local s = string.rep('x', 3 << 20) return 1 end\n"
                    "function mine() error('mine alone') end\n"
                    "function fine() return 7 end"),
              "");
    for (int round = 0; round < 2; round++) {
        Error over;
        EXPECT_FALSE(s.script.CallFunction("big", &over).has_value());
        EXPECT_EQ(Text(over), memory);
        Error own;
        EXPECT_FALSE(s.script.CallFunction("mine", &own).has_value());
        EXPECT_NE(Text(own).find("mine alone"), std::string::npos) << Text(own);
        EXPECT_EQ(Text(own).find("limit"), std::string::npos) << Text(own);
        Error none;
        std::any r = s.script.CallFunction("fine", &none);
        EXPECT_FALSE(none.Test()) << Text(none);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(std::any_cast<Lua::Ref>(r).As<int>(), 7);
    }

    // Time used adds up over the runs: once over the limit, every run is.
    Script t;
    ASSERT_EQ(t.Run("function newproxy_like() return setmetatable({}, {}) end"), "");
    t.script.SetMaxTime(1);
    EXPECT_EQ(t.Run("while true do end"), "Script ran over time limit of 00:00:01.");
    EXPECT_EQ(t.Run("x = 1"), "Script ran over time limit of 00:00:01.");
    Error call;
    EXPECT_FALSE(t.script.CallFunction("newproxy_like", &call).has_value());
    EXPECT_EQ(Text(call), "Script ran over time limit of 00:00:01.");
    t.script.SetMaxTime(0);
    EXPECT_EQ(t.Run("x = 2"), "");
    EXPECT_EQ(t.Global<int>("x"), 2);
    EXPECT_FALSE(t.script.IsCancelled());

    // The limit runs out in a library call that blocks, where neither the
    // count hook nor the allocator looks, and the script ends right after.
    Script b;
    b.script.SetMaxTime(1);
    EXPECT_EQ(b.Run("io.popen('sleep 1.5'):close()"), "Script ran over time limit of 00:00:01.");
    EXPECT_TRUE(b.script.IsCancelled());
    Script c;
    ASSERT_EQ(c.Run("function wait() io.popen('sleep 1.5'):close() end"), "");
    c.script.SetMaxTime(1);
    Error waited;
    EXPECT_FALSE(c.script.CallFunction("wait", &waited).has_value());
    EXPECT_EQ(Text(waited), "Script ran over time limit of 00:00:01.");
}

// Scripts that catch the stop and go on: each is stopped all the same, and
// the state is left as it was for the host and for later runs.  Left alone,
// each would end normally (the loops are bounded so that a stop that is
// caught shows as a success rather than a hang).
TEST(V9Script, TheStopCannotBeCaught) {
    // Loops for 3 s of processor time, catching whatever stops the body.
    auto catching = [](const std::string &call) {
        return "local t0 = os.clock()\n"
               "while os.clock() - t0 < 3 do " +
               call + " end\nafter = true";
    };
    const std::string busy = "function() for i = 1, 1e6 do end end";
    // More than 16 MiB while it runs.
    const std::string grab = "function() local t = {} for i = 1, 3e5 do t[i] = {} end end";
    enum Limit { kTime, kMemory, kBoth };  // 1 s, 16 MiB, or both
    struct Case {
        const char *name;
        Limit limit;
        std::string code;
    } cases[] = {
        {"pcall", kTime, catching("pcall(" + busy + ")")},
        {"nested pcall", kTime,
         catching("pcall(function() while os.clock() - t0 < 3 do pcall(" + busy +
                  ") end end)")},
        {"xpcall", kTime, catching("xpcall(" + busy + ", function(m) return m end)")},
        {"xpcall handler loops", kTime,
         catching("xpcall(" + busy + ", function(m) for i = 1, 1e6 do end return m end)")},
        {"coroutine.resume", kTime, catching("coroutine.resume(coroutine.create(" + busy + "))")},
        {"coroutine made before", kTime,
         "local co = coroutine.create(function()\n" + catching("pcall(" + busy + ")") +
             "\nend)\ncoroutine.resume(co)\nafter = true"},
        {"coroutine.wrap", kTime,
         "coroutine.wrap(function()\n" + catching("pcall(" + busy + ")") + "\nend)()"},
        {"load reader", kTime, catching("load(" + busy + ")")},
        {"150 pcalls deep", kTime,
         "local function f(n) if n < 150 then pcall(f, n + 1) else while true do end end end\n" +
             catching("f(1)")},
        // The stop comes in the part of a pcall that runs after a yield.
        {"pcall across a yield", kTime,
         "local co = coroutine.wrap(function()\n"
         "  while true do pcall(function() coroutine.yield() for i = 1, 1e6 do end end) end\n"
         "end)\n" +
             catching("co()")},
        {"string.gsub callback", kTime,
         catching("pcall(string.gsub, 'abc', '%w', " + busy + ")")},
        {"table.sort comparator", kTime,
         catching("pcall(table.sort, {3, 1, 2}, function(a, b) for i = 1, 1e6 do end return a < b "
                  "end)")},
        {"__index metamethod", kTime,
         catching("pcall(function() return setmetatable({}, {__index = " + busy + "}).x end)")},
        {"xpcall handler is a wrapped coroutine", kTime,
         catching("xpcall(" + busy + ", coroutine.wrap(" + busy + "))")},
        {"error objects with __tostring and __gc", kTime,
         catching("local ok, m = pcall(function() for i = 1, 1e6 do end\n"
                  "  error(setmetatable({}, {__tostring = function() return 'mine' end,\n"
                  "                          __gc = function() pcall(" +
                  busy + ") end})) end)\ntostring(m)")},
        {"pcall of a loop, both limits", kBoth,
         catching("pcall(function() while os.clock() - t0 < 3 do end end)")},
        {"pcall of a growing loop, both limits", kBoth,
         catching("pcall(function() local t = {}\n"
                  "  while os.clock() - t0 < 3 do t[#t + 1] = {} end end)")},
        {"pcall of an allocating loop", kMemory, catching("pcall(" + grab + ")")},
        {"string.rep", kMemory, catching("pcall(string.rep, 'x', 32 << 20)")},
        {"table.concat", kMemory,
         "local p = string.rep('y', 1 << 20) local parts = {}\n"
         "for i = 1, 32 do parts[i] = p end\n" +
             catching("pcall(table.concat, parts)")},
        {"coroutine allocating", kMemory,
         catching("coroutine.resume(coroutine.create(" + grab + "))")},
        // Finalizers run without hooks: only the allocator and pcall see them.
        {"__gc", kMemory,
         "local f = " + grab +
             "\n"
             "setmetatable({}, {__gc = function() for n = 1, 3 do pcall(f) end end})\n"
             "collectgarbage()\nafter = true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        if (c.limit != kTime) s.script.SetMaxMem(16);
        if (c.limit != kMemory) s.script.SetMaxTime(1);
        bool ok = true;
        std::string got = s.Run(c.code, &ok);
        const std::string time = "Script ran over time limit of 00:00:01.";
        const std::string memory = "Script ran over memory limit of 16777216 bytes.";
        if (c.limit == kBoth) {
            EXPECT_TRUE(got == time || got == memory) << got;
        } else {
            EXPECT_EQ(got, c.limit == kMemory ? memory : time);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(s.Global<Lua::Ref>("after").Type(), LUA_TNIL);

        // The host's state: the count hook as it was, the collector running,
        // and runs without limits work.
        lua_State *L = s.script.GetImpl()->GetState();
        EXPECT_EQ(lua_gethookmask(L), LUA_MASKCOUNT);
        EXPECT_EQ(lua_gethookcount(L), 32768);
        s.script.SetMaxMem(0);
        s.script.SetMaxTime(0);
        EXPECT_EQ(s.Run("collectgarbage() again = select(2, pcall(error, 'fine'))"), "");
        EXPECT_EQ(s.Global<std::string>("again"), "fine");
    }

    // A coroutine whose next hook is still far off when the allocator stops
    // the run, and which swallows the refusal: it starts no command.
    std::string dir = TempDir();
    Script s;
    s.script.SetMaxMem(16);
    std::string code = "local co = coroutine.create(function()\n"
                       "  load(function() return string.rep('x', 32 << 20) end)\n"
                       "  os.execute('touch " +
                       dir + "/ran')\nend)\ncoroutine.resume(co)";
    EXPECT_EQ(s.Run(code), "Script ran over memory limit of 16777216 bytes.");
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0);
    std::remove((dir + "/ran").c_str());
    rmdir(dir.c_str());

    // Such a coroutine runs a finalizer, which no hook reaches, and that
    // calls os.exit: the run still ends with its overrun.  The finalizer
    // is called deep in a stack grown before the stop, so that its call
    // and the one of os.exit find their frames without allocating.
    Script f;
    ASSERT_EQ(f.Run("finalized = false"), "");
    f.script.SetMaxMem(16);
    EXPECT_EQ(f.Run("local co = coroutine.create(function()\n"
                    "  local x = setmetatable({}, {__gc = function()\n"
                    "    finalized = true os.exit(0) end})\n"
                    "  x = nil\n"
                    "  local function grow(n) if n > 0 then return grow(n - 1) + 1 end return 0 end\n"
                    "  local function down(n) if n > 0 then return down(n - 1) + 1 end\n"
                    "    load(function() return string.rep('x', 32 << 20) end)\n"
                    "    collectgarbage() return 0 end\n"
                    "  grow(300) down(100)\n"
                    "end)\n"
                    "coroutine.resume(co)"),
              "Script ran over memory limit of 16777216 bytes.");
    EXPECT_TRUE(f.Global<bool>("finalized"));
}

// The host's pcall, xpcall and coroutine.resume answer as Lua's own while
// no run is stopped (the expected texts are the stock interpreter's).
TEST(V9Script, CatchingFunctionsAnswerAsLuasOwn) {
    Script s;
    ASSERT_EQ(s.Run("function show(...)\n"
                    "  local t = table.pack(...)\n"
                    "  for i = 1, t.n do\n"
                    "    t[i] = type(t[i]) == 'table' and 'table' or tostring(t[i])\n"
                    "  end\n"
                    "  return table.concat(t, ' ', 1, t.n)\n"
                    "end"),
              "");
    struct Case {
        const char *code;
        const char *shown;
    } cases[] = {
        {"show(pcall(function() return 1, 2, 3 end))", "true 1 2 3"},
        {"show(pcall(error, {code = 1}))", "false table"},
        {"show(pcall(error, 'plain', 0))", "false plain"},
        {"show(pcall(pcall))", "false bad argument #1 to 'pcall' (value expected)"},
        {"show(xpcall(function(a, b) return a + b end, print, 2, 3))", "true 5"},
        {"show(xpcall(error, function(m) return 'handled ' .. m end, 'x', 0))",
         "false handled x"},
        {"show(pcall(xpcall, print))",
         "false bad argument #2 to 'xpcall' (function expected, got no value)"},
        {"(function() local f = coroutine.wrap(function()\n"
         "  local ok, v = pcall(function() return coroutine.yield(1) + 1 end)\n"
         "  return ok, v end)\n"
         "  return show(f(), f(41)) end)()",
         "1 true 42"},
        {"(function() local c = coroutine.create(function()\n"
         "  return pcall(function() coroutine.yield('y') error('late', 0) end) end)\n"
         "  return show(coroutine.resume(c)) .. '|' .. show(coroutine.resume(c)) .. '|' ..\n"
         "         show(coroutine.resume(c)) end)()",
         "true y|true false late|false cannot resume dead coroutine"},
        {"show(pcall(coroutine.resume, 5))",
         "false bad argument #1 to 'coroutine.resume' (thread expected)"},
        {"(function() local c c = coroutine.create(function() return coroutine.resume(c) end)\n"
         "  return show(coroutine.resume(c)) end)()",
         "true false cannot resume non-suspended coroutine"},
        {"show(coroutine.resume(coroutine.create(function(...) return select('#', ...), ... end),"
         " 'a', nil, 'b'))",
         "true 3 a nil b"},
        {"show(coroutine.resume(coroutine.create(function() error('inside', 0) end)))",
         "false inside"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s.Run(std::string("shown = ") + c.code), "") << c.code;
        EXPECT_EQ(s.Global<std::string>("shown"), c.shown) << c.code;
    }
}

TEST(V9Script, OsExitIsRefusedAndMarked) {
    Script s;
    // A file run: false, and the caller's Error is left empty.
    bool ok = true;
    EXPECT_EQ(s.Run("os.exit(0)", &ok), "");
    EXPECT_FALSE(ok);

    // Caught by the script: the marker stays recorded for the next failure.
    EXPECT_EQ(s.Run("ok1, msg1 = pcall(os.exit, 0)"), "");
    EXPECT_FALSE(s.Global<bool>("ok1"));
    EXPECT_EQ(s.Global<std::string>("msg1"), "The os_exit() function is unavailable.");

    // A function call hands the marker to the caller.
    ASSERT_EQ(s.Run("function leave() os.exit(1, true) end"), "");
    Error e;
    EXPECT_FALSE(s.script.CallFunction("leave", &e).has_value());
    EXPECT_TRUE(e.CheckId(MsgScript::OsExitRealError));
    EXPECT_EQ(Text(e), "Lua os.exit() was called.");

    // With nothing recorded any more, an ordinary failure is reported as such.
    EXPECT_EQ(s.Run("error('plain')").rfind("Lua runtime error:  ", 0), 0u);
}

TEST(V9Script, GuardedLibraryFunctions) {
    Script s;
    ASSERT_EQ(s.Run("lok, lmsg, lwhere = package.loadlib('/lib/x.so', 'luaopen_x')\n"
                    "sok, smsg = pcall(os.setlocale, 'C')\n"
                    "nsearchers = #package.searchers\n"
                    "rok, rmsg = pcall(require, 'no_such_module_anywhere')"),
              "");
    EXPECT_EQ(s.Global<Lua::Ref>("lok").Type(), LUA_TNIL);
    EXPECT_EQ(s.Global<std::string>("lmsg"),
              "dynamic libraries not enabled; check your Lua installation");
    EXPECT_EQ(s.Global<std::string>("lwhere"), "absent");
    EXPECT_FALSE(s.Global<bool>("sok"));
    EXPECT_EQ(s.Global<std::string>("smsg"), "The os_setlocale() function is unavailable.");
    // preload, Lua files and the internal-module searcher: no compiled modules.
    EXPECT_EQ(s.Global<int>("nsearchers"), 3);
    EXPECT_FALSE(s.Global<bool>("rok"));
    std::string msg = s.Global<std::string>("rmsg");
    EXPECT_NE(msg.find("module 'no_such_module_anywhere' not found"), std::string::npos) << msg;
    EXPECT_NE(msg.find("no field package.preload['no_such_module_anywhere']"), std::string::npos);
    EXPECT_NE(msg.find(".lua'"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(".so'"), std::string::npos) << msg;

    // Lua modules from files still load.
    std::string dir = TempDir();
    {
        std::ofstream mod(dir + "/mymod.lua");
        mod << "return { answer = 42 }\n";
    }
    EXPECT_EQ(s.Run("package.path = '" + dir + "/?.lua'\nanswer = require('mymod').answer"),
              "");
    EXPECT_EQ(s.Global<int>("answer"), 42);
    std::remove((dir + "/mymod.lua").c_str());
    rmdir(dir.c_str());
}
