/*
 * Starts and stops the engines picked by flag bits: the core services, OpenSSL, SQLite and curl.
 * LibraryInit tests each bit on its own, and LibraryShutdown tests the same bits, so a host passes
 * both calls the same flags. The small wrappers above them send OpenSSL's and curl's allocations
 * to the C heap.
 */
#include "support/libinit.h"

#include <curl/curl.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include "net/netsslcredentials.h"
#include "net/netutils.h"
#include "support/blake3digest.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/signaler.h"
#include "support/strbuf.h"

namespace {
void *SslMalloc(size_t n, const char *, int) {
    return malloc(n);
}

void *SslRealloc(void *p, size_t n, const char *, int) {
    return realloc(p, n);
}

void SslFree(void *p, const char *, int) {
    free(p);
}

void *CurlMalloc(size_t n) {
    return malloc(n);
}

void CurlFree(void *p) {
    free(p);
}

void *CurlRealloc(void *p, size_t n) {
    return realloc(p, n);
}

char *CurlStrdup(const char *s) {
    return strdup(s);
}

void *CurlCalloc(size_t n, size_t size) {
    return calloc(n, size);
}
}  // namespace

void LibraryInit(int flags, Error *e) {
    if (flags & LIBRARY_CORE) {
        // Stock zlib has no run-time processor-feature detection to run.
        DateTime::AddLocalOffset(0);
        signaler.GetMutex();
        NetUtils::InitNetwork();
        NetSslCredentials::InitSsl();
        // The digest of "abc" is thrown away; the run is made for its start-up effect alone.
        Blake3Digest warmUp;
        warmUp.Update("abc", 3);
        StrBuf discard;
        warmUp.Final(discard);
    }
    if (flags & LIBRARY_OPENSSL) {
        // OpenSSL refuses new allocators once it has allocated memory. A refusal is reported in e,
        // and the start-up goes on.
        if (!CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree))
            e->Set(MsgClient::DevErr) << "CRYPTO_set_mem_functions(): Could not set OpenSSL "
                                         "allocation functions.";
        // With OPENSSL_INIT_NO_ATEXIT OpenSSL registers no exit handler of its own.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
    if (flags & LIBRARY_SQLITE) sqlite3_initialize();
    if (flags & LIBRARY_CURL)
        curl_global_init_mem(CURL_GLOBAL_ALL, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup,
                             CurlCalloc);
}

void LibraryShutdown(int flags) {
    if (flags & LIBRARY_SQLITE) sqlite3_shutdown();
    if (flags & LIBRARY_CURL) curl_global_cleanup();
    if (flags & LIBRARY_CORE) {
        signaler.Disable();
        NetSslCredentials::CleanupSsl();
        NetUtils::CleanupNetwork();
    }
    if (flags & LIBRARY_OPENSSL) {
        CONF_modules_unload(1);
        // Frees OpenSSL's state for the calling thread; other threads use LibraryThreadCleanup.
        OPENSSL_thread_stop();
    }
}
