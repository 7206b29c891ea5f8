// The client's service handlers run in-process: a message is made the
// received one and dispatched, and every message the client sends is
// recorded instead of going out.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/chunkmap.h"
#include "client/client.h"
#include "rpc/rpcbuffer.h"
#include "support/blake3digest.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace clienttest {

inline std::string Md5(const std::string &data)
{
    MD5 d;
    d.Update(data.data(), data.size());
    StrBuf hex;
    d.Final(&hex);
    return hex.Text();
}

// The raw BLAKE3 digest of a chunk, and the hexadecimal text of one.
inline std::string Raw(const std::string &data)
{
    unsigned char d[ChunkMap::DigestSize];
    Blake3Digest::Digest(data.data(), data.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

inline std::string Hex(const std::string &raw)
{
    StrBuf out;
    StrOps::HexEncode(raw.data(), static_cast<int>(raw.size()), out);
    return out.Text();
}

// Bytes that come out the same for the same seed.
inline std::string Bytes(uint32_t seed, size_t n)
{
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 11;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// A map in the wire form: version 0, (length, digest) records, trailer.
inline std::string MapOf(const std::vector<std::pair<uint32_t, std::string>> &records)
{
    std::string m(1, '\0');
    for (const auto &r : records) {
        for (int i = 0; i < 4; i++)
            m += static_cast<char>(r.first >> (8 * i));
        m += r.second;
    }
    return m + Raw(m);
}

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
