// Throw-away keys and certificates for the TLS tests, made in memory on the
// fly: nothing secret lives in the tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tlstest {

// "rsa" (2048 bits), "ec" (P-256), "ed25519", "dsa" (1024 bits).
EVP_PKEY *MakeKey(const std::string &kind);

struct CertSpec {
    std::string cn = "localhost";
    long notBeforeSecs = -3600;     // relative to now
    long notAfterSecs = 86400;
    bool ca = false;
    std::string san;                // e.g. "DNS:a.b.c,IP:127.0.0.1"; empty for none
    X509 *issuer = nullptr;         // null: self-signed
    EVP_PKEY *issuerKey = nullptr;
};
X509 *MakeCert(EVP_PKEY *key, const CertSpec &spec);

std::string KeyPem(EVP_PKEY *key);
std::string CertPem(X509 *cert);

// A fresh private directory (mode 0700) removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + "/" + name; }
    void Write(const std::string &name, const std::string &text, int mode) const;

private:
    std::string path;
};

// Writes privatekey.txt (key) and certificate.txt (the certificates in
// order), both mode 0600, into dir.
void WriteCredentials(const TempDir &dir, EVP_PKEY *key, const std::vector<X509 *> &certs);

// Output of a shell command.
std::string RunShell(const std::string &command);

}  // namespace tlstest
