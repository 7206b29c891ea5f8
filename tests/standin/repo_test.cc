// The repo command against the server: the template, create, read,
// change, delete, who may, and the mirror fields by server level.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/standin/login_client.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace standin_test;

// A spec as the service writes it back: one "name: value" line per
// field in byte order of the names, without "func" and "specFormatted".
std::string SpecText(const Vars &fields)
{
    std::string text;
    for (const auto &kv : fields)
        if (kv.first != "func" && kv.first != "specFormatted")
            text += kv.first + ": " + kv.second + "\n";
    return text;
}

class RepoTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        for (const char *u : {"ann", "bob", "svc"})
            ASSERT_EQ(0, Admin(root, {"user", "add", u}, std::string(u) + "-pw\n"));
        ASSERT_EQ(0, Admin(root, {"depot", "add", "d"}));
        ASSERT_EQ(0, Admin(root, {"depot", "add", "loc", "--type", "local"}));
        ASSERT_EQ(0, Admin(root, {"graph-perm", "add", "create-repo", "user", "ann", "//d"}));
        ASSERT_EQ(0, Admin(root, {"graph-perm", "add", "admin", "user", "svc", "//..."}));
        StartServer();
    }
    LoginClient &As(const std::string &user)
    {
        Secrets s;
        s.password = user + "-pw";
        clients.emplace_back(new LoginClient(server->Port(), user, s));
        return *clients.back();
    }
    // repo -o: the record, empty when none came.
    Vars Out(LoginClient &c, const std::string &repo)
    {
        c.Run("repo", {"-o", repo});
        return c.rpc->tagged.size() == 1 ? c.rpc->tagged[0] : Vars();
    }
    // repo -i (and -f) with text; what the server said.
    std::string In(LoginClient &c, const std::string &text, bool force = false)
    {
        c.rpc->inputData = text;
        c.Run("repo", force ? std::vector<std::string>{"-i", "-f"} : std::vector<std::string>{"-i"});
        return c.Said();
    }
    void Level(int level) { Switch("server-level", std::to_string(level)); }

    std::vector<std::unique_ptr<LoginClient>> clients;
};

TEST_F(RepoTest, CreateReadChangeDeleteRoundTrip)
{
    LoginClient &svc = As("svc");
    // The template, in form order.
    svc.Run("repo", {"-o", "//d/new"});
    ASSERT_EQ(1u, svc.rpc->tagged.size());
    EXPECT_EQ((Vars{{"Repo", "//d/new"},
                    {"Owner", "svc"},
                    {"Description", "Created by svc.\n"},
                    {"Options", "nolfs"}}),
              svc.rpc->tagged[0]);

    // Created as the service writes a spec back, with fields added.
    Vars spec = svc.rpc->tagged[0];
    spec["MirroredFrom"] = "https://example.com/up.git";
    spec["KorvoMirrorStatus"] = "enabled";
    EXPECT_EQ("Repo //d/new saved.\n", In(svc, SpecText(spec), true));
    EXPECT_EQ((std::vector<std::string>{"client-Crypto", "client-InputData", "client-Message",
                                        "release"}),
              svc.rpc->calls);
    Vars read = Out(svc, "//d/new.git");
    ASSERT_EQ(1u, read.count("Created"));
    EXPECT_FALSE(read["Created"].empty());
    read.erase("Created");
    EXPECT_EQ(spec, read);

    // The default branch: set (without -f), set again, cleared.
    read = Out(svc, "//d/new");
    read["DefaultBranch"] = "refs/heads/main";
    EXPECT_EQ("Repo //d/new saved.\n", In(svc, SpecText(read)));
    EXPECT_EQ("refs/heads/main", Out(svc, "//d/new")["DefaultBranch"]);
    EXPECT_EQ("Repo //d/new not changed.\n", In(svc, SpecText(read)));
    read["DefaultBranch"] = "";
    EXPECT_EQ("Repo //d/new saved.\n", In(svc, SpecText(read)));
    EXPECT_EQ(0u, Out(svc, "//d/new").count("DefaultBranch"));

    // A description of several lines comes back as it went.
    read = Out(svc, "//d/new");
    read["Description"] = "Line one.\n\tLine two.\n";
    EXPECT_EQ("Repo //d/new saved.\n", In(svc, SpecText(read)));
    EXPECT_EQ("Line one.\n\tLine two.\n", Out(svc, "//d/new")["Description"]);

    svc.Run("repo", {"-d", "//d/new.git"});
    EXPECT_EQ("Repo //d/new deleted.\n", svc.Said());
    EXPECT_EQ(0u, Out(svc, "//d/new").count("Created"));
    svc.Run("repo", {"-d", "//d/new"});
    EXPECT_EQ("Repo //d/new doesn't exist.\n", svc.Said());
}

TEST_F(RepoTest, WhoMayDoWhat)
{
    LoginClient &ann = As("ann");
    LoginClient &bob = As("bob");
    LoginClient &svc = As("svc");
    const std::string form = "Repo: //d/a\nDescription: mine\n";
    EXPECT_EQ("You don't have permission for this operation.\n", In(bob, form));
    EXPECT_EQ("Repo //d/a saved.\n", In(ann, form));
    EXPECT_EQ("ann", Out(svc, "//d/a")["Owner"]);
    // The owner changes her own spec, though she is no admin.
    EXPECT_EQ("Repo //d/a saved.\n", In(ann, "Owner: ann\nRepo: //d/a\nDescription: new\n"));
    // The form's last line lost its line end in the parse: the stored text has it.
    EXPECT_EQ("new\n", Out(svc, "//d/a")["Description"]);
    // A new owner needs -f and admin.
    const std::string toBob = "Owner: bob\nRepo: //d/a\n";
    EXPECT_EQ("The owner of //d/a changes only with -f.\n", In(ann, toBob));
    EXPECT_EQ("The owner of //d/a changes only with -f.\n", In(ann, toBob, true));
    EXPECT_EQ("The owner of //d/a changes only with -f.\n", In(svc, toBob));
    EXPECT_EQ("Repo //d/a saved.\n", In(svc, toBob, true));
    EXPECT_EQ("bob", Out(svc, "//d/a")["Owner"]);
    // Created in another's name also needs -f.
    EXPECT_EQ("The owner of //d/b changes only with -f.\n", In(ann, "Owner: bob\nRepo: //d/b\n"));

    // Reading needs read or being the owner; deleting admin.
    bob.Run("repo", {"-o", "//d/a"});
    EXPECT_EQ("", bob.Said());
    EXPECT_EQ(1u, bob.rpc->tagged.size());
    EXPECT_EQ("Repo //d/c saved.\n", In(svc, "Repo: //d/c\n"));
    bob.Run("repo", {"-o", "//d/c"});
    EXPECT_EQ("You don't have permission for this operation.\n", bob.Said());
    ann.Run("repo", {"-o", "//d/c"});
    EXPECT_EQ("", ann.Said()) << "create-repo on //d includes read";
    ann.Run("repo", {"-d", "//d/a"});
    EXPECT_EQ("You don't have permission for this operation.\n", ann.Said());
    svc.Run("repo", {"-d", "//d/a"});
    EXPECT_EQ("Repo //d/a deleted.\n", svc.Said());
}

TEST_F(RepoTest, NamesAndDepotsThatAreNotThere)
{
    LoginClient &svc = As("svc");
    const std::string usage = "Usage: repo -o //depot/name | repo -i [-f] | repo -d //depot/name\n";
    struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-o", "//zz/r"}, "There is no graph depot named zz.\n"},
        {{"-o", "//loc/r"}, "There is no graph depot named loc.\n"},
        {{"-o", "d/r"}, "Invalid repository name 'd/r': use //depot/name.\n"},
        {{"-d", "//d/../r"}, "Invalid repository name '//d/../r': use //depot/name.\n"},
        {{}, usage},
        {{"-o"}, usage},
        {{"-o", "-d", "//d/r"}, usage},
        {{"-f", "-o", "//d/r"}, usage},
        {{"-i", "//d/r"}, usage},
    };
    for (const auto &c : cases) {
        svc.Run("repo", c.args);
        EXPECT_EQ(c.said, svc.Said());
        EXPECT_TRUE(svc.rpc->tagged.empty());
        EXPECT_EQ(1, svc.rpc->releases);
    }
    EXPECT_EQ("There is no graph depot named loc.\n", In(svc, "Repo: //loc/r\n"));
    EXPECT_EQ("Missing required field 'Repo'.\n", In(svc, ""));
}

// What a server at each level takes, and what the service's retry without
// the refused fields then stores.
TEST_F(RepoTest, MirrorFieldsByServerLevel)
{
    struct {
        const char *field;
        int from;
    } fields[] = {
        {"MirroredFrom", 1},
        {"KorvoMirrorServerId", 49},
        {"KorvoMirrorSecretToken", 51},
        {"KorvoMirrorStatus", 51},
        {"KorvoMirrorExcludedBranches", 51},
        {"KorvoMirrorHideFetchUrl", 51},
    };
    for (int level : {60, 51, 50, 49, 48, 20}) {
        Level(level);
        LoginClient &svc = As("svc");
        for (const auto &f : fields) {
            SCOPED_TRACE(std::string(f.field) + " at " + std::to_string(level));
            std::string said = In(svc, std::string("Repo: //d/m\n") + f.field + ": x\n", true);
            if (level >= f.from)
                EXPECT_EQ("Repo //d/m saved.\n", said);
            else
                EXPECT_EQ(std::string("Unknown field name '") + f.field +
                              "'.\nError detected at line 2.\n",
                          said);
        }
        svc.Run("repo", {"-d", "//d/m"});
    }

    // At 50 the whole mirror spec is refused and nothing is stored; the
    // retry without the token and the status is taken.
    Level(50);
    LoginClient &svc = As("svc");
    Vars spec = Out(svc, "//d/m");
    spec["MirroredFrom"] = "https://example.com/up.git";
    spec["KorvoMirrorServerId"] = "korvo-1";
    spec["KorvoMirrorSecretToken"] = "0123";
    spec["KorvoMirrorStatus"] = "enabled";
    EXPECT_NE(std::string::npos, In(svc, SpecText(spec), true).find("Unknown field name"));
    EXPECT_EQ(0u, Out(svc, "//d/m").count("MirroredFrom"));
    spec.erase("KorvoMirrorSecretToken");
    spec.erase("KorvoMirrorStatus");
    EXPECT_EQ("Repo //d/m saved.\n", In(svc, SpecText(spec), true));
    EXPECT_EQ("korvo-1", Out(svc, "//d/m")["KorvoMirrorServerId"]);
}

// Fields an older server does not show stay as they are when it saves.
TEST_F(RepoTest, FieldsAboveTheLevelAreKept)
{
    LoginClient &at60 = As("svc");
    EXPECT_EQ("Repo //d/m saved.\n",
              In(at60, "KorvoMirrorSecretToken: t0k\nMirroredFrom: u\nRepo: //d/m\n", true));
    Level(50);
    LoginClient &at50 = As("svc");
    Vars spec = Out(at50, "//d/m");
    EXPECT_EQ(0u, spec.count("KorvoMirrorSecretToken"));
    spec["DefaultBranch"] = "refs/heads/main";
    EXPECT_EQ("Repo //d/m saved.\n", In(at50, SpecText(spec)));
    Level(60);
    LoginClient &again = As("svc");
    spec = Out(again, "//d/m");
    EXPECT_EQ("t0k", spec["KorvoMirrorSecretToken"]);
    EXPECT_EQ("refs/heads/main", spec["DefaultBranch"]);
}

}  // namespace
