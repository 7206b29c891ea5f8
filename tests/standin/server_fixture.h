// A stand-in server in this process (thread mode) on a fresh root.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standin/admin.h"
#include "standin/command.h"
#include "standin/server.h"
#include "tests/standin/standin_fixture.h"

// Runs the server's loop in a second thread so that the test body can act as the client. A test
// calls StartServer itself, after filling families and choosing the time limit and port.
class StandinServerTest : public StandinRootTest {
protected:
    void StartServer(int replyTimeoutS = 30, const char *port = "tcp:127.0.0.1:0")
    {
        standin::ServeOptions o;
        o.root = root;
        o.port = port;
        o.threads = true;
        o.replyTimeoutMs = replyTimeoutS * 1000;
        server.reset(new standin::Server(o));
        for (const standin::CommandFamily *f : families)
            server->AddCommands(*f);
        std::string why;
        ASSERT_TRUE(server->Start(&why)) << why;
        ASSERT_GT(server->Port(), 0);
        // Started last, because Run needs a server whose Start succeeded.
        loop = std::thread([this]() { server->Run(); });
    }
    void TearDown() override
    {
        if (server) {
            // Stop lets Run return and join waits for that. Only then may the server be destroyed,
            // since the loop thread uses it through this. Tests that never start one skip the
            // block.
            server->Stop();
            loop.join();
            server.reset();
        }
        StandinRootTest::TearDown();
    }
    void Switch(const std::string &name, const std::string &value)
    {
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin({root, "fault", "set", name, value}, in, out, err))
            << err.str();
    }
    std::string File(const char *name)
    {
        // A file that does not exist reads as an empty string.
        std::ifstream f(root + "/" + name);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Families besides the program's, added by StartServer.
    std::vector<const standin::CommandFamily *> families;
    std::unique_ptr<standin::Server> server;
    std::thread loop;
};

