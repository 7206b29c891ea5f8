// Rpc: one connection made through an RpcService.  As a StrDict it reads
// the variables of the message being handled and writes those of the
// message being built.  It owns the framed transport, the buffers, the
// flow-control counters and four held errors; the dispatch loop runs the
// peer's calls through the service's handler tables.
#pragma once

#include <cstdint>

#include "support/datetime.h"
#include "support/error.h"
#include "support/strdict.h"

class KeepAlive;
class NetSslCredentials;
class RpcDispatcher;
class RpcRecvBuffer;
class RpcSendBuffer;
class RpcService;
class RpcTransport;
struct RpcTrack;
class StrPtrArray;

class Rpc : public StrDict {
public:
    // Loop modes.
    enum DispatchMode {
        DISPATCH_PLAIN = 0,   // until "release"
        DISPATCH_DUPLEX = 1,  // after a duplex invoke: read while too much is unacknowledged
        DISPATCH_FLUSH = 2,   // until every duplex byte is acknowledged
        DISPATCH_NOWAIT = 3,  // send "flush1" when due, read nothing
        DISPATCH_KEEP = 4,    // stop at the first handler error and keep it; no nesting level
    };

    explicit Rpc(RpcService *service);
    ~Rpc() override;

    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VClear() override;
    void VReleaseBuffers() override;
    int VGetCount() override;

    virtual void Disconnect();
    virtual StrPtr *GetAddress(int flags);
    virtual StrPtr *GetPeerAddress(int flags);
    // Duplex while reverse-duplex calls are outstanding, else plain.
    virtual void InvokeMaybeDuplex(const char *func);
    virtual void Loop();
    // Opens a variable of the message being built and returns the body to
    // which the caller appends its value (streamed values).
    virtual StrBuf *MakeVar(const char *name);
    virtual int GetArgc();
    virtual const StrPtrArray *GetArgv();
    virtual const StrPtr *GetArgi(int i);
    // Sends the message being built as a call of func; the first call of a
    // connection sends the protocol message before it.  Bytes sent, header
    // included; 0 when nothing was sent.
    virtual int Invoke(const char *func);
    virtual int GetTcpInfo(StrBuf *out);
    virtual int GetDebugPrefixIndex() { return 12; }
    virtual void SetupSocket();

    // Accepts (listening service) or connects.
    void Connect(Error *e);
    void DoHandshake(Error *e);

    // This connection's protocol variables, sent after the service's.
    void SetProtocol(const char *name, const StrPtr &value);
    void SetProtocol(const char *name, const char *value) {
        if (value) SetProtocol(name, StrPtr(value));
    }
    void ClearProtocol(const char *name);

    // Dispatch and flow control.
    void Dispatch(int mode, RpcDispatcher *dispatcher);
    void DispatchOne(RpcDispatcher *dispatcher, bool keepError);
    void CallHandler(RpcDispatcher *dispatcher, const char *func, bool keepError);
    void DispatchFunc(const char *func, bool keepError);
    void InvokeDuplex(const char *func);
    void InvokeDuplexRev(const char *func);
    void InvokeDuplexExtra(const char *func, int extra);
    void FlushDuplex();
    void InvokeFlush(const char *func);
    int IsDispatchReady();
    int IsInputReady(int);
    void InvokeRelease() { InvokeMaybeDuplex("release"); }
    void InvokeRelease2() { InvokeMaybeDuplex("release2"); }

    // The client library's names for the same operations.
    void InvokeDuplexAware(const char *func) { InvokeMaybeDuplex(func); }
    StrBuf *StartVar(const char *name) { return MakeVar(name); }
    // Replies to duplex calls not yet acknowledged.
    bool DuplexPending() const { return sentOutstanding > 0 || reverseOutstanding > 0; }
    // A send failed, or a receive failed and no duplex replies are due.
    bool ConnectionFailed() const {
        return sendError.Test() || (recvError.Test() && !DuplexPending());
    }

    // Compression switch-over (the exchange is "compress1"/"compress2").
    void StartCompression(Error *e);
    void SendCompression(Error *e);
    void RecvCompression(Error *e);

    // A number the peer sent in variable name: 1 with *out set, 0 when the
    // variable is absent, -1 when its text is not a decimal in lo..hi, which
    // fails the connection like a malformed message (recvError).
    int GetPeerNumber(const char *name, int64_t lo, int64_t hi, int64_t *out);

    void CopyVars();
    // The variables just set become the received message.
    void Loopback(Error *e);
    const StrPtr *GetArgiRequired(int i, Error *e);

    RpcTransport *GetTransport() const { return transport; }
    void SetBreak(KeepAlive *breakCallback);
    KeepAlive *GetBreak() const { return breakCallback; }

    void GetPeerFingerprint(StrBuf &out);
    NetSslCredentials *GetPeerCredentials();
    // Whether the TLS server is the one the trust file names; the outcome is
    // e (key changed, first contact, chain or subject failure).
    void CheckKnownHost(Error *e, const StrPtr *trustFile);
    // Statistics lines for the tracking output (rpc/rpctrack.h).
    bool TrackReached(int level);
    void TrackReport(int level, StrBuf &out);
    void TrackSnapshot(int level, RpcTrack *out);
    void TrackAccumulate(RpcTrack *totals);
    void GetEncryptionType(StrBuf &out);
    void PeekHandshake(Error *e);
    void SetMaxWait(int ms);
    int GetPortNum();
    int IsSockIPv6();
    int IsSocketTransport();
    int GetRecvBuffering();
    void GetExpiration(StrBuf &out);

    // The listening side's sizing from the peer's "sndbuf" and "rcvbuf".
    void SetHimarks(int peerSendBuffering, int peerRecvBuffering);

    int SetForceReceive(int on) {
        int old = forceReceive;
        forceReceive = on;
        return old;
    }

    // State read by the client library and the handlers.
    RpcService *GetService() const { return service; }
    int GetPeerLevel() const { return peerLevel; }
    void SetPeerLevel(int level) { peerLevel = level; }
    int GetDispatchDepth() const { return dispatchDepth; }
    int GetEndDispatch() const { return endDispatch; }
    void SetEndDispatch(int end = 1) { endDispatch = end; }
    Error *GetSendError() { return &sendError; }
    Error *GetRecvError() { return &recvError; }
    Error *GetHandlerError() { return &handlerError; }
    Error *GetHeldError() { return &heldError; }
    int GetLowmark() const { return lowmark; }
    int GetHimark() const { return himark; }
    int GetHimark2() const { return himark2; }
    int GetSentSinceFlush() const { return sentSinceFlush; }
    int GetSentOutstanding() const { return sentOutstanding; }
    int GetReverseSinceFlush() const { return reverseSinceFlush; }
    int GetReverseOutstanding() const { return reverseOutstanding; }
    void AddSentOutstanding(int n) { sentOutstanding += n; }
    void AddReverseOutstanding(int n) { reverseOutstanding += n; }
    RpcSendBuffer *GetSendBuffer() const { return sendBuffer; }
    RpcRecvBuffer *GetRecvBuffer() const { return recvBuffer; }
    StrBufDict *GetProtocolDict() const { return protocol; }

    int64_t GetMessagesSent() const { return msgsSent; }
    int64_t GetBytesSent() const { return bytesSent; }
    int64_t GetMessagesReceived() const { return msgsRecv; }
    int64_t GetBytesReceived() const { return bytesRecv; }
    int GetSendTime() const { return sendTime; }
    int GetRecvTime() const { return recvTime; }

    // File totals of the statistics lines (the serving side fills them).
    int filesSent = 0;
    int filesReceived = 0;
    int64_t fileBytesSent = 0;
    int64_t fileBytesReceived = 0;

    // The debug prefix of this connection's lines.
    const char *Prefix();

private:
    void SendProtocol();
    void SendBuffer(RpcSendBuffer *b);
    void PutVar(RpcSendBuffer *b, const StrPtr &name, const StrPtr &value);
    void Delay(const char *text);
    bool BufferedInput() const;
    static void OnInterrupt(void *self);

    int peerLevel;
    int dispatchDepth;
    int endDispatch;
    int forceReceive;
    RpcService *service;
    RpcTransport *transport;
    RpcSendBuffer *sendBuffer;
    RpcRecvBuffer *recvBuffer;
    StrBufDict *protocol;
    int sentSinceFlush;
    int sentOutstanding;
    int reverseSinceFlush;
    int reverseOutstanding;
    int protocolSent;
    Error sendError;
    Error recvError;
    Error handlerError;
    Error heldError;
    int lowmark;
    int himark;
    int himark2;
    int64_t msgsSent;
    int64_t bytesSent;
    int64_t msgsRecv;
    int64_t bytesRecv;
    int sendTime;
    int recvTime;
    Timer timer;
    KeepAlive *breakCallback;
    int interruptRegistered;
    StrBuf dispatching;         // the function being handled, for the trace
    StrBufDict *promptReplies;  // reply functions of prompts we sent
};
