/*
 * Finds Lua extension scripts by name prefix, loads each into its own ExtensionClient and asks
 * them in turn how to treat a client hook. Names come from V9EXTENSIONS or SetScriptPaths and must
 * be set before LoadScripts, which scans directories for them and keeps the extensions that load.
 * RunCallbacks then walks those in load order until one gives an answer other than PASS. Errors
 * travel in the caller's Error, and exceptions from a hook call are turned into one as well.
 */
#include "script/clientscript.h"

#include <sys/stat.h>

#include <any>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>

#include "client/client.h"
#include "client/clientapi.h"
#include "files/filesys.h"
#include "files/pathsys.h"
#include "script/extensionclient.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strarray.h"

namespace {

std::string Text(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

std::string FmtAll(const Error &e) {
    StrBuf out;
    e.Fmt(&out, EF_NEWLINE);
    return Text(out);
}

// Anyone who may write to the directory could put code there for the
// client to run.
bool TrustedDirectory(const std::string &dir) {
    // stat follows symbolic links, so the mode tested is that of the directory linked to: 0755
    // passes, 0775 and 0757 don't. A missing path or a plain file gives false too.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The script files of dir whose names begin with prefix, in sorted order.
void ScanDirectory(const std::string &dir, const std::string &prefix, Error *e,
                   std::vector<ClientScript::Found> &found) {
    e->Clear();
    // A refused directory adds nothing and leaves e clear, so the caller sees it as one without
    // matches.
    if (!TrustedDirectory(dir)) return;
    StrBuf where(dir.c_str());
    std::unique_ptr<FileSys> d(FileSys::Create(FTYPE_BINARY));
    d->Set(where);
    std::unique_ptr<StrArray> entries(d->ScanDir(e));
    if (!entries || e->Test()) return;
    // The sorted order becomes the load order, and so the order in which RunCallbacks asks the
    // extensions.
    entries->Sort(StrPtr::CaseMode != 0);

    std::unique_ptr<PathSys> join(PathSys::Create());
    for (int i = 0; i < entries->Count(); i++) {
        const StrBuf *entry = entries->Get(i);
        // This is a plain prefix test that respects case: "audit" takes both "audit.53.lua" and
        // "audit2.53.lua".
        if (strncmp(entry->Text(), prefix.c_str(), prefix.size()) != 0) continue;
        join->SetFromLocal(where, *entry);
        std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_TEXT | FTYPE_LE_CRLF));
        f->Set(*join);
        // Opening is only a test that the file can be read; nothing is read from it here. An entry
        // that fails is skipped, and e is cleared so that the failure doesn't end the scan.
        f->Open(FOM_READ, e);
        if (e->Test()) {
            e->Clear();
            continue;
        }
        int type = ClientScript::ScriptType(join->Text());
        f->Close(e);
        if (e->Test()) return;
        if (type != ClientScript::TYPE_UNKNOWN) found.push_back({type, Text(*join)});
    }
}

// Clears the hook's user however the hook ends.
struct HookUserReset {
    ExtensionCallerDataC *data;
    ~HookUserReset() { data->hookUser = nullptr; }
};

}  // namespace

// The client is borrowed, not owned, and may be null; then no names are read from the environment.
ClientScript::ClientScript(Client *client) : connection(client) {
    Enviro *env = client ? client->GetEnviro() : nullptr;
    if (const char *names = env ? env->Get("V9EXTENSIONS") : nullptr) SetScriptPaths(names);
}

ClientScript::~ClientScript() {
    searchDir.Clear();
    scripts.clear();
    // LoadScripts released these from their unique_ptr, so this is where they are freed.
    for (ExtensionClient *ext : extensions) delete ext;
}

// Adds to the names already held. A list without a comma is taken as it stands, blanks included;
// with commas, "a, b ,,c" gives "a", "b" and "c", since blanks are trimmed and empty middle items
// dropped.
void ClientScript::SetScriptPaths(const char *list) {
    if (!list) return;
    const char *comma = strchr(list, ',');
    if (!comma) {
        scripts.emplace_back(list);
        return;
    }
    const char *p = list;
    for (; comma; comma = strchr(p, ',')) {
        const char *b = p, *e = comma;
        while (b < e && *b == ' ') b++;
        while (e > b && e[-1] == ' ') e--;
        if (e > b) scripts.emplace_back(b, e);
        p = comma + 1;
    }
    // The last item keeps trailing blanks, and is kept even when only
    // blanks were there (an empty name then, which matches nothing).
    if (*p) {
        while (*p == ' ') p++;
        scripts.emplace_back(p);
    }
}

// The type is in the last two extensions, so the search steps back from the last dot to the one
// before it. For "audit.53.lua" the regex sees ".53.lua" and yields "53" and "lua". A name with a
// single dot is unknown.
int ClientScript::ScriptType(const char *fileName) {
    if (!fileName) return TYPE_UNKNOWN;
    const char *last = strrchr(fileName, '.');
    const char *dot = nullptr;
    for (const char *p = last; last && p > fileName;) {
        if (*--p == '.') {
            dot = p;
            break;
        }
    }
    if (!dot) return TYPE_UNKNOWN;
    static const std::regex kName(R"(.*?\.(\S+)\.(\S+)$)",
                                  std::regex::ECMAScript | std::regex::icase);
    std::cmatch m;
    if (!std::regex_match(dot, m, kName)) return TYPE_UNKNOWN;
    // The comparison is exact although the regex ignores case, so "audit.53.LUA" is unknown.
    return m[2] == "lua" && m[1] == "53" ? TYPE_LUA_53 : TYPE_UNKNOWN;
}

std::vector<ClientScript::Found> ClientScript::FindLooseExts(const StrPtr &dir, bool, Error *e) {
    // Relative names are looked for in dir alone: a parent directory is
    // not the client's to trust.
    std::vector<Found> found;
    for (const std::string &name : scripts) {
        // An empty prefix would take every script of the directory.
        if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
        std::string scan, prefix;
        // "/opt/ext/audit" splits into directory "/opt/ext" and prefix "audit". For "/audit" the
        // slash is at 0, and the directory has to be "/" rather than an empty string.
        if (name[0] == '/') {
            size_t slash = name.rfind('/');
            scan = slash ? name.substr(0, slash) : "/";
            prefix = name.substr(slash + 1);
        } else {
            scan = Text(dir);
            prefix = name;
        }
        if (scan.empty()) continue;
        ScanDirectory(scan, prefix, e, found);
    }
    // Scan failures are dropped here; the caller gets whatever was found up to then.
    e->Clear();
    return found;
}

void ClientScript::LoadScripts(bool searchParents, Error *e) {
    StrBuf dir;
    // An explicit search directory wins over the client's working directory. With neither, dir
    // stays empty and only absolute names are scanned.
    if (searchDir.Length())
        dir.Set(searchDir);
    else if (connection)
        dir.Set(connection->GetCwd());
    std::vector<Found> found = FindLooseExts(dir, searchParents, e);

    for (const Found &f : found) {
        if (f.type != TYPE_LUA_53) {
            std::string text = "Found unknown script type '" + f.path + "'";
            e->Set(MsgScript::DevErr) << text.c_str();
            continue;
        }
        auto data = std::make_unique<ExtensionCallerDataC>();
        data->scriptPath = f.path;
        data->connection = connection;
        std::unique_ptr<ExtensionClient> ext;
        try {
            ext = std::make_unique<ExtensionClient>(v9script::ENGINE_LUA_53, API_VERSION,
                                                    std::move(data), e);
            // Returning here frees this extension through ext, while those loaded earlier stay in
            // use.
            if (e->Test()) return;

            if (connection) {
                // Connections the script opens speak as this client does.
                std::string port = Text(connection->GetPort());
                std::string language = Text(connection->GetLanguage());
                std::string host = Text(connection->GetHost());
                std::string user = Text(connection->GetUser());
                std::string version = Text(connection->GetVersion());
                std::string charset = Text(connection->GetCharset());
                std::string client = Text(connection->GetClient());
                Error ignored;
                ext->ConfigBinding(v9script::BIND_API,
                                   std::any(v9script::ApiBinding([=](ClientApi &a) {
                                       a.SetPort(port.c_str());
                                       a.SetLanguage(language.c_str());
                                       a.SetHost(host.c_str());
                                       a.SetUser(user.c_str());
                                       a.SetVersion(version.c_str());
                                       a.SetCharset(charset.c_str());
                                       a.SetClient(client.c_str());
                                   })),
                                   &ignored);
            }
            // Like the binding above, this has to come before LoadFile, so that the state is set
            // up when the script is loaded.
            ext->RemoveExtensionControls();
        } catch (const std::exception &x) {
            // The bindings could not be set up (the state ran out of memory).
            std::string text = "ClientScript::LoadScripts: " + std::string(x.what());
            e->Set(MsgScript::DevErr) << text.c_str();
            return;
        }
        ext->LoadFile(f.path.c_str(), e);
        if (e->Test()) return;
        extensions.push_back(ext.release());
    }
}

ClientScriptResult ClientScript::RunCallbacks(const char *hook, const char *func,
                                              ClientUser *user, bool noReplace, Error *e) {
    ClientScriptResult r;
    const std::string *path = nullptr;
    try {
        for (ExtensionClient *ext : extensions) {
            if (!ext->FunctionExists(hook)) continue;
            r.count++;
            ExtensionCallerDataC *data = ext->ClientData();
            // Kept outside the try so that the handler below can name the script.
            path = &data->scriptPath;
            data->hookUser = user;
            if (func) data->funcName = func;
            std::any v;
            {
                // The block ends the reset's life right after the call, so hookUser is null again
                // before the result is examined, also when CallHook throws.
                HookUserReset reset{data};
                v = ext->CallHook(hook, e);
            }

            if (e->Test() || !v.has_value()) {
                // The text is formatted first because e->Set works on the same Error.
                std::string text = e->Test() ? FmtAll(*e) : "no return from callback";
                e->Set(MsgScript::ExtClientRuntimeFail) << path->c_str() << text.c_str();
                r.action = ClientScriptResult::FAIL;
                return r;
            }
            // Only an integer is an answer; any other kind is bad data.
            int action = std::any_cast<int>(v);
            if (action == ClientScriptResult::PASS) continue;
            if (action == ClientScriptResult::FAIL) {
                e->Set(MsgScript::ExtClientCmdRejected) << hook << path->c_str();
                r.action = ClientScriptResult::FAIL;
                return r;
            }
            if (action == ClientScriptResult::REPLACE && noReplace) {
                std::string text =
                    std::string("Client Extension can't return REPLACE for the ") + hook + " hook";
                e->Set(MsgScript::ExtCodingErr) << path->c_str() << "0" << text.c_str();
                r.action = ClientScriptResult::FAIL;
                return r;
            }
            bool passOn = action <= ClientScriptResult::REPLACE ||
                          (connection && connection->ExtensionsLoaded());
            r.action = passOn ? action : 0;
            return r;
        }
    } catch (const std::exception &x) {
        std::string text =
            std::string("Callback returned bad data: cb: '") + hook + "', err: " + x.what();
        // path is still null if the exception came before any extension with this hook was
        // reached.
        e->Set(MsgScript::ExtCodingErr) << (path ? path->c_str() : "") << "0" << text.c_str();
        r.action = ClientScriptResult::FAIL;
        return r;
    }
    r.action = ClientScriptResult::PASS;
    return r;
}
