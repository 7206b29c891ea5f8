/*
 * Resolves named settings from the process environment, the enviro file, the config files and the
 * program's own updates, and caches the result for each name in a table. The type of an item
 * records its source and also ranks it: when files are read, a smaller type beats a larger one.
 * The first lookup builds the table and reads the enviro file; LoadConfig then adds the config
 * files found from a directory upward. Dropping items by type lets one source be read again
 * without losing the stronger ones. Strings returned by Get belong to the table, so copy them
 * before anything that may change or drop items.
 */
#include "support/enviro.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "support/tunable.h"
#include "support/vararray.h"

namespace {

// The closing null ends the loops in IsKnown and List. Callers address these entries by index, so
// reordering them changes what an index means as well as the listing order.
const char *const knownVars[] = {
    "V9ALIASES",     "V9ALTSYNC",        "V9AUDIT",      "V9AUTH",          "V9BROKEROPTIONS",
    "V9CHANGE",      "V9CHARSET",        "V9CLIENT",     "V9CLIENTPATH",    "V9COLORS",
    "V9COMMANDCHARSET", "V9CONFIG",      "V9DEBUG",      "V9DESCRIPTION",   "V9DIAGLOG",
    "V9DIFF",        "V9DIFFUNICODE",    "V9EDITOR",     "V9EXTENSIONS",    "V9ENVIRO",
    "V9FTPCHANGE",   "V9FTPDEBUG",       "V9FTPLOG",     "V9FTPOPTIONS",    "V9FTPPORT",
    "V9FTPPREFIX",   "V9FTPSYSLOG",      "V9FTPTEMPLATE", "V9HOST",         "V9IGNORE",
    "V9INITROOT",    "V9JOURNAL",        "V9LANGUAGE",   "V9LOG",           "V9LOGINSSO",
    "V9MERGE",       "V9MERGEUNICODE",   "V9NAME",       "V9PAGER",         "V9PASSWD",
    "V9PCACHE",      "V9PFSIZE",         "V9POPTIONS",   "V9PORT",          "V9ROOT",
    "V9SSLDIR",      "V9TARGET",         "V9TICKETS",    "V9TRUST",         "V9USER",
    "V9WEBPORT",     "V9WEBSERVICEFLAGS", "V9WEBVIEWER", "V9ZEROSYNC",      nullptr,
};

const char *serviceName = nullptr;

// The file type of configuration and enviro files: text, CR LF accepted.
const int enviroFileType = FTYPE_TEXT | FTYPE_LE_CRLF;

bool SameName(const char *a, const char *b) {
    return StrPtr::CompareByCaseMode(a, b) == 0;
}

bool IsPassword(const char *var) {
    return !StrPtr::CompareNoCase(var, "V9PASSWD");
}

// Only the end of the line is trimmed. Blanks before or around the '=' stay part of the name or
// the value.
void TrimLine(StrBuf &line) {
    int n = line.Length();
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) n--;
    line.SetLength(n);
    line.Terminate();
}

EnviroItem *ItemAt(VarArray *a, int i) {
    return static_cast<EnviroItem *>(a->Get(i));
}

}  // namespace

Enviro::Enviro() : items(nullptr), configFiles(new StrArray), loadCount(0) {}

// Each table deletes its own items, so the copy needs new ones rather than shared pointers.
Enviro::Enviro(const Enviro &other) : items(nullptr), configFiles(new StrArray), loadCount(other.loadCount) {
    if (other.items) {
        items = new VarArray;
        for (int i = 0; i < other.items->Count(); i++) items->Put(new EnviroItem(*ItemAt(other.items, i)));
    }
    configFiles->CopyFrom(*other.configFiles);
}

Enviro::~Enviro() {
    DropItems(ENV_UPDATE);
    delete items;
    delete configFiles;
}

const char *Enviro::GetServiceName() {
    return serviceName;
}

// Keeps the pointer, not a copy, so the string must stay valid while it is in use. The name is
// shared by all Enviro objects, and while it is set GetEnviroFile returns null, so no enviro file
// is read or written.
void Enviro::SetServiceName(const char *name) {
    serviceName = name;
}

// Deletes items whose type is fromType or higher and closes the gaps in one pass. For keep, drop,
// keep, the third item moves to slot 1 and the count becomes 2. What Exchange displaces is the
// item itself, one already moved or one already deleted, so it needs no handling.
void Enviro::DropItems(int fromType) {
    if (!items) return;
    int kept = 0;
    for (int i = 0; i < items->Count(); i++) {
        EnviroItem *it = ItemAt(items, i);
        if (it->type >= fromType)
            delete it;
        else
            items->Exchange(kept++, it);
    }
    items->SetCount(kept);
}

// Only empties the table; the next lookup builds it again from the enviro file and the process
// environment. The remembered enviro file path is kept, and config values return only through
// LoadConfig.
void Enviro::Reload() {
    DropItems(ENV_UPDATE);
    delete items;
    items = nullptr;
}

void Enviro::EnsureTable() {
    if (items) return;
    // The table exists before the enviro file is read, so that the file's
    // own location can be looked up while it is read.
    items = new VarArray;
    ReadEnviro(0);
}

EnviroItem *Enviro::Find(const char *var) {
    for (int i = 0; i < items->Count(); i++) {
        EnviroItem *it = ItemAt(items, i);
        if (SameName(it->var.Text(), var)) return it;
    }
    return nullptr;
}

// Adds an ENV_NEW item for an unseen name, so the result is not null. The table must already
// exist, which is why callers run EnsureTable first.
EnviroItem *Enviro::Lookup(const char *var) {
    EnviroItem *it = Find(var);
    if (!it) {
        it = new EnviroItem;
        it->var.Set(var);
        it->type = ENV_NEW;
        it->checked = 0;
        items->Put(it);
    }
    return it;
}

// Asks the process environment once per new item and records the answer, found or not. A later
// change to the process environment is not noticed through this path while the item remains.
EnviroItem *Enviro::GetItem(const char *var) {
    EnsureTable();
    EnviroItem *it = Lookup(var);
    if (it->type == ENV_NEW) {
        const char *v = getenv(var);
        if (!v) {
            it->type = ENV_UNSET;
            return it;
        }
        it->value.Set(v);
        it->type = ENV_ENVIRON;
    }
    if (it->type == ENV_UNSET) return it;
    it->checked = 1;
    // HOME must not be expanded here, because GetHome looks it up through this same method and
    // would recurse. With HOME set to "/srv/me/", "$home/a" becomes "/srv/me/a", as GetHome
    // removes the final slash. The result is stored, so the next lookup finds nothing to replace.
    if (!SameName(var, "HOME") && !SameName(var, "USERPROFILE") && strstr(it->value.Text(), "$home")) {
        StrBuf home, replaced;
        GetHome(&home);
        StrBuf value(it->value);
        StrOps::ReplaceAll(replaced, value, "$home", home);
        // GetHome may have added items: look the item up again.
        it = Find(var);
        it->value.Set(replaced);
    }
    return it;
}

// An empty value counts as unset and gives null.
const char *Enviro::Get(const char *var) {
    EnviroItem *it = GetItem(var);
    if (it->type == ENV_UNSET || !it->value.Length()) return nullptr;
    return it->value.Text();
}

int Enviro::GetType(const char *var) {
    return GetItem(var)->type;
}

bool Enviro::IsSetBySetCommand(const char *var) {
    int t = GetType(var);
    return t == ENV_SETMACHINE || t == ENV_SETUSER || t == ENV_SETSERVICE;
}

// This changes the table: an item from any source other than the process environment or the enviro
// file is replaced by the process environment's value, or marked unset. Later Get calls see the
// replacement too.
const char *Enviro::GetIgnoringConfig(const char *var) {
    EnviroItem *it = GetItem(var);
    if (it->type != ENV_ENVIRON && it->type != ENV_ENVIROFILE) {
        const char *v = getenv(var);
        it->origin.Clear();
        if (v) {
            it->value.Set(v);
            it->type = ENV_ENVIRON;
        } else {
            it->value.Clear();
            it->type = ENV_UNSET;
        }
    }
    if (it->type == ENV_UNSET || !it->value.Length()) return nullptr;
    return it->value.Text();
}

bool Enviro::IsKnownIndex(int i) {
    return i >= 0 && i < KnownCount && knownVars[i];
}

void Enviro::GetKnownName(int i, StrBuf *out) {
    out->Clear();
    if (IsKnownIndex(i)) out->Set(GetItem(knownVars[i])->var);
}

void Enviro::GetKnownValue(int i, StrBuf *out) {
    out->Clear();
    if (!IsKnownIndex(i)) return;
    const char *v = Get(knownVars[i]);
    if (v) out->Set(v);
}

bool Enviro::IsKnown(const char *var) {
    if (!var) return false;
    for (int i = 0; knownVars[i]; i++)
        if (SameName(knownVars[i], var)) return true;
    // Prefix and suffix take 3 + 8 = 11 characters, so more than 11 requires something between
    // them: "V9_a_CHARSET" has 12 and passes, "V9__CHARSET" has 11 and does not. Unlike the table
    // search, this test is always case-sensitive.
    size_t n = strlen(var);
    return n > 11 && !strncmp(var, "V9_", 3) && !strcmp(var + n - 8, "_CHARSET");
}

// Removes one trailing slash so that callers can append "/name". A home of "/" thus becomes empty
// and gives false, as if there were none.
bool Enviro::GetHome(StrBuf *out) {
    const char *h = Get("HOME");
    out->Set(h ? h : "");
    int n = out->Length();
    if (n > 0 && ((*out)[n - 1] == '/' || (*out)[n - 1] == '\\')) {
        out->SetLength(n - 1);
        out->Terminate();
    }
    return out->Length() > 0;
}

void Enviro::GetLocale(StrBuf *out) {
    const char *l = setlocale(LC_ALL, nullptr);
    out->Set(l ? l : "");
}

StrBuf *Enviro::GetConfig() {
    // Callers may change what they get; each thread has its own copy, since
    // the workers of a parallel transfer ask at the same time.
    static thread_local StrBuf noConfig("noconfig");
    if (!configFile.Length()) {
        noConfig.Set("noconfig");
        return &noConfig;
    }
    return &configFile;
}

// A path set or found earlier comes first, then V9ENVIRO, then a file in the home directory. The
// answer is remembered, so a later change of V9ENVIRO has no effect until SetEnviroFile clears or
// replaces the path. Null means there is no enviro file to use.
StrBuf *Enviro::GetEnviroFile() {
    if (serviceName) return nullptr;
    if (enviroFile.Length()) return &enviroFile;
    const char *v = Get("V9ENVIRO");
    if (v) {
        enviroFile.Set(v);
        return &enviroFile;
    }
    StrBuf home;
    if (!GetHome(&home)) return nullptr;
    enviroFile.Set(home);
    enviroFile.Append("/.v9enviro");
    return &enviroFile;
}

// A null value is stored as an empty one, which Get reports as null. Format leaves items of this
// type out of listings.
void Enviro::Update(const char *var, const char *value) {
    if (!var) return;
    EnsureTable();
    EnviroItem *it = Lookup(var);
    it->value.Set(value ? value : "");
    it->type = ENV_UPDATE;
    it->origin.Clear();
    it->checked = 1;
}

void Enviro::SetEnviroFile(const char *path) {
    StrBuf next(path ? path : "");
    bool changed = !(next == enviroFile);
    enviroFile.Set(next);
    // Without a table there is nothing to refresh; EnsureTable will read the new path later.
    // Otherwise values from the old file must go first, or their recorded origin would block those
    // from the new one.
    if (items && changed) {
        DropItems(ENV_ENVIROFILE);
        ReadEnviro(0);
    }
}

// Merges the name=value lines of one file into the table; lines without '=' are skipped. A read
// error ends the loop but keeps the items merged so far.
void Enviro::ReadItemsFromFile(const StrPtr &file, Error *e, int warn, int sourceType) {
    std::unique_ptr<FileSys> f(FileSys::Create(enviroFileType));
    f->Set(file);
    Error openErr;
    f->Open(FOM_READ, &openErr);
    if (openErr.Test()) return;  // a missing file is normal

    // $configdir stands for the directory of the config file being read, so it is replaced now and
    // not at lookup, when another file may be current.
    StrBuf configDir;
    if (configFile.Length()) {
        std::unique_ptr<PathSys> p(PathSys::Create());
        p->Set(configFile);
        p->ToParent();
        configDir.Set(*p);
    }
    StrBuf line;
    for (;;) {
        int r = f->ReadLine(&line, e);
        if (r == 0 || e->Test()) break;
        TrimLine(line);
        const char *eq = strchr(line.Text(), '=');
        if (!eq) continue;
        // What the program set from its own configuration stays.
        Tunables::ApplyFileSetting(line.Text(), file.Text());
        StrBuf var;
        var.Set(line.Text(), static_cast<int>(eq - line.Text()));
        if (warn && var[0] != '#' && !IsKnown(var.Text()) && !Tunables::IsKnown(var.Text())) {
            Error w;
            w.Set(MsgSupp::UnknownVarName) << var;
            StrBuf msg;
            w.Fmt(&msg, EF_NEWLINE);
            DebugLog::Printf("%s", msg.Text());
        }
        EnviroItem *it = GetItem(var.Text());
        // GetItem has already consulted the process environment, so that value competes here as
        // well. Between equal types the item that already has an origin stays: the first of two
        // lines for a name wins, and a config file read earlier beats one read later.
        if (it->type < sourceType || (it->type == sourceType && it->origin.Length())) continue;
        StrBuf value(eq + 1);
        if (configDir.Length() && strstr(line.Text(), "$configdir")) {
            StrBuf replaced;
            StrOps::ReplaceAll(replaced, value, "$configdir", configDir);
            value.Set(replaced);
        }
        it->value.Set(value);
        it->type = sourceType;
        it->origin.Set(file);
        it->checked = 0;
    }
    Error closeErr;
    f->Close(&closeErr);
}

void Enviro::ReadEnviro(int warn) {
    StrBuf *path = GetEnviroFile();
    if (!path) return;
    StrBuf file(*path);
    Error e;
    ReadItemsFromFile(file, &e, warn, ENV_ENVIROFILE);
}

// Tries the V9CONFIG name in cwd and in each parent up to the top. For /a/b it looks in /a/b, /a
// and /. Values from the nearest file win because it is read first, while configFile ends as the
// last one found, the outermost; configFiles lists them all, nearest first.
void Enviro::LoadConfig(const StrPtr &cwd) {
    loadCount++;
    const char *name = Get("V9CONFIG");
    if (!name) return;
    // The name points into a table item that the drop below may delete, so it is copied first.
    StrBuf configName(name);

    EnsureTable();
    DropItems(ENV_CONFIG);
    // Must be empty before the enviro file is read again, or $configdir there would expand to the
    // directory of a config file from the previous load.
    configFile.Clear();
    configFiles->Clear();
    ReadEnviro(0);

    std::unique_ptr<PathSys> dir(PathSys::Create());
    dir->Set(cwd);
    for (;;) {
        std::unique_ptr<PathSys> file(PathSys::Create());
        file->SetFromLocal(*dir, configName);
        std::unique_ptr<FileSys> probe(FileSys::Create(enviroFileType));
        probe->Set(*file);
        Error openErr;
        probe->Open(FOM_READ, &openErr);
        if (!openErr.Test()) {
            probe->Close(&openErr);
            // Set before the file is read, since ReadItemsFromFile takes the $configdir directory
            // from it.
            configFile.Set(*file);
            configFiles->Put()->Set(*file);
            Error e;
            ReadItemsFromFile(configFile, &e, 0, ENV_CONFIG);
        }
        if (!dir->ToParent()) break;
    }
}

// Returns true when the value was not stored, and Set turns that into an error. An empty or null
// value removes the variable's line; finding no such line also returns true.
bool Enviro::WriteEnviro(const char *var, const char *value, Error *e) {
    StrBuf *where = GetEnviroFile();
    if (!where) return true;
    StrBuf path(*where);
    if (!value) value = "";
    bool failed = false;

    std::unique_ptr<FileSys> in(FileSys::Create(enviroFileType));
    in->Set(path);
    Error openErr;
    in->Open(FOM_READ, &openErr);
    if (openErr.Test()) {
        if (!*value) return true;  // nothing to remove, nothing to write
        std::unique_ptr<FileSys> out(FileSys::Create(FTYPE_TEXT));
        out->Set(path);
        out->Open(FOM_WRITE, e);
        if (e->Test()) return true;
        StrBuf line;
        line << var << "=" << value << "\n";
        out->Write(line.Text(), line.Length(), e);
        out->Close(e);
        failed = e->Test();
    } else {
        // The new content goes to a file beside the old one, which replaces
        // it only once it is complete.
        std::unique_ptr<FileSys> tmp(FileSys::Create(FTYPE_TEXT));
        tmp->SetDeleteOnClose();
        tmp->MakeLocalTemp(path.Text());
        tmp->Open(FOM_WRITE, e);
        bool changed = false;
        StrBuf line;
        while (!e->Test()) {
            int r = in->ReadLine(&line, e);
            if (r == 0 || e->Test()) break;
            const char *eq = strchr(line.Text(), '=');
            // Comparing the length as well keeps "V9PORTX=1" from matching V9PORT. Only the first
            // matching line is replaced, the one that wins on reading; comments and later
            // duplicates are copied as they are.
            if (!changed && eq && line[0] != '#' && static_cast<int>(eq - line.Text()) == static_cast<int>(strlen(var)) &&
                !strncmp(line.Text(), var, strlen(var))) {
                changed = true;
                // Skipping the write is what removes the line from the new file.
                if (!*value) continue;
                line.Clear();
                line << var << "=" << value;
            }
            line.Append("\n");
            tmp->Write(line.Text(), line.Length(), e);
        }
        if (!changed && *value && !e->Test()) {
            changed = true;
            line.Clear();
            line << var << "=" << value << "\n";
            tmp->Write(line.Text(), line.Length(), e);
        }
        Error closeErr;
        in->Close(&closeErr);
        // Closing can still report a write error, so it comes before the test that allows the
        // rename; on an error the old file stays in place.
        tmp->Close(e);
        if (changed && !e->Test()) {
            std::unique_ptr<FileSys> target(FileSys::Create(FTYPE_TEXT));
            target->Set(path);
            tmp->Rename(target.get(), e);
        }
        failed = !changed || e->Test();
    }

    EnviroItem *it = GetItem(var);
    // A variable held by a stronger source keeps its current value in the table, although the file
    // now has the new one.
    if (!failed && it->type >= ENV_ENVIROFILE) {
        it->type = ENV_ENVIROFILE;
        it->value.Set(value);
        it->origin.Set(path);
        it->checked = 0;
    }
    if (*value && getenv(var)) e->Set(MsgSupp::HidesVar) << var;
    return failed || e->Test();
}

void Enviro::Set(const char *var, const char *value, Error *e) {
    // A password is not written to the file; the call returns without setting an error.
    if (!var || IsPassword(var)) return;
    // A line end would plant further lines in the file, and an '=' in the
    // name would set another variable.
    if (strpbrk(var, "\r\n=") || (value && strpbrk(value, "\r\n"))) {
        e->Set(MsgSupp::EnviroEntryUnstorable) << var;
        return;
    }
    if (WriteEnviro(var, value, e)) e->Set(MsgSupp::NoUnixReg);
}

// Leaves out empty for variables that are unset or set by the program, and the printing methods
// then show nothing. Otherwise the text is the assignment plus its source unless bare is set, such
// as "V9PORT=1700 (set)"; a value from the process environment gets no source note.
void Enviro::Format(const char *var, StrBuf *out, int bare) {
    out->Clear();
    EnviroItem *it = GetItem(var);
    if (it->type == ENV_UPDATE || it->type == ENV_UNSET || it->type == ENV_NEW) return;
    out->Append(var);
    out->Append("=");
    // Listings never show a password.
    out->Append(IsPassword(var) ? "******" : it->value.Text());
    if (bare) return;
    switch (it->type) {
        case ENV_CONFIG:
            *out << " (config '" << it->origin << "')";
            break;
        case ENV_SETMACHINE:
            out->Append(" (set -S)");
            break;
        case ENV_ENVIROFILE:
            out->Append(" (enviro)");
            break;
        case ENV_SETUSER:
            out->Append(" (set)");
            break;
        case ENV_SETSERVICE:
            out->Append(" (set -s)");
            break;
        default:
            break;
    }
    // V9CONFIG also names the files that were read: two files give " (config 'a', 'b' )". Before
    // one has been found, GetConfig supplies the text "noconfig".
    if (SameName(var, "V9CONFIG")) {
        if (configFiles->Count()) {
            out->Append(" (config '");
            for (int i = 0; i < configFiles->Count(); i++) {
                if (i) out->Append("', '");
                out->Append(configFiles->Get(i));
            }
            out->Append("' )");
        } else {
            *out << " (config '" << GetConfig() << "')";
        }
    }
}

void Enviro::Print(const char *var, int bare) {
    StrBuf line;
    Format(var, &line, bare);
    if (line.Length()) {
        fputs(line.Text(), stdout);
        fputc('\n', stdout);
    }
}

void Enviro::PrintByIndex(int i, StrBuf *out) {
    out->Clear();
    if (IsKnownIndex(i)) Format(knownVars[i], out, 0);
}

// Follows the order of knownVars; a variable for which Format returns nothing takes no line at
// all.
void Enviro::List(int bare) {
    for (int i = 0; knownVars[i]; i++) Print(knownVars[i], bare);
}
