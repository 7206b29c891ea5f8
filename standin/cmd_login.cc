// Family "login": the password prompt, its check, and the ticket.
//
// The prompt is "Enter password: " without echo.  The switch
// "login-prompt" picks how the client is asked to protect its answer (the
// client never sends a password in the clear for a prompt that mentions
// one): 0 a salted digest (the default), 1 the plain MD5 digest, 2
// scrambled under a key of the server's choosing, 3 an unsalted digest.
// An unknown user is asked all the same and fails like a wrong password,
// so the answer does not tell which users exist.
#include <time.h>

#include <cstdlib>

#include "standin/auth.h"
#include "standin/command.h"
#include "standin/conversation.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace standin {

namespace {

enum PromptKind { PROMPT_SALTED = 0, PROMPT_MD5 = 1, PROMPT_SCRAMBLED = 2, PROMPT_DIGEST = 3 };

// From protocol level 20 on, a client remembers the digest of a digested
// answer and takes it as the key of a scrambled ticket.
const int kRemembersDigest = 20;
// From 29 on, a digested answer is bound to the server's address.
const int kBindsAddress = 29;

std::string Text(const StrPtr &p)
{
    return std::string(p.Text(), static_cast<size_t>(p.Length()));
}

StrPtr View(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

// Whether answer proves the password whose digest is digest.
bool AnswerMatches(Session &s, const PromptRequest &req, const PromptAnswer &answer,
                   const std::string &digest, const std::string &user)
{
    if (answer.data.empty() || digest.empty())
        return false;
    if (req.mangle) {
        std::string key = Md5Hex(*req.mangle + user);
        Mangler m;
        StrBuf clear;
        Error e;
        m.Decode(View(answer.data), View(key), &clear, &e);
        return !e.Test() && Md5Hex(Text(clear)) == digest;
    }
    if (!req.digest)
        return answer.data == digest;
    std::string want = req.digest->empty() ? digest : Md5Hex(digest + *req.digest);
    if (s.AnnouncedLevel() >= kBindsAddress && !answer.daddr.empty()) {
        if (!NamesThisServer(s, answer.daddr))
            return false;
        want = Md5Hex(want + answer.daddr);
    }
    return answer.data == want;
}

// The client-SetPassword that hands over the ticket.  Scrambled under the
// password digest when the client remembers it; otherwise the protocol
// has no key both sides know, and the ticket goes as it is.
bool SendTicket(Session &s, const std::string &user, const std::string &ticket,
                const std::string &digest, bool scramble, Error *e)
{
    std::string data = ticket;
    std::string salt;
    if (scramble) {
        Mangler m;
        // The client takes the decoded block as 32 digits: a block with a
        // zero byte would read short, so such a salt is not used.
        StrBuf block;
        for (int tries = 0; block.Length() != 16; tries++) {
            if (tries == 64 || !RandomHex32(&salt, e)) {
                if (!e->Test())
                    e->Set(MsgServer::InternalError) << "no usable ticket key";
                return false;
            }
            StrBuf in;
            in.Set(View(salt));
            m.Transform(in, View(digest), &block, 1, 1, e);
            if (e->Test())
                return false;
        }
        StrBuf key, out;
        StrOps::HexEncode(block, key);
        out.Set(View(ticket));
        m.XorHex(&out, key, e);
        if (e->Test())
            return false;
        data = Text(out);
    }
    s.SetVar(StrPtr("data"), View(data));
    if (scramble)
        s.SetVar(StrPtr("digest"), View(salt));
    s.SetVar("data2", "login");
    s.SetVar(StrPtr("serverAddress"), View(s.Settings().serverAddress));
    s.SetVar(StrPtr("user"), View(user));
    return s.Send("client-SetPassword");
}

void Login(Command &cmd, Error *e)
{
    Session &s = cmd.GetSession();
    Store &store = cmd.GetStore();
    const std::string &user = cmd.User();
    std::string why;
    int kind = atoi(store.GetSwitch("login-prompt", &why).c_str());

    PromptRequest req;
    req.text = "Enter password: ";
    req.noEcho = true;
    std::string nonce;
    if (kind != PROMPT_MD5 && kind != PROMPT_DIGEST && !RandomHex32(&nonce, e))
        return;
    if (kind == PROMPT_SCRAMBLED) {
        req.mangle = nonce;
        req.user = user;
    } else if (kind == PROMPT_DIGEST) {
        req.digest = std::string();
    } else if (kind != PROMPT_MD5) {
        req.digest = nonce;
    }
    PromptAnswer answer;
    if (!Prompt(s, req, &answer, e))
        return;

    UserRec rec;
    bool known = !user.empty() && store.GetUser(user, &rec, &why);
    if (!known || !AnswerMatches(s, req, answer, rec.digest, user)) {
        s.Log("login of " + (user.empty() ? std::string("(no user)") : user) + " refused");
        e->Set(MsgCommand::BadPassword);
        return;
    }
    Error done;
    if (cmd.Flag('p')) {
        done.Set(MsgServer::PasswordAccepted) << user.c_str();
        cmd.Message(done);
        return;
    }

    // A login while a ticket is valid gives the same one, for longer, so
    // another client holding it keeps working.
    const std::string &address = s.Settings().serverAddress;
    time_t now = time(nullptr);
    std::string ticket = store.GetTicket(user, address, now, &why);
    if (ticket.empty() && !RandomHex32(&ticket, e))
        return;
    if (!store.SetTicket(user, address, ticket, now + kTicketSeconds, &why)) {
        e->Set(MsgServer::InternalError) << why.c_str();
        return;
    }
    bool scramble = req.digest && s.AnnouncedLevel() >= kRemembersDigest;
    if (!SendTicket(s, user, ticket, rec.digest, scramble, e))
        return;
    done.Set(MsgServer::LoggedIn) << user.c_str();
    cmd.Message(done);
}

const CommandRow kRows[] = {
    {"user-login", Login, "p", Options::OPT_NONE, "login [-p]", CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kLoginFamily;
const CommandFamily kLoginFamily = {"login", kRows};

}  // namespace standin
