// The base of every command and the factory that picks the command for a
// request.  main owns the command it gets and releases it with DeleteCmd.
#pragma once

namespace QB {

class Config;
class Env;

class Cmd {
public:
    Cmd(const Config &config, const Env &env);
    // Virtual: main deletes every command through this base.
    virtual ~Cmd();
    Cmd(const Cmd &) = delete;
    Cmd &operator=(const Cmd &) = delete;

    // Runs the command; the result is the process exit status.  Failures
    // are thrown as QbRuntimeException subclasses.
    virtual int operator()() = 0;
    virtual bool IsSshRequest();
    virtual bool IsHttpRequest();

protected:
    const Config *mConfig;  // not owned
    const Env *mEnv;        // not owned
};

// A new command for the request, or null when no command fits it.  An
// exception raised while the command is built reaches the caller.
Cmd *CreateCmd(const Config &config, const Env &env);

// Releases a command from CreateCmd, with everything it owns; null is fine.
void DeleteCmd(Cmd *cmd);

}  // namespace QB
