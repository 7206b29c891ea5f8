// What the host objects that run script functions share (the script-made
// ClientUser and FileSys): their function members, the object as its own
// functions receive it, the conversion of numeric results, and the
// protected call that turns every failure into an Error.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "script/bind.h"
#include "script/v9script.h"
#include "support/error.h"

namespace ScriptCallback {

// A registry reference that can also be let go without touching its state,
// for when the state is already gone.
class Held : public Lua::Ref {
public:
    Held() = default;
    explicit Held(Lua::Ref r) : Lua::Ref(std::move(r)) {}
    void Detach() {
        L_ = nullptr;
        ref_ = LUA_NOREF;
    }
};

// A script function member: the callable value and the message handler its
// calls use.  Unset while it refers to nothing or to nil.
class Member {
public:
    bool IsSet() const noexcept {
        try {
            return !fn.IsNil();
        } catch (...) {
            return false;
        }
    }
    std::optional<Lua::Function> Get() const {
        if (!IsSet()) return std::nullopt;
        return Lua::Function(fn, handler);
    }
    void Set(std::optional<Lua::Function> f) {
        if (!f) {
            fn = Held();
            handler = Held();
            return;
        }
        handler = Held(f->Handler());
        fn = Held(std::move(*f));
    }
    void Detach() {
        fn.Detach();
        handler.Detach();
    }

private:
    Held fn, handler;
};

// The readable and assignable script side of a member: nil clears it, a
// value that cannot be called is the binding layer's error.
template <class C>
auto MemberProperty(Member C::*m) {
    return Lua::Property(
        [m](C &self) { return (self.*m).Get(); },
        [m](C &self, std::optional<Lua::Function> f) { (self.*m).Set(std::move(f)); });
}

// Empties a borrowed userdata, so a script that kept it gets the binding
// layer's type error instead of reaching the object.
void Empty(const Lua::Ref &borrowed) noexcept;

// The object as its own functions receive it: one borrowed userdata, made
// at the first call and emptied when the object goes.
class Self {
public:
    template <class T>
    const Lua::Ref &Get(lua_State *L, T *object) {
        if (!ref.Valid()) ref = Held(Lua::Ref::Make(L, object));
        return ref;
    }
    void Release() noexcept;
    void Detach() { ref.Detach(); }

private:
    Held ref;
};

// An integer, or a value that converts to a number with an integral value
// (a numeric string too).
std::optional<lua_Integer> ToInteger(const Lua::Ref &r);
// The count or status a function returned, or the layer's error.
lua_Integer IntegerResult(const Lua::CallResult &r, size_t i);

// Calls a member's function in protected mode, with the object first
// unless the API version is 1.  What the function left in errObj (when
// given) is merged into e; a failed call is reported into e under label.
// True when the call succeeded and e holds no error, so results may be used.
template <class T, class... A>
bool Run(T *object, Self &self, int apiVersion, const Member &m, const char *lang,
         const char *label, Error *e, const Error *errObj, Lua::CallResult *out, A &&...args) {
    try {
        std::optional<Lua::Function> fn = m.Get();
        if (!fn) return false;
        Lua::CallResult r = apiVersion == 1
                                ? fn->Call(std::forward<A>(args)...)
                                : fn->Call(self.Get(fn->L(), object), std::forward<A>(args)...);
        if (errObj && errObj->Test()) e->Merge(*errObj);
        bool failed = v9script::impl53::CheckCallResult(r, lang, label, e);
        if (out) *out = std::move(r);
        return !failed;
    } catch (const std::exception &x) {
        v9script::impl53::ReportRuntimeError(x, lang, label, e);
        return false;
    }
}

}  // namespace ScriptCallback
