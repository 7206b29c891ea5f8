// NetBuffer: a buffered byte stream over one NetTransport, with optional
// raw-deflate compression in each direction.  Every transport call moves
// bytes both ways (SendOrReceive), so a writer keeps reading and two peers
// that both send a lot never wait for each other.  It is a NetTransport
// itself and passes on whatever it does not handle.
#pragma once

#include "net/nettransport.h"
#include "support/strbuf.h"

class Error;
struct z_stream_s;

class NetBuffer : public NetTransport {
public:
    // Takes ownership of the transport.
    explicit NetBuffer(NetTransport *transport);
    ~NetBuffer() override;
    NetBuffer(const NetBuffer &) = delete;
    NetBuffer &operator=(const NetBuffer &) = delete;

    // The transport's answer; when the peer is gone, bytes still buffered
    // are dropped.
    int IsAlive() override;

    void SetupSocket() override;
    void MoreSetupSocket() override {}
    void PeekHandshake(Error *e) override;
    void SetMaxWait(int ms) override;
    void DoHandshake(Error *e) override;
    int IsSocketTransport() override;
    StrPtr *GetAddress(int flags) override;
    StrPtr *GetPeerAddress(int flags) override;
    int GetPortNum() override;
    bool IsSockIPv6() override;
    bool IsAccepted() override;
    void Send(const char *data, int length, Error *e) override { Send(data, length, e, e); }
    int Receive(char *data, int length, Error *e) override { return Receive(data, length, e, e); }
    void Close() override;
    void SetBreak(KeepAlive *breakCallback) override;
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void Shutdown() override;
    void GetEncryptionType(StrBuf &out) override;
    void GetPeerFingerprint(StrBuf &out) override;
    NetSslCredentials *GetPeerCredentials() override;
    int DuplexWait() override;
    int GetTcpInfo(StrBuf *out) override;
    int GetFd() override;
    int Peek(int, char *, int) override { return -1; }

    // Collects small writes; nothing reaches the network until at least
    // net.sendlimit bytes are pending, or Flush, or a read.
    void Send(const char *data, int length, Error *re, Error *se);
    // length when that many bytes were delivered; 0 when the transport gave
    // up or decompression failed (re = "Inflate failed!").
    int Receive(char *dst, int length, Error *re, Error *se);
    // Writes out everything pending, compressed output included.
    void Flush(Error *re, Error *se);
    // Makes free receive space: compacts, or grows a full buffer when
    // net.autotune is on.
    void PrepareReceive();
    // One transport call into the free receive space; 0 when there is none
    // or the transport gave up.
    int Fill(Error *re, Error *se);
    // Grows the buffers to at least these sizes; never shrinks.
    void ResizeBuffers(int recvSize, int sendSize);

    // Once on, compression stays on for the life of the buffer.
    void SendCompression(Error *se);
    void RecvCompression(Error *re);

    // Received input not yet handed to the reader (for the dispatch loop).
    bool HasBufferedInput() const { return io.recvNext > readNext; }
    int RecvBuffered() const { return static_cast<int>(io.recvNext - readNext); }
    int SendPending() const { return static_cast<int>(io.sendEnd - io.sendNext); }
    int GetRecvCapacity() const { return recvBuffer.Length(); }
    int GetSendCapacity() const { return sendBuffer.Length(); }
    bool IsSendCompressed() const { return deflater != nullptr; }
    bool IsRecvCompressed() const { return inflater != nullptr; }
    NetTransport *GetTransport() const { return transport; }

protected:
    // Off: Send and Receive write no dump of the bytes (category net, level
    // 5); a layer that knows which bytes are credentials writes its own.
    void SetByteDump(bool on) { byteDump = on; }

private:
    char *SendStart() const { return sendBuffer.Text(); }
    char *SendLimit() const { return sendBuffer.Text() + sendBuffer.Length(); }
    char *RecvStart() const { return recvBuffer.Text(); }
    char *RecvLimit() const { return recvBuffer.Text() + recvBuffer.Length(); }

    int Move(Error *re, Error *se);
    void CompactReceive();
    void ResetReceiveWindow();
    void MoveSendToStart();
    void GrowReceive(int capacity);

    NetTransport *transport;
    char *readNext;  // received bytes waiting: [readNext, io.recvNext)
    NetIoPtrs io;
    StrBuf sendBuffer;  // length is the capacity
    StrBuf recvBuffer;  // length is the capacity
    int deflatePending;
    z_stream_s *inflater;
    z_stream_s *deflater;
    bool byteDump = true;
};
