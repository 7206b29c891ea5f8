/*
 * Turns a parsed port text into sockets: bound for listening, bound only as a check, or connected.
 * OpenSocket is the common path. It resolves the host through ResolveFor, lets CreateSocket try
 * the address family the prefix favours and, if that fails, the other one where the prefix allows
 * it. Listen keeps its socket in fd, which AcceptSocket waits on and Unlisten closes, so Listen
 * has to succeed before Accept. Connect and Accept hand each new socket to a NetTcpTransport.
 * Failures are reported through Error, the general message after the detailed one.
 */
#include "net/nettcpendpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "net/netaddrinfo.h"
#include "net/nettcptransport.h"
#include "net/netutils.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

bool NetDebug(int level) { return Tunables::Debug(DT_NET, level); }

bool AllDigits(const StrPtr &s)
{
    if (!s.Length())
        return false;
    for (int i = 0; i < s.Length(); ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

void SetCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// connect(2) that gives up after limitMs (0: as long as the system tries):
// an address that drops the handshake would otherwise hold the caller for
// minutes.  0; -1 with errno set; -2 when the limit passed.
int ConnectWithin(int sock, const sockaddr *address, socklen_t length, int limitMs)
{
    int r;
    if (limitMs <= 0) {
        do
            r = connect(sock, address, length);
        while (r < 0 && errno == EINTR);
        return r;
    }
    // Only success puts the old flags back. After -1 or -2 the socket may still be non-blocking
    // and is fit only for closing, which CreateSocket does.
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    r = connect(sock, address, length);
    if (r < 0 && errno == EINPROGRESS) {
        Timer timer;
        timer.Start();
        pollfd p = {sock, POLLOUT, 0};
        for (;;) {
            // Worked out anew each round, so signals cannot stretch the limit: with 30000 ms
            // allowed and 12000 gone, poll gets 18000. With nothing left, poll is skipped and the
            // attempt counts as timed out.
            const int left = limitMs - timer.Time();
            const int n = left > 0 ? poll(&p, 1, left) : 0;
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                return -2;
            if (n < 0)
                return -1;
            break;
        }
        // Writable only says that the attempt is over. SO_ERROR tells how it ended, and the value
        // goes into errno because callers look for the reason there.
        int failure = 0;
        socklen_t size = sizeof failure;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &failure, &size) < 0)
            return -1;
        if (failure) {
            errno = failure;
            return -1;
        }
        r = 0;
    }
    if (r == 0 && fcntl(sock, F_SETFL, flags) < 0)
        return -1;
    return r;
}

// Resolves ai's host and service for the family rules of p.  label names the
// caller in the debug lines.
bool ResolveFor(const NetPortParser &p, int mode, NetAddrInfo &ai, Error *e, const char *label)
{
    // The length test comes first and keeps long digit strings away from the conversion. 65535
    // passes, 65536 fails by value and 100000 by length. Names such as "http" are left to the
    // resolver.
    const StrPtr &service = ai.Service();
    if (AllDigits(service) &&
        (service.Length() > 5 || StrPtr::TextToInt64(service.Text()) > 65535)) {
        e->Set(MsgRpc::TcpPortInvalid) << service;
        return false;
    }

    int family = p.MustIPv4() ? AF_INET : p.MustIPv6() ? AF_INET6 : AF_UNSPEC;
    int flags = AI_ALL;
    // With no host given, AI_PASSIVE asks for the wildcard address, which suits bind but not
    // connect.
    if (mode != NetTcpEndPoint::MODE_CONNECT) {
        flags |= AI_PASSIVE;
        if (p.MayIPv4() && p.MayIPv6())
            flags |= AI_V4MAPPED;
    }
    if (!p.WantIPv6())
        flags |= AI_ADDRCONFIG;
    ai.SetFamily(family);
    ai.SetFlags(flags);

    StrBuf shown;
    shown << "[" << ai.Host() << "]:" << service;
    if (NetDebug(1))
        DebugLog::Printf("%s(port=%s, family=%d, flags=0x%x)\n", label, shown.Text(), family,
                         flags);
    if (ai.Resolve(e))
        return true;

    // A resolver may refuse the flag combination. The retry drops AI_ALL and AI_V4MAPPED and keeps
    // the rest. e is cleared first so that a success does not leave the old failure behind.
    if (ai.GetError() == EAI_BADFLAGS) {
        flags = mode == NetTcpEndPoint::MODE_CONNECT ? 0 : AI_PASSIVE;
        if (!p.WantIPv6())
            flags |= AI_ADDRCONFIG;
        ai.SetFlags(flags);
        if (NetDebug(1))
            DebugLog::Printf("%s(port=%s, family=%d, flags=0x%x) [retry]\n", label, shown.Text(),
                             family, flags);
        e->Clear();
        if (ai.Resolve(e))
            return true;
    }
    // AI_ADDRCONFIG leaves out families for which the machine has no address beyond loopback, so a
    // name may seem unknown on a host without a network. This retry works from the flags of the
    // last attempt, whether or not the one above ran.
    if (ai.GetError() == EAI_NONAME && (flags & AI_ADDRCONFIG)) {
        flags &= ~AI_ADDRCONFIG;
        ai.SetFlags(flags);
        if (NetDebug(1))
            DebugLog::Printf("%s(port=%s, family=%d, flags=0x%x) [retry-2]\n", label,
                             shown.Text(), family, flags);
        e->Clear();
        if (ai.Resolve(e))
            return true;
    }
    return false;
}

// The first result of the family (any when unspecified); with alternate and
// no family, the first whose family differs from the first result's.
const addrinfo *FindInfo(const NetAddrInfo &ai, int family, bool alternate)
{
    // For results IPv6, IPv6, IPv4 and no family asked, the plain call gives the first and the
    // alternate call the third. A given family makes alternate irrelevant. Null means no match, or
    // an empty list.
    const addrinfo *first = ai.Begin();
    for (const addrinfo *a = first; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        if (family != AF_UNSPEC) {
            if (a->ai_family == family)
                return a;
        } else if (!alternate || a->ai_family != first->ai_family) {
            return a;
        }
    }
    return nullptr;
}

int FirstFamily(const NetPortParser &p)
{
    return p.UseResolverOrder() ? AF_UNSPEC : p.PreferIPv6() ? AF_INET6 : AF_INET;
}

// The address a socket would use for p: the first family's, then the
// second choice's.
const addrinfo *PreferredInfo(const NetPortParser &p, const NetAddrInfo &ai)
{
    // Follows the order of OpenSocket but opens nothing, so the result is the first candidate, not
    // one proven to work.
    int first = FirstFamily(p);
    if (const addrinfo *a = FindInfo(ai, first, false))
        return a;
    if (first == AF_UNSPEC)
        return FindInfo(ai, AF_UNSPEC, true);
    if (first == AF_INET6 && p.MayIPv4())
        return FindInfo(ai, AF_INET, false);
    if (first == AF_INET && p.MayIPv6())
        return FindInfo(ai, AF_INET6, false);
    return nullptr;
}

}  // namespace

NetTcpEndPoint::NetTcpEndPoint(Error *e) : fd(-1)
{
    // With a null e a failed start goes unreported. The destructor makes the matching cleanup
    // call, after closing the listening socket.
    int r = NetUtils::InitNetwork();
    if (r && e) {
        StrNum code(r);
        e->SysError("Network initialization failure", code.Text());
    }
}

NetTcpEndPoint::~NetTcpEndPoint()
{
    Unlisten();
    NetUtils::CleanupNetwork();
}

StrPtr *NetTcpEndPoint::GetListenAddress(int flags)
{
    NetTcpTransport::FormatSockName(fd, flags, listenAddress);
    return &listenAddress;
}

StrPtr *NetTcpEndPoint::GetHost()
{
    hostCopy.Set(parser.Host());
    return &hostCopy;
}

void NetTcpEndPoint::GetPrintableHost(StrBuf &out)
{
    // Brackets keep the colons of an IPv6 address apart from the one before the port: ::1 becomes
    // [::1]. Text already in brackets is left as it is.
    const StrBuf &h = parser.Host();
    if (NetUtils::IsIPv6Text(h.Text()) && h[0] != '[') {
        out.Set("[");
        out << h << "]";
    } else {
        out.Set(h);
    }
}

void NetTcpEndPoint::SetNagle(int sock, int mode)
{
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndPoint::SetNagle(fd=%d, mode=%d)\n", Side(), sock, mode);
    NetUtils::SetNagle(sock, mode);
}

void NetTcpEndPoint::ApplyNagle(int sock)
{
    SetNagle(sock, Tunables::Value(TUNE_NET_NAGLE) ? 1 : 0);
}

void NetTcpEndPoint::MoreSocketSetup(int sock)
{
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndPoint::MoreSocketSetup(%d)\n", Side(), sock);
    ApplyNagle(sock);
}

bool NetTcpEndPoint::GetAddrInfo(int mode, NetAddrInfo &ai, Error *e)
{
    return ResolveFor(parser, mode, ai, e, "NetTcpEndPoint::GetAddrInfo");
}

const sockaddr *NetTcpEndPoint::FindAddr(NetAddrInfo &ai, int family, bool alternate)
{
    const addrinfo *a = FindInfo(ai, family, alternate);
    return a ? a->ai_addr : nullptr;
}

int NetTcpEndPoint::GetSockFamily(int sock)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return 0;
    return ss.ss_family;
}

void NetTcpEndPoint::SetupSocket(int sock, int family, int mode, Error *)
{
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndPoint::SetupSocket(%d)\n", Side(), sock);
    // CreateSocket calls this before bind or connect, and the order matters: IPV6_V6ONLY cannot be
    // changed after bind, and the receive buffer size influences the window scaling agreed in the
    // TCP handshake.
    NetUtils::SetupSocketSizes(sock, false);
    SetCloseOnExec(sock);
    if (mode == MODE_LISTEN || mode == MODE_CHECK) {
        int one = 1;
        NetUtils::SetSockOpt("NetTcpEndPoint", sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one),
                             "SO_REUSEADDR");
    }
    // Set either way, since the system default can differ. With 0 one IPv6 socket also takes IPv4
    // peers, as mapped addresses; with 1 it takes IPv6 only.
    if (mode == MODE_LISTEN && family == AF_INET6) {
        int only = parser.MustIPv6() ? 1 : 0;
        if (NetDebug(1))
            DebugLog::Printf("%s NetTcpEndPoint setsockopt(IPV6_V6ONLY, %d)\n", Side(), only);
        NetUtils::SetSockOpt("NetTcpEndPoint", sock, IPPROTO_IPV6, IPV6_V6ONLY, &only,
                             sizeof(only), "IPV6_V6ONLY");
    }
    MoreSocketSetup(sock);
}

int NetTcpEndPoint::CreateSocket(int mode, NetAddrInfo &ai, int family, bool alternate, Error *e)
{
    // A missing address returns -1 without touching e, and OpenSocket moves on to its second
    // choice.
    const addrinfo *a = FindInfo(ai, family, alternate);
    if (!a)
        return -1;

    StrBuf where;
    NetUtils::FormatAddress(a->ai_family, a->ai_addr, 2, where);
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndPoint try socket(%d, %d, %d, %s)\n", Side(), a->ai_family,
                         a->ai_socktype, a->ai_protocol, where.Text());
    int sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (sock < 0) {
        e->SysError("socket", "create");
        if (NetDebug(1))
            DebugLog::Printf("%s NetTcpEndPoint socket(%d, %d, %d) failed, error = %s\n", Side(),
                             a->ai_family, a->ai_socktype, a->ai_protocol, strerror(errno));
        return -1;
    }
    SetupSocket(sock, a->ai_family, mode, e);

    bool v6 = a->ai_family == AF_INET6;
    int r;
    const char *op;
    if (mode == MODE_CONNECT) {
        // Multiplied as long long and capped: 2147484 seconds would be 2147484000 ms, more than an
        // int holds. A value of 0 leaves ConnectWithin without a limit.
        const int limit = static_cast<int>(
            std::min<long long>(Tunables::Value(TUNE_NET_MAXWAIT) * 1000LL, INT_MAX));
        r = ConnectWithin(sock, a->ai_addr, a->ai_addrlen, limit);
        op = v6 ? "connect (IPv6)" : "connect";
        if (r == -2) {
            e->Set(MsgRpc::MaxWait) << "connect" << limit / 1000;
            close(sock);
            return -1;
        }
    } else {
        r = bind(sock, a->ai_addr, a->ai_addrlen);
        op = v6 ? "bind (IPv6)" : "bind";
    }
    if (r < 0) {
        // The two forms let an IPv4 and an IPv6 failure stand side by side.
        if (v6)
            e->NetError(op, where.Text());
        else
            e->SysError(op, where.Text());
        close(sock);
        return -1;
    }
    return sock;
}

int NetTcpEndPoint::OpenSocket(int mode, Error *e)
{
    StrBuf host(parser.Host());
    StrBuf service(parser.Port());
    // In a check, a text with no host part is looked up whole as a host, with no service, and
    // CheckValid is not run.
    if (mode == MODE_CHECK) {
        if (!host.Length()) {
            host.Set(parser.HostPort());
            service.Clear();
        }
    } else if (!parser.CheckValid(e)) {
        return -1;
    }

    NetAddrInfo ai(host, service);
    if (!GetAddrInfo(mode, ai, e))
        return -1;

    int first = FirstFamily(parser);
    int sock = CreateSocket(mode, ai, first, false, e);
    if (sock < 0) {
        // If the resolver gave nothing for the first family, tried is that family itself, so the
        // other still gets its turn. With IPv6 preferred and IPv4 allowed, a failed IPv6 attempt
        // and a missing IPv6 address both lead to IPv4.
        const addrinfo *firstResult = FindInfo(ai, first, false);
        int tried = firstResult ? firstResult->ai_family : first;
        if (first == AF_UNSPEC)
            sock = CreateSocket(mode, ai, AF_UNSPEC, true, e);
        else if (tried == AF_INET6 && parser.MayIPv4())
            sock = CreateSocket(mode, ai, AF_INET, false, e);
        else if (tried == AF_INET && parser.MayIPv6())
            sock = CreateSocket(mode, ai, AF_INET6, false, e);
    }
    if (sock < 0)
        return -1;
    // The first family may have left its error in e before the second succeeded; a caller testing
    // e would take that for failure.
    e->Clear();
    SetCloseOnExec(sock);
    return sock;
}

void NetTcpEndPoint::Listen(Error *e)
{
    // Set before the socket exists so that Side shows the listening arrow in OpenSocket's debug
    // lines. Both failure paths take it back.
    listening = true;
    fd = OpenSocket(MODE_LISTEN, e);
    if (fd < 0) {
        listening = false;
        e->Set(MsgRpc::TcpListen) << parser.HostPort();
        return;
    }
    if (listen(fd, Tunables::Value(TUNE_NET_BACKLOG)) < 0) {
        StrBuf where;
        NetTcpTransport::FormatSockName(fd, 2, where);
        e->SysError("listen", parser.Text().Text());
        close(fd);
        fd = -1;
        listening = false;
        e->Set(MsgRpc::TcpListen) << where;
        return;
    }
    // This holds for the whole process: a write to a closed connection then fails with EPIPE
    // instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndPoint %s listening\n", Side(), GetListenAddress(2)->Text());
}

int NetTcpEndPoint::CheckListenAddress(Error *e)
{
    // Binds and closes without listening, and leaves fd alone, so it can run beside an active
    // listener.
    int sock = OpenSocket(MODE_CHECK, e);
    if (sock < 0)
        return -1;
    close(sock);
    return 0;
}

void NetTcpEndPoint::Unlisten()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    listening = false;
}

int NetTcpEndPoint::AcceptSocket(KeepAlive *breakCallback, Error *e)
{
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndpoint accept on %d\n", Side(), fd);

    // Wakes every half second to ask the callback, and asks before the first wait too, so a break
    // already due returns at once. Without a callback, accept simply blocks.
    if (breakCallback) {
        FdBitSet rd(fd);
        for (;;) {
            if (!breakCallback->IsAlive()) {
                e->Set(MsgRpc::Break);
                return -1;
            }
            rd.Reset();
            rd.Set(fd);
            timeval tv = { 0, 500 * 1000 };
            int n = select(fd + 1, rd.Raw(), nullptr, nullptr, &tv);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                e->SysError("select", "accept");
                return -1;
            }
            if (n > 0)
                break;
        }
    }

    int sock;
    do
        sock = accept(fd, nullptr, nullptr);
    while (sock < 0 && errno == EINTR);
    if (sock < 0) {
        e->SysError("accept", "socket");
        e->Set(MsgRpc::TcpAccept);
        return -1;
    }
    // Linux does not pass descriptor flags from the listening socket to the accepted one, so
    // close-on-exec has to be set again here.
    SetupSocket(sock, GetSockFamily(sock), MODE_LISTEN, e);
    return sock;
}

NetTransport *NetTcpEndPoint::Accept(KeepAlive *breakCallback, Error *e)
{
    int sock = AcceptSocket(breakCallback, e);
    if (sock < 0)
        return nullptr;
    // The transport takes over the socket, and the caller owns the transport. The parser goes
    // along so that GetPeerAddress can answer with the configured host.
    NetTcpTransport *t = new NetTcpTransport(sock, true);
    t->SetParser(parser);
    return t;
}

NetTransport *NetTcpEndPoint::Connect(Error *e)
{
    int sock = OpenSocket(MODE_CONNECT, e);
    if (sock < 0) {
        e->Set(MsgRpc::TcpConnect) << parser.HostPort();
        return nullptr;
    }
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpEndpoint connect on %d\n", Side(), sock);
    signal(SIGPIPE, SIG_IGN);
    NetTcpTransport *t = new NetTcpTransport(sock, false);
    t->SetParser(parser);
    return t;
}

int NetTcpEndPoint::PortMismatch(const char *portText)
{
    NetPortParser p(portText);
    Error e;
    if (!p.CheckValid(&e))
        return 1;
    // Parts left out of portText are filled in from this endpoint. The result is 0 for the same
    // port number and 1 for another one, or for a text that is invalid or does not resolve.
    StrBuf host(p.Host().Length() ? p.Host() : parser.Host());
    StrBuf service(p.Port().Length() ? p.Port() : parser.Port());
    NetAddrInfo ai(host, service);
    if (!ResolveFor(p, MODE_CHECK, ai, &e, "NetTcpEndPoint::GetAddrInfo"))
        return 1;
    const addrinfo *a = PreferredInfo(p, ai);
    if (!a)
        return 1;
    // Our own port: the bound one while listening (port 0 took an ephemeral
    // one), else the number written.
    int own = parser.PortNumber();
    if (fd >= 0) {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
            own = NetUtils::GetAddrPort(reinterpret_cast<sockaddr *>(&ss));
    }
    // An own port of 0 means that no number is known yet, and any port then counts as a match.
    int got = NetUtils::GetAddrPort(a->ai_addr);
    return got == own || own == 0 ? 0 : 1;
}

bool NetTcpEndPoint::IsLocalHost(const char *portText, int mode)
{
    // Answers from the text alone where it can: an empty text, a jsh or rsh prefix or a missing
    // host is local, and a literal such as ::1 or [::1] goes straight to the loopback test.
    // Otherwise one loopback address among the results is enough, and a failed lookup means not
    // local.
    if (!portText || !*portText)
        return true;
    NetPortParser p(portText);
    if (p.IsJsh() || p.IsRsh() || !p.Host().Length())
        return true;
    const StrBuf &host = p.Host();
    if (host[0] == ':' || (host[0] == '[' && host[1] == ':'))
        return NetUtils::IsLoopback(host.Text(), false);

    Error e;
    NetAddrInfo ai(host, p.Port());
    if (!ResolveFor(p, mode, ai, &e, "NetTcpEndPoint::IsLocalHost"))
        return false;
    StrBuf text;
    for (const addrinfo *a = ai.Begin(); a; a = a->ai_next) {
        const void *b = NetUtils::GetAddrBytes(a->ai_addr);
        if (!b)
            continue;
        NetUtils::FormatIpBytes(b, a->ai_family == AF_INET6, text);
        bool local = NetUtils::IsLoopback(text.Text(), false);
        if (NetDebug(1))
            DebugLog::Printf("NetTcpEndPoint::IsLocalAddress(%s) = %s\n", text.Text(),
                             local ? "true" : "false");
        if (local)
            return true;
    }
    return false;
}

int NetTcpEndPoint::ConnectUnixSocket(const char *path, Error *e)
{
    if (!path || !*path) {
        e->Set(MsgRpc::UnixDomainOpen) << "open" << "invalid filename";
        return -1;
    }
    sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    // The path needs room for its ending zero too: where sun_path has 108 bytes, as on Linux, 107
    // characters is the longest.
    if (strlen(path) >= sizeof(sun.sun_path)) {
        e->Set(MsgRpc::UnixDomainOpen) << "open" << "invalid filename";
        return -1;
    }
    strcpy(sun.sun_path, path);

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        e->Set(MsgRpc::UnixDomainOpen) << "socket" << strerror(errno);
        return -1;
    }
    int err = 0;
    // A server still starting up gives ENOENT before its socket file exists and ECONNREFUSED
    // before it listens, so both are tried again. The sleep comes between attempts only, at most
    // nine seconds in all.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt)
            sleep(1);
        if (connect(sock, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0)
            return sock;
        // Saved because close may change errno before the message is built.
        err = errno;
        if (err != ECONNREFUSED && err != ENOENT && err != EINTR)
            break;
    }
    close(sock);
    e->Set(MsgRpc::UnixDomainOpen) << "connect" << strerror(err);
    return -1;
}
