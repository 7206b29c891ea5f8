/*
 * Frames RPC bodies with a checked length header on the way out, and on the way in validates that
 * header before taking any memory for the body. Header and body are separate calls on the
 * underlying NetBuffer, and at network debug level 5 and above both are dumped, the body through
 * RpcTrace so that secrets stay hidden.
 */
#include "rpc/rpctransport.h"

#include <cstdint>

#include "rpc/rpcbuffer.h"
#include "rpc/rpctrace.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

bool DumpBytes() {
    return Tunables::DebugLevel(DT_NET) >= 5;
}

void DumpHeader(const char *direction, const char *header) {
    DebugLog::Printf("NetBuffer %s %d: ", direction, static_cast<int>(RpcTransport::HeaderSize));
    StrOps::DebugDump(StrPtr(header, RpcTransport::HeaderSize));
}

}  // namespace

void RpcTransport::MakeHeader(unsigned length, char header[HeaderSize]) {
    // A length of 300 (0x12c) gives the bytes 2c 01 00 00 and the check byte 2d.
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    header[0] = static_cast<char>(header[1] ^ header[2] ^ header[3] ^ header[4]);
}

void RpcTransport::Send(RpcSendBuffer *b, Error *re, Error *se, const StrPtr *context) {
    const StrBuf &body = b->Body();
    if (static_cast<unsigned>(body.Length()) > MaxBody) {
        se->Set(MsgRpc::TooBig);
        return;
    }
    char header[HeaderSize];
    MakeHeader(static_cast<unsigned>(body.Length()), header);
    if (DumpBytes()) DumpHeader("snd", header);
    NetBuffer::Send(header, HeaderSize, re, se);
    // A header that failed to go out must not be followed by its body.
    if (se->Test()) return;
    if (DumpBytes()) RpcTrace::DumpBody("snd", body.Text(), body.Length(), context);
    NetBuffer::Send(body.Text(), body.Length(), re, se);
}

int RpcTransport::Receive(RpcRecvBuffer *b, Error *re, Error *se) {
    char header[HeaderSize];
    if (!NetBuffer::Receive(header, HeaderSize, re, se)) return 0;
    if (DumpBytes()) DumpHeader("rcv", header);

    // Read as unsigned, since a plain char above 0x7f could sign-extend and spoil the length.
    const unsigned char *h = reinterpret_cast<const unsigned char *>(header);
    uint32_t length = static_cast<uint32_t>(h[1]) | static_cast<uint32_t>(h[2]) << 8 |
                      static_cast<uint32_t>(h[3]) << 16 | static_cast<uint32_t>(h[4]) << 24;
    // The XOR alone would accept five zero bytes; the minimum length turns them away.
    if ((h[1] ^ h[2] ^ h[3] ^ h[4]) != h[0] || length < MinBody || length > MaxBody) {
        re->Set(MsgRpc::NotV9Rpc);
        return -1;
    }

    // The body grows piece by piece as it arrives, so a length that the
    // peer never backs with bytes costs at most one piece of memory.
    StrBuf *raw = b->GetBuffer();
    // The buffer may already hold text, so the dump below starts at this message's first byte.
    const int start = raw->Length();
    int piece = Tunables::Value(TUNE_NET_RCVBUFSIZE);
    uint32_t left = length;
    while (left > 0) {
        int n = left < static_cast<uint32_t>(piece) ? static_cast<int>(left) : piece;
        int at = raw->Length();
        char *p = raw->Alloc(n);
        if (!NetBuffer::Receive(p, n, re, se)) {
            // Drops the piece that did not arrive whole; pieces read before it stay in the buffer,
            // terminated.
            raw->SetLength(at);
            raw->Terminate();
            re->Set(MsgRpc::Read);
            return -1;
        }
        left -= n;
    }
    raw->Terminate();
    if (DumpBytes()) RpcTrace::DumpBody("rcv", raw->Text() + start, raw->Length() - start);
    return 1;
}
