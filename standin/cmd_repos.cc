// Family "repos": whether a repository exists.  "repos -E NAME" answers
// one record ("Repo", and "Owner" when the repository spec has one) when the
// repository exists and the user may read it or owns it, and nothing,
// without an error, otherwise.  //depot/name and //depot/name.git are one repository.
#include "standin/command.h"
#include "standin/graphperm.h"
#include "standin/repos.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

const char kUsage[] = "repos -E //depot/name";

void Repos(Command &cmd, Error *e)
{
    if (!cmd.Flag('E') || !cmd.Args().empty()) {
        e->Set(MsgServer::Usage) << kUsage;
        return;
    }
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

const CommandRow kRows[] = {
    {"user-repos", Repos, "E:", Options::OPT_NONE, kUsage, 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kReposFamily;
const CommandFamily kReposFamily = {"repos", kRows};

}  // namespace standin
