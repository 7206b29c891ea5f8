// v9script: one loaded script, engine-neutral.  It owns the engine, the
// script's time and memory limits and what it has used of them, and the
// binding callbacks through which the host adjusts every client-library
// object a script creates.  Only the Lua 5.3 engine exists (engine type 1).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "script/bind.h"
#include "support/error.h"

class ClientApi;
class ClientUserLua;
class StrPtr;

// Options a kind 2 binding callback is asked about; only 0 is asked: may
// the recorded exit marker be replaced by a later error?
enum SCR_BINDING_LUA_OPTS { SCR_BINDING_LUA_OPTS_EXIT_REPLACE = 0 };

class v9script {
public:
    class impl;
    class impl53;

    enum { ENGINE_LUA_53 = 1 };
    enum { BIND_API = 0, BIND_USER = 1, BIND_OPTIONS = 2 };

    using ApiBinding = std::function<void(ClientApi &)>;
    using UserBinding = std::function<void(ClientUserLua &)>;
    using OptionBinding = std::function<bool(SCR_BINDING_LUA_OPTS)>;

    v9script(int engineType, int apiVersion, Error *e);
    virtual ~v9script();
    v9script(const v9script &) = delete;
    v9script &operator=(const v9script &) = delete;

    bool RunFile(const char *path, Error *e);
    bool RunString(const char *code, Error *e);
    // A reference (Lua::Ref) to the function's first result; empty on failure.
    std::any CallFunction(const char *name, Error *e);
    bool FunctionExists(const char *name);

    const char *EngineName();
    const char *EngineVersion();
    impl *GetImpl() { return engine.get(); }
    int GetAPIVersion() const { return apiVersion; }

    bool SupportsDebugLevel(int level);
    void SetDebugLevel(int level, const StrPtr *label, const StrPtr &directory, Error *e);
    static bool ParseDebugLevel(const char *text, int *level);
    static void DebugLevelName(int level, std::string &out);

    void SetMaxTime(unsigned seconds);
    void SetMaxMem(unsigned mebibytes);
    int64_t GetMaxTime() const { return timeLimit; }
    uint32_t GetMaxMem() const { return memLimit; }
    uint32_t GetMemUsed() const { return memUsed; }
    // The latest run was stopped for a limit (or a trace failure).
    bool IsCancelled() const { return cancel; }

    static int64_t Now();
    void StartTime();
    void UpdateTime();
    bool checkTime();
    bool checkMem() const;

    void ConfigBinding(int kind, std::any binding, Error *e);
    const std::vector<ApiBinding> &ApiBindings() const { return apiBindings; }
    const std::vector<UserBinding> &UserBindings() const { return userBindings; }
    const std::vector<OptionBinding> &OptionBindings() const { return optionBindings; }

    // True, with the message added, when e already holds a warning or worse:
    // then nothing may run.
    static bool ErrorAlreadySet(Error *e);

    static std::string FormatDuration(int64_t ns);
    static std::string FormatNumber(uint32_t n);

    // Entry points of the changed Lua library functions.
    int os_execute(lua_State *L);
    int timeBreakCb();
    void debugCb(lua_State *L, lua_Debug *ar);
    void SetRealError(Error &e);

private:
    friend class impl53;

    std::unique_ptr<impl> engine;
    int apiVersion;
    uint32_t memUsed = 0;
    uint32_t memLimit = 0;
    int64_t timeUsed = 0;
    int64_t timeLimit = 0;
    int64_t startMark = 0;
    bool cancel = false;
    int engineType;
    std::vector<ApiBinding> apiBindings;
    std::vector<UserBinding> userBindings;
    std::vector<OptionBinding> optionBindings;
};

// The engine interface.
class v9script::impl {
public:
    explicit impl(v9script *owner) : owner(owner) {}
    virtual ~impl() = default;
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    virtual bool SupportsDebugLevel(int level) = 0;
    virtual void SetDebugLevel(int level, const StrPtr *label, const StrPtr &directory,
                               Error *e) = 0;
    virtual bool RunFile(const char *, Error *) { return false; }
    virtual bool RunString(const char *, Error *) { return false; }
    virtual std::any CallFunction(const char *name, Error *e) = 0;
    virtual bool FunctionExists(const char *name) = 0;
    virtual const char *EngineName() { return "no scripting engine"; }
    virtual const char *EngineVersion() { return "no scripting engine version"; }
    virtual int os_execute(lua_State *L) = 0;
    virtual int timeBreakCb() = 0;
    virtual void debugHook(lua_State *L, lua_Debug *ar) = 0;
    virtual void SetRealError(Error &e) = 0;
    virtual Lua::State &GetState() = 0;
    virtual void doBindings() = 0;

protected:
    v9script *owner;
};

// The Lua 5.3 engine: one state whose allocator and count hook enforce the
// owner's limits, with the guarded os functions and package searchers.
class v9script::impl53 : public v9script::impl {
public:
    class Debug;

    impl53(v9script *owner, Error *e);
    ~impl53() override;

    bool SupportsDebugLevel(int level) override { return level < 2; }
    void SetDebugLevel(int level, const StrPtr *label, const StrPtr &directory,
                       Error *e) override;
    bool RunFile(const char *path, Error *e) override;
    bool RunString(const char *code, Error *e) override;
    std::any CallFunction(const char *name, Error *e) override;
    bool FunctionExists(const char *name) override;
    const char *EngineName() override { return engineName; }
    const char *EngineVersion() override { return engineVersion; }
    int os_execute(lua_State *L) override;
    int timeBreakCb() override { return 0; }
    void debugHook(lua_State *L, lua_Debug *ar) override;
    void SetRealError(Error &e) override;
    Lua::State &GetState() override { return *state; }
    void doBindings() override;

    // For the bindings: a host-side step of a script callback threw, or a
    // protected call of a script function failed.
    static void ReportRuntimeError(const std::exception &x, const char *lang, const char *where,
                                   Error *e);
    static bool CheckCallResult(const Lua::CallResult &r, const char *lang, const char *where,
                                Error *e);

    static void *allocator(void *ud, void *block, size_t oldSize, size_t newSize);
    static void CountHook(lua_State *L, lua_Debug *ar);

    const Error &RealError() const { return realError; }

    // One stretch of script code that the host runs (a file, a text, a
    // function call).  The outermost one arms the limits and starts the
    // clock; leaving it adds the time used and disarms a stop.
    class Run {
    public:
        explicit Run(impl53 &engine);
        ~Run();
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;
        // The host stopped the run (realError says why), or its time ran
        // out where no hook or allocation looked: it has failed, whatever
        // the script did afterwards.
        bool Stopped() { return engine.CheckStopped(); }
        // Hands the reason to e; a run inside another keeps it for the outer.
        void TakeStop(Error *e) { engine.TakeRealError(e); }

    private:
        impl53 &engine;
    };

    // For the library functions that catch errors (pcall, xpcall,
    // coroutine.resume), on the way in and after a failure: a stopped run
    // raises again, so nothing is caught.  Returns when the run goes on.
    static void RaiseIfStopped(lua_State *L);

private:
    bool LoadAndRun(const char *text, bool file, Error *e);
    // One traced event; false when the script must stop.
    bool TraceEvent(lua_State *L, lua_Debug *ar);
    static impl53 *Of(lua_State *L);
    // Records a time or memory overrun as realError.
    void SetOverrun(bool memory);
    // Stops the run in progress for the reason in realError: from then on
    // every hook raises, no request grows and nothing catches, so the run
    // unwinds to the host.  Outside a run only cancel is set.  L is the
    // thread in which the stop was seen, when known.
    void Stop(lua_State *L);
    // Stops, then raises msg, one of the texts the state keeps interned, so
    // that raising allocates nothing.
    void RaiseStop(lua_State *L, const char *msg);
    // Stopped, after a last look at the clock: a library call that blocked
    // (io.popen, a database query) uses time that nothing else sees.
    bool CheckStopped();
    // Hands realError to the caller (self-contained); empties it unless a
    // run around this one still needs it.
    void TakeRealError(Error *e);
    void InstallGuardedLibraries();

    // Destroyed after the state and realError: it writes the closing lines.
    std::unique_ptr<Debug> debug;
    int hookCount = 32768;
    Error realError;
    // Host runs in progress (a run may start inside another).
    int runs = 0;
    // The run in progress was stopped; cleared when the outermost run ends.
    bool stopped = false;
    std::unique_ptr<Lua::State> state;
    const char *engineName = "Lua";
    const char *engineVersion = "5.3.6";
};
