#include "cmd/qbcmdpollrepos.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>

#include "korvo/qbenv.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "util/qblog.h"
#include "v9client/pollrepos.h"

namespace QB {

namespace {

// This very program, whatever the search path holds, under its own name
// (the name its messages carry).
std::string SelfPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// Runs "sync-repo name" with this process's output streams; true when it
// exited with status 0.
bool RunSyncRepo(const std::string &name) {
    RunArgv args;
    args.AddArg(SelfPath().c_str());
    args.AddArg("sync-repo");
    args.AddArg(name.c_str());
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    RunCommand child;
    int fds[2] = {1, 2};
    Error e;
    child.RunChild(args, RCF_CALLER_FDS, fds, &e);
    const int status = child.WaitChild();
    return !e.Test() && status == 0;
}

}  // namespace

int CmdPollRepos::operator()() {
    QB_TRACE_FUNCTION();
    const StrVec names = mEnv->mArgs;
    PollReposList repos;
    {
        PollRepos poll(GetV9Config());
        repos = names.empty() ? poll.PollReposReturn() : poll.PollReposArgsReturn(names);
    }
    if (repos.empty()) {
        std::cout << "No repositories found.\n" << std::flush;
        if (KorvoLevel() > 3) DebugLog::Printf("%s", "No repositories found.\n");
        return 0;
    }
    for (const std::string &repo : repos) {
        std::cout << "Polling repo: " << repo << "\n\n";
        if (KorvoLevel() > 5) DebugLog::Printf("Polling repo: %s\n", repo.c_str());
        if (!RunSyncRepo(repo)) {
            const std::string line = "korvo sync-repo " + repo;
            std::cout << "Error: failed to run command [" << line << "]\n" << std::flush;
            DebugLog::Printf("%s[%s]\n", "Error: failed to run command ", line.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace QB
