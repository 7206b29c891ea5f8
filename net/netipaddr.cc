/*
 * Turns address text into a family, socket address, zone and prefix length, and compares addresses
 * by their leading bits. Set does the parsing: it starts from INVALID and changes the type just
 * when inet_pton accepts the text, so the type tells whether the stored bytes mean anything. Match
 * brings mixed families together by mapping the IPv4 side to IPv6, then compares bits under the
 * other side's prefix length.
 */
#include "net/netipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "net/netutils.h"

NetIPAddr::NetIPAddr() : prefixLen(-1), type(INVALID)
{
    memset(&addr, 0, sizeof(addr));
}

NetIPAddr::NetIPAddr(const StrPtr &t, int p) : NetIPAddr()
{
    Set(t, p);
}

void NetIPAddr::Set(const StrPtr &t, int p)
{
    type = INVALID;
    prefixLen = p;
    zone.Clear();
    memset(&addr, 0, sizeof(addr));
    text.Set(t);

    if (NetUtils::IsIPv4Text(text.Text(), 0)) {
        sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&addr);
        if (inet_pton(AF_INET, text.Text(), &a4->sin_addr) == 1) {
            a4->sin_family = AF_INET;
            type = IPV4;
        }
        // Text that looks like IPv4 but fails inet_pton stays INVALID; it is not tried as IPv6.
        return;
    }
    if (!NetUtils::IsIPv6Text(text.Text()))
        return;

    // text is overwritten below while s still points at the old characters, so the parse runs on a
    // copy. "[fe80::1%eth0]" ends as text "fe80::1" and zone "%eth0".
    StrBuf given(text);
    const char *s = given.Text();
    int n = given.Length();
    if (n >= 2 && s[0] == '[' && s[n - 1] == ']') {
        ++s;
        n -= 2;
    }
    int bare = n;
    for (int i = 0; i < n; ++i) {
        if (s[i] == '%') {
            zone.Set(s + i, n - i);
            bare = i;
            break;
        }
    }
    text.Set(s, bare);
    sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET6, text.Text(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        type = IPV6;
    }
}

const unsigned char *NetIPAddr::Bytes() const
{
    if (type == IPV4)
        return reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr);
    if (type == IPV6)
        return reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr.s6_addr;
    return nullptr;
}

NetIPAddr NetIPAddr::MapToIPv6() const
{
    if (type != IPV4)
        return *this;
    NetIPAddr m;
    m.text.Set("::FFFF:");
    m.text.Append(text);
    m.zone.Set(zone);
    // The IPv4 bytes sit behind 96 fixed bits, so /24 becomes /120; -1, no prefix given, stays -1.
    m.prefixLen = prefixLen == -1 ? -1 : prefixLen + 96;
    m.type = IPV6;
    sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&m.addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr.s6_addr[10] = 0xff;
    a6->sin6_addr.s6_addr[11] = 0xff;
    memcpy(a6->sin6_addr.s6_addr + 12, Bytes(), 4);
    return m;
}

namespace {

// The first bits of two byte strings equal.
bool PrefixEqual(const unsigned char *a, const unsigned char *b, int bits)
{
    int whole = bits / 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0)
        return false;
    int rest = bits % 8;
    if (!rest)
        return true;
    // For 20 bits, whole is 2 and rest is 4: the mask 0xf0 compares the upper half of the third
    // byte.
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool NetIPAddr::Match(const NetIPAddr &other) const
{
    if (!IsValid() || !other.IsValid())
        return false;
    // After mapping, both sides are IPv6, so this recurses once. An IPv4 network of /0 becomes /96
    // and then matches just mapped addresses.
    if (type != other.type)
        return MapToIPv6().Match(other.MapToIPv6());
    int full = type == IPV4 ? 32 : 128;
    int n = other.prefixLen;
    if (n == 0)
        return true;
    if (n < 0 || n > full)
        n = full;
    return PrefixEqual(Bytes(), other.Bytes(), n);
}

bool NetIPAddr::MatchText(const StrPtr &t, int p) const
{
    return Match(NetIPAddr(t, p));
}

bool NetIPAddr::SameAddress(const NetIPAddr &other) const
{
    if (!IsValid() || type != other.type)
        return false;
    return memcmp(Bytes(), other.Bytes(), type == IPV4 ? 4 : 16) == 0;
}

// Stricter than SameAddress: two spellings of one address differ here because the texts are
// compared too.
bool NetIPAddr::operator==(const NetIPAddr &other) const
{
    if (text != other.text || prefixLen != other.prefixLen || type != other.type)
        return false;
    return !IsValid() || SameAddress(other);
}

const char *NetIPAddr::TypeName() const
{
    switch (type) {
    case IPV4: return "IPv4";
    case IPV6: return "IPv6";
    case INVALID: return "<invalid>";
    default: return "<unknown>";
    }
}

StrBuf NetIPAddr::Format() const
{
    StrBuf out;
    out << "<" << text << "/" << prefixLen;
    out << (type == IPV4 ? "%v4" : type == IPV6 ? "%v6" : "%!!") << ">";
    return out;
}
