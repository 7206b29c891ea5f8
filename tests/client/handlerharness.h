// The client's service handlers run in-process: a message is made the
// received one and dispatched, and every message the client sends is
// recorded instead of going out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "rpc/rpcbuffer.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace clienttest {

using Vars = std::map<std::string, std::string>;

struct Sent {
    std::string func;
    Vars vars;
    bool Has(const std::string &n) const { return vars.count(n) != 0; }
    std::string operator[](const std::string &n) const
    {
        auto it = vars.find(n);
        return it == vars.end() ? "<unset>" : it->second;
    }
};

class HarnessClient : public Client {
public:
    int Invoke(const char *func) override
    {
        RpcRecvBuffer parsed;
        parsed.GetBuffer()->Set(GetSendBuffer()->Body());
        Error e;
        parsed.Parse(&e);
        Sent s;
        s.func = func;
        StrPtr name, value;
        for (int i = 0; parsed.GetVar(i, name, value); i++)
            s.vars[std::string(name.Text(), name.Length())] =
                std::string(value.Text(), value.Length());
        sent.push_back(s);
        GetSendBuffer()->Clear();
        // A connection that fails after so many messages.
        if (failAfter >= 0 && static_cast<int>(sent.size()) >= failAfter)
            GetSendError()->Set(MsgRpc::UnReg) << "the connection went away";
        return 1;
    }

    // vars become the received message of func, which is dispatched.
    void Call(const std::string &func, const Vars &vars)
    {
        for (const auto &kv : vars)
            SetVar(StrPtr(kv.first.c_str()),
                   StrPtr(kv.second.data(), static_cast<int>(kv.second.size())));
        SetVar("func", func.c_str());
        Error e;
        Loopback(&e);
        GetHandlerError()->Clear();
        DispatchFunc(func.c_str(), true);
    }
    // The handler's error left for the dispatcher, as text.
    std::string Left()
    {
        StrBuf out;
        GetHandlerError()->Fmt(&out);
        return out.Text();
    }
    std::vector<Sent> Named(const std::string &func) const
    {
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.func == func)
                out.push_back(s);
        return out;
    }

    std::vector<Sent> sent;
    int failAfter = -1;
};

// A tunable set for one test.
class TunableGuard {
public:
    TunableGuard(int index, int value) : index(index), old(Tunables::Value(index))
    {
        Tunables::SetValue(index, value);
    }
    ~TunableGuard() { Tunables::SetValue(index, old); }

private:
    int index;
    int old;
};

}  // namespace clienttest
