/*
 * Runs hooks in a loaded script and turns the first result of each into a plain C++ value.
 * Extension picks an engine part by engine type and passes CallHook on to it; the part goes back
 * through its owner to CallFunction, then checks the Error and converts the Lua value. LoadFile
 * must come first, since it is what defines the hooks. A failed call is also signalled through the
 * caller data.
 */
#include "script/extension.h"

#include <typeinfo>

#include "script/bind.h"
#include "support/msgs.h"

// Every callback gets a body, because calling an empty std::function throws
// std::bad_function_call. An owner replacing one must not put an empty function in its place.
ExtensionCallerData::ExtensionCallerData()
    : SetClientMsg([](const char *) {}),
      ProgressSet([](const char *, long, long) { return 1; }),
      ClientEditData([](const char *, std::function<bool(const std::string &)>) {
          // Answers success with an empty text and never calls the check function.
          return Answer(true, std::string());
      }),
      ProgressIncrement([](long) { return 1; }),
      ClientOutputText([](const char *) { return Answer(true, "Success"); }),
      ReportError([](int, const char *) { return Answer(true, "Success"); }),
      FstatInfo([](std::map<std::string, std::string>) { return Answer(true, "Success"); }),
      CheckPermission([](const char *, const char *, int) { return 0; }),
      SetExtExecError([] {}) {}

ExtensionCallerData::~ExtensionCallerData() = default;

Extension::extImpl::~extImpl() = default;

Extension::Extension(int engineType, int apiVersion,
                     std::unique_ptr<ExtensionCallerData> data, Error *e)
    : v9script(engineType, apiVersion, e), callerData(std::move(data)) {
    if (engineType == ENGINE_LUA_53) {
        // The base and callerData are already built here, though this constructor is still
        // running; the part only stores the pointer.
        enginePart = std::make_unique<extImpl53>(this);
    } else {
        e->Set(MsgScript::DevErr) << "Extension::Extension() bad case!";
    }
}

Extension::~Extension() {
    // Spells the order out, so that it holds even if the members are rearranged. Both are gone
    // before the v9script base is destroyed.
    callerData.reset();
    enginePart.reset();
}

void Extension::doBindings(Error *e) {
    if (enginePart) enginePart->doBindings(e);
}

bool Extension::LoadFile(const char *path, Error *e) { return RunFile(path, e); }

std::any Extension::CallHook(const char *name, Error *e) {
    // With an unknown engine type the constructor has already reported the error; e is left
    // untouched here.
    if (!enginePart) return {};
    return enginePart->RunCallBack(name, e);
}

Extension::extImpl53::extImpl53(Extension *owner) : extImpl(owner) {}

std::any Extension::extImpl53::RunCallBack(const char *name, Error *e) {
    std::any r = owner->CallFunction(name, e);
    // From E_WARN up the call counts as failed and its result is dropped, while an E_INFO message
    // lets the result through.
    if (e->GetSeverity() >= E_WARN) {
        if (ExtensionCallerData *data = owner->GetCallerData()) data->SetExtExecError();
        return {};
    }
    if (!r.has_value()) return {};

    Lua::Ref value;
    try {
        value = std::any_cast<Lua::Ref>(std::move(r));
    } catch (const std::bad_any_cast &x) {
        std::string text = std::string("Extension::extImpl53::RunCallBack: ") + x.what();
        e->Set(MsgServer::InternalError) << text.c_str();
        return {};
    }
    r.reset();

    using StringMap = std::unordered_map<std::string, std::string>;
    lua_State *L = value.L();
    switch (value.Type()) {
    case LUA_TTABLE:
        // Skips keys that are not strings; a value that is not one throws.
        return value.As<StringMap>();
    case LUA_TUSERDATA:
        if (value.Is<StringMap>()) return value.As<StringMap>();
        return {};
    case LUA_TBOOLEAN:
        return value.As<bool>();
    // The Lua type decides, without conversion: the string "2" stays a string and does not become
    // the number 2.
    case LUA_TSTRING:
        return value.As<std::string>();
    case LUA_TNUMBER: {
        Lua::EnsureStack(L, 2);
        value.Push(L);
        bool whole = lua_isinteger(L, -1) != 0;
        lua_Integer n = lua_tointeger(L, -1);
        lua_pop(L, 1);
        // 2.0 is not the action 2.
        if (whole) return static_cast<int>(n);
        return {};
    }
    default:
        return {};
    }
}
