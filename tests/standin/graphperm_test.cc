// Graph permissions: patterns, levels, check-permission and repos -E.
#include "standin/graphperm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin/names.h"
#include "standin/store.h"
#include "tests/standin/login_client.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;
using standin::GraphPatternCovers;
using standin::GraphTarget;

// Each row puts one pattern against one target and states whether the pattern covers it. A missing
// match matters as much as a hit, because a pattern that covers too much would grant permission on
// a neighbour.
TEST(GraphPatterns, WhatAPatternCovers)
{
    // The first field is the repository and the second its depot. An empty repository stands for
    // the depot itself, and deep lies two components below its depot.
    const GraphTarget r = {"//d/r", "d"}, team = {"//d/team-a", "d"}, deep = {"//d/g/r", "d"},
                      depot = {"", "d"}, other = {"//e/r", "e"};
    struct {
        const char *pattern;
        GraphTarget target;
        bool covers;
    } cases[] = {
        {"//d/r", r, true},         {"//d/r", depot, false},      {"//d/r", other, false},
        {"//d", r, true},           {"//d", deep, true},          {"//d", depot, true},
        {"//d", other, false},      {"//d/...", r, true},         {"//d/...", deep, true},
        {"//d/...", depot, true},   {"//...", other, true},       {"//...", depot, true},
        {"//d/*", r, true},         {"//d/*", deep, false},       {"//d/*", depot, false},
        {"//d/team-*", team, true}, {"//d/team-*", r, false},     {"//d/team-*", depot, false},
        {"//*", other, true},       {"//*/r", other, true},       {"//*/r", team, false},
        {"//D/r", r, false},        {"//d/r/...", r, false},      {"//d/r/...", deep, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.covers, GraphPatternCovers(c.pattern, c.target))
            << c.pattern << " on " << (c.target.repo.empty() ? c.target.depot : c.target.repo);
}

TEST(GraphPatterns, WhatIsAPattern)
{
    // "..." is accepted as a whole last component, so "//.../d" and "//d/...x" both fail. "*" may
    // be a component or part of one, but "**" is refused. A dot inside a name is fine, as in r.x,
    // while .git and .. as components are not.
    struct {
        const char *pattern;
        bool ok;
    } cases[] = {
        {"//d", true},         {"//d/r", true},       {"//d/...", true},    {"//...", true},
        {"//d/team-*", true},  {"//*/r", true},       {"//d/g/r.x", true},  {"d/r", false},
        {"/d/r", false},       {"//", false},         {"//d/../x", false},  {"//.../d", false},
        {"//d/**", false},     {"//d/a b", false},    {"//d//r", false},    {"//-d", false},
        {"//d/.git", false},   {"//d/r\n", false},    {"//d/%%1", false},   {"//d/...x", false},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that a message left by an earlier row cannot satisfy the
        // check for this one.
        std::string why;
        EXPECT_EQ(c.ok, standin::CheckGraphPattern(c.pattern, &why)) << c.pattern;
        if (!c.ok) {
            EXPECT_NE(std::string::npos, why.find("invalid pattern")) << why;
        }
    }
}

TEST(GraphPatterns, OneNameForARepositoryWithOrWithoutGit)
{
    // One trailing .git is dropped, and an empty result means the name is not a repository name.
    // "//d/r.git.git" therefore gives "" and not "//d/r.git", and "//d.git" gives "" because it
    // has no component below the depot.
    struct {
        const char *name;
        const char *canonical;
    } cases[] = {
        {"//d/r", "//d/r"},         {"//d/r.git", "//d/r"},   {"//d/g/r.git", "//d/g/r"},
        {"//d/r.git.git", ""}, {"//d/.git", ""},     {"//d.git", ""},
        {"//d/r/.git", ""},         {"d/r.git", ""},          {"//d/../r.git", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.canonical, standin::CanonicalRepo(c.name)) << c.name;
}

TEST(GraphLevels, NamesInOrder)
{
    // The position in this array is the level's number, from none at 0 to admin at 4. The order
    // carries meaning, since a higher level includes the lower ones: a user with create-repo is
    // also answered yes for write-all.
    const char *names[] = {"none", "read", "write-all", "create-repo", "admin"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(i, standin::GraphLevelOf(names[i]));
        EXPECT_STREQ(names[i], standin::GraphLevelName(i));
    }
    // -1 marks an unknown name and stays distinct from 0, which is the real level none.
    // Abbreviations and other letter cases are not accepted.
    EXPECT_EQ(-1, standin::GraphLevelOf("write"));
    EXPECT_EQ(-1, standin::GraphLevelOf("Admin"));
}

// Works on a root's store directly, with no server running.
class GraphPermStoreTest : public StandinRootTest {};

// A root made before graph permissions gets their table when it is opened.
TEST_F(GraphPermStoreTest, AVersionOneRootIsUpgraded)
{
    // Plain SQLite is used here to put the database file back into its older shape before Store
    // sees it.
    sqlite3 *h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((root + "/store.db").c_str(), &h));
    // Both statements are needed: one takes the table away, the other marks the file as version 1.
    // sqlite3_open creates a file that is missing, so a wrong path would show up here, as DROP
    // TABLE fails when there is no such table.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(h, "DROP TABLE graph_perms; PRAGMA user_version=1;", nullptr, nullptr,
                           nullptr));
    // The raw connection is closed before Store opens the same file, so the two do not overlap.
    sqlite3_close(h);
    standin::Store store;
    std::string why;
    ASSERT_TRUE(store.Open(root, &why)) << why;
    // An empty list alone could also come from a failed read, so the error text is checked as
    // well.
    EXPECT_TRUE(store.GraphPerms(&why).empty());
    EXPECT_EQ("", why);
    // Adding a line and reading it back shows that the upgraded table can be written, not just
    // queried. The fields are level, whether the name is a group, the name, and the pattern.
    ASSERT_TRUE(store.AddGraphPerm({"read", false, "ann", "//d"}, &why)) << why;
    ASSERT_EQ(1u, store.GraphPerms(&why).size());
    // Pins the current schema number, so raising it means changing this line too.
    EXPECT_EQ(2, standin::Store::SchemaVersion());
}

// Shared scene for the server tests: users, a group, depots, permission lines and repositories are
// all in the store before the server starts. The expected values in the tests below depend on this
// exact set.
class GraphPermTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        // Passwords follow the pattern name plus "-pw", which As() relies on to log in. For ann
        // that is ann-pw.
        for (const char *u : {"ann", "bob", "carol", "dan", "svc"})
            ASSERT_EQ(0, Admin(root, {"user", "add", u}, std::string(u) + "-pw\n"));
        // No line names bob himself, so his write-all on //d/... can come to him through this
        // group alone.
        ASSERT_EQ(0, Admin(root, {"group", "add", "devs", "bob"}));
        ASSERT_EQ(0, Admin(root, {"depot", "add", "d"}));
        ASSERT_EQ(0, Admin(root, {"depot", "add", "e"}));
        // A depot of type local is there to show that graph commands treat it as no graph depot at
        // all.
        ASSERT_EQ(0, Admin(root, {"depot", "add", "loc", "--type", "local"}));
        // Each row is level, user or group, name, pattern, just as graph-perm add takes them. The
        // number of rows and their order are checked again in the test of the admin commands, so a
        // change here must be made there too.
        const std::vector<std::vector<std::string>> lines = {
            {"read", "user", "ann", "//d/r"},
            {"write-all", "group", "devs", "//d/..."},
            {"create-repo", "user", "carol", "//d"},
            {"admin", "user", "svc", "//..."},
            {"read", "user", "*", "//e/..."},
            {"admin", "user", "dan", "//d/team-*"},
        };
        for (const auto &l : lines) {
            std::vector<std::string> args = {"graph-perm", "add"};
            args.insert(args.end(), l.begin(), l.end());
            ASSERT_EQ(0, Admin(root, args));
        }
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(root, &why)) << why;
        // Repository records are written straight to the store, each with its owner from the
        // owners map.
        for (const auto &r : owners)
            ASSERT_TRUE(store.SetRepoSpec(r.first, {{"Repo", r.first}, {"Owner", r.second}}, &why))
                << why;
        StartServer();
    }

    // Runs a command as user, logged in by password.
    void As(LoginClient **out, const std::string &user)
    {
        Secrets s;
        s.password = user + "-pw";
        clients.emplace_back(new LoginClient(server->Port(), user, s));
        *out = clients.back().get();
    }

    // Owns the clients that As() hands out as plain pointers. Each is held by unique_ptr, so a
    // pointer stays good when the vector grows and lasts until the fixture is destroyed.
    std::vector<std::unique_ptr<LoginClient>> clients;
    // Repository name to owner. No permission line gives dan //d/dans, so he can see it through
    // ownership alone.
    std::map<std::string, std::string> owners = {
        {"//d/r", "ann"}, {"//d/team-a", "svc"}, {"//e/x", "ann"}, {"//d/dans", "dan"}};
};

TEST_F(GraphPermTest, CheckPermissionTable)
{
    // The answer is the permission asked for if the user holds it, otherwise none; it is not the
    // highest level held. bob has write-all on //d/r, yet asking about read gives read. Ownership
    // does not help here: ann owns //d/r and still gets none for write-all. "*" leaves out zed,
    // who was never added, and the empty user.
    struct {
        const char *user;
        const char *target;  // "-n NAME" or "-d NAME"
        const char *perm;
        const char *answer;  // perm0, or the message
    } cases[] = {
        {"ann", "-n //d/r", "read", "read"},
        {"ann", "-n //d/r.git", "read", "read"},
        {"ann", "-n //d/r", "write-all", "none"},
        {"ann", "-n //d/team-a", "read", "none"},
        {"bob", "-n //d/r", "read", "read"},
        {"bob", "-n //d/r", "write-all", "write-all"},
        {"bob", "-n //d/r", "create-repo", "none"},
        {"bob", "-d d", "create-repo", "none"},
        {"carol", "-n //d/r", "create-repo", "create-repo"},
        {"carol", "-n //d/r", "write-all", "write-all"},
        {"carol", "-n //d/r", "admin", "none"},
        {"carol", "-d d", "create-repo", "create-repo"},
        {"carol", "-d //d", "create-repo", "create-repo"},
        {"carol", "-d e", "create-repo", "none"},
        {"dan", "-n //d/team-a", "admin", "admin"},
        {"dan", "-n //d/r", "read", "none"},
        {"dan", "-d d", "create-repo", "none"},
        {"svc", "-n //e/x", "admin", "admin"},
        {"svc", "-d e", "admin", "admin"},
        {"ann", "-n //e/x", "read", "read"},
        {"ann", "-n //e/x", "write-all", "none"},
        {"zed", "-n //e/x", "read", "none"},
        {"", "-n //e/x", "read", "none"},
        // A repository that is not there: answered only to who holds admin on it.
        {"svc", "-n //d/new", "write-all", "write-all"},
        {"svc", "-n //d/new", "admin", "admin"},
        {"dan", "-n //d/team-new", "admin", "admin"},
        {"dan", "-n //d/new", "read", "There is no graph depot named //d/new."},
        {"carol", "-n //d/new", "write-all", "There is no graph depot named //d/new."},
        {"ann", "-n //e/new", "read", "There is no graph depot named //e/new."},
        {"svc", "-n //zz/r", "read", "There is no graph depot named //zz/r."},
        {"svc", "-n //loc/r", "read", "There is no graph depot named //loc/r."},
        {"svc", "-d zz", "create-repo", "There is no graph depot named zz."},
        {"svc", "-d loc", "create-repo", "There is no graph depot named loc."},
    };
    // One session serves every row, because admin on //... lets svc ask about other users in any
    // depot.
    LoginClient *svc;
    As(&svc, "svc");
    for (const auto &c : cases) {
        std::string t = c.target;
        // Splits the target at fixed places: "-n //d/r" becomes "-n" from the first two characters
        // and "//d/r" from the fourth on.
        std::vector<std::string> args = {"-u", c.user, t.substr(0, 2), t.substr(3), "-p", c.perm};
        SCOPED_TRACE(std::string(c.user) + " " + t + " " + c.perm);
        svc->Run("check-permission", args);
        ASSERT_TRUE(svc->rpc->released);
        std::string answer(c.answer);
        // No permission name contains a space, so a space tells an expected message from an
        // expected perm0 value.
        if (answer.find(' ') != std::string::npos) {
            EXPECT_EQ(answer + "\n", svc->Said());
            EXPECT_TRUE(svc->SaidCode(16088));
            EXPECT_TRUE(svc->rpc->tagged.empty());
            continue;
        }
        EXPECT_EQ("", svc->Said());
        // ASSERT rather than EXPECT, because the next line indexes the first record.
        ASSERT_EQ(1u, svc->rpc->tagged.size());
        Vars v = svc->rpc->tagged[0];
        EXPECT_EQ(answer, v["perm0"]);
        EXPECT_EQ(c.user, v["user"]);
    }
}

TEST_F(GraphPermTest, CheckPermissionForTheCallerAndBadRequests)
{
    LoginClient *bob;
    As(&bob, "bob");
    // Without -u the answer is about the logged in user, and the record names him even though the
    // request did not.
    bob->Run("check-permission", {"-n", "//d/r", "-p", "write-all"});
    ASSERT_EQ(1u, bob->rpc->tagged.size());
    EXPECT_EQ("bob", bob->rpc->tagged[0]["user"]);
    EXPECT_EQ("//d/r", bob->rpc->tagged[0]["repo"]);
    EXPECT_EQ("write-all", bob->rpc->tagged[0]["perm0"]);

    const std::string usage =
        "Usage: check-permission [-u user] (-n //depot/name | -d depot) -p permission\n";
    // Exactly one of -n and -d must be given, together with -p. none is a level but not something
    // one can ask for, so it is refused like an unknown word. A malformed -n name gets its own
    // message, whereas "../d" after -d is simply reported as a depot that does not exist.
    struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-n", "//d/r"}, usage},
        {{"-p", "read"}, usage},
        {{"-n", "//d/r", "-d", "d", "-p", "read"}, usage},
        {{"-n", "//d/r", "-p", "read", "extra"}, usage + "Unexpected arguments.\n"},
        {{"-n", "//d/r", "-p", "none"},
         "Unknown permission 'none': use read, write-all, create-repo or admin.\n"},
        {{"-n", "//d/r", "-p", "write"},
         "Unknown permission 'write': use read, write-all, create-repo or admin.\n"},
        {{"-n", "d/r", "-p", "read"}, "Invalid repository name 'd/r': use //depot/name.\n"},
        {{"-n", "//d/../r", "-p", "read"},
         "Invalid repository name '//d/../r': use //depot/name.\n"},
        {{"-d", "../d", "-p", "read"}, "There is no graph depot named ../d.\n"},
    };
    for (const auto &c : cases) {
        bob->Run("check-permission", c.args);
        EXPECT_EQ(c.said, bob->Said());
        EXPECT_TRUE(bob->rpc->tagged.empty());
        // The same client runs every row, so a count of 1 each time means that each command is
        // released once, errors included.
        EXPECT_EQ(1, bob->rpc->releases);
    }
}

TEST_F(GraphPermTest, ReposDashEFindsWhatTheUserMayRead)
{
    // A repository that does not exist and one the user may not read look the same: no record and
    // no message. Compare svc on //d/none with ann on //d/team-a. A name ending in .git finds the
    // record under its plain name.
    struct {
        const char *user;
        const char *name;
        const char *repo;  // the record's Repo, "" for no record
    } cases[] = {
        {"svc", "//d/r", "//d/r"},  {"svc", "//d/r.git", "//d/r"}, {"svc", "//d/none", ""},
        {"svc", "//zz/r", ""},      {"ann", "//d/r", "//d/r"},     {"ann", "//d/team-a", ""},
        {"bob", "//e/x", "//e/x"},  {"dan", "//d/r", ""},          {"dan", "//d/team-a", "//d/team-a"},
        {"dan", "//d/dans", "//d/dans"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.name);
        LoginClient *cl;
        As(&cl, c.user);
        cl->Run("repos", {"-E", c.name});
        EXPECT_EQ("", cl->Said());
        if (!*c.repo) {
            EXPECT_TRUE(cl->rpc->tagged.empty());
            continue;
        }
        ASSERT_EQ(1u, cl->rpc->tagged.size());
        EXPECT_EQ(c.repo, cl->rpc->tagged[0]["Repo"]);
        // Indexing the map would add an empty owner for an unknown name, so a repository expected
        // in the table must also be in owners.
        EXPECT_EQ(owners[c.repo], cl->rpc->tagged[0]["Owner"]);
    }
    LoginClient *svc;
    As(&svc, "svc");
    // A malformed name does get a message, unlike one that is merely not found.
    svc->Run("repos", {"-E", "d/r"});
    EXPECT_EQ("Invalid repository name 'd/r': use //depot/name.\n", svc->Said());
    // A name without -E is not taken as a filter but refused as a stray argument.
    svc->Run("repos", {"//d/r"});
    EXPECT_EQ("Usage: repos -E //depot/name | repos [-u user] [-e filter] [-M text]\n"
              "Unexpected arguments.\n",
              svc->Said());
}

// Without -E: every repository the user (or the one -u names) may read or
// owns, in name order, filtered by name or pattern.
TEST_F(GraphPermTest, ReposListsWhatTheUserMayRead)
{
    // dan shows all three ways in: he owns //d/dans, his line on //d/team-* gives //d/team-a, and
    // "*" gives //e/x. An unknown user gets an empty list and no error, since "*" does not reach
    // him. With -u and -e together, a repository must pass both.
    const struct {
        const char *user;
        std::vector<std::string> args;
        std::vector<std::string> repos;
    } cases[] = {
        // Read by a line, by "*", or owned.
        {"ann", {}, {"//d/r", "//e/x"}},
        {"dan", {}, {"//d/dans", "//d/team-a", "//e/x"}},
        {"bob", {}, {"//d/dans", "//d/r", "//d/team-a", "//e/x"}},
        {"svc", {"-u", "dan"}, {"//d/dans", "//d/team-a", "//e/x"}},
        {"svc", {"-u", "nobody"}, {}},
        {"svc", {"-e", "//d/team-*"}, {"//d/team-a"}},
        {"svc", {"-e", "//e/x.git"}, {"//e/x"}},
        {"svc", {"-u", "dan", "-e", "//d/r"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + (c.args.empty() ? "" : c.args[0]));
        LoginClient *cl;
        As(&cl, c.user);
        cl->Run("repos", c.args);
        EXPECT_EQ("", cl->Said());
        std::vector<std::string> got;
        for (auto &record : cl->rpc->tagged)
            got.push_back(record["Repo"]);
        // Comparing whole vectors checks the order and the absence of extra entries along with the
        // names.
        EXPECT_EQ(c.repos, got);
    }
}

// Asking for another user (-u) needs admin on the depot asked about (for
// repos: on the depot of every repository the filter takes in); asking
// for oneself needs nothing.  A refusal answers nothing else.
TEST_F(GraphPermTest, AskingForAnotherUserNeedsAdminOnTheDepot)
{
    ASSERT_EQ(0, Admin(root, {"user", "add", "eve"}, "eve-pw\n"));
    // The pattern //d covers the depot itself, which makes eve its admin; dan's //d/team-* covers
    // repositories in it but never the depot. The server is already running, so the rows for eve
    // also need it to notice lines added after it started.
    ASSERT_EQ(0, Admin(root, {"graph-perm", "add", "admin", "user", "eve", "//d"}));
    const std::string denied = "Permission denied: acting for user ";
    // An empty -u counts as another user and is shown as (none). eve may list for ann while the
    // filter keeps to //d/..., but without a filter //e/x comes in too, and she is refused for
    // depot e.
    const struct {
        const char *session;
        const char *command;
        std::vector<std::string> args;
        std::string said;  // "" when answered
    } cases[] = {
        {"ann", "check-permission", {"-u", "ann", "-n", "//d/r", "-p", "read"}, ""},
        {"ann", "check-permission", {"-u", "bob", "-n", "//d/r", "-p", "read"},
         denied + "bob needs admin permission on depot d.\n"},
        {"ann", "check-permission", {"-u", "", "-d", "e", "-p", "read"},
         denied + "(none) needs admin permission on depot e.\n"},
        // Admin on some repositories of the depot is not admin on it.
        {"dan", "check-permission", {"-u", "ann", "-n", "//d/team-a", "-p", "read"},
         denied + "ann needs admin permission on depot d.\n"},
        {"eve", "check-permission", {"-u", "ann", "-n", "//d/r", "-p", "read"}, ""},
        {"eve", "check-permission", {"-u", "ann", "-d", "d", "-p", "read"}, ""},
        {"eve", "check-permission", {"-u", "ann", "-n", "//e/x", "-p", "read"},
         denied + "ann needs admin permission on depot e.\n"},
        // Whether a repository exists is not told either.
        {"eve", "check-permission", {"-u", "ann", "-n", "//e/none", "-p", "read"},
         denied + "ann needs admin permission on depot e.\n"},
        {"ann", "repos", {"-u", "ann"}, ""},
        {"ann", "repos", {"-u", "bob"}, denied + "bob needs admin permission on depot d.\n"},
        {"eve", "repos", {"-u", "ann", "-e", "//d/..."}, ""},
        {"eve", "repos", {"-u", "ann"}, denied + "ann needs admin permission on depot e.\n"},
        {"svc", "repos", {"-u", "ann"}, ""},
    };
    for (const auto &c : cases) {
        // Labels the row with its second argument and, where there are more than two, its fourth.
        // Every row needs at least two arguments for this to stay in bounds.
        SCOPED_TRACE(std::string(c.session) + " " + c.command + " " + c.args[1] + " " +
                     c.args[c.args.size() > 2 ? 3 : 1]);
        LoginClient *cl;
        As(&cl, c.session);
        cl->Run(c.command, c.args);
        EXPECT_EQ(c.said, cl->Said());
        EXPECT_TRUE(cl->rpc->released);
        if (!c.said.empty())
            EXPECT_TRUE(cl->rpc->tagged.empty());
        else
            EXPECT_FALSE(cl->rpc->tagged.empty());
    }
}

TEST_F(GraphPermTest, AdminKeepsItsOwnLinesApartFromTheProtections)
{
    std::string err;
    // Each row breaks one rule: a level that cannot be granted, an unknown level, a wrong kind, a
    // name with a space, a name starting with a dash, two bad patterns, and a missing pattern.
    const std::vector<std::vector<std::string>> bad = {
        {"none", "user", "ann", "//d"},     {"write", "user", "ann", "//d"},
        {"read", "users", "ann", "//d"},    {"read", "user", "a b", "//d"},
        {"read", "group", "-g", "//d"},     {"read", "user", "ann", "d/r"},
        {"read", "user", "ann", "//d/../x"}, {"read", "user", "ann"},
    };
    for (const auto &b : bad) {
        std::vector<std::string> args = {"graph-perm", "add"};
        args.insert(args.end(), b.begin(), b.end());
        EXPECT_NE(0, Admin(root, args, "", &err)) << b[0];
    }
    // super on everything is the strongest contrast for ann, who must still gain nothing on the
    // graph side.
    ASSERT_EQ(0, Admin(root, {"perm", "add", "super", "user", "ann", "*", "//..."}));
    standin::Store store;
    std::string why;
    ASSERT_TRUE(store.Open(root, &why)) << why;
    std::vector<standin::GraphPermLine> lines = store.GraphPerms(&why);
    // The six lines from SetUp and no more: none of the refused rows was stored, and the
    // protection line went to its own list.
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("read", lines[0].level);
    EXPECT_EQ("//d/r", lines[0].pattern);
    EXPECT_TRUE(lines[1].isGroup);
    EXPECT_EQ("devs", lines[1].who);
    EXPECT_EQ(1u, store.PermLines(&why).size());
    std::string listed;
    ASSERT_EQ(0, Admin(root, {"graph-perm", "list"}, "", &err, &listed));
    // The listing keeps the order in which the lines were added and does not sort them.
    EXPECT_EQ("read user ann //d/r\nwrite-all group devs //d/...\ncreate-repo user carol //d\n"
              "admin user svc //...\nread user * //e/...\nadmin user dan //d/team-*\n",
              listed);

    // A protection line grants no graph permission.
    LoginClient *svc;
    As(&svc, "svc");
    svc->Run("check-permission", {"-u", "ann", "-n", "//d/team-a", "-p", "read"});
    ASSERT_EQ(1u, svc->rpc->tagged.size());
    EXPECT_EQ("none", svc->rpc->tagged[0]["perm0"]);

    // Clearing removes the graph lines and leaves the protection line in place. The store opened
    // earlier must see the change too.
    ASSERT_EQ(0, Admin(root, {"graph-perm", "clear"}));
    EXPECT_TRUE(store.GraphPerms(&why).empty());
    EXPECT_EQ(1u, store.PermLines(&why).size());
    // svc has just lost admin, so it asks about itself, which needs no permission. Asking about
    // ann as before would now be refused instead of answered with none.
    svc->Run("check-permission", {"-u", "svc", "-n", "//d/r", "-p", "read"});
    ASSERT_EQ(1u, svc->rpc->tagged.size());
    EXPECT_EQ("none", svc->rpc->tagged[0]["perm0"]);
}

}  // namespace
