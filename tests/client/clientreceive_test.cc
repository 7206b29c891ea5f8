// Parallel file transfer: client-ReceiveFiles in-process, and worker
// connections that run "transmit" against the stand-in on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/clientapi.h"
#include "client/clienttransfer.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"
#include "tests/closedport.h"
#include "tests/standin/server_fixture.h"

namespace {

using namespace clienttest;

// Records what the handler hands to a transfer.
class RecordingTransfer : public ClientTransfer {
public:
    explicit RecordingTransfer(int result) : result(result) {}
    // Starts no worker. It flattens the arguments and variables into strings with a space after
    // each item, which is why the expected texts end in a space, and returns the scripted result
    // as the outcome of the workers.
    int Transfer(ClientApi *, ClientUser *, const char *command, StrArray &args,
                 StrDict &protocolVars, int threads, Error *) override
    {
        calls++;
        cmd = command;
        n = threads;
        argv.clear();
        for (int i = 0; i < args.Count(); i++)
            argv += std::string(args.Get(i)->Text()) + " ";
        vars.clear();
        StrPtr name, value;
        for (int i = 0; protocolVars.GetVarAt(i, name, value); i++)
            vars += std::string(name.Text()) + "=" + value.Text() + " ";
        return result;
    }
    int result;
    // The -1 remains if Transfer was not called, so it cannot be mistaken for a worker count.
    int calls = 0, n = -1;
    std::string cmd, argv, vars;
};

class ReceiveHandlerTest : public CleanEnvTest {
protected:
    // Gives each call a new client and user. The old client goes before the old user it was given,
    // the same order as in TearDown. After SetTransfer the user owns t, so a test may read t until
    // the next Fresh but must not delete it.
    HarnessClient &Fresh(ClientTransfer *t)
    {
        c.reset(new HarnessClient);
        ui.reset(new Recorder);
        if (t)
            ui->SetTransfer(t);  // owned by the ClientUser
        c->SetHandlerUi(ui.get());
        return *c;
    }
    void TearDown() override
    {
        c.reset();
        ui.reset();
        CleanEnvTest::TearDown();
    }
    std::unique_ptr<HarnessClient> c;
    std::unique_ptr<Recorder> ui;
};

}  // namespace

// The handler turns the server's variables into options: "blockCount" 8 becomes "-b8", and
// "clientSend" becomes a bare "-r" whatever its value. Counts from 1 to 64 reach the transfer,
// while 65 and -1 are refused before it is called. A refusal and a failed worker each count one
// error and send the function named by "confirm".
TEST_F(ReceiveHandlerTest, ArgumentsAndAnswers)
{
    struct Case {
        const char *name;
        Vars vars;
        int transferResult;
        int calls;
        const char *argv;
        const char *protocol;
        int workers;
        bool confirmed;
    } cases[] = {
        {"all arguments",
         {{"token", "T1"}, {"peer", "3"}, {"blockCount", "8"}, {"scanSize", "100"},
          {"clientSend", "x"}, {"doPublish", "y"}, {"proxyload", "1"}, {"proxyverbose", "1"},
          {"app", "tool"}, {"confirm", "s-failed"}},
         0, 1, "-tT1 -b8 -s100 -r -p ", "proxyload= proxyverbose= app=tool ", 3, false},
        {"only the required", {{"token", "T2"}, {"peer", "1"}}, 0, 1, "-tT2 ", "", 1, false},
        {"a failed worker", {{"token", "T"}, {"peer", "4"}, {"confirm", "s-failed"}}, 1, 1,
         "-tT ", "", 4, true},
        {"the most workers", {{"token", "T"}, {"peer", "64"}}, 0, 1, "-tT ", "", 64, false},
        {"too many workers", {{"token", "T"}, {"peer", "65"}, {"confirm", "s-failed"}}, 0, 0,
         "", "", -1, true},
        {"a negative count", {{"token", "T"}, {"peer", "-1"}, {"confirm", "s-failed"}}, 0, 0,
         "", "", -1, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RecordingTransfer *t = new RecordingTransfer(k.transferResult);
        Fresh(t).Call("client-ReceiveFiles", k.vars);
        EXPECT_EQ(k.calls, t->calls);
        if (k.calls) {
            EXPECT_EQ("transmit", t->cmd);
            EXPECT_EQ(k.argv, t->argv);
            EXPECT_EQ(k.protocol, t->vars);
            EXPECT_EQ(k.workers, t->n);
        }
        EXPECT_EQ(k.confirmed ? 1 : 0, c->GetErrors());
        ASSERT_EQ(k.confirmed ? 1u : 0u, c->sent.size());
        if (k.confirmed) {
            EXPECT_EQ("s-failed", c->sent[0].func);
        }
    }
    // The refusal says why.
    ASSERT_EQ(1u, ui->errors.size());
    EXPECT_EQ("The server asked for -1 parallel connections; at most 64 are allowed.",
              ui->errors[0]);

    // Without a transfer of the caller's, none of zero workers starts.
    Fresh(nullptr).Call("client-ReceiveFiles", {{"token", "T"}, {"peer", "0"}, {"confirm", "s"}});
    EXPECT_TRUE(c->sent.empty());
    EXPECT_EQ(0, c->GetErrors());

    Fresh(nullptr).Call("client-ReceiveFiles", {{"peer", "2"}, {"confirm", "s"}});
    EXPECT_TRUE(c->sent.empty());
    // The two places where the text may end up are joined, and errors[0] is read only if there is
    // one.
    EXPECT_NE(std::string::npos, (c->Left() + (ui->errors.empty() ? "" : ui->errors[0]))
                                     .find("Required parameter 'token' not set!"));
}

namespace {

// The caller's callbacks: notes every record and error, and whether two
// callbacks ever ran at once.
class Parent : public ClientUser {
public:
    // The vectors have no lock of their own. They rely on the transfer letting one callback in at
    // a time, the very rule under test, so an overlap could also show as a data race on them.
    void OutputStat(StrDict *vars) override
    {
        Enter();
        StrPtr *file = vars->GetVar("file");
        files.push_back(file ? file->Text() : "");
        threads.push_back(std::this_thread::get_id());
        Leave();
    }
    void HandleError(Error *e) override
    {
        Enter();
        errors.push_back(Fmt(*e));
        Leave();
    }
    // Messages are stored as errors too, so a check that errors is empty also covers stray
    // notices.
    void Message(Error *e) override { HandleError(e); }
    void OutputInfo(char, const char *) override
    {
        Enter();
        Leave();
    }
    int CanParallelProgress() override { return parallelProgress; }
    ClientProgress *CreateProgress(int, int64_t) override { return sentinel; }

    void Enter()
    {
        // fetch_add returns the value before the addition: 0 for a callback that is alone, 1 or
        // more if another has entered and not yet left. Every callback that records must pair
        // Enter with Leave, or all later ones would count as overlapping.
        if (inside.fetch_add(1) != 0)
            overlaps++;
        // Long enough for another worker to arrive if nothing holds it off.
        for (volatile int i = 0; i < 300000; i++) {
        }
    }
    void Leave() { inside.fetch_sub(1); }

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::string> files;
    std::vector<std::thread::id> threads;
    std::vector<std::string> errors;
    int parallelProgress = 0;
    // A made-up address that is compared and not used as an object; no test here may let a worker
    // draw progress on it.
    ClientProgress *sentinel = reinterpret_cast<ClientProgress *>(0x10);
};

// Worker starts that fail the way the test asks: 'd' no thread (deferred),
// 'x' a worker that ends with an exception, anything else a thread.
class ScriptedTransfer : public ThreadedTransfer {
public:
    explicit ScriptedTransfer(std::string plan) : plan(std::move(plan)) {}

protected:
    // Reads one character of the plan per start, in the order the starts come. Past the end of the
    // plan the normal thread start is used.
    std::future<int> StartThread(std::function<int()> work) override
    {
        char what = next < plan.size() ? plan[next] : '-';
        next++;
        if (what == 'd')
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // The exception does not leave here. It is stored in the future and comes out when the
        // caller asks for the result, unlike the system_error above, which is thrown from the
        // start itself.
        if (what == 'x')
            return std::async(std::launch::async, []() -> int { throw std::runtime_error("x"); });
        return ThreadedTransfer::StartThread(std::move(work));
    }

private:
    std::string plan;
    size_t next = 0;
};

class ParallelTransferTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        // Settings of the person running the tests must not reach the worker connections, which
        // read the environment of this same process. HOME is moved for the same reason.
        for (const char *v : {"V9PORT", "V9USER", "V9CLIENT", "V9CONFIG", "V9ENVIRO", "V9TICKETS",
                              "V9TRUST", "V9CHARSET", "V9CLIENTPATH", "V9EXTENSIONS", "V9ALTSYNC"})
            unsetenv(v);
        std::string home = base + "/home";
        mkdir(home.c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        cli = base + "/client";
        srv = base + "/server";
        mkdir(cli.c_str(), 0700);
        mkdir(srv.c_str(), 0700);
        StartServer();
        port = "tcp:127.0.0.1:" + std::to_string(server->Port());
    }
    // A delivery of n files (file i is i * 37 KiB and a bit) under token;
    // names listed in missing have no server copy.
    void Delivery(const std::string &token, int n, std::vector<int> missing = {})
    {
        // The manifest has two lines per file, the server path and then the client path. A file in
        // missing is still listed, so a worker is sent for something that is not there. File 2,
        // for example, has 2 * 37 * 1024 + 5 = 75781 bytes.
        std::string dir = root + "/tmp/transmit." + token;
        mkdir((root + "/tmp").c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        std::ofstream m(dir + "/manifest");
        for (int i = 0; i < n; i++) {
            std::string name = "f" + std::to_string(i);
            bool gone = false;
            for (int x : missing)
                gone |= x == i;
            if (!gone)
                WriteFile(srv + "/" + name, Bytes(i, i * 37 * 1024 + 5));
            m << srv << "/" << name << "\n" << cli << "/" << name << "\n";
        }
    }
    // A parent connection whose handlers run in-process; its workers
    // connect for real.
    HarnessClient &ParentClient(const std::string &allowed)
    {
        c.reset(new HarnessClient);
        c->SetPort(port.c_str());
        c->SetHandlerUi(&parent);
        StrArray dirs;
        dirs.Put()->Set(allowed.c_str());
        c->SetClientPathList(dirs);
        return *c;
    }
    void Receive(const std::string &token, int peer)
    {
        c->Call("client-ReceiveFiles",
                {{"token", token}, {"peer", std::to_string(peer)}, {"confirm", "s-failed"}});
    }
    // Counts the files that arrived with the exact bytes of Delivery. The smallest has 5 bytes, so
    // an empty copy does not count.
    int Delivered(int n)
    {
        int ok = 0;
        for (int i = 0; i < n; i++)
            ok += ReadFile(cli + "/f" + std::to_string(i)) == Bytes(i, i * 37 * 1024 + 5);
        return ok;
    }
    void TearDown() override
    {
        // The client was given a pointer to parent. Members are destroyed in reverse order, so
        // parent would go before c if c were not released here first.
        c.reset();
        StandinServerTest::TearDown();
    }

    std::unique_ptr<HarnessClient> c;
    Parent parent;
    std::string cli, srv, port;
};

}  // namespace

TEST_F(ParallelTransferTest, FourWorkersDeliverEverything)
{
    Delivery("tokA", 12);
    ParentClient(cli);
    Receive("tokA", 4);
    EXPECT_TRUE(c->sent.empty());
    EXPECT_EQ(0, c->GetErrors());
    EXPECT_TRUE(parent.errors.empty()) << parent.errors[0];
    EXPECT_EQ(12, Delivered(12));
    EXPECT_EQ(12u, parent.files.size());
    EXPECT_EQ(0, parent.overlaps.load());
}

TEST_F(ParallelTransferTest, OneFailingWorkerOfFour)
{
    Delivery("tokB", 12, {5});
    ParentClient(cli);
    Receive("tokB", 4);
    // Reported through the caller, counted once, and the server told.
    ASSERT_EQ(1u, c->sent.size());
    EXPECT_EQ("s-failed", c->sent[0].func);
    // One error for the whole call, though the caller may have been shown several messages.
    EXPECT_EQ(1, c->GetErrors());
    EXPECT_FALSE(parent.errors.empty());
    // The other workers went on with the rest.
    EXPECT_EQ(11, Delivered(12));
}

// The workers may write exactly where their parent may.
TEST_F(ParallelTransferTest, WorkersKeepTheParentsConfinement)
{
    Delivery("tokC", 3);
    std::string elsewhere = base + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    // The permitted directory is not the one named in the manifest, so every write the workers try
    // lies outside it.
    ParentClient(elsewhere);
    Receive("tokC", 2);
    ASSERT_EQ(1u, c->sent.size());
    EXPECT_EQ(0, Delivered(3));
    struct stat st;
    EXPECT_NE(0, stat((cli + "/f0").c_str(), &st));
    ASSERT_FALSE(parent.errors.empty());
    EXPECT_NE(std::string::npos, parent.errors[0].find("is not inside permitted filesystem path"))
        << parent.errors[0];
}

TEST_F(ParallelTransferTest, WorkersThatCannotConnect)
{
    ParentClient(cli);
    // Stays in scope until after Receive, so the number it holds is not given up while the workers
    // try to connect.
    const testport::ClosedPort closed;
    ASSERT_NE(0, closed.Number());
    c->SetPort(("tcp:" + closed.Address()).c_str());
    Receive("tokD", 3);
    ASSERT_EQ(1u, c->sent.size());
    EXPECT_EQ(1, c->GetErrors());
    // Each of the three workers reports its own failure to the caller, while the client counts the
    // call as one error.
    EXPECT_EQ(3u, parent.errors.size());
}

// A worker without a thread runs on the caller's thread; one that ends
// with an exception counts as failed.
TEST_F(ParallelTransferTest, DeferredAndAbnormalWorkers)
{
    Delivery("tokE", 4);
    ParentClient(cli);
    // The first worker gets no thread and the second ends with an exception. The result 1 is that
    // second worker, and all four files have to come from the first, run on this thread, as the
    // thread ids confirm.
    ScriptedTransfer t("dx");
    ClientApi api(c.get());
    StrArray args;
    args.Put()->Set("-ttokE");
    StrBufDict vars;
    Error e;
    EXPECT_EQ(1, t.Transfer(&api, &parent, "transmit", args, vars, 2, &e));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(4, Delivered(4));
    ASSERT_EQ(4u, parent.threads.size());
    for (const std::thread::id &id : parent.threads)
        EXPECT_EQ(std::this_thread::get_id(), id);
}

TEST_F(ParallelTransferTest, ProgressOnlyWhenTheParentAllows)
{
    ParentClient(cli);
    ThreadedTransfer t;
    ClientApi api(c.get());
    StrArray args;
    StrBufDict vars;
    Error e;
    // With no workers the call does nothing but make parent known to the transfer, which
    // CreateProgress then asks for permission.
    EXPECT_EQ(0, t.Transfer(&api, &parent, "transmit", args, vars, 0, &e));
    EXPECT_EQ(nullptr, t.CreateProgress(1, int64_t(1) << 30));
    parent.parallelProgress = 1;
    EXPECT_EQ(parent.sentinel, t.CreateProgress(1, int64_t(1) << 30));
}

// The server's own road: a command that asks for workers, with the parent
// on a real connection too.
TEST_F(ParallelTransferTest, StandinSendAll)
{
    for (int i = 0; i < 5; i++)
        WriteFile(srv + "/f" + std::to_string(i), Bytes(i, i * 37 * 1024 + 5));
    Client p;
    p.SetPort(port.c_str());
    p.SetProtocolV("tag");
    StrArray dirs;
    dirs.Put()->Set(cli.c_str());
    p.SetClientPathList(dirs);
    Error e;
    p.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The parent asks for three workers with "-n3" and names the two directories; no manifest is
    // written by the test.
    std::vector<std::string> args = {"-n3", srv, cli};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    p.SetArgv(static_cast<int>(argv.size()), argv.data());
    p.Run("sendall", &parent);
    p.Final(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(parent.errors.empty()) << parent.errors[0];
    EXPECT_EQ(5, Delivered(5));
    // One record per file from the workers, then the command's own.
    EXPECT_EQ(6u, parent.files.size());
}

// Run under ThreadSanitizer too (scripts/tsan.sh): the caller's callbacks
// come from many threads but never two at once.
TEST_F(ParallelTransferTest, StressCallbacksNeverOverlap)
{
    const int files = 48;
    std::string dir = root + "/tmp/transmit.tokS";
    mkdir((root + "/tmp").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    {
        // The block closes the stream, so the manifest is complete on disk before the workers are
        // started.
        std::ofstream m(dir + "/manifest");
        for (int i = 0; i < files; i++) {
            std::string name = "s" + std::to_string(i);
            // Small files bring the callbacks close together. Sizes run from 0 for the first to 47
            // * 11 = 517 bytes for the last, and the letter starts again at "a" with file 26.
            WriteFile(srv + "/" + name, std::string(i * 11, 'a' + i % 26));
            m << srv << "/" << name << "\n" << cli << "/" << name << "\n";
        }
    }
    ParentClient(cli);
    Receive("tokS", 8);
    EXPECT_TRUE(c->sent.empty());
    EXPECT_EQ(0, parent.overlaps.load());
    EXPECT_EQ(static_cast<size_t>(files), parent.files.size());
    std::set<std::thread::id> seen(parent.threads.begin(), parent.threads.end());
    // How many of the eight workers get a file depends on timing, so no higher number can be
    // demanded.
    EXPECT_GE(seen.size(), 1u);
    for (int i = 0; i < files; i++)
        EXPECT_EQ(std::string(i * 11, 'a' + i % 26), ReadFile(cli + "/s" + std::to_string(i)));
}
