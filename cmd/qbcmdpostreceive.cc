/*
 * Tells a pusher whether the ref that a clone would check out exists. The hook's input is read
 * first, then Git gives HEAD's target, then the server is asked for a default branch. That branch
 * goes to CheckRef when there is one, HEAD's target otherwise, and CheckRef's result becomes the
 * hook's.
 */
#include "cmd/qbcmdpostreceive.h"

#include <iostream>

#include "remote-v9qb/callgit.h"
#include "util/qblog.h"
#include "v9client/repoinfo.h"

namespace QB {

namespace {

std::string FirstLine(const StrVec &lines) {
    return lines.empty() ? std::string() : lines.front();
}

}  // namespace

HookRefUpdateList CmdPostReceive::ReadHookInput() {
    return ReadHookUpdates(std::cin, nullptr);
}

int CmdPostReceive::CheckRef(const std::string &repo, const std::string &ref,
                             const std::string &label) {
    // show-ref matches whole trailing parts of a name, so "main" finds refs/heads/main just as the
    // full name does. No output, or the literal text below as the first line, counts as a missing
    // ref.
    const std::string found = FirstLine(CallGit({"show-ref", ref}, ""));
    if (found.empty() || found == "no error message") {
        std::cout << label << " ref is \"" << ref << "\", but this "
                  << "ref does not exist.\nConsider asking the admin for repo \"" << repo
                  << "\"\n"
                  << "to set its default branch to a valid ref so that\n"
                  << "\"git clone\" and \"git checkout\" can check out\n"
                  << "without specifying a branch name." << std::endl;
        gLog3 << "CmdPostReceive::CheckRef repo='" << repo << "' : " << label << "'" << ref
              << "' does not exist" << std::endl;
        return 1;
    }
    gLog3 << "CmdPostReceive::CheckRef repo='" << repo << "' : " << label << ": '" << ref
          << "'='" << found << "'" << std::endl;
    return 0;
}

int CmdPostReceive::operator()() {
    QB_TRACE_FUNCTION();
    const HookRefUpdateList updates = ReadHookInput();
    (void)updates;

    const std::string repo = GetV9Config()->GetRepoName();
    // symbolic-ref prints the target, such as refs/heads/main, even while no such branch exists,
    // so CheckRef still has to look for it.
    const std::string head = FirstLine(CallGit({"symbolic-ref", "HEAD"}, ""));
    gLog3 << "CmdPostReceive repo='" << repo << "', HEAD='" << head << "'" << std::endl;
    if (head.empty()) {
        std::cout << "HEAD is not set." << std::endl;
        gLog3 << "CmdPostReceive HEAD is not set." << std::endl;
        return 1;
    }

    std::string defaultBranch;
    {
        RepoInfo info(GetV9Config());
        // A query that fails leaves the name empty, which selects HEAD below.
        if (info.GetInfo()) defaultBranch = info.GetDefaultBranch();
    }
    gLog3 << "CmdPostReceive defBranchName='" << defaultBranch << "'" << std::endl;
    if (!defaultBranch.empty()) return CheckRef(repo, defaultBranch, "DefaultBranch");
    return CheckRef(repo, head, "HEAD");
}

}  // namespace QB
