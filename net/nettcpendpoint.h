// NetTcpEndPoint: the endpoint of the plain TCP prefixes.  Resolves the
// port text, picks the address family from the prefix and listens, accepts
// or connects; each connection is a NetTcpTransport.  Listening on port 0
// takes an ephemeral port: GetListenAddress(2) tells which.
#pragma once

#include "net/netendpoint.h"
#include "support/strbuf.h"

class NetAddrInfo;
struct sockaddr;

class NetTcpEndPoint : public NetEndPoint {
public:
    enum Mode { MODE_LISTEN = 0, MODE_CHECK = 1, MODE_CONNECT = 2 };

    explicit NetTcpEndPoint(Error *e);
    ~NetTcpEndPoint() override;
    NetTcpEndPoint(const NetTcpEndPoint &) = delete;
    NetTcpEndPoint &operator=(const NetTcpEndPoint &) = delete;

    StrPtr *GetListenAddress(int flags) override;
    StrPtr *GetHost() override;
    void GetPrintableHost(StrBuf &out) override;
    void Listen(Error *e) override;
    int CheckListenAddress(Error *e) override;
    int PortMismatch(const char *portText) override;
    void Unlisten() override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(KeepAlive *breakCallback, Error *e) override;
    int IsCommandPipe() override { return 0; }
    int GetFd() override { return fd; }

    virtual void SetNagle(int fd, int mode);
    virtual void ApplyNagle(int fd);
    virtual void ApplyListenNagle() { ApplyNagle(fd); }
    virtual void MoreSocketSetup(int fd);

    bool GetAddrInfo(int mode, NetAddrInfo &ai, Error *e);
    int OpenSocket(int mode, Error *e);
    int CreateSocket(int mode, NetAddrInfo &ai, int family, bool alternate, Error *e);
    void SetupSocket(int fd, int family, int mode, Error *e);
    // Accept's waiting and set-up without the transport: the new socket, or
    // -1 with e set.  Shared with the endpoints that wrap the socket in
    // another transport.
    int AcceptSocket(KeepAlive *breakCallback, Error *e);
    const sockaddr *FindAddr(NetAddrInfo &ai, int family, bool alternate);
    static int GetSockFamily(int fd);

    static bool IsLocalHost(const char *portText, int mode);
    static int ConnectUnixSocket(const char *path, Error *e);

protected:
    const char *Side() const { return listening ? "->" : "<-"; }

    int fd;
    StrBuf listenAddress;
    StrBuf hostCopy;
};
