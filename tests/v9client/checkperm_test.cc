// Permission checks against the stand-in's graph-permission table, and
// how one answer record is read.
#include <sstream>

#include "support/strdict.h"
#include "tests/v9client/v9fixture.h"
#include "v9client/checkperm.h"

using namespace v9test;

namespace {

class Permissions : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        Admin({"depot", "add", "e", "--type", "graph"});
        CreateRepo("//d/r");
        CreateRepo("//e/r");
        // The service account administers d only, and reads e.
        Admin({"graph-perm", "clear"});
        Admin({"graph-perm", "add", "admin", "user", "korvo", "//d/..."});
        Admin({"graph-perm", "add", "read", "user", "korvo", "//e/..."});
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/..."});
        Admin({"graph-perm", "add", "write-all", "user", "bob", "//d/r"});
        Admin({"graph-perm", "add", "create-repo", "user", "carol", "//d"});
        Admin({"group", "add", "devs", "dave"});
        Admin({"graph-perm", "add", "admin", "group", "devs", "//d/..."});
    }
};

enum Check { READ, WRITE, BRANCH, ADMIN };

TEST_F(Permissions, Table)
{
    const std::string none = "Unable to get permission status on user '";
    struct Case {
        const char *user;
        Check check;
        const char *repo;
        const char *message;  // empty: granted
        int code;             // when refused
    } cases[] = {
        {"alice", READ, "d/r", "", 0},
        {"alice", WRITE, "d/r",
         "No write-all permission: Unable to get permission status on user 'alice'", QB::V9NotAuthorized},
        {"alice", WRITE, "d/new",
         "No read permission: repository //d/new not found or not readable by 'alice'.", QB::V9NotFound},
        {"alice", BRANCH, "d/r",
         "Admin or create-repo permission is required to view or modify default branch.", QB::V9NotAuthorized},
        {"bob", READ, "d/r", "", 0},
        {"bob", WRITE, "d/r", "", 0},
        {"bob", WRITE, "d/new",
         "No read permission: repository //d/new not found or not readable by 'bob'.", QB::V9NotFound},
        {"bob", BRANCH, "d/r",
         "Admin or create-repo permission is required to view or modify default branch.", QB::V9NotAuthorized},
        // create-repo on the depot: writes anywhere, creates what is missing
        {"carol", WRITE, "d/r", "", 0},
        {"carol", WRITE, "d/new", "", 0},
        {"carol", BRANCH, "d/r", "", 0},
        {"carol", WRITE, "e/new",
         "No read permission: repository //e/new not found or not readable by 'carol'.", QB::V9NotFound},
        {"carol", WRITE, "x/new",
         "No read permission: repository //x/new not found or not readable by 'carol'.", QB::V9NotFound},
        // by group
        {"dave", WRITE, "d/new", "", 0},
        {"dave", BRANCH, "d/r", "", 0},
        {"dave", READ, "e/r",
         "No read permission: repository //e/r not found or not readable by 'dave'.", QB::V9NotFound},
        // nothing at all; a missing repository is not there to read
        {"erin", READ, "d/r",
         "No read permission: repository //d/r not found or not readable by 'erin'.", QB::V9NotFound},
        {"erin", READ, "d/new",
         "No read permission: repository //d/new not found or not readable by 'erin'.", QB::V9NotFound},
        {"erin", WRITE, "d/new",
         "No read permission: repository //d/new not found or not readable by 'erin'.", QB::V9NotFound},
        // the service account's own admin right, whoever asks
        {"erin", ADMIN, "d/r", "", 0},
        {"alice", ADMIN, "e/r",
         "Contact your administrator. KOrvo V9 user needs admin access for requested depot.", QB::V9GitServerTicket},
        // a repository a push is about to create: the depot's admin right
        {"erin", ADMIN, "d/new", "", 0},
        {"erin", ADMIN, "e/new",
         "Contact your administrator. KOrvo V9 user needs admin access for requested depot.", QB::V9GitServerTicket},
        // no such depot: nothing is refused (NoRepository tells)
        {"erin", ADMIN, "x/new", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.check) + " " + c.repo);
        settings.user = c.user;
        settings.repo = c.repo;
        QB::CheckPerm perm(&settings);
        auto got = Outcome([&] {
            switch (c.check) {
            case READ: perm.CheckRorWorCreatePermission(false); break;
            case WRITE: perm.CheckRorWorCreatePermission(true); break;
            case BRANCH: perm.DefaultBranchPerm(); break;
            case ADMIN: perm.CheckIsAdmin(true); break;
            }
        });
        if (!*c.message) {
            EXPECT_EQ(-1, got.first) << got.second;
        } else {
            EXPECT_EQ(c.code, got.first);
            EXPECT_EQ(c.message, got.second);
        }
    }
}

// A repository of a depot the server does not have, or a name it refuses:
// the admin check refuses nothing and says why there is no repository; a
// depot that is there but not the service account's is still refused.
TEST_F(Permissions, TheAdminCheckTellsAMissingDepot)
{
    for (bool mayCreate : {false, true}) {
        SCOPED_TRACE(mayCreate);
        settings.repo = "x/new";
        QB::CheckPerm missing(&settings);
        EXPECT_EQ(-1, Outcome([&] { missing.CheckIsAdmin(mayCreate); }).first);
        EXPECT_EQ("there is no graph depot named //x.", missing.NoRepository());

        settings.repo = "d/r";
        QB::CheckPerm there(&settings);
        EXPECT_EQ(-1, Outcome([&] { there.CheckIsAdmin(mayCreate); }).first);
        EXPECT_EQ("", there.NoRepository());

        settings.repo = "e/new";
        QB::CheckPerm other(&settings);
        EXPECT_EQ(QB::V9GitServerTicket, Outcome([&] { other.CheckIsAdmin(mayCreate); }).first);
        EXPECT_EQ("", other.NoRepository());

        settings.repo = "d/x;y z";
        QB::CheckPerm refused(&settings);
        EXPECT_EQ(-1, Outcome([&] { refused.CheckIsAdmin(mayCreate); }).first);
        EXPECT_EQ(0u, refused.NoRepository().rfind("the server refuses the name: Invalid repository "
                                                   "name '//d/x;y z",
                                                   0))
            << refused.NoRepository();
    }
}

// What travels: the user in -u, the repository or the depot, the
// permission; the command itself always as the service account.
TEST_F(Permissions, TheFallbackAsksForTheDepot)
{
    settings.user = "carol";
    settings.repo = "d/new";
    DebugCapture log(9);
    QB::CheckPerm(&settings).CheckRorWorCreatePermission(true);
    std::string trace = Trace();
    EXPECT_NE(std::string::npos,
              trace.find("\tkorvo\tcheck-permission\t-u\tcarol\t-n\t//d/new\t-p\twrite-all\n"))
        << trace;
    EXPECT_NE(std::string::npos,
              trace.find("\tkorvo\tcheck-permission\t-u\tcarol\t-d\td\t-p\tcreate-repo\n"))
        << trace;
    std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("IsAllowed: lookup user=carol for perm=create-repo on depot: d\n"));
    EXPECT_NE(std::string::npos, lines.find("cmd=\"check-permission -u carol -n //d/new -p write-all\"\n"));

    // The admin check sends the service account, its log line the request
    // user.  The server answers an administrator about a repository that
    // is not there (yet); otherwise, for a push, the depot is asked.
    EXPECT_EQ(-1, Outcome([&] { QB::CheckPerm(&settings).CheckIsAdmin(); }).first);
    trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\t-u\tkorvo\t-n\t//d/new\t-p\tadmin\n"));
    EXPECT_NE(std::string::npos, log.Take().find("IsAllowed: lookup user=carol for perm=admin on repo: //d/new\n"));
    settings.repo = "e/new";
    EXPECT_EQ(QB::V9GitServerTicket, Outcome([&] { QB::CheckPerm(&settings).CheckIsAdmin(true); }).first);
    trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\t-u\tkorvo\t-n\t//e/new\t-p\tadmin\n"));
    EXPECT_NE(std::string::npos, trace.find("\t-u\tkorvo\t-d\te\t-p\tadmin\n"));
}

// The service account administers d only: on e the server refuses to
// tell it anything about another user.  The client is answered as for a
// repository it may not read, but the log tells whose permission is
// missing; a user who really lacks one is still told and logged so.
TEST_F(Permissions, AQuestionTheServiceAccountMayNotAskIsLoggedAsItsOwn)
{
    struct Case {
        const char *user;
        Check check;
        const char *repo;
        const char *perm;  // empty: the user's own refusal
    } cases[] = {
        {"dave", READ, "e/r", "read"},
        {"alice", WRITE, "e/r", "write-all"},
        {"carol", WRITE, "e/new", "write-all"},
        {"dave", BRANCH, "e/r", "admin or create-repo"},
        {"erin", READ, "d/r", ""},
        {"alice", WRITE, "d/r", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.check) + " " + c.repo);
        settings.user = c.user;
        settings.repo = c.repo;
        QB::CheckPerm perm(&settings);
        std::string client, logged;
        try {
            if (c.check == BRANCH)
                perm.DefaultBranchPerm();
            else
                perm.CheckRorWorCreatePermission(c.check == WRITE);
            ADD_FAILURE() << "granted";
        } catch (const QB::QbV9Exception &e) {
            client = e.what();
            std::ostringstream description;
            e.Print(description);
            logged = description.str();
        }
        if (!*c.perm) {
            EXPECT_TRUE(Has(logged, client)) << logged;
            continue;
        }
        // The client's text stays; the log leaves it out.
        EXPECT_FALSE(Has(logged, client)) << logged;
        const std::string says = "the service account 'korvo' may not ask for the " +
                                 std::string(c.perm) + " permission of '" + c.user + "' on //" +
                                 c.repo + ": it needs admin permission on depot 'e' (the server said: ";
        EXPECT_TRUE(Has(logged, says)) << logged;
        EXPECT_TRUE(Has(logged, "needs admin permission on depot e.")) << logged;
    }
}

// Records as the server would send them, read without a server.
class PermRecord : public ::testing::Test {
protected:
    Settings settings;
    QB::CheckPerm perm{&settings};

    void Answer(std::vector<const char *> values)
    {
        StrBufDict d;
        d.SetVar("user", "alice");
        for (size_t i = 0; i < values.size(); i++)
            d.SetVar(("perm" + std::to_string(i)).c_str(), values[i]);
        perm.OutputStat(&d);
    }
};

TEST_F(PermRecord, AnswersRead)
{
    settings.user = "alice";
    struct Case {
        std::vector<const char *> values;
        bool error;
        const char *perm;
    } cases[] = {
        {{"write-all"}, false, "write-all"},
        {{"none"}, true, "none"},
        {{"nonesuch"}, true, "none"},   // begins with "none"
        {{}, true, "none"},             // no answer at all
        {{"read", "write-all"}, false, "read, write-all"},
    };
    for (const Case &c : cases) {
        QB::CheckPerm fresh(&settings);
        StrBufDict d;
        for (size_t i = 0; i < c.values.size(); i++)
            d.SetVar(("perm" + std::to_string(i)).c_str(), c.values[i]);
        fresh.OutputStat(&d);
        EXPECT_EQ(c.error, fresh.HasError());
        EXPECT_EQ(c.perm, fresh.Perm());
        if (c.error) {
            EXPECT_EQ("Unable to get permission status on user 'alice'", fresh.ErrorText());
        }
    }
    // A real answer clears an earlier "none"; a later "none" keeps the text.
    Answer({"none"});
    EXPECT_TRUE(perm.HasError());
    Answer({"read"});
    EXPECT_FALSE(perm.HasError());
    EXPECT_EQ("read", perm.Perm());
    Answer({"none"});
    EXPECT_TRUE(perm.HasError());
    EXPECT_EQ("read", perm.Perm());
}

}  // namespace
