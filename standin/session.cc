/*
 * Runs one client connection from the handshake to the disconnect. Serve opens the store, loads
 * the fault switches, announces the protocol and then dispatches messages until the session ends
 * or the link breaks. The table's handlers find their Session with Session::Of, and those for
 * client calls ask Arrived first whether to go on. Commands pass through OnCommand, which runs
 * them one at a time and queues those that come early. Arm and IsAlive limit how long the client
 * may keep the server waiting.
 */
#include "standin/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "standin/conversation.h"
#include "standin/serverlog.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// Commands a client may have in flight behind the one being served; the
// client library keeps at most four.
const size_t kMaxEarly = 8;

// Copies by length, so null bytes inside a value survive; a missing variable becomes an empty
// string.
std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

// The received variables; a name that repeats keeps its first value, as
// a lookup in the message does.
void CopyReceived(Rpc *rpc, std::map<std::string, std::string> *out)
{
    out->clear();
    StrPtr name, value;
    for (int i = 0; rpc->GetVarAt(i, name, value); i++)
        out->emplace(Text(&name), Text(&value));
}

// The steady clock keeps a change of the system time from expiring or stretching a deadline.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CoreRelease2(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    // Nothing is disconnected here: Serve does that after its loop, where pending replies still go
    // out.
    s->Log("client released the connection");
    s->End();
}

// A server is never released by its client; such a call is only logged.
void CoreRelease(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (s->Arrived())
        s->Log("unexpected release from the client ignored");
}

// The RPC layer's "echo" prints to standard output, which carries the
// port line (or, with --stdio, the connection itself).
void CoreEcho(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (s->Arrived())
        s->Log("echo " + ServerLog::TraceField(Text(rpc->GetVar("arg"))));
}

// A core row that failed (compression set-up, say) leaves the stream in
// an unknown state.
void CoreError(Rpc *rpc, Error *e)
{
    Session *s = Session::Of(rpc);
    StrBuf text;
    e->Fmt(&text);
    s->Log("ending the session after a failed call: " + Text(&text));
    s->End();
}

}  // namespace

void SessionCoreProtocol(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    CopyReceived(rpc, &s->clientProtocol);
    // func is the name of the call itself, not something the client announced.
    s->clientProtocol.erase("func");
    // A size that the client did not send reads as empty and becomes 0.
    s->SetHimarks(atoi(s->ProtocolVar("sndbuf").c_str()), atoi(s->ProtocolVar("rcvbuf").c_str()));
}

// Every function no row names: a reply a conversation waits for, an
// unknown command (answered by the wrapper), or a stray call.
void SessionCoreOther(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    std::string func = Text(rpc->GetVar("func"));
    // The waiting conversation is asked first because only it knows which reply it expects. What
    // it does not take may still be a command sent ahead, which OnCommand queues.
    if (s->waiting && s->waiting->Take(rpc, func))
        return;
    if (func.compare(0, 5, "user-") == 0)
        s->OnCommand(func);
    else
        s->Log("unexpected function " + ServerLog::TraceField(func) + " ignored");
}

namespace {

// The null row ends the table; IsCoreName relies on it to stop.
const RpcDispatch kCoreTable[] = {
    {"protocol", SessionCoreProtocol}, {"release", CoreRelease},        {"release2", CoreRelease2},
    {"echo", CoreEcho},                {"funcHandler", SessionCoreOther}, {"errorHandler", CoreError},
    {nullptr, nullptr},
};

}  // namespace

Session::Session(RpcService *service, const SessionSettings &s, int n)
    : Rpc(service), settings(s), id(n)
{
}

Session::~Session() = default;

const RpcDispatch *Session::CoreTable()
{
    return kCoreTable;
}

bool Session::IsCoreName(const std::string &func)
{
    for (const RpcDispatch *t : {static_cast<const RpcDispatch *>(kCoreTable), rpcBuiltinTable})
        for (const RpcDispatch *r = t; r->name; r++)
            if (func == r->name)
                return true;
    return false;
}

// Returns a reference, so a missing name needs an empty string that outlives the call. Callers
// cannot tell a missing variable from an empty one.
const std::string &Session::ProtocolVar(const std::string &name) const
{
    static const std::string empty;
    auto it = clientProtocol.find(name);
    return it != clientProtocol.end() ? it->second : empty;
}

const std::string &Session::CommandVar(const std::string &name) const
{
    static const std::string empty;
    auto it = commandVars.find(name);
    return it != commandVars.end() ? it->second : empty;
}

// A switch value of 0 means not set: with 50 in the settings, a switch of 40 gives 40 and a switch
// of 0 gives 50.
int Session::ActingLevel() const
{
    return faults.serverLevel ? faults.serverLevel : settings.serverLevel;
}

// 0 stands for a level that is kept from the client, while ActingLevel still returns the real one.
int Session::AnnouncedLevel() const
{
    return faults.unreportedLevel ? 0 : ActingLevel();
}

void Session::Log(const std::string &text)
{
    if (settings.log)
        settings.log->Log("session " + std::to_string(id) + ": " + text);
}

bool Session::Broken()
{
    return !GetTransport() || GetRecvError()->Test() || GetSendError()->Test();
}

// Reply time-out.  While armed, the client must complete a message within
// the limit: a message that arrives starts the count again, bytes that do
// not finish one do not.

void Session::Arm()
{
    // The message count is noted so that IsAlive can tell a finished message from mere bytes.
    armed = true;
    deadline = NowMs() + settings.replyTimeoutMs;
    seenMessages = GetMessagesReceived();
}

// The break callback set with SetBreak; returning 0 asks for the wait to be given up. Stopping
// counts even when no time-out is armed. With a limit of 60000 ms armed at 1000, the deadline is
// 61000; a message noticed at 50000 moves it to 110000.
int Session::IsAlive()
{
    if (settings.stopping && settings.stopping->load())
        return 0;
    if (!armed)
        return 1;
    int64_t now = NowMs();
    // Tested before the deadline, so a message that was completed just as time ran out still
    // counts.
    if (GetMessagesReceived() != seenMessages) {
        seenMessages = GetMessagesReceived();
        deadline = now + settings.replyTimeoutMs;
    }
    if (now < deadline)
        return 1;
    timedOut = true;
    return 0;
}

// The limit can strike in two places: in IsAlive, or in the transport through the SetMaxWait that
// Serve sets.
bool Session::TimedOut()
{
    return timedOut || GetRecvError()->CheckId(MsgRpc::MaxWait) ||
           GetSendError()->CheckId(MsgRpc::MaxWait);
}

void Session::EndAfterCommand()
{
    // A receive error left standing would make CheckLink fail and Send return false even for
    // replies that went out.
    endAfter = true;
    // The receive side is done with; what the command says still goes out.
    GetRecvError()->Clear();
}

bool Session::CheckLink(Error *e)
{
    if (!ended && !Broken())
        return true;
    // The time-out is named first, since errors on the link may merely follow from it. Closed is
    // left for a session that ended without any error.
    if (TimedOut()) {
        e->Set(MsgServer::ReplyTimeout) << settings.replyTimeoutMs / 1000;
    } else if (GetSendError()->Test()) {
        *e = *GetSendError();
    } else if (GetRecvError()->Test()) {
        *e = *GetRecvError();
    } else {
        e->Set(MsgRpc::Closed);
    }
    return false;
}

// The result tells only whether sending worked: a failed handshake or a client that went away
// still counts as true.
bool Session::Serve()
{
    SetBreak(this);
    SetMaxWait(settings.replyTimeoutMs);
    // The handshake is bounded by the time-out too.
    Arm();
    Error hs;
    DoHandshake(&hs);
    if (hs.Test()) {
        StrBuf text;
        hs.Fmt(&text);
        Log("handshake failed: " + Text(&text));
        Disconnect();
        return true;
    }
    std::string why;
    // Opened after the handshake, so that the client can be told why it is refused. In fork mode
    // this runs in the child, which gets a store of its own.
    if (!store.Open(settings.root, &why)) {
        Log("session refused: " + why);
        Error e;
        e.Set(MsgServer::InternalError) << why.c_str();
        SendMessage(e);
        Release();
        Disconnect();
        return !GetSendError()->Test();
    }
    // Ties each switch name to its member of Faults. A switch that has no row here is ignored, so
    // a new fault needs an entry.
    static const struct {
        const char *name;
        int Faults::*field;
    } kSwitchFields[] = {
        {"drop-after", &Faults::dropAfter}, {"malformed-frame", &Faults::malformedFrame},
        {"delay-ms", &Faults::delayMs},     {"server-level", &Faults::serverLevel},
        {"unreported-level", &Faults::unreportedLevel},
        {"security", &Faults::security},    {"unicode", &Faults::unicode},
        {"nocase", &Faults::nocase},        {"move-ref-on-push", &Faults::moveRefOnPush},
        {"receive-pack-info", &Faults::receivePackInfo},
        {"receive-pack-hold", &Faults::receivePackHold},
        {"receive-pack-drop", &Faults::receivePackDrop},
        {"command-warning", &Faults::commandWarning},
        {"repos-error", &Faults::reposError},
        {"pubkeys-user-from-comment", &Faults::pubkeysUserFromComment},
        {"barrier-check-permission", &Faults::barrierCheckPermission},
        {"barrier-show-ref", &Faults::barrierShowRef},
        {"barrier-pack-objects", &Faults::barrierPackObjects},
        {"barrier-wait-s", &Faults::barrierWaitS},
    };
    // admin checked the values when it stored them.
    for (const auto &sw : store.Switches(&why))
        for (const auto &f : kSwitchFields)
            if (sw.first == f.name)
                faults.*f.field = atoi(sw.second.c_str());
    StrNum level(ActingLevel());
    // Only the announcement is dropped; the level still applies to what the session does.
    if (!faults.unreportedLevel) {
        SetProtocol("server2", level);
        SetProtocol("server", level);
    }
    SetProtocol("xfiles", StrNum(7));
    // Clients may run their extension scripts.
    SetProtocol("extensionsEnabled", "1");
    // For these three switches a negative value means not set, because 0 is a real choice: a
    // unicode switch of 0 turns it off even when the server runs with --unicode.
    SetProtocol("security", StrNum(faults.security >= 0 ? faults.security : settings.security));
    if (faults.unicode >= 0 ? faults.unicode != 0 : settings.unicode)
        SetProtocol("unicode", "1");
    if (faults.nocase >= 0 ? faults.nocase != 0 : settings.nocase)
        SetProtocol("nocase", "1");
    StrPtr *peer = GetPeerAddress(NAF_PORT);
    Log("connection from " + Text(peer));

    while (!ended && !Broken())
        Dispatch(DISPATCH_PLAIN, GetService()->GetDispatcher());

    if (timedOut)
        Log("no whole message from the client within " +
            std::to_string(settings.replyTimeoutMs / 1000) + " seconds");
    for (Error *e : {GetRecvError(), GetSendError()}) {
        // Closed is the ordinary end of a connection and not logged as an error.
        if (e->Test() && !e->CheckId(MsgRpc::Closed)) {
            StrBuf text;
            e->Fmt(&text);
            Log(std::string(e == GetSendError() ? "send failed: " : "connection ended: ") +
                Text(&text));
        }
    }
    // Pending replies still go out, to a client that reads them in time.
    bool sendFailed = GetSendError()->Test();
    // Starts a fresh limit for the final flush, as the previous deadline may be nearly used up.
    Arm();
    Disconnect();
    // Only an error that is new since the check before Disconnect is logged, so the same failure
    // is not reported twice.
    if (!sendFailed && GetSendError()->Test()) {
        StrBuf text;
        GetSendError()->Fmt(&text);
        Log("send failed: " + Text(&text));
        sendFailed = true;
    }
    Log("ended; commands served: " + std::to_string(served));
    return !sendFailed;
}

// Counts a message and tells its handler whether to act on it; on false the handler must return at
// once. With drop-after 3, two messages are handled and the third is dropped before its handler
// does anything.
bool Session::Arrived()
{
    received++;
    if (faults.dropAfter && received >= faults.dropAfter) {
        Log("fault drop-after: dropping the connection after message " + std::to_string(received));
        End();
        Disconnect();
        return false;
    }
    return !ended && GetTransport() != nullptr;
}

void Session::DropConnection(const std::string &why)
{
    Log(why);
    End();
    Disconnect();
}

void Session::AwaitClientGone()
{
    RpcTransport *t = GetTransport();
    const int fd = t ? t->GetFd() : -1;
    if (fd < 0)
        return;
    // The slices only let a stopping server go.
    while (!(settings.stopping && settings.stopping->load())) {
        // Asks only for the hang-up, not for POLLIN: unread data from the client would otherwise
        // wake the poll each time and turn the wait into a busy loop.
        pollfd watch = {fd, POLLRDHUP, 0};
        const int n = poll(&watch, 1, PollMs());
        if (n < 0 && errno != EINTR)
            return;
        if (n > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
            return;
    }
}

void Session::OnCommand(const std::string &func)
{
    // A command can arrive while another one is running and waits for the client. Eight are kept;
    // the ninth ends the session with an error.
    if (running) {
        if (early.size() >= kMaxEarly) {
            Log("more than " + std::to_string(kMaxEarly) + " commands in flight; ending the session");
            Error e;
            e.Set(MsgServer::TooManyCommands) << static_cast<int>(kMaxEarly);
            SendMessage(e);
            End();
            return;
        }
        // The whole message is copied, since the next receive reuses the buffer.
        const StrBuf &raw = GetRecvBuffer()->Raw();
        early.emplace_back(raw.Text(), static_cast<size_t>(raw.Length()));
        return;
    }
    RunCommand(func);
    RunQueued();
}

// The queued commands in the order they came, each as if just received.
void Session::RunQueued()
{
    // The conditions are tested again on each pass because the command just run may have ended the
    // session or lost the link.
    while (!early.empty() && !ended && !Broken()) {
        // Taken out before it runs: pop_front destroys the entry, and the command may itself add
        // to the queue.
        std::string body = std::move(early.front());
        early.pop_front();
        RpcSendBuffer *b = GetSendBuffer();
        // Loopback reads the send buffer back as a received message, so anything left in there has
        // to go first.
        b->Clear();
        b->GetBuffer()->Set(StrPtr(body.data(), static_cast<int>(body.size())));
        Error e;
        Loopback(&e);
        if (e.Test()) {
            Log("a queued command could not be read again; ending the session");
            End();
            return;
        }
        // The name comes from the message just read back, not from the call that started this
        // loop.
        RunCommand(Text(GetVar("func")));
    }
}

void Session::BeginCommand(const std::string &name)
{
    served++;
    // Copied because messages received while the command runs replace the variables in the buffer.
    CopyReceived(this, &commandVars);
    user = CommandVar("user");
    std::vector<std::string> args;
    for (int i = 0; i < GetArgc(); i++)
        args.push_back(Text(GetArgi(i)));
    if (settings.log)
        settings.log->Trace(id, user, name, args);
    // Trace escapes its fields itself, while Log only replaces line feeds, so the name and user
    // are escaped here.
    Log((user.empty() ? std::string("?") : ServerLog::TraceField(user)) + " " +
        ServerLog::TraceField(name));
}

void Session::BeforeReply()
{
    // usleep takes microseconds: a delay of 250 ms becomes 250000.
    if (faults.delayMs > 0)
        usleep(static_cast<useconds_t>(faults.delayMs) * 1000);
}

bool Session::Send(const char *func)
{
    // The caller has already put variables into the send buffer; left there, they would go out
    // with a later call.
    if (!GetTransport()) {
        GetSendBuffer()->Clear();
        return false;
    }
    BeforeReply();
    // Replies are counted only while the fault is set; a value of 2 replaces the second one.
    if (faults.malformedFrame && ++replies == faults.malformedFrame) {
        // A header whose check byte does not match its length.
        Log(std::string("fault malformed-frame: replacing ") + func);
        const char junk[] = {0x7f, 0x10, 0x00, 0x00, 0x00, 'b', 'a', 'd'};
        Error re, se;
        GetTransport()->Send(junk, sizeof junk, &re, &se);
        GetTransport()->Flush(&re, &se);
        GetSendBuffer()->Clear();
        End();
        Disconnect();
        return false;
    }
    Invoke(func);
    // True means that no link error is known so far, not that the client has processed the reply.
    return !GetSendError()->Test() && !GetRecvError()->Test();
}

bool Session::SendTagged(const Fields &fields)
{
    // One call carries one record, with the map's keys as variable names. Explicit lengths keep
    // values with null bytes whole.
    for (const auto &kv : fields)
        SetVar(StrPtr(kv.first.c_str(), static_cast<int>(kv.first.size())),
               StrPtr(kv.second.c_str(), static_cast<int>(kv.second.size())));
    return Send("client-FstatInfo");
}

bool Session::SendMessage(Error &e)
{
    e.Marshall(this);
    return Send("client-Message");
}

bool Session::SendMessage(const ErrorId &id)
{
    Error e;
    e.Set(id);
    return SendMessage(e);
}

void Session::Release()
{
    if (!GetTransport())
        return;
    BeforeReply();
    InvokeRelease();
}

bool Session::SendDuplex(const char *func, Error *e)
{
    // Refused inside a conversation's wait or a nested dispatch, so that two waits for the client
    // never overlap on one connection.
    if (waiting || GetDispatchDepth() > 1) {
        GetSendBuffer()->Clear();
        e->Set(MsgServer::InternalError) << "a duplex send inside a wait for the client";
        return false;
    }
    // Checked before the send, so nothing is added to a dead link, and again after it, which
    // catches a time-out during the send.
    if (!CheckLink(e)) {
        GetSendBuffer()->Clear();
        return false;
    }
    BeforeReply();
    // The wait for the client's acknowledgements counts against the time-out.
    Arm();
    InvokeDuplex(func);
    // Disarmed so that the server's own work between sends is not charged to the client.
    Disarm();
    return CheckLink(e);
}

// Completes a series of SendDuplex calls by waiting for what is still outstanding, under the same
// guard and time limit. No variables are set for it, so a refusal has no send buffer to clear.
bool Session::FinishDuplex(Error *e)
{
    if (waiting || GetDispatchDepth() > 1) {
        e->Set(MsgServer::InternalError) << "a duplex flush inside a wait for the client";
        return false;
    }
    if (!CheckLink(e))
        return false;
    Arm();
    FlushDuplex();
    Disarm();
    return CheckLink(e);
}

}  // namespace standin
