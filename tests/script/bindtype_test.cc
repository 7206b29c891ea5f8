/*
 * Registers C++ classes with a Lua state and checks how scripts construct, call, modify and own
 * their objects. The fixture registers Account, Tracked, Dog and Animal and some free functions
 * before each test, and the test bodies then run scripts and compare results or exact error texts.
 * Object lifetimes are measured through the static counter Tracked::live, which is shared by all
 * tests, so tests compare it with a value taken at their start. Since Lua frees objects only when
 * it collects them, scripts drop a value and call collectgarbage before a count is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "script/bind.h"
#include "tests/script/bindtest.h"

namespace {

using bindtest::Try;
using ::testing::HasSubstr;

// Counts the objects alive, to show what the script side destroyed.
struct Tracked {
    static int live;
    int id;
    explicit Tracked(int i = 0) : id(i) { ++live; }
    // The copy must count too, because its destructor decrements. Declaring it also suppresses the
    // implicit move constructor, so moves are counted here as well.
    Tracked(const Tracked &o) : id(o.id) { ++live; }
    // Virtual because a Dog is deleted through a Tracked pointer in OwnershipModes, and because
    // dynamic_cast there needs a polymorphic type.
    virtual ~Tracked() { --live; }
    int Id() const { return id; }
};
int Tracked::live = 0;

// Animal sits behind Tagged in Dog, so a Dog* and its Animal* differ.
struct Tagged {
    virtual ~Tagged() = default;
    std::string tag = "tag";
};
// Abstract, so scripts can meet an Animal only as the base of another object; it is registered
// without a constructor.
struct Animal {
    virtual ~Animal() = default;
    virtual std::string Sound() const = 0;
    int legs = 4;
};
// The id stays at the default 0 of Tracked, which is the value trackedId returns for a Dog.
struct Dog : Tagged, Animal, Tracked {
    std::string Sound() const override { return "woof"; }
};

// One member for each kind of property: balance goes through a getter and setter, owner is only
// readable, pin is only writable and limit is bound directly as a data member.
struct Account {
    std::string owner;
    int balance = 0;
    int pin = 0;
    int limit = 100;
    Account() = default;
    explicit Account(int b) : balance(b) {}
    Account(std::string o, int b) : owner(std::move(o)), balance(b) {}
    int Deposit(int n) { return balance += n; }
    std::string Name() const { return owner; }
    int GetBalance() const { return balance; }
    void SetBalance(int b) { balance = b; }
};

// The optional lets nil clear the callback. The table has no such empty state for scripts to
// assign, although it reads as nil until one has been set.
struct Hooks {
    std::optional<Lua::Function> cb;
    Lua::Table data;
};

// GoogleTest builds a new fixture for each test, so changes to a or to the class tables do not
// carry over to the next one.
class BindTypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bindtest::OpenAll(s);
        Lua::Table g = s.Globals();
        // The three constructors differ in argument count, so Account.new() selects the first,
        // Account.new(12) the second and Account.new('bob', 3) the third.
        Lua::Usertype<Account>(s, "Account")
            .Set("new",
                 Lua::Overload{[] { return Account(); }, [](int b) { return Account(b); },
                               [](std::string o, int b) { return Account(std::move(o), b); }})
            .Set("Deposit", &Account::Deposit)
            .Set("Name", &Account::Name)
            .Set("balance", Lua::Property(&Account::GetBalance, &Account::SetBalance))
            .Set("owner", Lua::Readonly([](const Account &a) { return a.owner; }))
            .Set("pin", Lua::Writeonly([](Account &a, int p) { a.pin = p; }))
            .Set("limit", Lua::Property(&Account::limit))
            .Set("__tostring", [](const Account &a) { return "Account(" + a.owner + ")"; })
            .RegisterIn(g);

        // Returning a unique_ptr makes the script value the sole owner, which is what allows
        // TakeOut to work on it later.
        Lua::Usertype<Tracked>(s, "Tracked")
            .Set("new", [](int id) { return std::make_unique<Tracked>(id); })
            .Set("Id", &Tracked::Id)
            .RegisterIn(g);
        // Bases lists what a Dog may be passed as. Functions that take a Tagged, Animal or Tracked
        // accept it because of this list.
        Lua::Usertype<Dog>(s, "Dog")
            .Bases<Tagged, Animal, Tracked>()
            .Set("new", [] { return std::make_unique<Dog>(); })
            .RegisterIn(g);
        // Animal is registered after Dog, which already names it as a base, so the order of the
        // two does not matter here.
        Lua::Usertype<Animal>(s, "Animal").RegisterIn(g);
        g.Set("sound",
              Lua::Bind([](const Animal &a) { return a.Sound() + std::to_string(a.legs); }));
        g.Set("tag", Lua::Bind([](Tagged &t) { return t.tag; }));
        g.Set("trackedId", Lua::Bind([](const Tracked &t) { return t.id; }));
        // A pointer parameter accepts nil or a missing argument as a null pointer. The reference
        // parameter of trackedId rejects nil with a type error.
        g.Set("maybe", Lua::Bind([](Tracked *t) { return t ? t->id : -1; }));
        // Stored by value, so the state holds its own Account, independent of this temporary.
        g.Set("a", Account("ann", 10));
    }
    Lua::State s;
};

// The cases share one state and run in order, so each sees the changes of earlier ones. The last
// case sets balance to 10 itself to get 20 regardless of what came before.
TEST_F(BindTypeTest, MethodsAndProperties) {
    bindtest::Expect(
        s, {
               {"return a:Deposit(5)", true, "15"},
               {"return a:Name()", true, "ann"},
               {"a.balance = 7 return a.balance", true, "7"},
               {"return a.owner", true, "ann"},
               {"a.owner = 'x'", false, "property 'owner' of Account is read-only"},
               {"return a.pin", false, "property 'pin' of Account is write-only"},
               {"a.pin = 1234 return 'set'", true, "set"},
               {"a.limit = 7 return a.limit", true, "7"},
               {"return a.nothing", true, "nil"},
               {"a.nothing = 1", false, "cannot assign to 'nothing' of Account"},
               {"a.Deposit = 1", false, "cannot assign to 'Deposit' of Account"},
               {"return tostring(a)", true, "Account(ann)"},
               {"return Account.new('bob', 1) ~= a", true, "true"},
               // Class tables take new members, seen by every object.
               {"a.balance = 10 Account.Twice = function(self) return self.balance * 2 end return "
                "a:Twice()",
                true, "20"},
           });
    // The reference points at the object inside the state and not at a copy, which is why the
    // values that the scripts assigned can be read here. It also gives access to pin, which
    // scripts cannot read.
    Account &host = s.Global<Account &>("a");
    EXPECT_EQ(host.pin, 1234);
    EXPECT_EQ(host.limit, 7);
}

// Two kinds of error are told apart. Too many arguments, or an overload set in which nothing fits,
// gives the general message; a single function with a wrong or missing argument names the stack
// index, the expected type and the signature.
TEST_F(BindTypeTest, OverloadsByCountAndTypeAndTheQuotedErrors) {
    const std::string noMatch = Lua::kNoMatchingCall;
    EXPECT_EQ(
        noMatch,
        "sol: no matching function call takes this number of arguments and the specified types");
    // With a colon call the object itself is index 1, so the 'x' in a:Deposit('x') is index 2.
    // With a dot, a.Deposit(5) puts the number in the object's place and the error names index 1.
    // Account.new(1, 2) has the right count for the third constructor, but a number is not
    // accepted as a string, so no overload fits.
    bindtest::Expect(
        s,
        {
            {"return Account.new().balance", true, "0"},
            {"return Account.new(12).balance", true, "12"},
            {"return Account.new('bob', 3):Name()", true, "bob"},
            {"return Account.new(true)", false, noMatch},
            {"return Account.new(1, 2, 3)", false, noMatch},
            {"return Account.new(1, 2)", false, noMatch},
            {"return Tracked.new(1, 2)", false, noMatch},  // one function: too many
            {"return a:Name(1)", false, noMatch},
            {"return a:Deposit('x')", false,
             "stack index 2, expected number, received string: (bad argument into 'number(Account, "
             "number)')"},
            {"return a.Deposit(5)", false,
             "stack index 1, expected Account, received number: (bad argument into "
             "'number(Account, "
             "number)')"},
            {"return a.Name()", false,
             "stack index 1, expected Account, received no value: (bad argument into "
             "'string(Account)')"},
            {"a.balance = 'x'", false,
             "stack index 2, expected number, received string: (bad argument into 'void(Account, "
             "number)')"},
            {"return sound(a)", false,
             "stack index 1, expected Animal, received userdata: (bad argument into "
             "'string(Animal)')"},
            {"return trackedId(nil)", false,
             "stack index 1, expected Tracked, received nil: (bad argument into "
             "'number(Tracked)')"},
        });
    // The error carries the calling script's position, as luaL_error does.
    EXPECT_THAT(Try(s, "\n\nreturn Account.new(true)").raw, HasSubstr("]:4: sol: no matching"));
}

// Each function receives the matching base part of the Dog: woof4 is its sound followed by the
// four legs of Animal.
TEST_F(BindTypeTest, BaseClassesAcceptDerivedObjects) {
    bindtest::Expect(s, {
                            {"return sound(Dog.new())", true, "woof4"},
                            {"return tag(Dog.new())", true, "tag"},
                            {"return trackedId(Dog.new())", true, "0"},
                            {"return maybe(Tracked.new(9))", true, "9"},
                            {"return maybe(nil)", true, "-1"},
                            {"return maybe()", true, "-1"},
                        });
    s.Run("d = Dog.new()");
    Animal &animal = s.Global<Animal &>("d");
    EXPECT_EQ(animal.Sound(), "woof");
    // Animal is not the first base of Dog, so the address has to be adjusted exactly as
    // static_cast does. Using the Dog address unchanged would make the virtual call above go
    // through the wrong subobject.
    EXPECT_EQ(&animal, static_cast<Animal *>(&s.Global<Dog &>("d")));
}

TEST_F(BindTypeTest, OwnershipModes) {
    // Baseline for the counts in this test; each stage below returns to it, apart from the object
    // kept by the host at the end.
    int before = Tracked::live;
    // Unique: owned by the script value, destroyed by the collector.
    s.Run("u = Tracked.new(1) v = Tracked.new(2)");
    EXPECT_EQ(Tracked::live, before + 2);
    s.Run("u = nil collectgarbage()");
    // Only the object with id 1 is gone, as v still holds the other.
    EXPECT_EQ(Tracked::live, before + 1);

    // Take-out: the host owns it, the script value is left empty.
    std::unique_ptr<Tracked> taken = Lua::TakeOut<Tracked>(s.Global<Lua::Ref>("v"));
    EXPECT_EQ(taken->id, 2);
    // The variable v is still a userdata but holds no object any more, so the method call is
    // refused with a type error before it can reach a Tracked.
    bindtest::Outcome o = Try(s, "return v:Id()");
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.text, HasSubstr("expected Tracked, received userdata"));
    s.Run("v = nil collectgarbage()");
    EXPECT_EQ(Tracked::live, before + 1);  // the collector left the taken object alone
    // Now the host is the owner, so the count drops at once, without a collection.
    taken.reset();
    EXPECT_EQ(Tracked::live, before);

    // Taken out through a base class.
    s.Run("d = Dog.new()");
    std::unique_ptr<Tracked> dog = Lua::TakeOut<Tracked>(s.Global<Lua::Ref>("d"));
    // The pointer refers to the Tracked part, yet the whole object is still a Dog. Deleting it
    // through this pointer relies on the virtual destructor.
    EXPECT_NE(dynamic_cast<Dog *>(dog.get()), nullptr);
    dog.reset();
    EXPECT_EQ(Tracked::live, before);

    // Only a uniquely held object can be taken.
    Lua::Table g = s.Globals();
    // The temporary dies at the end of this statement, and the state keeps its own copy.
    g.Set("copy", Tracked(3));
    g.Set("borrowed", static_cast<Tracked *>(nullptr));
    EXPECT_THROW(Lua::TakeOut<Tracked>(g.Get<Lua::Ref>("copy")), Lua::Error);
    // The global a is an Account, so this fails on the type, while copy has the right type but is
    // held by value.
    EXPECT_THROW(Lua::TakeOut<Tracked>(g.Get<Lua::Ref>("a")), Lua::Error);
    s.Run("copy = nil collectgarbage()");
    EXPECT_EQ(Tracked::live, before);

    // Borrowed: the host keeps it; collecting the value does not delete it.
    Tracked kept(4);
    // Passing a raw pointer stores only the address, so kept has to outlive every use of b by a
    // script.
    g.Set("b", &kept);
    EXPECT_EQ(Try(s, "return trackedId(b)").text, "4");
    s.Run("b = nil collectgarbage()");
    EXPECT_EQ(kept.id, 4);

    // Shared: every value holds a share; the host may hold one too.
    auto shared = std::make_shared<Tracked>(5);
    g.Set("s1", shared);
    g.Set("s2", shared);
    // The three shares are the host's own pointer, s1 and s2.
    EXPECT_EQ(shared.use_count(), 3);
    std::shared_ptr<Tracked> back = g.Get<std::shared_ptr<Tracked>>("s1");
    EXPECT_EQ(back, shared);
    back.reset();
    // A weak pointer observes the object without adding a share, so it shows whether the script
    // values alone keep it alive.
    std::weak_ptr<Tracked> watch = shared;
    shared.reset();
    EXPECT_FALSE(watch.expired());
    s.Run("s1 = nil s2 = nil collectgarbage()");
    EXPECT_TRUE(watch.expired());
    // The one extra object is kept, which is still in scope on the host side.
    EXPECT_EQ(Tracked::live, before + 1);  // kept
}

TEST_F(BindTypeTest, ClosingTheStateDestroysWhatScriptsStillHold) {
    int before = Tracked::live;
    {
        // A second state in its own block, so that leaving the block closes it while the fixture's
        // state stays open. Registrations belong to one state, so Tracked has to be registered
        // again.
        Lua::State t;
        bindtest::OpenAll(t);
        Lua::Usertype<Tracked>(t, "Tracked")
            .Set("new", [](int id) { return std::make_unique<Tracked>(id); })
            .RegisterIn(t.Globals());
        t.Run("keep = {Tracked.new(1), Tracked.new(2)}");
        t.Globals().Set("value", Tracked(3));
        // Two objects are owned by the keep table and one is the copy in value. The temporary
        // passed to Set is already destroyed.
        EXPECT_EQ(Tracked::live, before + 3);
    }
    // No script released anything and no collection was requested, so closing the state alone must
    // have destroyed all three.
    EXPECT_EQ(Tracked::live, before);
}

TEST_F(BindTypeTest, FunctionAndTableMembers) {
    // The callback is declared as an optional Function and the data as a plain Table. This decides
    // what nil does: h.cb = nil clears the callback, while h.data = nil is an error.
    Lua::Usertype<Hooks>(s, "Hooks")
        .Set("new", [] { return std::make_unique<Hooks>(); })
        .Set("cb",
             Lua::Property([](Hooks &h) { return h.cb; },
                           [](Hooks &h, std::optional<Lua::Function> f) { h.cb = std::move(f); }))
        .Set("data", Lua::Property([](Hooks &h) { return h.data; },
                                   [](Hooks &h, Lua::Table t) { h.data = t; }))
        .RegisterIn(s.Globals());
    s.Run("h = Hooks.new()");
    // The cases build on the same h. In h.data.n = 3 the getter returns a handle to the stored
    // table, not a copy of its contents, so the next read of h.data finds the 3. A table is
    // accepted as a callback only if it has __call, which is why h.cb = {} fails.
    bindtest::Expect(
        s,
        {
            {"return h.cb", true, "nil"},
            {"return h.data", true, "nil"},
            {"h.cb = function(x) return x + 1 end return h.cb(1)", true, "2"},
            {"h.cb = setmetatable({}, {__call = function(_, x) return x * 10 end}) return h.cb(2)",
             true, "20"},
            {"h.cb = 5", false,
             "stack index 2, expected function, received number: (bad argument into 'void(Hooks, "
             "function)')"},
            {"h.cb = {}", false,
             "stack index 2, expected function, received table: (bad argument into 'void(Hooks, "
             "function)')"},
            {"h.data = {} h.data.n = 3 return h.data.n", true, "3"},
            {"h.data = 1", false,
             "value is not a table or a userdata that can behave like one: (bad argument into "
             "'void(Hooks, table)')"},
            {"h.data = nil", false,
             "value is not a table or a userdata that can behave like one: (bad argument into "
             "'void(Hooks, table)')"},
            {"h.cb = nil return h.cb", true, "nil"},
        });
    Hooks &h = s.Global<Hooks &>("h");
    // The last case assigned nil, which must arrive in C++ as an empty optional.
    EXPECT_FALSE(h.cb);
    s.Run("h.cb = function(a, b) return a .. b end");
    // The reference h was taken before the script assigned the function, so seeing it here proves
    // that both sides use one object.
    ASSERT_TRUE(h.cb);
    EXPECT_EQ(h.cb->Call("x", std::string("y")).Get<std::string>(), "xy");
}

// Lua consults __newindex only for keys that are absent from the table itself. Keeping the visible
// table empty is what lets Action.PASS = 7 be refused like a new name, and it is also why pairs
// finds nothing and rawget returns nil although Action.PASS reads as 2.
TEST_F(BindTypeTest, EnumerationsAreReadOnlyAndEmpty) {
    s.Globals().Set("Action", Lua::Enumeration(s, {{"FAIL", 1}, {"PASS", 2}, {"REPLACE", 3}}));
    bindtest::Expect(
        s, {
               {"return Action.PASS", true, "2"},
               {"return Action.OTHER", true, "nil"},
               {"Action.PASS = 7", false, "cannot assign to 'PASS': the enumeration is read-only"},
               {"Action.NEW = 1", false, "cannot assign to 'NEW': the enumeration is read-only"},
               {"return Action.PASS", true, "2"},
               {"local n = 0 for _ in pairs(Action) do n = n + 1 end return n", true, "0"},
               {"return rawget(Action, 'PASS')", true, "nil"},
           });
}

}  // namespace
