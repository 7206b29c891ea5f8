// Family "graph": the Git side of the depot's repositories.
//
//   graph receive-pack -u USER [--discard-archives=N] -n REPO -i PACK [--mirror]
//                      [-r REF=]... [-p FILE] [-P FILE]
//   graph show-ref -n REPO
//   graph pack-objects -n REPO -o DIR REV...
//   graph lfs-stat -u USER -n REPO OID...
//   graph lfs-fetch -u USER -n REPO -o FILE -r OID    (cmd_lfs.cc)
//   graph lfs-push -u USER -n REPO -i FILE -r OID     (cmd_lfs.cc)
//   graph lfs-lock, lfs-locks, lfs-unlock (cmd_lfslocks.cc)
//
// Files named by the client (the pack, the ref-update files) come from it
// through client-SendFile; a pack for it goes into its DIR through the
// client's file handlers.  Git runs on the server's bare repositories
// (gitrepo.h) through the hermetic runner (gitrun.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "standin/command.h"
#include "standin/gitrepo.h"
#include "standin/gitrun.h"
#include "standin/lfsstore.h"
#include "standin/messages.h"
#include "standin/refupdates.h"
#include "standin/repoaccess.h"
#include "standin/repolock.h"
#include "standin/scratch.h"
#include "standin/serverspec.h"
#include "standin/transfer.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/options.h"
#include "support/strbuf.h"

namespace standin {

// Subcommands kept in files of their own; each reads cmd.Args() itself.
void GraphLfsLock(Command &cmd, Error *e);
void GraphLfsLocks(Command &cmd, Error *e);
void GraphLfsUnlock(Command &cmd, Error *e);

namespace {

// A ref-update file is a few lines a ref.
const int64_t kMaxUpdateFile = 16 * 1024 * 1024;
// How long a push waits for another one on the same repository.
const int kLockWaitMs = 60000;

const int kMirrorOption = 3268;  // --mirror in the long-option table

// The arguments after the subcommand, parsed with the project's parser.
class GraphArgs {
public:
    bool Parse(const std::vector<std::string> &args, const char *letters, const int *longOpts,
               int operands, const char *usage, Error *e)
    {
        raw.assign(args.begin() + 1, args.end());
        // The table's --discard-archives takes no value; its "=N" form is
        // taken here.
        for (auto it = raw.begin(); it != raw.end();) {
            if (it->compare(0, 19, "--discard-archives=") == 0) {
                discard = it->substr(19);
                hasDiscard = true;
                it = raw.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::string &a : raw)
            views.emplace_back(a.c_str(), static_cast<int>(a.size()));
        int argc = static_cast<int>(views.size());
        StrPtr *argv = views.data();
        options.ParseLong(argc, argv, letters, longOpts, operands, MsgServer::Usage, e);
        if (e->Test()) {
            *e << usage;
            return false;
        }
        for (int i = 0; argv && i < argc; i++)
            rest.emplace_back(argv[i].Text(), static_cast<size_t>(argv[i].Length()));
        return true;
    }
    bool Has(int flag) { return options.GetValue(flag, 0, 0) != nullptr; }
    std::string Value(int flag, int n = 0)
    {
        StrPtr *v = options.GetValue(flag, 0, n);
        return v ? std::string(v->Text(), static_cast<size_t>(v->Length())) : std::string();
    }
    int Count(int flag)
    {
        int n = 0;
        while (options.GetValue(flag, 0, n))
            n++;
        return n;
    }
    const std::vector<std::string> &Rest() const { return rest; }

    bool hasDiscard = false;
    std::string discard;

private:
    std::vector<std::string> raw;
    std::vector<StrPtr> views;
    std::vector<std::string> rest;
    Options options;
};

bool GitError(const std::string &what, const std::string &why, Error *e)
{
    e->Set(MsgStandin::GitFailed) << what.c_str() << why.c_str();
    return false;
}

bool NeedRight(Command &cmd, const std::string &user, const GitRepo &r, RepoRight right, Error *e)
{
    return NeedRepoRight(cmd, user, r.name, right, e);
}

// The repository of -n, which must exist, readable by the session's user.
bool ReadableRepo(Command &cmd, GraphArgs &a, GitRepo *r, Error *e)
{
    if (!FindRepo(cmd.GetStore(), a.Value('n'), r, e))
        return false;
    if (!RepoExists(*r)) {
        e->Set(MsgStandin::NoSuchRepo) << r->name.c_str();
        return false;
    }
    return NeedRight(cmd, cmd.User(), *r, RIGHT_READ, e);
}

// ---- receive-pack ----

// A repository that this push made is taken away again when the push
// fails, unless another push has given it refs meanwhile.
class NewRepoGuard {
public:
    NewRepoGuard(Git &git, Store &store, const GitRepo &r) : git(git), store(store), r(r) {}
    ~NewRepoGuard()
    {
        if (!created || kept)
            return;
        RepoLock lock;
        std::string why;
        if (lock.Acquire(store.Root(), r.name, kLockWaitMs, &why))
            RemoveIfEmpty(git, r);
    }
    bool created = false;
    bool kept = false;

private:
    Git &git;
    Store &store;
    const GitRepo &r;
};

// The pack files moved into the repository, moved out again unless the
// refs that need them were written.
class MovedPack {
public:
    ~MovedPack()
    {
        if (kept)
            return;
        for (const std::string &f : files)
            unlink(f.c_str());
    }
    std::vector<std::string> files;
    bool kept = false;
};

// The update files the client names, read and checked; the mode follows
// from what they hold.
bool TakeUpdates(Command &cmd, GraphArgs &a, const ScratchDir &work, std::vector<RefUpdate> *all,
                 Error *e)
{
    Session &s = cmd.GetSession();
    if (a.Count('p') > 1 || a.Count('P') > 1) {
        e->Set(MsgStandin::BadUpdates) << "-p and -P name one file each";
        return false;
    }
    UpdateFormat formats[2] = {UPDATES_EMPTY, UPDATES_EMPTY};
    const char letters[] = {'p', 'P'};
    for (int i = 0; i < 2; i++) {
        if (!a.Has(letters[i]))
            continue;
        FileFromClient f;
        f.path = a.Value(letters[i]);
        f.local = work.File(i ? "forced-updates" : "updates");
        f.maxSize = kMaxUpdateFile;
        if (!TakeFromClient(s, f, e))
            return false;
        Fd fd(open(f.local.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!fd.Ok() || fstat(fd.Get(), &st) != 0) {
            e->Set(MsgStandin::ServerFile) << SysWhy("cannot read", f.local).c_str();
            return false;
        }
        std::string text(static_cast<size_t>(st.st_size), '\0');
        if (!text.empty() && !ReadAt(fd.Get(), &text[0], text.size(), 0)) {
            e->Set(MsgStandin::ServerFile) << SysWhy("cannot read", f.local).c_str();
            return false;
        }
        std::vector<RefUpdate> some;
        std::string why;
        if (!ParseRefUpdates(text.data(), text.size(), i == 1, &formats[i], &some, &why)) {
            e->Set(MsgStandin::BadUpdates) << (f.path + ", " + why).c_str();
            return false;
        }
        all->insert(all->end(), some.begin(), some.end());
    }
    if (formats[1] == UPDATES_HOOK ||
        (formats[0] == UPDATES_HOOK && (a.Has('P') || a.Has('r')))) {
        e->Set(MsgStandin::BadUpdates)
            << "hook-mode lines come alone in the -p file, without -P or -r";
        return false;
    }
    for (int i = 0; i < a.Count('r'); i++) {
        RefUpdate d;
        std::string why;
        if (!ParseDeletion(a.Value('r', i), &d, &why)) {
            e->Set(MsgStandin::BadUpdates) << why.c_str();
            return false;
        }
        all->push_back(d);
    }
    std::set<std::string> seen;
    for (const RefUpdate &u : *all)
        if (!seen.insert(u.ref).second) {
            e->Set(MsgStandin::BadUpdates) << (u.ref + " is named twice").c_str();
            return false;
        }
    return true;
}

// Every ref of the repository as it is now.
bool RefsNow(Git &git, const GitRepo &r, std::map<std::string, RefValue> *refs, Error *e)
{
    std::string why;
    return ReadRefs(git, r, refs, &why) || GitError("for-each-ref", why, e);
}

// The fault switch: another writer moved each ref this push changes to a
// new commit on top of it, between the client's list and its push.
bool MoveRefs(Git &git, const GitRepo &r, const std::vector<RefUpdate> &updates, Error *e)
{
    std::map<std::string, RefValue> refs;
    if (!RefsNow(git, r, &refs, e))
        return false;
    std::string why;
    for (const RefUpdate &u : updates) {
        auto it = refs.find(u.ref);
        if (it == refs.end())
            continue;
        GitCall commit;
        commit.gitDir = r.dir;
        commit.env = {"GIT_AUTHOR_NAME=v9d-standin", "GIT_AUTHOR_EMAIL=standin@localhost",
                      "GIT_COMMITTER_NAME=v9d-standin", "GIT_COMMITTER_EMAIL=standin@localhost"};
        commit.args = {"commit-tree", "-p", it->second.id + "^{commit}", "-m",
                       "moved by the stand-in's fault move-ref-on-push", "--",
                       it->second.id + "^{tree}"};
        GitResult res;
        if (!git.Run(commit, &res, &why))
            return GitError("commit-tree", why, e);
        std::string moved = res.out.substr(0, res.out.find('\n'));
        GitCall update;
        update.gitDir = r.dir;
        update.args = {"update-ref", "--stdin"};
        update.input = "update " + u.ref + " " + moved + " " + it->second.id + "\n";
        if (!git.Run(update, &res, &why))
            return GitError("update-ref", why, e);
    }
    return true;
}

// A ref of names that is a folder of name or lies inside it; empty when
// none.  Git's ref store cannot hold both.
std::string NameClash(const std::set<std::string> &names, const std::string &name)
{
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        if (names.count(name.substr(0, slash)))
            return name.substr(0, slash);
    const std::string folder = name + "/";
    auto below = names.lower_bound(folder);
    if (below != names.end() && below->compare(0, folder.size(), folder) == 0)
        return *below;
    return std::string();
}

// The update-ref commands of a push: the deletions go first, in a
// transaction of their own, so that a ref may take the place of a folder
// that the push empties (a branch renamed into or out of a folder), which
// one transaction refuses.  undo puts the deleted refs back.
struct RefCommands {
    std::string deletions, changes, undo;
    bool Empty() const { return deletions.empty() && changes.empty(); }
};

// Checks every update against the refs as they are now (the lock is held),
// and the refs the push leaves for names that clash, and writes the
// update-ref commands.
bool CheckUpdates(Git &git, const GitRepo &r, const std::vector<std::string> &quarantine,
                  const std::vector<RefUpdate> &updates, RefCommands *commands, Error *e)
{
    std::map<std::string, RefValue> refs;
    if (!RefsNow(git, r, &refs, e))
        return false;
    std::set<std::string> after;
    for (const auto &ref : refs)
        after.insert(ref.first);
    for (const RefUpdate &u : updates) {
        if (u.newId.empty())
            after.erase(u.ref);
        else
            after.insert(u.ref);
    }
    for (const RefUpdate &u : updates) {
        if (u.newId.empty() || refs.count(u.ref))
            continue;
        const std::string clash = NameClash(after, u.ref);
        if (!clash.empty()) {
            e->Set(MsgStandin::RefNameClash) << u.ref.c_str() << clash.c_str();
            return false;
        }
    }
    std::string why;
    for (const RefUpdate &u : updates) {
        auto it = refs.find(u.ref);
        const bool exists = it != refs.end();
        const std::string cur = exists ? it->second.id : std::string();
        if (u.hook) {
            if (u.oldId == kZeroId && exists) {
                e->Set(MsgStandin::RefExists) << u.ref.c_str() << cur.c_str();
                return false;
            }
            if (u.oldId != kZeroId && cur != u.oldId) {
                e->Set(MsgStandin::StaleOldId)
                    << u.ref.c_str() << (exists ? cur.c_str() : "nothing") << u.oldId.c_str();
                return false;
            }
        } else if (u.newId.empty()) {
            if (!exists) {
                e->Set(MsgStandin::NoSuchRef) << u.ref.c_str();
                return false;
            }
        } else if (exists && !u.force && cur != u.newId) {
            GitCall ancestor;
            ancestor.gitDir = r.dir;
            ancestor.env = quarantine;
            ancestor.args = {"merge-base", "--is-ancestor", "--", cur, u.newId};
            GitResult res;
            if (!git.Run(ancestor, &res, &why)) {
                if (res.status != 1)
                    return GitError("merge-base", why, e);
                e->Set(MsgStandin::NonFastForward) << u.ref.c_str() << u.newId.c_str() << cur.c_str();
                return false;
            }
        }
        if (u.newId.empty()) {
            commands->deletions += "delete " + u.ref + " " + cur + "\n";
            commands->undo += "create " + u.ref + " " + cur + "\n";
        } else if (exists) {
            commands->changes += "update " + u.ref + " " + u.newId + " " + cur + "\n";
        } else {
            commands->changes += "create " + u.ref + " " + u.newId + "\n";
        }
    }
    return true;
}

// Runs one update-ref transaction.
bool UpdateRefs(Git &git, const GitRepo &r, const std::string &commands, std::string *why)
{
    if (commands.empty())
        return true;
    GitCall update;
    update.gitDir = r.dir;
    update.args = {"update-ref", "--stdin"};
    update.input = commands;
    GitResult res;
    if (git.Run(update, &res, why))
        return true;
    if (!res.err.empty())
        *why = res.err;
    return false;
}

// The deletions, then the rest; when the rest fails, the deleted refs are
// put back, so that the push changes no ref.
bool ApplyRefCommands(Git &git, const GitRepo &r, const RefCommands &commands, Session &s,
                      Error *e)
{
    std::string why;
    if (!UpdateRefs(git, r, commands.deletions, &why)) {
        e->Set(MsgStandin::RefUpdateFailed) << why.c_str();
        return false;
    }
    if (UpdateRefs(git, r, commands.changes, &why))
        return true;
    e->Set(MsgStandin::RefUpdateFailed) << why.c_str();
    std::string undoWhy;
    if (!UpdateRefs(git, r, commands.undo, &undoWhy))
        s.Log("receive-pack " + r.name + ": deleted refs not restored: " + undoWhy);
    return false;
}

// The faults receive-pack-hold and receive-pack-drop at their moment (1:
// all has arrived and nothing is taken yet, 2: the push is taken and not
// answered): false when the session is to go no further.  A client that
// goes while the push is held before it is taken leaves nothing taken.
bool PushFaultAt(Session &s, int moment)
{
    const Faults &f = s.GetFaults();
    const std::string when = moment == 1 ? "before taking the push" : "after taking the push";
    if (f.receivePackDrop == moment) {
        s.DropConnection("fault receive-pack-drop: dropping the connection " + when);
        return false;
    }
    if (f.receivePackHold != moment)
        return true;
    s.Log("fault receive-pack-hold: holding " + when + " until the client goes");
    s.AwaitClientGone();
    s.DropConnection("fault receive-pack-hold: the client went");
    return false;
}

void ReceivePack(Command &cmd, GraphArgs &a, Error *e)
{
    Session &s = cmd.GetSession();
    Store &store = cmd.GetStore();
    if (!a.Has('u') || !a.Has('n') || !a.Has('i')) {
        e->Set(MsgServer::Usage) << "graph receive-pack -u user [--discard-archives=N] -n repo "
                                    "-i pack [--mirror] [-r ref=]... [-p file] [-P file]";
        return;
    }
    int64_t days = 0;
    if (a.hasDiscard && !StrPtr::ParseDecimal(StrPtr(a.discard.c_str()), INT_MIN, INT_MAX, &days)) {
        e->Set(MsgStandin::BadOption) << "--discard-archives value" << a.discard.c_str();
        return;
    }
    GitRepo r;
    if (!FindRepo(store, a.Value('n'), &r, e))
        return;
    // The push is made for -u; an empty -u (a repack) acts as the session's
    // own user and may change no ref.
    const std::string pusher = a.Value('u').empty() ? cmd.User() : a.Value('u');
    if (!MayActFor(cmd, pusher, r.depot, e))
        return;
    // Nothing is taken from a client that may not push here.
    const bool existed = RepoExists(r);
    if (!NeedRight(cmd, pusher, r, existed ? RIGHT_WRITE : RIGHT_CREATE, e))
        return;
    ScratchDir work;
    std::string why;
    if (!work.Make(store.Root(), "receive", &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    std::vector<RefUpdate> updates;
    if (!TakeUpdates(cmd, a, work, &updates, e))
        return;
    if (!updates.empty() && a.Value('u').empty()) {
        e->Set(MsgStandin::EmptyUserChangesRefs);
        return;
    }
    if (!existed && updates.empty()) {
        e->Set(MsgStandin::NoSuchRepo) << r.name.c_str();
        return;
    }

    // The pack goes into an object directory of its own; the repository
    // sees it only once everything checked.
    std::string objects = work.File("objects");
    std::string packDir = objects + "/pack";
    if (mkdir(objects.c_str(), 0700) != 0 || mkdir(packDir.c_str(), 0700) != 0) {
        e->Set(MsgStandin::ServerFile) << SysWhy("cannot create", packDir).c_str();
        return;
    }
    FileFromClient pack;
    pack.path = a.Value('i');
    pack.local = packDir + "/incoming.pack";
    if (!TakeFromClient(s, pack, e))
        return;

    Git git(store.Root());
    NewRepoGuard guard(git, store, r);
    if (!existed && !CreateRepo(git, store.Root(), r, &guard.created, &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    const std::vector<std::string> quarantine = {"GIT_OBJECT_DIRECTORY=" + objects,
                                                 "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + r.dir +
                                                     "/objects"};
    GitCall index;
    index.gitDir = r.dir;
    index.env = quarantine;
    index.args = {"index-pack", pack.local};
    GitResult res;
    if (!git.Run(index, &res, &why)) {
        e->Set(MsgStandin::BadPack) << (res.err.empty() ? why : res.err).c_str();
        return;
    }
    std::string hash = res.out.substr(0, res.out.find_first_of("\n"));
    if (hash.compare(0, 5, "pack\t") == 0)
        hash = hash.substr(5);
    if (!IsObjectId(hash)) {
        e->Set(MsgStandin::BadPack) << ("index-pack named it '" + hash + "'").c_str();
        return;
    }
    // Every object the new refs need is in the pack or the repository.
    std::string wants;
    for (const RefUpdate &u : updates)
        if (!u.newId.empty())
            wants += u.newId + "\n";
    if (!wants.empty()) {
        GitCall connected;
        connected.gitDir = r.dir;
        connected.env = quarantine;
        connected.args = {"rev-list", "--objects", "--stdin", "--not", "--all", "--quiet"};
        connected.input = wants;
        if (!git.Run(connected, &res, &why)) {
            e->Set(MsgStandin::MissingObjects) << (res.err.empty() ? why : res.err).c_str();
            return;
        }
    }

    if (!PushFaultAt(s, 1))
        return;
    RefChange change(store, r.name, kLockWaitMs);
    if (!change.Ok()) {
        e->Set(MsgStandin::RepoBusy) << change.Why().c_str();
        return;
    }
    if (s.GetFaults().moveRefOnPush && !MoveRefs(git, r, updates, e))
        return;
    RefCommands commands;
    if (!CheckUpdates(git, r, quarantine, updates, &commands, e))
        return;
    MovedPack moved;
    // The index last: it makes the pack visible.
    for (const char *ext : {".pack", ".rev", ".idx"}) {
        std::string from = packDir + "/incoming" + ext;
        std::string to = r.dir + "/objects/pack/pack-" + hash + ext;
        struct stat st;
        if (stat(to.c_str(), &st) == 0 || (std::string(ext) == ".rev" && stat(from.c_str(), &st) != 0))
            continue;  // the same pack came before; no reverse index made
        if (rename(from.c_str(), to.c_str()) != 0) {
            e->Set(MsgStandin::ServerFile) << SysWhy("cannot move the pack to", to).c_str();
            return;
        }
        moved.files.push_back(to);
    }
    if (!commands.Empty() && !ApplyRefCommands(git, r, commands, s, e))
        return;
    moved.kept = true;
    guard.kept = true;
    if (!change.Commit()) {
        e->Set(MsgStandin::ServerFile) << change.Why().c_str();
        return;
    }
    // A repository a push created is one for the other commands too: it
    // gets a spec, owned by the pusher, unless one was saved meanwhile.
    // Its default branch is the one a clone should check out: what the
    // push brought (FirstPushDefaultBranch).
    if (!existed) {
        std::map<std::string, std::string> spec;
        std::vector<std::string> branches;
        for (const RefUpdate &u : updates)
            if (!u.newId.empty())
                branches.push_back(u.ref);
        std::map<std::string, std::string> fresh = {{"Repo", r.name}, {"Owner", pusher}};
        const std::string branch = FirstPushDefaultBranch(branches);
        if (!branch.empty())
            fresh["DefaultBranch"] = branch;
        if (!store.GetRepoSpec(r.name, &spec, &why) && !store.SetRepoSpec(r.name, fresh, &why))
            s.Log("receive-pack " + r.name + ": no spec saved: " + why);
    }
    // The repository services that cache it learn of the change; the push
    // stands whatever happens to that note.
    std::string noteWhy;
    if (!updates.empty() && !NoteUpdatedRepo(store, r.name, &noteWhy))
        s.Log("receive-pack " + r.name + ": server specs not updated: " + noteWhy);
    s.Log("receive-pack " + r.name + ": " + std::to_string(updates.size()) + " ref updates" +
          (a.hasDiscard ? ", discard-archives " + a.discard + " (nothing to discard)" : "") +
          (a.Has(kMirrorOption) ? ", mirror" : ""));
    if (!PushFaultAt(s, 2))
        return;
    if (s.GetFaults().receivePackInfo) {
        Error info;
        info.Set(MsgStandin::FaultInfo) << "receive-pack-info";
        cmd.Message(info);
    }
}

// ---- show-ref ----

const char *RefType(const std::string &ref)
{
    if (ref.compare(0, 11, "refs/heads/") == 0)
        return "branch";
    if (ref.compare(0, 10, "refs/tags/") == 0)
        return "tag";
    return "ref";
}

void ShowRef(Command &cmd, GraphArgs &a, Error *e)
{
    if (!a.Has('n')) {
        e->Set(MsgServer::Usage) << "graph show-ref -n repo";
        return;
    }
    GitRepo r;
    if (!ReadableRepo(cmd, a, &r, e))
        return;
    Git git(cmd.GetStore().Root());
    std::map<std::string, RefValue> refs;
    std::string why;
    if (!ReadPeeledRefs(git, r, &refs, &why)) {
        GitError("show-ref", why, e);
        return;
    }
    // HEAD names the default branch, when the repository spec has one that exists.
    std::string head = DefaultBranchRef(cmd.GetStore(), r.name);
    auto it = refs.find(head);
    if (it != refs.end())
        cmd.Tagged({{"type", "HEAD"}, {"name", head}, {"sha", it->second.id}});
    for (const auto &ref : refs) {
        cmd.Tagged({{"type", RefType(ref.first)}, {"name", ref.first}, {"sha", ref.second.id}});
        // What an annotated tag names, right after it, as Git's servers
        // list it: what Git needs to follow the tag in a fetch.
        if (!ref.second.peeled.empty())
            cmd.Tagged({{"type", RefType(ref.first)},
                        {"name", ref.first + "^{}"},
                        {"sha", ref.second.peeled}});
    }
}

// ---- pack-objects ----

void PackObjects(Command &cmd, GraphArgs &a, Error *e)
{
    Session &s = cmd.GetSession();
    Store &store = cmd.GetStore();
    if (!a.Has('n') || !a.Has('o') || a.Rest().empty()) {
        e->Set(MsgServer::Usage) << "graph pack-objects -n repo -o dir rev...";
        return;
    }
    std::string dir = a.Value('o');
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty() || dir.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        e->Set(MsgStandin::BadOption) << "output directory" << dir.c_str();
        return;
    }
    GitRepo r;
    if (!ReadableRepo(cmd, a, &r, e))
        return;
    std::vector<std::string> wants, haves;
    for (const std::string &rev : a.Rest()) {
        std::string have, want;
        if (!ParseRevision(rev, &have, &want)) {
            e->Set(MsgStandin::BadRevision) << rev.c_str();
            return;
        }
        wants.push_back(want);
        if (!have.empty())
            haves.push_back(have);
    }
    // Every want must be here; a have the repository never saw (a client's
    // own commit) only means less can be left out.
    Git git(store.Root());
    GitCall check;
    check.gitDir = r.dir;
    check.args = {"cat-file", "--batch-check=%(objectname)"};
    for (const std::string &id : wants)
        check.input += id + "\n";
    for (const std::string &id : haves)
        check.input += id + "\n";
    GitResult res;
    std::string why;
    if (!git.Run(check, &res, &why)) {
        GitError("cat-file", why, e);
        return;
    }
    std::set<std::string> present;
    for (size_t at = 0; at < res.out.size();) {
        size_t nl = res.out.find('\n', at);
        std::string line = res.out.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? res.out.size() : nl + 1;
        if (IsObjectId(line))
            present.insert(line);
    }
    GitCall pack;
    pack.gitDir = r.dir;
    pack.args = {"pack-objects", "--revs", "--stdout", "-q"};
    for (const std::string &id : wants) {
        if (!present.count(id)) {
            e->Set(MsgStandin::UnknownObject) << id.c_str() << r.name.c_str();
            return;
        }
        pack.input += id + "\n";
    }
    for (const std::string &id : haves)
        if (present.count(id))
            pack.input += "^" + id + "\n";

    // The pack goes to disk first: the client checks it against its size
    // and digest, and its name is its own checksum.
    ScratchDir work;
    if (!work.Make(store.Root(), "pack", &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    std::string spool = work.File("pack");
    Fd out(open(spool.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!out.Ok()) {
        e->Set(MsgStandin::ServerFile) << SysWhy("cannot create", spool).c_str();
        return;
    }
    int64_t size = 0;
    // Digested as it is written, so that sending it reads it only once.
    MD5 digest;
    pack.output = [&out, &size, &digest](const char *data, size_t n) {
        if (!WriteAt(out.Get(), data, n, size))
            return false;
        digest.Update(data, n);
        size += static_cast<int64_t>(n);
        return true;
    };
    if (!git.Run(pack, &res, &why)) {
        GitError("pack-objects", why, e);
        return;
    }
    out.Close();
    unsigned char sum[20];
    Fd in(open(spool.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Ok() || size < 32 || !ReadAt(in.Get(), reinterpret_cast<char *>(sum), sizeof sum, size - 20)) {
        GitError("pack-objects", "no pack came out", e);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    std::string name = "pack-";
    for (unsigned char c : sum) {
        name += hex[c >> 4];
        name += hex[c & 15];
    }
    name += ".pack";
    FileToClient f;
    f.local = spool;
    f.path = dir == "/" ? "/" + name : dir + "/" + name;
    StrBuf packDigest;
    digest.Final(&packDigest);
    f.digest.assign(packDigest.Text(), static_cast<size_t>(packDigest.Length()));
    if (!SendToClient(s, f, e))
        return;
    cmd.Tagged({{"packName", name}});
}

// ---- lfs-stat ----

// One record for all ids: "oid" per id, followed by "size" when the
// repository's list holds the object (lfsstore.h).  The user is -u's, the session's when -u is empty.
void LfsStat(Command &cmd, GraphArgs &a, Error *e)
{
    if (!a.Has('u') || !a.Has('n')) {
        e->Set(MsgServer::Usage) << "graph lfs-stat -u user -n repo oid...";
        return;
    }
    GitRepo r;
    if (!FindRepo(cmd.GetStore(), a.Value('n'), &r, e))
        return;
    if (!RepoExists(r)) {
        e->Set(MsgStandin::NoSuchRepo) << r.name.c_str();
        return;
    }
    const std::string user = a.Value('u').empty() ? cmd.User() : a.Value('u');
    if (!NeedRight(cmd, user, r, RIGHT_READ, e))
        return;
    Fields fields;
    for (const std::string &oid : a.Rest()) {
        fields.push_back({"oid", oid});
        struct stat st;
        // An id that is not one never names a file.
        if (IsLfsOid(oid) &&
            stat(LfsMemberPath(cmd.GetStore().Root(), r.name, oid).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            fields.push_back({"size", std::to_string(static_cast<long long>(st.st_size))});
    }
    if (!fields.empty())
        cmd.Tagged(fields);
}

struct GraphRow {
    const char *name;
    void (*run)(Command &cmd, GraphArgs &a, Error *e);
    const char *letters;
    int operands;
    const char *usage;
};

const int kReceiveLong[] = {kMirrorOption, 0};

// The transfer commands of cmd_lfs.cc take their options as LfsArgs.
LfsArgs LfsArgsOf(GraphArgs &a, char fileLetter)
{
    LfsArgs l;
    l.complete = a.Has('u') && a.Has('n') && a.Has(fileLetter) && a.Has('r');
    l.user = a.Value('u');
    l.repo = a.Value('n');
    l.file = a.Value(fileLetter);
    l.oid = a.Value('r');
    return l;
}

template <void (*Run)(Command &, Error *)>
void Own(Command &cmd, GraphArgs &, Error *e)
{
    Run(cmd, e);
}

const GraphRow kGraphRows[] = {
    {"receive-pack", ReceivePack, "u:n:i:r:p:P:", Options::OPT_NONE,
     "graph receive-pack -u user [--discard-archives=N] -n repo -i pack [--mirror] [-r ref=]... "
     "[-p file] [-P file]"},
    {"show-ref", ShowRef, "n:", Options::OPT_NONE, "graph show-ref -n repo"},
    {"pack-objects", PackObjects, "n:o:", Options::OPT_ONE | Options::OPT_TWO | Options::OPT_THREE |
                                              Options::OPT_MORE,
     "graph pack-objects -n repo -o dir rev..."},
    {"lfs-stat", LfsStat, "u:n:",
     Options::OPT_NONE | Options::OPT_ONE | Options::OPT_TWO | Options::OPT_THREE | Options::OPT_MORE,
     "graph lfs-stat -u user -n repo oid..."},
    {"lfs-fetch", [](Command &c, GraphArgs &a, Error *e) { GraphLfsFetch(c, LfsArgsOf(a, 'o'), e); },
     "u:n:o:r:", Options::OPT_NONE, "graph lfs-fetch -u user -n repo -o file -r oid"},
    {"lfs-push", [](Command &c, GraphArgs &a, Error *e) { GraphLfsPush(c, LfsArgsOf(a, 'i'), e); },
     "u:n:i:r:", Options::OPT_NONE, "graph lfs-push -u user -n repo -i file -r oid"},
    {"lfs-lock", Own<GraphLfsLock>, "u:n:r:", Options::OPT_ONE, "graph lfs-lock -u user -n repo [-r ref] depotFile"},
    {"lfs-locks", Own<GraphLfsLocks>, "n:r:p:", Options::OPT_NONE, "graph lfs-locks -n repo [-r ref] [-p depotFile]"},
    {"lfs-unlock", Own<GraphLfsUnlock>, "u:f", Options::OPT_ONE, "graph lfs-unlock -u user [-f] lockId"},
};

void Graph(Command &cmd, Error *e)
{
    const std::string sub = cmd.Args().empty() ? std::string() : cmd.Args()[0];
    for (const GraphRow &row : kGraphRows) {
        if (sub != row.name)
            continue;
        GraphArgs a;
        if (a.Parse(cmd.Args(), row.letters, row.run == ReceivePack ? kReceiveLong : nullptr,
                    row.operands, row.usage, e))
            row.run(cmd, a, e);
        return;
    }
    e->Set(MsgStandin::GraphUnknown) << sub.c_str();
}

const CommandRow kRows[] = {
    {"user-graph", Graph, "", 0, "graph command [args]", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kGraphFamily;
const CommandFamily kGraphFamily = {"graph", kRows};

}  // namespace standin
