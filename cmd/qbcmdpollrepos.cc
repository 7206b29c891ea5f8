#include "cmd/qbcmdpollrepos.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>

#include "korvo/qbenv.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/qblog.h"
#include "util/qbutils.h"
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

// Runs "sync-repo name" with this process's output streams; *why says how
// a run that did not sync ended (the run logs its own reason).
enum class SyncOutcome { Synced, Failed, Stop };

SyncOutcome RunSyncRepo(const std::string &name, std::string *why) {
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
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        *why = LogSafeText(std::string(text.Text(), static_cast<size_t>(text.Length())));
        while (!why->empty() && why->back() == '\n') why->pop_back();
        return SyncOutcome::Stop;
    }
    *why = "exit status " + std::to_string(status);
    // 1 is a sync that failed and said so; anything else (a thrown error,
    // a crash) may fail every repository alike.
    return status == 0 ? SyncOutcome::Synced : status == 1 ? SyncOutcome::Failed : SyncOutcome::Stop;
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
    StrVec failed;
    for (const std::string &repo : repos) {
        std::cout << "Polling repo: " << repo << "\n\n";
        if (KorvoLevel() > 5) DebugLog::Printf("Polling repo: %s\n", repo.c_str());
        std::string why;
        const SyncOutcome outcome = RunSyncRepo(repo, &why);
        if (outcome == SyncOutcome::Synced) continue;
        const std::string line =
            "Error: failed to run command [korvo sync-repo " + repo + "]: " + why;
        LogFailure("%s\n", line.c_str());
        failed.push_back(line);
        if (outcome == SyncOutcome::Stop) break;
    }
    // The failures together at the end, after the syncs' own output, each
    // as the log has it.
    for (const std::string &line : failed)
        std::cout << line << "\n";
    std::cout << std::flush;
    return failed.empty() ? 0 : 1;
}

}  // namespace QB
