// The repository form: parsing a client's text, the fields by server
// level, the template and how a form changes a stored spec.
#include "standin/repospec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/spec.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

using standin::RepoSpec;

// Renders an error as text for comparison. The length comes from the buffer, so a NUL inside a
// message would not cut it short.
std::string Fmt(Error &e)
{
    StrBuf b;
    e.Fmt(&b);
    return std::string(b.Text(), static_cast<size_t>(b.Length()));
}

// A row with a null error must parse to exactly its spec. Any other row must be refused with an
// empty result and a message that contains the given part. Several rows come in near pairs that
// differ in one detail, such as the level or a single blank, to pin down where a rule starts.
TEST(RepoForm, ParseTable)
{
    struct {
        const char *what;
        // A std::string, because one row carries a NUL byte and needs an explicit length, and
        // another is built to pass the size limit.
        std::string text;
        // Decides which mirror fields the form knows. The server id is taken at 49 and refused at
        // 48; the token and the status are taken at 51 and refused at 50. A field above the level
        // is reported just like a misspelt one.
        int level;
        // Values are compared in their stored form. A description of several lines keeps its last
        // line end, as in "a\nb\n", while one written beside its field name has none. The
        // indenting tab of the client library's layout is removed, but a tab after "Description: "
        // belongs to the value.
        RepoSpec spec;       // when it parses
        const char *error;   // otherwise, a part of the message
    } cases[] = {
        {"fields and a description of lines",
         "Repo: //d/r\nDescription: a\nb\n\nOptions: nolfs\n", 60,
         {{"Repo", "//d/r"}, {"Description", "a\nb\n"}, {"Options", "nolfs"}}, nullptr},
        {"no last line end", "Repo: //d/r", 60, {{"Repo", "//d/r"}}, nullptr},
        {"the client library's layout: tabs, blank lines, indented text",
         "Repo:\t//d/r\n\nOwner:\tann\n\nDescription:\n\tline one\n\tline two\n\n"
         "Options:\tnolfs\n",
         60,
         {{"Repo", "//d/r"}, {"Owner", "ann"}, {"Description", "line one\nline two\n"},
          {"Options", "nolfs"}},
         nullptr},
        {"the .git name", "Repo: //d/r.git\n", 60, {{"Repo", "//d/r"}}, nullptr},
        {"blank lines after a one-line value", "Repo: //d/r\n\n\n", 60, {{"Repo", "//d/r"}},
         nullptr},
        {"an empty value leaves the field out", "Repo: //d/r\nDefaultBranch:\nOwner: \n", 60,
         {{"Repo", "//d/r"}}, nullptr},
        {"server-kept fields are dropped", "Created: 12\nRepo: //d/r\n", 60, {{"Repo", "//d/r"}},
         nullptr},
        {"tabs in a description", "Repo: //d/r\nDescription: \tx\n", 60,
         {{"Repo", "//d/r"}, {"Description", "\tx"}}, nullptr},
        {"mirror fields above 50",
         "Repo: //d/r\nKorvoMirrorServerId: s\nKorvoMirrorSecretToken: t\nKorvoMirrorStatus: "
         "enabled\nKorvoMirrorExcludedBranches: a:b\nKorvoMirrorHideFetchUrl: true\n"
         "MirroredFrom: https://example.com/r.git\n",
         51,
         {{"Repo", "//d/r"},
          {"KorvoMirrorServerId", "s"},
          {"KorvoMirrorSecretToken", "t"},
          {"KorvoMirrorStatus", "enabled"},
          {"KorvoMirrorExcludedBranches", "a:b"},
          {"KorvoMirrorHideFetchUrl", "true"},
          {"MirroredFrom", "https://example.com/r.git"}},
         nullptr},
        {"the server id at 49", "Repo: //d/r\nKorvoMirrorServerId: s\n", 49,
         {{"Repo", "//d/r"}, {"KorvoMirrorServerId", "s"}}, nullptr},
        {"the token at 50", "Repo: //d/r\nKorvoMirrorSecretToken: t\n", 50, {},
         "Unknown field name 'KorvoMirrorSecretToken'."},
        {"the status at 50", "Repo: //d/r\nKorvoMirrorStatus: enabled\n", 50, {},
         "Unknown field name 'KorvoMirrorStatus'."},
        {"the server id at 48", "Repo: //d/r\nKorvoMirrorServerId: s\n", 48, {},
         "Unknown field name 'KorvoMirrorServerId'."},
        {"an unknown field", "Repo: //d/r\nFoo: bar\n", 60, {}, "Unknown field name 'Foo'."},
        {"names are exact", "repo: //d/r\n", 60, {}, "Unknown field name 'repo'."},
        {"a field twice", "Repo: //d/r\nRepo: //d/s\n", 60, {},
         "Too many entries for field 'Repo'."},
        {"no Repo", "Description: x\n", 60, {}, "Missing required field 'Repo'."},
        {"nothing", "", 60, {}, "Missing required field 'Repo'."},
        {"text before the first field", "junk\nRepo: //d/r\n", 60, {}, "Syntax error in 'junk'."},
        {"no blank after the colon", "Repo://d/r\n", 60, {}, "Syntax error in 'Repo://d/r'."},
        {"a bad repository name", "Repo: //d/../r\n", 60, {}, "Invalid value of field 'Repo'"},
        {"two blanks", "Repo:  //d/r\n", 60, {}, "Invalid value of field 'Repo'"},
        {"a bad owner", "Repo: //d/r\nOwner: a b\n", 60, {}, "Invalid value of field 'Owner'"},
        {"a blank in a ref", "Repo: //d/r\nDefaultBranch: refs/heads/a b\n", 60, {},
         "Invalid value of field 'DefaultBranch'"},
        {"lines in a one-line field", "Repo: //d/r\nMirroredFrom: x\ny\n", 60, {},
         "Invalid value of field 'MirroredFrom'"},
        {"control characters", "Repo: //d/r\nDescription: a\x01\n", 60, {},
         "Invalid value of field 'Description': control characters"},
        {"a bad value after good ones", "Repo: //d/r\nDefaultBranch: main\nMirroredFrom: a\x1b\n",
         60, {}, "Invalid value of field 'MirroredFrom'"},
        {"a NUL", std::string("Repo: //d/r\nOptions: a\0b\n", 26), 60, {},
         "Invalid value of field 'Options'"},
        {"too large", "Repo: //d/r\nDescription: " + std::string(70000, 'x') + "\n", 60, {},
         "The form is larger than 65536 bytes."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so that a field or an error left by one row cannot decide the
        // next.
        RepoSpec out;
        Error e;
        bool ok = standin::ParseRepoSpec(c.text, c.level, &out, &e);
        if (!c.error) {
            EXPECT_TRUE(ok) << Fmt(e);
            EXPECT_EQ(c.spec, out);
            continue;
        }
        EXPECT_FALSE(ok);
        // A refused form hands back nothing, even when good fields came first: in one row Repo and
        // DefaultBranch are fine and only MirroredFrom fails.
        EXPECT_TRUE(out.empty());
        EXPECT_NE(std::string::npos, Fmt(e).find(c.error)) << Fmt(e);
    }
}

// The definition a tagged client gets names exactly the fields the level shows.
TEST(RepoForm, DefinitionNamesTheFieldsOfTheLevel)
{
    // Every field has a value, so only the level can keep one out of the RepoSpecFields result
    // below.
    RepoSpec every;
    for (const char *name : {"Repo", "Owner", "Created", "Description", "Options",
                             "DefaultBranch", "MirroredFrom", "KorvoMirrorServerId",
                             "KorvoMirrorSecretToken", "KorvoMirrorStatus",
                             "KorvoMirrorExcludedBranches", "KorvoMirrorHideFetchUrl"})
        every[name] = "x";
    // The levels lie on both sides of the two steps seen in the parse table: the server id appears
    // between 48 and 49, the token and the status between 50 and 51.
    for (int level : {48, 49, 50, 51, 60}) {
        SCOPED_TRACE(level);
        Error e;
        std::string def = standin::RepoSpecDef(level);
        Spec spec(def.c_str(), "", &e);
        // A definition that the client library cannot parse stops the test here, before its tags
        // are read.
        ASSERT_FALSE(e.Test()) << Fmt(e);
        std::vector<std::string> tags, shown;
        for (int i = 0; i < spec.Count(); i++)
            tags.emplace_back(spec.Get(i)->tag.Text());
        for (const auto &f : standin::RepoSpecFields(every, level))
            shown.push_back(f.first);
        // Both sides are ordered lists, so the definition must also name its fields in the order
        // in which RepoSpecFields returns them.
        EXPECT_EQ(shown, tags);
    }
}

TEST(RepoForm, ErrorsNameTheLine)
{
    RepoSpec out;
    Error e;
    EXPECT_FALSE(standin::ParseRepoSpec("Repo: //d/r\nDescription: a\nb\nFoo: x\n", 60, &out, &e));
    EXPECT_NE(std::string::npos, Fmt(e).find("Error detected at line 4.")) << Fmt(e);
}

TEST(RepoForm, FieldsInFormOrderByLevel)
{
    // Written in a different order from the one expected below. Fields without a value here, such
    // as the token, must be left out of the result and not come back empty.
    RepoSpec spec = {{"Repo", "//d/r"},       {"Options", "lfs"},     {"Owner", "ann"},
                     {"Created", "5"},        {"Description", "x\n"}, {"DefaultBranch", "main"},
                     {"KorvoMirrorStatus", "enabled"}, {"KorvoMirrorServerId", "s"},
                     {"MirroredFrom", "u"}};
    standin::Fields at60 = standin::RepoSpecFields(spec, 60);
    std::vector<std::string> names;
    for (const auto &f : at60)
        names.push_back(f.first);
    EXPECT_EQ((std::vector<std::string>{"Repo", "Owner", "Created", "Description", "Options",
                                        "DefaultBranch", "MirroredFrom", "KorvoMirrorServerId",
                                        "KorvoMirrorStatus"}),
              names);
    // Nine fields are set. At 50 KorvoMirrorStatus is hidden, which leaves eight; at 48
    // KorvoMirrorServerId goes as well, which leaves seven.
    EXPECT_EQ(8u, standin::RepoSpecFields(spec, 50).size());
    EXPECT_EQ(7u, standin::RepoSpecFields(spec, 48).size());
}

TEST(RepoForm, AFormChangesWhatItMayAndKeepsTheRest)
{
    RepoSpec stored = {{"Repo", "//d/r"},         {"Owner", "ann"},
                       {"Created", "5"},          {"DefaultBranch", "main"},
                       {"KorvoMirrorSecretToken", "t"}};
    // This form adds Options and leaves out DefaultBranch, Created and the token. DefaultBranch
    // disappears at both levels, because a field that the form may carry but does not is taken as
    // removed. Created stays at both. The token stays at 50, where the form cannot show it, and is
    // removed at 60, where it can.
    RepoSpec form = {{"Repo", "//d/r"}, {"Owner", "ann"}, {"Options", "lfs"}};
    // At 50 the token is not the form's to drop; the dates are the server's.
    EXPECT_EQ((RepoSpec{{"Repo", "//d/r"},
                        {"Owner", "ann"},
                        {"Created", "5"},
                        {"Options", "lfs"},
                        {"KorvoMirrorSecretToken", "t"}}),
              standin::UpdatedRepoSpec(stored, form, 50));
    EXPECT_EQ((RepoSpec{{"Repo", "//d/r"}, {"Owner", "ann"}, {"Created", "5"}, {"Options", "lfs"}}),
              standin::UpdatedRepoSpec(stored, form, 60));
}

TEST(RepoForm, TemplateOfAMissingRepository)
{
    // The user becomes the owner and is named in the description, which ends with a line end as
    // stored text of several lines does. Created and DefaultBranch get no entry at all.
    EXPECT_EQ((RepoSpec{{"Repo", "//d/new"},
                        {"Owner", "ann"},
                        {"Description", "Created by ann.\n"},
                        {"Options", "nolfs"}}),
              standin::RepoTemplate("//d/new", "ann"));
}

}  // namespace
