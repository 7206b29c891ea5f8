/*
 * Carries out the command line's init and admin commands on a server root. RunAdmin takes DIR,
 * SUBJECT and VERB, finds the handler in kRoutes, opens the Store and passes both on in a Ctx with
 * the remaining arguments and the streams. A handler checks its argument count, works through the
 * Store and prints its result to c.out; on failure it returns false with the reason in c.why.
 * RunAdmin prints that reason and derives the exit code from its wording. The fault switch table
 * also serves IsKnownSwitch and CheckSwitchValue, which callers elsewhere can use.
 */
#include "standin/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>

#include "standin/barrier.h"
#include "standin/graphperm.h"
#include "standin/names.h"
#include "standin/repos.h"
#include "standin/store.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// Limits are in bytes. kMaxName bounds the email, the full name and the host pattern; user, group,
// depot and other names are judged by CheckName instead.
const size_t kMaxName = 256;
const size_t kMaxSecret = 1024;
const size_t kMaxKey = 16384;

// The loop variable is unsigned because plain char may be signed: bytes from 0x80 up, as in UTF-8
// text, would then be negative and count as below a blank.
bool HasControlOrBlank(const std::string &s)
{
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f)
            return true;
    return false;
}

// Unlike HasControlOrBlank this lets a blank through, so it suits free text such as a full name, a
// field value or a key with its trailing comment.
bool HasControl(const std::string &s)
{
    for (unsigned char c : s)
        if (c < ' ' || c == 0x7f)
            return true;
    return false;
}

// Each entry is matched as a whole word, so "=read" is a mode of its own and not "read" with a
// prefix to be parsed.
const char *const kModes[] = {"list",   "read",   "=read",  "open",  "=open",
                              "write",  "=write", "=branch", "admin", "super"};

const char *const kDepotTypes[] = {"graph", "local"};

// The first word of a public key must equal one of these exactly; the same list is shown in the
// error message.
const char *const kKeyTypes[] = {"ssh-rsa",
                                 "ssh-ed25519",
                                 "ecdsa-sha2-nistp256",
                                 "ecdsa-sha2-nistp384",
                                 "ecdsa-sha2-nistp521",
                                 "sk-ssh-ed25519@openssh.com",
                                 "sk-ecdsa-sha2-nistp256@openssh.com"};

// N is deduced from the array, so a table can grow without a count to keep in step. The comparison
// is by content and is case-sensitive.
template <size_t N>
bool InTable(const char *const (&table)[N], const std::string &v)
{
    for (const char *t : table)
        if (v == t)
            return true;
    return false;
}

// Joins a table for error messages, so they always name the values InTable accepts: kDepotTypes
// gives "graph, local".
template <size_t N>
std::string TableText(const char *const (&table)[N])
{
    std::string s;
    for (const char *t : table)
        s += (s.empty() ? "" : ", ") + std::string(t);
    return s;
}

// Fault switches: name and the range of its integer value.
struct SwitchDef {
    const char *name;
    // Both bounds are inclusive. Where min and max are both 1 the switch has no other value, and
    // it is taken back with fault clear.
    long min;
    long max;
    const char *meaning;
};

// The order of rows is the order in which CheckSwitchValue lists the names for an unknown switch.
// The meaning text is user-visible too: it ends the message for a value out of range.
const SwitchDef kSwitches[] = {
    {"login-prompt", 0, 3,
     "how login asks for the password: 0 salted digest, 1 MD5, 2 scrambled, 3 unsalted digest"},
    {"drop-after", 1, 1000000, "drop the connection after N received messages"},
    {"malformed-frame", 1, 1000000, "send a malformed frame as reply N"},
    {"delay-ms", 0, 600000, "wait this many milliseconds before each reply"},
    {"server-level", 1, 99, "announce this server level"},
    {"unreported-level", 1, 1, "announce no server level (commands still act at the level they have)"},
    {"security", 0, 9, "announce this security level"},
    {"unicode", 0, 1, "announce a unicode server (1) or not (0)"},
    {"nocase", 0, 1, "announce a case-insensitive server (1) or not (0)"},
    {"move-ref-on-push", 1, 1,
     "graph receive-pack first moves each existing ref it is to change to a new commit"},
    {"receive-pack-info", 1, 1, "graph receive-pack ends with an informational message"},
    {"receive-pack-hold", 1, 2,
     "graph receive-pack holds before (1) or after (2) taking the push until its client goes"},
    {"receive-pack-drop", 1, 2,
     "graph receive-pack drops the connection before (1) or after (2) taking the push"},
    {"command-warning", 1, 1, "every command starts with a warning message"},
    {"repos-error", 1, 1, "repos answers with an error and nothing else"},
    {"lfs-locks-unsupported", 1, 1,
     "graph lfs-lock, lfs-locks and lfs-unlock answer \"Unknown graph command\""},
    {"pubkeys-user-from-comment", 1, 1,
     "pubkeys names as each key's user its comment, \\xHH and \\\\ decoded (none without one)"},
    {"barrier-check-permission", 1, 64,
     "the first N check-permission commands each wait until N have come (barrier-wait-s)"},
    {"barrier-show-ref", 1, 64,
     "the first N graph show-ref commands each wait until N have come (barrier-wait-s)"},
    {"barrier-pack-objects", 1, 64,
     "the first N graph pack-objects commands each wait until N have come (barrier-wait-s)"},
    {"barrier-wait-s", 1, 600, "the most seconds a barrier holds a command (default 50)"},
};

// The result points into the static table, so it stays valid for the whole run and must not be
// freed; nullptr means there is no such switch.
const SwitchDef *FindSwitch(const std::string &name)
{
    for (const SwitchDef &d : kSwitches)
        if (name == d.name)
            return &d;
    return nullptr;
}

// Accepts decimal digits alone: no sign, blank or base prefix, so "-1" and "+1" fail. The limit of
// 12 characters keeps the sum within a 64-bit long however large the input. On failure *out is
// left as it was.
bool ParseLong(const std::string &s, long *out)
{
    if (s.empty() || s.size() > 12)
        return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        // For "250" v goes 2, 25, 250.
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// Reads one line of secret text: the whole input, less one line end.
bool ReadSecretLine(std::istream &in, size_t max, const char *what, std::string *out,
                    std::string *why)
{
    std::string all;
    char buf[4096];
    // The last block is usually shorter than the buffer, which makes read() report failure
    // although bytes arrived; testing gcount() keeps that final part.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        all.append(buf, static_cast<size_t>(in.gcount()));
        // Stops endless input early instead of collecting it all. The 2 spare bytes leave room for
        // "\r\n": with max 1024, 1024 bytes and that line end make 1026 and pass, while 1025 bytes
        // and "\n" also pass here and are refused by the exact check after the line end is gone.
        if (all.size() > max + 2) {
            *why = std::string(what) + " is too long (at most " + std::to_string(max) + " bytes)";
            return false;
        }
    }
    // The newline has to go first, as a carriage return before it is only then at the end:
    // "pw\r\n" becomes "pw". Just one line end is removed, so "pw\n\n" keeps a newline and is
    // refused below as more than one line.
    if (!all.empty() && all.back() == '\n')
        all.pop_back();
    if (!all.empty() && all.back() == '\r')
        all.pop_back();
    if (all.empty()) {
        *why = std::string("no ") + what + " on standard input";
        return false;
    }
    if (all.size() > max) {
        *why = std::string(what) + " is too long (at most " + std::to_string(max) + " bytes)";
        return false;
    }
    // Other control characters are not refused here; for public keys CheckKey does that
    // afterwards.
    if (all.find('\n') != std::string::npos || all.find('\0') != std::string::npos) {
        *why = std::string(what) + " must be one line";
        return false;
    }
    *out = all;
    return true;
}

// Checks the form "TYPE DATA [COMMENT]" on a line already stripped by ReadSecretLine. The data is
// tested for length and alphabet; it is not decoded or compared with the type.
bool CheckKey(const std::string &key, std::string *why)
{
    size_t sp = key.find(' ');
    // Without a blank sp is npos and the whole text becomes the type, so a wrong type is reported
    // before missing data is.
    std::string type = key.substr(0, sp);
    if (!InTable(kKeyTypes, type)) {
        *why = "not an SSH public key: the type must be one of " + TableText(kKeyTypes);
        return false;
    }
    if (sp == std::string::npos) {
        *why = "not an SSH public key: no key data after " + type;
        return false;
    }
    size_t end = key.find(' ', sp + 1);
    // In "ssh-rsa AAAA me" sp is 7 and end is 12, so the data is the 4 characters from index 8,
    // too few for the minimum of 16. Without a comment end is npos and substr runs to the end. Two
    // blanks after the type give empty data, which the length test refuses.
    std::string data = key.substr(sp + 1, end == std::string::npos ? end : end - sp - 1);
    bool ok = data.size() >= 16;
    for (char c : data)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=');
    if (!ok) {
        *why = "not an SSH public key: the key data is not base64";
        return false;
    }
    // The type and the data have passed stricter tests by now, so what this catches is a control
    // character in the comment.
    if (HasControl(key)) {
        *why = "not an SSH public key: control characters";
        return false;
    }
    return true;
}

// Takes "--name value" options out of args (from index from on).
bool TakeOptions(std::vector<std::string> *args, size_t from,
                 std::map<std::string, std::string> *opts, std::string *why)
{
    // Works on a copy and replaces *args only on success, so a failed call leaves the arguments
    // whole, though *opts may already hold some values. Arguments before from are kept unexamined.
    std::vector<std::string> rest(args->begin(), args->begin() + static_cast<long>(from));
    for (size_t i = from; i < args->size(); i++) {
        const std::string &a = (*args)[i];
        // A lone "--" is too short to be an option and stays a plain argument. The keys the caller
        // put into *opts are the allowed options, and their initial values are the defaults.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (opts->find(a) == opts->end()) {
                *why = "unknown option " + a;
                return false;
            }
            // The next argument is taken as the value whatever it looks like, so "--email
            // --full-name" sets the email to "--full-name". If an option is repeated, the last
            // value stands.
            if (i + 1 >= args->size()) {
                *why = "option " + a + " needs a value";
                return false;
            }
            (*opts)[a] = (*args)[++i];
        } else {
            rest.push_back(a);
        }
    }
    *args = rest;
    return true;
}

// One command's surroundings. The store and the streams are references owned by RunAdmin or its
// caller and must outlive the handler's run.
struct Ctx {
    Store &store;
    std::vector<std::string> args;  // after SUBJECT VERB
    std::istream &in;
    std::ostream &out;
    // Set by a handler or by the checks and store calls it makes before it returns false. A text
    // starting with "usage:" changes the exit code, see RunAdmin.
    std::string why;
};

using Handler = bool (*)(Ctx &c);

// Every argument is checked before the password is read, so a bad name or email fails without
// waiting for standard input.
bool UserAdd(Ctx &c)
{
    std::map<std::string, std::string> opts = {{"--email", ""}, {"--full-name", ""}};
    if (!TakeOptions(&c.args, 0, &opts, &c.why))
        return false;
    if (c.args.size() != 1) {
        c.why = "usage: user add NAME [--email E] [--full-name F] < password";
        return false;
    }
    UserRec u;
    u.name = c.args[0];
    u.email = opts["--email"];
    u.fullName = opts["--full-name"];
    if (!CheckName(NAME_USER, u.name, &c.why))
        return false;
    if (HasControl(u.email) || HasControl(u.fullName) || u.email.size() > kMaxName ||
        u.fullName.size() > kMaxName) {
        c.why = "the email and full name must be one short line each";
        return false;
    }
    // The defaults are filled in after the checks. An option given with an empty value ends up the
    // same as one left out: user "ann" gets "ann@localhost" and the full name "ann".
    if (u.email.empty())
        u.email = u.name + "@localhost";
    if (u.fullName.empty())
        u.fullName = u.name;
    std::string password;
    if (!ReadSecretLine(c.in, kMaxSecret, "password", &password, &c.why))
        return false;
    if (!c.store.AddUser(u, password, &c.why))
        return false;
    c.out << "User " << u.name << " saved.\n";
    return true;
}

bool UserPassword(Ctx &c)
{
    if (c.args.size() != 1) {
        c.why = "usage: user password NAME < password";
        return false;
    }
    std::string password;
    // The steps run left to right and stop at the first that fails, so c.why tells of that one and
    // the store is reached last.
    if (!CheckName(NAME_USER, c.args[0], &c.why) ||
        !ReadSecretLine(c.in, kMaxSecret, "password", &password, &c.why) ||
        !c.store.SetPassword(c.args[0], password, &c.why))
        return false;
    c.out << "Password of " << c.args[0] << " updated.\n";
    return true;
}

bool UserDelete(Ctx &c)
{
    if (c.args.size() != 1) {
        c.why = "usage: user delete NAME";
        return false;
    }
    if (!c.store.DeleteUser(c.args[0], &c.why))
        return false;
    c.out << "User " << c.args[0] << " deleted.\n";
    return true;
}

bool GroupAdd(Ctx &c)
{
    if (c.args.size() < 2) {
        c.why = "usage: group add GROUP USER...";
        return false;
    }
    // The first argument is the group and the others are users. All names are checked before the
    // store is called, so one bad name means no member is added.
    for (size_t i = 0; i < c.args.size(); i++)
        if (!CheckName(i ? NAME_USER : NAME_GROUP, c.args[i], &c.why))
            return false;
    std::vector<std::string> users(c.args.begin() + 1, c.args.end());
    if (!c.store.AddGroupMembers(c.args[0], users, &c.why))
        return false;
    c.out << "Group " << c.args[0] << " saved.\n";
    return true;
}

bool GroupDelete(Ctx &c)
{
    if (c.args.size() != 1) {
        c.why = "usage: group delete GROUP";
        return false;
    }
    if (!c.store.DeleteGroup(c.args[0], &c.why))
        return false;
    c.out << "Group " << c.args[0] << " deleted.\n";
    return true;
}

bool DepotAdd(Ctx &c)
{
    std::map<std::string, std::string> opts = {{"--type", "graph"}};
    if (!TakeOptions(&c.args, 0, &opts, &c.why))
        return false;
    if (c.args.size() != 1) {
        c.why = "usage: depot add NAME [--type graph|local]";
        return false;
    }
    const std::string &name = c.args[0];
    const std::string &type = opts["--type"];
    if (!CheckName(NAME_DEPOT, name, &c.why))
        return false;
    if (!InTable(kDepotTypes, type)) {
        c.why = "invalid depot type '" + type + "': one of " + TableText(kDepotTypes);
        return false;
    }
    // The folder first: a depot row always has its folder.
    std::string dir = c.store.Root() + "/repos/" + name;
    // The name has passed CheckName before it becomes part of this path. A name that already
    // exists on disk is accepted, and made remembers whether this call created the folder.
    bool made = mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        c.why = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!c.store.AddDepot(name, type, &c.why)) {
        // Undoes only what this call did: a folder that was there before stays. rmdir also leaves
        // a folder that is not empty.
        if (made)
            rmdir(dir.c_str());
        return false;
    }
    c.out << "Depot " << name << " saved.\n";
    return true;
}

// "user NAME" or "group NAME" of an access line; "*" is every user.
bool TakeWho(Ctx &c, const std::string &kind, const std::string &who, bool *isGroup)
{
    if (kind != "user" && kind != "group") {
        c.why = "invalid kind '" + kind + "': user or group";
        return false;
    }
    *isGroup = kind == "group";
    // Checks the form of the name and not whether such a user or group exists. With "*" no name
    // check takes place, for either kind.
    return who == "*" || CheckName(*isGroup ? NAME_GROUP : NAME_USER, who, &c.why);
}

bool PermAdd(Ctx &c)
{
    if (c.args.size() != 5) {
        c.why = "usage: perm add MODE user|group NAME HOST PATH";
        return false;
    }
    PermLine p;
    p.mode = c.args[0];
    p.who = c.args[2];
    p.host = c.args[3];
    p.path = c.args[4];
    if (!InTable(kModes, p.mode)) {
        c.why = "invalid mode '" + p.mode + "': one of " + TableText(kModes);
        return false;
    }
    if (!TakeWho(c, c.args[1], p.who, &p.isGroup))
        return false;
    bool hostOk = !p.host.empty() && p.host.size() <= kMaxName;
    for (char ch : p.host)
        hostOk = hostOk && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
                            (ch >= 'A' && ch <= 'F') || ch == '.' || ch == ':' || ch == '*' ||
                            ch == '/');
    if (!hostOk) {
        c.why = "invalid host '" + p.host + "': an address, a pattern with * or *";
        return false;
    }
    // A leading minus is set aside for the checks, but p.path keeps it and is stored with it.
    // Indexing an empty string at 0 yields a null character, so an empty path goes on as an empty
    // body and fails the length test.
    const std::string body = p.path[0] == '-' ? p.path.substr(1) : p.path;
    // At least one character must follow the two slashes, so "//" fails and "//x" passes. Blanks
    // are refused because perm list prints the parts of a line separated by single blanks.
    if (body.size() < 3 || body.compare(0, 2, "//") != 0 || HasControlOrBlank(body) ||
        body.size() > 1024) {
        c.why = "invalid path '" + p.path + "': //depot/... or -//depot/... without blanks";
        return false;
    }
    if (!c.store.AddPermLine(p, &c.why))
        return false;
    c.out << "Permission line added.\n";
    return true;
}

bool PermClear(Ctx &c)
{
    if (!c.args.empty()) {
        c.why = "usage: perm clear";
        return false;
    }
    if (!c.store.ClearPermLines(&c.why))
        return false;
    c.out << "Permission lines cleared.\n";
    return true;
}

bool PermList(Ctx &c)
{
    if (!c.args.empty()) {
        c.why = "usage: perm list";
        return false;
    }
    // PermLines hands back the lines and reports trouble only through c.why. It must be empty
    // beforehand, because the return value below is judged by it. GraphPermList and FaultList work
    // the same way.
    c.why.clear();
    for (const PermLine &p : c.store.PermLines(&c.why))
        c.out << p.mode << ' ' << (p.isGroup ? "group" : "user") << ' ' << p.who << ' '
              << p.host << ' ' << p.path << '\n';
    return c.why.empty();
}

bool GraphPermAdd(Ctx &c)
{
    if (c.args.size() != 4) {
        c.why = "usage: graph-perm add LEVEL user|group NAME PATTERN";
        return false;
    }
    GraphPermLine g;
    g.level = c.args[0];
    g.who = c.args[2];
    g.pattern = c.args[3];
    // Levels not above GRAPH_NONE are refused, so a line that grants nothing cannot be added.
    if (GraphLevelOf(g.level) <= GRAPH_NONE) {
        c.why = "invalid level '" + g.level + "': read, write-all, create-repo or admin";
        return false;
    }
    if (!TakeWho(c, c.args[1], g.who, &g.isGroup))
        return false;
    if (!CheckGraphPattern(g.pattern, &c.why) || !c.store.AddGraphPerm(g, &c.why))
        return false;
    c.out << "Graph permission line added.\n";
    return true;
}

bool GraphPermClear(Ctx &c)
{
    if (!c.args.empty()) {
        c.why = "usage: graph-perm clear";
        return false;
    }
    if (!c.store.ClearGraphPerms(&c.why))
        return false;
    c.out << "Graph permission lines cleared.\n";
    return true;
}

bool GraphPermList(Ctx &c)
{
    if (!c.args.empty()) {
        c.why = "usage: graph-perm list";
        return false;
    }
    c.why.clear();
    for (const GraphPermLine &g : c.store.GraphPerms(&c.why))
        c.out << g.level << ' ' << (g.isGroup ? "group" : "user") << ' ' << g.who << ' '
              << g.pattern << '\n';
    return c.why.empty();
}

bool TicketExpire(Ctx &c)
{
    if (c.args.size() != 1) {
        c.why = "usage: ticket expire USER";
        return false;
    }
    // The record is fetched for the success or failure of the lookup alone; its contents are not
    // used. A failed lookup ends the command before ExpireTickets.
    UserRec u;
    if (!CheckName(NAME_USER, c.args[0], &c.why) || !c.store.GetUser(c.args[0], &u, &c.why) ||
        !c.store.ExpireTickets(c.args[0], &c.why))
        return false;
    c.out << "Tickets of " << c.args[0] << " expired.\n";
    return true;
}

bool KeyAdd(Ctx &c)
{
    if (c.args.size() != 2) {
        c.why = "usage: key add USER SCOPE < public-key";
        return false;
    }
    std::string key;
    // The order matters: both names are checked before standard input is read, and the key is
    // checked before the store is changed. The first failing step leaves its reason in c.why.
    if (!CheckName(NAME_USER, c.args[0], &c.why) || !CheckName(NAME_SCOPE, c.args[1], &c.why) ||
        !ReadSecretLine(c.in, kMaxKey, "public key", &key, &c.why) || !CheckKey(key, &c.why) ||
        !c.store.SetKey(c.args[0], c.args[1], key, &c.why))
        return false;
    c.out << "Key " << c.args[1] << " of " << c.args[0] << " saved.\n";
    return true;
}

bool KeyDelete(Ctx &c)
{
    if (c.args.size() != 2) {
        c.why = "usage: key delete USER SCOPE";
        return false;
    }
    if (!c.store.DeleteKey(c.args[0], c.args[1], &c.why))
        return false;
    c.out << "Key " << c.args[1] << " of " << c.args[0] << " deleted.\n";
    return true;
}

// FIELD=VALUE arguments from the first-th on; false (and c.why) at the
// first bad one.
bool ParseFields(Ctx &c, size_t first, std::map<std::string, std::string> *fields)
{
    for (size_t i = first; i < c.args.size(); i++) {
        const std::string &a = c.args[i];
        // Splits at the first equals sign, so a value may contain more of them: "Options=a=b"
        // gives the field "Options" and the value "a=b". Without one, f is the whole argument and
        // ok is false. An empty value is allowed.
        size_t eq = a.find('=');
        std::string f = a.substr(0, eq);
        bool ok = eq != std::string::npos && !f.empty() && f.size() <= 64 &&
                  ((f[0] >= 'a' && f[0] <= 'z') || (f[0] >= 'A' && f[0] <= 'Z'));
        for (char ch : f)
            ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9'));
        if (!ok) {
            c.why = "invalid field '" + a + "': FIELD=VALUE with a name of letters and digits";
            return false;
        }
        std::string v = a.substr(eq + 1);
        if (HasControl(v) || v.size() > 4096) {
            c.why = "invalid value of " + f + ": one line, at most 4096 bytes";
            return false;
        }
        // Names are compared with case, so "Type" and "type" count as two fields here.
        if (fields->count(f)) {
            c.why = "field " + f + " given twice";
            return false;
        }
        (*fields)[f] = v;
    }
    return true;
}

bool ServerSet(Ctx &c)
{
    if (c.args.size() < 2) {
        c.why = "usage: server set ID FIELD=VALUE...";
        return false;
    }
    if (!CheckName(NAME_SERVER, c.args[0], &c.why))
        return false;
    std::map<std::string, std::string> fields;
    if (!ParseFields(c, 1, &fields))
        return false;
    // Set after parsing so that the ID operand wins: a ServerID=... among the arguments is
    // overwritten.
    fields["ServerID"] = c.args[0];
    if (!c.store.SetServerSpec(c.args[0], fields, &c.why))
        return false;
    c.out << "Server " << c.args[0] << " saved.\n";
    return true;
}

// The repository spec of a repository whose Git repository was put in place by hand
// (scripts that fill a depot without pushing).
bool RepoSet(Ctx &c)
{
    if (c.args.size() < 1) {
        c.why = "usage: repo set //DEPOT/NAME [FIELD=VALUE...]";
        return false;
    }
    Error e;
    // RepoOperand and IsGraphDepot report through e, so the depot is looked up only if a
    // repository name came back, and one test of e covers both calls.
    const std::string repo = RepoOperand(c.args[0], &e);
    bool graph = false;
    if (!repo.empty())
        IsGraphDepot(c.store, DepotOfRepo(repo), &graph, &e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        c.why = std::string(text.Text(), text.Length());
        // The formatted text may end in newlines; they are removed because RunAdmin adds its own
        // after c.why.
        while (!c.why.empty() && c.why.back() == '\n')
            c.why.pop_back();
        return false;
    }
    if (!graph) {
        c.why = "no graph depot " + DepotOfRepo(repo);
        return false;
    }
    std::map<std::string, std::string> fields;
    if (!ParseFields(c, 1, &fields))
        return false;
    // As in ServerSet, the operand overrides a Repo=... argument. The value is the name
    // RepoOperand returned, not necessarily the text as typed.
    fields["Repo"] = repo;
    if (!c.store.SetRepoSpec(repo, fields, &c.why))
        return false;
    c.out << "Repo " << repo << " saved.\n";
    return true;
}

bool ServerDelete(Ctx &c)
{
    if (c.args.size() != 1) {
        c.why = "usage: server delete ID";
        return false;
    }
    if (!c.store.DeleteServerSpec(c.args[0], &c.why))
        return false;
    c.out << "Server " << c.args[0] << " deleted.\n";
    return true;
}

bool FaultSet(Ctx &c)
{
    if (c.args.size() != 2) {
        c.why = "usage: fault set NAME VALUE";
        return false;
    }
    // The value goes to the store as the text that was typed, after its range has been checked:
    // "007" is valid as 7 but is passed on as "007".
    if (!CheckSwitchValue(c.args[0], c.args[1], &c.why) ||
        !c.store.SetSwitch(c.args[0], c.args[1], &c.why))
        return false;
    // A barrier counts from its setting on.
    const std::string barrier = "barrier-";
    // For "barrier-show-ref" the prefix of 8 characters is cut off and the file for "show-ref" is
    // removed, so earlier arrivals no longer count. A missing file is fine, as there is nothing to
    // reset. "barrier-wait-s" shares the prefix but is a waiting time with no file of its own. The
    // switch has already been stored at this point.
    if (c.args[0].compare(0, barrier.size(), barrier) == 0 && c.args[0] != "barrier-wait-s" &&
        unlink(BarrierFile(c.store.Root(), c.args[0].substr(barrier.size())).c_str()) != 0 &&
        errno != ENOENT) {
        c.why = "cannot start the barrier anew: " + std::string(strerror(errno));
        return false;
    }
    c.out << "Fault " << c.args[0] << " set to " << c.args[1] << ".\n";
    return true;
}

bool FaultClear(Ctx &c)
{
    if (c.args.size() != 1) {
        c.why = "usage: fault clear NAME";
        return false;
    }
    // There is no value to check against a range, so the name alone is looked up.
    if (!IsKnownSwitch(c.args[0])) {
        c.why = "unknown fault switch '" + c.args[0] + "'";
        return false;
    }
    if (!c.store.SetSwitch(c.args[0], "", &c.why))
        return false;
    c.out << "Fault " << c.args[0] << " cleared.\n";
    return true;
}

bool FaultList(Ctx &c)
{
    if (!c.args.empty()) {
        c.why = "usage: fault list";
        return false;
    }
    c.why.clear();
    for (const auto &s : c.store.Switches(&c.why))
        c.out << s.first << ' ' << s.second << '\n';
    return c.why.empty();
}

struct Route {
    const char *subject;
    const char *verb;
    Handler handler;
};

// A new command needs a handler and a row here. Subject and verb together are the key, so each
// pair should stand once.
const Route kRoutes[] = {
    {"user", "add", UserAdd},        {"user", "password", UserPassword},
    {"user", "delete", UserDelete},  {"group", "add", GroupAdd},
    {"group", "delete", GroupDelete}, {"depot", "add", DepotAdd},
    {"perm", "add", PermAdd},        {"perm", "clear", PermClear},
    {"perm", "list", PermList},      {"graph-perm", "add", GraphPermAdd},
    {"graph-perm", "clear", GraphPermClear}, {"graph-perm", "list", GraphPermList},
    {"ticket", "expire", TicketExpire}, {"key", "add", KeyAdd},
    {"key", "delete", KeyDelete},    {"server", "set", ServerSet},
    {"server", "delete", ServerDelete}, {"repo", "set", RepoSet},
    {"fault", "set", FaultSet},
    {"fault", "clear", FaultClear},  {"fault", "list", FaultList},
};

}  // namespace

bool IsKnownSwitch(const std::string &name)
{
    return FindSwitch(name) != nullptr;
}

// On success *why is not touched. The two failures differ in what they offer: an unknown name gets
// the list of all switches, a bad value gets the range and the meaning.
bool CheckSwitchValue(const std::string &name, const std::string &value, std::string *why)
{
    const SwitchDef *d = FindSwitch(name);
    if (!d) {
        std::string names;
        for (const SwitchDef &s : kSwitches)
            names += (names.empty() ? "" : ", ") + std::string(s.name);
        *why = "unknown fault switch '" + name + "': one of " + names;
        return false;
    }
    long v = 0;
    // The range is compared only after parsing succeeded. For delay-ms "600000" passes, while
    // "600001" and "1s" give the same message with the range 0 to 600000.
    if (!ParseLong(value, &v) || v < d->min || v > d->max) {
        *why = "invalid value '" + value + "' of " + name + ": a number from " +
               std::to_string(d->min) + " to " + std::to_string(d->max) + " (" + d->meaning + ")";
        return false;
    }
    return true;
}

// A fixed text: rows added to kRoutes or kSwitches do not show up here by themselves.
const char *AdminUsage()
{
    return "usage: v9d-standin admin DIR SUBJECT VERB ...\n"
           "  user add NAME [--email E] [--full-name F] < password\n"
           "  user password NAME < password\n"
           "  user delete NAME\n"
           "  group add GROUP USER...\n"
           "  group delete GROUP\n"
           "  depot add NAME [--type graph|local]\n"
           "  perm add MODE user|group NAME HOST PATH\n"
           "  perm clear | perm list\n"
           "  graph-perm add LEVEL user|group NAME PATTERN\n"
           "  graph-perm clear | graph-perm list\n"
           "  ticket expire USER\n"
           "  key add USER SCOPE < public-key\n"
           "  key delete USER SCOPE\n"
           "  server set ID FIELD=VALUE... | server delete ID\n"
           "  repo set //DEPOT/NAME [FIELD=VALUE...]\n"
           "  fault set NAME VALUE | fault clear NAME | fault list\n"
           "    (login-prompt, drop-after, malformed-frame, delay-ms, server-level, security,\n"
           "     unicode, nocase, move-ref-on-push, receive-pack-info, receive-pack-hold,\n"
           "     receive-pack-drop,\n"
           "     command-warning, pubkeys-user-from-comment, lfs-locks-unsupported)\n";
}

// Does not go through kRoutes or an opened Store, since the root is only being made here. A wrong
// argument count and a failed Init give different exit codes.
int RunInit(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    if (args.size() != 1) {
        err << "usage: v9d-standin init DIR\n";
        return ADMIN_USAGE;
    }
    std::string why;
    if (!Store::Init(args[0], &why)) {
        err << "v9d-standin init: " << why << "\n";
        return ADMIN_FAILED;
    }
    out << "Server root " << args[0] << " made.\n";
    return ADMIN_OK;
}

int RunAdmin(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
             std::ostream &err)
{
    // Also guarantees that args.begin() + 3 below is valid; with exactly three arguments the
    // handler gets an empty list.
    if (args.size() < 3) {
        err << AdminUsage();
        return ADMIN_USAGE;
    }
    const Route *route = nullptr;
    // The scan has no early exit, so if a pair stood in the table twice the later row would win.
    for (const Route &r : kRoutes)
        if (args[1] == r.subject && args[2] == r.verb)
            route = &r;
    if (!route) {
        err << "v9d-standin admin: unknown command '" << args[1] << ' ' << args[2] << "'\n"
            << AdminUsage();
        return ADMIN_USAGE;
    }
    // Opened only once the command is known, so a mistyped subject or verb never reaches DIR.
    Store store;
    std::string why;
    if (!store.Open(args[0], &why)) {
        err << "v9d-standin admin: " << why << "\n";
        return ADMIN_FAILED;
    }
    // Aggregate initialization: the values must follow the order of the members of Ctx.
    Ctx c{store, std::vector<std::string>(args.begin() + 3, args.end()), in, out, std::string()};
    if (!route->handler(c)) {
        err << "v9d-standin admin: " << args[1] << ' ' << args[2] << ": " << c.why << "\n";
        // The wording decides the exit code. "perm list x" fails with "usage: perm list" and gives
        // ADMIN_USAGE; "invalid mode ..." or an error from the store gives ADMIN_FAILED. A
        // handler's message for wrong arguments must therefore keep this prefix.
        return c.why.compare(0, 6, "usage:") == 0 ? ADMIN_USAGE : ADMIN_FAILED;
    }
    return ADMIN_OK;
}

}  // namespace standin
