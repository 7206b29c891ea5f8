// NetTransport: one open byte stream (TCP socket, TLS session, command
// pipe).  The RPC layer reaches it through NetBuffer, which moves bytes with
// SendOrReceive so that reading and writing never wait for each other.
#pragma once

#include "support/keepalive.h"
#include "support/strbuf.h"

class Error;
class NetSslCredentials;

// The window a transport advances: [sendNext, sendEnd) is still to be
// written, [recvNext, recvEnd) is free space for incoming bytes.
struct NetIoPtrs {
    char *sendNext = nullptr;
    char *sendEnd = nullptr;
    char *recvNext = nullptr;
    char *recvEnd = nullptr;
};

// Flags of GetAddress, GetPeerAddress and NetEndPoint::GetListenAddress.
enum NetAddressFlags {
    NAF_LOOKUP = 1,      // try a host name lookup
    NAF_PORT = 2,        // append ":" and the port number
    NAF_CONFIGURED = 4,  // peer only: the host as written in the port text
};

class NetTransport : public KeepAlive {
public:
    ~NetTransport() override;

    // 0 when the peer is gone.
    int IsAlive() override = 0;

    virtual void SetupSocket() {}
    virtual void MoreSetupSocket() {}
    // The accepting side's look at the first bytes of a new connection.
    virtual void PeekHandshake(Error *) {}
    virtual void SetMaxWait(int) {}
    virtual void DoHandshake(Error *) {}
    virtual int IsSocketTransport() = 0;
    virtual StrPtr *GetAddress(int flags) = 0;
    virtual StrPtr *GetPeerAddress(int flags) = 0;
    virtual int GetPortNum() { return -1; }
    virtual bool IsSockIPv6() { return false; }
    virtual bool IsAccepted() = 0;
    // Writes everything or sets e.
    virtual void Send(const char *buffer, int length, Error *e) = 0;
    // Bytes read; 0 at end of stream; -1 with e set.
    virtual int Receive(char *buffer, int length, Error *e) = 0;
    virtual void Close() = 0;
    virtual void SetBreak(KeepAlive *breakCallback) = 0;
    virtual int GetSendBuffering() = 0;
    virtual int GetRecvBuffering() = 0;
    // Half-closes the sending direction.
    virtual void Shutdown() {}
    virtual void GetEncryptionType(StrBuf &out) { out.Clear(); }
    virtual void GetPeerFingerprint(StrBuf &out) { out.Clear(); }
    virtual NetSslCredentials *GetPeerCredentials() { return nullptr; }
    // Writes pending output and/or reads into the free space; 1 when
    // something moved, 0 when nothing could (se: write failures, re: read
    // failures and time-outs).
    virtual int SendOrReceive(NetIoPtrs &io, Error *se, Error *re);
    virtual int DuplexWait() { return 1; }
    // The smallest read that may go straight into the reader's memory
    // instead of through NetBuffer's receive buffer; 0: only reads as large
    // as that buffer (a socket read takes what has arrived, so a smaller
    // one would cost more reads).
    virtual int DirectReadSize() { return 0; }
    virtual int GetTcpInfo(StrBuf *) { return 0; }
    virtual int GetFd() { return -1; }
    virtual int Peek(int, char *, int) { return -1; }
};
