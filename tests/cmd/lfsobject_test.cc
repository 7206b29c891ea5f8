// The LFS object commands against the stand-in, made by the factory as the
// front end makes them: uploads checked against their id before anything
// is kept, downloads from the cache or fetched into it once, the ids that
// are refused, and git-lfs-authenticate's answer by permission.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "standin/lfsstore.h"
#include "tests/cmd/cmdrun.h"
#include "tests/standin/lfs_object.h"
#include "tests/standin/test_repo.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"

using namespace v9test;
using standin_test::FilesBelow;
using standin_test::Sha256;

namespace {

using CmdPtr = std::unique_ptr<QB::Cmd, void (*)(QB::Cmd *)>;

std::string Bytes(size_t size) { return standin_test::Bytes(size, 5); }

// The tests compare listings with exact expected text, so the two dot entries that ListDir also
// reports have to be dropped first.
bool IsDots(const std::string &name) { return name == "." || name == ".."; }

// A test sends its requests through Run and then checks up to three places: the answer in out, the
// files below config.reposDir, and what the server stored or traced. Whether MakeCache was called
// first decides if the commands find a cached repository or work without one.
class LfsObjectCmd : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        config.reposDir = base + "/cache";
        mkdir(config.reposDir.c_str(), 0755);
        ServiceConfig(config);
        // Set after ServiceConfig, so that this value stands whatever that call fills in.
        config.serverId = "none";
        CreateRepo("//d/r");
        // The grants the permission test relies on: alice may write, carol may only read, and bob,
        // who appears there too, is given nothing here.
        Admin({"graph-perm", "add", "write-all", "user", "alice", "//d/..."});
        Admin({"graph-perm", "add", "read", "user", "carol", "//d/..."});
    }

    // The command as the front end makes it; body is its standard input.
    int Run(const std::string &command, const std::string &oid, const std::string &body,
            std::string *out, const std::string &length = "", int isCommandLine = 0,
            const std::string &user = "alice")
    {
        QB::Env env(isCommandLine);
        env.mCommand = command;
        env.mRepoName = "d/r.git";
        env.mUser = user;
        env.mPassword = user + "-pw";
        env.mLfsOid = oid;
        // An empty length means the true size of body, so a test passes length only to state a
        // false one, such as "65537" for 65536 bytes, or "x".
        env.mEnvVars["CONTENT_LENGTH"] = length.empty() ? std::to_string(body.size()) : length;
        // This command takes its operation as an argument, so body doubles as it: "upload" gives
        // the arguments d/r.git and upload.
        if (command == "git-lfs-authenticate")
            env.mArgs = {"d/r.git", body};
        // The file lies beside the cache folder, not in it, so it never shows up in Entries or in
        // the file counts of the cache.
        const std::string file = base + "/body";
        clienttest::WriteFile(file, body);
        // The command is destroyed before Run returns or lets an exception through, so the tests
        // count files after the command's own cleanup.
        CmdPtr cmd(QB::CreateCmd(config, env), QB::DeleteCmd);
        return cmdtest::RunWithInput(*cmd, file, out);
    }
    // The cached repository, as a Git request makes it.
    std::string Cache() const { return config.reposDir + "/d/r.git"; }
    void MakeCache() { standin_test::TestRepo repo(server.root, Cache()); }
    std::string Cached(const std::string &oid) const
    {
        // An id beginning "abcd" lies in lfs/objects/ab/cd/ under its full name. An id of fewer
        // than two characters would make the second substr throw.
        return Cache() + "/lfs/objects/" + oid.substr(0, 2) + "/" + oid.substr(2, 2) + "/" + oid;
    }
    // Everything below the cache root, folders with a "/" after them.
    std::string Entries() const
    {
        std::string all;
        // The cache root is cut from each path and a space ends each entry, so a folder
        // .korvo-lfs-tmp directly in the root reads "/.korvo-lfs-tmp/ ".
        for (const QB::DirEntry &e : QB::ListDir(config.reposDir, "", -1))
            if (!IsDots(e.name))
                all += e.dir.substr(config.reposDir.size()) + "/" + e.name + (e.isDir ? "/" : "") + " ";
        return all;
    }
    static std::string Served(const std::string &content)
    {
        // This is the whole answer, compared byte for byte: an added, missing or reordered header
        // fails each download test.
        return "Status: 200 OK\nWWW-Authenticate: Basic\nContent-Type: application/octet-stream\n"
               "Content-Length: " + std::to_string(content.size()) + "\n\n" + content;
    }
    // How often the server's trace names what.
    int Count(const std::string &what)
    {
        // The count adds up over a test and is not reset between requests, so expected values are
        // totals so far.
        return static_cast<int>(standin_test::Occurrences(Trace(), what));
    }

    QB::Config config;
};

TEST_F(LfsObjectCmd, AnUploadIsKeptAndPushedThenServedFromTheCache)
{
    MakeCache();
    // An empty object, one of exactly 64 KiB, and one a single byte longer.
    for (size_t size : {size_t(0), size_t(65536), size_t(65537)}) {
        SCOPED_TRACE(size);
        const std::string content = Bytes(size);
        const std::string oid = Sha256(content);
        std::string out;
        EXPECT_EQ(Run("lfs-upload", oid, content, &out), 0);
        EXPECT_EQ(out, "Status: 200 OK\nWWW-Authenticate: Basic\n\n");
        // Compared inside EXPECT_TRUE so that a failure does not print both contents.
        EXPECT_TRUE(clienttest::ReadFile(Cached(oid)) == content);
        EXPECT_TRUE(clienttest::ReadFile(standin::LfsMemberPath(server.root, "//d/r", oid)) == content);

        EXPECT_EQ(Run("lfs-download", oid, "", &out), 0);
        EXPECT_TRUE(out == Served(content)) << out.substr(0, 300);
        // The depot holds the object too, so the right bytes alone would not show that the cache
        // served them; the absence of a fetch does.
        EXPECT_EQ(Count("lfs-fetch"), 0);
    }
    // Nothing but the objects is left in the cache.
    EXPECT_EQ(FilesBelow(Cache() + "/lfs"), 3);
}

// A repository the cache does not hold gets no cached repository (nor a
// folder that would pass for one) from an LFS request: its objects go
// between the client and the depot and are not kept.
TEST_F(LfsObjectCmd, AnUncachedRepositoryKeepsNothing)
{
    const std::string content = Bytes(70000);
    const std::string oid = Sha256(content);
    std::string out;
    EXPECT_EQ(Run("lfs-upload", oid, content, &out), 0);
    EXPECT_EQ(out, "Status: 200 OK\nWWW-Authenticate: Basic\n\n");
    EXPECT_TRUE(clienttest::ReadFile(standin::LfsMemberPath(server.root, "//d/r", oid)) == content);
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(Run("lfs-download", oid, "", &out), 0);
        EXPECT_TRUE(out == Served(content)) << out.substr(0, 300);
        // With no cached copy to use, each download asks the depot again: one fetch after the
        // first, two after the second.
        EXPECT_EQ(Count("lfs-fetch"), i);
    }
    // The emptied temporary folder is all that may remain; a "/d/" or "/d/r.git/" would appear in
    // this string.
    EXPECT_EQ(Entries(), "/.korvo-lfs-tmp/ ");
}

TEST_F(LfsObjectCmd, AMissingObjectIsFetchedOnceAndAWrongOneNever)
{
    MakeCache();
    const std::string content = Bytes(70000);
    const std::string oid = Sha256(content);
    // Placed straight into the depot, without an upload, so that the first download finds no
    // cached copy.
    standin_test::HoldLfsObject(server.root, "//d/r", oid, content);
    std::string out;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Run("lfs-download", oid, "", &out), 0);
        EXPECT_TRUE(out == Served(content)) << out.substr(0, 300);
    }
    EXPECT_EQ(Count("lfs-fetch"), 1);
    EXPECT_EQ(FilesBelow(Cache() + "/lfs"), 1);

    // A depot copy that is not its object never reaches the cache.
    const std::string lie = Sha256("what the id promises");
    // The depot files other content under the id of the first text, so only hashing what was
    // fetched can reveal the mismatch.
    standin_test::HoldLfsObject(server.root, "//d/r", lie, "something else");
    try {
        Run("lfs-download", lie, "", &out);
        ADD_FAILURE() << "served " << out;
    } catch (const QB::QbV9Exception &e) {
        EXPECT_EQ(e.Code(), QB::V9OtherError);
        EXPECT_EQ(std::string(e.what()),
                  "Unable to access requested LFS object. The depot's copy does not match its id.");
    }
    EXPECT_EQ(FilesBelow(Cache() + "/lfs"), 1);
    // An object the depot lacks is not found, and leaves no folder behind.
    const std::string nowhere = Sha256("nowhere");
    try {
        Run("lfs-download", nowhere, "", &out);
        ADD_FAILURE() << out;
    } catch (const QB::QbV9Exception &e) {
        EXPECT_EQ(e.HttpStatus(), 404);
        EXPECT_EQ(std::string(e.what()), "Unable to fetch LFS object. Object " + nowhere +
                                             " is not in //d/r.");
    }
    // This needs an id whose first two characters differ from those of the object stored above,
    // whose folder does exist.
    EXPECT_FALSE(QB::IsDir((Cache() + "/lfs/objects/" + nowhere.substr(0, 2)).c_str()));
    EXPECT_EQ(FilesBelow(Cache() + "/lfs"), 1);
    EXPECT_EQ(FilesBelow(config.reposDir + "/.korvo-lfs-tmp"), 0);
}

TEST_F(LfsObjectCmd, AShortOrWrongBodyIsRefusedAndNothingIsKept)
{
  // The uncached pass has to come first, because MakeCache is not undone within the test.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    if (cached)
        MakeCache();
    const std::string content = Bytes(65537);
    const std::string oid = Sha256(content);
    std::string wrong = content;
    // One flipped bit leaves the length right, so only the hash can tell.
    wrong[100] ^= 1;
    const struct {
        const char *what;
        std::string body, length, says;
    } cases[] = {
        {"wrong bytes", wrong, "", "The uploaded data is not LFS object " + oid + ": its SHA-256 is "},
        {"cut short", content.substr(0, 65536), "65537",
         "The upload of LFS object " + oid + " ended after 65536 of its 65537 bytes; nothing was stored."},
        {"length short of the object", content, "65536", "The uploaded data is not LFS object "},
        {"no length", content, "x", "has an invalid Content-Length."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        try {
            Run("lfs-upload", oid, c.body, &out, c.length);
            ADD_FAILURE() << out;
        } catch (const QB::QbHttpException &e) {
            EXPECT_EQ(e.Code(), QB::HttpBadRequest);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(out, "");
        // Without a cached repository the whole cache root must hold no file; with one, the
        // repository has files of its own, so only its lfs folder is counted.
        EXPECT_EQ(FilesBelow(cached ? Cache() + "/lfs" : config.reposDir), 0);
        EXPECT_EQ(FilesBelow(server.root + "/lfs"), 0);
    }
    EXPECT_EQ(Count("lfs-push"), 0);
    EXPECT_FALSE(QB::IsDir((Cache() + "/lfs/objects").c_str()));
  }
}

// What a korvo ended by SIGKILL left an hour ago goes with the next upload;
// what another request is writing stays.
TEST_F(LfsObjectCmd, StaleTemporariesGoBeforeAnUpload)
{
    MakeCache();
    const std::string area = Cache() + "/lfs/korvo-tmp";
    ASSERT_TRUE(QB::MakeDirectory(area + "/fetch-old", 0700, true));
    ASSERT_TRUE(QB::MakeDirectory(area + "/fetch-young", 0700, true));
    for (const char *file : {"/object-old", "/fetch-old/x", "/object-young", "/fetch-young/x"})
        clienttest::WriteFile(area + file, "left");
    const struct timeval twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    // Times are set after all files are written, since creating a file in a folder renews the
    // folder's time. The folder fetch-young is aged but its file x is not, so it stays only if the
    // sweep looks at the contents as well.
    for (const char *old : {"/object-old", "/fetch-old/x", "/fetch-old", "/fetch-young"})
        ASSERT_EQ(utimes((area + old).c_str(), twoHoursAgo), 0);
    const std::string content = Bytes(10);
    std::string out;
    EXPECT_EQ(Run("lfs-upload", Sha256(content), content, &out), 0);
    std::string left;
    for (const QB::DirEntry &e : QB::ListDir(area, "", 0))
        if (!IsDots(e.name))
            left += e.name + " ";
    // Listing order is not relied on. The two names with their spaces make 25 characters, so that
    // length together with both names found leaves no room for a third entry, including a
    // temporary of this upload.
    EXPECT_EQ(left.size(), std::string("object-young fetch-young ").size()) << left;
    EXPECT_NE(left.find("object-young"), std::string::npos) << left;
    EXPECT_NE(left.find("fetch-young"), std::string::npos) << left;
}

TEST_F(LfsObjectCmd, OnlyObjectIdsAreTaken)
{
    const struct {
        std::string oid, says;
    } cases[] = {
        {std::string(63, 'a'), "LFS object identifier not 64-bites long."},
        {std::string(65, 'a'), "LFS object identifier not 64-bites long."},
        {"../../../../" + std::string(52, 'a'), "Invalid oid."},
        {std::string(64, 'A'), "Invalid oid."},
    };
    for (const char *command : {"lfs-download", "lfs-upload"})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.oid);
            std::string out;
            try {
                Run(command, c.oid, "x", &out);
                ADD_FAILURE();
            } catch (const QB::QbLfsException &e) {
                EXPECT_EQ(e.Code(), QB::LfsBadOID);
                EXPECT_EQ(std::string(e.what()), c.says);
            }
        }
    // The prefix covers both lfs-fetch and lfs-push: a bad id is refused before the server is
    // asked for either.
    EXPECT_EQ(Count("lfs-"), 0);
}

TEST_F(LfsObjectCmd, AuthenticateAnswersOnlyWhoMayUseTheRepository)
{
    const struct {
        const char *user, *operation;
        bool answered;
    } cases[] = {
        {"alice", "download", true}, {"alice", "upload", true},   {"carol", "download", true},
        {"carol", "upload", false},  {"bob", "download", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.operation);
        std::string out;
        // Stays -1 when Run throws, which tells a refusal by exception from a returned status.
        int status = -1;
        try {
            status = Run("git-lfs-authenticate", "", c.operation, &out, "", 1, c.user);
        } catch (const QB::QbV9Exception &e) {
            // The text of the refusal replaces the output, so it cannot equal "{}\n" and is
            // printed if the check fails.
            out = e.what();
        }
        EXPECT_EQ(status, c.answered ? 0 : -1);
        EXPECT_EQ(out == "{}\n", c.answered) << out;
    }
    // A web request gets nothing.
    std::string out;
    // alice may download, as the first case shows, so the status 1 and empty output come from
    // isCommandLine being 0 here.
    EXPECT_EQ(Run("git-lfs-authenticate", "", "download", &out), 1);
    EXPECT_EQ(out, "");
}

}  // namespace
