// ClientApi for scripts.  Each object owns its own Client; the host's kind 0
// callbacks see it before the script does.

#include "script/clientapilua.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "client/clientuser.h"
#include "script/errorlua.h"
#include "support/strbuf.h"

// Only the "api" value is capped: with a limit of 80, "99999" goes on as "80" while "79" goes on
// as given. Text that doesn't start with a number reads as 0 and is passed on unchanged. A limit
// of 0 turns the test off.
void ClientApiLua::SetProtocol(const char *name, const char *value) {
    // Declared outside the if because value may point into its buffer until the base call returns.
    std::string limited;
    if (maxApiLevel > 0 && name && value && strcmp(name, "api") == 0 &&
        strtol(value, nullptr, 10) >= maxApiLevel) {
        limited = std::to_string(maxApiLevel);
        value = limited.c_str();
    }
    ClientApi::SetProtocol(name, value);
}

namespace {

std::string Text(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

}  // namespace

// The lambda for "new" captures the bindings pointer, not a copy of the vector, so the vector must
// outlive every call of "new" in this state. With null, new objects get no setup.
void ClientApiLua::doBindings(Lua::State &state, const Lua::Table &target,
                              const std::vector<v9script::ApiBinding> *bindings) {
    Lua::Usertype<ClientApiLua>(state, "ClientApi")
        .Bases<ClientApi>()
        .Set("new",
             [bindings] {
                 auto api = std::make_unique<ClientApiLua>();
                 if (bindings)
                     for (const v9script::ApiBinding &b : *bindings) b(*api);
                 // The bindings have run by now, so the script can still override their settings
                 // with the setters below.
                 return api;
             })
        .Set("Init",
             [](ClientApiLua &a, Error &e) {
                 a.Init(&e);
                 // The details stay in the script's own Error. Lua counts 0 as true, so a script
                 // has to compare this result with a number instead of testing it bare.
                 return e.Test() ? 1 : 0;
             })
        .Set("Final",
             [](ClientApiLua &a) {
                 // The script passes no Error here, so the message ends with this local one and
                 // only the 1 or 0 gets out.
                 Error e;
                 a.Final(&e);
                 return e.Test() ? 1 : 0;
             })
        .Set("Run",
             [](ClientApiLua &a, const std::string &command, ClientUser *ui) {
                 // The client writes its output to ui: without one it has none.
                 if (!ui) throw std::runtime_error("ClientApi:Run needs a ClientUser");
                 a.Run(command.c_str(), ui);
             })
        .Set("SetClient", [](ClientApiLua &a, const std::string &v) { a.SetClient(v.c_str()); })
        .Set("SetHost", [](ClientApiLua &a, const std::string &v) { a.SetHost(v.c_str()); })
        .Set("SetUser", [](ClientApiLua &a, const std::string &v) { a.SetUser(v.c_str()); })
        .Set("SetPort", [](ClientApiLua &a, const std::string &v) { a.SetPort(v.c_str()); })
        .Set("SetVersion", [](ClientApiLua &a, const std::string &v) { a.SetVersion(v.c_str()); })
        .Set("SetProg", [](ClientApiLua &a, const std::string &v) { a.SetProg(v.c_str()); })
        .Set("SetVar",
             [](ClientApiLua &a, const std::string &name, const std::string &value) {
                 // Passing the lengths keeps a NUL inside a name or value from ending it, as it
                 // would in the setters that hand over c_str() alone.
                 a.SetVar(StrPtr(name.c_str(), static_cast<int>(name.size())),
                          StrPtr(value.c_str(), static_cast<int>(value.size())));
             })
        .Set("SetProtocol",
             Lua::Overload{[](ClientApiLua &a, const std::string &name) {
                               a.SetProtocolName(name.c_str());
                           },
                           [](ClientApiLua &a, const std::string &name, const std::string &value) {
                               a.ClientApi::SetProtocol(name.c_str(), value.c_str());
                           }})
        .Set("SetPassword", [](ClientApiLua &a, const std::string &v) { a.SetPassword(v.c_str()); })
        .Set("GetPort", [](ClientApiLua &a) { return Text(a.GetPort()); })
        .Set("GetUser", [](ClientApiLua &a) { return Text(a.GetUser()); })
        .Set("IsUnicode", [](ClientApiLua &a) { return a.IsUnicode() ? 1 : 0; })
        .Set("SetTrans",
             [](ClientApiLua &a, int output, int content, int fnames, int dialog) {
                 a.SetTrans(output, content, fnames, dialog);
             })
        .Set("Null", [](const Lua::Ref &) { return std::string(); })
        .RegisterIn(target);
}
