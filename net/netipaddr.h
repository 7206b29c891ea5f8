// NetIPAddr: a parsed IPv4 or IPv6 address with an optional network prefix
// length, for address matching.
#pragma once

#include <sys/socket.h>

#include "support/strbuf.h"

class NetIPAddr {
public:
    enum Type { IPV4 = 0, IPV6 = 1, INVALID = 2 };

    NetIPAddr();
    NetIPAddr(const StrPtr &text, int prefixLen = -1);

    void Set(const StrPtr &text, int prefixLen = -1);

    // An IPv4 address as its IPv4-mapped IPv6 form (prefix + 96).
    NetIPAddr MapToIPv6() const;

    // Whether this address lies in other's network (other's prefix length).
    bool Match(const NetIPAddr &other) const;
    bool MatchText(const StrPtr &text, int prefixLen) const;
    // Same address bytes and family, texts ignored.
    bool SameAddress(const NetIPAddr &other) const;

    bool operator==(const NetIPAddr &other) const;
    bool operator!=(const NetIPAddr &other) const { return !(*this == other); }

    const char *TypeName() const;
    StrBuf Format() const;

    const StrBuf &Text() const { return text; }
    const StrBuf &Zone() const { return zone; }
    int PrefixLen() const { return prefixLen; }
    int GetType() const { return type; }
    bool IsValid() const { return type != INVALID; }
    bool IsIPv4() const { return type == IPV4; }
    bool IsIPv6() const { return type == IPV6; }
    const sockaddr_storage &Addr() const { return addr; }
    // The 4 or 16 address bytes; null when invalid.
    const unsigned char *Bytes() const;

private:
    StrBuf text;
    StrBuf zone;
    int prefixLen;
    int type;
    sockaddr_storage addr;
};
