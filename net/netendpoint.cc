#include "net/netendpoint.h"

#include "net/netsslendpoint.h"
#include "net/netstdioendpoint.h"
#include "net/nettcpendpoint.h"
#include "support/error.h"
#include "support/msgs.h"

NetEndPoint::~NetEndPoint() = default;

namespace {

using Maker = NetEndPoint *(*)(const NetPortParser &parser, Error *e);

NetEndPoint *MakeTcp(const NetPortParser &, Error *e) { return new NetTcpEndPoint(e); }
NetEndPoint *MakePipe(const NetPortParser &p, Error *e) { return new NetStdioEndPoint(p.IsJsh(), e); }
NetEndPoint *MakeSsl(const NetPortParser &, Error *e) { return new NetSslEndPoint(e); }

bool IsPipe(const NetPortParser &p) { return p.IsJsh() || p.IsRsh(); }
bool IsSsl(const NetPortParser &p) { return p.IsSsl(); }
bool Always(const NetPortParser &) { return true; }

// Endpoint kinds in the order they are tried.  A kind without a maker is not
// in this build yet: its addresses are refused rather than spoken to in the
// wrong protocol.
struct EndPointKind {
    bool (*matches)(const NetPortParser &p);
    Maker make;
};
const EndPointKind kKinds[] = {
    { IsPipe, MakePipe },  // command pipe
    { IsSsl, MakeSsl },   // TLS
    { Always, MakeTcp },
};

}  // namespace

NetEndPoint *NetEndPoint::Create(const char *portText, Error *e)
{
    NetPortParser parsed(portText ? portText : "");
    for (const EndPointKind &k : kKinds) {
        if (!k.matches(parsed))
            continue;
        if (!k.make) {
            e->Set(MsgRpc::BadV9Port) << parsed.Text();
            return nullptr;
        }
        NetEndPoint *ep = k.make(parsed, e);
        if (ep)
            ep->parser = parsed;
        return ep;
    }
    return nullptr;
}
