// A Lua error raised from deep inside a binding must not skip a single C++
// destructor: Lua is C here and longjmps.  Guards count what is alive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/bind.h"
#include "tests/script/bindtest.h"

namespace {

using bindtest::Try;
using ::testing::HasSubstr;

struct Guard {
    static int live, made;
    std::string payload = std::string(64, 'g');  // heap memory, so a skipped destructor also leaks
    Guard() { ++live, ++made; }
    Guard(const Guard &) : Guard() {}
    ~Guard() { --live; }
};
int Guard::live = 0;
int Guard::made = 0;

// Refuses the next `refusals` allocations (and the retry Lua makes after a
// full collection counts as one).
struct Budget {
    int refusals = 0;
};
void *Alloc(void *ud, void *block, size_t, size_t size) {
    auto *b = static_cast<Budget *>(ud);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (b->refusals > 0) {
        --b->refusals;
        return nullptr;
    }
    return realloc(block, size);
}

int Deep(int n) {
    Guard g;
    std::vector<Guard> more(2);
    if (n == 0) throw std::runtime_error("thrown at the bottom");
    return Deep(n - 1) + 1;
}

class BindGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        bindtest::OpenAll(s);
        Lua::Table g = s.Globals();
        g.Set("deep", Lua::Bind([](int n) { return Deep(n); }));
        // Calls back into the script holding guards, and fails when it fails.
        g.Set("through", Lua::Bind([](Lua::Function f, int n) {
                  Guard g;
                  std::vector<Guard> more(3);
                  std::string text(100, 'x');
                  Lua::CallResult r = f.Call(n);
                  if (!r.Valid()) throw Lua::Error("callback failed: " + r.Get<std::string>());
                  return r.Get<int>() + 1;
              }));
        g.Set("makeGuarded", Lua::Bind([this] {
                  auto held = std::make_unique<Guard>();
                  budget.refusals = 2;  // the push of the result fails
                  return held;
              }));
        Lua::Usertype<Guard>(s, "Guard")
            .Set("new", [] { return std::make_unique<Guard>(); })
            .RegisterIn(g);
    }
    void TearDown() override {
        s.Run("collectgarbage()");
        EXPECT_EQ(Guard::live, 0);
    }

    Budget budget;
    Lua::State s{Alloc, &budget};
};

TEST_F(BindGuardTest, AnExceptionFromDeepInsideBecomesALuaError) {
    bindtest::Outcome o = Try(s, "return deep(5)");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "thrown at the bottom");
    EXPECT_EQ(Guard::live, 0);
}

TEST_F(BindGuardTest, ErrorsCrossNestedBindingsAndScripts) {
    struct Case {
        const char *body;
        bool ok;
        const char *has;
    } cases[] = {
        {"return through(function(n) return n * 2 end, 4)", true, "9"},
        // script -> binding -> script -> binding that throws
        {"return through(function(n) return deep(n) end, 3)", false, "callback failed: "},
        {"return through(function(n) return deep(n) end, 3)", false, "thrown at the bottom"},
        // script -> binding -> script that raises
        {"return through(function() error('script gave up') end, 1)", false, "script gave up"},
        // three levels of bindings between two scripts
        {"return through(function(n) return through(function() return deep(2) end, n) end, 1)",
         false, "thrown at the bottom"},
        // a type error inside the callback's binding
        {"return through(function() return deep('x') end, 1)", false,
         "expected number, received string"},
        {"return through(function() return ({})() end, 1)", false, "attempt to call a table value"},
    };
    for (const Case &c : cases) {
        int made = Guard::made;
        bindtest::Outcome o = Try(s, c.body);
        EXPECT_EQ(o.ok, c.ok) << c.body;
        EXPECT_THAT(o.text, HasSubstr(c.has)) << c.body;
        EXPECT_GT(Guard::made, made) << c.body;
        EXPECT_EQ(Guard::live, 0) << c.body;
    }
}

TEST_F(BindGuardTest, AFailedPushOfAResultDestroysTheResult) {
    bindtest::Outcome o = Try(s, "return makeGuarded()");
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.text, HasSubstr("not enough memory"));
    EXPECT_EQ(Guard::live, 0);
    // The state goes on working.
    EXPECT_EQ(Try(s, "local g = Guard.new() return type(g)").text, "userdata");
}

TEST_F(BindGuardTest, ErrorsInsideCoroutinesAndHostCallbacks) {
    bindtest::Outcome o =
        Try(s,
            "local co = coroutine.create(function() return deep(3) end) "
            "local ok, err = coroutine.resume(co) return tostring(ok) .. ' ' .. err");
    EXPECT_TRUE(o.ok);
    EXPECT_THAT(o.text, HasSubstr("false"));
    EXPECT_THAT(o.text, HasSubstr("thrown at the bottom"));
    EXPECT_EQ(Guard::live, 0);

    // Called from the host: the failure lands in the result, nothing unwinds.
    s.Run("function fromHost() return through(function() return deep(1) end, 0) end");
    {
        Guard g;
        Lua::CallResult r = s.Global<Lua::Function>("fromHost").Call();
        EXPECT_FALSE(r.Valid());
        EXPECT_THAT(r.Get<std::string>(), HasSubstr("thrown at the bottom"));
        EXPECT_EQ(Guard::live, 1);
    }
    // And a script error while the host holds guards.
    {
        Guard g;
        EXPECT_THROW(s.Run("through(function() error('late') end, 0)"), Lua::Error);
        EXPECT_EQ(Guard::live, 1);
    }
}

}  // namespace
