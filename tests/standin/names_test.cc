/*
 * Table-driven checks of two name validators. CheckName judges a single name by its kind and gives
 * a reason when it refuses; CheckedRepoName turns a //depot/path into a relative path, or an empty
 * string when it refuses. The expectations are non-fatal, so one failing row does not hide the
 * rows after it.
 */
#include "standin/names.h"

#include <gtest/gtest.h>

#include <string>

using standin::CheckName;
using standin::CheckedRepoName;

// The rules differ by kind: a leading dot passes for a user (".profile") but not for a depot
// (".hidden"), and so does "@". The length rows pin the user limit from both sides: 256 characters
// pass, 257 fail.
TEST(Names, Table)
{
    using K = standin::NameKind;
    struct {
        K kind;
        std::string name;
        bool ok;
    } cases[] = {
        {standin::NAME_USER, "ann", true},
        {standin::NAME_USER, "ann.smith@example.com", true},
        {standin::NAME_USER, "a+b_c-d", true},
        {standin::NAME_USER, ".profile", true},
        {standin::NAME_USER, "", false},
        {standin::NAME_USER, "-u", false},
        {standin::NAME_USER, ".", false},
        {standin::NAME_USER, "..", false},
        {standin::NAME_USER, "...", false},
        {standin::NAME_USER, "a..b", false},
        {standin::NAME_USER, "a...", false},
        {standin::NAME_USER, "a b", false},
        {standin::NAME_USER, "a/b", false},
        {standin::NAME_USER, "a*", false},
        {standin::NAME_USER, "a\nb", false},
        {standin::NAME_USER, std::string(256, 'a'), true},
        {standin::NAME_USER, std::string(257, 'a'), false},
        {standin::NAME_GROUP, "dev..ops", false},
        {standin::NAME_GROUP, "dev.ops", true},
        {standin::NAME_SCOPE, "...", false},
        {standin::NAME_SERVER, "edge-1", true},
        {standin::NAME_SERVER, "a..", false},
        {standin::NAME_DEPOT, "repo", true},
        {standin::NAME_DEPOT, "my.depot", true},
        {standin::NAME_DEPOT, ".hidden", false},
        {standin::NAME_DEPOT, "re..po", false},
        {standin::NAME_DEPOT, "...", false},
        {standin::NAME_DEPOT, "a@b", false},
        {standin::NAME_DEPOT, std::string(65, 'd'), false},
    };
    for (const auto &c : cases) {
        // Fresh for each row, so a reason left by an earlier refusal cannot satisfy the search
        // below.
        std::string why;
        EXPECT_EQ(c.ok, CheckName(c.kind, c.name, &why)) << c.kind << " '" << c.name << "'";
        // The reason is checked only on refusal; what an accepted name leaves in it is not pinned.
        if (!c.ok) {
            EXPECT_NE(std::string::npos, why.find("invalid")) << why;
        }
    }
}

// An accepted path loses just its two leading slashes: "//repo/a" gives "repo/a". A depot alone,
// "//repo", is refused too.
TEST(Names, RepositoryPathsStayWithinTheRoot)
{
    struct {
        const char *repo;
        const char *name;
    } cases[] = {
        {"//repo/a", "repo/a"},
        {"//repo/group/a.b-c_d", "repo/group/a.b-c_d"},
        {"//repo", ""},
        {"//repo/", ""},
        {"//repo//a", ""},
        {"//repo/../../etc", ""},
        {"//repo/./a", ""},
        {"//repo/.hidden", ""},
        {"//repo/-flag", ""},
        {"//repo/a..b", ""},
        {"//repo/...", ""},
        {"//repo/a/...", ""},
        {"//re..po/a", ""},
        {"/repo/a", ""},
        {"//repo/a b", ""},
        {"//repo/a\nb", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.name, CheckedRepoName(c.repo)) << c.repo;
}
