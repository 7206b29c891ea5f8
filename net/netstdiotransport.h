// NetStdioTransport: the byte stream of a command pipe, over one socket
// pair ("rsh") or a pair of pipes ("jsh").  Reads wait with select so that
// a break callback can stop them.
#pragma once

#include "net/fdbitset.h"
#include "net/nettransport.h"
#include "support/strbuf.h"

class NetStdioTransport : public NetTransport {
public:
    NetStdioTransport(int readFd, int writeFd, bool isAccepted);
    ~NetStdioTransport() override;
    NetStdioTransport(const NetStdioTransport &) = delete;
    NetStdioTransport &operator=(const NetStdioTransport &) = delete;

    int IsAlive() override;
    int IsSocketTransport() override { return 0; }
    StrPtr *GetAddress(int flags) override;
    StrPtr *GetPeerAddress(int flags) override;
    int GetPortNum() override { return -1; }
    bool IsSockIPv6() override { return false; }
    bool IsAccepted() override { return isAccepted; }
    void Send(const char *buffer, int length, Error *e) override;
    int Receive(char *buffer, int length, Error *e) override;
    void Close() override;
    void SetBreak(KeepAlive *callback) override { breakCallback = callback; }
    // Bounds each wait of a write for room, as for TCP: a peer that stops
    // reading fails the send with MaxWait instead of holding it for ever.
    void SetMaxWait(int ms) override { maxWait = ms; }
    int GetSendBuffering() override { return 2048; }
    int GetRecvBuffering() override { return 2048; }

private:
    int GetMaxWait();

    bool isAccepted;
    int readFd;
    int writeFd;
    KeepAlive *breakCallback = nullptr;
    int maxWait = -1;  // ms; -1: the net.maxwait tunable, 0: no limit
    StrBuf address;
    FdBitSet readSet;
};
