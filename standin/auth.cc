/*
 * Challenges a command's user over the connection and decides whether the command may go on.
 * CheckLogin looks the user up, draws a fresh challenge, hands it to the client in session
 * variables and collects the reply in a handler that runs during the call. It then works out the
 * answer each accepted secret would give and passes the user if one of the client's tokens equals
 * it.
 */
#include "standin/auth.h"

#include <openssl/rand.h>
#include <time.h>

#include <vector>

#include "net/nettransport.h"
#include "standin/command.h"
#include "standin/conversation.h"
#include "standin/session.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace standin {

namespace {

// Sent to the client as "confirm" and registered with Expect, so both uses must keep the same
// string.
const char kCryptoReply[] = "dm-StandinCrypto";

std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

void SetText(Session &s, const char *name, const std::string &value)
{
    s.SetVar(StrPtr(name), StrPtr(value.data(), static_cast<int>(value.size())));
}

}  // namespace

int AnnouncedSecurity(const Session &s)
{
    // A negative fault value means the switch is unset; 0 is a real level and overrides the
    // settings.
    return s.GetFaults().security >= 0 ? s.GetFaults().security : s.Settings().security;
}

bool RandomHex32(std::string *out, Error *e)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        e->Set(MsgServer::InternalError) << "no random numbers from the system";
        return false;
    }
    // Two digits a byte: 16 bytes give the 32 digits.
    StrBuf hex;
    StrOps::HexEncode(reinterpret_cast<const char *>(bytes), sizeof bytes, hex);
    *out = Text(&hex);
    return true;
}

std::string Md5Hex(const std::string &text)
{
    MD5 md5;
    md5.Update(text.data(), text.size());
    StrBuf out;
    md5.Final(&out);
    return Text(&out);
}

bool NamesThisServer(Session &s, const std::string &daddr)
{
    if (!s.GetTransport())
        return false;
    std::string withPort = Text(s.GetAddress(NAF_PORT));
    std::string host = Text(s.GetAddress(0));
    if (withPort.empty() && host.empty())
        return true;
    return daddr == withPort || daddr == host;
}

std::string ChallengeAnswer(const std::string &challenge, const std::string &secret,
                            const std::string &daddr)
{
    std::string answer = Md5Hex(challenge + secret);
    // The second round hashes the hexadecimal text of the first, not its 16 raw bytes.
    return daddr.empty() ? answer : Md5Hex(answer + daddr);
}

bool CheckLogin(Command &cmd, Error *e)
{
    Session &s = cmd.GetSession();
    Store &store = cmd.GetStore();
    std::string why;
    // An empty list has two meanings, told apart by why: no users lets the command through, a
    // failed read must refuse it.
    if (store.Users(&why).empty()) {
        if (why.empty())
            return true;
        e->Set(MsgServer::InternalError) << why.c_str();
        return false;
    }
    const std::string &user = cmd.User();
    UserRec rec;
    if (user.empty() || !store.GetUser(user, &rec, &why)) {
        s.Log("login required: no user " + user);
        e->Set(MsgCommand::BadPassword);
        return false;
    }

    const std::string &address = s.Settings().serverAddress;
    std::string challenge;
    if (!RandomHex32(&challenge, e))
        return false;
    SetText(s, "token", challenge);
    SetText(s, "user", user);
    SetText(s, "serverAddress", address);
    s.SetVar("confirm", kCryptoReply);
    std::vector<std::string> tokens;
    std::string daddr;
    Conversation talk(s);
    // The handler fills tokens and daddr by reference, so it is registered before the call and
    // both are declared ahead of talk.
    talk.Expect(kCryptoReply, [&](Rpc *rpc, Error *) {
        // The client copies what it was sent into its answer, so the
        // challenge may come back beside its own tokens: take them all.
        StrPtr name, value;
        bool haveAddr = false;
        for (int i = 0; rpc->GetVarAt(i, name, value); i++) {
            std::string n = Text(&name);
            if (n == "token" || n == "token2")
                tokens.push_back(Text(&value));
            else if (n == "daddr" && !haveAddr) {
                daddr = Text(&value);
                haveAddr = true;
            }
        }
    });
    if (!talk.Call("client-Crypto", e))
        return false;

    std::vector<std::string> secrets;
    std::string ticket = store.GetTicket(user, address, time(nullptr), &why);
    // An empty ticket is no secret: its answer would be MD5 of the challenge alone, which the
    // client could give without knowing anything.
    if (!ticket.empty())
        secrets.push_back(ticket);
    // At level 2 the password digest still counts; at level 3 the ticket is the only candidate
    // left.
    if (AnnouncedSecurity(s) < 3)
        secrets.push_back(rec.digest);
    // Above level 28 a client that knew the address bound its answer to it.
    std::string bound = s.AnnouncedLevel() > 28 ? daddr : std::string();
    if (!bound.empty() && !NamesThisServer(s, bound)) {
        s.Log("login required: " + user + " answered for another server address");
        e->Set(MsgCommand::BadPassword);
        return false;
    }
    // With a ticket and a digest, either may match any token; an echoed challenge among them does
    // no harm.
    for (const std::string &secret : secrets) {
        std::string want = ChallengeAnswer(challenge, secret, bound);
        for (const std::string &t : tokens)
            if (t == want)
                return true;
    }
    s.Log("login required: " + user + " has no valid ticket" +
          (AnnouncedSecurity(s) < 3 ? " or password" : ""));
    e->Set(MsgCommand::BadPassword);
    return false;
}

}  // namespace standin
