/*
 * Implements one side of the RPC protocol as an owner of three parts: the endpoint, the handler
 * tables and the buffer of protocol variables. SetEndpoint has to come before Listen or any call
 * forwarded to the endpoint, since without one those calls fail or return an empty result.
 * Protocol variables are encoded as they are set, ready to be sent. The credentials file times are
 * shared by all services in the process.
 */
#include "rpc/rpcservice.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/netendpoint.h"
#include "net/netportparser.h"
#include "net/netsslcredentials.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpctrace.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

// Modification times of the credentials files last seen by any service.
int64_t lastKeyTime = 0;
int64_t lastCertTime = 0;

}  // namespace

RpcService::RpcService()
    : type(RPC_CONNECT),
      dispatcher(new RpcDispatcher),
      endpoint(nullptr),
      protocol(new RpcSendBuffer) {
    // Added first, so that tables added later can hide its rows.
    dispatcher->AddTable(rpcBuiltinTable);
}

RpcService::~RpcService() {
    delete dispatcher;
    delete endpoint;
    delete protocol;
}

void RpcService::GetFingerprint(StrBuf &out) {
    out.Clear();
    if (endpoint) endpoint->GetFingerprint(out);
}

StrPtr *RpcService::GetListenAddress(int flags) {
    return endpoint ? endpoint->GetListenAddress(flags) : nullptr;
}

void RpcService::SetEndpoint(const char *addr, Error *e) {
    // The old endpoint goes before the new one is made, so pointers obtained from GetEndpoint are
    // no longer valid after this call.
    delete endpoint;
    endpoint = NetEndPoint::Create(addr, e);
    // Kept even when Create fails, because the error from Listen names this address.
    address.Set(addr ? addr : "");
}

void RpcService::AddDispatchTable(const RpcDispatch *table) {
    dispatcher->AddTable(table);
}

void RpcService::BuildDispatchIndex() {
    dispatcher->BuildIndex();
}

void RpcService::SetProtocol(const char *name, const StrPtr &value) {
    // Encoded straight away, without the buffer's own trace line, which
    // cannot tell a credential by its name alone.
    StrPtr n(name);
    StrBuf *body = protocol->MakeVar(n);
    body->Append(value.Text(), value.Length());
    protocol->EndVar();
    RpcTrace::Var("RpcSendBuffer", name, value.Text(), value.Length(), " = ",
                  RpcTrace::IsSecret(n, nullptr));
}

void RpcService::SetProtocolV(const char *text) {
    // Only the first equals sign splits: "a=b=c" sets "a" to "b=c".
    const char *eq = strchr(text, '=');
    if (!eq) {
        SetProtocol(text, StrPtr::Empty);
        return;
    }
    StrBuf name;
    name.Set(text, static_cast<int>(eq - text));
    SetProtocol(name.Text(), StrPtr(eq + 1));
}

void RpcService::Listen(Error *e) {
    type = RPC_LISTEN;
    if (!endpoint) {
        e->Set(MsgRpc::BadV9Port) << "no endpoint";
    } else {
        endpoint->Listen(e);
    }
    // The test cannot tell an earlier error from a failure to listen, so e must be clear on entry.
    if (e->Test()) {
        e->Set(MsgRpc::Listen) << address;
        type = RPC_UNOPENED;
    }
}

// The fallback is taken whole, not merged: with our port "1700" and the fallback "box:1800" the
// result is "box:1800". When e is set, out may still hold our own port text, so callers must test
// e first.
StrBuf RpcService::GetServerAddress(const StrPtr *fallback, Error *e) {
    StrBuf out;
    if (!endpoint) {
        e->Set(MsgRpc::BadV9Port) << "no endpoint";
        return out;
    }
    const NetPortParser &p = endpoint->GetPortParser();
    out.Set(p.Text());
    if (!p.Port().Length()) {
        e->Set(MsgRpc::BadV9Port) << p.Text();
        return out;
    }
    if (p.Host().Length()) return out;
    if (fallback) {
        NetPortParser f(*fallback);
        if (f.Host().Length()) {
            out.Set(*fallback);
            return out;
        }
    }
    e->Set(MsgRpc::NoHostnameForPort);
    return out;
}

void RpcService::GetExpiration(StrBuf &out) {
    out.Clear();
    if (endpoint) endpoint->GetExpiration(out);
}

void RpcService::RequestContextReload() {
    if (endpoint) endpoint->RequestContextReload();
}

int RpcService::CheckListenAddress(Error *e) {
    return endpoint ? endpoint->CheckListenAddress(e) : 0;
}

int RpcService::PortMismatch(const char *addr) {
    return endpoint ? endpoint->PortMismatch(addr) : 0;
}

void RpcService::Unlisten() {
    if (endpoint) endpoint->Unlisten();
}

int RpcService::IsCommandPipe() {
    return endpoint ? endpoint->IsCommandPipe() : 0;
}

int RpcService::IsSsl() {
    return endpoint ? endpoint->IsSsl() : 0;
}

void RpcService::GetPrintableAddress(const StrPtr &port, StrBuf &out, Error *e) {
    out.Clear();
    // A temporary endpoint serves just to format the address; on failure out stays empty.
    NetEndPoint *ep = NetEndPoint::Create(port.Text(), e);
    if (!ep) return;
    ep->GetPrintableHost(out);
    delete ep;
}

bool RpcService::StripUnusableHost(const StrPtr &port, StrBuf &out) {
    NetPortParser p(port);
    // This also protects the loop below, where an empty host would match at every position and
    // never advance.
    if (!p.Host().Length()) return false;
    // The probe has its own error and service, so a host that cannot be used is an answer here and
    // not a failure for the caller.
    Error e;
    RpcService probe;
    probe.SetEndpoint(port.Text(), &e);
    if (!e.Test() && probe.endpoint && probe.endpoint->CheckListenAddress(&e) >= 0 && !e.Test())
        return false;
    // Every occurrence of the host goes.
    const StrBuf &host = p.Host();
    out.Clear();
    const char *t = port.Text();
    const char *end = t + port.Length();
    while (t < end) {
        const char *hit = strstr(t, host.Text());
        // The search runs to the NUL and not to the given length, so a hit past the end is
        // ignored. With host "box", "tcp:box:1700" becomes "tcp::1700".
        if (!hit || hit >= end) {
            out.Append(t, static_cast<int>(end - t));
            break;
        }
        out.Append(t, static_cast<int>(hit - t));
        t = hit + host.Length();
    }
    return true;
}

// Modes other than 1 and 2 do nothing and leave e untouched.
void RpcService::CredentialsTool(int mode, Error *e) {
    NetSslCredentials creds;
    if (mode == 1) {
        creds.GenerateCredentials(e);
    } else if (mode == 2) {
        creds.ReadCredentials(e);
        if (!e->Test()) printf("Fingerprint: %s\n", creds.GetFingerprint().Text());
    }
}

void RpcService::ReloadIfCredentialsChanged(Error *e) {
    if (!endpoint || !endpoint->IsSsl()) return;
    NetSslCredentials creds;
    time_t keyTime = 0, certTime = 0;
    creds.GetFilesModTimes(&keyTime, &certTime, e);
    // If the times cannot be read, the remembered ones stay, so a later call can still notice the
    // change.
    if (e->Test()) return;
    // One newer file is enough. The remembered times start at 0, so the first successful check
    // normally asks for a reload too.
    if (keyTime > lastKeyTime || certTime > lastCertTime) {
        lastKeyTime = keyTime;
        lastCertTime = certTime;
        endpoint->RequestContextReload();
    }
}
