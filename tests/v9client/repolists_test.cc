// Repository lists ("repos"), mirrors by upstream ("repos -M") and the
// repositories to poll ("server -o --exists"), against the stand-in.
#include "tests/v9client/v9fixture.h"
#include "util/qbutils.h"
#include "v9client/getrepolist.h"
#include "v9client/pollrepos.h"
#include "v9client/repos.h"

using namespace v9test;

namespace {

class RepoLists : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        Form("Repo: //d/a\nDescription: first\n\n");
        Form("Repo: //d/b\n");
        Form("Repo: //d/m1\nMirroredFrom: https://host/up.git\n");
        Form("Repo: //d/m2\nMirroredFrom: ssh://git@host/up.git\n");
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/a"});
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/m1"});
    }

    void Form(const std::string &form)
    {
        Raw repo(&settings);
        repo.Run("repo", {"-i"}, form);
        ASSERT_FALSE(repo.HasError()) << repo.ErrorText();
    }
};

TEST_F(RepoLists, VisibleRepositoriesOfTheRequestUser)
{
    settings.user = "alice";
    QB::GetRepoList list(&settings);
    // The description as stored, line end included; none gives "".
    const QB::RepoList expected = {{"//d/a", "first\n"}, {"//d/m1", ""}};
    EXPECT_EQ(expected, list.Repos());
    EXPECT_TRUE(Has(Trace(), "\tkorvo\trepos\t-u\talice\n")) << Trace();

    // A user who may read nothing sees nothing.
    settings.user = "bob";
    EXPECT_TRUE(QB::GetRepoList(&settings).Repos().empty());

    // Without a request user the service account's own view, no arguments.
    settings.user = "";
    EXPECT_EQ(4u, QB::GetRepoList(&settings).Repos().size());
    EXPECT_TRUE(Has(Trace(), "\tkorvo\trepos\n")) << Trace();
}

TEST_F(RepoLists, ListByFilter)
{
    EXPECT_EQ((QB::StrVec{"//d/a"}), QB::Repos(&settings).GetList("//d/a"));
    EXPECT_EQ((QB::StrVec{"//d/a"}), QB::Repos(&settings).GetList("//d/a.git"));
    EXPECT_EQ((QB::StrVec{"//d/m1", "//d/m2"}), QB::Repos(&settings).GetList("//d/m*"));
    EXPECT_EQ(4u, QB::Repos(&settings).GetList("").size());
    EXPECT_TRUE(Has(Trace(), "\tkorvo\trepos\t-e\t\n")) << "the empty filter goes along";
    EXPECT_TRUE(QB::Repos(&settings).GetList("//d/none").empty());

    // A refused filter: logged with the command right after the quote.
    DebugCapture log(2);
    EXPECT_TRUE(QB::Repos(&settings).GetList("//d/../x").empty());
    const std::string text = log.Take();
    EXPECT_TRUE(Has(text, "Repos: An error was generated in the GetList() call: \"Invalid filter "
                          "'//d/../x'.\"cmd=\"repos -e //d/../x\"\n"))
        << text;
}

TEST_F(RepoLists, MirroredRepositories)
{
    // The HTTP URL finds one: the SSH URL is not asked.
    EXPECT_EQ((QB::StrVec{"//d/m1"}),
              QB::Repos(&settings).GetMirroredRepoList("ssh://git@host/up.git", "https://host/up.git"));
    std::string trace = Trace();
    EXPECT_TRUE(Has(trace, "\trepos\t-M\thttps://host/up.git\n")) << trace;
    EXPECT_FALSE(Has(trace, "\trepos\t-M\tssh://git@host/up.git\n")) << trace;

    // Nothing by HTTP: then by SSH.
    DebugCapture log(4);
    EXPECT_EQ((QB::StrVec{"//d/m2"}),
              QB::Repos(&settings).GetMirroredRepoList("ssh://git@host/up.git", "https://other/x"));
    EXPECT_TRUE(Has(log.Take(), "GetMirroredRepoList() no repos matched with httpUrl cmd=\"repos "
                                "-M https://other/x\"\n"));
    // No HTTP URL: only the SSH search runs.
    EXPECT_EQ((QB::StrVec{"//d/m2"}), QB::Repos(&settings).GetMirroredRepoList("ssh://git@host/up.git", ""));
    // Nothing anywhere.
    EXPECT_TRUE(QB::Repos(&settings).GetMirroredRepoList("git@none:x", "https://none/x").empty());
    EXPECT_TRUE(Has(log.Take(), "GetMirroredRepoList() no repos matched with sshUrl cmd=\"repos -M "
                                "git@none:x\"\n"));

    // Names with their upstream; an empty URL asks nothing.
    const QB::MirroredFromTupleList all = {{"//d/m1", "https://host/up.git"},
                                           {"//d/m2", "ssh://git@host/up.git"}};
    EXPECT_EQ(all, QB::Repos(&settings).GetMirroredRepoFromList("/"));
    const std::string before = Trace();
    EXPECT_TRUE(QB::Repos(&settings).GetMirroredRepoFromList("").empty());
    EXPECT_EQ(before, Trace());

    // What the request user may not read stays out.
    settings.v9user = "alice";
    Settings as = settings;
    as.user = "alice";
    Raw login(&as);
    login.Run("login", {}, "", "alice-pw");
    EXPECT_EQ((QB::MirroredFromTupleList{{"//d/m1", "https://host/up.git"}}),
              QB::Repos(&settings).GetMirroredRepoFromList("up.git"));
}

TEST_F(RepoLists, PollListFromTheServerSpec)
{
    // No server id: no question.
    for (const char *id : {"", "none"}) {
        settings.serverId = id;
        EXPECT_TRUE(QB::PollRepos(&settings).PollReposReturn().empty());
    }
    EXPECT_FALSE(Has(Trace(), "\tserver\t"));

    settings.serverId = "edge1";
    // In index order up to the first gap; ExternalAddress is then not read;
    // a bad name is told and left out.
    Admin({"server", "set", "edge1", "Services=korvo", "UpdateCachedRepos1=//2bad/x",
           "UpdateCachedRepos0=//d/a", "UpdateCachedRepos2=//my-depot_2/a/b",
           "UpdateCachedRepos4=//d/late", "ExternalAddress=//d/ext"});
    testing::internal::CaptureStdout();
    EXPECT_EQ((QB::PollReposList{"//d/a", "//my-depot_2/a/b"}),
              QB::PollRepos(&settings).PollReposReturn());
    EXPECT_EQ("Invalid repository name: //2bad/x\nPlease specify a name in the format "
              "//depot-name/path/to/repo\n",
              testing::internal::GetCapturedStdout());
    EXPECT_TRUE(Has(Trace(), "\tkorvo\tserver\t-o\t--exists\tedge1\n")) << Trace();

    // Without the list field: the pieces of ExternalAddress.
    Admin({"server", "set", "edge1", "ExternalAddress=//d/a, //d/b, depot/x"});
    testing::internal::CaptureStdout();
    EXPECT_EQ((QB::PollReposList{"//d/a", "//d/b"}), QB::PollRepos(&settings).PollReposReturn());
    EXPECT_TRUE(Has(testing::internal::GetCapturedStdout(), "Invalid repository name: depot/x\n"));

    // Neither field: nothing to poll.
    Admin({"server", "set", "edge1", "Services=korvo"});
    EXPECT_TRUE(QB::PollRepos(&settings).PollReposReturn().empty());

    // No spec for the id: the server says so, and the conversation throws.
    settings.serverId = "edge9";
    auto outcome = Outcome([&] { QB::PollRepos(&settings).PollReposReturn(); });
    EXPECT_EQ(QB::V9OtherError, outcome.first);
    EXPECT_EQ("PollRepos: An error was generated in the server call.\ncmd=\"server\": Server edge9 "
              "doesn't exist.",
              outcome.second);
}

TEST_F(RepoLists, PollListFromNames)
{
    const struct {
        const char *name;
        bool accepted;
    } cases[] = {
        {"//depot/repo", true}, {"//my-depot_2/a/b", true}, {"//d/with blank", true},
        {"//depot", false},     {"//2depot/x", false},      {"depot/x", false},
        {"/depot/x", false},    {"//d/a\nb\x1b[2J", false}, {"", false},
        // What sync-repo would refuse.
        {"//repos/a.git/b", false}, {"//repos/../x", false},  {"//d/./x", false},
        {"//d/a//b", false},        {"//d/-x", false},        {"//d/a.git", true},
    };
    QB::StrVec names;
    QB::PollReposList expected;
    std::string told;
    for (const auto &c : cases) {
        names.push_back(c.name);
        if (c.accepted)
            expected.push_back(c.name);
        else
            told += std::string("Invalid repository name: ") + QB::LogSafeText(c.name) +
                    "\nPlease specify a name in the format //depot-name/path/to/repo\n";
    }
    QB::PollRepos poll(&settings);
    testing::internal::CaptureStdout();
    EXPECT_EQ(expected, poll.PollReposArgsReturn(names));
    EXPECT_EQ(told, testing::internal::GetCapturedStdout());

    // Names add to what the list holds; none add nothing and say nothing.
    DebugCapture log(9);
    EXPECT_EQ(expected, poll.PollReposArgsReturn({}));
    EXPECT_FALSE(Has(log.Take(), "PollRepos: repo is"));
    EXPECT_EQ(expected.size() + 1, poll.PollReposArgsReturn({"//d/x"}).size());
    EXPECT_FALSE(Has(Trace(), "\tserver\t"));
}

}  // namespace
