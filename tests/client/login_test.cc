// Login, tickets and passwords against the stand-in: the client's answers
// to the login challenge and to the password prompt, the tickets it
// stores and uses, checked by the server on its own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "files/tickets.h"
#include "standin/admin.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

void Whoami(standin::Command &cmd, Error *)
{
    cmd.Tagged({{"whoami", cmd.User()}});
}

const standin::CommandRow kRows[] = {
    // Needs a logged-in user, as every ordinary command does.
    {"user-t-whoami", Whoami, "", 0, "t-whoami", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const standin::CommandFamily kFamily = {"c2-login-test", kRows};

const char kLoginRequired[] = "Tarsel password (V9PASSWD) invalid or unset.";

// Gives the same answer to every prompt, so a command that asks twice gets it twice. An empty
// whoami means that no record carrying that field arrived.
class LoginUser : public Recorder {
public:
    explicit LoginUser(const std::string &answer = "") : answer(answer) {}
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, int, Error *) override
    {
        // The suffix makes the echo flag part of the recorded text, so one string comparison
        // checks both. Its leading space follows the prompt's own trailing one, hence the two
        // spaces in "Enter password:  [noecho]".
        prompts.push_back(std::string(msg.Text()) + (noEcho ? " [noecho]" : ""));
        rsp.Set(answer.c_str());
    }
    void OutputStat(StrDict *vars) override
    {
        if (StrPtr *w = vars->GetVar("whoami"))
            whoami = w->Text();
    }
    // Every message and error, joined.
    std::string All() const
    {
        // Searching the joined text finds a message whether it came through messages or errors.
        std::string all;
        for (const std::string &m : messages)
            all += m + "|";
        for (const std::string &m : errors)
            all += m + "|";
        return all;
    }

    std::string answer;
    std::string whoami;
    std::vector<std::string> prompts;
};

class LoginTest : public CleanEnvTest {
protected:
    // Uses ASSERT, which only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test too. The tickets path is set here, so it is empty until Start has run.
    void Start(int level = standin::kDefaultServerLevel)
    {
        ASSERT_TRUE(server.Start(base, {&kFamily}, level));
        ASSERT_NO_FATAL_FAILURE(Admin({"user", "add", "ann"}, "s3cret\n"));
        tickets = home + "/tickets";
        setenv("V9TICKETS", tickets.c_str(), 1);
    }
    // Takes args by value because the server root is put in front of them; input stands in for
    // what would be typed.
    void Admin(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), server.root);
        std::istringstream in(input);
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin(args, in, out, err)) << err.str();
    }

    // One command on a fresh connection as user; returns the errors counted.
    int Run(const char *func, std::vector<std::string> args, LoginUser *ui,
            const char *user = "ann", const char *password = nullptr)
    {
        ClientApi api;
        api.SetPort(server.port.c_str());
        api.SetUser(user);
        if (password)
            api.SetPassword(password);
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        // The pointers refer to the strings in args, this function's own copy, which outlives both
        // api.Run calls.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        api.SetArgv(static_cast<int>(argv.size()), argv.data());
        api.Run(func, ui);
        // Only a plain login qualifies: with -p no ticket is stored, and after a failed login
        // there is nothing to go on with.
        if (!strcmp(func, "login") && args.empty() && !api.GetErrors()) {
            // The same connection goes on with the new ticket.
            LoginUser after;
            api.SetArgv(0, nullptr);
            api.Run("t-whoami", &after);
            sameConnection = after.whoami;
        }
        // Read after the follow-up t-whoami, so an error there makes the login's result nonzero as
        // well.
        int errors = api.GetErrors();
        api.Final(&e);
        return errors;
    }

    std::string Ticket(const char *user = "ann")
    {
        StrBuf path(tickets.c_str());
        // Reads the file anew on each call, so it sees what the last command wrote. A port of
        // "tcp:host:1234" is looked up as "host:1234"; a missing entry gives an empty string.
        Tickets t(&path);
        // The server files tickets under the address it listens on.
        std::string address = server.port.substr(strlen("tcp:"));
        const char *v = t.GetTicket(StrPtr(address.c_str()), StrPtr(user));
        return v ? v : "";
    }

    LocalStandin server;
    std::string tickets;
    std::string sameConnection;
};

TEST_F(LoginTest, RightAndWrongPassword)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoginUser wrong("not-it");
    EXPECT_EQ(1, Run("login", {}, &wrong));
    EXPECT_EQ((std::vector<std::string>{"Enter password:  [noecho]"}), wrong.prompts);
    EXPECT_NE(std::string::npos, wrong.All().find(kLoginRequired)) << wrong.All();
    EXPECT_EQ("", Ticket());

    // -p only checks.
    LoginUser check("s3cret");
    EXPECT_EQ(0, Run("login", {"-p"}, &check));
    EXPECT_NE(std::string::npos, check.All().find("Password of user ann accepted.")) << check.All();
    EXPECT_EQ("", Ticket());

    LoginUser right("s3cret");
    EXPECT_EQ(0, Run("login", {}, &right));
    EXPECT_NE(std::string::npos, right.All().find("User ann logged in.")) << right.All();
    std::string ticket = Ticket();
    EXPECT_EQ(32u, ticket.size());
    EXPECT_EQ("ann", sameConnection);

    // A second login while the ticket is valid gets the same ticket.
    LoginUser again("s3cret");
    EXPECT_EQ(0, Run("login", {}, &again));
    EXPECT_EQ(ticket, Ticket());
}

TEST_F(LoginTest, CommandsNeedAValidTicket)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoginUser none;
    EXPECT_EQ(1, Run("t-whoami", {}, &none));
    EXPECT_EQ("", none.whoami);
    EXPECT_NE(std::string::npos, none.All().find(kLoginRequired)) << none.All();

    LoginUser login("s3cret");
    ASSERT_EQ(0, Run("login", {}, &login));
    LoginUser with;
    EXPECT_EQ(0, Run("t-whoami", {}, &with)) << with.All();
    EXPECT_EQ("ann", with.whoami);

    // Another user has no ticket of ann's.
    ASSERT_NO_FATAL_FAILURE(Admin({"user", "add", "bob"}, "b0b\n"));
    LoginUser bob;
    EXPECT_EQ(1, Run("t-whoami", {}, &bob, "bob"));

    // No client logs out here: the refusal below comes from a ticket expired on the server's side.
    ASSERT_NO_FATAL_FAILURE(Admin({"ticket", "expire", "ann"}));
    LoginUser expired;
    EXPECT_EQ(1, Run("t-whoami", {}, &expired));
    EXPECT_NE(std::string::npos, expired.All().find(kLoginRequired)) << expired.All();
}

TEST_F(LoginTest, PasswordInsteadOfATicket)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoginUser right;
    // No login has run yet, so the password alone must carry this command.
    EXPECT_EQ(0, Run("t-whoami", {}, &right, "ann", "s3cret")) << right.All();
    EXPECT_EQ("ann", right.whoami);
    LoginUser wrong;
    EXPECT_EQ(1, Run("t-whoami", {}, &wrong, "ann", "nope"));
    EXPECT_NE(std::string::npos, wrong.All().find(kLoginRequired)) << wrong.All();

    // With a ticket, a stale password set as well does no harm: both go.
    LoginUser login("s3cret");
    ASSERT_EQ(0, Run("login", {}, &login));
    LoginUser both;
    EXPECT_EQ(0, Run("t-whoami", {}, &both, "ann", "nope")) << both.All();
    EXPECT_EQ("ann", both.whoami);
}

// Every way the server can ask for the password, at protocol levels on
// both sides of the ones that change the answer (20: the remembered
// digest and the scrambled ticket; 29: the bound address).
TEST_F(LoginTest, PromptVariants)
{
    // 60 lies above both limits, 28 between them and 19 below both.
    for (int level : {60, 28, 19}) {
        LocalStandin local;
        ASSERT_TRUE(local.Start(base + "/l" + std::to_string(level), {&kFamily}, level));
        // Admin, Run and Ticket work on the member server, so it takes over the local one's root
        // and port. They are swapped back before local is destroyed at the end of the pass.
        std::swap(server.root, local.root);
        std::swap(server.port, local.port);
        ASSERT_NO_FATAL_FAILURE(Admin({"user", "add", "ann"}, "s3cret\n"));
        for (int mode = 0; mode <= 3; mode++) {
            ASSERT_NO_FATAL_FAILURE(Admin({"fault", "set", "login-prompt", std::to_string(mode)}));
            // A file for each level and mode, such as tickets-28-2, keeps a ticket from an earlier
            // pass from satisfying this one.
            tickets = home + "/tickets-" + std::to_string(level) + "-" + std::to_string(mode);
            setenv("V9TICKETS", tickets.c_str(), 1);
            LoginUser wrong("s3cret!");
            EXPECT_EQ(1, Run("login", {}, &wrong)) << level << " " << mode;
            LoginUser right("s3cret");
            // Run sets this only after an error-free login, so without the reset the "ann" of the
            // previous mode could hide a failure.
            sameConnection.clear();
            EXPECT_EQ(0, Run("login", {}, &right)) << level << " " << mode << " " << right.All();
            EXPECT_EQ("ann", sameConnection) << level << " " << mode;
            EXPECT_EQ(32u, Ticket().size()) << level << " " << mode;
            LoginUser later;
            EXPECT_EQ(0, Run("t-whoami", {}, &later)) << level << " " << mode << " " << later.All();
        }
        std::swap(server.root, local.root);
        std::swap(server.port, local.port);
    }
}

TEST_F(LoginTest, TheToolsTicketServesLaterConnections)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string in = base + "/pw", out = base + "/out";
    // Built once and run twice, with only the contents of the input file changing. 2>&1 follows
    // the output redirection, so errors land in the same file.
    std::string tool = std::string(KORVO_BINARY_DIR) + "/korvo-client-tool login -p " +
                       server.port + " -u ann --tickets '" + tickets + "' <'" + in + "' >'" +
                       out + "' 2>&1";
    WriteFile(in, "wrong\n");
    EXPECT_NE(0, system(tool.c_str()));
    EXPECT_NE(std::string::npos, ReadFile(out).find(kLoginRequired)) << ReadFile(out);
    WriteFile(in, "s3cret\n");
    ASSERT_EQ(0, system(tool.c_str())) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("User ann logged in.")) << ReadFile(out);
    EXPECT_EQ(32u, Ticket().size());

    // The tool ran as a separate process, so its login can reach this connection only through the
    // ticket file.
    LoginUser later;
    EXPECT_EQ(0, Run("t-whoami", {}, &later)) << later.All();
    EXPECT_EQ("ann", later.whoami);
}

}  // namespace
