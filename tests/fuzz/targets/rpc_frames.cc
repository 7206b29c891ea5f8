// RPC framing and variables: a peer's byte stream read as messages
// (RpcTransport::Receive) and each taken apart (RpcRecvBuffer::Parse).  The
// first byte chooses the size of the transport's reads, whether the
// stream is compressed from its start and, in its top bit, whether the
// network trace dumps each message (net level 5, credentials left out).
#include <cstdint>
#include <string>

#include "rpc/rpcbuffer.h"
#include "rpc/rpctransport.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/tunable.h"
#include "tests/net/testtransports.h"

namespace {

void Discard(void *, StrBuf *) {}

V9DebugConfig gQuiet;

}  // namespace

// Small buffers: bodies are read in many pieces, and each run is quick.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gQuiet.callback = Discard;
    V9DebugConfig::SetCurrent(&gQuiet);
    Tunables::SetValue(TUNE_NET_BUFSIZE, 4096);
    Tunables::SetValue(TUNE_NET_RCVBUFSIZE, 4096);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0];
    Tunables::SetValue(DT_NET, (mode & 0x80) ? 5 : 0);
    std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    RpcTransport transport(new ScriptedTransport(stream, 1 + ((mode & 0x7f) >> 1)));
    Error re, se;
    if (mode & 1) transport.RecvCompression(&re);
    RpcRecvBuffer message;
    while (!re.Test() && !se.Test()) {
        message.Reset();
        if (transport.Receive(&message, &re, &se) <= 0) break;
        Error e;
        message.Parse(&e);
        StrPtr name, value;
        for (int i = 0; message.GetVar(i, name, value); ++i) {
        }
        message.GetVar("func");
        for (int i = 0; i <= message.GetArgc(); ++i) message.GetArgv(i);
    }
    return 0;
}
