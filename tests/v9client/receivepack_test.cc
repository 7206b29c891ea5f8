// The pack receive conversation: what it asks of the server and the update
// files it writes, in hook mode and direct mode.  The client does not send
// files yet, so every push here ends in the failure of that step; what is
// checked is the command, the files and that the failure is reported.
#include <dirent.h>
#include <stdlib.h>

#include <sstream>

#include "tests/v9client/v9fixture.h"
#include "v9client/receivepack.h"

using namespace v9test;

namespace {

const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c'), kZero(40, '0');

class PackReceive : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        CreateRepo("//d/r");
        pack = base + "/p.pack";
        clienttest::WriteFile(pack, "PACK");
        settings.user = "alice";
    }
    void TearDown() override
    {
        unsetenv("KORVO_RCVPACK_FILE");
        unsetenv("KORVO_RCVPACK_DIR");
        ServerTest::TearDown();
    }
    std::pair<int, std::string> Push(const QB::RefUpdateList &updates, int discard = 0)
    {
        return Outcome([&] { QB::ReceivePack(&settings).Send(pack, updates, discard); });
    }
    // The arguments of the last "graph" command, blank-separated.
    std::string LastGraph()
    {
        std::istringstream in(Trace());
        std::string line, last;
        while (std::getline(in, line))
            if (Has(line, "\tgraph\t"))
                last = line.substr(line.find("\tgraph\t") + 7);
        for (char &c : last)
            if (c == '\t')
                c = ' ';
        return last;
    }
    // Directories the conversation left in TMPDIR.
    int TempDirs()
    {
        int n = 0;
        DIR *d = opendir(base.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            n += std::string(e->d_name).compare(0, 6, "korvo.") == 0;
        if (d)
            closedir(d);
        return n;
    }

    std::string pack;
};

TEST_F(PackReceive, DirectMode)
{
    // The repack: the pack alone, nothing to update, no directory.
    DebugCapture log(0);
    settings.user = "";
    auto got = Push({}, 1);
    EXPECT_EQ(QB::V9OtherError, got.first);
    EXPECT_FALSE(got.second.empty());
    EXPECT_EQ("receive-pack -u  --discard-archives=1 -n //d/r -i " + pack, LastGraph());
    EXPECT_TRUE(Has(log.Take(), "discard-arg --discard-archives=1\n"));
    EXPECT_EQ(0, TempDirs());

    settings.user = "alice";
    got = Push({{"refs/heads/x", "", false},
                {"refs/heads/main", kA, false},
                {"refs/heads/gone", "", true},
                {"refs/heads/y", "", false},
                {"refs/heads/f", kB, true}},
               -1);
    EXPECT_EQ(QB::V9OtherError, got.first);
    std::string args = LastGraph();
    EXPECT_EQ(0u, args.find("receive-pack -u alice --discard-archives=-1 -n //d/r -i " + pack +
                            " -r refs/heads/x= -r refs/heads/y= -p "))
        << args;
    EXPECT_TRUE(Has(args, "/refUpdates -P ")) << args;
    EXPECT_EQ(args.size() - 17, args.find("/refForcedUpdates")) << args;
    EXPECT_EQ(0, TempDirs());  // removed, also when the push failed
}

TEST_F(PackReceive, HookMode)
{
    std::string dir = base + "/hook";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::string input = dir + "/input";
    clienttest::WriteFile(input, "update refs/heads/main " + kB + " " + kA + "\n" +
                                     "update refs/heads/dup " + kB + " " + kA + "\n" +
                                     "update refs/heads/dup " + kB + " " + kC + "\n" +
                                     "update refs/heads/cut " + kB);
    setenv("KORVO_RCVPACK_FILE", input.c_str(), 1);
    setenv("KORVO_RCVPACK_DIR", dir.c_str(), 1);
    auto got = Push({{"refs/heads/main", kB, false},
                     {"refs/heads/dup", kB, true},
                     {"refs/heads/new", kC, false},
                     {"refs/heads/cut", "", false}});
    EXPECT_EQ(QB::V9OtherError, got.first);
    EXPECT_EQ("update refs/heads/main " + kB + " " + kA + "\n" +
                  "update refs/heads/dup " + kB + " " + kC + "\n" +
                  "update refs/heads/new " + kC + " " + kZero + "\n" +
                  "update refs/heads/cut " + kZero + " " + kZero + "\n",
              clienttest::ReadFile(dir + "/refUpdateList"));
    EXPECT_EQ("receive-pack -u alice -n //d/r -i " + pack + " -p " + dir + "/refUpdateList",
              LastGraph());

    // Nothing to update: the file is still made, empty, and named.
    Push({});
    EXPECT_EQ("", clienttest::ReadFile(dir + "/refUpdateList"));
    EXPECT_TRUE(Has(LastGraph(), " -p " + dir + "/refUpdateList"));
}

// A repository that mirrors another says so to the server.
TEST_F(PackReceive, MirrorsAreMarked)
{
    Raw spec(&settings);
    spec.Run("repo", {"-i", "-f"}, "MirroredFrom: https://h/r.git\nOwner: korvo\nRepo: //d/r\n");
    ASSERT_FALSE(spec.HasError()) << spec.ErrorText();
    Push({});
    EXPECT_EQ("receive-pack -u alice -n //d/r -i " + pack + " --mirror", LastGraph());
}

// Names and ids go into lines of blank-separated words: anything that
// would break a line apart is refused before the server is asked.
TEST_F(PackReceive, UpdatesThatWouldNotReadBack)
{
    std::string before = Trace();
    for (const QB::RefUpdate &u : {QB::RefUpdate{"refs/heads/a b", kA, false},
                                   QB::RefUpdate{"refs/heads/a\nupdate x", kA, false},
                                   QB::RefUpdate{"", kA, false},
                                   QB::RefUpdate{"refs/heads/a", "123", false},
                                   QB::RefUpdate{"refs/heads/a", std::string(39, 'a') + "g", false}}) {
        auto got = Push({u});
        EXPECT_EQ(QB::V9OtherError, got.first) << u.ref;
    }
    EXPECT_EQ(before, Trace());
}

TEST(HookRefs, FourWordsARecordTheLaterWins)
{
    std::istringstream in("update a 1 2\nupdate b 3 4 update a 5 6\n  update c 7");
    auto refs = QB::ReadHookRefs(in);
    EXPECT_EQ(2u, refs.size());
    EXPECT_EQ("6", refs["a"]);
    EXPECT_EQ("4", refs["b"]);
}

}  // namespace
