// RpcTransport: whole RPC messages over a NetBuffer.  A message is a 5-byte
// header (a check byte, the XOR of the four length bytes, then the body
// length L, little-endian) and L bytes of body (rpc/rpcbuffer.h).
#pragma once

#include "net/netbuffer.h"

class Error;
class RpcRecvBuffer;
class RpcSendBuffer;
class StrPtr;

class RpcTransport : public NetBuffer {
public:
    enum {
        HeaderSize = 5,
        MinBody = 11,  // "func" with a one-byte value
        MaxBody = 0x1ffffffe,
    };

    // The network trace's dumps of the bytes are written here, a message at
    // a time, so that credentials in it can be left out.
    explicit RpcTransport(NetTransport *t) : NetBuffer(t) { SetByteDump(false); }

    using NetBuffer::Receive;
    using NetBuffer::Send;

    // Frames and writes the body; a body over MaxBody sets se to "Rpc
    // buffer too big to send!" and nothing is written.  The caller closes
    // an open variable first; the buffer is not cleared.  context: the
    // function being handled while the message was built (null outside a
    // handler), which tells what its "data" is.
    void Send(RpcSendBuffer *b, Error *re, Error *se, const StrPtr *context = nullptr);

    // Appends one message body to b's raw text.  1: a whole message; 0: no
    // header could be read (end of stream or a transport failure); -1: a
    // framing failure, reported in re.
    int Receive(RpcRecvBuffer *b, Error *re, Error *se);

    // The header of a body of that length.
    static void MakeHeader(unsigned length, char header[HeaderSize]);
};
