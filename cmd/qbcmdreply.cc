/*
 * Sends replies by the request's transport and builds a second command to reach another
 * repository's settings; over HTTP, repeated writes share one head.
 */
#include "cmd/qbcmdreply.h"

#include <iostream>

#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"

namespace QB {

InfoReply::InfoReply(Cmd &cmd, const Env &env) : mSsh(cmd.IsSshRequest()), mEnv(env) {}

void InfoReply::WriteHeaders() {
    if (mSsh || mHeadersDone) return;
    mHeadersDone = true;
    bool found = false;
    // The match is case-sensitive: "git/2.0" gets the 404, while "Mozilla/5.0" or an unset
    // variable gets the 200.
    const std::string agent = mEnv.Lookup("HTTP_USER_AGENT", &found);
    const bool git = found && agent.compare(0, 3, "git") == 0;
    // From here a failure can no longer answer with a head of its own.
    BeginHttpReply();
    std::cout << (git ? "Status: 404 Not Found\n" : "Status: 200 OK\n")
              << "Content-Type: text/plain\n\n";
}

void InfoReply::Write(const std::string &text) {
    if (mSsh) {
        std::cerr << text << std::flush;
        return;
    }
    WriteHeaders();
    std::cout << text << std::flush;
}

OtherRepoCmd::OtherRepoCmd(const Config &config, const Env &env, const std::string &repo)
    : mEnv(new Env(env)), mCmd(nullptr, DeleteCmd) {
    // The name changes in a private copy before the factory sees it, so the caller's Env keeps its
    // own.
    mEnv->mRepoName = repo;
    mCmd.reset(CreateCmd(config, *mEnv));
}

CmdV9Config *OtherRepoCmd::V9Config() {
    return mCmd ? mCmd->GetV9Config() : nullptr;
}

}  // namespace QB
