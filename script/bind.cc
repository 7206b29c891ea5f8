// The non-template parts of the Lua binding layer.  The C functions here that
// Lua calls directly (member lookup, __gc, enumeration writes, message
// handler) hold no C++ object, so raising from them skips no destructor.
#include "script/bind.h"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace Lua {

const char *const kNoMatchingCall =
    "sol: no matching function call takes this number of arguments and the specified types";
const char *const kNotATable = "value is not a table or a userdata that can behave like one";

namespace {

// Private keys (light userdata) of the registry and of usertype metatables.
char kMarkerKey, kClassKey, kGettersKey, kSettersKey, kIndexKey, kNewIndexKey, kCastsKey, kNameKey;

// The metamethod names that checks look up, kept in the registry so that a
// check pushes them without allocating.
struct Interned {
    const char *name;
    // Only the address of this byte matters, as the registry key; its value is not read.
    char key;
} interned[] = {{"__call", 0}, {"__index", 0}, {"__newindex", 0}};

// Carries a C++ callback into lua_pcall and its exception back out. It lives in ProtectedCall's
// frame, which outlasts the call.
struct ProtectContext {
    void (*fn)(lua_State *, void *);
    void *data;
    int nresults;
    std::exception_ptr error;
};

// Runs the callback with just its own arguments on the stack, the context having been removed from
// slot 1. A C++ exception is stored instead of crossing lua_pcall, and ProtectedCall rethrows it
// on the far side.
int ProtectThunk(lua_State *L) {
    auto *c = static_cast<ProtectContext *>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    try {
        c->fn(L, c->data);
    } catch (...) {
        c->error = std::current_exception();
        lua_settop(L, 0);
    }
    // The topmost values are the results.
    int n = lua_gettop(L);
    // With three values left and one wanted, this returns 1 and Lua takes the topmost. When fewer
    // are left than wanted, lua_pcall fills up with nils.
    return c->nresults == LUA_MULTRET || c->nresults > n ? n : c->nresults;
}

// Follows Lua's allocator contract: a size of zero frees and returns null, and a null block makes
// realloc allocate anew.
void *DefaultAlloc(void *, void *block, size_t, size_t size) {
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}

int Panic(lua_State *L) {
    // Lua aborts the process if a panic function returns, so an error outside a protected call
    // leaves as a C++ exception.
    throw Error(detail::ErrorText(L, -1));
}

// Returns the holder only when the metatable carries the private marker, so userdata made by other
// libraries is not misread as a Holder. The stack is left as it was found.
detail::Holder *OurHolder(lua_State *L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
    lua_rawgetp(L, -1, &kMarkerKey);
    bool ours = lua_toboolean(L, -1);
    lua_pop(L, 2);
    return ours ? static_cast<detail::Holder *>(lua_touserdata(L, idx)) : nullptr;
}

int Gc(lua_State *L) {
    detail::Holder *h = OurHolder(L, 1);
    if (h && h->release) {
        void (*release)(detail::Holder *) = h->release;
        // Cleared before the call, so a second __gc on the same object, even one made while
        // release is running, does not release it again.
        h->release = nullptr;
        release(h);
    }
    // Later lookups through ToObject then yield null instead of a pointer to a released object.
    if (h) h->object = nullptr;
    return 0;
}

const char *MetaName(lua_State *L, int mt) {
    lua_rawgetp(L, mt, &kNameKey);
    const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "userdata";
    lua_pop(L, 1);  // the metatable keeps the string alive
    return name;
}

// (object, key): the class table first, then the properties, then __index.
int Index(lua_State *L) {
    // Fixing the stack at two slots puts the metatable at index 3, which the lookups below rely
    // on.
    lua_settop(L, 2);
    if (!OurHolder(L, 1)) return 0;
    lua_getmetatable(L, 1);  // 3
    lua_rawgetp(L, 3, &kClassKey);
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, 2);
        if (lua_rawget(L, -2) != LUA_TNIL) return 1;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_rawgetp(L, 3, &kGettersKey);
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, 2);
        int t = lua_rawget(L, -2);
        // A getter function is called with the object and its result returned. A boolean in its
        // place marks a property that can be set but not read.
        if (t == LUA_TFUNCTION) {
            lua_pushvalue(L, 1);
            lua_call(L, 1, 1);
            return 1;
        }
        if (t == LUA_TBOOLEAN)
            return luaL_error(L, "property '%s' of %s is write-only", lua_tostring(L, 2),
                              MetaName(L, 3));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // The __index supplied for the type runs last, so it sees only keys that neither the class
    // table nor the properties know.
    if (lua_rawgetp(L, 3, &kIndexKey) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        lua_call(L, 2, 1);
        return 1;
    }
    return 0;
}

// (object, key, value): the properties first, then __newindex; else refused.
int NewIndex(lua_State *L) {
    lua_settop(L, 3);
    if (!OurHolder(L, 1)) return luaL_error(L, "not an object of a bound type");
    lua_getmetatable(L, 1);  // 4
    lua_rawgetp(L, 4, &kSettersKey);
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, 2);
        int t = lua_rawget(L, -2);
        // The setter gets the object and the new value but not the key. As with getters, a boolean
        // stands for the missing direction.
        if (t == LUA_TFUNCTION) {
            lua_pushvalue(L, 1);
            lua_pushvalue(L, 3);
            lua_call(L, 2, 0);
            return 0;
        }
        if (t == LUA_TBOOLEAN)
            return luaL_error(L, "property '%s' of %s is read-only", lua_tostring(L, 2),
                              MetaName(L, 4));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (lua_rawgetp(L, 4, &kNewIndexKey) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_call(L, 3, 0);
        return 0;
    }
    const char *name = MetaName(L, 4);
    // luaL_tolstring can describe a key of any type, where lua_tostring would return null for a
    // table or a boolean.
    return luaL_error(L, "cannot assign to '%s' of %s", luaL_tolstring(L, 2, nullptr), name);
}

// Installed as __newindex of an enumeration's proxy. The proxy itself stays empty, so assigning to
// an existing name ends up here as well.
int RefuseEnumWrite(lua_State *L) {
    return luaL_error(L, "cannot assign to '%s': the enumeration is read-only",
                      luaL_tolstring(L, 2, nullptr));
}

// Prefixes the message with the position of the nearest calling Lua code, as
// luaL_error does.  Level 0 is this function, 1 the bound function.
int WithPosition(lua_State *L) {
    const char *msg = static_cast<const char *>(lua_touserdata(L, 1));
    lua_Debug ar;
    // A C function reports currentline as -1 and is passed over, so up to three frames are tried
    // before the message goes out without a position.
    for (int level = 2; level <= 4 && lua_getstack(L, level, &ar); ++level) {
        lua_getinfo(L, "Sl", &ar);
        if (ar.currentline > 0) {
            lua_pushfstring(L, "%s:%d: %s", ar.short_src, ar.currentline, msg);
            return 1;
        }
    }
    lua_pushstring(L, msg);
    return 1;
}

void PushError(lua_State *L, const char *msg) noexcept {
    if (!lua_checkstack(L, 3)) return;  // the value on top is raised instead
    lua_pushcfunction(L, WithPosition);
    lua_pushlightuserdata(L, const_cast<char *>(msg));
    // Building the message allocates and may raise, so it runs under lua_pcall; this function is
    // noexcept and must not let an error through.
    lua_pcall(L, 1, 1, 0);  // on failure its own error value is raised
}

// Loads a chunk (protected) and runs it under the traceback handler.
void LoadAndRun(lua_State *L, const char *data, size_t size, const char *name, bool file) {
    EnsureStack(L, 4);
    int base = lua_gettop(L);
    int status = LUA_OK;
    // The loader leaves either the chunk or its error message on top, and the one result kept is
    // whichever it was. The status comes back through the capture because a failed load is not a
    // raised error.
    Protect(L, 0, 1, [&](lua_State *S) {
        status = file ? luaL_loadfilex(S, name, "bt") : luaL_loadbufferx(S, data, size, name, "bt");
    });
    if (status == LUA_OK) {
        lua_pushcfunction(L, Traceback);
        // Slides the handler beneath the chunk, to base + 1, the index that lua_pcall is given.
        lua_insert(L, -2);
        status = lua_pcall(L, 0, 0, base + 1);
    }
    if (status != LUA_OK) {
        // The text is copied before the stack is cut back, as Lua may collect the string once it
        // is off the stack.
        std::string msg = detail::ErrorText(L, -1);
        lua_settop(L, base);
        throw Error(msg);
    }
    lua_settop(L, base);
}

}  // namespace

// ---- protected calls, stack -------------------------------------------------

void EnsureStack(lua_State *L, int n) {
    if (!lua_checkstack(L, n)) throw Error("stack overflow");
}

namespace detail {

void ProtectedCall(lua_State *L, int nargs, int nresults, void (*fn)(lua_State *, void *),
                   void *data) {
    EnsureStack(L, 3);
    ProtectContext c{fn, data, nresults, nullptr};
    // The caller has already pushed nargs arguments; base is the level below them, to which the
    // stack returns on failure.
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, ProtectThunk);
    lua_pushlightuserdata(L, &c);
    // Moves the thunk and its context below the arguments: a, b, thunk, context becomes thunk,
    // context, a, b.
    lua_rotate(L, base + 1, 2);
    int status = lua_pcall(L, nargs + 1, nresults, 0);
    // Tested before the status, because a thunk that caught an exception still returns normally
    // and lua_pcall reports success.
    if (c.error) {
        lua_settop(L, base);
        std::rethrow_exception(c.error);
    }
    if (status != LUA_OK) {
        std::string msg = ErrorText(L, -1);
        lua_settop(L, base);
        throw Error(msg);
    }
}

// Copies by length, so zero bytes inside a message survive. Other types are only described, so a
// number raised as an error gives "(error object is a number value)".
std::string ErrorText(lua_State *L, int idx) {
    if (lua_type(L, idx) == LUA_TSTRING) {
        size_t n = 0;
        const char *s = lua_tolstring(L, idx, &n);
        return std::string(s, n);
    }
    return std::string("(error object is a ") + luaL_typename(L, idx) + " value)";
}

// The index shown to the user is passed apart from the real stack index, as the two may differ. A
// null L reads as "no value".
std::string TypeMismatch(lua_State *L, int idx, int shown, const std::string &expected) {
    return "stack index " + std::to_string(shown) + ", expected " + expected + ", received " +
           (L ? luaL_typename(L, idx) : "no value");
}

std::string BadArgument(const std::string &mismatch, const std::string &signature) {
    return mismatch + ": (bad argument into '" + signature + ")')";
}

lua_State *MainThread(lua_State *L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State *main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

// Pushes exactly one value: the stored string, or nil for a name outside the table or a state
// whose registry was not prepared by Init.
void PushInterned(lua_State *L, const char *name) {
    for (Interned &i : interned) {
        if (strcmp(i.name, name) == 0) {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &i.key);
            return;
        }
    }
    lua_pushnil(L);
}

bool HasMetaField(lua_State *L, int idx, const char *name) {
    if (!lua_getmetatable(L, idx)) return false;
    PushInterned(L, name);
    if (lua_isnil(L, -1)) {  // a state not made by State: look it up the plain way
        lua_pop(L, 1);
        lua_pushstring(L, name);
    }
    // A raw lookup, so a metatable that has a metatable of its own cannot answer for a missing
    // field or run code here.
    bool has = lua_rawget(L, -2) != LUA_TNIL;
    lua_pop(L, 2);
    return has;
}

// ---- usertypes ----------------------------------------------------------------

void PushMetatable(lua_State *L, const void *key, const char *name) {
    // A key has one metatable per state: the first call builds it and later calls push the stored
    // one, ignoring name.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 8);
    lua_pushboolean(L, 1);
    lua_rawsetp(L, -2, &kMarkerKey);
    SetMetaName(L, -1, name);
    lua_pushcfunction(L, Gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, Index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, NewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushvalue(L, -1);
    // Registered last, so an error raised while the table is being filled leaves no half-built
    // metatable under the key.
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

// The name is stored twice: under a private key for the messages here, and as __name, which the
// Lua auxiliary library uses in its own.
void SetMetaName(lua_State *L, int mt, const char *name) {
    mt = lua_absindex(L, mt);
    lua_pushstring(L, name);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, mt, &kNameKey);
    lua_setfield(L, mt, "__name");
}

namespace {
// Pushes mt[key], made an empty table when it is none.
void PushSubtable(lua_State *L, int mt, const void *key) {
    // Made absolute because the pushes below would shift a relative index.
    mt = lua_absindex(L, mt);
    if (lua_rawgetp(L, mt, key) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, mt, key);
}
}  // namespace

void PushClassTable(lua_State *L, int mt) {
    PushSubtable(L, mt, &kClassKey);
}

// Records how to reach base from this type. Only the pointer is stored, so the Cast must outlive
// the metatable. ToObject does not follow chains, so an indirect base needs its own entry too.
void AddCast(lua_State *L, int mt, const void *base, const Cast *cast) {
    PushSubtable(L, mt, &kCastsKey);
    lua_pushlightuserdata(L, const_cast<Cast *>(cast));
    lua_rawsetp(L, -2, base);
    lua_pop(L, 1);
}

// Takes the value on top of the stack and files it by name. The real __index and __newindex slots
// hold the dispatchers, so replacements go under private keys, where the dispatchers try them
// last. Other names starting with "__" go into the metatable, and the rest into the class table.
void SetMember(lua_State *L, int mt, int cls, const char *name) {
    if (strcmp(name, "__index") == 0) {
        lua_rawsetp(L, mt, &kIndexKey);
    } else if (strcmp(name, "__newindex") == 0) {
        lua_rawsetp(L, mt, &kNewIndexKey);
    } else if (strcmp(name, "__gc") == 0) {
        luaL_error(L, "__gc of a usertype releases its object and cannot be replaced");
    } else if (strncmp(name, "__", 2) == 0) {
        lua_setfield(L, mt, name);
    } else {
        lua_setfield(L, cls, name);
    }
}

// Expects the getter below the setter on the stack and pops both. mt must be an absolute index,
// since it is used again after the setter has been popped.
void SetProperty(lua_State *L, int mt, const char *name) {
    PushSubtable(L, mt, &kSettersKey);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
    PushSubtable(L, mt, &kGettersKey);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
}

// Returns the object as the type identified by key, or null if the value is not ours, has no cast
// to that type or was already released. *holder is written whenever the value is ours, even if the
// result is null, and is left alone otherwise.
void *ToObject(lua_State *L, int idx, const void *key, Holder **holder) {
    idx = lua_absindex(L, idx);
    Holder *h = OurHolder(L, idx);
    if (!h) return nullptr;
    int top = lua_gettop(L);
    lua_getmetatable(L, idx);
    void *obj = nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, key);
    // The same metatable means the exact type, so the pointer needs no cast.
    if (lua_rawequal(L, -1, -2)) {
        obj = h->object;
    } else if (lua_rawgetp(L, -2, &kCastsKey) == LUA_TTABLE) {
        // A type without an entry gives nil here, which lua_touserdata turns into a null cast.
        lua_rawgetp(L, -1, key);
        auto *cast = static_cast<const Cast *>(lua_touserdata(L, -1));
        if (cast && h->object) obj = cast->fn(h->object);
    }
    lua_settop(L, top);
    if (holder) *holder = h;
    return obj;
}

std::string TypeName(lua_State *L, const void *key) {
    if (!L) return "userdata";
    std::string name = "userdata";
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) {
        if (lua_rawgetp(L, -1, &kNameKey) == LUA_TSTRING) name = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return name;
}

// Turns a C++ exception into an error value on top of the stack and returns -1. Raising here
// instead would jump out of the catch block and skip the exception's cleanup.
int Guard(lua_State *L, int (*run)(lua_State *)) noexcept {
    try {
        return run(L);
    } catch (const std::exception &e) {
        PushError(L, e.what());
    } catch (...) {
        PushError(L, "unknown C++ exception");
    }
    return -1;
}

// Returns the triple that a generic for expects: the class table's "next", the container and a nil
// starting key.
int ContainerPairs(lua_State *L) {
    if (!OurHolder(L, 1)) return luaL_error(L, "pairs of a value that is not a container");
    lua_getmetatable(L, 1);
    lua_rawgetp(L, -1, &kClassKey);
    lua_getfield(L, -1, "next");
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

}  // namespace detail

// ---- references -------------------------------------------------------------

Ref::Ref(lua_State *L, int idx) {
    EnsureStack(L, 4);
    idx = lua_absindex(L, idx);
    // The main thread is kept rather than L, which may be a coroutine that is collected before
    // this reference is dropped.
    lua_State *main = detail::MainThread(L);
    lua_pushvalue(L, idx);
    int ref = LUA_NOREF;
    // luaL_ref can allocate and so raise, hence the protection. It pops the value, and a nil takes
    // no slot but yields the negative LUA_REFNIL.
    Protect(L, 1, 0, [&ref](lua_State *S) { ref = luaL_ref(S, LUA_REGISTRYINDEX); });
    L_ = main;
    ref_ = ref;
}

Ref::Ref(const Ref &other) {
    if (!other.L_) return;
    // A negative reference owns no registry slot, so the number can simply be copied.
    if (other.ref_ < 0) {
        L_ = other.L_;
        ref_ = other.ref_;
        return;
    }
    EnsureStack(other.L_, 1);
    detail::StackReset reset{other.L_, lua_gettop(other.L_)};
    other.Push(other.L_);
    // A copy gets a slot of its own, so either Ref can be destroyed without affecting the other.
    Ref copy(other.L_, -1);
    std::swap(L_, copy.L_);
    std::swap(ref_, copy.ref_);
}

Ref::Ref(Ref &&other) noexcept : L_(other.L_), ref_(other.ref_) {
    other.L_ = nullptr;
    other.ref_ = LUA_NOREF;
}

// The argument is taken by value, so the old reference leaves with it and is released on return;
// assigning a Ref to itself works too.
Ref &Ref::operator=(Ref other) noexcept {
    std::swap(L_, other.L_);
    std::swap(ref_, other.ref_);
    return *this;
}

Ref::~Ref() {
    // This touches the registry, so a Ref holding a slot must be destroyed before its state is
    // closed.
    if (L_ && ref_ >= 0) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
}

int Ref::Type() const {
    // An empty Ref reports LUA_TNONE, while one that was made from nil reports LUA_TNIL.
    if (!L_) return LUA_TNONE;
    if (ref_ < 0) return LUA_TNIL;
    EnsureStack(L_, 1);
    int t = lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
    lua_pop(L_, 1);
    return t;
}

void Ref::Push(lua_State *L) const {
    if (!L_ || ref_ < 0) {
        lua_pushnil(L);
    } else {
        // L may be another coroutine, but it must belong to the same state, because the slot
        // number means nothing in a different registry.
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    }
}

Table Table::New(lua_State *L) {
    EnsureStack(L, 4);
    detail::StackReset reset{L, lua_gettop(L)};
    Protect(L, 0, 1, [](lua_State *S) { lua_newtable(S); });
    // The Ref takes hold of the table before reset removes it from the stack.
    return Table(Ref(L, -1));
}

Ref Function::Traceback(lua_State *L) {
    EnsureStack(L, 1);
    detail::StackReset reset{L, lua_gettop(L)};
    // A C function without upvalues needs no allocation, so this push is not wrapped in Protect.
    lua_pushcfunction(L, Lua::Traceback);
    return Ref(L, -1);
}

const Ref &CallResult::operator[](size_t i) const {
    // Static, so the reference returned for an index past the end stays valid; it reads as an
    // empty Ref.
    static const Ref none;
    return i < values_.size() ? values_[i] : none;
}

// Turns the values above base into references, in stack order. The stack is left as it is for the
// caller to clear.
void CallResult::Collect(lua_State *L, int base, int status) {
    int top = lua_gettop(L);
    values_.reserve(top > base ? top - base : 0);
    for (int i = base + 1; i <= top; ++i) values_.push_back(Ref(L, i));
    status_ = status;
}

int Traceback(lua_State *L) {
    // An error object that is not a string passes through unchanged; level 1 keeps this handler
    // out of the trace.
    if (lua_type(L, 1) != LUA_TSTRING) return 1;
    luaL_traceback(L, L, lua_tostring(L, 1), 1);
    return 1;
}

// ---- the state ---------------------------------------------------------------

State::State() : State(DefaultAlloc, nullptr) {}

State::State(lua_Alloc alloc, void *ud) {
    L_ = lua_newstate(alloc, ud);
    if (!L_) throw Error("not enough memory");
    try {
        Init();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the state is closed by
        // hand.
        lua_close(L_);
        throw;
    }
}

State::~State() {
    lua_close(L_);
}

void State::Init() {
    lua_atpanic(L_, Panic);
    Protect(L_, 0, 0, [](lua_State *S) {
        for (Interned &i : interned) {
            lua_pushstring(S, i.name);
            lua_rawsetp(S, LUA_REGISTRYINDEX, &i.key);
        }
        // Gives the registry its free-list slot now, so that releasing a
        // reference later never needs to allocate.
        lua_pushboolean(S, 1);
        luaL_unref(S, LUA_REGISTRYINDEX, luaL_ref(S, LUA_REGISTRYINDEX));
    });
}

void State::OpenLibraries(std::initializer_list<Lib> libs) {
    static const struct {
        Lib lib;
        const char *name;
        lua_CFunction open;
    } kLibs[] = {
        {Lib::Base, "_G", luaopen_base},
        {Lib::Package, LUA_LOADLIBNAME, luaopen_package},
        {Lib::Coroutine, LUA_COLIBNAME, luaopen_coroutine},
        {Lib::String, LUA_STRLIBNAME, luaopen_string},
        {Lib::Os, LUA_OSLIBNAME, luaopen_os},
        {Lib::Math, LUA_MATHLIBNAME, luaopen_math},
        {Lib::Table, LUA_TABLIBNAME, luaopen_table},
        {Lib::Io, LUA_IOLIBNAME, luaopen_io},
        {Lib::Debug, LUA_DBLIBNAME, luaopen_debug},
        {Lib::Utf8, LUA_UTF8LIBNAME, luaopen_utf8},
    };
    Protect(L_, 0, 0, [&libs](lua_State *S) {
        for (Lib want : libs) {
            for (const auto &l : kLibs) {
                if (l.lib != want) continue;
                // The 1 also sets the library as a global. A library named twice is not opened
                // again, as luaL_requiref finds it already loaded.
                luaL_requiref(S, l.name, l.open, 1);
                lua_pop(S, 1);
            }
        }
    });
}

void State::Run(const std::string &code) {
    std::string name = ChunkName(code);
    LoadAndRun(L_, code.data(), code.size(), name.c_str(), false);
}

void State::RunFile(const std::string &path) {
    LoadAndRun(L_, nullptr, 0, path.c_str(), true);
}

Table State::Globals() const {
    EnsureStack(L_, 1);
    detail::StackReset reset{L_, lua_gettop(L_)};
    lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    return Table(Ref(L_, -1));
}

// Code of up to 28 characters names itself; a 40-character chunk is named by its first 28 followed
// by "...".
std::string State::ChunkName(const std::string &code) {
    return code.size() > 28 ? code.substr(0, 28) + "..." : code;
}

// ---- enumerations -------------------------------------------------------------

Table Enumeration(lua_State *L,
                  std::initializer_list<std::pair<const char *, lua_Integer>> values) {
    EnsureStack(L, 6);
    detail::StackReset reset{L, lua_gettop(L)};
    Protect(L, 0, 1, [&values](lua_State *S) {
        lua_createtable(S, 0, static_cast<int>(values.size()));
        for (const auto &v : values) {
            lua_pushinteger(S, v.second);
            lua_setfield(S, -2, v.first);
        }
        // Lua calls __newindex only for absent keys, so a metatable on the values table itself
        // would let existing names be overwritten. Scripts get an empty proxy that reads through
        // to the values instead.
        lua_newtable(S);           // the proxy
        lua_createtable(S, 0, 2);  // its metatable
        lua_pushvalue(S, -3);
        lua_setfield(S, -2, "__index");
        lua_pushcfunction(S, RefuseEnumWrite);
        lua_setfield(S, -2, "__newindex");
        // Leaves the proxy on top, and Protect keeps that one result; the values table lives on
        // through the metatable's __index.
        lua_setmetatable(S, -2);
    });
    return Table(Ref(L, -1));
}

}  // namespace Lua
