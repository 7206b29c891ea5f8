#include "cmd/qbcmddefaultbranch.h"

#include "cmd/qbcmdreply.h"
#include "util/gitref.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"
#include "v9client/repoinfo.h"

namespace QB {

namespace {

const char kSyntax[] = "; syntax is \"@defaultbranch:depot/repo[=[branch]]\"\n";
const size_t kColumn = 14;  // after "@defaultbranch"

// Each goes to the reply and to its log stream.
void Say(InfoReply &reply, LogStream &log, const std::string &text) {
    log << text;
    reply.Write(text);
}

}  // namespace

int CmdDefaultBranch::operator()() {
    QB_TRACE_FUNCTION();
    // Over HTTP the head goes out with the first message, so that a refused
    // login or permission is answered with its own status instead.
    InfoReply reply(*this, *mEnv);

    const std::string &request = mEnv->mRepoName;
    if (request.size() <= kColumn || request[kColumn] != ':') {
        Say(reply, gLog1, "Missing ':' in repo '" + request + "'" + kSyntax);
        return 1;
    }
    const std::string spec = request.substr(kColumn + 1);
    const size_t eq = spec.find('=');
    const bool show = eq == std::string::npos;
    const std::string repo = show ? spec : spec.substr(0, eq);
    const std::string branch = show ? std::string() : spec.substr(eq + 1);
    if (repo.empty()) {
        Say(reply, gLog1, "Missing repo name in repo ''" + std::string(kSyntax));
        return 1;
    }
    // Only a name Git takes for a branch reaches the depot, which would
    // store any text and hand it to every clone as the branch to check out.
    const std::string fault = branch.empty() ? std::string() : GitBranchNameFault(branch);
    if (!fault.empty()) {
        LogFailure("default branch refused: '%s' is not a valid branch name: %s", branch.c_str(),
                   fault.c_str());
        reply.Write("Refused to set the default branch for repo '" + repo + "': '" + branch +
                    "' is not a valid branch name\n");
        return 1;
    }

    LoginUser();
    const std::string failedRead = "Failed to read the default branch for repo '" + repo + "'\n";
    // Another "@" name is no repository: nothing to ask the server about.
    if (repo[0] == '@') {
        Say(reply, gLog1, failedRead);
        return 1;
    }
    OtherRepoCmd other(*mConfig, *mEnv, repo);
    if (!other.V9Config()) {
        Say(reply, gLog1, failedRead);
        return 1;
    }
    CheckPerm(other.V9Config()).DefaultBranchPerm();

    RepoInfo info(other.V9Config());
    if (!info.GetInfo()) {
        Say(reply, gLog1, failedRead);
        return 1;
    }
    const std::string oldBranch = info.GetDefaultBranch();
    if (show) {
        Say(reply, gLog3, "repo='" + repo + "', DefaultBranch='" + oldBranch + "'\n");
        return 1;
    }
    info.SetDefaultBranch(branch);
    info.ClearInfo();
    if (!info.GetInfo()) {
        Say(reply, gLog1, "Failed to re-read the default branch for repo '" + repo + "'\n");
        return 1;
    }
    Say(reply, gLog3,
        "repo='" + repo + "', old DefaultBranch='" + oldBranch + "', new DefaultBranch='" +
            info.GetDefaultBranch() + "'\n");
    return 1;
}

}  // namespace QB
