/*
 * Runs two-way merges of a workspace file against their text and checks how differences are
 * counted, which side is chosen and what stays on disk. A test writes the workspace file, opens a
 * merge on its path, feeds their text and closes it; then it asks for an automatic result, a
 * dialogue or a Select. One scripted user in the fixture supplies answers and records messages,
 * prompts and tool calls, so its lists are cleared between merges. The last test checks instead
 * which merge object the factory builds and that callbacks reach a plain class through the
 * adapter.
 */
#include <memory>
#include <string>
#include <vector>

#include "client/clientmerge.h"
#include "support/msgs.h"
#include "tests/client/mergetest.h"

using filetest::Slurp;
using filetest::Spit;
using mergetest::Md5;
using mergetest::ScriptedUser;

namespace {

class Merge2 : public ::testing::Test {
protected:
    // A two-way merge of the workspace file against their text.
    std::unique_ptr<ClientMerge2> Run(const std::string &yours, const std::string &theirs, const char *base = nullptr,
                                      FileSysType type = FTYPE_BINARY)
    {
        work = dir / "file.bin";
        Spit(work, yours);
        std::unique_ptr<ClientMerge2> m(new ClientMerge2(&user, type, type));
        // Without a base digest the merge can only tell equal from different, which is why
        // WithoutBaseTheFilesAreCompared expects either one both run or a skip.
        if (base) {
            StrBuf b(base);
            m->SetBaseDigest(&b);
        }
        StrBuf path(work.c_str());
        Error e;
        m->OpenFiles(&path, &e, nullptr, 0);
        EXPECT_FALSE(e.Test()) << mergetest::Text(e);
        // Their text in two pieces, bits ignored.
        StrBuf a(theirs.substr(0, theirs.size() / 2).c_str()), b(theirs.substr(theirs.size() / 2).c_str());
        StrBuf bits("15");
        m->Write(&a, &bits, &e);
        // The second half comes without bits, yet the digest checks expect both halves in their
        // file: "new\n" goes in as "ne" and then "w\n".
        m->Write(&b, nullptr, &e);
        m->CloseFiles(&e);
        EXPECT_FALSE(e.Test()) << mergetest::Text(e);
        // Drops whatever was said while opening and writing, so that at(0) in a test is the first
        // message of the call being tested.
        user.messages.clear();
        return m;
    }

    filetest::TempDir dir;
    std::string work;
    // Merges keep using this user after construction. They are locals of the test bodies and so
    // are destroyed before it.
    ScriptedUser user;
};

// The base is known only by its digest. With yours "base\n" and theirs "new\n", your digest
// matches the base and theirs does not: 0 yours, 1 theirs, and theirs is taken. When both differ
// from the base they are compared with each other; equal gives one both run, different gives one
// conflict and a skip.
TEST_F(Merge2, DigestModeClassification)
{
    std::string a = Md5("base\n");
    std::string lower = a;
    for (auto &c : lower)
        c = static_cast<char>(tolower(c));
    struct Case {
        const char *name;
        std::string yours, theirs, base;
        int y, t, both, conflict, result;
    } cases[] = {
        {"only theirs changed", "base\n", "new\n", a, 0, 1, 0, 0, CMS_THEIRS},
        {"only yours changed", "mine\n", "base\n", a, 1, 0, 0, 0, CMS_YOURS},
        {"both changed differently", "mine\n", "new\n", a, 0, 0, 0, 1, CMS_SKIP},
        {"both changed alike", "same\n", "same\n", a, 0, 0, 1, 0, CMS_THEIRS},
        {"nothing changed", "base\n", "base\n", a, 0, 0, 0, 0, CMS_THEIRS},
        {"digest case does not matter", "mine\n", "base\n", lower, 1, 0, 0, 0, CMS_YOURS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Run(c.yours, c.theirs, c.base.c_str());
        EXPECT_EQ(c.y, m->YourRunCount());
        EXPECT_EQ(c.t, m->TheirRunCount());
        EXPECT_EQ(c.both, m->BothRunCount());
        EXPECT_EQ(c.conflict, m->ConflictRunCount());
        EXPECT_EQ(Md5(c.yours), m->YourDigest()->Text());
        EXPECT_EQ(Md5(c.theirs), m->TheirDigest()->Text());
        // The mode makes no difference here: even CMF_FORCE leaves a conflict as a skip, where a
        // three-way text merge would answer CMS_EDIT.
        for (int mode : {CMF_AUTO, CMF_SAFE, CMF_FORCE})
            EXPECT_EQ(c.result, m->AutoResolve(mode));
        EXPECT_EQ("Non-text diff: " + std::to_string(c.y) + " yours + " + std::to_string(c.t) + " theirs + " +
                      std::to_string(c.both) + " both + " + std::to_string(c.conflict) + " conflicting",
                  user.messages.at(0));
    }
}

TEST_F(Merge2, WithoutBaseTheFilesAreCompared)
{
    auto same = Run("x\n", "x\n");
    EXPECT_EQ(CMS_THEIRS, same->AutoResolve(CMF_AUTO));
    // Equal files count as one both run here, while the digest test reports zero everywhere for a
    // pair that also equals its base.
    EXPECT_EQ("Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting", user.messages.at(0));
    EXPECT_EQ(nullptr, same->MergedDigest());
    EXPECT_EQ(nullptr, same->BaseFile());
    EXPECT_EQ(nullptr, same->ResultFile());
    // A two-way merge has no result file, so there is nothing to detect and nothing that could
    // hold a marker.
    EXPECT_EQ(CMS_SKIP, same->DetectResult());
    EXPECT_EQ(1, same->ResultIsClean());

    auto differ = Run("x\n", "y\n");
    EXPECT_EQ(CMS_SKIP, differ->AutoResolve(CMF_AUTO));
    EXPECT_EQ(CMS_SKIP, differ->AutoResolve(CMF_FORCE));
    EXPECT_EQ((std::vector<std::string>{"Must resolve manually.", "Non-text file merge."}), user.messages);

    // A workspace file that cannot be read is not taken as equal.
    auto gone = Run("x\n", "x\n");
    // The file disappears after CloseFiles, so the skip shows that AutoResolve reads the workspace
    // file when asked and does not rely on its earlier content.
    unlink(work.c_str());
    EXPECT_EQ(CMS_SKIP, gone->AutoResolve(CMF_AUTO));
}

TEST_F(Merge2, SelectAndCleanUp)
{
    for (int how : {CMS_THEIRS, CMS_YOURS, CMS_SKIP}) {
        SCOPED_TRACE(how);
        {
            // The merge must be destroyed at the end of this block, before the directory is
            // listed, because its temporary lives as long as it does unless Select moves it.
            auto m = Run("mine\n", "theirs\n");
            Error e;
            m->Select(how, &e);
            EXPECT_FALSE(e.Test()) << mergetest::Text(e);
            EXPECT_STREQ(work.c_str(), m->YourFile()->Name()->Text());
            m->ApplyPerms("rw", &e);
        }
        EXPECT_EQ(how == CMS_THEIRS ? "theirs\n" : "mine\n", Slurp(work));
        EXPECT_EQ(std::vector<std::string>{"file.bin"}, mergetest::Listing(dir.Path()));
    }
}

TEST_F(Merge2, TheirTimeAndFailedRename)
{
    work = dir / "busy";
    mkdir(work.c_str(), 0755);
    // The entry makes the directory impossible to replace by a rename, which forces the error path
    // of Select. Run cannot be used, as it would write this path as a plain file.
    Spit(dir / "busy/in", "x");
    {
        std::unique_ptr<ClientMerge2> m(new ClientMerge2(&user, FTYPE_BINARY, FTYPE_BINARY));
        StrBuf when("1000000000"), path(work.c_str()), data("t");
        m->SetTheirTime(&when);
        Error e;
        m->OpenFiles(&path, &e, nullptr, 0);
        m->Write(&data, nullptr, &e);
        m->CloseFiles(&e);
        ASSERT_FALSE(e.Test()) << mergetest::Text(e);
        struct stat st;
        ASSERT_EQ(0, stat(m->TheirFile()->Name()->Text(), &st));
        // The time was set before the write, so it has to be applied after the last data;
        // otherwise the write would have left the current time.
        EXPECT_EQ(1000000000, st.st_mtime);
        m->Select(CMS_THEIRS, &e);
        EXPECT_TRUE(e.Test());
        EXPECT_EQ("x", Slurp(dir / "busy/in"));
    }
    EXPECT_EQ(std::vector<std::string>{"busy"}, mergetest::Listing(dir.Path()));
}

TEST_F(Merge2, Dialogue)
{
    const std::string binary = "Accept (at/ay) Skip (s) Help (?) [";
    const std::string text = "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) [";
    struct Case {
        const char *name;
        std::string yours, theirs;
        FileSysType type;
        // Replies used up in order. When none are left the dialogue sees the end of input and
        // returns CMS_QUIT.
        std::vector<std::string> answers;
        int result;
        std::vector<std::string> prompts;
    } cases[] = {
        {"default theirs", "x\n", "x\n", FTYPE_BINARY, {""}, CMS_THEIRS, {binary + "at]: "}},
        {"text files may be edited", "x\n", "x\n", FTYPE_TEXT, {"ay"}, CMS_YOURS, {text + "at]: "}},
        {"no default when they differ", "x\n", "y\n", FTYPE_BINARY, {"", "s"}, CMS_SKIP,
         {binary + "]: ", binary + "]: "}},
        {"two letters count", "x\n", "y\n", FTYPE_BINARY, {"atx"}, CMS_THEIRS, {binary + "]: "}},
        {"end of input", "x\n", "y\n", FTYPE_BINARY, {}, CMS_QUIT, {binary + "]: "}},
        // No default: an empty answer goes nowhere, and ends it the tenth time.
        {"the same empty answer ten times", "x\n", "y\n", FTYPE_BINARY, std::vector<std::string>(10, ""), CMS_QUIT,
         std::vector<std::string>(10, binary + "]: ")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Run(c.yours, c.theirs, nullptr, c.type);
        user.answers.assign(c.answers.begin(), c.answers.end());
        user.prompts.clear();
        Error e;
        EXPECT_EQ(c.result, m->Resolve(&e));
        EXPECT_EQ(c.prompts, user.prompts);
    }

    auto m = Run("x\n", "y\n");
    user.namer = [&](FileSys *f) { return f == m->TheirFile() ? "THEIRS" : f == m->YourFile() ? "YOURS" : "?"; };
    user.answers = {"", "d", "et", "ey", "h", "s"};
    user.log.clear();
    Error e;
    EXPECT_EQ(CMS_SKIP, m->Resolve(&e));
    std::vector<std::string> acts;
    // compare returns 0 on a match, so this keeps the lines that do not begin with "prompt: ".
    for (auto &l : user.log)
        if (l.compare(0, 8, "prompt: "))
            acts.push_back(l);
    // The files differ, so the empty answer has no default to take and is reported as an unknown
    // flag. The final "s" leaves no entry.
    std::vector<std::string> want = {
        "msg: Non-text file merge.", "msg: Unknown flag.  Try ? for help.", "diff: THEIRS YOURS 1 []",
        "edit: THEIRS",              "edit: YOURS",                        "help: Two-way merge options:",
    };
    EXPECT_EQ(want, acts);
    ASSERT_EQ(18u, user.help.size());
    EXPECT_EQ("            d               Diff their file against yours->", user.help[7]);
}

// The ClientUser callbacks a merge asks for, reached through the adapter.
struct Callbacks {
    std::vector<std::string> calls;
    FileSys *File(FileSysType t)
    {
        calls.push_back("file " + std::to_string(t));
        return FileSys::Create(t);
    }
    void Message(Error *) { calls.push_back("message"); }
    void Prompt(const StrPtr &msg, StrBuf &rsp, int, Error *)
    {
        calls.push_back(std::string("prompt ") + msg.Text());
        rsp.Set("s");
    }
    void Edit(FileSys *, Error *) { calls.push_back("edit"); }
    void Diff(FileSys *, FileSys *, int page, char *flags, Error *)
    {
        calls.push_back("diff " + std::to_string(page) + flags);
    }
    void Merge(FileSys *, FileSys *, FileSys *, FileSys *, Error *) { calls.push_back("merge"); }
    void Help(const char *const *lines) { calls.push_back(std::string("help ") + lines[0]); }
};

TEST(NewClientMerge, KindsAndTheAdapter)
{
    // Declared before the merges so that it outlives them and the adapters that point to it.
    Callbacks cb;
    // The types come in the order yours, result, theirs, base. The last argument picks the kind: 0
    // two-way, 1 three-way, 2 three-way without a base.
    std::unique_ptr<ClientMerge> two(NewClientMerge(new MergeUserOf<Callbacks>(&cb), true, 2, 1, 0x1001, 1, 0));
    EXPECT_NE(nullptr, dynamic_cast<ClientMerge2 *>(two.get()));
    EXPECT_EQ(2, two->YourFile()->type);
    EXPECT_EQ(0x1001, two->TheirFile()->type);

    std::unique_ptr<ClientMerge> three(NewClientMerge(new MergeUserOf<Callbacks>(&cb), true, 1, 0x1001, 2, 0xc, 1));
    EXPECT_NE(nullptr, dynamic_cast<ClientMerge3 *>(three.get()));
    EXPECT_EQ(nullptr, dynamic_cast<ClientMerge32 *>(three.get()));
    EXPECT_EQ(1, three->YourFile()->type);
    EXPECT_EQ(0x1001, three->ResultFile()->type);
    EXPECT_EQ(2, three->TheirFile()->type);
    EXPECT_EQ(0xc, three->BaseFile()->type);
    // A type the file layer has no class for is kept as bytes.
    std::unique_ptr<ClientMerge> noBase(NewClientMerge(new MergeUserOf<Callbacks>(&cb), true, 1, 1, 3, 1, 2));
    EXPECT_NE(nullptr, dynamic_cast<ClientMerge32 *>(noBase.get()));
    EXPECT_EQ(2, noBase->TheirFile()->type);
    // The two-way merge asks for two files although four types are passed. The last merge asks
    // five times, because type 3 is tried first and then replaced by 2. 0x1001 is logged as 4097,
    // 0xc as 12.
    EXPECT_EQ((std::vector<std::string>{"file 2", "file 4097", "file 1", "file 4097", "file 2", "file 12", "file 1",
                                        "file 1", "file 3", "file 2", "file 1"}),
              cb.calls);

    // Every callback goes through to the user's class.
    cb.calls.clear();
    MergeUser *u = three->GetUser();
    Error e;
    StrBuf rsp;
    char flags[] = "u";
    const char *const lines[] = {"first", nullptr};
    u->Message(&e);
    u->Prompt(StrPtr("q?"), rsp, 0, &e);
    u->Edit(nullptr, &e);
    u->Diff(nullptr, nullptr, 1, flags, &e);
    u->Merge(nullptr, nullptr, nullptr, nullptr, &e);
    u->Help(lines);
    EXPECT_EQ((std::vector<std::string>{"message", "prompt q?", "edit", "diff 1u", "merge", "help first"}), cb.calls);
    EXPECT_STREQ("s", rsp.Text());
}

}  // namespace
