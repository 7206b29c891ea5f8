// Extension: one script file loaded into its own script object and asked,
// again and again, to run the hook functions it defines.  The caller data
// record is how the owner hands the script its context (the connection,
// the command, the command's ClientUser) and hears back from it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script/v9script.h"
#include "support/strbuf.h"

class Client;
class ClientUser;
class Error;

// What an owner gives a script; the callbacks answer with their defaults
// until the owner replaces them.
class ExtensionCallerData {
public:
    // (succeeded, text)
    using Answer = std::pair<bool, std::string>;

    ExtensionCallerData();
    virtual ~ExtensionCallerData();
    ExtensionCallerData(const ExtensionCallerData &) = delete;
    ExtensionCallerData &operator=(const ExtensionCallerData &) = delete;

    std::function<void(const char *text)> SetClientMsg;
    std::function<int(const char *text, long, long)> ProgressSet;
    std::function<Answer(const char *text, std::function<bool(const std::string &)> check)>
        ClientEditData;
    std::function<int(long)> ProgressIncrement;
    std::function<Answer(const char *text)> ClientOutputText;
    std::function<Answer(int, const char *text)> ReportError;
    std::function<Answer(std::map<std::string, std::string>)> FstatInfo;
    std::function<int(const char *, const char *, int)> CheckPermission;
    // A hook call failed.
    std::function<void()> SetExtExecError;
};

// The client's record: one per loaded script file.
class ExtensionCallerDataC : public ExtensionCallerData {
public:
    using SsoEntry =
        std::function<int(StrBuf &data, StrBuf &result, int wordCount,
                          std::vector<std::string> args,
                          std::unordered_map<std::string, std::string> vars, Error *e)>;

    // The client command or function of the current hook; kept until the
    // next hook that names one.
    std::string funcName;
    // The script file; names the extension in every message about it.
    std::string scriptPath;
    Client *connection = nullptr;
    // The running command's ClientUser; null whenever no hook runs.
    ClientUser *hookUser = nullptr;
    // The script's loginSSO, once the client bindings put it here.
    SsoEntry ssoEntry;
};

class Extension : public v9script {
public:
    class extImpl;
    class extImpl53;

    // Takes callerData over (it may be null).  Only engine type 1 exists;
    // another leaves the object without an engine part, unusable.
    Extension(int engineType, int apiVersion, std::unique_ptr<ExtensionCallerData> callerData,
              Error *e);
    ~Extension() override;

    virtual void doBindings(Error *e);

    // Runs the file's top-level code once: it defines the hooks.
    bool LoadFile(const char *path, Error *e);
    // The hook's first result converted: int, bool, std::string or a
    // string map; empty for nothing, nil, a float or any other value, and
    // when the call failed (e holds why).  A table holding a value that is
    // not a string throws Lua::Error.
    std::any CallHook(const char *name, Error *e);

    ExtensionCallerData *GetCallerData() { return callerData.get(); }
    extImpl *GetEnginePart() { return enginePart.get(); }

protected:
    void SetEnginePart(std::unique_ptr<extImpl> part) { enginePart = std::move(part); }

private:
    // Destroyed in reverse: the caller data first, then the engine part.
    std::unique_ptr<extImpl> enginePart;
    std::unique_ptr<ExtensionCallerData> callerData;
};

class Extension::extImpl {
public:
    explicit extImpl(Extension *owner) : owner(owner) {}
    virtual ~extImpl();
    extImpl(const extImpl &) = delete;
    extImpl &operator=(const extImpl &) = delete;

    virtual void doBindings(Error *e) = 0;
    virtual std::any RunCallBack(const char *name, Error *e) = 0;

protected:
    Extension *owner;
};

class Extension::extImpl53 : public Extension::extImpl {
public:
    explicit extImpl53(Extension *owner);
    void doBindings(Error *) override {}
    std::any RunCallBack(const char *name, Error *e) override;
};
