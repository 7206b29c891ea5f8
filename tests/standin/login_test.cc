// Login and the login check: the password prompt in its forms, tickets,
// the challenge before each command, and the login-required error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/store.h"
#include "tests/standin/login_client.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;

// A command that needs a login: it tells who ran it.
void TWhoAmI(standin::Command &cmd, Error *)
{
    // The single tagged record doubles as proof that the command ran: the tests count tagged
    // records, and a refused command leaves none.
    cmd.Tagged({{"user", cmd.User()}});
}

// The row of nulls ends the table. Clients run the row as "whoami", though its first column reads
// "user-whoami".
const standin::CommandRow kRows[] = {
    {"user-whoami", TWhoAmI, "", 0, "whoami", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const standin::CommandFamily kNeedsLogin = {"needs-login", kRows};

// Each test starts with a running server that has two users, ann and bob, neither of whom has
// logged in yet.
class LoginTest : public StandinServerTest {
protected:
    // The base set-up comes first because Admin works on root. The extra command family and both
    // users are in place before the server starts.
    void SetUp() override
    {
        StandinServerTest::SetUp();
        families.push_back(&kNeedsLogin);
        ASSERT_EQ(0, Admin(root, {"user", "add", "ann"}, "ann-secret\n"));
        ASSERT_EQ(0, Admin(root, {"user", "add", "bob"}, "bob-secret\n"));
        StartServer();
    }
    // Changes the level of the running server. The client's handlers branch on it: from 20 they
    // remember the digest of an answer, from 29 they also hash the destination address into it.
    void Level(int level) { Switch("server-level", std::to_string(level)); }
    // Tickets are kept per user and server address, so this string has to match the one the server
    // sends as serverAddress.
    std::string Address() { return "127.0.0.1:" + std::to_string(server->Port()); }

    // Logs user in with password; the ticket the client took, or "".
    std::string LogIn(const std::string &user, const std::string &password)
    {
        Secrets s;
        s.password = password;
        LoginClient c(server->Port(), user, s);
        c.Run("login");
        // The client works on its own copy of the secrets, so the ticket is read from c.secrets
        // and not from s. It stays empty when the login was refused.
        return c.secrets.issued;
    }

    std::string Ticket(const std::string &user)
    {
        // Opens the store directly instead of asking the server, so a test can compare what the
        // server saved with what the client received.
        standin::Store store;
        std::string why;
        EXPECT_TRUE(store.Open(root, &why)) << why;
        return store.GetTicket(user, Address(), time(nullptr), &why);
    }
};

// Every prompt form at the server levels where the client's answer
// changes, with the right password, a wrong one and an unknown user.
TEST_F(LoginTest, PromptFormsLevelsAndPasswords)
{
    struct Case {
        int kind;
        int level;
        const char *user;
        const char *password;
        bool ok;
    };
    // Four prompt forms, four levels and three logins make 48 cases. Level 29 is the lowest that
    // binds an address, 28 only remembers the digest, and 19 does neither.
    std::vector<Case> cases;
    for (int kind : {0, 1, 2, 3})
        for (int level : {60, 29, 28, 19}) {
            cases.push_back({kind, level, "ann", "ann-secret", true});
            // Differs from the right password only in the case of its last letter, so a check that
            // ignored case would fail here.
            cases.push_back({kind, level, "ann", "ann-secreT", false});
            cases.push_back({kind, level, "nobody", "ann-secret", false});
        }
    // No case uses -1, so the first one sets both switches. After that a switch is touched only
    // when its value changes.
    int kind = -1, level = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE("login-prompt " + std::to_string(c.kind) + ", level " +
                     std::to_string(c.level) + ", " + c.user + "/" + c.password);
        if (c.kind != kind) {
            Switch("login-prompt", std::to_string(c.kind));
            kind = c.kind;
        }
        if (c.level != level) {
            Level(c.level);
            level = c.level;
        }
        Secrets s;
        s.password = c.password;
        LoginClient cl(server->Port(), c.user, s);
        cl.Run("login");
        ASSERT_TRUE(cl.rpc->released);
        // An unknown user is prompted just like a known one, and below is refused in the same
        // words as a wrong password.
        ASSERT_EQ(1u, cl.rpc->prompts.size());
        Vars p = cl.rpc->prompts[0];
        EXPECT_EQ("Enter password: ", p["data"]);
        EXPECT_EQ(1u, p.count("noecho"));
        // Forms 0 and 3 ask for a digested answer and form 2 for a scrambled one. Form 1 sends
        // neither variable, so the client answers with the plain MD5 of the password because
        // "noecho" is set.
        EXPECT_EQ(c.kind == 0 || c.kind == 3, p.count("digest") == 1);
        EXPECT_EQ(c.kind == 2, p.count("mangle") == 1);
        if (!c.ok) {
            EXPECT_TRUE(cl.SaidCode(kLoginRequired)) << cl.Said();
            EXPECT_EQ("Tarsel password (V9PASSWD) invalid or unset.\n", cl.Said());
            EXPECT_TRUE(cl.secrets.setPasswords.empty());
            continue;
        }
        EXPECT_EQ("User ann logged in.\n", cl.Said());
        ASSERT_EQ(1u, cl.secrets.setPasswords.size());
        Vars sp = cl.secrets.setPasswords[0];
        EXPECT_EQ("login", sp["data2"]);
        EXPECT_EQ(Address(), sp["serverAddress"]);
        EXPECT_EQ("ann", sp["user"]);
        // Scrambled when the client remembers the digest of its answer.
        bool scrambled = (c.kind == 0 || c.kind == 3) && c.level >= 20;
        // For example, form 0 at level 28 leaves a remembered digest and the ticket comes
        // scrambled. Form 0 at 19, or form 2 at 60, leaves none and it comes plain.
        EXPECT_EQ(scrambled, sp.count("digest") == 1);
        // sp holds the data as it was sent and issued holds it after unscrambling, so the two
        // differ only if scrambling took place.
        EXPECT_EQ(scrambled, sp["data"] != cl.secrets.issued);
        // Matching the stored ticket shows that the client unscrambled it with the right key, not
        // merely that it changed the data.
        EXPECT_EQ(Ticket("ann"), cl.secrets.issued);
        // The ticket opens a command on the next connection.
        Secrets t;
        // No password is given, so only the ticket can answer the challenge.
        t.ticket = cl.secrets.issued;
        LoginClient next(server->Port(), "ann", t);
        next.Run("whoami");
        EXPECT_EQ("", next.Said());
        ASSERT_EQ(1u, next.rpc->tagged.size());
        EXPECT_EQ("ann", next.rpc->tagged[0]["user"]);
        EXPECT_EQ(1u, next.rpc->cryptos.size());
    }
}

// A digested answer bound to another address is refused, whatever it
// proves; below level 29 no address is bound.
TEST_F(LoginTest, AnswersBoundToAnotherAddressAreRefused)
{
    for (int level : {60, 28}) {
        SCOPED_TRACE(level);
        Level(level);
        Secrets s;
        s.password = "ann-secret";
        s.daddr = "127.0.0.2:1";
        LoginClient login(server->Port(), "ann", s);
        login.Run("login", {"-p"});
        EXPECT_EQ(level >= 29, login.SaidCode(kLoginRequired)) << login.Said();
        // The same secrets now answer the challenge before a command instead of a prompt. They
        // hold no ticket, so the password has to prove the user and the address check applies here
        // too.
        LoginClient cmd(server->Port(), "ann", s);
        cmd.Run("whoami");
        EXPECT_EQ(level >= 29, cmd.SaidCode(kLoginRequired)) << cmd.Said();
    }
}

// The server's own address, with or without the port, is the one a
// client may bind to.
TEST_F(LoginTest, TheServersAddressWithOrWithoutPortIsAccepted)
{
    for (const std::string &daddr : {Address(), std::string("127.0.0.1")}) {
        Secrets s;
        s.password = "ann-secret";
        s.daddr = daddr;
        LoginClient cmd(server->Port(), "ann", s);
        cmd.Run("login", {"-p"});
        EXPECT_EQ("Password of user ann accepted.\n", cmd.Said()) << daddr;
    }
}

TEST_F(LoginTest, DashPChecksWithoutATicket)
{
    Secrets s;
    s.password = "ann-secret";
    LoginClient cl(server->Port(), "ann", s);
    cl.Run("login", {"-p"});
    EXPECT_EQ("Password of user ann accepted.\n", cl.Said());
    EXPECT_TRUE(cl.secrets.setPasswords.empty());
    // ann has not logged in before in this test, so an empty result means that the check stored no
    // ticket.
    EXPECT_EQ("", Ticket("ann"));

    // Prompts are answered from the rpc's password; changing cl.secrets.password here would have
    // no effect.
    cl.rpc->password = "wrong";
    cl.Run("login", {"-p"});
    EXPECT_TRUE(cl.SaidCode(kLoginRequired)) << cl.Said();
}

TEST_F(LoginTest, ALoginWhileATicketIsValidGivesTheSameTicketForLonger)
{
    std::string first = LogIn("ann", "ann-secret");
    // The length is checked first because two failed logins would both give an empty string and
    // compare as equal.
    ASSERT_EQ(32u, first.size());
    EXPECT_EQ(first, LogIn("ann", "ann-secret"));
    EXPECT_NE(first, LogIn("bob", "bob-secret"));
    ASSERT_EQ(0, Admin(root, {"ticket", "expire", "ann"}));
    std::string fresh = LogIn("ann", "ann-secret");
    EXPECT_EQ(32u, fresh.size());
    EXPECT_NE(first, fresh);
}

// What a command that needs a login gets, by what the client holds.
TEST_F(LoginTest, CommandsNeedAValidTicketOrAtLowSecurityThePassword)
{
    std::string ticket = LogIn("ann", "ann-secret");
    std::string bobs = LogIn("bob", "bob-secret");
    // An empty ticket would quietly turn the ticket rows below into rows without one.
    ASSERT_FALSE(ticket.empty());
    // Neighbouring rows differ in one thing where possible: the same password passes at security 2
    // and is refused at 3, where the ticket still passes.
    struct Case {
        const char *what;
        const char *user;
        std::string password;
        std::string ticket;
        int security;
        bool ok;
    } cases[] = {
        {"nothing", "ann", "", "", 2, false},
        {"the password", "ann", "ann-secret", "", 2, true},
        {"the password's digest", "ann", Md5("ann-secret"), "", 2, true},
        {"a wrong password", "ann", "nope", "", 2, false},
        {"the password at security 3", "ann", "ann-secret", "", 3, false},
        {"the ticket", "ann", "", ticket, 3, true},
        {"the ticket beside a wrong password", "ann", "nope", ticket, 3, true},
        {"a wrong ticket beside the password", "ann", "ann-secret", bobs, 2, true},
        {"another user's ticket", "ann", "", bobs, 2, false},
        {"an unknown user", "nobody", "x", ticket, 2, false},
        {"no user name", "", "", ticket, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The switch outlasts the case, so every case sets it. The check after the loop runs at
        // the last row's value, 2.
        Switch("security", std::to_string(c.security));
        Secrets s;
        s.password = c.password;
        s.ticket = c.ticket;
        LoginClient cl(server->Port(), c.user, s);
        cl.Run("whoami");
        ASSERT_TRUE(cl.rpc->released);
        // A refused command also ends with exactly one release, not one for the error and another
        // for the command.
        EXPECT_EQ(1, cl.rpc->releases);
        EXPECT_EQ(!c.ok, cl.SaidCode(kLoginRequired)) << cl.Said();
        EXPECT_EQ(c.ok ? 1u : 0u, cl.rpc->tagged.size());
        // Nobody is challenged for a user the server does not have.
        EXPECT_EQ(std::string(c.user) == "ann" ? 1u : 0u, cl.rpc->cryptos.size());
    }

    // Expiring comes after the loop because the rows need a valid ticket. The client's string is
    // unchanged; only the server's record of it differs.
    ASSERT_EQ(0, Admin(root, {"ticket", "expire", "ann"}));
    Secrets s;
    s.ticket = ticket;
    LoginClient cl(server->Port(), "ann", s);
    cl.Run("whoami");
    EXPECT_TRUE(cl.SaidCode(kLoginRequired)) << "an expired ticket: " << cl.Said();
}

TEST_F(LoginTest, TheChallengeCarriesWhatTheClientLooksItsTicketUpBy)
{
    Secrets s;
    s.password = "ann-secret";
    LoginClient cl(server->Port(), "ann", s);
    cl.Run("whoami");
    ASSERT_EQ(1u, cl.rpc->cryptos.size());
    Vars v = cl.rpc->cryptos[0];
    EXPECT_EQ(32u, v["token"].size());
    EXPECT_EQ("ann", v["user"]);
    EXPECT_EQ(Address(), v["serverAddress"]);
    EXPECT_EQ(1u, v.count("confirm"));
    // Each command gets a fresh challenge.
    cl.Run("whoami");
    // Challenges add up over the commands of one connection, so the second is at index 1. An
    // answer made for the first token does not fit the second.
    ASSERT_EQ(2u, cl.rpc->cryptos.size());
    EXPECT_NE(v["token"], cl.rpc->cryptos[1]["token"]);
}

// Commands that need no login are never challenged, and a server without
// users lets everything through.
TEST_F(LoginTest, NoLoginRowsAndAServerWithoutUsers)
{
    // This user does not exist, yet "info" runs, since its row asks for no login.
    LoginClient cl(server->Port(), "nobody");
    cl.Run("info");
    EXPECT_TRUE(cl.rpc->cryptos.empty());
    EXPECT_EQ(1u, cl.rpc->tagged.size());

    // The users go while the connection stays open, and the next command on it already sees a
    // server without users. The same name was refused "whoami" while users existed.
    ASSERT_EQ(0, Admin(root, {"user", "delete", "ann"}));
    ASSERT_EQ(0, Admin(root, {"user", "delete", "bob"}));
    cl.Run("whoami");
    EXPECT_TRUE(cl.rpc->cryptos.empty());
    EXPECT_EQ("", cl.Said());
    // Still one although "info" also sent a record: tagged holds only the last command's output.
    EXPECT_EQ(1u, cl.rpc->tagged.size());
}

}  // namespace

namespace {

TEST_F(LoginTest, AdminRefusesUnknownUsersAndPromptForms)
{
    std::string err;
    EXPECT_EQ(1, Admin(root, {"ticket", "expire", "nobody"}, "", &err));
    EXPECT_NE(std::string::npos, err.find("no user nobody")) << err;
    // A missing argument gives status 2, while a well-formed command with a value that is refused
    // gives 1.
    EXPECT_EQ(2, Admin(root, {"ticket", "expire"}, "", &err));
    // 4 is the first value past the range, whose forms 0 to 3 are those the prompt test runs
    // through.
    EXPECT_EQ(1, Admin(root, {"fault", "set", "login-prompt", "4"}, "", &err));
    EXPECT_NE(std::string::npos, err.find("from 0 to 3")) << err;
}

}  // namespace
