/*
 * Passes the work of one script to its engine and keeps what surrounds a run: the limits, the time
 * used and the host's binding callbacks. A run is refused while its Error already holds a problem;
 * otherwise the engine works under a character set private to the thread. Time is counted in
 * nanoseconds from the mark set by StartTime, which must come before the first check, and a limit
 * of zero means no limit. The callbacks that Lua library functions enter through are forwarded to
 * the same engine.
 */
#include "script/v9script.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "i18n/charset.h"
#include "support/debug.h"
#include "support/msgs.h"

namespace {

// Keeps the script's character-set changes on the calling thread.
struct ThreadCharSet {
    // Tied to scope, so the thread's copy is given up on every way out of a run, exceptions
    // included.
    ThreadCharSet() { GlobalCharSet::UseThreadCopy(true); }
    ~ThreadCharSet() { GlobalCharSet::UseThreadCopy(false); }
};

}  // namespace

v9script::v9script(int engineType, int apiVersion, Error *e)
    : apiVersion(apiVersion), engineType(engineType) {
    if (engineType == ENGINE_LUA_53) {
        engine = std::make_unique<impl53>(this, e);
    } else {
        e->Set(MsgServer::InternalError) << "v9script::v9script() bad case!";
    }
}

v9script::~v9script() {
    // The engine goes first, while the bindings still exist. Left to the order of declaration, the
    // bindings would be destroyed before it.
    engine.reset();
    optionBindings.clear();
    userBindings.clear();
    apiBindings.clear();
}

bool v9script::RunFile(const char *path, Error *e) {
    // Tested before the engine is touched, so an Error still set from a failed construction ends
    // here.
    if (ErrorAlreadySet(e)) return false;
    ThreadCharSet charset;
    return engine->RunFile(path, e);
}

bool v9script::RunString(const char *code, Error *e) {
    if (ErrorAlreadySet(e)) return false;
    ThreadCharSet charset;
    return engine->RunString(code, e);
}

std::any v9script::CallFunction(const char *name, Error *e) {
    if (ErrorAlreadySet(e)) return {};
    ThreadCharSet charset;
    return engine->CallFunction(name, e);
}

bool v9script::FunctionExists(const char *name) { return engine->FunctionExists(name); }
const char *v9script::EngineName() { return engine->EngineName(); }
const char *v9script::EngineVersion() { return engine->EngineVersion(); }
bool v9script::SupportsDebugLevel(int level) { return engine->SupportsDebugLevel(level); }

void v9script::SetDebugLevel(int level, const StrPtr *label, const StrPtr &directory, Error *e) {
    engine->SetDebugLevel(level, label, directory, e);
}

static const char *const kDebugLevels[] = {"none", "tracing", "crystal_ball"};

bool v9script::ParseDebugLevel(const char *text, int *level) {
    for (int i = 0; i < 3; i++) {
        // An unknown or null text leaves *level as it was; only the return value tells.
        if (text && !strcmp(text, kDebugLevels[i])) {
            *level = i;
            return true;
        }
    }
    return false;
}

void v9script::DebugLevelName(int level, std::string &out) {
    if (level >= 0 && level < 3) out = kDebugLevels[level];
}

void v9script::SetMaxTime(unsigned seconds) {
    timeLimit = static_cast<int64_t>(seconds) * 1000000000LL;
}

void v9script::SetMaxMem(unsigned mebibytes) {
    memLimit = static_cast<uint32_t>(mebibytes << 20);
}

int64_t v9script::Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void v9script::StartTime() { startMark = Now(); }

void v9script::UpdateTime() {
    int64_t now = Now();
    // Moving the mark along with the sum keeps a stretch from being counted twice, however often
    // this is called.
    timeUsed += now - startMark;
    startMark = now;
}

bool v9script::checkTime() {
    // Brings timeUsed up to date first, so the comparison includes the stretch still running.
    UpdateTime();
    return timeLimit != 0 && timeUsed >= timeLimit;
}

bool v9script::checkMem() const { return memLimit != 0 && memUsed >= memLimit; }

void v9script::ConfigBinding(int kind, std::any binding, Error *e) {
    try {
        switch (kind) {
        case BIND_API:
            // any_cast wants the exact type: a bare lambda in the any throws, which is reported in
            // e, and nothing is added.
            apiBindings.push_back(std::any_cast<ApiBinding>(binding));
            break;
        case BIND_USER:
            userBindings.push_back(std::any_cast<UserBinding>(binding));
            break;
        case BIND_OPTIONS:
            optionBindings.push_back(std::any_cast<OptionBinding>(binding));
            break;
        default:
            e->Set(MsgServer::InternalError) << "v9script::ConfigBinding() bad case!";
        }
    } catch (const std::exception &x) {
        std::string text = std::string("v9script::ConfigBinding() error! ") + x.what();
        e->Set(MsgServer::InternalError) << text.c_str();
    }
}

std::string v9script::FormatDuration(int64_t ns) {
    char buf[64];
    // Whole seconds, cut and not rounded: 3725.9 s gives 01:02:05. Hours do not wrap at 24.
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld",
             static_cast<long long>(ns / 3600000000000LL),
             static_cast<long long>((ns / 60000000000LL) % 60),
             static_cast<long long>((ns / 1000000000LL) % 60));
    return buf;
}

bool v9script::ErrorAlreadySet(Error *e) {
    if (!e->Test()) return false;
    // Added to the earlier error, so the reader sees that the script never ran.
    e->Set(MsgScript::DoNotBlameTheScript);
    return true;
}

std::string v9script::FormatNumber(uint32_t n) { return std::to_string(n); }

int v9script::os_execute(lua_State *L) {
    if (engineType != ENGINE_LUA_53) {
        DebugLog::Printf("v9script::os_execute() bad case!\n");
        return 1;
    }
    return engine ? engine->os_execute(L) : 0;
}

int v9script::timeBreakCb() {
    if (engineType != ENGINE_LUA_53) {
        DebugLog::Printf("v9script::timeBreakCb() bad case!\n");
        return 1;
    }
    return engine->timeBreakCb();
}

void v9script::debugCb(lua_State *L, lua_Debug *ar) {
    if (engineType != ENGINE_LUA_53) {
        DebugLog::Printf("v9script::debugCb() bad case!\n");
        return;
    }
    // reset() empties the pointer before it destroys the engine, so a hook that fires during
    // closing finds null here.
    if (engine) engine->debugHook(L, ar);
}

void v9script::SetRealError(Error &e) {
    if (engineType != ENGINE_LUA_53) {
        DebugLog::Printf("v9script::SetRealError() bad case!\n");
        return;
    }
    if (engine) engine->SetRealError(e);
}
