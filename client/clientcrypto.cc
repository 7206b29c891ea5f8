// Authentication: the server's login challenge ("client-Crypto"), answered
// with digests of the password or ticket, and the tickets and passwords
// the server hands over ("client-SetPassword").
#include "client/client.h"
#include "client/clientsecret.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/tickets.h"
#include "i18n/charcvt.h"
#include "i18n/transdict.h"
#include "net/nettransport.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/msgs.h"
#include "support/strops.h"

// Digests are chained as text: clientCrypto appends one result to other text and hashes that
// again.
void Md5Text(const StrPtr &text, StrBuf *out)
{
    MD5 md5;
    md5.Update(text);
    md5.Final(out);
}

// Converts value in place. It stays as it is when the session is not Unicode or when the
// translated dictionary is the client itself; that second test is also what makes the cast to
// TransDict valid.
void SecretToUtf8(Client *client, StrBuf *value)
{
    StrDict *trans = client->GetTranslatedDict();
    if (!client->IsUnicode() || trans == client)
        return;
    CharSetCvt *cvt = static_cast<TransDict *>(trans)->ToUtf8();
    cvt->ResetError();
    int len = 0;
    // A null result leaves the original bytes, which are then hashed unconverted.
    if (char *utf8 = cvt->FastCvt(value->Text(), value->Length(), &len))
        value->Set(utf8, len);
}

// Null gives an empty buffer, so callers can test Length() instead of the pointer.
StrBuf CopyOf(const StrPtr *p)
{
    StrBuf b;
    if (p)
        b.Set(*p);
    return b;
}

namespace {

// The digest a secret stands for: a ticket or a digest is one already.
void SecretDigest(Client *client, const StrPtr &secret, bool truncate, StrBuf *out)
{
    StrBuf value(secret);
    // Told apart by form alone: 32 hex digits are used as they stand, anything else is hashed.
    if (StrOps::IsHex32(value)) {
        out->Set(value);
        return;
    }
    if (client->IsUnicode() && client->GetTranslatedDict() != client) {
        // Translated sessions hash the whole converted secret. The cut applies only otherwise:
        // with truncate, a 20-byte password is hashed by its first 16 bytes.
        SecretToUtf8(client, &value);
    } else if (truncate && value.Length() > 16) {
        value.SetLength(16);
        value.Terminate();
    }
    Md5Text(value, out);
}

}  // namespace

// Each answer is MD5(token + secret digest), hashed once more with the address when the server's
// level asks for it. Without confirm or token nothing is sent, and e says which was absent.
void clientCrypto(Client *client, Error *e)
{
    StrPtr *confirm = client->GetVar("confirm", e);
    StrPtr *token = confirm ? client->GetVar("token", e) : nullptr;
    if (!token)
        return;
    bool truncate = client->GetVar("truncate") != nullptr;
    StrPtr *serverAddress = client->GetVar("serverAddress");
    StrPtr *user = client->GetVar("user");

    // The lookup keys are lowered in copies; svrname keeps its case because it is hashed and sent
    // as given.
    StrBuf userKey = CopyOf(user);
    StrBuf svrname = CopyOf(client->GetEVar("svrname"));
    StrBuf svrnameKey(svrname);
    if (client->GetServerNocase()) {
        StrOps::Lower(userKey);
        StrOps::Lower(svrnameKey);
    }
    bool forwarding = client->GetEVar("ipaddr") && client->GetEVar("svrname");

    client->SetServerAddress(serverAddress ? *serverAddress : StrPtr::Empty);

    // When forwarding, the "port" setting takes precedence over the peer's address. With neither,
    // daddr stays empty and the answers are not bound to an address.
    StrBuf daddr;
    if (forwarding && client->GetEVar("port"))
        daddr.Set(*client->GetEVar("port"));
    else if (StrPtr *peer = client->GetPeerAddress(NAF_PORT))
        daddr.Set(*peer);
    if (daddr.Length())
        client->SetVar("daddr", daddr);

    StrBuf password(client->GetPasswordFor(user ? &userKey : nullptr, 0));
    StrBuf password2(client->GetPassword2());

    if (forwarding)
        client->SetVar("caddr", *client->GetEVar("ipaddr"));

    if (!password.Length()) {
        // Nothing to prove: the server decides.
        client->SetVar("token", StrPtr::Empty);
    } else {
        const StrBuf *secrets[] = {&password, &password2};
        // A second answer goes out, as token2, only when the other password is set and differs.
        int n = password2.Length() && !(password2 == password) ? 2 : 1;
        for (int i = 0; i < n; i++) {
            StrBuf digest, answer;
            SecretDigest(client, *secrets[i], truncate, &digest);
            StrBuf text(*token);
            text.Append(&digest);
            Md5Text(text, &answer);
            if (client->GetServerLevel() >= kServerBindsAddress && daddr.Length()) {
                StrBuf bound(answer);
                bound.Append(&daddr);
                Md5Text(bound, &answer);
            }
            client->SetVar(i ? "token2" : "token", answer);
        }
    }

    if (forwarding) {
        StrBuf forwarded = CopyOf(client->GetEVar("password"));
        // The test is for the variable, not its length: a "password" set to empty is kept and no
        // lookup is made.
        if (!client->GetEVar("password"))
            forwarded.Set(client->GetPasswordFor(&svrnameKey, 1));
        if (StrPtr *peer = client->GetPeerAddress(NAF_PORT)) {
            // The order is part of the hash: svrname, password, token, peer address. Empty parts
            // add nothing, so without a password it is MD5(svrname + token + peer).
            StrBuf text;
            if (svrname.Length())
                text.Append(&svrname);
            if (forwarded.Length())
                text.Append(&forwarded);
            text.Append(token);
            text.Append(peer);
            StrBuf hash;
            Md5Text(text, &hash);
            if (svrname.Length())
                client->SetVar(StrPtr("svrname"), 0, svrname);
            client->SetVar(StrPtr("daddr"), 0, *peer);
            client->SetVar(StrPtr("dhash"), 0, hash);
            for (const char *name : {"serverType", "serverID", "serverVersion"})
                if (StrPtr *v = client->GetEVar(name))
                    client->SetVar(StrPtr(name), 0, *v);
        }
        // Outside the peer test, so it is sent even when the peer's address is unknown.
        if (StrPtr *listen = client->GetEVar("port"))
            client->SetVar("listenAddr", *listen);
    }

    // Last, so that the variables set above are in place for the reply.
    client->Confirm(confirm);
}

// Recovers the ticket first if it came masked, then does one of four things with it: shows it,
// files it, removes the filed one, or defines it as the password.
void clientSetPassword(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *data = client->GetVar("data", e);
    if (!data)
        return;
    StrPtr *serverAddress = client->GetVar("serverAddress");
    StrPtr *noPrompt = client->GetVar("noprompt");
    StrPtr *user = client->GetVar("user");
    StrPtr *userChanged = client->GetVar("userChanged");
    StrPtr *data2 = client->GetVar("data2");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *output = client->GetVar("output");

    // A message that names no user counts as a match.
    bool userMatches =
        !user || !StrPtr::CompareByCaseMode(user->Text(), client->GetUser().Text());

    StrBuf ticket(*data);
    if (digest) {
        // The ticket travels as data XOR (digest decoded under a key both
        // sides know: the digest of the password just typed, or of the
        // one the Client holds).
        StrBuf key;
        // The typed password's digest serves only if the ticket is for the session's user or
        // userChanged is sent. A ticket for another user without userChanged is unmasked with the
        // held password.
        if (client->PromptDigest().Length() && (userChanged || userMatches)) {
            key.Set(client->PromptDigest());
        } else {
            StrBuf pw(client->GetPassword());
            if (StrOps::IsHex32(pw))
                key.Set(pw);
            else
                Md5Text(pw, &key);
        }
        Mangler m;
        StrBuf in(*digest), block, mask;
        m.Transform(in, key, &block, 1, 0, e);
        if (e->Test())
            return;
        StrOps::HexEncode(block, mask);
        // XOR on hex digits: a3 under mask 0f gives ac. A failure returns before anything is shown
        // or stored.
        m.XorHex(&ticket, mask, e);
        if (e->Test())
            return;
    }

    // Cleared only now, since the key above is read from it; a later ticket cannot pick up this
    // prompt's digest.
    client->PromptDigest().Clear();
    if (noPrompt)
        client->ForgetPromptAnswer();

    if (output) {
        // Shown instead of stored.
        Error show;
        show.Set(MsgClient::ShowTicket) << ticket;
        if (ClientUser *ui = client->GetUi())
            ui->Message(&show);
        return;
    }

    // Lowered under the same condition as userKey in clientCrypto, so that the lookup there finds
    // what is filed here.
    StrBuf ticketUser(user ? StrPtr(*user) : StrPtr(Tickets::AnyUser));
    if (client->GetServerNocase())
        StrOps::Lower(ticketUser);

    if (data2 && *data2 == "login") {
        StrBuf key(serverAddress ? *serverAddress : client->GetPort());
        Tickets tickets(&client->GetTicketFile());
        tickets.UpdateTicket(key, ticketUser, ticket, 0, e);
        // The session goes on with it even when the file would not take it.
        client->UseTicket(key, ticketUser, ticket);
    } else if (data2 && *data2 == "logout") {
        // Login files under the server address, or under the port setting when none is sent, so
        // logout removes both entries. If the first removal fails, the second is skipped and that
        // error is returned.
        Error removed;
        if (serverAddress) {
            Tickets tickets(&client->GetTicketFile());
            tickets.UpdateTicket(*serverAddress, ticketUser, StrPtr::Empty, 1, &removed);
        }
        if (!removed.Test()) {
            Tickets tickets(&client->GetTicketFile());
            tickets.UpdateTicket(client->GetPort(), ticketUser, StrPtr::Empty, 1, e);
        } else {
            *e = removed;
        }
    } else {
        // A failure to store stays in this local error and does not reach e.
        Error ignored;
        client->DefinePassword(ticket.Text(), &ignored);
    }
}
