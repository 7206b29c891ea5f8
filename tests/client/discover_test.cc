// Init's "discover" against a server that does not know the command, which
// the stand-in does not imitate.  The server runs in this process on its own
// thread, on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "client/client.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/msgs.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

// Carries the test's switches and findings on the connection itself, because the handlers are
// given nothing but the Rpc.
class FakeServerRpc : public Rpc {
public:
    using Rpc::Rpc;
    bool unknownDiscover = false;
    bool done = false;
    std::vector<std::string> commands;
    // A text no client would send, to tell an absent variable from an empty one.
    std::string commandUnicode = "<unset>";
    std::string commandCharset = "<unset>";
};

FakeServerRpc *Of(Rpc *rpc)
{
    // The cast is unchecked. It holds because kFakeTable is served only on the FakeServerRpc that
    // FakeServer makes.
    return static_cast<FakeServerRpc *>(rpc);
}

void FDiscover(Rpc *rpc, Error *)
{
    Of(rpc)->commands.push_back("discover");
    if (Of(rpc)->unknownDiscover) {
        Error e;
        e.Set(MsgServer::UnknownCommand);
        e.Marshall(rpc);
        rpc->Invoke("client-Message");
    }
    // Sent after the error as well, so the client is released in either case.
    rpc->InvokeRelease();
}

void FCommand(Rpc *rpc, Error *)
{
    FakeServerRpc *s = Of(rpc);
    s->commands.push_back(rpc->GetVar("func")->Text());
    StrPtr *u = rpc->GetVar("unicode");
    StrPtr *c = rpc->GetVar("charset");
    s->commandUnicode = u ? u->Text() : "<unset>";
    s->commandCharset = c ? c->Text() : "<unset>";
    rpc->InvokeRelease();
}

void FRelease2(Rpc *rpc, Error *)
{
    // SetEndDispatch ends the current Dispatch, and done ends the loop around it in Start.
    Of(rpc)->done = true;
    rpc->SetEndDispatch(1);
}

const RpcDispatch kFakeTable[] = {
    {"user-discover", FDiscover},
    {"user-run", FCommand},
    {"release2", FRelease2},
    {nullptr, nullptr},
};

class FakeServer {
public:
    FakeServer()
    {
        Error e;
        // Port 0 lets the system pick a free one, so the real address can be read only after
        // Listen.
        service.SetEndpoint("tcp:127.0.0.1:0", &e);
        service.Listen(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        service.AddDispatchTable(kFakeTable);
        port = std::string("tcp:") + service.GetListenAddress(2)->Text();
        rpc.reset(new FakeServerRpc(&service));
    }
    // Switches such as unknownDiscover must be set before this call, since the thread reads them
    // without a lock.
    void Start()
    {
        thread = std::thread([this] {
            Error e;
            rpc->Connect(&e);
            while (!e.Test() && !rpc->done && !rpc->ConnectionFailed())
                rpc->Dispatch(Rpc::DISPATCH_PLAIN, service.GetDispatcher());
            rpc->Disconnect();
        });
    }
    ~FakeServer()
    {
        // The thread uses service and rpc, so it has to end before they are destroyed.
        if (thread.joinable())
            thread.join();
    }

    RpcService service;
    std::unique_ptr<FakeServerRpc> rpc;
    std::string port;
    std::thread thread;
};

class Discover : public CleanEnvTest {};

TEST_F(Discover, AServerThatDoesNotKnowDiscoverLeavesInitWithoutError)
{
    FakeServer server;
    server.rpc->unknownDiscover = true;
    server.Start();
    Client c;
    c.SetPort(server.port.c_str());
    Error e;
    c.Init(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(0, c.GetErrors());
    EXPECT_EQ(0, c.Final(&e));
    // Final comes first, because the server's loop ends only on release2, an error or a lost
    // connection. The join then makes commands, written by that thread, ready to read.
    server.thread.join();
    EXPECT_EQ(std::vector<std::string>{"discover"}, server.rpc->commands);
}

}  // namespace
