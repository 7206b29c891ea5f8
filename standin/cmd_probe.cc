// Family "probe": shows a client what the server received, for the tests
// of the client library.  "probevars" answers with one informational message
// per protocol variable ("protocol NAME: VALUE"), per variable of the
// command ("command NAME: VALUE") and per operand ("arg N: VALUE").
// "probecalls" calls the client's service handlers in a given order and
// tells what the client answered.
#include <set>
#include <sstream>

#include "standin/command.h"
#include "standin/conversation.h"
#include "standin/messages.h"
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

StrPtr Ref(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

// Operand N names the N-th call ("client-..."); the command's variables
// "N.NAME" go with it as NAME. A call with "N.await" waits for the client's
// answer, any of the names in "answers" (all "dm-..."), and tells each
// answer as one informational message "answer NAME: " followed by its
// variables, one "VAR=VALUE" a line. An answer that came unasked is told
// at the next wait.
void Calls(Command &cmd, Error *e)
{
    Session &s = cmd.GetSession();
    const std::vector<std::string> &funcs = cmd.Args();
    for (const std::string &f : funcs)
        if (f.compare(0, 7, "client-") != 0) {
            e->Set(MsgStandin::BadOption) << "function" << Ref(f);
            return;
        }
    std::set<std::string> answers;
    std::istringstream words(cmd.Var("answers"));
    for (std::string w; words >> w;) {
        if (w.compare(0, 3, "dm-") != 0) {
            e->Set(MsgStandin::BadOption) << "answer" << Ref(w);
            return;
        }
        answers.insert(w);
    }

    for (size_t i = 0; i < funcs.size(); i++) {
        std::string prefix = std::to_string(i) + ".";
        bool await = false;
        for (const auto &kv : s.CommandVars()) {
            if (kv.first.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::string name = kv.first.substr(prefix.size());
            if (name == "await")
                await = true;
            else
                s.SetVar(Ref(name), Ref(kv.second));
        }
        if (!await) {
            if (!s.Send(funcs[i].c_str()))
                return;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> told;
        Conversation talk(s);
        for (const std::string &name : answers)
            talk.Expect(name, [&told, name](Rpc *rpc, Error *) {
                std::string lines;
                StrPtr n, v;
                for (int j = 0; rpc->GetVarAt(j, n, v); j++)
                    if (n != "func")
                        lines += (lines.empty() ? "" : "\n") + std::string(n.Text(), n.Length()) + "=" +
                                 std::string(v.Text(), v.Length());
                told.emplace_back("answer " + name, lines);
            });
        bool ok = talk.Call(funcs[i].c_str(), e);
        for (const auto &t : told)
            Tell(cmd, t.first, t.second);
        if (!ok)
            return;
    }
}

const CommandRow kRows[] = {
    {"user-probevars", Vars, "", 0, "probevars [operand ...]", CMD_NO_LOGIN},
    {"user-probecalls", Calls, "", Options::OPT_ONE | Options::OPT_TWO | Options::OPT_THREE | Options::OPT_MORE,
     "probecalls function ...", CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kProbeFamily;
const CommandFamily kProbeFamily = {"probe", kRows};

}  // namespace standin
