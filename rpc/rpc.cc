/*
 * Builds and sends calls, each a message of named variables closed by "func", over one connection,
 * and runs the calls the peer sends back through the service's handler tables. Invoke sends what
 * SetVar and MakeVar put in sendBuffer; Dispatch loops over DispatchOne, which receives into
 * recvBuffer and passes the named function to CallHandler. Duplex calls add their bytes to
 * counters that "flush1" reports and the peer's "flush2" takes off again, and Dispatch reads or
 * returns according to them. sendError and recvError outlast the call that set them and hold back
 * later traffic, and Connect clears them along with the counters.
 */
#include "rpc/rpc.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctrace.h"
#include "rpc/rpctransport.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/msgs.h"
#include "support/signaler.h"
#include "support/strarray.h"
#include "support/tunable.h"

namespace {

// Indexed by GetDebugPrefixIndex(): the base class answers 12, which picks "ukn: ". The order of
// the entries is therefore fixed.
const char *const kPrefixes[] = {
    "",     "rmt: ", "px: ",    "",      "bgd: ", "pxc: ", "rpl: ",
    "bs: ", "bc: ",  "rauth: ", "sbx: ", "x3: ",  "ukn: ", "dmrpc: ",
};

// What one "flush1" costs the counters, on top of the bytes it carries.
const int kFlushCost = 60;
// The largest send buffer kept for the next message.
const unsigned kKeptSendStorage = 256 * 1024;

// Answers the peer's "compress1". The peer compresses everything after that call, so the receiving
// side switches before another message is read.
void BuiltinCompress1(Rpc *rpc, Error *e) {
    // An inflate set-up failure is reported, and the exchange still goes on.
    rpc->RecvCompression(e);
    rpc->Invoke("compress2");
    // Switched after "compress2" has gone out, because the peer starts inflating only when it
    // handles that call.
    rpc->SendCompression(e);
}

// Last step of the exchange StartCompression began: what follows "compress2" from the peer is
// compressed.
void BuiltinCompress2(Rpc *rpc, Error *e) {
    rpc->RecvCompression(e);
}

void BuiltinEcho(Rpc *rpc, Error *) {
    // Without "arg" an empty line is still printed.
    StrPtr *arg = rpc->GetVar("arg");
    if (arg) fwrite(arg->Text(), 1, arg->Length(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Sends the received variables back, so the sender gets its own "fseq" and "rseq" figures
// returned. The two sides thus need not count bytes alike.
void BuiltinFlush1(Rpc *rpc, Error *) {
    rpc->CopyVars();
    rpc->InvokeMaybeDuplex("flush2");
}

// The peer acknowledges at most what is outstanding, so the counters never
// go below 0 (nor overflow).
void BuiltinFlush2(Rpc *rpc, Error *) {
    // The max keeps the upper bound from falling below the lower one. With 560 outstanding, an
    // "fseq" of 560 leaves 0, while 561 is refused, fails the connection and leaves "rseq" unread.
    int64_t n;
    int r = rpc->GetPeerNumber("fseq", 0, std::max(rpc->GetSentOutstanding(), 0), &n);
    if (r < 0) return;
    if (r) rpc->AddSentOutstanding(-static_cast<int>(n));
    if (rpc->GetPeerNumber("rseq", 0, std::max(rpc->GetReverseOutstanding(), 0), &n) > 0)
        rpc->AddReverseOutstanding(-static_cast<int>(n));
}

// "server2" takes precedence, and "server" is tried only when it is absent (0). A malformed
// "server2" gives -1, so there is no fallback and the level stays as it was.
void BuiltinProtocol(Rpc *rpc, Error *) {
    int64_t level;
    int r = rpc->GetPeerNumber("server2", 0, INT_MAX, &level);
    if (!r) r = rpc->GetPeerNumber("server", 0, INT_MAX, &level);
    if (r > 0) rpc->SetPeerLevel(static_cast<int>(level));
}

// Only raises the flag. The loop in Dispatch notices it before its next flush or read, after this
// handler has returned.
void BuiltinRelease(Rpc *rpc, Error *) {
    rpc->SetEndDispatch(1);
}

}  // namespace

const RpcDispatch rpcBuiltinTable[] = {
    {"compress1", BuiltinCompress1}, {"compress2", BuiltinCompress2}, {"echo", BuiltinEcho},
    {"flush1", BuiltinFlush1},       {"flush2", BuiltinFlush2},       {"protocol", BuiltinProtocol},
    {"release", BuiltinRelease},     {"release2", BuiltinRelease},    {nullptr, nullptr},
};

// Both high marks start from the same tunable, and SetHimarks may later set them apart. The
// service is borrowed: the destructor does not delete it.
Rpc::Rpc(RpcService *s)
    : peerLevel(0),
      dispatchDepth(0),
      endDispatch(0),
      forceReceive(0),
      service(s),
      transport(nullptr),
      sendBuffer(new RpcSendBuffer),
      recvBuffer(new RpcRecvBuffer),
      protocol(new StrBufDict),
      sentSinceFlush(0),
      sentOutstanding(0),
      reverseSinceFlush(0),
      reverseOutstanding(0),
      protocolSent(0),
      lowmark(Tunables::Value(TUNE_RPC_LOWMARK)),
      himark(Tunables::Value(TUNE_RPC_HIMARK)),
      himark2(Tunables::Value(TUNE_RPC_HIMARK)),
      msgsSent(0),
      bytesSent(0),
      msgsRecv(0),
      bytesRecv(0),
      sendTime(0),
      recvTime(0),
      breakCallback(nullptr),
      interruptRegistered(0),
      promptReplies(nullptr) {}

// The interrupt handler goes first, since OnInterrupt uses the transport that Disconnect deletes.
// The virtual call to Disconnect runs this class's version here, not an override.
Rpc::~Rpc() {
    if (interruptRegistered) signaler.RemoveHandler(this);
    Disconnect();
    delete sendBuffer;
    delete recvBuffer;
    delete protocol;
    delete promptReplies;
}

const char *Rpc::Prefix() {
    int i = GetDebugPrefixIndex();
    const int n = sizeof(kPrefixes) / sizeof(kPrefixes[0]);
    return i >= 0 && i < n ? kPrefixes[i] : "";
}

// Dictionary: reads from the received message, writes the one being built.

StrPtr *Rpc::VGetVar(const StrPtr &name) {
    // recvBuffer is null from the start of a Dispatch loop until its first message, so reads must
    // cope with having no message.
    return recvBuffer ? recvBuffer->GetVar(name) : nullptr;
}

void Rpc::VSetVar(const StrPtr &name, const StrPtr &value) {
    PutVar(sendBuffer, name, value);
}

void Rpc::VRemoveVar(const StrPtr &name) {
    if (recvBuffer) recvBuffer->RemoveVar(name);
}

int Rpc::VGetVarAt(int i, StrPtr &name, StrPtr &value) {
    return recvBuffer ? recvBuffer->GetVar(i, name, value) : 0;
}

void Rpc::VClear() {
    // Drops the message being built; the received one is untouched.
    sendBuffer->Clear();
}

void Rpc::VReleaseBuffers() {
    sendBuffer->Release();
}

int Rpc::VGetCount() {
    return recvBuffer ? recvBuffer->GetVarCount() : 0;
}

// Variables are encoded without the buffer's own trace line: whether a
// value is a credential can depend on the function, which is known only
// when the message is sent, and the whole message is traced then.
void Rpc::PutVar(RpcSendBuffer *b, const StrPtr &name, const StrPtr &value) {
    StrBuf *body = b->MakeVar(name);
    body->Append(value.Text(), value.Length());
    b->EndVar();
}

StrBuf *Rpc::MakeVar(const char *name) {
    return sendBuffer->MakeVar(name);
}

int Rpc::GetArgc() {
    return recvBuffer ? recvBuffer->GetArgc() : 0;
}

const StrPtrArray *Rpc::GetArgv() {
    return recvBuffer ? &recvBuffer->Args() : nullptr;
}

const StrPtr *Rpc::GetArgi(int i) {
    return recvBuffer ? recvBuffer->GetArgv(i) : nullptr;
}

const StrPtr *Rpc::GetArgiRequired(int i, Error *e) {
    const StrPtr *a = GetArgi(i);
    if (!a) e->Set(MsgRpc::NoPositional);
    return a;
}

// Only an absent variable counts as "not sent". A bad one sets recvError, unless an earlier error
// is already held there, which is kept as the first cause.
int Rpc::GetPeerNumber(const char *name, int64_t lo, int64_t hi, int64_t *out) {
    StrPtr *v = GetVar(name);
    if (!v) return 0;
    if (StrPtr::ParseDecimal(*v, lo, hi, out)) return 1;
    // Like a malformed message: nothing more is sent and the loop ends.
    if (!recvError.Test()) {
        // NotV9Rpc is the id on which Dispatch stops even when input is still buffered; BadNumber
        // adds the variable's name.
        recvError.Set(MsgRpc::NotV9Rpc);
        recvError.Set(MsgRpc::BadNumber) << name;
    }
    return -1;
}

// "func" is left out because the Invoke that follows adds its own, and "data" is not carried over
// either.
void Rpc::CopyVars() {
    if (!recvBuffer) return;
    StrPtr name, value;
    for (int i = 0; recvBuffer->GetVar(i, name, value); ++i) {
        if (name == "func" || name == "data") continue;
        PutVar(sendBuffer, name, value);
    }
}

// Overwrites the received message, so pointers obtained from it earlier must not be used
// afterwards. An open variable is closed first, as the body is parsed as it stands.
void Rpc::Loopback(Error *e) {
    if (sendBuffer->IsVarOpen()) sendBuffer->EndVar();
    if (!recvBuffer) recvBuffer = new RpcRecvBuffer;
    recvBuffer->Reset();
    recvBuffer->GetBuffer()->Set(sendBuffer->Body());
    recvBuffer->Parse(e);
    sendBuffer->Clear();
}

// Connection.

void Rpc::OnInterrupt(void *self) {
    // Run by the signaler with the Rpc that Connect registered. Buffered output is flushed before
    // the shutdown, and a failure of that flush is left in sendError.
    Rpc *rpc = static_cast<Rpc *>(self);
    if (!rpc->transport) return;
    rpc->transport->Flush(&rpc->sendError, &rpc->sendError);
    rpc->transport->Shutdown();
}

// Starts from a clean state, so an Rpc can be connected again after Disconnect: a half-built
// message, old errors and old counters are dropped, and the protocol message is due again. The
// message and byte statistics keep adding up across connections.
void Rpc::Connect(Error *e) {
    if (transport) {
        e->Set(MsgRpc::Reconn);
        return;
    }
    sendBuffer->Clear();
    dispatchDepth = endDispatch = 0;
    sentSinceFlush = sentOutstanding = reverseSinceFlush = reverseOutstanding = 0;
    protocolSent = 0;
    sendError.Clear();
    recvError.Clear();

    NetTransport *t = nullptr;
    NetEndPoint *ep = service->GetEndpoint();
    // An unopened service passes this test and gets Unconn below instead.
    if (!ep && service->GetType() != RpcService::RPC_UNOPENED) {
        e->Set(MsgRpc::BadV9Port) << "no endpoint";
    } else if (service->GetType() == RpcService::RPC_LISTEN) {
        t = ep->Accept(breakCallback, e);
    } else if (service->GetType() == RpcService::RPC_CONNECT) {
        t = ep->Connect(e);
    } else {
        e->Set(MsgRpc::Unconn);
    }
    // The error is copied to both held errors, so that a later Invoke sends nothing and a dispatch
    // loop ends even if the caller ignores e.
    if (e->Test() || !t) {
        delete t;
        recvError = *e;
        sendError = *e;
        return;
    }

    transport = new RpcTransport(t);
    if (breakCallback) t->SetBreak(breakCallback);
    transport->ResizeBuffers(himark, himark2);

    // Only the connecting side reacts to interrupts. The flag keeps a second Connect from
    // registering the same object twice; the destructor removes the handler.
    if (service->GetType() == RpcService::RPC_CONNECT && !interruptRegistered) {
        signaler.AddHandler(OnInterrupt, this);
        interruptRegistered = 1;
    }
}

void Rpc::DoHandshake(Error *e) {
    if (transport) transport->DoHandshake(e);
}

// Flushes first, so calls still buffered get sent. A repeated call finds no transport and does
// nothing, which lets the destructor call it unconditionally.
void Rpc::Disconnect() {
    if (!transport) return;
    transport->Flush(&sendError, &sendError);
    transport->Close();
    delete transport;
    transport = nullptr;
}

// A null text is ignored. The variables are read when the protocol message is built, so one set
// after the first Invoke has to wait for the next connection.
void Rpc::SetProtocol(const char *name, const StrPtr &value) {
    if (!value.Text()) return;
    protocol->ReplaceVar(StrPtr(name), value);
}

void Rpc::ClearProtocol(const char *name) {
    protocol->RemoveVar(name);
}

// text is a printf format and must hold exactly one int conversion, which receives the delay in
// milliseconds. A delay of 250 sleeps 250000 microseconds.
void Rpc::Delay(const char *text) {
    int ms = Tunables::Value(TUNE_RPC_DELAY);
    if (!ms) return;
    DebugLog::PrintTimePrefix();
    DebugLog::Printf(text, ms);
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Traces the whole message (credentials masked) and frames it.
void Rpc::SendBuffer(RpcSendBuffer *b) {
    // The function being handled, if there is one, goes along for the trace; outside a handler the
    // context is null.
    StrPtr context(dispatching);
    RpcTrace::Body("RpcSendBuffer", b->Body().Text(), b->Length(), " = ",
                   dispatching.Length() ? &context : nullptr);
    transport->Send(b, &recvError, &sendError, dispatching.Length() ? &context : nullptr);
}

// Uses a buffer of its own, because Invoke calls this while sendBuffer already holds the variables
// of the caller's message. The service's variables are appended already encoded, ahead of this
// connection's.
void Rpc::SendProtocol() {
    RpcSendBuffer p;
    const StrBuf &service_vars = service->GetProtocolBuffer()->Body();
    p.GetBuffer()->Append(service_vars.Text(), service_vars.Length());
    StrPtr name, value;
    for (int i = 0; protocol->GetVarAt(i, name, value); ++i) PutVar(&p, name, value);
    NetTransport *socket = transport->GetTransport();
    PutVar(&p, StrPtr("sndbuf"), StrNum(socket ? socket->GetSendBuffering() : 0));
    PutVar(&p, StrPtr("rcvbuf"), StrNum(socket ? socket->GetRecvBuffering() : 0));
    if (Tunables::Value(TUNE_NET_AUTOTUNE)) PutVar(&p, StrPtr("autoTune"), StrPtr("1"));
    PutVar(&p, StrPtr("func"), StrPtr("protocol"));
    if (Tunables::Debug(DT_RPC, 2)) DebugLog::Printf("%sRpc invoking protocol\n", Prefix());

    timer.Start();
    Delay("Delaying RPC send by %dms configured with 'rpc.delay'\n");
    SendBuffer(&p);
    sendTime += timer.Time();
    // The statistics count calls only, not this message.
}

// After a failure the variables are thrown away as well, or they would end up in a later message.
int Rpc::Invoke(const char *func) {
    if (sendError.Test() || recvError.Test() || !transport) {
        sendBuffer->Clear();
        return 0;
    }
    // An explicit call of "protocol" counts as the protocol message itself, so none is sent ahead
    // of it.
    if (!protocolSent && strcmp(func, "protocol") != 0) {
        protocolSent = 1;
        SendProtocol();
        if (sendError.Test()) return 0;
    }
    protocolSent = 1;
    StrPtr f(func);
    PutVar(sendBuffer, StrPtr("func"), f);
    if (Tunables::Debug(DT_RPC, 2)) DebugLog::Printf("%sRpc invoking %s\n", Prefix(), func);

    // A prompt, or a request for input, names the function that will carry
    // its answer.
    if (f == "client-Prompt" || f == "client-InputData") {
        // sendBuffer can only be written, so a copy is parsed to read "confirm" back. The names
        // collected are kept for the life of the Rpc, and DispatchOne hands them to the trace of
        // each received message.
        RpcRecvBuffer view;
        Error ignored;
        view.GetBuffer()->Set(sendBuffer->Body());
        view.Parse(&ignored);
        if (StrPtr *reply = view.GetVar("confirm")) {
            if (!promptReplies) promptReplies = new StrBufDict;
            if (!promptReplies->GetVar(*reply)) promptReplies->SetVar(*reply, StrPtr::Empty);
        }
    }

    timer.Start();
    Delay("Delaying RPC send by %dms configured with 'rpc.delay'\n");
    if (sendBuffer->IsVarOpen()) sendBuffer->EndVar();
    SendBuffer(sendBuffer);

    if (sendError.CheckId(MsgRpc::TooBig)) {
        // Tell the peer why instead of leaving it waiting for the call.
        GlobalErrorLog.Report(&sendError, ErrorLog::ReportHeader | ErrorLog::ReportHook);
        // Its storage is hundreds of megabytes: give it back.
        sendBuffer->Release();
        // The error itself becomes the content of a "client-Message" sent in place of the call. It
        // is marshalled before sendError is cleared, and it must be cleared for the connection to
        // stay usable.
        StrBufDict marshalled;
        sendError.Marshall(&marshalled, 0);
        sendError.Clear();
        StrPtr name, value;
        for (int i = 0; marshalled.GetVarAt(i, name, value); ++i) PutVar(sendBuffer, name, value);
        StrPtr message("client-Message");
        PutVar(sendBuffer, StrPtr("func"), message);
        SendBuffer(sendBuffer);
    }

    sendTime += timer.Time();
    if (sendError.Test()) return 0;
    // Taken before the buffer is emptied. After a call that was too big, this is the size of the
    // replacement message.
    int n = sendBuffer->Length() + RpcTransport::HeaderSize;
    // A command of thousands of arguments leaves no block of its size
    // behind for the rest of the conversation.
    if (sendBuffer->GetBuffer()->Size() > kKeptSendStorage)
        sendBuffer->Release();
    else
        sendBuffer->Clear();
    ++msgsSent;
    bytesSent += n;
    return n;
}

void Rpc::InvokeMaybeDuplex(const char *func) {
    // While reverse calls are outstanding, even ordinary calls are counted and may read replies.
    if (reverseOutstanding)
        InvokeDuplex(func);
    else
        Invoke(func);
}

void Rpc::InvokeDuplex(const char *func) {
    InvokeDuplexExtra(func, 0);
}

// The reverse counters go up by one per call, not by bytes, and before the send, so that Dispatch
// already applies himark2 to this call.
void Rpc::InvokeDuplexRev(const char *func) {
    reverseOutstanding += 1;
    reverseSinceFlush += 1;
    InvokeDuplex(func);
}

// extra adds bytes to the count beyond what Invoke sent. Dispatch then sends a "flush1" once
// enough has gathered, and reads while too much is unacknowledged.
void Rpc::InvokeDuplexExtra(const char *func, int extra) {
    int n = Invoke(func) + extra;
    sentOutstanding += n;
    sentSinceFlush += n;
    Dispatch(DISPATCH_DUPLEX, service->GetDispatcher());
}

// The extra 1 forces a "flush1" even when an earlier one covered every byte sent. Both counters
// get it, so the acknowledgement still balances to 0.
void Rpc::FlushDuplex() {
    if (sentOutstanding <= 0) return;
    sentSinceFlush += 1;
    sentOutstanding += 1;
    Dispatch(DISPATCH_FLUSH, service->GetDispatcher());
}

// In this mode the threshold is 0, so "flush1" follows at once, but its reply is left for a later
// loop to read.
void Rpc::InvokeFlush(const char *func) {
    int n = Invoke(func);
    sentSinceFlush += n;
    sentOutstanding += n;
    Dispatch(DISPATCH_NOWAIT, service->GetDispatcher());
}

void Rpc::Loop() {
    Dispatch(DISPATCH_PLAIN, service->GetDispatcher());
}

// Dispatch.

bool Rpc::BufferedInput() const {
    return transport && transport->HasBufferedInput();
}

// After a failed receive, messages already buffered can still be dispatched.
int Rpc::IsDispatchReady() {
    if (endDispatch) return 0;
    if (!recvError.Test()) return 1;
    return BufferedInput() ? 1 : 0;
}

int Rpc::IsInputReady(int) {
    if (endDispatch || !transport) return 0;
    if (BufferedInput()) return 1;
    return transport->DuplexWait();
}

void Rpc::Dispatch(int mode, RpcDispatcher *dispatcher) {
    // At most two loops nest: a handler run by the outer loop may start one more. A duplex call
    // made inside that one is sent and counted, but returns without reading.
    if (dispatchDepth > 1) return;
    if (mode != DISPATCH_KEEP) ++dispatchDepth;
    const char *plus = mode == DISPATCH_KEEP ? "+" : "";
    if (Tunables::Debug(DT_RPC, 5))
        DebugLog::Printf("%s>>> Dispatch(%d%s) %d/%d %d/%d %d\n", Prefix(), dispatchDepth, plus,
                         sentSinceFlush, sentOutstanding, reverseSinceFlush, reverseOutstanding,
                         mode);

    int mark = reverseOutstanding ? himark2 : himark;
    // Duplex calls gather up to lowmark bytes before a "flush1"; in the other modes a single
    // unreported byte is enough.
    int threshold = mode == DISPATCH_DUPLEX ? lowmark : 0;
    if (mode == DISPATCH_FLUSH) mark = 0;
    int sentMark = threshold ? mark : 0;

    // The message an outer loop is handling stays intact.
    RpcRecvBuffer *outer = recvBuffer;
    // Cleared so that this loop's first message gets a new buffer; the outer message is put back
    // at the end.
    recvBuffer = nullptr;

    for (;;) {
        if (endDispatch) break;
        if (recvError.Test()) {
            // A stream out of step cannot be read on: only messages that
            // arrived whole before the peer went away are still handled.
            // Bytes that do not inflate stay buffered, so reading on would
            // fail on them for ever.
            if (!BufferedInput() || recvError.CheckId(MsgRpc::NotV9Rpc) ||
                recvError.CheckId(MsgRpc::Read) || recvError.CheckId(MsgSupp::Inflate))
                break;
        }

        // Example: with lowmark at 700, 1000 unreported bytes exceed it. 60 is added for the
        // flush, "fseq" goes out as 1060, sentSinceFlush returns to 0, and sentOutstanding keeps
        // the 1060 until "flush2" brings the figure back.
        if (sentSinceFlush > threshold && !sendError.Test()) {
            if (Tunables::Debug(DT_RPC, 5))
                DebugLog::Printf("%sRpc flush %d bytes\n", Prefix(), sentSinceFlush);
            SetVar("himark", sentMark);
            if (mode == DISPATCH_FLUSH) SetVar("flushHard");
            sentSinceFlush += kFlushCost;
            sentOutstanding += kFlushCost;
            if (sentSinceFlush) SetVar("fseq", sentSinceFlush);
            if (reverseSinceFlush) SetVar("rseq", reverseSinceFlush);
            sentSinceFlush = 0;
            reverseSinceFlush = 0;
            Invoke("flush1");
            continue;
        }

        bool read;
        switch (mode) {
            case DISPATCH_PLAIN:
                read = true;
                break;
            case DISPATCH_DUPLEX:
                // Reads only above the mark, and then only if input is at hand or reading is
                // forced. The buffer is checked before the socket, because bytes already taken in
                // would not show there.
                read = sentOutstanding > mark &&
                       (forceReceive || BufferedInput() || (transport && transport->DuplexWait()));
                break;
            case DISPATCH_FLUSH:
                read = sentOutstanding != 0;
                break;
            case DISPATCH_KEEP:
                // Each handler's outcome replaces heldError, so the loop stops after the first
                // failure. An error still held on entry stops it before any read.
                read = !heldError.Test();
                break;
            default:
                read = false;
                break;
        }
        // Once sending has failed, every mode reads on, to handle what the peer still sent, until
        // "release" or a receive error ends the loop.
        if (sendError.Test()) read = true;
        if (!read) break;

        DispatchOne(dispatcher, mode == DISPATCH_KEEP);
        if (transport && Tunables::Value(TUNE_NET_AUTOTUNE)) transport->PrepareReceive();
    }

    delete recvBuffer;
    recvBuffer = outer;
    if (Tunables::Debug(DT_RPC, 5))
        DebugLog::Printf("%s<<< Dispatch(%d%s) %d/%d %d/%d %d\n", Prefix(), dispatchDepth, plus,
                         sentSinceFlush, sentOutstanding, reverseSinceFlush, reverseOutstanding,
                         mode);
    // A "release" handled in a nested loop ends the outer one too, since only the outermost clears
    // the flag. A DISPATCH_KEEP loop clears it itself, so the loop around it goes on.
    if (mode != DISPATCH_KEEP) {
        if (--dispatchDepth == 0) endDispatch = 0;
    } else {
        endDispatch = 0;
    }
}

void Rpc::DispatchOne(RpcDispatcher *dispatcher, bool keepError) {
    timer.Start();
    int ms = Tunables::Value(TUNE_RPC_DELAY);
    if (ms) {
        DebugLog::PrintTimePrefix();
        DebugLog::Printf("Delaying RPC receive by %dms configured with 'rpc.delay'\n", ms);
        usleep(static_cast<useconds_t>(ms) * 1000);
    }

    if (!recvBuffer) recvBuffer = new RpcRecvBuffer;
    recvBuffer->Reset();
    Error e;
    {
        // The network trace of the message judges the answers as its
        // variables' trace does.
        RpcTrace::ReplyScope replies(promptReplies);
        int r = transport ? transport->Receive(recvBuffer, &recvError, &sendError) : 0;
        recvTime += timer.Time();

        if (r <= 0) {
            // An end of input without an error still needs one here, or Dispatch would go on
            // trying to read.
            if (!recvError.Test()) recvError.Set(MsgRpc::Closed);
            return;
        }

        ++msgsRecv;
        bytesRecv += recvBuffer->Raw().Length();
        recvBuffer->Parse(&e);
    }
    // A message that does not parse or names no function fails the connection, not just this call.
    StrPtr *f = e.Test() ? nullptr : GetVar("func", &e);
    if (e.Test()) {
        recvError = e;
        return;
    }
    // Handlers may rewrite the received message (Loopback): keep a copy.
    StrBuf func;
    func.Set(*f);
    if (Tunables::Debug(DT_RPC, 2)) DebugLog::Printf("%sRpc dispatch %s\n", Prefix(), func.Text());
    handlerError.Clear();
    CallHandler(dispatcher, func.Text(), keepError);
}

// Looks for the function itself, then for the table's "funcHandler" as a catch-all; without
// either, the call becomes an UnReg error.
void Rpc::CallHandler(RpcDispatcher *dispatcher, const char *func, bool keepError) {
    const RpcDispatch *row = dispatcher->Find(func);
    if (!row) row = dispatcher->Find("funcHandler");
    if (!row) {
        handlerError.Set(MsgRpc::UnReg) << func;
        // Kept for a caller that stops on errors, like any handler's.
        heldError = handlerError;
    } else {
        // A handler can start a nested loop that sets this name again, so the old one is put back
        // afterwards.
        StrBuf outer(dispatching);
        dispatching.Set(func);
        row->function(this, &handlerError);
        dispatching.Set(outer);
        // Copied before the Operat line is added below, so the held error is the handler's own.
        heldError = handlerError;

        // With an interrupt pending, the acknowledgement ends the loop, and the handler's error is
        // not reported.
        if (signaler.IsPending() && !strcmp(func, "client-Ack")) {
            endDispatch = 1;
            return;
        }
        if (handlerError.GetSeverity() <= E_INFO) return;
        if (handlerError.IsFatal()) handlerError.Set(MsgRpc::Operat) << row->name;
    }

    // The caller is expected to look at GetHeldError() instead.
    if (keepError) return;
    const RpcDispatch *onError = dispatcher->Find("errorHandler");
    if (onError)
        onError->function(this, &handlerError);
    else
        GlobalErrorLog.Report(&handlerError, ErrorLog::ReportHeader | ErrorLog::ReportHook);
}

// Runs a handler without receiving anything; it sees whatever message recvBuffer holds at the
// time.
void Rpc::DispatchFunc(const char *func, bool keepError) {
    CallHandler(service->GetDispatcher(), func, keepError);
}

// Compression.

void Rpc::StartCompression(Error *e) {
    // "compress1" has to leave uncompressed, so the sending side switches after it. The receiving
    // side follows when the peer's "compress2" is handled.
    InvokeMaybeDuplex("compress1");
    SendCompression(e);
}

void Rpc::SendCompression(Error *e) {
    if (transport) transport->SendCompression(e);
}

void Rpc::RecvCompression(Error *e) {
    if (transport) transport->RecvCompression(e);
}

// Flow control sizing.

void Rpc::SetHimarks(int peerSendBuffering, int peerRecvBuffering) {
    // A himark set explicitly wins over any computed size.
    if (!transport || Tunables::IsSet(TUNE_RPC_HIMARK)) return;
    int minimum = Tunables::Value(TUNE_RPC_HIMARK);
    // The peer's figures come off the wire: they size our send buffer, so
    // they are held to the largest buffer this side would ever grow.
    int maximum = Tunables::Value(TUNE_NET_RCVBUFMAXSIZE);
    if (maximum < minimum) maximum = minimum;
    int ownSend = transport->GetSendBuffering();
    int ownRecv = transport->GetRecvBuffering();
    auto mark = [&](int buffering) {
        // Computed in 64 bits so the subtraction cannot overflow. With lowmark 700, minimum 2000
        // and maximum 10000, a buffer of 5000 gives 4300, one of 1000 is raised to 2000, and one
        // of 50000 is cut to 10000.
        int64_t m = static_cast<int64_t>(buffering) - lowmark;
        if (m < minimum) m = minimum;
        if (m > maximum) m = maximum;
        return static_cast<int>(m);
    };
    // himark comes from this side's receive buffer and himark2 from the peer's. The two send sizes
    // appear only in the debug line.
    himark = mark(ownRecv);
    himark2 = mark(peerRecvBuffering);
    transport->ResizeBuffers(himark, himark2);
    if (Tunables::Debug(DT_RPC, 1))
        DebugLog::Printf("%sRpc himark: snd+rcv server %d+%d client %d+%d = %d/%d\n", Prefix(),
                         ownSend, ownRecv, peerSendBuffering, peerRecvBuffering, himark, himark2);
}

// Forwarders.

StrPtr *Rpc::GetAddress(int flags) {
    return transport ? transport->GetAddress(flags) : nullptr;
}

StrPtr *Rpc::GetPeerAddress(int flags) {
    return transport ? transport->GetPeerAddress(flags) : nullptr;
}

int Rpc::GetTcpInfo(StrBuf *out) {
    return transport ? transport->GetTcpInfo(out) : 0;
}

void Rpc::SetupSocket() {
    if (transport) transport->SetupSocket();
}

void Rpc::SetBreak(KeepAlive *callback) {
    // Kept as well as passed on, so a callback set before Connect reaches the transport made
    // there.
    breakCallback = callback;
    if (transport) transport->SetBreak(callback);
}

void Rpc::GetPeerFingerprint(StrBuf &out) {
    // Cleared first, so without a connection the caller gets an empty text and not an old one.
    out.Clear();
    if (transport) transport->GetPeerFingerprint(out);
}

NetSslCredentials *Rpc::GetPeerCredentials() {
    return transport ? transport->GetPeerCredentials() : nullptr;
}

void Rpc::GetEncryptionType(StrBuf &out) {
    out.Clear();
    if (transport) transport->GetEncryptionType(out);
}

void Rpc::PeekHandshake(Error *e) {
    if (transport) transport->PeekHandshake(e);
}

void Rpc::SetMaxWait(int ms) {
    if (transport) transport->SetMaxWait(ms);
}

int Rpc::GetPortNum() {
    // Without a connection this gives -1, unlike the neighbouring queries, which give 0.
    return transport ? transport->GetPortNum() : -1;
}

int Rpc::IsSockIPv6() {
    return transport ? transport->IsSockIPv6() : 0;
}

int Rpc::IsSocketTransport() {
    return transport ? transport->IsSocketTransport() : 0;
}

int Rpc::GetRecvBuffering() {
    return transport ? transport->GetRecvBuffering() : 0;
}

void Rpc::GetExpiration(StrBuf &out) {
    // Asks the service, so it needs no connection.
    service->GetExpiration(out);
}
