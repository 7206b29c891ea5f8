/*
 * Checks how RpcTransport frames message bodies and takes them apart again, mostly over scripted
 * byte streams and once over a connected pair. A frame is a header from MakeHeader followed by the
 * body; Receive deals with the framing and answers 1 for a message, 0 at the end of the stream and
 * -1 on an error. The body's inner format is left to RpcRecvBuffer::Parse, so a damaged variable
 * shows up there and not in Receive. Header, Var and Frame build good streams, and their extra
 * arguments spoil one field at a time.
 */
#include "rpc/rpctransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpcbuffer.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/net/testtransports.h"

namespace {

// checkDelta is added to the first byte alone, so the length stays right and just the check byte
// is wrong: Header(11, 1) starts with 0c where 0b is due.
std::string Header(uint32_t length, int checkDelta = 0) {
    char h[RpcTransport::HeaderSize];
    RpcTransport::MakeHeader(length, h);
    h[0] = static_cast<char>(h[0] + checkDelta);
    return std::string(h, sizeof h);
}

// claimed puts a false length in front of the real value. 0xffffffff is reserved to mean the true
// size, so it cannot itself be used as a false length.
std::string Var(const std::string &name, const std::string &value, uint32_t claimed = 0xffffffff) {
    uint32_t v = claimed == 0xffffffff ? static_cast<uint32_t>(value.size()) : claimed;
    std::string out = name;
    out += '\0';
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out + value + std::string(1, '\0');
}

std::string Frame(const std::string &body) {
    return Header(static_cast<uint32_t>(body.size())) + body;
}

std::string Hex(const std::string &s) {
    std::string out;
    char b[4];
    // The loop variable is unsigned so that bytes from 0x80 up print as two digits instead of
    // being sign-extended. Two digits, a space and the NUL just fill b.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

// The check byte is the XOR of the four length bytes, which follow it lowest first. A value of 248
// bytes gives a body of 258, or 0x102: length bytes 02 01 00 00 and check byte 02 ^ 01 = 03.
TEST(RpcTransport, HeaderCarriesLengthAndCheckByte) {
    struct Case {
        int valueLength;  // of "func"; the body is 10 bytes longer
        const char *header;
    } cases[] = {
        {1, "0b 0b 00 00 00"},
        {248, "03 02 01 00 00"},
        {70000, "6a 7a 11 01 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.valueLength);
        auto *t = new ScriptedTransport;
        RpcTransport rt(t);
        RpcSendBuffer b;
        b.SetVar("func", StrPtr(std::string(c.valueLength, 'f').c_str()));
        Error re, se;
        rt.Send(&b, &re, &se);
        rt.Flush(&re, &se);
        ASSERT_FALSE(se.Test());
        EXPECT_EQ(Hex(t->sent.substr(0, 5)), c.header);
        EXPECT_EQ(t->sent.substr(5), std::string(b.Body().Text(), b.Length()));
        EXPECT_EQ(b.Length(), c.valueLength + 10);  // Send does not clear
    }
}

TEST(RpcTransport, FramingAndBodyFailures) {
    std::string func = Var("func", "x");  // the smallest body, 11 bytes
    // recvError null means that Receive must leave no error, which includes a stream that ends
    // inside a header. Lengths of 10 and 0x1fffffff are refused as protocol errors, but a
    // permitted length with too few bytes behind it is a read error. parseFails matters only where
    // received is 1.
    struct Case {
        const char *what;
        std::string stream;
        int received;  // Receive's answer
        const ErrorId *recvError;
        bool parseFails;
    } cases[] = {
        {"smallest message", Frame(func), 1, nullptr, false},
        {"length 10", Header(10) + std::string(10, 'a'), -1, &MsgRpc::NotV9Rpc, false},
        {"length 0x1fffffff", Header(0x1fffffff) + func, -1, &MsgRpc::NotV9Rpc, false},
        {"bad check byte", Header(11, 1) + func, -1, &MsgRpc::NotV9Rpc, false},
        {"truncated body", Header(20) + func, -1, &MsgRpc::Read, false},
        // The largest length is accepted but never backed by bytes: the
        // read fails without reserving the claimed size.
        {"largest length, little data", Header(0x1ffffffe) + func, -1, &MsgRpc::Read, false},
        {"end of stream before a header", "", 0, nullptr, false},
        {"end of stream inside the header", Header(11).substr(0, 3), 0, nullptr, false},
        {"value length with the top bit set", Frame(func + Var("v", "abc", 0x80000003)), 1, nullptr,
         true},
        {"missing closing NUL", Frame(func + Var("v", "abc").substr(0, 9) + "q"), 1, nullptr, true},
        {"value longer than the body", Frame(func + Var("v", "abc", 30)), 1, nullptr, true},
    };
    for (const Case &c : cases) {
        // The same stream is fed with two very different piece sizes, and the outcome must not
        // depend on them.
        for (int piece : {1, 1 << 30}) {
            SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
            RpcTransport rt(new ScriptedTransport(c.stream, piece));
            RpcRecvBuffer b;
            Error re, se;
            EXPECT_EQ(rt.Receive(&b, &re, &se), c.received);
            if (c.recvError)
                EXPECT_TRUE(re.CheckId(*c.recvError));
            else
                EXPECT_FALSE(re.Test());
            EXPECT_FALSE(se.Test());
            if (c.received != 1) continue;
            Error pe;
            b.Parse(&pe);
            EXPECT_EQ(pe.CheckId(MsgRpc::NotV9Rpc) != 0, c.parseFails);
            // "func" comes before the damaged variable, so it must be readable even when Parse has
            // failed. Comparing it as a C string also relies on the NUL that closes the value.
            ASSERT_NE(b.GetVar("func"), nullptr);
            EXPECT_STREQ(b.GetVar("func")->Text(), "x");
        }
    }
}

TEST(RpcTransport, MessagesBackToBackAndRawAppends) {
    std::string one = Var("func", "first") + Var("", "a");
    std::string two = Var("func", "second") + Var("", "b") + Var("", "c");
    // Both frames lie in one stream and the piece size of 3 does not line up with their edges, so
    // Receive has to stop exactly where the first body ends for the second header to be read
    // correctly.
    RpcTransport rt(new ScriptedTransport(Frame(one) + Frame(two), 3));
    RpcRecvBuffer b;
    Error re, se, pe;

    ASSERT_EQ(rt.Receive(&b, &re, &se), 1);
    b.Parse(&pe);
    EXPECT_STREQ(b.GetVar("func")->Text(), "first");
    EXPECT_EQ(b.GetArgc(), 1);

    b.Reset();
    ASSERT_EQ(rt.Receive(&b, &re, &se), 1);
    b.Parse(&pe);
    EXPECT_STREQ(b.GetVar("func")->Text(), "second");
    // Just the second message's arguments are counted; the one from the first is gone.
    EXPECT_EQ(b.GetArgc(), 2);
    EXPECT_FALSE(pe.Test());

    EXPECT_EQ(rt.Receive(&b, &re, &se), 0);
    EXPECT_FALSE(re.Test());
}

TEST(RpcTransport, OversizedBodyIsRefusedAndNothingWritten) {
    auto *t = new ScriptedTransport;
    RpcTransport rt(t);
    RpcSendBuffer b;
    // Unwritten storage: the pages are never touched.
    b.MakeVar("data")->Alloc(RpcTransport::MaxBody - 10 + 1);
    b.EndVar();
    // The name "data" and the framing take 10 bytes, so a value of MaxBody - 10 + 1 makes a body
    // one byte over the limit.
    ASSERT_EQ(b.Length(), RpcTransport::MaxBody + 1);
    Error re, se;
    rt.Send(&b, &re, &se);
    EXPECT_TRUE(se.CheckId(MsgRpc::TooBig));
    EXPECT_TRUE(se.IsFatal());
    EXPECT_FALSE(re.Test());
    // Flushing after the refusal shows that no part of the message, not even its header, was left
    // waiting to go out.
    rt.Flush(&re, &se);
    EXPECT_TRUE(t->sent.empty());
}

// Random and mutated frames through the framing and the parser.
TEST(RpcTransport, RandomAndMutatedFramesStayClean) {
    std::mt19937 rng(99);
    std::string valid =
        Frame(Var("func", "client-Message") + Var("code0", "822483067") +
              Var("fmt0", "some text %arg%") + Var("arg", std::string(40, 'q')) + Var("", "pos"));
    for (int round = 0; round < 400; ++round) {
        std::string stream;
        // Five pieces are joined without regard to whether they are whole, so after a cut or
        // damaged frame the bytes of the next piece may be taken for the rest of the body or for a
        // header.
        for (int k = 0; k < 5; ++k) {
            std::string f;
            switch (rng() % 3) {
                case 0:
                    f = valid;
                    for (int i = 1 + rng() % 3; i > 0; --i)
                        f[rng() % f.size()] = static_cast<char>(rng());
                    break;
                case 1: {
                    // Random content behind a correct header, 11 to 90 bytes long, gets past the
                    // framing and so exercises the parser. About a third of the bytes are NUL.
                    std::string body(11 + rng() % 80, '\0');
                    for (char &c : body) c = static_cast<char>(rng() % 3 ? rng() : 0);
                    f = Frame(body);
                    break;
                }
                default:
                    f = valid.substr(0, rng() % valid.size());
            }
            stream += f;
        }
        RpcTransport rt(new ScriptedTransport(stream, 1 + rng() % 64));
        RpcRecvBuffer b;
        Error re, se;
        for (;;) {
            b.Reset();
            int r = rt.Receive(&b, &re, &se);
            if (r <= 0) break;
            Error pe;
            b.Parse(&pe);
            StrPtr n, v;
            // Parse's error is not checked, as either outcome is allowed; what must hold is that
            // each value and its closing NUL lie inside the body.
            for (int i = 0; b.GetVar(i, n, v); ++i)
                ASSERT_TRUE(v.Text() >= b.Raw().Text() && v.End() < b.Raw().End());
        }
    }
}

// Each side sends a multi-megabyte message before reading the other's.
TEST(RpcTransport, LargeMessagesBothWaysAtOnce) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        SocketPairTransport *ta, *tb;
        SocketPairTransport::Make(&ta, &tb);
        ASSERT_NE(ta, nullptr);
        RpcTransport a(ta), b(tb);
        std::string payloadA(3 << 20, 'a'), payloadB(5 << 20, '\0');
        std::mt19937 rng(5);
        for (char &c : payloadB) c = static_cast<char>(rng());

        // Both threads finish sending before their first Receive. If sending merely waited for the
        // other side to read, payloads too large for the connection to hold would leave both
        // stuck, so the transport must take in data while it writes.
        auto side = [compress](RpcTransport *t, const std::string *payload, std::string *got,
                               Error *e) {
            // Both directions are switched on both sides before the first Send, so neither side
            // reads compressed bytes as plain ones.
            if (compress) {
                t->SendCompression(e);
                t->RecvCompression(e);
            }
            RpcSendBuffer s;
            s.SetVar("func", StrPtr("client-WriteFile"));
            s.SetVar("data", StrPtr(payload->data(), static_cast<int>(payload->size())));
            t->Send(&s, e, e);
            t->Flush(e, e);
            RpcRecvBuffer r;
            // Leaving early keeps got empty, which the comparison after the joins reports as a
            // failure.
            if (t->Receive(&r, e, e) != 1) return;
            Error pe;
            r.Parse(&pe);
            if (StrPtr *d = r.GetVar("data")) got->assign(d->Text(), d->Length());
        };
        std::string gotA, gotB;
        Error ea, eb;
        std::thread x(side, &a, &payloadA, &gotA, &ea);
        std::thread y(side, &b, &payloadB, &gotB, &eb);
        x.join();
        y.join();
        EXPECT_FALSE(ea.Test());
        EXPECT_FALSE(eb.Test());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
        EXPECT_TRUE(gotA == payloadB);
        EXPECT_TRUE(gotB == payloadA);
    }
}
