// Init's "discover" against servers the stand-in does not imitate: one
// that does not know the command, and a unicode server.  The server runs in
// this process on its own thread, on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "client/client.h"
#include "i18n/charset.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/msgs.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

class FakeServerRpc : public Rpc {
public:
    using Rpc::Rpc;
    bool unknownDiscover = false;
    bool done = false;
    std::vector<std::string> commands;
    std::string commandUnicode = "<unset>";
    std::string commandCharset = "<unset>";
};

FakeServerRpc *Of(Rpc *rpc)
{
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
        service.SetEndpoint("tcp:127.0.0.1:0", &e);
        service.Listen(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        service.AddDispatchTable(kFakeTable);
        port = std::string("tcp:") + service.GetListenAddress(2)->Text();
        rpc.reset(new FakeServerRpc(&service));
    }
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
    server.thread.join();
    EXPECT_EQ(std::vector<std::string>{"discover"}, server.rpc->commands);
}

// A unicode server: the client takes "auto" (the locale's set), translates,
// announces it with every command and remembers the choice.
TEST_F(Discover, AUnicodeServerSwitchesTranslationOn)
{
    FakeServer server;
    server.rpc->SetProtocol("unicode", "");
    server.rpc->SetProtocol("server2", "60");
    server.Start();
    Client c;
    c.SetPort(server.port.c_str());
    Error e;
    c.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(c.IsUnicode());
    EXPECT_EQ(CharSetApi::UTF8, c.GetTrans());
    EXPECT_EQ("auto", std::string(c.GetCharset().Text()));
    ASSERT_NE(nullptr, c.GetProtocol(StrPtr("unicode")));
    EXPECT_EQ("1", std::string(c.GetProtocol(StrPtr("unicode"))->Text()));
    EXPECT_EQ("60", std::string(c.GetProtocol(StrPtr("server2"))->Text()));
    EXPECT_EQ(nullptr, c.GetProtocol(StrPtr("nocase")));
    EXPECT_EQ(nullptr, c.GetProtocol(StrPtr("frobs")));

    Recorder ui;
    c.Run("run", &ui);
    EXPECT_EQ(0, c.Final(&e));
    server.thread.join();
    EXPECT_EQ("", server.rpc->commandUnicode);
    EXPECT_EQ("1", server.rpc->commandCharset);
    EXPECT_EQ("V9_" + server.port + "_CHARSET=auto\n", EnviroFile());
}

}  // namespace
