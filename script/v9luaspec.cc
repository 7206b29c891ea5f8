// Form definitions and the conversions between tagged output, form text and
// Lua tables for the V9 class.

#include "script/v9luaspec.h"

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "client/spec.h"
#include "support/error.h"
#include "support/strdict.h"

namespace V9Lua {

namespace {

// The form types every V9 object knows before the server sends any.  The
// stream type's ParentView has no code number ("code:NNN" decodes as 0).
const char *const kBuiltins[][2] = {
    {"branch",
     "Branch;code:301;rq;ro;fmt:L;len:32;;"
     "Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;"
     "Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Options;code:309;type:line;len:32;val:unlocked/locked;;"
     "View;code:311;type:wlist;words:2;len:64;;"},
    {"change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;"
     "Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;"
     "Client;code:203;ro;fmt:L;seq:2;len:32;;"
     "User;code:204;ro;fmt:L;seq:4;len:32;;"
     "Status;code:205;ro;fmt:R;seq:5;len:10;;"
     "Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;"
     "ImportedBy;code:212;type:line;ro;fmt:L;len:32;;"
     "Identity;code:213;type:line;;"
     "Description;code:206;type:text;rq;seq:7;;"
     "JobStatus;code:207;fmt:I;type:select;seq:9;;"
     "Jobs;code:208;type:wlist;seq:8;len:32;;"
     "Stream;code:214;type:line;len:64;;"
     "Files;code:210;type:llist;len:64;;"},
    {"client",
     "Client;code:301;rq;ro;seq:1;len:32;;"
     "Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;seq:4;fmt:L;len:20;;"
     "Owner;code:304;seq:3;fmt:R;len:32;;"
     "Host;code:305;seq:5;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Root;code:307;rq;type:line;len:64;;"
     "AltRoots;code:308;type:llist;len:64;;"
     "Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/"
     "compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;"
     "SubmitOptions;code:313;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/"
     "revertunchanged/revertunchanged+reopen/leaveunchanged/leaveunchanged+reopen;;"
     "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "Stream;code:314;type:line;len:64;;"
     "StreamAtChange;code:316;type:line;len:64;;"
     "ServerID;code:315;type:line;ro;len:64;;"
     "Type;code:318;type:select;len:10;val:writeable/readonly/graph/partitioned;;"
     "Backup;code:319;type:select;len:10;val:enable/disable;;"
     "View;code:311;type:wlist;words:2;len:64;;"
     "ChangeView;code:317;type:llist;len:64;;"},
    {"depot",
     "Depot;code:251;rq;ro;len:32;;"
     "Owner;code:252;len:32;;"
     "Date;code:253;type:date;ro;len:20;;"
     "Description;code:254;type:text;len:128;;"
     "Type;code:255;rq;len:10;;"
     "Address;code:256;len:64;;"
     "Suffix;code:258;len:64;;"
     "StreamDepth;code:260;len:64;;"
     "Map;code:257;rq;len:64;;"
     "SpecMap;code:259;type:wlist;len:64;;"},
    {"group",
     "Group;code:401;rq;ro;len:32;;"
     "MaxResults;code:402;type:word;len:12;;"
     "MaxScanRows;code:403;type:word;len:12;;"
     "MaxLockTime;code:407;type:word;len:12;;"
     "MaxOpenFiles;code:413;type:word;len:12;;"
     "Timeout;code:406;type:word;len:12;;"
     "PasswordTimeout;code:409;type:word;len:12;;"
     "LdapConfig;code:410;type:line;len:128;;"
     "LdapSearchQuery;code:411;type:line;len:128;;"
     "LdapUserAttribute;code:412;type:line;len:128;;"
     "LdapUserDNAttribute;code:414;type:line;len:128;;"
     "Subgroups;code:404;type:wlist;len:32;opt:default;;"
     "Owners;code:408;type:wlist;len:32;opt:default;;"
     "Users;code:405;type:wlist;len:32;opt:default;;"},
    {"job",
     "Job;code:101;rq;len:32;;"
     "Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;"
     "User;code:103;rq;len:32;pre:$user;;"
     "Date;code:104;type:date;ro;len:20;pre:$now;;"
     "Description;code:105;type:text;rq;pre:$blank;;"},
    {"label",
     "Label;code:301;rq;ro;fmt:L;len:32;;"
     "Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;"
     "Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Options;code:309;type:line;len:64;val:unlocked/locked,noautoreload/autoreload;;"
     "Revision;code:312;type:word;words:1;len:64;;"
     "ServerID;code:315;type:line;ro;len:64;;"
     "View;code:311;type:wlist;len:64;;"},
    {"ldap",
     "Name;code:801;rq;len:32;;"
     "Host;code:802;rq;type:word;words:1;len:128;;"
     "Port;code:803;rq;type:word;words:1;len:5;;"
     "Encryption;code:804;rq;len:10;val:none/ssl/tls;;"
     "BindMethod;code:805;rq;len:10;val:simple/search/sasl;;"
     "Options;code:816;type:line;len:64;val:nodowncase/downcase,nogetattrs/"
     "getattrs,norealminusername/realminusername;;"
     "SimplePattern;code:806;type:line;len:128;;"
     "SearchBaseDN;code:807;type:line;len:128;;"
     "SearchFilter;code:808;type:line;len:128;;"
     "SearchScope;code:809;len:10;val:baseonly/children/subtree;;"
     "SearchBindDN;code:810;type:line;len:128;;"
     "SearchPasswd;code:811;type:line;len:128;;"
     "SaslRealm;code:812;type:word;words:1;len:128;;"
     "GroupBaseDN;code:813;type:line;len:128;;"
     "GroupSearchFilter;code:814;type:line;len:128;;"
     "GroupSearchScope;code:815;len:10;val:baseonly/children/subtree;;"
     "AttributeUid;code:817;type:word;len:128;;"
     "AttributeName;code:818;type:line;len:128;;"
     "AttributeEmail;code:819;type:word;len:128;;"},
    {"protect",
     "SubPath;code:502;ro;len:64;;"
     "Update;code:503;type:date;ro;fmt:L;len:20;;"
     "Protections;code:501;fmt:C;type:wlist;words:5;opt:default;z;len:64;;"},
    {"remote",
     "RemoteID;code:851;rq;ro;fmt:L;len:32;;"
     "Address;code:852;rq;type:line;len:32;;"
     "Owner;code:853;fmt:R;len:32;;"
     "RemoteUser;code:861;fmt:R;len:32;;"
     "Options;code:854;type:line;len:32;val:unlocked/locked,nocompress/compress,copyrcs/nocopyrcs;;"
     "Update;code:855;type:date;ro;fmt:L;len:20;;"
     "Access;code:856;type:date;ro;fmt:L;len:20;;"
     "Description;code:857;type:text;len:128;;"
     "LastFetch;code:858;fmt:L;len:10;;"
     "LastPush;code:859;fmt:L;len:10;;"
     "DepotMap;code:860;type:wlist;words:2;len:64;;"
     "ArchiveLimits;code:862;type:wlist;words:2;len:64;;"},
    {"repo",
     "Repo;code:1001;rq;ro;fmt:L;len:128;;"
     "Owner;code:1002;fmt:R;len:32;;"
     "Created;code:1003;type:date;ro;fmt:L;len:20;;"
     "Pushed;code:1004;type:date;ro;fmt:R;len:20;;"
     "ForkedFrom;code:1005;ro;fmt:L;len:128;;"
     "Description;code:1006;type:text;len:128;;"
     "DefaultBranch;code:1007;fmt:L;len:32;;"
     "MirroredFrom;code:1008;fmt:R;len:32;;"
     "Options;code:1009;type:select;len:10;val:lfs/nolfs;;"
     "KorvoMirrorServerId;code:1010;fmt:L;len:32;;"},
    {"server",
     "ServerID;code:751;rq;ro;len:32;;"
     "Type;code:752;rq;len:32;;"
     "Name;code:753;type:line;len:32;;"
     "Address;code:754;type:line;len:32;;"
     "ExternalAddress;code:755;type:line;len:32;;"
     "Services;code:756;rq;len:128;;"
     "Options;code:764;type:line;len:32;val:nomandatory/mandatory;;"
     "ReplicatingFrom;code:765;type:line;len:32;;"
     "Description;code:757;type:text;len:128;;"
     "User;code:761;type:line;len:64;;"
     "AllowedAddresses;code:763;type:wlist;len:64;;"
     "UpdateCachedRepos;code:766;type:wlist;len:64;;"
     "ClientDataFilter;code:758;type:wlist;len:64;;"
     "RevisionDataFilter;code:759;type:wlist;len:64;;"
     "ArchiveDataFilter;code:760;type:wlist;len:64;;"
     "DistributedConfig;code:762;type:text;len:128;;"},
    {"spec",
     "Fields;code:351;type:wlist;words:5;rq;;"
     "Words;code:352;type:wlist;words:2;;"
     "Formats;code:353;type:wlist;words:3;;"
     "Values;code:354;type:wlist;words:2;;"
     "Presets;code:355;type:wlist;words:2;;"
     "Openable;code:362;type:wlist;words:2;;"
     "Maxwords;code:361;type:wlist;words:2;;"
     "Comments;code:356;type:text;;"},
    {"stream",
     "Stream;code:701;rq;ro;len:64;;"
     "Update;code:705;type:date;ro;fmt:L;len:20;;"
     "Access;code:706;type:date;ro;fmt:L;len:20;;"
     "Owner;code:704;len:32;open:isolate;;"
     "Name;code:703;rq;type:line;len:32;open:isolate;;"
     "Parent;code:702;rq;len:64;open:isolate;;"
     "Type;code:708;rq;len:32;open:isolate;;"
     "Description;code:709;type:text;len:128;open:isolate;;"
     "Options;code:707;type:line;len:64;val:allsubmit/ownersubmit,unlocked/locked,toparent/"
     "notoparent,fromparent/nofromparent,mergedown/mergeany;open:isolate;;"
     "ParentView;code:NNN;rq;open:isolate;pre:inherit;val:noinherit/inherit;;"
     "Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:propagate;fmt:C;;"
     "Remapped;code:711;type:wlist;words:2;len:64;open:propagate;fmt:C;;"
     "Ignored;code:712;type:wlist;words:1;len:64;open:propagate;fmt:C;;"
     "View;code:713;type:wlist;words:2;len:64;;"
     "ChangeView;code:714;type:llist;ro;len:64;;"},
    {"triggers", "Triggers;code:551;type:wlist;words:4;len:64;opt:default;z;;"},
    {"typemap", "TypeMap;code:601;type:wlist;words:2;len:64;opt:default;z;;"},
    {"user",
     "User;code:651;rq;ro;seq:1;len:32;;"
     "Type;code:659;ro;fmt:R;len:10;;"
     "Email;code:652;fmt:R;rq;seq:3;len:32;;"
     "Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;"
     "Access;code:654;fmt:L;type:date;ro;len:20;;"
     "FullName;code:655;fmt:R;type:line;rq;len:32;;"
     "JobView;code:656;type:line;len:64;;"
     "Password;code:657;len:32;;"
     "AuthMethod;code:662;fmt:L;len:10;val:tarsel/tarsel+2fa/ldap/ldap+2fa;;"
     "Reviews;code:658;type:wlist;len:64;;"},
};

// The two errors share one code and differ only in their text. E_FAILED lies above the warning
// level, so a caller that tests the Error with Failed sees a failure.
const ErrorId kNoSpecForForm = {ErrorId::MakeCode(0, 0, E_FAILED, 0, 0),
                                "No specdef available. Cannot convert hash to a Tarsel form"};
// Set by FormToTable for an unknown form type, before a table is made or the form text is looked
// at.
const ErrorId kNoSpecForTable = {ErrorId::MakeCode(0, 0, E_FAILED, 0, 0),
                                 "No specdef available. Cannot convert Tarsel form to a hash"};

// A mere warning already counts as failure: the conversions below then give nil or stop instead of
// passing on a half-read form. Informational messages do not stop them.
bool Failed(const Error *e) {
    return e->GetSeverity() >= E_WARN;
}

// Copies by length and not up to the first zero byte, so a value with embedded zeros reaches Lua
// whole.
std::string Text(const StrPtr &s) {
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// The comma belongs to the index because nested lists are numbered by level: in "Foo1,2" the run
// "1,2" is the index.
bool IsIndexChar(char c) {
    return (c >= '0' && c <= '9') || c == ',';
}

// The largest index a numbered name is stored under as an array element:
// no Lua array holds more.  A name with a larger index is no list element
// a server sends, and is kept whole.
constexpr lua_Integer kMaxIndex = INT_MAX - 1;

// The decimal value of one index part (an empty part is 0), or -1 past
// kMaxIndex.
lua_Integer IndexValue(const std::string &part) {
    lua_Integer n = 0;
    for (char c : part) {
        // n is at most kMaxIndex before this step, so the product cannot overflow 64 bits; the
        // test that follows keeps it so for the next digit. "2147483646" passes, "2147483647"
        // gives -1. Leading zeros vanish, so "007" and "7" name the same slot.
        n = n * 10 + (c - '0');
        // The limit is one below INT_MAX because PutField adds 1 to reach the Lua position, which
        // then is INT_MAX at most.
        if (n > kMaxIndex) return -1;
    }
    return n;
}

// The values of the comma-separated parts of index; false when one is past
// kMaxIndex.
bool IndexValues(const std::string &index, std::vector<lua_Integer> &values) {
    // Emptied first, so the caller's vector holds the levels of this index alone. After a false
    // return it may hold the parts read before the one that was too large.
    values.clear();
    size_t from = 0;
    for (;;) {
        size_t comma = index.find(',', from);
        // For the last part comma is npos; the length is then huge and substr cuts it at the end
        // of the string. An index of "," gives two empty parts and so the levels 0 and 0.
        lua_Integer n = IndexValue(index.substr(from, comma - from));
        if (n < 0) return false;
        values.push_back(n);
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

}  // namespace

SpecCache::SpecCache() {
    RestoreBuiltins();
}

// Clears before copying, so types the server added disappear and built-in types that were
// overwritten get their first text back. Pointers handed out by Definition are invalid afterwards.
void SpecCache::RestoreBuiltins() {
    definitions.clear();
    for (const auto &b : kBuiltins) definitions[b[0]] = b[1];
}

bool SpecCache::HasDefinition(const std::string &type) const {
    return definitions.count(type) != 0;
}

// Replaces what the type had, a built-in definition included, until RestoreBuiltins. The text is
// not checked here; a bad one shows when a conversion builds a Spec from it.
void SpecCache::SetDefinition(const std::string &type, const std::string &definition) {
    definitions[type] = definition;
}

// The pointer leads into the map. Adding other types leaves it valid, but SetDefinition for the
// same type changes the text behind it and RestoreBuiltins ends its life.
const std::string *SpecCache::Definition(const std::string &type) const {
    auto found = definitions.find(type);
    return found == definitions.end() ? nullptr : &found->second;
}

// Works backwards from the end of the name, so digits in the middle stay in the base: "a1b2" gives
// "a1b" and "2". An empty index tells the caller that the name is plain.
void SpecCache::SplitFieldName(const StrPtr &name, std::string &base, std::string &index) {
    base = Text(name);
    index.clear();
    size_t n = base.size();
    if (!n || !IsIndexChar(base[n - 1])) return;
    size_t start = n;
    while (start > 0 && IsIndexChar(base[start - 1])) --start;
    // A name made up of digits and commas alone, such as "12", would leave an empty base to store
    // under, so it stays whole with no index.
    if (start == 0) return;
    index = base.substr(start);
    base.resize(start);
}

// Where a value lands depends on what the table already holds, so the order of calls matters.
// "Foo0" and then "Foo" gives an array Foo and a string Foos; "Foo" and then "Foo0" gives two
// strings under exactly those names.
void SpecCache::PutField(const Lua::Table &table, const StrPtr &name, const StrPtr &value,
                         lua_State *L) {
    std::string base, index;
    SplitFieldName(name, base, index);
    std::string v = Text(value);
    const bool trace = debug > 2;

    if (index.empty()) {
        std::string key = base;
        // The first value keeps its name and a second one goes to the name with "s". That key is
        // not tested in turn, so a third value replaces the second.
        if (!table.Get<Lua::Ref>(base).IsNil()) key += "s";
        if (trace) fprintf(stderr, "... %s -> %s\n", key.c_str(), v.c_str());
        table.Set(key, v);
        return;
    }

    std::vector<lua_Integer> levels;
    // The whole index is checked before anything is stored, so an index that is too large leaves
    // no empty array behind.
    const bool indexed = IndexValues(index, levels);
    Lua::Ref current = table.Get<Lua::Ref>(base);
    // An array is created only for a usable index under a free name. With an existing array
    // neither branch is taken and the value joins it.
    if (current.IsNil() && indexed) {
        table.Set(base, Lua::Table::New(L));
    } else if (!indexed || !current.Is<Lua::Table>()) {
        // Already a plain value (a count sent before its elements, say), or
        // an index no array holds.
        std::string full = Text(name);
        if (trace) fprintf(stderr, "... %s -> %s\n", full.c_str(), v.c_str());
        table.Set(full, v);
        return;
    }
    // Read again and not taken from current, which is still nil when the array was created just
    // above.
    Lua::Table array = table.Get<Lua::Table>(base);
    if (trace) fprintf(stderr, "... %s -> [", base.c_str());

    size_t from = 0;
    // Walks down through all levels but the last, which is set after the loop. For "Foo1,2" it
    // runs once, with slot 2, and leaves array at the second element of Foo; a single index such
    // as "View0" skips it.
    for (size_t level = 0; level + 1 < levels.size(); ++level) {
        size_t comma = index.find(',', from);
        lua_Integer slot = levels[level] + 1;
        // Inner arrays come into being when first needed, so elements may arrive in any order.
        // Positions that were not sent stay nil.
        if (array.Get<Lua::Ref>(slot).IsNil()) array.Set(slot, Lua::Table::New(L));
        // A plain value here is refused with the binding layer's type error.
        array = array.Get<Lua::Table>(slot);
        if (trace) fprintf(stderr, "%s][", index.substr(from, comma - from).c_str());
        from = comma + 1;
    }
    lua_Integer last = levels.back();
    // The trace shows the indexes as the server counts them, from 0: "Foo1,2" prints as [1][2]
    // although the value is stored at [2][3].
    if (trace) fprintf(stderr, "%" PRId64 "] = %s\n", static_cast<int64_t>(last), v.c_str());
    // Server indexes start at 0 and Lua arrays at 1. An index sent twice overwrites the earlier
    // value.
    array.Set(last + 1, v);
}

// Needs no form definition: the shape of the table follows from the variable names alone, taken in
// the order of the dictionary, to which PutField is sensitive.
Lua::Table SpecCache::TaggedToTable(StrDict *vars, lua_State *L) {
    Lua::Table table = Lua::Table::New(L);
    StrPtr name, value;
    for (int i = 0; vars->VGetVarAt(i, name, value); ++i) {
        if (name == "specdef" || name == "func" || name == "specFormatted") continue;
        PutField(table, name, value, L);
    }
    return table;
}

// Goes by way of form text: the variables are formatted into a form by the definition, and that
// form is parsed back into the table. Lists and single fields thus get the shape the definition
// gives them, and not one guessed from the names.
Lua::Table SpecCache::TaggedFormToTable(StrDict *vars, const std::string &definition,
                                        lua_State *L) {
    // This Error stays local, so the caller learns of a failure only by the empty table reference
    // and gets no message.
    Error e;
    Spec spec(definition.c_str(), "", &e);
    if (Failed(&e)) return Lua::Table();

    SpecDataTable fields(vars);
    StrBuf form;
    spec.Format(&fields, &form);

    Lua::Table table = Lua::Table::New(L);
    {
        SpecDataV9Lua data(L, table);
        spec.Parse(form.Text(), &data, &e, 0);
    }
    // Tested before the extra fields are added: lines parsed before the failure are already in the
    // table, and it is dropped as a whole.
    if (Failed(&e)) return Lua::Table();

    // Counts up from extraTag0 and ends at the first number that is missing, so names after a gap
    // are not read.
    for (int n = 0;; ++n) {
        StrPtr *extra = vars->GetVar(StrPtr("extraTag"), n);
        if (!extra) break;
        StrBuf field;
        field.Set(*extra);  // the dictionary may move its storage
        // A name that is listed but has no variable of its own is skipped. The others go through
        // PutField, so an extra field named like one already in the table is stored with an added
        // "s".
        if (StrPtr *v = vars->GetVar(field)) {
            StrBuf copy;
            copy.Set(*v);
            PutField(table, field, copy, L);
        }
    }
    return table;
}

// The definition decides what is written: Spec asks for its own fields through GetLine, so table
// keys that the definition does not name never reach the form.
void SpecCache::TableToForm(const std::string &type, const Lua::Table &table, StrBuf &out, Error *e,
                            lua_State *L) {
    auto found = definitions.find(type);
    if (found == definitions.end()) {
        e->Set(kNoSpecForForm);
        return;
    }
    // The definition is parsed anew for each conversion, so a text changed by SetDefinition takes
    // effect at the next call.
    Spec spec(found->second.c_str(), "", e);
    if (Failed(e)) return;
    SpecDataV9Lua data(L, table);
    spec.Format(&data, &out);
}

// The reverse of TableToForm: Spec reads the text and hands each line to SetLine, which fills the
// new table.
Lua::Table SpecCache::FormToTable(const std::string &type, const std::string &form, Error *e,
                                  lua_State *L) {
    auto found = definitions.find(type);
    if (found == definitions.end()) {
        e->Set(kNoSpecForTable);
        return Lua::Table();
    }
    Lua::Table table = Lua::Table::New(L);
    Spec spec(found->second.c_str(), "", e);
    if (!Failed(e)) {
        // data keeps its own handle to the same Lua table, so what SetLine stores through it is in
        // the table returned below.
        SpecDataV9Lua data(L, table);
        spec.Parse(form.c_str(), &data, e, 0);
    }
    // Covers a bad definition and a bad form alike. A partly filled table is not handed out; e
    // says what went wrong.
    if (Failed(e)) return Lua::Table();
    return table;
}

SpecDataV9Lua::SpecDataV9Lua(lua_State *L, const Lua::Table &t) : state(L), table(t) {}

SpecDataV9Lua::~SpecDataV9Lua() {}

// The answer points to the member value, which the next successful call overwrites, so the caller
// must use or copy it before asking again.
StrPtr *SpecDataV9Lua::GetLine(SpecElem *sd, int x, const char **cmt) {
    // A Lua table has no place for form comments, so none is ever reported.
    if (cmt) *cmt = nullptr;
    std::string tag = Text(sd->tag);
    Lua::Ref field = table.Get<Lua::Ref>(tag);
    Lua::Ref found;
    if (sd->IsList()) {
        // A list field must be an array even for a single line: View = "x" is treated as missing
        // and is not taken as a first element.
        if (!field.Is<Lua::Table>()) return nullptr;
        found = Lua::Table(field).Get<Lua::Ref>(static_cast<lua_Integer>(x) + 1);
    } else {
        found = field;
    }
    // The type is tested and not converted, so a number such as 5 counts as missing; a script has
    // to write "5". For a list, nil past the last element gives null here too.
    if (found.Type() != LUA_TSTRING) return nullptr;
    std::string text = found.As<std::string>();
    value.Set(text.data(), static_cast<int>(text.size()));
    return &value;
}

// The Error parameter is left unnamed because failures are not recorded in it: they leave as
// exceptions.
void SpecDataV9Lua::SetLine(SpecElem *sd, int x, const StrPtr *val, Error *) {
    std::string tag = Text(sd->tag);
    std::string v = Text(*val);
    if (!sd->IsList()) {
        // A single field holds one string, so a second line for the same tag replaces the first.
        table.Set(tag, v);
        return;
    }
    if (table.Get<Lua::Ref>(tag).IsNil()) table.Set(tag, Lua::Table::New(state));
    // A plain value under a list tag is refused with the binding layer's
    // type error.
    table.Get<Lua::Table>(tag).Set(static_cast<lua_Integer>(x) + 1, v);
}

}  // namespace V9Lua
