// A listening and a connecting RPC side over loopback TCP in one process:
// the server side accepts and runs its script on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strbuf.h"

inline std::string S(const StrPtr &p) {
    return std::string(p.Text(), p.Length());
}

inline std::string S(const StrPtr *p) {
    return p ? S(*p) : std::string("<null>");
}

inline std::string ErrorText(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return S(out);
}

// An Rpc that remembers what its handlers saw.
class TestRpc : public Rpc {
public:
    using Rpc::Rpc;

    // Each received message as "name=value ..." in body order (values over
    // 40 bytes shown by their length).
    std::vector<std::string> log;
    int64_t dataBytes = 0;
    int negotiate = 0;
    std::function<void(TestRpc *, Error *)> action;
};

inline std::string Describe(Rpc *rpc) {
    std::string out;
    StrPtr name, value;
    for (int i = 0; rpc->GetVarAt(i, name, value); ++i) {
        if (!out.empty()) out += ' ';
        out += S(name) + "=";
        out += value.Length() > 40 ? "<" + std::to_string(value.Length()) + ">" : S(value);
    }
    return out;
}

inline void RecordMessage(Rpc *rpc, Error *) {
    auto *t = static_cast<TestRpc *>(rpc);
    t->log.push_back(Describe(rpc));
    if (StrPtr *d = rpc->GetVar("data")) t->dataBytes += d->Length();
}

// Runs the test's own action for the function "act".
inline void RunAction(Rpc *rpc, Error *e) {
    auto *t = static_cast<TestRpc *>(rpc);
    t->log.push_back(Describe(rpc));
    if (t->action) t->action(t, e);
}

class RpcPair {
public:
    RpcPair(const RpcDispatch *serverTable = nullptr, const RpcDispatch *clientTable = nullptr) {
        Error e;
        serverService.SetEndpoint("127.0.0.1:0", &e);
        serverService.Listen(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        if (serverTable) serverService.AddDispatchTable(serverTable);
        if (clientTable) clientService.AddDispatchTable(clientTable);
        if (StrPtr *addr = serverService.GetListenAddress(2))
            clientService.SetEndpoint(addr->Text(), &e);
        server.reset(new TestRpc(&serverService));
        client.reset(new TestRpc(&clientService));
    }

    ~RpcPair() { Finish(); }

    // Accepts on the server thread and runs script there; connects the
    // client.  The server disconnects when its script ends.
    void Start(std::function<void(TestRpc &)> script) {
        thread = std::thread([this, script] {
            if (serverDebug) V9DebugConfig::SetCurrent(serverDebug);
            Error e;
            server->Connect(&e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            if (!e.Test()) script(*server);
            server->Disconnect();
            V9DebugConfig::SetCurrent(nullptr);
        });
        Error e;
        client->Connect(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }

    // Flushes and closes the client, then waits for the server's script.
    void Finish() {
        client->Disconnect();
        if (thread.joinable()) thread.join();
    }

    RpcService serverService;
    RpcService clientService;
    std::unique_ptr<TestRpc> server;
    std::unique_ptr<TestRpc> client;
    V9DebugConfig *serverDebug = nullptr;

private:
    std::thread thread;
};

// Finished debug lines of any thread.
struct TraceLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    static void Take(void *ctx, StrBuf *line) {
        auto *t = static_cast<TraceLines *>(ctx);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->lines.emplace_back(line->Text(), line->Length());
    }
    void Attach(V9DebugConfig &config) {
        config.callback = Take;
        config.context = this;
    }
};
