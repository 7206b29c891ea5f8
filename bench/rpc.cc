// The RPC layer on one loopback connection against raw TCP on the same
// machine: a stream of 64 KiB messages (plain, compressed, TLS) next to a
// raw copy of the same bytes, and small-message round trips next to a raw
// ping-pong.  One measurement per run, printed as one line (the figure and
// the peak memory in KiB), so that scripts/bench.sh can repeat it and pair
// it with its reference.
//
//   bench_rpc transfer plain|duplex|compress|tls|raw [MiB, default 1024]  -> MB/s
//   bench_rpc roundtrip rpc|raw [count, default 20000]            -> per second
//
// The stream goes from the listening side to the connecting one; "duplex"
// sends it with the flow control of file delivery (an acknowledgement asked
// for after each message, the sender waiting once too much is unanswered).
// Prints figures; asserts nothing about time.  A transfer that delivers the
// wrong bytes fails.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench/loopback.h"
#include "net/nettransport.h"
#include "rpc/rpc.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kMessage = 64 * 1024;
const int kPing = 64;

// Text-like bytes (deflate takes them to about a third), long enough that
// no message repeats within the compression window.
std::string pattern;

void MakePattern() {
    static const char *words[] = {"return", "if", "else", "int", "const", "value", "next",
                                  "count",  "{",  "}",    "(",   ")",     ";",     "=",
                                  "buffer", "+",  "while", "for", "0",    "1",     "size"};
    std::mt19937 rng(7);
    pattern.reserve(1 << 20);
    while (pattern.size() < (1u << 20)) {
        int n = 3 + static_cast<int>(rng() % 9);
        for (int i = 0; i < n; ++i) {
            pattern += words[rng() % (sizeof words / sizeof *words)];
            pattern += ' ';
        }
        pattern += std::to_string(rng() % 100000);
        pattern += '\n';
    }
    pattern.resize(1 << 20);
}

// The i-th message of the stream.
const char *Message(int64_t i) {
    return pattern.data() + (i % ((1 << 20) / kMessage)) * kMessage;
}

// A cheap check of what arrived: the bytes at a few fixed offsets.
uint64_t Sample(const char *p, int n) {
    uint64_t s = 0;
    for (int i = 0; i < n; i += 4093) s = s * 31 + static_cast<unsigned char>(p[i]);
    return s;
}

uint64_t ExpectedSample(int64_t messages) {
    uint64_t s = 0;
    for (int64_t i = 0; i < messages; ++i) s += Sample(Message(i), kMessage);
    return s;
}

long PeakKb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds (user and system, all threads) of this process so far.
double CpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the measured part, shown on standard error (the figure
// the table takes stays the last line of standard output).
double measuredCpu = 0;

std::string Text(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.Length());
}

[[noreturn]] void Fail(const std::string &why) {
    fprintf(stderr, "bench_rpc: %s\n", why.c_str());
    exit(1);
}

// --- through the RPC layer ---

int64_t streamMessages = 0;
int64_t receivedBytes = 0;
uint64_t receivedSample = 0;

// The server's side of the first message, as a real server sizes its marks.
void ServerProtocol(Rpc *rpc, Error *) {
    StrPtr *snd = rpc->GetVar("sndbuf");
    StrPtr *rcv = rpc->GetVar("rcvbuf");
    if (snd && rcv) rpc->SetHimarks(atoi(snd->Text()), atoi(rcv->Text()));
}

void ServerStream(Rpc *rpc, Error *) {
    bool duplex = rpc->GetVar("duplex") != nullptr;
    for (int64_t i = 0; i < streamMessages && !rpc->ConnectionFailed(); ++i) {
        rpc->MakeVar("data")->Append(Message(i), kMessage);
        if (duplex)
            rpc->InvokeDuplex("chunk");
        else
            rpc->Invoke("chunk");
    }
    if (duplex) rpc->FlushDuplex();
    rpc->InvokeRelease();
}

void ServerPing(Rpc *rpc, Error *) {
    StrPtr *d = rpc->GetVar("data");
    if (d) rpc->SetVar("data", *d);
    rpc->InvokeRelease();
}

void ClientChunk(Rpc *rpc, Error *) {
    StrPtr *d = rpc->GetVar("data");
    if (!d) return;
    receivedBytes += d->Length();
    if (d->Length() == kMessage) receivedSample += Sample(d->Text(), kMessage);
}

const RpcDispatch kServer[] = {
    {"protocol", ServerProtocol},
    {"serve", ServerStream},
    {"ping", ServerPing},
    {nullptr, nullptr},
};
const RpcDispatch kClient[] = {{"chunk", ClientChunk}, {nullptr, nullptr}};

// Throw-away credentials for the listening side, generated by the library
// itself into a private directory that is removed afterwards.
class TlsDir {
public:
    TlsDir() {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-rpc-tls.XXXXXX";
        if (!mkdtemp(&path[0])) Fail("mkdtemp failed");
        chmod(path.c_str(), 0700);
        setenv("V9SSLDIR", path.c_str(), 1);
        Error e;
        RpcService::CredentialsTool(1, &e);
        if (e.Test()) Fail("TLS credentials: " + Text(e));
    }
    ~TlsDir() {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *entry = readdir(d))
                if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
                    unlink((path + "/" + entry->d_name).c_str());
            closedir(d);
        }
        rmdir(path.c_str());
    }

private:
    std::string path;
};

// A connected pair with the server's loop on its own thread; run() is the
// client's part, timed by the caller.
void WithRpcPair(bool tls, const std::function<void(Rpc &)> &run) {
    RpcService serverService, clientService;
    Error e;
    serverService.SetEndpoint(tls ? "ssl:127.0.0.1:0" : "127.0.0.1:0", &e);
    serverService.Listen(&e);
    if (e.Test()) Fail("listen: " + Text(e));
    serverService.AddDispatchTable(kServer);
    clientService.AddDispatchTable(kClient);
    std::string port = (tls ? "ssl:" : "") + std::string(serverService.GetListenAddress(NAF_PORT)->Text());
    clientService.SetEndpoint(port.c_str(), &e);
    if (e.Test()) Fail("endpoint: " + Text(e));

    Error se;
    std::thread server([&] {
        Rpc rpc(&serverService);
        rpc.Connect(&se);
        if (!se.Test()) rpc.DoHandshake(&se);
        if (!se.Test()) rpc.Loop();
        rpc.Disconnect();
    });
    Rpc client(&clientService);
    client.Connect(&e);
    if (!e.Test()) client.DoHandshake(&e);
    if (e.Test()) Fail("connect: " + Text(e));
    run(client);
    if (client.ConnectionFailed())
        Fail("connection failed: " + Text(*client.GetRecvError()) + Text(*client.GetSendError()));
    client.InvokeRelease();
    client.Disconnect();
    server.join();
    if (se.Test()) Fail("server: " + Text(se));
}

double RpcTransfer(const std::string &mode, int64_t bytes) {
    streamMessages = bytes / kMessage;
    std::unique_ptr<TlsDir> tlsDir;
    if (mode == "tls") tlsDir.reset(new TlsDir);
    double seconds = 0;
    WithRpcPair(mode == "tls", [&](Rpc &c) {
        if (mode == "compress") {
            Error e;
            c.StartCompression(&e);
            if (e.Test()) Fail("compression: " + Text(e));
        }
        // One round trip first: the connection is set up before the clock.
        c.SetVar("data", "warm");
        c.Invoke("ping");
        c.Loop();
        Clock::time_point start = Clock::now();
        double cpu = CpuSeconds();
        if (mode == "duplex") c.SetVar("duplex", "1");
        c.Invoke("serve");
        c.Loop();
        seconds = Since(start);
        measuredCpu = CpuSeconds() - cpu;
    });
    if (receivedBytes != streamMessages * kMessage || receivedSample != ExpectedSample(streamMessages))
        Fail("the stream arrived damaged or short");
    return seconds;
}

double RpcRoundTrips(int64_t count) {
    double seconds = 0;
    std::string ping(kPing, 'p');
    WithRpcPair(false, [&](Rpc &c) {
        c.SetVar("data", ping.c_str());
        c.Invoke("ping");
        c.Loop();
        Clock::time_point start = Clock::now();
        double cpu = CpuSeconds();
        for (int64_t i = 0; i < count && !c.ConnectionFailed(); ++i) {
            c.SetVar("data", ping.c_str());
            c.Invoke("ping");
            c.Loop();
        }
        seconds = Since(start);
        measuredCpu = CpuSeconds() - cpu;
    });
    return seconds;
}

// --- raw TCP ---

struct RawPair {
    int client = -1;
    int server = -1;
    RawPair() {
        uint16_t port = 0;
        int listener = bench::ListenLoopback(&port);
        if (listener < 0) Fail("raw listen failed");
        client = bench::ConnectLoopback(port);
        if (client < 0) Fail("raw connect failed");
        server = accept(listener, nullptr, nullptr);
        if (server < 0) Fail("raw accept failed");
        close(listener);
    }
    ~RawPair() {
        close(client);
        close(server);
    }
};

void WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0) Fail("raw write failed");
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void ReadAll(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k <= 0) Fail("raw read failed");
        p += k;
        n -= static_cast<size_t>(k);
    }
}

double RawTransfer(int64_t bytes) {
    int64_t messages = bytes / kMessage;
    RawPair pair;
    Clock::time_point start = Clock::now();
    double cpu = CpuSeconds();
    std::thread sender([&] {
        for (int64_t i = 0; i < messages; ++i) WriteAll(pair.server, Message(i), kMessage);
        shutdown(pair.server, SHUT_WR);
    });
    std::string buffer(kMessage, '\0');
    uint64_t sample = 0;
    for (int64_t i = 0; i < messages; ++i) {
        ReadAll(pair.client, &buffer[0], kMessage);
        sample += Sample(buffer.data(), kMessage);
    }
    double seconds = Since(start);
    sender.join();
    measuredCpu = CpuSeconds() - cpu;
    if (sample != ExpectedSample(messages)) Fail("the raw stream arrived damaged");
    return seconds;
}

double RawRoundTrips(int64_t count) {
    RawPair pair;
    std::thread echo([&] {
        char b[kPing];
        for (int64_t i = 0; i < count; ++i) {
            ReadAll(pair.server, b, kPing);
            WriteAll(pair.server, b, kPing);
        }
    });
    char b[kPing];
    memset(b, 'p', sizeof b);
    Clock::time_point start = Clock::now();
    double cpu = CpuSeconds();
    for (int64_t i = 0; i < count; ++i) {
        WriteAll(pair.client, b, kPing);
        ReadAll(pair.client, b, kPing);
    }
    double seconds = Since(start);
    echo.join();
    measuredCpu = CpuSeconds() - cpu;
    return seconds;
}

int Usage() {
    fprintf(stderr,
            "usage: bench_rpc transfer plain|duplex|compress|tls|raw [MiB]\n"
            "       bench_rpc roundtrip rpc|raw [count]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return Usage();
    std::string what = argv[1], mode = argv[2];
    int64_t amount = argc > 3 ? atoll(argv[3]) : 0;
    if (argc > 3 && amount <= 0) return Usage();
    MakePattern();

    if (what == "transfer") {
        int64_t bytes = (amount ? amount : 1024) << 20;
        double seconds;
        if (mode == "raw")
            seconds = RawTransfer(bytes);
        else if (mode == "plain" || mode == "duplex" || mode == "compress" || mode == "tls")
            seconds = RpcTransfer(mode, bytes);
        else
            return Usage();
        fprintf(stderr, "bench_rpc: cpu %.3f s\n", measuredCpu);
        printf("%.1f %ld\n", double(bytes) / 1e6 / seconds, PeakKb());
        return 0;
    }
    if (what == "roundtrip") {
        int64_t count = amount ? amount : 20000;
        double seconds;
        if (mode == "raw")
            seconds = RawRoundTrips(count);
        else if (mode == "rpc")
            seconds = RpcRoundTrips(count);
        else
            return Usage();
        fprintf(stderr, "bench_rpc: cpu %.3f s\n", measuredCpu);
        printf("%.0f %ld\n", double(count) / seconds, PeakKb());
        return 0;
    }
    return Usage();
}
