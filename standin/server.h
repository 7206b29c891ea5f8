// Server: the stand-in's listening loop.  One process per connection by
// default; the thread mode serves each connection on a thread of this
// process instead, for in-process tests.  Stop (safe in a signal handler)
// ends the loop within half a second: the listener closes, sessions are
// asked to end and are waited for.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "rpc/rpcservice.h"
#include "standin/command.h"
#include "standin/serverlog.h"
#include "standin/session.h"

namespace standin {

struct ServeOptions {
    std::string root;
    std::string port;  // a loopback port text, "tcp:127.0.0.1:N", "ssl:[::1]:N", ...
    bool threads = false;
    bool stdio = false;  // one connection on standard input and output
    int serverLevel = kDefaultServerLevel;
    int security = kDefaultSecurity;
    bool unicode = false;
    bool nocase = false;
    int replyTimeoutMs = 60000;
};

// args: DIR (--port PORT | --stdio) [--threads] [--server-level N]
// [--security N] [--unicode] [--nocase] [--reply-timeout S].
// PORT is a number or a tcp:, tcp4:, tcp6:, ssl:, ssl4: or ssl6: port text
// on a loopback address.
bool ParseServeArgs(const std::vector<std::string> &args, ServeOptions *out, std::string *why);

// The port text made loopback-only; false for anything else.
bool LoopbackPort(const std::string &port, std::string *out, std::string *why);

class Server {
public:
    explicit Server(const ServeOptions &options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // A command family besides the program's (tests), before Start.
    void AddCommands(const CommandFamily &family) { extra.push_back(&family); }
    // Registers the commands (a name twice is refused), checks the root,
    // opens the log and listens.
    bool Start(std::string *why);
    // The port listened on (the chosen one for port 0).
    int Port() const { return port; }
    // Serves until Stop.
    void Run();
    // With stdio: serves the one connection; false when a send failed.
    bool ServeOne();
    // Safe in a signal handler.
    void Stop() { stopping = 1; }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void Reap(bool all);
    bool WaitForConnection();
    bool PrepareCredentials(std::string *why);

    ServeOptions options;
    ServerLog log;
    CommandRegistry commands;
    RpcService service;
    SessionSettings settings;
    int port = 0;
    std::atomic<int> stopping{0};
    std::vector<pid_t> children;
    std::vector<Worker> workers;
    std::vector<const CommandFamily *> extra;
    int sessions = 0;
    int savedHandshakeTimeout = 0;  // restored when the server goes
};

}  // namespace standin
