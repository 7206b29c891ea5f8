// The Git LFS locks of the depot's repositories, as "graph" subcommands:
//
//   graph lfs-lock -u USER -n REPO [-r REF] DEPOTFILE
//   graph lfs-locks -n REPO [-r REF] [-p DEPOTFILE]
//   graph lfs-unlock -u USER [-f] LOCKID
//
// One lock per repository and path (the store's lock table); the ref is
// told back as asked and not kept.  Each lock is one tagged record:
// "repoName", "ref", "depotFile", "lockId", "user" and "time" (RFC 3339,
// UTC); a lock attempt on a path that is locked already answers the
// existing lock with "lockStatus" "exists", a new one with "created".  A
// lock is released by its owner, or with -f by a user who holds admin on
// its repository.  With the switch "lfs-locks-unsupported" set, all three
// answer "Unknown graph command", as a server without them does.
#include <ctime>
#include <string>
#include <vector>

#include "standin/command.h"
#include "standin/gitrepo.h"
#include "standin/graphperm.h"
#include "standin/messages.h"
#include "standin/repoaccess.h"
#include "standin/store.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/options.h"
#include "support/strbuf.h"

namespace standin {

namespace {

#define LOCK_MSG(name, num, gen, args, text) \
    const ErrorId name = {ErrorId::MakeCode(6, num, E_FAILED, gen, args), text};

LOCK_MSG(kUnsupported, 996, GENERIC_USAGE, 0, "Unknown graph command")
LOCK_MSG(kNoSuchLock, 997, GENERIC_MISSING, 1, "No lock %id%.")
LOCK_MSG(kNotOwner, 998, GENERIC_PROTECT, 3, "Lock %id% is held by %owner%, not by %user%.")
LOCK_MSG(kNotInRepo, 999, GENERIC_USAGE, 2, "Depot file '%file%' is not in %repo%.")

const char kSwitch[] = "lfs-locks-unsupported";

// The operands after the subcommand, parsed with the project's parser.
class LockArgs {
public:
    bool Parse(const std::vector<std::string> &args, const char *letters, int operands,
               const char *usage, Error *e)
    {
        raw.assign(args.begin() + 1, args.end());
        for (const std::string &a : raw)
            views.emplace_back(a.c_str(), static_cast<int>(a.size()));
        int argc = static_cast<int>(views.size());
        StrPtr *argv = views.data();
        options.ParseLong(argc, argv, letters, nullptr, operands, MsgServer::Usage, e);
        if (e->Test()) {
            *e << usage;
            return false;
        }
        for (int i = 0; argv && i < argc; i++)
            rest.emplace_back(argv[i].Text(), static_cast<size_t>(argv[i].Length()));
        return true;
    }
    bool Has(int flag) { return options.GetValue(flag, 0, 0) != nullptr; }
    std::string Value(int flag)
    {
        StrPtr *v = options.GetValue(flag, 0, 0);
        return v ? std::string(v->Text(), static_cast<size_t>(v->Length())) : std::string();
    }
    std::vector<std::string> rest;

private:
    std::vector<std::string> raw;
    std::vector<StrPtr> views;
    Options options;
};

bool Supported(Command &cmd, Error *e)
{
    std::string why;
    if (cmd.GetStore().GetSwitch(kSwitch, &why).empty())
        return true;
    e->Set(kUnsupported);
    return false;
}

std::string Rfc3339(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm = {};
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Fields Record(const LfsLock &l, const std::string &ref)
{
    return {{"repoName", l.repo},
            {"ref", ref},
            {"depotFile", l.path},
            {"lockId", std::to_string(static_cast<long long>(l.id))},
            {"user", l.owner},
            {"time", Rfc3339(l.lockedAt)}};
}

// The repository of -n, which must exist.
bool ExistingRepo(Command &cmd, const std::string &name, GitRepo *r, Error *e)
{
    if (!FindRepo(cmd.GetStore(), name, r, e))
        return false;
    if (RepoExists(*r))
        return true;
    e->Set(MsgStandin::NoSuchRepo) << r->name.c_str();
    return false;
}

bool Allowed(Command &cmd, const std::string &user, const GitRepo &r, RepoRight right, Error *e)
{
    std::string why;
    if (MayAccess(cmd.GetStore(), user, r.name, right, &why))
        return true;
    if (!why.empty()) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return false;
    }
    e->Set(MsgStandin::NoPermission) << (user.empty() ? "(none)" : user.c_str())
                                     << (right == RIGHT_READ ? "read" : "write") << r.name.c_str();
    return false;
}

// A depot file of the repository: "//depot/name/" and a path.
bool InRepo(const std::string &file, const GitRepo &r, Error *e)
{
    const std::string inside = r.name + "/";
    if (file.size() > inside.size() && file.compare(0, inside.size(), inside) == 0 &&
        file.find('\0') == std::string::npos)
        return true;
    e->Set(kNotInRepo) << file.c_str() << r.name.c_str();
    return false;
}

const LfsLock *Held(const std::vector<LfsLock> &locks, const std::string &path)
{
    for (const LfsLock &l : locks)
        if (l.path == path)
            return &l;
    return nullptr;
}

}  // namespace

void GraphLfsLock(Command &cmd, Error *e)
{
    LockArgs a;
    const char usage[] = "graph lfs-lock -u user -n repo [-r ref] depotFile";
    if (!Supported(cmd, e) || !a.Parse(cmd.Args(), "u:n:r:", Options::OPT_ONE, usage, e))
        return;
    if (!a.Has('n')) {
        e->Set(MsgServer::Usage) << usage;
        return;
    }
    GitRepo r;
    if (!FindRepo(cmd.GetStore(), a.Value('n'), &r, e))
        return;
    const std::string user = a.Value('u').empty() ? cmd.User() : a.Value('u');
    if (!MayActFor(cmd, user, r.depot, e) || !ExistingRepo(cmd, a.Value('n'), &r, e) ||
        !Allowed(cmd, user, r, RIGHT_WRITE, e))
        return;
    const std::string &file = a.rest[0];
    if (!InRepo(file, r, e))
        return;
    Store &store = cmd.GetStore();
    std::string why;
    LfsLock made;
    // Two sessions may race for one path: the one that loses finds the
    // winner's lock.
    for (int attempt = 0; attempt < 2; attempt++) {
        const std::vector<LfsLock> locks = store.Locks(r.name, &why);
        if (!why.empty())
            break;
        if (const LfsLock *held = Held(locks, file)) {
            Fields fields = Record(*held, a.Value('r'));
            fields.push_back({"lockStatus", "exists"});
            cmd.Tagged(fields);
            return;
        }
        if (store.AddLock(r.name, file, user, static_cast<int64_t>(time(nullptr)), &made, &why)) {
            Fields fields = Record(made, a.Value('r'));
            fields.push_back({"lockStatus", "created"});
            cmd.Tagged(fields);
            return;
        }
    }
    e->Set(MsgStandin::ServerFile) << why.c_str();
}

void GraphLfsLocks(Command &cmd, Error *e)
{
    LockArgs a;
    const char usage[] = "graph lfs-locks -n repo [-r ref] [-p depotFile]";
    if (!Supported(cmd, e) || !a.Parse(cmd.Args(), "n:r:p:", Options::OPT_NONE, usage, e))
        return;
    if (!a.Has('n')) {
        e->Set(MsgServer::Usage) << usage;
        return;
    }
    GitRepo r;
    if (!ExistingRepo(cmd, a.Value('n'), &r, e) || !Allowed(cmd, cmd.User(), r, RIGHT_READ, e))
        return;
    std::string why;
    const std::vector<LfsLock> locks = cmd.GetStore().Locks(r.name, &why);
    if (!why.empty()) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    for (const LfsLock &l : locks)
        if (!a.Has('p') || l.path == a.Value('p'))
            cmd.Tagged(Record(l, a.Value('r')));
}

void GraphLfsUnlock(Command &cmd, Error *e)
{
    LockArgs a;
    const char usage[] = "graph lfs-unlock -u user [-f] lockId";
    if (!Supported(cmd, e) || !a.Parse(cmd.Args(), "u:f", Options::OPT_ONE, usage, e))
        return;
    const std::string &idText = a.rest[0];
    LfsLock lock;
    std::string why;
    const bool digits = !idText.empty() && idText.size() <= 18 &&
                        idText.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !cmd.GetStore().GetLock(std::stoll(idText), &lock, &why)) {
        if (why.empty())
            e->Set(kNoSuchLock) << idText.c_str();
        else
            e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    GitRepo r;
    if (!FindRepo(cmd.GetStore(), lock.repo, &r, e))
        return;
    const std::string user = a.Value('u').empty() ? cmd.User() : a.Value('u');
    if (!MayActFor(cmd, user, r.depot, e) || !Allowed(cmd, user, r, RIGHT_WRITE, e))
        return;
    if (user != lock.owner) {
        int level = GRAPH_NONE;
        if (!UserGraphLevel(cmd.GetStore(), user, {r.name, r.depot}, &level, &why)) {
            e->Set(MsgStandin::ServerFile) << why.c_str();
            return;
        }
        if (!a.Has('f') || level < GRAPH_ADMIN) {
            e->Set(kNotOwner) << idText.c_str() << lock.owner.c_str() << user.c_str();
            return;
        }
    }
    if (!cmd.GetStore().DeleteLock(lock.id, &why)) {
        e->Set(kNoSuchLock) << idText.c_str();
        return;
    }
    cmd.Tagged(Record(lock, std::string()));
}

}  // namespace standin
