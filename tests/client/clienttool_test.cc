// korvo-client-tool, the tests' command-line client: the trust and ticket
// files it writes serve later connections of the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/clientapi.h"
#include "files/tickets.h"
#include "net/nettransport.h"
#include "tests/client/clienttest.h"
#include "tests/closedport.h"

using namespace clienttest;

namespace {

class ClientTool : public CleanEnvTest {
protected:
    // Runs the tool with input on its standard input; returns its exit
    // status, its output in *out.  A run still going after limit seconds
    // is killed (status 137).
    int Tool(const std::string &args, const std::string &input, std::string *out,
             int limit = 300)
    {
        std::string in = base + "/tool-in", log = base + "/tool-out";
        WriteFile(in, input);
        std::string cmd = "timeout -s KILL " + std::to_string(limit) + " " +
                          std::string(KORVO_BINARY_DIR) + "/korvo-client-tool " + args + " <'" +
                          in + "' >'" + log + "' 2>&1";
        int status = system(cmd.c_str());
        *out = ReadFile(log);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ClientTool, TrustRecordsTheKeyForLaterConnections)
{
    Standin server;
    ASSERT_TRUE(server.Start(base, "ssl"));
    std::string trust = base + "/trust";
    std::string out;
    EXPECT_EQ(0, Tool("trust -p " + server.port + " --trust '" + trust + "'", "", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Added trust for V9PORT '" + server.port + "'")) << out;

    // The library trusts the server through the file the tool wrote.
    setenv("V9TRUST", trust.c_str(), 1);
    ClientApi api;
    api.SetPort(server.port.c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    Recorder ui;
    api.Run("probevars", &ui);
    EXPECT_EQ(0, api.GetErrors()) << (ui.messages.empty() ? "" : ui.messages[0]);
    EXPECT_EQ(0, api.Final(&e));
    EXPECT_EQ("discover\nprobevars\n", server.Trace());

    // Again: already trusted.
    EXPECT_EQ(0, Tool("trust -p " + server.port + " --trust '" + trust + "'", "", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Trust already established.")) << out;
}

// A server that takes the connection and never answers, or never takes
// it: the login gives up after net.maxwait (from the account's enviro file
// here, 60 s without it) and says what it waited for.
TEST_F(ClientTool, EveryWaitForTheServerEnds)
{
    WriteFile(home + "/.v9enviro", "net.maxwait=1\n");
    const struct {
        bool full;
        const char *waitedFor;
    } cases[] = {{false, "answer"}, {true, "accept the connection"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.waitedFor);
        testport::SilentPort server(c.full);
        ASSERT_NE(0, server.Number());
        std::string out;
        // The test's own bound: a tool that waits for ever fails it.
        const int status = Tool("login -p " + server.Address() + " -u alice --tickets '" + base +
                                    "/tickets' --trust '" + base + "/trust'",
                                "secret\n", &out, 30);
        EXPECT_EQ(1, status) << out;
        EXPECT_EQ("Timed out after 1 s waiting for the server at " + server.Address() + " to " +
                      c.waitedFor + ".\n",
                  out);
    }
}

TEST_F(ClientTool, Usage)
{
    std::string out;
    for (const char *args : {"", "login -p tcp:127.0.0.1:1", "fly -p x", "trust", "trust -p"}) {
        EXPECT_EQ(2, Tool(args, "", &out)) << args;
        EXPECT_NE(std::string::npos, out.find("usage: korvo-client-tool")) << out;
    }
}

}  // namespace
