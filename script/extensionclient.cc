// The client extension bindings.  Everything a script calls here reaches
// the host through this object's caller data, never through globals, so two
// loaded scripts stay apart.

#include "script/extensionclient.h"

#include <map>
#include <stdexcept>
#include <string>

#include "client/client.h"
#include "client/clientapi.h"
#include "client/clientuser.h"
#include "script/bind.h"
#include "support/msgs.h"

namespace {

// Gives a Lua 5.3 state the functions a client-side script can call, and gives the host a way to
// call the script's loginSSO. The constructor checks the caller data, builds the engine part,
// whose own constructor runs doBindings, and then filters package.path. Functions called by the
// script fetch the caller data at that moment, so messages and prompts go to the user of the
// command then running. In the other direction the host calls ssoEntry, which leads to LoginSSO.
// The caller data must be in place before the part is built, because doBindings stores ssoEntry in
// it.
std::string Text(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

// package.path without the entries that are relative to the current
// directory: require must not pick up a module planted where the client
// happens to run.
std::string AbsoluteEntries(const std::string &path) {
    // Walks the entries between semicolons and copies those that start with a slash.
    // "/a/?.lua;./?.lua;;/b/?.lua" gives "/a/?.lua;/b/?.lua": the relative entry and the empty one
    // drop out. The last entry has no semicolon, so f becomes the size and b = f + 1 steps past
    // it, which ends the loop; an empty path gives an empty result.
    std::string out;
    size_t b = 0;
    while (b <= path.size()) {
        size_t f = path.find(';', b);
        if (f == std::string::npos) f = path.size();
        if (f > b && path[b] == '/') {
            if (!out.empty()) out += ';';
            out.append(path, b, f - b);
        }
        b = f + 1;
    }
    return out;
}

// The running command's user, or a script error: outside a hook nobody
// would see the message or answer the prompt.
ClientUser *HookUser(ExtensionCallerDataC *data, const char *what) {
    ClientUser *ui = data ? data->hookUser : nullptr;
    if (!ui) throw std::runtime_error(std::string(what) + ": no client command is running");
    return ui;
}

// A message about the script to the running command's user: information
// to Message, an error to HandleError.
void Tell(ExtensionCallerDataC *data, const char *what, const ErrorId &id,
          const std::string &text) {
    // Looked up before the message is built, so without a running command the exception comes
    // first and nothing is sent.
    ClientUser *ui = HookUser(data, what);
    Error msg;
    msg.Set(id) << data->scriptPath.c_str() << text.c_str();
    if (id.Severity() > E_INFO) {
        ui->HandleError(&msg);
    } else {
        ui->Message(&msg);
    }
}

std::string ErrorValueText(const Lua::Ref &v) {
    // A Lua error can carry a value of any type: error({}) comes out as "(error object is a table
    // value)".
    if (v.Is<std::string>()) return v.As<std::string>();
    return "(error object is a " + std::string(lua_typename(v.L(), v.Type())) + " value)";
}

}  // namespace

ExtensionClient::ExtensionClient(int engineType, int apiVersion,
                                 std::unique_ptr<ExtensionCallerData> data, Error *e)
    : Extension(engineType, apiVersion, std::move(data), e) {
    // Another engine type, or a base constructor that left no implementation, ends here without
    // client bindings, and e is not changed.
    if (engineType != ENGINE_LUA_53 || !GetImpl()) return;
    if (!ClientData()) {
        e->Set(MsgScript::DevErr) << "ExtensionClient::ExtensionClient() without client caller data";
        return;
    }
    SetEnginePart(std::make_unique<extImpl53client>(this, e));

    Lua::Table package = GetImpl()->GetState().Global<Lua::Table>("package");
    package.Set("path", AbsoluteEntries(package.Get<std::string>("path")));
}

ExtensionClient::~ExtensionClient() = default;

void ExtensionClient::RemoveExtensionControls() {
    // The cast gives null when the constructor returned early, and then there is nothing to
    // remove.
    if (auto *part = dynamic_cast<extImpl53client *>(GetEnginePart()))
        part->RemoveExtensionControls();
}

ExtensionClient::extImpl53client::extImpl53client(ExtensionClient *owner, Error *e)
    : extImpl53(owner) {
    // A virtual call made in a constructor runs this class's version, so a class derived from this
    // one would not get its own doBindings called here.
    doBindings(e);
}

void ExtensionClient::extImpl53client::RemoveExtensionControls() {
    Lua::Table api = State()
                         .Global<Lua::Table>("Orvan")
                         .Get<Lua::Table>("Core")
                         .Get<Lua::Table>("V9API")
                         .Get<Lua::Table>("ClientApi");
    // Undoes what the end of doBindings put into this table; running doBindings again would bring
    // both functions back.
    api.Set("EnableExtensions", nullptr);
    api.Set("DisableExtensions", nullptr);
}

void ExtensionClient::extImpl53client::doBindings(Error *) {
    Lua::State &S = State();
    Lua::Table core = S.Global<Lua::Table>("Orvan").Get<Lua::Table>("Core");
    Lua::Table client = Lua::Table::New(S);
    core.Set("Client", client);

    client.Set("Action", Lua::Enumeration(S, {{"FAIL", 1},
                                               {"PASS", 2},
                                               {"REPLACE", 3},
                                               {"PRE_DEBUG", 4},
                                               {"ABORT", 5},
                                               {"EARLY_RETURN", 6}}));

    // The functions bound with this hold a bare pointer, so the part must live as long as the
    // state can call them.
    client.Set("ClientMsg", Lua::Bind([this](const std::string &text) {
                   Tell(Self()->ClientData(), "Client.ClientMsg", MsgScript::ExtClientMsg, text);
               }));
    client.Set("ClientError", Lua::Bind([this](const std::string &text) {
                   Tell(Self()->ClientData(), "Client.ClientError", MsgScript::ExtClientError,
                        text);
               }));
    client.Set("ClientPrompt", Lua::Bind([this](const std::string &text, bool noEcho) {
                   ExtensionCallerDataC *data = Self()->ClientData();
                   ClientUser *ui = HookUser(data, "Client.ClientPrompt");
                   Error msg, failed;
                   msg.Set(MsgScript::ExtClientPrompt) << data->scriptPath.c_str() << text.c_str();
                   StrBuf answer;
                   // A failed prompt leaves whatever answer it got.
                   ui->Prompt(&msg, answer, noEcho ? 1 : 0, &failed);
                   return Text(answer);
               }));
    client.Set("GetVar", Lua::Bind([this](lua_State *L, const std::string &name) -> Lua::Ref {
                   ExtensionCallerDataC *data = Self()->ClientData();
                   Client *c = data->connection;
                   // Needs no connection, so it is answered before the test for one. The other
                   // names, func included, give an empty reference until there is a connection.
                   if (name == "sourcePath") return Lua::Ref::Make(L, data->scriptPath);
                   if (!c) return Lua::Ref();
                   if (name == "client") return Lua::Ref::Make(L, Text(c->GetClient()));
                   if (name == "cwd") return Lua::Ref::Make(L, Text(c->GetCwd()));
                   if (name == "port") return Lua::Ref::Make(L, Text(c->GetPort()));
                   if (name == "user") return Lua::Ref::Make(L, Text(c->GetUser()));
                   if (name == "func") return Lua::Ref::Make(L, data->funcName);
                   if (name == "argc")
                       return Lua::Ref::Make(L, static_cast<lua_Integer>(c->GetArgc()));
                   if (name == "argv") {
                       std::vector<std::string> argv;
                       // A null pointer from GetArgv ends the list, so the loop does not depend on
                       // GetArgc.
                       for (int i = 0; StrPtr *a = c->GetArgv(i); i++) argv.push_back(Text(*a));
                       return Lua::Ref::Make(L, std::move(argv));
                   }
                   if (name == "ticket") return Lua::Ref::Make(L, Text(c->GetPassword()));
                   if (name == "zerosync") {
                       // Keeps an unset variable, an empty reference, apart from one set to an
                       // empty string.
                       StrPtr *v = c->GetVar("zerosync");
                       return v ? Lua::Ref::Make(L, Text(*v)) : Lua::Ref();
                   }
                   return Lua::Ref();
               }));

    Lua::Table api = S.Global<Lua::Table>("Orvan")
                         .Get<Lua::Table>("Core")
                         .Get<Lua::Table>("V9API")
                         .Get<Lua::Table>("ClientApi");
    api.Set("EnableExtensions", Lua::Bind([](ClientApi &a) {
                Error e;
                a.EnableExtensions(&e);
                return e.Test() != 0;
            }));
    api.Set("DisableExtensions", Lua::Bind([](ClientApi &a) { a.DisableExtensions(); }));

    Self()->ClientData()->ssoEntry = [this](StrBuf &data, StrBuf &result, int wordCount,
                                              std::vector<std::string> args,
                                              std::unordered_map<std::string, std::string> vars,
                                              Error *e) {
        return LoginSSO(data, result, wordCount, std::move(args), std::move(vars), e);
    };
}

int ExtensionClient::extImpl53client::LoginSSO(StrBuf &data, StrBuf &result, int wordCount,
                                               std::vector<std::string> args,
                                               std::unordered_map<std::string, std::string> vars,
                                               Error *e) {
    // There are three outcomes. A true first value from the script gives 1, with its second value
    // in result. A false one gives 0 and leaves e alone. A stop, a script error or an exception
    // gives 0 with the reason in e. result is written just before the 1 is returned.
    Lua::State &S = State();
    // Only the Lua engine makes this part.
    v9script::impl53::Run run(static_cast<v9script::impl53 &>(*owner->GetImpl()));
    std::string failure;
    try {
        Lua::Function login(S.Global<Lua::Ref>("loginSSO"), Lua::Function::Traceback(S));
        std::map<std::string, std::string> table(vars.begin(), vars.end());
        Lua::CallResult r = login.Call(static_cast<lua_Integer>(wordCount), std::move(args),
                                       std::move(table), Text(data));
        // A stop is tested ahead of the results, so values from an interrupted call are not taken
        // for an answer. It is tested again once the second value has been read and before result
        // is written.
        if (run.Stopped()) {
            // reported below
        } else if (!r.Valid()) {
            failure = ErrorValueText(r[0]);
        } else if (r.Get<bool>(0)) {
            std::string answer = r.Get<std::string>(1);
            if (!run.Stopped()) {
                result.Set(answer.data(), static_cast<int>(answer.size()));
                return 1;
            }
        } else {
            return 0;
        }
    } catch (const std::exception &x) {
        failure = x.what();
    }
    // The stop is reported in place of the failure text, which is still empty when the first
    // branch above was taken.
    if (run.Stopped()) {
        run.TakeStop(e);
        return 0;
    }
    std::string text = "loginSSO: " + failure;
    e->Set(MsgScript::ScriptRuntimeError) << owner->EngineName() << text.c_str();
    return 0;
}
