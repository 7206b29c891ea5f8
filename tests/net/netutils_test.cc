/*
 * Checks address text recognition, address matching, port string parsing, socket options and a
 * descriptor bit set against fixed expectations. Many tests walk a local table, so a new case
 * usually means a new row. The text tests need nothing from the host, while the socket tests open
 * unconnected TCP sockets and read options back from the kernel. The host tests depend on the
 * machine's interfaces, and the hardware address test skips itself when no interface fits.
 * Tunables are shared through static calls, so the test that changes them uses scope objects that
 * put the old values back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/fdbitset.h"
#include "net/netaddrinfo.h"
#include "net/netipaddr.h"
#include "net/netportparser.h"
#include "net/netutils.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/tunable.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

class TunableScope {
public:
    // The old value is read in the initialiser list, before the body overwrites it; the destructor
    // depends on that order.
    TunableScope(int index, int value) : index(index), saved(Tunables::Value(index))
    {
        Tunables::SetValue(index, value);
    }
    ~TunableScope() { Tunables::SetValue(index, saved); }

private:
    int index;
    int saved;
};

// Owns one unconnected IPv4 TCP descriptor. It is closed when the object goes out of scope, so fd
// must not be kept longer than that.
class Socket {
public:
    Socket() : fd(socket(AF_INET, SOCK_STREAM, 0)) {}
    ~Socket() { close(fd); }
    int IntOpt(int level, int option) const
    {
        // getsockopt leaves v alone when it fails, so the caller then sees -1 rather than an
        // indeterminate value.
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(fd, level, option, &v, &len);
        return v;
    }
    int fd;
};

TEST(NetUtilsText, Recognisers)
{
    struct {
        const char *text;
        // Expected results for a second argument of 0 and of 1. With 1 a shorter dotted form
        // passes as well: "10.1.2" gives 0, then 1, while five groups or a letter fail both ways.
        int v4, v4partial;
        bool v6, mac;
    } cases[] = {
        { "10.1.2.3", 1, 1, false, false },
        { "10.1.2", 0, 1, false, false },
        { "10.1.2.3.4", 0, 0, false, false },
        { "10.1.x.3", 0, 0, false, false },
        { "", 0, 0, false, false },
        { "::1", 0, 0, true, false },
        { "[fe80::1%eth0]", 0, 0, true, false },
        { "fe80::1%eth0", 0, 0, true, false },
        { "1:2:3:4:5:6:7:8", 0, 0, true, false },
        { "1:2:3", 0, 0, false, false },
        { "::ffff:127.0.0.1", 0, 0, true, false },
        { "::ffff:127.0.1", 0, 0, false, false },
        { "::1.2.3.4:5", 0, 0, false, false },
        { "::1]", 0, 0, false, false },
        { "[::1", 0, 0, false, false },
        { "::g", 0, 0, false, false },
        { "0A:1B:2C:3D:4E:5F", 0, 0, false, true },
        { "[0a:1b:2c:3d:4e:5f]", 0, 0, false, true },
        { "0A:1B:2C:3D:4E:5F0", 0, 0, false, false },
        { "0A:1B:2C3:3D:4E:5F", 0, 0, false, false },
        { "0A:1B:2C:3D:4E", 0, 0, false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetUtils::IsIPv4Text(c.text, 0), c.v4);
        EXPECT_EQ(NetUtils::IsIPv4Text(c.text, 1), c.v4partial);
        EXPECT_EQ(NetUtils::IsIPv6Text(c.text), c.v6);
        // Only the verdict is compared in the loop; the bracket flag gets its own check
        // afterwards.
        bool bracketed = false;
        EXPECT_EQ(NetUtils::IsMacText(c.text, &bracketed), c.mac);
    }
    // Starts false, so a true value afterwards must have been written by the call.
    bool bracketed = false;
    EXPECT_TRUE(NetUtils::IsMacText("[0a:1b:2c:3d:4e:5f]", &bracketed));
    EXPECT_TRUE(bracketed);
}

TEST(NetUtilsText, LoopbackAndAnyAddress)
{
    struct {
        const char *text;
        bool loopback;
        // Compared only as zero or non-zero, so the exact non-zero result of IsAnyAddress is not
        // pinned down.
        int any;
    } cases[] = {
        { "", true, 1 },
        { "127.0.0.1", true, 0 },
        { "127.0.0.2", false, 0 },
        { "::1", true, 0 },
        { "0:0:0:0:0:0:0:1", true, 0 },
        { "::ffff:127.0.0.1", true, 0 },
        { "0.0.0.0", false, 1 },
        { "::", false, 1 },
        { "10.0.0.1", false, 0 },
        { "localhost", false, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetUtils::IsLoopback(c.text, false), c.loopback);
        EXPECT_EQ(NetUtils::IsAnyAddress(c.text) != 0, c.any != 0);
    }
    // The same text is passed with the flag on and off, so the differing answers can come only
    // from the second argument.
    EXPECT_TRUE(NetUtils::IsLoopback("00:00:00:00:00:00", true));
    EXPECT_FALSE(NetUtils::IsLoopback("00:00:00:00:00:00", false));
}

TEST(NetUtilsText, FormatAddress)
{
    // An IPv4 address carried in an IPv6 structure. It is expected to print in dotted form without
    // brackets, whereas a real IPv6 address gets brackets when a port follows.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // Stored in network byte order; GetAddrPort must hand port numbers back in host order.
    mapped.sin6_port = htons(1666);
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_port = htons(1666);
    loop6.sin6_addr = in6addr_loopback;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    // A family that is neither IPv4 nor IPv6 drives the fallbacks: the text "unknown", port -1 and
    // length 0.
    sockaddr other{};
    other.sa_family = AF_UNIX;

    struct {
        const sockaddr *addr;
        // With 2 the port is appended to the address, with 0 it is left out.
        int flags;
        const char *expect;
    } cases[] = {
        { reinterpret_cast<sockaddr *>(&mapped), 2, "10.1.2.3:1666" },
        { reinterpret_cast<sockaddr *>(&mapped), 0, "10.1.2.3" },
        { reinterpret_cast<sockaddr *>(&loop6), 2, "[::1]:1666" },
        { reinterpret_cast<sockaddr *>(&v4), 2, "127.0.0.1:80" },
        { reinterpret_cast<sockaddr *>(&v4), 0, "127.0.0.1" },
        { &other, 2, "unknown" },
    };
    for (const auto &c : cases) {
        StrBuf out;
        NetUtils::FormatAddress(c.addr->sa_family, c.addr, c.flags, out);
        EXPECT_EQ(S(out), c.expect);
    }

    EXPECT_EQ(NetUtils::GetAddrPort(reinterpret_cast<sockaddr *>(&loop6)), 1666);
    EXPECT_EQ(NetUtils::GetAddrPort(&other), -1);
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6 on Linux.
    EXPECT_EQ(NetUtils::GetAddrLen(reinterpret_cast<sockaddr *>(&v4)), 16);
    EXPECT_EQ(NetUtils::GetAddrLen(reinterpret_cast<sockaddr *>(&loop6)), 28);
    EXPECT_EQ(NetUtils::GetAddrLen(&other), 0);

    // The first byte checks padding and case: 0x0a must come out as "0A", not "a".
    const unsigned char mac[6] = { 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f };
    StrBuf m;
    NetUtils::FormatMac(mac, m);
    EXPECT_EQ(S(m), "0A:1B:2C:3D:4E:5F");
}

TEST(NetIPAddr, MatchTable)
{
    // The /25 rows straddle a bit boundary: 129 and 128 both have the top bit of the last byte
    // set, so they match, while 127 has it clear and does not. Likewise fe80 and fe81 differ only
    // in bit 16, which a /16 still compares.
    struct {
        const char *addr;
        const char *net;
        int prefix;
        bool match;
    } cases[] = {
        { "10.200.1.1", "10.0.0.0", 8, true },
        { "11.200.1.1", "10.0.0.0", 8, false },
        { "10.0.0.1", "10.0.0.1", -1, true },
        { "10.0.0.1", "10.0.0.2", 32, false },
        { "10.0.0.1", "192.168.0.0", 0, true },
        { "10.0.0.129", "10.0.0.128", 25, true },
        { "10.0.0.127", "10.0.0.128", 25, false },
        { "::FFFF:10.0.0.1", "10.0.0.7", 8, true },
        { "10.0.0.1", "::ffff:10.9.9.9", 104, true },
        { "10.0.0.1", "::ffff:11.0.0.0", 104, false },
        { "fe80::1", "fe80::", 16, true },
        { "fe81::1", "fe80::", 16, false },
        { "::1", "::1", -1, true },
        { "::1", "::2", -1, false },
        { "2001:db8::1", "::", 0, true },
        { "bogus", "10.0.0.0", 8, false },
        { "10.0.0.1", "bogus", 0, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " in " + c.net + "/" + std::to_string(c.prefix));
        NetIPAddr a{ StrPtr(c.addr) };
        EXPECT_EQ(a.MatchText(StrPtr(c.net), c.prefix), c.match);
    }
}

TEST(NetIPAddr, ParseMapAndFormat)
{
    // Parsing splits off the brackets and the zone. The zone keeps its percent sign, and Format
    // leaves it out.
    NetIPAddr z{ StrPtr("[fe80::1%eth0]"), 64 };
    EXPECT_TRUE(z.IsIPv6());
    EXPECT_EQ(S(z.Text()), "fe80::1");
    EXPECT_EQ(S(z.Zone()), "%eth0");
    EXPECT_EQ(S(z.Format()), "<fe80::1/64%v6>");

    NetIPAddr v4{ StrPtr("10.0.0.7"), 8 };
    // Mapping puts 96 bits in front of the address, so a prefix of 8 becomes 104.
    NetIPAddr m = v4.MapToIPv6();
    EXPECT_TRUE(m.IsIPv6());
    EXPECT_EQ(S(m.Text()), "::FFFF:10.0.0.7");
    EXPECT_EQ(m.PrefixLen(), 104);
    // The texts differ in letter case and the prefixes are 104 and -1, so SameAddress has to
    // compare the address alone.
    EXPECT_TRUE(m.SameAddress(NetIPAddr(StrPtr("::ffff:10.0.0.7"))));
    // An absent prefix stays -1 and is not shifted by 96.
    EXPECT_EQ(NetIPAddr(StrPtr("10.0.0.7")).MapToIPv6().PrefixLen(), -1);

    // An invalid address still keeps its text, which Format prints with the -1 prefix and an error
    // tag.
    NetIPAddr bad{ StrPtr("10.0.0") };
    EXPECT_FALSE(bad.IsValid());
    EXPECT_STREQ(bad.TypeName(), "<invalid>");
    EXPECT_EQ(S(bad.Format()), "<10.0.0/-1%!!>");
    EXPECT_STREQ(v4.TypeName(), "IPv4");
    EXPECT_EQ(S(v4.Format()), "<10.0.0.7/8%v4>");

    // Unlike SameAddress, equality takes in the text and the prefix, so /8 and /9 of one address
    // are unequal.
    EXPECT_TRUE(NetIPAddr(StrPtr("::1")) == NetIPAddr(StrPtr("::1")));
    EXPECT_TRUE(NetIPAddr(StrPtr("::1")) != NetIPAddr(StrPtr("0::1")));  // texts differ
    EXPECT_TRUE(NetIPAddr(StrPtr("::1"), 8) != NetIPAddr(StrPtr("::1"), 9));
}

TEST(NetUtilsSocket, NagleModes)
{
    // Mode 0 must set TCP_NODELAY, while modes 1 and 2 must leave it clear.
    struct {
        int nagle;
        int noDelay;
    } cases[] = { { 0, 1 }, { 1, 0 }, { 2, 0 } };
    for (const auto &c : cases) {
        // A new socket for each row keeps one mode's setting from reaching the next.
        Socket s;
        NetUtils::SetNagle(s.fd, c.nagle);
        EXPECT_EQ(s.IntOpt(IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay != 0) << c.nagle;
    }
}

TEST(NetUtilsSocket, SocketSizesRaiseOnlySmallBuffers)
{
    // The later scope named on overrides this same index. Destruction runs in reverse, so it puts
    // 0 back first and this one then restores the original value.
    TunableScope autoTune(TUNE_NET_AUTOTUNE, 0);
    TunableScope size(TUNE_NET_TCPSIZE, 262144);
    Socket s;
    // 1048576 lies above the 262144 target and 4096 below it, giving one buffer to leave alone and
    // one to raise.
    int big = 1 << 20, small = 4096;
    setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    int sndBefore = s.IntOpt(SOL_SOCKET, SO_SNDBUF);
    int rcvBefore = s.IntOpt(SOL_SOCKET, SO_RCVBUF);
    // The kernel may adjust or cap a requested size, so the starting conditions are checked on the
    // values read back.
    ASSERT_GE(sndBefore, 262144);
    ASSERT_LT(rcvBefore, 262144);

    NetUtils::SetupSocketSizes(s.fd, false);
    EXPECT_EQ(s.IntOpt(SOL_SOCKET, SO_SNDBUF), sndBefore);
    // Only growth is required, since the size actually granted depends on kernel limits.
    EXPECT_GT(s.IntOpt(SOL_SOCKET, SO_RCVBUF), rcvBefore);

    // Auto-tuning leaves the kernel's choice alone.
    TunableScope on(TUNE_NET_AUTOTUNE, 1);
    Socket t;
    setsockopt(t.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    int rcv = t.IntOpt(SOL_SOCKET, SO_RCVBUF);
    NetUtils::SetupSocketSizes(t.fd, false);
    EXPECT_EQ(t.IntOpt(SOL_SOCKET, SO_RCVBUF), rcv);
}

TEST(NetUtilsHost, LoopbackInterfacesOnlyWhenAsked)
{
    StrArray with, without;
    ASSERT_TRUE(GetLocalAddresses(with, true));
    // The result is not asserted, and an empty list passes the loop below.
    GetLocalAddresses(without, false);
    bool loop = false;
    for (int i = 0; i < with.Count(); ++i)
        loop = loop || *with.Get(i) == "127.0.0.1";
    EXPECT_TRUE(loop);
    for (int i = 0; i < without.Count(); ++i)
        EXPECT_FALSE(*without.Get(i) == "127.0.0.1");
    EXPECT_TRUE(IsLocalAddress("127.0.0.1", nullptr));
    EXPECT_FALSE(IsLocalAddress("192.0.2.55", nullptr));
}

TEST(NetUtilsHost, ResolvePortHost)
{
    // The transport prefix, brackets, zone and port must all be gone from the resolved text. The
    // hosts are numeric, so no name lookup is needed.
    struct {
        const char *port;
        const char *first;
    } cases[] = {
        { "127.0.0.1:1666", "127.0.0.1" },
        { "tcp6:[fe80::1%lo]:1666", "fe80::1" },
        { "[::1]:1666", "::1" },
    };
    for (const auto &c : cases) {
        StrArray out;
        ASSERT_TRUE(ResolvePortHost(c.port, out)) << c.port;
        EXPECT_EQ(S(*out.Get(0)), c.first);
    }
}

TEST(NetAddrInfo, ResolverFailureCarriesItsText)
{
    // The .invalid domain is reserved and never resolves, which makes the failure repeatable.
    NetAddrInfo ai(StrPtr("no-such-host.invalid"), StrPtr("1666"));
    Error e;
    EXPECT_FALSE(ai.Resolve(&e));
    EXPECT_TRUE(e.Test());
    StrBuf msg;
    e.Fmt(&msg);
    EXPECT_EQ(S(msg), gai_strerror(ai.GetError()));

    NetAddrInfo ok(StrPtr("127.0.0.1"), StrPtr("1666"));
    ok.SetFamily(AF_INET);
    // e already holds the failure from above, so success is judged by the return value.
    ASSERT_TRUE(ok.Resolve(&e));
    EXPECT_EQ(NetUtils::GetAddrPort(ok.Begin()->ai_addr), 1666);
}

TEST(FdBitSet, BitsBeyondTheFixedSetSize)
{
    // 5000 exceeds the usual FD_SETSIZE of 1024, and 4999 is the last valid index.
    FdBitSet s(5000);
    // Set and Clear return the bit's previous state, so the first Set gives 0 and the second gives
    // 1.
    EXPECT_EQ(s.Set(4999), 0);
    EXPECT_EQ(s.Set(4999), 1);
    EXPECT_EQ(s.IsSet(4999), 1);
    EXPECT_EQ(s.IsSet(4998), 0);
    EXPECT_EQ(s.Set(0), 0);
    EXPECT_EQ(s.Clear(4999), 1);
    EXPECT_EQ(s.Clear(4999), 0);
    EXPECT_EQ(s.IsSet(0), 1);
    // Reading past the end gives 0 rather than failing.
    EXPECT_EQ(s.IsSet(70000), 0);
    EXPECT_EQ(s.Set(70000), 0);  // out of range: ignored
}

}  // namespace

namespace {

// A host written as the hardware address of one of our interfaces stands
// for that interface's address (nothing is connected to).
TEST(NetUtilsHost, MacHostBecomesTheInterfaceAddress)
{
    StrArray macs;
    NetUtils::ListInterfaceAddresses(&macs, nullptr, false, false, true, false);
    StrBuf mac, v4, v6;
    for (int i = 0; i < macs.Count() && !mac.Length(); ++i) {
        // Cleared on each round so that a rejected interface leaves nothing behind; after the loop
        // both buffers belong to the chosen one.
        v4.Clear();
        v6.Clear();
        if (NetUtils::MacToAddresses(macs.Get(i)->Text(), &v4, &v6) && (v4.Length() || v6.Length()))
            mac.Set(*macs.Get(i));
    }
    if (!mac.Length())
        GTEST_SKIP() << "no interface with a hardware and an IP address";

    // The listed text is lowered to show that the lookup ignores letter case.
    std::string lower = S(mac);
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    NetPortParser p(("[" + lower + "]:1666").c_str());
    // Without a transport prefix the IPv4 address is preferred, and IPv6 is used only when there
    // is none.
    EXPECT_EQ(S(p.Host()), v4.Length() ? S(v4) : S(v6));
    EXPECT_EQ(S(p.Port()), "1666");
    if (v6.Length()) {
        NetPortParser six(("tcp6:[" + S(mac) + "]:1666").c_str());
        EXPECT_EQ(S(six.Host()), S(v6));
        // Host keeps the zone in its text, while Zone gives just the part from the percent sign
        // on.
        EXPECT_EQ(S(six.Zone()), S(v6).substr(S(v6).find('%')));
    }
    EXPECT_FALSE(NetUtils::MacToAddresses("02:00:00:00:00:99", &v4, &v6));
}

}  // namespace
