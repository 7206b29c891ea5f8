// v9d-standin: a small v9d for the tests and the demo, on loopback only.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "standin/admin.h"
#include "standin/server.h"

namespace {

// A signal handler gets no pointer of its own, so the server is reached through this one. It is
// set only while Serve has a started server.
standin::Server *running = nullptr;

void OnStopSignal(int)
{
    if (running)
        running->Stop();
}

int Usage()
{
    std::cerr << "usage: v9d-standin init DIR\n"
                 "       v9d-standin admin DIR SUBJECT VERB ...\n"
                 "       v9d-standin serve DIR (--port PORT | --stdio) [--threads] [--server-level N]"
                 " [--security N] [--unicode] [--nocase] [--reply-timeout SECONDS]\n";
    return standin::ADMIN_USAGE;
}

// Bad arguments and a server that cannot start end with different statuses, so a caller can tell
// them apart.
int Serve(const std::vector<std::string> &args)
{
    standin::ServeOptions options;
    std::string why;
    if (!standin::ParseServeArgs(args, &options, &why)) {
        std::cerr << "v9d-standin serve: " << why << "\n";
        return standin::ADMIN_USAGE;
    }
    standin::Server server(options);
    if (!server.Start(&why)) {
        std::cerr << "v9d-standin serve: " << why << "\n";
        return standin::ADMIN_FAILED;
    }
    // Set before the handlers are installed, so that a signal arriving at once finds the server.
    running = &server;
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int status = standin::ADMIN_OK;
    if (options.stdio) {
        // Standard output is the connection: nothing else may go there.
        if (!server.ServeOne())
            status = standin::ADMIN_FAILED;
    } else {
        // The first line tells a caller that asked for port 0 which one it got.
        std::printf("%d\n", server.Port());
        // Standard output into a pipe is buffered; without the flush the caller could wait for the
        // port as long as Run lasts.
        std::fflush(stdout);
        server.Run();
    }
    // The handlers stay installed after server is destroyed; with the pointer cleared, a late
    // signal does nothing.
    running = nullptr;
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    // With argc at least 2 the range is valid, and empty when only the command was given.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "init")
        return standin::RunInit(args, std::cout, std::cerr);
    if (cmd == "admin")
        return standin::RunAdmin(args, std::cin, std::cout, std::cerr);
    if (cmd == "serve")
        return Serve(args);
    return Usage();
}
