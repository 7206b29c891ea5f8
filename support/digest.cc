/*
 * Computes MD5, SHA-1 and SHA-256 digests over OpenSSL contexts that the digester objects own.
 * Start creates a context, Feed adds bytes to it, and Finish extracts the digest and frees it,
 * leaving the pointer null. A null context therefore means either a failed set-up or a finished
 * digest, and feeding or finishing accepts it. After Final, Init must run before more data can
 * count.
 */
#include "support/digest.h"

#include <openssl/evp.h>

#include <cstring>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace {

// Replaces *ctx by a fresh context for the named digest, or null.
void Start(EVP_MD_CTX **ctx, const char *name, Error *e)
{
    // Freeing null does nothing, so a first Init and a repeated one take the same path.
    EVP_MD_CTX_free(*ctx);
    *ctx = nullptr;
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (md) {
        *ctx = EVP_MD_CTX_new();
        if (*ctx && !EVP_DigestInit_ex(*ctx, md, nullptr)) {
            EVP_MD_CTX_free(*ctx);
            *ctx = nullptr;
        }
    }
    // The default constructors pass no Error; the failure then shows only through the null
    // context.
    if (!*ctx && e)
        e->Set(MsgSupp::DigestInitFailed) << name;
}

void Feed(EVP_MD_CTX *ctx, const void *data, size_t n)
{
    if (ctx && n)
        EVP_DigestUpdate(ctx, data, n);
}

// Finishes the digest into out (max bytes, zeroed first).  The context
// is spent afterwards, so it is released: a second Final gives nothing.
int Finish(EVP_MD_CTX **ctx, unsigned char *out, unsigned max)
{
    memset(out, 0, max);
    if (!*ctx)
        return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    int ok = EVP_DigestFinal_ex(*ctx, md, &n);
    EVP_MD_CTX_free(*ctx);
    *ctx = nullptr;
    // A digest too long for the caller's array counts as a failure instead of being cut, and out
    // stays zeroed.
    if (!ok || n > max)
        return 0;
    memcpy(out, md, n);
    return static_cast<int>(n);
}

void HexLower(const unsigned char *data, int n, StrBuf *out)
{
    out->Clear();
    StrOps::HexEncodeLower(data, n, *out);
}

// An odd last digit is ignored: five characters give two bytes. Text for more than size bytes is
// cut off at size.
void FromHex(const StrPtr &hex, unsigned char *data, int size)
{
    int n = hex.Length() / 2;
    if (n > size)
        n = size;
    StrOps::HexDecode(hex.Text(), reinterpret_cast<char *>(data), n);
}

bool AnySet(const unsigned char *data, int size)
{
    for (int i = 0; i < size; ++i)
        if (data[i])
            return true;
    return false;
}

}  // namespace

MD5::MD5(const MD5 &other) : ctx(nullptr), total(0)
{
    *this = other;
}

// Copies the running state, so both objects can go on and finish independently. An existing
// context is reused; if the copy fails it is freed, and this object then gives empty results.
MD5 &MD5::operator=(const MD5 &other)
{
    if (this == &other)
        return *this;
    if (other.ctx) {
        if (!ctx)
            ctx = EVP_MD_CTX_new();
        if (ctx && !EVP_MD_CTX_copy_ex(ctx, other.ctx)) {
            EVP_MD_CTX_free(ctx);
            ctx = nullptr;
        }
    } else {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    total = other.total;
    return *this;
}

MD5::~MD5()
{
    EVP_MD_CTX_free(ctx);
}

void MD5::Init(Error *e)
{
    total = 0;
    Start(&ctx, "MD5", e);
}

void MD5::Update(const void *data, size_t n)
{
    Feed(ctx, data, n);
    // Counts the bytes passed in since Init, even when there is no context to hash them.
    total += static_cast<int64_t>(n);
}

void MD5::Update(const StrPtr &s)
{
    Update(s.Text(), static_cast<size_t>(s.Length()));
}

void MD5::Final(StrBuf *out)
{
    out->Clear();
    unsigned char md[16];
    if (!ctx)
        return;
    int n = Finish(&ctx, md, sizeof(md));
    if (n)
        StrOps::HexEncode(reinterpret_cast<const char *>(md), n, *out);
}

void MD5::Final(unsigned char out[16])
{
    Finish(&ctx, out, 16);
}

SHA1Digester::~SHA1Digester()
{
    EVP_MD_CTX_free(ctx);
}

void SHA1Digester::Init(Error *e)
{
    Start(&ctx, "SHA1", e);
}

void SHA1Digester::Update(const StrPtr &s)
{
    Feed(ctx, s.Text(), static_cast<size_t>(s.Length()));
}

void SHA1Digester::Final(SHA1Value *out)
{
    Finish(&ctx, out->data, SHA1Value::Size);
}

// The text is cleared first and filled only when Finish returns bytes, so a failure gives empty
// text, not a row of zeros.
void SHA1Digester::Final(StrBuf *out)
{
    out->Clear();
    unsigned char md[SHA1Value::Size];
    if (!ctx)
        return;
    int n = Finish(&ctx, md, sizeof(md));
    if (n)
        HexLower(md, n, out);
}

SHA256Digester::~SHA256Digester()
{
    EVP_MD_CTX_free(ctx);
}

void SHA256Digester::Init(Error *e)
{
    Start(&ctx, "SHA256", e);
}

void SHA256Digester::Update(const StrPtr &s)
{
    Feed(ctx, s.Text(), static_cast<size_t>(s.Length()));
}

void SHA256Digester::Final(SHA256Value *out)
{
    Finish(&ctx, out->data, SHA256Value::Size);
}

void SHA256Digester::Final(StrBuf *out)
{
    out->Clear();
    unsigned char md[SHA256Value::Size];
    if (!ctx)
        return;
    int n = Finish(&ctx, md, sizeof(md));
    if (n)
        HexLower(md, n, out);
}

// The leading :: reaches the helper above; a plain FromHex would find this member instead.
void SHA1Value::FromHex(const StrPtr &hex)
{
    ::FromHex(hex, data, Size);
}

void SHA1Value::Fmt(StrBuf *out) const
{
    HexLower(data, Size, out);
}

// All zero bytes count as not set, which is also what a failed Final leaves in the value.
bool SHA1Value::IsSet() const
{
    return AnySet(data, Size);
}

void SHA256Value::FromHex(const StrPtr &hex)
{
    ::FromHex(hex, data, Size);
}

void SHA256Value::Fmt(StrBuf *out) const
{
    HexLower(data, Size, out);
}

bool SHA256Value::IsSet() const
{
    return AnySet(data, Size);
}
