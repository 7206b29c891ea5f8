// The stand-in's graph tests: a server with one graph depot "d" and the
// user "ann" that the raw client sends, and real Git repositories
// (test_repo.h).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "standin/admin.h"
#include "tests/standin/file_client.h"
#include "tests/standin/server_fixture.h"
#include "tests/standin/test_repo.h"

namespace standin_test {

class GraphServerTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        cli = base + "/client";
        mkdir(cli.c_str(), 0700);
        Admin({"depot", "add", "d"});
        Admin({"user", "add", "ann"}, "secret\n");
        repoDir = root + "/repos/d/r.git";
    }
    void Admin(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> all = {root};
        all.insert(all.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin(all, in, out, err)) << err.str();
    }
    void WriteFile(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string FirstMessage(RawClient &c)
    {
        return c.rpc->messages.empty() ? std::string() : c.rpc->messages[0];
    }

    std::string cli;      // the client's files
    std::string repoDir;  // the server's repository of //d/r
};

}  // namespace standin_test
