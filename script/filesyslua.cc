// FileSys for scripts.  Every operation runs its function in a protected
// call; a failure lands in the operation's Error (Stat and StatModTime have
// none and answer 0).

#include "script/filesyslua.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "support/error.h"

namespace {

// The registry key of the state's liveness token: the token goes with the
// state, and every object the state made holds a weak reference to it.
char kAliveKey;

struct StateToken {};

// Puts a shared pointer to the token into the registry, whose contents Lua destroys when the state
// closes; from then on the weak pointers to it are expired. This should run once per state: a
// second token would replace the first under the same key, and objects made with the first would
// count as orphaned once it is collected.
std::shared_ptr<const void> MakeToken(Lua::State &state) {
    auto token = std::make_shared<StateToken>();
    lua_State *L = state;
    Lua::EnsureStack(L, 2);
    Lua::Protect(L, 0, 0, [&token](lua_State *S) {
        Lua::Push(S, token);
        lua_rawsetp(S, LUA_REGISTRYINDEX, &kAliveKey);
    });
    return token;
}

}  // namespace

// engineName is kept as a bare pointer, so its text has to outlive the object.
FileSysLua::FileSysLua(FileSysType t, const char *engineName, int apiVersion, Lua::Ref d,
                       std::weak_ptr<const void> alive)
    : data(std::move(d)), engineName(engineName), apiVersion(apiVersion), alive(std::move(alive)) {
    type = t;
}

FileSysLua::~FileSysLua() {
    if (alive.expired()) {
        // The state and every reference into it are gone already.
        self.Detach();
        data.Detach();
        // A Member added to the class must join this list, or its own destructor would still act
        // on the closed state after this body has finished.
        for (ScriptCallback::Member *m :
             {&OpenCb, &WriteCb, &ReadCb, &ReadLineCb, &CloseCb, &StatCb, &StatModeTimeCb,
              &TruncateCb, &Truncate1Cb, &UnlinkCb, &RenameCb, &ChmodCb, &ChmodTimeCb})
            m->Detach();
        return;
    }
    self.Release();
}

// Runs first in the operations, before a Member is looked at. A dead state is therefore an error
// even for an operation that has no function, while a live state without a function passes
// quietly. With e null, as from StatNumber, the answer is just false.
bool FileSysLua::Usable(const char *label, Error *e) {
    if (!alive.expired()) return true;
    if (e)
        v9script::impl53::ReportRuntimeError(
            std::runtime_error("the script that made this file has ended"), engineName, label, e);
    return false;
}

template <class... A>
bool FileSysLua::Call(const ScriptCallback::Member &m, const char *label, Error *e,
                      Lua::CallResult *r, A &&...args) {
    // The function gets this Error as its last argument, after the operation's own ones. It is
    // shared, so a script that keeps it past the call still holds a valid object, separate from
    // the caller's e.
    auto err = std::make_shared<Error>();
    return ScriptCallback::Run(this, self, apiVersion, m, engineName, label, e, err.get(), r,
                               std::forward<A>(args)..., err);
}

void FileSysLua::Open(FileOpenMode mode, Error *e) {
    if (!Usable("FileSysLua::Open", e) || !OpenCb.IsSet()) return;
    Call(OpenCb, "FileSysLua::Open", e, nullptr, static_cast<lua_Integer>(mode));
}

void FileSysLua::Write(const char *buf, int len, Error *e) {
    if (!Usable("FileSysLua::Write", e) || !WriteCb.IsSet()) return;
    if (len < 0) len = 0;
    std::string block = buf ? std::string(buf, static_cast<size_t>(len)) : std::string();
    Call(WriteCb, "FileSysLua::Write", e, nullptr, std::move(block), static_cast<lua_Integer>(len));
}

int FileSysLua::Read(char *buf, int size, Error *e) {
    if (!Usable("FileSysLua::Read", e) || !ReadCb.IsSet()) return 0;
    Lua::CallResult r;
    if (!Call(ReadCb, "FileSysLua::Read", e, &r, static_cast<lua_Integer>(size))) return 0;
    try {
        std::string got = r.Get<std::string>(0);
        // The function returns the bytes first and their count second. With size 10, "abc" and 2
        // copies 2 bytes, "abc" and 8 copies 3, and a negative count copies none. A count of 12
        // gives 0 at once, before any clipping. So buf gets at most size bytes.
        lua_Integer count = ScriptCallback::IntegerResult(r, 1);
        if (count > size) return 0;
        if (count < 0) count = 0;
        // Never past what the function returned.
        if (static_cast<size_t>(count) > got.size()) count = static_cast<lua_Integer>(got.size());
        memcpy(buf, got.data(), static_cast<size_t>(count));
        return static_cast<int>(count);
    } catch (const std::exception &x) {
        v9script::impl53::ReportRuntimeError(x, engineName, "FileSysLua::Read", e);
        return 0;
    }
}

void FileSysLua::Close(Error *e) {
    if (!Usable("FileSysLua::close", e) || !CloseCb.IsSet()) return;
    Call(CloseCb, "FileSysLua::close", e, nullptr);
}

// Shared by Stat and StatModTime: a dead state, an unset function, a failed call and a result that
// is no integer all come out as 0. It calls the function directly and not through Call, which
// would add an Error argument.
int64_t FileSysLua::StatNumber(const ScriptCallback::Member &m) {
    if (!Usable("FileSysLua::Stat", nullptr) || !m.IsSet()) return 0;
    try {
        std::optional<Lua::Function> fn = m.Get();
        if (!fn) return 0;
        // Always the object alone, whatever the API version.
        Lua::CallResult r = fn->Call(self.Get(fn->L(), this));
        if (!r.Valid()) return 0;
        std::optional<lua_Integer> v = ScriptCallback::ToInteger(r[0]);
        return v ? static_cast<int64_t>(*v) : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

int FileSysLua::Stat() {
    // Keeps the low 32 bits of the script's number: 4294967297 becomes 1.
    return static_cast<int>(static_cast<uint32_t>(StatNumber(StatCb)));
}

int64_t FileSysLua::StatModTime() {
    return StatNumber(StatModeTimeCb);
}

void FileSysLua::Truncate(Error *e) {
    if (!Usable("FileSysLua::Truncate", e) || !TruncateCb.IsSet()) return;
    Call(TruncateCb, "FileSysLua::Truncate", e, nullptr);
}

void FileSysLua::Truncate(int64_t offset, Error *e) {
    if (!Usable("FileSysLua::Truncate1", e) || !Truncate1Cb.IsSet()) return;
    Call(Truncate1Cb, "FileSysLua::Truncate1", e, nullptr, static_cast<lua_Integer>(offset));
}

void FileSysLua::Unlink(Error *e) {
    Error ignored;
    // The header lets callers leave e out. Pointing it at a local Error gives the calls below a
    // real target, and a failure is dropped along with it.
    if (!e) e = &ignored;
    if (!Usable("FileSysLua::Unlink", e) || !UnlinkCb.IsSet()) return;
    Call(UnlinkCb, "FileSysLua::Unlink", e, nullptr);
}

void FileSysLua::Rename(FileSys *target, Error *e) {
    if (!Usable("FileSysLua::Rename", e) || !RenameCb.IsSet()) return;
    Lua::Ref ref;
    try {
        // The base type only; emptied after the call, since the target is
        // the library's and may go right after.
        if (target) ref = Lua::Ref::Make(RenameCb.Get()->L(), target);
    } catch (const std::exception &x) {
        v9script::impl53::ReportRuntimeError(x, engineName, "FileSysLua::Rename", e);
        return;
    }
    // ref goes in as an lvalue and so stays filled here, for Empty to reach the object the script
    // was given. Empty runs after a failed call too, since Call's answer is not looked at. A null
    // target arrives as an empty reference.
    Call(RenameCb, "FileSysLua::Rename", e, nullptr, ref);
    ScriptCallback::Empty(ref);
}

void FileSysLua::Chmod(FilePerm perm, Error *e) {
    if (!Usable("FileSysLua::Chmod", e) || !ChmodCb.IsSet()) return;
    Call(ChmodCb, "FileSysLua::Chmod", e, nullptr, static_cast<lua_Integer>(perm));
}

void FileSysLua::ChmodTime(Error *e) {
    if (!Usable("FileSysLua::ChmodTime", e) || !ChmodTimeCb.IsSet()) return;
    Call(ChmodTimeCb, "FileSysLua::ChmodTime", e, nullptr);
}

int FileSysLua::ReadLine(StrBuf *buf, Error *e) {
    if (!Usable("FileSysLua::ReadLine", e) || !ReadLineCb.IsSet()) return 0;
    Lua::CallResult r;
    if (!Call(ReadLineCb, "FileSysLua::ReadLine", e, &r)) return 0;
    try {
        // The order is the reverse of Read: the status first, then the line. Both are converted
        // before buf is touched, so a bad result leaves it unchanged.
        lua_Integer status = ScriptCallback::IntegerResult(r, 0);
        std::string line = r.Get<std::string>(1);
        buf->Set(line.c_str());
        return static_cast<int>(status);
    } catch (const std::exception &x) {
        v9script::impl53::ReportRuntimeError(x, engineName, "FileSysLua::ReadLine", e);
        return 0;
    }
}

void FileSysLua::doBindings(Lua::State &state, const Lua::Table &target, const char *engineName,
                            int apiVersion) {
    target.Set("FileOpenMode", Lua::Enumeration(state, {{"FOM_READ", FOM_READ},
                                                        {"FOM_WRITE", FOM_WRITE},
                                                        {"FOM_RW", FOM_RW},
                                                        {"FOM_UWRITE", FOM_UWRITE}}));
    // The strong pointer from MakeToken ends with this statement, which leaves the one in the
    // registry to decide how long the token lives.
    std::weak_ptr<const void> alive = MakeToken(state);

    using ScriptCallback::MemberProperty;
    Lua::Usertype<FileSysLua>(state, "FileSys")
        .Bases<FileSys>()
        .Set("Open", MemberProperty(&FileSysLua::OpenCb))
        .Set("Write", MemberProperty(&FileSysLua::WriteCb))
        .Set("Read", MemberProperty(&FileSysLua::ReadCb))
        .Set("ReadLine", MemberProperty(&FileSysLua::ReadLineCb))
        .Set("Close", MemberProperty(&FileSysLua::CloseCb))
        .Set("Stat", MemberProperty(&FileSysLua::StatCb))
        .Set("StatModeTime", MemberProperty(&FileSysLua::StatModeTimeCb))
        // One name for both forms: the function tells them apart by its
        // arguments (an offset comes before the error object).
        .Set("Truncate", Lua::Property([](FileSysLua &f) { return f.TruncateCb.Get(); },
                                       [](FileSysLua &f, std::optional<Lua::Function> fn) {
                                           // The copy has to come before the move, or Truncate1Cb
                                           // and TruncateCb would not hold the same function.
                                           f.TruncateCb.Set(fn);
                                           f.Truncate1Cb.Set(std::move(fn));
                                       }))
        .Set("Unlink", MemberProperty(&FileSysLua::UnlinkCb))
        .Set("Rename", MemberProperty(&FileSysLua::RenameCb))
        .Set("Chmod", MemberProperty(&FileSysLua::ChmodCb))
        .Set("ChmodTime", MemberProperty(&FileSysLua::ChmodTimeCb))
        .Set("Path", [](FileSysLua &f) { return std::string(f.path.Text(), f.path.Length()); })
        .Set("data", Lua::Property([](FileSysLua &f) { return Lua::Ref(f.data); },
                                   [](FileSysLua &f, Lua::Table t) {
                                       f.data = ScriptCallback::Held(std::move(t));
                                   }))
        .Set("new",
             [engineName, apiVersion, alive](Lua::Variadic args) {
                 // The Lua type itself is tested, so a numeric string such as "1" is refused too.
                 if (args.Size() < 1 || args.Type(0) != LUA_TNUMBER)
                     throw std::runtime_error("FileSys.new takes a file type number first");
                 Lua::Ref d;
                 if (args.Size() == 2) d = args.Value(1);
                 return std::make_unique<FileSysLua>(args.Get<int>(0), engineName, apiVersion,
                                                     std::move(d), alive);
             })
        .RegisterIn(target);
}
