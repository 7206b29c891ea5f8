/*
 * Runs the process-wide library setup from start to shutdown, using SQLite, curl and OpenSSL in
 * between, then drives zlib through the project's allocation callbacks and flips the file cleanup
 * switch. These act on global state, so the tests put back what later tests in the same process
 * rely on.
 */
#include "support/libinit.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <thread>

#include "support/error.h"
#include "support/signaler.h"
#include "support/strbuf.h"

namespace {

TEST(LibraryInit, StartUseAndShutDownEveryEngine) {
    Error e;
    // This has to come before other OpenSSL use: OpenSSL refuses new allocation functions once it
    // has allocated. The test accepts that single refusal and goes on with the engines.
    LibraryInit(LIBRARY_CORE | LIBRARY_SQLITE | LIBRARY_CURL | LIBRARY_OPENSSL, &e);
    if (e.Test()) {
        // Only refused when something allocated through OpenSSL first.
        StrBuf msg;
        e.Fmt(&msg, 0);
        EXPECT_STREQ(
            "Programming error:  CRYPTO_set_mem_functions(): Could "
            "not set OpenSSL allocation functions.",
            msg.Text());
    }

    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "create table t(x)", nullptr, nullptr, nullptr));
    sqlite3_close(db);

    CURL *curl = curl_easy_init();
    EXPECT_NE(nullptr, curl);
    curl_easy_cleanup(curl);

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_EQ(1, EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr));
    EXPECT_EQ(32u, len);

    std::thread worker([] {
        LibraryThreadInit(LIBRARY_CORE, nullptr);
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest("x", 1, d, &n, EVP_sha1(), nullptr);
        LibraryThreadCleanup(LIBRARY_OPENSSL, nullptr);
    });
    // The worker does its own per-thread setup and cleanup, and must be finished before the
    // libraries are shut down below.
    worker.join();

    LibraryShutdown(LIBRARY_CORE | LIBRARY_SQLITE | LIBRARY_CURL | LIBRARY_OPENSSL);
    EXPECT_TRUE(signaler.IsDisabled());
    // Shutdown leaves the global signaler disabled, so it is switched on again for the tests that
    // follow.
    signaler.Enable();
}

TEST(LibraryInit, CompressionCallbacksDriveZlib) {
    DisableCompressionCpuFeatures();
    std::string text(100000, 'z');
    z_stream s;
    memset(&s, 0, sizeof s);
    s.zalloc = ZlibAlloc;
    s.zfree = ZlibFree;
    // Negative window bits mean raw deflate without header or checksum; the inflate side must pass
    // the same -15.
    ASSERT_EQ(Z_OK, deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    std::string packed(1000, 0);
    s.next_in = (Bytef *)text.data();
    s.avail_in = (uInt)text.size();
    s.next_out = (Bytef *)&packed[0];
    s.avail_out = (uInt)packed.size();
    // Z_FINISH ends in a single call only if the output fits, so this also shows 100000 equal
    // bytes packing into 1000.
    EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
    packed.resize(packed.size() - s.avail_out);
    deflateEnd(&s);

    memset(&s, 0, sizeof s);
    s.zalloc = ZlibAlloc;
    s.zfree = ZlibFree;
    ASSERT_EQ(Z_OK, inflateInit2(&s, -15));
    std::string back(text.size(), 0);
    s.next_in = (Bytef *)packed.data();
    s.avail_in = (uInt)packed.size();
    s.next_out = (Bytef *)&back[0];
    s.avail_out = (uInt)back.size();
    EXPECT_EQ(Z_STREAM_END, inflate(&s, Z_FINISH));
    inflateEnd(&s);
    EXPECT_EQ(text, back);

    // Freeing a null pointer has to be harmless.
    ZlibFree(nullptr, nullptr);
}

TEST(LibraryInit, FileCleanupSwitch) {
    EXPECT_TRUE(GetFileCleanup());
    SetFileCleanup(false);
    EXPECT_FALSE(GetFileCleanup());
    EnableFileCleanup();
    EXPECT_TRUE(GetFileCleanup());
    DisableFileCleanup();
    EXPECT_FALSE(GetFileCleanup());
    SetFileCleanup(true);
}

}  // namespace
