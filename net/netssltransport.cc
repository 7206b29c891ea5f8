/*
 * Carries a connection's data over TLS on a TCP socket, with OpenSSL doing the cryptography.
 * SslClientInit or SslServerInit prepares a context shared by the transports of that side;
 * DoHandshake makes the connection's SSL object from it, and SendOrReceive starts that handshake
 * itself on first use. Incoming bytes reach OpenSSL through a plain socket BIO, while outgoing
 * records collect in a NetSslSendBatch and leave in larger sends. Failures are handed back in
 * Error objects. Close ends the TLS session first and the socket after it, because the shutdown
 * may still write.
 */
#include "net/netssltransport.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/netsslcredentials.h"
#include "net/netutils.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/msgs.h"
#include "support/tunable.h"

// The contexts belong to the class and not to a connection: the init methods build each one once,
// and later transports make their SSL objects from it. Each SSL holds its own reference, so a
// context can be replaced while older connections still run on it.
SSL_CTX *NetSslTransport::ClientContext = nullptr;
SSL_CTX *NetSslTransport::ServerContext = nullptr;
// Asks the next SslServerInit to drop the current context and read the credentials again. That
// call clears the flag, and puts it back if the rebuild fails, so that the request is not lost.
bool NetSslTransport::ReCreateServerContext = false;

namespace {

// The comparison is strict: SslDebug(0) needs debug level 1, and SslDebug(2) needs level 3.
bool SslDebug(int level)
{
    return Tunables::DebugLevel(DT_SSL) > level;
}

bool NetDebug(int level)
{
    return Tunables::DebugLevel(DT_NET) > level;
}

// The position counts from TUNE_STRING_FIRST, so the STUNE_ constants go in here as they are,
// while Tunables::IsSet needs the sum of both.
StrBuf StringTunable(int position)
{
    return Tunables::GetString(TUNE_STRING_FIRST + position);
}

// After an OpenSSL call: the queued error, or success.  Peeks only, so the
// debug level never changes what the caller later reads from the queue.
void TraceCall(const char *label, bool dotted = false)
{
    if (!SslDebug(2))
        return;
    unsigned long code = ERR_peek_error();
    if (code > 1) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        DebugLog::Printf("%s Failed: %s\n", label, buf);
    } else if (dotted) {
        DebugLog::Printf("%s Successfully called.\n", label);
    } else {
        DebugLog::Printf("%s: Successfully called\n", label);
    }
}

void ErrText(unsigned long code, StrBuf &out)
{
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out.Set(buf);
}

// Uses the steady clock, so a change of the system time neither shortens nor stretches a timeout.
// Fractions of a millisecond are cut off, so a wait of 0.9 ms counts as 0.
long Elapsed(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

// Splits milliseconds into the two fields select wants: 1500 becomes 1 second and 500000
// microseconds.
timeval Millis(int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Ties a protocol version, written as in the tunables (12 for TLS 1.2), to the OpenSSL option that
// turns it off and to the label for the trace.
struct VersionRow {
    int version;
    uint64_t option;
    const char *label;
};
const VersionRow kVersions[] = {
    {10, SSL_OP_NO_TLSv1, "NO_TLSv1.0"},
    {11, SSL_OP_NO_TLSv1_1, "NO_TLSv1.1"},
    {12, SSL_OP_NO_TLSv1_2, "NO_TLSv1.2"},
    {13, SSL_OP_NO_TLSv1_3, "NO_TLSv1.3"},
};

// Tried from top to bottom by SslClientInit, which stops at the first entry that loads, so the
// order decides which store is used on a system that has several. Files and directories may be
// mixed, since LoadSystemCACerts tells them apart.
const char *const kCaPaths[] = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/openssl/certs/ca-certificates.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cacert.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/certs/ca-certificates.crt",
    "/usr/local/share/certs/ca-root-nss.crt",
    "/System/Library/OpenSSL/certs/",
    "/etc/ssl/certs",
    "/system/etc/security/cacerts",
    "/usr/local/share/certs",
    "/etc/pki/tls/certs",
    "/etc/openssl/certs",
    "/var/ssl/certs",
    "/etc/ssl/cert.pem",
};

// Four records of the largest size: 16384 bytes of data, 320 of encryption overhead and 5 of
// header make 16709, and four times that is 66836 bytes.
const size_t kReadAheadBytes = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD +
                                    SSL3_RT_HEADER_LENGTH);

// FormatOpenSslVersion and the check in CheckOpenSslVersion both drop the low 12 bits, so only the
// digits above them matter: 0x1000000f is shown as 1.0.0 and compared as 0x10000.
const unsigned long kCompileVersion = 0x30000150UL;
const unsigned long kMinimumVersion = 0x1000000fUL;

}  // namespace

// The write side of a connection's TLS: OpenSSL hands over one record at a
// time; while a transfer runs (gathering) records collect here and go to the
// socket together, at most kBatchBytes a write, instead of one write each.
// Outside a transfer (handshake, alerts, shutdown) every write goes out at
// once, as through a plain socket BIO.
class NetSslSendBatch {
public:
    // The descriptor is only borrowed: the batch sends on it but does not close it. The transport
    // makes a new batch for each handshake, so bytes of an earlier session cannot slip into a
    // later one.
    explicit NetSslSendBatch(int fd) : fd(fd) {}

    // Whether another full record still fits into this write.
    bool HasRoom() const { return Pending() + kRecordBytes <= kBatchBytes; }
    // Bytes before head are already on the socket but stay in the string until it is emptied or
    // compacted, so the size of the string alone would count them again.
    size_t Pending() const { return bytes.size() - head; }
    // errno of a failed write, 0 while the socket is fine.
    int Failure() const { return failure; }

    // As much of what is pending as the socket takes now; false after a
    // failure of the socket.
    bool Flush()
    {
        // Loops because one send may take just a part. If 50000 bytes are pending and the socket
        // takes 20000, head moves to 20000 and the next round offers the other 30000. A full
        // socket ends the loop without a failure, so true does not mean that all is sent; callers
        // look at Pending for that.
        while (Pending() > 0 && !failure) {
            // MSG_DONTWAIT keeps the send from blocking even while DoHandshake has the socket in
            // blocking mode. MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error
            // instead of a signal that could end the process.
            ssize_t n = send(fd, bytes.data() + head, Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                head += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // A failure is permanent for this batch: the loop condition and the return value both
            // test it, so later calls send nothing more. A send that returns 0 leaves no errno, so
            // EPIPE stands in and the value stays nonzero.
            failure = n < 0 ? errno : EPIPE;
        }
        // Once all is out the string is emptied and head goes back to 0 with it; the two must
        // change together, or Pending would compute a wrong size.
        if (head == bytes.size()) {
            bytes.clear();
            head = 0;
        }
        return !failure;
    }

    static BIO *NewBio(NetSslSendBatch *batch)
    {
        // The method table is made once, on first use, and shared by the BIOs of all connections.
        // If making it fails, the pointer stays null and each later call returns null too.
        static BIO_METHOD *method = MakeMethod();
        BIO *b = method ? BIO_new(method) : nullptr;
        if (b) {
            // The BIO gets a plain pointer and has no destroy callback, so freeing it leaves the
            // batch alone. The batch must therefore live until the SSL that owns the BIO is freed.
            BIO_set_data(b, batch);
            // OpenSSL refuses to write through a BIO that is not marked as initialized.
            BIO_set_init(b, 1);
        }
        return b;
    }

    // Set by SendOrReceive around its SSL_write loop. While true, Write only stores records; while
    // false, it flushes after each one, which the handshake needs since the peer must get the
    // message before it can answer.
    bool gathering = false;

private:
    // Upper bound for one record, 16709 bytes. HasRoom reserves this much in advance: with a limit
    // of 66836 there is room while at most 50127 bytes are pending, which are three records of the
    // largest size.
    static const size_t kRecordBytes =
        SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD + SSL3_RT_HEADER_LENGTH;
    static const size_t kBatchBytes = 4 * kRecordBytes;

    static BIO_METHOD *MakeMethod()
    {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "send batch");
        if (m) {
            BIO_meth_set_write_ex(m, Write);
            BIO_meth_set_ctrl(m, Ctrl);
        }
        return m;
    }

    // A record is taken whole or not at all.
    static int Write(BIO *b, const char *data, size_t length, size_t *written)
    {
        NetSslSendBatch *q = static_cast<NetSslSendBatch *>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        // Space is made only when something is already pending, so an empty batch takes a write of
        // whatever length. If the socket is too full to free enough room, nothing is stored and
        // the retry flag makes OpenSSL report WANT_WRITE; it then offers the same record again.
        if (q->Pending() > 0 && q->Pending() + length > kBatchBytes) {
            q->Flush();
            if (q->failure) {
                // OpenSSL reports a failed BIO write as a system call error, and its callers here
                // look at errno for the cause, so the stored value is put back.
                errno = q->failure;
                return 0;
            }
            if (q->Pending() > 0 && q->Pending() + length > kBatchBytes) {
                BIO_set_retry_write(b);
                return 0;
            }
        }
        // Drops the part already sent before new bytes are added; otherwise the string would keep
        // growing on a socket that never quite empties it.
        if (q->head > 0) {
            q->bytes.erase(0, q->head);
            q->head = 0;
        }
        q->bytes.append(data, length);
        *written = length;
        // A full socket is no failure here: the record counts as written and waits in the batch.
        // The flush through Ctrl, or the one in SslHandshake or SendOrReceive, sends the rest.
        if (!q->gathering && !q->Flush()) {
            errno = q->failure;
            return 0;
        }
        return 1;
    }

    // Answers the control requests OpenSSL makes of a write BIO. The flush is the important one:
    // the handshake asks for it when its messages are written, and must learn whether they really
    // left.
    static long Ctrl(BIO *b, int cmd, long, void *)
    {
        NetSslSendBatch *q = static_cast<NetSslSendBatch *>(BIO_get_data(b));
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            BIO_clear_retry_flags(b);
            if (!q->Flush()) {
                errno = q->failure;
                return -1;
            }
            // Part of the data is still here, so the flush is reported as one to repeat. OpenSSL
            // turns that into WANT_WRITE, and the caller waits until the socket has room.
            if (q->Pending() > 0) {
                BIO_set_retry_write(b);
                return 0;
            }
            return 1;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(q->Pending());
        case BIO_CTRL_PENDING:
            return 0;
        default:
            return 0;
        }
    }

    int fd;
    std::string bytes;
    // Offset of the first unsent byte; it never passes the size of the string, as send takes no
    // more than it is offered.
    size_t head = 0;
    // The errno of the first failed send, kept because errno itself is overwritten by later calls.
    int failure = 0;
};

// ---------------------------------------------------------------- contexts

void NetSslTransport::VersionLimits(bool client, int *minOut, int *maxOut)
{
    // Gives limits that satisfy 10 <= min <= max <= 13, whatever the tunables hold; CreateContext
    // relies on this to leave at least one version switched on.
    int lo, hi;
    if (client) {
        bool sharedMin = Tunables::IsSet(TUNE_SSL_TLS_VERSION_MIN);
        bool sharedMax = Tunables::IsSet(TUNE_SSL_TLS_VERSION_MAX);
        // A client's own setting wins when it is set. The shared one is used only if it is set and
        // the client's is not; with neither set, the client tunable's default applies. A shared
        // minimum of 12 thus also reaches clients that have no setting of their own.
        lo = Tunables::IsSet(TUNE_SSL_CLIENT_TLS_VERSION_MIN) || !sharedMin
                 ? Tunables::Value(TUNE_SSL_CLIENT_TLS_VERSION_MIN)
                 : Tunables::Value(TUNE_SSL_TLS_VERSION_MIN);
        hi = Tunables::IsSet(TUNE_SSL_CLIENT_TLS_VERSION_MAX) || !sharedMax
                 ? Tunables::Value(TUNE_SSL_CLIENT_TLS_VERSION_MAX)
                 : Tunables::Value(TUNE_SSL_TLS_VERSION_MAX);
    } else {
        lo = Tunables::Value(TUNE_SSL_TLS_VERSION_MIN);
        hi = Tunables::Value(TUNE_SSL_TLS_VERSION_MAX);
    }
    if (lo < 10)
        lo = 10;
    if (lo > 13)
        lo = 13;
    // A maximum below the minimum is raised to it, so the minimum wins: 13 and 12 give 13 for
    // both, and 12 and 0 give 12 for both. Values above 13 are cut to 13.
    if (hi < 10)
        hi = lo > 10 ? lo : 10;
    else if (hi > 13)
        hi = 13;
    else if (hi < lo)
        hi = lo;
    *minOut = lo;
    *maxOut = hi;
}

// Builds what both sides have in common: modes, read-ahead, version limits and key logging. It
// returns null if OpenSSL cannot make the context. Certificates and trusted authorities are added
// by the init methods afterwards, and the caller owns the result.
SSL_CTX *NetSslTransport::CreateContext(const char *side)
{
    // Puts the side into a trace label, so that "Ssl%sInit" with "Client" reads "SslClientInit".
    // The format must contain %s, as the position found by strstr is used without a test.
    auto label = [side](const char *fmt) {
        StrBuf out;
        const char *mark = strstr(fmt, "%s");
        out.Set(fmt, static_cast<int>(mark - fmt));
        out << side << (mark + 2);
        return out;
    };
    // The side string also selects the tunables: exactly "Client" means client limits, and other
    // text means server.
    bool client = strcmp(side, "Client") == 0;

    if (SslDebug(2))
        DebugLog::Printf("%s %s\n", client ? "<-" : "->",
                         label("NetSslTransport::Ssl%sInit - Initializing CTX structure.").Text());
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (SslDebug(2))
        DebugLog::Printf("%s %s\n", client ? "<-" : "->",
                         label("NetSslTransport::Ssl%sInit SSL_CTX_new").Text());
    if (!ctx)
        return nullptr;

    auto setOption = [&](uint64_t option, const char *what) {
        ERR_clear_error();
        SSL_CTX_set_options(ctx, option);
        StrBuf l = label("NetSslTransport::Ssl%sInit SSL_CTX_set_options(");
        l << what << ")";
        TraceCall(l.Text());
    };

    ERR_clear_error();
    // With partial writes SSL_write returns after each record, which lets SendOrReceive check the
    // batch for room between records. The moving-buffer mode allows a repeated write to come from
    // another address, as a caller may have shifted its data in the meantime.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    TraceCall(label("NetSslTransport::Ssl%sInit SSL_CTX_set_mode").Text());
    // Read ahead: one read takes as many records as have arrived, up to
    // four full ones, instead of a header and a body for each.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Whole records can now wait inside OpenSSL while the socket looks quiet to select. That is
    // why IsAlive and SendOrReceive ask SSL_has_pending as well as the socket.
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
    setOption(SSL_OP_NO_SSLv2, "NO_SSLv2");
    setOption(SSL_OP_NO_SSLv3, "NO_SSLv3");

    int lo, hi;
    // The versions outside the limits are turned off one by one below. Limits of 12 and 13, for
    // instance, set NO_TLSv1.0 and NO_TLSv1.1 and leave the other two alone.
    VersionLimits(client, &lo, &hi);
    if (SslDebug(2))
        DebugLog::Printf("%s%d, tlsmax=%d\n", label("NetSslTransport::Ssl%sInit tlsmin=").Text(), lo,
                         hi);
    if (lo < 12 || hi < 12) {
        // TLS 1.0 and 1.1 only work at security level 0.
        ERR_clear_error();
        SSL_CTX_set_security_level(ctx, 0);
        TraceCall(label("NetSslTransport::Ssl%sInit SSL_CTX_set_security_level(0)").Text());
    }
    for (const VersionRow &row : kVersions)
        if (row.version < lo)
            setOption(row.option, row.label);
    for (const VersionRow &row : kVersions)
        if (row.version > hi)
            setOption(row.option, row.label);

    // Only an explicit 0 turns encrypt-then-MAC off; with other values OpenSSL's default stays.
    if (Tunables::Value(TUNE_SSL_ENABLE_ETM) == 0)
        setOption(SSL_OP_NO_ENCRYPT_THEN_MAC, "SSL_OP_NO_ENCRYPT_THEN_MAC");

    if (StringTunable(STUNE_SSL_KEYLOG_FILE).Length()) {
        ERR_clear_error();
        SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
        TraceCall(label("NetSslTransport::Ssl%sInit SSL_CTX_set_keylog_callback()").Text());
    }
    return ctx;
}

void NetSslTransport::FormatOpenSslVersion(StrBuf *out, unsigned long version)
{
    // Takes the major number from the top four bits and the next two numbers from eight bits each,
    // and ignores the lowest twelve: 0x1000000f gives 1.0.0.
    out->Clear();
    *out << static_cast<int>((version >> 28) & 0xf) << "." << static_cast<int>((version >> 20) & 0xff)
         << "." << static_cast<int>((version >> 12) & 0xff);
}

void NetSslTransport::CheckOpenSslVersion(Error *e, const char *side)
{
    unsigned long runtime = OpenSSL_version_num();
    StrBuf rt, ct;
    FormatOpenSslVersion(&rt, runtime);
    FormatOpenSslVersion(&ct, kCompileVersion);
    if (SslDebug(0)) {
        DebugLog::Printf("%s OpenSSL runtime version %s\n", side, rt.Text());
        DebugLog::Printf("%s OpenSSL compile version %s\n", side, ct.Text());
    }
    // Compares without the low 12 bits, so two libraries that differ only there count as equal.
    // Only a runtime library older than the minimum sets an error; a difference from the compile
    // version is merely traced.
    if ((runtime >> 12) < (kMinimumVersion >> 12)) {
        StrBuf min;
        FormatOpenSslVersion(&min, kMinimumVersion);
        e->Set(MsgRpc::SslLibVersion) << min;
    }
}

// Returns 1 if OpenSSL took the location and 0 otherwise. It sets no Error, because a missing or
// unusable location just means that the caller tries the next one.
int NetSslTransport::LoadSystemCACerts(SSL_CTX *ctx, const char *path)
{
    struct stat st;
    if (!path || !*path || stat(path, &st) != 0)
        return 0;
    const char *label;
    int ok;
    ERR_clear_error();
    // OpenSSL takes a bundle file and a directory through different arguments. A file is read at
    // once, while in a directory certificates are looked up by hashed name when they are needed.
    if (S_ISDIR(st.st_mode)) {
        label = "NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations path";
        ok = SSL_CTX_load_verify_locations(ctx, nullptr, path);
    } else {
        label = "NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations file";
        ok = SSL_CTX_load_verify_locations(ctx, path, nullptr);
    }
    unsigned long code = ERR_peek_error();
    if (code > 1) {
        if (SslDebug(0)) {
            StrBuf text;
            ErrText(code, text);
            DebugLog::Printf("%s Failed: %s\n", label, text.Text());
        }
    } else if (ok == 1) {
        if (SslDebug(2))
            DebugLog::Printf("%s Successfully called.\n", label);
        else if (Tunables::DebugLevel(DT_SSL) == 2)
            DebugLog::Printf("%s\n", label);
    }
    // Errors of a location that did not load are dropped, so that a later call on this thread does
    // not find them in the queue and take them for its own.
    ERR_clear_error();
    return ok == 1 ? 1 : 0;
}

void NetSslTransport::SslClientInit(Error *e)
{
    // The work is done once per process. An early failure leaves the pointer null, so the next
    // call starts again from the version check.
    if (ClientContext)
        return;
    CheckOpenSslVersion(e, Side());
    if (e->Test()) {
        if (SslDebug(0))
            DebugLog::Printf("%s Version mismatch between compile OpenSSL version and runtime "
                             "OpenSSL version.\n",
                             Side());
        return;
    }
    if (SslDebug(2))
        DebugLog::Printf("NetSslTransport::SslClientInit(): Creating client SSL context\n");
    ClientContext = CreateContext("Client");
    if (!ClientContext) {
        e->Set(MsgRpc::SslCtx) << "the connecting client";
        return;
    }
    // A configured location goes first and, if it loads, is the only one used. If it does not
    // load, the search goes on with the built-in list. Finding nothing at all sets no error: the
    // client context then simply has no authorities loaded here.
    StrBuf custom = StringTunable(STUNE_SSL_CLIENT_CA_PATH);
    if (custom.Length() && LoadSystemCACerts(ClientContext, custom.Text()))
        return;
    for (const char *path : kCaPaths)
        if (LoadSystemCACerts(ClientContext, path))
            return;
}

// Builds the server context from the key and certificate, or rebuilds it after a reload request.
// With a context in place and no request it returns at once. On failure no half-finished context
// stays behind, so the accepting side never sees one without its key from here.
void NetSslTransport::SslServerInit(const StrPtr *, Error *e)
{
    // Remembered before the flag is cleared, so that fail can restore it and a failed reload is
    // tried again by the next call.
    bool wasReCreate = ReCreateServerContext;
    auto fail = [&]() {
        // SSL_free also frees the BIOs attached to the SSL, so bio is only set to null and not
        // freed a second time.
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
            bio = nullptr;
        }
        if (ServerContext) {
            SSL_CTX_free(ServerContext);
            ServerContext = nullptr;
        }
        if (credentials)
            credentials->ReleaseKeyCert(true, true);
        ReCreateServerContext = wasReCreate;
        e->Set(MsgRpc::SslCtx) << "the accepting server";
    };

    if (ReCreateServerContext) {
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
            bio = nullptr;
        }
        // This gives up only the reference held by the class. Connections made from the old
        // context keep it alive through their SSL objects and go on with the old certificate.
        SSL_CTX_free(ServerContext);
        ServerContext = nullptr;
        if (credentials)
            credentials->ReleaseKeyCert(true, true);
        ReCreateServerContext = false;
    } else if (ServerContext) {
        return;
    }

    credentials->ReadCredentials(e);
    if (e->Test()) {
        if (SslDebug(0))
            DebugLog::Printf("%s Failed: %s\n", "NetSslTransport::SslServerInit ReadCredentials",
                             strerror(errno));
        fail();
        return;
    }
    if (SslDebug(2)) {
        DebugLog::Printf("%s Successfully called.\n", "NetSslTransport::SslServerInit ReadCredentials");
        DebugLog::Printf("NetSslTransport::SslServerInit(): Creating server SSL context\n");
    }
    ServerContext = CreateContext("Server");
    if (!ServerContext) {
        fail();
        return;
    }
    // The context takes its own references; afterwards it is the owner.
    ERR_clear_error();
    int ok = SSL_CTX_use_PrivateKey(ServerContext, credentials->GetPrivateKey());
    TraceCall("NetSslTransport::SslServerInit SSL_CTX_use_PrivateKey");
    // Runs only if the key was accepted; the chain loop below depends on ok in the same way, so
    // the first failure skips the remaining steps and ends in fail.
    ok = ok && SSL_CTX_use_certificate(ServerContext, credentials->GetCertificate());
    TraceCall("NetSslTransport::SslServerInit SSL_CTX_use_certificate");
    for (int i = 0; ok && i < credentials->GetChainCount(); i++) {
        X509 *c = credentials->GetChain(i);
        if (!c)
            continue;
        // SSL_CTX_add_extra_chain_cert takes over the reference it is given and adds none. The
        // extra one made here is for the context; if the call fails, it still belongs to this code
        // and is freed.
        X509_up_ref(c);
        ERR_clear_error();
        if (!SSL_CTX_add_extra_chain_cert(ServerContext, c)) {
            X509_free(c);
            ok = 0;
        }
        TraceCall("NetSslTransport::SslServerInit SSL_CTX_add_extra_chain_cert");
    }
    if (!ok) {
        fail();
        return;
    }
    ERR_clear_error();
    // The server asks clients for no certificate.
    SSL_CTX_set_verify(ServerContext, SSL_VERIFY_NONE, nullptr);
    TraceCall("NetSslTransport::SslServerInit SSL_CTX_set_verify server ctx");
}

// OpenSSL calls this with one finished line of key material at a time. The file is opened and
// closed for each line, and a failure only goes to the error log, so the connection itself carries
// on.
void NetSslTransport::KeyLogCallback(const SSL *, const char *line)
{
    // Read from the tunable once per thread and then kept, so a thread that has logged a line
    // stays with its file even if the setting changes later. While the tunable is empty nothing is
    // kept and the next line looks again.
    thread_local std::string path;
    if (path.empty()) {
        StrBuf p = StringTunable(STUNE_SSL_KEYLOG_FILE);
        if (!p.Length())
            return;
        path = p.Text();
    }
    // Session secrets: readable by the owner only.
    Error e;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        e.SysError("open", path.c_str());
    } else {
        std::string text(line);
        // Line and line end go out in one write on a descriptor opened for appending, so that
        // lines from other threads or processes do not land between them.
        text += '\n';
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            e.SysError("write", path.c_str());
        if (close(fd) < 0 && !e.Test())
            e.SysError("close", path.c_str());
    }
    if (e.GetSeverity() >= E_WARN)
        GlobalErrorLog.Report(&e, 0);
}

bool NetSslTransport::ReportOpenSslErrors(const char *label, Error *e)
{
    bool any = false;
    // Takes entries off the queue until it is empty, so after this call the errors exist only in
    // e.
    while (unsigned long code = ERR_get_error()) {
        any = true;
        // OpenSSL leaves this entry when it looks for another PEM block and reaches the end of the
        // data, which is how reading a file with several certificates normally ends. It adds
        // nothing to e, but it still makes the method return true.
        if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)
            continue;
        StrBuf text;
        ErrText(code, text);
        if (SslDebug(1))
            DebugLog::Printf("%s: %s\n", label, text.Text());
        e->Set(MsgRpc::SslCtx) << text;
    }
    return any;
}

// --------------------------------------------------------------- transport

const char *NetSslTransport::SslErrorName(int code)
{
    // Indexed directly by the SSL_ERROR_ codes, so the order must follow their values: 2 is
    // Want_Read and 5 is Syscall. Codes outside the table, such as 13, give "(unknown)".
    static const char *const names[] = {
        " (None)",         " (SSL_Protocol)",     " (Want_Read)",
        " (Want_Write)",   " (Want_X509_Lookup)", " (Syscall)",
        " (Zero_Return)",  " (Want_Connect)",     " (Want_Accept)",
        " (Want_Async)",   " (Want_Async_Job)",   " (Want_Client_Hello_CB)",
        " (Want_Retry_Verify)",
    };
    if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0]))
        return "(unknown)";
    return names[code];
}

// The client side: false marks the connection as not accepted. It starts with an empty set of
// credentials of its own, which DoHandshake gives the server's certificate.
NetSslTransport::NetSslTransport(int sock) : NetTcpTransport(sock, false)
{
    credentials = new NetSslCredentials;
    ownCredentials = true;
    // The base constructor ran its own setup; this one adds the TLS part.
    SetupSocket();
}

NetSslTransport::NetSslTransport(int sock, NetSslCredentials *creds) : NetTcpTransport(sock, true)
{
    // An accepted connection borrows the credentials of its creator, which must outlive it.
    // Without any, it makes an empty set of its own, so that the pointer is valid in both cases.
    if (creds) {
        credentials = creds;
        ownCredentials = false;
    } else {
        DebugLog::Printf("NetSslTransport ctor: NULL credentials given\n");
        credentials = new NetSslCredentials;
        ownCredentials = true;
    }
    SetupSocket();
}

NetSslTransport::~NetSslTransport()
{
    // Close does the orderly end while the socket is still open. It returns early when the socket
    // is already gone and then leaves ssl in place, which is why ssl is freed again below.
    Close();
    ReleaseCredentials();
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
}

void NetSslTransport::ReleaseCredentials()
{
    if (!credentials)
        return;
    // Borrowed and own credentials both get this call, but only an own set is deleted. Clearing
    // the pointer makes a second call harmless.
    credentials->ReleaseKeyCert(true, true);
    if (ownCredentials)
        delete credentials;
    credentials = nullptr;
}

void NetSslTransport::Trace(const char *label, bool dotted)
{
    TraceCall(label, dotted);
}

int NetSslTransport::IsAlive()
{
    // Records OpenSSL has read ahead are still to be read, whatever the
    // socket says.
    if (fd >= 0 && ssl && !plainFallback && SSL_has_pending(ssl))
        return 1;
    return NetTcpTransport::IsAlive();
}

void NetSslTransport::SetupSocket()
{
    if (NetDebug(0))
        DebugLog::Printf("%s NetSslTransport::SetupSocket(fd=%d, reload=%d)\n", Side(), fd,
                         reload ? 1 : 0);
    NetTcpTransport::SetupSocket();
}

void NetSslTransport::MoreSetupSocket()
{
    if (NetDebug(0))
        DebugLog::Printf("%s NetSslTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Side(), fd,
                         reload ? 1 : 0);
    NetTcpTransport::MoreSetupSocket();
    encryption.Set("encrypted");
    cipherList = StringTunable(STUNE_SSL_CIPHER_LIST);
    cipherSuites = StringTunable(STUNE_SSL_CIPHER_SUITES);
    // The client cipher settings replace the shared ones only where they are set. An empty result
    // is allowed and means that DoHandshake uses its built-in lists for older protocols and
    // OpenSSL's default suites for TLS 1.3.
    if (!isAccepted) {
        if (Tunables::IsSet(TUNE_STRING_FIRST + STUNE_SSL_CLIENT_CIPHER_LIST))
            cipherList = StringTunable(STUNE_SSL_CLIENT_CIPHER_LIST);
        if (Tunables::IsSet(TUNE_STRING_FIRST + STUNE_SSL_CLIENT_CIPHER_SUITES))
            cipherSuites = StringTunable(STUNE_SSL_CLIENT_CIPHER_SUITES);
    }
    SetNagle(Tunables::Value(TUNE_NET_NAGLE));
}

void NetSslTransport::SetNagle(int mode)
{
    if (NetDebug(0))
        DebugLog::Printf("%s NetSslTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Side(), fd,
                         reload ? 1 : 0, mode);
    // Mode 2 is passed on as 0, the other modes unchanged.
    NetUtils::SetNagle(fd, mode == 2 ? 0 : mode);
}

void NetSslTransport::GetPeerFingerprint(StrBuf &out)
{
    // The result is empty for accepted connections and as long as the credentials hold no
    // fingerprint, so callers can use its length as the test.
    out.Clear();
    if (!isAccepted && credentials && credentials->GetFingerprint().Length())
        out.Set(credentials->GetFingerprint());
}

void NetSslTransport::PeekHandshake(Error *e)
{
    // Three outcomes: 0 is a timeout, which is traced and sets no error, so the handshake may
    // still be tried; 1 is the start of a TLS handshake; the others mean that the peer speaks
    // something else.
    int kind = PeekSslSignature(fd);
    if (kind == 0) {
        if (SslDebug(0)) {
            StrBuf peer;
            FormatPeerName(fd, NAF_PORT, peer);
            DebugLog::Printf("%s Handshake peek from %s timed out.\n\n", Side(), peer.Text());
        }
        return;
    }
    if (kind == 1)
        return;
    if (SslDebug(0))
        DebugLog::Printf("%s Handshake peek appears not to be for SSL.\n", Side());
    e->Set(MsgRpc::SslConnect);
    // From now on SendOrReceive uses the unencrypted path of NetTcpTransport, since a peer that
    // did not start TLS could not read encrypted records.
    plainFallback = true;
}

// Common end of the failed handshake paths. Freeing the SSL also frees BIOs already attached to
// it, and with ssl null a later DoHandshake starts from the beginning.
void NetSslTransport::HandshakeFailure(Error *e)
{
    if (SslDebug(0))
        DebugLog::Printf("%s NetSslTransport::DoHandshake In fail error code.\n", Side());
    if (ssl) {
        ERR_clear_error();
        SSL_free(ssl);
        Trace("NetSslTransport::DoHandshake SSL_free");
    }
    ssl = nullptr;
    bio = nullptr;
    if (isAccepted) {
        if (SslDebug(0))
            DebugLog::Printf("%s NetSslTransport::DoHandshake failed on server side.\n", Side());
        // A general message is set only if the failing step left none, so the more exact cause is
        // not buried.
        if (!e->Test())
            e->Set(MsgRpc::SslAcceptFailed) << parser.Text() << "";
    } else {
        if (SslDebug(0))
            DebugLog::Printf("%s NetSslTransport::DoHandshake failed on client side.\n", Side());
        if (!e->Test())
            e->Set(MsgRpc::SslConnectFailed) << parser.Text() << "" << "";
    }
}

// Makes the SSL object, configures it, attaches the socket and runs the handshake; a client then
// has the server's certificate examined. If ssl exists already, it returns at once. On failure e
// is set and ssl is null again. A client needs SslClientInit to have run before, since without a
// context there is no SSL.
void NetSslTransport::DoHandshake(Error *e)
{
    if (ssl)
        return;
    StrBuf text;
    ERR_clear_error();
    if (isAccepted) {
        if (!ServerContext) {
            if (SslDebug(2))
                DebugLog::Printf("NetSslTransport::DoHandshake(): Re-creating server SSL context\n");
            ServerContext = CreateContext("Server");
        }
        ssl = ServerContext ? SSL_new(ServerContext) : nullptr;
    } else {
        ssl = ClientContext ? SSL_new(ClientContext) : nullptr;
    }
    if (!ssl) {
        ErrText(ERR_get_error(), text);
        if (SslDebug(0))
            DebugLog::Printf("%s Failed: %s\n", "NetSslTransport::DoHandshake SSL_new", text.Text());
        e->NetError("NetSslTransport::DoHandshake SSL_new", text.Text());
        // Makes Close wait for the peer through AwaitPeerClose, as it does after a transfer that
        // ended with a read. The other failure paths below set it for the same effect.
        lastRead = 1;
        HandshakeFailure(e);
        return;
    }
    if (SslDebug(2))
        DebugLog::Printf("%s Successfully called.\n", "NetSslTransport::DoHandshake SSL_new");

    auto setCiphers = [&](const char *list, const char *label) {
        ERR_clear_error();
        SSL_set_cipher_list(ssl, list);
        Trace(label);
    };
    // This list governs TLS 1.2 and older; TLS 1.3 suites are set separately further down. The GCM
    // suite exists only from TLS 1.2 on, so a minimum of 10 or 11 adds AES256-SHA for older peers,
    // while a minimum of 12 offers GCM alone.
    if (isAccepted) {
        if (cipherList.Length())
            setCiphers(cipherList.Text(), "NetSslTransport::DoHandshake SSL_set_cipher_list custom");
        else if (Tunables::Value(TUNE_SSL_SECONDARY_SUITE))
            setCiphers("CAMELLIA256-SHA", "NetSslTransport::DoHandshake SSL_set_cipher_list secondary");
        else if (Tunables::Value(TUNE_SSL_TLS_VERSION_MIN) > 11)
            setCiphers("ECDHE-RSA-AES128-GCM-SHA256",
                       "NetSslTransport::DoHandshake SSL_set_cipher_list primary");
        else
            setCiphers("ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA",
                       "NetSslTransport::DoHandshake SSL_set_cipher_list primary+legacy");
        ERR_clear_error();
        // The server sends no TLS 1.3 session tickets, so no ticket records follow the handshake
        // and clients cannot resume a session with one.
        SSL_set_num_tickets(ssl, 0);
        Trace("NetSslTransport::DoHandshake SSL_set_num_tickets");
    } else {
        if (cipherList.Length())
            setCiphers(cipherList.Text(), "NetSslTransport::DoHandshake SSL_set_cipher_list custom");
        else
            setCiphers("ECDHE-RSA-AES128-GCM-SHA256:HIGH:AES256-SHA:CAMELLIA256-SHA",
                       "NetSslTransport::DoHandshake SSL_set_cipher_list primary+secondary+high");
    }
    if (cipherSuites.Length()) {
        ERR_clear_error();
        SSL_set_ciphersuites(ssl, cipherSuites.Text());
        Trace("NetSslTransport::DoHandshake SSL_set_ciphersuites custom");
    }
    if (!isAccepted) {
        // The host name goes out in the TLS hello, so that a server with several names can choose
        // its certificate. An address without a host part, such as a bare port, is sent as
        // "localhost".
        StrBuf host(parser.Host());
        if (!host.Length())
            host.Set("localhost");
        ERR_clear_error();
        SSL_set_tlsext_host_name(ssl, host.Text());
        StrBuf label("NetSslTransport::DoHandshake SSL_set_tlsext_host_name: \"");
        label << host << "\"";
        Trace(label.Text());
    }

    if (SslDebug(1)) {
        DebugLog::Printf("List of Cipher Suites supported:\n");
        for (int i = 0;; i++) {
            const char *name = SSL_get_cipher_list(ssl, i);
            if (!name)
                break;
            DebugLog::Printf("  Priority %d: %s\n", i + 1, name);
        }
    }

    ERR_clear_error();
    // The new batch must exist before the write BIO that points to it. heldPlain counts plaintext
    // whose records sit in the batch, so it starts at 0 together with it.
    batch.reset(new NetSslSendBatch(fd));
    heldPlain = 0;
    // BIO_NOCLOSE leaves the socket open when the SSL is freed; closing it is the task of
    // CloseSocket. This BIO only reads, as writes go through the batch.
    bio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *sendBio = bio ? NetSslSendBatch::NewBio(batch.get()) : nullptr;
    // Until SSL_set_bio is called nobody else owns the read BIO, so it has to be freed here if its
    // partner could not be made.
    if (bio && !sendBio) {
        BIO_free(bio);
        bio = nullptr;
    }
    if (!bio) {
        ErrText(ERR_get_error(), text);
        if (SslDebug(0))
            DebugLog::Printf("%s Failed: %s\n", "NetSslTransport::DoHandshake BIO_new_socket",
                             text.Text());
        e->NetError("NetSslTransport::DoHandshake BIO_new_socket", text.Text());
        lastRead = 1;
        HandshakeFailure(e);
        return;
    }
    // From here the SSL owns both BIOs and frees them with itself; bio remains just a pointer for
    // reference.
    SSL_set_bio(ssl, bio, sendBio);
    Trace("NetSslTransport::DoHandshake SSL_set_bio");

    // In this mode SSL_accept or SSL_connect waits inside its reads instead of coming back with
    // WANT_READ. The socket is set to non-blocking again whether or not the handshake worked,
    // since SendOrReceive depends on it.
    bool blocking = Tunables::Value(TUNE_SSL_HANDSHAKE_BLOCKING) == 1;
    if (blocking)
        SetSockBlocking(fd, true);
    bool ok = SslHandshake(e);
    if (blocking)
        SetSockBlocking(fd, false);
    if (!ok) {
        lastRead = 1;
        HandshakeFailure(e);
        return;
    }
    if (isAccepted)
        return;

    // This call hands out a reference of its own, so the certificate must be freed on both ways
    // out. The chain and the store are only borrowed from the SSL and its context and must not be
    // freed.
    X509 *peer = SSL_get1_peer_certificate(ssl);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    X509_STORE *store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    // The client context sets no verify mode, so OpenSSL finishes the handshake without rejecting
    // a chain. The judgement is made here: an error from this call tears the connection down
    // before application data is sent.
    credentials->SetPeerCertificate(peer, chain, store, e);
    if (e->Test()) {
        X509_free(peer);
        if (SslDebug(1))
            DebugLog::Printf("(a) connect: Credential error\n");
        lastRead = 1;
        HandshakeFailure(e);
        return;
    }
    if (SslDebug(2))
        DebugLog::Printf("%s: Successfully called\n", credentials->GetFingerprint().Text());
    if (SslDebug(0))
        DebugLog::Printf("NetSslTransport::DoHandshake %s certificate received\n",
                         credentials->IsSelfSigned() ? "self-signed" : "chain");
    if (SslDebug(1)) {
        StrBuf subject, issuer;
        NetSslCredentials::NameOneLine(X509_get_subject_name(peer), subject);
        NetSslCredentials::NameOneLine(X509_get_issuer_name(peer), issuer);
        DebugLog::Printf("Server certificate:\n");
        DebugLog::Printf("\t subject: %s\n", subject.Text());
        DebugLog::Printf("\t issuer: %s\n", issuer.Text());
    }
    X509_free(peer);
    Trace("X509_free");
}

// Repeats SSL_accept or SSL_connect until the handshake is finished, fails or runs out of time,
// and waits in select between the tries. Returns true when finished; false comes with e set.
// Freeing the SSL after a failure is left to DoHandshake.
bool NetSslTransport::SslHandshake(Error *e)
{
    long timeout = static_cast<long>(Tunables::Value(TUNE_SSL_CLIENT_TIMEOUT)) * 1000;
    // The longer of the two limits counts: a tunable of 30 seconds with a maxwait of 60000 ms
    // allows 60000, and with a maxwait of 5000 it stays at 30000.
    long maxwait = GetMaxWait();
    if (maxwait && maxwait > timeout)
        timeout = maxwait;
    // Longest single wait: a maxwait from 1 to 500 ms is used as it is, and otherwise 500 is
    // taken, so the loop looks at its total at least about twice a second.
    int poll = maxwait > 0 && maxwait <= 500 ? static_cast<int>(maxwait) : 500;
    long counter = 0;
    bool wantRead = false, wantWrite = false;
    const char *sideWord = isAccepted ? "server" : "client";
    const StrBuf &address = parser.Text();

    for (;;) {
        // SSL_get_error looks at the thread's error queue as well as at the return value, so an
        // old entry would turn a simple wish to wait into a failure.
        ERR_clear_error();
        errno = 0;
        int ret = isAccepted ? SSL_accept(ssl) : SSL_connect(ssl);
        // Saved at once, because the calls for tracing and error text that follow may change
        // errno. The queue is only peeked at, since SSL_get_error still needs the entry.
        int savedErrno = errno;
        unsigned long code = ERR_peek_error();
        bool done = SSL_is_init_finished(ssl);
        if (!done && SslDebug(0) && savedErrno != EAGAIN && savedErrno != EINTR)
            DebugLog::Printf("%s (0) SslHandshake ret=%d, errno=%d (%s), state=%d (%s) [%s], "
                             "finished=%s\n",
                             Side(), ret, savedErrno, strerror(savedErrno),
                             static_cast<int>(SSL_get_state(ssl)), SSL_state_string_long(ssl),
                             SSL_state_string(ssl), "false");
        if (done != (ret == 1))
            DebugLog::Printf("(0a) SslHandshake: done=%d, ret=%d\n", done ? 1 : 0, ret);
        if (ret == 1 || done)
            return true;

        int sslError = SSL_get_error(ssl, ret);
        StrBuf reason, detail, codeText;
        bool waitNext = false;
        // NONE means wait and try again. The two failure paths differ in their report: FAIL_A uses
        // the detail text put together in the switch, FAIL_B_OR_C the queued OpenSSL error or,
        // without one, the saved errno.
        enum { NONE, FAIL_A, FAIL_B_OR_C } path = NONE;
        if (code)
            ErrText(code, codeText);

        switch (sslError) {
        case SSL_ERROR_NONE:
            if (SslDebug(0))
                DebugLog::Printf("%s (1) NetSslTransport::SslHandshake protocol=%s\n", Side(),
                                 SSL_get_version(ssl));
            return true;
        case SSL_ERROR_WANT_READ:
            wantRead = true;
            if (SslDebug(2))
                DebugLog::Printf("%s (3a) NetSslTransport::SslHandshake WANT_READ ret=%d\n", Side(),
                                 ret);
            waitNext = true;
            break;
        case SSL_ERROR_WANT_WRITE:
            wantWrite = true;
            if (SslDebug(2))
                DebugLog::Printf("%s (3b) NetSslTransport::SslHandshake WANT_WRITE ret=%d\n",
                                 Side(), ret);
            waitNext = true;
            break;
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
            waitNext = true;
            break;
        case SSL_ERROR_SYSCALL:
            // An interrupted or would-block call is no failure. OpenSSL is asked which direction
            // it was waiting for; if it names neither, there is nothing to wait on and the
            // handshake fails.
            if (ret == -1 && (savedErrno == EAGAIN || savedErrno == EINTR)) {
                if (SSL_want_read(ssl)) {
                    wantRead = true;
                    waitNext = true;
                } else if (SSL_want_write(ssl)) {
                    wantWrite = true;
                    waitNext = true;
                } else {
                    reason.Set("(syscall failed: not readable or writable)");
                    if (SslDebug(0))
                        DebugLog::Printf("%s (4) NetSslTransport::SslHandshake SYSCALL %s ret=%d\n",
                                         Side(), reason.Text(), -1);
                    path = FAIL_B_OR_C;
                }
                break;
            }
            if (SslDebug(0))
                DebugLog::Printf("%s (4a) NetSslTransport::SslHandshake %s %s ret=%d\n", Side(),
                                 "(syscall failed: no retry)", codeText.Text(), ret);
            // The two sides share no TLS version. This gets a message of its own, which points to
            // the version limits rather than to the network.
            if (code && ERR_GET_LIB(code) == ERR_LIB_SSL &&
                (ERR_GET_REASON(code) == SSL_R_NO_PROTOCOLS_AVAILABLE ||
                 ERR_GET_REASON(code) == SSL_R_UNSUPPORTED_PROTOCOL)) {
                e->Set(MsgRpc::SslProtocolError) << address << codeText;
                reason.Set("(TLS protocol)");
            } else {
                reason.Set("(syscall failed: no retry)");
            }
            path = FAIL_B_OR_C;
            break;
        // The peer closed the TLS session in an orderly way before the handshake was complete, so
        // there is nothing to retry. The message includes the peer's address as the socket reports
        // it.
        case SSL_ERROR_ZERO_RETURN: {
            if (SslDebug(0)) {
                DebugLog::Printf(isAccepted ? "%s (2a) SSL_accept returned SSL_ERROR_ZERO_RETURN\n"
                                            : "%s (2b) SSL_connect returned SSL_ERROR_ZERO_RETURN\n",
                                 Side());
                DebugLog::Printf("%s Handshake Failed: %s\n", Side(), codeText.Text());
            }
            StrBuf peer;
            FormatPeerName(fd, NAF_PORT, peer);
            e->Set(MsgRpc::SslProtocolError) << address << codeText;
            e->Set(MsgRpc::SslEof) << peer;
            reason.Set("(connection closed)");
            path = FAIL_B_OR_C;
            break;
        }
        case SSL_ERROR_SSL:
            reason.Set("(SSL protocol error)");
            if (code) {
                StrBuf both;
                both << codeText << " {" << static_cast<long long>(code) << "}";
                if (SslDebug(0))
                    DebugLog::Printf("%s (5) SSL Handshake Failed: %s\n", Side(), codeText.Text());
                e->Set(MsgRpc::SslProtocolError) << address << both;
                detail << " (SSL protocol error)" << " [" << both << "]";
            } else {
                e->Set(MsgRpc::SslProtocolError) << address << "";
                detail.Set(" (SSL protocol error)");
            }
            path = FAIL_A;
            break;
        default:
            if (code) {
                detail << "{" << SslErrorName(sslError) << ": " << codeText << ": "
                       << static_cast<long long>(code) << "}" << " [" << codeText << " {"
                       << static_cast<long long>(code) << "}]";
            } else {
                detail << " (" << strerror(savedErrno) << ")";
            }
            path = FAIL_A;
            break;
        }

        if (path == FAIL_A) {
            if (isAccepted) {
                if (SslDebug(0))
                    DebugLog::Printf("%s (6a) NetSslTransport::SslHandshake failed on server side: "
                                     "%d %s, errno=%d\n",
                                     Side(), sslError, detail.Text(), savedErrno);
                e->Set(MsgRpc::SslAcceptFailed) << reason << detail;
            } else {
                if (SslDebug(0))
                    DebugLog::Printf("%s (6b) NetSslTransport::SslHandshake failed on client side: "
                                     "%d %s, errno=%d\n",
                                     Side(), sslError, detail.Text(), savedErrno);
                e->Set(MsgRpc::SslConnectFailed) << address << reason << detail;
            }
            return false;
        }
        if (path == FAIL_B_OR_C) {
            if (code) {
                if (isAccepted) {
                    if (SslDebug(0))
                        DebugLog::Printf("%s (8a) SslHandshake failed on server side: SSL_accept "
                                         "error %s: {%s}\n",
                                         Side(), reason.Text(), codeText.Text());
                    e->Set(MsgRpc::SslAcceptFailed) << reason << codeText;
                } else {
                    if (SslDebug(0))
                        DebugLog::Printf("%s (8b) SslHandshake failed on client side: SSL_connect "
                                         "error %s: <%s>\n",
                                         Side(), reason.Text(), codeText.Text());
                    e->Set(MsgRpc::SslConnectFailed) << address << reason << codeText;
                }
            } else {
                const char *t = strerror(savedErrno);
                if (isAccepted) {
                    // Tracing and text calls may have changed errno since the handshake call, so
                    // NetError runs with the value that belongs to the failure.
                    errno = savedErrno;
                    e->NetError("accept", t);
                    if (SslDebug(0))
                        DebugLog::Printf("%s (8c) SslHandshake: SSL_accept error %s: <%s>\n", Side(),
                                         reason.Text(), t);
                    e->Set(MsgRpc::SslAcceptFailed) << reason << t;
                } else {
                    errno = savedErrno;
                    e->NetError("connect", t);
                    if (SslDebug(0))
                        DebugLog::Printf("%s (8d) SslHandshake: SSL_connect error %s: <%s>\n",
                                         Side(), reason.Text(), t);
                    e->Set(MsgRpc::SslConnectFailed) << address << reason << t;
                }
            }
            return false;
        }
        (void)waitNext;

        // What OpenSSL wrote goes out before any wait for the peer.
        if (batch && batch->Flush() && batch->Pending() > 0)
            wantWrite = true;

        // Wait for the socket, then decide whether to retry at once.
        auto start = std::chrono::steady_clock::now();
        int n;
        do {
            // select overwrites the sets, and may change the timeout too, so all of them are built
            // anew for each try, including one after an interruption.
            readSet.Reset();
            writeSet.Reset();
            if (wantRead)
                readSet.Set(fd);
            if (wantWrite)
                writeSet.Set(fd);
            timeval tv = Millis(poll);
            n = select(fd + 1, readSet.Raw(), writeSet.Raw(), nullptr, &tv);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            e->NetError("select", "socket");
            return false;
        }
        // Nothing happened within the wait. Both wishes are cleared, and the next handshake call
        // states afresh what it needs.
        if (n == 0) {
            wantRead = wantWrite = false;
        } else {
            wantRead = readSet.IsSet(fd);
            wantWrite = writeSet.IsSet(fd);
        }
        long took = Elapsed(start);
        // Only time spent waiting is added, not the time OpenSSL computes. With a limit of 30000
        // and waits of 500, a silent peer adds 501 per round with the sleep below, and the 60th
        // wait brings the total to 30059 and ends the handshake.
        counter += took;
        if (SslDebug(0))
            DebugLog::Printf("%s (7) NetSslTransport::SslHandshake select=%ldms, tv=%dms, "
                             "counter=%ldms, timeout=%ldms)\n",
                             Side(), took, poll, counter, timeout);
        // In the first 10 ms of waiting the next try follows at once, so that a nearby peer is not
        // slowed down. After that each round sleeps 1 ms, which limits the load if select keeps
        // reporting a socket that brings no progress.
        if (counter <= 10) {
            if (SslDebug(2))
                DebugLog::Printf("%s (7c) NetSslTransport::SslHandshake WANT_READ with EAGAIN or "
                                 "EWOULDBLOCK\n",
                                 Side());
            continue;
        }
        if (counter > timeout) {
            if (SslDebug(0))
                DebugLog::Printf("%s (7a) NetSslTransport::SslHandshake failed on %s side: %d "
                                 "(timeout after %ldms, timeout=%ldms)\n",
                                 Side(), sideWord, sslError, counter, timeout);
            if (isAccepted)
                e->Set(MsgRpc::SslAcceptTimeout) << address;
            else
                e->Set(MsgRpc::SslConnectTimeout) << address;
            return false;
        }
        if (SslDebug(0))
            DebugLog::Printf("%s (7b) NetSslTransport::SslHandshake sleeping: limit=%d, "
                             "counter=%ld, timeout=%ldms\n",
                             Side(), 10, counter, timeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        counter += 1;
    }
}

// ----------------------------------------------------------- data transfer

int NetSslTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    if (plainFallback)
        return NetTcpTransport::SendOrReceive(io, se, re);
    if (fd < 0) {
        if (SslDebug(0))
            DebugLog::Printf("%s NetSslTransport::SendOrReceive connection closed, returning w/o "
                             "doing anything.\n",
                             Side());
        return 0;
    }
    long maxwait = GetMaxWait();
    // Taken before the handshake, so on the first call the handshake uses up part of maxwait.
    auto start = std::chrono::steady_clock::now();
    if (!ssl) {
        DoHandshake(se);
        if (se->Test())
            return 0;
    }

    // Each flag names the operation that waits and the socket direction it waits for. They can
    // cross: TLS may have to write before a read can go on, or read before a write can.
    bool readWaitOnRead = false, readWaitOnWrite = false;
    bool writeWaitOnRead = false, writeWaitOnWrite = false;
    const StrBuf &address = parser.Text();
    bool doRead = false, doWrite = false;

    // One SSL_read and one SSL_write.  Each gives kReturn0 or kReturn1 (what
    // this call returns), kWait (the flags say what to wait for) or kOn
    // (nothing moved, nothing to wait for).
    enum { kReturn0 = 0, kReturn1 = 1, kWait = 2, kOn = 3 };
    auto attemptRead = [&]() -> int {
        ERR_clear_error();
        errno = 0;
        // Never 0 at this point, because a read is attempted only while doRead holds, which
        // requires space in the receive window.
        int room = static_cast<int>(io.recvEnd - io.recvNext);
        int got = SSL_read(ssl, io.recvNext, room);
        int savedErrno = errno;
        unsigned long code = ERR_peek_error();
        if (got >= 0)
            QuickAckAgain();
        int err = SSL_get_error(ssl, got);
        StrBuf codeText;
        if (code)
            ErrText(code, codeText);
        switch (err) {
        case SSL_ERROR_NONE:
            lastRead = 1;
            if (got < 1)
                return kOn;
            if (SslDebug(3))
                DebugLog::Printf("%s NetSslTransport::SendOrReceive recv %d bytes\n", Side(), got);
            io.recvNext += got;
            // A full record means a stream: its next record is likely here
            // already, so the next read goes before any wait.
            readFirst = got >= SSL3_RT_MAX_PLAIN_LENGTH || SSL_has_pending(ssl);
            return kReturn1;
        case SSL_ERROR_WANT_READ:
            readWaitOnRead = true;
            readWaitOnWrite = writeWaitOnRead = writeWaitOnWrite = false;
            readFirst = false;
            return kWait;
        case SSL_ERROR_WANT_WRITE:
            readWaitOnWrite = true;
            readWaitOnRead = writeWaitOnRead = writeWaitOnWrite = false;
            return kWait;
        case SSL_ERROR_SYSCALL:
            // The call was interrupted or found nothing. It is neither data nor an error, so the
            // loop simply carries on.
            if (savedErrno == EAGAIN || savedErrno == EINTR)
                return kOn;
            if (code) {
                re->NetError("read", codeText.Text());
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_read encountered a syscall ERR: %s\n", Side(),
                                     codeText.Text());
                re->Set(MsgRpc::SslRecv);
                return kReturn0;
            }
            // The connection ended without a TLS close-notify. That is reported as an error,
            // unlike the orderly end under SSL_ERROR_ZERO_RETURN.
            if (got == 0) {
                re->NetError("read", "SSL_read encountered an EOF.");
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_read encountered an EOF.\n", Side());
                return kReturn1;
            }
            if (got < 0) {
                errno = savedErrno;
                re->NetError("read", strerror(savedErrno));
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_read encountered a system error: %s\n", Side(),
                                     strerror(savedErrno));
                return kReturn1;
            }
            if (SslDebug(2))
                DebugLog::Printf("%s SSL_read claims SSL_ERROR_SYSCALL but returns data.\n", Side());
            lastRead = 1;
            if (SslDebug(3))
                DebugLog::Printf("%s NetSslTransport::SendOrReceive recv %d bytes\n\n", Side(), got);
            io.recvNext += got;
            QuickAckAgain();
            return kReturn1;
        case SSL_ERROR_ZERO_RETURN:
            if (SslDebug(0))
                DebugLog::Printf("%s SSL_read returned SSL_ERROR_ZERO_RETURN\n", Side());
            // The peer's close-notify ends only its direction: it still
            // reads, so what is pending for it goes out.
            readEnded = true;
            readWaitOnRead = readWaitOnWrite = false;
            return doWrite ? kWait : kReturn0;
        default:
            if (err == SSL_ERROR_SSL)
                re->Set(MsgRpc::SslProtocolError) << address << codeText;
            if (got != 0) {
                re->NetError("read", "socket");
                re->Set(MsgRpc::SslRecv);
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_read returned unknown error: %d\n", Side(), err);
            } else {
                if (writeWaitOnWrite || doWrite) {
                    re->NetError("read", "socket");
                    re->Set(MsgRpc::SslRecv);
                }
                if (SslDebug(2))
                    DebugLog::Printf("%s SSL_read attempted on closed connection.\n", Side());
            }
            return kReturn0;
        }
    };
    // Records are made while the batch has room for another, then go out
    // in one write; the bytes they carry count as sent once all of the
    // batch is on the socket.  Until then they stay at the start of the
    // caller's window (heldPlain), so a caller that gets control back
    // before (after a read) still has them to send and calls again.
    auto attemptWrite = [&]() -> int {
        // For a window of 40000 bytes, SSL_write takes 16384, 16384 and 7232, and heldPlain
        // reaches 40000. If the socket accepts everything, sendNext moves by 40000. If not, it
        // stays put, and the next attempt skips the loop and only flushes the remainder. The held
        // bytes are already encrypted, so the caller must not alter them in between.
        int window = static_cast<int>(io.sendEnd - io.sendNext);
        if (heldPlain > window)
            heldPlain = window;
        int put = 1, err = SSL_ERROR_NONE, savedErrno = 0;
        unsigned long code = 0;
        batch->gathering = true;
        // Stops when the window is used up, when no further full record fits, or when SSL_write
        // cannot go on. An error after some successful records is not reported yet: those are sent
        // first, and the error shows up again on the next attempt.
        while (heldPlain < window && batch->HasRoom()) {
            ERR_clear_error();
            errno = 0;
            put = SSL_write(ssl, io.sendNext + heldPlain, window - heldPlain);
            if (put <= 0) {
                savedErrno = errno;
                code = ERR_peek_error();
                err = SSL_get_error(ssl, put);
                break;
            }
            if (SslDebug(3))
                DebugLog::Printf("%s NetSslTransport send %d bytes\n\n", Side(), put);
            heldPlain += put;
        }
        // Must be reset before the loop is left for good, as alerts and shutdown messages would
        // otherwise stay in the batch.
        batch->gathering = false;
        if (!batch->Flush()) {
            // After a socket failure the records cannot be delivered, so their bytes are no longer
            // counted as held; sendNext has not moved and so claims nothing that was not sent.
            heldPlain = 0;
            errno = batch->Failure();
            se->NetError("write", strerror(batch->Failure()));
            if (SslDebug(0))
                DebugLog::Printf("%s SSL_write encountered a system error: %s\n", Side(),
                                 strerror(batch->Failure()));
            return kReturn1;
        }
        if (batch->Pending() > 0) {
            // The socket is full: wait for room, reading meanwhile.
            writeWaitOnWrite = true;
            readWaitOnRead = readWaitOnWrite = writeWaitOnRead = false;
            return kWait;
        }
        if (heldPlain > 0) {
            lastRead = 0;
            io.sendNext += heldPlain;
            heldPlain = 0;
            return kReturn1;
        }
        // The caller had nothing to send and the attempt only emptied the batch of leftover
        // records. No window bytes were sent, so the loop goes on, with a clean set of flags, and
        // decides anew what is left to do.
        if (window == 0) {
            readWaitOnRead = readWaitOnWrite = writeWaitOnRead = writeWaitOnWrite = false;
            return kWait;
        }
        StrBuf codeText;
        if (code)
            ErrText(code, codeText);
        switch (err) {
        case SSL_ERROR_NONE:
            readWaitOnRead = readWaitOnWrite = writeWaitOnRead = writeWaitOnWrite = false;
            return kWait;
        case SSL_ERROR_WANT_READ:
            // SSL_write cannot proceed before OpenSSL has read something from the peer, so the
            // next attempt is due when the socket is readable rather than writable.
            writeWaitOnRead = doWrite;
            readWaitOnRead = readWaitOnWrite = writeWaitOnWrite = false;
            return kWait;
        case SSL_ERROR_WANT_WRITE:
            writeWaitOnWrite = doWrite;
            readWaitOnRead = readWaitOnWrite = writeWaitOnRead = false;
            return kWait;
        case SSL_ERROR_SYSCALL:
            if (savedErrno == EAGAIN || savedErrno == EINTR)
                return kWait;
            if (code) {
                se->NetError("write", codeText.Text());
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_write encountered a syscall ERR: %s\n", Side(),
                                     codeText.Text());
                se->Set(MsgRpc::SslSend);
                return kReturn0;
            }
            if (put == 0) {
                se->NetError("write", "SSL_write encountered an EOF.");
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_write encountered an EOF.\n", Side());
                return kReturn1;
            }
            errno = savedErrno;
            se->NetError("write", strerror(savedErrno));
            if (SslDebug(0))
                DebugLog::Printf("%s SSL_write encountered a system error: %s\n", Side(),
                                 strerror(savedErrno));
            return kReturn1;
        case SSL_ERROR_ZERO_RETURN:
            if (SslDebug(0))
                DebugLog::Printf("%s SSL_write returned SSL_ERROR_ZERO_RETURN\n", Side());
            return kReturn0;
        default:
            if (err == SSL_ERROR_SSL) {
                if (code && SslDebug(0))
                    DebugLog::Printf("%s SSL write failed: %s\n", Side(), codeText.Text());
                se->Set(MsgRpc::SslProtocolError) << address << codeText;
            }
            if (put != 0) {
                se->NetError("write", "socket");
                se->Set(MsgRpc::SslSend);
                if (SslDebug(0))
                    DebugLog::Printf("%s SSL_write returned unknown error: %d\n", Side(), err);
            } else if (SslDebug(2)) {
                DebugLog::Printf("%s SSL_write attempted on closed connection.\n", Side());
            }
            return kReturn0;
        }
    };

    // As on plain TCP, the first try goes before any wait: a write, which
    // a socket with room takes at once; or, with nothing to send, a read
    // when OpenSSL holds bytes already or the peer streams.  Only what the
    // TLS layer says it wants (WANT_READ, WANT_WRITE) is waited for.
    bool first = true;
    for (;;) {
        // Reckoned again in each round, since an attempt may have set an error, ended the read
        // side or emptied the batch. Records left in the batch count as something to write even if
        // the caller's send window is empty.
        doRead = io.recvNext < io.recvEnd && !re->Test() && !readEnded;
        doWrite = (io.sendNext < io.sendEnd || batch->Pending() > 0) && !se->Test();
        if (!doRead && !doWrite)
            return 0;
        if (first) {
            first = false;
            // kOn stands for no attempt made as well as for one without result; both lead to the
            // wait below. With kWait the round starts over, so that doRead and doWrite take
            // account of what the attempt changed.
            int r = kOn;
            if (doWrite)
                r = attemptWrite();
            else if (readFirst || SSL_has_pending(ssl))
                r = attemptRead();
            if (r == kReturn0 || r == kReturn1)
                return r;
            if (r == kWait)
                continue;
        }
        // Bytes OpenSSL holds are read without waiting, unless they are
        // only part of a record (the last read wanted more).
        bool pending = !readWaitOnRead && SSL_has_pending(ssl);

        bool reading = readWaitOnRead || writeWaitOnRead || doRead;
        readSet.Reset();
        writeSet.Reset();
        if (reading)
            readSet.Set(fd);
        if (writeWaitOnWrite || doWrite || readWaitOnWrite)
            writeSet.Set(fd);

        // -1 means wait without limit, which is used only when neither maxwait nor a callback
        // needs a regular look.
        int pollMs = -1;
        // Interval between two looks at the callback: its own wish if that is at least 1 ms,
        // otherwise 500 ms or maxwait if that is shorter. The result is never 0, so the loop does
        // not spin.
        auto keepAliveMs = [&]() {
            int ms = breakCallback->PollMs();
            if (ms < 1)
                ms = maxwait ? static_cast<int>(maxwait < 500 ? maxwait : 500) : 500;
            return ms;
        };
        // Data already inside OpenSSL must not wait for the socket, so select only takes a quick
        // look at the state. In the other cases waits are cut into pieces: without a callback, a
        // maxwait of 200 waits 200 ms and one of 5000 waits 500 ms at a time.
        if (reading && pending)
            pollMs = 0;
        else if (reading && breakCallback)
            pollMs = keepAliveMs();
        else if (maxwait && breakCallback)
            pollMs = keepAliveMs();
        else if (maxwait)
            pollMs = static_cast<int>(maxwait < 500 ? maxwait : 500);

        int n;
        do {
            timeval tv = Millis(pollMs < 0 ? 0 : pollMs);
            n = select(fd + 1, readSet.Raw(), writeSet.Raw(), nullptr, pollMs < 0 ? nullptr : &tv);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            re->NetError("select", "socket");
            return 0;
        }
        bool readable = n > 0 && readSet.IsSet(fd);
        bool writable = n > 0 && writeSet.IsSet(fd);

        // Looked at after each select, even when the socket has become ready. If both directions
        // were open, the receive side gets the error. The message shows whole seconds, so 5000 ms
        // is reported as 5.
        if (maxwait && Elapsed(start) >= maxwait) {
            lastRead = 0;
            if (SslDebug(0))
                DebugLog::Printf("%s SSL SendOrReceive maxwait expired.\n", Side());
            if (doRead)
                re->Set(MsgRpc::MaxWait) << "receive" << static_cast<int>(maxwait / 1000);
            else
                se->Set(MsgRpc::MaxWait) << "send" << static_cast<int>(maxwait / 1000);
            return 0;
        }
        // The callback is asked only while a read is wanted. If it says that the caller is gone,
        // the wait ends with an error instead of going on for data nobody needs.
        if (doRead && breakCallback && !breakCallback->IsAlive()) {
            lastRead = 0;
            re->Set(MsgRpc::Break);
            return 0;
        }
        if (SslDebug(4))
            DebugLog::Printf("State status: pending=%d, readable=%d, writable=%d, doRead=%d, "
                             "doWrite=%d,\n  readWaitOnRead=%d, readWaitOnWrite=%d, "
                             "writeWaitOnRead=%d, writeWaitOnWrite=%d, time=%ld\n",
                             pending, readable, writable, doRead, doWrite, readWaitOnRead,
                             readWaitOnWrite, writeWaitOnRead, writeWaitOnWrite,
                             static_cast<long>(time(nullptr)));

        // A write waiting for room does not stop reads: the peer may be
        // waiting for us to read before it reads what we send.
        bool tryRead = doRead && !writeWaitOnRead &&
                       (pending || readable || (writable && readWaitOnWrite));
        if (tryRead) {
            int r = attemptRead();
            if (r == kReturn0 || r == kReturn1)
                return r;
            if (r == kWait)
                continue;
        } else if (readWaitOnRead || readWaitOnWrite) {
            continue;
        }

        // A write is due when the socket has room, or when it has become readable and the TLS
        // layer had to read before it could write. Without a transfer or an error that ends the
        // call, the loop waits again.
        if (doWrite && (writable || (readable && writeWaitOnRead))) {
            int r = attemptWrite();
            if (r == kReturn0 || r == kReturn1)
                return r;
            continue;
        }
        readWaitOnRead = readWaitOnWrite = false;
    }
}

void NetSslTransport::Close()
{
    // A second call finds no socket and does nothing, so the destructor can call Close regardless
    // of what happened before.
    if (fd < 0)
        return;
    if (SslDebug(0)) {
        StrBuf own, peer;
        FormatSockName(fd, NAF_PORT, own);
        FormatPeerName(fd, NAF_PORT, peer);
        DebugLog::Printf("%s NetSslTransport %s closing %s\n", Side(), own.Text(), peer.Text());
    }
    if (ssl) {
        ERR_clear_error();
        // The peer has already said goodbye, so the answer completes the TLS shutdown. It is
        // written through the batch at once, because gathering is off outside a transfer.
        if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) {
            SSL_shutdown(ssl);
            Trace("NetSslTransport::Close SSL_shutdown");
        } else {
            // No close-notify for a peer that sent none.
            SSL_clear(ssl);
            Trace("NetSslTransport::Close SSL_clear");
        }
        SSL_free(ssl);
        Trace("NetSslTransport::Close SSL_free");
        ssl = nullptr;
        bio = nullptr;
    }
    if (SslDebug(3))
        DebugLog::Printf("%s NetSslTransport lastRead=%d\n", Side(), lastRead);
    // lastRead is set by successful reads and failed handshakes and cleared by completed sends, so
    // the wait for the peer's own close is skipped when the last thing done was sending.
    if (lastRead)
        AwaitPeerClose("NetSslTransport", 0);
    // Comes last: the TLS shutdown and the wait for the peer both still need the open descriptor.
    CloseSocket();
}
