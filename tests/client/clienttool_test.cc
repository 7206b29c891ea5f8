// korvo-client-tool, the tests' command-line client: the trust and ticket
// files it writes serve later connections of the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/clientapi.h"
#include "files/tickets.h"
#include "net/nettransport.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

class ClientTool : public CleanEnvTest {
protected:
    // Runs the tool with input on its standard input; returns its exit
    // status, its output in *out.
    int Tool(const std::string &args, const std::string &input, std::string *out)
    {
        std::string in = base + "/tool-in", log = base + "/tool-out";
        WriteFile(in, input);
        std::string cmd = std::string(KORVO_BINARY_DIR) + "/korvo-client-tool " + args + " <'" +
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

TEST_F(ClientTool, Usage)
{
    std::string out;
    for (const char *args : {"", "login -p tcp:127.0.0.1:1", "fly -p x", "trust", "trust -p"}) {
        EXPECT_EQ(2, Tool(args, "", &out)) << args;
        EXPECT_NE(std::string::npos, out.find("usage: korvo-client-tool")) << out;
    }
}

}  // namespace
