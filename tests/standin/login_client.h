// The client side of the login calls, computed as the client library's
// handlers compute it, for the stand-in's tests.  Written once here, apart
// from the server's own check, so a test shows that the two agree.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/nettransport.h"
#include "standin/admin.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/strops.h"
#include "tests/standin/raw_client.h"

namespace standin_test {

// What one client knows and remembers.
struct Secrets {
    std::string password;  // typed at prompts; also the client's password setting
    std::string ticket;    // the ticket it holds: its password for challenges
    std::string daddr;     // sent instead of the real peer address, when set
    bool answerCrypto = true;
    // What the prompt handler remembers between calls.
    std::string rememberedDigest;
    std::string rememberedAnswer;
    // What the server sent.
    std::vector<Vars> cryptos;
    std::vector<Vars> setPasswords;
    std::string issued;  // the ticket of the last "login" client-SetPassword
};

inline std::map<Rpc *, Secrets *> &SecretsTable()
{
    static std::map<Rpc *, Secrets *> table;
    return table;
}

inline Secrets &SecretsOf(Rpc *rpc)
{
    return *SecretsTable().at(rpc);
}

inline std::string Md5(const std::string &s)
{
    MD5 md5;
    md5.Update(s.data(), s.size());
    StrBuf out;
    md5.Final(&out);
    return Str(&out);
}

inline bool IsHex32(const std::string &s)
{
    StrBuf b;
    b.Set(StrPtr(s.data(), static_cast<int>(s.size())));
    return StrOps::IsHex32(b);
}

inline StrPtr View(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

inline int ServerLevel(Rpc *rpc)
{
    const Vars &p = Raw(rpc)->serverProtocol;
    auto it = p.find("server2");
    if (it == p.end())
        it = p.find("server");
    return it == p.end() ? 0 : atoi(it->second.c_str());
}

// The address a client binds its answers to: the server's, with the port.
inline std::string DestinationAddress(Rpc *rpc)
{
    Secrets &s = SecretsOf(rpc);
    return s.daddr.empty() ? Str(rpc->GetPeerAddress(NAF_PORT)) : s.daddr;
}

inline void Reply(Rpc *rpc, const std::string &confirm)
{
    rpc->CopyVars();
    rpc->Invoke(confirm.c_str());
}

// client-Crypto: MD5(token + the secret's digest), bound to the address
// above level 28; a second token for the password beside a ticket.
inline void LCrypto(Rpc *rpc, Error *)
{
    Secrets &s = SecretsOf(rpc);
    Vars v = Received(rpc);
    s.cryptos.push_back(v);
    Raw(rpc)->calls.push_back("client-Crypto");
    if (!s.answerCrypto)
        return;
    std::string daddr = DestinationAddress(rpc);
    if (!daddr.empty())
        rpc->SetVar(StrPtr("daddr"), View(daddr));
    auto answer = [&](const std::string &secret) {
        std::string a = Md5(v["token"] + (IsHex32(secret) ? secret : Md5(secret)));
        return ServerLevel(rpc) > 28 && !daddr.empty() ? Md5(a + daddr) : a;
    };
    std::string first = s.ticket.empty() ? s.password : s.ticket;
    rpc->SetVar(StrPtr("token"), View(first.empty() ? std::string() : answer(first)));
    if (!s.ticket.empty() && !s.password.empty() && s.password != s.ticket)
        rpc->SetVar(StrPtr("token2"), View(answer(s.password)));
    Reply(rpc, v["confirm"]);
}

// client-Prompt: digested, scrambled or, for a password prompt, MD5.
inline void LPrompt(Rpc *rpc, Error *)
{
    Secrets &s = SecretsOf(rpc);
    Vars v = Received(rpc);
    Raw(rpc)->prompts.push_back(v);
    Raw(rpc)->calls.push_back("client-Prompt");
    int level = ServerLevel(rpc);
    std::string answer = v.count("noprompt") ? s.rememberedAnswer : s.password;
    s.rememberedAnswer = answer;
    if (!answer.empty() && (v.count("digest") || v.count("mangle"))) {
        if (v.count("truncate"))
            answer = answer.substr(0, 16);
        if (v.count("digest")) {
            answer = Md5(answer);
            if (level >= 20)
                s.rememberedDigest = answer;
            if (!v["digest"].empty())
                answer = Md5(answer + v["digest"]);
            std::string daddr = DestinationAddress(rpc);
            if (!daddr.empty()) {
                rpc->SetVar(StrPtr("daddr"), View(daddr));
                if (level >= 29)
                    answer = Md5(answer + daddr);
            }
        } else {
            std::string key = Md5(v["mangle"] + v["user"] + (level >= 20 ? s.rememberedDigest : ""));
            if (v.count("data2"))
                s.rememberedDigest.clear();
            Mangler m;
            StrBuf out;
            Error e;
            m.Encode(View(answer), View(key), &out, &e);
            EXPECT_FALSE(e.Test());
            answer = Str(&out);
        }
    } else {
        std::string text = v["data"];
        for (char &c : text)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!answer.empty() && (v.count("noecho") || text.find("pass") != std::string::npos))
            answer = Md5(answer);
    }
    rpc->SetVar(StrPtr("data"), View(answer));
    Reply(rpc, v["confirm"]);
}

// client-SetPassword: the ticket, unscrambled with the remembered digest
// (or the password's) when the server sent a "digest".
inline void LSetPassword(Rpc *rpc, Error *)
{
    Secrets &s = SecretsOf(rpc);
    Vars v = Received(rpc);
    s.setPasswords.push_back(v);
    Raw(rpc)->calls.push_back("client-SetPassword");
    std::string data = v["data"];
    if (v.count("digest")) {
        std::string key = !s.rememberedDigest.empty() ? s.rememberedDigest
                          : IsHex32(s.password)      ? s.password
                                                     : Md5(s.password);
        Mangler m;
        StrBuf in, block, hex, out;
        Error e;
        in.Set(View(v["digest"]));
        m.Transform(in, View(key), &block, 1, 1, &e);
        StrOps::HexEncode(block, hex);
        out.Set(View(data));
        m.XorHex(&out, hex, &e);
        EXPECT_FALSE(e.Test()) << "the ticket does not unscramble";
        data = Str(&out);
    }
    s.rememberedDigest.clear();
    if (v.count("noprompt"))
        s.rememberedAnswer.clear();
    if (v["data2"] == "login") {
        s.issued = data;
        s.ticket = data;
    }
}

// client-Message: a warning or worse makes the client forget its answers.
inline void LMessage(Rpc *rpc, Error *e)
{
    Error m;
    if (m.UnMarshall(rpc) && m.GetSeverity() >= E_WARN) {
        SecretsOf(rpc).rememberedDigest.clear();
        SecretsOf(rpc).rememberedAnswer.clear();
    }
    CMessage(rpc, e);
}

const RpcDispatch kLoginTable[] = {
    {"client-Crypto", LCrypto}, {"client-Prompt", LPrompt}, {"client-SetPassword", LSetPassword},
    {"client-Message", LMessage}, {nullptr, nullptr},
};

// A raw client that answers the login calls with its secrets.
class LoginClient : public RawClient {
public:
    LoginClient(int port, const std::string &as, const Secrets &given = Secrets())
        : RawClient(port), secrets(given)
    {
        user = as;
        service.AddDispatchTable(kLoginTable);
        SecretsTable()[rpc] = &secrets;
    }
    ~LoginClient()
    {
        // As a client ends: the server then closes without waiting.
        Release2();
        SecretsTable().erase(rpc);
    }

    // The formatted messages of the last command, joined by line ends.
    std::string Said() const
    {
        std::string all;
        for (const std::string &m : rpc->messages)
            all += m + "\n";
        return all;
    }
    bool SaidCode(int code) const
    {
        for (int c : rpc->codes)
            if (c == code)
                return true;
        return false;
    }

    Secrets secrets;
};

// The login-required error: subsystem 7, number 21.
const int kLoginRequired = 7021;

// "v9d-standin admin ROOT ..." with input on standard input; its status,
// standard error and standard output.
inline int Admin(const std::string &root, const std::vector<std::string> &args,
                 const std::string &input = "", std::string *err = nullptr,
                 std::string *output = nullptr)
{
    std::vector<std::string> all = {root};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in(input);
    std::ostringstream out, errs;
    int rc = standin::RunAdmin(all, in, out, errs);
    if (err)
        *err = errs.str();
    if (output)
        *output = out.str();
    return rc;
}

}  // namespace standin_test
