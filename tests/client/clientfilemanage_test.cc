// "client-DeleteFile", "client-MoveFile" and "client-ChmodFile" run
// in-process: what happens on disk, what the server is answered, and that
// a change that did not happen is never confirmed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "files/fileio.h"
#include "support/datetime.h"
#include "support/strarray.h"
#include "tests/client/workspacetest.h"

namespace {

using namespace clienttest;

// A file whose removal fails while it stays where it is (a busy file on
// some systems; root may remove anything here).
class StuckFile : public FileIOBinary {
public:
    // Stands in for a removal the system refuses: the disk is untouched, errno is set before the
    // error is reported, and a null e means the failure leaves no other trace than errno.
    void Unlink(Error *e) override
    {
        errno = EBUSY;
        if (e)
            e->SysError("unlink", path.Text());
    }
};

// Replaces the file objects the client works with, so that every removal through a binary or text
// file fails while other file types behave as in Recorder.
class StuckUser : public Recorder {
public:
    FileSys *File(FileSysType type) override
    {
        // Only the low four bits choose the kind of file. Flags in higher bits do not matter here,
        // so FTYPE_TEXT with 0x10 added still yields a StuckFile.
        if ((type & 0x0F) != FTYPE_BINARY && (type & 0x0F) != FTYPE_TEXT)
            return Recorder::File(type);
        StuckFile *f = new StuckFile;
        // The full type is kept, including the bits the mask ignored. Nothing here holds on to the
        // pointer, so releasing the object is left to the caller.
        f->type = type;
        return f;
    }
};

// Runs one client call at a time and judges it by three things: the functions recorded in c.sent,
// the errors recorded in ui.errors, and the files left in the workspace.
class FileManage : public WorkspaceTest {
protected:
    // The functions the client called, in order.
    std::string Funcs()
    {
        // Names are joined by single spaces, so two answers read "ok no" and silence reads "". The
        // tests pass short words as confirm and decline, and the one that comes back here shows
        // which was chosen.
        std::string out;
        for (const Sent &s : c.sent)
            out += (out.empty() ? "" : " ") + s.func;
        return out;
    }
    std::string Errors()
    {
        // Each error is closed with a newline, so a test comparing the whole text must expect one
        // at the end even for a single error.
        std::string out;
        for (const std::string &e : ui.errors)
            out += e + "\n";
        return out;
    }
    // A fresh directory of its own for one case, holding one other file
    // so that removing emptied directories stops there.
    std::string CaseDir(const std::string &name)
    {
        // The name must be new within a test, because mkdir fails on an existing directory and
        // that is reported as a failed expectation.
        std::string d = ws + "/" + name;
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        WriteFile(d + "/keep", "k");
        return d;
    }
    // Forgets only what was recorded. State inside the client, such as handles, the permitted path
    // and the server's case setting, carries over to the next call, and some tests depend on that.
    void Reset()
    {
        c.sent.clear();
        ui.errors.clear();
        ui.messages.clear();
    }
};

// Shared by the tests so that Md5(kData) is the matching digest for a file written with it, and so
// that a moved file can be recognised by its content.
const std::string kData = "the content\n";

}  // namespace

TEST_F(FileManage, DeleteCases)
{
    // The member gone tells whether the path is empty afterwards, not whether the client removed
    // anything: a file that was missing beforehand counts as gone even where the reply is "no".
    struct Case {
        const char *name;
        std::function<void(const std::string &f)> setup;
        Vars vars;
        bool gone;
        const char *reply;  // "" when nothing is sent
        const char *error;  // a part of the reported error; "" for none
    } cases[] = {
        {"a plain file", nullptr, {}, true, "ok", ""},
        {"already gone", [](const std::string &f) { unlink(f.c_str()); }, {}, true, "ok", ""},
        {"a directory",
         [](const std::string &f) {
             // The path is taken over by a directory, which the client leaves in place. The server
             // still gets "ok" and no error is shown.
             unlink(f.c_str());
             mkdir(f.c_str(), 0755);
         },
         {}, false, "ok", ""},
        {"a link to a directory is the link",
         [](const std::string &f) {
             // The link points at the very directory it stands in. Following it would endanger the
             // neighbouring file, which is checked after each case.
             unlink(f.c_str());
             symlink(".", f.c_str());
         },
         {}, true, "ok", ""},
        {"digest matches", nullptr, {{"digestType", "md5"}, {"digest", Md5(kData)}}, true, "ok",
         ""},
        {"digest differs", nullptr, {{"digestType", "md5"}, {"digest", Md5("other\n")}}, false,
         "no", "Can't delete modified file"},
        {"digest kind without a digest", nullptr, {{"digestType", "md5"}}, false, "no",
         "Can't delete modified file"},
        {"an unknown digest kind never matches, not even an empty digest", nullptr,
         {{"digestType", "crc32"}, {"digest", ""}}, false, "no", "Can't delete modified file"},
        {"a gone file with a digest kind", [](const std::string &f) { unlink(f.c_str()); },
         {{"digestType", "md5"}, {"digest", Md5(kData)}}, true, "no",
         "Can't delete modified file"},
        {"noclobber, writable, with a handle", nullptr, {{"noclobber", ""}, {"handle", "h1"}},
         false, "no", "Can't clobber writable file"},
        {"noclobber without a handle", nullptr, {{"noclobber", ""}}, true, "ok", ""},
        {"noclobber false", nullptr, {{"noclobber", "false"}, {"handle", "h2"}}, true, "ok", ""},
        {"noclobber, read-only", [](const std::string &f) { chmod(f.c_str(), 0444); },
         {{"noclobber", ""}, {"handle", "h3"}}, true, "ok", ""},
        {"a protected file", nullptr, {{"path", ".v9config"}}, false, "no",
         "is protected by 'V9_SYSTEMIGNORE'"},
    };
    // Numbers the directories d0, d1 and so on, so no case sees what an earlier one left behind.
    int i = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reset();
        std::string dir = CaseDir("d" + std::to_string(i++));
        std::string f = dir + "/f";
        WriteFile(f, kData);
        // A nullptr in the table becomes an empty std::function. It tests false here, and calling
        // it would throw.
        if (k.setup)
            k.setup(f);
        // The defaults go in first so that a case can replace them. Both answers are always
        // offered, so the reply shows which one the client picked.
        Vars v = {{"path", f}, {"confirm", "ok"}, {"decline", "no"}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        // The table cannot know the case's directory, so a bare ".v9config" serves as a marker and
        // is turned into a full path here. f is changed too, since the check after the call must
        // look at the protected file.
        if (v["path"] == ".v9config") {
            f = dir + "/.v9config";
            v["path"] = f;
            WriteFile(f, "x");
        }
        c.Call("client-DeleteFile", v);
        EXPECT_EQ(!k.gone, Exists(f));
        EXPECT_EQ(k.reply, Funcs());
        // The size is asserted before ui.errors[0] is read. A wrong count ends the whole test, so
        // the remaining cases do not run.
        if (*k.error) {
            ASSERT_EQ(1u, ui.errors.size()) << Errors();
            EXPECT_NE(std::string::npos, ui.errors[0].find(k.error)) << Errors();
        } else {
            EXPECT_EQ("", Errors());
        }
        EXPECT_TRUE(Exists(dir + "/keep"));
    }
}

// What the handle keeps decides the server's later "client-Ack" too.
TEST_F(FileManage, ARefusedDeleteFailsItsHandle)
{
    // No decline is sent with the delete, so the refusal cannot be answered at once. It stays with
    // handle "h" until the acknowledgement asks about that handle and gets its decline, "nack".
    std::string f = CaseDir("d") + "/f";
    WriteFile(f, kData);
    c.Call("client-DeleteFile",
           {{"path", f}, {"handle", "h"}, {"digestType", "md5"}, {"digest", Md5("x")}});
    EXPECT_EQ("", Funcs()) << "nothing asked, nothing answered";
    c.Call("client-Ack", {{"handle", "h"}, {"confirm", "ack"}, {"decline", "nack"}});
    EXPECT_EQ("nack", Funcs());
    EXPECT_TRUE(Exists(f));
}

TEST_F(FileManage, AFailedUnlinkOfAPresentFileIsNeverConfirmed)
{
    // Errors now arrive in stuck instead of ui, which is why the checks below read stuck.errors.
    StuckUser stuck;
    c.SetHandlerUi(&stuck);
    std::string f = CaseDir("d") + "/f";
    WriteFile(f, kData);
    // All cases offer confirm as well, so a wrongly confirmed delete would show up as "ok" in the
    // reply, even in the case that has no decline and expects silence.
    struct Case {
        const char *name;
        Vars vars;
        const char *reply;
    } cases[] = {
        {"with a handle", {{"handle", "h"}, {"decline", "no"}}, "no"},
        {"without a handle", {{"decline", "no"}}, "no"},
        {"without a handle or decline", {}, ""},
        {"with rmdir", {{"rmdir", ""}, {"decline", "no"}}, "no"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Reset() would not do here, because it clears the errors of ui and not those of stuck.
        c.sent.clear();
        stuck.errors.clear();
        Vars v = {{"path", f}, {"confirm", "ok"}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        c.Call("client-DeleteFile", v);
        EXPECT_TRUE(Exists(f));
        EXPECT_EQ(k.reply, Funcs());
        ASSERT_EQ(1u, stuck.errors.size());
        EXPECT_NE(std::string::npos, stuck.errors[0].find("unlink")) << stuck.errors[0];
    }
    // The client's own error count is not reset by clearing the recorders, so it has grown by at
    // least one for each of the four cases.
    EXPECT_GE(c.GetErrors(), 4);
}

// A failure that a decline has answered is told once: the next change
// under the same handle is judged on its own.
TEST_F(FileManage, ADeclinedFailureIsNotHeldAgainstTheHandlesNextChange)
{
    std::string dir = CaseDir("d");
    WriteFile(dir + "/f", kData);
    WriteFile(dir + "/g", kData);
    // Both deletes are built from these variables, so they share the handle and differ only in the
    // path and in the digest that makes the first one fail.
    Vars v = {{"handle", "h"}, {"confirm", "ok"}, {"decline", "no"}};
    Vars bad = v;
    bad["path"] = dir + "/f";
    bad["digestType"] = "md5";
    bad["digest"] = Md5("x");
    c.Call("client-DeleteFile", bad);
    EXPECT_EQ("no", Funcs());
    EXPECT_TRUE(Exists(dir + "/f"));

    Reset();
    Vars good = v;
    good["path"] = dir + "/g";
    c.Call("client-DeleteFile", good);
    EXPECT_FALSE(Exists(dir + "/g"));
    EXPECT_EQ("ok", Funcs()) << "the file is gone; the server must hear so";
    Reset();
    // The acknowledgement confirms the handle: the first failure was used up by its "no", and the
    // second delete added none.
    c.Call("client-Ack", {{"handle", "h"}, {"confirm", "ack"}, {"decline", "nack"}});
    EXPECT_EQ("ack", Funcs());
}

// The directory of a reverted move is counted only where the server may
// look: its contents elsewhere are none of its business.
TEST_F(FileManage, AReversedMovesDirectoryIsCountedOnlyInsideThePermittedPath)
{
    // The two directories are siblings: the file to delete lies inside the permitted one, the
    // directory named for the reverted move does not.
    std::string root = ws + "/root";
    std::string other = ws + "/other";
    ASSERT_EQ(0, system(("mkdir -p '" + root + "' '" + other + "'").c_str()));
    WriteFile(root + "/f", kData);
    // With two files here, counting them would produce the "is not empty" error instead. The
    // expected text therefore shows that the path is judged before the contents are looked at.
    WriteFile(other + "/a", kData);
    WriteFile(other + "/b", kData);
    StrArray dirs;
    dirs.Put()->Set(root.c_str());
    c.SetClientPathList(dirs);
    c.Call("client-DeleteFile", {{"path", root + "/f"},
                                 {"revertmovermdir", other},
                                 {"confirm", "ok"},
                                 {"decline", "no"}});
    EXPECT_EQ("no", Funcs());
    EXPECT_TRUE(Exists(root + "/f"));
    ASSERT_EQ(1u, ui.errors.size()) << Errors();
    EXPECT_NE(std::string::npos, ui.errors[0].find("is not inside permitted filesystem path"))
        << Errors();
}

TEST_F(FileManage, DeleteRemovesEmptiedDirectories)
{
    // rmdir: up to the first directory that holds something else.
    std::string dir = CaseDir("a");
    // Removing f empties c, then b. The walk ends at a, which still holds keep.
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "/b/c'").c_str()));
    WriteFile(dir + "/b/c/f", kData);
    c.Call("client-DeleteFile", {{"path", dir + "/b/c/f"}, {"rmdir", ""}, {"confirm", "ok"}});
    EXPECT_EQ("ok", Funcs());
    EXPECT_FALSE(Exists(dir + "/b"));
    EXPECT_TRUE(Exists(dir));

    // Without rmdir (or with "false") the directories stay.
    Reset();
    // The step before removed b and c, so they are built again. No confirm is sent this time, so
    // only the disk is checked.
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "/b/c'").c_str()));
    WriteFile(dir + "/b/c/f", kData);
    c.Call("client-DeleteFile", {{"path", dir + "/b/c/f"}, {"rmdir", "false"}});
    EXPECT_FALSE(Exists(dir + "/b/c/f"));
    EXPECT_TRUE(Exists(dir + "/b/c"));

    // preserveCWD: never the working directory.
    Reset();
    // The directory b/c is still there from the step before, so only the file is written anew.
    WriteFile(dir + "/b/c/f", kData);
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir((dir + "/b").c_str()));
    c.Call("client-DeleteFile", {{"path", dir + "/b/c/f"}, {"rmdir", "preserveCWD"}});
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked. While it was b, the walk removed c and stopped at b although b was empty.
    ASSERT_EQ(0, chdir(saved));
    EXPECT_FALSE(Exists(dir + "/b/c"));
    EXPECT_TRUE(Exists(dir + "/b"));

    // A reverted move's directory holding only the file goes with it.
    Reset();
    // The directory disappears without rmdir being sent: naming it in revertmovermdir is enough
    // when the file is all it holds.
    ASSERT_EQ(0, mkdir((dir + "/moved").c_str(), 0755));
    WriteFile(dir + "/moved/f", kData);
    c.Call("client-DeleteFile",
           {{"path", dir + "/moved/f"}, {"revertmovermdir", dir + "/moved"}, {"confirm", "ok"}});
    EXPECT_EQ("ok", Funcs());
    EXPECT_FALSE(Exists(dir + "/moved"));

    // Holding more, it is refused.
    Reset();
    // The second file, g, makes the difference. The refusal comes before any removal, so f must
    // still exist afterwards.
    ASSERT_EQ(0, mkdir((dir + "/moved").c_str(), 0755));
    WriteFile(dir + "/moved/f", kData);
    WriteFile(dir + "/moved/g", kData);
    c.Call("client-DeleteFile", {{"path", dir + "/moved/f"},
                                 {"revertmovermdir", dir + "/moved"},
                                 {"handle", "h"},
                                 {"confirm", "ok"},
                                 {"decline", "no"}});
    EXPECT_EQ("no", Funcs());
    EXPECT_TRUE(Exists(dir + "/moved/f"));
    EXPECT_EQ("Directory " + dir + "/moved is not empty.\n", Errors());
}

// The walk upwards stays inside the directories the server may name: the
// permitted directory itself survives even when it ends up empty.
TEST_F(FileManage, EmptiedDirectoriesAreRemovedOnlyInsideThePermittedPath)
{
    // Unlike the directories from CaseDir, root has no keep file. Once a is gone it is empty, and
    // only the permitted path stops the walk from removing it.
    std::string root = ws + "/root";
    ASSERT_EQ(0, system(("mkdir -p '" + root + "/a/b'").c_str()));
    WriteFile(root + "/a/b/f", kData);
    StrArray dirs;
    dirs.Put()->Set(root.c_str());
    c.SetClientPathList(dirs);
    c.Call("client-DeleteFile", {{"path", root + "/a/b/f"}, {"rmdir", ""}, {"confirm", "ok"}});
    EXPECT_EQ("ok", Funcs());
    EXPECT_FALSE(Exists(root + "/a"));
    EXPECT_TRUE(Exists(root));

    // So does a move's source directory.
    Reset();
    // The permitted path set above still applies. The source lies inside it, but the target does
    // not, and without a decline the refusal sends nothing.
    ASSERT_EQ(0, system(("mkdir -p '" + root + "/x'").c_str()));
    WriteFile(root + "/x/f", kData);
    c.Call("client-MoveFile",
           {{"path", root + "/x/f"}, {"path2", ws + "/elsewhere"}, {"rmdir", ""}, {"confirm", "ok"}});
    EXPECT_EQ("", Funcs()) << "the target lies outside";
    EXPECT_TRUE(Exists(root + "/x/f"));
    EXPECT_EQ("File " + ws + "/elsewhere is not inside permitted filesystem path " + root + "\n",
              Errors());
    Reset();
    // The refused move left x/f in place, so the same source serves again, now with a target
    // inside root. Moving it empties x, which is removed while root stays.
    c.Call("client-MoveFile",
           {{"path", root + "/x/f"}, {"path2", root + "/g"}, {"rmdir", ""}, {"confirm", "ok"}});
    EXPECT_EQ("ok", Funcs());
    EXPECT_FALSE(Exists(root + "/x"));
    EXPECT_EQ(kData, ReadFile(root + "/g"));
}

TEST_F(FileManage, DeleteShowsProgress)
{
    // LogProgress writes through a pointer to log, so this object has to outlive the progress
    // objects it creates.
    class ProgressUser : public Recorder {
    public:
        ClientProgress *CreateProgress(int type, int64_t) override
        {
            return new LogProgress(&log, type);
        }
        std::vector<std::string> log;
    } pu;
    c.SetHandlerUi(&pu);
    std::string f = CaseDir("d") + "/f";
    WriteFile(f, kData);
    c.Call("client-DeleteFile", {{"path", f}});
    // Guards front() and back() below, which must not be called on an empty vector.
    ASSERT_FALSE(pu.log.empty());
    // Creation has to be the first entry and destruction the last, so the progress object is also
    // released. The update and the final "done 0" may stand anywhere between.
    EXPECT_EQ("new 7", pu.log.front());
    EXPECT_EQ("deleted", pu.log.back());
    EXPECT_NE(pu.log.end(), std::find(pu.log.begin(), pu.log.end(), "update 1"));
    EXPECT_NE(pu.log.end(), std::find(pu.log.begin(), pu.log.end(), "done 0"));
}

TEST_F(FileManage, MoveCases)
{
    // The names from and to are relative to the case's directory. No case sends a decline, so a
    // refused move is seen as an empty reply plus one error.
    struct Case {
        const char *name;
        std::function<void(const std::string &d)> setup;
        const char *from;
        const char *to;
        Vars vars;
        bool moved;
        const char *error;
    } cases[] = {
        {"to a new directory", nullptr, "f", "new/dir/g", {}, true, ""},
        {"source missing", [](const std::string &d) { unlink((d + "/f").c_str()); }, "f", "g", {},
         false, "f - file does not exist."},
        {"target exists", [](const std::string &d) { WriteFile(d + "/g", "old"); }, "f", "g", {},
         false, "g - can't overwrite existing file."},
        {"target exists, forced", [](const std::string &d) { WriteFile(d + "/g", "old"); }, "f",
         "g", {{"force", ""}}, true, ""},
        {"back over the directory it became",
         [](const std::string &d) {
             // The file sits in x and is to become x itself, so the directory has to make way for
             // it. Afterwards x is a plain file, and x/f can no longer exist.
             unlink((d + "/f").c_str());
             mkdir((d + "/x").c_str(), 0755);
             WriteFile(d + "/x/f", kData);
         },
         "x/f", "x", {}, true, ""},
        {"back over a directory holding more",
         [](const std::string &d) {
             // The same move as in the case before, but other also lives in x, so making way would
             // lose a file and the move is refused.
             mkdir((d + "/x").c_str(), 0755);
             rename((d + "/f").c_str(), (d + "/x/f").c_str());
             WriteFile(d + "/x/other", "o");
         },
         "x/f", "x", {}, false, "x is not empty."},
        {"a link is moved as a link",
         [](const std::string &d) {
             // The link names keep, whose content differs from kData. What matters is that the
             // target is itself a link, so its content is not compared.
             unlink((d + "/f").c_str());
             symlink("keep", (d + "/f").c_str());
         },
         "f", "g", {{"type", "4"}}, true, ""},
    };
    int i = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reset();
        std::string d = CaseDir("m" + std::to_string(i++));
        WriteFile(d + "/f", kData);
        if (k.setup)
            k.setup(d);
        std::string from = d + "/" + k.from, to = d + "/" + k.to;
        // Taken after the setup and before the call, because a successful move removes the source.
        // With a missing source lstat fails, link becomes false and the contents of before are not
        // used.
        struct stat before;
        bool link = lstat(from.c_str(), &before) == 0 && S_ISLNK(before.st_mode);
        Vars v = {{"path", from}, {"path2", to}, {"confirm", "ok"}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        c.Call("client-MoveFile", v);
        EXPECT_EQ(k.moved ? "ok" : "", Funcs());
        if (k.moved) {
            EXPECT_FALSE(Exists(from));
            // Uses lstat so that a moved link is examined itself rather than the file it points
            // to.
            struct stat st;
            ASSERT_EQ(0, lstat(to.c_str(), &st));
            if (link)
                EXPECT_TRUE(S_ISLNK(st.st_mode));
            else
                EXPECT_EQ(kData, ReadFile(to));
            EXPECT_EQ("", Errors());
        } else {
            ASSERT_EQ(1u, ui.errors.size()) << Errors();
            EXPECT_NE(std::string::npos, ui.errors[0].find(k.error)) << Errors();
            // The name is wrapped in a std::string because comparing two char pointers would
            // compare addresses. In this case both files must come through unchanged.
            if (std::string(k.name) == "target exists") {
                EXPECT_EQ("old", ReadFile(to));
                EXPECT_EQ(kData, ReadFile(from));
            }
        }
    }
}

TEST_F(FileManage, MoveRemovesTheSourcesEmptiedDirectories)
{
    // Moving f out empties b and then a. The walk stops at the case's directory, which holds keep
    // and by then also g.
    std::string d = CaseDir("m");
    ASSERT_EQ(0, system(("mkdir -p '" + d + "/a/b'").c_str()));
    WriteFile(d + "/a/b/f", kData);
    c.Call("client-MoveFile",
           {{"path", d + "/a/b/f"}, {"path2", d + "/g"}, {"rmdir", ""}, {"confirm", "ok"}});
    EXPECT_EQ("ok", Funcs());
    EXPECT_FALSE(Exists(d + "/a"));
    EXPECT_TRUE(Exists(d + "/g"));
}

// A change of letter case only: a server that tells cases apart allows it
// on a client whose case rule folds case; a case-insensitive server does
// not.
TEST_F(FileManage, MoveToAnotherCaseOfTheSameName)
{
    // CaseMode is shared by the whole process. The destructor restores it however the test ends,
    // so later tests do not inherit the changed rule.
    struct CaseGuard {
        int old = StrPtr::CaseMode;
        ~CaseGuard() { StrPtr::CaseMode = old; }
    } guard;
    StrPtr::CaseMode = 1;
    std::string d = CaseDir("m");
    // Both names are written anew in each round, as the first one moves Name away. There the
    // existing "name" is overwritten without force; with the case-insensitive server it keeps
    // "old".
    for (bool nocase : {false, true}) {
        SCOPED_TRACE(nocase ? "case-insensitive server" : "case-sensitive server");
        Reset();
        WriteFile(d + "/Name", kData);
        WriteFile(d + "/name", "old");
        c.SetServerNocase(nocase);
        c.Call("client-MoveFile", {{"path", d + "/Name"}, {"path2", d + "/name"}, {"confirm", "ok"}});
        EXPECT_EQ(nocase ? "" : "ok", Funcs());
        EXPECT_EQ(nocase ? "old" : kData, ReadFile(d + "/name"));
    }
    // A client whose case rule tells cases apart sees two names.
    StrPtr::CaseMode = 0;
    // The server setting equals that of the first round above, where the move went through. Only
    // the client's rule differs, so "name" now counts as another existing file and is not
    // overwritten.
    Reset();
    c.SetServerNocase(false);
    WriteFile(d + "/Name", kData);
    WriteFile(d + "/name", "old");
    c.Call("client-MoveFile", {{"path", d + "/Name"}, {"path2", d + "/name"}, {"confirm", "ok"}});
    EXPECT_EQ("", Funcs());
    EXPECT_EQ("old", ReadFile(d + "/name"));
}

TEST_F(FileManage, MoveNeedsItsVariables)
{
    std::string d = CaseDir("m");
    WriteFile(d + "/f", kData);
    // The missing variable is reported through c.Left() rather than ui.errors, and the call ends
    // before anything is moved or answered.
    c.Call("client-MoveFile", {{"path", d + "/f"}, {"confirm", "ok"}});
    EXPECT_NE(std::string::npos, c.Left().find("Required parameter 'path2' not set!"));
    EXPECT_EQ("", Funcs());
    EXPECT_TRUE(Exists(d + "/f"));
}

TEST_F(FileManage, Chmod)
{
    std::string d = CaseDir("c");
    std::string f = d + "/f";
    WriteFile(f, kData);
    // Sets a known writable mode, so the test does not depend on how WriteFile creates files.
    chmod(f.c_str(), 0644);

    c.Call("client-ChmodFile", {{"path", f}, {"perms", "ro"}, {"confirm", "ok"}});
    EXPECT_EQ("ok", Funcs());
    EXPECT_EQ(0444, Mode(f));

    Reset();
    // The expected mode assumes a umask of 022: 0777 without those bits is 0755. Without confirm,
    // a successful change is not answered.
    c.Call("client-ChmodFile", {{"path", f}, {"perms", "rw"}, {"type", "2"}});
    EXPECT_EQ("", Funcs());
    EXPECT_EQ(0755, Mode(f)) << "executable, read-write, under the umask";

    // The time applies to a writable file only.
    const int64_t when = 1000000000;
    Reset();
    // The file is still 0755 from the step before, so it is writable when the call arrives. It
    // gets the time and ends up read-only.
    c.Call("client-ChmodFile",
           {{"path", f}, {"perms", "ro"}, {"time", std::to_string(when)}, {"confirm", "ok"}});
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    // The time sent is not stored as it stands: the local offset is taken off first, so the
    // expectation goes through the same conversion.
    EXPECT_EQ(DateTime::SubtractLocalOffset(when), st.st_mtime);
    EXPECT_EQ(0444, Mode(f));

    Reset();
    // What counts is the mode before the change. The file arrives as 0444, so the later time is
    // ignored although the call makes it writable. No type is sent, so the result is 0666 without
    // umask 022, that is 0644.
    c.Call("client-ChmodFile",
           {{"path", f}, {"perms", "rw"}, {"time", std::to_string(when + 5000)}, {"confirm", "ok"}});
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(DateTime::SubtractLocalOffset(when), st.st_mtime) << "was read-only";
    EXPECT_EQ(0644, Mode(f));
    EXPECT_EQ("ok", Funcs());
    EXPECT_EQ("", Errors());
}

// A permission change that did not happen is not confirmed.
TEST_F(FileManage, AFailedChmodIsDeclined)
{
    // Nothing is ever created at this path, so each permission change on it must fail.
    std::string missing = ws + "/missing";
    c.Call("client-ChmodFile",
           {{"path", missing}, {"perms", "rw"}, {"confirm", "ok"}, {"decline", "no"}});
    EXPECT_EQ("no", Funcs());
    EXPECT_EQ(1u, ui.errors.size());

    Reset();
    // The same failure without a decline: the client stays silent rather than falling back on
    // confirm.
    c.Call("client-ChmodFile", {{"path", missing}, {"perms", "rw"}, {"confirm", "ok"}});
    EXPECT_EQ("", Funcs());

    Reset();
    // Leaving out perms stops the call earlier, with an error about the variable and again no
    // answer.
    c.Call("client-ChmodFile", {{"path", missing}, {"confirm", "ok"}});
    EXPECT_NE(std::string::npos, c.Left().find("Required parameter 'perms' not set!"));
    EXPECT_EQ("", Funcs());
}
