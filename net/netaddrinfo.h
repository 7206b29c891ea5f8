// NetAddrInfo: one call of the system resolver and its owned answer.
#pragma once

#include <netdb.h>

#include "support/strbuf.h"

class Error;

// Set the names and hints first, then call Resolve, then walk the list from Begin(). Copying is
// disabled because two owners would free the same list twice.
class NetAddrInfo {
public:
    NetAddrInfo();
    NetAddrInfo(const StrPtr &host, const StrPtr &service);
    ~NetAddrInfo();
    NetAddrInfo(const NetAddrInfo &) = delete;
    NetAddrInfo &operator=(const NetAddrInfo &) = delete;

    // The texts are viewed, not copied: they must outlive Resolve.
    void Init(const StrPtr &host, const StrPtr &service);
    bool Resolve(Error *e);
    void Free();

    // The hints are read by Resolve only; changing them leaves a list already held as it is.
    void SetFamily(int family) { hints.ai_family = family; }
    int GetFamily() const { return hints.ai_family; }
    void SetFlags(int flags) { hints.ai_flags = flags; }
    int GetFlags() const { return hints.ai_flags; }
    void SetDatagram(bool datagram) { hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM; }
    bool IsDatagram() const { return hints.ai_socktype == SOCK_DGRAM; }

    // Null until a Resolve succeeds; the pointer is dead after the next Resolve or Free.
    const addrinfo *Begin() const { return list; }
    // The getaddrinfo code of the last Resolve, 0 before the first; Free does not reset it.
    int GetError() const { return gaiError; }
    const StrPtr &Host() const { return host; }
    const StrPtr &Service() const { return service; }

private:
    addrinfo *list;
    addrinfo hints;
    StrPtr host;
    StrPtr service;
    int gaiError;
};
