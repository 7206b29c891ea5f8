// What the "@" information commands share: their reply goes to standard
// error over SSH and on the command line, and to standard output after a
// plain-text CGI head over HTTP; the settings of another repository.
#pragma once

#include <memory>
#include <string>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"

namespace QB {

class InfoReply {
public:
    InfoReply(Cmd &cmd, const Env &env);

    // The head first when it is not out yet, then the text.
    void Write(const std::string &text);

private:
    // The CGI head, once: "404 Not Found" for a Git client (its user agent
    // begins with "git"), so that it stops; "200 OK" for anything else.
    // Nothing over SSH.
    void WriteHeaders();

    bool mSsh;
    const Env &mEnv;
    bool mHeadersDone = false;
};

// A command for the request with only the repository name replaced; its
// CmdV9Config names that repository to the server.  Null when the factory
// has none for it.
class OtherRepoCmd {
public:
    OtherRepoCmd(const Config &config, const Env &env, const std::string &repo);

    // Null when there is no command.
    CmdV9Config *V9Config();

private:
    std::unique_ptr<Env> mEnv;  // outlives mCmd, which refers to it
    std::unique_ptr<Cmd, void (*)(Cmd *)> mCmd;
};

}  // namespace QB
