// Digest and content matching of a reconcile run, driven in-process: the
// test sets a message's variables, runs the handler and reads the answer
// the Client would have sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/clientfile.h"
#include "client/clienthandles.h"
#include "client/clientprogress.h"
#include "client/clientreconcile.h"
#include "client/clientservice.h"
#include "files/fileio.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "support/tunable.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

using Vars = std::map<std::string, std::string>;

// A Client whose answers are kept instead of sent.
class LocalClient : public Client {
public:
    LocalClient() { SetServerLevel(99); }

    // Replaces the send: the handler's variables are copied into answers, where the test can read
    // them after the handler returns.
    void InvokeMaybeDuplex(const char *func) override
    {
        Vars sent;
        Error e;
        // Loopback turns the variables the handler has just set into received ones, which GetVarAt
        // can read, so it has to come before the loop.
        Loopback(&e);
        StrPtr name, value;
        for (int i = 0; GetVarAt(i, name, value); i++)
            sent[name.Text()] = std::string(value.Text(), value.Length());
        sent["func"] = func;
        answers.push_back(sent);
    }

    // Runs handler on a message of vars; its error.
    std::string Call(void (*handler)(Client *, Error *), const Vars &vars)
    {
        // Sets the variables as a sender would and loops them back, so the handler finds them as a
        // received message. An empty result means success; a failure of the loopback itself fails
        // the test instead.
        for (const auto &v : vars)
            SetVar(StrPtr(v.first.c_str()), StrPtr(v.second.c_str()));
        Error e;
        Loopback(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        handler(this, &e);
        return e.Test() ? Fmt(e) : "";
    }

    std::vector<Vars> answers;
};

std::string Get(const Vars &v, const char *name)
{
    auto it = v.find(name);
    return it == v.end() ? "<unset>" : it->second;
}

std::string Md5(const std::string &s)
{
    MD5 m;
    m.Update(s.data(), s.size());
    StrBuf out;
    m.Final(&out);
    return out.Text();
}

// n lines "<tag> <i>\n" for i in [from, from + n).
std::string Lines(const char *tag, int from, int n)
{
    // Lines("s", 10, 12) gives "s 10" to "s 21". No line repeats within a range, so two files with
    // the same tag share as many lines as their ranges overlap.
    std::string s;
    for (int i = from; i < from + n; i++)
        s += std::string(tag) + " " + std::to_string(i) + "\n";
    return s;
}

// Records what a progress indicator is told.
class RecordedProgress : public ClientProgress {
public:
    explicit RecordedProgress(std::vector<std::string> *log) : log(log) {}
    void Description(const StrPtr *text, int units) override
    {
        log->push_back(std::string("desc ") + text->Text() + " " + std::to_string(units));
    }
    void Total(int64_t t) override { log->push_back("total " + std::to_string(t)); }
    int Update(int64_t p) override
    {
        log->push_back("update " + std::to_string(p));
        return 0;
    }
    void Done(int status) override { log->push_back("done " + std::to_string(status)); }

    std::vector<std::string> *log;
};

// A binary file whose opens on a thread other than the test's are counted;
// opens of the watched path wait until `gate` of them run at once (or a
// generous limit passes), so that a cap on the threads shows.
struct Watch {
    // Guards open and peak. foreignOpens is atomic because it is raised without this lock.
    std::mutex m;
    std::condition_variable cv;
    std::string path;
    // 0 turns the waiting off; foreignOpens is counted either way.
    int gate = 0;
    int open = 0;
    int peak = 0;
    std::atomic<int> foreignOpens{0};
    std::thread::id main = std::this_thread::get_id();
};

class WatchedFile : public FileIOBinary {
public:
    explicit WatchedFile(Watch *w) : w(w) {}
    // With gate 32, the first 31 openers wait here; the 32nd raises peak to 32 and wakes them all.
    void Open(FileOpenMode mode, Error *e) override
    {
        if (std::this_thread::get_id() != w->main)
            w->foreignOpens++;
        if (mode == FOM_READ && w->gate && Name()->Text() == w->path) {
            std::unique_lock<std::mutex> lock(w->m);
            counted = true;
            if (++w->open > w->peak)
                w->peak = w->open;
            w->cv.notify_all();
            // The wait lets go of the lock, so more openers can get in. It looks at peak, which
            // does not fall, and not at open, which drops as files are deleted and could leave a
            // late waker waiting until the limit.
            w->cv.wait_for(lock, std::chrono::seconds(20), [this] { return w->peak >= w->gate; });
        }
        FileIOBinary::Open(mode, e);
    }
    ~WatchedFile() override
    {
        if (counted) {
            std::lock_guard<std::mutex> lock(w->m);
            w->open--;
        }
    }

    // Borrowed; the destructor uses it, so the Watch must outlive the file.
    Watch *w;
    bool counted = false;
};

class MatchUser : public ClientUser {
public:
    // Without a watch the usual factory serves. With one, every request gets a binary WatchedFile
    // whatever type is asked for, and type has to be filled in by hand.
    FileSys *File(FileSysType type) override
    {
        if (!watch)
            return ClientUser::File(type);
        FileSys *f = new WatchedFile(watch);
        f->type = type;
        return f;
    }
    ClientProgress *CreateProgress(int type) override
    {
        progressLog.push_back("create " + std::to_string(type));
        return new RecordedProgress(&progressLog);
    }
    void HandleError(Error *e) override { errors.push_back(Fmt(*e)); }

    Watch *watch = nullptr;
    std::vector<std::string> progressLog;
    std::vector<std::string> errors;
};

class MatchTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        work = base + "/ws";
        ASSERT_EQ(0, mkdir(work.c_str(), 0700));
        client.SetClientPath(base.c_str());
        client.SetIdleUi(&ui);
    }

    std::string Put(const std::string &name, const std::string &text)
    {
        std::string path = work + "/" + name;
        WriteFile(path, text);
        return path;
    }

    // The variables of a content match of source against candidates
    // (path, index), as "client-OpenMatch" keeps them.
    ClientFile *OpenMatch(const std::string &source, const std::vector<std::pair<std::string, int>> &candidates,
                          Vars extra = {})
    {
        // The source has the same name in each match, so the content of the one before is
        // overwritten. The caller owns the returned object and must hand it on or delete it.
        FileSys *f = FileSys::Create(FTYPE_BINARY);
        f->Set(StrPtr(Put("source.tmp", source).c_str()));
        ClientFile *cf = new ClientFile(f);
        Vars vars = {{"fromFile", "//depot/gone"}, {"key", "k1"}};
        for (size_t i = 0; i < candidates.size(); i++) {
            vars["toFile" + std::to_string(i)] = candidates[i].first;
            vars["index" + std::to_string(i)] = std::to_string(candidates[i].second);
        }
        for (const auto &v : extra)
            vars[v.first] = v.second;
        for (const auto &v : vars)
            client.SetVar(StrPtr(v.first.c_str()), StrPtr(v.second.c_str()));
        Error e;
        client.Loopback(&e);
        client.SetupMatch(cf, &e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        return cf;
    }

    // The whole content match: open, close, acknowledge; the answer.
    Vars ContentMatch(const std::string &source, const std::vector<std::pair<std::string, int>> &candidates,
                      Vars extra = {})
    {
        ClientFile *cf = OpenMatch(source, candidates, extra);
        Error e;
        // The handle table owns cf from here on, and the acknowledgement below removes it again.
        EXPECT_TRUE(client.GetHandles()->Install(StrPtr("m"), cf, &e));
        clientCloseMatch(&client, cf, &e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        client.answers.clear();
        EXPECT_EQ("", client.Call(clientAckMatch, {{"handle", "m"}, {"confirm", "client-Ack"}}));
        EXPECT_EQ(1u, client.answers.size());
        return client.answers.empty() ? Vars() : client.answers.back();
    }

    // Null until a match has made the handle, which is why the window test checks it before
    // reading a count.
    ReconcileHandle *Handle() { return ReconcileHandle::Lookup(&client); }

    std::string work;
    // Declared before client and so destroyed after it, since the client is given a pointer to it.
    MatchUser ui;
    LocalClient client;
};

TEST_F(MatchTest, ExactMatchAnswersTheFirstMatchAndReservesIt)
{
    std::string a = Put("a", "alpha\n"), b = Put("b", "beta\n"), c = Put("c", "beta\n");
    Vars msg = {{"digest", Md5("beta\n")}, {"confirm", "client-Ack"}, {"count", "1"},
                {"toFile0", a}, {"index0", "10"}, {"toFile1", b}, {"index1", "11"},
                {"toFile2", c}, {"index2", "12"}};
    ASSERT_EQ("", client.Call(clientExactMatch, msg));
    ASSERT_EQ(1u, client.answers.size());
    EXPECT_EQ("client-Ack", Get(client.answers[0], "func"));
    EXPECT_EQ(b, Get(client.answers[0], "toFile"));
    EXPECT_EQ("11", Get(client.answers[0], "index"));
    // "a" was hashed and did not match, "b" matched, and the search stopped there, so "c" was not
    // hashed: 2 digests.
    EXPECT_EQ(2, Handle()->digestCount);
    EXPECT_EQ((std::vector<std::string>{"create 3", "desc Matching digest 2", "total 1", "update 1", "done 0"}),
              ui.progressLog);

    // The reserved candidate is passed over; digests come from the cache.
    ASSERT_EQ("", client.Call(clientExactMatch, msg));
    // Index 11 is reserved, so "c" is next. Only its digest is new, which takes the count from 2
    // to 3.
    EXPECT_EQ(c, Get(client.answers[1], "toFile"));
    EXPECT_EQ("12", Get(client.answers[1], "index"));
    EXPECT_EQ(3, Handle()->digestCount);
    EXPECT_TRUE(Handle()->reserved.Has(11));
    EXPECT_TRUE(Handle()->reserved.Has(12));

    // Without a digest nothing matches; a missing or unreadable file is
    // skipped; "confirm" is required.
    client.answers.clear();
    ASSERT_EQ("", client.Call(clientExactMatch, {{"confirm", "client-Ack"}, {"toFile0", a}, {"index0", "10"},
                                                 {"toFile1", work + "/missing"}, {"index1", "13"}}));
    // An answer goes out even when nothing matched; it just lacks "toFile" and "index".
    ASSERT_EQ(1u, client.answers.size());
    EXPECT_EQ("<unset>", Get(client.answers[0], "toFile"));
    EXPECT_EQ("<unset>", Get(client.answers[0], "index"));
    client.answers.clear();
    EXPECT_NE(std::string::npos, client.Call(clientExactMatch, {{"toFile0", a}}).find("confirm"));
    EXPECT_TRUE(client.answers.empty());
}

TEST_F(MatchTest, ExactMatchFailsWithoutAnswerWhenTheHandleTableIsFull)
{
    // Every place is taken, so the handler cannot install the reconcile handle it needs and must
    // report the error instead of answering.
    Error e;
    for (int i = 0; i < HandleTable::MaxHandles; i++)
        ASSERT_TRUE(client.GetHandles()->Install(StrPtr(("h" + std::to_string(i)).c_str()), new LastChance, &e));
    EXPECT_NE(std::string::npos, client.Call(clientExactMatch, {{"confirm", "client-Ack"}}).find("too many"));
    EXPECT_TRUE(client.answers.empty());
}

// The source has 100 lines and "matchlines" is 50, so candidates from 50 to 200 lines are
// compared: half of the source up to double. Both ends belong to the window.
TEST_F(MatchTest, ContentMatchWindowBounds)
{
    const std::string source = Lines("line", 0, 100);
    struct Case {
        int lines;
        bool compared;
    } cases[] = {{49, false}, {50, true}, {200, true}, {201, false}};
    int index = 0;
    for (const Case &c : cases) {
        std::string cand = Put("cand" + std::to_string(c.lines), Lines("line", 0, c.lines));
        // diffCount runs on over the whole loop, so the difference tells whether this candidate
        // was compared. No handle yet counts as 0.
        int64_t before = Handle() ? Handle()->diffCount : 0;
        // Each round uses a new index, because the 50-line candidate gets reserved: 50 shared
        // lines of 100 meet the 50 percent.
        Vars answer = ContentMatch(source, {{cand, index++}}, {{"matchlines", "50"}});
        EXPECT_EQ(before + (c.compared ? 1 : 0), Handle()->diffCount) << c.lines;
        EXPECT_EQ(c.compared ? cand : "<unset>", Get(answer, "toFile")) << c.lines;
    }
    // Without "matchlines" every candidate is compared.
    std::string small = Put("small", Lines("line", 0, 3));
    EXPECT_EQ("3", Get(ContentMatch(source, {{small, 50}}), "lower"));
}

// A candidate is admitted from matchlines percent of lines up to lines * 100 / matchlines. For 90
// and 30,000,000 that is 27,000,000 to 33,333,333, the upper end rounded down. If the lower end
// rounds to 0, as for 50 percent of 1 line, there is no window at all, so 1000 is admitted
// although the upper end would be 2.
TEST(MatchWindow, ProductsBeyond32Bits)
{
    struct Case {
        int matchlines, lines, candidate;
        bool admitted;
    } cases[] = {
        {50, 100, 50, true},
        {50, 100, 49, false},
        {50, 100, 200, true},
        {50, 100, 201, false},
        {0, 100, 1, true},      // no percentage: everything
        {50, 1, 1000, true},    // minLines 0: everything
        // 30,000,000 lines: lines * 100 and matchlines * lines pass 2^31.
        {50, 30000000, 15000000, true},
        {50, 30000000, 14999999, false},
        {50, 30000000, 60000000, true},
        {50, 30000000, 60000001, false},
        {100, 30000000, 30000000, true},
        // matchlines * lines passes 2^31 too.
        {90, 30000000, 27000000, true},
        {90, 30000000, 26999999, false},
        {90, 30000000, 33333333, true},
        {90, 30000000, 33333334, false},
    };
    for (const Case &c : cases) {
        MatchWindow w(c.matchlines, c.lines);
        EXPECT_EQ(c.admitted, w.Admits(c.candidate)) << c.matchlines << " " << c.lines << " " << c.candidate;
    }
    // Reserving needs lower * 100 to reach matchlines * upper: 50 of 100 does, 14,000,000 of
    // 30,000,000 (about 47 percent) does not. An upper of 0 reserves nothing, though 100 >= 0
    // would hold.
    struct Reserve {
        int matchlines;
        int64_t lower, upper;
        bool reserves;
    } reserves[] = {
        {50, 30, 100, false},
        {50, 50, 100, true},
        {50, 30000000, 30000000, true},   // lower * 100 passes 2^31
        {50, 14000000, 30000000, false},
        {50, 1, 0, false},
    };
    for (const Reserve &r : reserves)
        EXPECT_EQ(r.reserves, MatchReserves(r.matchlines, r.lower, r.upper)) << r.lower << "/" << r.upper;
}

TEST_F(MatchTest, BestCandidateAndTiesAlikeOnOneAndManyThreads)
{
    const std::string source = Lines("s", 0, 40);
    // Shared lines: 5, 12, 12 (tie: the earlier wins), 12 again under a
    // path already seen, 3.
    std::string c0 = Put("c0", Lines("s", 0, 5) + Lines("x", 0, 30));
    std::string c1 = Put("c1", Lines("y", 0, 4) + Lines("s", 10, 12));
    std::string c2 = Put("c2", Lines("s", 20, 12) + Lines("z", 0, 7));
    std::string c3 = Put("c3", Lines("s", 37, 3));
    // Index 3 repeats the path of c1, so the five entries are four files. One sequence for each
    // file and one source for each of the six passes make the 10 expected at the end.
    const std::vector<std::pair<std::string, int>> cands = {{c0, 0}, {c1, 1}, {c2, 2}, {c1, 3}, {c3, 4}};
    // The empty string leaves "threads" unset. With several threads the comparisons may end in any
    // order, and the tie must still go to index 1, not to 2 or to the repeated path at 3.
    for (const char *threads : {"", "0", "1", "2", "4", "64"}) {
        Vars extra;
        if (*threads)
            extra["threads"] = threads;
        Vars answer = ContentMatch(source, cands, extra);
        EXPECT_EQ(c1, Get(answer, "toFile")) << threads;
        EXPECT_EQ("1", Get(answer, "index")) << threads;
        EXPECT_EQ("12", Get(answer, "lower")) << threads;
        EXPECT_EQ("40", Get(answer, "upper")) << threads;
        EXPECT_EQ("//depot/gone", Get(answer, "fromFile"));
        EXPECT_EQ("k1", Get(answer, "key"));
        // No "matchlines": nothing is reserved.
        EXPECT_FALSE(Handle()->reserved.Has(1));
    }
    // Each candidate was read into a sequence once for the whole run (plus
    // one source per match).
    EXPECT_EQ(4 + 6, Handle()->sequenceCount);
}

TEST_F(MatchTest, AckReservesOnlyAGoodEnoughMatch)
{
    const std::string source = Lines("s", 0, 100);
    std::string weak = Put("weak", Lines("s", 0, 30) + Lines("w", 0, 40));
    std::string strong = Put("strong", Lines("s", 0, 60) + Lines("t", 0, 10));
    std::string other = Put("other", Lines("o", 0, 100));

    // weak has 70 lines, inside the window of 50 to 200, but shares 30 of 100. It is the best
    // match and is answered, yet 30 percent is under 50, so index 7 stays free.
    Vars answer = ContentMatch(source, {{weak, 7}}, {{"matchlines", "50"}});
    EXPECT_EQ("30", Get(answer, "lower"));
    EXPECT_EQ("100", Get(answer, "upper"));
    EXPECT_FALSE(Handle()->reserved.Has(7));

    answer = ContentMatch(source, {{other, 8}}, {{"matchlines", "50"}});
    EXPECT_EQ("<unset>", Get(answer, "toFile"));
    EXPECT_EQ("<unset>", Get(answer, "index"));
    EXPECT_EQ("k1", Get(answer, "key"));
    EXPECT_FALSE(Handle()->reserved.Has(8));

    answer = ContentMatch(source, {{strong, 9}}, {{"matchlines", "50"}});
    EXPECT_EQ("60", Get(answer, "lower"));
    EXPECT_TRUE(Handle()->reserved.Has(9));
    // The acknowledged match handle is gone.
    Error e;
    EXPECT_EQ(nullptr, client.GetHandles()->Get(StrPtr("m"), &e));

    // A reserved candidate is offered to no later match.
    answer = ContentMatch(source, {{strong, 9}, {weak, 7}}, {{"matchlines", "20"}});
    // With index 9 free, strong would win by 60 shared lines to 30; weak in the answer shows that
    // the reservation holds across matches.
    EXPECT_EQ(weak, Get(answer, "toFile"));
}

TEST_F(MatchTest, MatchFailures)
{
    // A match close on a handle without match variables.
    ClientFile bare(nullptr);
    Error e;
    clientCloseMatch(&client, &bare, &e);
    EXPECT_NE(std::string::npos, Fmt(e).find("clientCloseMatch"));

    // Acknowledging a handle that holds no match, or no file handle at all:
    // an error, no answer, the handle stays.
    e.Clear();
    ASSERT_TRUE(client.GetHandles()->Install(StrPtr("plain"), new ClientFile(nullptr), &e));
    ASSERT_TRUE(client.GetHandles()->Install(StrPtr("other"), new LastChance, &e));
    // A file handle without a match and a handle of another kind give the same error, and neither
    // is removed, unlike after a good acknowledgement.
    for (const char *h : {"plain", "other"}) {
        EXPECT_NE(std::string::npos,
                  client.Call(clientAckMatch, {{"handle", h}, {"confirm", "client-Ack"}}).find("fromFile/key"))
            << h;
        EXPECT_NE(nullptr, client.GetHandles()->Get(StrPtr(h), nullptr)) << h;
    }
    EXPECT_NE("", client.Call(clientAckMatch, {{"handle", "nosuch"}, {"confirm", "client-Ack"}}));
    EXPECT_NE(std::string::npos, client.Call(clientAckMatch, {{"confirm", "client-Ack"}}).find("handle"));
    EXPECT_TRUE(client.answers.empty());

    // The setup needs "fromFile" and "key".
    ClientFile cf(nullptr);
    e.Clear();
    client.SetVar("key", "k");
    client.Loopback(&e);
    // "fromFile" is left out. After the failure matchVars is still null, so a failed setup leaves
    // no half-made match on the handle.
    client.SetupMatch(&cf, &e);
    EXPECT_NE(std::string::npos, Fmt(e).find("fromFile"));
    EXPECT_EQ(nullptr, cf.matchVars);
}

TEST_F(MatchTest, CandidatesOutsideThePermittedPathsAreNotRead)
{
    std::string inside = work + "/in";
    std::string outside = base + "/out";
    ASSERT_EQ(0, mkdir(inside.c_str(), 0700));
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    const std::string source = Lines("s", 0, 10);
    // The outside file is identical to the source and would win with 10 shared lines. It sits
    // under base, which SetUp made the client path, but not under work, the one listed directory.
    WriteFile(outside + "/f", source);
    WriteFile(inside + "/f", Lines("s", 0, 4));
    StrArray dirs;
    dirs.Put()->Set(work.c_str());
    client.SetClientPathList(dirs);
    Vars answer = ContentMatch(source, {{outside + "/f", 1}, {inside + "/f", 2}});
    EXPECT_EQ(inside + "/f", Get(answer, "toFile"));
    EXPECT_EQ("4", Get(answer, "lower"));
}

TEST_F(MatchTest, AtMost32ComparisonsRunAtOnce)
{
    const std::string source = Lines("s", 0, 20);
    std::vector<std::pair<std::string, int>> cands;
    // Candidate i shares 1 + i % 7 lines: the best is 7, reached first by i = 6 and again by 13,
    // 20 and so on. The tie rule makes 6 the answer.
    for (int i = 0; i < 40; i++)
        cands.push_back({Put("c" + std::to_string(i), Lines("s", 0, 1 + i % 7)), i});
    Watch watch;
    watch.path = work + "/source.tmp";
    // 64 threads are asked for. If fewer than 32 comparisons ran at once, the openers would sit
    // out the time limit and peak would stay under 32; a higher cap could push it past 32.
    watch.gate = 32;
    ui.watch = &watch;
    Vars answer = ContentMatch(source, cands, {{"threads", "64"}});
    EXPECT_EQ("7", Get(answer, "lower"));
    EXPECT_EQ("6", Get(answer, "index"));
    EXPECT_EQ(32, watch.peak);
    EXPECT_GT(watch.foreignOpens.load(), 0);

    // "threads" 0 compares on the calling thread.
    Watch single;
    // This Watch keeps gate at 0, since a single thread could not bring 32 opens together and
    // would only wait out the limit.
    ui.watch = &single;
    answer = ContentMatch(source, cands, {{"threads", "0"}});
    EXPECT_EQ("6", Get(answer, "index"));
    EXPECT_EQ(0, single.foreignOpens.load());
}

TEST(ReconcileTrees, NumbersAndPaths)
{
    V9INT64Tree t;
    Error e;
    // Cut to 32 bits, 2^32 and INT64_MIN would both become 0 and INT64_MAX would become -1. That
    // is why 0 and -1 are looked up below and must be absent.
    t.Add(int64_t(1) << 32, &e);
    t.Add(INT64_MIN, &e);
    t.Add(INT64_MAX, &e);
    EXPECT_TRUE(t.Has(int64_t(1) << 32));
    EXPECT_TRUE(t.Has(INT64_MIN));
    EXPECT_TRUE(t.Has(INT64_MAX));
    // Numbers apart by a multiple of 2^32 stay apart.
    EXPECT_FALSE(t.Has(0));
    EXPECT_FALSE(t.Has(-1));
    EXPECT_EQ(3, t.Count());

    // Paths compare byte for byte, whatever the case rule.
    DigestTree d;
    d.Put(StrPtr("A"), StrPtr("1"), &e);
    d.Put(StrPtr("a"), StrPtr("2"), &e);
    d.Put(StrPtr("a"), StrPtr("3"), &e);
    EXPECT_EQ(2, d.Count());
    EXPECT_EQ("1", std::string(d.Find(StrPtr("A"))->Text()));
    EXPECT_EQ("3", std::string(d.Find(StrPtr("a"))->Text()));
}

TEST_F(MatchTest, PerfStatisticsWhenTheRunEnds)
{
    struct Case {
        bool perf, match;
        const char *printed;
    } cases[] = {
        {true, true, "Reconcile performance stats:\nDigest/Sequence/Diff count+time(ms):\n0+"},
        {false, true, ""},
        {true, false, ""},  // nothing counted
    };
    std::string cand = Put("c", Lines("s", 0, 5));
    for (const Case &c : cases) {
        if (c.perf)
            Tunables::SetList("perf=1");
        Error e;
        if (c.match) {
            ContentMatch(Lines("s", 0, 5), {{cand, 1}});
        } else {
            ASSERT_NE(nullptr, ReconcileHandle::Obtain(&client, &e));
        }
        ::testing::internal::CaptureStdout();
        // Another object under the name ends the run.
        client.GetHandles()->Install(StrPtr("skipAdd"), new LastChance, &e);
        // Replacing the handle ended the run and printed the statistics, so the capture had to
        // start before the Install.
        std::string out = ::testing::internal::GetCapturedStdout();
        // Unset ahead of the continue below, so the setting cannot reach the next case, which
        // expects no output with perf off.
        Tunables::Unset("perf");
        if (!*c.printed) {
            EXPECT_EQ("", out);
            continue;
        }
        EXPECT_EQ(0u, out.find(c.printed)) << out;
        // count+time pairs: 0 digests, 2 sequences, 1 comparison.
        std::string last = out.substr(out.rfind(':') + 2);
        // last starts after the final colon and its newline, which leaves the line of counts. The
        // times vary, so only the number before each "+" is checked.
        EXPECT_EQ(0u, last.find("0+")) << last;
        EXPECT_NE(std::string::npos, last.find(" 2+")) << last;
        EXPECT_NE(std::string::npos, last.find(" 1+")) << last;
        EXPECT_EQ('\n', out.back());
    }
}

}  // namespace
