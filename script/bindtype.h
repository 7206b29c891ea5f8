// Lua binding layer, part two: bound functions, usertypes and read-only
// enumerations.
//
// An object reaches Lua in a userdata that holds it one of four ways: by
// value (a copy lives in the userdata), unique (the userdata owns it and the
// host may take it out), shared (the userdata holds one share) or borrowed
// (the host owns it).  __gc releases what the userdata holds.  A usertype's
// metatable knows its base classes, so an object is accepted wherever one of
// them is expected.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <new>
#include <typeinfo>

#include "script/bindcore.h"

namespace Lua {

namespace detail {

enum HoldKind { kValue, kUnique, kShared, kBorrowed };

// The head of every userdata block the layer makes.
struct Holder {
    void *object;               // as the metatable's type; null once released
    int kind;                   // HoldKind
    void (*release)(Holder *);  // frees what the userdata holds; null when nothing
};

template <class T>
struct ValueBox {
    Holder head;
    alignas(T) unsigned char value[sizeof(T)];
};

struct SharedBox {
    Holder head;
    alignas(std::shared_ptr<void>) unsigned char owner[sizeof(std::shared_ptr<void>)];
};

// Lua aligns userdata blocks like its largest scalar.
union LuaAlign {
    lua_Number n;
    double u;
    void *s;
    lua_Integer i;
    long l;
};

// One address per C++ type: the registry key of its metatable.
template <class T>
struct TypeTag {
    static char id;
};
template <class T>
char TypeTag<T>::id;

template <class T>
const void *KeyOf() {
    return &TypeTag<std::remove_cv_t<T>>::id;
}

// Converts an object pointer of a derived type to one of its bases.
struct Cast {
    void *(*fn)(void *);
};
template <class D, class B>
struct CastOf {
    static void *Up(void *p) { return static_cast<B *>(static_cast<D *>(p)); }
    static const Cast cast;
};
template <class D, class B>
const Cast CastOf<D, B>::cast = {&CastOf<D, B>::Up};

// Pushes the metatable of the type with this key, made bare (holder __gc,
// member lookup) when the state has none yet.  Protected context only.
void PushMetatable(lua_State *L, const void *key, const char *name);
// The object at idx as the type with this key (a base class included); null
// when the value is something else or its object is gone.  Never raises.
void *ToObject(lua_State *L, int idx, const void *key, Holder **holder = nullptr);
std::string TypeName(lua_State *L, const void *key);
// Runs a bound function; on any C++ exception leaves the error message on top
// and returns -1.  The message is pushed in a protected call, so this never
// raises.
int Guard(lua_State *L, int (*run)(lua_State *)) noexcept;
// Registration steps of Usertype (protected context only).
void SetMetaName(lua_State *L, int mt, const char *name);
void PushClassTable(lua_State *L, int mt);
void AddCast(lua_State *L, int mt, const void *base, const Cast *cast);
void SetMember(lua_State *L, int mt, int cls, const char *name);  // pops the function
void SetProperty(lua_State *L, int mt, const char *name);         // pops getter and setter
int ContainerPairs(lua_State *L);

template <class T>
const char *FallbackName() {
    return typeid(T).name();
}

// Pushes a new userdata holding what init() places at the memory it gets; the
// metatable exists before the block, so nothing owned is left without __gc.
template <class T, class Box, class Init>
void PushBox(lua_State *L, Init &&init) {
    static_assert(alignof(Box) <= alignof(LuaAlign),
                  "object needs a stricter alignment than Lua gives");
    PushMetatable(L, KeyOf<T>(), FallbackName<T>());
    void *mem = lua_newuserdata(L, sizeof(Box));
    init(static_cast<Box *>(mem));
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_remove(L, -2);
}

template <class T, class V>
void PushValue(lua_State *L, V &&v) {
    PushBox<T, ValueBox<T>>(L, [&v](ValueBox<T> *b) {
        T *obj = new (b->value) T(std::forward<V>(v));
        b->head = {obj, kValue, [](Holder *h) { static_cast<T *>(h->object)->~T(); }};
    });
}

template <class T>
void PushUnique(lua_State *L, std::unique_ptr<T> &p) {
    if (!p) return lua_pushnil(L);
    PushBox<T, Holder>(L, [&p](Holder *h) {
        *h = {p.release(), kUnique, [](Holder *x) { delete static_cast<T *>(x->object); }};
    });
}

template <class T>
void PushShared(lua_State *L, const std::shared_ptr<T> &p) {
    if (!p) return lua_pushnil(L);
    PushBox<T, SharedBox>(L, [&p](SharedBox *b) {
        new (b->owner) std::shared_ptr<void>(p);
        b->head = {const_cast<std::remove_cv_t<T> *>(p.get()), kShared, [](Holder *h) {
                       using Owner = std::shared_ptr<void>;
                       reinterpret_cast<Owner *>(reinterpret_cast<SharedBox *>(h)->owner)->~Owner();
                   }};
    });
}

}  // namespace detail

// A class type without a value conversion of its own is a usertype.
template <class T, class Enable>
struct Stack {
    static_assert(std::is_class_v<T>, "no Lua conversion for this type");
    static constexpr bool kUsertype = true;
    static bool Check(lua_State *L, int i) {
        return detail::ToObject(L, i, detail::KeyOf<T>()) != nullptr;
    }
    static T &Get(lua_State *L, int i) {
        return *static_cast<T *>(detail::ToObject(L, i, detail::KeyOf<T>()));
    }
    template <class V>
    static void Push(lua_State *L, V &&v) {
        detail::PushValue<T>(L, std::forward<V>(v));
    }
    static std::string Name(lua_State *L) { return detail::TypeName(L, detail::KeyOf<T>()); }
};

// Borrowed: the host keeps the object alive.  nil is the null pointer.
template <class T>
struct Stack<T *, std::enable_if_t<std::is_class_v<T>>> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        return lua_isnoneornil(L, i) || Stack<std::remove_cv_t<T>>::Check(L, i);
    }
    static T *Get(lua_State *L, int i) {
        return static_cast<T *>(detail::ToObject(L, i, detail::KeyOf<T>()));
    }
    static void Push(lua_State *L, T *p) {
        if (!p) return lua_pushnil(L);
        using U = std::remove_cv_t<T>;
        detail::PushBox<U, detail::Holder>(L, [p](detail::Holder *h) {
            *h = {const_cast<U *>(p), detail::kBorrowed, nullptr};
        });
    }
    static std::string Name(lua_State *L) { return Stack<std::remove_cv_t<T>>::Name(L); }
};

// Unique: the userdata owns the object (see TakeOut).
template <class T>
struct Stack<std::unique_ptr<T>> {
    static constexpr bool kUsertype = false;
    static void Push(lua_State *L, std::unique_ptr<T> &&p) { detail::PushUnique(L, p); }
    static std::string Name(lua_State *L) { return Stack<T>::Name(L); }
};

// Shared: every userdata made for the object holds a share.
template <class T>
struct Stack<std::shared_ptr<T>> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        detail::Holder *h = nullptr;
        return detail::ToObject(L, i, detail::KeyOf<T>(), &h) && h->kind == detail::kShared;
    }
    static std::shared_ptr<T> Get(lua_State *L, int i) {
        detail::Holder *h = nullptr;
        T *obj = static_cast<T *>(detail::ToObject(L, i, detail::KeyOf<T>(), &h));
        auto *owner = reinterpret_cast<std::shared_ptr<void> *>(
            reinterpret_cast<detail::SharedBox *>(h)->owner);
        return std::shared_ptr<T>(*owner, obj);
    }
    static void Push(lua_State *L, const std::shared_ptr<T> &p) { detail::PushShared(L, p); }
    static std::string Name(lua_State *L) { return Stack<std::remove_cv_t<T>>::Name(L); }
};

// Takes a uniquely held object out of its userdata, which is left empty; the
// caller owns the object from then on.
template <class T>
std::unique_ptr<T> TakeOut(lua_State *L, int idx) {
    static_assert(!std::is_polymorphic_v<T> || std::has_virtual_destructor_v<T>,
                  "a taken object is deleted through this type");
    detail::Holder *h = nullptr;
    T *obj = static_cast<T *>(detail::ToObject(L, idx, detail::KeyOf<T>(), &h));
    if (!obj || h->kind != detail::kUnique)
        throw Error(detail::TypeMismatch(L, idx, idx, Stack<T>::Name(L) + " owned by the script"));
    h->object = nullptr;
    h->release = nullptr;
    return std::unique_ptr<T>(obj);
}

template <class T>
std::unique_ptr<T> TakeOut(const Ref &r) {
    lua_State *L = r.L();
    if (!L)
        throw Error("stack index -1, expected " + Stack<T>::Name(nullptr) + ", received no value");
    EnsureStack(L, 4);
    detail::StackReset reset{L, lua_gettop(L)};
    r.Push(L);
    return TakeOut<T>(L, -1);
}

// ---- bound functions -------------------------------------------------------

namespace detail {

template <class... P>
struct Params {};

// The parameter list a callable is invoked with; a method's object comes first.
template <class M>
struct OperatorTraits;
template <class C, class R, class... A>
struct OperatorTraits<R (C::*)(A...)> {
    using Ret = R;
    using Args = Params<A...>;
};
template <class C, class R, class... A>
struct OperatorTraits<R (C::*)(A...) const> : OperatorTraits<R (C::*)(A...)> {};

template <class F>
struct FnTraits : OperatorTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = Params<A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> {
    using Ret = R;
    using Args = Params<C &, A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
    using Ret = R;
    using Args = Params<const C &, A...>;
};

// One parameter: how many stack slots it takes and how it is converted.
template <class P, class = void>
struct Arg {
    using D = Plain<P>;
    using Stored = D;
    static constexpr int kSlots = 1;
    static constexpr bool kShown = true;
    static bool Check(lua_State *L, int i, int) { return Stack<D>::Check(L, i); }
    static Stored Get(lua_State *L, int i, int) { return Stack<D>::Get(L, i); }
    static P Pass(Stored &s) { return static_cast<P>(s); }
    static std::string Name(lua_State *L) { return Stack<D>::Name(L); }
    static std::string Mismatch(lua_State *L, int i) { return MismatchOf<D>(L, i, i); }
};

// A usertype by reference (or by value: a copy of the object).
template <class P>
struct Arg<P, std::enable_if_t<Stack<Plain<P>>::kUsertype>> {
    using D = Plain<P>;
    using Stored = D *;
    static constexpr int kSlots = 1;
    static constexpr bool kShown = true;
    static bool Check(lua_State *L, int i, int) { return Stack<D>::Check(L, i); }
    static Stored Get(lua_State *L, int i, int) { return &Stack<D>::Get(L, i); }
    static P Pass(Stored &s) { return static_cast<P>(*s); }
    static std::string Name(lua_State *L) { return Stack<D>::Name(L); }
    static std::string Mismatch(lua_State *L, int i) { return MismatchOf<D>(L, i, i); }
};

template <>
struct Arg<lua_State *> {
    using Stored = lua_State *;
    static constexpr int kSlots = 0;
    static constexpr bool kShown = false;
    static bool Check(lua_State *, int, int) { return true; }
    static Stored Get(lua_State *L, int, int) { return L; }
    static lua_State *Pass(Stored &s) { return s; }
    static std::string Name(lua_State *) { return ""; }
    static std::string Mismatch(lua_State *, int) { return ""; }
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_same_v<Plain<P>, Variadic>>> {
    using Stored = Variadic;
    static constexpr int kSlots = 0;
    static constexpr bool kShown = true;
    static bool Check(lua_State *, int, int) { return true; }
    static Stored Get(lua_State *L, int i, int n) { return Variadic(L, i, n >= i ? n - i + 1 : 0); }
    static const Variadic &Pass(Stored &s) { return s; }
    static std::string Name(lua_State *) { return "..."; }
    static std::string Mismatch(lua_State *, int) { return ""; }
};

std::string BadArgument(const std::string &mismatch, const std::string &signature);

template <class R, class Ps>
struct Sig;
template <class R, class... P>
struct Sig<R, Params<P...>> {
    static constexpr int kSlots = (0 + ... + Arg<P>::kSlots);
    static constexpr bool kVariadic = (false || ... || std::is_same_v<Plain<P>, Variadic>);
    static constexpr size_t N = sizeof...(P);

    // The stack index of every parameter.
    static constexpr std::array<int, N> Index() {
        std::array<int, N> at{};
        [[maybe_unused]] int next = 1, k = 0;
        ((at[k++] = next, next += Arg<P>::kSlots), ...);
        return at;
    }

    template <size_t... I>
    static int FirstMismatch([[maybe_unused]] lua_State *L, [[maybe_unused]] int n,
                             std::index_sequence<I...>) {
        [[maybe_unused]] constexpr std::array<int, N> at = Index();
        int bad = 0;
        (void)((Arg<P>::Check(L, at[I], n) ? true : (bad = static_cast<int>(I) + 1, false)) && ...);
        return bad;
    }
    static bool CountFits(int n) { return kVariadic || n <= kSlots; }
    static bool Matches(lua_State *L, int n) {
        return CountFits(n) && FirstMismatch(L, n, std::index_sequence_for<P...>{}) == 0;
    }

    // "R(A, B": the error text closes the parenthesis.
    static std::string Signature(lua_State *L) {
        std::string s = "void";
        if constexpr (!std::is_void_v<R>) s = Stack<Plain<R>>::Name(L);
        s += "(";
        bool first = true;
        [[maybe_unused]] auto add = [&](bool shown, const std::string &name) {
            if (!shown) return;
            s += (first ? "" : ", ") + name;
            first = false;
        };
        (add(Arg<P>::kShown, Arg<P>::Name(L)), ...);
        return s;
    }

    template <size_t... I>
    static std::string MismatchAt([[maybe_unused]] lua_State *L, [[maybe_unused]] int which,
                                  std::index_sequence<I...>) {
        [[maybe_unused]] constexpr std::array<int, N> at = Index();
        std::string m;
        ((static_cast<int>(I) + 1 == which ? (void)(m = Arg<P>::Mismatch(L, at[I])) : (void)0),
         ...);
        return m;
    }
    // Throws the layer's error when the arguments do not fit.
    static void Require(lua_State *L, int n) {
        if (!CountFits(n)) throw Error(kNoMatchingCall);
        int bad = FirstMismatch(L, n, std::index_sequence_for<P...>{});
        if (bad)
            throw Error(
                BadArgument(MismatchAt(L, bad, std::index_sequence_for<P...>{}), Signature(L)));
    }

    template <class F, size_t... I>
    static int Invoke(lua_State *L, F &f, [[maybe_unused]] int n, std::index_sequence<I...>) {
        [[maybe_unused]] constexpr std::array<int, N> at = Index();
        [[maybe_unused]] std::tuple<typename Arg<P>::Stored...> args{Arg<P>::Get(L, at[I], n)...};
        if constexpr (std::is_void_v<R>) {
            std::invoke(f, Arg<P>::Pass(std::get<I>(args))...);
            return 0;
        } else {
            decltype(auto) r = std::invoke(f, Arg<P>::Pass(std::get<I>(args))...);
            int top = lua_gettop(L);
            Protect(L, 0, LUA_MULTRET,
                    [&r](lua_State *S) { Lua::Push(S, std::forward<decltype(r)>(r)); });
            return lua_gettop(L) - top;
        }
    }
    template <class F>
    static int Invoke(lua_State *L, F &f, int n) {
        return Invoke(L, f, n, std::index_sequence_for<P...>{});
    }
};

template <class F>
using SigOf = Sig<typename FnTraits<F>::Ret, typename FnTraits<F>::Args>;

}  // namespace detail

// Several callables under one name: the first whose parameters fit the
// arguments (count and types) runs; none fitting is kNoMatchingCall.
template <class... F>
struct Overload {
    explicit Overload(F... f) : fns(std::move(f)...) {}
    std::tuple<F...> fns;
};
template <class... F>
Overload(F...) -> Overload<F...>;

namespace detail {

template <class S>
struct Caller {
    static int Call(lua_State *L, S &f) {
        int n = lua_gettop(L);
        SigOf<S>::Require(L, n);
        return SigOf<S>::Invoke(L, f, n);
    }
};

template <class... F>
struct Caller<Overload<F...>> {
    template <size_t I>
    static int Try(lua_State *L, Overload<F...> &o, int n) {
        if constexpr (I == sizeof...(F)) {
            throw Error(kNoMatchingCall);
        } else {
            using G = std::tuple_element_t<I, std::tuple<F...>>;
            if (SigOf<G>::Matches(L, n)) return SigOf<G>::Invoke(L, std::get<I>(o.fns), n);
            return Try<I + 1>(L, o, n);
        }
    }
    static int Call(lua_State *L, Overload<F...> &o) { return Try<0>(L, o, lua_gettop(L)); }
};

template <class S>
int Invoke(lua_State *L) {
    auto *h = static_cast<Holder *>(lua_touserdata(L, lua_upvalueindex(1)));
    return Caller<S>::Call(L, *static_cast<S *>(h->object));
}

// What Lua calls: no C++ object lives in this frame, so the lua_error at the
// end skips no destructor.
template <class S>
int Entry(lua_State *L) {
    int n = Guard(L, &Invoke<S>);
    if (n < 0) return lua_error(L);
    return n;
}

// Pushes a Lua function that runs f (protected context only).
template <class F>
void PushFunction(lua_State *L, F &&f) {
    using S = Plain<F>;
    PushValue<S>(L, std::forward<F>(f));
    lua_pushcclosure(L, &Entry<S>, 1);
}

}  // namespace detail

// A callable to store as a Lua function (Table::Set("f", Bind(lambda))).
template <class F>
struct Bound {
    F fn;
};
template <class F>
Bound<F> Bind(F f) {
    return {std::move(f)};
}

template <class F>
struct Stack<Bound<F>> {
    static constexpr bool kUsertype = false;
    template <class V>
    static void Push(lua_State *L, V &&b) {
        detail::PushFunction(L, std::forward<V>(b).fn);
    }
    static std::string Name(lua_State *) { return "function"; }
};

template <class... F>
struct Stack<Overload<F...>> {
    static constexpr bool kUsertype = false;
    template <class V>
    static void Push(lua_State *L, V &&o) {
        detail::PushFunction(L, std::forward<V>(o));
    }
    static std::string Name(lua_State *) { return "function"; }
};

template <class F>
struct Stack<F, std::enable_if_t<std::is_function_v<std::remove_pointer_t<F>>>> {
    static constexpr bool kUsertype = false;
    static void Push(lua_State *L, F f) { detail::PushFunction(L, f); }
    static std::string Name(lua_State *) { return "function"; }
};

// ---- properties ------------------------------------------------------------

// Read by field syntax through get(object), written through set(object, v);
// a missing side refuses with a Lua error.
template <class G, class S>
struct PropertyDef {
    G get;
    S set;
};
template <class G, class S>
PropertyDef<G, S> Property(G get, S set) {
    return {get, set};
}
template <class M, class C, class = std::enable_if_t<std::is_member_object_pointer_v<M C::*>>>
auto Property(M C::*field) {
    return Property([field](C &self) -> M { return self.*field; },
                    [field](C &self, M v) { self.*field = std::move(v); });
}
template <class G>
PropertyDef<G, std::nullptr_t> Readonly(G get) {
    return {get, nullptr};
}
template <class S>
PropertyDef<std::nullptr_t, S> Writeonly(S set) {
    return {nullptr, set};
}

namespace detail {
template <class T>
struct IsProperty : std::false_type {};
template <class G, class S>
struct IsProperty<PropertyDef<G, S>> : std::true_type {};

template <class F>
void PushAccessor(lua_State *L, F &&f) {
    if constexpr (std::is_same_v<Plain<F>, std::nullptr_t>) {
        lua_pushboolean(L, 0);  // the side that refuses
    } else {
        PushFunction(L, std::forward<F>(f));
    }
}

// A C function registered as it is (it must hold no C++ object).
struct Raw {
    lua_CFunction fn;
};
}  // namespace detail

// ---- usertypes -------------------------------------------------------------

// Builds the metatable and class table of T in one state.  The class table
// holds new, the methods and static functions (scripts may add more);
// indexing an object looks there first, then at the properties, then at a
// registered __index.  Assigning goes to the properties, then to a registered
// __newindex; anything else is refused.
template <class T>
class Usertype {
public:
    Usertype(lua_State *L, const std::string &name) : L_(L), name_(name) {
        EnsureStack(L, 6);
        detail::StackReset reset{L, lua_gettop(L)};
        const char *n = name_.c_str();
        Protect(L, 0, 2, [n](lua_State *S) {
            detail::PushMetatable(S, detail::KeyOf<T>(), n);
            detail::SetMetaName(S, -1, n);
            detail::PushClassTable(S, -1);
        });
        meta_ = Table(Ref(L, -2));
        class_ = Table(Ref(L, -1));
    }

    // Objects of T are accepted where a B is expected.
    template <class... B>
    Usertype &Bases() {
        Protect(L_, 0, 0, [this](lua_State *S) {
            meta_.Push(S);
            (detail::AddCast(S, -1, detail::KeyOf<B>(), &detail::CastOf<T, B>::cast), ...);
        });
        return *this;
    }

    // A method, static function, Overload, property or metamethod ("__x").
    template <class F>
    Usertype &Set(const char *name, F f) {
        Protect(L_, 0, 0, [this, name, &f](lua_State *S) {
            meta_.Push(S);
            class_.Push(S);
            int mt = lua_absindex(S, -2), cls = lua_absindex(S, -1);
            if constexpr (detail::IsProperty<F>::value) {
                detail::PushAccessor(S, std::move(f.get));
                detail::PushAccessor(S, std::move(f.set));
                detail::SetProperty(S, mt, name);
            } else {
                if constexpr (std::is_same_v<F, detail::Raw>) {
                    lua_pushcfunction(S, f.fn);
                } else {
                    detail::PushFunction(S, std::move(f));
                }
                detail::SetMember(S, mt, cls, name);
            }
        });
        return *this;
    }

    const Table &Class() const { return class_; }
    const std::string &Name() const { return name_; }
    // target[name] = the class table.
    void RegisterIn(const Table &target) const { target.Set(name_, class_); }

private:
    lua_State *L_;
    std::string name_;
    Table meta_, class_;
};

// A read-only enumeration: an empty table whose metatable reads from the
// values and refuses every write, so pairs over it yields nothing.
Table Enumeration(lua_State *L, std::initializer_list<std::pair<const char *, lua_Integer>> values);

}  // namespace Lua
