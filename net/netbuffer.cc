/*
 * Buffers both directions of a connection in front of a NetTransport, with optional raw deflate in
 * each. Send queues bytes in sendBuffer or passes large writes on directly, Flush empties the
 * queue, and Receive takes bytes from recvBuffer or straight from the transport. They share Move,
 * which hands the transport both windows in io at once, so a sending call may also take in data.
 * sendNext to sendEnd waits to go out, readNext to recvNext has arrived unread, and recvNext to
 * recvEnd is free room. These are raw pointers, so they must be set anew whenever a buffer moves.
 */
#include "net/netbuffer.h"

#include <zlib.h>

#include <cstring>

#include "support/debug.h"
#include "support/error.h"
#include "support/libinit.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

// A block of exactly n bytes (buffers here are never over-allocated).
void AllocateExact(StrBuf &buf, int n) {
    buf.SetLength(n);
    buf.GrowExact(0);
}

// zlib's own signature for the allocation callbacks.
voidpf Alloc(voidpf opaque, uInt items, uInt size) {
    return ZlibAlloc(opaque, items, size);
}
void Free(voidpf opaque, voidpf address) {
    ZlibFree(opaque, address);
}

// zlib reads the allocator fields and, for inflate, next_in and avail_in during initialisation, so
// they are set or zeroed beforehand. The caller owns the stream and must delete it.
z_stream *NewStream() {
    z_stream *z = new z_stream;
    memset(z, 0, sizeof *z);
    z->zalloc = Alloc;
    z->zfree = Free;
    return z;
}

// fmt must hold exactly one %d, which receives the length.
void Dump(const char *fmt, const char *data, int length) {
    DebugLog::Printf(fmt, length);
    StrOps::DebugDump(StrPtr(data, length));
}

}  // namespace

// Takes ownership of t, which may be null: the forwarding methods then do nothing or return a
// neutral value such as 0, -1 or null.
NetBuffer::NetBuffer(NetTransport *t)
    : transport(t), readNext(nullptr), deflatePending(0), inflater(nullptr), deflater(nullptr) {
    AllocateExact(sendBuffer, Tunables::Value(TUNE_NET_BUFSIZE));
    AllocateExact(recvBuffer, Tunables::Value(TUNE_NET_RCVBUFSIZE));
    io.sendNext = io.sendEnd = SendStart();
    ResetReceiveWindow();
}

// inflateEnd and deflateEnd release zlib's inner state and so must run before the streams are
// deleted. Output still queued is not sent here; Flush has to come earlier.
NetBuffer::~NetBuffer() {
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
    }
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
    }
    delete transport;
}

// --- passed on to the transport ---

int NetBuffer::IsAlive() {
    int alive = transport ? transport->IsAlive() : 0;
    // Unread input is dropped together with the dead connection.
    if (!alive) ResetReceiveWindow();
    return alive;
}

void NetBuffer::SetupSocket() {
    if (transport) transport->SetupSocket();
}

void NetBuffer::PeekHandshake(Error *e) {
    if (transport) transport->PeekHandshake(e);
}

void NetBuffer::SetMaxWait(int ms) {
    if (transport) transport->SetMaxWait(ms);
}

void NetBuffer::DoHandshake(Error *e) {
    if (transport) transport->DoHandshake(e);
}

int NetBuffer::IsSocketTransport() {
    return transport ? transport->IsSocketTransport() : 0;
}

StrPtr *NetBuffer::GetAddress(int flags) {
    return transport ? transport->GetAddress(flags) : nullptr;
}

StrPtr *NetBuffer::GetPeerAddress(int flags) {
    return transport ? transport->GetPeerAddress(flags) : nullptr;
}

int NetBuffer::GetPortNum() {
    return transport ? transport->GetPortNum() : -1;
}

bool NetBuffer::IsSockIPv6() {
    return transport ? transport->IsSockIPv6() : false;
}

bool NetBuffer::IsAccepted() {
    return transport ? transport->IsAccepted() : false;
}

void NetBuffer::Close() {
    if (transport) transport->Close();
}

void NetBuffer::SetBreak(KeepAlive *breakCallback) {
    if (transport) transport->SetBreak(breakCallback);
}

int NetBuffer::GetSendBuffering() {
    return transport ? transport->GetSendBuffering() : 0;
}

int NetBuffer::GetRecvBuffering() {
    return transport ? transport->GetRecvBuffering() : 0;
}

void NetBuffer::Shutdown() {
    if (transport) transport->Shutdown();
}

void NetBuffer::GetEncryptionType(StrBuf &out) {
    if (transport)
        transport->GetEncryptionType(out);
    else
        out.Clear();
}

void NetBuffer::GetPeerFingerprint(StrBuf &out) {
    if (transport)
        transport->GetPeerFingerprint(out);
    else
        out.Clear();
}

NetSslCredentials *NetBuffer::GetPeerCredentials() {
    return transport ? transport->GetPeerCredentials() : nullptr;
}

int NetBuffer::DuplexWait() {
    // Bytes already taken into recvBuffer are no longer visible to the transport, so they have to
    // be reported before asking it.
    if (HasBufferedInput()) return 1;
    return transport ? transport->DuplexWait() : 0;
}

int NetBuffer::GetTcpInfo(StrBuf *out) {
    return transport ? transport->GetTcpInfo(out) : 0;
}

int NetBuffer::GetFd() {
    return transport ? transport->GetFd() : -1;
}

// --- windows ---

int NetBuffer::Move(Error *re, Error *se) {
    // The error arguments change places: SendOrReceive takes the send error first. Without a
    // transport the result is 0, which ends the loops of the callers.
    return transport ? transport->SendOrReceive(io, se, re) : 0;
}

// Forgets unread bytes, so apart from a dead connection it is called only when none are left. It
// also brings the window back into recvBuffer after a direct read.
void NetBuffer::ResetReceiveWindow() {
    readNext = io.recvNext = RecvStart();
    io.recvEnd = RecvLimit();
}

// Joins the free space at both ends of the buffer. With 4096 bytes, sendNext at 3000 and sendEnd
// at 4096, the 1096 pending bytes move to the front and 3000 become free behind them. The ranges
// may overlap, hence memmove.
void NetBuffer::MoveSendToStart() {
    int pending = SendPending();
    memmove(SendStart(), io.sendNext, pending);
    io.sendNext = SendStart();
    io.sendEnd = SendStart() + pending;
}

void NetBuffer::CompactReceive() {
    // Unread bytes are copied only once the window is full; while there is still room behind them
    // they stay where they are, which saves a copy on each call.
    if (readNext == RecvStart()) return;
    int waiting = RecvBuffered();
    if (waiting == 0) {
        readNext = io.recvNext = RecvStart();
    } else if (io.recvNext == io.recvEnd) {
        memmove(RecvStart(), readNext, waiting);
        readNext = RecvStart();
        io.recvNext = RecvStart() + waiting;
    }
}

// Positions are kept as offsets because growing may move the block. Both pointers must lie in
// recvBuffer, not in a caller's memory.
void NetBuffer::GrowReceive(int capacity) {
    int old = recvBuffer.Length();
    long readAt = readNext - RecvStart();
    long nextAt = io.recvNext - RecvStart();
    recvBuffer.SetLength(capacity);
    recvBuffer.GrowExact(old);
    readNext = RecvStart() + readAt;
    io.recvNext = RecvStart() + nextAt;
    io.recvEnd = RecvLimit();
}

void NetBuffer::PrepareReceive() {
    // When the reader has advanced, room is regained by compacting; growing is considered only
    // while readNext is still at the start.
    if (readNext != RecvStart()) {
        CompactReceive();
        return;
    }
    if (!Tunables::Value(TUNE_NET_AUTOTUNE)) return;
    if (io.recvEnd - io.recvNext > Tunables::Value(TUNE_NET_RCVBUFLOWMARK)) return;

    long capacity = recvBuffer.Length();
    long grow = Tunables::Value(TUNE_NET_RCVBUFSIZE);
    long most = Tunables::Value(TUNE_NET_RCVBUFMAXSIZE);
    // The last step is cut to the maximum. With a step of 4000 and a maximum of 10000 the capacity
    // goes from 4000 to 8000 to 10000 and then stays, as grow becomes 0. A buffer already above
    // the maximum gives a negative grow and is left alone too.
    if (capacity + grow > most) grow = most - capacity;
    if (grow <= 0) return;
    GrowReceive(static_cast<int>(capacity + grow));
    if (Tunables::DebugLevel(DT_NET) >= 2)
        DebugLog::Printf("NetBuffer grow to %d\n", recvBuffer.Length());
}

// Only enlarges: a size at or below the present one is ignored. Pending output and unread input
// keep their offsets.
void NetBuffer::ResizeBuffers(int recvSize, int sendSize) {
    if (recvSize > recvBuffer.Length()) GrowReceive(recvSize);
    if (sendSize > sendBuffer.Length()) {
        int old = sendBuffer.Length();
        long nextAt = io.sendNext - SendStart();
        long endAt = io.sendEnd - SendStart();
        sendBuffer.SetLength(sendSize);
        sendBuffer.GrowExact(old);
        io.sendNext = SendStart() + nextAt;
        io.sendEnd = SendStart() + endAt;
    }
}

int NetBuffer::Fill(Error *re, Error *se) {
    if (Tunables::DebugLevel(DT_NET) >= 5) DebugLog::Printf("NetBuffer fill\n");
    PrepareReceive();
    // With no free room the transport is not called; the reader has to consume something first.
    if (io.recvEnd <= io.recvNext) return 0;
    return Move(re, se);
}

// --- compression ---

void NetBuffer::SendCompression(Error *se) {
    // A second call must not replace the stream, whose history the peer's inflater depends on.
    if (deflater) return;
    if (Tunables::DebugLevel(DT_NET) >= 4) DebugLog::Printf("NetBuffer send compressing\n");
    z_stream *z = NewStream();
    // Negative window bits select raw deflate with a 32 KiB window, without header or checksum,
    // which is what RecvCompression expects. Bytes queued earlier stay uncompressed and go out
    // first. On failure deflater remains null.
    if (deflateInit2(z, Tunables::Value(TUNE_ZLIB_COMPRESSION_LEVEL), Z_DEFLATED, -15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z;
        se->Set(MsgSupp::DeflateInit);
        return;
    }
    deflater = z;
}

void NetBuffer::RecvCompression(Error *re) {
    // From here on unread bytes already in recvBuffer are inflated as well, so the call belongs
    // exactly between the last plain byte and the first compressed one.
    if (inflater) return;
    if (Tunables::DebugLevel(DT_NET) >= 4) DebugLog::Printf("NetBuffer recv compressing\n");
    z_stream *z = NewStream();
    if (inflateInit2(z, -15) != Z_OK) {
        delete z;
        re->Set(MsgSupp::InflateInit);
        return;
    }
    inflater = z;
}

// --- writing ---

void NetBuffer::Send(const char *data, int length, Error *re, Error *se) {
    if (byteDump && Tunables::DebugLevel(DT_NET) >= 5) Dump("NetBuffer snd %d: ", data, length);

    // chunk is the amount of queued output at which Send turns to the transport before queuing
    // more; it cannot exceed the buffer.
    int chunk = Tunables::Value(TUNE_NET_SENDLIMIT);
    if (sendBuffer.Length() < chunk) chunk = sendBuffer.Length();

    // Each pass sends directly, queues, or moves queued bytes out. With a buffer of 4096, a chunk
    // of 1000 and 300 bytes pending, a write of 5000 first queues 3796. The full buffer is then
    // moved out, and once it is empty the remaining 1204 go directly, being at least 1000.
    while (length > 0) {
        int pending = SendPending();
        int room;
        if (pending == 0 && !deflater && length >= chunk) {
            // Large write with nothing queued: straight from the caller.
            io.sendNext = const_cast<char *>(data);
            io.sendEnd = const_cast<char *>(data) + length;
            // Move may receive while it sends, so the receive window needs room too.
            PrepareReceive();
            int moved = Move(re, se);
            // The transport advances sendNext by what it took, which may be less than the whole;
            // the rest goes round again.
            int written = static_cast<int>(io.sendNext - data);
            data += written;
            length -= written;
            // The window must leave the caller's memory before this method returns, since later
            // calls expect it in sendBuffer.
            io.sendNext = io.sendEnd = SendStart();
            if (!moved) return;
            continue;
        }
        if (pending == 0 && chunk > 0) {
            io.sendNext = io.sendEnd = SendStart();
            room = sendBuffer.Length();
        } else if (pending > 0 && pending < chunk) {
            room = static_cast<int>(SendLimit() - io.sendEnd);
            // pending is below chunk and so below the buffer size, which means a full end implies
            // free space at the front. After the shift room is at least 1, and the loop makes
            // progress.
            if (room == 0 && io.sendNext != SendStart()) {
                MoveSendToStart();
                room = static_cast<int>(SendLimit() - io.sendEnd);
            }
        } else {
            PrepareReceive();
            if (!Move(re, se)) return;
            continue;
        }

        if (!deflater) {
            int n = length < room ? length : room;
            memcpy(io.sendEnd, data, n);
            io.sendEnd += n;
            data += n;
            length -= n;
        } else {
            deflater->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
            deflater->avail_in = static_cast<uInt>(length);
            deflater->next_out = reinterpret_cast<Bytef *>(io.sendEnd);
            deflater->avail_out = static_cast<uInt>(room);
            int r = deflate(deflater, Z_NO_FLUSH);
            // deflate may hold input back without writing any output, so an empty send window does
            // not prove that everything went out; this flag tells Flush to ask for the rest.
            deflatePending = 1;
            if (r != Z_OK && r != Z_BUF_ERROR) {
                se->Set(MsgSupp::Deflate);
                return;
            }
            // Input that zlib could not take for want of output room is offered again on the next
            // pass.
            data = reinterpret_cast<const char *>(deflater->next_in);
            length = static_cast<int>(deflater->avail_in);
            io.sendEnd = reinterpret_cast<char *>(deflater->next_out);
        }
    }
}

void NetBuffer::Flush(Error *re, Error *se) {
    if (Tunables::DebugLevel(DT_NET) >= 1) DebugLog::Printf("NetBuffer flush\n");

    // Alternates between drawing output from zlib and moving it out, until neither holds anything.
    // A failed Move or deflate ends it with data possibly still queued.
    for (;;) {
        if (deflatePending) {
            if (SendPending() == 0)
                io.sendNext = io.sendEnd = SendStart();
            else if (io.sendEnd == SendLimit())
                MoveSendToStart();
            int room = static_cast<int>(SendLimit() - io.sendEnd);
            if (room > 0) {
                deflater->next_in = nullptr;
                deflater->avail_in = 0;
                deflater->next_out = reinterpret_cast<Bytef *>(io.sendEnd);
                deflater->avail_out = static_cast<uInt>(room);
                // Z_SYNC_FLUSH writes out everything held back up to a byte boundary, so the peer
                // can decode it at once, while the stream stays open for later sends.
                int r = deflate(deflater, Z_SYNC_FLUSH);
                // Z_BUF_ERROR: a flush that had exactly filled the buffer
                // has nothing more to give.
                if (r != Z_OK && r != Z_BUF_ERROR) {
                    se->Set(MsgSupp::Deflate);
                    return;
                }
                io.sendEnd = reinterpret_cast<char *>(deflater->next_out);
                // A completely filled output area may mean that zlib has more, so the flush is
                // repeated after the next Move; space left over means it is complete.
                deflatePending = deflater->avail_out == 0;
            }
        }
        if (!deflatePending && SendPending() == 0) return;
        if (SendPending() > 0 && io.sendEnd == SendLimit() && io.sendNext != SendStart())
            MoveSendToStart();
        // Makes room for input that Move may take in, but unlike PrepareReceive never grows the
        // buffer.
        CompactReceive();
        if (!Move(re, se)) return;
    }
}

// --- reading ---

int NetBuffer::Receive(char *dst, int length, Error *re, Error *se) {
    char *start = dst;
    int wanted = length;

    // All or nothing: the result is the full length or 0, and after 0 part of dst may already be
    // overwritten. Buffered bytes are used up first, since reading past them would break the
    // order.
    while (length > 0) {
        int available = RecvBuffered();

        if (!inflater && available > 0) {
            int n = length < available ? length : available;
            memcpy(dst, readNext, n);
            readNext += n;
            dst += n;
            length -= n;
            continue;
        }

        if (inflater && available > 0) {
            inflater->next_in = reinterpret_cast<Bytef *>(readNext);
            inflater->avail_in = static_cast<uInt>(available);
            inflater->next_out = reinterpret_cast<Bytef *>(dst);
            inflater->avail_out = static_cast<uInt>(length);
            int r = inflate(inflater, Z_NO_FLUSH);
            // Input left unused because dst is full stays in recvBuffer for the next call.
            readNext = reinterpret_cast<char *>(inflater->next_in);
            char *out = reinterpret_cast<char *>(inflater->next_out);
            // The stream is never finished by a peer: its end is an error.
            if (r != Z_OK && r != Z_BUF_ERROR) {
                re->Set(MsgSupp::Inflate);
                return 0;
            }
            dst = out;
            length = static_cast<int>(inflater->avail_out);
            continue;
        }

        int direct = transport ? transport->DirectReadSize() : 0;
        // A missing or too large direct size falls back to the buffer size. With a buffer of 4096
        // and a direct size of 1024, a request for 2000 bytes bypasses the buffer and one for 500
        // does not.
        if (direct <= 0 || direct > recvBuffer.Length()) direct = recvBuffer.Length();
        if (!inflater && length >= direct) {
            // Large read with nothing buffered: straight into the caller.
            io.recvNext = dst;
            // One direct read is limited to the size of recvBuffer; longer requests take several
            // passes.
            io.recvEnd = dst + (length < recvBuffer.Length() ? length : recvBuffer.Length());
            int moved = Move(re, se);
            int got = static_cast<int>(io.recvNext - dst);
            dst += got;
            length -= got;
            // Must come before the return below, or io would keep pointing into the caller's
            // memory.
            ResetReceiveWindow();
            if (!moved) return 0;
            continue;
        }

        // Uncompressed output needs no flush here, as it already lies in the send window that Move
        // passes along.
        if (deflater) {
            // Our compressed request must reach the peer before we wait
            // for its answer.
            Flush(re, se);
            // Flush may have received the answer while sending; resetting the window now would
            // lose it.
            if (RecvBuffered() > 0) continue;
        }
        ResetReceiveWindow();
        if (!Move(re, se)) return 0;
    }

    // dst has moved on by now, so the dump uses the saved start.
    if (byteDump && Tunables::DebugLevel(DT_NET) >= 5) Dump("NetBuffer rcv %d: ", start, wanted);
    return wanted;
}
