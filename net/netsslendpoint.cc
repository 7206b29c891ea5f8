/*
 * Puts TLS on top of the TCP endpoint: the base class handles the plain sockets, and each
 * connected or accepted socket is wrapped in a NetSslTransport that is given the parser and then
 * told to start its client or server side. Listen loads the credentials that Accept later hands to
 * every server transport, so Listen has to come first. The endpoint owns those credentials until
 * its destructor runs.
 */
#include "net/netsslendpoint.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include "net/netsslcredentials.h"
#include "net/netssltransport.h"
#include "net/netutils.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

bool SslDebug(int level)
{
    // The comparison is strict, so SslDebug(3) needs a level of at least 4.
    return Tunables::DebugLevel(DT_SSL) > level;
}

bool NetDebug(int level)
{
    return Tunables::DebugLevel(DT_NET) > level;
}

}  // namespace

NetSslEndPoint::NetSslEndPoint(Error *e) : NetTcpEndPoint(e) {}

NetSslEndPoint::~NetSslEndPoint()
{
    delete credentials;
}

void NetSslEndPoint::GetExpiration(StrBuf &out)
{
    out.Clear();
    if (credentials)
        credentials->GetExpiration(out);
}

void NetSslEndPoint::GetFingerprint(StrBuf &out)
{
    // Clearing first means an empty result stands for no credentials or no fingerprint yet.
    out.Clear();
    if (credentials && credentials->GetFingerprint().Length())
        out.Set(credentials->GetFingerprint());
}

void NetSslEndPoint::RequestContextReload()
{
    if (credentials) {
        credentials->SetOwnKey(true);
        credentials->SetOwnCert(true);
    }
    NetSslTransport::ReCreateServerContext = true;
}

void NetSslEndPoint::Listen(Error *e)
{
    listening = false;
    // Credentials are read once and reused by later calls; a failed read resets the pointer to
    // null, so the next call tries again.
    if (!credentials) {
        credentials = new NetSslCredentials;
        credentials->ReadCredentials(e);
        if (e->Test()) {
            delete credentials;
            credentials = nullptr;
            return;
        }
        // A nonzero result is only logged here, and control still goes on to the TCP listen.
        if (credentials->CheckCertChainOrder(credentials->GetCertificate(), 1, e))
            DebugLog::Printf("NetSslEndPoint::Listen() - invalid certificate chain\n");
    }
    NetTcpEndPoint::Listen(e);
}

int NetSslEndPoint::CheckListenAddress(Error *e)
{
    e->Set(MsgRpc::SslInvalid) << parser.Text();
    return -1;
}

NetTransport *NetSslEndPoint::Connect(Error *e)
{
    int sock = OpenSocket(MODE_CONNECT, e);
    if (sock < 0) {
        if (SslDebug(0))
            DebugLog::Printf("%s NetSslEndpoint::Connect In fail error code.\n", Side());
        return nullptr;
    }
    if (SslDebug(3))
        DebugLog::Printf("%s NetSslEndpoint setup connect socket on %d\n", Side(), sock);
    // Process-wide: writing to a connection the peer has closed then fails with EPIPE instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    NetSslTransport *t = new NetSslTransport(sock);
    t->SetParser(parser);
    // The transport is returned even if this sets an error, so callers must test e as well as the
    // pointer.
    t->SslClientInit(e);
    return t;
}

NetTransport *NetSslEndPoint::Accept(KeepAlive *, Error *e)
{
    if (SslDebug(3))
        DebugLog::Printf("%s NetSslEndpoint accept on %d\n", Side(), fd);
    char addr[128];
    int sock;
    do {
        // accept overwrites the length, so it is reset on every retry after a signal.
        socklen_t len = sizeof addr;
        sock = accept(fd, reinterpret_cast<sockaddr *>(addr), &len);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0) {
        // Saved at once, because later calls may change errno. EBADF, a descriptor that is no
        // longer open, skips the log line and the SslAccept message.
        int err = errno;
        e->NetError("accept", "socket");
        if (err != EBADF) {
            if (SslDebug(0))
                DebugLog::Printf("NetSslEndpoint::Accept(): In fail error code: error=%d (\"%s\")\n",
                                 err, strerror(err));
            StrBuf what(parser.Text());
            what << " : " << strerror(err);
            e->Set(MsgRpc::SslAccept) << what;
        }
        return nullptr;
    }
    SetupSocket(sock, GetSockFamily(sock), MODE_LISTEN, e);
    NetSslTransport *t = new NetSslTransport(sock, credentials);
    t->SetParser(parser);
    t->SslServerInit(GetListenAddress(0), e);
    return t;
}

void NetSslEndPoint::SetNagle(int sock, int mode)
{
    // Mode 2 is treated as 0, so a tunable value of 2 reaches NetUtils as 0.
    if (mode == 2)
        mode = 0;
    if (NetDebug(0))
        DebugLog::Printf("%s NetSslEndPoint::SetNagle(fd=%d, mode=%d)\n", Side(), sock, mode);
    NetUtils::SetNagle(sock, mode);
}

void NetSslEndPoint::ApplyNagle(int sock)
{
    SetNagle(sock, Tunables::Value(TUNE_NET_NAGLE));
}

void NetSslEndPoint::MoreSocketSetup(int sock)
{
    if (NetDebug(0))
        DebugLog::Printf("%s NetSslEndPoint::MoreSocketSetup(%d)\n", Side(), sock);
    // The base setup runs first, so the Nagle mode applied here is the last one set.
    NetTcpEndPoint::MoreSocketSetup(sock);
    ApplyNagle(sock);
}
