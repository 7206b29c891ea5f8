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

#include "standin/admin.h"
#include "support/mangle.h"
#include "tests/standin/raw_client.h"

namespace standin_test {

// What one client knows and remembers.  Its password (typed at prompts,
// and its password setting), ticket and address go to the RawRpc, which
// answers challenges with them.
struct Secrets {
    std::string password;
    std::string ticket;
    std::string daddr;
    // What the prompt handler remembers between calls.
    std::string rememberedDigest;
    std::string rememberedAnswer;
    // What the server sent.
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

inline void Reply(Rpc *rpc, const std::string &confirm)
{
    rpc->CopyVars();
    rpc->Invoke(confirm.c_str());
}

// client-Prompt: digested, scrambled or, for a password prompt, MD5.
inline void LPrompt(Rpc *rpc, Error *)
{
    Secrets &s = SecretsOf(rpc);
    Vars v = Received(rpc);
    Raw(rpc)->prompts.push_back(v);
    Raw(rpc)->calls.push_back("client-Prompt");
    int level = ServerLevel(rpc);
    std::string answer = v.count("noprompt") ? s.rememberedAnswer : Raw(rpc)->password;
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
        const std::string &password = Raw(rpc)->password;
        std::string key = !s.rememberedDigest.empty() ? s.rememberedDigest
                          : IsHex32(password)        ? password
                                                     : Md5(password);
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
        Raw(rpc)->ticket = data;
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
    {"client-Prompt", LPrompt},   {"client-SetPassword", LSetPassword},
    {"client-Message", LMessage}, {nullptr, nullptr},
};

// A raw client that answers the login calls with its secrets.
class LoginClient : public RawClient {
public:
    LoginClient(int port, const std::string &as, const Secrets &given = Secrets())
        : RawClient(port), secrets(given)
    {
        user = as;
        rpc->password = given.password;
        rpc->ticket = given.ticket;
        rpc->daddr = given.daddr;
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
