// NetSslTransport: a TCP connection that carries TLS.  All connections of a
// process share one OpenSSL context per role (made on the first connect or
// accept); the handshake and every transfer are non-blocking and wait with
// select, so time-outs and cancellation work as on plain TCP.  The client
// side does not judge the server certificate during the handshake: it hands
// it to its NetSslCredentials, and the RPC connection decides trust.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "net/nettcptransport.h"
#include "support/strbuf.h"

class Error;
class NetSslCredentials;
class NetSslSendBatch;

class NetSslTransport : public NetTcpTransport {
public:
    // Client side: gets its own, empty credentials.
    explicit NetSslTransport(int fd);
    // Server side: borrows the endpoint's credentials (owns fresh empty ones
    // when given none).
    NetSslTransport(int fd, NetSslCredentials *creds);
    ~NetSslTransport() override;

    int IsAlive() override;
    void SetupSocket() override;
    void MoreSetupSocket() override;
    void PeekHandshake(Error *e) override;
    void DoHandshake(Error *e) override;
    void Close() override;
    void GetEncryptionType(StrBuf &out) override { out.Set(encryption); }
    void GetPeerFingerprint(StrBuf &out) override;
    NetSslCredentials *GetPeerCredentials() override { return credentials; }
    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    // OpenSSL keeps what a read does not take: a record's worth is enough.
    int DirectReadSize() override { return plainFallback ? 0 : SSL3_RT_MAX_PLAIN_LENGTH; }
    void SetNagle(int mode) override;

    void ReleaseCredentials();
    bool SslHandshake(Error *e);

    // Process-wide contexts.
    static SSL_CTX *CreateContext(const char *side);
    void SslClientInit(Error *e);
    void SslServerInit(const StrPtr *listenAddress, Error *e);
    static int LoadSystemCACerts(SSL_CTX *ctx, const char *path);
    static void CheckOpenSslVersion(Error *e, const char *side = "<-");
    static void FormatOpenSslVersion(StrBuf *out, unsigned long version);
    static void KeyLogCallback(const SSL *ssl, const char *line);
    static bool ReportOpenSslErrors(const char *label, Error *e);

    // The TLS versions (10..13) a new context of that role allows.
    static void VersionLimits(bool client, int *min, int *max);
    static const char *SslErrorName(int code);

    static SSL_CTX *ClientContext;
    static SSL_CTX *ServerContext;
    static bool ReCreateServerContext;

    SSL *GetSsl() const { return ssl; }
    bool IsPlainFallback() const { return plainFallback; }

private:
    void Trace(const char *label, bool dotted = false);
    void HandshakeFailure(Error *e);

    BIO *bio = nullptr;
    SSL *ssl = nullptr;
    // Records on their way out: several go to the socket in one write.
    std::unique_ptr<NetSslSendBatch> batch;
    // Bytes at the start of the caller's send window that are in the batch
    // already but not yet on the socket: reported as sent once they are.
    int heldPlain = 0;
    StrBuf encryption;
    bool plainFallback = false;
    bool ownCredentials = true;
    NetSslCredentials *credentials = nullptr;
    StrBuf cipherList;
    StrBuf cipherSuites;
    // The last read brought a full record (or left bytes in OpenSSL): the
    // next read is tried before any wait.
    bool readFirst = false;
};
