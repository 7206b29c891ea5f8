// Family "repos": which repositories there are.
//
//   repos -E //depot/name   one record when the repository exists and the
//                           user may read it or owns it; nothing, and no
//                           error, otherwise
//   repos [-u USER] [-e FILTER] [-M TEXT]
//                           one record per repository that USER (the
//                           session's user without -u) may read or owns, in
//                           name order: "Repo", "Owner", "Description" and
//                           "MirroredFrom" (those the repository spec has).  FILTER is
//                           a name or a graph-permission pattern (empty:
//                           every repository); -M keeps the repositories
//                           whose MirroredFrom holds TEXT ("/" every
//                           mirror with a URL upstream).  A -u naming
//                           another user needs admin on the depot of every
//                           repository the filter takes in; otherwise
//                           nothing is listed.
//
// //depot/name and //depot/name.git are one repository.
#include <set>
#include <vector>

#include "standin/command.h"
#include "standin/graphperm.h"
#include "standin/messages.h"
#include "standin/names.h"
#include "standin/repoaccess.h"
#include "standin/repos.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

const char kUsage[] = "repos -E //depot/name | repos [-u user] [-e filter] [-M text]";

void Exists(Command &cmd, Error *e)
{
    std::string repo = RepoOperand(cmd.Value('E'), e);
    RepoSpec spec;
    bool exists = false;
    if (repo.empty() || !LoadRepo(cmd.GetStore(), repo, &spec, &exists, e) || !exists)
        return;
    int level = RepoLevel(cmd, repo, e);
    if (level < 0 || (level < GRAPH_READ && !OwnsRepo(cmd.User(), spec)))
        return;
    Fields fields = {{"Repo", repo}};
    if (spec.count("Owner"))
        fields.push_back({"Owner", spec["Owner"]});
    cmd.TaggedOrLines(fields);
}

// What -e names: a repository (with or without .git) or a pattern.
bool FilterPattern(const std::string &filter, std::string *pattern, Error *e)
{
    std::string why;
    *pattern = CanonicalRepo(filter);
    if (!pattern->empty() || filter.empty() || CheckGraphPattern(filter, &why)) {
        if (pattern->empty())
            *pattern = filter;
        return true;
    }
    e->Set(MsgStandin::BadOption) << "filter" << filter.c_str();
    return false;
}

void List(Command &cmd, Error *e)
{
    Store &store = cmd.GetStore();
    const std::string user = cmd.Value('u', 0, cmd.User());
    std::string pattern;
    if (!FilterPattern(cmd.Value('e'), &pattern, e))
        return;
    const bool byUpstream = cmd.Flag('M');
    const std::string upstream = cmd.Value('M');

    std::string why;
    std::vector<std::string> names = store.RepoNames(&why);
    if (!why.empty()) {
        e->Set(MsgServer::InternalError) << why.c_str();
        return;
    }
    // Every answer is made before any is sent: a refusal comes alone.
    std::vector<Fields> records;
    std::set<std::string> actingIn;
    for (const std::string &repo : names) {
        const GraphTarget target = {repo, DepotOfRepo(repo)};
        if (!pattern.empty() && !GraphPatternCovers(pattern, target))
            continue;
        if (actingIn.insert(target.depot).second && !MayActFor(cmd, user, target.depot, e))
            return;
        RepoSpec spec;
        bool exists = false;
        if (!LoadRepo(store, repo, &spec, &exists, e))
            return;
        if (!exists)
            continue;  // removed since the list was read
        const std::string mirrored = spec.count("MirroredFrom") ? spec["MirroredFrom"] : "";
        if (byUpstream && (mirrored.empty() || mirrored.find(upstream) == std::string::npos))
            continue;
        int level = GRAPH_NONE;
        if (!UserGraphLevel(store, user, target, &level, &why)) {
            e->Set(MsgServer::InternalError) << why.c_str();
            return;
        }
        if (level < GRAPH_READ && !OwnsRepo(user, spec))
            continue;
        Fields fields = {{"Repo", repo}};
        for (const char *field : {"Owner", "Description", "MirroredFrom"})
            if (spec.count(field))
                fields.push_back({field, spec[field]});
        records.push_back(fields);
    }
    for (const Fields &fields : records)
        cmd.TaggedOrLines(fields);
}

void Repos(Command &cmd, Error *e)
{
    if (!cmd.Args().empty()) {
        e->Set(MsgServer::Usage) << kUsage;
        return;
    }
    if (cmd.Flag('E')) {
        if (cmd.Flag('u') || cmd.Flag('e') || cmd.Flag('M')) {
            e->Set(MsgServer::Usage) << kUsage;
            return;
        }
        Exists(cmd, e);
        return;
    }
    List(cmd, e);
}

const CommandRow kRows[] = {
    {"user-repos", Repos, "E:e:u:M:", Options::OPT_NONE, kUsage, 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kReposFamily;
const CommandFamily kReposFamily = {"repos", kRows};

}  // namespace standin
