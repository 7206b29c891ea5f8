// The server's dialogue with the user: a text (a spec form) to edit, and
// questions, password prompts among them, whose secret answers go out
// digested or scrambled as the server asks.
#include <cstring>

#include "client/client.h"
#include "client/clientsecret.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/filesys.h"
#include "i18n/charcvt.h"
#include "i18n/transdict.h"
#include "net/nettransport.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/msgs.h"
#include "support/strops.h"

namespace {

// Whether a prompt asks for a password the client digests on its own.
bool SecretPrompt(const StrPtr &text, bool noEcho)
{
    if (noEcho)
        return true;
    // Lowers a copy, so the caller's text keeps its case. The match is on part of a word:
    // "Password:" and "passphrase" both count.
    StrBuf lower(text);
    StrOps::Lower(lower);
    return strstr(lower.Text(), "pass") != nullptr;
}

}  // namespace

// Writes "data" to a temporary, lets the user edit it and sends the text read back under
// "confirm". An error on the way turns the reply into "decline"; if the server named no such
// reply, none is sent.
void clientEditData(Client *client, Error *e)
{
    StrPtr *data = client->GetVar("data", e);
    if (!data)
        return;
    StrPtr *confirm = client->GetVar("confirm");
    StrPtr *decline = client->GetVar("decline");
    StrPtr *compare = client->GetVar("compare");

    ClientUser *ui = client->GetUi();
    FileSys *f = ui ? ui->File(FTYPE_UNICODE) : FileSys::Create(FTYPE_UNICODE);
    StrBuf edited;
    if (f) {
        f->contentCharSet = client->ContentCharset();
        f->SetDeleteOnClose();
        f->MakeGlobalTemp();
        // The form may hold what only its owner should read.
        if (confirm)
            f->perms = FPM_RWO;

        // Converted to the local character set for the editor and back again on reading, so that
        // edited and data can be compared in the same encoding.
        f->Translator(client->GetDialogToLocal());
        f->WriteFile(data, e);
        if (!e->Test() && ui)
            ui->Edit(f, e);
        // Without a ClientUser nothing was edited, and the form is read back as it was written.
        if (!e->Test()) {
            f->Translator(client->GetDialogFromLocal());
            f->ReadFile(&edited, e);
        }
        delete f;  // removes the temporary
    } else {
        e->Set(MsgClient::CantEdit) << "unicode";
    }

    StrPtr *reply = e->Test() ? decline : confirm;
    if (reply) {
        if (compare)
            client->SetVar("compare", edited == *data ? "same" : "diff");
        client->SetVar("data", edited);
        client->Confirm(reply);
    }
    client->ReportError(e);
}

// Gets an answer, typed now or kept from the last prompt, and sends it in one of three forms:
// digested or scrambled when the server asks, as a bare MD5 when only the prompt looks like a
// password's, otherwise as typed. The error returns leave the server without its confirm.
void clientPrompt(Client *client, Error *e)
{
    client->DropPartial();
    client->ClearTransVars();

    StrDict *view = client->GetTranslatedDict();
    StrPtr *confirm = client->GetVar("confirm", e);
    if (!confirm)
        return;
    StrPtr *data = view->GetVar("data");
    Error question;
    if (!data) {
        question.UnMarshall(view);
        question.Snap();
        if (!question.GetErrorCount())
            view->GetVar("data", e);  // the missing "data" is the error
    }
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportError(e);
        return;
    }

    StrPtr *truncate = client->GetVar("truncate");
    StrPtr *noEcho = client->GetVar("noecho");
    StrPtr *noPrompt = client->GetVar("noprompt");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *mangle = client->GetVar("mangle");
    StrPtr *user = client->GetVar("user");
    StrPtr *data2 = client->GetVar("data2");

    StrBuf text;
    if (data)
        text.Set(*data);
    else
        question.Fmt(&text, 0);

    StrBuf answer;
    if (noPrompt) {
        answer.Set(client->PromptAnswer());
    } else {
        ClientUser *ui = client->GetUi();
        if (!ui) {
            e->Set(MsgPlain::NoUserInput);
            return;
        }
        if (data)
            ui->Prompt(*data, answer, noEcho != nullptr, e);
        else
            ui->Prompt(&question, answer, noEcho != nullptr, e);
        if (e->Test())
            return;
        // Kept as typed, before any digesting, so that a later "noprompt" can work from the same
        // answer with another salt or key. The secret mark starts false and is set below once the
        // answer proves to be one.
        client->PromptAnswer().Set(answer);
        client->SetPromptAnswerSecret(false);
    }

    bool secret = (digest || mangle) && answer.Length();
    bool hashed = !secret && answer.Length() && SecretPrompt(text, noEcho != nullptr);
    if (noPrompt && client->PromptAnswerSecret() && answer.Length() && !secret && !hashed) {
        // The answer was a secret when it was typed: the repeat must not
        // show it to whoever asks now.
        e->Set(MsgClient::ClearReplayRefused);
        return;
    }

    if (secret) {
        SecretToUtf8(client, &answer);
        if (truncate && answer.Length() > 16)
            answer.SetLength(16), answer.Terminate();

        int level = client->GetServerLevel();
        StrBuf sent;
        // Up to three rounds, each over the result of the one before: MD5(answer), then MD5(that +
        // digest) if "digest" is not empty, then MD5(that + address) if the server binds it. The
        // first, unsalted result is the one remembered, for the scramble key below.
        if (digest) {
            Md5Text(answer, &sent);
            if (level >= kServerRemembersDigest)
                client->PromptDigest().Set(sent);
            if (digest->Length()) {
                StrBuf salted(sent);
                salted.Append(digest);
                Md5Text(salted, &sent);
            }
            if (StrPtr *daddr = client->GetPeerAddress(NAF_PORT)) {
                StrBuf addr(*daddr);
                client->SetVar("daddr", addr);
                if (level >= kServerBindsAddress) {
                    StrBuf bound(sent);
                    bound.Append(&addr);
                    Md5Text(bound, &sent);
                }
            }
        } else {
            // The order of the parts matters, since the key is the MD5 of the whole: mangle, then
            // user, then the remembered digest.
            StrBuf keyText(*mangle);
            if (user)
                keyText.Append(user);
            if (level >= kServerRemembersDigest && client->PromptDigest().Length()) {
                keyText.Append(&client->PromptDigest());
                // With "data2" the remembered digest serves this key and is then forgotten.
                if (data2)
                    client->PromptDigest().Clear();
            }
            StrBuf key;
            Md5Text(keyText, &key);
            Mangler m;
            m.Encode(answer, key, &sent, e);
            if (e->Test())
                return;
        }
        client->SetVar("data", sent);
        client->SetPromptAnswerSecret(true);
    } else {
        // The server asked for no digest, but the prompt looks like a password's: the MD5 goes out
        // in place of the answer, and the mark makes a later plain "noprompt" fail instead of
        // sending the typed text.
        if (hashed) {
            StrBuf sum;
            Md5Text(answer, &sum);
            answer.Set(sum);
            client->SetPromptAnswerSecret(true);
        }
        view->SetVar("data", answer);
    }
    client->Confirm(confirm);
}
