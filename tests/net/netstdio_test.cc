/*
 * Runs child processes as the far end of a connection and checks what the transport reports while
 * they live, exit or fail to start. The tests that drive a transport directly go through Start,
 * which turns a port string into an endpoint and then a connection, and then send and receive on
 * the result. The last test sets the RPC layer on the same kind of port, so its messages pass
 * through the child. The children are ordinary commands such as cat, true and sleep, so the tests
 * need a Unix system that has them.
 */
#include "net/netstdioendpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/msgs.h"

namespace {

std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// The endpoint is handed back through ep because the tests still query it after connecting. Null
// means that either Create or Connect failed, with the reason in e. Callers declare ep before the
// transport, so the transport is destroyed first.
std::unique_ptr<NetTransport> Start(const char *port, std::unique_ptr<NetEndPoint> &ep, Error *e)
{
    ep.reset(NetEndPoint::Create(port, e));
    if (!ep)
        return nullptr;
    return std::unique_ptr<NetTransport>(ep->Connect(e));
}

TEST(CommandPipe, EchoThroughChild)
{
    for (const char *port : {"rsh:cat", "jsh:cat"}) {
        SCOPED_TRACE(port);
        Error e;
        std::unique_ptr<NetEndPoint> ep;
        auto t = Start(port, ep, &e);
        ASSERT_TRUE(t) << Text(e);
        EXPECT_EQ(1, ep->IsCommandPipe());
        EXPECT_EQ(0, t->IsSocketTransport());
        EXPECT_EQ(1, t->IsAlive());
        t->Send("ping", 4, &e);
        char buf[8] = {0};
        int got = 0;
        // A pipe may deliver the four bytes in pieces. If the first call returns 1, the next asks
        // for 3 bytes at buf + 1. The zero-filled buffer supplies the terminator that the string
        // comparison needs.
        while (got < 4 && !e.Test()) {
            int n = t->Receive(buf + got, 4 - got, &e);
            if (n <= 0)
                break;
            got += n;
        }
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_STREQ("ping", buf);
        if (port[0] == 'j') {
            EXPECT_STREQ("unknown", t->GetAddress(0)->Text());
            EXPECT_STREQ("unknown", t->GetPeerAddress(0)->Text());
        }
        t->Close();  // cat sees the end of its input and exits
    }
}

TEST(CommandPipe, ChildThatExitsAndSendAfterExit)
{
    for (const char *port : {"rsh:true", "jsh:true"}) {
        SCOPED_TRACE(port);
        Error e;
        std::unique_ptr<NetEndPoint> ep;
        auto t = Start(port, ep, &e);
        ASSERT_TRUE(t) << Text(e);
        char buf[8];
        EXPECT_EQ(0, t->Receive(buf, sizeof buf, &e));  // end of input
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(0, t->IsAlive());
        // The child is gone: the write fails instead of ending this process.
        // The kernel may still take one write while the child's end is being
        // torn down, so allow a few before the failure must show.
        for (int i = 0; i < 100 && !e.Test(); i++) {
            t->Send("late", 4, &e);
            if (!e.Test()) usleep(10000);
        }
        // The loop allows 100 tries 10 ms apart, about one second. If no write has failed by then,
        // e is still clear and this check reports it.
        EXPECT_TRUE(e.CheckIds(MsgRpc::TcpSend)) << Text(e);
        EXPECT_NE(std::string::npos, Text(e).find("socket stdio")) << Text(e);
    }
}

TEST(CommandPipe, StartFailures)
{
    // One port carries 1025 words and the other an empty command. Either way the result must be a
    // null transport with an error set.
    std::string many = "rsh:echo";
    for (int i = 0; i < 1024; i++)
        many += " x";
    for (const std::string &port : {many, std::string("rsh:")}) {
        Error e;
        std::unique_ptr<NetEndPoint> ep;
        auto t = Start(port.c_str(), ep, &e);
        EXPECT_FALSE(t);
        EXPECT_TRUE(e.Test());
    }
}

TEST(CommandPipe, KeepAliveStopsSilentWait)
{
    Error e;
    std::unique_ptr<NetEndPoint> ep;
    auto t = Start("rsh:sleep 1", ep, &e);
    ASSERT_TRUE(t) << Text(e);
    // Refuses at the first question, so the wait should end after about one 50 ms poll, well
    // before the child's one second of silence is over.
    struct Stop : KeepAlive {
        int IsAlive() override { return 0; }
        int PollMs() override { return 50; }
    } stop;
    t->SetBreak(&stop);
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    // Receive gives 0 here as it does at a plain end of input. The Break error is what tells the
    // two apart.
    EXPECT_EQ(0, t->Receive(buf, sizeof buf, &e));
    EXPECT_TRUE(e.CheckIds(MsgRpc::Break)) << Text(e);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    t->Close();
    EXPECT_EQ(-1, ep->GetFd());
}

// The handler is a plain function with no test object to write to, so the count lives here and the
// test resets it before use.
int echoes = 0;
void Echo(Rpc *, Error *)
{
    echoes++;
}
const RpcDispatch kEcho[] = {{"echo", Echo}, {nullptr, nullptr}};

// cat sends every message back, so the connection talks to itself.
TEST(CommandPipe, RpcConversationAndPartnerExit)
{
    {
        RpcService service;
        Error e;
        service.SetEndpoint("rsh:cat", &e);
        service.AddDispatchTable(kEcho);
        Rpc rpc(&service);
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        echoes = 0;
        rpc.SetVar("n", "1");
        rpc.Invoke("echo");
        rpc.Invoke("echo");
        rpc.InvokeRelease();
        rpc.Loop();
        EXPECT_EQ(2, echoes);
        EXPECT_FALSE(rpc.GetRecvError()->Test()) << Text(*rpc.GetRecvError());
        EXPECT_FALSE(rpc.GetSendError()->Test()) << Text(*rpc.GetSendError());
        rpc.Disconnect();
    }
    {
        RpcService service;
        Error e;
        // Reads everything and gives no answer until it is killed.
        service.SetEndpoint("rsh:timeout 0.3 dd of=/dev/null status=none", &e);
        service.AddDispatchTable(kEcho);
        Rpc rpc(&service);
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        // No release is sent this time, so Loop ends through the child's death after 0.3 seconds,
        // which must show as Closed on the receive side.
        rpc.Invoke("echo");
        rpc.Loop();
        EXPECT_TRUE(rpc.GetRecvError()->CheckIds(MsgRpc::Closed)) << Text(*rpc.GetRecvError());
        rpc.Disconnect();
    }
}

}  // namespace
