/*
 * Tests the TLS transport and endpoint, mostly over real loopback connections with the server side
 * in a second thread. The first tests look at single functions: protocol limits, context options,
 * version text and loading of CA certificates. The others open a listening endpoint, connect to it
 * and follow the connection through handshake, transfer, cancellation, close, reload and failure;
 * some put a plain socket on one side to send what a TLS peer would not. The client and server
 * contexts and the tunables belong to the whole process, so the fixture resets them around each
 * test, and tunables have to be set before the first connection for a new context to see them.
 */
#include "net/netssltransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/netportparser.h"
#include "net/netsslcredentials.h"
#include "net/netsslendpoint.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/net/tlstestcerts.h"

using namespace tlstest;

namespace {

std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Setting the pointers to null matters as much as freeing: it makes the next connection build a
// context from the current tunables, and it keeps a second call from freeing the same context
// again, since SSL_CTX_free ignores null.
void ResetContexts()
{
    SSL_CTX_free(NetSslTransport::ClientContext);
    SSL_CTX_free(NetSslTransport::ServerContext);
    NetSslTransport::ClientContext = nullptr;
    NetSslTransport::ServerContext = nullptr;
    NetSslTransport::ReCreateServerContext = false;
}

// Every test starts from default settings and fresh process-wide contexts.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tunables::UnsetAll();
        ResetContexts();
    }
    void TearDown() override
    {
        Tunables::UnsetAll();
        ResetContexts();
        // OpenSSL's error queue belongs to the thread and outlives a test; an entry left here
        // could be taken for a failure of the next one.
        ERR_clear_error();
    }
};

using ContextTest = TlsTest;

TEST_F(ContextTest, VersionLimits)
{
    // By default a server gets 12 to 12 and a client 12 to 13. A client setting wins over the
    // general one, which applies where no client setting is given. When the minimum is above the
    // maximum, the maximum is raised: "ssl.tls.version.max=11" alone leaves the client's minimum
    // at 12, so the result is 12 to 12.
    struct Case {
        const char *settings;
        bool client;
        int min, max;
    } cases[] = {
        {"", false, 12, 12},
        {"", true, 12, 13},
        {"ssl.client.tls.version.min=13,ssl.client.tls.version.max=12", true, 13, 13},
        {"ssl.tls.version.min=13", true, 13, 13},
        {"ssl.tls.version.min=10,ssl.client.tls.version.min=11", true, 11, 13},
        {"ssl.tls.version.max=11", true, 12, 12},
        {"ssl.tls.version.max=11,ssl.tls.version.min=10", true, 10, 11},
        {"ssl.tls.version.min=10", false, 10, 12},
        {"ssl.tls.version.min=13,ssl.tls.version.max=11", false, 13, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.settings) + (c.client ? " client" : " server"));
        // Starts the row from the defaults, so that the settings of the row before do not carry
        // over.
        Tunables::UnsetAll();
        Tunables::SetList(c.settings);
        int lo = 0, hi = 0;
        NetSslTransport::VersionLimits(c.client, &lo, &hi);
        EXPECT_EQ(c.min, lo);
        EXPECT_EQ(c.max, hi);
    }

    // Values outside the table are clamped even when set behind the
    // tunables' own range checks.
    Tunables::UnsetAll();
    // 5 lies below the lowest known version and becomes 10; 20 lies above the highest and becomes
    // 13.
    Tunables::SetValue(TUNE_SSL_TLS_VERSION_MIN, 5);
    Tunables::SetValue(TUNE_SSL_TLS_VERSION_MAX, 20);
    int lo = 0, hi = 0;
    NetSslTransport::VersionLimits(false, &lo, &hi);
    EXPECT_EQ(10, lo);
    EXPECT_EQ(13, hi);
    Tunables::SetValue(TUNE_SSL_TLS_VERSION_MIN, 12);
    Tunables::SetValue(TUNE_SSL_TLS_VERSION_MAX, 12);
}

TEST_F(ContextTest, ContextOptions)
{
    // Masks out everything but the protocol switches, since a context also carries options that
    // have nothing to do with versions.
    const uint64_t all = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    struct Case {
        const char *settings;
        const char *side;
        uint64_t disabled;
        // Set only for the row that lets TLS 1.0 in, because OpenSSL 3 does not negotiate versions
        // below 1.2 at security level 1 or higher.
        int securityLevel0;
        bool noEtm;
    } cases[] = {
        {"", "Server", SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3, 0, false},
        {"", "Client", SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, 0, false},
        {"ssl.tls.version.min=10", "Server", SSL_OP_NO_TLSv1_3, 1, false},
        {"ssl.client.tls.version.min=13,ssl.client.tls.version.max=12", "Client",
         SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2, 0, false},
        {"ssl.enable.etm=0", "Client", SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, 0, true},
        {"ssl.enable.etm=0", "Server", SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3, 0,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " " + c.side);
        Tunables::UnsetAll();
        Tunables::SetList(c.settings);
        SSL_CTX *ctx = NetSslTransport::CreateContext(c.side);
        ASSERT_NE(nullptr, ctx);
        uint64_t options = SSL_CTX_get_options(ctx);
        EXPECT_EQ(c.disabled, options & all);
        EXPECT_TRUE(options & SSL_OP_NO_SSLv3);
        EXPECT_EQ(c.noEtm, (options & SSL_OP_NO_ENCRYPT_THEN_MAC) != 0);
        // Both sides are reduced to "is zero" or "is not zero", so a system whose default level is
        // 2 instead of 1 passes as well.
        EXPECT_EQ(c.securityLevel0 ? 0 : 1, SSL_CTX_get_security_level(ctx) == 0 ? 0 : 1);
        // With partial writes SSL_write may return after some of the records, and the second mode
        // lets a retry pass the same data from another address. Code that moves its buffers
        // between calls needs both.
        EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ENABLE_PARTIAL_WRITE);
        EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_free(ctx);
    }
}

TEST_F(ContextTest, OpenSslVersion)
{
    // The text uses only the leading hex digits: one for the major number, two for the minor and
    // two for the third. 0x1010107f therefore reads 1, 01, 01 and gives "1.1.1", and 0x30200010
    // gives "3.2.0"; the lower digits are left out.
    struct Case {
        unsigned long version;
        const char *text;
    } cases[] = {{0x30000150UL, "3.0.0"}, {0x1010107fUL, "1.1.1"}, {0x300000c0UL, "3.0.0"},
                 {0x30200010UL, "3.2.0"}};
    for (const Case &c : cases) {
        StrBuf out;
        NetSslTransport::FormatOpenSslVersion(&out, c.version);
        EXPECT_STREQ(c.text, out.Text());
    }
    Error e;
    NetSslTransport::CheckOpenSslVersion(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
}

TEST_F(ContextTest, LoadCaCertificates)
{
    TempDir dir;
    Key k(MakeKey("ec"));
    CertSpec spec;
    spec.ca = true;
    Cert ca(MakeCert(k.get(), spec));
    dir.Write("ca.pem", CertPem(ca.get()), 0644);
    dir.Write("junk.pem", "nothing here\n", 0644);

    SSL_CTX *ctx = NetSslTransport::CreateContext("Client");
    EXPECT_EQ(0, NetSslTransport::LoadSystemCACerts(ctx, dir.File("missing.pem").c_str()));
    EXPECT_EQ(0, NetSslTransport::LoadSystemCACerts(ctx, dir.File("junk.pem").c_str()));
    EXPECT_EQ(1, NetSslTransport::LoadSystemCACerts(ctx, dir.File("ca.pem").c_str()));
    // The directory holds both ca.pem and junk.pem, and the unusable file does not keep the good
    // one from being loaded.
    EXPECT_EQ(1, NetSslTransport::LoadSystemCACerts(ctx, dir.Path().c_str()));
    // Loading also has to clean up after the attempts that failed: SSL_get_error looks at this
    // queue, and an old entry would make a later, harmless result look like a protocol error.
    EXPECT_EQ(0u, ERR_peek_error());
    SSL_CTX_free(ctx);
}


// One server key and certificate serve the whole suite, while each test gets its own directory,
// endpoint and pair of transports. The server finds its credentials through the V9SSLDIR
// environment variable.
class LoopbackTest : public TlsTest {
protected:
    static void SetUpTestSuite()
    {
        // These are plain pointers with no owner object, so TearDownTestSuite has to free them.
        serverKey = MakeKey("rsa");
        CertSpec spec;
        spec.cn = "localhost";
        // Covers the name as well as the address, so a client can check either of them against
        // this certificate.
        spec.san = "DNS:localhost,IP:127.0.0.1";
        serverCert = MakeCert(serverKey, spec);
    }
    static void TearDownTestSuite()
    {
        X509_free(serverCert);
        EVP_PKEY_free(serverKey);
    }

    void SetUp() override
    {
        TlsTest::SetUp();
        // The credentials code refuses a directory that group or others can enter, so the mode is
        // set outright.
        chmod(dir.Path().c_str(), 0700);
        WriteCredentials(dir, serverKey, {serverCert});
        setenv("V9SSLDIR", dir.Path().c_str(), 1);
    }
    void TearDown() override
    {
        // The connections go first, then the endpoint, and only after that does the base class
        // free the contexts and unset the tunables they were working with.
        client.reset();
        server.reset();
        endpoint.reset();
        unsetenv("V9SSLDIR");
        TlsTest::TearDown();
    }

    // A TLS endpoint listening on an ephemeral loopback port.
    std::string Listen()
    {
        Error e;
        endpoint = std::make_unique<NetSslEndPoint>(&e);
        // Port 0 lets the system choose a free port. The real one is read back after listening and
        // returned in the form that Connect takes.
        endpoint->SetPortParser(NetPortParser("ssl:127.0.0.1:0"));
        endpoint->Listen(&e);
        // An ASSERT cannot be used here, because it returns without a value and this function has
        // to return a string.
        EXPECT_FALSE(e.Test()) << Text(e);
        return std::string("ssl:") + endpoint->GetListenAddress(NAF_PORT)->Text();
    }

    std::unique_ptr<NetTransport> Connect(const std::string &port, Error *e)
    {
        // The endpoint lives only for this call, while the transport it makes goes on without it.
        // Only the TCP connection is made here; the TLS handshake waits for DoHandshake or the
        // first transfer.
        NetSslEndPoint ep(e);
        ep.SetPortParser(NetPortParser(port.c_str()));
        return std::unique_ptr<NetTransport>(ep.Connect(e));
    }

    // Accept and handshake in a thread while the client connects and
    // handshakes here.
    void Pair(Error *clientError, Error *serverError)
    {
        // Listening comes before the thread starts, so the port is known and the client's
        // connection can queue up even if Accept has not been reached yet.
        std::string port = Listen();
        // Each side of a handshake waits for the other, so they cannot run one after the other in
        // a single thread. Each side also writes only to its own Error.
        std::thread t([&] {
            server.reset(endpoint->Accept(nullptr, serverError));
            if (server && !serverError->Test()) {
                // Looks at the client's first bytes before TLS starts; a client that does not
                // speak TLS is found here, as PlainClientGetsClearRefusal shows.
                server->PeekHandshake(serverError);
                if (!serverError->Test())
                    server->DoHandshake(serverError);
            }
        });
        client = Connect(port, clientError);
        if (client && !clientError->Test())
            client->DoHandshake(clientError);
        // After the join the main thread may use server and serverError without locking.
        t.join();
    }

    static EVP_PKEY *serverKey;
    static X509 *serverCert;
    TempDir dir;
    std::unique_ptr<NetSslEndPoint> endpoint;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;
};
EVP_PKEY *LoopbackTest::serverKey = nullptr;
X509 *LoopbackTest::serverCert = nullptr;

TEST_F(LoopbackTest, HandshakeHandsOverServerCertificate)
{
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    ASSERT_FALSE(se.Test()) << Text(se);

    StrBuf expect, got, enc;
    endpoint->GetFingerprint(expect);
    ASSERT_EQ(59, expect.Length());
    client->GetPeerFingerprint(got);
    EXPECT_STREQ(expect.Text(), got.Text());
    // The buffer still holds the client's answer, so a length of 0 also shows that the call clears
    // what was there.
    server->GetPeerFingerprint(got);
    EXPECT_EQ(0, got.Length());  // the server gets no client certificate
    client->GetEncryptionType(enc);
    EXPECT_STREQ("encrypted", enc.Text());

    NetSslCredentials *peer = client->GetPeerCredentials();
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->IsSelfSigned());
    EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, peer->GetVerifyResult(0));
    StrBuf host("localhost"), addr("127.0.0.1");
    Error check;
    peer->ValidateSubject(&host, &addr, &check);
    EXPECT_FALSE(check.Test()) << Text(check);

    StrBuf expires;
    endpoint->GetExpiration(expires);
    EXPECT_NE(0, expires.Length());
    EXPECT_EQ(1, endpoint->IsSsl());
    Error listenCheck;
    EXPECT_NE(0, endpoint->CheckListenAddress(&listenCheck));
    EXPECT_TRUE(listenCheck.CheckIds(MsgRpc::SslInvalid));
}

// Moves size bytes each way at once and checks both streams' digests.
void Exchange(NetTransport *a, NetTransport *b, size_t size)
{
    // Runs once for each side. It reports through strings instead of test checks, and the caller
    // compares what one side sent with what the other side got after both have finished.
    auto run = [size](NetTransport *t, unsigned seed, std::string *sentSum, std::string *gotSum,
                      std::string *error) {
        std::vector<char> out(64 * 1024), in(64 * 1024);
        size_t sent = 0, got = 0;
        unsigned char outMd[EVP_MAX_MD_SIZE], inMd[EVP_MAX_MD_SIZE];
        EVP_MD_CTX *so = EVP_MD_CTX_new(), *si = EVP_MD_CTX_new();
        EVP_DigestInit(so, EVP_sha256());
        EVP_DigestInit(si, EVP_sha256());
        unsigned state = seed;
        NetIoPtrs io;
        size_t chunk = 0;
        Error se, re;
        while (sent < size || got < size) {
            // A new chunk is made only when the last one has been taken completely. SendOrReceive
            // moves sendNext forward by what it accepted, so the rest of a chunk is simply offered
            // again.
            if (io.sendNext == io.sendEnd && sent < size) {
                chunk = std::min(out.size(), size - sent);
                for (size_t i = 0; i < chunk; i++) {
                    // A linear congruential generator gives the same stream for the same seed. The
                    // output is taken from bit 16 upwards, because the lowest bits of such a
                    // generator repeat after very few steps.
                    state = state * 1103515245u + 12345u;
                    out[i] = static_cast<char>(state >> 16);
                }
                EVP_DigestUpdate(so, out.data(), chunk);
                io.sendNext = out.data();
                io.sendEnd = out.data() + chunk;
            }
            if (got < size) {
                // The window is never larger than what is still missing, so the count cannot run
                // past size; once all has arrived the window is closed and the loop only sends.
                io.recvNext = in.data();
                io.recvEnd = in.data() + std::min(in.size(), size - got);
            } else {
                io.recvNext = io.recvEnd = nullptr;
            }
            // The call moves these pointers, so their old values are needed to work out how many
            // bytes went each way.
            char *before = io.sendNext;
            char *recvStart = io.recvNext;
            // With at least one window open, a zero return means that the transfer cannot go on,
            // even if neither error is set.
            if (!t->SendOrReceive(io, &se, &re) || se.Test() || re.Test()) {
                *error = Text(se) + Text(re) + " (stalled)";
                break;
            }
            sent += static_cast<size_t>(io.sendNext - before);
            if (recvStart) {
                size_t n = static_cast<size_t>(io.recvNext - recvStart);
                EVP_DigestUpdate(si, recvStart, n);
                got += n;
            }
        }
        unsigned len;
        EVP_DigestFinal(so, outMd, &len);
        *sentSum = std::string(reinterpret_cast<char *>(outMd), len);
        EVP_DigestFinal(si, inMd, &len);
        *gotSum = std::string(reinterpret_cast<char *>(inMd), len);
        EVP_MD_CTX_free(so);
        EVP_MD_CTX_free(si);
    };
    std::string aSent, aGot, bSent, bGot, aErr, bErr;
    // The sides use different seeds, 7 and 3, so a stream handed back to its own sender would not
    // pass. They must run at the same time, since 50 megabytes do not fit into the socket buffers
    // and a sender needs a reader.
    std::thread tb(run, b, 7u, &bSent, &bGot, &bErr);
    run(a, 3u, &aSent, &aGot, &aErr);
    tb.join();
    EXPECT_EQ("", aErr);
    EXPECT_EQ("", bErr);
    EXPECT_EQ(aSent, bGot);
    EXPECT_EQ(bSent, aGot);
}

TEST_F(LoopbackTest, FiftyMegabytesEachWay)
{
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    ASSERT_FALSE(se.Test()) << Text(se);
    Exchange(client.get(), server.get(), 50u * 1024 * 1024);
}

// Records go to the socket several at a time; whatever a call reports as
// sent must be on its way then, not wait for a later call.  The sender
// stops calling once all is reported, with the connection still open (a
// close would push out anything left), and reads a little meanwhile, which
// gives it control back while records are still gathered.  Small socket
// buffers and a slow reader keep the socket full, so that writes are short.
TEST_F(LoopbackTest, WhatACallReportsSentArrivesWithoutAnotherCall)
{
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    ASSERT_FALSE(se.Test()) << Text(se);

    // The odd 3 bytes keep the total from being a whole number of records or chunks. At up to
    // 100003 bytes a call it takes at least 32 calls, the last with no more than 45638 bytes.
    const size_t size = 3 * 1024 * 1024 + 3;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<char>((i * 7919) >> 5);
    int small = 32 * 1024;
    setsockopt(client->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(server->GetFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string arrived, serverError;
    std::thread reader([&] {
        // Limits the wait, so that bytes held back by the sender end in an error here and not in a
        // test that hangs.
        server->SetMaxWait(20000);
        Error e;
        // These four bytes are what the sender reads while it is still busy writing.
        server->Send("ping", 4, &e);
        std::vector<char> buf(100000);
        while (arrived.size() < size && !e.Test()) {
            // Asks for no more than is missing: the connection stays open after the last byte, so
            // a further read would only run into the wait limit.
            int want = static_cast<int>(std::min(buf.size(), size - arrived.size()));
            int n = server->Receive(buf.data(), want, &e);
            if (n <= 0)
                break;
            arrived.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        serverError = Text(e);
    });

    size_t sent = 0;
    char in[4];
    size_t got = 0;
    Error re;
    while (sent < size) {
        // The window is built anew each time from the number of bytes reported so far, so a byte
        // wrongly reported as sent would never be offered again and would be missing at the
        // reader.
        NetIoPtrs io;
        io.sendNext = &data[sent];
        io.sendEnd = &data[sent] + std::min<size_t>(100003, size - sent);
        // Once the four bytes are in, the receive pointers stay null and the call only sends.
        if (got < sizeof in) {
            io.recvNext = in + got;
            io.recvEnd = in + sizeof in;
        }
        char *before = io.sendNext, *recvStart = io.recvNext;
        ASSERT_TRUE(client->SendOrReceive(io, &ce, &re)) << Text(ce) << Text(re);
        ASSERT_FALSE(ce.Test()) << Text(ce);
        sent += static_cast<size_t>(io.sendNext - before);
        if (recvStart)
            got += static_cast<size_t>(io.recvNext - recvStart);
    }
    reader.join();
    EXPECT_EQ("", serverError);
    EXPECT_TRUE(arrived == data) << arrived.size() << " of " << size << " bytes, in order";
    ASSERT_LE(got, sizeof in);
    const size_t kept = std::min(got, sizeof in);  // gcc cannot see the bound otherwise
    // The sender may finish before all of "ping" has come in, so only the part that did arrive is
    // compared.
    EXPECT_EQ(std::string("ping", kept), std::string(in, kept));
}

// Neither side calls DoHandshake. The client's first Send and the server's first Receive have to
// carry it out themselves.
TEST_F(LoopbackTest, HandshakeOnFirstTransfer)
{
    std::string port = Listen();
    Error se;
    std::thread t([&] {
        server.reset(endpoint->Accept(nullptr, &se));
        char buf[5];
        int n = server ? server->Receive(buf, 5, &se) : -1;
        if (n == 5)
            server->Send("olleh", 5, &se);
    });
    Error ce;
    client = Connect(port, &ce);
    ASSERT_TRUE(client);
    client->Send("hello", 5, &ce);
    char buf[5];
    EXPECT_EQ(5, client->Receive(buf, 5, &ce)) << Text(ce);
    t.join();
    EXPECT_FALSE(se.Test()) << Text(se);
    EXPECT_EQ(0, memcmp(buf, "olleh", 5));
}

TEST_F(LoopbackTest, EmptyWindowAndCancellation)
{
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);

    // With both windows closed there is nothing to wait for, so the call returns 0 at once and
    // sets no error.
    NetIoPtrs none;
    EXPECT_EQ(0, client->SendOrReceive(none, &ce, &se));
    EXPECT_FALSE(ce.Test());

    // IsAlive answering 0 asks for the operation to stop, and PollMs says how often a waiting call
    // should ask. The peer sends nothing, so without this the receive below would keep waiting.
    struct Stop : KeepAlive {
        int IsAlive() override { return 0; }
        int PollMs() override { return 50; }
    } stop;
    client->SetBreak(&stop);
    char buf[16];
    Error re;
    NetIoPtrs io;
    io.recvNext = buf;
    io.recvEnd = buf + sizeof buf;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, client->SendOrReceive(io, &ce, &re));
    EXPECT_TRUE(re.CheckIds(MsgRpc::Break)) << Text(re);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The object lives on this function's stack while the client is destroyed later in TearDown,
    // so the pointer must not stay behind.
    client->SetBreak(nullptr);

    // A cancelled call does not ruin the connection: the next one waits again, and this time ends
    // at its time limit.
    client->SetMaxWait(300);
    Error re2;
    io.recvNext = buf;
    EXPECT_EQ(0, client->SendOrReceive(io, &ce, &re2));
    EXPECT_TRUE(re2.CheckIds(MsgRpc::MaxWait)) << Text(re2);
    EXPECT_NE(std::string::npos, Text(re2).find("receive"));
}

// Reads until the peer's end; answers the error text ("" for a clean
// close-notify).
std::string ReadToEnd(NetTransport *t)
{
    char buf[64];
    for (;;) {
        // The Error is new for each read, so an error seen here belongs to that read alone.
        Error e;
        int n = t->Receive(buf, sizeof buf, &e);
        if (e.Test())
            return Text(e);
        if (n == 0)
            return "";
    }
}

TEST_F(LoopbackTest, CloseAnswersCloseNotifyOnly)
{
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    NetSslTransport *s = static_cast<NetSslTransport *>(server.get());

    // The server says goodbye properly; the client's close answers it.
    ASSERT_EQ(0, SSL_shutdown(s->GetSsl()));
    EXPECT_EQ("", ReadToEnd(client.get()));
    client->Close();
    // SSL_get_error also looks at the thread's error queue, and the client's close ran in this
    // same thread, so leftovers have to go before the server side is read.
    ERR_clear_error();
    char c;
    int n = SSL_read(s->GetSsl(), &c, 1);
    // The client's answer may still be on its way. This tries up to 200 times with 10 milliseconds
    // between, so about two seconds at most.
    for (int i = 0; i < 200 && n <= 0 && SSL_get_error(s->GetSsl(), n) == SSL_ERROR_WANT_READ;
         i++) {
        usleep(10000);
        n = SSL_read(s->GetSsl(), &c, 1);
    }
    // This code is given only for a proper close-notify; a connection that merely ended would be
    // reported differently.
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, SSL_get_error(s->GetSsl(), n));
    EXPECT_TRUE(SSL_get_shutdown(s->GetSsl()) & SSL_RECEIVED_SHUTDOWN);
}

// A peer that ends its direction with a close-notify after its request
// still reads the answer: the end of stream must not stop what is pending
// from being written, neither on the read that finds it nor on the flush.
TEST_F(LoopbackTest, RepliesPendingAtThePeersCloseNotifyAreWritten)
{
    // The first pass also ends the client's TCP direction, so the server finds an end of stream on
    // the socket behind the close-notify; in the second the socket stays open both ways.
    for (bool tcpHalfClose : {true, false}) {
        SCOPED_TRACE(tcpHalfClose ? "close-notify and TCP half-close" : "close-notify only");
        Error ce, se;
        Pair(&ce, &se);
        ASSERT_FALSE(ce.Test()) << Text(ce);
        ASSERT_FALSE(se.Test()) << Text(se);
        client->Send("ask", 3, &ce);
        ASSERT_EQ(0, SSL_shutdown(static_cast<NetSslTransport *>(client.get())->GetSsl()));
        if (tcpHalfClose)
            client->Shutdown();
        client->SetMaxWait(10000);

        // The buffer takes the transport over, and release keeps the fixture from freeing it as
        // well.
        NetBuffer buffer(server.release());
        buffer.SetMaxWait(10000);
        Error re, we;
        char buf[8];
        ASSERT_EQ(3, buffer.Receive(buf, 3, &re, &we)) << Text(re);
        buffer.Send("reply-1.", 8, &re, &we);  // held back: smaller than the send limit
        EXPECT_EQ(0, buffer.Receive(buf, 1, &re, &we)) << "end of stream";
        // This reply is handed over after the end of the peer's stream has already been seen,
        // while the first one was still waiting when that happened. Both have to arrive, in this
        // order.
        buffer.Send("reply-2.", 8, &re, &we);
        buffer.Flush(&re, &we);
        EXPECT_FALSE(re.Test()) << Text(re);
        EXPECT_FALSE(we.Test()) << Text(we);
        std::string got;
        // Two replies of 8 bytes make 16. They may come in separate reads, so the loop collects
        // until all are there or the stream ends.
        while (got.size() < 16) {
            char in[16];
            int n = client->Receive(in, sizeof in, &ce);
            if (n <= 0)
                break;
            got.append(in, static_cast<size_t>(n));
        }
        EXPECT_EQ("reply-1.reply-2.", got) << Text(ce);
        client.reset();
    }
}

TEST_F(LoopbackTest, CloseWithoutCloseNotify)
{
    Tunables::SetList("net.maxclosewait=200");
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    // Nothing arrived from the client: the server closes without a
    // close-notify, and the client sees the bare end of the stream.
    server->Close();
    std::string err = ReadToEnd(client.get());
    EXPECT_NE("", err);
    // Without a close-notify the client cannot tell a finished stream from one that was cut off,
    // so the end must come as an error and not as a plain 0.
    EXPECT_NE(std::string::npos, err.find("SSL")) << err;
}

TEST_F(LoopbackTest, PlainClientGetsClearRefusal)
{
    std::string port = Listen();
    Error se;
    std::thread t([&] {
        server.reset(endpoint->Accept(nullptr, &se));
        if (server) {
            server->PeekHandshake(&se);
            Error we;
            // After the failed look at the first bytes the transport sends without encryption, so
            // a client that knows no TLS can read why it was turned away.
            if (se.Test())
                server->Send("refused\n", 8, &we);
        }
    });
    // Skips the four characters of "ssl:" so that the parser sees only address and port.
    NetPortParser p(port.c_str() + 4);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(p.Port().Text())));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    // A TLS client would start with a handshake record, whose first byte is 22; the letter "h" is
    // not that, so the server can tell at once.
    ASSERT_EQ(11, write(sock, "hello there", 11));
    char buf[16] = {0};
    // Blocks until the server has answered. It reads at most 8 of the 16 zeroed bytes, so the text
    // stays terminated for the comparison below.
    ssize_t n = read(sock, buf, 8);
    t.join();
    close(sock);
    EXPECT_TRUE(se.CheckIds(MsgRpc::SslConnect)) << Text(se);
    EXPECT_TRUE(static_cast<NetSslTransport *>(server.get())->IsPlainFallback());
    EXPECT_EQ(8, n);
    EXPECT_STREQ("refused\n", buf);
}

// A plain socket that accepts and then misbehaves as told.
class RawServer {
public:
    enum Mode { CLOSE_AT_ONCE, SILENT, GARBAGE };
    explicit RawServer(Mode m) : mode(m)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(fd, 1);
        // The port in the address was left at 0 for the system to choose, so the real one has to
        // be asked for before Port can be used.
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread = std::thread([this] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            if (mode == GARBAGE) {
                ssize_t r = read(c, buf, sizeof buf);
                (void)r;
                // A plain HTTP answer is no valid TLS record, so the client's handshake fails with
                // a protocol error.
                const char junk[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
                ssize_t w = write(c, junk, sizeof junk - 1);
                (void)w;
            } else if (mode == SILENT) {
                // Keeps the connection open without a word until the destructor sets done; closing
                // it would give the client an end of stream in place of a timeout.
                while (!done)
                    usleep(10000);
            } else {
                // Reads the client's first message before closing. Closing a socket with unread
                // data makes TCP send a reset, and the client would then see that instead of an
                // orderly end.
                ssize_t r = read(c, buf, sizeof buf);
                (void)r;
            }
            close(c);
        });
    }
    ~RawServer()
    {
        // Must be set before the join, or a SILENT thread would never finish. The join also needs
        // one client to have connected, because the thread otherwise still waits in accept.
        done = true;
        thread.join();
        close(fd);
    }
    std::string Port() const { return "ssl:127.0.0.1:" + std::to_string(port); }

private:
    Mode mode;
    int fd;
    int port = 0;
    // Written by the destructor and read by the thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST_F(LoopbackTest, ClientHandshakeFailures)
{
    struct Case {
        RawServer::Mode mode;
        const ErrorId *expect;
        // A second id that the same Error has to hold; null when there is none. Bad data gives
        // both the failed connection and the protocol error behind it.
        const ErrorId *alsoExpect;
    } cases[] = {
        {RawServer::CLOSE_AT_ONCE, &MsgRpc::SslConnectFailed, nullptr},
        {RawServer::GARBAGE, &MsgRpc::SslConnectFailed, &MsgRpc::SslProtocolError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        RawServer raw(c.mode);
        Error e;
        auto t = Connect(raw.Port(), &e);
        // The TCP connection succeeds in both cases, so there is a transport; the failure shows
        // only in the handshake.
        ASSERT_TRUE(t);
        t->DoHandshake(&e);
        EXPECT_TRUE(e.CheckIds(*c.expect)) << Text(e);
        if (c.alsoExpect) {
            EXPECT_TRUE(e.CheckIds(*c.alsoExpect)) << Text(e);
        }
        EXPECT_NE(std::string::npos, Text(e).find(raw.Port())) << Text(e);
        // A failed handshake leaves no SSL object, so callers have to be ready for null.
        EXPECT_EQ(nullptr, static_cast<NetSslTransport *>(t.get())->GetSsl());
    }
}

TEST_F(LoopbackTest, SilentServerTimesOut)
{
    Tunables::SetList("ssl.client.timeout=1");
    RawServer raw(RawServer::SILENT);
    Error e;
    auto t = Connect(raw.Port(), &e);
    ASSERT_TRUE(t);
    auto start = std::chrono::steady_clock::now();
    t->DoHandshake(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslConnectTimeout)) << Text(e);
    // The limit is one second. The lower bound of 900 milliseconds leaves room for rounding but
    // catches a handshake that gives up straight away.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(LoopbackTest, NoCommonProtocolVersion)
{
    // The client offers at most 1.2 and the server takes only 1.3. The client reads its own
    // settings and the server the general ones, which is why one process can hold both.
    Tunables::SetList("ssl.client.tls.version.max=12,ssl.tls.version.min=13,ssl.tls.version.max=13,"
                      "ssl.client.tls.version.min=12");
    Error ce, se;
    Pair(&ce, &se);
    EXPECT_TRUE(ce.CheckIds(MsgRpc::SslConnectFailed)) << Text(ce);
    EXPECT_TRUE(ce.CheckIds(MsgRpc::SslProtocolError)) << Text(ce);
    EXPECT_TRUE(se.CheckIds(MsgRpc::SslAcceptFailed)) << Text(se);
}

TEST_F(LoopbackTest, TlsPrefixesMakeTlsEndpoints)
{
    for (const char *port : {"ssl:127.0.0.1:1666", "ssl4:127.0.0.1:1666", "ssl6:[::1]:1666",
                             "ssl46:localhost:1666", "ssl64:localhost:1666"}) {
        SCOPED_TRACE(port);
        Error e;
        // Create only picks the kind of endpoint from the prefix. Nothing listens or connects, so
        // the fixed port need not be free.
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(port, &e));
        ASSERT_TRUE(ep) << Text(e);
        EXPECT_EQ(1, ep->IsSsl());
    }
    Error e;
    std::unique_ptr<NetEndPoint> tcp(NetEndPoint::Create("tcp:127.0.0.1:1666", &e));
    ASSERT_TRUE(tcp);
    EXPECT_EQ(0, tcp->IsSsl());
}

TEST_F(LoopbackTest, ServerWithoutCredentials)
{
    unsetenv("V9SSLDIR");
    Error e;
    NetSslEndPoint ep(&e);
    ep.SetPortParser(NetPortParser("ssl:127.0.0.1:0"));
    // Missing credentials are reported when listening starts, not when the first client comes, and
    // no listening socket is left open.
    ep.Listen(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslBadDir)) << Text(e);
    EXPECT_FALSE(ep.IsListening());
    StrBuf fp;
    ep.GetFingerprint(fp);
    EXPECT_EQ(0, fp.Length());
}

TEST_F(LoopbackTest, ReloadRereadsCredentials)
{
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    StrBuf first;
    client->GetPeerFingerprint(first);
    client.reset();
    server.reset();

    Key k(MakeKey("rsa"));
    CertSpec spec;
    Cert cert(MakeCert(k.get(), spec));
    // Replaces the files in the directory that the running endpoint already uses; the server goes
    // on with its old context until a reload is requested.
    WriteCredentials(dir, k.get(), {cert.get()});
    endpoint->RequestContextReload();
    EXPECT_TRUE(NetSslTransport::ReCreateServerContext);

    // Uses the endpoint that is already listening. Calling Listen would make a new one, and the
    // test would no longer show that a running server changes its certificate.
    std::string port = std::string("ssl:") + endpoint->GetListenAddress(NAF_PORT)->Text();
    Error ce2, se2;
    std::thread t([&] {
        server.reset(endpoint->Accept(nullptr, &se2));
        if (server && !se2.Test())
            server->DoHandshake(&se2);
    });
    client = Connect(port, &ce2);
    client->DoHandshake(&ce2);
    t.join();
    ASSERT_FALSE(ce2.Test()) << Text(ce2);
    ASSERT_FALSE(se2.Test()) << Text(se2);
    StrBuf second;
    client->GetPeerFingerprint(second);
    EXPECT_EQ(59, second.Length());
    EXPECT_STRNE(first.Text(), second.Text());
    // The request only raises the flag. The server side of the new connection builds the context
    // again and lowers it, so later connections do not repeat the work.
    EXPECT_FALSE(NetSslTransport::ReCreateServerContext);
}

TEST_F(LoopbackTest, KeyLogFile)
{
    TempDir logs;
    std::string path = logs.File("keys.log");
    std::string setting = "ssl.keylog.file=" + path;
    // Has to be set before Pair, which makes the first contexts of this test.
    Tunables::SetString("ssl.keylog.file", path.c_str());
    Error ce, se;
    Pair(&ce, &se);
    ASSERT_FALSE(ce.Test()) << Text(ce);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The labels of the key log format for the client's secrets begin with this, for TLS 1.2 as
    // well as 1.3.
    EXPECT_NE(std::string::npos, text.str().find("CLIENT_")) << text.str();
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The file holds session secrets, so group and others may have no access at all.
    EXPECT_EQ(0u, st.st_mode & 077);

    // An unwritable key log never stops a handshake.
    client.reset();
    server.reset();
    endpoint.reset();
    // Contexts left from the first half were made with the writable path; new ones make sure that
    // the second path is the one being tried.
    ResetContexts();
    Tunables::SetString("ssl.keylog.file", "/nonexistent/dir/keys.log");
    Error ce2, se2;
    Pair(&ce2, &se2);
    EXPECT_FALSE(ce2.Test()) << Text(ce2);
    EXPECT_FALSE(se2.Test()) << Text(se2);
}

}  // namespace
