// show-ref and pack-objects on a seeded repository (branches, tags, a
// merge), as the remote helper's list and fetch use them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "standin/store.h"
#include "tests/standin/git_fixture.h"

namespace {

using namespace standin_test;

class FetchTest : public GraphServerTest {
protected:
    void SetUp() override
    {
        GraphServerTest::SetUp();
        StartServer();
        TestRepo r(root, repoDir);
        c1 = r.Commit("one", {{"a", "1\n"}});
        c2 = r.Commit("two", {{"a", "2\n"}}, {c1});
        side = r.Commit("side", {{"a", "2\n"}, {"b", "side\n"}}, {c1});
        merge = r.Commit("merge", {{"a", "2\n"}, {"b", "side\n"}}, {c2, side});
        tag = r.Tag("v1", c2);
        r.SetRef("refs/heads/main", merge);
        r.SetRef("refs/heads/side", side);
        r.SetRef("refs/tags/v1", tag);
        r.SetRef("refs/tags/light", c1);
        r.SetRef("refs/notes/other", c1);
        out = cli + "/out";
        mkdir(out.c_str(), 0700);
    }
    void Spec(const std::string &branch)
    {
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(root, &why)) << why;
        ASSERT_TRUE(store.SetRepoSpec("//d/r", {{"Repo", "//d/r"}, {"DefaultBranch", branch}}, &why))
            << why;
    }
    // pack-objects into out; the pack's name, or empty with the message.
    std::string Fetch(FileClient &c, const std::vector<std::string> &revs, std::string *said)
    {
        std::vector<std::string> args = {"pack-objects", "-n", "//d/r", "-o", out};
        args.insert(args.end(), revs.begin(), revs.end());
        c.Run("graph", args);
        *said = FirstMessage(c);
        if (c.rpc->tagged.size() != 1)
            return std::string();
        return c.rpc->tagged[0]["packName"];
    }
    // A fresh repository holding only what the pack brings.
    std::unique_ptr<TestRepo> Indexed(const std::string &pack, const std::string &name)
    {
        std::unique_ptr<TestRepo> r(new TestRepo(root, cli + "/" + name + ".git"));
        std::string dest = r->dir + "/objects/pack/" + pack;
        EXPECT_EQ(0, rename((out + "/" + pack).c_str(), dest.c_str()));
        // Named after its checksum, as Git names its own packs.
        EXPECT_EQ(pack.substr(5, 40), TestRepo::Line(r->Run({"index-pack", dest})));
        return r;
    }

    std::string c1, c2, side, merge, tag, out;
};

}  // namespace

TEST_F(FetchTest, ShowRefListsEveryRefAndHeadFollowsTheDefaultBranch)
{
    FileClient c(server->Port());
    using Row = std::map<std::string, std::string>;
    const std::vector<Row> refs = {
        {{"type", "branch"}, {"name", "refs/heads/main"}, {"sha", merge}},
        {{"type", "branch"}, {"name", "refs/heads/side"}, {"sha", side}},
        {{"type", "ref"}, {"name", "refs/notes/other"}, {"sha", c1}},
        {{"type", "tag"}, {"name", "refs/tags/light"}, {"sha", c1}},
        {{"type", "tag"}, {"name", "refs/tags/v1"}, {"sha", tag}},
        // What the annotated tag names, as Git's servers list it.
        {{"type", "tag"}, {"name", "refs/tags/v1^{}"}, {"sha", c2}},
    };
    struct Case {
        const char *branch;  // the repository spec's DefaultBranch; null: no spec
        const char *repo;
        Row head;            // empty: no HEAD row
    } cases[] = {
        {nullptr, "//d/r", {}},
        {"main", "//d/r", {{"type", "HEAD"}, {"name", "refs/heads/main"}, {"sha", merge}}},
        {"refs/heads/side", "//d/r.git", {{"type", "HEAD"}, {"name", "refs/heads/side"}, {"sha", side}}},
        {"nosuch", "//d/r", {}},
        {"refs/heads/a..b", "//d/r", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.branch ? k.branch : "no spec");
        if (k.branch)
            Spec(k.branch);
        c.Run("graph", {"show-ref", "-n", k.repo});
        ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        std::vector<Row> want = refs;
        if (!k.head.empty())
            want.insert(want.begin(), k.head);
        EXPECT_EQ(want, std::vector<Row>(c.rpc->tagged.begin(), c.rpc->tagged.end()));
    }
    struct Refused {
        std::vector<std::string> args;
        const char *user;
        const char *says;
    } refused[] = {
        {{"show-ref", "-n", "//d/none"}, "ann", "Repository //d/none does not exist."},
        {{"show-ref", "-n", "//d/r"}, "zed", "Tarsel password (V9PASSWD) invalid or unset."},
        {{"show-ref"}, "ann", "Usage: graph show-ref -n repo"},
        {{"show-ref", "-n", "//d/r", "extra"}, "ann", "Usage: graph show-ref -n repo"},
        {{"no-such-thing"}, "ann", "Unknown graph command 'no-such-thing'."},
        {{}, "ann", "Unknown graph command ''."},
    };
    for (const Refused &k : refused) {
        SCOPED_TRACE(k.says);
        c.rpc->SetVar("user", k.user);
        c.Run("graph", k.args);
        EXPECT_TRUE(c.rpc->tagged.empty());
        EXPECT_NE(std::string::npos, FirstMessage(c).find(k.says)) << FirstMessage(c);
        EXPECT_EQ(1, c.rpc->releases);
    }
    // A server without users asks nobody to log in; an unknown user still
    // may not read.
    Admin({"user", "delete", "ann"});
    c.rpc->SetVar("user", "zed");
    c.Run("graph", {"show-ref", "-n", "//d/r"});
    EXPECT_TRUE(c.rpc->tagged.empty());
    EXPECT_NE(std::string::npos, FirstMessage(c).find("User zed has no read permission on //d/r."))
        << FirstMessage(c);
    c.Release2();
}

// A tag of a tag peels to the commit at its end, its refs loose or packed
// alike; a repository without refs lists none, and no error.
TEST_F(FetchTest, ShowRefPeelsTagsOfTagsToTheirEnd)
{
    TestRepo r(root, repoDir, false);
    const std::string outer = TestRepo::Line(
        r.Run({"mktag"}, "object " + tag + "\ntype tag\ntag v1-signed\ntagger Ann "
                         "<ann@example.com> 1700000000 +0000\n\nouter\n"));
    r.SetRef("refs/tags/v1-signed", outer);
    FileClient c(server->Port());
    using Row = std::map<std::string, std::string>;
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "loose");
        if (packed)
            r.Run({"pack-refs", "--all"});
        c.Run("graph", {"show-ref", "-n", "//d/r"});
        ASSERT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
        std::vector<Row> rows(c.rpc->tagged.begin(), c.rpc->tagged.end());
        ASSERT_EQ(8u, rows.size());
        EXPECT_EQ((Row{{"type", "tag"}, {"name", "refs/tags/v1-signed"}, {"sha", outer}}), rows[6]);
        EXPECT_EQ((Row{{"type", "tag"}, {"name", "refs/tags/v1-signed^{}"}, {"sha", c2}}), rows[7]);
    }

    Admin({"depot", "add", "e"});
    TestRepo empty(root, root + "/repos/e/none.git");
    c.Run("graph", {"show-ref", "-n", "//e/none"});
    EXPECT_TRUE(c.rpc->messages.empty()) << FirstMessage(c);
    EXPECT_TRUE(c.rpc->tagged.empty());
    c.Release2();
}

// A clone's fetch: every object of the wanted branch and tag, in a pack
// named after its checksum, delivered into the client's directory.
TEST_F(FetchTest, PackObjectsForAClone)
{
    FileClient c(server->Port());
    std::string said;
    std::string pack = Fetch(c, {merge, tag, side}, &said);
    ASSERT_FALSE(pack.empty()) << said;
    EXPECT_EQ(50u, pack.size());
    EXPECT_EQ("pack-", pack.substr(0, 5));
    EXPECT_EQ(".pack", pack.substr(45));
    struct stat st;
    ASSERT_EQ(0, stat((out + "/" + pack).c_str(), &st));
    std::unique_ptr<TestRepo> r = Indexed(pack, "clone");
    for (const std::string &id : {c1, c2, side, merge, tag})
        EXPECT_TRUE(r->Has(id)) << id;
    // Complete: every object of the history is there.
    r->Run({"rev-list", "--objects", merge, tag});
    c.Release2();
}

// An incremental fetch: have..want leaves out what the client has, and the
// pack still stands on its own (not thin).
TEST_F(FetchTest, PackObjectsForAnIncrementalFetch)
{
    FileClient c(server->Port());
    std::string said;
    std::string pack = Fetch(c, {c2 + ".." + merge}, &said);
    ASSERT_FALSE(pack.empty()) << said;
    std::unique_ptr<TestRepo> r = Indexed(pack, "incremental");
    EXPECT_TRUE(r->Has(merge));
    EXPECT_TRUE(r->Has(side));
    EXPECT_FALSE(r->Has(c2)) << "the client has it";
    EXPECT_FALSE(r->Has(c1));
    // A have the server never saw only leaves less out.
    const std::string unknown(40, 'e');
    pack = Fetch(c, {unknown + ".." + c2}, &said);
    ASSERT_FALSE(pack.empty()) << said;
    r = Indexed(pack, "unknown-have");
    EXPECT_TRUE(r->Has(c1));
    EXPECT_TRUE(r->Has(c2));
    // Nothing new: an empty pack, still a pack.
    pack = Fetch(c, {merge + ".." + merge}, &said);
    ASSERT_FALSE(pack.empty()) << said;
    r = Indexed(pack, "nothing");
    EXPECT_FALSE(r->Has(merge));
    c.Release2();
}

TEST_F(FetchTest, PackObjectsRefusals)
{
    FileClient c(server->Port());
    const std::string unknown(40, 'e');
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"pack-objects", "-n", "//d/r", "-o", out, unknown}, "is not in //d/r."},
        {{"pack-objects", "-n", "//d/r", "-o", out, merge + ".." + unknown}, "is not in //d/r."},
        {{"pack-objects", "-n", "//d/r", "-o", out, "main"}, "Invalid revision 'main'"},
        {{"pack-objects", "-n", "//d/r", "-o", out, c1 + "..."}, "Invalid revision"},
        {{"pack-objects", "-n", "//d/r", "-o", out, "--all"}, "Usage: graph pack-objects"},
        {{"pack-objects", "-n", "//d/r", "-o", out}, "Usage: graph pack-objects"},
        {{"pack-objects", "-n", "//d/none", "-o", out, merge}, "Repository //d/none does not exist."},
        {{"pack-objects", "-n", "//d/r", "-o", "", merge}, "Invalid output directory"},
        {{"pack-objects", "-n", "//d/r", "-o", cli + "/no/such/dir", merge}, "The client could not write"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.says);
        c.Run("graph", k.args);
        EXPECT_TRUE(c.rpc->tagged.empty());
        EXPECT_NE(std::string::npos, FirstMessage(c).find(k.says)) << FirstMessage(c);
        EXPECT_EQ(1, c.rpc->releases);
    }
    c.Release2();
}
