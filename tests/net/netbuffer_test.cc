#include "net/netbuffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/netendpoint.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/net/testtransports.h"

namespace {

// Restores the tunables a test changes.
class TunableTest : public ::testing::Test {
protected:
    void Set(int index, int value) {
        saved.push_back({index, Tunables::Value(index)});
        Tunables::SetValue(index, value);
    }
    void TearDown() override {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            Tunables::SetValue(it->first, it->second);
    }
    std::vector<std::pair<int, int>> saved;
};

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

// A plain zlib raw inflate of a whole captured stream.
std::string RawInflate(const std::string &in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    EXPECT_EQ(z.avail_in, 0u);
    EXPECT_NE(r, Z_STREAM_END);  // sync-flushed, never finished
    inflateEnd(&z);
    return out;
}

// A plain zlib raw deflate of each piece, sync-flushed after each.
std::string RawDeflate(const std::vector<std::string> &pieces, int finish = Z_SYNC_FLUSH) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out;
    char buf[16384];
    for (size_t i = 0; i < pieces.size(); ++i) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(pieces[i].data()));
        z.avail_in = static_cast<uInt>(pieces[i].size());
        int flush = i + 1 == pieces.size() ? finish : Z_SYNC_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

std::string Take(NetBuffer &b, int n, Error *e) {
    std::string s(n, '\0');
    int got = b.Receive(&s[0], n, e, e);
    return got == n ? s : std::string("<failed>");
}

}  // namespace

using NetBufferTest = TunableTest;

TEST_F(NetBufferTest, SmallWritesWaitForTheLimitAFlushOrARead) {
    Set(TUNE_NET_SENDLIMIT, 4096);
    auto *t = new ScriptedTransport("reply");
    t->gateBytes = 1 << 30;  // no input until the read below
    NetBuffer b(t);
    Error e;

    b.Send("0123456789", 10, &e, &e);
    EXPECT_TRUE(t->calls.empty());
    b.Flush(&e, &e);
    EXPECT_EQ(t->sent, "0123456789");

    // Collected writes go out once a later write finds the limit reached.
    std::string a(4000, 'a'), c(100, 'c');
    b.Send(a.data(), 4000, &e, &e);
    b.Send(c.data(), 100, &e, &e);
    EXPECT_EQ(t->sent.size(), 10u);
    b.Send("z", 1, &e, &e);
    EXPECT_EQ(t->sent, "0123456789" + a + c);

    // A read carries the pending byte with it.
    t->gateBytes = static_cast<int>(t->sent.size()) + 1;
    EXPECT_EQ(Take(b, 5, &e), "reply");
    EXPECT_EQ(t->sent.back(), 'z');
    EXPECT_FALSE(e.Test());
}

TEST_F(NetBufferTest, LargeTransfersBypassTheBuffers) {
    Set(TUNE_NET_SENDLIMIT, 4096);
    Set(TUNE_NET_RCVBUFSIZE, 4096);
    std::string in = RandomBytes(20000, 1);
    auto *t = new ScriptedTransport(in);
    t->gateBytes = 1 << 30;
    NetBuffer b(t);
    Error e;

    std::string out = RandomBytes(10000, 2);
    b.Send(out.data(), static_cast<int>(out.size()), &e, &e);
    ASSERT_FALSE(t->calls.empty());
    EXPECT_EQ(t->calls[0].sendNext, out.data());
    EXPECT_EQ(t->sent, out);

    // Nothing buffered and a read of at least the capacity: straight into
    // the caller's memory, one capacity per call.
    t->calls.clear();
    t->gateBytes = 0;
    std::string got(8192, '\0');
    ASSERT_EQ(b.Receive(&got[0], 8192, &e, &e), 8192);
    ASSERT_EQ(t->calls.size(), 2u);
    EXPECT_EQ(t->calls[0].recvNext, got.data());
    EXPECT_EQ(t->calls[0].recvSpace, 4096);
    EXPECT_EQ(t->calls[1].recvNext, got.data() + 4096);
    EXPECT_EQ(got, in.substr(0, 8192));

    // A smaller read goes through the buffer and leaves the rest there.
    EXPECT_EQ(Take(b, 100, &e), in.substr(8192, 100));
    EXPECT_GT(b.RecvBuffered(), 0);
    EXPECT_EQ(Take(b, 8000, &e), in.substr(8292, 8000));
}

// A transport that keeps what a read does not take (TLS) gets smaller reads
// straight into the caller's memory too, offered exactly the rest of the
// read and never the memory after it.
TEST_F(NetBufferTest, DirectReadsOfATransportThatKeepsTheRest) {
    Set(TUNE_NET_RCVBUFSIZE, 4096);
    std::string in = RandomBytes(20000, 3);
    auto *t = new ScriptedTransport(in, 1000);
    t->directRead = 1500;
    NetBuffer b(t);
    Error e;

    std::string got(2500, '\0');
    ASSERT_EQ(b.Receive(&got[0], 2500, &e, &e), 2500);
    ASSERT_EQ(t->calls.size(), 3u);
    EXPECT_EQ(t->calls[0].recvNext, got.data());
    EXPECT_EQ(t->calls[0].recvSpace, 2500);
    EXPECT_EQ(t->calls[1].recvSpace, 1500);
    // Less than the transport's size is left: the last piece is buffered.
    EXPECT_NE(t->calls[2].recvNext, got.data() + 2000);
    EXPECT_EQ(got, in.substr(0, 2500));
    EXPECT_EQ(b.RecvBuffered(), 500);

    // A read below that size goes through the buffer, one larger than the
    // buffer is offered one buffer's worth at a time.
    EXPECT_EQ(Take(b, 1000, &e), in.substr(2500, 1000));
    t->calls.clear();
    std::string big(9000, '\0');
    ASSERT_EQ(b.Receive(&big[0], 9000, &e, &e), 9000);
    for (const auto &c : t->calls) EXPECT_LE(c.recvSpace, 4096);
    EXPECT_EQ(big, in.substr(3500, 9000));
}

TEST_F(NetBufferTest, ReceiveBufferGrowsOnlyWhenFullAndTuned) {
    struct Case {
        int autotune;
        int maxSize;
        std::vector<int> capacities;  // after each Fill that brought bytes
    } cases[] = {
        {1, 3500, {1024, 2048, 3072, 3500}},
        {1, 1 << 20, {1024, 2048, 3072, 4096, 5120}},
        {0, 1 << 20, {1024}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.autotune * 10000000 + c.maxSize);
        Set(TUNE_NET_RCVBUFSIZE, 1024);
        Set(TUNE_NET_AUTOTUNE, c.autotune);
        Set(TUNE_NET_RCVBUFMAXSIZE, c.maxSize);
        std::string in = RandomBytes(5120, 3);
        NetBuffer b(new ScriptedTransport(in, 1024));
        Error e;
        std::vector<int> seen;
        while (b.Fill(&e, &e)) seen.push_back(b.GetRecvCapacity());
        EXPECT_EQ(seen, c.capacities);
        EXPECT_EQ(b.RecvBuffered(), c.capacities.back() < 5120 ? c.capacities.back() : 5120);
        // Growth kept every byte in order.
        EXPECT_EQ(Take(b, b.RecvBuffered(), &e), in.substr(0, seen.empty() ? 0 : seen.back()));
        TearDown();
        saved.clear();
    }
}

TEST_F(NetBufferTest, ResizeKeepsPendingAndBufferedBytes) {
    auto *t = new ScriptedTransport("abcdef");
    NetBuffer b(t);
    Error e;
    b.Send("pending", 7, &e, &e);
    ASSERT_EQ(b.Fill(&e, &e), 1);  // also writes the pending bytes
    EXPECT_EQ(t->sent, "pending");
    b.Send("more", 4, &e, &e);

    int recv = b.GetRecvCapacity(), send = b.GetSendCapacity();
    b.ResizeBuffers(2000, 2000);  // smaller: unchanged
    EXPECT_EQ(b.GetRecvCapacity(), recv);
    EXPECT_EQ(b.GetSendCapacity(), send);
    b.ResizeBuffers(recv * 2, send * 2);
    EXPECT_EQ(b.GetRecvCapacity(), recv * 2);
    EXPECT_EQ(b.GetSendCapacity(), send * 2);

    EXPECT_EQ(Take(b, 6, &e), "abcdef");
    b.Flush(&e, &e);
    EXPECT_EQ(t->sent, "pendingmore");
}

TEST_F(NetBufferTest, PeerGoneDropsBufferedBytesAndDuplexWaitSeesBuffer) {
    auto *t = new ScriptedTransport("buffered");
    NetBuffer b(t);
    Error e;
    EXPECT_EQ(b.DuplexWait(), 7);  // nothing buffered: the transport's answer
    ASSERT_EQ(b.Fill(&e, &e), 1);
    EXPECT_EQ(b.DuplexWait(), 1);
    EXPECT_EQ(b.IsAlive(), 1);
    EXPECT_EQ(b.RecvBuffered(), 8);

    t->alive = 0;
    EXPECT_EQ(b.IsAlive(), 0);
    EXPECT_EQ(b.RecvBuffered(), 0);
    EXPECT_FALSE(b.HasBufferedInput());
}

TEST_F(NetBufferTest, CompressedOutputIsOneSyncFlushedRawDeflateStream) {
    auto *t = new ScriptedTransport;
    NetBuffer b(t);
    Error e;
    b.Send("plain", 5, &e, &e);  // written before the switch: stays plain
    b.SendCompression(&e);
    b.SendCompression(&e);  // already on: the same stream continues
    ASSERT_FALSE(e.Test());

    std::string big(300000, 'x'), noise = RandomBytes(200000, 4);
    std::string want;
    for (const std::string &s : {std::string("small"), big, noise, std::string(1, '\0')}) {
        b.Send(s.data(), static_cast<int>(s.size()), &e, &e);
        want += s;
    }
    b.Flush(&e, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(t->sent.substr(0, 5), "plain");
    EXPECT_EQ(RawInflate(t->sent.substr(5)), want);

    // Everything written so far is readable before any more arrives; the
    // next flush continues the same stream.
    b.Send("tail", 4, &e, &e);
    b.Flush(&e, &e);
    EXPECT_EQ(RawInflate(t->sent.substr(5)), want + "tail");
    EXPECT_LT(t->sent.size(), want.size() / 2);
}

TEST_F(NetBufferTest, ReadsAPlainRawDeflateStreamInAnyPieces) {
    std::vector<std::string> messages = {"hello", std::string(70000, 'r'), RandomBytes(50000, 5),
                                         "x"};
    std::string stream = RawDeflate(messages);
    for (int piece : {1, 7, 4096, 1 << 30}) {
        SCOPED_TRACE(piece);
        std::string in = "head" + stream;  // bytes before the switch are plain
        NetBuffer b(new ScriptedTransport(in, piece));
        Error e;
        EXPECT_EQ(Take(b, 4, &e), "head");
        b.RecvCompression(&e);
        // Read in sizes that cut across the sender's messages.
        std::string all;
        for (const std::string &m : messages) all += m;
        std::string got;
        for (int n : {3, 2, 69000, 1000, 50001}) got += Take(b, n, &e);
        EXPECT_EQ(got, all);
        EXPECT_FALSE(e.Test());
    }
}

TEST_F(NetBufferTest, ReadAfterSendCompressionFlushesFirst) {
    std::string reply = RawDeflate({"answer"});
    auto *t = new ScriptedTransport(reply);
    t->gateBytes = 1;  // the peer answers only after our request arrived
    NetBuffer b(t);
    Error e;
    b.SendCompression(&e);
    b.RecvCompression(&e);
    b.Send("request", 7, &e, &e);
    EXPECT_TRUE(t->sent.empty());
    EXPECT_EQ(Take(b, 6, &e), "answer");
    EXPECT_EQ(RawInflate(t->sent), "request");
}

TEST_F(NetBufferTest, BadCompressedInputFailsTheRead) {
    struct Case {
        const char *what;
        std::string input;
    } cases[] = {
        {"invalid block type", std::string("\xff\xff\xff\xff\xff\xff", 6)},
        {"stream ended by the peer", RawDeflate({"abc", "def"}, Z_FINISH)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NetBuffer b(new ScriptedTransport(c.input));
        Error re, se;
        b.RecvCompression(&re);
        char buf[64];
        EXPECT_EQ(b.Receive(buf, sizeof buf, &re, &se), 0);
        EXPECT_TRUE(re.CheckId(MsgSupp::Inflate));
        EXPECT_FALSE(se.Test());
    }
}

TEST_F(NetBufferTest, EndOfStreamAnswersZeroWithoutError) {
    NetBuffer b(new ScriptedTransport("abc"));
    Error e;
    char buf[8];
    EXPECT_EQ(b.Receive(buf, 8, &e, &e), 0);
    EXPECT_FALSE(e.Test());
}

// Both ends write several megabytes before reading anything.  A buffer
// that did not read while writing would fill both socket buffers and hang.
static void Duplex(NetTransport *ta, NetTransport *tb, bool compress) {
    NetBuffer a(ta), b(tb);
    const size_t size = 6 << 20;
    std::string outA = RandomBytes(size, 6), outB = RandomBytes(size, 7);
    std::string inA, inB;
    Error ea, eb;
    if (compress) {
        a.SendCompression(&ea);
        a.RecvCompression(&ea);
        b.SendCompression(&eb);
        b.RecvCompression(&eb);
    }

    std::atomic<int> done{0};
    auto peer = [&done](NetBuffer *buf, const std::string *out, std::string *in, Error *e) {
        std::mt19937 rng(static_cast<unsigned>(out->size() + (*out)[0]));
        size_t at = 0;
        while (at < out->size() && !e->Test()) {
            size_t n = std::min<size_t>(out->size() - at, rng() % 3 ? rng() % 300 : rng() % 200000);
            buf->Send(out->data() + at, static_cast<int>(n), e, e);
            at += n;
        }
        buf->Flush(e, e);
        in->assign(out->size(), '\0');
        if (!buf->Receive(&(*in)[0], static_cast<int>(in->size()), e, e)) in->clear();
        ++done;
    };
    std::thread x(peer, &a, &outA, &inA, &ea);
    std::thread y(peer, &b, &outB, &inB, &eb);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (done < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "duplex transfer hung\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    x.join();
    y.join();
    EXPECT_FALSE(ea.Test());
    EXPECT_FALSE(eb.Test());
    EXPECT_TRUE(inA == outB);
    EXPECT_TRUE(inB == outA);
}

TEST_F(NetBufferTest, BothPeersSendMegabytesAtOnce) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        SocketPairTransport *ta, *tb;
        SocketPairTransport::Make(&ta, &tb);
        ASSERT_NE(ta, nullptr);
        Duplex(ta, tb, compress);
    }
}

TEST_F(NetBufferTest, BothPeersSendMegabytesAtOnceOverTcpLoopback) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        Error e;
        std::unique_ptr<NetEndPoint> listener(NetEndPoint::Create("127.0.0.1:0", &e));
        ASSERT_TRUE(listener);
        listener->Listen(&e);
        ASSERT_FALSE(e.Test());
        std::unique_ptr<NetEndPoint> ep(
            NetEndPoint::Create(listener->GetListenAddress(2)->Text(), &e));
        NetTransport *client = ep->Connect(&e);
        ASSERT_TRUE(client);
        NetTransport *server = listener->Accept(nullptr, &e);
        ASSERT_TRUE(server);
        ASSERT_FALSE(e.Test());
        Duplex(client, server, compress);
    }
}
