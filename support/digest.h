// Message digests over OpenSSL's EVP interface: MD5 (upper-case hex text),
// SHA-1 and SHA-256 (lower-case hex text), and the SHA value types.
#pragma once

#include <cstddef>
#include <cstdint>

class Error;
class StrBuf;
class StrPtr;
struct evp_md_ctx_st;

// A digester is fed, finished once and dropped; Init starts it afresh.
// When the digest cannot be set up, feeding does nothing and the results
// are empty (text) or all zero (bytes).
class MD5 {
public:
    MD5() : ctx(nullptr), total(0) { Init(nullptr); }
    explicit MD5(Error *e) : ctx(nullptr), total(0) { Init(e); }
    MD5(const MD5 &other);
    MD5 &operator=(const MD5 &other);
    ~MD5();

    void Init(Error *e);
    void Update(const void *data, size_t n);
    void Update(const StrPtr &s);
    // 32 upper-case hexadecimal digits.
    void Final(StrBuf *out);
    void Final(unsigned char out[16]);
    int64_t Total() const { return total; }

private:
    evp_md_ctx_st *ctx;
    int64_t total;
};

// The client library's name for it.
using MD5Digester = MD5;

struct SHA1Value {
    enum { Size = 20 };
    unsigned char data[Size] = {};

    // At most Size bytes from length / 2 digit pairs; the rest is kept.
    void FromHex(const StrPtr &hex);
    void Fmt(StrBuf *out) const;
    bool IsSet() const;
};

struct SHA256Value {
    enum { Size = 32 };
    unsigned char data[Size] = {};

    void FromHex(const StrPtr &hex);
    void Fmt(StrBuf *out) const;
    bool IsSet() const;
};

class SHA1Digester {
public:
    SHA1Digester() : ctx(nullptr) { Init(nullptr); }
    explicit SHA1Digester(Error *e) : ctx(nullptr) { Init(e); }
    SHA1Digester(const SHA1Digester &) = delete;
    SHA1Digester &operator=(const SHA1Digester &) = delete;
    ~SHA1Digester();

    void Init(Error *e);
    void Update(const StrPtr &s);
    void Final(SHA1Value *out);
    // 40 lower-case hexadecimal digits.
    void Final(StrBuf *out);

private:
    evp_md_ctx_st *ctx;
};

class SHA256Digester {
public:
    SHA256Digester() : ctx(nullptr) { Init(nullptr); }
    explicit SHA256Digester(Error *e) : ctx(nullptr) { Init(e); }
    SHA256Digester(const SHA256Digester &) = delete;
    SHA256Digester &operator=(const SHA256Digester &) = delete;
    ~SHA256Digester();

    void Init(Error *e);
    void Update(const StrPtr &s);
    void Final(SHA256Value *out);
    // 64 lower-case hexadecimal digits.
    void Final(StrBuf *out);

private:
    evp_md_ctx_st *ctx;
};
