/*
 * Lets a handler ask the client something in the middle of a command and get the reply as an
 * ordinary return. Call sends a function and runs a nested dispatch loop; an incoming function is
 * offered to Take, which runs the reply handler registered for it and ends the loop. Expect must
 * come first, since a function without an entry is not taken.
 */
#include "standin/conversation.h"

#include "rpc/rpcbuffer.h"
#include "rpc/rpcservice.h"
#include "standin/session.h"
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

void SetBytes(Rpc *rpc, const char *name, const std::string &value)
{
    rpc->SetVar(StrPtr(name), StrPtr(value.data(), static_cast<int>(value.size())));
}

}  // namespace

Conversation::~Conversation()
{
    // The session must not keep a pointer to a destroyed conversation; a pointer to another one is
    // left alone.
    if (session.waiting == this)
        session.waiting = nullptr;
}

bool Conversation::Take(Rpc *rpc, const std::string &func)
{
    auto it = replies.find(func);
    if (it == replies.end())
        return false;
    // One Conversation may wait several times, so an earlier reply's error must not leak into this
    // one.
    replyError.Clear();
    it->second(rpc, &replyError);
    answer = func;
    answered = true;
    session.SetEndDispatch(1);
    return true;
}

bool Conversation::Call(const char *func, Error *e)
{
    Session &s = session;
    if (!MayWait(e))
        return false;
    if (!s.Send(func)) {
        s.CheckLink(e);
        return false;
    }
    return Dispatch(std::string("no answer to ") + func, e);
}

bool Conversation::Wait(Error *e)
{
    // The log text is built before Dispatch clears answer, so it can still name the previous
    // reply.
    return MayWait(e) && Dispatch("no further answer after " + answer, e);
}

bool Conversation::MayWait(Error *e)
{
    Session &s = session;
    // The command's own loop is the first level; this wait is the second
    // and last one the dispatcher allows.
    if (s.waiting || s.GetDispatchDepth() > 1) {
        // Drops the variables set for the refused call, so they do not go out with a later
        // message.
        s.GetSendBuffer()->Clear();
        e->Set(MsgServer::InternalError) << "a wait for the client inside another wait";
        return false;
    }
    return true;
}

bool Conversation::Dispatch(const std::string &timeoutLog, Error *e)
{
    Session &s = session;
    answered = false;
    answer.clear();
    s.waiting = this;
    s.Arm();
    while (!answered && !s.Ended() && !s.Broken()) {
        s.Dispatch(Rpc::DISPATCH_PLAIN, s.GetService()->GetDispatcher());
        // The answer ends this loop only, not the command's.
        if (!s.Ended())
            s.SetEndDispatch(0);
    }
    s.Disarm();
    s.waiting = nullptr;
    // Tested before the link, so a reply that arrived counts even if the connection broke just
    // after it.
    if (answered) {
        if (!replyError.Test())
            return true;
        *e = replyError;
        return false;
    }
    s.CheckLink(e);
    if (s.TimedOut() && !s.Ended()) {
        s.Log(timeoutLog + "; ending the session");
        s.EndAfterCommand();
    }
    return false;
}

bool Prompt(Session &s, const PromptRequest &r, PromptAnswer *out, Error *e)
{
    SetBytes(&s, "data", r.text);
    if (r.noEcho)
        s.SetVar("noecho");
    if (r.noPrompt)
        s.SetVar("noprompt");
    if (r.truncate)
        s.SetVar("truncate");
    // An optional field that is set but empty is still sent; only an unset one is left out.
    if (r.digest)
        SetBytes(&s, "digest", *r.digest);
    if (r.mangle)
        SetBytes(&s, "mangle", *r.mangle);
    if (r.user)
        SetBytes(&s, "user", *r.user);
    if (r.data2)
        s.SetVar("data2");
    // The name must match the one given to Expect, or the client's reply is not recognised.
    s.SetVar("confirm", kPromptReply);
    Conversation talk(s);
    talk.Expect(kPromptReply, [out](Rpc *rpc, Error *) {
        out->data = Text(rpc->GetVar("data"));
        out->daddr = Text(rpc->GetVar("daddr"));
    });
    return talk.Call("client-Prompt", e);
}

bool InputData(Session &s, std::string *data, Error *e)
{
    s.SetVar("confirm", kInputReply);
    Conversation talk(s);
    talk.Expect(kInputReply, [data](Rpc *rpc, Error *) { *data = Text(rpc->GetVar("data")); });
    return talk.Call("client-InputData", e);
}

}  // namespace standin
