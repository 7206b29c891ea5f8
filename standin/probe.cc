/*
 * Answers a request by sending back what arrived with it. HVars first copies the command's
 * variables and arguments, then opens the reply, sends one message per entry through Tell,
 * protocol variables first, and releases the session last. ProbeCommands hands out the table that
 * ties the handler to its command name.
 */
#include "standin/probe.h"

#include <string>

#include "rpc/rpcdispatch.h"
#include "standin/session.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

void Tell(Session *s, const std::string &field, const StrPtr &value)
{
    Error e;
    e.Set(MsgServer::InfoField) << field.c_str() << value;
    s->SendMessage(e);
}

void HVars(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    // Read before BeginCommand: the answers reuse the message buffers.
    std::vector<std::pair<std::string, StrBuf>> seen;
    StrPtr name, value;
    for (int i = 0; rpc->GetVarAt(i, name, value); i++) {
        // Variables without a name and the one called "func" are left out of the answer.
        if (name.Length() && name != "func")
            seen.emplace_back("command " + std::string(name.Text(), name.Length()), StrBuf(value));
    }
    for (int i = 0; i < rpc->GetArgc(); i++)
        seen.emplace_back("arg " + std::to_string(i), StrBuf(*rpc->GetArgi(i)));
    s->BeginCommand("vars");
    for (const auto &kv : s->clientProtocol)
        Tell(s, "protocol " + kv.first, StrPtr(kv.second.c_str(), int(kv.second.size())));
    for (const auto &kv : seen)
        Tell(s, kv.first, kv.second);
    s->Release();
}

const RpcDispatch kProbeTable[] = {
    {"user-vars", HVars},
    {nullptr, nullptr},
};

}  // namespace

const RpcDispatch *ProbeCommands()
{
    return kProbeTable;
}

}  // namespace standin
