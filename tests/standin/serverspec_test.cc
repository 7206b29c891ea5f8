// The server family ("server -o [--exists]") and the argument rules of
// "repos", against the server.
#include <gtest/gtest.h>

#include "tests/standin/login_client.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;

// Each test gets user ann, a saved spec for edge1 with two numbered fields, a running server and a
// client with ann's password.
class ServerSpecTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        ASSERT_EQ(0, Admin(root, {"user", "add", "ann"}, "ann-pw\n"));
        ASSERT_EQ(0, Admin(root, {"server", "set", "edge1", "Services=korvo",
                                  "UpdateCachedRepos0=//d/a", "UpdateCachedRepos1=//d/b"}));
        // The client is built from the port of the running server, so StartServer has to come
        // first.
        StartServer();
        Secrets s;
        s.password = "ann-pw";
        client.reset(new LoginClient(server->Port(), "ann", s));
    }
    std::unique_ptr<LoginClient> client;
};

TEST_F(ServerSpecTest, SpecTemplateAndExists)
{
    LoginClient &c = *client;
    c.Run("server", {"-o", "--exists", "edge1"});
    ASSERT_EQ(1u, c.rpc->tagged.size()) << c.Said();
    // Copied because the next Run replaces tagged: it holds one entry again after the second
    // request.
    Vars spec = c.rpc->tagged[0];
    EXPECT_EQ("edge1", spec["ServerID"]);
    EXPECT_EQ("//d/a", spec["UpdateCachedRepos0"]);
    EXPECT_EQ("//d/b", spec["UpdateCachedRepos1"]);

    // Without a saved spec: the template, or with --exists the error.
    c.Run("server", {"-o", "edge2"});
    ASSERT_EQ(1u, c.rpc->tagged.size()) << c.Said();
    spec = c.rpc->tagged[0];
    EXPECT_EQ("edge2", spec["ServerID"]);
    EXPECT_EQ("server", spec["Type"]);
    // edge1's numbered fields must not show up in another server's template; count tells an absent
    // field from an empty one.
    EXPECT_EQ(0u, spec.count("UpdateCachedRepos0"));
    c.Run("server", {"-o", "--exists", "edge2"});
    EXPECT_TRUE(c.rpc->tagged.empty());
    EXPECT_EQ("Server edge2 doesn't exist.\n", c.Said());
}

TEST_F(ServerSpecTest, BadArgumentsAreUsageErrors)
{
    // says is looked for as a part of the output, so a row may give just the start of a usage
    // text.
    const struct {
        const char *command;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"server", {"edge1"}, "Usage: server -o [--exists] serverID"},
        {"server", {"-o"}, "Usage: server -o [--exists] serverID"},
        {"server", {"-o", "a", "b"}, "Usage: server -o [--exists] serverID"},
        {"server", {"-o", "../x"}, "Invalid server id '../x'."},
        {"repos", {"-E", "//d/a", "-u", "ann"}, "Usage: repos -E //depot/name | repos"},
        {"repos", {"extra"}, "Usage: repos -E //depot/name | repos"},
        {"repos", {"-e", "//d/../x"}, "Invalid filter '//d/../x'."},
        // --exists belongs to server only.
        {"repos", {"--exists"}, "Usage: repos"},
    };
    for (const auto &k : cases) {
        // Each row needs at least one argument, as args[0] goes into the trace. The inner
        // parentheses make a std::string first; two char pointers can't be added.
        SCOPED_TRACE(k.command + (" " + k.args[0]));
        client->Run(k.command, k.args);
        EXPECT_TRUE(client->rpc->tagged.empty());
        EXPECT_NE(std::string::npos, client->Said().find(k.says)) << client->Said();
    }
}

}  // namespace
