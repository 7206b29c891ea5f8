/*
 * Checks path building, conversion and splitting for four path syntaxes on one host, since each
 * syntax is plain text handling that needs no disk. A table drives most of it: each row picks a
 * PathSys by index, runs one operation and compares text and answer. The later tests cover what
 * the table cannot show: the process-wide case mode, appending to existing output, arguments that
 * share the object's own buffer, and lookup by name.
 */
#include "files/pathsys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/error.h"
#include "support/msgs.h"
#include "tests/files/filetest.h"

namespace {

enum Op { Canon, Local, ToCanon, Parent, Under };

// How a and b are read depends on op: for Canon and Local they are the root and the path to add,
// for ToCanon and Under the path and the root. Parent leaves b null, and Under leaves want null.
struct PathCase {
    int os;  // CreateForOS index: 0 UNIX, 1 vms, 2 NT, 3 Mac
    Op op;
    const char *a;     // root / directory / path
    const char *b;     // canonical / local / root
    const char *want;  // resulting text (or canonical out)
    int answer;        // result of the int operations
    const char *last;  // removed component for Parent
};

// Rows with and without a trailing separator on the root expect the same result, so a separator is
// added only where it is lacking. A root must end at a component: /rex/a is not below /re. In the
// VMS rows directories move into the brackets and a file without a type gains a dot, "b/c/file"
// giving "DKA0:[A.b.c]file."; the way back drops that dot.
const PathCase cases[] = {
    // UNIX
    {0, Canon, "/r", "a/b", "/r/a/b", 0, nullptr},
    {0, Canon, "/r/", "a/b", "/r/a/b", 0, nullptr},
    {0, Canon, "", "a", "/a", 0, nullptr},
    {0, Local, "/a/b", "../../c", "/c", 0, nullptr},
    {0, Local, "/a/b", "./x", "/a/b/x", 0, nullptr},
    {0, Local, "/a/b", "/abs", "/abs", 0, nullptr},
    {0, Local, "/a/b", "..", "/a", 0, nullptr},
    {0, Local, "/a/b/", "c", "/a/b/c", 0, nullptr},
    {0, Local, "/a", "../../..", "/", 0, nullptr},
    {0, Local, "rel", "..x", "rel/..x", 0, nullptr},
    {0, ToCanon, "/r/a/b", "/r", "/a/b", 1, nullptr},
    {0, ToCanon, "/r/a/b", "/r/", "/a/b", 1, nullptr},
    {0, ToCanon, "/r", "/r", "", 1, nullptr},
    {0, ToCanon, "/r/a/b", "/re", "", 0, nullptr},
    {0, ToCanon, "/rex/a", "/re", "", 0, nullptr},
    {0, ToCanon, "/R/a", "/r", "", 0, nullptr},
    {0, Parent, "/a/b", nullptr, "/a", 1, "b"},
    {0, Parent, "/a", nullptr, "/", 1, "a"},
    {0, Parent, "a/b/", nullptr, "a", 1, "b/"},
    {0, Parent, "a", nullptr, "", 1, "a"},
    {0, Parent, "/", nullptr, "/", 0, nullptr},
    {0, Parent, "", nullptr, "", 0, nullptr},
    {0, Under, "/r/a", "/r", nullptr, 1, nullptr},
    {0, Under, "/ra", "/r", nullptr, 0, nullptr},
    // NT
    {2, Canon, "C:\\r", "a/b", "C:\\r\\a\\b", 0, nullptr},
    {2, Canon, "C:\\r\\", "a/b", "C:\\r\\a\\b", 0, nullptr},
    {2, Canon, "null", "a/b", "a\\b", 0, nullptr},
    {2, ToCanon, "C:\\r\\a\\b", "c:/r", "/a/b", 1, nullptr},
    {2, ToCanon, "C:\\rx\\a", "c:/r", "", 0, nullptr},
    {2, ToCanon, "C:\\r\\a", "null", "/C:/r/a", 1, nullptr},
    {2, Local, "C:\\a\\b", "..\\c", "C:\\a\\c", 0, nullptr},
    {2, Local, "C:\\a\\b", "./c/d", "C:\\a\\b\\c/d", 0, nullptr},
    {2, Local, "C:\\a", "\\x", "C:\\x", 0, nullptr},
    {2, Local, "C:\\a", "D:\\x", "D:\\x", 0, nullptr},
    {2, Local, "C:\\a", "\\\\srv\\share\\f", "\\\\srv\\share\\f", 0, nullptr},
    {2, Parent, "C:\\a\\b", nullptr, "C:\\a", 1, "b"},
    {2, Parent, "C:\\a", nullptr, "C:\\", 1, "a"},
    {2, Parent, "C:\\", nullptr, "C:\\", 0, nullptr},
    {2, Parent, "\\\\srv\\share\\d", nullptr, "\\\\srv\\share\\", 1, "d"},
    {2, Parent, "\\\\srv\\share", nullptr, "\\\\srv\\share", 0, nullptr},
    {2, Under, "c:/R/x", "C:\\r", nullptr, 1, nullptr},
    // Mac
    {3, Canon, "Vol:a", "b/c", "Vol:a:b:c", 0, nullptr},
    {3, Local, "Vol:a:b", "::c", "Vol:a:c", 0, nullptr},
    {3, Local, "Vol:a:b", ":c", "Vol:a:b:c", 0, nullptr},
    {3, Local, "Vol:a", "Other:x", "Other:x", 0, nullptr},
    {3, ToCanon, "Vol:a:b:c", "vol:A", "/b/c", 1, nullptr},
    {3, ToCanon, "Vol:a", "Vol:a", "", 1, nullptr},
    {3, Parent, "Vol:a:b", nullptr, "Vol:a", 1, "b"},
    {3, Parent, "Vol", nullptr, "Vol", 0, nullptr},
    // VMS
    {1, Canon, "DKA0:[A]", "b/c/file", "DKA0:[A.b.c]file.", 0, nullptr},
    {1, Canon, "DKA0:[A]", "x.y", "DKA0:[A]x.y", 0, nullptr},
    {1, Canon, "DKA0:[000000]", "b/f.t", "DKA0:[b]f.t", 0, nullptr},
    {1, Canon, "DKA0:", "b/f.t", "DKA0:[b]f.t", 0, nullptr},
    {1, Local, "DKA0:[A.B]", "[-.C]f", "DKA0:[A.C]f.", 0, nullptr},
    {1, Local, "DKA0:[A.B]", "[.C]f.t", "DKA0:[A.B.C]f.t", 0, nullptr},
    {1, Local, "DKA0:[A.B]", "[X]f.t", "DKA0:[X]f.t", 0, nullptr},
    {1, Local, "DKA0:[A.B]", "DKB1:[Y]z.t", "DKB1:[Y]z.t", 0, nullptr},
    {1, ToCanon, "DKA0:[A.b.c]file.", "dka0:[a]", "/b/c/file", 1, nullptr},
    {1, ToCanon, "DKA0:[A]x.y", "DKA0:[A]", "/x.y", 1, nullptr},
    {1, ToCanon, "DKA0:[AB]x.y", "DKA0:[A]", "", 0, nullptr},
    {1, Parent, "DKA0:[A]x.y", nullptr, "DKA0:[A]", 1, "x.y"},
    {1, Parent, "DKA0:[A.B]", nullptr, "DKA0:[A]", 1, "B"},
    {1, Parent, "DKA0:[A]", nullptr, "DKA0:[000000]", 1, "A"},
    {1, Parent, "DKA0:[000000]", nullptr, "DKA0:[000000]", 0, nullptr},
    {1, Under, "DKA0:[A]x", "DKA0:[A]", nullptr, 0, nullptr},
};

std::string Describe(const PathCase &c) {
    // Indexed by op, so the order must match the enum.
    static const char *ops[] = {"Canon", "Local", "ToCanon", "Parent", "Under"};
    return std::string("os ") + std::to_string(c.os) + " " + ops[c.op] + " '" + c.a + "' '" +
           (c.b ? c.b : "") + "'";
}

TEST(PathSys, SyntaxTable) {
    for (const PathCase &c : cases) {
        SCOPED_TRACE(Describe(c));
        // The factory hands over ownership. A fresh object for each row keeps text from one case
        // out of the next.
        std::unique_ptr<PathSys> p(PathSys::CreateForOS(c.os));
        ASSERT_TRUE(p);
        switch (c.op) {
            case Canon:
                p->SetFromCanonical(StrPtr(c.a), StrPtr(c.b));
                EXPECT_STREQ(p->Text(), c.want);
                break;
            case Local:
                p->SetFromLocal(StrPtr(c.a), StrPtr(c.b));
                EXPECT_STREQ(p->Text(), c.want);
                break;
            case ToCanon: {
                *p = c.a;
                // Starts empty, so for the rows with answer 0 the check also shows that a failed
                // conversion adds no text.
                StrBuf out;
                EXPECT_EQ(p->ToCanonical(StrPtr(c.b), out), c.answer);
                EXPECT_STREQ(out.Text(), c.want);
                break;
            }
            case Parent: {
                *p = c.a;
                StrBuf last;
                // An answer of 0 means there is no parent, as for "/" or "C:\"; the path must then
                // stay as it was, and last is not looked at.
                EXPECT_EQ(p->ToParent(&last), c.answer);
                EXPECT_STREQ(p->Text(), c.want);
                if (c.last) {
                    EXPECT_STREQ(last.Text(), c.last);
                }
                break;
            }
            case Under:
                *p = c.a;
                EXPECT_EQ(p->IsUnderRoot(StrPtr(c.b)), c.answer);
                break;
        }
        // Whatever the operation did to the buffer, the text must still end in a zero byte exactly
        // at its length.
        EXPECT_EQ(p->Text()[p->Length()], 0);
    }
}

TEST(PathSys, CaseModeDecidesUnixRootTest) {
    // CaseMode is shared by the whole process, so it is put back at the end; the EXPECT checks do
    // not leave the function early, so that line is reached.
    int saved = StrPtr::CaseMode;
    PathUNIX p;
    p = "/R/a";
    StrPtr::CaseMode = 1;
    StrBuf out;
    EXPECT_EQ(p.ToCanonical(StrPtr("/r"), out), 1);
    EXPECT_STREQ(out.Text(), "/a");
    EXPECT_EQ(p.IsUnderRoot(StrPtr("/r")), 1);
    StrPtr::CaseMode = 0;
    EXPECT_EQ(p.IsUnderRoot(StrPtr("/r")), 0);
    StrPtr::CaseMode = saved;
}

// The result goes after what out already holds, so a caller who wants only the path must pass an
// empty buffer.
TEST(PathSys, ToCanonicalAppends) {
    PathUNIX p;
    p = "/r/x";
    StrBuf out("keep");
    EXPECT_EQ(p.ToCanonical(StrPtr("/r"), out), 1);
    EXPECT_STREQ(out.Text(), "keep/x");
}

// Here the root, and in the second call both arguments, point into the buffer being written. The
// result is right only if they are read before that buffer is overwritten or moved: "/a/b/c" as
// root and "a/b/c" from its second byte give "/a/b/c/a/b/c".
TEST(PathSys, ArgumentsMayBeTheObjectItself) {
    PathUNIX p;
    p = "/a/b";
    p.SetFromLocal(p, StrPtr("c"));
    EXPECT_STREQ(p.Text(), "/a/b/c");
    p.SetFromCanonical(p, StrPtr(p.Text() + 1));
    EXPECT_STREQ(p.Text(), "/a/b/c/a/b/c");
}

// The position of a name in the array is its index for CreateForOS, so both ways must lead to the
// same type. Indexes outside 0 to 3 give null.
TEST(PathSys, FactoryByName) {
    Error e;
    const char *names[] = {"UNIX", "vms", "NT", "Mac"};
    for (int i = 0; i < 4; i++) {
        std::unique_ptr<PathSys> byName(PathSys::CreateForOSName(StrPtr(names[i]), &e));
        std::unique_ptr<PathSys> byIndex(PathSys::CreateForOS(i));
        ASSERT_TRUE(byName) << names[i];
        EXPECT_EQ(filetest::TypeOf(*byName), filetest::TypeOf(*byIndex));
    }
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(PathSys::CreateForOS(4), nullptr);
    EXPECT_EQ(PathSys::CreateForOS(-1), nullptr);

    // Names are compared with case, so "unix" is unknown: the result is null and the error is
    // fatal. This comes after the check that e is still unset.
    EXPECT_EQ(PathSys::CreateForOSName(StrPtr("unix"), &e), nullptr);
    EXPECT_TRUE(e.IsFatal());
    StrBuf msg;
    e.Fmt(&msg);
    EXPECT_STREQ(msg.Text(), "Don't know how to translate paths for OS 'unix'!");

    std::unique_ptr<PathSys> local(PathSys::Create());
    EXPECT_NE(dynamic_cast<PathUNIX *>(local.get()), nullptr);
    EXPECT_STREQ(PathSys::GetOS(), "UNIX");
}

// Each escape is a percent sign and the hex code of one ASCII character: %40 is '@', %23 '#', %25
// '%' and %2A '*'. Text without escapes comes through unchanged.
TEST(PathSys, DecodeSpecialChars) {
    PathUNIX p;
    p = "/a/%40b%23c%25d%2A";
    p.DecodeSpecialChars();
    EXPECT_STREQ(p.Text(), "/a/@b#c%d*");
    p = "/plain";
    p.DecodeSpecialChars();
    EXPECT_STREQ(p.Text(), "/plain");
}

}  // namespace
