// NetSslEndPoint: the endpoint of the "ssl" port prefixes.  Opens TCP
// sockets like NetTcpEndPoint and wraps each connection in a
// NetSslTransport; a listening endpoint reads its key and certificate from
// V9SSLDIR at its first Listen.
#pragma once

#include "net/nettcpendpoint.h"

class NetSslCredentials;

class NetSslEndPoint : public NetTcpEndPoint {
public:
    explicit NetSslEndPoint(Error *e);
    ~NetSslEndPoint() override;

    void GetExpiration(StrBuf &out) override;
    void GetFingerprint(StrBuf &out) override;
    void RequestContextReload() override;
    void Listen(Error *e) override;
    int CheckListenAddress(Error *e) override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(KeepAlive *breakCallback, Error *e) override;
    int IsSsl() override { return 1; }
    void SetNagle(int fd, int mode) override;
    void ApplyNagle(int fd) override;
    void MoreSocketSetup(int fd) override;

private:
    NetSslCredentials *credentials = nullptr;
};
