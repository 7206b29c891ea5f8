/*
 * Feeds hand-made server rows to a QB::ShowRef and checks what it keeps of them. Deliver turns a
 * table row into a dictionary and passes it to OutputStat; the results are then read back as plain
 * refs from Rows, peeled ids from PeeledRows and the target of HEAD from HeadRef. The object
 * gathers state from row to row, so a test checks the sum of its rows or takes a new object for
 * each.
 */
#include "v9client/packobjects.h"

#include <gtest/gtest.h>

#include "remote-v9qb/helper.h"
#include "support/strdict.h"

namespace {

struct Row {
    const char *type;  // null: no such field
    const char *name;
    const char *sha;
};

// A null field is left out of the dictionary rather than set to an empty string, so a row can
// stand for a reply that lacks that variable.
void Deliver(QB::ShowRef &showRef, const Row &row)
{
    StrBufDict dict;
    if (row.type)
        dict.SetVar("type", row.type);
    if (row.name)
        dict.SetVar("name", row.name);
    if (row.sha)
        dict.SetVar("sha", row.sha);
    showRef.OutputStat(&dict);
}

TEST(ShowRefRows, OnlyRefsGitTakesAsTheyAreAreListed)
{
    // The upper-case id must be taken and come back in the same case. The bad one has the right
    // length of 40, but its last character is no hex digit.
    const std::string a(40, 'a'), b(40, 'B'), bad = std::string(39, 'a') + "g";
    const Row rows[] = {
        {"branch", "refs/heads/main", a.c_str()},
        {"tag", "refs/tags/v1", b.c_str()},
        {"ref", "refs/notes/x", nullptr},            // kept, with an empty id
        {"head", "refs/heads/h", a.c_str()},         // types the helper ignores
        {"have", "refs/heads/hv", a.c_str()},
        {nullptr, "refs/heads/notype", a.c_str()},
        {"branch", nullptr, a.c_str()},
        // What must never reach Git or the list answer.
        {"branch", "-refs/heads/opt", a.c_str()},
        {"branch", "--upload-pack=x", a.c_str()},
        {"branch", "refs/heads/../../config", a.c_str()},
        {"branch", "refs/heads/a b", a.c_str()},
        {"branch", "refs/heads/line\nend", a.c_str()},
        {"branch", "refs/heads/x.lock", a.c_str()},
        {"branch", "refs/heads/.hidden", a.c_str()},
        {"branch", "refs/heads/x@{1}", a.c_str()},
        {"branch", "main", a.c_str()},
        {"branch", "refs/heads/short-id", "abc"},
        {"branch", "refs/heads/bad-id", bad.c_str()},
    };
    QB::Config config;
    V9Config settings(&config, "", "//d/r");
    QB::ShowRef showRef(&settings);
    for (const Row &row : rows)
        Deliver(showRef, row);
    QB::RefList want = {{"refs/heads/main", a}, {"refs/tags/v1", b}, {"refs/notes/x", ""}};
    EXPECT_EQ(want, showRef.Rows());
    // The row of type "head" in lower case does not set this; the type that does is "HEAD".
    EXPECT_EQ("", showRef.HeadRef());
}

// A row named REF^{} gives what the annotated tag REF peels to; it is no
// ref of its own.
TEST(ShowRefRows, PeeledRowsGiveTheTagsPeeledIds)
{
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    // One ^{} is cut off the end and the rest must be a valid ref name: refs/tags/v1^{}^{} leaves
    // refs/tags/v1^{}, which is refused.
    const Row rows[] = {
        {"tag", "refs/tags/v1", b.c_str()},
        {"tag", "refs/tags/v1^{}", a.c_str()},
        {"branch", "refs/heads/odd^{}", c.c_str()},  // whatever the type, as Git lists it
        // Not taken: no id, a bad id, a bad ref name, a row of no name.
        {"tag", "refs/tags/noid^{}", nullptr},
        {"tag", "refs/tags/short^{}", "abc"},
        {"tag", "refs/tags/v1^{}^{}", a.c_str()},
        {"tag", "refs/tags/a b^{}", a.c_str()},
        {"tag", "-x^{}", a.c_str()},
        {"tag", "^{}", a.c_str()},
        {"have", "refs/tags/hv^{}", a.c_str()},
    };
    QB::Config config;
    V9Config settings(&config, "", "//d/r");
    QB::ShowRef showRef(&settings);
    for (const Row &row : rows)
        Deliver(showRef, row);
    // The tag keeps its own id b; the peeled id a is held apart and does not replace it.
    EXPECT_EQ((QB::RefList{{"refs/tags/v1", b}}), showRef.Rows());
    EXPECT_EQ((QB::RefList{{"refs/tags/v1", a}, {"refs/heads/odd", c}}), showRef.PeeledRows());
}

TEST(ShowRefRows, TheHeadRowMustNameARefUnderRefs)
{
    QB::Config config;
    V9Config settings(&config, "", "//d/r");
    const std::string a(40, 'a');
    const struct {
        const char *name;
        const char *head;
    } cases[] = {
        {"refs/heads/main", "refs/heads/main"},
        {"main", ""},
        {"heads/main", ""},
        {"-q", ""},
        {"refs/heads/../x", ""},
        {"refs/heads/ma in", ""},
    };
    for (const auto &c : cases) {
        // The first case leaves a head behind, so an object shared by the cases would carry it
        // into the later ones.
        QB::ShowRef showRef(&settings);
        Deliver(showRef, {"HEAD", c.name, a.c_str()});
        EXPECT_EQ(c.head, showRef.HeadRef()) << c.name;
    }
}

}  // namespace
