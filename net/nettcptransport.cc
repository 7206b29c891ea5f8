/*
 * Moves bytes over one connected TCP socket, in both directions if asked. Send and Receive fill a
 * NetIoPtrs and call SendOrReceive, which returns at the first progress or waits in select, in
 * slices that give the break callback and the time limit their turn. The constructor makes the
 * socket non-blocking, so a read that finds nothing returns instead of hanging. lastRead is set by
 * reads and cleared by writes, timeouts and breaks; Close uses it to decide whether to let the
 * peer close first. CloseSocket sets fd to -1, which later calls take as closed.
 */
#include "net/nettcptransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/netutils.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

bool NetDebug(int level) { return Tunables::Debug(DT_NET, level); }
bool SslDebug(int level) { return Tunables::Debug(DT_SSL, level); }

// On a non-blocking socket these errors are part of normal running and mean only that the call
// should be repeated later.
bool Retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

timeval Millis(int ms)
{
    // 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below a million.
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

NetTcpTransport::NetTcpTransport(int sock, bool accepted)
    : fd(sock), breakCallback(nullptr), lastRead(0), isAccepted(accepted),
      shutdownCalled(false), maxWait(-1), quickAck(false), reload(false)
{
    // A descriptor may lie beyond select's usual 1024, so the sets grow with fd: 1500 asks for
    // 1501.
    int highest = std::max(fd + 1, 1024);
    readSet.Init(highest);
    writeSet.Init(highest);
    SetSockBlocking(fd, false);
    if (NetDebug(1)) {
        StrBuf own, peer;
        FormatSockName(fd, 2, own);
        FormatPeerName(fd, 2, peer);
        DebugLog::Printf("%s NetTcpTransport %s connected to %s\n", Side(), own.Text(),
                         peer.Text());
    }
    SetupSocket();
    // Set only after the first set-up, so SetupSocketSizes gets false from the constructor and
    // true from a later SetupSocket call.
    reload = true;
}

NetTcpTransport::~NetTcpTransport()
{
    Close();
}

void NetTcpTransport::SetupSocket()
{
    int autoTune = Tunables::Value(TUNE_NET_AUTOTUNE);
    if (NetDebug(1)) {
        DebugLog::Printf("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d)\n", Side(), fd,
                         reload ? 1 : 0);
        DebugLog::Printf("%s NetTcpTransport::SetupSocket(fd=%d, reload=%d, autotune=%d)\n",
                         Side(), fd, reload ? 1 : 0, autoTune);
    }
    SetKeepAlives(fd);
    NetUtils::SetupSocketSizes(fd, reload);
    int nagle = Tunables::Value(TUNE_NET_NAGLE);
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpTransport: reload=%d, nagle=%d\n", Side(), reload ? 1 : 0,
                         nagle);
    SetNagle(nagle);
    quickAck = Tunables::Value(TUNE_NET_QUICKACK) != 0;
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpTransport: reload=%d, quickAck=%d\n", Side(), reload ? 1 : 0,
                         quickAck ? 1 : 0);
    SetQuickAck(fd, quickAck);
    MoreSetupSocket();
}

void NetTcpTransport::MoreSetupSocket()
{
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Side(), fd,
                         reload ? 1 : 0);
}

void NetTcpTransport::SetSockBlocking(int sock, bool blocking)
{
    // The other status flags are read first and kept. A failure is only logged, and the socket
    // then stays in its former mode.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) {
        DebugLog::Printf("NetTcpTransport::SetSockBlocking: F_GETFL failed, error=\"%s\" (%d)\n",
                         strerror(errno), errno);
        return;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(sock, F_SETFL, flags) < 0)
        DebugLog::Printf("NetTcpTransport::SetSockBlocking: F_SETFL failed, error=\"%s\" (%d)\n",
                         strerror(errno), errno);
}

void NetTcpTransport::SetKeepAlives(int sock)
{
    if (Tunables::Value(TUNE_NET_KEEPALIVE_DISABLE)) {
        int off = 0;
        if (NetDebug(1))
            DebugLog::Printf("%s NetTcpTransport: disabling TCP keepalives\n", Side());
        NetUtils::SetSockOpt("NetTcpTransport", sock, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof(off),
                             "SO_KEEPALIVE");
        return;
    }
    int on = 1;
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpTransport: enabling TCP keepalives\n", Side());
    NetUtils::SetSockOpt("NetTcpTransport", sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on),
                         "SO_KEEPALIVE");

    // A tunable of 0 leaves the system's own value in place. These options matter only with
    // SO_KEEPALIVE on, hence the early return when it is disabled.
    struct Setting {
        int tunable;
        int option;
        const char *name;
        const char *fmt;
    };
    static const Setting settings[] = {
        { TUNE_NET_KEEPALIVE_COUNT, TCP_KEEPCNT, "TCP_KEEPCNT",
          "%s NetTcpTransport: setting TCP keepalive count = %d\n" },
        { TUNE_NET_KEEPALIVE_IDLE, TCP_KEEPIDLE, "TCP_KEEPIDLE",
          "%s NetTcpTransport: setting TCP keepalive idle secs = %d\n" },
        { TUNE_NET_KEEPALIVE_INTERVAL, TCP_KEEPINTVL, "TCP_KEEPINTVL",
          "%s NetTcpTransport: setting TCP keepalive interval secs = %d\n" },
    };
    for (const Setting &s : settings) {
        int v = Tunables::Value(s.tunable);
        if (!v)
            continue;
        if (NetDebug(1))
            DebugLog::Printf(s.fmt, Side(), v);
        NetUtils::SetSockOpt("NetTcpTransport", sock, IPPROTO_TCP, s.option, &v, sizeof(v),
                             s.name);
    }
}

void NetTcpTransport::SetNagle(int mode)
{
    if (NetDebug(1))
        DebugLog::Printf("%s NetTcpTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Side(), fd,
                         reload ? 1 : 0, mode);
    NetUtils::SetNagle(fd, mode);
}

void NetTcpTransport::SetQuickAck(int sock, bool on)
{
    if (NetDebug(2))
        DebugLog::Printf(
            "%s NetTcpTransport::SetQuickAck(fd=%d, TCP_QUICKACK, enable=%d, reload=%d)\n", Side(),
            sock, on ? 1 : 0, reload ? 1 : 0);
    NetUtils::SetQuickAck(sock, on);
}

int NetTcpTransport::BytesWaiting()
{
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

int NetTcpTransport::IsAlive()
{
    if (fd < 0)
        return 0;
    // select overwrites its sets and may change the timeout, so all are filled anew after a
    // signal. The zero timeout makes this a check, not a wait.
    int n;
    do {
        readSet.Reset();
        writeSet.Reset();
        readSet.Set(fd);
        writeSet.Set(fd);
        timeval tv = { 0, 0 };
        n = select(fd + 1, readSet.Raw(), writeSet.Raw(), nullptr, &tv);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return 0;
    if (!readSet.IsSet(fd))
        return 1;
    // Readable with nothing to read: the peer closed.
    return BytesWaiting() > 0 ? 1 : 0;
}

int NetTcpTransport::Peek(int sock, char *buffer, int length)
{
    // MSG_PEEK leaves the bytes in place for the real read. As the socket is non-blocking, an
    // early call finds nothing: up to 201 tries with 1 ms sleeps give the peer about 0.2 s to
    // send. A result of 0 means end of stream.
    int n = -1;
    for (int attempt = 0; attempt <= 200; ++attempt) {
        n = static_cast<int>(recv(sock, buffer, static_cast<size_t>(length), MSG_PEEK));
        if (n >= 0 || !Retryable(errno))
            break;
        usleep(1000);
    }
    if (n < 0 && SslDebug(1))
        DebugLog::Printf("%s Peek error is: %d\n", Side(), errno);
    return n;
}

int NetTcpTransport::PeekSslSignature(int sock)
{
    // A TLS connection opens with a record header: type 22 for a handshake, then the version bytes
    // 3 and 1 to 4. So 22 3 1 returns 1, "GET" returns 2, and fewer than three bytes return 0, as
    // they decide nothing.
    unsigned char b[3];
    int n = Peek(sock, reinterpret_cast<char *>(b), 3);
    if (n < 3) {
        if (SslDebug(1))
            DebugLog::Printf("Peek return %d bytes.\n", n);
        return 0;
    }
    if (b[0] == 22 && b[1] == 3 && b[2] >= 1 && b[2] <= 4)
        return 1;
    if (SslDebug(1))
        DebugLog::Printf("Peek signature not SSL.\n");
    return 2;
}

void NetTcpTransport::PeekHandshake(Error *e)
{
    // Here a TLS opening is an error, because the peer expects SSL on a connection that has none.
    // The socket is closed through CloseSocket, without the wait for the peer in Close. Any other
    // opening, or silence, lets the connection go on.
    if (fd < 0 || PeekSslSignature(fd) != 1)
        return;
    e->SysError("accept", "socket");
    e->Set(MsgRpc::SslNoSsl);
    CloseSocket();
}

void NetTcpTransport::FormatSockName(int sock, int flags, StrBuf &out)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) < 0 ||
        len > sizeof(ss)) {
        out.Set("unknown");
        return;
    }
    NetUtils::FormatAddress(ss.ss_family, reinterpret_cast<sockaddr *>(&ss), flags, out);
}

void NetTcpTransport::FormatPeerName(int sock, int flags, StrBuf &out)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (sock < 0 || getpeername(sock, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
        if (NetDebug(1))
            DebugLog::Printf("Unable to get peer address: %s\n", strerror(errno));
        out.Set("unknown");
        return;
    }
    if (len > sizeof(ss)) {
        if (NetDebug(1))
            DebugLog::Printf("Unable to get peer address since addrlen > sizeof addr.\n");
        out.Set("unknown");
        return;
    }
    NetUtils::FormatAddress(ss.ss_family, reinterpret_cast<sockaddr *>(&ss), flags, out);
}

StrPtr *NetTcpTransport::GetAddress(int flags)
{
    FormatSockName(fd, flags, address);
    return &address;
}

StrPtr *NetTcpTransport::GetPeerAddress(int flags)
{
    // The configured form comes from the port text and needs no live socket. The other asks the
    // kernel and gives "unknown" once the socket is closed.
    if (flags & NAF_CONFIGURED) {
        peerAddress.Set((flags & NAF_PORT) ? parser.HostPort() : parser.Host());
        return &peerAddress;
    }
    FormatPeerName(fd, flags, peerAddress);
    return &peerAddress;
}

int NetTcpTransport::GetPortNum()
{
    // This is the port of our own end, not the peer's; -1 stands for a closed socket or a failed
    // query.
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
        if (NetDebug(1))
            DebugLog::Printf("Unable to get sockname: %s\n", strerror(errno));
        return -1;
    }
    return NetUtils::GetAddrPort(reinterpret_cast<sockaddr *>(&ss));
}

bool NetTcpTransport::IsSockIPv6()
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return false;
    return ss.ss_family == AF_INET6;
}

int NetTcpTransport::GetMaxWait()
{
    if (maxWait < 0)
        maxWait = Tunables::Value(TUNE_NET_MAXWAIT) * 1000;
    return maxWait;
}

int NetTcpTransport::DuplexWait()
{
    return Tunables::Value(TUNE_NET_AUTOTUNE) < 2 ? 1 : 0;
}

int NetTcpTransport::GetSendBuffering()
{
    int size = 0;
    socklen_t len = sizeof(size);
    // Offers three quarters of the buffer less the low-water mark: 16384 gives 12288, and a mark
    // of 1 leaves 12287. 3072 stands in when the size cannot be read.
    int avail = getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0 ? 3072 : size * 3 / 4;
    int low = 0;
    len = sizeof(low);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &low, &len) == 0)
        avail -= low;
    return avail;
}

int NetTcpTransport::GetRecvBuffering()
{
    int size = 0;
    socklen_t len = sizeof(size);
    return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) < 0 ? 3072 : size * 3 / 4;
}

void NetTcpTransport::Send(const char *buffer, int length, Error *e)
{
    NetIoPtrs io;
    // SendOrReceive may take only part, so the loop runs until sendNext reaches the end. e is
    // passed for both directions because a passed time limit or a failed select is reported on the
    // receive side, and a caller that only sends must see it too.
    io.sendNext = const_cast<char *>(buffer);
    io.sendEnd = io.sendNext + length;
    while (io.sendNext < io.sendEnd) {
        if (!SendOrReceive(io, e, e)) {
            // A closed socket gives up without a reason; unsent bytes must
            // not pass for sent ones.
            if (!e->Test())
                e->Set(MsgRpc::TcpSend);
            return;
        }
    }
}

int NetTcpTransport::Receive(char *buffer, int length, Error *e)
{
    NetIoPtrs io;
    io.recvNext = buffer;
    io.recvEnd = buffer + length;
    // One successful read ends the call, so fewer bytes than length may come back. 0 is end of
    // stream or a closed socket; -1 goes with an error in e, even one that was there before the
    // call.
    int r = SendOrReceive(io, e, e);
    if (e->Test())
        return -1;
    return r ? static_cast<int>(io.recvNext - buffer) : 0;
}

int NetTcpTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    // The result is 1 once bytes have moved either way, else 0. A 0 with no error set means a
    // closed socket, end of stream or nothing to do.
    if (fd < 0)
        return 0;
    bool wantRead = io.recvEnd > io.recvNext && !readEnded;
    // After a read failure, only bytes already here are still taken.
    if (wantRead && re->Test())
        wantRead = BytesWaiting() > 0;
    // An error in se stops only the sending; receiving goes on alone.
    bool wantWrite = io.sendEnd > io.sendNext && !se->Test();
    if (!wantRead && !wantWrite)
        return 0;

    // The timer covers this one call, which ends at the first progress. A long transfer may thus
    // exceed the limit in all, as long as no single gap does.
    int limit = GetMaxWait();
    Timer timer;
    if (limit)
        timer.Start();
    // Short slices let a passed limit be noticed soon: a limit of 200 ms gives 200, one of 30000
    // gives 500.
    int period = limit ? std::min(limit, 500) : 500;
    bool autoTune = Tunables::Value(TUNE_NET_AUTOTUNE) != 0;
    bool wrote = false;
    bool got = false;

    // One read: 1 = bytes, 0 = end of stream, -1 = nothing now,
    // -2 = failed and reported.
    auto doRead = [&](bool writeFollows) -> int {
        int space = static_cast<int>(io.recvEnd - io.recvNext);
        ssize_t r = read(fd, io.recvNext, static_cast<size_t>(space));
        if (r > 0) {
            if (NetDebug(4))
                DebugLog::Printf("%s NetTcpTransport recv %d bytes\n", Side(), static_cast<int>(r));
            QuickAckAgain();
            // When an earlier read has failed and these were the last bytes, lastRead keeps its
            // value; any other read sets it, and Close will then wait for the peer.
            lastRead = (re->Test() && BytesWaiting() == 0) ? lastRead : 1;
            io.recvNext += r;
            got = true;
            return 1;
        }
        if (r == 0) {
            QuickAckAgain();
            readEnded = true;
            return 0;
        }
        // When a write is to follow, a read error is held back and counts as nothing read, so the
        // write still gets its turn.
        if (writeFollows || Retryable(errno)) return -1;
        re->SysError("read", "socket");
        re->Set(MsgRpc::TcpRecv);
        return -2;
    };
    // One write, never waiting: 1 = bytes, -1 = nothing now, -2 = failed
    // and reported.
    auto doWrite = [&]() -> int {
        int pending = static_cast<int>(io.sendEnd - io.sendNext);
        // MSG_NOSIGNAL makes a broken connection show up as EPIPE instead of a signal.
        ssize_t w =
            send(fd, io.sendNext, static_cast<size_t>(pending), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            if (NetDebug(4))
                DebugLog::Printf("%s NetTcpTransport send %d bytes\n", Side(), static_cast<int>(w));
            lastRead = 0;
            io.sendNext += w;
            wrote = true;
            // If 60000 bytes were pending and 40000 went, the buffer is full, and the next call
            // waits for room instead of trying a send that would probably fail.
            sendShort = w < pending;
            return 1;
        }
        if (w < 0 && Retryable(errno)) {
            sendShort = true;
            return -1;
        }
        se->SysError("write", "socket");
        se->Set(MsgRpc::TcpSend);
        return -2;
    };

    // The send is tried before any wait: a socket with room takes it at
    // once, so a round trip waits only for the answer.  When it has no
    // room the wait below covers both directions as before; after a write
    // that found it short (a stream), the wait comes first again.
    if (wantWrite && !sendShort) {
        // A result of -1 falls through to the loop, which tries again once select reports room.
        int w = doWrite();
        if (w == 1) return 1;
        if (w == -2) {
            // What the peer sent before it went is still read.
            if (!wantRead) return 0;
            wantWrite = false;
        }
    }

    for (;;) {
        // -1 lets select wait without end. It stays only when there is no limit and no callback to
        // ask, or a callback but nothing to read. A callback that names no usable interval gets
        // the period instead.
        int wait = -1;
        if (breakCallback && (wantRead || limit)) {
            wait = breakCallback->PollMs();
            if (wait < 1)
                wait = period;
        } else if (limit) {
            wait = period;
        }

        readSet.Reset();
        writeSet.Reset();
        if (wantRead)
            readSet.Set(fd);
        if (wantWrite)
            writeSet.Set(fd);
        timeval tv = Millis(wait < 0 ? 0 : wait);
        int n = select(fd + 1, wantRead ? readSet.Raw() : nullptr,
                       wantWrite ? writeSet.Raw() : nullptr, nullptr, wait < 0 ? nullptr : &tv);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            re->SysError("select", "socket");
            return 0;
        }

        if (n > 0) {
            // The callback is asked only while a read is wanted; a pure send is bounded by the
            // limit alone.
            if (wantRead && breakCallback && !breakCallback->IsAlive())
                break;
            bool readable = wantRead && readSet.IsSet(fd);
            bool writable = wantWrite && writeSet.IsSet(fd);
            // With both directions ready, autotune reads before it writes; without it the write
            // goes first and the read follows. If only reading is possible, it happens here in
            // either case.
            bool readFirst = readable && (!writable || autoTune);
            bool readAfter = readable && writable && !autoTune;
            if (readFirst) {
                int r = doRead(writable);
                if (r == 0 && !wantWrite)
                    return wrote ? 1 : 0;
                if (r == 0) {
                    // A half-closed peer still reads: replies to what it
                    // sent before its end of stream go out.
                    wantRead = false;
                    readAfter = false;
                } else if (r == -2) {
                    return wrote ? 1 : 0;
                }
            }
            if (writable) {
                int w = doWrite();
                // If the write failed while input is waiting, the read below still runs, so what
                // the peer sent before it went is not lost.
                if (w == -2 && !readAfter)
                    return (wrote || got) ? 1 : 0;
            }
            if (readAfter) {
                int r = doRead(false);
                if (r == 0 || r == -2)
                    return (wrote || got) ? 1 : 0;
            }
            if (got || wrote)
                return 1;
            // Nothing moved, as after a false wake-up or an end of stream with a send still
            // waiting for room, so the wait starts over.
            continue;
        }

        // Nothing ready within the wait.
        if (limit && timer.Time() >= limit) {
            // Cleared so that Close does not wait once more for a peer that has just let the limit
            // pass. When both directions were wanted, the message names receive; 30000 ms is shown
            // as 30.
            lastRead = 0;
            re->Set(MsgRpc::MaxWait) << (wantRead ? "receive" : "send") << limit / 1000;
            return 0;
        }
        if (wantRead && breakCallback && !breakCallback->IsAlive())
            break;
    }

    // Both breaks out of the loop mean that the callback asked to stop. Close then skips its wait
    // for the peer as well.
    lastRead = 0;
    re->Set(MsgRpc::Break);
    return 0;
}

void NetTcpTransport::Shutdown()
{
    if (NetDebug(1)) {
        StrBuf own, peer;
        FormatSockName(fd, 2, own);
        FormatPeerName(fd, 2, peer);
        DebugLog::Printf("%s *** NetTcpTransport::Shutdown(): t=%d, shutdownCalled=%d, %s <--> %s\n",
                         Side(), fd, shutdownCalled ? 1 : 0, own.Text(), peer.Text());
    }
    // Only the connecting side half-closes, and only once; an accepted socket goes straight to
    // close.
    if (shutdownCalled || fd < 0 || isAccepted)
        return;
    if (NetDebug(1)) {
        StrBuf own, peer;
        FormatSockName(fd, 2, own);
        FormatPeerName(fd, 2, peer);
        DebugLog::Printf("%s NetTcpTransport shutting down connection: %s <--> %s\n", Side(),
                         own.Text(), peer.Text());
    }
    shutdownCalled = true;
    shutdown(fd, SHUT_WR);
}

void NetTcpTransport::CloseSocket()
{
    if (fd < 0)
        return;
    // The half-close needs an open descriptor, so it comes first. With fd at -1 a second call does
    // nothing, which matters because the destructor runs Close again.
    Shutdown();
    close(fd);
    fd = -1;
}

void NetTcpTransport::Close()
{
    if (fd < 0)
        return;
    if (NetDebug(1)) {
        StrBuf own, peer;
        FormatSockName(fd, 2, own);
        FormatPeerName(fd, 2, peer);
        DebugLog::Printf("%s NetTcpTransport %s closing %s\n", Side(), own.Text(), peer.Text());
        DebugLog::Printf("%s NetTcpTransport lastRead=%d\n", Side(), lastRead);
    }
    // After a read as the last transfer, the peer gets the chance to close first. This wait and
    // the TCP figures below need the open socket, so CloseSocket comes last.
    if (lastRead)
        AwaitPeerClose("NetTcpTransport", 1);
    if (NetDebug(2)) {
        StrBuf info;
        if (GetTcpInfo(&info))
            DebugLog::Printf("tcp info: %s", info.Text());
    }
    CloseSocket();
}

// Let the peer close first, so the wait state stays on its side.
void NetTcpTransport::AwaitPeerClose(const char *who, int debugLevel)
{
    // The value is in milliseconds: 2000 waits up to two seconds, 0 only looks, and a negative one
    // waits without end.
    int wait = Tunables::Value(TUNE_NET_MAXCLOSEWAIT);
    int n;
    do {
        readSet.Reset();
        readSet.Set(fd);
        timeval tv = Millis(wait < 0 ? 0 : wait);
        n = select(fd + 1, readSet.Raw(), nullptr, nullptr, wait < 0 ? nullptr : &tv);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        char c;
        // One byte is enough to take in an end of stream, which reads as 0. A byte of real data is
        // dropped, as Close ends the connection next.
        if (read(fd, &c, 1) < 0 && SslDebug(debugLevel))
            DebugLog::Printf("%s %s::Close: read of FIN packet failed (ignored): %s\n", Side(), who,
                             strerror(errno));
        QuickAckAgain();
    }
}

int NetTcpTransport::GetTcpInfo(StrBuf *out)
{
    if (!out || fd < 0)
        return 0;
    tcp_info ti;
    socklen_t len = sizeof(ti);
    // A kernel that knows fewer fields fills in only part of the struct; after the zeroing the
    // remaining ones print as 0.
    memset(&ti, 0, sizeof(ti));
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) < 0)
        return 0;

    // Each entry is name, space, value and tab. Text is appended, so whatever out already held
    // stays in front.
    auto field = [out](const char *name, unsigned long v) {
        *out << name << " " << v << "\t";
    };
    field("retransmits", ti.tcpi_retransmits);
    field("probes", ti.tcpi_probes);
    field("backoff", ti.tcpi_backoff);
    *out << "\n";
    *out << "options";
    if (ti.tcpi_options & TCPI_OPT_TIMESTAMPS)
        *out << " timestamps";
    if (ti.tcpi_options & TCPI_OPT_SACK)
        *out << " sack";
    if (ti.tcpi_options & TCPI_OPT_WSCALE)
        *out << " wscale";
    if (ti.tcpi_options & TCPI_OPT_ECN)
        *out << " ecn";
    *out << "\t\n";
    field("sscale", ti.tcpi_snd_wscale);
    field("rscale", ti.tcpi_rcv_wscale);
    *out << "\n";
    field("rto", ti.tcpi_rto);
    field("ato", ti.tcpi_ato);
    field("snd_mss", ti.tcpi_snd_mss);
    field("rcv_mss", ti.tcpi_rcv_mss);
    *out << "\n";
    field("unacked", ti.tcpi_unacked);
    field("sacked", ti.tcpi_sacked);
    field("lost", ti.tcpi_lost);
    field("retrans", ti.tcpi_retrans);
    field("fackets", ti.tcpi_fackets);
    *out << "\n";
    field("last_data_sent", ti.tcpi_last_data_sent);
    field("last_data_recv", ti.tcpi_last_data_recv);
    field("last_ack_recv", ti.tcpi_last_ack_recv);
    *out << "\n";
    field("pmtu", ti.tcpi_pmtu);
    field("rcv_ssthresh", ti.tcpi_rcv_ssthresh);
    field("rtt", ti.tcpi_rtt);
    field("rttvar", ti.tcpi_rttvar);
    field("snd_ssthresh", ti.tcpi_snd_ssthresh);
    field("snd_cwnd", ti.tcpi_snd_cwnd);
    field("advmss", ti.tcpi_advmss);
    field("reordering", ti.tcpi_reordering);
    *out << "\n";
    return 1;
}
