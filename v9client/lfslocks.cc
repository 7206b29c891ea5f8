/*
 * Creates, lists and releases LFS locks, each through one "graph" subcommand. Lock, GetLocks and
 * Unlock clear mLockList, build their arguments and call Run, which turns a server error into an
 * exception, while OutputStat appends a row for each usable record. The reference they return is
 * to that shared list, so the next operation on the same object changes what the caller sees.
 */
#include "v9client/lfslocks.h"

#include "support/debug.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "v9client/lfslocks";
const char kUnsupported[] = "Unknown graph command";

std::string LockPath(const std::string &repo, const std::string &path)
{
    // A path that already begins with repo is kept, and another is joined to it. For repo
    // //depot/r, both a/b.bin and //depot/r/a/b.bin give //depot/r/a/b.bin.
    return path.compare(0, repo.size(), repo) == 0 ? path : repo + "/" + path;
}

void AddPair(StrVec &args, const char *flag, const std::string &value)
{
    // An empty value drops its flag as well; a flag sent alone would take the next argument as its
    // value.
    if (value.empty())
        return;
    args.push_back(flag);
    args.push_back(value);
}

const StrPtr *Find(StrDict *vars, const char *name)
{
    return vars->GetVar(name);
}

std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

}  // namespace

LfsLocks::LfsLocks(V9Config *config) : V9Client(config) {}

LfsLocks::~LfsLocks() = default;

// sub is used only in the error message. The subcommand that runs is the first element of args, so
// callers pass the same word in both.
void LfsLocks::Run(const char *sub, const StrVec &args)
{
    RunCommand("graph", args, nullptr);
    if (!mHasError)
        return;
    // The comparison with kUnsupported is exact, so line ends at the end of the server's text have
    // to go first.
    std::string text = mErrorText;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::string message =
        text == kUnsupported
            ? "Lfs locks are not supported by this korvo-bridge's V9 server. You need to upgrade."
            : std::string("Error running ") + sub + ": " + text;
    gLog5 << message << std::endl;
    // The depot's refusal of the user (a lock another user holds) is the
    // user's, as a permission is; so is a lock id that names no lock.
    const int generic = mError.GetGeneric();
    // The code follows the error's generic class, not its wording: GENERIC_PROTECT gives
    // V9NotAuthorized whichever message was chosen above.
    const int code = generic == GENERIC_PROTECT   ? V9NotAuthorized
                     : generic == GENERIC_MISSING ? V9NotFound
                                                  : V9OtherError;
    throw QbV9Exception(code, message, kSource, __LINE__);
}

const LockList &LfsLocks::Lock(std::string repo, std::string ref, std::string path)
{
    FunctionTrace trace("const LockList& QB::LfsLocks::Lock(std::string, std::string, std::string)");
    mLockList.clear();
    StrVec args = {"lfs-lock"};
    AddPair(args, "-u", RequestUser());
    AddPair(args, "-n", repo);
    AddPair(args, "-r", ref);
    // Here the path is a plain argument after the flags, whereas GetLocks sends it behind "-p".
    if (!path.empty())
        args.push_back(LockPath(repo, path));
    Run("lfs-lock", args);
    return mLockList;
}

const LockList &LfsLocks::GetLocks(std::string repo, std::string ref, std::string path)
{
    FunctionTrace trace(
        "const LockList& QB::LfsLocks::GetLocks(std::string, std::string, std::string)");
    mLockList.clear();
    // Unlike the other two operations, the listing sends no user. An empty ref or path is not sent
    // either.
    StrVec args = {"lfs-locks"};
    AddPair(args, "-n", repo);
    AddPair(args, "-r", ref);
    if (!path.empty())
        AddPair(args, "-p", LockPath(repo, path));
    Run("lfs-locks", args);
    return mLockList;
}

const LockList &LfsLocks::Unlock(std::string repo, std::string ref, std::string lockId, bool force)
{
    FunctionTrace trace(
        "const LockList& QB::LfsLocks::Unlock(std::string, std::string, std::string, bool)");
    (void)repo;
    (void)ref;
    mLockList.clear();
    const std::string user = RequestUser();
    gLog5 << "LfsLocks::Unlock force: " << (force ? 1 : 0) << std::endl;
    gLog5 << "LfsLocks::Unlock user: " << user << std::endl;
    StrVec args = {"lfs-unlock"};
    AddPair(args, "-u", user);
    if (force)
        args.push_back("-f");
    // The id is a plain argument with no flag of its own, and an empty one is left out rather than
    // sent as an empty argument.
    if (!lockId.empty())
        args.push_back(lockId);
    Run("lfs-unlock", args);
    return mLockList;
}

void LfsLocks::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::LfsLocks::OutputStat(StrDict*)");
    const StrPtr *repoName = Find(varList, "repoName");
    const StrPtr *ref = Find(varList, "ref");
    const StrPtr *depotFile = Find(varList, "depotFile");
    const StrPtr *lockId = Find(varList, "lockId");
    const StrPtr *user = Find(varList, "user");
    const StrPtr *time = Find(varList, "time");
    // Handled before the repoName test, so a record that carries only a status still sets the
    // flag.
    if (const StrPtr *status = Find(varList, "lockStatus"))
        mLockExists = Text(status) == "exists";
    if (!repoName)
        return;
    LockRecord row;
    row.repoName = Text(repoName);
    row.ref = Text(ref);
    const std::string file = Text(depotFile);
    row.user = Text(user);
    row.lockId = Text(lockId);
    row.time = Text(time);
    // Every level sees this line: a field with a line end of its own must
    // not pass for another line of the log.
    LogStep("LfsLocks::OutputStat  %s %s %s %s %s %s\n", LogSafeText(row.repoName).c_str(),
            LogSafeText(row.ref).c_str(), LogSafeText(file).c_str(),
            LogSafeText(row.lockId).c_str(), LogSafeText(row.user).c_str(),
            LogSafeText(row.time).c_str());
    // A row that names no lock, or a file outside its repository, says
    // nothing a client could act on.
    const std::string inside = row.repoName + "/";
    // The slash at the end of inside makes the match stop at a path boundary: for repository
    // //depot/r, the file //depot/r2/a is dropped. So is //depot/r/ itself, since the file must be
    // longer than the prefix. A missing ref or time does not drop the row; that field just stays
    // empty.
    if (!depotFile || !lockId || !user || row.lockId.empty() ||
        file.size() <= inside.size() || file.compare(0, inside.size(), inside) != 0) {
        gLog5 << "LfsLocks::OutputStat: row without a lock in its repository dropped" << std::endl;
        return;
    }
    // With the prefix checked, the cut leaves the relative path: //depot/r/a/b.bin in //depot/r is
    // stored as a/b.bin.
    row.path = file.substr(inside.size());
    mLockList.push_back(row);
}

}  // namespace QB
