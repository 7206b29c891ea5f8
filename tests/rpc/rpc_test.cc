/*
 * Exercises the Rpc layer from single table lookups up to two connected ends exchanging 100 MiB
 * each way. Most connection tests use an RpcPair: the function given to Start runs the server end
 * on its own thread while the test drives the client, and handlers append what they receive to the
 * log of their end. The server's log and counters are read after Finish, when its thread is done.
 * Dispatch tests without a peer set variables, call Loopback to make them the received message,
 * and call DispatchFunc. Some handlers report through globals, which a test clears before use.
 */
#include "rpc/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/rpc/rpcpair.h"

namespace {

// The compare is clipped to the end of s, so a string shorter than the prefix simply compares
// unequal and needs no length check.
bool StartsWith(const std::string &s, const std::string &p) {
    return s.compare(0, p.size(), p) == 0;
}

// The length is tested first because the sizes are unsigned: with a longer suffix the subtraction
// would wrap and compare would throw for a start beyond the end.
bool EndsWith(const std::string &s, const std::string &p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Restores an integer tunable when the test ends.
class TunableGuard {
public:
    // The old value is read in the initializer list, before the body overwrites it. Declare the
    // guard ahead of the connections it is meant for, so that they are destroyed before the value
    // goes back.
    TunableGuard(int index, int value) : index(index), saved(Tunables::Value(index)) {
        Tunables::SetValue(index, value);
    }
    ~TunableGuard() { Tunables::SetValue(index, saved); }

private:
    int index;
    int saved;
};

// "protocol" has a row of its own because the built-in handler would otherwise take it and it
// would not be logged. "release" is left to the built-in one, which ends the loop. The null row
// ends the table.
const RpcDispatch kRecordAll[] = {
    {"protocol", RecordMessage},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

// ---------------------------------------------------------------------
// The protocol message and Invoke.

TEST(RpcInvoke, FirstCallIsPrecededByTheProtocolMessage) {
    // Both settings are run because the autoTune variable may appear in the protocol message just
    // when the tunable is on.
    for (int autotune : {1, 0}) {
        SCOPED_TRACE(autotune);
        TunableGuard tune(TUNE_NET_AUTOTUNE, autotune);
        RpcPair p(kRecordAll);
        p.clientService.SetProtocol("tag", StrPtr::Empty);
        p.clientService.SetProtocol("dup", StrPtr("service"));
        p.clientService.SetProtocolV("api=99");
        // A second value for the same name on one connection replaces the first, so "first" must
        // not show up. The service's "dup" is a separate entry and is sent as well, ahead of the
        // connection's.
        p.client->SetProtocol("dup", StrPtr("first"));
        p.client->SetProtocol("dup", StrPtr("conn"));
        p.client->SetProtocol("own", StrPtr("x"));
        p.Start([](TestRpc &s) { s.Loop(); });

        p.client->SetVar("arg", "1");
        int first = p.client->Invoke("hello");
        // The statistics count the call, not the protocol message before it.
        EXPECT_EQ(p.client->GetMessagesSent(), 1);
        EXPECT_EQ(p.client->GetBytesSent(), first);
        p.client->SetVar("arg", "2");
        int second = p.client->Invoke("hello");
        // The server sits in its loop until a release arrives, so this has to come before Finish.
        p.client->InvokeRelease();
        p.Finish();

        // "arg" 1 (10 bytes) + "func" hello (15 bytes) + the header.
        EXPECT_EQ(first, 30);
        // A variable takes the length of its name and value plus 6 bytes: "arg" with "1" is 3 + 1
        // + 6 = 10, "func" with "hello" is 4 + 5 + 6 = 15. With the header of 5 that makes 30.
        EXPECT_EQ(second, 30);
        // An assertion rather than an expectation, since the lines below index the log.
        ASSERT_EQ(p.server->log.size(), 3u);
        const std::string &proto = p.server->log[0];
        EXPECT_TRUE(StartsWith(proto, "tag= dup=service api=99 dup=conn own=x sndbuf=")) << proto;
        EXPECT_NE(proto.find(" rcvbuf="), std::string::npos) << proto;
        // Comparing two truth values checks both directions: present with the tunable on, absent
        // with it off.
        EXPECT_EQ(proto.find("autoTune=1") != std::string::npos, autotune == 1) << proto;
        EXPECT_TRUE(EndsWith(proto, " func=protocol")) << proto;
        EXPECT_EQ(p.server->log[1], "arg=1 func=hello");
        EXPECT_EQ(p.server->log[2], "arg=2 func=hello");
        // Two calls and "release" (17 bytes of body), headers included.
        EXPECT_EQ(p.client->GetMessagesSent(), 3);
        EXPECT_EQ(p.client->GetBytesSent(), first + second + 17 + 5);
    }
}

// An explicit "protocol" call takes the place of the automatic message, so the server must not see
// two of them.
TEST(RpcInvoke, ProtocolAsTheFirstCallIsSentAlone) {
    RpcPair p(kRecordAll);
    p.Start([](TestRpc &s) { s.Loop(); });
    p.client->SetVar("server2", "7");
    p.client->Invoke("protocol");
    p.client->InvokeRelease();
    p.Finish();
    ASSERT_EQ(p.server->log.size(), 1u);
    EXPECT_EQ(p.server->log[0], "server2=7 func=protocol");
    // The explicit protocol call is counted here, unlike the automatic one, and the release makes
    // two. The server's log holds one entry because the built-in handler takes the release.
    EXPECT_EQ(p.client->GetMessagesSent(), 2);
}

TEST(RpcInvoke, OversizeMessageBecomesAnErrorReport) {
    RpcPair p(kRecordAll);
    p.Start([](TestRpc &s) { s.Loop(); });
    p.client->SetVar("keep", "1");
    StrBuf *body = p.client->StartVar("data");
    // The value alone fills the largest body allowed, so its name and the "func" variable push the
    // message over the limit.
    body->Alloc(RpcTransport::MaxBody);
    int n = p.client->Invoke("huge");
    // The count is that of the error report sent in place of the message, hence not zero.
    EXPECT_GT(n, 0);
    // The failure goes to the peer as a message and not into the send error, which would block the
    // calls that follow.
    EXPECT_FALSE(p.client->GetSendError()->Test()) << ErrorText(*p.client->GetSendError());
    EXPECT_EQ(p.client->GetSendBuffer()->Length(), 0);
    p.client->GetSendBuffer()->Release();
    // The connection stays usable.
    p.client->SetVar("after", "1");
    EXPECT_GT(p.client->Invoke("next"), 0);
    p.client->InvokeRelease();
    p.Finish();

    ASSERT_EQ(p.server->log.size(), 3u);
    // Entry 0 is the protocol message. "keep" is absent from the report because the variables of
    // the refused message are dropped with it.
    EXPECT_EQ(p.server->log[1], "code0=" + std::to_string(MsgRpc::TooBig.code) +
                                    " fmt0=Rpc buffer too big to send! func=client-Message");
    EXPECT_EQ(p.server->log[2], "after=1 func=next");
}

// An error held on either side, receive or send, must stop Invoke, so both are tried in turn.
TEST(RpcInvoke, NothingIsSentOnceAnErrorIsHeld) {
    for (int which : {0, 1}) {
        SCOPED_TRACE(which ? "receive error" : "send error");
        RpcPair p(kRecordAll);
        p.Start([](TestRpc &s) { s.Loop(); });
        EXPECT_GT(p.client->Invoke("one"), 0);
        Error *held = which ? p.client->GetRecvError() : p.client->GetSendError();
        held->Set(MsgRpc::TcpSend);
        p.client->SetVar("x", "1");
        EXPECT_EQ(p.client->Invoke("two"), 0);
        // The refused call also empties the buffer; otherwise "x" would travel with the next
        // message.
        EXPECT_EQ(p.client->GetSendBuffer()->Length(), 0);
        EXPECT_TRUE(p.client->ConnectionFailed());
        // The release is subject to the same rule, so with the error still held it would not go
        // out and the server's loop would not end.
        held->Clear();
        p.client->InvokeRelease();
        p.Finish();
        ASSERT_EQ(p.server->log.size(), 2u);
        EXPECT_EQ(p.server->log[1], "func=one");
    }
}

TEST(RpcInvoke, PeerGoneEndsTheLoopAndLaterCallsSendNothing) {
    RpcPair p;
    // The server function returns at once, which closes its end and gives the client's loop an end
    // of stream to read.
    p.Start([](TestRpc &) {});
    p.client->Loop();
    EXPECT_TRUE(p.client->GetRecvError()->CheckId(MsgRpc::Closed))
        << ErrorText(*p.client->GetRecvError());
    EXPECT_EQ(p.client->Invoke("late"), 0);
    EXPECT_TRUE(p.client->ConnectionFailed());
    // Nothing buffered is left to dispatch.
    EXPECT_EQ(p.client->IsDispatchReady(), 0);
    // From here the two conditions are tried one by one: a held receive error makes dispatch not
    // ready, and so does the end-dispatch flag once the error is gone.
    p.client->GetRecvError()->Clear();
    EXPECT_EQ(p.client->IsDispatchReady(), 1);
    p.client->SetEndDispatch(1);
    EXPECT_EQ(p.client->IsDispatchReady(), 0);
    EXPECT_EQ(p.client->IsInputReady(0), 0);
    p.client->SetEndDispatch(0);
    p.client->Disconnect();
    EXPECT_EQ(p.client->IsInputReady(0), 0);
}

TEST(RpcConnection, ConnectRules) {
    // Twice.
    RpcPair p;
    p.Start([](TestRpc &) {});
    Error e;
    p.client->Connect(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::Reconn));
    p.Finish();

    // A service whose listen failed.
    RpcService bad;
    Error le;
    // The port is above 65535, the highest there is, so listening must fail and the service stays
    // unopened.
    bad.SetEndpoint("127.0.0.1:99999", &le);
    bad.Listen(&le);
    EXPECT_EQ(bad.GetType(), RpcService::RPC_UNOPENED);
    EXPECT_NE(ErrorText(le).find("Listen 127.0.0.1:99999 failed."), std::string::npos)
        << ErrorText(le);
    Rpc rpc(&bad);
    Error ce;
    rpc.Connect(&ce);
    EXPECT_TRUE(ce.CheckId(MsgRpc::Unconn));
    // The failure is stored on both sides of the connection as well as given to the caller, so
    // later calls see it too.
    EXPECT_TRUE(rpc.GetRecvError()->CheckId(MsgRpc::Unconn));
    EXPECT_TRUE(rpc.GetSendError()->CheckId(MsgRpc::Unconn));
}

// Each mark is a receive buffering less the lowmark of 700, but at least the tunable's value.
// GetHimark follows this end's own buffering and GetHimark2 the peer's: 500000 gives 499300, while
// 1000 would give 300 and is raised.
TEST(RpcConnection, SetHimarks) {
    RpcPair p;
    p.Start([](TestRpc &s) { s.Loop(); });
    TestRpc &c = *p.client;
    int own = c.GetRecvBuffering();
    int minimum = Tunables::Value(TUNE_RPC_HIMARK);

    struct Case {
        int peerRecv;
        int himark2;
    } cases[] = {
        {1000, minimum},          // raised to the minimum
        {500000, 500000 - 700},   // peer's buffering less the lowmark
        {2147483647, 104857600},  // held to the largest receive buffer
        {-5, minimum},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.peerRecv);
        c.SetHimarks(12345, k.peerRecv);
        EXPECT_EQ(c.GetHimark(), std::max(own - 700, minimum));
        EXPECT_EQ(c.GetHimark2(), k.himark2);
        // The transport must have room for what the mark allows to be outstanding.
        EXPECT_GE(c.GetTransport()->GetSendCapacity(), c.GetHimark2());
    }

    // Set by the user: left alone.
    Tunables::SetList("rpc.himark=3000");
    // A connection made after the setting starts with the user's value, while the older one must
    // merely keep its mark when SetHimarks is called: 900000 would otherwise give 899300.
    Rpc fixed(&p.clientService);
    EXPECT_EQ(fixed.GetHimark(), 3000);
    int before = c.GetHimark2();
    c.SetHimarks(1, 900000);
    EXPECT_EQ(c.GetHimark2(), before);
    // Tunables are global, so the setting is taken back before the next check and the tests that
    // follow.
    Tunables::Unset("rpc.himark");

    // Not connected: nothing.
    Rpc loose(&p.clientService);
    loose.SetHimarks(1, 900000);
    EXPECT_EQ(loose.GetHimark2(), minimum);

    // The server is still in its loop; this lets it end before the pair is destroyed.
    c.InvokeRelease();
}

// A port that names a host is its own address. One without a host takes the fallback, provided
// that has a host: "2" has none, so the port comes back as it was, together with an error.
TEST(RpcServiceAddress, ServerAddressAndUnusableHosts) {
    struct Case {
        const char *port;
        const char *fallback;  // null: none
        const char *address;
        const ErrorId *error;  // null: none
    } cases[] = {
        {"myhost:1666", nullptr, "myhost:1666", nullptr},
        {"1666", "other:1", "other:1", nullptr},
        {"1666", "2", "1666", &MsgRpc::NoHostnameForPort},
        {"1666", nullptr, "1666", &MsgRpc::NoHostnameForPort},
        {"myhost:", nullptr, "myhost:", &MsgRpc::BadV9Port},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.port);
        RpcService svc;
        Error e;
        svc.SetEndpoint(k.port, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        StrPtr fallback(k.fallback ? k.fallback : "");
        // The table's null stands for a null pointer here, which is a different case from an empty
        // fallback string.
        StrBuf out = svc.GetServerAddress(k.fallback ? &fallback : nullptr, &e);
        EXPECT_EQ(S(out), k.address);
        if (k.error)
            EXPECT_TRUE(e.CheckId(*k.error)) << ErrorText(e);
        else
            EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    RpcService none;
    Error e;
    none.GetServerAddress(nullptr, &e);
    EXPECT_EQ(ErrorText(e), "V9PORT for this server is not valid: no endpoint.");

    StrBuf out;
    // An address of no local interface cannot be listened on: the host goes.
    EXPECT_TRUE(RpcService::StripUnusableHost(StrPtr("192.0.2.77:0"), out));
    EXPECT_EQ(S(out), ":0");
    // False means nothing was stripped: the loopback host can be listened on, and "0" has no host
    // to strip.
    EXPECT_FALSE(RpcService::StripUnusableHost(StrPtr("127.0.0.1:0"), out));
    EXPECT_FALSE(RpcService::StripUnusableHost(StrPtr("0"), out));
}

// ---------------------------------------------------------------------
// Handler tables.

std::string lastCalled;
// The table test calls these handlers with null arguments, so a global is the one place where they
// can leave a trace.
void Called(const char *which) {
    lastCalled = which;
}
void BuiltinLike(Rpc *, Error *) {
    Called("first-table");
}
void LaterRelease(Rpc *, Error *) {
    Called("later-release");
}
void LaterDupFirst(Rpc *, Error *) {
    Called("dup-first");
}
void LaterDupSecond(Rpc *, Error *) {
    Called("dup-second");
}
void ThirdOnly(Rpc *, Error *) {
    Called("third");
}

const RpcDispatch kFirst[] = {
    {"release", BuiltinLike}, {"only-first", BuiltinLike}, {nullptr, nullptr}};
// "release" also stands in kFirst, and "dup" stands twice here. Between tables the later one wins,
// but within a table the first row does.
const RpcDispatch kSecond[] = {
    {"release", LaterRelease}, {"dup", LaterDupFirst}, {"dup", LaterDupSecond}, {nullptr, nullptr}};
const RpcDispatch kThird[] = {{"third", ThirdOnly}, {nullptr, nullptr}};

TEST(RpcDispatcher, LaterTablesHideEarlierOnesWithOrWithoutIndex) {
    RpcDispatcher d;
    d.AddTable(kFirst);
    d.AddTable(kSecond);
    struct Case {
        const char *name;
        const char *called;  // null: not found
    } cases[] = {
        {"release", "later-release"}, {"only-first", "first-table"}, {"dup", "dup-first"},
        {"third", "third"},           {"missing", nullptr},          {"", nullptr},
    };
    // The first pass looks names up by walking the tables, the second through the index, and both
    // must give the same answers.
    for (int indexed = 0; indexed < 2; ++indexed) {
        if (indexed) {
            EXPECT_EQ(d.BuildIndex(), 1);
            d.AddTable(kThird);  // after the index: found by the walk
        }
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (indexed ? " indexed" : ""));
            const RpcDispatch *row = d.Find(k.name);
            // kThird is added in the second pass, so in the first its name must not be found yet.
            if (!indexed && !strcmp(k.name, "third")) {
                EXPECT_EQ(row, nullptr);
                continue;
            }
            if (!k.called) {
                EXPECT_EQ(row, nullptr);
                continue;
            }
            ASSERT_NE(row, nullptr);
            // Cleared so that the name left by the case before cannot pass for this one's.
            lastCalled.clear();
            row->function(nullptr, nullptr);
            EXPECT_EQ(lastCalled, k.called);
        }
    }
    // Without the index the lookup goes back to the walk, which must still prefer the first of the
    // two "dup" rows.
    d.DropIndex();
    EXPECT_EQ(d.Find("dup")->function, LaterDupFirst);
}

std::vector<std::string> handled;

// The "severity" variable of the message picks the error to raise; without it, or with 0, the
// handler succeeds. The call is noted before the error is set, so the list shows the handler ahead
// of the error handler.
void FailWith(Rpc *rpc, Error *e) {
    StrPtr *sev = rpc->GetVar("severity");
    int s = sev ? atoi(sev->Text()) : 0;
    handled.push_back("handler");
    if (s == E_INFO)
        e->Set(MsgClient::MustResolve);
    else if (s == E_WARN)
        e->Set(ErrorId{ErrorId::MakeCode(8, 99, E_WARN, 0, 0), "careful"});
    else if (s == E_FAILED)
        e->Set(MsgRpc::TcpSend);
    else if (s == E_FATAL)
        e->Set(MsgClient::Fatal);
}

void OnError(Rpc *, Error *e) {
    handled.push_back("errorHandler: " + ErrorText(*e));
}

const RpcDispatch kWithCatchAll[] = {
    {"known", FailWith},
    {"funcHandler", FailWith},
    {"errorHandler", OnError},
    {nullptr, nullptr},
};
// With no "funcHandler" row an unknown function has nowhere to go, and the dispatcher itself
// raises the error.
const RpcDispatch kWithoutCatchAll[] = {
    {"known", FailWith},
    {"errorHandler", OnError},
    {nullptr, nullptr},
};

// Warnings and worse are passed to "errorHandler"; information is not. A fatal error first gets a
// line naming the table row that failed, so for the unknown "nobody" it names "funcHandler", which
// took the call. With keep set the error handler is not called.
TEST(RpcDispatcher, HandlerErrorsReachTheErrorHandler) {
    struct Case {
        const RpcDispatch *table;
        const char *func;
        int severity;
        bool keep;
        std::vector<std::string> expect;
    } cases[] = {
        {kWithCatchAll, "known", 0, false, {"handler"}},
        {kWithCatchAll, "known", E_INFO, false, {"handler"}},
        {kWithCatchAll, "known", E_WARN, false, {"handler", "errorHandler: careful"}},
        {kWithCatchAll, "known", E_FAILED, false, {"handler", "errorHandler: TCP send failed."}},
        {kWithCatchAll,
         "known",
         E_FATAL,
         false,
         {"handler",
          "errorHandler: Operation 'known' failed.\nFatal client error; disconnecting!"}},
        {kWithCatchAll,
         "nobody",
         E_FATAL,
         false,
         {"handler",
          "errorHandler: Operation 'funcHandler' failed.\nFatal client error; disconnecting!"}},
        {kWithoutCatchAll,
         "nobody",
         0,
         false,
         {"errorHandler: Internal function 'nobody' unregistered!"}},
        {kWithCatchAll, "known", E_FAILED, true, {"handler"}},
        {kWithoutCatchAll, "nobody", 0, true, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.func) + " " + std::to_string(k.severity));
        RpcService svc;
        svc.AddDispatchTable(k.table);
        Rpc rpc(&svc);
        rpc.SetVar("severity", k.severity);
        Error e;
        // Turns the variables just set into the received message, so that GetVar in the handler
        // finds "severity" without a peer.
        rpc.Loopback(&e);
        ASSERT_FALSE(e.Test());
        // The list is global and still holds the entries of the case before.
        handled.clear();
        rpc.DispatchFunc(k.func, k.keep);
        EXPECT_EQ(handled, k.expect);
        if (k.keep) {
            // Kept for the caller, and held so that a keeping loop stops.
            EXPECT_TRUE(rpc.GetHandlerError()->Test());
            EXPECT_EQ(ErrorText(*rpc.GetHeldError()), ErrorText(*rpc.GetHandlerError()));
        }
    }
}

TEST(RpcDispatcher, BuiltinFunctions) {
    RpcService svc;
    Rpc rpc(&svc);
    // Sets the variables, makes them the received message and calls one function. The same Rpc
    // serves all the checks below, so levels, counters and flags carry over from one run to the
    // next.
    auto run = [&rpc](const char *func, std::vector<std::pair<const char *, const char *>> vars) {
        for (auto &v : vars) rpc.SetVar(v.first, v.second);
        Error e;
        rpc.Loopback(&e);
        rpc.DispatchFunc(func, false);
    };

    // "server2" wins over "server" when both are sent. The last case sends neither and expects the
    // 3 left by the case before, so the order of the rows matters.
    struct Level {
        std::vector<std::pair<const char *, const char *>> vars;
        int level;
    } levels[] = {
        {{{"server", "3"}, {"server2", "9"}}, 9}, {{{"server", "3"}}, 3}, {{}, 3},  // unchanged
    };
    for (auto &l : levels) {
        run("protocol", l.vars);
        EXPECT_EQ(rpc.GetPeerLevel(), l.level);
    }

    rpc.AddSentOutstanding(500);
    rpc.AddReverseOutstanding(5);
    // The acknowledged amounts are subtracted from what is outstanding: 500 - 100 = 400 bytes and
    // 5 - 2 = 3 reverse calls.
    run("flush2", {{"fseq", "100"}, {"rseq", "2"}});
    EXPECT_EQ(rpc.GetSentOutstanding(), 400);
    EXPECT_EQ(rpc.GetReverseOutstanding(), 3);

    for (const char *release : {"release", "release2"}) {
        // The flag stays set after a release, so without the reset "release2" would pass without
        // doing anything.
        rpc.SetEndDispatch(0);
        run(release, {});
        EXPECT_EQ(rpc.GetEndDispatch(), 1) << release;
    }

    for (auto echo : std::vector<std::pair<const char *, std::string>>{{"hi there", "hi there\n"},
                                                                       {nullptr, "\n"}}) {
        testing::internal::CaptureStdout();
        if (echo.first)
            run("echo", {{"arg", echo.first}});
        else
            run("echo", {});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), echo.second);
    }

    // Required positional arguments.
    const char *argv[] = {"a0"};
    // One argument is given, so position 0 exists and position 1 must yield null and an error.
    rpc.SetArgv(1, const_cast<char *const *>(argv));
    Error e;
    rpc.Loopback(&e);
    EXPECT_EQ(S(rpc.GetArgiRequired(0, &e)), "a0");
    EXPECT_EQ(rpc.GetArgiRequired(1, &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgRpc::NoPositional));
}

// ---------------------------------------------------------------------
// The loop.

void Nest(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    auto *t = static_cast<TestRpc *>(rpc);
    t->log.back() += " depth=" + std::to_string(rpc->GetDispatchDepth());
    rpc->Dispatch(Rpc::DISPATCH_PLAIN, rpc->GetService()->GetDispatcher());
    // The outer message is intact after the nested loop.
    t->log.push_back("back in " + S(rpc->GetVar("func")));
}

// Already inside the nested loop, so the Dispatch here must return at once without reading. The
// release that follows is therefore taken by the second loop.
void ThirdLevel(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    auto *t = static_cast<TestRpc *>(rpc);
    t->log.back() += " depth=" + std::to_string(rpc->GetDispatchDepth());
    rpc->Dispatch(Rpc::DISPATCH_PLAIN, rpc->GetService()->GetDispatcher());
    t->log.push_back("third loop refused");
}

const RpcDispatch kNesting[] = {
    {"nest", Nest},
    {"inner", ThirdLevel},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

TEST(RpcLoop, ReleaseInANestedLoopEndsBothAndAThirdIsRefused) {
    RpcPair p(nullptr, kNesting);
    // Sends all five messages up front and then stays in its own loop, so the connection is open
    // while the client works through them.
    p.Start([](TestRpc &s) {
        for (const char *f : {"nest", "inner", "release", "after", "release"}) s.Invoke(f);
        s.Loop();
    });
    p.client->Loop();
    // The flag is back to 0 once the outermost loop has ended, or the second call to Loop could
    // not read "after".
    EXPECT_EQ(p.client->GetEndDispatch(), 0);
    EXPECT_EQ(p.client->GetDispatchDepth(), 0);
    std::vector<std::string> expect = {"func=nest depth=1", "func=inner depth=2",
                                       "third loop refused", "back in nest"};
    EXPECT_EQ(p.client->log, expect);

    // The first release ended the outer loop too: "after" is still there.
    p.client->Loop();
    expect.push_back("func=after");
    EXPECT_EQ(p.client->log, expect);
    EXPECT_FALSE(p.client->GetRecvError()->Test());
}

void Warn(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    e->Set(ErrorId{ErrorId::MakeCode(8, 99, E_WARN, 0, 0), "careful"});
}

// The depth logged under a keep-mode Dispatch is 0, where the plain loops above start at 1: keep
// mode does not count as a level.
void Depth(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    static_cast<TestRpc *>(rpc)->log.back() += " depth=" + std::to_string(rpc->GetDispatchDepth());
}

const RpcDispatch kKeeping[] = {
    {"ok", Depth},      {"bad", Warn}, {"later", RecordMessage}, {"errorHandler", OnError},
    {nullptr, nullptr},
};

// A warning is enough to stop the loop. "later" is then not dispatched, and the error waits for
// the caller instead of going to "errorHandler".
TEST(RpcLoop, KeepModeStopsAtTheFirstHandlerError) {
    RpcPair p(nullptr, kKeeping);
    p.Start([](TestRpc &s) {
        for (const char *f : {"ok", "bad", "later", "release"}) s.Invoke(f);
        s.Loop();
    });
    handled.clear();
    p.client->Dispatch(Rpc::DISPATCH_KEEP, p.clientService.GetDispatcher());
    std::vector<std::string> expect = {"func=ok depth=0", "func=bad"};
    EXPECT_EQ(p.client->log, expect);
    EXPECT_EQ(ErrorText(*p.client->GetHandlerError()), "careful");
    EXPECT_EQ(ErrorText(*p.client->GetHeldError()), "careful");
    EXPECT_TRUE(handled.empty());

    // The caller has dealt with the error and clears it before going on; the loop then picks up at
    // "later", so stopping lost no message.
    p.client->GetHeldError()->Clear();
    p.client->Loop();
    expect.push_back("func=later");
    EXPECT_EQ(p.client->log, expect);
}

void ReplyBig(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    // Written to a peer that has gone: the failure must not stop the
    // messages that already arrived.
    StrBuf *body = rpc->StartVar("data");
    // 4 << 20 is 4194304 bytes, filled in place in the send buffer.
    memset(body->Alloc(4 << 20), 'x', 4 << 20);
    rpc->Invoke("reply");
    // Pushes the bytes out now, so that a write failure shows up while "two" and "three" are still
    // waiting to be dispatched.
    static_cast<TestRpc *>(rpc)->GetTransport()->Flush(rpc->GetRecvError(), rpc->GetSendError());
}

const RpcDispatch kAfterClose[] = {
    {"one", ReplyBig},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

TEST(RpcLoop, BufferedMessagesAreDispatchedAfterThePeerCloses) {
    // Outlives the pair: the server thread reads it until the pair joins it.
    std::atomic<bool> closed{false};
    RpcPair p(nullptr, kAfterClose);
    // The flag is set after the disconnect, and the client waits for it before it loops. The three
    // messages were thus sent and the peer is gone when the first handler runs.
    p.Start([&closed](TestRpc &s) {
        for (const char *f : {"one", "two", "three"}) s.Invoke(f);
        s.Disconnect();
        closed = true;
    });
    while (!closed) std::this_thread::yield();
    p.client->Loop();
    std::vector<std::string> expect = {"func=one", "func=two", "func=three"};
    EXPECT_EQ(p.client->log, expect);
    // The error is there in the end, but it did not keep the buffered messages from being handled
    // first.
    EXPECT_TRUE(p.client->GetRecvError()->Test());
}

TEST(RpcLoop, AFramingErrorEndsTheLoopWithoutWaitingForMore) {
    // Outlives the pair: the server thread reads it until the pair joins it.
    std::atomic<bool> done{false};
    RpcPair p;
    // The server holds the connection open until the client's loop has returned. The loop can thus
    // not end through a close; if it waited for more input, the test would hang.
    p.Start([&done](TestRpc &s) {
        // A bad header followed by more bytes, and the connection kept open.
        Error e;
        // The length is 5 header bytes plus the 13 of the text. The escape \x05 ends before the
        // "g" because that is no hex digit.
        s.GetTransport()->Send("\x01\x02\x03\x04\x05garbage-bytes", 18, &e, &e);
        s.GetTransport()->Flush(&e, &e);
        while (!done) std::this_thread::yield();
    });
    p.client->Loop();
    // Set after the loop has returned, this lets the server thread finish so that the pair can
    // join it.
    done = true;
    EXPECT_TRUE(p.client->GetRecvError()->CheckId(MsgRpc::NotV9Rpc))
        << ErrorText(*p.client->GetRecvError());
    EXPECT_EQ(p.client->Invoke("anything"), 0);
}

// Compression switched on, then bytes that do not inflate: they stay
// buffered, and reading on would fail on them for ever.
TEST(RpcLoop, AnInflateFailureEndsTheLoop) {
    // Outlives the pair: the server thread reads it until the pair joins it.
    std::atomic<bool> done{false};
    RpcPair p;
    p.Start([&done](TestRpc &s) {
        // Makes the client inflate what comes next, while the server goes on sending plain bytes.
        s.Invoke("compress1");
        Error e;
        const std::string junk(64, '\xff');
        s.GetTransport()->Send(junk.data(), static_cast<int>(junk.size()), &e, &e);
        s.GetTransport()->Flush(&e, &e);
        while (!done) std::this_thread::yield();
    });
    p.client->Loop();
    done = true;
    EXPECT_TRUE(p.client->GetRecvError()->CheckId(MsgSupp::Inflate))
        << ErrorText(*p.client->GetRecvError());
}

// ---------------------------------------------------------------------
// Duplex flow control.

void RecordFlush1(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    rpc->CopyVars();
    rpc->InvokeMaybeDuplex("flush2");
}

const RpcDispatch kFlushWatch[] = {
    {"flush1", RecordFlush1},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

TEST(RpcDuplex, FlushCarriesTheMarkOfItsMode) {
    RpcPair p(kFlushWatch);
    p.Start([](TestRpc &s) { s.Loop(); });
    TestRpc &c = *p.client;

    // Below the lowmark: no flush yet.
    c.SetVar("data", "small");
    c.InvokeDuplex("chunk");
    // "data" with "small" is 15 bytes, "func" with "chunk" another 15 and the header 5, so this is
    // 35, well below the lowmark of 700.
    int small = c.GetSentOutstanding();
    EXPECT_GT(small, 0);
    EXPECT_EQ(c.GetSentSinceFlush(), small);

    // Above it: "flush1" with the chosen himark and the bytes since the last.
    std::string big(1000, 'b');
    c.SetVar("data", big.c_str());
    // This message has 1010 + 15 + 5 = 1030 bytes. With the 35 before it the total passes the
    // lowmark, so a flush goes out and the count since the last flush starts again at 0.
    c.InvokeDuplex("chunk");
    EXPECT_EQ(c.GetSentSinceFlush(), 0);

    // The hard flush waits for every byte, with himark 0.
    c.FlushDuplex();
    EXPECT_EQ(c.GetSentOutstanding(), 0);
    EXPECT_FALSE(c.DuplexPending());

    // A reverse-duplex call counts one call; a flush without waiting sends
    // "flush1" at once (himark 0) and reads nothing.
    c.InvokeDuplexRev("rev");
    EXPECT_EQ(c.GetReverseOutstanding(), 1);
    EXPECT_EQ(c.GetSentSinceFlush(), 18);
    c.InvokeFlush("last");
    EXPECT_EQ(c.GetSentSinceFlush(), 0);
    // Still 1, because InvokeFlush does not read the answer. The FlushDuplex below takes it in and
    // brings both counts to 0.
    EXPECT_EQ(c.GetReverseOutstanding(), 1);
    c.FlushDuplex();
    EXPECT_EQ(c.GetSentOutstanding(), 0);
    EXPECT_EQ(c.GetReverseOutstanding(), 0);
    c.InvokeRelease();
    p.Finish();

    std::vector<std::string> flushes;
    for (const std::string &m : p.server->log)
        if (EndsWith(m, "func=flush1")) flushes.push_back(m);
    // In order: the flush past the lowmark, the first hard flush, the one from InvokeFlush and the
    // second hard flush.
    ASSERT_EQ(flushes.size(), 4u);
    // "rev" (18 bytes) and "last" (19) and the flush itself.
    EXPECT_EQ(flushes[2], "himark=0 fseq=97 rseq=1 func=flush1");
    EXPECT_EQ(flushes[3], "himark=0 flushHard= fseq=61 func=flush1");
    // Comes to 35 + 1010 + 15 + 5 + 60 = 1125.
    int expectSeq = small + (1000 + 10) + 15 + 5 + 60;  // "data", "func" chunk, header, flush
    EXPECT_EQ(flushes[0], "himark=2000 fseq=" + std::to_string(expectSeq) + " func=flush1");
    EXPECT_EQ(flushes[1], "himark=0 flushHard= fseq=61 func=flush1");
}

// The total is an exact multiple of the chunk, 104857600 / 65536 = 1600, so the sending loops stop
// at precisely kTotal and the byte counts can be compared for equality.
const int kChunk = 64 * 1024;
const int64_t kTotal = 100LL * 1024 * 1024;

// Takes the place of the built-in "protocol" handler, so the test decides whether the peer's
// buffer sizes are used. Without negotiate the marks stay at their defaults.
void Negotiate(Rpc *rpc, Error *) {
    auto *t = static_cast<TestRpc *>(rpc);
    if (t->negotiate)
        rpc->SetHimarks(atoi(S(rpc->GetVar("sndbuf")).c_str()),
                        atoi(S(rpc->GetVar("rcvbuf")).c_str()));
}

// Serves both directions: the server counts what the client uploads, the client what "serve" sends
// back.
void CountChunk(Rpc *rpc, Error *) {
    auto *t = static_cast<TestRpc *>(rpc);
    if (StrPtr *d = rpc->GetVar("data")) t->dataBytes += d->Length();
}

void StreamBack(Rpc *rpc, Error *) {
    std::string chunk(kChunk, 's');
    // A lost connection ends the loop early, since further calls would send nothing.
    for (int64_t sent = 0; sent < kTotal && !rpc->ConnectionFailed(); sent += kChunk) {
        rpc->StartVar("data")->Append(chunk.data(), kChunk);
        rpc->InvokeDuplex("chunk");
    }
    // Collects the outstanding acknowledgements before the release ends the client's loop, as it
    // is that loop which answers the flushes.
    rpc->FlushDuplex();
    rpc->InvokeRelease();
}

const RpcDispatch kStreamServer[] = {
    {"protocol", Negotiate},        {"chunk", CountChunk}, {"serve", StreamBack},
    {"funcHandler", RecordMessage}, {nullptr, nullptr},
};
const RpcDispatch kStreamClient[] = {
    {"chunk", CountChunk},
    {nullptr, nullptr},
};

TEST(RpcDuplex, HundredMegabytesEachWay) {
    for (int negotiated : {0, 1}) {
        SCOPED_TRACE(negotiated ? "negotiated himarks" : "default himarks");
        RpcPair p(kStreamServer, kStreamClient);
        // Set before Start, because the server thread reads it when the protocol message arrives.
        p.server->negotiate = negotiated;
        p.Start([](TestRpc &s) { s.Loop(); });
        TestRpc &c = *p.client;
        std::string chunk(kChunk, 'c');
        // The bound checked in this loop leaves 200 bytes beyond mark and chunk. A message needs
        // 30 for names, function and header, and a flush counts about 60 more.
        for (int64_t sent = 0; sent < kTotal; sent += kChunk) {
            c.StartVar("data")->Append(chunk.data(), kChunk);
            c.InvokeDuplex("chunk");
            ASSERT_FALSE(c.ConnectionFailed()) << ErrorText(*c.GetRecvError());
            // Unacknowledged bytes stay bounded by the mark plus one message.
            ASSERT_LE(c.GetSentOutstanding(), c.GetHimark() + kChunk + 200);
        }
        c.FlushDuplex();
        EXPECT_EQ(c.GetSentOutstanding(), 0);
        // The directions run one after the other: the upload is fully acknowledged first, then the
        // client loops until the server's release.
        c.Invoke("serve");
        c.Loop();
        EXPECT_FALSE(c.ConnectionFailed()) << ErrorText(*c.GetRecvError());
        EXPECT_EQ(c.dataBytes, kTotal);
        c.InvokeRelease();
        p.Finish();
        EXPECT_EQ(p.server->dataBytes, kTotal);
        // The server's mark for sending tells whether the buffer sizes in the client's protocol
        // message were put to use.
        if (negotiated)
            EXPECT_GT(p.server->GetHimark2(), Tunables::Value(TUNE_RPC_HIMARK));
        else
            EXPECT_EQ(p.server->GetHimark2(), Tunables::Value(TUNE_RPC_HIMARK));
    }
}

// ---------------------------------------------------------------------
// Compression.

void Answer(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    std::string text;
    // A line has 14 bytes: 12 of text, one digit and the newline. The remainder by 7 keeps the
    // number to one digit, so the total is 20000 * 14 = 280000.
    for (int i = 0; i < 20000; ++i) text += "answer line " + std::to_string(i % 7) + "\n";
    rpc->SetVar("data", text.c_str());
    rpc->Invoke("answer");
    rpc->InvokeRelease();
}

const RpcDispatch kCompressServer[] = {
    {"ask", Answer},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

TEST(RpcCompression, SwitchedOnMidConversation) {
    RpcPair p(kCompressServer, kRecordAll);
    p.Start([](TestRpc &s) { s.Loop(); });
    TestRpc &c = *p.client;
    c.SetVar("data", "plain");
    // Sent before the switch, so the server has to read plain and compressed data on one
    // connection without losing its place.
    c.Invoke("before");
    Error e;
    c.StartCompression(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string text(300000, 'z');
    c.SetVar("data", text.c_str());
    c.Invoke("after");
    c.Invoke("ask");
    c.Loop();
    EXPECT_FALSE(c.ConnectionFailed()) << ErrorText(*c.GetRecvError());
    EXPECT_TRUE(c.GetTransport()->IsSendCompressed());
    // The client alone asked for compression, yet the answers must come back compressed as well.
    EXPECT_TRUE(c.GetTransport()->IsRecvCompressed());
    c.InvokeRelease();
    p.Finish();

    const std::vector<std::string> &serverSaw = p.server->log;
    // The switch itself and the protocol message do not appear, as the built-in handlers take
    // them. Long data is logged by its length.
    std::vector<std::string> expect = {"data=plain func=before", "data=<300000> func=after",
                                       "func=ask"};
    EXPECT_EQ(serverSaw, expect);
    // The 5 bytes are those of "plain".
    EXPECT_EQ(p.server->dataBytes, 5 + 300000);
    ASSERT_GE(c.log.size(), 2u);
    EXPECT_EQ(c.log.back(), "data=<" + std::to_string(20000 * 14) + "> func=answer");
}

// ---------------------------------------------------------------------
// Credentials stay out of the trace.

void AnswerPrompt(Rpc *rpc, Error *e) {
    // The prompt says in "confirm" which function is to receive the answer, so the reply goes out
    // under a name that the client's code does not know beforehand.
    RecordMessage(rpc, e);
    StrBuf reply;
    reply.Set(*rpc->GetVar("confirm"));
    rpc->CopyVars();
    rpc->SetVar("data", "ANSWER-SECRET-4");
    // The index 0 becomes part of the name, so the trace shows this variable as "dhash0".
    rpc->SetVar(StrPtr("dhash"), 0, StrPtr("DHASH-SECRET-5"));
    rpc->Invoke(reply.Text());
}

const RpcDispatch kLoginClient[] = {
    {"client-Prompt", AnswerPrompt},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

// Whatever name the client answers under ends up here, and the release ends the client's loop.
void ReleaseOnReply(Rpc *rpc, Error *e) {
    RecordMessage(rpc, e);
    rpc->InvokeRelease();
}

const RpcDispatch kLoginServer[] = {
    {"funcHandler", ReleaseOnReply},
    {nullptr, nullptr},
};

TEST(RpcTraceMasking, CredentialsAreMaskedWhateverTheirName) {
    TunableGuard level(DT_RPC, 3);
    TraceLines trace;
    V9DebugConfig clientConfig, serverConfig;
    // Each end has a debug configuration of its own, and both write to the same lines, so the
    // sending and the receiving side are checked together.
    trace.Attach(clientConfig);
    trace.Attach(serverConfig);
    V9DebugConfig::SetCurrent(&clientConfig);
    {
        RpcPair p(kLoginServer, kLoginClient);
        // Has to be in place before Start creates the server's activity, or its trace would not be
        // collected.
        p.serverDebug = &serverConfig;
        p.clientService.SetProtocol("password", StrPtr("PROTO-SECRET-6"));
        p.Start([](TestRpc &s) {
            // "data" is masked here because of the function it is sent with. In the prompt below
            // the same name holds plain text, which must stay readable.
            s.SetVar("data", "TICKET-SECRET-1");
            s.SetVar("token", "TOKEN-SECRET-2");
            s.SetVar("user", "bob");
            s.Invoke("client-SetPassword");
            s.SetVar("data", "Enter password:");
            s.SetVar("confirm", "dm-Reply");
            s.SetVar("digest", "DIGEST-SECRET-3");
            s.Invoke("client-Prompt");
            s.Loop();
        });
        p.client->Loop();
        EXPECT_FALSE(p.client->ConnectionFailed());
        p.Finish();
        ASSERT_EQ(p.server->log.size(), 1u);
        EXPECT_EQ(p.server->log[0].find("dm-Reply") != std::string::npos, true);
    }
    // The buffer's own setter masks by name as well.
    RpcSendBuffer b;
    // A buffer used without any connection has no function name to go by, so the variable's name
    // must be enough, even with a digit after it.
    b.SetVar("ticket2", StrPtr("BUFFER-SECRET-7"));
    // Done after the last traced call and before clientConfig goes out of scope, so that no
    // pointer to it is left behind.
    V9DebugConfig::SetCurrent(nullptr);

    std::string all;
    for (const std::string &l : trace.lines) {
        // Each planted value contains this text, so one search covers them all, whichever variable
        // leaked it.
        EXPECT_EQ(l.find("-SECRET-"), std::string::npos) << l;
        all += l;
    }
    // The search above would also pass on an empty trace. These lines prove that the variables
    // were traced, with lengths that match: "TOKEN-SECRET-2" has 14 characters.
    for (const char *line : {
             "RpcSendBuffer data = <secret, 15 bytes>\n",  // ticket sent, answer sent
             "RpcRecvBuffer data = <secret, 15 bytes>\n",  // ticket received, answer received
             "RpcSendBuffer token = <secret, 14 bytes>\n",
             "RpcRecvBuffer token = <secret, 14 bytes>\n",
             "RpcRecvBuffer digest = <secret, 15 bytes>\n",
             "RpcSendBuffer dhash0 = <secret, 14 bytes>\n",
             "RpcRecvBuffer dhash0 = <secret, 14 bytes>\n",
             "RpcRecvBuffer password = <secret, 14 bytes>\n",
             "RpcSendBuffer ticket2 = <secret, 15 bytes>\n",
             "RpcRecvBuffer user = bob\n",  // the rest stays readable
             "RpcRecvBuffer data = Enter password:\n",
             "RpcRecvBuffer func = client-SetPassword\n",
         })
        EXPECT_NE(all.find(line), std::string::npos) << line;
    // The ticket reaching the client and the answer reaching the server give the same line, and a
    // search would be content with one of them, hence the count.
    EXPECT_GE(std::count(trace.lines.begin(), trace.lines.end(),
                         std::string("RpcRecvBuffer data = <secret, 15 bytes>\n")),
              2);
}

}  // namespace
