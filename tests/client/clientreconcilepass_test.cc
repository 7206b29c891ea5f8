// The edit and add passes of a reconcile run, driven in-process: a test
// makes a workspace, sets a message's variables, runs the handler and
// reads the answers the Client would have sent.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientreconcile.h"
#include "client/clientservice.h"
#include "files/fileio.h"
#include "i18n/charset.h"
#include "support/digest.h"
#include "support/msgs.h"
#include "support/strarray.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

using namespace clienttest;

namespace {

// The harness's client, answering as a server of today would expect.
class ReconcileClient : public HarnessClient {
public:
    // The level is set once here, so every test starts from the same server level and changes just
    // what it is about, such as the xfiles setting or the charset.
    ReconcileClient() { SetServerLevel(99); }
    // Dispatches func; the error the handler left.
    std::string Call(const char *func, const Vars &vars)
    {
        // The base call's own result is dropped. An empty string from Left() means that the
        // handler left no error, and Add() insists on that.
        HarnessClient::Call(func, vars);
        return Left();
    }
};

// An absent name reads as "<unset>", so a table can tell a variable that was never given from one
// given with an empty value, as flags such as "traverse" are.
std::string Get(const Vars &v, const std::string &name)
{
    auto it = v.find(name);
    return it == v.end() ? "<unset>" : it->second;
}

// The function an answer calls is kept apart from its variables, so "func" is picked out first and
// any other name is looked up among the variables.
std::string Get(const Sent &s, const std::string &name)
{
    return name == "func" ? s.func : s[name];
}

// A directory whose listing fails, as an unreadable one does for a user
// without the right (the tests may run as root, who reads everything).
class ScanUser : public ClientUser {
public:
    class ListingFile : public FileIOBinary {
    public:
        explicit ListingFile(const std::string &failing) : failing(failing) {}
        StrArray *ScanDir(Error *e) override
        {
            // The match is on the whole path: the one directory named is refused, while its parent
            // and siblings list as usual. An empty name turns the refusal off.
            if (!failing.empty() && path.Text() == failing) {
                e->Set(MsgSupp::NoParm) << "listing refused";
                return nullptr;
            }
            return FileIOBinary::ScanDir(e);
        }
        // A copy taken when the object is made, so a later change to ScanUser::unreadable affects
        // new objects and not this one.
        std::string failing;
    };

    // Binary types with no FTYPE_M_COMPMASK bit get the class whose listing can fail. All other
    // types go to ClientUser, text ones with their line end bits replaced first when crlf is set.
    FileSys *File(FileSysType type) override
    {
        if ((type & FTYPE_CLASSMASK) == FTYPE_BINARY && !(type & FTYPE_M_COMPMASK)) {
            FileSys *f = new ListingFile(unreadable);
            // The object is made here and not by the base File(), so its type must be set by hand.
            // It gets the full type asked for, not just the class bits tested above.
            f->type = type;
            return f;
        }
        // Text read the way a client with CRLF line ends reads it.
        if (crlf && (type & FTYPE_CLASSMASK) == FTYPE_TEXT)
            return ClientUser::File((type & ~FTYPE_LINEEND) | FTYPE_LE_CRLF);
        return ClientUser::File(type);
    }
    // Errors are formatted at once and kept in order, so a test can count them and search their
    // text after the call. Nothing empties the list between passes unless the test does.
    void HandleError(Error *e) override { errors.push_back(Fmt(*e)); }

    std::string unreadable;
    bool crlf = false;
    std::vector<std::string> errors;
};

// The client keeps its reconcile handle from one call to the next, so an Edit() followed by an
// Add() in the same test belongs to one run. A test that wants a new run has to flush the old one.
class ReconcileTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        ws = base + "/ws";
        ASSERT_EQ(0, mkdir(ws.c_str(), 0700));
        // The temporary directory is open to the server too: keep it apart.
        std::string tmp = base + "/tmp";
        ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
        // It lies beside the workspace and not inside it, so a temporary file can't turn up among
        // the names an add pass finds.
        setenv("TEMP", tmp.c_str(), 1);
        client.SetClientPath(ws.c_str());
        client.SetIgnoreFile(".ignore");
        client.SetIdleUi(&ui);
    }

    std::string Path(const std::string &rel) { return ws + "/" + rel; }

    std::string Put(const std::string &rel, const std::string &text)
    {
        std::string p = Path(rel);
        // The search starts past the slash that follows ws, so directories are made below the
        // workspace alone, one level at a time: "a/b/c" makes ws/a, then ws/a/b. When a directory
        // is already there mkdir fails, and that is ignored so that several files can share it.
        for (size_t slash = p.find('/', ws.size() + 1); slash != std::string::npos; slash = p.find('/', slash + 1))
            mkdir(p.substr(0, slash).c_str(), 0700);
        WriteFile(p, text);
        return p;
    }

    // An add pass over the workspace; every file<n> of every answer, in order.
    std::vector<std::string> Add(Vars extra = {}, std::vector<std::string> mapLines = {})
    {
        // Flags count by being present, so "traverse" has an empty value. "confirm" names the
        // function that the answers come back under.
        Vars msg = {{"dir", ws}, {"confirm", "client-Ack"}, {"traverse", ""}};
        if (mapLines.empty())
            mapLines = {ws + "/..."};
        // View lines are numbered from mapTable0 in the order given. The order matters, as tests
        // put an exclusion such as "-ws/gen/..." after the line that takes in the whole workspace.
        for (size_t i = 0; i < mapLines.size(); i++)
            msg["mapTable" + std::to_string(i)] = mapLines[i];
        // A flag given as "<drop>" is left out.
        for (const auto &v : extra) {
            if (v.second == "<drop>")
                msg.erase(v.first);
            else
                msg[v.first] = v.second;
        }
        // Earlier answers are dropped first, so that Files() and the tests' checks on client.sent
        // see this pass alone.
        client.sent.clear();
        EXPECT_EQ("", client.Call("client-ReconcileAdd", msg));
        return Files();
    }

    // Each answer numbers its files from file0 again, so the inner loop starts over for each one
    // and stops at the first number that is absent.
    std::vector<std::string> Files()
    {
        std::vector<std::string> out;
        for (const Sent &a : client.sent)
            for (int n = 0; a.Has("file" + std::to_string(n)); n++)
                out.push_back(Get(a, "file" + std::to_string(n)));
        return out;
    }

    // One edit message; its answer ("<none>" when there was none).
    Sent Edit(const Vars &vars)
    {
        Vars msg = vars;
        msg["confirm"] = "client-Ack";
        client.sent.clear();
        client.Call("client-ReconcileEdit", msg);
        if (client.sent.empty())
            return Sent{"", {{"status", "<none>"}}};
        EXPECT_EQ(1u, client.sent.size());
        return client.sent.back();
    }

    // Null when no run is open, which is the case before the first pass and after a flush.
    ReconcileHandle *Handle() { return ReconcileHandle::Lookup(&client); }

    // The paths that edit passes have recorded so far, in order; an add pass leaves these out.
    // With no run open the list is empty.
    std::vector<std::string> SkipList()
    {
        std::vector<std::string> out;
        if (ReconcileHandle *h = Handle())
            for (int i = 0; i < h->skipList->Count(); i++)
                out.push_back(h->skipList->Get(i)->Text());
        return out;
    }

    std::string ws;
    // Declared before client, which is given its address, so that it is destroyed after client.
    ScanUser ui;
    ReconcileClient client;
};

// In whole seconds, as the messages carry it; -1 when the file can't be examined.
int64_t ModTime(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// All cases run against one handle, so the skip list and the missing count grow from case to case
// and are checked as running totals.
TEST_F(ReconcileTest, EditStatuses)
{
    const std::string text = "some text\n";
    std::string file = Put("f.txt", text);
    // The link's target has the very content whose digest is sent. Following the link would give
    // "same", so the expected "exists" shows that the link itself was judged.
    ASSERT_EQ(0, symlink("f.txt", Path("link").c_str()));
    // Opening a pipe for reading blocks while nobody writes to it, so a handler that tried to make
    // its digest would hang the test.
    ASSERT_EQ(0, mkfifo(Path("pipe").c_str(), 0600));
    const std::string mtime = std::to_string(ModTime(file));
    const std::string size = std::to_string(text.size());

    struct Case {
        const char *what;
        Vars vars;
        std::string status;
        // It comes with "same" when the message named no digestType. The case "md5 by name" is
        // "same" too, yet carries no time.
        std::string time;  // the answer's "time"
        // Whether the path joins the skip list. A file missing from disk does not, nor does one
        // sent without a digest; a file that differs does.
        bool recorded;
    } cases[] = {
        {"nothing on disk", {{"path", Path("gone")}, {"digest", Md5(text)}}, "missing", "<unset>", false},
        {"no digest", {{"path", file}}, "exists", "<unset>", false},
        {"right digest", {{"path", file}, {"digest", Md5(text)}}, "same", mtime, true},
        {"right time, wrong digest: not read", {{"path", file}, {"digest", Md5("other")}, {"time", mtime}},
         "same", mtime, true},
        {"wrong time, right digest", {{"path", file}, {"digest", Md5(text)}, {"time", "12"}}, "same", mtime, true},
        {"wrong digest", {{"path", file}, {"digest", Md5("other")}}, "exists", "<unset>", true},
        {"other size: no digest made", {{"path", file}, {"digest", Md5(text)}, {"fileSize", "3"}}, "exists",
         "<unset>", true},
        {"same size", {{"path", file}, {"digest", Md5(text)}, {"fileSize", size}}, "same", mtime, true},
        {"a link where the type is text", {{"path", Path("link")}, {"digest", Md5(text)}}, "exists", "<unset>",
         true},
        {"a file where the type is a link", {{"path", file}, {"type", "4"}, {"digest", Md5(text)}}, "exists",
         "<unset>", true},
        {"a pipe is never read", {{"path", Path("pipe")}, {"digest", Md5("")}}, "exists", "<unset>", true},
        {"md5 by name", {{"path", file}, {"digest", Md5(text)}, {"digestType", "md5"}}, "same", "<unset>", true},
        {"sha256, wrong", {{"path", file}, {"digest", Md5(text)}, {"digestType", "sha256"}}, "exists", "<unset>",
         true},
        // An empty digest must not pass for the digest of a kind nobody knows.
        {"unknown kind", {{"path", file}, {"digest", ""}, {"digestType", "crc"}}, "exists", "<unset>", true},
    };
    int missing = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = SkipList().size();
        Sent answer = Edit(c.vars);
        EXPECT_EQ(c.status, Get(answer, "status"));
        EXPECT_EQ(c.time, Get(answer, "time"));
        // The answer repeats the type that was sent, and says "text" when the message had none.
        EXPECT_EQ(Get(c.vars, "type") == "<unset>" ? "text" : Get(c.vars, "type"), Get(answer, "type"));
        EXPECT_EQ("client-Ack", Get(answer, "func"));
        // Most cases name the same file, and each recorded one still adds an entry: duplicates are
        // kept, so the size goes up by exactly one.
        EXPECT_EQ(before + (c.recorded ? 1 : 0), SkipList().size());
        if (c.recorded) {
            EXPECT_EQ(Get(c.vars, "path"), SkipList().back());
        }
        missing += c.status == "missing";
        EXPECT_EQ(missing, Handle()->missingCount);
    }
    EXPECT_EQ("Reconcile Edit", std::string(Handle()->phase.Text()));
}

TEST_F(ReconcileTest, EditOfAPathTheServerMayNotNameIsRefused)
{
    std::string outside = base + "/outside";
    WriteFile(outside, "x");
    // The digest is right for the file, so if the path were let through the answer would be
    // "same". No answer at all shows that the path was refused before that.
    Sent answer = Edit({{"path", outside}, {"digest", Md5("x")}});
    EXPECT_EQ("<none>", Get(answer, "status"));
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find(outside)) << ui.errors[0];
    // "confirm" is required.
    EXPECT_NE(std::string::npos, client.Call("client-ReconcileEdit", {{"path", ws + "/a"}}).find("confirm"));
}

TEST_F(ReconcileTest, AddSendsBatchesOfAThousand)
{
    for (int i = 0; i < 2500; i++) {
        char name[32];
        // 700 files go to a directory, so d0 to d3 are used and the batch limits at 1000 and 2000
        // fall inside d1 and d2. Four padded digits make name order equal to number order.
        snprintf(name, sizeof name, "d%d/f%04d", i / 700, i);
        Put(name, "x");
    }
    std::vector<std::string> files = Add();
    // 2500 names make two full answers, file0 to file999, and a last one that ends at file499.
    ASSERT_EQ(3u, client.sent.size());
    EXPECT_TRUE(client.sent[0].Has("file999") && !client.sent[0].Has("file1000"));
    EXPECT_TRUE(client.sent[1].Has("file999") && !client.sent[1].Has("file1000"));
    EXPECT_TRUE(client.sent[2].Has("file499") && !client.sent[2].Has("file500"));
    for (const Sent &a : client.sent)
        EXPECT_EQ("client-Ack", Get(a, "func"));
    ASSERT_EQ(2500u, files.size());
    EXPECT_EQ(Path("d0/f0000"), files.front());
    EXPECT_EQ(Path("d3/f2499"), files.back());
    // Plain string order is enough here because no directory has a sibling such as "d0.txt", which
    // the scan and a plain sort would place differently.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));

    // Nothing new: one empty answer ends the list.
    EXPECT_TRUE(Add({}, {"-" + ws + "/..."}).empty());
    ASSERT_EQ(1u, client.sent.size());
    EXPECT_EQ("client-Ack", Get(client.sent[0], "func"));
}

TEST_F(ReconcileTest, AddLeavesOutWhatTheEditPassSawAndWhatTheViewExcludes)
{
    std::string known = Put("a/known.c", "k\n");
    Put("a/new.c", "n\n");
    Put("gen/out.o", "o");
    Put("b/x", "x");
    Put("b.txt", "t");
    Put(".ignore", "*.tmp\nbuild\n");
    Put("scratch.tmp", "s");
    Put("build/obj", "b");

    // These edits put two paths on the skip list. The list outlasts an add pass: all three passes
    // below leave both files out.
    EXPECT_EQ("same", Get(Edit({{"path", known}, {"digest", Md5("k\n")}}), "status"));
    EXPECT_EQ("same", Get(Edit({{"path", Path("b.txt")}, {"digest", Md5("t")}}), "status"));
    // A directory sorts before a sibling "b.txt", which a plain sort puts
    // after it: the known file must still be left out.
    std::vector<std::string> want = {Path(".ignore"), Path("a/new.c"), Path("b/x")};
    EXPECT_EQ(want, Add({}, {ws + "/...", "-" + ws + "/gen/..."}));

    // Without the ignore rules the ignored ones come too.
    want = {Path(".ignore"), Path("a/new.c"), Path("b/x"), Path("build/obj"), Path("scratch.tmp")};
    EXPECT_EQ(want, Add({{"skipIgnore", ""}}, {ws + "/...", "-" + ws + "/gen/..."}));

    // Without "traverse" only the top level is looked at.
    want = {Path(".ignore")};
    // Of the files at the top, "b.txt" is already known and "scratch.tmp" is ignored, which leaves
    // the ignore file itself.
    EXPECT_EQ(want, Add({{"traverse", "<drop>"}}, {ws + "/...", "-" + ws + "/gen/..."}));
}

TEST_F(ReconcileTest, AddDetailsPerFlag)
{
    std::string a = Put("a", "alpha\n");
    std::string b = Put("b", "be\n");
    const std::string ta = std::to_string(ModTime(a));

    struct Case {
        const char *what;
        Vars flags;
        // Sends an edit for a file that is gone before the add pass. The missing count alone then
        // makes the pass send sizes, without sendFileSize.
        bool missingBefore;
        std::vector<std::string> present;  // for file 0
        std::vector<std::string> absent;
    } cases[] = {
        {"names only", {}, false, {}, {"fileSize0", "digest0", "time0", "type0"}},
        {"sizes and digests", {{"sendFileSize", ""}, {"sendDigest", ""}}, false, {"fileSize0", "digest0"}, {"time0"}},
        {"digests alone", {{"sendDigest", ""}}, false, {"digest0"}, {"fileSize0"}},
        {"times", {{"sendTime", ""}}, false, {"time0"}, {"fileSize0", "digest0"}},
        {"a missing file asks for sizes", {}, true, {"fileSize0"}, {"digest0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts a new run for each case. Without it, a missing file counted in one case would add
        // sizes to the answers of any case after it.
        clientReconcileFlush(&client, nullptr);
        if (c.missingBefore) {
            EXPECT_EQ("missing", Get(Edit({{"path", Path("gone")}, {"digest", Md5("")}}), "status"));
        }
        Vars flags = c.flags;
        flags["traverse"] = "";
        EXPECT_EQ((std::vector<std::string>{a, b}), Add(flags));
        const Sent &answer = client.sent.back();
        for (const std::string &v : c.present)
            EXPECT_TRUE(answer.Has(v)) << v;
        for (const std::string &v : c.absent)
            EXPECT_FALSE(answer.Has(v)) << v;
        if (answer.Has("fileSize0")) {
            // "alpha\n" is five letters and a newline.
            EXPECT_EQ("6", Get(answer, "fileSize0"));
        }
        if (answer.Has("digest0")) {
            EXPECT_EQ(Md5("alpha\n"), Get(answer, "digest0"));
        }
        if (answer.Has("time0")) {
            EXPECT_EQ(ta, Get(answer, "time0"));
        }
        if (answer.Has("digest1")) {
            EXPECT_EQ(Md5("be\n"), Get(answer, "digest1"));
        }
    }
}

TEST_F(ReconcileTest, TypeNamesByTheServersLevel)
{
    Put("a.txt", "text\n");
    // The length is given because the text starts with a zero byte, and without it the string
    // would end up empty.
    Put("b.bin", std::string("\0\1\2", 3));
    Put("c.sh", "#!/bin/sh\n");
    ASSERT_EQ(0, chmod(Path("c.sh").c_str(), 0755));
    ASSERT_EQ(0, symlink("a.txt", Path("d.link").c_str()));
    // Reported, never opened.
    ASSERT_EQ(0, mkfifo(Path("e.pipe").c_str(), 0600));

    struct Case {
        // At 0 the link has no type name that can be sent, so it counts as an error along with the
        // pipe; at 1 it is "symlink" and the pipe is the one error left.
        int xfiles;
        std::vector<std::string> types;  // a.txt, b.bin, c.sh, d.link, e.pipe
        int errors;
    } cases[] = {
        // Names that cannot be added come back empty and count an error.
        {0, {"ctext", "binary", "text+Cx", "", ""}, 2},
        {1, {"ctext", "binary", "text+Cx", "symlink", ""}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xfiles);
        client.SetXfiles(c.xfiles);
        // The client's error count keeps growing over the cases, so each case is judged by the
        // difference.
        int before = client.GetErrors();
        EXPECT_EQ(5u, Add({{"sendType", ""}, {"sendFileSize", ""}}).size());
        const Sent &answer = client.sent.back();
        // The pipe sorts last and is file 4. It is still listed, with an empty size.
        EXPECT_EQ("", Get(answer, "fileSize4"));
        for (int n = 0; n < 5; n++)
            EXPECT_EQ(c.types[n], Get(answer, "type" + std::to_string(n))) << n;
        EXPECT_EQ(c.errors, client.GetErrors() - before);
    }
}

TEST_F(ReconcileTest, SizesAreCountedAsTheClientReadsText)
{
    ui.crlf = true;
    // Ten bytes on disk. Each of the two CRLF pairs reads as one newline, which gives the size 8
    // below, and the digest is made from that same shortened text.
    Put("dos.txt", "one\r\ntwo\r\n");
    // The zero byte makes this binary, so its CRLF stays as it is and all four bytes count.
    Put("bin", std::string("\0\r\n\1", 4));
    Add({{"sendFileSize", ""}, {"sendDigest", ""}});
    const Sent &answer = client.sent.back();
    EXPECT_EQ(Path("bin"), Get(answer, "file0"));
    EXPECT_EQ("4", Get(answer, "fileSize0"));
    EXPECT_EQ(Path("dos.txt"), Get(answer, "file1"));
    EXPECT_EQ("8", Get(answer, "fileSize1"));
    EXPECT_EQ(Md5("one\ntwo\n"), Get(answer, "digest1"));
}

TEST_F(ReconcileTest, AddReportsALinkedDirectoryOnceAndGoesOnPastAnUnreadableOne)
{
    Put("real/inside", "i");
    // The link is reported under its own name and not walked, or "alias/inside" would be in the
    // list as well.
    ASSERT_EQ(0, symlink("real", Path("alias").c_str()));
    ASSERT_EQ(0, symlink("nowhere", Path("dangling").c_str()));
    Put("locked/secret", "s");
    Put("z", "z");
    ui.unreadable = Path("locked");

    std::vector<std::string> want = {Path("alias"), Path("dangling"), Path("real/inside"), Path("z")};
    EXPECT_EQ(want, Add({{"sendFileSize", ""}}));
    // The refused listing is reported once and costs just what lies under "locked"; "z", which
    // comes after it, is still found.
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find("listing refused"));
    // A link reads as its target's name and a newline.
    EXPECT_EQ("5", Get(client.sent.back(), "fileSize0"));

    // A link to a directory is in the view only as a directory would be.
    want = {Path("dangling"), Path("real/inside"), Path("z")};
    EXPECT_EQ(want, Add({}, {ws + "/...", "-" + ws + "/alias/..."}));
}

TEST_F(ReconcileTest, NamesGoOutInTheServersCharset)
{
    client.SetTrans(CharSetApi::ISO8859_1);
    // One byte on disk in the local charset; the answer must carry the same letter as the two
    // bytes of UTF-8.
    Put("caf\xe9", "c");
    Put("plain", "p");
    EXPECT_EQ((std::vector<std::string>{Path("caf\xc3\xa9"), Path("plain")}), Add({{"sendDigest", ""}}));
    // The content is still read from the local name.
    EXPECT_EQ(Md5("c"), Get(client.sent.back(), "digest0"));
}

TEST_F(ReconcileTest, AddOutsideTheClientPathIsRefused)
{
    std::string other = base + "/other";
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    WriteFile(other + "/private", "p");
    // A neighbour of the workspace, the same place reached through "..", and a parent of
    // everything. The second starts with the client path as text, so comparing prefixes alone
    // would let it in. The view takes in all paths, so it can't be the cause of the refusal.
    for (const std::string &dir : {other, ws + "/../other", std::string("/")}) {
        SCOPED_TRACE(dir);
        ui.errors.clear();
        client.sent.clear();
        EXPECT_EQ("", client.Call("client-ReconcileAdd",
                                  {{"dir", dir}, {"confirm", "client-Ack"}, {"traverse", ""}, {"mapTable0", "/..."}}));
        // A refused directory goes to the user as an error; the call itself leaves none and sends
        // no answer, not even an empty one.
        EXPECT_TRUE(client.sent.empty());
        ASSERT_EQ(1u, ui.errors.size());
    }
}

TEST_F(ReconcileTest, ADirectoryOrFileNamedDirectlyIsNotHeldAgainstTheView)
{
    std::string f = Put("out/f", "f");
    EXPECT_TRUE(Add({}, {"-" + ws + "/out/..."}).empty());
    client.sent.clear();
    // This call does not go through Add(), which is why the answers were cleared by hand. The view
    // excludes the file just as it did for the walk above, yet naming it as "dir" brings it back.
    client.Call("client-ReconcileAdd", {{"dir", f}, {"confirm", "client-Ack"}, {"mapTable0", "-" + ws + "/out/..."}});
    EXPECT_EQ((std::vector<std::string>{f}), Files());
}

TEST_F(ReconcileTest, Summary)
{
    Put("aaa.c", "a");
    Put("known.c", "k");
    Put("newdir/deep/a", "a");
    Put("newdir/b", "b");
    Put("olddir/a/new.h", "n");
    Put("olddir/known.h", "h");
    // A known directory whose first file is known counts as unchanged.
    Put("quiet/known2.h", "h");
    Put("quiet/z/new.h", "n");
    // What the server already knows: files by full path, directories relative to the one scanned.
    Vars depot = {{"summary", ""},
                  {"depotFiles0", Path("known.c")},
                  {"depotFiles1", Path("olddir/known.h")},
                  {"depotFiles2", Path("quiet/known2.h")},
                  {"depotDirs0", "quiet"},
                  {"depotDirs1", "olddir"}};

    // aaa.c is new at the top and stands for itself. newdir is unknown, so its two files become
    // one line. In olddir the first file met is a/new.h, which is new, so the directory is listed;
    // in quiet it is known2.h, so z/new.h goes unnoticed.
    std::vector<std::string> want = {Path("aaa.c"), Path("newdir/..."), Path("olddir/...")};
    EXPECT_EQ(want, Add(depot));
    ASSERT_EQ(1u, client.sent.size());

    // The first new file at the top ends the scan with the whole root.
    Vars current = depot;
    current["skipCurrent"] = "";
    EXPECT_EQ((std::vector<std::string>{Path("...")}), Add(current));
    // So does a new directory; a known file first ends it with nothing.
    EXPECT_EQ((std::vector<std::string>{Path("...")}),
              Add(current, {ws + "/...", "-" + ws + "/aaa.c", "-" + ws + "/known.c"}));
    // With aaa.c out of the view, known.c is the first file met. It is known, so the scan stops
    // before it gets to newdir.
    EXPECT_TRUE(Add(current, {ws + "/...", "-" + ws + "/aaa.c"}).empty());

    // Outside the view nothing counts as new; without "traverse" no
    // directory is looked into.
    EXPECT_EQ((std::vector<std::string>{Path("aaa.c"), Path("olddir/...")}),
              Add(depot, {ws + "/...", "-" + ws + "/newdir/..."}));
    Vars flat = depot;
    flat["traverse"] = "<drop>";
    EXPECT_EQ((std::vector<std::string>{Path("aaa.c")}), Add(flat));
}

TEST_F(ReconcileTest, FlushEndsTheRun)
{
    // Nothing to end.
    clientReconcileFlush(&client, nullptr);
    EXPECT_EQ(nullptr, Handle());
    EXPECT_TRUE(client.sent.empty());

    // Even an edit without a digest, for a file that is not there, opens a run and counts as
    // missing.
    Edit({{"path", Path("gone")}});
    ASSERT_NE(nullptr, Handle());
    EXPECT_EQ(1, Handle()->missingCount);
    client.sent.clear();
    clientReconcileFlush(&client, nullptr);
    EXPECT_EQ(nullptr, Handle());
    EXPECT_TRUE(client.sent.empty());
}

TEST_F(ReconcileTest, AddFailsWithoutAnswerWhenTheHandleTableIsFull)
{
    Put("a", "a");
    Error e;
    // Takes every place in the table under other names, so the add pass finds no room for a handle
    // of its own.
    for (int i = 0; i < HandleTable::MaxHandles; i++)
        ASSERT_TRUE(client.GetHandles()->Install(StrPtr(("h" + std::to_string(i)).c_str()), new LastChance, &e));
    client.sent.clear();
    // This error comes back from the call, unlike that for a refused directory, which goes to the
    // user.
    EXPECT_NE(std::string::npos,
              client.Call("client-ReconcileAdd", {{"dir", ws}, {"confirm", "client-Ack"}, {"mapTable0", ws + "/..."}})
                  .find("too many"));
    EXPECT_TRUE(client.sent.empty());
}

}  // namespace
