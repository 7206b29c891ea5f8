// The pack receive conversation: what it asks of the server and the update
// files it writes, in hook mode and direct mode (the first tests: their
// pack is no pack, so the server refuses each push after taking the
// files); and real pushes of real packs, in both modes, with what they do
// to the depot's refs.
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/notefaults.h"
#include "tests/standin/test_repo.h"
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
    // The repack: the pack alone, nothing to update, no directory.  The
    // argument is logged at every level, the default one included.
    DebugCapture log;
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

// Without an upstream in the repository spec, a mirror settings file in the working
// directory marks it; a directory of that name does not.
TEST_F(PackReceive, AMirrorSettingsFileMarksIt)
{
    char *was = getcwd(nullptr, 0);
    ASSERT_TRUE(was);
    const std::string dir = base + "/cwd";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, chdir(dir.c_str()));
    ASSERT_EQ(0, mkdir(".mirror.config", 0700));
    Push({});
    const std::string asDir = LastGraph();
    ASSERT_EQ(0, rmdir(".mirror.config"));
    clienttest::WriteFile(dir + "/.mirror.config", "{}");
    Push({});
    const std::string asFile = LastGraph();
    EXPECT_EQ(0, chdir(was));
    free(was);
    EXPECT_EQ("receive-pack -u alice -n //d/r -i " + pack, asDir);
    EXPECT_EQ("receive-pack -u alice -n //d/r -i " + pack + " --mirror", asFile);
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

// ---- real pushes ----

enum Mode { kDirect, kHook };
const char *const kModeName[] = {"direct", "hook"};

// A deletion alone sends a pack without objects, as the helper does.
enum PackKind { kWhole, kEmpty, kCorrupt, kTruncated };

// Refs by name to commits by their names in the fixture ("c1", ...).
using Named = std::map<std::string, std::string>;

struct Update {
    const char *ref;
    const char *commit;  // "" deletes
    bool force;
};

class RealPush : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        local.reset(new standin_test::TestRepo(server.root, base + "/local.git"));
        // c1 - c2 - c3 on main, and side off c1.
        ids["c1"] = local->Commit("one", {{"a", "1"}});
        ids["c2"] = local->Commit("two", {{"a", "2"}}, {ids["c1"]});
        ids["c3"] = local->Commit("three", {{"a", "3"}}, {ids["c2"]});
        ids["side"] = local->Commit("side", {{"b", "1"}}, {ids["c1"]});
        whole = base + "/whole.pack";
        local->Pack(whole, ids["c3"] + "\n" + ids["side"] + "\n");
        std::string bytes = clienttest::ReadFile(whole);
        ASSERT_GT(bytes.size(), 100u);
        corrupt = base + "/corrupt.pack";
        std::string flipped = bytes;
        flipped[flipped.size() / 2] ^= 0x55;
        std::ofstream(corrupt, std::ios::binary) << flipped;
        empty = base + "/empty.pack";
        local->Pack(empty, "");
        truncated = base + "/truncated.pack";
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        settings.user = "alice";
    }
    void TearDown() override
    {
        unsetenv("KORVO_RCVPACK_FILE");
        unsetenv("KORVO_RCVPACK_DIR");
        ServerTest::TearDown();
    }

    QB::RefUpdateList Updates(const std::vector<Update> &list)
    {
        QB::RefUpdateList out;
        for (const Update &u : list)
            out.push_back({u.ref, *u.commit ? ids.at(u.commit) : "", u.force});
        return out;
    }

    // Hook mode: the hook's input names the old id it saw for every ref it
    // pushes (zero for a new one), as Git's pre-receive hook does.
    void EnterMode(Mode mode, const QB::RefUpdateList &updates, const Named &saw)
    {
        unsetenv("KORVO_RCVPACK_FILE");
        unsetenv("KORVO_RCVPACK_DIR");
        if (mode == kDirect)
            return;
        std::string dir = base + "/hook" + std::to_string(++hooks);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        std::string input;
        for (const QB::RefUpdate &u : updates) {
            auto it = saw.find(u.ref);
            input += "update " + u.ref + " " + (u.newSha.empty() ? kZero : u.newSha) + " " +
                     (it == saw.end() ? kZero : ids.at(it->second)) + "\n";
        }
        clienttest::WriteFile(dir + "/refUpdateInput", input);
        setenv("KORVO_RCVPACK_FILE", (dir + "/refUpdateInput").c_str(), 1);
        setenv("KORVO_RCVPACK_DIR", dir.c_str(), 1);
    }

    std::pair<int, std::string> Push(Mode mode, const std::string &pack,
                                     const QB::RefUpdateList &updates, const Named &saw,
                                     int discard = 0)
    {
        EnterMode(mode, updates, saw);
        return Outcome([&] { QB::ReceivePack(&settings).Send(pack, updates, discard); });
    }

    // The depot repository of settings.repo with refs, made on the server's
    // side with Git (quicker than a push).
    void Seed(const Named &refs)
    {
        if (refs.empty())
            return;
        std::string revs, commands;
        for (const auto &r : refs) {
            revs += ids.at(r.second) + "\n";
            commands += "create " + r.first + " " + ids.at(r.second) + "\n";
        }
        const std::string pack = base + "/seed.pack";
        local->Pack(pack, revs);
        standin_test::TestRepo repo(server.root, ServerDir());
        repo.Run({"index-pack", "--stdin"}, clienttest::ReadFile(pack));
        repo.Run({"update-ref", "--stdin"}, commands);
    }

    std::string ServerDir() { return server.root + "/repos/" + settings.repo + ".git"; }
    std::map<std::string, std::string> ServerRefs()
    {
        return standin_test::TestRepo(server.root, ServerDir(), false).Refs();
    }
    std::map<std::string, std::string> Ids(const Named &refs)
    {
        std::map<std::string, std::string> out;
        for (const auto &r : refs)
            out[r.first] = ids.at(r.second);
        return out;
    }
    // What the repository holds besides its refs: its pack files.
    std::set<std::string> Packs()
    {
        std::set<std::string> names;
        DIR *d = opendir((ServerDir() + "/objects/pack").c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        if (d)
            closedir(d);
        return names;
    }

    std::unique_ptr<standin_test::TestRepo> local;
    std::map<std::string, std::string> ids;
    std::string whole, empty, corrupt, truncated;
    int hooks = 0;
};

// Each row in both modes, on a repository of its own.  A refused push
// changes no ref and adds no pack; a taken one sets exactly its refs.
TEST_F(RealPush, Table)
{
    const char *const nff = "Non-fast-forward update of refs/heads/main refused";
    const char *const moved = "Ref refs/heads/main is at ";
    const struct {
        const char *name;
        Named before;
        std::vector<Update> updates;
        Named after;
        // Hook mode: the old ids the hook saw, when not those of before.
        bool staleView;
        Named saw;
        PackKind pack;
        const char *refused[2];  // by mode; nullptr: taken
    } rows[] = {
        {"create", {}, {{"refs/heads/main", "c1", false}}, {{"refs/heads/main", "c1"}},
         false, {}, kWhole, {nullptr, nullptr}},
        {"fast-forward", {{"refs/heads/main", "c1"}}, {{"refs/heads/main", "c3", false}},
         {{"refs/heads/main", "c3"}}, false, {}, kWhole, {nullptr, nullptr}},
        {"forced", {{"refs/heads/main", "c3"}}, {{"refs/heads/main", "side", true}},
         {{"refs/heads/main", "side"}}, false, {}, kWhole, {nullptr, nullptr}},
        // The hook's Git has decided on fast-forwards already; the depot
        // checks only that the ref is where the hook saw it.
        {"non-fast-forward", {{"refs/heads/main", "c3"}}, {{"refs/heads/main", "side", false}},
         {{"refs/heads/main", "side"}}, false, {}, kWhole, {nff, nullptr}},
        {"delete", {{"refs/heads/main", "c1"}, {"refs/heads/topic", "c2"}},
         {{"refs/heads/topic", "", false}}, {{"refs/heads/main", "c1"}}, false, {}, kEmpty,
         {nullptr, nullptr}},
        {"forced delete", {{"refs/heads/main", "c1"}, {"refs/heads/topic", "c2"}},
         {{"refs/heads/topic", "", true}}, {{"refs/heads/main", "c1"}}, false, {}, kEmpty,
         {nullptr, nullptr}},
        {"delete and update", {{"refs/heads/main", "c1"}, {"refs/heads/topic", "c2"}},
         {{"refs/heads/topic", "", false}, {"refs/heads/main", "c2", false}},
         {{"refs/heads/main", "c2"}}, false, {}, kWhole, {nullptr, nullptr}},
        // Someone else moved main to side after the client read it at c1.
        {"stale view", {{"refs/heads/main", "side"}}, {{"refs/heads/main", "c2", false}}, {},
         true, {{"refs/heads/main", "c1"}}, kWhole, {nff, moved}},
        // One bad update keeps the good one out too.
        {"all or nothing", {{"refs/heads/main", "c1"}},
         {{"refs/heads/main", "c2", false}, {"refs/heads/gone", "", false}}, {}, false, {},
         kWhole, {"Ref refs/heads/gone does not exist.", "a deletion of a ref that must not exist"}},
        {"corrupt pack", {{"refs/heads/main", "c1"}}, {{"refs/heads/main", "c3", false}}, {},
         false, {}, kCorrupt, {"The pack is not valid", "The pack is not valid"}},
        {"truncated pack", {{"refs/heads/main", "c1"}}, {{"refs/heads/main", "c3", false}}, {},
         false, {}, kTruncated, {"The pack is not valid", "The pack is not valid"}},
    };
    int n = 0;
    for (const auto &row : rows)
        for (Mode mode : {kDirect, kHook}) {
            SCOPED_TRACE(std::string(row.name) + ", " + kModeName[mode] + " mode");
            settings.repo = "d/r" + std::to_string(++n);
            Seed(row.before);
            const auto refsBefore = ServerRefs();
            const auto packsBefore = Packs();
            const QB::RefUpdateList updates = Updates(row.updates);
            const std::string packs[] = {whole, empty, corrupt, truncated};
            const std::string &pack = packs[row.pack];
            auto got = Push(mode, pack, updates, row.staleView ? row.saw : row.before);
            if (!row.refused[mode]) {
                EXPECT_EQ(-1, got.first) << got.second;
                EXPECT_EQ(Ids(row.after), ServerRefs());
                continue;
            }
            EXPECT_EQ(QB::V9OtherError, got.first);
            EXPECT_TRUE(Has(got.second, row.refused[mode])) << got.second;
            EXPECT_EQ(refsBefore, ServerRefs());
            EXPECT_EQ(packsBefore, Packs());
        }
}

// The repack's road (no user, discard 1): a pack without a user changes
// no ref; it is taken without ref updates and refused with them.
TEST_F(RealPush, AnEmptyUserOnlyWithoutRefUpdates)
{
    Seed({{"refs/heads/main", "c1"}});
    settings.user = "";
    for (Mode mode : {kDirect, kHook}) {
        SCOPED_TRACE(kModeName[mode]);
        auto got = Push(mode, whole, Updates({{"refs/heads/main", "c2", false}}),
                        {{"refs/heads/main", "c1"}});
        EXPECT_EQ(QB::V9OtherError, got.first);
        EXPECT_TRUE(Has(got.second, "Ref updates need a user")) << got.second;
        EXPECT_EQ(Ids({{"refs/heads/main", "c1"}}), ServerRefs());
    }
    local->Pack(base + "/repack.pack", ids["c3"] + "\n^" + ids["c1"] + "\n");
    for (Mode mode : {kDirect, kHook}) {
        SCOPED_TRACE(kModeName[mode]);
        auto got = Push(mode, base + "/repack.pack", {}, {}, 1);
        EXPECT_EQ(-1, got.first) << got.second;
    }
    EXPECT_EQ(Ids({{"refs/heads/main", "c1"}}), ServerRefs());
    EXPECT_TRUE(standin_test::TestRepo(server.root, ServerDir(), false).Has(ids["c3"]));
}

// Information and warnings of the server fail nothing: the push is taken,
// and what the server said is kept for the pusher and logged.  An error
// after a warning still fails the push, with the error's text.
TEST_F(RealPush, MessagesBelowAnErrorAreNotes)
{
    const auto &faults = notefaults::kNoteFaults;
    int n = 0;
    for (const auto &f : faults) {
        server.Fault(f.fault, "1");
        for (Mode mode : {kDirect, kHook}) {
            SCOPED_TRACE(std::string(f.fault) + ", " + kModeName[mode] + " mode");
            settings.repo = "d/n" + std::to_string(++n);
            Seed({{"refs/heads/main", "c1"}});
            const QB::RefUpdateList updates = Updates({{"refs/heads/main", "c2", false}});
            EnterMode(mode, updates, {{"refs/heads/main", "c1"}});
            DebugCapture log;
            QB::ReceivePack receive(&settings);
            auto got = Outcome([&] { receive.Send(whole, updates, 0); });
            EXPECT_EQ(-1, got.first) << got.second;
            EXPECT_EQ(QB::StrVec{f.says}, receive.Notes());
            EXPECT_EQ(Ids({{"refs/heads/main", "c2"}}), ServerRefs());
            EXPECT_TRUE(Has(log.Take(), std::string("receive-pack said: ") + f.says + "\n"));
        }
        server.Admin({"fault", "clear", f.fault});
    }

    server.Fault("command-warning", "1");
    settings.repo = "d/n" + std::to_string(++n);
    Seed({{"refs/heads/main", "c3"}});
    const QB::RefUpdateList updates = Updates({{"refs/heads/main", "side", false}});
    EnterMode(kDirect, updates, {});
    DebugCapture log;
    QB::ReceivePack receive(&settings);
    auto got = Outcome([&] { receive.Send(whole, updates, 0); });
    EXPECT_EQ(QB::V9OtherError, got.first);
    EXPECT_TRUE(Has(got.second, "Non-fast-forward update of refs/heads/main refused"))
        << got.second;
    EXPECT_EQ(QB::StrVec{"Fault command-warning is set: this message is a warning."},
              receive.Notes());
    EXPECT_EQ(Ids({{"refs/heads/main", "c3"}}), ServerRefs());
}

// Two processes push to one ref from the same view at once: exactly one
// wins, the other is refused and leaves the winner's value.  Also when
// both would create the repository.
TEST_F(RealPush, TwoConcurrentPushesOneWins)
{
    int n = 0;
    for (Mode mode : {kDirect, kHook})
        for (bool exists : {true, false}) {
            SCOPED_TRACE(std::string(kModeName[mode]) + (exists ? "" : ", a new repository"));
            settings.repo = "d/race" + std::to_string(++n);
            const Named before = exists ? Named{{"refs/heads/main", "c1"}} : Named{};
            Seed(before);
            const char *const tips[2] = {"c2", "side"};
            int start[2];
            ASSERT_EQ(0, pipe(start));
            pid_t pids[2];
            for (int i = 0; i < 2; i++) {
                // Each with its own hook directory, as two hook runs have.
                const QB::RefUpdateList updates = Updates({{"refs/heads/main", tips[i], false}});
                EnterMode(mode, updates, before);
                pids[i] = fork();
                if (pids[i] == 0) {
                    close(start[1]);
                    char c;
                    (void)!read(start[0], &c, 1);  // until the parent lets both go
                    int status = 0;
                    try {
                        QB::ReceivePack(&settings).Send(whole, updates, 0);
                    } catch (const QB::QbV9Exception &e) {
                        const char *expected = mode == kDirect ? "Non-fast-forward"
                                               : exists        ? "it changed since it was read"
                                                               : "already exists";
                        status = Has(e.what(), expected) ? 1 : 2;
                    }
                    _exit(status);
                }
            }
            close(start[0]);
            close(start[1]);
            int exits[2];
            for (int i = 0; i < 2; i++) {
                int status = 0;
                ASSERT_EQ(pids[i], waitpid(pids[i], &status, 0));
                ASSERT_TRUE(WIFEXITED(status));
                exits[i] = WEXITSTATUS(status);
            }
            ASSERT_EQ(1, exits[0] + exits[1]) << exits[0] << " " << exits[1];
            const int winner = exits[0] == 0 ? 0 : 1;
            EXPECT_EQ(Ids({{"refs/heads/main", tips[winner]}}), ServerRefs());
        }
}

// Direct mode with old ids (a push with a lease): one list the depot
// checks ref by ref against what it holds, in place of fast-forwards and
// force; a ref that moved refuses the whole push.
TEST_F(RealPush, OldIdsAreCheckedInPlaceOfFastForwards)
{
    struct Checked {
        const char *ref;
        const char *commit;  // "" deletes
        const char *old;     // "" must not exist
    };
    const char *const moved = "Ref refs/heads/main is at ";
    const struct {
        const char *name;
        Named before;
        std::vector<Checked> updates;
        Named after;
        const char *refused;  // nullptr: taken
    } rows[] = {
        {"not a fast-forward", {{"refs/heads/main", "c3"}}, {{"refs/heads/main", "side", "c3"}},
         {{"refs/heads/main", "side"}}, nullptr},
        {"moved since it was read", {{"refs/heads/main", "side"}},
         {{"refs/heads/main", "c2", "c1"}}, {}, moved},
        {"new and updated", {{"refs/heads/main", "c1"}},
         {{"refs/heads/main", "c3", "c1"}, {"refs/heads/topic", "side", ""}},
         {{"refs/heads/main", "c3"}, {"refs/heads/topic", "side"}}, nullptr},
        {"made meanwhile", {{"refs/heads/main", "c1"}}, {{"refs/heads/main", "c2", ""}}, {},
         "already exists"},
        {"delete", {{"refs/heads/main", "c1"}, {"refs/heads/topic", "c2"}},
         {{"refs/heads/topic", "", "c2"}}, {{"refs/heads/main", "c1"}}, nullptr},
        {"all or nothing", {{"refs/heads/main", "c1"}, {"refs/heads/topic", "c2"}},
         {{"refs/heads/topic", "c3", "c2"}, {"refs/heads/main", "c2", "side"}}, {}, moved},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        settings.repo = "d/checked" + std::to_string(++n);
        Seed(row.before);
        const auto refsBefore = ServerRefs();
        QB::RefUpdateList updates;
        for (const Checked &u : row.updates) {
            QB::RefUpdate update{u.ref, *u.commit ? ids.at(u.commit) : "", false};
            update.oldSha = *u.old ? ids.at(u.old) : kZero;
            updates.push_back(update);
        }
        auto got = Push(kDirect, whole, updates, {});
        std::string graph;
        std::istringstream trace(Trace());
        for (std::string line; std::getline(trace, line);)
            if (Has(line, "\tgraph\treceive-pack\t"))
                graph = line;
        EXPECT_TRUE(Has(graph, "/refUpdateList")) << graph;
        EXPECT_FALSE(Has(graph, "\t-P\t") || Has(graph, "\t-r\t")) << graph;
        if (!row.refused) {
            EXPECT_EQ(-1, got.first) << got.second;
            EXPECT_EQ(Ids(row.after), ServerRefs());
            continue;
        }
        EXPECT_EQ(QB::V9OtherError, got.first);
        EXPECT_TRUE(Has(got.second, row.refused)) << got.second;
        EXPECT_EQ(refsBefore, ServerRefs());
    }

    // Old ids for some updates only: refused before the server is asked.
    const std::string before = Trace();
    QB::RefUpdateList mixed =
        Updates({{"refs/heads/main", "c2", false}, {"refs/heads/b", "c1", true}});
    mixed[0].oldSha = ids.at("c1");
    auto got = Push(kDirect, whole, mixed, {});
    EXPECT_EQ(QB::V9OtherError, got.first);
    EXPECT_TRUE(Has(got.second, "No old object id for refs/heads/b")) << got.second;
    mixed[1].oldSha = "123";
    got = Push(kDirect, whole, mixed, {});
    EXPECT_TRUE(Has(got.second, "Invalid old object id for refs/heads/b")) << got.second;
    EXPECT_EQ(before, Trace());
}

// The hand-over is read with the hook's own line grammar: what the hook
// did not write (a record split over lines or run into another, blanks
// other than single ones, a bad id or ref) is no record.
TEST(HookRefs, OnlyWholeLinesOfTheHooksFormAreRecords)
{
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd');
    const std::string input = "update refs/heads/a " + a + " " + b + "\n" +
                              "update refs/heads/b " + c + " " + d + " update refs/heads/a " + c +
                              " " + d + "\n" +                                     // two in one
                              "update refs/heads/c " + a + "\n" + b + "\n" +        // split
                              "update  refs/heads/d " + a + " " + b + "\n" +        // two blanks
                              "update refs/heads/e " + a + " " + b + " \n" +        // trailing
                              "update refs/heads/f\f " + a + " " + b + "\n" +      // form feed
                              "update refs/heads/g" + std::string(1, '\0') + " " + a + " " + b + "\n" +
                              "update refs/heads/h 12 " + b + "\n" +               // short id
                              "change refs/heads/i " + a + " " + b + "\n" +
                              "update refs/heads/a " + b + " " + c;                // last wins
    std::istringstream in(input);
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/heads/a", c}}), QB::ReadHookRefs(in));
}

}  // namespace
