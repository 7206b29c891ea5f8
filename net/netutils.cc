/*
 * Sets TCP socket options, turns socket addresses into text and back-checks such text, and lists
 * the addresses of this machine's network interfaces. Options are set through SetSockOpt, which
 * logs a failure at debug level 1 and hands the result back. The address accessors rest on
 * IsAddrIPv4 and IsAddrIPv6, which accept null, so a null or foreign address has a defined answer.
 * ListInterfaceAddresses is the common walk over the interfaces; the local address functions work
 * on the text it yields, so there addresses are compared as strings, not as bytes. The only state
 * kept between calls is constant.
 */
#include "net/netutils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/netaddrinfo.h"
#include "net/netipaddr.h"
#include "net/netportparser.h"
#include "support/debug.h"
#include "support/strarray.h"
#include "support/tunable.h"

namespace {

bool NetDebug(int level) { return Tunables::Debug(DT_NET, level); }

// Parsed once for the life of the process (function statics are guarded).
const NetIPAddr &Ipv4Any() { static const NetIPAddr a(StrPtr("0.0.0.0")); return a; }
const NetIPAddr &Ipv6Any() { static const NetIPAddr a(StrPtr("::")); return a; }
const NetIPAddr &Ipv4Loop() { static const NetIPAddr a(StrPtr("127.0.0.1")); return a; }
const NetIPAddr &Ipv6Loop() { static const NetIPAddr a(StrPtr("::1")); return a; }
const NetIPAddr &Ipv6MappedLoop() { static const NetIPAddr a(StrPtr("::ffff:127.0.0.1")); return a; }
// Spelled as FormatMac writes six zero bytes, because IsLoopback compares it as text.
const char kLoopbackMac[] = "00:00:00:00:00:00";

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7f can
// be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int NetUtils::SetSockOpt(const char *who, int fd, int level, int option, const void *value,
                         int length, const char *optionName)
{
    int r = setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
    if (r < 0 && NetDebug(1)) {
        // The value is logged as an int, so an option shorter than an int shows as 0 instead of
        // being read past its end.
        int v = length >= static_cast<int>(sizeof(int)) ? *static_cast<const int *>(value) : 0;
        DebugLog::Printf("%s setsockopt(%s, %d) failed, error = %s\n", who, optionName, v,
                         strerror(errno));
    }
    return r;
}

// length works both ways: on entry it holds the size of the buffer at value, on return the size
// the kernel reported.
int NetUtils::GetSockOpt(const char *who, int fd, int level, int option, void *value,
                         int *length, const char *optionName)
{
    socklen_t len = static_cast<socklen_t>(*length);
    int r = getsockopt(fd, level, option, value, &len);
    *length = static_cast<int>(len);
    if (r < 0 && NetDebug(1)) {
        int v = *length >= static_cast<int>(sizeof(int)) ? *static_cast<const int *>(value) : 0;
        DebugLog::Printf("%s getsockopt(%s, %d) failed, error = %s\n", who, optionName, v,
                         strerror(errno));
    }
    return r;
}

int NetUtils::SetNagle(int fd, int nagle)
{
    // TCP_NODELAY has the opposite sense of nagle: nagle 0 sets it to 1, any other value sets it
    // to 0.
    int noDelay = nagle == 0 ? 1 : 0;
    if (NetDebug(1))
        DebugLog::Printf("NetUtils::SetNagle(fd=%d, TCP_NODELAY, %d)\n", fd, noDelay);
    return SetSockOpt("NetTcpEndPoint", fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay),
                      "TCP_NODELAY");
}

int NetUtils::SetNagle(int fd)
{
    return SetNagle(fd, Tunables::Value(TUNE_NET_NAGLE));
}

void NetUtils::SetQuickAck(int fd, bool quickAck)
{
    if (NetDebug(2))
        DebugLog::Printf("NetUtils::SetQuickAck(fd=%d, TCP_QUICKACK, %d)\n", fd, quickAck ? 1 : 0);
    // False leaves the socket as it is; it does not switch quick acknowledgements off. On Linux
    // the option is not permanent either, as the kernel may leave that mode by itself, so a caller
    // who wants it kept has to set it again.
    if (!quickAck)
        return;
    int one = 1;
    SetSockOpt("NetTcpTransport", fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one), "TCP_QUICKACK");
}

void NetUtils::SetQuickAck(int fd)
{
    SetQuickAck(fd, Tunables::Value(TUNE_NET_QUICKACK) != 0);
}

// Raises the send and receive buffers to the configured size but never shrinks them. The after
// argument only appears in the debug output.
void NetUtils::SetupSocketSizes(int fd, bool after)
{
    int req = Tunables::Value(TUNE_NET_TCPSIZE);
    int autoTune = Tunables::Value(TUNE_NET_AUTOTUNE);
    int a = after ? 1 : 0;
    if (NetDebug(1))
        DebugLog::Printf("NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d)\n", fd,
                         autoTune, a, req);
    // Must come before any SO_RCVBUF or SO_SNDBUF call: on Linux, setting a size by hand ends the
    // kernel's own tuning of that buffer.
    if (autoTune)
        return;

    struct Buffer {
        int option;
        const char *name;
        const char *readFmt;
        const char *setFmt;
    };
    static const Buffer buffers[] = {
        { SO_SNDBUF, "SO_SNDBUF",
          "NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): snd buf=%d\n",
          "NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): sndbuf=%d\n" },
        { SO_RCVBUF, "SO_RCVBUF",
          "NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): rcv buf=%d\n",
          "NetUtils::SetupSocketSizes(fd=%d, auto=%d, after=%d, req=%d): rcvbuf=%d\n" },
    };
    for (const Buffer &b : buffers) {
        int size = 0;
        socklen_t len = sizeof(size);
        // A size that can't be read skips this buffer only; the other one is still handled.
        if (getsockopt(fd, SOL_SOCKET, b.option, &size, &len) < 0)
            continue;
        if (NetDebug(1))
            DebugLog::Printf(b.readFmt, fd, autoTune, a, req, size);
        // With req 65536, a buffer of 16384 is raised while one of 87380 stays as it is.
        if (size >= req)
            continue;
        SetSockOpt("NetUtils", fd, SOL_SOCKET, b.option, &req, sizeof(req), b.name);
        if (NetDebug(2))
            DebugLog::Printf(b.setFmt, fd, autoTune, a, req, req);
    }
}

// Flag values 1 and 2 are NAF_LOOKUP and NAF_PORT. A null address or a family other than IPv4 and
// IPv6 gives plain "unknown", without a port even if one was asked for.
void NetUtils::FormatAddress(int family, const sockaddr *address, int flags, StrBuf &out)
{
    out.Clear();
    if (!address || (family != AF_INET && family != AF_INET6)) {
        out.Set("unknown");
        return;
    }
    bool named = false;
    if ((flags & 1) && !IsAnyAddr(address)) {
        char host[1025];
        // For IPv6, NI_NAMEREQD makes the call fail when there is no name, so the numeric form is
        // built below with its brackets. Without it the bare numeric text would count as a name,
        // and an appended port would run into the address. IPv4 has no such ambiguity and may take
        // the numeric text from here.
        int r = getnameinfo(address, static_cast<socklen_t>(GetAddrLen(address)), host,
                            sizeof(host), nullptr, 0, family == AF_INET6 ? NI_NAMEREQD : 0);
        if (r == 0) {
            out.Set(host);
            named = true;
        }
    }
    if (!named) {
        char text[INET6_ADDRSTRLEN];
        if (family == AF_INET6) {
            const unsigned char *b =
                reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr.s6_addr;
            static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
            if (memcmp(b, mapped, 12) == 0) {
                out.Set(inet_ntop(AF_INET, b + 12, text, sizeof(text)) ? text : "unknown");
            } else {
                out.Set("[");
                out.Append(inet_ntop(AF_INET6, b, text, sizeof(text)) ? text : "unknown");
                out.Append("]");
            }
        } else {
            const void *b = &reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
            out.Set(inet_ntop(AF_INET, b, text, sizeof(text)) ? text : "unknown");
        }
    }
    if (flags & 2)
        out << ":" << GetAddrPort(address);
}

// Gives the bare address, with neither brackets nor zone. A failed conversion leaves out empty,
// which ListInterfaceAddresses relies on to skip the entry.
void NetUtils::FormatIpBytes(const void *bytes, bool ipv6, StrBuf &out)
{
    char text[INET6_ADDRSTRLEN];
    out.Set(inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof(text)) ? text : "");
}

// Reads exactly six bytes from b, so the caller must have checked the length, as MacOf does. The
// digits are upper case, and the comparisons in this code ignore case.
void NetUtils::FormatMac(const unsigned char *b, StrBuf &out)
{
    char text[32];
    snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[0], b[1], b[2], b[3], b[4],
             b[5]);
    out.Set(text);
}

// The result points into a and lives only as long as it does: 4 bytes for IPv4, 16 for IPv6, in
// network order.
const void *NetUtils::GetAddrBytes(const sockaddr *a)
{
    if (IsAddrIPv4(a))
        return &reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
    if (IsAddrIPv6(a))
        return &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
    return nullptr;
}

int NetUtils::GetAddrLen(const sockaddr *a)
{
    if (IsAddrIPv4(a))
        return sizeof(sockaddr_in);
    if (IsAddrIPv6(a))
        return sizeof(sockaddr_in6);
    return 0;
}

// In host byte order; -1 when the address is null or of another family, which keeps it apart from
// port 0.
int NetUtils::GetAddrPort(const sockaddr *a)
{
    if (IsAddrIPv4(a))
        return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
    if (IsAddrIPv6(a))
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
    return -1;
}

// A null address or another family counts as "any" too.
bool NetUtils::IsAnyAddr(const sockaddr *a)
{
    if (IsAddrIPv4(a))
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (IsAddrIPv6(a))
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
    return true;
}

// Replaces the address alone; the port and the other fields keep their values.
bool NetUtils::SetAddrAny(sockaddr *a)
{
    if (IsAddrIPv4(a)) {
        reinterpret_cast<sockaddr_in *>(a)->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (IsAddrIPv6(a)) {
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_addr = in6addr_any;
        return true;
    }
    return false;
}

bool NetUtils::IsAddrIPv4(const sockaddr *a) { return a && a->sa_family == AF_INET; }
bool NetUtils::IsAddrIPv6(const sockaddr *a) { return a && a->sa_family == AF_INET6; }

// Checks the shape only: digits and at most three dots, with no range check on the numbers.
// Without allowPartial exactly three dots are needed; with it, fewer will do and its own value is
// returned, so "10.1" with allowPartial 2 gives 2.
int NetUtils::IsIPv4Text(const char *text, int allowPartial)
{
    if (!text || !*text)
        return 0;
    int dots = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p < '0' || *p > '9')
            return 0;
    }
    if (dots > 3)
        return 0;
    return allowPartial ? allowPartial : dots == 3;
}

bool NetUtils::IsIPv6Text(const char *text)
{
    if (!text || !*text)
        return false;
    const char *p = text;
    const char *end = text + strlen(text);
    if (*p == '[') {
        // end[-1] is readable because empty text was turned away above.
        if (end[-1] != ']' || end - p < 2)
            return false;
        ++p;
        --end;
    }
    int colons = 0, dots = 0;
    bool doubleColon = false;
    for (; p < end; ++p) {
        char c = *p;
        // A zone such as %eth0 must be the last part: everything after the percent sign has to be
        // alphanumeric.
        if (c == '%') {
            for (++p; p < end; ++p)
                if (!std::isalnum(static_cast<unsigned char>(*p)))
                    return false;
            break;
        }
        if (c == ':') {
            // A dotted IPv4 part may only stand at the end, so a colon after a dot is refused.
            if (dots)
                return false;
            if (p > text && p[-1] == ':')
                doubleColon = true;
            ++colons;
        } else if (c == '.') {
            ++dots;
        } else if (!IsHex(c)) {
            return false;  // "]" inside or without its "[" lands here too
        }
    }
    return colons >= 2 && (dots == 0 || dots == 3) && (doubleColon || colons == 7);
}

// Wants five colons, each with exactly two hex digits before it. bracketed reports the brackets
// alone and may be true although the text is then rejected, so look at the return value first.
bool NetUtils::IsMacText(const char *text, bool *bracketed)
{
    if (bracketed)
        *bracketed = false;
    if (!text || !*text)
        return false;
    const char *p = text;
    const char *end = text + strlen(text);
    if (*p == '[') {
        if (end[-1] != ']' || end - p < 2)
            return false;
        ++p;
        --end;
        if (bracketed)
            *bracketed = true;
    }
    int colons = 0, digits = 0;
    for (; p < end; ++p) {
        if (*p == ':') {
            if (digits != 2)
                return false;
            ++colons;
            digits = 0;
        } else if (IsHex(*p)) {
            if (++digits > 2)
                return false;
        } else {
            return false;
        }
    }
    return colons == 5 && digits > 0;
}

// No text at all means any address. Text that NetIPAddr takes for neither family, gives 0.
int NetUtils::IsAnyAddress(const char *text)
{
    if (!text || !*text)
        return 1;
    NetIPAddr a{ StrPtr(text) };
    if (a.IsIPv4())
        return a.SameAddress(Ipv4Any());
    if (a.IsIPv6())
        return a.SameAddress(Ipv6Any());
    return 0;
}

// Missing text counts as loopback. For the all-zero MAC the caller picks the answer through
// macAnswer.
bool NetUtils::IsLoopback(const char *text, bool macAnswer)
{
    if (!text || !*text)
        return true;
    if (StrPtr::CompareNoCase(text, kLoopbackMac) == 0)
        return macAnswer;
    NetIPAddr a{ StrPtr(text) };
    if (a.IsIPv4())
        return a.SameAddress(Ipv4Loop());
    // IPv4 loopback seen through an IPv6 socket appears in the mapped form, so both spellings
    // count.
    if (a.IsIPv6())
        return a.SameAddress(Ipv6Loop()) || a.SameAddress(Ipv6MappedLoop());
    return false;
}

namespace {

// getifaddrs, released on every path.
class IfAddrs {
public:
    // Relies on list being declared before ok: members are initialised in that order, so list is
    // nulled first and then filled by getifaddrs. Swapping the declarations would wipe the result.
    IfAddrs() : list(nullptr), ok(getifaddrs(&list) == 0) {}
    ~IfAddrs() { if (list) freeifaddrs(list); }
    // A copy would free the same list a second time.
    IfAddrs(const IfAddrs &) = delete;
    IfAddrs &operator=(const IfAddrs &) = delete;
    ifaddrs *list;
    bool ok;
};

bool IsUp(const ifaddrs *i) { return (i->ifa_flags & IFF_UP) != 0; }
bool IsLoop(const ifaddrs *i) { return (i->ifa_flags & IFF_LOOPBACK) != 0; }

bool MacOf(const ifaddrs *i, StrBuf &out)
{
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET)
        return false;
    const sockaddr_ll *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
    // Hardware addresses of other lengths are refused because FormatMac prints exactly six bytes.
    if (ll->sll_halen != 6)
        return false;
    NetUtils::FormatMac(ll->sll_addr, out);
    return true;
}

}  // namespace

// getifaddrs reports the MAC and each IP address as separate entries tied together by the
// interface name. The first pass therefore finds the name for the MAC, the second takes the first
// IPv4 and first IPv6 address under that name. True means the interface was found; an output whose
// family it lacks stays untouched, and either pointer may be null.
bool NetUtils::MacToAddresses(const char *mac, StrBuf *ipv4, StrBuf *ipv6)
{
    IfAddrs ifs;
    if (!ifs.ok)
        return false;
    const char *name = nullptr;
    StrBuf text;
    for (ifaddrs *i = ifs.list; i && !name; i = i->ifa_next) {
        // name points into the list held by ifs, so it must not outlive this call.
        if (IsUp(i) && !IsLoop(i) && MacOf(i, text) &&
            StrPtr::CompareNoCase(text.Text(), mac) == 0)
            name = i->ifa_name;
    }
    if (!name)
        return false;
    bool have4 = false, have6 = false;
    for (ifaddrs *i = ifs.list; i && !(have4 && have6); i = i->ifa_next) {
        if (!i->ifa_addr || strcmp(i->ifa_name, name) != 0)
            continue;
        if (i->ifa_addr->sa_family == AF_INET && ipv4 && !have4) {
            FormatIpBytes(GetAddrBytes(i->ifa_addr), false, *ipv4);
            have4 = true;
        } else if (i->ifa_addr->sa_family == AF_INET6 && ipv6 && !have6) {
            FormatIpBytes(GetAddrBytes(i->ifa_addr), true, *ipv6);
            *ipv6 << "%" << static_cast<int>(if_nametoindex(name));
            have6 = true;
        }
    }
    return true;
}

// Appends to out without clearing it. When indexes is given, it gets one interface index for each
// address added, so the two stay in step.
bool NetUtils::ListInterfaceAddresses(StrArray *out, std::vector<int> *indexes, bool ipv4,
                                      bool ipv6, bool mac, bool includeLoopback)
{
    IfAddrs ifs;
    if (!ifs.ok)
        return false;
    StrBuf text;
    for (ifaddrs *i = ifs.list; i; i = i->ifa_next) {
        // getifaddrs may return entries without an address, so this test has to come before the
        // family is read.
        if (!i->ifa_addr || !IsUp(i) || (IsLoop(i) && !includeLoopback))
            continue;
        int family = i->ifa_addr->sa_family;
        text.Clear();
        if (family == AF_PACKET) {
            // A loopback interface that got past the test above has its MAC listed even when mac
            // is false.
            if (!(mac || IsLoop(i)) || !MacOf(i, text))
                continue;
        } else if ((family == AF_INET && ipv4) || (family == AF_INET6 && ipv6)) {
            FormatIpBytes(GetAddrBytes(i->ifa_addr), family == AF_INET6, text);
        } else {
            continue;
        }
        if (!text.Length())
            continue;
        out->Put()->Set(text);
        if (indexes)
            indexes->push_back(static_cast<int>(if_nametoindex(i->ifa_name)));
    }
    return true;
}

bool GetLocalAddresses(StrArray &out, bool withLoopback)
{
    NetUtils::ListInterfaceAddresses(&out, nullptr, true, true, true, withLoopback);
    return out.Count() > 0;
}

// Compares text, ignoring case, so the argument must be written as the listing writes it: no
// brackets and no zone. When the result is false, firstAddress holds the first entry that is not
// loopback, if there is one; this can be a MAC, as those are listed too.
bool IsLocalAddress(const char *text, StrBuf *firstAddress)
{
    StrArray all;
    if (!GetLocalAddresses(all, true))
        return false;
    bool haveFirst = false;
    for (int i = 0; i < all.Count(); ++i) {
        const StrBuf *a = all.Get(i);
        if (StrPtr::CompareNoCase(a->Text(), text) == 0)
            return true;
        if (firstAddress && !haveFirst && !NetUtils::IsLoopback(a->Text(), true)) {
            firstAddress->Set(*a);
            haveFirst = true;
        }
    }
    return false;
}

bool GetLocalAddressesByKind(StrArray &ipv4, StrArray &ipv6, StrArray &mac, bool withLoopback)
{
    NetUtils::ListInterfaceAddresses(&ipv4, nullptr, true, false, false, withLoopback);
    NetUtils::ListInterfaceAddresses(&ipv6, nullptr, false, true, false, withLoopback);
    NetUtils::ListInterfaceAddresses(&mac, nullptr, false, false, true, withLoopback);
    return ipv4.Count() + ipv6.Count() + mac.Count() > 0;
}

bool ResolvePortHost(const char *portText, StrArray &out)
{
    // out may already hold entries, so success is judged by growth, not by the count alone.
    int before = out.Count();
    NetPortParser p{ portText };
    // Text without a host part has its port part tried as the host.
    StrBuf host(p.Host().Length() ? p.Host() : p.Port());
    if (NetUtils::IsIPv4Text(host.Text(), 0)) {
        out.Put()->Set(host);
    } else if (NetUtils::IsIPv6Text(host.Text())) {
        const char *pct = strchr(host.Text(), '%');
        // The zone is cut off: for "fe80::1%2" the percent sign is at offset 7, so "fe80::1" is
        // stored.
        out.Put()->Set(host.Text(), pct ? static_cast<int>(pct - host.Text()) : host.Length());
    } else if (NetUtils::IsMacText(portText, nullptr)) {
        out.Put()->Set(portText);
    } else if (host.Length()) {
        NetAddrInfo ai(host, StrPtr());
        ai.SetFlags(0);
        if (ai.Resolve(nullptr)) {
            for (const addrinfo *a = ai.Begin(); a; a = a->ai_next) {
                // A lookup can return the same address once per protocol; keeping TCP and
                // unspecified entries drops the others.
                if (a->ai_protocol != IPPROTO_TCP && a->ai_protocol != 0)
                    continue;
                // Checked before Put, so that a foreign family leaves no blank entry in out.
                const void *b = NetUtils::GetAddrBytes(a->ai_addr);
                if (!b)
                    continue;
                NetUtils::FormatIpBytes(b, a->ai_family == AF_INET6, *out.Put());
            }
        }
    }
    return out.Count() > before;
}
