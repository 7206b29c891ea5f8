// Lua binding layer, part three: sequences and maps.
//
// A std::vector or std::map pushed by value becomes a container object that
// the script owns: indexing (from 1 for sequences), the length operator,
// pairs, and the methods at, get, set, size, empty, clear, insert, add, find,
// erase, pairs and next.  Indexing finds those methods before keys, so a map
// key named like one of them is read with get or through pairs.  Converting
// to a container accepts such an object or a table.  AsTable pushes a plain
// table instead.
#pragma once

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "script/bindtype.h"

namespace Lua {

// Holds the container by value, so the wrapper does not depend on its source staying alive. Its
// Stack specialisation has Push but neither Check nor Get, so it serves for results and stored
// values, not for parameters.
template <class C>
struct AsTable {
    C items;
};
template <class C>
AsTable(C) -> AsTable<C>;

namespace detail {

// Detects operator== at compile time, so that a sequence whose elements cannot be compared still
// gets a find method, one that yields nil.
template <class T, class = void>
struct HasEqual : std::false_type {};
template <class T>
struct HasEqual<T, std::void_t<decltype(std::declval<const T &>() == std::declval<const T &>())>>
    : std::true_type {};

// Exists for its type alone: KeyOf<ContainerFlag<C>> gives a registry key distinct from KeyOf<C>,
// under which the metatable is stored. A metatable can exist without its methods, so its presence
// would not prove that registration ran.
template <class C>
struct ContainerFlag {};

// The container object a method is called on (by reference, unlike a
// container argument, which is converted to a copy).
template <class C>
struct Self {
    // Not owned: it points at the object the userdata refers to, so methods change the script's
    // container in place.
    C *p;
    C &operator*() const { return *p; }
    C *operator->() const { return p; }
};

// Tells maps from sequences by the presence of mapped_type; AsTable uses it to choose between
// key/value pairs and numbered elements.
template <class C, class = void>
struct IsMapLike : std::false_type {};
template <class C>
struct IsMapLike<C, std::void_t<typename C::mapped_type>> : std::true_type {};

// The methods sequences and maps share.
template <class C>
void AddCommon(Usertype<C> &ut) {
    // The __len function takes a trailing Variadic because Lua hands the operand of a unary
    // metamethod over twice, and a signature with a single slot would refuse two arguments.
    ut.Set("size", [](Self<C> s) { return static_cast<lua_Integer>(s->size()); })
        .Set("empty", [](Self<C> s) { return s->empty(); })
        .Set("clear", [](Self<C> s) { s->clear(); })
        .Set("pairs", Raw{&ContainerPairs})
        .Set("__pairs", Raw{&ContainerPairs})
        .Set("__len", [](Self<C> s, Variadic) { return static_cast<lua_Integer>(s->size()); });
}

template <class C>
struct SequenceMethods {
    using T = typename C::value_type;
    // The 0-based position of a 1-based index argument.
    static std::optional<size_t> Position(const C &c, const Variadic &k) {
        // Testing the type first keeps Get from throwing, so a missing or non-number key counts as
        // no position.
        if (k.Size() == 0 || k.Type(0) != LUA_TNUMBER) return std::nullopt;
        // A number that is not whole, such as 2.5, reads as 0 and then fails the range test.
        lua_Integer i = k.Get<lua_Integer>(0);
        // The test for i < 1 comes first, so the cast never sees a negative number. With three
        // elements, 1 to 3 map to 0 to 2, and 4 gives no position.
        if (i < 1 || static_cast<size_t>(i) > c.size()) return std::nullopt;
        return static_cast<size_t>(i - 1);
    }
    // Also serves as __index, hence the Variadic key: an unsuitable key gives nil instead of an
    // argument error. The element is returned as a copy.
    static std::optional<T> At(Self<C> c, Variadic k) {
        auto p = Position(*c, k);
        if (!p) return std::nullopt;
        return (*c)[*p];
    }
    // With three elements, index 2 replaces, 4 appends, and 0 or 5 throws, so the sequence never
    // gets gaps. The value must convert to T, so nil does not remove an element as it does in a
    // map.
    static void Set(Self<C> s, lua_Integer i, T v) {
        C &c = *s;
        if (i >= 1 && static_cast<size_t>(i) <= c.size()) {
            c[i - 1] = std::move(v);
        } else if (static_cast<size_t>(i) == c.size() + 1) {
            c.push_back(std::move(v));
        } else {
            throw Error("index " + std::to_string(i) + " is out of range");
        }
    }
    static void Add(Usertype<C> &ut) {
        AddCommon(ut);
        ut.Set("at", &At)
            .Set("get", &At)
            .Set("set", &Set)
            .Set("insert",
                 [](Self<C> s, lua_Integer i, T v) {
                     C &c = *s;
                     // One past the end is allowed: with three elements, index 4 gives begin() +
                     // 3, which is end(), and so appends.
                     if (i < 1 || static_cast<size_t>(i) > c.size() + 1)
                         throw Error("index " + std::to_string(i) + " is out of range");
                     c.insert(c.begin() + (i - 1), std::move(v));
                 })
            .Set("add", [](Self<C> s, T v) { s->push_back(std::move(v)); })
            .Set("find",
                 [](Self<C> s, Variadic v) -> std::optional<lua_Integer> {
                     C &c = *s;
                     // The branch must be if constexpr: std::find would not compile for an element
                     // type without operator==.
                     if constexpr (HasEqual<T>::value) {
                         if (v.Size() == 0 || !v.Is<T>(0)) return std::nullopt;
                         auto it = std::find(c.begin(), c.end(), v.Get<T>(0));
                         // The iterator offset counts from 0, so a match on the first element
                         // returns 1.
                         if (it != c.end()) return static_cast<lua_Integer>(it - c.begin()) + 1;
                     }
                     return std::nullopt;
                 })
            .Set("erase",
                 [](Self<C> s, Variadic k) {
                     // An index outside the sequence is ignored. Later elements move down by one,
                     // so erasing 1 from 10, 20, 30 leaves 20 at index 1.
                     if (auto p = Position(*s, k)) s->erase(s->begin() + *p);
                 })
            .Set("next",
                 [](Self<C> s,
                    Variadic k) -> std::tuple<std::optional<lua_Integer>, std::optional<T>> {
                     C &c = *s;
                     // No iteration state is kept: the previous 1-based index is also the 0-based
                     // position of the following element. After index 2, i is 2, and the call
                     // returns 3 with c[2].
                     size_t i = 0;
                     if (k.Size() > 0 && k.Type(0) != LUA_TNIL) {
                         if (k.Type(0) != LUA_TNUMBER || k.Get<lua_Integer>(0) < 1) return {};
                         i = static_cast<size_t>(k.Get<lua_Integer>(0));
                     }
                     // Returns two empty optionals, pushed as two nils; the first of them ends a
                     // generic for loop.
                     if (i >= c.size()) return {};
                     return {static_cast<lua_Integer>(i + 1), c[i]};
                 })
            .Set("__index", &At)
            .Set("__newindex", &Set);
    }
};

template <class C>
struct MapMethods {
    using K = typename C::key_type;
    using V = typename C::mapped_type;
    // A key of another type gives nil, not an error, which __index needs because scripts may index
    // with any value. Unlike find on a sequence, this takes a key and returns the value.
    static std::optional<V> Find(Self<C> s, Variadic k) {
        C &c = *s;
        if (k.Size() == 0 || !k.Is<K>(0)) return std::nullopt;
        auto it = c.find(k.Get<K>(0));
        if (it == c.end()) return std::nullopt;
        return it->second;
    }
    // nil removes the key.
    static void Set(Self<C> s, K k, std::optional<V> v) {
        C &c = *s;
        if (v) {
            // Overwrites the value of a key already present; operator[] needs V to be default
            // constructible.
            c[std::move(k)] = std::move(*v);
        } else {
            c.erase(k);
        }
    }
    // emplace leaves an existing key's value as it was, so insert and add never overwrite, unlike
    // set.
    static void Insert(Self<C> s, K k, V v) { s->emplace(std::move(k), std::move(v)); }
    static void Add(Usertype<C> &ut) {
        AddCommon(ut);
        ut.Set("at", &Find)
            .Set("get", &Find)
            .Set("set", &Set)
            .Set("insert", &Insert)
            .Set("add", &Insert)
            .Set("find", &Find)
            .Set("erase",
                 [](Self<C> s, Variadic k) {
                     if (k.Size() > 0 && k.Is<K>(0)) s->erase(k.Get<K>(0));
                 })
            .Set("next",
                 [](Self<C> s, Variadic k) -> std::tuple<std::optional<K>, std::optional<V>> {
                     C &c = *s;
                     auto it = c.begin();
                     if (k.Size() > 0 && k.Type(0) != LUA_TNIL) {
                         if (!k.Is<K>(0)) return {};
                         // upper_bound looks for the first key greater than the previous one, so
                         // the walk continues even if that key was erased meanwhile. With keys 1,
                         // 3 and 7, both 3 and 4 lead to 7.
                         it = c.upper_bound(k.Get<K>(0));
                     }
                     if (it == c.end()) return {};
                     return {it->first, it->second};
                 })
            .Set("__index", &Find)
            .Set("__newindex", &Set);
    }
};

// Registers the container type once per state (protected context).
template <class C, class Methods>
void EnsureContainer(lua_State *L, const char *name) {
    // The flag is looked up on each push, so the methods are built on the first push of C in a
    // state and the later ones return here.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, KeyOf<ContainerFlag<C>>()) != LUA_TNIL)
        return lua_pop(L, 1);
    lua_pop(L, 1);
    {
        // The inner scope destroys the Usertype, with its string and references, before the raw
        // Lua calls below, which may raise and would skip its destructor.
        Usertype<C> ut(L, name);
        Methods::Add(ut);
    }
    // Set last, so a registration that failed part way is tried again on the next push.
    lua_pushboolean(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, KeyOf<ContainerFlag<C>>());
}

// Copies a map out of a table: keys of another type are skipped, a value of
// another type is the layer's type error.
template <class M>
M MapFromTable(lua_State *L, int idx) {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    M out;
    EnsureStack(L, 4);
    // A relative index would name another slot once the iteration key is pushed.
    idx = lua_absindex(L, idx);
    StackReset reset{L, lua_gettop(L)};
    lua_pushnil(L);
    // lua_next replaces the key on top with the next key and its value. Popping just the value
    // leaves the key for the following round; the StackReset clears both if Convert throws.
    while (lua_next(L, idx)) {
        if (Stack<K>::Check(L, -2)) out.emplace(Stack<K>::Get(L, -2), Convert<V>(L, -1, -1));
        lua_pop(L, 1);
    }
    return out;
}

}  // namespace detail

// Accepts a container object but no plain table, since a method must work on the original. Get
// relies on Check having passed, as the pointer is null otherwise.
template <class C>
struct Stack<detail::Self<C>> {
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        return detail::ToObject(L, i, detail::KeyOf<C>()) != nullptr;
    }
    static detail::Self<C> Get(lua_State *L, int i) {
        return {static_cast<C *>(detail::ToObject(L, i, detail::KeyOf<C>()))};
    }
    static std::string Name(lua_State *L) { return detail::TypeName(L, detail::KeyOf<C>()); }
};

template <class T, class A>
struct Stack<std::vector<T, A>> {
    using C = std::vector<T, A>;
    // Being false makes Lua::Push copy an lvalue container into the userdata, where a usertype
    // lvalue would be borrowed by address.
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        // Looks at the outer type alone; elements of a table are checked one by one in Get, which
        // can therefore throw after Check succeeded.
        return lua_type(L, i) == LUA_TTABLE || detail::ToObject(L, i, detail::KeyOf<C>());
    }
    static C Get(lua_State *L, int i) {
        if (void *p = detail::ToObject(L, i, detail::KeyOf<C>())) return *static_cast<C *>(p);
        C out;
        EnsureStack(L, 2);
        // The raw length and raw reads below bypass __len and __index, so no script code runs
        // during the conversion.
        lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, i));
        for (lua_Integer k = 1; k <= n; ++k) {
            // Restores the top after each element, which keeps the stack from growing and a
            // relative i pointing at the table.
            detail::StackReset reset{L, lua_gettop(L)};
            lua_rawgeti(L, i, k);
            out.push_back(Convert<T>(L, -1, -1));
        }
        return out;
    }
    template <class V>
    static void Push(lua_State *L, V &&v) {
        // Must come before PushValue, which by itself would create a bare metatable without the
        // container methods.
        detail::EnsureContainer<C, detail::SequenceMethods<C>>(L, "sequence");
        detail::PushValue<C>(L, std::forward<V>(v));
    }
    static std::string Name(lua_State *) { return "table"; }
};

template <class K, class V, class Cmp, class A>
struct Stack<std::map<K, V, Cmp, A>> {
    using C = std::map<K, V, Cmp, A>;
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        return lua_type(L, i) == LUA_TTABLE || detail::ToObject(L, i, detail::KeyOf<C>());
    }
    static C Get(lua_State *L, int i) {
        if (void *p = detail::ToObject(L, i, detail::KeyOf<C>())) return *static_cast<C *>(p);
        return detail::MapFromTable<C>(L, i);
    }
    template <class M>
    static void Push(lua_State *L, M &&v) {
        detail::EnsureContainer<C, detail::MapMethods<C>>(L, "map");
        detail::PushValue<C>(L, std::forward<M>(v));
    }
    static std::string Name(lua_State *) { return "table"; }
};

// Read only: from a table or from a map object of the same key and value types.
template <class K, class V, class H, class E, class A>
struct Stack<std::unordered_map<K, V, H, E, A>> {
    using C = std::unordered_map<K, V, H, E, A>;
    using Ordered = std::map<K, V>;
    static constexpr bool kUsertype = false;
    static bool Check(lua_State *L, int i) {
        return lua_type(L, i) == LUA_TTABLE || detail::ToObject(L, i, detail::KeyOf<Ordered>());
    }
    static C Get(lua_State *L, int i) {
        // Looks for std::map<K, V> with the default ordering; a map object with another comparator
        // has a different key and is not recognised.
        if (void *p = detail::ToObject(L, i, detail::KeyOf<Ordered>())) {
            auto *m = static_cast<Ordered *>(p);
            return C(m->begin(), m->end());
        }
        return detail::MapFromTable<C>(L, i);
    }
    static std::string Name(lua_State *) { return "table"; }
};

template <class C>
struct Stack<AsTable<C>> {
    static constexpr bool kUsertype = false;
    template <class V>
    static void Push(lua_State *L, V &&v) {
        EnsureStack(L, 3);
        lua_createtable(L, 0, 0);
        if constexpr (detail::IsMapLike<C>::value) {
            for (const auto &kv : v.items) {
                // Key, then value: lua_rawset expects that order, with the table at -3, and pops
                // both.
                Lua::Push(L, kv.first);
                Lua::Push(L, kv.second);
                lua_rawset(L, -3);
            }
        } else {
            lua_Integer i = 0;
            for (const auto &x : v.items) {
                Lua::Push(L, x);
                // The increment comes before the store, so the first element lands at 1. The table
                // is at -2 here because just the value lies above it.
                lua_rawseti(L, -2, ++i);
            }
        }
    }
    static std::string Name(lua_State *) { return "table"; }
};

}  // namespace Lua
