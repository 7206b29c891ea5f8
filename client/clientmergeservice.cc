// The merge and resolve handlers: the server streams a file's versions
// into a merge writer kept as a named handle, then asks for the resolution;
// an action resolve (a move, a type change) is one dialogue and one answer.
#include <memory>

#include "client/client.h"
#include "client/clientmerge.h"
#include "client/clientresolve.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"

namespace {

// The merge writer under the handle; a handle of another kind (an open
// file) is no merge, and a server naming one gets the unknown-handle error.
ClientMerge *FindMerge(Client *client, const StrPtr &handle, Error *e)
{
    LastChance *h = client->GetHandles()->Get(handle, e);
    if (!h)
        return nullptr;
    ClientMerge *m = dynamic_cast<ClientMerge *>(h);
    if (!m)
        e->Set(MsgOs::NoSuchHandle) << handle;
    return m;
}

// Who answers when no command is being served (one run without a
// ClientUser): shows nothing and cannot be asked, so a dialogue ends as
// at the end of input and the server is declined.
class NobodyToAsk : public ClientUserNULL {
public:
    using ClientUser::Prompt;
    void Prompt(const StrPtr &, StrBuf &rsp, int, int, Error *e) override
    {
        rsp.Clear();
        e->Set(MsgClient::EofReadingTerminal);
    }
};

ClientUser *UserOf(Client *client)
{
    static NobodyToAsk nobody;
    ClientUser *ui = client->GetUi();
    return ui ? ui : &nobody;
}

// The optional variable name, raw, as an owned copy (or null when absent).
std::unique_ptr<StrBuf> Copy(StrDict *vars, const char *name)
{
    StrPtr *v = vars->GetVar(name);
    return std::unique_ptr<StrBuf>(v ? new StrBuf(*v) : nullptr);
}

}  // namespace

void clientOpenMerge(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *func = client->GetVar("func", e);
    if (e->Test())
        return;
    // The view may reuse its buffer for the next lookup.
    StrBuf path(*pathVar);

    // Only the checks: a permitted path, no protected file, a type code.
    std::unique_ptr<FileSys> check(client->File("path", "type", e));
    if (!check || e->Test()) {
        if (e->Test() && !e->IsFatal())
            client->ReportError(e);
        return;
    }
    check.reset();

    StrPtr *type = client->GetVar("type");
    StrPtr *type2 = client->GetVar("type2");
    StrPtr *type3 = client->GetVar("type3");
    StrPtr *type4 = client->GetVar("type4");
    if (!type2)
        type2 = type;
    if (!type3)
        type3 = type2;
    if (!type4)
        type4 = type;
    int kind = *func == "client-OpenMerge2" ? 0 : client->GetVar("noBase") ? 2 : 1;

    int t1 = Client::ParseFileType(type, e);
    int t2 = Client::ParseFileType(type2, e);
    int t3 = Client::ParseFileType(type3, e);
    int t4 = Client::ParseFileType(type4, e);
    if (e->Test()) {
        if (client->GetServerLevel() > 53)
            return;
        e->Clear();
    }

    ClientMerge *merge = Client::MakeMerge(UserOf(client), t1, t2, t3, t4, kind);
    if (client->GetVar("showAll"))
        merge->ShowAllRuns();
    if (StrPtr *flags = client->GetVar("diffFlags"))
        merge->SetDiffOptions(flags);
    StrPtr *digest = client->GetVar("digest");
    if (digest && client->GetServerLevel() >= 16)
        merge->SetBaseDigest(digest);
    if (StrPtr *when = client->GetVar("theirTime"))
        merge->SetTheirTime(when);

    if (!client->GetHandles()->Install(*handle, merge, e)) {
        delete merge;
        return;
    }

    // Unicode files carry their names as the server sent them.
    StrDict *names = (t1 & 0xf) == FTYPE_UNICODE ? static_cast<StrDict *>(client) : client->GetTranslatedDict();
    std::unique_ptr<StrBuf> baseName = Copy(names, "baseName");
    std::unique_ptr<StrBuf> theirName = Copy(names, "theirName");
    std::unique_ptr<StrBuf> yourName = Copy(names, "yourName");
    merge->SetMarkerNames(baseName.get(), theirName.get(), yourName.get());

    merge->OpenFiles(&path, e, client->GetTranslator(0), client->ContentCharset());
    if (e->Test())
        merge->errorFlag = 1;
    client->ReportError(e);
}

void clientWriteMerge(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *data = client->GetVar("data", e);
    StrPtr *bits = client->GetVar("bits");
    if (e->Test())
        return;
    ClientMerge *merge = FindMerge(client, *handle, e);
    if (!merge || merge->errorFlag)
        return;
    merge->Write(data, bits, e);
    if (e->Test())
        merge->errorFlag = 1;
    client->ReportError(e);
}

namespace {

// The variables that go with the answer: one set per choice, so that a
// choice the user replaces after a failed move leaves nothing behind.
struct Answer {
    const StrPtr *reply = nullptr;
    StrBuf how, digest, force;
    bool hasDigest = false;

    void Digest(const StrPtr *d)
    {
        hasDigest = d != nullptr;
        if (d)
            digest.Set(*d);
    }
    void Clear()
    {
        how.Clear();
        digest.Clear();
        force.Clear();
        hasDigest = false;
    }
    void Send(Client *client, const StrPtr *func)
    {
        if (!func)
            return;
        if (how.Length())
            client->SetVar("mergeHow", how);
        if (hasDigest)
            client->SetVar("digest", digest);
        if (force.Length())
            client->SetVar("force", force);
        client->Confirm(func);
    }
};

// What the server learns of a result; Edited may become Merged for a
// server that does not know edits.
int Describe(Client *client, ClientMerge *merge, int result, Answer &a, const StrPtr *confirm,
             const StrPtr *decline)
{
    a.Clear();
    a.reply = confirm;
    switch (result) {
    case CMS_QUIT:
    case CMS_SKIP:
        a.reply = decline;
        break;
    case CMS_EDIT:
        if (client->GetServerLevel() > 10) {
            a.how.Set("edit");
            break;
        }
        result = CMS_MERGED;
        // fall through
    case CMS_MERGED:
        a.Digest(merge->MergedDigest());
        a.how.Set("merged");
        break;
    case CMS_THEIRS:
        a.Digest(merge->TheirDigest());
        a.how.Set("theirs");
        // Whether taking theirs throws away changes of the workspace.
        if (merge->YourRunCount() > 0 || merge->ConflictRunCount() > 0)
            a.force.Set("yes");
        else if (merge->TheirRunCount() > 0)
            a.force.Set("theirs");
        else
            a.force.Set("no");
        break;
    case CMS_YOURS:
        a.Digest(merge->YourDigest());
        a.how.Set("yours");
        break;
    default:
        break;
    }
    return result;
}

}  // namespace

void clientCloseMerge(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    if (e->Test())
        return;
    std::unique_ptr<StrBuf> confirm = Copy(client, "mergeConfirm");
    std::unique_ptr<StrBuf> decline = Copy(client, "mergeDecline");
    std::unique_ptr<StrBuf> perms = Copy(client, "mergePerms");
    std::unique_ptr<StrBuf> mode = Copy(client, "mergeAuto");
    ClientMerge *merge = FindMerge(client, *handle, e);
    if (!merge)
        return;

    merge->CloseFiles(e);
    if (e->Test() || merge->errorFlag) {
        Answer().Send(client, decline.get());
    } else if (confirm) {
        Answer answer;
        bool interactive = false;
        RepeatedAnswers repeats;
        for (;;) {
            if (repeats.GiveUp(e))
                break;
            if (perms)
                merge->SetPerms("rw", e);
            int result;
            // The modes are lower-case words; anything else asks the user.
            if (mode && *mode == "safe")
                result = merge->AutoResolve(CMF_SAFE);
            else if (mode && *mode == "force")
                result = merge->AutoResolve(CMF_FORCE);
            else if (mode && *mode == "auto")
                result = merge->AutoResolve(CMF_AUTO);
            else {
                result = UserOf(client)->Resolve(merge, e);
                interactive = true;
            }
            result = Describe(client, merge, result, answer, confirm.get(), decline.get());
            if (e->Test())
                break;
            merge->Select(result, e);
            if (!e->Test() || answer.reply == decline.get() || !interactive)
                break;
            // The move failed: the user chooses again.
            repeats.Note(StrNum(result));
            answer.Clear();
            client->ReportError(e);
        }
        if (!e->Test() && perms)
            merge->ApplyPerms(perms->Text(), e);
        if (e->Test())
            answer.reply = decline.get();
        answer.Send(client, answer.reply);
    }

    if (e->Test())
        merge->errorFlag = 1;
    client->ReportError(e);
    delete merge;
}

void clientActionResolve(Client *client, Error *e)
{
    StrPtr *type = client->GetVar("rActionType", e);
    StrPtr *autoResult = client->GetVar("rAutoResult", e);
    bool preview = client->GetVar("preview") != nullptr;
    StrPtr *confirm = client->GetVar("confirm");
    StrPtr *decline = client->GetVar("decline");
    if (!preview && !e->Test() && (!confirm || !decline))
        e->Set(MsgSupp::NoParm) << "confirm/decline";
    if (e->Test() || !type->Length()) {
        client->ReportError(e);
        return;
    }

    ClientUser *ui = UserOf(client);
    MergeUserOf<ClientUser> user(ui);
    ClientResolveAction action(&user);
    for (int i = 0; i < ClientResolveAction::fieldCount; i++) {
        const ClientResolveAction::Field &f = ClientResolveAction::fields[i];
        StrPtr *v = client->GetVar(f.var);
        if (!v)
            continue;
        Error &m = action.*f.member;
        // A message that does not hold together is a broken peer.
        if (!m.UnMarshallRaw(*v)) {
            *e = m;
            return;
        }
        m.Snap();
    }
    action.autoResult = ClientResolveAction::AutoResultFrom(autoResult);

    int result = ui->Resolve(&action, preview ? 1 : 0, e);
    const StrPtr *reply = confirm;
    const char *choice = "rOptSkip";
    if (e->Test()) {
        ui->Message(e);
        e->Clear();
        if (preview)
            return;
        reply = decline;
    } else {
        if (preview)
            return;
        if (result == CMS_THEIRS)
            choice = "rOptTheirs";
        else if (result == CMS_YOURS)
            choice = "rOptYours";
        else if (result == CMS_MERGED)
            choice = "rOptMerge";
        else
            reply = decline;
    }
    client->SetVar("rUserResult", choice);
    client->Confirm(reply);
}
