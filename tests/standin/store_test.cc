/*
 * Exercises Store on real roots: creating and opening them, the records kept in store.db, nested
 * transactions, writers in several processes, and recovery after a kill or an interrupted init.
 * The fixture has already run Init on root, so a test starts with Open and then checks both return
 * values and the text left in why. Tests that fork open a separate Store in each child, and those
 * that change the database from outside let their Store go out of scope first.
 */
#include "standin/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/standin/standin_fixture.h"

using standin::LfsLock;
using standin::Store;
using standin::UserRec;

namespace {

class StoreTest : public StandinRootTest {};

UserRec User(const std::string &name)
{
    UserRec u;
    u.name = name;
    u.email = name + "@example.invalid";
    u.fullName = name;
    return u;
}

}  // namespace

TEST_F(StoreTest, InitMakesAPrivateRoot)
{
    struct stat st;
    ASSERT_EQ(0, stat(root.c_str(), &st));
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((root + "/store.db").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((root + "/repos").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, stat((root + "/lfs").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why)) << why;
    EXPECT_TRUE(s.Check(&why)) << why;
}

TEST_F(StoreTest, InitRefusesWhatIsNotANewRoot)
{
    std::string why;
    // Already a root: nothing in it is touched.
    Store s;
    ASSERT_TRUE(s.Open(root, &why));
    ASSERT_TRUE(s.AddUser(User("ann"), "pw", &why)) << why;
    s.Close();
    EXPECT_FALSE(Store::Init(root, &why));
    EXPECT_NE(std::string::npos, why.find("not empty")) << why;
    ASSERT_TRUE(s.Open(root, &why));
    UserRec u;
    // Finding ann again shows that the refused Init kept the old database.
    EXPECT_TRUE(s.GetUser("ann", &u, &why)) << why;

    std::string file = base + "/plain";
    // The temporary stream is destroyed at the end of the statement, so the byte is on file before
    // Init looks at it.
    std::ofstream(file) << "x";
    EXPECT_FALSE(Store::Init(file, &why));
    EXPECT_NE(std::string::npos, why.find("not a directory")) << why;

    EXPECT_FALSE(Store::Init(base + "/no/such/parent", &why));
    struct stat st;
    // Init makes the last path component at most: with the parents missing, not even the first of
    // them is created.
    EXPECT_NE(0, stat((base + "/no").c_str(), &st));

    // An empty directory may become a root; its mode is tightened.
    std::string empty = base + "/empty";
    // Starts wider than 0700, so the mode seen afterwards can only come from Init.
    ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
    ASSERT_TRUE(Store::Init(empty, &why)) << why;
    ASSERT_EQ(0, stat(empty.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    Store other;
    // base exists but is only the folder around the root, with no store of its own.
    EXPECT_FALSE(other.Open(base, &why));
    EXPECT_NE(std::string::npos, why.find("not a server root")) << why;
}

TEST_F(StoreTest, UsersKeepThePasswordDigestOnly)
{
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why));
    ASSERT_TRUE(s.AddUser(User("bob"), "secret", &why)) << why;
    EXPECT_FALSE(s.AddUser(User("bob"), "other", &why));
    EXPECT_NE(std::string::npos, why.find("already exists"));
    UserRec u;
    ASSERT_TRUE(s.GetUser("bob", &u, &why));
    // The record holds 32 upper-case hex digits made from "secret"; the refused second AddUser
    // with "other" has not replaced them.
    EXPECT_EQ("5EBE2294ECD0E0F08EAB7690D2A6EE69", u.digest);
    EXPECT_FALSE(s.GetUser("nobody", &u, &why));
    EXPECT_EQ("no user nobody", why);

    // A new password ends the tickets of the old one.
    ASSERT_TRUE(s.SetTicket("bob", "127.0.0.1", "T1", 2000, &why));
    // The ticket was stored with 2000 as its end, and the third argument here is the current time.
    // The end itself is already too late: 1000 finds T1, 2000 finds nothing.
    EXPECT_EQ("T1", s.GetTicket("bob", "127.0.0.1", 1000, &why));
    EXPECT_EQ("", s.GetTicket("bob", "127.0.0.1", 2000, &why)) << "expired";
    ASSERT_TRUE(s.SetPassword("bob", "new", &why));
    // Asked for time 1000, when T1 was still valid above, so the empty answer comes from
    // SetPassword and not from expiry.
    EXPECT_EQ("", s.GetTicket("bob", "127.0.0.1", 1000, &why));
    EXPECT_FALSE(s.SetPassword("nobody", "x", &why));
}

TEST_F(StoreTest, DeletingAUserTakesItsMembershipsKeysAndTickets)
{
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why));
    ASSERT_TRUE(s.AddUser(User("ann"), "a", &why));
    ASSERT_TRUE(s.AddUser(User("bob"), "b", &why));
    ASSERT_TRUE(s.AddGroupMembers("dev", {"ann", "bob"}, &why)) << why;
    ASSERT_TRUE(s.SetKey("ann", "laptop", "ssh-ed25519 AAAA", &why));
    ASSERT_TRUE(s.SetTicket("ann", "*", "T", 99, &why));
    ASSERT_TRUE(s.DeleteUser("ann", &why)) << why;
    EXPECT_EQ(std::vector<std::string>{"bob"}, s.GroupMembers("dev", &why));
    EXPECT_TRUE(s.Keys("ann", &why).empty());
    // Time 0 lies before the ticket's end of 99, so only the deletion can explain the empty
    // answer.
    EXPECT_EQ("", s.GetTicket("ann", "*", 0, &why));
    EXPECT_FALSE(s.DeleteUser("ann", &why));
    EXPECT_FALSE(s.SetKey("ann", "laptop", "ssh-ed25519 AAAA", &why)) << "no such user";
}

TEST_F(StoreTest, AFailedChangeLeavesNothingBehind)
{
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why));
    ASSERT_TRUE(s.AddUser(User("ann"), "a", &why));
    // The second member is unknown: the first is not added either.
    EXPECT_FALSE(s.AddGroupMembers("dev", {"ann", "ghost"}, &why));
    EXPECT_EQ("no user ghost", why);
    EXPECT_TRUE(s.GroupMembers("dev", &why).empty());

    // An outer transaction that is not committed takes the inner ones along.
    {
        // The transaction lives as long as this block. Its destructor, run without a Commit,
        // undoes both calls below although each of them returned true.
        Store::Transaction tx(s);
        ASSERT_TRUE(tx.Ok()) << tx.Why();
        ASSERT_TRUE(s.AddUser(User("bob"), "b", &why));
        ASSERT_TRUE(s.AddDepot("repo", "graph", &why));
    }
    UserRec u;
    EXPECT_FALSE(s.GetUser("bob", &u, &why));
    EXPECT_TRUE(s.Depots(&why).empty());
    {
        // Adding bob again also shows that the rollback freed the name.
        Store::Transaction tx(s);
        ASSERT_TRUE(s.AddUser(User("bob"), "b", &why));
        ASSERT_TRUE(tx.Commit()) << tx.Why();
    }
    EXPECT_TRUE(s.GetUser("bob", &u, &why));
}

TEST_F(StoreTest, SpecsLocksAndSwitches)
{
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why));
    std::map<std::string, std::string> spec = {{"A", "1"}, {"B", "2"}}, got;
    ASSERT_TRUE(s.SetServerSpec("edge", spec, &why));
    // Leaves out B on purpose: a merge would keep B=2, a replacement drops it.
    ASSERT_TRUE(s.SetServerSpec("edge", {{"A", "3"}}, &why));
    ASSERT_TRUE(s.GetServerSpec("edge", &got, &why));
    EXPECT_EQ((std::map<std::string, std::string>{{"A", "3"}}), got) << "replaced whole";
    EXPECT_FALSE(s.GetServerSpec("none", &got, &why));
    ASSERT_TRUE(s.SetRepoSpec("//repo/a", spec, &why));
    ASSERT_TRUE(s.GetRepoSpec("//repo/a", &got, &why));
    EXPECT_EQ(spec, got);
    ASSERT_TRUE(s.DeleteRepoSpec("//repo/a", &why));
    EXPECT_FALSE(s.GetRepoSpec("//repo/a", &got, &why));

    LfsLock l;
    // Fills l, whose id is what DeleteLock needs further down.
    ASSERT_TRUE(s.AddLock("//repo/a", "big.bin", "ann", 10, &l, &why)) << why;
    LfsLock again;
    // A path can be locked once per repository, whoever asks; the refusal names the present
    // holder.
    EXPECT_FALSE(s.AddLock("//repo/a", "big.bin", "bob", 11, &again, &why));
    EXPECT_EQ("big.bin is already locked by ann", why);
    ASSERT_TRUE(s.AddLock("//repo/b", "big.bin", "bob", 11, &again, &why)) << "other repository";
    // Neither bob's refused attempt nor his lock in //repo/b counts here.
    EXPECT_EQ(1u, s.Locks("//repo/a", &why).size());
    ASSERT_TRUE(s.DeleteLock(l.id, &why));
    EXPECT_FALSE(s.DeleteLock(l.id, &why));
    EXPECT_TRUE(s.Locks("//repo/a", &why).empty());

    ASSERT_TRUE(s.SetSwitch("delay-ms", "5", &why));
    EXPECT_EQ("5", s.GetSwitch("delay-ms", &why));
    // Setting an empty value removes the switch, so the list below is empty instead of holding a
    // blank entry.
    ASSERT_TRUE(s.SetSwitch("delay-ms", "", &why));
    EXPECT_TRUE(s.Switches(&why).empty());
}

TEST_F(StoreTest, ConcurrentWritersInOtherProcessesLoseNothing)
{
    const int kEach = 40;
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // Opened after the fork, because an SQLite connection must not be carried into a child
            // process.
            Store s;
            std::string why;
            bool ok = s.Open(root, &why);
            // Stops at the first failure, so why still holds that error when it is printed. The
            // names run from u0_0 to u1_39 and never clash, which leaves locking as the thing
            // under test.
            for (int i = 0; ok && i < kEach; i++)
                ok = s.AddUser(User("u" + std::to_string(k) + "_" + std::to_string(i)), "p", &why);
            if (!ok)
                fprintf(stderr, "writer %d: %s\n", k, why.c_str());
            // The exit status is the child's only report; the parent turns it into a test result.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why));
    // 2 writers with 40 users each make 80; a lost update would show as a smaller number.
    EXPECT_EQ(size_t(2 * kEach), s.Users(&why).size());
}

// A writer killed inside a transaction: the store reopens consistent,
// without any of that transaction's changes, and takes new ones.
TEST_F(StoreTest, SurvivesKillNineMidChange)
{
    {
        // The block closes this Store before the fork, so the child inherits no open connection.
        Store s;
        std::string why;
        ASSERT_TRUE(s.Open(root, &why));
        ASSERT_TRUE(s.AddUser(User("before"), "p", &why));
    }
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        close(pipefd[0]);
        Store s;
        std::string why;
        if (!s.Open(root, &why))
            _exit(1);
        // Never committed: the child keeps it open until it is killed.
        Store::Transaction tx(s);
        // More than the page cache holds, so uncommitted pages reach the log.
        for (int i = 0; i < 4000; i++) {
            UserRec u = User("mid" + std::to_string(i));
            // 4000 names of 1000 bytes are about 4 MB, well over the 1 MB (1 << 20) the parent
            // expects in the log.
            u.fullName.assign(1000, 'n');
            if (!s.AddUser(u, "p", &why))
                _exit(1);
        }
        // Tells the parent that all the rows are in. Killing earlier could hit a log that is still
        // small.
        if (write(pipefd[1], "x", 1) != 1)
            _exit(1);
        // pause returns after a handled signal, hence the loop; leaving it would run the
        // destructors and roll back in an orderly way.
        for (;;)
            pause();
    }
    // With the parent's own write end closed, read returns 0 if the child exits early, instead of
    // waiting for good.
    close(pipefd[1]);
    char c;
    ASSERT_EQ(1, read(pipefd[0], &c, 1));
    close(pipefd[0]);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/store.db-wal").c_str(), &st));
    EXPECT_GT(st.st_size, 1 << 20) << "the change had reached the disk";
    // SIGKILL can't be caught, so the child gets no chance to roll back or close the database.
    kill(kid, SIGKILL);
    int status = 0;
    ASSERT_EQ(kid, waitpid(kid, &status, 0));
    // A child that had left through _exit(1) would fail here, as it was not ended by a signal.
    ASSERT_TRUE(WIFSIGNALED(status));

    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why)) << why;
    EXPECT_TRUE(s.Check(&why)) << why;
    // The user committed before the fork is there, and none of the 4000 is.
    EXPECT_EQ(std::vector<std::string>{"before"}, s.Users(&why));
    EXPECT_TRUE(s.AddUser(User("after"), "p", &why)) << why;
}

// A caller that goes on after a nested change failed must not commit the
// half that worked.
TEST_F(StoreTest, ANestedFailureRollsTheOuterChangeBack)
{
    Store s;
    std::string why;
    ASSERT_TRUE(s.Open(root, &why)) << why;
    ASSERT_TRUE(s.AddUser(User("ann"), "a", &why)) << why;
    {
        Store::Transaction tx(s);
        ASSERT_TRUE(tx.Ok()) << tx.Why();
        // This one works by itself; it is the half that must not survive.
        ASSERT_TRUE(s.AddUser(User("carol"), "c", &why)) << why;
        EXPECT_FALSE(s.AddUser(User("ann"), "again", &why));  // ignored by this caller
        // The rest of a doomed change does not pretend to succeed.
        EXPECT_FALSE(s.AddDepot("repo", "graph", &why));
        EXPECT_NE(std::string::npos, why.find("failed")) << why;
        // The failed AddUser has marked the whole transaction, so Commit refuses and carol goes
        // too.
        EXPECT_FALSE(tx.Commit());
        EXPECT_NE(std::string::npos, tx.Why().find("nothing was changed")) << tx.Why();
    }
    UserRec u;
    EXPECT_FALSE(s.GetUser("carol", &u, &why));
    EXPECT_TRUE(s.Depots(&why).empty());
    // The next transaction starts clean.
    {
        // Uses the same Store, so a mark left over from the failed transaction would make this
        // AddUser or Commit fail.
        Store::Transaction tx(s);
        ASSERT_TRUE(s.AddUser(User("carol"), "c", &why)) << why;
        EXPECT_TRUE(tx.Commit()) << tx.Why();
    }
    EXPECT_TRUE(s.GetUser("carol", &u, &why));
}

// What an init killed before its rename leaves behind is cleaned up by the
// next init; anything else in the directory still stops it.
TEST_F(StoreTest, AnInterruptedInitIsCleanedUpByTheNextOne)
{
    std::string dir = base + "/killed";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // The content need not be a valid database: the next init discards the file and doesn't resume
    // from it.
    std::ofstream(dir + "/store.db.new") << "half a database";
    std::ofstream(dir + "/store.db.new-journal") << "j";
    ASSERT_EQ(0, mkdir((dir + "/repos").c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/lfs").c_str(), 0700));
    std::string why;
    Store s;
    EXPECT_FALSE(s.Open(dir, &why));
    EXPECT_NE(std::string::npos, why.find("run init first")) << why;

    // Not only leftovers: refused, and nothing is removed.
    std::ofstream(dir + "/notes") << "mine";
    EXPECT_FALSE(Store::Init(dir, &why));
    EXPECT_NE(std::string::npos, why.find("not empty")) << why;
    struct stat st;
    // One foreign file is enough to keep even the recognised leftovers in place.
    EXPECT_EQ(0, stat((dir + "/store.db.new").c_str(), &st));
    unlink((dir + "/notes").c_str());
    // With notes gone, a file inside repos stops init as well: repos passes as a leftover only
    // while it is empty.
    std::ofstream(dir + "/repos/kept") << "x";
    EXPECT_FALSE(Store::Init(dir, &why));
    unlink((dir + "/repos/kept").c_str());

    ASSERT_TRUE(Store::Init(dir, &why)) << why;
    ASSERT_TRUE(s.Open(dir, &why)) << why;
    EXPECT_TRUE(s.Check(&why)) << why;
    EXPECT_TRUE(s.AddUser(User("ann"), "a", &why)) << why;
    EXPECT_NE(0, stat((dir + "/store.db.new").c_str(), &st));
}

namespace {

// Reads the user_version of a database file through plain SQLite, bypassing Store, and writes it
// first when set is 0 or more. Returns the value read back, or -1 when the file can't be opened or
// read.
int UserVersion(const std::string &db, int set = -1)
{
    sqlite3 *h = nullptr;
    int v = -1;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        if (set >= 0)
            sqlite3_exec(h, ("PRAGMA user_version=" + std::to_string(set)).c_str(), nullptr,
                         nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int(st, 0);
        // Has to come before sqlite3_close, which refuses while a statement is open; on a null
        // statement it does nothing.
        sqlite3_finalize(st);
    }
    // Runs after a failed open too, since SQLite may hand out a handle even then.
    sqlite3_close(h);
    return v;
}

}  // namespace

TEST_F(StoreTest, TheLayoutVersionIsKeptAndOlderRootsAreUpgraded)
{
    std::string db = root + "/store.db";
    EXPECT_EQ(Store::SchemaVersion(), UserVersion(db));
    std::string why;
    {
        // Closed at the end of the block, before UserVersion changes the file behind Store's back.
        Store s;
        ASSERT_TRUE(s.Open(root, &why)) << why;
        ASSERT_TRUE(s.AddUser(User("ann"), "a", &why)) << why;
    }
    // A root from before versions were kept.
    EXPECT_EQ(0, UserVersion(db, 0));
    {
        Store s;
        ASSERT_TRUE(s.Open(root, &why)) << why;
        UserRec u;
        EXPECT_TRUE(s.GetUser("ann", &u, &why)) << why;
    }
    // Open has raised the 0 to the current version, and ann was still readable after it.
    EXPECT_EQ(Store::SchemaVersion(), UserVersion(db));
    // A root from a newer build is refused, not misread.
    UserVersion(db, Store::SchemaVersion() + 1);
    Store s;
    EXPECT_FALSE(s.Open(root, &why));
    EXPECT_NE(std::string::npos, why.find("newer")) << why;
}
