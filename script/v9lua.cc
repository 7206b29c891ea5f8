// The Lua 5.3 engine of the script host, with the guarded os functions and
// package searchers.
//
// Lua is built as C: lua_error and luaL_error longjmp past C++ frames.  The
// C functions here therefore finish all C++ work (and destroy its objects)
// before they raise.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "script/clientapilua.h"
#include "script/clientuserlua.h"
#include "script/errorlua.h"
#include "script/filesyslua.h"
#include "script/lcurl.h"
#include "script/lsqlite3.h"
#include "script/v9luaclass.h"
#include "script/v9luadebug.h"
#include "script/v9luamap.h"
#include "script/v9luamessage.h"
#include "script/v9modules.h"
#include "script/v9script.h"
#include "support/debug.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/tunable.h"

extern char **environ;

namespace {

// The state is created with its v9script as the allocator's user data, so lua_getallocf gives it
// back from any thread of the state, with no lookup that could raise.
v9script *Owner(lua_State *L) {
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<v9script *>(ud);
}

// Looks at the first id only and compares subsystem and subcode. An empty Error is not asked for
// an id and is no marker.
bool IsExitMarker(const Error &e) {
    const ErrorId *id = e.GetSeverity() != E_EMPTY ? e.GetId(0) : nullptr;
    return id && id->SubSystem() == MsgScript::OsExitRealError.SubSystem() &&
           id->SubCode() == MsgScript::OsExitRealError.SubCode();
}

// Takes a text out of a C++ exception into a plain buffer that outlives it. A longer text is cut
// to size - 1 characters and still ends in a null.
void Copy(char *out, size_t size, const char *text) {
    snprintf(out, size, "%s", text);
}

// ---- the changed library functions ----------------------------------------------

int OsExecute(lua_State *L) { return Owner(L)->os_execute(L); }

int OsSetlocale(lua_State *L) {
    return luaL_error(L, "The os_setlocale() function is unavailable.");
}

// Nothing exits here: the marker is handed to SetRealError, and the raised error unwinds the
// script. LoadAndRun recognises the marker and returns false without setting the caller's Error.
int OsExit(lua_State *L) {
    char failure[512] = "";
    {
        // The inner block ends the marker's life before the raises below, which would jump over
        // its destructor.
        Error marker;
        marker.Set(MsgScript::OsExitRealError);
        try {
            Owner(L)->SetRealError(marker);
        } catch (const std::exception &x) {
            Copy(failure, sizeof failure, x.what());
        }
    }
    if (failure[0]) {
        lua_pushstring(L, failure);
        return lua_error(L);
    }
    return luaL_error(L, "The os_exit() function is unavailable.");
}

// Answers as Lua's own loadlib does on a platform without dynamic loading: nil, a message and the
// kind of failure, returned rather than raised.
int PackageLoadlib(lua_State *L) {
    lua_pushnil(L);
    lua_pushstring(L, "dynamic libraries not enabled; check your Lua installation");
    lua_pushstring(L, "absent");
    return 3;
}

// ---- the functions that catch errors ---------------------------------------------
// Lua's own, except that a stopped run catches nothing: the failure goes on
// towards the host.

// Texts raised while a run is stopped, when nothing may grow: the state keeps
// them, so pushing one finds it interned.  "error in error handling" is the
// text Lua itself makes when a message handler fails.
const char kStopText[] = "debugHook";
const char kOsExecuteStopText[] = "v9/os_execute";
const char *const kKeptTexts[] = {kStopText, kOsExecuteStopText, "error in error handling"};
// Only its address counts: it is the registry key of the table that keeps the texts above.
char kKeptTextsKey;

// The common end of Pcall and Xpcall, reached directly or, after a yield inside the call, as Lua's
// continuation; LUA_YIELD therefore means success. extra is the number of stack slots below the
// pushed true: with extra 2 and a top of 5, the true and two results make 3 values.
int FinishPcall(lua_State *L, int status, lua_KContext extra) {
    if (status != LUA_OK && status != LUA_YIELD) {
        v9script::impl53::RaiseIfStopped(L);
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - static_cast<int>(extra);
}

int Pcall(lua_State *L) {
    v9script::impl53::RaiseIfStopped(L);
    luaL_checkany(L, 1);
    // The true goes below the function in advance, so on success it already stands in front of the
    // results.
    lua_pushboolean(L, 1);
    lua_insert(L, 1);
    int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, FinishPcall);
    return FinishPcall(L, status, 0);
}

// (f, handler, args...): true and the handler below f and its arguments.
int Xpcall(lua_State *L) {
    v9script::impl53::RaiseIfStopped(L);
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushboolean(L, 1);
    lua_pushvalue(L, 1);
    // With f, h, a, b on the stack (n is 4), the two pushes and this rotation give f, h, true, f,
    // a, b. The call then takes n - 2 = 2 arguments and finds its handler at index 2.
    lua_rotate(L, 3, 2);
    int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, FinishPcall);
    return FinishPcall(L, status, 2);
}

int Resume(lua_State *L) {
    v9script::impl53::RaiseIfStopped(L);
    lua_State *co = lua_tothread(L, 1);
    luaL_argcheck(L, co, 1, "thread expected");
    int narg = lua_gettop(L) - 1;
    const char *refused = nullptr;
    // lua_xmove does not make room on the receiving stack, so it is reserved first, here for the
    // arguments and below for the results plus the leading true.
    if (!lua_checkstack(co, narg)) {
        refused = "too many arguments to resume";
    } else if (lua_status(co) == LUA_OK && lua_gettop(co) == 0) {
        // Status OK with an empty stack means the body has finished: a thread not yet started
        // still holds its function, and a suspended one has status LUA_YIELD.
        refused = "cannot resume dead coroutine";
    } else {
        lua_xmove(L, co, narg);
        int status = lua_resume(co, L, narg);
        if (status == LUA_OK || status == LUA_YIELD) {
            int nres = lua_gettop(co);
            if (lua_checkstack(L, nres + 1)) {
                lua_pushboolean(L, 1);
                lua_xmove(co, L, nres);
                return nres + 1;
            }
            lua_pop(co, nres);
            refused = "too many results to resume";
        } else {
            lua_xmove(co, L, 1);  // the error value
            // The stop has ended only the coroutine so far; raising again on L carries it into the
            // thread that resumed it.
            v9script::impl53::RaiseIfStopped(L);
        }
    }
    if (refused) lua_pushstring(L, refused);
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

// ---- the command runner -----------------------------------------------------------

enum RunOutcome { RUN_DONE, RUN_FAILED, RUN_STOPPED };

void SleepMs(long ms) {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep leaves
    // the rest in left, so the loop sleeps only the remainder.
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// True once the child has ended and is reaped.
bool Ended(pid_t pid) {
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means there is no such child left to wait for, as can happen when the host ignores
    // SIGCHLD. Counting it as ended keeps the polling loop in os_execute from waiting for it
    // forever.
    return r == pid || (r < 0 && errno == ECHILD);
}

void Reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts "sh -c command" in its own process group, standard input from
// /dev/null, standard output and error the host's own.
pid_t Spawn(const std::string &command, Error *e) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A spawned child inherits the signals its parent blocks or ignores. The empty mask and the
    // default SIGPIPE and SIGINT free the command from the host's settings for them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group numbered like the child's own pid, which is what lets os_execute
    // reach the whole group with kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dashC[] = "-c";
    std::string text = command;
    char *argv[] = {sh, dashC, &text[0], nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number and need not set errno, so it is stored there before
    // SysError. The 0 returned keeps os_execute out of its waiting loop.
    if (rc != 0) {
        errno = rc;
        e->SysError("exec", "sh");
        return 0;
    }
    return pid;
}

}  // namespace

// ---- the engine ---------------------------------------------------------------------

v9script::impl53::impl53(v9script *owner, Error *e)
    : impl(owner), debug(std::make_unique<Debug>()) {
    // An Error already set gets its message; the engine is built all the same.
    ErrorAlreadySet(e);
    owner->StartTime();
    state = std::make_unique<Lua::State>(allocator, owner);
    lua_sethook(*state, CountHook, LUA_MASKCOUNT, hookCount);
    using L = Lua::State::Lib;
    state->OpenLibraries(
        {L::Base, L::Package, L::Coroutine, L::String, L::Os, L::Math, L::Table, L::Io});
    // This replaces functions that OpenLibraries has just put in place, so it must follow it.
    // doBindings comes after, since it appends to the searchers table made here.
    InstallGuardedLibraries();
    doBindings();
}

// Closing the state runs finalizers and calls the allocator, so it happens here, while the
// engine's other members are still alive.
v9script::impl53::~impl53() { state.reset(); }

void v9script::impl53::InstallGuardedLibraries() {
    Lua::EnsureStack(*state, 8);
    Lua::Protect(*state, 0, 0, [](lua_State *S) {
        // Only the preload and Lua-file searchers: no compiled modules.
        lua_getglobal(S, LUA_LOADLIBNAME);
        lua_createtable(S, 2, 0);
        lua_getfield(S, -2, "searchers");
        for (int i = 1; i <= 2; i++) {
            lua_rawgeti(S, -1, i);
            lua_rawseti(S, -3, i);
        }
        lua_pop(S, 1);
        // require reads package.searchers at each call, so putting a new table in the field is
        // enough to change what it tries.
        lua_setfield(S, -2, "searchers");
        lua_pushcfunction(S, PackageLoadlib);
        lua_setfield(S, -2, "loadlib");
        lua_pop(S, 1);

        lua_getglobal(S, LUA_OSLIBNAME);
        lua_pushcfunction(S, OsExecute);
        lua_setfield(S, -2, "execute");
        lua_pushcfunction(S, OsSetlocale);
        lua_setfield(S, -2, "setlocale");
        lua_pushcfunction(S, OsExit);
        lua_setfield(S, -2, "exit");
        lua_pop(S, 1);

        lua_pushcfunction(S, Pcall);
        lua_setglobal(S, "pcall");
        lua_pushcfunction(S, Xpcall);
        lua_setglobal(S, "xpcall");
        lua_getglobal(S, LUA_COLIBNAME);
        lua_pushcfunction(S, Resume);
        lua_setfield(S, -2, "resume");
        lua_pop(S, 1);

        lua_createtable(S, static_cast<int>(sizeof kKeptTexts / sizeof *kKeptTexts), 0);
        int i = 0;
        for (const char *text : kKeptTexts) {
            lua_pushstring(S, text);
            lua_rawseti(S, -2, ++i);
        }
        lua_rawsetp(S, LUA_REGISTRYINDEX, &kKeptTextsKey);
    });
}

// ---- the script namespace ----------------------------------------------------------

namespace {

// The text of a module held in memory, or null.
const char *StoredModule(const char *name, size_t *len) {
    if (strcmp(name, "argparse") == 0) return argparseModuleText(name, len);
    for (const char *const *n = lcurlModuleNames; *n; n++)
        if (strcmp(*n, name) == 0) return lcurlModuleText(name, len);
    return nullptr;
}

}  // namespace

// require calls this with the module name. It answers with a loader and a chunk name, or with a
// text that require adds to its "not found" message. A module that is found but does not load
// raises instead.
int EmbeddedSearcher(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    size_t len = 0;
    const char *text = StoredModule(name, &len);
    if (!text) {
        lua_pushfstring(L, "\n\tno internal module '%s'", name);
        return 1;
    }
    lua_pushfstring(L, "@Internal/%s", name);
    // chunk points into the string just pushed, which stays on the stack while it is used. The
    // leading @ makes Lua show the name like a file name: argparse appears as Internal/argparse.
    const char *chunk = lua_tostring(L, -1);
    if (luaL_loadbufferx(L, text, len, chunk, nullptr) != LUA_OK)
        return luaL_error(L, "module loading error '%s' from file '%s':\n\t%s", name, chunk,
                          lua_tostring(L, -1));
    lua_insert(L, -2);  // loader, then its chunk name
    return 2;
}

void v9script::impl53::doBindings() {
    Lua::EnsureStack(*state, 8);
    Lua::Protect(*state, 0, 0, [](lua_State *S) {
        static const luaL_Reg compiled[] = {
            {"cjson", luaopen_cjson},     {"cjson.safe", luaopen_cjson_safe},
            {"lsqlite3", luaopen_lsqlite3}, {"lcurl", luaopen_lcurl},
            {"lcurl.safe", luaopen_lcurl_safe},
        };
        for (const luaL_Reg &m : compiled) {
            // Runs the opener at once and files the module in package.loaded, so require finds it
            // without any searcher. The final 1 also makes it a global; "cjson.safe" becomes one
            // global name with a dot in it.
            luaL_requiref(S, m.name, m.func, 1);
            lua_pop(S, 1);
        }
        lua_getglobal(S, LUA_LOADLIBNAME);
        lua_getfield(S, -1, "searchers");
        lua_pushcfunction(S, EmbeddedSearcher);
        // Two searchers were kept, so rawlen gives 2 and this one lands at 3. It is tried last: a
        // preloaded module or a Lua file of the same name wins.
        lua_rawseti(S, -2, static_cast<lua_Integer>(lua_rawlen(S, -2)) + 1);
        lua_pop(S, 2);

        lua_createtable(S, 0, 1);  // Orvan
        lua_createtable(S, 0, 2);  // Orvan.Core
        lua_newtable(S);           // Orvan.Core.V9API
        // The three tables lie on the stack with the outermost lowest, and each call stores the
        // top one in the table beneath it.
        lua_setfield(S, -2, "V9API");
        lua_setfield(S, -2, "Core");
        lua_setglobal(S, "Orvan");
    });
    {
        Lua::Table api = state->Global<Lua::Table>("Orvan")
                             .Get<Lua::Table>("Core")
                             .Get<Lua::Table>("V9API");
        ErrorLua::doBindings(*state, api);
        ClientUserLua::doBindings(*state, api, &owner->userBindings, EngineName(),
                                  owner->apiVersion);
        FileSysLua::doBindings(*state, api, EngineName(), owner->apiVersion);
        ClientApiLua::doBindings(*state, api, &owner->apiBindings);
    }
    if (owner->apiVersion == 1) {
        Lua::EnsureStack(*state, 8);
        Lua::Protect(*state, 0, 0, [](lua_State *S) {
            static const char *const aliases[][2] = {
                {"Error", "Error"},
                {"ErrorSeverity", "ErrorSeverity"},
                {"ClientApiLua", "ClientApi"},
                {"ClientUserLua", "ClientUser"},
                {"FileSysLua", "FileSys"},
            };
            lua_getglobal(S, "Orvan");
            lua_getfield(S, -1, "Core");
            lua_getfield(S, -1, "V9API");
            lua_newtable(S);
            // The aliases share the values in V9API as they are now, so this must run after the
            // bindings above have filled it; a field still absent would come across as nil.
            for (const auto &a : aliases) {
                lua_getfield(S, -2, a[1]);
                lua_setfield(S, -2, a[0]);
            }
            lua_setglobal(S, "Tarsel");
            lua_pop(S, 3);
        });
    }
    Lua::Protect(*state, 0, 0, [](lua_State *S) {
        lua_newtable(S);
        lua_setglobal(S, "V9");
    });
    {
        Lua::Table v9 = state->Global<Lua::Table>("V9");
        V9Lua::V9Lua::doBindings(*state, v9, &owner->apiBindings);
        V9Lua::V9MapMaker::doBindings(*state, v9);
        V9Lua::V9Error::doBindings(*state, v9);
    }
}

void v9script::impl53::SetDebugLevel(int level, const StrPtr *label, const StrPtr &directory,
                                     Error *e) {
    // Other levels leave the hook and the log as they are. At level 1 the count event stays in the
    // mask, because debugHook checks the time limit on it.
    if (level != 1) return;
    lua_sethook(*state, CountHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT,
                hookCount);
    debug->Open(level, label, directory, e);
}

// The cast holds only while the owner's engine is an impl53. The result is null when no engine is
// in place, which RaiseIfStopped allows for.
v9script::impl53 *v9script::impl53::Of(lua_State *L) {
    return static_cast<impl53 *>(Owner(L)->engine.get());
}

// Records the reason for a stop, which TakeRealError later hands to the caller. It is set before
// Stop, and from then on SetRealError refuses to replace it.
void v9script::impl53::SetOverrun(bool memory) {
    realError.Clear();
    if (memory) {
        realError.Set(MsgScript::ScriptMaxRunErr)
            << "memory" << v9script::FormatNumber(owner->memLimit).c_str() << "bytes";
    } else {
        realError.Set(MsgScript::ScriptMaxRunErr)
            << "time" << v9script::FormatDuration(owner->timeLimit).c_str();
    }
}

namespace {

// The thread's count hook on every instruction: whatever it runs next raises.
void HookEveryInstruction(lua_State *L) {
    lua_sethook(L, v9script::impl53::CountHook, lua_gethookmask(L) | LUA_MASKCOUNT, 1);
}

}  // namespace

void v9script::impl53::Stop(lua_State *L) {
    owner->cancel = true;
    // Outside a run only cancel is set. stopped belongs to a run, since the end of the outermost
    // Run clears it and restores the hook count.
    if (runs == 0) return;
    stopped = true;
    // Threads a script makes copy the hook of the one making them.  Others
    // already made take it at their own next hook.
    HookEveryInstruction(*state);
    if (L) HookEveryInstruction(L);
}

// Does not come back: lua_error jumps to the nearest protected call, so no C++ object that needs
// its destructor may be alive in the callers.
void v9script::impl53::RaiseStop(lua_State *L, const char *msg) {
    Stop(L);
    lua_pushstring(L, msg);
    lua_error(L);
}

// Checks the time limit outside the hooks and marks the run stopped when it is over. It does not
// raise, so C++ objects may be alive around the call.
bool v9script::impl53::CheckStopped() {
    if (!stopped && runs > 0 && owner->checkTime()) {
        SetOverrun(false);
        Stop(nullptr);
    }
    return stopped;
}

void v9script::impl53::RaiseIfStopped(lua_State *L) {
    impl53 *self = Of(L);
    if (self && self->stopped) self->RaiseStop(L, kStopText);
}

void v9script::impl53::TakeRealError(Error *e) {
    *e = realError;
    e->Snap();
    // In a nested run the error is kept, so the outer run can report it too. At the outermost
    // level it is cleared, or a later run would take it for its own.
    if (runs <= 1) realError.Clear();
}

v9script::impl53::Run::Run(impl53 &engine) : engine(engine) {
    // A script can reach host code that runs another script. Only the outermost run restarts the
    // clock, so nested runs share its time limit.
    if (engine.runs++ > 0) return;
    engine.owner->cancel = false;
    engine.owner->StartTime();
}

v9script::impl53::Run::~Run() {
    engine.owner->UpdateTime();
    // When a nested run ends and runs goes from 2 to 1, stopped stays set and the outer script is
    // unwound as well. It is cleared only when runs reaches 0.
    if (--engine.runs > 0 || !engine.stopped) return;
    engine.stopped = false;
    lua_State *L = *engine.state;
    // Only the main thread gets its normal count back here; debugHook restores other threads at
    // their next count event.
    lua_sethook(L, CountHook, lua_gethookmask(L), engine.hookCount);
}

void *v9script::impl53::allocator(void *ud, void *block, size_t oldSize, size_t newSize) {
    v9script *owner = static_cast<v9script *>(ud);
    // Null while the engine is being built or taken down, and between runs:
    // no limits then.
    impl53 *self = static_cast<impl53 *>(owner->engine.get());
    if (self && self->runs == 0) self = nullptr;
    if (!block) oldSize = 0;  // Lua passes a type code for a new block
    // Lua cannot take a refused shrink: only growth is ever refused.
    const bool grows = newSize > oldSize;

    // A long library call may reach no count hook for a while but still allocate, so time is
    // checked here too. The allocator must not raise: Stop only sets flags and hooks, and the
    // refusal below does the rest.
    if (self && !self->stopped && owner->checkTime()) {
        self->SetOverrun(false);
        if (Tunables::DebugLevel(DT_SCRIPT) > 3)
            DebugLog::Printf("SCRIPT v9script::impl53::allocator scriptCancel block\n");
        self->Stop(nullptr);
    }

    // Blocks are freed in a stopped run as well, so unwinding can give memory back.
    if (newSize == 0) {
        owner->memUsed -= static_cast<uint32_t>(oldSize);
        free(block);
        return nullptr;
    }
    const uint32_t before = owner->memUsed;
    // A shrink relies on unsigned wraparound: going from 100 to 40 bytes adds 4294967236, which
    // modulo 2^32 takes off 60.
    owner->memUsed += static_cast<uint32_t>(newSize) - static_cast<uint32_t>(oldSize);

    // memUsed already includes the new size, so the limit is held against the total as it would be
    // if the request were granted.
    if (self && grows && !self->stopped && owner->checkMem()) {
        self->SetOverrun(true);
        if (Tunables::DebugLevel(DT_SCRIPT) > 3)
            DebugLog::Printf("SCRIPT v9script::impl53::allocator checkMem block\n");
        self->Stop(nullptr);
    }
    // A stopped run gets nothing more: Lua's retry after its emergency
    // collection is refused too, and the memory error unwinds the script.
    void *p = self && grows && self->stopped ? nullptr : realloc(block, newSize);
    if (!p) owner->memUsed = before;  // the refused bytes were never handed out
    return p;
}

// Kept apart from debugHook so that no C++ object is alive when it raises.
bool v9script::impl53::TraceEvent(lua_State *L, lua_Debug *ar) {
    // An exception must not travel through Lua's C frames. It becomes the real error instead, and
    // the false makes debugHook stop the run.
    try {
        return debug->TraceCB(L, ar, &realError);
    } catch (const std::exception &x) {
        realError.Set(MsgScript::GenericFatal) << x.what();
        return false;
    }
}

// lua_sethook takes a plain function pointer, so this entry finds its object through the owner.
void v9script::impl53::CountHook(lua_State *L, lua_Debug *ar) { Owner(L)->debugCb(L, ar); }

void v9script::impl53::debugHook(lua_State *L, lua_Debug *ar) {
    // Every hook of a stopped run raises, in whichever thread it comes.
    if (stopped) return RaiseStop(L, kStopText);
    // Call, return and line events serve tracing only and skip the time check. A false from
    // TraceEvent stops the run just as an overrun does.
    if (ar->event != LUA_HOOKCOUNT) {
        if (!debug->Tracing() || TraceEvent(L, ar)) return;
        return RaiseStop(L, kStopText);
    }
    // A thread left hooked on every instruction by a stopped run.
    if (lua_gethookcount(L) != hookCount)
        lua_sethook(L, CountHook, lua_gethookmask(L), hookCount);
    if (runs == 0 || !owner->checkTime()) return;
    SetOverrun(false);
    if (Tunables::DebugLevel(DT_SCRIPT) > 3)
        DebugLog::Printf("SCRIPT v9script::impl53::debugHook scriptCancelMsg block\n");
    RaiseStop(L, kStopText);
}

bool v9script::impl53::LoadAndRun(const char *text, bool file, Error *e) {
    if (ErrorAlreadySet(e)) return false;
    // run must outlive the reporting below: its destructor clears stopped, which is still read
    // after the catch.
    Run run(*this);
    std::string failure;
    try {
        if (file) {
            state->RunFile(text);
        } else {
            state->Run(text);
        }
        // A script may return normally although it was stopped, for instance when the allocator
        // found the time used up while freeing a block. Such a run counts as failed.
        if (!run.Stopped()) return true;
    } catch (const std::exception &x) {
        failure = x.what();
    }
    // The first match wins: the reason for a stop, then an error recorded while the script ran,
    // and only without either the exception's own text.
    if (run.Stopped()) {
        TakeRealError(e);
    } else if (realError.GetSeverity() > E_INFO) {
        // A file run ended by os.exit leaves the caller's Error alone.
        if (IsExitMarker(realError)) {
            realError.Clear();
        } else {
            TakeRealError(e);
        }
    } else {
        e->Set(MsgScript::ScriptRuntimeError) << EngineName() << failure.c_str();
    }
    return false;
}

bool v9script::impl53::RunFile(const char *path, Error *e) { return LoadAndRun(path, true, e); }

bool v9script::impl53::RunString(const char *code, Error *e) {
    return LoadAndRun(code, false, e);
}

std::any v9script::impl53::CallFunction(const char *name, Error *e) {
    if (Tunables::DebugLevel(DT_EXTS) > 2)
        DebugLog::Printf("Executing script function '%s'.\n", name);
    if (ErrorAlreadySet(e)) return {};
    Run run(*this);
    std::any result;
    try {
        Lua::Function fn = state->Global<Lua::Function>(name);
        fn.SetHandler(Lua::Function::Traceback(*state));
        Lua::CallResult r = fn.Call();
        if (run.Stopped()) {
            // reported below
        } else if (r.Valid()) {
            // Only the first result is kept. A function that returns none yields a reference made
            // from null, so an empty any is left to mean failure.
            result = r.Size() ? r[0] : Lua::Ref::Make(*state, nullptr);
        } else {
            std::string text = r.Get<std::string>(0);  // throws for other error values
            if (realError.GetSeverity() > E_INFO) {
                TakeRealError(e);
            } else {
                e->Set(MsgScript::ScriptRuntimeError) << EngineName() << text.c_str();
            }
        }
    } catch (const std::exception &x) {
        if (!run.Stopped()) {
            if (realError.GetSeverity() > E_INFO) TakeRealError(e);
            e->Set(MsgScript::ScriptRuntimeError) << EngineName() << x.what();
        }
        result.reset();
    }
    // Checked last, and while run is still alive: a stop overrides whatever was gathered above,
    // even a usable result.
    if (run.Stopped()) {
        result.reset();
        TakeRealError(e);
    }
    return result;
}

bool v9script::impl53::FunctionExists(const char *name) {
    try {
        // Only the value's own type counts, so a table with a __call metamethod gives false. A
        // lookup that throws gives false too.
        return state->Global<Lua::Ref>(name).Type() == LUA_TFUNCTION;
    } catch (const std::exception &) {
        return false;
    }
}

void v9script::impl53::SetRealError(Error &e) {
    // A stopped run keeps the reason it was stopped for: a finalizer runs
    // without hooks and may still reach os.exit.
    if (stopped) return;
    if (IsExitMarker(realError)) {
        // Once os.exit has left its marker, another error replaces it only if every option binding
        // agrees. One refusal keeps the marker; without bindings it is replaced.
        for (const OptionBinding &keep : owner->optionBindings)
            if (!keep(SCR_BINDING_LUA_OPTS_EXIT_REPLACE)) return;
    }
    realError = e;
    realError.Snap();
}

int v9script::impl53::os_execute(lua_State *L) {
    RaiseIfStopped(L);
    const bool haveCommand = !lua_isnoneornil(L, 1);
    // luaL_checkstring raises on a table, for example, so it runs before any C++ object exists.
    // The text stays valid because the argument remains on the stack.
    const char *arg = haveCommand ? luaL_checkstring(L, 1) : "";
    char failure[1024] = "";
    int outcome = RUN_DONE;
    try {
        std::string command(arg);
        // Trims spaces only, not tabs: for "  ls  " b is 2 and f is 3, so substr(2, 2) gives "ls".
        // A command of nothing but spaces becomes empty.
        size_t b = command.find_first_not_of(' ');
        size_t f = command.find_last_not_of(' ');
        command = b == std::string::npos ? std::string() : command.substr(b, f - b + 1);

        Error started;
        pid_t pid = Spawn(command, &started);
        if (started.Test()) {
            StrBuf text;
            started.Fmt(&text, EF_NEWLINE);
            snprintf(failure, sizeof failure, "v9/os_execute: %s", text.Text());
            outcome = RUN_FAILED;
        }
        // One round lasts about 150 ms: the child is looked at before and after the first 100 ms,
        // then the time limit once. After a failed start pid is 0 and the loop is skipped.
        while (pid > 0) {
            if (Ended(pid)) break;
            SleepMs(100);
            if (Ended(pid)) break;
            if (runs > 0 && owner->checkTime()) {
                SetOverrun(false);
                if (Tunables::DebugLevel(DT_SCRIPT) > 3)
                    DebugLog::Printf("SCRIPT v9/os_execute scriptCancelMsg block\n");
                // The whole group: the shell may have started children of its own.
                kill(-pid, SIGTERM);
                kill(pid, SIGTERM);
                // Collecting the shell here leaves no zombie behind, and it is gone before the
                // script is unwound.
                Reap(pid);
                outcome = RUN_STOPPED;
                break;
            }
            SleepMs(50);
        }
    } catch (const std::exception &x) {
        snprintf(failure, sizeof failure, "v9/os_execute: %s\n", x.what());
        outcome = RUN_FAILED;
    }
    // Nothing of C++ is alive from here on.
    if (outcome == RUN_STOPPED) RaiseStop(L, kOsExecuteStopText);
    if (outcome == RUN_FAILED) {
        // lua_pushstring makes its own copy, so the buffer may vanish with this frame when
        // lua_error jumps.
        lua_pushstring(L, failure);
        return lua_error(L);
    }
    if (!haveCommand) {
        // Without a command, Lua's os.execute tells whether a shell is available; here the answer
        // is false.
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    lua_pushstring(L, "exit");
    lua_pushinteger(L, 0);
    return 3;
}

// For failures that arrive as C++ exceptions, as in the catch of ScriptCallback::Run;
// CheckCallResult handles those a call result carries.
void v9script::impl53::ReportRuntimeError(const std::exception &x, const char *lang,
                                          const char *where, Error *e) {
    std::string text = std::string(where) + ": " + x.what();
    e->Set(MsgScript::ScriptRuntimeError) << lang << text.c_str();
}

bool v9script::impl53::CheckCallResult(const Lua::CallResult &r, const char *lang,
                                       const char *where, Error *e) {
    // True means failure. A call that went well still counts as failed when e already holds an
    // error, such as one ScriptCallback::Run merged from errObj.
    if (r.Valid()) return e->Test() != 0;
    // Get throws when the error value cannot be had as a string; ScriptCallback::Run catches that
    // and reports it through ReportRuntimeError.
    std::string text = std::string(where) + ": " + r.Get<std::string>(0);
    e->Set(MsgScript::ScriptRuntimeError) << lang << text.c_str();
    return true;
}
