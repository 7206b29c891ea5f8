// NetEndPoint: an address that can listen, accept and connect.  Create picks
// the class from the port text's prefix (net/netportparser.h).
#pragma once

#include "net/netportparser.h"
#include "support/strbuf.h"

class Error;
class KeepAlive;
class NetTransport;

class NetEndPoint {
public:
    // The caller owns the result.  Invalid texts are not refused here: the
    // endpoint's Listen, Connect or resolve reports them.
    static NetEndPoint *Create(const char *portText, Error *e);

    virtual void GetExpiration(StrBuf &out) { out.Clear(); }
    virtual ~NetEndPoint();
    virtual StrPtr *GetListenAddress(int flags) = 0;
    virtual StrPtr *GetHost() = 0;
    virtual void GetPrintableHost(StrBuf &out) { out.Set(*GetHost()); }
    virtual void GetFingerprint(StrBuf &out) { out.Clear(); }
    virtual bool IsListening() { return listening; }
    virtual void RequestContextReload() {}
    virtual void Listen(Error *e) = 0;
    virtual int CheckListenAddress(Error *e) = 0;
    virtual int PortMismatch(const char *portText) = 0;
    virtual void Unlisten() = 0;
    virtual NetTransport *Connect(Error *e) = 0;
    virtual NetTransport *Accept(KeepAlive *breakCallback, Error *e) = 0;
    virtual int IsCommandPipe() = 0;
    virtual int IsSsl() { return 0; }
    virtual int GetFd() { return -1; }

    const NetPortParser &GetPortParser() const { return parser; }
    void SetPortParser(const NetPortParser &p) { parser = p; }

protected:
    NetPortParser parser;
    bool listening = false;
};
