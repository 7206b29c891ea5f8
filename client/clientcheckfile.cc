// "client-CheckFile": what a workspace file is (missing, as in the depot,
// or present, and with which type) before the server adds or reverts it;
// "client-ConvertFile": a workspace file re-encoded in place from one
// character set to another.
#include <memory>

#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/filesys.h"
#include "files/ignore.h"
#include "files/pathsys.h"
#include "i18n/charset.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"

namespace {

// The reply carries one value of each name: the received one would go
// out again after it.
void Answer(Client *client, const char *name, const StrPtr &value)
{
    // value may be the received variable itself.
    StrBuf v(value);
    client->RemoveVar(name);
    client->SetVar(name, v);
}

// A refusal or a note for the user; refusals also count as errors.
void Show(Client *client, Error &msg, bool count)
{
    if (ClientUser *ui = client->GetUi())
        ui->Message(&msg);
    if (count)
        client->CountError();
}

// "digestType" as this check reads it: a name it does not know is a
// binary Git blob digest.
int CheckDigestKind(const StrPtr *name)
{
    int kind = Client::ParseDigestType(name);
    return kind ? kind : FS_DIGEST_GIT_BLOB_SIZED;
}

// The byte count of a file's content as its own type reads it (line ends
// and encodings converted); the size on disk when it cannot be read so.
int64_t ContentSize(Client *client, FileSys *f, FileSysType type, int64_t onDisk)
{
    switch (FileSysKind(type)) {
    case FTYPE_BINARY:
    case FTYPE_DIRECTORY:
    case FTYPE_SPECIAL:
    case FTYPE_MISSING:
    case FTYPE_CANTREAD:
    case FTYPE_EMPTY:
        return onDisk;
    }
    ClientUser *ui = client->GetUi();
    std::unique_ptr<FileSys> typed(ui ? ui->File(type) : FileSys::Create(type));
    if (!typed)
        return onDisk;
    typed->contentCharSet = f->contentCharSet;
    typed->Set(*f->Name());
    Error e;
    int64_t n = typed->ComputeMD5(nullptr, &e);
    return e.Test() ? onDisk : n;
}

// The symbolic link on the way from path up to stop (inclusive) that
// refuses the file: path itself when it links to a directory (tested
// while links <= 2), else the first parent that is a link.  False when
// there is none.
bool LinkOnTheWay(FileSys *f, const StrPtr &stop, int links, StrBuf &at)
{
    int st = f->Stat();
    if (links <= 2 && (st & FSF_SYMLINK) && (st & FSF_DIRECTORY)) {
        at.Set(*f->Name());
        return true;
    }
    std::unique_ptr<PathSys> dir(PathSys::Create());
    dir->Set(*f->Name());
    std::unique_ptr<FileSys> d(FileSys::Create(FTYPE_BINARY));
    while (dir->ToParent() && dir->Length()) {
        d->Set(*dir);
        if (d->Stat() & FSF_SYMLINK) {
            at.Set(*dir);
            return true;
        }
        if (!StrPtr::CompareByCaseMode(dir->Text(), stop.Text()))
            break;
    }
    return false;
}

}  // namespace

int Client::AltSyncCheckFile(const StrPtr &confirm, const StrPtr &typeName, Error *e)
{
    if (!GetVar("altSync"))
        return 0;
    ClientAltSyncHandler *agent = GetAltSyncHandler(e);
    if (e->Test())
        return 1;
    if (!agent)
        return 0;
    StrBufDict results;
    int outcome = agent->Send(e, &results, nullptr);
    // An agent that cannot be started leaves its error: the caller stops.
    if (e->Test())
        return 1;
    StrPtr *answer = results.GetVar("checkFile");
    // "exists", or no usable answer: the local check decides.
    if (outcome != 0 || !answer || *answer == "exists")
        return 0;
    const char *status = "exists";
    for (const char *known : {"same", "missing", "virtual"})
        if (*answer == known)
            status = known;
    Answer(this, "type", typeName);
    Answer(this, "status", StrPtr(status));
    Confirm(&confirm);
    return 1;
}

void clientCheckFile(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrBuf path(pathVar ? *pathVar : StrPtr::Empty);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test()) {
        // A missing variable is the dispatcher's; anything else is shown.
        if (e->GetSeverity() < E_FATAL)
            client->ReportError(e);
        return;
    }
    StrBuf confirm(*confirmVar);

    StrPtr *sendFileSize = client->GetVar("sendFileSize");
    StrPtr *fileSizeVar = client->GetVar("fileSize");
    bool thresholdGiven = fileSizeVar != nullptr;
    int64_t threshold = fileSizeVar ? StrPtr::TextToInt64(fileSizeVar->Text()) : 0;
    // Not echoed unless asked for.
    if (!sendFileSize && fileSizeVar)
        client->RemoveVar("fileSize");

    StrPtr *type = client->GetVar("type");
    StrPtr *type2 = client->GetVar("type2");
    StrPtr *type3 = client->GetVar("type3");
    StrPtr *forceType = client->GetVar("forceType");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *digestType = client->GetVar("digestType");
    StrPtr *scanSize = client->GetVar("scanSize");
    StrPtr *ignore = client->GetVar("ignore");
    StrPtr *checkLinks = client->GetVar("checkLinks");
    StrPtr *checkLinksN = client->GetVar("checkLinksN");
    StrPtr *revertMove = client->GetVar("revertmovecheck");
    StrPtr *revertMoveDir = client->GetVar("revertmovedirnotempty");
    int links = checkLinksN ? static_cast<int>(StrPtr::TextToInt64(checkLinksN->Text())) : 0;

    // A moved file cannot go back where a directory with other files now is.
    if (revertMove) {
        int n = client->CountDirEntries(path, e);
        if (e->Test()) {
            client->ReportError(e);
            return;
        }
        if (n >= 1) {
            if (revertMoveDir) {
                Error m;
                m.Set(MsgClient::DirNotEmpty) << *revertMoveDir;
                Show(client, m, true);
            }
            Error m;
            m.Set(MsgClient::CantRevertMoved) << *revertMove << path << path;
            Show(client, m, true);
            return;
        }
    }

    StrBuf typeOut;
    StrBuf status;

    if (digest && digestType) {
        // Only the digest decides: the server's type goes back unchanged.
        if (!client->GetVar("type", e))
            return;
        StrBuf have;
        std::unique_ptr<FileSys> f(client->File("path", "type", e));
        if (!f)
            return;
        int st = f->Stat();
        if (!(st & (FSF_EXISTS | FSF_SYMLINK))) {
            status.Set("missing");
        } else if (!Client::ContentReadable(f.get(), st)) {
            status.Set("exists");
        } else {
            Error de;
            f->ComputeDigest(CheckDigestKind(digestType), &have, &de);
            status.Set(!de.Test() && have == *digest ? "same" : "exists");
        }
        f.reset();
        Answer(client, "type", *type);
        Answer(client, "status", status);
        client->Confirm(&confirm);
        client->ReportError(e);
        return;
    }

    typeOut.Set(type ? type->Text() : "text");
    if (client->AltSyncCheckFile(confirm, typeOut, e)) {
        client->ReportError(e);
        return;
    }

    if (checkLinks) {
        std::unique_ptr<FileSys> f(client->MakeFile(path, FTYPE_BINARY, nullptr, e));
        if (!f)
            return;
        StrBuf at;
        if (LinkOnTheWay(f.get(), *checkLinks, links, at)) {
            Error m;
            m.Set(MsgClient::SymlinkCantAdd) << path << at;
            Show(client, m, true);
            return;
        }
    }

    if (ignore) {
        const char *config = client->GetEnviro()->Get("V9CONFIG");
        if (client->GetIgnore()->Reject(path, client->GetIgnoreFile(), config)) {
            Error m;
            m.Set(MsgClient::TypeCantAdd) << path << "ignored";
            Show(client, m, true);
            return;
        }
        if (*ignore == "client-Ack") {
            if (confirm.Length())
                client->Confirm(&confirm);
            return;
        }
    }

    if (!type) {
        // The client names the type from what the file holds.
        std::unique_ptr<FileSys> f(client->MakeFile(path, FTYPE_BINARY, nullptr, e));
        if (!f)
            return;
        int scan = scanSize ? static_cast<int>(StrPtr::TextToInt64(scanSize->Text())) : -1;
        FileSysType detected = f->CheckType(scan);
        int64_t size = f->GetSize();
        if (size < 0)
            size = 0;
        if (sendFileSize)
            Answer(client, "fileSize", StrNum(ContentSize(client, f.get(), detected, size)));
        int compress = thresholdGiven && threshold < size;
        Error msg;
        const char *name = Client::FileTypeName(f.get(), detected, client->GetXfiles(), compress,
                                                type2, forceType, type3, &msg);
        if (msg.GetSeverity() != E_EMPTY)
            Show(client, msg, false);
        if (!name) {
            client->CountError();
            return;
        }
        typeOut.Set(name);
        status.Set("exists");
    } else {
        std::unique_ptr<FileSys> f(client->File("path", digest ? "type" : nullptr, e));
        if (!f || e->Test())
            return;
        int st = f->Stat();
        int64_t size = f->GetSize();
        if (size < 0)
            size = 0;
        if (!(st & (FSF_EXISTS | FSF_SYMLINK))) {
            status.Set("missing");
        } else {
            status.Set("exists");
            bool linkOnDisk = (st & FSF_SYMLINK) != 0;
            bool linkType = FileSysKind(f->type) == FTYPE_SYMLINK;
            if (digest && linkOnDisk == linkType && Client::ContentReadable(f.get(), st) &&
                (!threshold || size == threshold)) {
                f->Translator(client->GetTranslator(1));
                StrBuf have;
                Error de;
                f->ComputeMD5(&have, &de);
                if (!de.Test() && have == *digest)
                    status.Set("same");
            }
        }
        if (sendFileSize)
            Answer(client, "fileSize", StrNum(size));
    }

    Answer(client, "type", typeOut);
    Answer(client, "status", status);
    client->Confirm(&confirm);
    client->ReportError(e);
}

void clientConvertFile(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrBuf path(pathVar ? *pathVar : StrPtr::Empty);
    StrPtr *perms = client->GetVar("perms", e);
    StrPtr *charset1 = client->GetVar("charset1");
    StrPtr *charset2 = client->GetVar("charset2");
    if (!e->Test() && (!charset1 || !charset2))
        e->Set(MsgSupp::NoParm) << "charset";
    if (e->Test())
        return;

    Enviro *env = client->GetEnviro();
    int cs1 = CharSetApi::Lookup(charset1->Text(), env);
    int cs2 = CharSetApi::Lookup(charset2->Text(), env);
    if (cs1 < 0 || cs2 < 0)
        return;

    std::unique_ptr<FileSys> source(client->File("path", "type", e));
    std::unique_ptr<FileSys> target;
    if (source && !e->Test()) {
        source->contentCharSet = cs1;
        int st = source->Stat();
        if (!(st & FSF_EXISTS) || (st & (FSF_SYMLINK | FSF_SPECIAL)))
            e->Set(MsgClient::FileOpenError);
    } else if (!e->Test()) {
        e->Set(MsgClient::FileOpenError);
    }

    if (!e->Test()) {
        ClientUser *ui = client->GetUi();
        target.reset(ui ? ui->File(source->type) : FileSys::Create(source->type));
        if (!target)
            e->Set(MsgClient::FileOpenError);
    }
    if (!e->Test()) {
        // Beside the source, so that the finished copy replaces it in one
        // rename; until then it goes with its object.
        target->MakeLocalTemp(path.Text());
        target->SetDeleteOnClose();
        target->contentCharSet = cs2;
        source->Translator(client->GetConverter(cs1, CharSetApi::UTF8));
        target->Translator(client->GetConverter(CharSetApi::UTF8, cs2));
        source->Open(FOM_READ, e);
        if (!e->Test())
            target->Open(FOM_WRITE, e);
    }
    if (!e->Test()) {
        std::unique_ptr<char[]> buf(new char[FileSys::BufferSize()]);
        for (;;) {
            int n = source->Read(buf.get(), FileSys::BufferSize(), e);
            if (n <= 0 || e->Test())
                break;
            target->Write(buf.get(), n, e);
            if (e->Test())
                break;
        }
    }

    Error closing;
    if (source)
        source->Close(e->Test() ? &closing : e);
    if (target)
        target->Close(e->Test() ? &closing : e);
    if (!e->Test()) {
        target->Rename(source.get(), e);
        if (!e->Test())
            source->Chmod2(FileSys::Perm(perms->Text()), e);
    }
    // A target left over (not renamed) is removed with its object.
    target.reset();
    source.reset();

    if (e->Test()) {
        e->Set(MsgClient::TranslationFailed) << path << *charset1 << *charset2;
        client->ReportError(e);
    }
}
