/*
 * Checks how RPC message bodies are written by RpcSendBuffer and read back by RpcRecvBuffer, down
 * to single bytes. Var builds the expected wire form without using the send buffer, and Load
 * plants such a body in a receive buffer; Parse then makes its variables available to GetVar and
 * its positional ones to GetArgv. Valid, malformed, random and mutated bodies take this path, and
 * a malformed one must leave the variables before the damage readable. The trace test changes
 * debug settings that would outlive it, so it resets them at its end.
 */
#include "rpc/rpcbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

std::string Bytes(const StrPtr &s) {
    return std::string(s.Text(), s.Length());
}

// Wire form of one variable: the name, a NUL, the value's length in four bytes with the least
// significant first, the value, and a closing NUL that the length does not count. That is six
// bytes beyond name and value, so Var("w", "xy") has 1 + 2 + 6 = 9.
std::string Var(const std::string &name, const std::string &value) {
    std::string out = name;
    out += '\0';
    uint32_t v = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    out += value;
    out += '\0';
    return out;
}

// Puts body into the receive buffer in a block of exactly its size plus the
// trailing NUL, so that any read past the end is caught by the sanitizer.
void Load(RpcRecvBuffer &b, const std::string &body) {
    StrBuf *raw = b.GetBuffer();
    b.Reset();
    // The length covers the terminator while the block is sized and filled, then drops back to the
    // body alone, so the NUL sits just past the body and does not count as part of it. Text() is
    // asked for after GrowExact because sizing may move the block.
    raw->SetLength(static_cast<int>(body.size()) + 1);
    raw->GrowExact(0);
    memcpy(raw->Text(), body.data(), body.size());
    raw->Text()[body.size()] = 0;
    raw->SetLength(static_cast<int>(body.size()));
}

// Collects trace lines. Take gets back the context pointer stored in the debug config, so that
// pointer must be a Lines that is still alive.
struct Lines {
    std::vector<std::string> lines;
    static void Take(void *ctx, StrBuf *line) {
        static_cast<Lines *>(ctx)->lines.emplace_back(line->Text(), line->Length());
    }
};

}  // namespace

TEST(RpcSendBuffer, EncodesTheDocumentedBytes) {
    RpcSendBuffer b;
    b.SetVar("func", StrPtr("protocol"));
    // The name and its NUL take 5 bytes, the length 8 goes out as 08 00 00 00, then come 8 value
    // bytes and the closing NUL: 5 + 4 + 8 + 1 = 18.
    const unsigned char want[] = {0x66, 0x75, 0x6e, 0x63, 0x00, 0x08, 0x00, 0x00, 0x00,
                                  0x70, 0x72, 0x6f, 0x74, 0x6f, 0x63, 0x6f, 0x6c, 0x00};
    ASSERT_EQ(b.Length(), 18);
    EXPECT_EQ(0, memcmp(b.Body().Text(), want, sizeof want));
    EXPECT_FALSE(b.IsVarOpen());
}

TEST(RpcSendBuffer, StreamedValuesAndImplicitClose) {
    RpcSendBuffer b;
    // A value appended in pieces; the next MakeVar closes it.
    b.MakeVar("data")->Append("abc", 3);
    // Bytes appended through GetBuffer while a variable is open belong to its value just like
    // those appended through MakeVar's result, so the length filled in on closing is 3 + 2 = 5.
    b.GetBuffer()->Append("de", 2);
    b.MakeVar("empty");
    b.EndVar();  // right after MakeVar: V = 0
    b.EndVar();  // nothing open: no effect
    EXPECT_EQ(Bytes(b.Body()), Var("data", "abcde") + Var("empty", ""));

    b.Clear();
    EXPECT_EQ(b.Length(), 0);
    EXPECT_FALSE(b.IsVarOpen());
    b.SetVar("a", StrPtr("1"));
    EXPECT_EQ(Bytes(b.Body()), Var("a", "1"));
}

TEST(RpcRecvBuffer, RoundTripKeepsValuesOrderAndFirstMatch) {
    RpcSendBuffer s;
    std::string withNul("a\0b\0", 4);
    s.SetVar("func", StrPtr("user-run"));
    s.SetVar("bin", StrPtr(withNul.data(), 4));
    s.SetVar("empty", StrPtr(""));
    // An empty name makes a variable positional. Positional values are numbered on their own, so
    // "first" and "second" become arguments 0 and 1 although "x" stands between them.
    s.SetVar("", StrPtr("first"));
    s.SetVar("x", StrPtr("one"));
    s.SetVar("", StrPtr("second"));
    s.SetVar("x", StrPtr("two"));

    RpcRecvBuffer r;
    Load(r, Bytes(s.Body()));
    Error e;
    r.Parse(&e);
    ASSERT_FALSE(e.Test());

    EXPECT_EQ(Bytes(*r.GetVar("bin")), withNul);
    // An empty value is still found and has length 0, whereas an absent name gives null.
    EXPECT_EQ(r.GetVar("empty")->Length(), 0);
    EXPECT_EQ(Bytes(*r.GetVar("x")), "one");
    EXPECT_EQ(r.GetVar("missing"), nullptr);

    ASSERT_EQ(r.GetArgc(), 2);
    EXPECT_EQ(Bytes(*r.GetArgv(0)), "first");
    EXPECT_EQ(Bytes(*r.GetArgv(1)), "second");
    EXPECT_EQ(r.GetArgv(2), nullptr);
    EXPECT_EQ(r.GetArgv(-1), nullptr);

    // Named variables in body order, positional ones not among them.
    std::vector<std::string> names;
    StrPtr n, v;
    for (int i = 0; r.GetVar(i, n, v); ++i) names.push_back(Bytes(n));
    EXPECT_EQ(names, (std::vector<std::string>{"func", "bin", "empty", "x", "x"}));

    // Every view is NUL-terminated inside raw, for text readers.
    for (int i = 0; r.GetVar(i, n, v); ++i) EXPECT_EQ(v.Text()[v.Length()], 0);

    // Parsing again replaces, not appends.
    r.Parse(&e);
    EXPECT_EQ(r.GetVarCount(), 5);
    EXPECT_EQ(r.GetArgc(), 2);
}

// Room made for a message of many arguments keeps what the body held and
// takes the arguments without growing again.
TEST(RpcSendBuffer, ReservedRoomHoldsTheArgumentsItWasMadeFor) {
    RpcSendBuffer s;
    s.SetVar("prog", StrPtr("helper"));
    std::vector<std::string> args;
    unsigned bytes = 0;
    for (int i = 0; i < 3000; ++i) {
        args.push_back(std::string(40, static_cast<char>('a' + i % 6)));
        // Each argument costs its 40 characters plus 6 bytes of framing, since its name is empty:
        // 3000 of them need 138000 bytes. "prog" is not counted because it is already in the
        // buffer when Reserve is called.
        bytes += static_cast<unsigned>(args.back().size()) + 6;
    }
    s.Reserve(bytes);
    const unsigned size = s.GetBuffer()->Size();
    std::string want = Var("prog", "helper");
    for (const std::string &arg : args) {
        StrBuf value;
        value.Set(arg.c_str());
        s.SetVar("", value);
        want += Var("", arg);
    }
    EXPECT_EQ(size, s.GetBuffer()->Size());
    EXPECT_EQ(want, Bytes(s.Body()));
    // Room already there is not made again.
    s.Reserve(0);
    EXPECT_EQ(size, s.GetBuffer()->Size());
}

TEST(RpcSendBuffer, CopyVarsSkipsFuncDataAndPositionals) {
    std::string body = Var("func", "flush1") + Var("fseq", "70") + Var("data", "payload") +
                       Var("", "pos") + Var("himark", "0") + Var("fseq", "dup");
    RpcRecvBuffer r;
    Load(r, body);
    Error e;
    r.Parse(&e);
    ASSERT_FALSE(e.Test());

    RpcSendBuffer s;
    s.CopyVars(r);
    // Order and duplicates survive the copy: both "fseq" values arrive, with "himark" still
    // between them.
    EXPECT_EQ(Bytes(s.Body()), Var("fseq", "70") + Var("himark", "0") + Var("fseq", "dup"));
}

TEST(RpcRecvBuffer, MalformedBodiesFailAndKeepEarlierVariables) {
    std::string good = Var("func", "a") + Var("", "p");
    // The length bytes 01 00 00 80 read as 0x80000001. The low byte matches the one-byte value and
    // the closing NUL is present, so the top bit is the only thing wrong here.
    std::string topBit = std::string("x\0\x01\x00\x00\x80", 6) + "v" + std::string(1, '\0');
    std::string tooLong = Var("y", "value");
    tooLong[2] = 50;  // claims 50 bytes, 6 remain
    std::string noNul = Var("z", "abc");
    noNul.back() = 'q';
    // Each tail breaks the format at a different point and is appended to the same two good
    // variables. For instance, "length cut short" has two of the four length bytes, and the 8-byte
    // prefix of the 9-byte Var("w", "xy") lacks just its last NUL.
    struct Case {
        const char *what;
        std::string tail;
    } cases[] = {
        {"value length with the top bit set", topBit},
        {"value longer than the rest of the body", tooLong},
        {"no closing NUL", noNul},
        {"name without its NUL", "name"},
        {"length cut short", std::string("n\0\x01\x00", 4)},
        {"closing NUL missing at the very end", Var("w", "xy").substr(0, 8)},
        {"a lone NUL", std::string(1, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RpcRecvBuffer r;
        Load(r, good + c.tail);
        Error e;
        r.Parse(&e);
        EXPECT_TRUE(e.CheckId(MsgRpc::NotV9Rpc));
        ASSERT_NE(r.GetVar("func"), nullptr);
        EXPECT_EQ(Bytes(*r.GetVar("func")), "a");
        // The positional "p" precedes the damage and is kept, while the broken tail adds no
        // argument of its own.
        EXPECT_EQ(r.GetArgc(), 1);
    }
}

TEST(RpcRecvBuffer, EmptyBodyParsesToNothing) {
    RpcRecvBuffer r;
    Load(r, "");
    Error e;
    r.Parse(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(r.GetVarCount(), 0);
    EXPECT_EQ(r.GetArgc(), 0);
}

// Random bodies and bit-flipped valid ones: the parser must either accept
// them with every view inside the body or report the protocol error.
TEST(RpcRecvBuffer, RandomAndMutatedBodiesStayInBounds) {
    std::mt19937 rng(12345);
    std::string valid = Var("func", "client-WriteFile") + Var("handle", "1") +
                        Var("data", std::string(300, 'd')) + Var("", "a") + Var("", "");
    // Runs Parse and checks the views it leaves, whether or not it reported an error. A value must
    // end strictly before hi because its closing NUL has to lie inside the body too.
    auto check = [](RpcRecvBuffer &r, const std::string &body) {
        Error e;
        r.Parse(&e);
        const char *lo = r.Raw().Text();
        const char *hi = lo + body.size();
        StrPtr n, v;
        for (int i = 0; r.GetVar(i, n, v); ++i) {
            ASSERT_TRUE(n.Text() >= lo && n.End() <= hi);
            ASSERT_TRUE(v.Text() >= lo && v.End() < hi);
            ASSERT_EQ(v.Text()[v.Length()], 0);
        }
        for (int i = 0; i < r.GetArgc(); ++i) {
            const StrPtr *a = r.GetArgv(i);
            ASSERT_TRUE(a->Text() >= lo && a->End() < hi);
        }
        if (e.Test()) {
            ASSERT_TRUE(e.CheckId(MsgRpc::NotV9Rpc));
        }
    };

    RpcRecvBuffer r;
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        // Odd rounds use up to 63 random bytes, about a quarter of them forced to NUL so that
        // names end and small lengths turn up. Even rounds overwrite one to four bytes of a valid
        // body and cut about a third of the results short.
        if (round % 2) {
            body.resize(rng() % 64);
            for (char &c : body) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
        } else {
            body = valid;
            int flips = 1 + rng() % 4;
            for (int i = 0; i < flips; ++i) body[rng() % body.size()] = static_cast<char>(rng());
            if (rng() % 3 == 0) body.resize(rng() % body.size());
        }
        Load(r, body);
        check(r, body);
        // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to look for it
        // and stop here.
        if (HasFatalFailure()) return;
    }
}

TEST(RpcBufferTrace, LinesAtLevelsThreeAndNine) {
    Lines out;
    V9DebugConfig config;
    config.callback = Lines::Take;
    config.context = &out;
    V9DebugConfig::SetCurrent(&config);

    std::string shown(109, 's');
    // 204 bytes, too long for level 3, while the 109 bytes above are shown whole. Level 9 shows
    // the first 40: the control byte as %01, then "%ab" as it stands, then 36 of the b's, which
    // makes 1 + 3 + 36.
    std::string big = std::string("\x01%ab") + std::string(200, 'b');
    struct Case {
        int level;
        std::string value;
        std::string sendLine;
        std::string recvLine;
    } cases[] = {
        {2, "v", "", ""},
        {3, "v", "RpcSendBuffer n = v\n", "RpcRecvBuffer n = v\n"},
        {3, shown, "RpcSendBuffer n = " + shown + "\n", "RpcRecvBuffer n = " + shown + "\n"},
        {3, big, "RpcSendBuffer n = <big>\n", "RpcRecvBuffer n = <big>\n"},
        {9, big, "RpcSendBuffer n = <truncated> %01%ab" + std::string(36, 'b') + "\n",
         "RpcRecvBuffer n <truncated> %01%ab" + std::string(36, 'b') + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        Tunables::SetValue(DT_RPC, c.level);
        out.lines.clear();
        RpcSendBuffer s;
        s.SetVar("n", StrPtr(c.value.data(), static_cast<int>(c.value.size())));
        RpcRecvBuffer r;
        Load(r, Bytes(s.Body()));
        Error e;
        r.Parse(&e);
        std::vector<std::string> want;
        // An empty sendLine stands for no output at all, on either side. Otherwise SetVar traces
        // first and Parse second.
        if (!c.sendLine.empty()) want = {c.sendLine, c.recvLine};
        EXPECT_EQ(out.lines, want);
    }

    Tunables::SetValue(DT_RPC, 3);
    out.lines.clear();
    RpcRecvBuffer r;
    std::string bad = Var("ok", "1") + Var("y", "value");
    // The "y" variable takes the last 12 bytes of the 21, so index 11 is two bytes into it, past
    // the name and its NUL: the lowest byte of its length.
    bad[bad.size() - 10] = 9;  // y claims 9 bytes, 6 are there
    Load(r, bad);
    Error e;
    r.Parse(&e);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"RpcRecvBuffer ok = 1\n",
                                                   "Rpc Buffer parse failure y 4!\n"}));

    Tunables::SetValue(DT_RPC, 0);
    // config and out are locals, so the current config must be cleared before they go out of
    // scope.
    V9DebugConfig::SetCurrent(nullptr);
}
