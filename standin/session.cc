#include "standin/session.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "standin/serverlog.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// The functions that carry a prompt's answer and input data back.
const char kPromptReply[] = "dm-StandinPrompt";
const char kInputReply[] = "dm-StandinInput";

std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

void CopyReceived(Rpc *rpc, std::map<std::string, std::string> *out)
{
    out->clear();
    StrPtr name, value;
    for (int i = 0; rpc->GetVarAt(i, name, value); i++)
        (*out)[Text(&name)] = Text(&value);
}

std::string Stamp(time_t t, const char *fmt)
{
    char buf[96];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

void HProtocol(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    CopyReceived(rpc, &s->clientProtocol);
    s->clientProtocol.erase("func");
    s->SetHimarks(atoi(s->ClientVar("sndbuf").c_str()), atoi(s->ClientVar("rcvbuf").c_str()));
}

void HRelease2(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    s->Arrived();
    s->Log("client released the connection");
    s->End();
}

void HDiscover(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    s->BeginCommand("discover");
    s->Release();
}

void HInfo(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    s->BeginCommand("info");
    const SessionSettings &set = s->Settings();
    time_t now = time(nullptr);
    int64_t up = set.startTime ? now - set.startTime : 0;
    char uptime[32];
    snprintf(uptime, sizeof uptime, "%02lld:%02lld:%02lld", static_cast<long long>(up / 3600),
             static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
    struct utsname un;
    std::string os = uname(&un) == 0 ? un.sysname : "UNIX";
    StrPtr *peer = s->GetPeerAddress(0);
    StrBuf enc;
    s->GetEncryptionType(enc);
    Fields f = {
        {"userName", s->User().empty() ? "*unknown*" : s->User()},
        {"clientName", s->ClientVar("client").empty() ? "*unknown*" : s->ClientVar("client")},
        {"clientHost", s->ClientVar("host")},
        {"clientCwd", s->ClientVar("cwd")},
        {"clientAddress", Text(peer)},
        {"serverAddress", set.serverAddress},
        {"serverRoot", set.root},
        {"serverDate", Stamp(now, "%Y/%m/%d %H:%M:%S %z %Z")},
        {"serverUptime", uptime},
        {"serverVersion", "V9D-STANDIN/" + os + "/1.0/" + std::to_string(s->AnnouncedLevel())},
        {"serverServices", "standard"},
        {"serverLicense", "none"},
        {"caseHandling", "sensitive"},
        {"transportInfo", enc.Length() ? "ssl " + Text(&enc) : "tcp"},
    };
    if (s->Tagged()) {
        s->SendTagged(f);
    } else {
        for (const auto &kv : f) {
            Error e;
            e.Set(MsgServer::InfoField) << kv.first.c_str() << kv.second.c_str();
            s->SendMessage(e);
        }
    }
    s->Release();
}

// Any other function.  Unknown commands get an error and their release;
// stray replies are only logged.
void HOther(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    std::string func = Text(rpc->GetVar("func"));
    if (func.compare(0, 5, "user-") == 0) {
        s->BeginCommand(func.substr(5));
        s->SendMessage(MsgServer::UnknownCommand);
        s->Release();
    } else {
        s->Log("unexpected function " + ServerLog::TraceField(func) + " ignored");
    }
}

const RpcDispatch kTable[] = {
    {"protocol", HProtocol},   {"release2", HRelease2}, {"user-discover", HDiscover},
    {"user-info", HInfo},      {"funcHandler", HOther}, {nullptr, nullptr},
};

}  // namespace

// The only rows while a prompt or input data is awaited.
void SessionCaptureReply(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    std::string func = Text(rpc->GetVar("func"));
    if (func == "release2") {
        s->Log("client released the connection while an answer was awaited");
        s->End();
        return;
    }
    if (func != s->waitingFor) {
        s->Log("unexpected function " + ServerLog::TraceField(func) + " while waiting for " +
               s->waitingFor);
        return;
    }
    CopyReceived(rpc, &s->waitedVars);
    s->waitDone = true;
    s->SetEndDispatch(1);
}

namespace {
const RpcDispatch kWaitTable[] = {
    {kPromptReply, SessionCaptureReply},
    {kInputReply, SessionCaptureReply},
    {"release2", SessionCaptureReply},
    {"funcHandler", SessionCaptureReply},
    {nullptr, nullptr},
};
}  // namespace

Session::Session(RpcService *service, const SessionSettings &s) : Rpc(service), settings(s) {}

Session::~Session() = default;

const RpcDispatch *Session::Table()
{
    return kTable;
}

const std::string &Session::ClientVar(const std::string &name) const
{
    static const std::string empty;
    auto it = clientProtocol.find(name);
    if (it != clientProtocol.end())
        return it->second;
    it = commandVars.find(name);
    return it != commandVars.end() ? it->second : empty;
}

int Session::AnnouncedLevel() const
{
    return faults.serverLevel ? faults.serverLevel : settings.serverLevel;
}

void Session::Log(const std::string &text)
{
    if (settings.log)
        settings.log->Log(text);
}

void Session::Serve()
{
    Error hs;
    DoHandshake(&hs);
    if (hs.Test()) {
        StrBuf text;
        hs.Fmt(&text);
        Log("handshake failed: " + Text(&text));
        Disconnect();
        return;
    }
    std::string why;
    if (!store.Open(settings.root, &why)) {
        Log("session refused: " + why);
        Error e;
        e.Set(MsgServer::InternalError) << why.c_str();
        SendMessage(e);
        Release();
        Disconnect();
        return;
    }
    for (const auto &sw : store.Switches(&why)) {
        int v = atoi(sw.second.c_str());
        if (sw.first == "drop-after")
            faults.dropAfter = v;
        else if (sw.first == "malformed-frame")
            faults.malformedFrame = v;
        else if (sw.first == "delay-ms")
            faults.delayMs = v;
        else if (sw.first == "server-level")
            faults.serverLevel = v;
    }
    StrNum level(AnnouncedLevel());
    SetProtocol("server2", level);
    SetProtocol("server", level);
    SetProtocol("xfiles", StrNum(7));
    SetMaxWait(settings.replyTimeoutMs);
    StrPtr *peer = GetPeerAddress(NAF_PORT);
    Log("connection from " + Text(peer));

    while (!ended && !ConnectionFailed() && GetTransport())
        Dispatch(DISPATCH_PLAIN, GetService()->GetDispatcher());
    if (GetRecvError()->Test() && !GetRecvError()->CheckId(MsgRpc::Closed)) {
        StrBuf text;
        GetRecvError()->Fmt(&text);
        Log("connection ended: " + Text(&text));
    }
    Disconnect();
}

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

void Session::BeginCommand(const std::string &name)
{
    CopyReceived(this, &commandVars);
    user = Text(GetVar("user"));
    std::vector<std::string> args;
    for (int i = 0; i < GetArgc(); i++)
        args.push_back(Text(GetArgi(i)));
    if (settings.log)
        settings.log->Trace(name, args);
    Log((user.empty() ? std::string("?") : user) + " " + ServerLog::TraceField(name));
}

void Session::BeforeReply()
{
    if (faults.delayMs > 0)
        usleep(static_cast<useconds_t>(faults.delayMs) * 1000);
}

bool Session::Reply(const char *func)
{
    if (!GetTransport())
        return false;
    BeforeReply();
    if (faults.malformedFrame && ++replies == faults.malformedFrame) {
        // A header whose check byte does not match its length.
        Log(std::string("fault malformed-frame: replacing ") + func);
        const char junk[] = {0x7f, 0x10, 0x00, 0x00, 0x00, 'b', 'a', 'd'};
        Error re, se;
        GetTransport()->Send(junk, sizeof junk, &re, &se);
        GetTransport()->Flush(&re, &se);
        GetSendBuffer()->Clear();
        ended = true;
        SetEndDispatch(1);
        Disconnect();
        return false;
    }
    Invoke(func);
    return !GetSendError()->Test();
}

void Session::SendTagged(const Fields &fields)
{
    for (const auto &kv : fields)
        SetVar(StrPtr(kv.first.c_str(), static_cast<int>(kv.first.size())),
               StrPtr(kv.second.c_str(), static_cast<int>(kv.second.size())));
    Reply("client-FstatInfo");
}

void Session::SendMessage(Error &e)
{
    e.Marshall(this);
    Reply("client-Message");
}

void Session::SendMessage(const ErrorId &id)
{
    Error e;
    e.Set(id);
    SendMessage(e);
}

void Session::Release()
{
    if (!GetTransport())
        return;
    BeforeReply();
    InvokeRelease();
}

void Session::TimedOut(Error *e)
{
    e->Set(MsgServer::ReplyTimeout) << settings.replyTimeoutMs / 1000;
}

bool Session::WaitFor(const char *func, std::map<std::string, std::string> *vars, Error *e)
{
    waitingFor = func;
    waitDone = false;
    waitedVars.clear();
    RpcDispatcher waiting;
    waiting.AddTable(rpcBuiltinTable);
    waiting.AddTable(kWaitTable);
    while (!waitDone && !ended && GetTransport() && !ConnectionFailed()) {
        Dispatch(DISPATCH_PLAIN, &waiting);
        // The answer ended only this inner loop, not the session's.
        if (!ended)
            SetEndDispatch(0);
    }
    waitingFor.clear();
    if (waitDone) {
        *vars = waitedVars;
        return true;
    }
    if (!ended && GetRecvError()->Test() && !GetRecvError()->CheckId(MsgRpc::Closed)) {
        // Tell the client why before hanging up: the receive failed, the
        // sending side is still good.
        TimedOut(e);
        Log("no answer to " + std::string(func) + "; ending the session");
        GetRecvError()->Clear();
        SendMessage(*e);
        Release();
        End();
        Disconnect();
    } else {
        e->Set(MsgRpc::Closed);
    }
    SetEndDispatch(1);
    return false;
}

bool Session::Prompt(const std::string &text, bool noEcho, std::string *answer, Error *e)
{
    SetVar("data", text.c_str());
    if (noEcho)
        SetVar("noecho");
    SetVar("confirm", kPromptReply);
    if (!Reply("client-Prompt")) {
        e->Set(MsgRpc::Closed);
        return false;
    }
    std::map<std::string, std::string> vars;
    if (!WaitFor(kPromptReply, &vars, e))
        return false;
    *answer = vars["data"];
    return true;
}

bool Session::InputData(std::string *data, Error *e)
{
    SetVar("confirm", kInputReply);
    if (!Reply("client-InputData")) {
        e->Set(MsgRpc::Closed);
        return false;
    }
    std::map<std::string, std::string> vars;
    if (!WaitFor(kInputReply, &vars, e))
        return false;
    *data = vars["data"];
    return true;
}

}  // namespace standin
