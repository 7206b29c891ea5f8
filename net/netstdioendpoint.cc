/*
 * Gives RPC a transport over a child command or over this process's own standard descriptors. The
 * constructor fixes the channel shape, one two-way socket or two pipes, and Listen, Connect and
 * Accept follow it. On the serving side Listen comes before Accept, because it clears other output
 * off the channel.
 */
#include "net/netstdioendpoint.h"

#include <signal.h>
#include <unistd.h>

#include "net/netstdiotransport.h"
#include "net/nettcptransport.h"
#include "net/netutils.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/tunable.h"

NetStdioEndPoint::NetStdioEndPoint(bool isJsh, Error *e) : socketPair(!isJsh)
{
    int r = NetUtils::InitNetwork();
    if (r) {
        StrNum n(r);
        e->SysError("Network initialization failure", n.Text());
    }
}

NetStdioEndPoint::~NetStdioEndPoint()
{
    delete runner;
    NetUtils::CleanupNetwork();
}

StrPtr *NetStdioEndPoint::GetListenAddress(int flags)
{
    // No socket exists to ask, hence the -1; the returned pointer refers to a member that the next
    // call rewrites.
    NetTcpTransport::FormatSockName(-1, flags, listenAddress);
    return &listenAddress;
}

StrPtr *NetStdioEndPoint::GetHost()
{
    hostText.Clear();
    return &hostText;
}

void NetStdioEndPoint::Listen(Error *)
{
    listening = true;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    // One socket on descriptor 0 carries the protocol; other output must
    // not mix into it.
    if (socketPair)
        dup2(2, 1);
}

NetTransport *NetStdioEndPoint::Connect(Error *e)
{
    const StrBuf &cmd = parser.Host();
    if (Tunables::DebugLevel(DT_NET) > 0)
        DebugLog::Printf("NetStdioEndPoint: cmd='%s'\n", cmd.Text());

    // A repeated Connect drops the previous command's runner first, so one endpoint holds at most
    // one.
    delete runner;
    runner = new RunCommand;
    RunArgs args;
    args.AddCmd(cmd.Text());
    int fds[2] = {-1, -1};
    runner->RunChild(args, (socketPair ? RCF_SOCKETPAIR : RCF_PIPES) | RCF_OWN_STDERR, fds, e);
    if (e->Test())
        return nullptr;
    // A command that has gone away must fail the write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    return new NetStdioTransport(fds[0], fds[1], false);
}

NetTransport *NetStdioEndPoint::Accept(KeepAlive *, Error *)
{
    // With a socket, descriptor 0 serves both directions, since Listen has pointed 1 at stderr;
    // with pipes the pair is 0 and 1.
    return new NetStdioTransport(0, socketPair ? 0 : 1, true);
}
