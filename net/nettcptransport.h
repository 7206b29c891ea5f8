// NetTcpTransport: the transport of one TCP socket.  The socket is
// non-blocking and every wait is one select over both directions, polling
// the break callback and honouring the maximum wait.
#pragma once

#include "net/fdbitset.h"
#include "net/netportparser.h"
#include "net/nettransport.h"
#include "support/strbuf.h"

class NetTcpTransport : public NetTransport {
public:
    NetTcpTransport(int fd, bool isAccepted);
    ~NetTcpTransport() override;
    NetTcpTransport(const NetTcpTransport &) = delete;
    NetTcpTransport &operator=(const NetTcpTransport &) = delete;

    int IsAlive() override;
    void SetupSocket() override;
    void MoreSetupSocket() override;
    void PeekHandshake(Error *e) override;
    void SetMaxWait(int ms) override { maxWait = ms; }
    void DoHandshake(Error *) override {}
    int IsSocketTransport() override { return 1; }
    StrPtr *GetAddress(int flags) override;
    StrPtr *GetPeerAddress(int flags) override;
    int GetPortNum() override;
    bool IsSockIPv6() override;
    bool IsAccepted() override { return isAccepted; }
    void Send(const char *buffer, int length, Error *e) override;
    int Receive(char *buffer, int length, Error *e) override;
    void Close() override;
    void SetBreak(KeepAlive *callback) override { breakCallback = callback; }
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void Shutdown() override;
    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    int DuplexWait() override;
    int GetTcpInfo(StrBuf *out) override;
    int GetFd() override { return fd; }
    int Peek(int fd, char *buffer, int length) override;

    virtual void SetSockBlocking(int fd, bool blocking);
    virtual void SetKeepAlives(int fd);
    virtual void SetNagle(int mode);
    virtual void SetQuickAck(int fd, bool quickAck);
    virtual void QuickAckAgain(int fd) { SetQuickAck(fd, quickAck); }
    virtual void QuickAckAgain() { QuickAckAgain(fd); }

    void CloseSocket();
    // Milliseconds; 0 means no limit.
    int GetMaxWait();
    void SetParser(const NetPortParser &p) { parser = p; }
    const NetPortParser &GetParser() const { return parser; }

    // 0: fewer than 3 bytes waiting, 1: a TLS record header, 2: anything else.
    int PeekSslSignature(int fd);

    static void FormatSockName(int fd, int flags, StrBuf &out);
    static void FormatPeerName(int fd, int flags, StrBuf &out);

protected:
    // Waits up to net.maxclosewait for the peer's FIN before the socket closes.
    void AwaitPeerClose(const char *who, int debugLevel);
    const char *Side() const { return isAccepted ? "->" : "<-"; }

    int fd;
    KeepAlive *breakCallback;
    int lastRead;
    FdBitSet readSet;
    FdBitSet writeSet;
    bool isAccepted;
    bool shutdownCalled;
    StrBuf address;
    StrBuf peerAddress;
    NetPortParser parser;
    int maxWait;
    bool quickAck;
    bool reload;
    // The peer's end of stream was read: nothing more will come, but what
    // we still have to send may be read by the peer.
    bool readEnded = false;
    // The last write found the socket without room for all it had: the
    // next one waits for room first instead of trying at once.
    bool sendShort = false;

private:
    int BytesWaiting();
};
