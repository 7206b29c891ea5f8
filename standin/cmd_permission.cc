// Family "permission": "check-permission -u USER (-n REPO | -d DEPOT) -p
// PERM" answers PERM when the user's level on the target reaches it, and
// "none" otherwise (standin/graphperm.h).  A depot that is not a graph
// depot is the error "There is no graph depot named ...".  So is a
// repository that does not exist, unless the user holds admin on it: an
// administrator (the service account) is answered as for an existing one,
// so that it can tell a repository that is gone; anyone else gets the
// error (a client then asks for create-repo on the depot).  A user may
// ask for itself; asking for another user needs admin on the depot.
#include "standin/command.h"
#include "standin/graphperm.h"
#include "standin/names.h"
#include "standin/repoaccess.h"
#include "standin/repos.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

const char kUsage[] = "check-permission [-u user] (-n //depot/name | -d depot) -p permission";

void CheckPermission(Command &cmd, Error *e)
{
    bool byRepo = cmd.Flag('n'), byDepot = cmd.Flag('d');
    if (byRepo == byDepot || !cmd.Flag('p') || !cmd.Args().empty()) {
        e->Set(MsgServer::Usage) << kUsage;
        return;
    }
    std::string perm = cmd.Value('p');
    int wanted = GraphLevelOf(perm);
    if (wanted <= GRAPH_NONE) {
        e->Set(MsgServer::BadPermission) << perm.c_str();
        return;
    }
    std::string user = cmd.Flag('u') ? cmd.Value('u') : cmd.User();
    Store &store = cmd.GetStore();

    GraphTarget target;
    Fields fields = {{"user", user}};
    bool graph = false, exists = false;
    if (byRepo) {
        target.repo = RepoOperand(cmd.Value('n'), e);
        if (target.repo.empty())
            return;
        target.depot = DepotOfRepo(target.repo);
        if (!MayActFor(cmd, user, target.depot, e))
            return;
        RepoSpec spec;
        if (!IsGraphDepot(store, target.depot, &graph, e) ||
            (graph && !LoadRepo(store, target.repo, &spec, &exists, e)))
            return;
        if (!graph) {
            e->Set(MsgGraph::NoSuchDepot) << target.repo.c_str();
            return;
        }
        fields.push_back({"repo", target.repo});
    } else {
        std::string name = cmd.Value('d');
        target.depot = name.compare(0, 2, "//") == 0 ? name.substr(2) : name;
        if (!CheckName(NAME_DEPOT, target.depot, nullptr)) {
            e->Set(MsgGraph::NoSuchDepot) << name.c_str();
            return;
        }
        if (!MayActFor(cmd, user, target.depot, e))
            return;
        if (!IsGraphDepot(store, target.depot, &graph, e))
            return;
        if (!graph) {
            e->Set(MsgGraph::NoSuchDepot) << target.depot.c_str();
            return;
        }
        fields.push_back({"depot", target.depot});
    }
    int level = GRAPH_NONE;
    std::string why;
    if (!UserGraphLevel(store, user, target, &level, &why)) {
        e->Set(MsgServer::InternalError) << why.c_str();
        return;
    }
    if (byRepo && !exists && level < GRAPH_ADMIN) {
        e->Set(MsgGraph::NoSuchDepot) << target.repo.c_str();
        return;
    }
    fields.push_back({"perm0", level >= wanted ? perm : "none"});
    cmd.TaggedOrLines(fields);
}

const CommandRow kRows[] = {
    {"user-check-permission", CheckPermission, "u:n:d:p:", Options::OPT_NONE, kUsage, 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kPermissionFamily;
const CommandFamily kPermissionFamily = {"permission", kRows};

}  // namespace standin
