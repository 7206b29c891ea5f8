// Repository specs through "repo": create, read, change the default
// branch, delete, against the stand-in; and the repository spec text itself.
#include "support/strdict.h"
#include "tests/v9client/v9fixture.h"
#include "v9client/checkrepoexists.h"
#include "v9client/createrepo.h"
#include "v9client/repoinfo.h"
#include "v9client/spectext.h"

using namespace v9test;

namespace {

class RepoSpecs : public ServerTest {};

TEST_F(RepoSpecs, CreateReadChangeDelete)
{
    settings.repo = "d/new";
    QB::CreateRepo create(&settings);
    int level = 0;
    ASSERT_TRUE(create.Create({{"DefaultBranch", "main"}, {"Description", "two\nlines\n"}}, "",
                              &level))
        << create.ErrorText();
    EXPECT_EQ(60, level);
    // The template overlaid, in byte order of the names.
    EXPECT_EQ("DefaultBranch: main\nDescription: two\nlines\n\nOptions: nolfs\nOwner: korvo\n"
              "Repo: //d/new\n",
              create.InputText());
    std::string trace = Trace();
    EXPECT_TRUE(Has(trace, "\tkorvo\trepo\t-o\t//d/new\n")) << trace;
    EXPECT_TRUE(Has(trace, "\tkorvo\trepo\t-i\t-f\n")) << trace;

    QB::StrMap fields = {{"stale", "x"}};
    ASSERT_TRUE(QB::CreateRepo(&settings).ReadRepo(fields, "//d/new", nullptr));
    EXPECT_EQ(0u, fields.count("stale"));
    EXPECT_EQ("main", fields["DefaultBranch"]);
    EXPECT_EQ("two\nlines\n", fields["Description"]);
    EXPECT_EQ("//d/new", fields["Repo"]);
    EXPECT_TRUE(fields.count("Created"));

    QB::RepoInfo info(&settings);
    EXPECT_EQ("", info.GetDefaultBranch());  // nothing read yet
    ASSERT_TRUE(info.GetInfo());
    EXPECT_EQ("main", info.GetDefaultBranch());
    EXPECT_EQ("nolfs", info.GetOptions());
    EXPECT_EQ("", info.GetMirroredFrom());
    ASSERT_TRUE(info.SetDefaultBranch("dev")) << info.ErrorText();
    EXPECT_TRUE(Has(info.InputText(), "DefaultBranch: dev\n"));
    EXPECT_TRUE(Has(Trace(), "\tkorvo\trepo\t-i\n"));
    info.ClearInfo();
    ASSERT_TRUE(info.GetInfo());
    EXPECT_EQ("dev", info.GetDefaultBranch());

    // An empty overlay sends the repository spec back as it is.
    QB::CreateRepo again(&settings);
    ASSERT_TRUE(again.Create({}, "//d/new", nullptr));
    fields.clear();
    ASSERT_TRUE(QB::CreateRepo(&settings).ReadRepo(fields, "//d/new", nullptr));
    EXPECT_EQ("dev", fields["DefaultBranch"]);
    EXPECT_EQ("two\nlines\n", fields["Description"]);

    ASSERT_TRUE(QB::CreateRepo(&settings).DeleteRepo("//d/new"));
    EXPECT_FALSE(QB::CheckRepoExists(&settings).Exists());
}

TEST_F(RepoSpecs, FailuresSendNothingFurther)
{
    // No name: nothing reaches the server.
    QB::StrMap untouched = {{"kept", "1"}};
    EXPECT_FALSE(QB::CreateRepo(&settings).ReadRepo(untouched, "", nullptr));
    EXPECT_FALSE(QB::CreateRepo(&settings).DeleteRepo(""));
    EXPECT_EQ(1u, untouched.count("kept"));
    EXPECT_FALSE(Has(Trace(), "\trepo\t"));

    // A missing depot: the reading run fails, no form goes out.
    DebugCapture log(9);
    QB::CreateRepo create(&settings);
    EXPECT_FALSE(create.Create({{"DefaultBranch", "main"}}, "//x/new", nullptr));
    EXPECT_TRUE(Has(create.ErrorText(), "There is no graph depot named x."));
    EXPECT_TRUE(Has(log.Take(), "CreateRepo: An error was generated in the Create() call: \"There "
                                "is no graph depot named x.\"cmd=\"repo -o //x/new\"\n"));
    EXPECT_FALSE(Has(Trace(), "\trepo\t-i"));
    EXPECT_FALSE(QB::CreateRepo(&settings).ReadRepo(untouched, "//x/new", nullptr));
    EXPECT_EQ(1u, untouched.count("kept"));

    // Deleting needs admin: the service account without it is refused.
    CreateRepo("//d/r");
    Admin({"graph-perm", "clear"});
    Admin({"graph-perm", "add", "create-repo", "user", "korvo", "//..."});
    QB::CreateRepo del(&settings);
    EXPECT_FALSE(del.DeleteRepo("//d/r"));
    EXPECT_FALSE(del.ErrorText().empty());
    EXPECT_TRUE(QB::CheckRepoExists(&settings).Exists());
}

// The mirror fields are taken only from the server level that knows them.
TEST_F(RepoSpecs, MirrorFieldsByServerLevel)
{
    server.Fault("server-level", "50");
    QB::CreateRepo old(&settings);
    int level = 0;
    EXPECT_FALSE(old.Create({{"KorvoMirrorSecretToken", "t"}}, "//d/m", &level));
    EXPECT_EQ(50, level);
    EXPECT_TRUE(Has(old.ErrorText(), "Unknown field name 'KorvoMirrorSecretToken'."));
    QB::CreateRepo ok(&settings);
    EXPECT_TRUE(ok.Create({{"KorvoMirrorServerId", "s1"}, {"MirroredFrom", "https://h/r.git"}},
                          "//d/m", nullptr))
        << ok.ErrorText();
    settings.repo = "d/m";
    QB::RepoInfo info(&settings);
    ASSERT_TRUE(info.GetInfo());
    EXPECT_EQ("https://h/r.git", info.GetMirroredFrom());
}

// The cached spec only grows until it is cleared, and a write sends the
// cache as it is: a field the server dropped comes back unless the cache
// was cleared, and without a read only the branch goes.
TEST_F(RepoSpecs, TheCacheIsWhatIsWrittenBack)
{
    Raw form(&settings);
    form.Run("repo", {"-i"}, "Repo: //d/r\nDefaultBranch: main\nOptions: lfs\n");
    ASSERT_FALSE(form.HasError()) << form.ErrorText();
    settings.repo = "d/r";
    QB::RepoInfo info(&settings);
    ASSERT_TRUE(info.GetInfo());
    form.Run("repo", {"-i"}, "Repo: //d/r\nOwner: korvo\n");
    ASSERT_FALSE(form.HasError()) << form.ErrorText();
    ASSERT_TRUE(info.GetInfo());
    EXPECT_EQ("main", info.GetDefaultBranch());
    EXPECT_EQ("lfs", info.GetOptions());
    info.ClearInfo();
    ASSERT_TRUE(info.GetInfo());
    EXPECT_EQ("", info.GetDefaultBranch());
    EXPECT_EQ("", info.GetOptions());

    QB::RepoInfo fresh(&settings);
    for (const char *branch : {"dev", "next"}) {
        EXPECT_FALSE(fresh.SetDefaultBranch(branch));  // no Repo field: refused
        EXPECT_EQ(std::string("DefaultBranch: ") + branch + "\n", fresh.InputText());
    }
}

// A value whose line would read as a field of its own is not sent: it
// would set that field (an owner, options) in the server's spec.
TEST_F(RepoSpecs, AValueCannotAddFields)
{
    CreateRepo("//d/r");
    settings.repo = "d/r";
    QB::RepoInfo info(&settings);
    ASSERT_TRUE(info.GetInfo());
    const std::string before = Trace();
    EXPECT_FALSE(info.SetDefaultBranch("main\nOwner: mallory"));
    QB::CreateRepo create(&settings);
    EXPECT_FALSE(create.Create({{"Description", "ok\nOptions: lfs"}}, "//d/r", nullptr));
    std::string after = Trace().substr(before.size());
    EXPECT_FALSE(Has(after, "\trepo\t-i")) << after;
    QB::StrMap fields;
    ASSERT_TRUE(QB::CreateRepo(&settings).ReadRepo(fields, "//d/r", nullptr));
    EXPECT_EQ("korvo", fields["Owner"]);
    EXPECT_EQ("", fields["Options"]);
    EXPECT_EQ("", fields["DefaultBranch"]);
}

TEST(SpecText, OrderAndWhatIsLeftOut)
{
    std::string text, why;
    ASSERT_TRUE(QB::FormatSpecText({{"b", "2"},
                                    {"A", "1"},
                                    {"func", "repo"},
                                    {"specFormatted", "x"},
                                    {"Description", "a\nb:c is no field\n  Indented: fine\n"},
                                    {"Empty", ""}},
                                   &text, &why))
        << why;
    EXPECT_EQ("A: 1\nDescription: a\nb:c is no field\n  Indented: fine\n\nEmpty: \nb: 2\n", text);
    for (const char *value : {"x\nOwner: y", "x\nOwner:", "x\nOwner:\tz", "x\nb: y"}) {
        EXPECT_FALSE(QB::FormatSpecText({{"Description", value}}, &text, &why)) << value;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(QB::FormatSpecText({{"Bad Name", "v"}}, &text, &why));
    EXPECT_FALSE(QB::FormatSpecText({{"Name\n", "v"}}, &text, &why));
}

}  // namespace

namespace {

// Every clone and push of a mirror reads its spec: the level-6 log shows
// its fields without the upstream's password or the mirror's secret.
TEST_F(RepoSpecs, SpecLogHoldsNoSecrets)
{
    const std::string url = "https://mirror-user:pa55w0rd-x@127.0.0.1/up.git";
    QB::CreateRepo create(&settings);
    ASSERT_TRUE(create.Create({{"MirroredFrom", url},
                               {"KorvoMirrorSecretToken", "t0ken-s3cret"},
                               {"Description", "Mirror of " + url + "\n"}},
                              "//d/sec", nullptr))
        << create.ErrorText();
    settings.repo = "d/sec";
    DebugCapture log(6);
    QB::RepoInfo info(&settings);
    ASSERT_TRUE(info.GetInfo());
    QB::StrMap fields;
    ASSERT_TRUE(QB::CreateRepo(&settings).ReadRepo(fields, "//d/sec", nullptr));
    std::string lines = log.Take();
    // What is read keeps them; only the log is spared.
    EXPECT_EQ(url, info.GetMirroredFrom());
    EXPECT_EQ("t0ken-s3cret", fields["KorvoMirrorSecretToken"]);
    EXPECT_FALSE(Has(lines, "pa55w0rd-x")) << lines;
    EXPECT_FALSE(Has(lines, "t0ken-s3cret")) << lines;
    EXPECT_TRUE(Has(lines, "MirroredFrom --> https://127.0.0.1/up.git\n")) << lines;
    EXPECT_TRUE(Has(lines, "KorvoMirrorSecretToken --> ******\n")) << lines;
}

}  // namespace
