// The built-in functions every RPC connection answers ("protocol",
// "flush1", "flush2", "compress1", "compress2", "echo", "release") on the
// messages a peer could send: the input's first two bytes set how much is
// outstanding, the rest is a stream of framed messages, each dispatched as
// the loop does until the connection fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc/rpc.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "support/error.h"
#include "support/tunable.h"
#include "tests/net/testtransports.h"

namespace {

// Handler errors are expected here; the error log would only slow the run.
void Quiet(Rpc *, Error *) {}
const RpcDispatch kQuiet[] = {{"errorHandler", Quiet}, {nullptr, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // "echo" writes to standard output.
    if (!freopen("/dev/null", "w", stdout)) abort();
    // Small buffers keep each run quick.
    Tunables::SetValue(TUNE_NET_BUFSIZE, 4096);
    Tunables::SetValue(TUNE_NET_RCVBUFSIZE, 4096);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    RpcService service;
    service.AddDispatchTable(kQuiet);
    Rpc rpc(&service);
    rpc.AddSentOutstanding(data[0] * 1000);
    rpc.AddReverseOutstanding(data[1]);

    std::string stream(reinterpret_cast<const char *>(data) + 2, size - 2);
    RpcTransport frames(new ScriptedTransport(stream));
    Error re, se;
    RpcRecvBuffer message;
    while (!rpc.GetRecvError()->Test()) {
        message.Reset();
        if (frames.Receive(&message, &re, &se) <= 0) break;
        // The message becomes the connection's received one.
        rpc.GetSendBuffer()->GetBuffer()->Set(message.Raw());
        Error e;
        rpc.Loopback(&e);
        StrPtr *func = e.Test() ? nullptr : rpc.GetVar("func");
        if (!func) continue;
        StrBuf name(*func);
        rpc.DispatchFunc(name.Text(), false);
        // A peer can never drive the flow-control counters below zero.
        if (rpc.GetSentOutstanding() < 0 || rpc.GetReverseOutstanding() < 0) abort();
    }
    return 0;
}
