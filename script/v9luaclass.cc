// The script class V9.  Failures that scripts see as Lua errors are thrown
// as C++ exceptions: the binding layer raises them with the calling script
// position in front, after every C++ object of the call is gone.

#include "script/v9luaclass.h"

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <stdexcept>

#include "client/clientapi.h"
#include "files/hostenv.h"
#include "files/ignore.h"
#include "i18n/charset.h"
#include "script/v9luaresult.h"
#include "script/v9luaspec.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/tunable.h"

namespace V9Lua {

namespace {

// Gives a Lua script one client connection as an object with properties and methods. Settings go
// into the client library or into fields, and Run copies those fields into the client before each
// command. Connect sets CONNECTED; Run then resets the handler, hands control to the client with
// that handler, and turns the collected results into a table or an exception. The flags field
// mixes script switches with what is known of the current connection, and exceptionLevel picks
// which outcomes throw: errors from 1 up, warnings and misuse at 2. The binding table at the end
// maps script names onto these methods.
std::string Str(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

std::string FmtError(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return Str(out);
}

// The RPC trace of this object's connection: raised for the calling
// thread while the object talks to the server, and put back afterwards,
// so that neither other threads nor other objects are traced.
class ThreadTrace {
public:
    // Only ever raises a level: at debug 9 the RPC trace becomes 5 and SSL stays put, at 11 SSL
    // becomes 3 as well. A thread already tracing at a higher level keeps it.
    explicit ThreadTrace(int level)
        : rpc(tunableThreadDebug[DT_RPC]), ssl(tunableThreadDebug[DT_SSL]) {
        if (level > 8 && rpc < 5) tunableThreadDebug[DT_RPC] = 5;
        if (level > 10 && ssl < 3) tunableThreadDebug[DT_SSL] = 3;
    }
    // Writes back both saved values, raised or not, so a trace level changed while the guard lives
    // is undone too.
    ~ThreadTrace() {
        tunableThreadDebug[DT_RPC] = rpc;
        tunableThreadDebug[DT_SSL] = ssl;
    }
    ThreadTrace(const ThreadTrace &) = delete;
    ThreadTrace &operator=(const ThreadTrace &) = delete;

private:
    int rpc, ssl;
};

// depth counts the command in progress, also when the run throws.
class Depth {
public:
    // Holds a reference, so the counter must outlive the guard. Run refuses to start while the
    // counter is not 0.
    explicit Depth(int32_t &d) : d(d) { d++; }
    ~Depth() { d--; }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;

private:
    int32_t &d;
};

// The quotes are part of the result: command sync with arguments -n and a gives "v9 sync -n a". It
// serves traces and error messages; arguments are joined by spaces without escaping, so the text
// cannot be split back reliably.
std::string CommandLine(const std::string &command, const std::vector<std::string> &args) {
    std::string line = "\"v9 " + command;
    for (const std::string &a : args) line += " " + a;
    return line + "\"";
}

}  // namespace

// The handler receives this before api and enviro exist, because members are built in declaration
// order. Its constructor therefore must not call Api() or Env().
V9Lua::V9Lua(const std::vector<v9script::ApiBinding> *bindings)
    : specCache(new SpecCache), ui(new ClientUserV9Lua(this, specCache.get())),
      api(new ClientApi), enviro(new Enviro) {
    api->SetProtocol("specstring", "");

    StrBuf cwd;
    HostEnv::GetCwd(cwd, enviro.get());
    // The configuration is loaded before the variables below are looked up, so that its values can
    // count there.
    if (cwd.Length()) enviro->LoadConfig(cwd);

    StrBuf path;
    HostEnv::GetTicketFile(path);
    ticketFile = Str(path);
    // An environment setting replaces the default path worked out just above. Only the field is
    // filled here; the client is told a path when SetTicketFile runs.
    if (const char *v = enviro->Get("V9TICKETS")) ticketFile = v;
    path.Clear();
    HostEnv::GetTrustFile(path);
    trustFile = Str(path);
    if (const char *v = enviro->Get("V9TRUST")) trustFile = v;

    std::string charset = Str(api->GetCharset());
    // A name the library does not know leaves translation as it is.
    if (!charset.empty()) {
        // SetCharset throws for an unknown name, and letting that out would make creating the
        // object fail.
        try {
            SetCharset(charset.c_str());
        } catch (const std::exception &) {
        }
    }

    // The callbacks come last, so they see a client with its defaults in place and can override
    // them. A null list means there are none.
    if (bindings)
        for (const v9script::ApiBinding &b : *bindings) b(*api);
}

// Ends an open connection before the members go. The error from Final is dropped because a
// destructor has no caller to report it to. After that the members are released in the exact
// reverse of their construction.
V9Lua::~V9Lua() {
    if (Connected()) {
        Error dropped;
        ThreadTrace trace(debug);
        api->Final(&dropped);
    }
    enviro.reset();
    // The client first: it may still point at the handler.
    api.reset();
    ui.reset();
    specCache.reset();
}

// Does not call Final itself, since the client is still inside its own Run at this point. It
// leaves finalPending for V9Lua::Run, which closes the connection once the client has returned.
// With CONNECTED cleared, a later Disconnect or destructor does not close it a second time.
void V9Lua::NoteFatal() {
    flags &= ~CONNECTED;
    finalPending = true;
}

// ---- settings --------------------------------------------------------------

void V9Lua::SetCharset(const char *name) {
    if (debug > 0) Trace("[V9] Setting charset: %s", name ? name : "");
    // A null name, which is what nil from the script becomes, means the same as "none":
    // translation is switched off and no charset lookup is made.
    if (!name || strcmp(name, "none") == 0) {
        api->SetTrans(0, -2, -2, -2);
        return;
    }
    int named = CharSetApi::Lookup(name, enviro.get());
    int utf8 = CharSetApi::Lookup("utf8");
    // Thrown before the client is touched, so after a bad name the earlier translation and charset
    // name still hold.
    if (named < 0) throw std::runtime_error(std::string("Unknown or unsupported charset: ") + name);
    api->SetTrans(utf8, named, utf8, utf8);
    api->SetCharset(name);
}

// Keeps the level in a field as well, because Run compares it when it decides whether to ask for
// streams and graph.
void V9Lua::SetApiLevel(int level) {
    apiLevel = level;
    api->SetProtocol("api", std::to_string(level).c_str());
}

// The handler and the spec cache hold their own copies of the level. Change it through here, since
// writing the field alone would leave those two at the old one.
void V9Lua::SetDebug(int level) {
    debug = level;
    ui->debug = level;
    specCache->debug = level;
}

void V9Lua::SetTrack(bool on) {
    // Connect passes the track setting to the client before Init, so a change on a live connection
    // would come too late. At exception level 0 the request is ignored without a word; otherwise
    // it throws.
    if (Connected()) {
        if (exceptionLevel != 0)
            throw std::runtime_error(
                "V9.track - Can't change performance tracking once you've connected.");
        return;
    }
    SetFlag(TRACK, on);
    ui->tracking = on ? 1 : 0;
}

// The field is what the script reads back as ticket_file, so the client and the copy are updated
// together.
void V9Lua::SetTicketFile(const std::string &path) {
    api->SetTicketFile(path.c_str());
    ticketFile = path;
}

void V9Lua::SetTrustFile(const std::string &path) {
    api->SetTrustFile(path.c_str());
    trustFile = path;
}

// ---- the connection ------------------------------------------------------------

bool V9Lua::Connect(lua_State *L) {
    // Brings the connection up and leaves either CONNECTED set or the client closed again. Calling
    // it while connected is harmless below exception level 2 and returns true.
    if (debug > 0) Trace("[V9] Connecting to Tarsel");
    if (Connected()) {
        if (exceptionLevel > 1) throw std::runtime_error("V9#connect - Tarsel client already connected!");
        return true;
    }
    if (Flag(TRACK)) api->SetProtocol("track", "");
    // Facts learned from an earlier server must not be taken for those of the next one. Clearing
    // FACTS_KNOWN makes the first command read them again.
    flags &= ~CONNECTION_BITS;
    Error e;
    {
        ThreadTrace trace(debug);
        api->Init(&e);
        if (e.Test()) {
            // Whatever the attempt left open goes; the next connect starts afresh.
            Error dropped;
            // Uses its own Error object, so that closing cannot overwrite the reason in e, which
            // is still needed below.
            api->Final(&dropped);
        }
    }
    if (e.Test()) {
        ui->luaState = L;
        // Stored before the throw, so the script finds the reason in its errors property whether
        // the failure is raised or returned as false.
        ui->Results().AddError(&e, L);
        if (exceptionLevel != 0) throw std::runtime_error("V9#connect - " + FmtError(e));
        return false;
    }
    flags |= CONNECTED;
    return true;
}

// Returns true both for a closed connection and, below exception level 2, for one that was not
// open. The spec cache is put back to its builtins and the connection bits are cleared on both
// paths, before the throw.
bool V9Lua::Disconnect() {
    if (debug > 0) Trace("[V9] Disconnect");
    if (Connected()) {
        Error dropped;
        {
            ThreadTrace trace(debug);
            api->Final(&dropped);
        }
        flags &= ~CONNECTION_BITS;
        specCache->RestoreBuiltins();
        return true;
    }
    specCache->RestoreBuiltins();
    flags &= ~CONNECTION_BITS;
    if (exceptionLevel > 1) throw std::runtime_error("V9#disconnect - not connected");
    return true;
}

bool V9Lua::IsConnected() {
    if (!Connected()) return false;
    // The flag alone can be stale, as the link may have dropped since the last command. A dropped
    // link is closed here, so reading this property can change the object's state.
    if (!api->Dropped()) return true;
    Disconnect();
    return false;
}

// Runs one command from start to finish. A false return means it was not started, either because
// another is in progress or because there is no connection at exception level 0. Once it has run,
// problems are thrown, or at level 0 left in the results for the script to look at.
bool V9Lua::Run(lua_State *L, const std::string &command, const std::vector<std::string> &args,
                Lua::Table *out) {
    const std::string line = CommandLine(command, args);
    if (debug > 0) Trace("[V9] Executing %s", line.c_str());
    // Catches a script that calls run from a callback of a running command. The test comes before
    // ui->Reset(), which would disturb the results the outer command is still collecting.
    if (depth != 0) return false;
    ui->Reset();
    if (!Connected()) {
        if (exceptionLevel != 0) throw std::runtime_error("V9#run - not connected.");
        return false;
    }
    ui->cmd.Set(command.c_str());
    // The client takes writable char pointers, so the arguments are copied. argv points into
    // argStore, which must stay unchanged and alive until api->Run returns; the pointers are
    // therefore taken after the copy is complete.
    std::vector<std::string> argStore(args);
    std::vector<char *> argv;
    for (std::string &a : argStore) argv.push_back(&a[0]);
    {
        // This block ends before results are examined, so depth is back to 0 by the time an error
        // is thrown from them.
        Depth running(depth);
        ui->luaState = L;
        api->SetProg(prog.c_str());
        if (!version.empty()) api->SetVersion(version.c_str());
        if (Flag(TAGGED)) api->SetVar("tag");
        // Both features depend on the API level: at 70 streams are requested but graph is not,
        // which needs at least 82. The variables are set again for each command.
        if (Flag(STREAMS) && apiLevel > 69) api->SetVar("enableStreams");
        if (Flag(GRAPH) && apiLevel > 81) api->SetVar("enableGraph");
        // A limit of 0 means no limit was chosen, and the variable is then not sent.
        if (maxResults) api->SetVar("maxResults", std::to_string(maxResults).c_str());
        if (maxScanRows) api->SetVar("maxScanRows", std::to_string(maxScanRows).c_str());
        if (maxLockTime) api->SetVar("maxLockTime", std::to_string(maxLockTime).c_str());
        api->SetArgv(static_cast<int>(argv.size()), argv.data());
        {
            ThreadTrace trace(debug);
            api->Run(command.c_str(), ui.get());
            // Set by NoteFatal during the run. Closing here, inside the trace scope, keeps the
            // final exchange traced like the command itself.
            if (finalPending) {
                finalPending = false;
                Error dropped;
                api->Final(&dropped);
            }
        }
        // The first command on a connection, whichever it is, picks up the server's facts. For
        // unicode the value must be a number other than 0, while for nocase the mere presence of
        // the entry counts.
        if (!Flag(FACTS_KNOWN)) {
            if (const StrPtr *level = api->GetProtocol("server2")) serverLevel = atoi(level->Text());
            const StrPtr *unicode = api->GetProtocol("unicode");
            if (unicode && atoi(unicode->Text()) != 0) flags |= UNICODE;
            if (api->GetProtocol("nocase")) flags |= NOCASE;
            flags |= FACTS_KNOWN;
        }
    }
    std::string failure;
    // A failure held by the handler is raised at every exception level, 0 included, and takes
    // precedence over counted errors and warnings.
    if (ui->TakeFailure(&failure)) throw std::runtime_error("V9#run - " + failure);
    V9Results &r = ui->Results();
    // With one error and one warning, levels 1 and 2 both raise the error. With a warning alone,
    // level 1 returns the output and level 2 throws.
    if (r.ErrorCount() && exceptionLevel != 0)
        throw std::runtime_error("V9#run - Errors during command execution: " + line);
    if (r.WarningCount() && exceptionLevel > 1)
        throw std::runtime_error("V9#run - Warnings during command execution: " + line);
    *out = r.OutputTable(L);
    return true;
}

void V9Lua::Reset() { ui->Reset(); }

void V9Lua::Input(lua_State *L, const Lua::Ref &value) {
    if (debug > 0) Trace("[V9] Received input for next command");
    ui->SetInput(value, L);
}

// A missing connection throws even at exception level 0, because the property has no truthful
// value then. member only names the property in the message.
void V9Lua::LearnServerFacts(lua_State *L, const char *member) {
    if (!Connected())
        throw std::runtime_error(std::string("V9.") + member +
                                 " - Not connected to a Tarsel Server.");
    if (Flag(FACTS_KNOWN)) return;
    Lua::Table dropped;
    // Run resets the handler first, so results of an earlier operation should be read before this.
    // The output is dropped; what counts is that Run fills in the flags and serverLevel.
    Run(L, "info", {}, &dropped);
}

bool V9Lua::IsIgnored(const std::string &path) {
    Ignore *rules = api->GetIgnore();
    // Without ignore rules nothing is ignored.
    if (!rules) return false;
    return rules->Reject(StrPtr(path.c_str(), static_cast<int>(path.size())),
                         api->GetIgnoreFile(), nullptr) != 0;
}

namespace {

// A conversion that cannot be done: false at exception level 0, else
// raised as "V9#<member> - " and the reason.
Lua::Ref ConversionFailed(lua_State *L, int exceptionLevel, const char *member,
                          const std::string &why) {
    if (exceptionLevel != 0) throw std::runtime_error(std::string("V9#") + member + " - " + why);
    return Lua::Ref::Make(L, false);
}

std::string NoDefinition(const std::string &type) {
    return "No spec definition for " + type + " objects.";
}

}  // namespace

// Works from the definitions in the spec cache and needs no connection check. The definition is
// tested first, so a missing type gets its own message instead of a parse error.
Lua::Ref V9Lua::ParseSpec(lua_State *L, const std::string &type, const std::string &form) {
    if (!specCache->HasDefinition(type))
        return ConversionFailed(L, exceptionLevel, "parse_spec", NoDefinition(type));
    Error e;
    Lua::Table table = specCache->FormToTable(type, form, &e, L);
    if (e.Test()) return ConversionFailed(L, exceptionLevel, "parse_spec", FmtError(e));
    return table;
}

// The reverse of ParseSpec, with the same failure rules: false at exception level 0, an exception
// above it. A partly built form is discarded when e is set.
Lua::Ref V9Lua::FormatSpec(lua_State *L, const std::string &type, const Lua::Table &table) {
    if (!specCache->HasDefinition(type))
        return ConversionFailed(L, exceptionLevel, "format_spec", NoDefinition(type));
    Error e;
    StrBuf form;
    specCache->TableToForm(type, table, form, &e, L);
    if (e.Test()) return ConversionFailed(L, exceptionLevel, "format_spec", FmtError(e));
    return Lua::Ref::Make(L, Str(form));
}

// ---- the binding ---------------------------------------------------------------

namespace {

// A string property of the ClientApi.
template <class Get, class Set>
auto ApiString(Get get, Set set) {
    // The getter copies the text into its own string, so what Lua receives does not depend on the
    // client's buffer. The setter passes a C string, so the value ends at its first zero byte.
    return Lua::Property([get](V9Lua &s) { return Str((s.Api().*get)()); },
                         [set](V9Lua &s, const std::string &v) { (s.Api().*set)(v.c_str()); });
}

template <uint32_t Bit>
auto FlagProperty() {
    // For switches that need no check when changed; Run reads them at the next command. track goes
    // through SetTrack instead, because it is fixed once connected.
    return Lua::Property([](V9Lua &s) { return s.Flag(Bit); },
                         [](V9Lua &s, bool on) { s.SetFlag(Bit, on); });
}

std::vector<std::string> StringArgs(const Lua::Variadic &args) {
    std::vector<std::string> out;
    for (int i = 0; i < args.Size(); i++) {
        // Compares the exact Lua type, so a number is refused instead of being converted:
        // run("sync", 5) raises an argument error.
        if (args.Type(i) != LUA_TSTRING)
            throw Lua::Error(Lua::detail::BadArgument(
                Lua::detail::TypeMismatch(args.L(), args.Index(i), args.Index(i), "string"),
                "table(V9, string, ..."));
        out.push_back(args.Get<std::string>(i));
    }
    return out;
}

}  // namespace

// The lambdas keep the bindings pointer itself, so the list must live as long as scripts can call
// new. Properties whose change has side effects go through a Set method, while plain fields are
// bound directly.
void V9Lua::doBindings(Lua::State &state, const Lua::Table &target,
                       const std::vector<v9script::ApiBinding> *bindings) {
    using Api = ClientApi;
    using StrGet = const StrPtr &(Api::*)();
    using StrSet = void (Api::*)(const char *);
    Lua::Usertype<V9Lua>(state, "V9")
        .Set("new", Lua::Overload{[bindings] { return std::make_unique<V9Lua>(bindings); },
                                  [bindings](const Lua::Table &) {
                                      // The settings table is not read.
                                      return std::make_unique<V9Lua>(bindings);
                                  }})
        .Set("api_level", Lua::Property([](V9Lua &s) { return s.apiLevel; },
                                        [](V9Lua &s, int v) { s.SetApiLevel(v); }))
        .Set("streams", FlagProperty<STREAMS>())
        .Set("tagged", FlagProperty<TAGGED>())
        .Set("track", Lua::Property([](V9Lua &s) { return s.Flag(TRACK); },
                                    [](V9Lua &s, bool on) { s.SetTrack(on); }))
        .Set("graph", FlagProperty<GRAPH>())
        .Set("exception_level", Lua::Property(&V9Lua::exceptionLevel))
        .Set("charset", Lua::Property([](V9Lua &s) { return Str(s.Api().GetCharset()); },
                                      [](V9Lua &s, std::optional<std::string> name) {
                                          s.SetCharset(name ? name->c_str() : nullptr);
                                      }))
        .Set("client", ApiString(StrGet(&Api::GetClient), StrSet(&Api::SetClient)))
        .Set("enviro_file",
             Lua::Property(
                 [](V9Lua &s) {
                     StrBuf *f = s.Env().GetEnviroFile();
                     // No enviro file is reported as an empty string, not as nil.
                     return f ? Str(*f) : std::string();
                 },
                 [](V9Lua &s, const std::string &v) { s.Env().SetEnviroFile(v.c_str()); }))
        .Set("host", ApiString(StrGet(&Api::GetHost), StrSet(&Api::SetHost)))
        .Set("ignore_file", ApiString(StrGet(&Api::GetIgnoreFile), StrSet(&Api::SetIgnoreFile)))
        .Set("language", ApiString(StrGet(&Api::GetLanguage), StrSet(&Api::SetLanguage)))
        .Set("v9config_file", Lua::Readonly([](V9Lua &s) { return Str(s.Api().GetConfig()); }))
        .Set("password", ApiString(StrGet(&Api::GetPassword), StrSet(&Api::SetPassword)))
        .Set("port", ApiString(StrGet(&Api::GetPort), StrSet(&Api::SetPort)))
        .Set("prog", Lua::Property(&V9Lua::prog))
        .Set("protocol",
             Lua::Overload{
                 [](V9Lua &s, const std::string &name) { s.Api().SetProtocolName(name.c_str()); },
                 [](V9Lua &s, const std::string &name, const std::string &value) {
                     s.Api().SetProtocol(name.c_str(), value.c_str());
                 }})
        .Set("ticket_file", Lua::Property([](V9Lua &s) { return s.ticketFile; },
                                          [](V9Lua &s, const std::string &v) { s.SetTicketFile(v); }))
        .Set("trust_file", Lua::Property([](V9Lua &s) { return s.trustFile; },
                                         [](V9Lua &s, const std::string &v) { s.SetTrustFile(v); }))
        .Set("user", ApiString(StrGet(&Api::GetUser), StrSet(&Api::SetUser)))
        .Set("version", Lua::Property(&V9Lua::version))
        .Set("cwd", Lua::Readonly([](V9Lua &s) { return Str(s.Api().GetCwd()); }))
        .Set("env",
             [](V9Lua &s, const std::string &name) -> std::optional<std::string> {
                 const char *v = s.Env().Get(name.c_str());
                 // An unset variable gives an empty optional, which keeps it distinct from one set
                 // to an empty string.
                 if (!v) return std::nullopt;
                 return std::string(v);
             })
        .Set("maxresults", Lua::Property([](V9Lua &s) { return s.maxResults; },
                                         [](V9Lua &s, int32_t v) { s.maxResults = v; }))
        .Set("maxscanrows", Lua::Property([](V9Lua &s) { return s.maxScanRows; },
                                          [](V9Lua &s, int32_t v) { s.maxScanRows = v; }))
        .Set("maxlocktime", Lua::Property([](V9Lua &s) { return s.maxLockTime; },
                                          [](V9Lua &s, int32_t v) { s.maxLockTime = v; }))
        .Set("is_ignored", [](V9Lua &s, const std::string &path) { return s.IsIgnored(path); })
        .Set("connect", [](V9Lua &s, lua_State *L) { return s.Connect(L); })
        .Set("is_connected", [](V9Lua &s) { return s.IsConnected(); })
        .Set("disconnect", [](V9Lua &s) { return s.Disconnect(); })
        .Set("reset", [](V9Lua &s) { s.Reset(); })
        .Set("run",
             [](V9Lua &s, lua_State *L, const std::string &command, Lua::Variadic rest) {
                 // Arguments are checked before Run is entered, so a bad one raises with the
                 // previous results still intact.
                 std::vector<std::string> args = StringArgs(rest);
                 Lua::Table out;
                 if (!s.Run(L, command, args, &out)) return Lua::Ref::Make(L, false);
                 return Lua::Ref(out);
             })
        .Set("input", Lua::Writeonly([](V9Lua &s, lua_State *L, const Lua::Ref &v) { s.Input(L, v); }))
        .Set("errors",
             Lua::Readonly([](V9Lua &s, lua_State *L) { return s.Ui().Results().ErrorsTable(L); }))
        .Set("messages", Lua::Readonly([](V9Lua &s, lua_State *L) {
                 return s.Ui().Results().MessagesTable(L);
             }))
        .Set("warnings", Lua::Readonly([](V9Lua &s, lua_State *L) {
                 return s.Ui().Results().WarningsTable(L);
             }))
        .Set("track_output",
             Lua::Readonly([](V9Lua &s, lua_State *L) { return s.Ui().Results().TrackTable(L); }))
        .Set("server_unicode", Lua::Readonly([](V9Lua &s, lua_State *L) {
                 // Must come before the flag is read: until the facts are known, the bit would be
                 // 0 whatever the server is.
                 s.LearnServerFacts(L, "server_unicode");
                 return s.Flag(UNICODE);
             }))
        .Set("server_level", Lua::Readonly([](V9Lua &s, lua_State *L) {
                 s.LearnServerFacts(L, "server_level");
                 return s.serverLevel;
             }))
        .Set("server_case_sensitive", Lua::Readonly([](V9Lua &s, lua_State *L) {
                 s.LearnServerFacts(L, "server_case_sensitive");
                 // The server announces that it ignores case, so the stored bit is the opposite of
                 // what the script asks for. No announcement means case sensitive.
                 return !s.Flag(NOCASE);
             }))
        .Set("parse_spec",
             [](V9Lua &s, lua_State *L, const std::string &type, const std::string &form) {
                 return s.ParseSpec(L, type, form);
             })
        .Set("format_spec",
             [](V9Lua &s, lua_State *L, const std::string &type, const Lua::Table &table) {
                 return s.FormatSpec(L, type, table);
             })
        .Set("debug", Lua::Property([](V9Lua &s) { return s.debug; },
                                    [](V9Lua &s, int v) { s.SetDebug(v); }))
        .RegisterIn(target);
}

}  // namespace V9Lua
