/*
 * Looks up a host and service with getaddrinfo, by default for stream sockets of any address
 * family, and owns the answer until the next Resolve, Free or destruction.
 */
#include "net/netaddrinfo.h"

#include <cstring>

#include "support/error.h"
#include "support/msgs.h"

NetAddrInfo::NetAddrInfo() : list(nullptr), gaiError(0)
{
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
}

NetAddrInfo::NetAddrInfo(const StrPtr &h, const StrPtr &s) : NetAddrInfo()
{
    Init(h, s);
}

NetAddrInfo::~NetAddrInfo()
{
    Free();
}

void NetAddrInfo::Init(const StrPtr &h, const StrPtr &s)
{
    host = h;
    service = s;
}

void NetAddrInfo::Free()
{
    if (list)
        freeaddrinfo(list);
    list = nullptr;
}

bool NetAddrInfo::Resolve(Error *e)
{
    Free();
    // An empty text is passed as null, which getaddrinfo takes as not given.
    const char *h = host.Length() ? host.Text() : nullptr;
    const char *s = service.Length() ? service.Text() : nullptr;
    gaiError = getaddrinfo(h, s, &hints, &list);
    if (gaiError == 0)
        return true;
    // Leaves Begin() null and Free with nothing to release after a failure.
    list = nullptr;
    if (e)
        e->Set(MsgRpc::HostKeyMismatch) << gai_strerror(gaiError);
    return false;
}
