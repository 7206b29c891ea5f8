// What the network and RPC traces show of a conversation that carries
// credentials: at no level, over TCP or TLS, compressed or not, does a
// line hold one, neither in the variables' trace nor in the dumps of the
// bytes.
#include <sys/stat.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/nettransport.h"
#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strbuf.h"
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

// Finished debug lines of both sides.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    static void Take(void *ctx, StrBuf *line)
    {
        auto *t = static_cast<Lines *>(ctx);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->lines.emplace_back(line->Text(), line->Length());
    }
    void Attach(V9DebugConfig &config)
    {
        config.callback = Take;
        config.context = this;
    }
};

// Every debug category at level, for as long as the object lives.
class AllCategories {
public:
    explicit AllCategories(int level)
    {
        for (int i = 0; i < DT_COUNT; i++) {
            saved[i] = Tunables::Value(i);
            Tunables::SetValue(i, level);
        }
    }
    ~AllCategories()
    {
        for (int i = 0; i < DT_COUNT; i++)
            Tunables::SetValue(i, saved[i]);
    }

private:
    int saved[DT_COUNT];
};

// The client answers the server's prompt and request for input as a
// client does: the answer goes back under the function the server named.
void Reply(Rpc *rpc, const char *data)
{
    StrBuf confirm;
    confirm.Set(*rpc->GetVar("confirm"));
    rpc->SetVar("data", data);
    rpc->Invoke(confirm.Text());
}
void AnswerPrompt(Rpc *rpc, Error *)
{
    Reply(rpc, "ANSWER-SECRET-4");
}
void GiveInput(Rpc *rpc, Error *)
{
    Reply(rpc, "Repo: //d/r\nKorvoMirrorSecretToken: FORM-SECRET-9\n");
}
void Ignore(Rpc *, Error *) {}

const RpcDispatch kClient[] = {
    {"client-Prompt", AnswerPrompt},
    {"client-InputData", GiveInput},
    {"funcHandler", Ignore},
    {nullptr, nullptr},
};

int gReplies = 0;

void CountReply(Rpc *rpc, Error *)
{
    if (++gReplies == 2)
        rpc->InvokeRelease();
}

const RpcDispatch kServer[] = {
    {"funcHandler", CountReply},
    {nullptr, nullptr},
};

// A login's messages, as the server sends them: the ticket handed over,
// the password prompt with its salts, a request for a form, and a tagged
// record that holds a mirror's token.
void Converse(Rpc &s)
{
    s.SetVar("data", "TICKET-SECRET-1");
    s.SetVar("token", "TOKEN-SECRET-2");
    s.SetVar("user", "bob");
    s.Invoke("client-SetPassword");
    s.SetVar("data", "Enter password:");
    s.SetVar("confirm", "dm-Reply");
    s.SetVar("digest", "DIGEST-SECRET-3");
    s.SetVar("mangle", "MANGLE-SECRET-8");
    s.Invoke("client-Prompt");
    s.SetVar("confirm", "dm-Input");
    s.Invoke("client-InputData");
    s.SetVar("Repo", "//d/r");
    s.SetVar("KorvoMirrorSecretToken", "TAGGED-SECRET-10");
    s.Invoke("client-OutputStat");
    s.Loop();
}

class Credentials {
public:
    Credentials()
    {
        chmod(dir.Path().c_str(), 0700);
        EVP_PKEY *key = MakeKey("rsa");
        CertSpec spec;
        X509 *cert = MakeCert(key, spec);
        WriteCredentials(dir, key, {cert});
        X509_free(cert);
        EVP_PKEY_free(key);
        setenv("V9SSLDIR", dir.Path().c_str(), 1);
    }
    ~Credentials()
    {
        unsetenv("V9SSLDIR");
        ERR_clear_error();
    }

private:
    TempDir dir;
};

// One conversation; its trace lines.
std::vector<std::string> Conversation(const std::string &prefix, bool compress)
{
    Lines trace;
    V9DebugConfig clientConfig, serverConfig;
    trace.Attach(clientConfig);
    trace.Attach(serverConfig);
    V9DebugConfig *previous = V9DebugConfig::Current();
    V9DebugConfig::SetCurrent(&clientConfig);
    {
        RpcService serverService, clientService;
        Error e;
        serverService.SetEndpoint((prefix + "127.0.0.1:0").c_str(), &e);
        serverService.Listen(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        serverService.AddDispatchTable(kServer);
        clientService.AddDispatchTable(kClient);
        clientService.SetProtocol("password", StrPtr("PROTO-SECRET-6"));
        const std::string port = prefix + serverService.GetListenAddress(NAF_PORT)->Text();
        clientService.SetEndpoint(port.c_str(), &e);
        gReplies = 0;

        Error se;
        std::thread server([&] {
            V9DebugConfig::SetCurrent(&serverConfig);
            Rpc rpc(&serverService);
            rpc.Connect(&se);
            if (!se.Test())
                rpc.DoHandshake(&se);
            if (!se.Test())
                Converse(rpc);
            rpc.Disconnect();
            V9DebugConfig::SetCurrent(nullptr);
        });
        Rpc client(&clientService);
        client.Connect(&e);
        if (!e.Test())
            client.DoHandshake(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        if (compress && !e.Test())
            client.StartCompression(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        client.Loop();
        EXPECT_FALSE(client.ConnectionFailed()) << Text(*client.GetRecvError());
        EXPECT_TRUE(!compress || client.GetTransport()->IsSendCompressed());
        client.Disconnect();
        server.join();
        EXPECT_FALSE(se.Test()) << Text(se);
        EXPECT_EQ(gReplies, 2);
    }
    V9DebugConfig::SetCurrent(previous);
    return trace.lines;
}

bool Has(const std::vector<std::string> &lines, const std::string &start, const std::string &part)
{
    for (const std::string &line : lines)
        if (line.compare(0, start.size(), start) == 0 && line.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(RpcSecrets, NoTraceLevelShowsACredential)
{
    Credentials credentials;
    // Neither side waits for the other's close.
    const int closeWait = Tunables::Value(TUNE_NET_MAXCLOSEWAIT);
    Tunables::SetValue(TUNE_NET_MAXCLOSEWAIT, 0);
    for (const char *prefix : {"", "ssl:"}) {
        for (bool compress : {false, true}) {
            for (int level = 1; level <= 10; level++) {
                SCOPED_TRACE(std::string(*prefix ? "tls" : "tcp") +
                             (compress ? " compressed" : "") + ", level " + std::to_string(level));
                std::vector<std::string> lines;
                {
                    AllCategories all(level);
                    lines = Conversation(prefix, compress);
                }
                for (const std::string &line : lines)
                    EXPECT_EQ(line.find("-SECRET-"), std::string::npos) << line;
                if (level < 5)
                    continue;
                // The dumps are there, each credential as its length, both ways.
                EXPECT_TRUE(Has(lines, "NetBuffer snd ", "dm-Reply"));
                EXPECT_TRUE(Has(lines, "NetBuffer snd ", "data<00><0f><00><00><00><secret, 15 bytes><00>"));
                EXPECT_TRUE(Has(lines, "NetBuffer rcv ", "digest<00><0f><00><00><00><secret, 15 bytes><00>"));
                EXPECT_TRUE(Has(lines, "NetBuffer rcv ", "Enter password:"));
            }
        }
    }
    Tunables::SetValue(TUNE_NET_MAXCLOSEWAIT, closeWait);
}

}  // namespace
