/*
 * Checks how an RPC client decides whether to accept a server's key, mostly by making a real TLS
 * handshake on loopback and then consulting a trust file. The fixture builds keys and certificates
 * once per suite, and Connect serves one handshake from a second thread. Tests write entries with
 * Trust and then call CheckKnownHost. The port, numeric address and fingerprint are known only
 * after Connect, so entries for them cannot be written earlier. TLS contexts, tunables and
 * V9SSLDIR outlive a single test, so the fixture clears them.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "files/tickets.h"
#include "net/netportparser.h"
#include "net/netsslcredentials.h"
#include "net/netsslendpoint.h"
#include "net/netssltransport.h"
#include "net/nettcpendpoint.h"
#include "rpc/rpc.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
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

// SSL_CTX_free ignores null, so nulling the pointers after the free lets this run repeatedly, as
// SetUp, TearDown and the table loops do.
void ResetContexts()
{
    SSL_CTX_free(NetSslTransport::ClientContext);
    SSL_CTX_free(NetSslTransport::ServerContext);
    NetSslTransport::ClientContext = nullptr;
    NetSslTransport::ServerContext = nullptr;
    NetSslTransport::ReCreateServerContext = false;
}

// A TLS server on loopback and one RPC connection to it, made over the
// prefix and host the test names.
class KeyCheckTest : public ::testing::Test {
protected:
    // Both server certificates use the same key and names and differ only in who signed them, so
    // tests can vary the issuer alone.
    static void SetUpTestSuite()
    {
        rootKey = MakeKey("rsa");
        serverKey = MakeKey("rsa");
        CertSpec r;
        r.cn = "Test Root";
        r.ca = true;
        root = MakeCert(rootKey, r);
        CertSpec s;
        s.cn = "localhost";
        s.san = "DNS:localhost,IP:127.0.0.1";
        selfSigned = MakeCert(serverKey, s);
        // The spec is reused with an issuer added, which turns the second certificate into one
        // signed by the root.
        s.issuer = root;
        s.issuerKey = rootKey;
        signedCert = MakeCert(serverKey, s);
    }
    static void TearDownTestSuite()
    {
        X509_free(selfSigned);
        X509_free(signedCert);
        X509_free(root);
        EVP_PKEY_free(serverKey);
        EVP_PKEY_free(rootKey);
    }

    void SetUp() override
    {
        Tunables::UnsetAll();
        ResetContexts();
        // Only the path is chosen here. No file is created, so a test that adds no entry starts
        // without a trust file.
        trustPath.Set(dir.File("trust").c_str());
        creds.reset(new TempDir);
        chmod(creds->Path().c_str(), 0700);
    }
    void TearDown() override
    {
        // The Rpc was built on a pointer to the service, so it has to go first. The contexts are
        // freed only after both.
        rpc.reset();
        service.reset();
        unsetenv("V9SSLDIR");
        Tunables::UnsetAll();
        ResetContexts();
        ERR_clear_error();
    }

    // Serves one TLS handshake with the given certificate and connects an
    // Rpc to it through hostPart ("127.0.0.1" or "localhost").
    void Connect(X509 *cert, const std::string &prefix, const std::string &hostPart)
    {
        // Credentials and V9SSLDIR are in place before the endpoint exists, so they are there
        // whenever it loads them.
        WriteCredentials(*creds, serverKey, {cert});
        setenv("V9SSLDIR", creds->Path().c_str(), 1);
        Error e;
        NetSslEndPoint ep(&e);
        // Port 0 lets the kernel pick a free port; the real number is read back after Listen and
        // used in the client's address.
        ep.SetPortParser(NetPortParser("ssl:127.0.0.1:0"));
        ep.Listen(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        NetPortParser bound(ep.GetListenAddress(NAF_PORT)->Text());
        port = bound.Port().Text();

        // Declared before the thread that fills it and destroyed when Connect returns, so later
        // key checks run with the server side already gone.
        std::unique_ptr<NetTransport> server;
        Error se;
        // Accept and the handshake block until the client acts, so they need their own thread. It
        // reports into a separate Error, which is read only after the join.
        std::thread t([&] {
            server.reset(ep.Accept(nullptr, &se));
            if (server && !se.Test())
                server->DoHandshake(&se);
        });
        service = std::make_unique<RpcService>();
        std::string address = prefix + ":" + hostPart + ":" + port;
        service->SetEndpoint(address.c_str(), &e);
        rpc = std::make_unique<Rpc>(service.get());
        rpc->Connect(&e);
        if (!e.Test())
            rpc->DoHandshake(&e);
        // The join comes before the assertions: a fatal one returns at once, and destroying a
        // thread that is still joinable terminates the process.
        t.join();
        ASSERT_FALSE(e.Test()) << Text(e);
        ASSERT_FALSE(se.Test()) << Text(se);
        rpc->GetPeerFingerprint(fingerprint);
        // Built from the loopback address even when hostPart is "localhost", so tests can file
        // entries under either name.
        numeric = "127.0.0.1:" + port;
    }

    // Stores a fingerprint under an address. The user argument picks the slot: "**++**" holds the
    // accepted key and "++++++" one announced in advance.
    void Trust(const std::string &name, const char *user, const std::string &value)
    {
        Tickets t(&trustPath);
        Error e;
        t.UpdateTicket(StrBuf(name.c_str()), StrPtr(user), StrBuf(value.c_str()), 0, &e);
        ASSERT_FALSE(e.Test()) << Text(e);
    }
    // Opens the trust file anew, so it sees what CheckKnownHost stored. A missing entry becomes
    // "(none)", because a std::string cannot be built from null.
    std::string Lookup(const std::string &name, const char *user)
    {
        Tickets t(&trustPath);
        const char *v = t.GetTicket(StrBuf(name.c_str()), StrPtr(user));
        return v ? v : "(none)";
    }

    // Shared by the whole suite; the members below belong to a single test.
    static EVP_PKEY *rootKey, *serverKey;
    static X509 *root, *selfSigned, *signedCert;
    TempDir dir;
    std::unique_ptr<TempDir> creds;
    StrBuf trustPath;
    std::string port, numeric;
    StrBuf fingerprint;
    std::unique_ptr<RpcService> service;
    std::unique_ptr<Rpc> rpc;
};
EVP_PKEY *KeyCheckTest::rootKey = nullptr;
EVP_PKEY *KeyCheckTest::serverKey = nullptr;
X509 *KeyCheckTest::root = nullptr;
X509 *KeyCheckTest::selfSigned = nullptr;
X509 *KeyCheckTest::signedCert = nullptr;

// Has the form of a fingerprint but is meant to differ from the test server's, so it plays the
// part of another key.
const char kOther[] = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

TEST_F(KeyCheckTest, TrustTable)
{
    // What the trust file holds before the check. SAME is the server's real fingerprint and OTHER
    // is kOther; ADVANCE_SAME also has kOther in the accepted slot, so only the advance entry can
    // make it pass.
    enum Entry { NONE, TRUSTED_SAME, TRUSTED_OTHER, ADVANCE_SAME, ADVANCE_OTHER_TRUSTED_SAME };
    struct Case {
        const char *what;
        Entry entry;
        const ErrorId *expect;  // null: trusted
    } cases[] = {
        {"no entry", NONE, &MsgRpc::HostKeyUnknown},
        {"accepted", TRUSTED_SAME, nullptr},
        {"changed", TRUSTED_OTHER, &MsgRpc::HostKeyChanged},
        {"promoted", ADVANCE_SAME, nullptr},
        {"stale advance entry", ADVANCE_OTHER_TRUSTED_SAME, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous row's entries, which would otherwise still apply if the kernel
        // handed out the same port again.
        unlink(trustPath.Text());
        ResetContexts();
        Connect(selfSigned, "ssl", "127.0.0.1");
        std::string fp = fingerprint.Text();
        switch (c.entry) {
        case NONE: break;
        case TRUSTED_SAME: Trust(numeric, "**++**", fp); break;
        case TRUSTED_OTHER: Trust(numeric, "**++**", kOther); break;
        case ADVANCE_SAME:
            Trust(numeric, "**++**", kOther);
            Trust(numeric, "++++++", fp);
            break;
        case ADVANCE_OTHER_TRUSTED_SAME:
            Trust(numeric, "**++**", fp);
            Trust(numeric, "++++++", kOther);
            break;
        }
        Error e;
        rpc->CheckKnownHost(&e, &trustPath);
        if (!c.expect) {
            EXPECT_FALSE(e.Test()) << Text(e);
        } else {
            EXPECT_TRUE(e.CheckIds(*c.expect)) << Text(e);
            // A refusal must show the user both the address and the fingerprint offered.
            EXPECT_NE(std::string::npos, Text(e).find(numeric)) << Text(e);
            EXPECT_NE(std::string::npos, Text(e).find(fp)) << Text(e);
        }
        // Using an advance entry promotes it: the fingerprint replaces kOther in the accepted slot
        // and the advance entry disappears.
        if (c.entry == ADVANCE_SAME) {
            EXPECT_EQ(fp, Lookup(numeric, "**++**"));
            EXPECT_EQ("(none)", Lookup(numeric, "++++++"));
        }
        rpc.reset();
        service.reset();
    }
}

TEST_F(KeyCheckTest, NumericAddressWinsOverConfiguredName)
{
    Connect(selfSigned, "ssl4", "localhost");
    std::string fp = fingerprint.Text();
    // The numeric address gets the wrong key and the configured name the right one. The check must
    // still report a change, so a match by name cannot hide a mismatch by address.
    Trust(numeric, "**++**", kOther);
    Trust("localhost:" + port, "**++**", fp);
    Error e;
    rpc->CheckKnownHost(&e, &trustPath);
    EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyChanged)) << Text(e);

    // Only the configured name known: trusted.
    unlink(trustPath.Text());
    Trust("localhost:" + port, "**++**", fp);
    Error e2;
    rpc->CheckKnownHost(&e2, &trustPath);
    EXPECT_FALSE(e2.Test()) << Text(e2);

    // Overwrites the good entry under the name. With no numeric entry the name decides, and the
    // message must quote it.
    Trust("localhost:" + port, "**++**", kOther);
    Error e3;
    rpc->CheckKnownHost(&e3, &trustPath);
    EXPECT_TRUE(e3.CheckIds(MsgRpc::HostKeyChanged)) << Text(e3);
    EXPECT_NE(std::string::npos, Text(e3).find("localhost:" + port)) << Text(e3);
}

TEST_F(KeyCheckTest, AuthoritySignedServerWithoutEntry)
{
    creds->Write("ca.pem", CertPem(root), 0644);
    std::string ca = creds->File("ca.pem");
    // With the signing root configured, validate modes 1 and 2 accept the server without an entry,
    // while 0 falls back to the trust file and finds the host unknown.
    struct Case {
        int validate;
        bool trusted;
    } cases[] = {{1, true}, {2, true}, {0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.validate);
        // Contexts and tunables are cleared before the new settings go in, and those are set
        // before Connect so that the handshake runs under them.
        ResetContexts();
        Tunables::UnsetAll();
        Tunables::SetString("ssl.client.ca.path", ca.c_str());
        Tunables::SetValue(TUNE_SSL_CLIENT_CERT_VALIDATE, c.validate);
        Connect(signedCert, "ssl", "127.0.0.1");
        Error e;
        rpc->CheckKnownHost(&e, &trustPath);
        if (c.trusted) {
            EXPECT_FALSE(e.Test()) << Text(e);
        } else {
            EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyUnknown)) << Text(e);
        }
        rpc.reset();
        service.reset();
    }
    Tunables::SetValue(TUNE_SSL_CLIENT_CERT_VALIDATE, 1);

    // Signed by an authority the client does not know: the path stops at the
    // leaf, so it counts as self-signed and only the trust file can accept it.
    ResetContexts();
    Tunables::UnsetAll();
    Connect(signedCert, "ssl", "127.0.0.1");
    Error e;
    rpc->CheckKnownHost(&e, &trustPath);
    EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyUnknown)) << Text(e);
    EXPECT_TRUE(rpc->GetPeerCredentials()->IsSelfSigned());
}

TEST_F(KeyCheckTest, PlainTcpPassesWithoutTrustFile)
{
    Error e;
    NetTcpEndPoint ep(&e);
    ep.SetPortParser(NetPortParser("tcp:127.0.0.1:0"));
    ep.Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    NetPortParser bound(ep.GetListenAddress(NAF_PORT)->Text());
    std::unique_ptr<NetTransport> server;
    Error se;
    // Accepts only, because plain TCP has no TLS handshake to serve.
    std::thread t([&] { server.reset(ep.Accept(nullptr, &se)); });
    service = std::make_unique<RpcService>();
    std::string address = std::string("tcp:127.0.0.1:") + bound.Port().Text();
    service->SetEndpoint(address.c_str(), &e);
    rpc = std::make_unique<Rpc>(service.get());
    rpc->Connect(&e);
    t.join();
    ASSERT_FALSE(e.Test()) << Text(e);
    // The directory does not exist, so the check can pass only if a plain connection needs nothing
    // from the trust file.
    StrBuf unusable("/nonexistent/dir/trust");
    rpc->CheckKnownHost(&e, &unusable);
    EXPECT_FALSE(e.Test()) << Text(e);
}

}  // namespace
