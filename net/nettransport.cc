#include "net/nettransport.h"

#include "support/error.h"

NetTransport::~NetTransport() = default;

int NetTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re)
{
    if (io.sendEnd > io.sendNext) {
        Send(io.sendNext, static_cast<int>(io.sendEnd - io.sendNext), se);
        if (!se->Test()) {
            io.sendNext = io.sendEnd;
            return 1;
        }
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
