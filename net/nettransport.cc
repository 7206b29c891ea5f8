#include "net/nettransport.h"

#include "support/error.h"

NetTransport::~NetTransport() = default;

int NetTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    if (io.sendEnd > io.sendNext && !se->Test()) {
        Send(io.sendNext, static_cast<int>(io.sendEnd - io.sendNext), se);
        // A write that failed (or timed out) ends this move: waiting to
        // read instead could hold the caller for as long as the peer is
        // silent.
        if (se->Test())
            return 0;
        io.sendNext = io.sendEnd;
        return 1;
    }
    if (io.recvEnd > io.recvNext && !re->Test()) {
        int n = Receive(io.recvNext, static_cast<int>(io.recvEnd - io.recvNext), re);
        if (n > 0) {
            io.recvNext += n;
            return 1;
        }
    }
    return 0;
}
