/*
 * Sends 50 MB each way through one RPC connection over TLS on the loopback address and checks the
 * byte totals and a sampled pattern. The server runs in its own thread with its own Rpc, the
 * client in the test's thread, and dispatch tables route messages to handlers that add to global
 * counters. The client sends its chunks, then invokes "giveback" to have the same amount returned.
 * Credentials are written and V9SSLDIR is set before the server listens, and the results are read
 * after the server thread is joined.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/netssltransport.h"
#include "net/nettransport.h"
#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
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

const int kChunk = 256 * 1024;
const int kChunks = 200;  // 50 MB

int64_t serverBytes = 0;
int64_t clientBytes = 0;
bool corrupt = false;

// Samples the first byte of each 4096-byte page against FillChunk's pattern: offset 106496 starts
// page 26, so it must hold 'a' again. A message without "data" adds nothing, which leaves the
// total short and fails the comparison at the end.
void Count(Rpc *rpc, int64_t *total)
{
    StrPtr *d = rpc->GetVar("data");
    if (!d)
        return;
    for (int i = 0; i < d->Length(); i += 4096)
        if (d->Text()[i] != static_cast<char>('a' + (i / 4096) % 26))
            corrupt = true;
    *total += d->Length();
}

void FillChunk(std::string &chunk)
{
    chunk.resize(kChunk);
    for (int i = 0; i < kChunk; i++)
        chunk[i] = static_cast<char>('a' + (i / 4096) % 26);
}

void ServerData(Rpc *rpc, Error *)
{
    Count(rpc, &serverBytes);
}

void GiveBack(Rpc *rpc, Error *)
{
    std::string chunk;
    FillChunk(chunk);
    for (int i = 0; i < kChunks; i++) {
        rpc->SetVar("data", StrPtr(chunk.data(), kChunk));
        rpc->Invoke("back");
    }
    rpc->InvokeRelease();
}

void ClientData(Rpc *rpc, Error *)
{
    Count(rpc, &clientBytes);
}

const RpcDispatch kServer[] = {{"data", ServerData}, {"giveback", GiveBack}, {nullptr, nullptr}};
const RpcDispatch kClient[] = {{"back", ClientData}, {nullptr, nullptr}};

TEST(RpcOverTls, FiftyMegabytesEachWay)
{
    Tunables::UnsetAll();
    TempDir dir;
    chmod(dir.Path().c_str(), 0700);
    EVP_PKEY *key = MakeKey("rsa");
    CertSpec spec;
    X509 *cert = MakeCert(key, spec);
    WriteCredentials(dir, key, {cert});
    X509_free(cert);
    EVP_PKEY_free(key);
    setenv("V9SSLDIR", dir.Path().c_str(), 1);

    RpcService serverService, clientService;
    Error e;
    serverService.SetEndpoint("ssl:127.0.0.1:0", &e);
    serverService.Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    serverService.AddDispatchTable(kServer);
    clientService.AddDispatchTable(kClient);
    // Port 0 let the system pick a free port, so the client's endpoint needs the number that was
    // really bound.
    std::string port = std::string("ssl:") + serverService.GetListenAddress(NAF_PORT)->Text();
    clientService.SetEndpoint(port.c_str(), &e);

    Error se;
    std::thread t([&] {
        Rpc server(&serverService);
        server.Connect(&se);
        if (!se.Test())
            server.DoHandshake(&se);
        if (!se.Test())
            server.Loop();
        server.Disconnect();
    });

    Rpc client(&clientService);
    client.Connect(&e);
    if (!e.Test())
        client.DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBuf fp;
    client.GetPeerFingerprint(fp);
    EXPECT_EQ(59, fp.Length());

    // Cleared before the first "data" message goes out, so no handler has counted anything yet.
    serverBytes = clientBytes = 0;
    corrupt = false;
    std::string chunk;
    FillChunk(chunk);
    for (int i = 0; i < kChunks; i++) {
        client.SetVar("data", StrPtr(chunk.data(), kChunk));
        client.Invoke("data");
    }
    client.Invoke("giveback");
    client.InvokeRelease();
    client.Loop();
    client.Disconnect();
    // The server thread writes se and serverBytes; they are compared after this join so that the
    // reads cannot race with it.
    t.join();

    EXPECT_FALSE(se.Test()) << Text(se);
    EXPECT_FALSE(client.GetRecvError()->Test()) << Text(*client.GetRecvError());
    EXPECT_FALSE(client.GetSendError()->Test()) << Text(*client.GetSendError());
    EXPECT_EQ(int64_t(kChunk) * kChunks, serverBytes);
    EXPECT_EQ(int64_t(kChunk) * kChunks, clientBytes);
    EXPECT_FALSE(corrupt);

    unsetenv("V9SSLDIR");
    // Empties this thread's OpenSSL error queue so that later tests in the process don't pick up
    // leftovers.
    ERR_clear_error();
}

}  // namespace
