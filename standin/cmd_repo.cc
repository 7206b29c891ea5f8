// Family "repo": repository specs.  Who may do what is the
// graph-permission table's (standin/graphperm.h):
//   repo -o     read on an existing repository (or being its Owner); the
//               template of a missing one in a graph depot for anybody
//   repo -i     create-repo to create, admin (or being its Owner) to change
//               an existing one; a new Owner needs -f and admin
//   repo -d     admin
// //depot/name and //depot/name.git are one repository.
#include <time.h>

#include "standin/command.h"
#include "standin/conversation.h"
#include "standin/graphperm.h"
#include "standin/repolock.h"
#include "standin/repos.h"
#include "standin/repospec.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

// Serves one repository spec command per call: Repo checks the flags and operands, then hands over
// to Output, Input or Delete. Output and Delete get the repository name from their operand, while
// Input takes it from the form the client sends. Each handler stops at the first failure and
// leaves the error in e. A save or a deletion is announced only after its commit has succeeded.
const char kRepoUsage[] = "repo -o //depot/name | repo -i [-f] | repo -d //depot/name";
// How long a deletion waits for a push to the repository to finish.
const int kLockWaitMs = 10000;

// False covers two cases: the lookup failed, or the depot is not a graph depot. Only the second
// sets NoSuchDepot here, so callers just return.
bool InGraphDepot(Command &cmd, const std::string &repo, Error *e)
{
    bool graph = false;
    if (!IsGraphDepot(cmd.GetStore(), DepotOfRepo(repo), &graph, e))
        return false;
    if (!graph)
        e->Set(MsgGraph::NoSuchDepot) << DepotOfRepo(repo).c_str();
    return graph;
}

void Output(Command &cmd, const std::string &name, Error *e)
{
    std::string repo = RepoOperand(name, e);
    RepoSpec spec;
    bool exists = false;
    if (repo.empty() || !LoadRepo(cmd.GetStore(), repo, &spec, &exists, e))
        return;
    if (exists) {
        int level = RepoLevel(cmd, repo, e);
        // A negative level is a failed lookup, not a low permission. Without this test an owner
        // would pass the check below despite the failure.
        if (level < 0)
            return;
        if (level < GRAPH_READ && !OwnsRepo(cmd.User(), spec)) {
            e->Set(MsgServer::NoPermission);
            return;
        }
    } else {
        // The template is built from the name and user alone; nothing is stored.
        if (!InGraphDepot(cmd, repo, e))
            return;
        spec = RepoTemplate(repo, cmd.User());
    }
    int level = cmd.GetSession().ActingLevel();
    cmd.TaggedForm(RepoSpecFields(spec, level), RepoSpecDef(level));
}

void Input(Command &cmd, Error *e)
{
    Session &s = cmd.GetSession();
    Store &store = cmd.GetStore();
    int serverLevel = s.ActingLevel();
    // The form first: no transaction is held while the client types.
    std::string text;
    RepoSpec form;
    if (!InputData(s, &text, e) || !ParseRepoSpec(text, serverLevel, &form, e))
        return;
    const std::string repo = form["Repo"];
    if (!InGraphDepot(cmd, repo, e))
        return;
    int level = RepoLevel(cmd, repo, e);
    if (level < 0)
        return;
    const std::string &user = cmd.User();
    bool force = cmd.Flag('f');

    // The stored spec is loaded after the transaction opens, so the choice between create and
    // change, the owner comparison and the write all fall within it.
    Store::Transaction tx(store);
    RepoSpec stored;
    bool exists = false;
    if (!tx.Ok()) {
        e->Set(MsgServer::InternalError) << tx.Why().c_str();
        return;
    }
    if (!LoadRepo(store, repo, &stored, &exists, e))
        return;
    RepoSpec next;
    if (!exists) {
        if (level < GRAPH_CREATE_REPO) {
            e->Set(MsgServer::NoPermission);
            return;
        }
        next = form;
        // The default must come before the comparison below, where next["Owner"] would otherwise
        // insert an empty owner that differs from the user.
        if (!next.count("Owner"))
            next["Owner"] = user;
        if (next["Owner"] != user && !(force && level >= GRAPH_ADMIN)) {
            e->Set(MsgServer::OwnerNeedsForce) << repo.c_str();
            return;
        }
        // Replaces any Created value from the form with the current time in seconds.
        next["Created"] = std::to_string(static_cast<long long>(time(nullptr)));
    } else {
        if (level < GRAPH_ADMIN && !OwnsRepo(cmd.User(), stored)) {
            e->Set(MsgServer::NoPermission);
            return;
        }
        next = UpdatedRepoSpec(stored, form, serverLevel);
        auto was = stored.find("Owner");
        auto now = next.find("Owner");
        // The first half catches an Owner present on one side only. The second runs only when both
        // have one or neither has, so now->second is never read from end(). With no stored Owner
        // and a new "u1", true != false gives a change.
        bool ownerChanged = (was == stored.end()) != (now == next.end()) ||
                            (was != stored.end() && was->second != now->second);
        if (ownerChanged && !(force && level >= GRAPH_ADMIN)) {
            e->Set(MsgServer::OwnerNeedsForce) << repo.c_str();
            return;
        }
    }
    Error done;
    if (exists && next == stored) {
        done.Set(MsgServer::RepoNotChanged) << repo.c_str();
    } else {
        std::string why;
        // An empty why means the text comes from the transaction, as when the write succeeds but
        // Commit fails.
        if (!store.SetRepoSpec(repo, next, &why) || !tx.Commit()) {
            e->Set(MsgServer::InternalError) << (why.empty() ? tx.Why() : why).c_str();
            return;
        }
        done.Set(MsgServer::RepoSaved) << repo.c_str();
    }
    cmd.Message(done);
}

void Delete(Command &cmd, const std::string &name, Error *e)
{
    std::string repo = RepoOperand(name, e);
    if (repo.empty())
        return;
    Store &store = cmd.GetStore();
    // As a push takes it: the lock, then the transaction.
    RefChange change(store, repo, kLockWaitMs);
    if (!change.Ok()) {
        e->Set(MsgServer::InternalError) << change.Why().c_str();
        return;
    }
    RepoSpec stored;
    bool exists = false;
    if (!LoadRepo(store, repo, &stored, &exists, e))
        return;
    if (!exists) {
        e->Set(MsgServer::NoSuchRepo) << repo.c_str();
        return;
    }
    int level = RepoLevel(cmd, repo, e);
    // Ownership is not enough here, unlike in Input. A negative level adds no NoPermission, as the
    // lookup itself failed.
    if (level < GRAPH_ADMIN) {
        if (level >= 0)
            e->Set(MsgServer::NoPermission);
        return;
    }
    std::string why;
    if (!store.DeleteRepoSpec(repo, &why) || !change.Commit()) {
        e->Set(MsgServer::InternalError) << (why.empty() ? change.Why() : why).c_str();
        return;
    }
    Error done;
    done.Set(MsgServer::RepoDeleted) << repo.c_str();
    cmd.Message(done);
}

void Repo(Command &cmd, Error *e)
{
    bool out = cmd.Flag('o'), in = cmd.Flag('i'), del = cmd.Flag('d');
    size_t operands = in ? 0 : 1;
    // The flags add up as 0 or 1, so -o with -d gives 2 and is refused. The operand count checked
    // here is what makes Args()[0] valid below.
    if (out + in + del != 1 || cmd.Args().size() != operands || (cmd.Flag('f') && !in)) {
        e->Set(MsgServer::Usage) << kRepoUsage;
        return;
    }
    if (out)
        Output(cmd, cmd.Args()[0], e);
    else if (in)
        Input(cmd, e);
    else
        Delete(cmd, cmd.Args()[0], e);
}

const CommandRow kRepoRows[] = {
    {"user-repo", Repo, "oidf", Options::OPT_NONE | Options::OPT_ONE, kRepoUsage, 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

// A namespace-scope const has internal linkage in C++ unless declared extern first, so this line
// lets other files link to the family.
extern const CommandFamily kRepoFamily;
const CommandFamily kRepoFamily = {"repo", kRepoRows};

}  // namespace standin
