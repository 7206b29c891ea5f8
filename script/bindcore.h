// Lua binding layer, part one: the state, protected calls, registry
// references and the conversions of plain values.
//
// The Lua library is built as C, so lua_error longjmps and runs no C++
// destructor on the way.  Two rules keep that from ever mattering:
// - every C function this layer registers catches C++ exceptions and raises
//   the Lua error only after its C++ objects are gone (bindtype.h);
// - every step from C++ into Lua that can raise (allocation, metamethods,
//   script code) runs in a protected call and comes back as a Lua::Error.
// Plain reads of the stack (types, numbers, strings, userdata) never raise
// and are used directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <lua.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Lua {

// Every failure of the binding layer, and every Lua error that reaches C++.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The quoted texts scripts and callers rely on.
extern const char *const kNoMatchingCall;  // "sol: no matching function call ..."
extern const char *const kNotATable;       // "value is not a table or a userdata ..."

// Conversion of one C++ type from and to the Lua stack.  Check and Get only
// read the stack and never raise; Push may raise and is only called inside a
// protected call.  Specialise it to teach the layer a new value type; the
// primary template (bindtype.h) treats every other class as a usertype.
template <class T, class Enable = void>
struct Stack;

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

namespace detail {
void ProtectedCall(lua_State *L, int nargs, int nresults, void (*fn)(lua_State *, void *),
                   void *data);
std::string TypeMismatch(lua_State *L, int idx, int shown, const std::string &expected);
std::string ErrorText(lua_State *L, int idx);
lua_State *MainThread(lua_State *L);
// The interned metamethod name (LUA_TNIL when the state was not made here)
// pushed without allocating, so checks stay free of raising calls.
void PushInterned(lua_State *L, const char *name);
bool HasMetaField(lua_State *L, int idx, const char *name);
}  // namespace detail

// Grows the stack by n free slots or throws.
void EnsureStack(lua_State *L, int n);

// Runs fn(L) in a protected call: the nargs values on top move into it, and
// the topmost nresults values it leaves (all with LUA_MULTRET) come back in
// their place.  A Lua error becomes Lua::Error; a C++ exception from fn passes on.
// fn must hold no object with a destructor across a call that may raise.
template <class Fn>
void Protect(lua_State *L, int nargs, int nresults, Fn &&fn) {
    using F = std::remove_reference_t<Fn>;
    detail::ProtectedCall(
        L, nargs, nresults, [](lua_State *S, void *p) { (*static_cast<F *>(p))(S); },
        const_cast<void *>(static_cast<const void *>(&fn)));
}

// Pushes a C++ value (protected context only).
template <class T>
void Push(lua_State *L, T &&value);

// Converts the value at idx or throws the layer's type error, reporting the
// index as shown.
template <class T>
T Convert(lua_State *L, int idx, int shown);

// A registry reference to one Lua value: kept alive while referenced,
// released by the destructor.  Copies make their own reference.  A reference
// must be released before its state closes (releasing it while the state runs
// the finalizers of lua_close is fine).
class Ref {
public:
    Ref() = default;
    Ref(lua_State *L, int idx);  // refers to the value at idx
    Ref(const Ref &other);
    Ref(Ref &&other) noexcept;
    Ref &operator=(Ref other) noexcept;
    ~Ref();

    template <class T>
    static Ref Make(lua_State *L, T &&value);

    lua_State *L() const { return L_; }
    bool Valid() const { return L_ != nullptr; }  // refers to a value (nil too)
    int Type() const;                             // LUA_TNONE without a value
    bool IsNil() const { return Type() <= LUA_TNIL; }
    void Push(lua_State *L) const;  // nil without a value; never raises

    template <class T>
    bool Is() const;
    template <class T>
    T As() const;

protected:
    lua_State *L_ = nullptr;  // the main thread
    int ref_ = LUA_NOREF;
};

class CallResult;

// A table, or a userdata that can behave like one; indexing runs metamethods.
class Table : public Ref {
public:
    Table() = default;
    explicit Table(Ref r) : Ref(std::move(r)) {}
    static Table New(lua_State *L);

    template <class T, class K>
    T Get(const K &key) const;
    template <class K, class V>
    void Set(const K &key, V &&value) const;
};

// A callable value with the message handler its protected calls use.
class Function : public Ref {
public:
    Function() = default;
    explicit Function(Ref fn, Ref handler = Ref())
        : Ref(std::move(fn)), handler_(std::move(handler)) {}

    const Ref &Handler() const { return handler_; }
    void SetHandler(Ref h) { handler_ = std::move(h); }
    // A reference to the layer's traceback message handler.
    static Ref Traceback(lua_State *L);

    template <class... A>
    CallResult Call(A &&...args) const;

private:
    Ref handler_;
};

// What a protected call gave: every result, or the error value alone.
class CallResult {
public:
    CallResult() = default;
    bool Valid() const { return status_ == LUA_OK; }
    int Status() const { return status_; }
    size_t Size() const { return values_.size(); }
    const Ref &operator[](size_t i) const;  // no value past the end
    template <class T>
    T Get(size_t i = 0) const {
        return (*this)[i].As<T>();
    }

private:
    friend class Function;
    void Collect(lua_State *L, int base, int status);  // takes the values above base
    int status_ = LUA_ERRRUN;
    std::vector<Ref> values_;
};

// The message handler of protected calls: a string error gets Lua's
// traceback appended; any other error value passes unchanged.
int Traceback(lua_State *L);

// Owns one Lua state.  Its panic function throws Lua::Error, so an error
// raised outside every protected call reaches C++ as an exception.
class State {
public:
    enum class Lib { Base, Package, Coroutine, String, Os, Math, Table, Io, Debug, Utf8 };

    State();  // plain realloc/free allocator
    State(lua_Alloc alloc, void *ud);
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    lua_State *L() const { return L_; }
    operator lua_State *() const { return L_; }

    void OpenLibraries(std::initializer_list<Lib> libs);
    // Loads (text and binary chunks) and runs without arguments under the
    // traceback handler; a load or run failure throws with Lua's message.
    void Run(const std::string &code);
    void RunFile(const std::string &path);
    Table Globals() const;
    template <class T>
    T Global(const char *name) const {
        return Globals().Get<T>(name);
    }

    // A text chunk's name: its first 28 characters, and "..." when longer.
    static std::string ChunkName(const std::string &code);

private:
    void Init();
    lua_State *L_ = nullptr;
};

// The arguments from a position on: the last parameter of a bound function.
class Variadic {
public:
    Variadic(lua_State *L, int first, int count) : L_(L), first_(first), count_(count) {}
    int Size() const { return count_; }
    int Type(int i) const { return i < count_ ? lua_type(L_, first_ + i) : LUA_TNONE; }
    template <class T>
    bool Is(int i) const {
        return Stack<Plain<T>>::Check(L_, first_ + i);
    }
    template <class T>
    T Get(int i) const {
        return Convert<T>(L_, first_ + i, first_ + i);
    }
    Ref Value(int i) const { return Ref(L_, first_ + i); }
    int Index(int i) const { return first_ + i; }
    lua_State *L() const { return L_; }

private:
    lua_State *L_;
    int first_, count_;
};

// ---- plain values ---------------------------------------------------------

template <>
struct Stack<Variadic> {
    static constexpr bool kUsertype = false;  // a parameter kind of its own
};

namespace detail {
template <class T>
std::string Mismatch(lua_State *L, int idx, int shown) {
    return TypeMismatch(L, idx, shown, Stack<T>::Name(L));
}
}  // namespace detail

template <>
struct Stack<bool> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) { return lua_type(L, i) == LUA_TBOOLEAN; }
    static bool Get(lua_State *L, int i) { return lua_toboolean(L, i) != 0; }
    static void Push(lua_State *L, bool v) { lua_pushboolean(L, v); }
    static std::string Name(lua_State *) { return "boolean"; }
};

// Any number converts; one that is not a whole number gives 0.
template <class T>
struct Stack<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
    static T Get(lua_State *L, int i) { return static_cast<T>(lua_tointegerx(L, i, nullptr)); }
    static void Push(lua_State *L, T v) { lua_pushinteger(L, static_cast<lua_Integer>(v)); }
    static std::string Name(lua_State *) { return "number"; }
};

template <class T>
struct Stack<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
    static T Get(lua_State *L, int i) { return static_cast<T>(lua_tonumber(L, i)); }
    static void Push(lua_State *L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
    static std::string Name(lua_State *) { return "number"; }
};

// Strings are strict: a number is not taken for one.
template <>
struct Stack<std::string> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) { return lua_type(L, i) == LUA_TSTRING; }
    static std::string Get(lua_State *L, int i) {
        size_t n = 0;
        const char *s = lua_tolstring(L, i, &n);
        return std::string(s, n);
    }
    static void Push(lua_State *L, const std::string &v) { lua_pushlstring(L, v.data(), v.size()); }
    static std::string Name(lua_State *) { return "string"; }
};

// A null text is nil.
template <>
struct Stack<const char *> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) { return lua_type(L, i) == LUA_TSTRING; }
    static const char *Get(lua_State *L, int i) { return lua_tostring(L, i); }
    static void Push(lua_State *L, const char *v) {
        v ? (void)lua_pushstring(L, v) : lua_pushnil(L);
    }
    static std::string Name(lua_State *) { return "string"; }
};

template <size_t N>
struct Stack<char[N]> : Stack<const char *> {};

template <>
struct Stack<std::nullptr_t> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) { return lua_isnoneornil(L, i); }
    static std::nullptr_t Get(lua_State *, int) { return nullptr; }
    static void Push(lua_State *L, std::nullptr_t) { lua_pushnil(L); }
    static std::string Name(lua_State *) { return "nil"; }
};

// Any value, a missing argument as nil.
template <>
struct Stack<Ref> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *, int) { return true; }
    static Ref Get(lua_State *L, int i) { return Ref(L, i); }
    static void Push(lua_State *L, const Ref &v) { v.Push(L); }
    static std::string Name(lua_State *) { return "value"; }
};

template <>
struct Stack<Table> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        int t = lua_type(L, i);
        return t == LUA_TTABLE ||
               (t == LUA_TUSERDATA && (detail::HasMetaField(L, i, "__index") ||
                                       detail::HasMetaField(L, i, "__newindex")));
    }
    static Table Get(lua_State *L, int i) { return Table(Ref(L, i)); }
    static void Push(lua_State *L, const Table &v) { v.Push(L); }
    static std::string Name(lua_State *) { return "table"; }
    static std::string Mismatch(lua_State *, int, int) { return kNotATable; }
};

// A function, or a table or userdata whose metatable has __call.
template <>
struct Stack<Function> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        int t = lua_type(L, i);
        return t == LUA_TFUNCTION ||
               ((t == LUA_TTABLE || t == LUA_TUSERDATA) && detail::HasMetaField(L, i, "__call"));
    }
    static Function Get(lua_State *L, int i) { return Function(Ref(L, i)); }
    static void Push(lua_State *L, const Function &v) { v.Push(L); }
    static std::string Name(lua_State *) { return "function"; }
};

// nil (or a missing argument) is the empty optional.
template <class T>
struct Stack<std::optional<T>> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        return lua_isnoneornil(L, i) || Stack<T>::Check(L, i);
    }
    static std::optional<T> Get(lua_State *L, int i) {
        if (lua_isnoneornil(L, i)) return std::nullopt;
        return std::optional<T>(Stack<T>::Get(L, i));
    }
    template <class V>
    static void Push(lua_State *L, V &&v) {
        if (v) {
            Lua::Push(L, *std::forward<V>(v));
        } else {
            lua_pushnil(L);
        }
    }
    static std::string Name(lua_State *L) { return Stack<T>::Name(L); }
};

// Several results.
template <class... T>
struct Stack<std::tuple<T...>> {
    static constexpr bool kUsertype = false;
    template <class V>
    static void Push(lua_State *L, V &&v) {
        std::apply([L](auto &&...e) { (Lua::Push(L, std::forward<decltype(e)>(e)), ...); },
                   std::forward<V>(v));
    }
    static std::string Name(lua_State *) { return "values"; }
};

// ---- templates of the classes above ----------------------------------------

namespace detail {
template <class T, class = void>
struct HasMismatch : std::false_type {};
template <class T>
struct HasMismatch<T, std::void_t<decltype(T::Mismatch(nullptr, 0, 0))>> : std::true_type {};

template <class T>
std::string MismatchOf(lua_State *L, int idx, int shown) {
    if constexpr (HasMismatch<Stack<T>>::value) {
        return Stack<T>::Mismatch(L, idx, shown);
    } else {
        return Mismatch<T>(L, idx, shown);
    }
}

// Drops what a conversion left on the stack, also when it throws.
struct StackReset {
    lua_State *L;
    int top;
    ~StackReset() { lua_settop(L, top); }
};
}  // namespace detail

template <class T>
void Push(lua_State *L, T &&value) {
    using D = Plain<T>;
    if constexpr (std::is_lvalue_reference_v<T> && Stack<D>::kUsertype) {
        Stack<D *>::Push(L, &value);  // a returned reference is borrowed
    } else {
        Stack<D>::Push(L, std::forward<T>(value));
    }
}

template <class T>
T Convert(lua_State *L, int idx, int shown) {
    using D = Plain<T>;
    if (!Stack<D>::Check(L, idx)) throw Error(detail::MismatchOf<D>(L, idx, shown));
    return Stack<D>::Get(L, idx);
}

template <class T>
Ref Ref::Make(lua_State *L, T &&value) {
    EnsureStack(L, 4);
    detail::StackReset reset{L, lua_gettop(L)};
    Protect(L, 0, 1, [&value](lua_State *S) { Lua::Push(S, std::forward<T>(value)); });
    return Ref(L, -1);
}

template <class T>
bool Ref::Is() const {
    if (!L_) return false;
    EnsureStack(L_, 4);
    detail::StackReset reset{L_, lua_gettop(L_)};
    Push(L_);
    return Stack<Plain<T>>::Check(L_, -1);
}

template <class T>
T Ref::As() const {
    if (!L_)
        throw Error("stack index -1, expected " + Stack<Plain<T>>::Name(nullptr) +
                    ", received no value");
    EnsureStack(L_, 4);
    detail::StackReset reset{L_, lua_gettop(L_)};
    Push(L_);
    return Convert<T>(L_, -1, -1);
}

template <class T, class K>
T Table::Get(const K &key) const {
    EnsureStack(L_, 4);
    detail::StackReset reset{L_, lua_gettop(L_)};
    Protect(L_, 0, 1, [this, &key](lua_State *S) {
        Ref::Push(S);
        Lua::Push(S, key);
        lua_gettable(S, -2);
        lua_remove(S, -2);
    });
    return Convert<T>(L_, -1, -1);
}

template <class K, class V>
void Table::Set(const K &key, V &&value) const {
    EnsureStack(L_, 4);
    Protect(L_, 0, 0, [this, &key, &value](lua_State *S) {
        Ref::Push(S);
        Lua::Push(S, key);
        Lua::Push(S, std::forward<V>(value));
        lua_settable(S, -3);
    });
}

template <class... A>
CallResult Function::Call(A &&...args) const {
    lua_State *L = L_;
    if (!L) throw Error("call through an empty function reference");
    EnsureStack(L, static_cast<int>(sizeof...(A)) + 6);
    int base = lua_gettop(L);
    bool handler = !handler_.IsNil();
    Protect(L, 0, LUA_MULTRET, [&](lua_State *S) {
        if (handler) handler_.Push(S);
        Ref::Push(S);
        (Lua::Push(S, std::forward<A>(args)), ...);
    });
    int status = lua_pcall(L, static_cast<int>(sizeof...(A)), LUA_MULTRET, handler ? base + 1 : 0);
    CallResult r;
    r.Collect(L, handler ? base + 1 : base, status);
    lua_settop(L, base);
    return r;
}

}  // namespace Lua
