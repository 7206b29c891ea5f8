// The script class V9: one connection to v9d that a script sets up,
// connects, runs commands on and reads the answers of as Lua values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "script/bind.h"
#include "script/v9script.h"
#include "support/strbuf.h"

class ClientApi;
class Enviro;
class Error;

namespace V9Lua {

class ClientUserV9Lua;
class SpecCache;

class V9Lua {
public:
    enum Flags : uint32_t {
        TAGGED = 0x01,
        CONNECTED = 0x02,
        FACTS_KNOWN = 0x04,
        UNICODE = 0x08,
        NOCASE = 0x10,
        TRACK = 0x20,
        STREAMS = 0x40,
        GRAPH = 0x80,
        // What connecting and disconnecting forget.
        CONNECTION_BITS = CONNECTED | FACTS_KNOWN | UNICODE | NOCASE,
    };

    explicit V9Lua(const std::vector<v9script::ApiBinding> *bindings);
    ~V9Lua();
    V9Lua(const V9Lua &) = delete;
    V9Lua &operator=(const V9Lua &) = delete;

    // Registers the usertype "V9" into target; new objects go through the
    // kind 0 callbacks of *bindings, read at each new.
    static void doBindings(Lua::State &state, const Lua::Table &target,
                           const std::vector<v9script::ApiBinding> *bindings);

    ClientApi &Api() { return *api; }
    bool Connected() const { return (flags & CONNECTED) != 0; }
    // The client library gave up on the connection during a command: it
    // ends once the command has returned.
    void NoteFatal();

    // Settings.
    void SetCharset(const char *name);
    void SetApiLevel(int level);
    void SetDebug(int level);
    void SetTrack(bool on);
    void SetFlag(uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
    bool Flag(uint32_t bit) const { return (flags & bit) != 0; }
    void SetTicketFile(const std::string &path);
    void SetTrustFile(const std::string &path);

    // The connection.
    bool Connect(lua_State *L);
    bool Disconnect();
    bool IsConnected();
    // The output table, or nothing for a command refused before it ran
    // (the script then gets false).
    bool Run(lua_State *L, const std::string &command, const std::vector<std::string> &args,
             Lua::Table *out);
    void Reset();
    void Input(lua_State *L, const Lua::Ref &value);
    // Runs "info" once per connection when the facts are not known yet.
    void LearnServerFacts(lua_State *L, const char *member);
    bool IsIgnored(const std::string &path);
    Lua::Ref ParseSpec(lua_State *L, const std::string &type, const std::string &form);
    Lua::Ref FormatSpec(lua_State *L, const std::string &type, const Lua::Table &table);

    ClientUserV9Lua &Ui() { return *ui; }
    SpecCache &Specs() { return *specCache; }
    Enviro &Env() { return *enviro; }

    // Fields the binding reads and writes directly.
    std::string prog = "unnamed v9lua script";
    std::string version;
    std::string ticketFile;
    std::string trustFile;
    int32_t depth = 0;
    int32_t debug = 0;
    int32_t exceptionLevel = 2;
    int32_t apiLevel = 100;
    int32_t serverLevel = 0;
    uint32_t flags = TAGGED | STREAMS | GRAPH;
    int64_t maxResults = 0;
    int64_t maxScanRows = 0;
    int64_t maxLockTime = 0;

private:
    // Order matters: the handler and the client outlive nothing they use.
    std::unique_ptr<SpecCache> specCache;
    std::unique_ptr<ClientUserV9Lua> ui;
    std::unique_ptr<ClientApi> api;
    std::unique_ptr<Enviro> enviro;
    bool finalPending = false;
};

}  // namespace V9Lua
