// What a peer sends that this side must not trust: numbers of the built-in
// functions, and the compression exchange when inflate cannot be set up.
#include <dlfcn.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "support/msgs.h"
#include "tests/rpc/rpcpair.h"

// The next inflateInit2_ calls fail while this is above 0: the one way to
// make zlib refuse to set up a stream.
static std::atomic<int> inflateInitFailures{0};

extern "C" int inflateInit2_(z_streamp strm, int windowBits, const char *version, int size) {
    if (inflateInitFailures > 0) {
        --inflateInitFailures;
        return Z_MEM_ERROR;
    }
    using Real = int (*)(z_streamp, int, const char *, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "inflateInit2_"));
    return real(strm, windowBits, version, size);
}

namespace {

using Vars = std::vector<std::pair<const char *, const char *>>;

// Handles func as if a message with vars had been received.
void Receive(Rpc &rpc, const char *func, const Vars &vars) {
    for (const auto &v : vars) rpc.SetVar(v.first, v.second);
    Error e;
    rpc.Loopback(&e);
    rpc.DispatchFunc(func, false);
}

bool RefusedFor(Rpc &rpc, const char *name) {
    const Error &e = *rpc.GetRecvError();
    return e.CheckId(MsgRpc::NotV9Rpc) && e.CheckIds(MsgRpc::BadNumber) &&
           ErrorText(e).find("'" + std::string(name) + "'") != std::string::npos;
}

TEST(RpcPeerNumbers, FlushAcknowledgementsOutsideWhatIsOutstandingAreRefused) {
    struct Case {
        const char *fseq;
        const char *rseq;
        int sent;     // -1: refused, counters unchanged
        int reverse;
        const char *refused;
    } cases[] = {
        {"100", "2", 400, 3, nullptr},
        {"500", "5", 0, 0, nullptr},
        {"0", nullptr, 500, 5, nullptr},
        {"007", nullptr, 493, 5, nullptr},
        {"-2147483648", nullptr, -1, 0, "fseq"},
        {"2147483648", nullptr, -1, 0, "fseq"},
        {"2147483647", nullptr, -1, 0, "fseq"},
        {"501", nullptr, -1, 0, "fseq"},
        {"-1", nullptr, -1, 0, "fseq"},
        {"99999999999999999999", nullptr, -1, 0, "fseq"},
        {"", nullptr, -1, 0, "fseq"},
        {" 5", nullptr, -1, 0, "fseq"},
        {"+5", nullptr, -1, 0, "fseq"},
        {"5 ", nullptr, -1, 0, "fseq"},
        {"0x10", nullptr, -1, 0, "fseq"},
        {"12abc", nullptr, -1, 0, "fseq"},
        {"10", "6", 490, 5, "rseq"},
        {"10", "-2147483648", 490, 5, "rseq"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fseq) + " / " + (c.rseq ? c.rseq : "-"));
        RpcService service;
        Rpc rpc(&service);
        rpc.AddSentOutstanding(500);
        rpc.AddReverseOutstanding(5);
        Vars vars{{"fseq", c.fseq}};
        if (c.rseq) vars.push_back({"rseq", c.rseq});
        Receive(rpc, "flush2", vars);
        if (c.sent < 0) {
            EXPECT_EQ(rpc.GetSentOutstanding(), 500);
            EXPECT_EQ(rpc.GetReverseOutstanding(), 5);
        } else {
            EXPECT_EQ(rpc.GetSentOutstanding(), c.sent);
            EXPECT_EQ(rpc.GetReverseOutstanding(), c.reverse);
        }
        if (c.refused) {
            EXPECT_TRUE(RefusedFor(rpc, c.refused)) << ErrorText(*rpc.GetRecvError());
        } else {
            EXPECT_FALSE(rpc.GetRecvError()->Test()) << ErrorText(*rpc.GetRecvError());
        }
    }
}

TEST(RpcPeerNumbers, ProtocolLevelsMustBeNumbers) {
    struct Case {
        Vars vars;
        int level;  // peerLevel afterwards (it starts at 0)
        const char *refused;
    } cases[] = {
        {{{"server", "3"}, {"server2", "61"}}, 61, nullptr},
        {{{"server", "60"}}, 60, nullptr},
        {{{"server2", "2147483648"}, {"server", "3"}}, 0, "server2"},
        {{{"server", "-1"}}, 0, "server"},
        {{{"server2", "six"}}, 0, "server2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vars[0].second);
        RpcService service;
        Rpc rpc(&service);
        Receive(rpc, "protocol", c.vars);
        EXPECT_EQ(rpc.GetPeerLevel(), c.level);
        if (c.refused)
            EXPECT_TRUE(RefusedFor(rpc, c.refused)) << ErrorText(*rpc.GetRecvError());
        else
            EXPECT_FALSE(rpc.GetRecvError()->Test());
    }
}

const RpcDispatch kRecordCalls[] = {
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

// The peer of the issue: "flush2" with INT_MIN.  The loop ends at once (even
// with more messages buffered) and nothing more is sent.
TEST(RpcPeerNumbers, ABadNumberEndsTheConversation) {
    // Outlives the pair: the server thread reads it until the pair joins it.
    std::atomic<bool> done{false};
    RpcPair p(nullptr, kRecordCalls);
    p.Start([&done](TestRpc &s) {
        s.SetVar("fseq", "-2147483648");
        s.Invoke("flush2");
        s.Invoke("later");
        s.GetTransport()->Flush(s.GetRecvError(), s.GetSendError());
        while (!done) std::this_thread::yield();
    });
    p.client->Loop();
    done = true;
    EXPECT_TRUE(RefusedFor(*p.client, "fseq")) << ErrorText(*p.client->GetRecvError());
    EXPECT_EQ(p.client->GetSentOutstanding(), 0);
    EXPECT_TRUE(p.client->log.empty()) << p.client->log[0];
    EXPECT_EQ(p.client->Invoke("anything"), 0);
}

// ---------------------------------------------------------------------
// "compress1" when inflate cannot be set up: the error is reported, and the
// handler still answers "compress2" and compresses what it sends.

void RecordError(Rpc *rpc, Error *e) {
    static_cast<TestRpc *>(rpc)->log.push_back("error: " + ErrorText(*e));
}

const RpcDispatch kServerErrors[] = {
    {"errorHandler", RecordError},
    {"funcHandler", RecordMessage},
    {nullptr, nullptr},
};

TEST(RpcCompression, Compress1GoesOnAfterAnInflateSetUpFailure) {
    RpcPair p(kServerErrors, kRecordCalls);
    bool serverSends = false, serverReads = true;
    p.Start([&](TestRpc &s) {
        s.Loop();
        serverSends = s.GetTransport()->IsSendCompressed();
        serverReads = s.GetTransport()->IsRecvCompressed();
    });
    TestRpc &c = *p.client;
    c.Invoke("before");
    inflateInitFailures = 1;  // the server's, on "compress1"
    Error e;
    c.StartCompression(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Compressed, so the server cannot read it: its loop ends there.
    c.Invoke("after");
    c.Loop();
    // "compress2" arrived: the client reads compressed from then on.
    const bool clientReads = c.GetTransport()->IsRecvCompressed();
    p.Finish();
    inflateInitFailures = 0;

    ASSERT_GE(p.server->log.size(), 2u);
    EXPECT_EQ(p.server->log[0], "func=before");
    EXPECT_NE(p.server->log[1].find("InflateInit failed!"), std::string::npos) << p.server->log[1];
    EXPECT_TRUE(serverSends);
    EXPECT_FALSE(serverReads);
    EXPECT_TRUE(clientReads);
}

}  // namespace
