/*
 * Carries a byte stream over one descriptor for reading and one for writing, which may be the same
 * socket. Send loops over poll and write until the whole buffer is out; Receive does a single
 * read, after a select loop when a break callback is set. Both report through the Error passed in.
 * The object owns its descriptors, and Close marks them -1, so the destructor can run it again.
 */
#include "net/netstdiotransport.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>

#include "net/nettcptransport.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

bool NetDebug(int level)
{
    return Tunables::DebugLevel(DT_NET) > level;
}

}  // namespace

NetStdioTransport::NetStdioTransport(int rfd, int wfd, bool accepted)
    : isAccepted(accepted), readFd(rfd), writeFd(wfd)
{
    readSet.Init(std::max(1024, readFd + 1));
}

NetStdioTransport::~NetStdioTransport()
{
    Close();
}

int NetStdioTransport::IsAlive()
{
    // A zero timeout makes this a check, not a wait. Readable with no bytes waiting means the
    // other end has closed.
    int n;
    do {
        readSet.Reset();
        readSet.Set(readFd);
        timeval tv = {0, 0};
        n = select(readFd + 1, readSet.Raw(), nullptr, nullptr, &tv);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return 0;
    if (n > 0) {
        int waiting = 0;
        if (ioctl(readFd, FIONREAD, &waiting) < 0 || waiting < 1)
            return 0;
    }
    return 1;
}

StrPtr *NetStdioTransport::GetAddress(int flags)
{
    NetTcpTransport::FormatSockName(readFd, flags, address);
    return &address;
}

StrPtr *NetStdioTransport::GetPeerAddress(int flags)
{
    // Shares its buffer with GetAddress, so a caller that needs both texts must copy the first.
    NetTcpTransport::FormatPeerName(readFd, flags, address);
    return &address;
}

int NetStdioTransport::GetMaxWait()
{
    // Read once and turned from seconds into milliseconds: 30 gives 30000.
    if (maxWait < 0)
        maxWait = Tunables::Value(TUNE_NET_MAXWAIT) * 1000;
    return maxWait;
}

void NetStdioTransport::Send(const char *buffer, int length, Error *e)
{
    if (NetDebug(3))
        DebugLog::Printf("NetStdioTransport send %d bytes\n", length);
    const int limit = GetMaxWait();
    while (length > 0) {
        size_t chunk = static_cast<size_t>(length);
        // Each chunk gets a fresh wait. With a PIPE_BUF of 4096, 10000 bytes go out at best as
        // 4096, 4096 and 1808. Without a limit the write itself may block.
        if (limit > 0 && writeFd >= 0) {
            pollfd p = {writeFd, POLLOUT, 0};
            int n;
            do {
                n = poll(&p, 1, limit);
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                e->Set(MsgRpc::MaxWait) << "send" << limit / 1000;
                return;
            }
            if (n < 0) {
                e->SysError("poll", "socket stdio");
                e->Set(MsgRpc::TcpSend);
                return;
            }
            // With room reported, a pipe takes up to PIPE_BUF bytes (a
            // socket more) without blocking.
            chunk = std::min(chunk, static_cast<size_t>(PIPE_BUF));
        }
        ssize_t n = writeFd >= 0 ? write(writeFd, buffer, chunk) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            e->SysError("write", "socket stdio");
            e->Set(MsgRpc::TcpSend);
            return;
        }
        buffer += n;
        length -= static_cast<int>(n);
    }
}

int NetStdioTransport::Receive(char *buffer, int length, Error *e)
{
    // The slices only give the callback its turn; without one the read below blocks.
    if (breakCallback) {
        int interval = breakCallback->PollMs();
        if (interval < 1)
            interval = 500;
        for (;;) {
            int n;
            do {
                readSet.Reset();
                readSet.Set(readFd);
                timeval tv = {interval / 1000, (interval % 1000) * 1000};
                n = select(readFd + 1, readSet.Raw(), nullptr, nullptr, &tv);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                e->SysError("select", "socket stdio");
                return 0;
            }
            // Asked even when data is ready, so a break wins over pending input. The 0 returned
            // looks like end of stream; only e tells them apart.
            if (!breakCallback->IsAlive()) {
                e->Set(MsgRpc::Break);
                return 0;
            }
            if (n > 0)
                break;
        }
    }
    ssize_t n = read(readFd, buffer, static_cast<size_t>(length));
    if (n < 0) {
        e->SysError("read", "socket stdio");
        e->Set(MsgRpc::TcpRecv);
    }
    if (NetDebug(3))
        DebugLog::Printf("NetStdioTransport recv %d bytes\n", static_cast<int>(n));
    return static_cast<int>(n);
}

void NetStdioTransport::Close()
{
    if (readFd >= 0)
        close(readFd);
    // A shared socket must be closed once: a second close could hit a descriptor opened elsewhere
    // meanwhile.
    if (writeFd != readFd && writeFd >= 0)
        close(writeFd);
    readFd = writeFd = -1;
}
