/*
 * Makes keys, certificates and private directories for TLS tests. MakeKey's result goes into
 * MakeCert, which builds and signs a certificate, self-signed or under the issuer in the CertSpec;
 * the PEM functions turn both into text, and WriteCredentials puts that into a TempDir. Keys and
 * certificates belong to the caller, who frees them with the OpenSSL functions, while a TempDir
 * removes its folder itself.
 */
#include "tests/net/tlstestcerts.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/dsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tlstest {

// Returns null for an unknown kind or when OpenSSL cannot make the key.
EVP_PKEY *MakeKey(const std::string &kind)
{
    // The size is a variadic argument that OpenSSL reads as size_t, so the cast is needed; a plain
    // int would have the wrong type.
    if (kind == "rsa")
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (kind == "ec")
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (kind == "ed25519")
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (kind == "dsa") {
        // DSA takes two steps: domain parameters first, then a key generated from them. A failed
        // step leaves params or key null, which becomes the result.
        EVP_PKEY *params = nullptr;
        EVP_PKEY *key = nullptr;
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        if (pctx && EVP_PKEY_paramgen_init(pctx) > 0 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) > 0)
            EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX_free(pctx);
        if (!params)
            return nullptr;
        EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new(params, nullptr);
        if (kctx && EVP_PKEY_keygen_init(kctx) > 0)
            EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        return key;
    }
    return nullptr;
}

static void AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates from which values such as "hash" and "keyid" are
    // computed.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad extension");
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509 *MakeCert(EVP_PKEY *key, const CertSpec &spec)
{
    static long serial = 100;
    X509 *cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Counts up across calls, starting at 101, so certificates of the same issuer in one process
    // differ in serial number.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeSecs);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterSecs);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(spec.cn.c_str()), -1, -1, 0);
    X509 *issuer = spec.issuer ? spec.issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    AddExt(cert, issuer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (spec.ca)
        AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, so the key must be set by now. "keyid" below reads
    // this same extension from the issuer's certificate.
    AddExt(cert, issuer, NID_subject_key_identifier, "hash");
    if (spec.issuer)
        AddExt(cert, issuer, NID_authority_key_identifier, "keyid");
    if (!spec.san.empty())
        AddExt(cert, issuer, NID_subject_alt_name, spec.san.c_str());
    // An issuer needs its issuerKey as well; without it the certificate names the issuer but is
    // signed with its own key and won't verify against it.
    EVP_PKEY *signer = spec.issuerKey ? spec.issuerKey : key;
    // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
    const EVP_MD *md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert, signer, md);
    return cert;
}

// Takes over the BIO. data points into its memory, so the text is copied before the BIO is freed.
static std::string BioText(BIO *bio)
{
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

std::string KeyPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio);
}

std::string CertPem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return BioText(bio);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/kbtls.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir()
{
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

void TempDir::Write(const std::string &name, const std::string &text, int mode) const
{
    std::string file = File(name);
    FILE *fp = fopen(file.c_str(), "w");
    if (!fp)
        throw std::runtime_error("fopen " + file);
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    // Set after writing, so the mode is exact whatever the umask, and a read-only mode doesn't get
    // in the way of the write.
    chmod(file.c_str(), static_cast<mode_t>(mode));
}

void WriteCredentials(const TempDir &dir, EVP_PKEY *key, const std::vector<X509 *> &certs)
{
    std::string pem;
    for (X509 *c : certs)
        pem += CertPem(c);
    dir.Write("privatekey.txt", KeyPem(key), 0600);
    dir.Write("certificate.txt", pem, 0600);
}

// Captures standard output only and drops the exit status; an empty result can also mean that the
// command could not be started.
std::string RunShell(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace tlstest
