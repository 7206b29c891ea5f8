// NetSslCredentials: the TLS identity of one side of a connection.  A
// listening side reads (or generates) its key, certificate and chain in the
// V9SSLDIR directory; a connecting side is handed the server's certificate
// after the handshake and keeps the verification results and the public-key
// fingerprint that the trust check compares.
#pragma once

#include <time.h>

#include <openssl/x509.h>

#include <vector>

#include "support/strbuf.h"

class Error;

class NetSslCredentials {
public:
    explicit NetSslCredentials(bool testMode = false);
    ~NetSslCredentials();

    NetSslCredentials(const NetSslCredentials &) = delete;
    NetSslCredentials &operator=(const NetSslCredentials &) = delete;

    void ReleaseKeyCert(bool cert, bool key);

    void ReadCredentials(Error *e);
    void GenerateCredentials(Error *e);
    void GetFingerprintFromCert(Error *e);
    void GetExpiration(StrBuf &out);

    // Takes its own references: the handed-in certificate and chain may be
    // freed with the SSL object while the credentials are still asked.
    void SetPeerCertificate(X509 *cert, STACK_OF(X509) *chain, X509_STORE *store, Error *e);
    bool IsSelfSigned() const;
    int CheckCertChainOrder(X509 *cert, int flag, Error *e);
    void ValidateChain(bool allowTolerated, Error *e);
    void ValidateSubject(const StrPtr *host, const StrPtr *address, Error *e);
    void CheckExists(Error *e);
    void GetFilesModTimes(time_t *keyTime, time_t *certTime, Error *e);

    EVP_PKEY *GetPrivateKey() const { return key; }
    X509 *GetCertificate() const { return certificate; }
    X509 *GetChain(int i) const;
    int GetChainCount() const { return static_cast<int>(chain.size()); }
    const StrBuf &GetFingerprint() const { return fingerprint; }
    // Verification code recorded for a depth; -1 when nothing was recorded.
    int GetVerifyResult(int depth) const;

    void SetOwnKey(bool own) { ownKey = own; }
    void SetOwnCert(bool own) { ownCert = own; }
    void SetCertC(const StrPtr &v) { country.Set(v); }
    void SetCertCN(const StrPtr &v) { commonName.Set(v); }
    void SetCertST(const StrPtr &v) { state.Set(v); }
    void SetCertL(const StrPtr &v) { locality.Set(v); }
    void SetCertO(const StrPtr &v) { organisation.Set(v); }
    void SetSslDir(const StrPtr &v) { sslDir.Set(v); }

    static int VerifyCallback(int ok, X509_STORE_CTX *ctx);

    // Process start-up and clean-up of the TLS layer (library start-up and
    // shut-down): nothing to do, the ex-data index and the contexts are
    // made on first use.
    static void InitSsl() {}
    static void CleanupSsl() {}

    // One-line (XN_FLAG_ONELINE) form of a certificate name.
    static void NameOneLine(X509_NAME *name, StrBuf &out);
    // Text of the next queued OpenSSL error ("" when the queue is empty).
    static void NextOpenSslError(StrBuf &out);

private:
    void GetCredentialsFiles(StrBuf &keyPath, StrBuf &certPath);
    void ValidateSslDir(Error *e);
    void ValidateCredentialFiles(const StrBuf &keyPath, const StrBuf &certPath, Error *e);
    bool ValidateCertDateRange(X509 *cert);
    void ParseConfig(Error *e);
    void MakeSslCredentials(Error *e);
    void WriteCredentials(const StrBuf &keyPath, const StrBuf &certPath, Error *e);
    void ClearChain();
    void RecordVerify(int depth, int err, X509 *cert);
    void DescribeCert(X509 *cert, int depth, int err, StrBuf &out);

    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    std::vector<X509 *> chain;
    std::vector<int> verifyResults;
    StrBuf fingerprint;
    StrBuf country;
    StrBuf commonName;
    StrBuf state;
    StrBuf locality;
    StrBuf organisation;
    int validity = 730;
    int startOffset = 0;
    int units = 86400;
    bool ownKey = true;
    bool ownCert = true;
    StrBuf sslDir;
};
