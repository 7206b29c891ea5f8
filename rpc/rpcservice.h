// RpcService: one side of the RPC protocol.  It holds the address of the
// peer (or of the listening socket), the endpoint made from it, the handler
// tables and the protocol variables that every connection of this side
// announces in its first message.  Connections are Rpc objects made on it.
#pragma once

#include "support/strbuf.h"

class Error;
class NetEndPoint;
class RpcDispatcher;
class RpcSendBuffer;
struct RpcDispatch;

class RpcService {
public:
    enum Type { RPC_UNOPENED = 0, RPC_LISTEN = 1, RPC_CONNECT = 2 };

    RpcService();
    virtual ~RpcService();
    RpcService(const RpcService &) = delete;
    RpcService &operator=(const RpcService &) = delete;

    // Empty without an endpoint or when the endpoint has none.
    virtual void GetFingerprint(StrBuf &out);
    // Null without an endpoint.
    virtual StrPtr *GetListenAddress(int flags);

    void SetEndpoint(const char *address, Error *e);
    void AddDispatchTable(const RpcDispatch *table);
    void BuildDispatchIndex();

    // Service-wide protocol variables, sent in the order set; a name set
    // twice is sent twice.  SetProtocolV takes "name=value" (or just a name).
    void SetProtocol(const char *name, const StrPtr &value);
    void SetProtocol(const char *name, const char *value) { SetProtocol(name, StrPtr(value)); }
    void SetProtocolV(const char *text);

    // Makes this the listening side; on failure the type becomes
    // RPC_UNOPENED and "Listen %address% failed." is added.
    void Listen(Error *e);

    // The endpoint's port text, or the fallback's when ours names no host.
    StrBuf GetServerAddress(const StrPtr *fallback, Error *e);

    // Forwarded to the endpoint; nothing (0, empty) without one.
    void GetExpiration(StrBuf &out);
    void RequestContextReload();
    int CheckListenAddress(Error *e);
    int PortMismatch(const char *address);
    void Unlisten();
    int IsCommandPipe();
    int IsSsl();

    static void GetPrintableAddress(const StrPtr &port, StrBuf &out, Error *e);
    // True (out = port without the host) when the port names a host that
    // this machine cannot listen on.
    static bool StripUnusableHost(const StrPtr &port, StrBuf &out);
    // 1: generate the listening side's TLS key and certificate; 2: read
    // them and print their fingerprint.
    static void CredentialsTool(int mode, Error *e);
    // Asks a TLS endpoint to reload its credentials once their files change.
    void ReloadIfCredentialsChanged(Error *e);

    int GetType() const { return type; }
    RpcDispatcher *GetDispatcher() const { return dispatcher; }
    NetEndPoint *GetEndpoint() const { return endpoint; }
    const StrBuf &GetAddress() const { return address; }
    RpcSendBuffer *GetProtocolBuffer() const { return protocol; }

private:
    int type;
    RpcDispatcher *dispatcher;
    NetEndPoint *endpoint;
    StrBuf address;
    RpcSendBuffer *protocol;
};
