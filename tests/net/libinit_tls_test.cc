// Library start-up and shut-down around a real TLS connection.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "net/netportparser.h"
#include "net/netsslendpoint.h"
#include "net/nettransport.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/libinit.h"
#include "tests/net/tlstestcerts.h"

using namespace tlstest;

namespace {

const int everyEngine = LIBRARY_CORE | LIBRARY_SQLITE | LIBRARY_CURL | LIBRARY_OPENSSL;

std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// Stops the accept once the client has given up.
class UntilClientDone : public KeepAlive {
public:
    int IsAlive() override { return !done; }
    std::atomic<bool> done{false};
};

// Fails the child with a reason on its standard error.
int Fail(const char *what, const Error &e)
{
    fprintf(stderr, "%s: %s\n", what, Text(e).c_str());
    return 1;
}

// Runs in a freshly started copy of this program, before anything has
// allocated through OpenSSL, so that the allocator hand-over is accepted.
int StartConnectAndShutDown()
{
    Error e;
    LibraryInit(everyEngine, &e);
    if (e.Test())
        return Fail("LibraryInit", e);

    int status = 0;
    {
        EVP_PKEY *key = MakeKey("rsa");
        CertSpec spec;
        spec.san = "DNS:localhost,IP:127.0.0.1";
        X509 *cert = MakeCert(key, spec);
        TempDir dir;
        chmod(dir.Path().c_str(), 0700);
        WriteCredentials(dir, key, {cert});
        X509_free(cert);
        EVP_PKEY_free(key);
        setenv("V9SSLDIR", dir.Path().c_str(), 1);

        NetSslEndPoint listener(&e);
        listener.SetPortParser(NetPortParser("ssl:127.0.0.1:0"));
        listener.Listen(&e);
        if (e.Test())
            return Fail("listen", e);
        std::string port = std::string("ssl:") + listener.GetListenAddress(NAF_PORT)->Text();

        Error se;
        UntilClientDone clientDone;
        std::thread server([&] {
            LibraryThreadInit(everyEngine, nullptr);
            std::unique_ptr<NetTransport> t(listener.Accept(&clientDone, &se));
            char buf[5];
            if (t && !se.Test() && t->Receive(buf, 5, &se) == 5)
                t->Send("olleh", 5, &se);
            t.reset();
            LibraryThreadCleanup(LIBRARY_OPENSSL, nullptr);
        });

        Error ce;
        char got[5] = {0};
        {
            NetSslEndPoint ep(&ce);
            ep.SetPortParser(NetPortParser(port.c_str()));
            std::unique_ptr<NetTransport> client(ep.Connect(&ce));
            if (client && !ce.Test()) {
                client->Send("hello", 5, &ce);
                if (!ce.Test() && client->Receive(got, 5, &ce) != 5 && !ce.Test())
                    fprintf(stderr, "short reply\n");
            }
        }
        clientDone.done = true;
        server.join();
        unsetenv("V9SSLDIR");
        if (se.Test())
            status = Fail("server", se);
        if (ce.Test())
            status = Fail("client", ce);
        if (!status && memcmp(got, "olleh", 5) != 0)
            status = Fail("reply", ce);
    }

    LibraryShutdown(everyEngine);
    return status;
}

TEST(LibraryInitTls, EveryEngineThenATlsConnection)
{
    // The threadsafe style starts this program anew for the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(StartConnectAndShutDown()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
