// Family "probe": shows a client what the server received, for the tests
// of the client library.  "probevars" answers with one informational message
// per protocol variable ("protocol NAME: VALUE"), per variable of the
// command ("command NAME: VALUE") and per operand ("arg N: VALUE").
#include "standin/command.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

void Tell(Command &cmd, const std::string &field, const std::string &value)
{
    Error e;
    e.Set(MsgServer::InfoField) << field.c_str()
                                << StrPtr(value.data(), static_cast<int>(value.size()));
    cmd.Message(e);
}

void Vars(Command &cmd, Error *)
{
    Session &s = cmd.GetSession();
    for (const auto &kv : s.ProtocolVars())
        Tell(cmd, "protocol " + kv.first, kv.second);
    for (const auto &kv : s.CommandVars())
        if (!kv.first.empty() && kv.first != "func")
            Tell(cmd, "command " + kv.first, kv.second);
    for (size_t i = 0; i < cmd.Args().size(); i++)
        Tell(cmd, "arg " + std::to_string(i), cmd.Args()[i]);
}

const CommandRow kRows[] = {
    {"user-probevars", Vars, "", 0, "probevars [operand ...]", CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kProbeFamily;
const CommandFamily kProbeFamily = {"probe", kRows};

}  // namespace standin
