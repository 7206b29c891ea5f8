// One LFS object between a local file and the stand-in's store: push and
// fetch round trips, the server's check of a pushed file, each
// repository's own list, and the arguments the conversations send.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "standin/lfsstore.h"
#include "tests/standin/lfs_object.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbfiles.h"
#include "v9client/lfsfetch.h"
#include "v9client/lfspush.h"

using namespace v9test;
using standin_test::FilesBelow;
using standin_test::Sha256;

namespace {

class LfsTransferTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        CreateRepo("//d/r");
        CreateRepo("//d/other");
        settings.user = "alice";
        work = base + "/work";
        into = base + "/into";
        mkdir(work.c_str(), 0755);
        mkdir(into.c_str(), 0755);
    }
    // A local file of content, named by its id.
    std::string Local(const std::string &content, const std::string &oid = "")
    {
        const std::string path = work + "/" + (oid.empty() ? Sha256(content) : oid);
        clienttest::WriteFile(path, content);
        return path;
    }

    std::string work, into;
};

TEST_F(LfsTransferTest, PushedObjectsComeBackWhole)
{
    for (size_t size : {size_t(0), size_t(65536), size_t(65537), size_t(300000)}) {
        SCOPED_TRACE(size);
        const std::string content = standin_test::Bytes(size, 7);
        const std::string oid = Sha256(content);
        QB::LfsPush push(&settings);
        ASSERT_TRUE(push.Push(oid, Local(content))) << push.ErrorText();
        EXPECT_TRUE(clienttest::ReadFile(standin::LfsMemberPath(server.root, "//d/r", oid)) == content);

        QB::LfsFetch fetch(&settings);
        ASSERT_TRUE(fetch.Fetch(oid, into + "/" + oid));
        EXPECT_TRUE(clienttest::ReadFile(into + "/" + oid) == content);
        EXPECT_TRUE(Has(Trace(), "graph\tlfs-push\t-u\talice\t-n\t//d/r\t-i\t" + work + "/" + oid +
                                     "\t-r\t" + oid));
        EXPECT_TRUE(Has(Trace(), "graph\tlfs-fetch\t-u\talice\t-n\t//d/r\t-o\t" + into + "/" +
                                     oid + "\t-r\t" + oid));
    }
}

TEST_F(LfsTransferTest, AFileThatIsNotItsObjectIsRefusedAndNothingIsStored)
{
    const std::string oid = Sha256("the real content");
    QB::LfsPush push(&settings);
    auto pushed = Outcome([&] { push.Push(oid, Local("other content", oid)); });
    EXPECT_EQ(pushed.first, QB::V9OtherError);
    EXPECT_EQ(pushed.second.rfind("Unable to push LFS object: ", 0), 0u) << pushed.second;
    EXPECT_TRUE(Has(pushed.second, "arrived damaged: its SHA-256 is " + Sha256("other content")))
        << pushed.second;
    EXPECT_EQ(FilesBelow(server.root + "/lfs"), 0);
    EXPECT_EQ(FilesBelow(server.root + "/tmp"), 0);

    // An id that is none never reaches the server.
    for (const std::string &bad : {std::string(64, 'A'), std::string("../../x"), oid + "0"}) {
        QB::LfsPush p(&settings);
        EXPECT_EQ(Outcome([&] { p.Push(bad, Local("x", "x")); }).second,
                  "Unable to push LFS object: Invalid oid.");
        QB::LfsFetch f(&settings);
        EXPECT_EQ(Outcome([&] { f.Fetch(bad, into + "/x"); }).second,
                  "Unable to fetch LFS object. Invalid oid.");
    }
    EXPECT_FALSE(Has(Trace(), "../../x"));
}

TEST_F(LfsTransferTest, EachRepositoryHoldsWhatWasPushedToIt)
{
    const std::string content = "shared object\n";
    const std::string oid = Sha256(content);
    QB::LfsPush push(&settings);
    ASSERT_TRUE(push.Push(oid, Local(content)));

    settings.repo = "d/other";
    QB::LfsFetch fetch(&settings);
    auto fetched = Outcome([&] { fetch.Fetch(oid, into + "/" + oid); });
    // Not there is an answer of its own, told apart from the server's text.
    EXPECT_EQ(fetched.first, QB::V9NotFound);
    EXPECT_EQ(fetched.second, "Unable to fetch LFS object. Object " + oid + " is not in //d/other.");
    EXPECT_EQ(FilesBelow(into), 0);

    // A second repository lists the one stored copy.
    QB::LfsPush again(&settings);
    ASSERT_TRUE(again.Push(oid, Local(content)));
    struct stat st;
    ASSERT_EQ(stat(standin::LfsMemberPath(server.root, "//d/other", oid).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 3u);
    EXPECT_EQ(FilesBelow(server.root + "/lfs/.objects"), 1);
}

TEST_F(LfsTransferTest, UsersAndPathsAsTheServerGetsThem)
{
    const std::string content = "object\n";
    const std::string oid = Sha256(content);
    Local(content);
    // Without a request user the push is the service account's; the fetch
    // says so with an empty -u.
    settings.user = "";
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
    QB::LfsPush push(&settings);
    const bool pushed = push.Push(oid, "./" + oid);
    QB::LfsFetch fetch(&settings);
    const bool fetched = fetch.Fetch(oid, "copy");
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(fetched);
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-push\t-u\tkorvo\t-n\t//d/r\t-i\t" + work + "/" + oid +
                                 "\t-r\t" + oid));
    EXPECT_TRUE(Has(Trace(), "graph\tlfs-fetch\t-u\t\t-n\t//d/r\t-o\t" + work + "/copy\t-r\t" + oid));
    EXPECT_EQ(clienttest::ReadFile(work + "/copy"), content);

    // Only the file's own directory is open to the server: a file whose
    // directory is missing cannot be written at all.
    settings.user = "alice";
    QB::LfsFetch nowhere(&settings);
    EXPECT_EQ(Outcome([&] { nowhere.Fetch(oid, into + "/missing/" + oid); }).first,
              QB::V9OtherError);
    EXPECT_EQ(FilesBelow(into), 0);
}

}  // namespace
