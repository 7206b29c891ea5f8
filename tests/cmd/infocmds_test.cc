// The "@" information commands run directly against the stand-in: their
// reply channel (standard error over SSH, a plain-text CGI reply whose
// status depends on the user agent), @help, @info, @list, and
// @defaultbranch with its syntax answers and its permission check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

using namespace v9test;

namespace {

struct Reply {
    int status = -1;
    std::string out;
    std::string err;
};

enum Kind { SSH, HTTP_GIT, HTTP_OTHER, HTTP_NO_AGENT };

class InfoCommands : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        config.reposDir = base;
        ServiceConfig(config);
        config.serverId = "none";
        Form("Repo: //d/a\nDefaultBranch: main\nDescription: first\n\n");
        Form("Repo: //d/b\nDescription: second\n\n");
        Form("Repo: //d/hidden\n");
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/a"});
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/b"});
        Admin({"graph-perm", "add", "admin", "user", "carol", "//d/..."});
        Admin({"graph-perm", "add", "create-repo", "user", "dave", "//d"});
    }

    void Form(const std::string &form) {
        Raw repo(&settings);
        repo.Run("repo", {"-i"}, form);
        ASSERT_FALSE(repo.HasError()) << repo.ErrorText();
    }

    // Runs the command the factory makes for repo; a thrown exception
    // leaves status -1.
    Reply Run(const std::string &repo, const std::string &user, Kind kind = SSH,
              const std::string &password = "") {
        QB::Env env(kind == SSH ? 1 : 0);
        env.mCommand = "git-upload-pack";
        env.mRepoName = repo;
        env.mUser = user;
        env.mPassword = password;
        if (kind == HTTP_GIT)
            env.mEnvVars["HTTP_USER_AGENT"] = "git/2.43.0";
        else if (kind == HTTP_OTHER)
            env.mEnvVars["HTTP_USER_AGENT"] = "curl/8.5.0";
        std::unique_ptr<QB::Cmd, void (*)(QB::Cmd *)> cmd(QB::CreateCmd(config, env),
                                                          QB::DeleteCmd);
        Reply r;
        if (!cmd) {
            ADD_FAILURE() << "no command for " << repo;
            return r;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            r.status = (*cmd)();
        } catch (...) {
            r.out = testing::internal::GetCapturedStdout();
            r.err = testing::internal::GetCapturedStderr();
            throw;
        }
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }

    // The reply's text, after checking the channel and the CGI head.
    static std::string Text(const Reply &r, Kind kind) {
        EXPECT_EQ(1, r.status);
        if (kind == SSH) {
            EXPECT_EQ("", r.out);
            return r.err;
        }
        EXPECT_EQ("", r.err);
        const std::string head =
            std::string(kind == HTTP_GIT ? "Status: 404 Not Found\n" : "Status: 200 OK\n") +
            "Content-Type: text/plain\n\n";
        EXPECT_EQ(head, r.out.substr(0, head.size())) << r.out;
        return r.out.substr(std::min(head.size(), r.out.size()));
    }

    std::string DefaultBranchOf(const std::string &repo) {
        Raw spec(&settings);
        spec.Run("repo", {"-o", repo});
        for (const auto &record : spec.records)
            for (const auto &field : record)
                if (field.first == "DefaultBranch") return field.second;
        return "";
    }

    QB::Config config;
};

const Kind kKinds[] = {SSH, HTTP_GIT, HTTP_OTHER, HTTP_NO_AGENT};

TEST_F(InfoCommands, HelpOnEveryChannel) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind);
        const std::string text = Text(Run("@help", "alice", kind, "alice-pw"), kind);
        EXPECT_EQ(0u, text.find("    Korvo Bridge")) << text;
        EXPECT_EQ(33, std::count(text.begin(), text.end(), '\n'));
        EXPECT_TRUE(Has(text,
                        "\n\n    Korvo Bridge provides special commands that you can use with "
                        "git clone, git\n"));
        EXPECT_TRUE(Has(text,
                        "        @defaultbranch:depot/repo=branch\n"
                        "                         Set the default branch for the repo.\n"));
        EXPECT_TRUE(Has(text, "        git clone USER@SERVER:@info\n"));
        // What Git 2.39 ends such a command with.
        EXPECT_TRUE(Has(text, "\n        fatal: Could not read from remote repository.\n"));
        EXPECT_TRUE(QB::EndsWith(text, "\n        fatal: repository '...' not found\n"));
    }
    // Nothing is asked of the server.
    EXPECT_FALSE(Has(Trace(), "\tlogin\t"));
}

TEST_F(InfoCommands, InfoShowsVersionHostServerAndGit) {
    const std::string text = Text(Run("@info", "alice"), SSH);
    const std::string banner = QB::VersionString();
    ASSERT_EQ(banner, text.substr(0, banner.size()));
    const std::string rest = text.substr(banner.size());
    EXPECT_EQ(0u, rest.find("uname: Linux ")) << rest;
    EXPECT_TRUE(Has(rest, " \nV9 Info:\n")) << rest;

    // The server's fields, sorted by name, four blanks in.
    const size_t from = rest.find("V9 Info:\n") + 9;
    const size_t to = rest.find("git info:\n");
    ASSERT_NE(std::string::npos, to);
    QB::StrVec names;
    for (const std::string &line : QB::Split(rest.substr(from, to - from), "\n")) {
        ASSERT_EQ(0u, line.find("    ")) << line;
        names.push_back(line.substr(4, line.find(": ") - 4));
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "serverVersion"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "func"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "transportInfo"));

    // "git version 2.x" reads as the number alone.
    EXPECT_TRUE(Has(rest, "git info:\n    path: " + QB::GetGitPath() + "\n    version: "));
    const std::string version = rest.substr(rest.find("    version: ") + 13);
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(version[0]))) << version;
    EXPECT_EQ('\n', version.back());

    // Over HTTP for a Git client: the same text after a 404 head.
    EXPECT_TRUE(Has(Text(Run("@info", "alice", HTTP_GIT, "alice-pw"), HTTP_GIT), "V9 Info:\n"));
}

TEST_F(InfoCommands, ListShowsVisibleRepositoriesWithDefaultBranches) {
    // The description carries each entry's line end; one more at the end.
    const std::string expected = "d/a | DefaultBranch=main | first\nd/b | second\n\n";
    EXPECT_EQ(expected, Text(Run("@list", "alice"), SSH));
    EXPECT_EQ(expected, Text(Run("@list", "alice", HTTP_GIT, "alice-pw"), HTTP_GIT));
    EXPECT_TRUE(Has(Trace(), "\talice\tlogin\t")) << "HTTP users log in";
    EXPECT_EQ("No repositories found.\n\n", Text(Run("@list", "bob"), SSH));

    // A wrong HTTP password: refused before anything is listed.
    try {
        Run("@list", "alice", HTTP_OTHER, "wrong");
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbV9Exception &e) {
        EXPECT_EQ(QB::V9NotAuthenticated, e.Code());
    }
}

TEST_F(InfoCommands, DefaultBranchSyntax) {
    const std::string hint = "; syntax is \"@defaultbranch:depot/repo[=[branch]]\"\n";
    const struct {
        const char *request;
        std::string reply;
    } cases[] = {
        {"@defaultbranch", "Missing ':' in repo '@defaultbranch'" + hint},
        {"@defaultbranchX:d/a", "Missing ':' in repo '@defaultbranchX:d/a'" + hint},
        {"@defaultbranch:", "Missing repo name in repo ''" + hint},
        {"@defaultbranch:=main", "Missing repo name in repo ''" + hint},
        {"@defaultbranch:@help", "Failed to read the default branch for repo '@help'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(c.reply, Text(Run(c.request, "carol"), SSH));
        // Over HTTP the head comes first, whatever follows.
        EXPECT_EQ(c.reply, Text(Run(c.request, "carol", HTTP_GIT, "carol-pw"), HTTP_GIT));
    }
    EXPECT_EQ("main", DefaultBranchOf("//d/a"));
}

TEST_F(InfoCommands, DefaultBranchShowSetClear) {
    const struct {
        const char *request;
        const char *user;
        const char *reply;
        const char *stored;  // //d/a's default branch afterwards
    } cases[] = {
        {"@defaultbranch:d/a", "carol", "repo='d/a', DefaultBranch='main'\n", "main"},
        {"@defaultbranch:d/b", "carol", "repo='d/b', DefaultBranch=''\n", "main"},
        {"@defaultbranch:d/a=dev", "dave",
         "repo='d/a', old DefaultBranch='main', new DefaultBranch='dev'\n", "dev"},
        {"@defaultbranch:d/a=x=y", "carol",
         "repo='d/a', old DefaultBranch='dev', new DefaultBranch='x=y'\n", "x=y"},
        {"@defaultbranch:d/a=", "dave",
         "repo='d/a', old DefaultBranch='x=y', new DefaultBranch=''\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(c.reply, Text(Run(c.request, c.user), SSH));
        EXPECT_EQ(c.stored, DefaultBranchOf("//d/a"));
    }
    // Over HTTP, after the user's login.
    EXPECT_EQ("repo='d/a', old DefaultBranch='', new DefaultBranch='main'\n",
              Text(Run("@defaultbranch:d/a=main", "dave", HTTP_OTHER, "dave-pw"), HTTP_OTHER));
    EXPECT_EQ("main", DefaultBranchOf("//d/a"));
}

TEST_F(InfoCommands, DefaultBranchNeedsAdminOrCreateRepo) {
    // alice reads d/a; that is not enough to see, let alone change, the branch.
    for (const char *request : {"@defaultbranch:d/a", "@defaultbranch:d/a=dev"}) {
        for (Kind kind : {SSH, HTTP_GIT}) {
            SCOPED_TRACE(std::string(request) + " " + std::to_string(kind));
            try {
                Run(request, "alice", kind, "alice-pw");
                ADD_FAILURE() << "no exception";
            } catch (const QB::QbV9Exception &e) {
                EXPECT_EQ(QB::V9NotAuthorized, e.Code());
                EXPECT_EQ(
                    "Admin or create-repo permission is required to view or modify default "
                    "branch.",
                    std::string(e.what()));
            }
        }
    }
    EXPECT_EQ("main", DefaultBranchOf("//d/a"));
}

}  // namespace
