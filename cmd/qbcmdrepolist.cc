#include "cmd/qbcmdrepolist.h"

#include "cmd/qbcmdreply.h"
#include "util/qblog.h"
#include "v9client/getrepolist.h"
#include "v9client/repoinfo.h"

namespace QB {

namespace {

// Empty when the repository spec cannot be read.
std::string DefaultBranchOf(const Config &config, const Env &env, const std::string &repo) {
    OtherRepoCmd other(config, env, repo);
    if (!other.V9Config()) return std::string();
    RepoInfo info(other.V9Config());
    return info.GetInfo() ? info.GetDefaultBranch() : std::string();
}

}  // namespace

int CmdRepoList::operator()() {
    QB_TRACE_FUNCTION();
    LoginUser();
    GetRepoList list(GetV9Config());
    const RepoList &repos = list.Repos();
    std::string text;
    if (repos.empty()) {
        text = "No repositories found.\n\n";
    } else {
        for (const auto &repo : repos) {
            // The server names them "//depot/repo".
            const std::string name = repo.first.size() > 2 ? repo.first.substr(2) : repo.first;
            const std::string branch = DefaultBranchOf(*mConfig, *mEnv, name);
            text += name;
            if (!branch.empty()) text += " | DefaultBranch=" + branch;
            // The description carries the entry's line end, when it has
            // one: a repository made by a push has no description at all.
            text += " | " + repo.second;
            if (repo.second.empty() || repo.second.back() != '\n') text += "\n";
        }
        text += "\n";
    }
    InfoReply(*this, *mEnv).Write(text);
    return 1;
}

}  // namespace QB
