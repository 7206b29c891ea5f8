/*
 * Exercises TCP endpoints and transports over real loopback sockets: data transfer, socket
 * options, closing, time limits, keep-alive callbacks, TLS detection, address checks and failures.
 * Most tests build a LoopbackPair, which listens on a port chosen by the kernel, connects a client
 * and accepts the server side, and then drive the two ends against each other. Settings are
 * process-wide, so TunableScope changes them for one block and has to come before the pair that
 * should see them. CountingKeepAlive makes interrupted waits end after a known number of polls.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/nettcpendpoint.h"
#include "net/nettcptransport.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return S(out);
}

// Sets one tunable for the life of the object and puts the old value back afterwards. The old
// value is read in the initializer list, before the body overwrites it. Declared ahead of a
// LoopbackPair, it is destroyed after it, so the sockets are opened and closed under the changed
// value.
class TunableScope {
public:
    TunableScope(int index, int value) : index(index), saved(Tunables::Value(index))
    {
        Tunables::SetValue(index, value);
    }
    ~TunableScope() { Tunables::SetValue(index, saved); }

private:
    int index;
    int saved;
};

// Answers "alive" a fixed number of times, then "stop".
class CountingKeepAlive : public KeepAlive {
public:
    explicit CountingKeepAlive(int aliveAnswers, int pollMs = 50)
        : left(aliveAnswers), poll(pollMs) {}
    // The post-decrement makes the first aliveAnswers calls true. With 2 the answers are yes, yes,
    // no, and polls ends at 3, the stopping call included.
    int IsAlive() override
    {
        ++polls;
        return left-- > 0;
    }
    int PollMs() override { return poll; }
    std::atomic<int> polls{ 0 };

private:
    std::atomic<int> left;
    int poll;
};

// A listening loopback endpoint on an ephemeral port, a connected client
// and the accepted server side.
class LoopbackPair {
public:
    // Stops at the first failure and leaves the remaining pointers null, which Ok reports, so
    // tests check Ok before touching either side. The address is read back after Listen because
    // port 0 lets the kernel choose. A prefix such as "tcp6:" is put before that address for the
    // client.
    explicit LoopbackPair(const char *listenText = "127.0.0.1:0", const char *clientPrefix = "")
    {
        listener.reset(NetEndPoint::Create(listenText, &e));
        if (!listener)
            return;
        listener->Listen(&e);
        if (e.Test())
            return;
        NetPortParser bound(*listener->GetListenAddress(2));
        port = bound.PortNumber();
        connectText = std::string(clientPrefix) + S(*listener->GetListenAddress(2));
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(connectText.c_str(), &e));
        client.reset(ep->Connect(&e));
        if (!client)
            return;
        // One thread can do both steps: the kernel completes the connection in the listen queue,
        // so Connect returns before Accept is called.
        server.reset(listener->Accept(nullptr, &e));
    }
    // The client goes first, so the server's close finds the peer's end of
    // stream at once instead of waiting for it.
    ~LoopbackPair()
    {
        client.reset();
        server.reset();
    }
    bool Ok() const { return client && server && !e.Test(); }

    Error e;
    int port = 0;
    std::string connectText;
    std::unique_ptr<NetEndPoint> listener;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;
};

// Since 131 is odd, the bytes run through all 256 values before repeating. Seed 7 gives 7, 138, 13
// and so on. Two seeds such as 1 and 2 differ at every position, so data that ends up in the wrong
// direction is noticed.
std::string Pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

// Ends early on end of stream or error and returns what came so far, so callers find a shortfall
// by comparing. A read isn't capped at the bytes still wanted, so the result can be longer than n
// if the peer sent more.
std::string ReceiveAll(NetTransport *t, size_t n, Error *e)
{
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < n) {
        int r = t->Receive(buf.data(), static_cast<int>(buf.size()), e);
        if (r <= 0)
            break;
        got.append(buf.data(), static_cast<size_t>(r));
    }
    return got;
}

TEST(NetTcp, EphemeralPortConnectAcceptBothWays)
{
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    EXPECT_GT(p.port, 0);
    EXPECT_TRUE(p.listener->IsListening());
    EXPECT_GE(p.listener->GetFd(), 0);

    EXPECT_FALSE(p.client->IsAccepted());
    EXPECT_TRUE(p.server->IsAccepted());
    EXPECT_EQ(p.client->IsSocketTransport(), 1);
    EXPECT_EQ(S(*p.client->GetPeerAddress(2)), "127.0.0.1:" + std::to_string(p.port));
    EXPECT_EQ(p.server->GetPortNum(), p.port);
    EXPECT_EQ(S(*p.server->GetAddress(2)), "127.0.0.1:" + std::to_string(p.port));
    // Together with the checks around it this shows the flags: 2 gives host and port, 4 alone
    // gives the bare host, and both together still include the port.
    EXPECT_EQ(S(*p.client->GetPeerAddress(4 | 2)), "127.0.0.1:" + std::to_string(p.port));
    EXPECT_EQ(S(*p.client->GetPeerAddress(4)), "127.0.0.1");
    EXPECT_FALSE(p.client->IsSockIPv6());
    EXPECT_GT(p.client->GetSendBuffering(), 0);
    EXPECT_GT(p.client->GetRecvBuffering(), 0);

    Error e;
    p.client->Send("hello", 5, &e);
    char buf[16];
    EXPECT_EQ(p.server->Receive(buf, sizeof(buf), &e), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Several megabytes the other way: the non-blocking writer must carry on
    // through partial writes while the reader drains.
    std::string big = Pattern(4 << 20, 7);
    // The send runs in its own thread because the main thread has to read meanwhile. With nobody
    // reading, it would stall once the socket buffers were full.
    std::thread writer([&] {
        Error we;
        p.server->Send(big.data(), static_cast<int>(big.size()), &we);
        EXPECT_FALSE(we.Test()) << Fmt(we);
    });
    std::string got = ReceiveAll(p.client.get(), big.size(), &e);
    writer.join();
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(got == big);

    StrBuf info;
    EXPECT_EQ(p.client->GetTcpInfo(&info), 1);
    EXPECT_NE(S(info).find("snd_cwnd "), std::string::npos);
    EXPECT_EQ(p.client->GetTcpInfo(nullptr), 0);
}

// Both peers push megabytes at each other through SendOrReceive: each call
// must drain incoming bytes while it writes, or both block for ever.
TEST(NetTcp, DuplexTransferDoesNotDeadlock)
{
    for (int autoTune : { 0, 1 }) {
        SCOPED_TRACE(autoTune);
        TunableScope tune(TUNE_NET_AUTOTUNE, autoTune);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok()) << Fmt(p.e);
        const size_t n = 8 << 20;
        std::string a = Pattern(n, 1), b = Pattern(n, 2);

        // Runs one side until all of its output is written and n bytes have arrived. SendOrReceive
        // moves sendNext and recvNext forward, so sending resumes where it stopped, while the
        // receive window is set afresh for each call and its filled part appended to in.
        auto pump = [&](NetTransport *t, std::string *out, std::string *in) {
            Error se, re;
            std::vector<char> buf(1 << 16);
            NetIoPtrs io;
            io.sendNext = &(*out)[0];
            io.sendEnd = io.sendNext + out->size();
            while (io.sendNext < io.sendEnd || in->size() < n) {
                io.recvNext = buf.data();
                // Once everything has arrived the window is empty, which leaves the call only
                // writing to do.
                io.recvEnd = in->size() < n ? buf.data() + buf.size() : buf.data();
                char *start = io.recvNext;
                if (!t->SendOrReceive(io, &se, &re))
                    break;
                in->append(start, static_cast<size_t>(io.recvNext - start));
            }
            EXPECT_FALSE(se.Test()) << Fmt(se);
            EXPECT_FALSE(re.Test()) << Fmt(re);
        };
        std::string gotA, gotB;
        // The strings are crossed: the client sends a and collects gotB, the server sends b and
        // collects gotA. Each result string is written by one thread and compared only after both
        // joins.
        std::thread t1(pump, p.client.get(), &a, &gotB);
        std::thread t2(pump, p.server.get(), &b, &gotA);
        t1.join();
        t2.join();
        EXPECT_TRUE(gotA == a);
        EXPECT_TRUE(gotB == b);
    }
}

// If getsockopt fails, v keeps its -1, a value that no equality check here expects.
int IntOpt(int fd, int level, int option)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, option, &v, &len);
    return v;
}

TEST(NetTcp, TransportSocketOptionsFollowTheTunables)
{
    {
        // The scopes stand before the pair because the options are expected to follow the values
        // in force when the sockets are set up. The inner block restores them before the second
        // half chooses its own.
        TunableScope count(TUNE_NET_KEEPALIVE_COUNT, 4);
        TunableScope idle(TUNE_NET_KEEPALIVE_IDLE, 0);  // 0: the system's own
        TunableScope nagle(TUNE_NET_NAGLE, 0);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok()) << Fmt(p.e);
        for (NetTransport *t : { p.client.get(), p.server.get() }) {
            int fd = t->GetFd();
            EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
            EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
            // The test sets no interval, so 20 is what the transport applies by itself.
            EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 20);
            EXPECT_NE(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
        }
    }
    TunableScope off(TUNE_NET_KEEPALIVE_DISABLE, 1);
    // The opposite of the first half: 0 turned TCP_NODELAY on, while 2 must leave it off.
    TunableScope nagle(TUNE_NET_NAGLE, 2);
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    EXPECT_EQ(IntOpt(p.client->GetFd(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(IntOpt(p.client->GetFd(), IPPROTO_TCP, TCP_NODELAY), 0);
}

// Collects debug output for later searching. Take is static so that it can serve as a plain
// callback, with the object passed in as ctx, and it copies the text into its own string. Has
// wants both conditions met by the same line; an empty part matches any line with the right start.
struct DebugLines {
    std::vector<std::string> lines;
    static void Take(void *ctx, StrBuf *line)
    {
        static_cast<DebugLines *>(ctx)->lines.emplace_back(line->Text(), line->Length());
    }
    bool Has(const std::string &start, const std::string &part) const
    {
        for (const std::string &l : lines)
            if (l.compare(0, start.size(), start) == 0 && l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

TEST(NetTcp, DebugLinesNameTheSide)
{
    V9DebugConfig config;
    DebugLines out;
    config.callback = DebugLines::Take;
    config.context = &out;
    // Installed before the pair is built, since the expected lines come from listening, connecting
    // and accepting, and removed again before the collected lines are examined.
    V9DebugConfig::SetCurrent(&config);
    {
        TunableScope net(DT_NET, 1);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    }
    V9DebugConfig::SetCurrent(nullptr);
    EXPECT_TRUE(out.Has("-> ", "NetTcpEndPoint 127.0.0.1:")) << "listening line";
    EXPECT_TRUE(out.Has("-> ", "NetTcpTransport 127.0.0.1:")) << "accepted transport";
    EXPECT_TRUE(out.Has("<- ", "NetTcpTransport 127.0.0.1:")) << "connected transport";
    EXPECT_TRUE(out.Has("<- ", "NetTcpEndpoint connect on ")) << "connect line";
    EXPECT_TRUE(out.Has("NetTcpEndPoint::GetAddrInfo(port=[127.0.0.1]:0, family=2", ""));
}

TEST(NetTcp, PeerCloseIsEndOfStreamWithoutError)
{
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    Error e;
    // The three bytes are queued ahead of the close, so the server reads them first and sees the
    // end of stream, 0, only on the next call.
    p.client->Send("bye", 3, &e);
    p.client->Close();
    EXPECT_EQ(p.client->GetFd(), -1);

    char buf[8];
    EXPECT_EQ(p.server->Receive(buf, sizeof(buf), &e), 3);
    EXPECT_EQ(p.server->Receive(buf, sizeof(buf), &e), 0);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(p.server->IsAlive(), 0);

    // Writing on into the closed connection fails with an error, not SIGPIPE.
    std::string chunk(1 << 16, 'x');
    // The kernel can still accept a write after the peer has closed; the failure shows once the
    // peer's reset has come back. Up to 64 chunks of 64 KiB give it time to arrive.
    for (int i = 0; i < 64 && !e.Test(); ++i)
        p.server->Send(chunk.data(), static_cast<int>(chunk.size()), &e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::TcpSend)) << Fmt(e);

    // After its own close a transport refuses to send instead of dropping
    // the bytes quietly.
    Error closed;
    p.server->Close();
    p.server->Send("lost", 4, &closed);
    EXPECT_EQ(Fmt(closed), "TCP send failed.");
    EXPECT_EQ(p.server->Receive(buf, sizeof(buf), &closed), -1);
}

TEST(NetTcp, ShutdownHalfClosesOnlyTheConnectingSide)
{
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    Error e;
    p.server->Shutdown();  // accepted: never half-closed
    EXPECT_EQ(p.client->IsAlive(), 1);

    // Ends only the client's sending direction. The server reads 0, but the way back stays open.
    p.client->Shutdown();
    char buf[8];
    EXPECT_EQ(p.server->Receive(buf, sizeof(buf), &e), 0);
    // The client can still read what the server sends after that.
    p.server->Send("late", 4, &e);
    EXPECT_EQ(p.client->Receive(buf, sizeof(buf), &e), 4);
    EXPECT_FALSE(e.Test()) << Fmt(e);
}

// A peer that half-closes after its request still reads the answer: the
// end of stream must not stop what is pending from being written, neither
// on the read that finds it nor on the flush.
TEST(NetTcp, RepliesPendingAtThePeersEndOfStreamAreWritten)
{
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    Error ce;
    p.client->Send("ask", 3, &ce);
    p.client->Shutdown();
    // Bounds the final read, so a reply that never arrives fails the test after ten seconds
    // instead of hanging it.
    p.client->SetMaxWait(10000);

    // release leaves p.server null, so the pair no longer owns the transport and its destructor
    // closes only the client and the listener.
    NetBuffer server(p.server.release());
    Error re, se;
    char buf[8];
    ASSERT_EQ(server.Receive(buf, 3, &re, &se), 3);
    server.Send("reply-1.", 8, &re, &se);  // held back: smaller than the send limit
    EXPECT_EQ(server.Receive(buf, 1, &re, &se), 0) << "end of stream";
    server.Send("reply-2.", 8, &re, &se);
    server.Flush(&re, &se);
    EXPECT_FALSE(re.Test()) << Fmt(re);
    EXPECT_FALSE(se.Test()) << Fmt(se);
    // Sixteen bytes are the two replies of eight, and the comparison also fixes their order: the
    // one held back before the end of stream comes first.
    EXPECT_EQ("reply-1.reply-2.", ReceiveAll(p.client.get(), 16, &ce)) << Fmt(ce);
}

TEST(NetTcp, TimeOutMessages)
{
    // The limit comes once from the tunable and once from SetMaxWait with the tunable at 0. The
    // message counts whole seconds, so 1500 ms is reported as 1.
    struct {
        int tunableSeconds;
        int maxWaitMs;  // -1: from the tunable
        const char *message;
    } cases[] = {
        { 1, -1, "TCP receive exceeded maximum configured duration of 1 seconds." },
        { 0, 1500, "TCP receive exceeded maximum configured duration of 1 seconds." },
    };
    for (const auto &c : cases) {
        TunableScope wait(TUNE_NET_MAXWAIT, c.tunableSeconds);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok()) << Fmt(p.e);
        if (c.maxWaitMs >= 0)
            p.client->SetMaxWait(c.maxWaitMs);
        Error e;
        char buf[8];
        EXPECT_EQ(p.client->Receive(buf, sizeof(buf), &e), -1);
        EXPECT_TRUE(e.CheckId(MsgRpc::MaxWait));
        EXPECT_EQ(Fmt(e), c.message);
    }

    // A peer that never reads: the send side runs into the same limit.
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    p.client->SetMaxWait(1000);
    // 64 MiB is meant to be far more than the socket buffers on both sides hold, so Send has to
    // stop and wait for a reader that never comes.
    std::string flood(64 << 20, 'f');
    Error e;
    p.client->Send(flood.data(), static_cast<int>(flood.size()), &e);
    EXPECT_EQ(Fmt(e), "TCP send exceeded maximum configured duration of 1 seconds.");
}

TEST(NetTcp, KeepAliveStopsBlockedReceive)
{
    LoopbackPair p;
    ASSERT_TRUE(p.Ok()) << Fmt(p.e);
    // Two alive answers and then a stop, at 50 ms a poll, end the wait after roughly 150 ms with
    // three polls counted.
    CountingKeepAlive ka(2);
    p.client->SetBreak(&ka);
    Error e;
    char buf[8];
    EXPECT_EQ(p.client->Receive(buf, sizeof(buf), &e), -1);
    EXPECT_EQ(Fmt(e), "TCP receive interrupted by client.");
    EXPECT_EQ(ka.polls.load(), 3);
}

TEST(NetTcp, KeepAliveStopsPollingAccept)
{
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("127.0.0.1:0", &e));
    ep->Listen(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // Each poll waits the fixed half second; the third answer stops it.
    CountingKeepAlive ka(2);
    std::unique_ptr<NetTransport> t(ep->Accept(&ka, &e));
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(e.CheckId(MsgRpc::Break));
    EXPECT_EQ(ka.polls.load(), 3);

    // A waiting connection is taken while the callback says alive.
    Error ce;
    // The interrupted Accept left the listening socket open, so the same endpoint serves this
    // second round.
    std::unique_ptr<NetEndPoint> cep(NetEndPoint::Create(ep->GetListenAddress(2)->Text(), &ce));
    std::unique_ptr<NetTransport> c(cep->Connect(&ce));
    ASSERT_TRUE(c) << Fmt(ce);
    // A hundred answers at half a second each allow up to about 50 seconds. A connection that is
    // never noticed therefore ends in a stop, not a hang.
    CountingKeepAlive alive(100);
    Error ae;
    std::unique_ptr<NetTransport> s(ep->Accept(&alive, &ae));
    EXPECT_TRUE(s) << Fmt(ae);
}

TEST(NetTcp, TlsClientHelloOnPlainPortIsRecognised)
{
    // The first three bytes decide. A TLS handshake record starts with 22, then major version 3
    // and a minor version, here accepted up to 4. Signature 1 means recognised, 2 something else,
    // and 0 too few bytes to tell, as with { 22, 3 }. Only 1 leads to a refusal.
    struct {
        std::vector<unsigned char> first;
        int signature;
        bool refused;
    } cases[] = {
        { { 22, 3, 1, 0, 5, 1 }, 1, true },
        { { 22, 3, 4 }, 1, true },
        { { 22, 3, 5 }, 2, false },
        { { 22, 2, 1 }, 2, false },
        { { 'G', 'E', 'T' }, 2, false },
        { { 22, 3 }, 0, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signature);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok()) << Fmt(p.e);
        Error e;
        p.client->Send(reinterpret_cast<const char *>(c.first.data()),
                       static_cast<int>(c.first.size()), &e);
        // The cast is needed because the signature check is called on the concrete TCP class. It
        // can run ahead of PeekHandshake on the same bytes because peeking leaves them in the
        // socket.
        auto *server = static_cast<NetTcpTransport *>(p.server.get());
        EXPECT_EQ(server->PeekSslSignature(server->GetFd()), c.signature);
        p.server->PeekHandshake(&e);
        EXPECT_EQ(e.CheckIds(MsgRpc::SslNoSsl) != 0, c.refused) << Fmt(e);
        if (c.refused) {
            // A refusal also closes the transport, so its descriptor is gone.
            EXPECT_EQ(p.server->GetFd(), -1);
            EXPECT_NE(Fmt(e).find("Failed client SSL connection setup, server not using SSL."),
                      std::string::npos);
        } else {
            // Peeking consumed nothing.
            char buf[16];
            EXPECT_EQ(p.server->Receive(buf, sizeof(buf), &e), static_cast<int>(c.first.size()));
        }
    }
}

TEST(NetTcp, ConnectAndListenFailures)
{
    // A port that was just free: nothing listens there.
    int freePort;
    {
        // The pair lives just long enough to yield a port number. Leaving the block closes the
        // listener, so a later connect to that port is refused.
        LoopbackPair p;
        ASSERT_TRUE(p.Ok());
        freePort = p.port;
    }
    std::string refused = "127.0.0.1:" + std::to_string(freePort);

    // Errors stack up: the cause is added first and the general connect or listen message last,
    // which is why at least two are required. Port 65536 is one past the largest valid number,
    // 65535.
    struct {
        std::string text;
        bool listen;
        const ErrorId *first;  // oldest message
        std::string last;      // newest message
    } cases[] = {
        { refused, false, &MsgOs::Sys, "TCP connect to " + refused + " failed." },
        { "127.0.0.1:65536", false, &MsgRpc::TcpPortInvalid,
          "TCP connect to 127.0.0.1:65536 failed." },
        { "127.0.0.1:99999999", true, &MsgRpc::TcpPortInvalid,
          "TCP listen on 127.0.0.1:99999999 failed." },
        { "a,b:1666", false, &MsgRpc::BadV9Port, "TCP connect to a,b:1666 failed." },
        { "[::1]", true, &MsgCommand::NetPortMissing, "TCP listen on [::1] failed." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.text.c_str(), &e));
        ASSERT_TRUE(ep);
        if (c.listen) {
            ep->Listen(&e);
            EXPECT_FALSE(ep->IsListening());
        } else {
            EXPECT_EQ(ep->Connect(&e), nullptr);
        }
        ASSERT_GE(e.GetErrorCount(), 2);
        EXPECT_EQ(e.GetId(0)->UniqueCode(), c.first->UniqueCode());
        StrBuf last;
        // Fmt counts messages from 1 while GetId counts from 0, so passing the count formats the
        // newest message alone.
        e.Fmt(e.GetErrorCount(), &last);
        EXPECT_EQ(S(last), c.last);
    }

    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(refused.c_str(), &e));
    ep->Connect(&e);
    // The system error must name the failing call and the address, followed by the reason, whose
    // wording is left open.
    EXPECT_NE(Fmt(e).find("connect: " + refused + ": "), std::string::npos) << Fmt(e);

    // The same port twice: the second listen cannot bind.
    LoopbackPair p;
    ASSERT_TRUE(p.Ok());
    std::string taken = "127.0.0.1:" + std::to_string(p.port);
    Error le;
    std::unique_ptr<NetEndPoint> second(NetEndPoint::Create(taken.c_str(), &le));
    second->Listen(&le);
    EXPECT_NE(Fmt(le).find("bind: " + taken + ": "), std::string::npos) << Fmt(le);
    // A listen that fails must not leave its socket behind in the endpoint.
    EXPECT_EQ(second->GetFd(), -1);
}

TEST(NetTcp, Ipv6Loopback)
{
    LoopbackPair p("tcp6:[::1]:0", "tcp6:");
    // Any error while the pair was being built counts as missing IPv6 support and skips the test.
    // The assertion below then catches only a side that is null without an error.
    if (!p.listener || p.e.Test())
        GTEST_SKIP() << "no IPv6 loopback: " << Fmt(p.e);
    ASSERT_TRUE(p.Ok()) << Fmt(p.e) << " " << p.connectText;
    EXPECT_TRUE(p.client->IsSockIPv6());
    EXPECT_EQ(S(*p.server->GetAddress(2)), "[::1]:" + std::to_string(p.port));
    // The option must be on, so that this listener takes IPv6 connections only and leaves the IPv4
    // side of the port alone.
    int only = 0;
    socklen_t len = sizeof(only);
    getsockopt(p.listener->GetFd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len);
    EXPECT_EQ(only, 1);
    Error e;
    p.server->Send("v6", 2, &e);
    char buf[4];
    EXPECT_EQ(p.client->Receive(buf, sizeof(buf), &e), 2);
}

TEST(NetTcp, EndpointHostAndLocalHostChecks)
{
    Error e;
    // Nothing is connected here; the answers come from the address text. The host is stored bare
    // and gets its brackets back only for printing, and an IPv6 literal without a prefix is
    // treated as "tcp6".
    std::unique_ptr<NetEndPoint> v6(NetEndPoint::Create("[::1]:1666", &e));
    EXPECT_EQ(S(*v6->GetHost()), "::1");
    StrBuf printable;
    v6->GetPrintableHost(printable);
    EXPECT_EQ(S(printable), "[::1]");
    EXPECT_EQ(v6->IsCommandPipe(), 0);
    EXPECT_EQ(v6->IsSsl(), 0);
    EXPECT_EQ(S(v6->GetPortParser().Prefix()), "tcp6");

    struct {
        const char *text;
        bool local;
    } cases[] = {
        { "", true },           { "1666", true },           { "rsh:cmd", true },
        { "[::1]:1666", true }, { "127.0.0.1:1666", true }, { "127.0.0.2:1666", false },
        { "localhost:1666", true },
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetTcpEndPoint::IsLocalHost(c.text, NetTcpEndPoint::MODE_CONNECT), c.local)
            << c.text;

    LoopbackPair p;
    ASSERT_TRUE(p.Ok());
    std::string same = "127.0.0.1:" + std::to_string(p.port);
    // Takes the neighbouring port as one that differs, and goes to 1 when the port is 65535 so
    // that the number stays valid.
    std::string other = "127.0.0.1:" + std::to_string(p.port == 65535 ? 1 : p.port + 1);
    EXPECT_EQ(p.listener->PortMismatch(same.c_str()), 0);
    EXPECT_EQ(p.listener->PortMismatch(other.c_str()), 1);
    // Text that can't be parsed as a port counts as a mismatch.
    EXPECT_EQ(p.listener->PortMismatch("a,b:1"), 1);
    EXPECT_EQ(p.listener->CheckListenAddress(&e), 0) << Fmt(e);
}

TEST(NetTcp, UnixSocketConnect)
{
    Error e;
    EXPECT_EQ(NetTcpEndPoint::ConnectUnixSocket("", &e), -1);
    EXPECT_EQ(Fmt(e),
              "Fail to setup Unix-domain socket during open with error: invalid filename.");

    // mkdtemp replaces the X characters in place, so this must be a writable array. The fresh
    // directory keeps the socket path from clashing with another run.
    char dir[] = "/tmp/korvo-unix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/sock";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path is 27 characters plus the terminator, well within sun_path.
    strcpy(sun.sun_path, path.c_str());
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(ls, 4), 0);

    Error ce;
    // No accept is needed: the connection completes in the queue that listen opened.
    int fd = NetTcpEndPoint::ConnectUnixSocket(path.c_str(), &ce);
    EXPECT_GE(fd, 0) << Fmt(ce);
    if (fd >= 0)
        close(fd);
    // Closing a Unix-domain socket leaves its file behind. The file has to go before rmdir, which
    // removes only an empty directory.
    close(ls);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
