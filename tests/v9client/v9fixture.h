// What the server-conversation tests share: a stand-in on loopback with a
// service account that holds a ticket, request users with passwords, a
// graph depot, and settings that the tests change per case.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "standin/admin.h"
#include "tests/closedport.h"
#include "tests/client/clienttest.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "v9client/qbv9client.h"
#include "v9client/v9config.h"

namespace v9test {

inline bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct Settings : QB::V9Config {
    std::string port, user, tickets, trust, v9user = "korvo", repo = "d/r", serverId = "none";

    std::string GetV9Port() override { return port; }
    std::string GetUser() override { return user; }
    std::string GetV9TicketsFile() override { return tickets; }
    std::string GetV9TrustFile() override { return trust; }
    std::string GetV9User() override { return v9user; }
    std::string GetRepoName() override { return repo; }
    std::string GetServerId() override { return serverId; }
};

// Runs any command through the session base; for the fixture's own set-up
// (a ticket, a repository) and for the base's own behaviour.
class Raw : public QB::V9Client {
public:
    using QB::V9Client::V9Client;
    void Run(const std::string &command, const QB::StrVec &args, const std::string &input = "",
             const std::string &password = "", int *level = nullptr)
    {
        mInputText = input;
        mPromptReply = password;
        RunCommand(command, args, level);
    }
    void OutputStat(StrDict *dict) override
    {
        StrPtr name, value;
        Record r;
        for (int i = 0; dict->GetVarAt(i, name, value); i++)
            r.push_back({name.Text(), value.Text()});
        records.push_back(r);
    }

    using Record = std::vector<std::pair<std::string, std::string>>;
    std::vector<Record> records;
};

class ServerTest : public clienttest::CleanEnvTest {
protected:
    void SetUp() override
    {
        clienttest::CleanEnvTest::SetUp();
        ASSERT_TRUE(server.Start(base));
        settings.port = server.port;
        settings.tickets = base + "/tickets";
        settings.trust = base + "/trust";
        for (const char *u : {"korvo", "alice", "bob", "carol", "dave", "erin"})
            Admin({"user", "add", u}, std::string(u) + "-pw\n");
        Admin({"depot", "add", "d", "--type", "graph"});
        Admin({"graph-perm", "add", "admin", "user", "korvo", "//..."});
        ServiceLogin();
    }

    // The service account's ticket, as an administrator would get it.
    void ServiceLogin()
    {
        Settings as = settings;
        as.user = "korvo";
        Raw login(&as);
        login.Run("login", {}, "", "korvo-pw");
        ASSERT_FALSE(login.HasError()) << login.ErrorText();
    }

    void CreateRepo(const std::string &path)
    {
        Raw repo(&settings);
        repo.Run("repo", {"-i"}, "Repo: " + path + "\n");
        ASSERT_FALSE(repo.HasError()) << repo.ErrorText();
    }

    void Admin(const std::vector<std::string> &args, const std::string &input = "")
    {
        server.Admin(args, input);
    }

    // korvo's settings for reaching this server as its service account.
    void ServiceConfig(QB::Config &config) const
    {
        config.v9Port = settings.port;
        config.v9TicketsFile = settings.tickets;
        config.v9TrustFile = settings.trust;
        config.v9User = settings.v9user;
    }

    // The raw trace: session, user and command line per row.
    std::string Trace() { return clienttest::ReadFile(server.root + "/trace"); }

    clienttest::Standin server;
    Settings settings;
};

// A loopback port that refuses connections while the object lives, in
// the form of a port setting.
struct ClosedPort {
    testport::ClosedPort held;
    std::string port = held.Number() ? "tcp:" + held.Address() : std::string();
};

// The code and message of what f throws; code -1 when it returns.
template <class F>
std::pair<int, std::string> Outcome(F f)
{
    try {
        f();
    } catch (const QB::QbV9Exception &e) {
        return {e.Code(), e.what()};
    }
    return {-1, ""};
}

}  // namespace v9test
