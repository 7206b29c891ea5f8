/*
 * Drives RunAdmin against a server root on disk and checks its exit status, its two output streams
 * and what ends up in the store. The fixture puts the root in front of each command's arguments,
 * feeds a string as standard input, and can flatten the database into one string to compare two
 * moments. Successful commands are read back through standin::Store, while a table of refused ones
 * must leave the flattened database unchanged. The last test runs the built program through the
 * shell instead. Throughout, status 0 means done, 1 a refused command and 2 a command line that
 * does not parse.
 */
#include "standin/admin.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/standin/standin_fixture.h"

using standin::RunAdmin;

namespace {

class AdminTest : public StandinRootTest {
protected:
    // Takes args by value because the root is inserted as the first element. Both streams are
    // emptied before the call, so out and err afterwards hold the text of the latest command only.
    int Admin(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), root);
        std::istringstream in(input);
        out.str("");
        err.str("");
        return RunAdmin(args, in, out, err);
    }

    // Every row of every table, to show that a refused command wrote nothing.
    std::string Dump()
    {
        // Reads the file through SQLite directly rather than through Store. The read-only open
        // cannot create a missing database or alter the one being compared.
        sqlite3 *db = nullptr;
        std::string all;
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2((root + "/store.db").c_str(), &db,
                                             SQLITE_OPEN_READONLY, nullptr));
        // The list is fixed: a table added to the store has to be added here too, or a refused
        // command that writes to it goes unnoticed.
        const char *tables[] = {"users", "tickets", "groups", "perms", "depots",
                                "repos", "keys",    "servers", "locks", "switches"};
        for (const char *t : tables) {
            sqlite3_stmt *st = nullptr;
            std::string sql = std::string("SELECT * FROM ") + t;
            // A failed prepare leaves st null. The step below then does not return SQLITE_ROW and
            // finalizing null does nothing, so the failure is recorded and the loop moves on to
            // the next table.
            EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr));
            all += std::string("[") + t + "]";
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(st); i++) {
                    // SQLite returns a null pointer for an SQL NULL, which must not be appended to
                    // a std::string; numbers come back as text.
                    const unsigned char *v = sqlite3_column_text(st, i);
                    all += v ? reinterpret_cast<const char *>(v) : "NULL";
                    // The separator keeps neighbouring cells apart: "ab", "c" gives "ab|c|" while
                    // "a", "bc" gives "a|bc|".
                    all += '|';
                }
            // Has to come before sqlite3_close, which refuses to close a connection that still has
            // open statements.
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return all;
    }

    std::ostringstream out, err;
};

const char kKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBf0tAHwGAQDkq9mG0jY1b ann@laptop\n";

}  // namespace

// The order of the commands matters: a group member or key owner must already be a user, and a
// repo needs its depot, as the refusals in the next test show.
TEST_F(AdminTest, GoodCommandsChangeTheStore)
{
    ASSERT_EQ(0, Admin({"user", "add", "ann", "--email", "ann@x", "--full-name", "Ann A"},
                       "secret\n"))
        << err.str();
    EXPECT_EQ("User ann saved.\n", out.str());
    ASSERT_EQ(0, Admin({"user", "add", "bob"}, "pw\r\n")) << err.str();
    ASSERT_EQ(0, Admin({"group", "add", "dev", "ann", "bob"})) << err.str();
    ASSERT_EQ(0, Admin({"depot", "add", "repo"})) << err.str();
    ASSERT_EQ(0, Admin({"perm", "add", "write", "group", "dev", "*", "//repo/..."}));
    ASSERT_EQ(0, Admin({"perm", "add", "read", "user", "*", "127.0.0.1", "-//repo/secret/..."}));
    ASSERT_EQ(0, Admin({"key", "add", "ann", "laptop"}, kKey)) << err.str();
    ASSERT_EQ(0, Admin({"server", "set", "edge1", "Services=korvo", "UpdateCachedRepos0=//repo/a"}))
        << err.str();
    // The name is given with .git but saved without it, so the spec is read back below as
    // //repo/tool.
    ASSERT_EQ(0, Admin({"repo", "set", "//repo/tool.git", "Owner=ann", "DefaultBranch=main"}))
        << err.str();
    EXPECT_EQ("Repo //repo/tool saved.\n", out.str());
    ASSERT_EQ(0, Admin({"fault", "set", "delay-ms", "250"})) << err.str();

    ASSERT_EQ(0, Admin({"perm", "list"}));
    EXPECT_EQ("write group dev * //repo/...\nread user * 127.0.0.1 -//repo/secret/...\n",
              out.str());
    ASSERT_EQ(0, Admin({"fault", "list"}));
    EXPECT_EQ("delay-ms 250\n", out.str());

    standin::Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why));
    standin::UserRec u;
    ASSERT_TRUE(s.GetUser("ann", &u, &why));
    EXPECT_EQ("ann@x", u.email);
    EXPECT_EQ("Ann A", u.fullName);
    EXPECT_EQ(standin::Store::PasswordDigest("secret"), u.digest);
    ASSERT_TRUE(s.GetUser("bob", &u, &why));
    EXPECT_EQ(standin::Store::PasswordDigest("pw"), u.digest) << "line end taken off";
    EXPECT_EQ((std::vector<std::string>{"ann", "bob"}), s.GroupMembers("dev", &why));
    // sizeof kKey counts the newline and the terminating zero, so subtracting 2 leaves the key
    // line without its line end.
    EXPECT_EQ(std::string(kKey, sizeof kKey - 2), s.Keys("ann", &why)["laptop"]);
    std::map<std::string, std::string> spec;
    ASSERT_TRUE(s.GetServerSpec("edge1", &spec, &why));
    EXPECT_EQ("//repo/a", spec["UpdateCachedRepos0"]);
    // No ServerID field was passed to the command; it comes from the name of the spec.
    EXPECT_EQ("edge1", spec["ServerID"]);
    ASSERT_TRUE(s.GetRepoSpec("//repo/tool", &spec, &why)) << why;
    // The map still held edge1's fields before this read. Comparing the whole map therefore also
    // shows that GetRepoSpec drops earlier entries instead of merging into them.
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"Repo", "//repo/tool"}, {"Owner", "ann"}, {"DefaultBranch", "main"}}),
              spec);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/repos/repo").c_str(), &st));
    // The mask strips the file type bits; what remains must be access for the owner alone.
    EXPECT_EQ(0700u, st.st_mode & 0777);

    ASSERT_EQ(0, Admin({"fault", "clear", "delay-ms"}));
    ASSERT_EQ(0, Admin({"perm", "clear"}));
    ASSERT_EQ(0, Admin({"key", "delete", "ann", "laptop"}));
    ASSERT_EQ(0, Admin({"server", "delete", "edge1"}));
    ASSERT_EQ(0, Admin({"group", "delete", "dev"}));
    ASSERT_EQ(0, Admin({"user", "password", "bob"}, "new\n"));
    ASSERT_EQ(0, Admin({"user", "delete", "ann"}));
}

// Each bad command is refused with its reason and leaves the store as it was.
TEST_F(AdminTest, BadCommandsAreRefusedAndWriteNothing)
{
    // These two records give the "already exists" cases something to collide with. The group dev
    // and the server edge1 are deliberately absent, so deleting them fails.
    ASSERT_EQ(0, Admin({"user", "add", "ann"}, "secret\n"));
    ASSERT_EQ(0, Admin({"depot", "add", "repo"}));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *says;
    } cases[] = {
        {{"user", "add", "ann"}, "x\n", 1, "already exists"},
        {{"user", "add", "bob"}, "", 1, "no password on standard input"},
        {{"user", "add", "bob"}, "\n", 1, "no password"},
        {{"user", "add", "bob"}, "one\ntwo\n", 1, "must be one line"},
        {{"user", "add", "bob"}, std::string(2000, 'p'), 1, "too long"},
        {{"user", "add", "-rf"}, "x", 1, "invalid user name"},
        {{"user", "add", "a b"}, "x", 1, "invalid user name"},
        {{"user", "add", "a/../b"}, "x", 1, "invalid user name"},
        {{"user", "add", "a..b"}, "x", 1, "invalid user name"},
        {{"user", "add", "..."}, "x", 1, "invalid user name"},
        {{"user", "add", "bob", "--colour", "red"}, "x", 1, "unknown option --colour"},
        {{"user", "add", "bob", "--email"}, "x", 1, "needs a value"},
        {{"user", "add"}, "x", 2, "usage: user add"},
        {{"user", "password", "ghost"}, "x", 1, "no user ghost"},
        {{"user", "delete", "ghost"}, "", 1, "no user ghost"},
        {{"group", "add", "dev", "ann", "ghost"}, "", 1, "no user ghost"},
        {{"group", "add", "dev"}, "", 2, "usage"},
        {{"group", "delete", "dev"}, "", 1, "no group dev"},
        {{"depot", "add", "repo"}, "", 1, "already exists"},
        {{"depot", "add", "../up"}, "", 1, "invalid depot name"},
        {{"depot", "add", "a/b"}, "", 1, "invalid depot name"},
        {{"depot", "add", "re..po"}, "", 1, "invalid depot name"},
        {{"depot", "add", "new", "--type", "stream"}, "", 1, "invalid depot type"},
        {{"perm", "add", "rw", "user", "ann", "*", "//repo/..."}, "", 1, "invalid mode"},
        {{"perm", "add", "read", "robot", "ann", "*", "//repo/..."}, "", 1, "invalid kind"},
        {{"perm", "add", "read", "user", "a;b", "*", "//repo/..."}, "", 1, "invalid user name"},
        {{"perm", "add", "read", "user", "ann", "evil host", "//repo/..."}, "", 1, "invalid host"},
        {{"perm", "add", "read", "user", "ann", "*", "/repo/..."}, "", 1, "invalid path"},
        {{"perm", "add", "read", "user", "ann", "*", "//repo/a b"}, "", 1, "invalid path"},
        {{"perm", "add", "read", "user", "ann", "*"}, "", 2, "usage"},
        {{"key", "add", "ann", "laptop"}, "ssh-dss AAAAB3NzaC1kc3MAAACBAP\n", 1, "type must be"},
        {{"key", "add", "ann", "laptop"}, "ssh-rsa\n", 1, "no key data"},
        {{"key", "add", "ann", "laptop"}, "ssh-rsa not*base64*at*all!!\n", 1, "not base64"},
        {{"key", "add", "ghost", "laptop"}, kKey, 1, "no user ghost"},
        {{"key", "delete", "ann", "laptop"}, "", 1, "no key laptop"},
        {{"server", "set", "edge1", "novalue"}, "", 1, "invalid field"},
        {{"server", "set", "edge1", "1st=x"}, "", 1, "invalid field"},
        {{"server", "set", "edge1", "A=1", "A=2"}, "", 1, "given twice"},
        {{"server", "set", "edge1", "A=line\nbreak"}, "", 1, "invalid value"},
        {{"server", "delete", "edge1"}, "", 1, "no server spec"},
        {{"repo", "set", "//nodepot/r"}, "", 1, "no graph depot nodepot"},
        {{"repo", "set", "/repo/r"}, "", 1, "Invalid repository name"},
        {{"repo", "set", "//repo/r", "A=line\nbreak"}, "", 1, "invalid value"},
        {{"repo", "set"}, "", 2, "usage"},
        {{"fault", "set", "explode", "1"}, "", 1, "unknown fault switch"},
        {{"fault", "set", "delay-ms", "-1"}, "", 1, "invalid value"},
        {{"fault", "set", "delay-ms", "9999999"}, "", 1, "invalid value"},
        {{"fault", "set", "server-level", "0"}, "", 1, "invalid value"},
        {{"fault", "set", "drop-after", "x"}, "", 1, "invalid value"},
        {{"fault", "clear", "explode"}, "", 1, "unknown fault switch"},
        {{"frob", "add"}, "", 2, "unknown command"},
    };
    // Taken once for the whole table, so a case that did write would also fail the cases after it.
    // Because nothing is written, the cases can reuse names such as bob.
    const std::string before = Dump();
    for (const Case &c : cases) {
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(c.status, Admin(c.args, c.input)) << what << ": " << err.str();
        EXPECT_NE(std::string::npos, err.str().find(c.says)) << what << ": " << err.str();
        EXPECT_EQ("", out.str()) << what;
        EXPECT_EQ(before, Dump()) << what;
    }
    struct stat st;
    // The dump covers only the database, so the folder that the refused "depot add new" might have
    // left is looked for separately.
    EXPECT_NE(0, stat((root + "/repos/new").c_str(), &st)) << "no folder of a refused depot";
}

TEST_F(AdminTest, NeedsAServerRoot)
{
    // Calls RunAdmin directly, since the fixture's helper would put the valid root first. The
    // streams are not emptied between the two calls, so err holds both messages by the end.
    std::vector<std::string> args = {base + "/none", "user", "add", "ann"};
    std::istringstream in("pw\n");
    EXPECT_EQ(1, RunAdmin(args, in, out, err));
    EXPECT_NE(std::string::npos, err.str().find("not a server root")) << err.str();
    EXPECT_EQ(2, RunAdmin({root}, in, out, err));
    EXPECT_NE(std::string::npos, err.str().find("usage: v9d-standin admin")) << err.str();
}

// The program itself: init and admin, the password on standard input.
TEST_F(AdminTest, TheProgramRunsInitAndAdmin)
{
    const std::string prog = std::string(KORVO_BINARY_DIR) + "/v9d-standin";
    const std::string dir = base + "/prog";
    // Returns the exit code, or -1 when the shell did not exit normally, which matches none of the
    // expected values.
    auto run = [&](const std::string &cmd) {
        int status = system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(0, run(prog + " init '" + dir + "' > /dev/null"));
    // The same init again: a directory that already holds a root is refused.
    EXPECT_EQ(1, run(prog + " init '" + dir + "' 2> /dev/null"));
    // A pipeline's status is that of its last command, so this checks the program and not echo.
    EXPECT_EQ(0, run("echo secret | " + prog + " admin '" + dir + "' user add ann > /dev/null"));
    EXPECT_EQ(1, run(prog + " admin '" + dir + "' user add bob < /dev/null 2> /dev/null"));
    EXPECT_EQ(2, run(prog + " frobnicate 2> /dev/null"));
    standin::Store s;
    std::string why;
    ASSERT_TRUE(s.Open(dir, &why)) << why;
    // The attempt to add bob had empty input and was refused, so ann is the only user.
    EXPECT_EQ(std::vector<std::string>{"ann"}, s.Users(&why));
}
