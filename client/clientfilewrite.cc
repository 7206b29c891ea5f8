// The file write handlers: "client-OpenFile", "client-WriteFile" and
// "client-CloseFile" (and their Diff and Match forms) receive a file the
// server sends.  Nothing is answered here: the server learns the outcome
// from a later "client-Ack" naming the handle, which declines when the
// handle recorded an error.
#include <climits>
#include <cerrno>
#include <memory>

#include "client/client.h"
#include "client/clientdelta.h"
#include "client/clientfile.h"
#include "client/clienthandles.h"
#include "client/clientprogress.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "support/tunable.h"

namespace {

bool IsText(FileSysType t)
{
    int k = FileSysKind(t);
    return k == FTYPE_TEXT || k == FTYPE_UNICODE || k == FTYPE_UTF16 || k == FTYPE_UTF8;
}

// Types whose bytes on disk are not the bytes sent are digested by the
// handler as received; the rest by the file object as written.
bool HandlerDigests(FileSysType t)
{
    return (IsText(t) && !(t & FTYPE_M_COMPMASK)) || (t & FTYPE_M_APPLE) ||
           FileSysKind(t) == FTYPE_RESOURCE;
}

// A binary file is written byte for byte (line-end bits do not apply to
// it), so its size on disk must be the size announced; text, converted,
// uncompressed and Apple types legitimately differ.
bool SizeMustMatch(FileSysType t)
{
    return FileSysKind(t) == FTYPE_BINARY && !(t & (FTYPE_M_COMPMASK | FTYPE_M_APPLE));
}

// The name the messages give: the destination, not its temporary.
const StrPtr &Destination(ClientFile *cf)
{
    if (cf->isDiff)
        return cf->diffPath;
    return *(cf->target ? cf->target : cf->file)->Name();
}

FileSys *NewFile(Client *client, FileSysType type)
{
    ClientUser *ui = client->GetUi();
    return ui ? ui->File(type) : FileSys::Create(type);
}

struct OpenVars {
    StrPtr *digest;
    StrPtr *digestType;
    StrPtr *noclobber;
    StrPtr *perms;
    StrPtr *time;
    StrPtr *fileSize;
    StrPtr *diffFlags;
    StrPtr *serverSize;
};

// The destination of "client-OpenFile": checked, then written through a
// temporary beside it when it exists.
void OpenPlain(Client *client, ClientFile *cf, const OpenVars &v, bool existed, Error *e)
{
    FileSys *f = cf->file;
    StrBuf path(*f->Name());

    if (existed) {
        Error de;
        StrBuf have;
        f->ComputeDigest(Client::ParseDigestType(v.digestType), &have, &de);
        if (de.Test() || !v.digest || have != *v.digest) {
            e->Set(MsgClient::CantUpdateModified) << "update" << path;
            return;
        }
    }

    int st = f->Stat();
    if (v.noclobber && (st & FSF_WRITEABLE) && !(st & FSF_SYMLINK)) {
        e->Set(MsgClient::CantClobber) << path;
        return;
    }

    if ((st & (FSF_EXISTS | FSF_SYMLINK)) && !(st & (FSF_SPECIAL | FSF_DIRECTORY)) &&
        f->NoHandler()) {
        FileSys *t = NewFile(client, f->type);
        if (!t) {
            e->Set(MsgClient::FileOpenError);
            return;
        }
        t->contentCharSet = f->contentCharSet;
        t->MakeLocalTemp(path.Text());
        t->SetDeleteOnClose();
        cf->target = f;
        cf->file = f = t;
    } else if (st & FSF_SYMLINK) {
        f->Unlink(e);
        if (e->Test())
            return;
        f->SetDeleteOnClose();
    } else if (!(st & FSF_EXISTS)) {
        Error me;
        f->MkDir(path, &me);
        if (me.Test()) {
            e->Set(MsgClient::CantMakeDir) << path;
            return;
        }
        f->SetDeleteOnClose();
    } else if (!(st & (FSF_DIRECTORY | FSF_SPECIAL))) {
        Error ignored;
        f->Chmod2(FPM_RW, &ignored);
    }
    // A directory or special file is left as it is: opening it for
    // writing fails below, and making it "writable" would take a
    // directory's search bits away.

    f->perms = v.perms && *v.perms == "rw" ? FPM_RW : FPM_RO;
    if (v.time)
        f->modTime = StrPtr::TextToInt64(v.time->Text());
    if (v.fileSize) {
        f->sizeHint = StrPtr::TextToInt64(v.fileSize->Text());
        cf->announcedSize = f->sizeHint;
    }

    if (v.serverSize) {
        int64_t size = StrPtr::TextToInt64(v.serverSize->Text());
        ClientUser *ui = client->GetUi();
        if (ClientProgress *p = ui ? ui->CreateProgress(2, size) : nullptr) {
            cf->progress = new ClientProgressReport(p);
            cf->progress->Description(path);
            cf->progress->Units(3);  // kilobytes
            cf->progress->Total(size / 1024);
        }
    }
}

// The link's target resolved against the link's directory.
void LinkTargetPath(ClientFile *cf, StrBuf &out)
{
    StrBuf text(cf->linkTarget);
    for (int i = 0; i < text.Length(); i++)
        if (text[i] == '\n') {
            text.SetLength(i);
            text.Terminate();
            break;
        }
    std::unique_ptr<PathSys> dir(PathSys::Create());
    dir->Set(*cf->file->Name());
    dir->ToParent();
    std::unique_ptr<PathSys> p(PathSys::Create());
    p->SetFromLocal(*dir, text);
    out.Set(*p);
}

}  // namespace

void clientOpenFile(Client *client, Error *e)
{
    client->CountFileReceived();
    ClientFile::SetNullSync(Tunables::Value(TUNE_FILESYS_CLIENT_NULLSYNC) != 0);
    if (ClientFile::NullSync())
        return;

    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrBuf path(pathVar ? *pathVar : StrPtr::Empty);
    StrPtr *handleVar = client->GetVar("handle", e);
    StrPtr *funcVar = client->GetVar("func", e);
    OpenVars v;
    v.digest = client->GetVar("digest");
    v.digestType = client->GetVar("digestType");
    v.noclobber = client->GetVar("noclobber");
    if (v.noclobber && *v.noclobber == "false")
        v.noclobber = nullptr;
    v.perms = client->GetVar("perms");
    v.time = client->GetVar("time");
    v.fileSize = client->GetVar("fileSize");
    v.diffFlags = client->GetVar("diffFlags");
    v.serverSize = client->GetVar("serverSize");
    client->SetSyncTime(0);

    if (e->Test()) {
        if (e->GetSeverity() >= E_FATAL || !handleVar)
            return;
        ClientFile *failed = new ClientFile(nullptr);
        failed->errorFlag = 1;
        if (!client->GetHandles()->Install(*handleVar, failed, e))
            delete failed;
        client->ReportError(e);
        return;
    }
    StrBuf handle(*handleVar);
    StrBuf func(*funcVar);

    bool existed = v.digestType && FileSys::FileExists(path.Text());

    FileSys *f = client->File("path", "type", e);
    ClientFile *cf = new ClientFile(f);
    if (!f && !e->Test())
        e->Set(MsgClient::FileOpenError);
    if (e->Test()) {
        // MakeFile reported its own causes; a bad type code goes unshown.
        cf->errorFlag = 1;
        e->Clear();
    }
    if (!client->GetHandles()->Install(handle, cf, e)) {
        delete cf;
        return;
    }
    if (cf->errorFlag)
        return;

    if (handle == "sync")
        client->GetHandles()->AnyErrors(handle);

    if (func == "client-OpenDiff" || func == "client-OpenMatch") {
        cf->isDiff = 1;
        f->SetDeleteOnClose();
        cf->diffPath.Set(path);
        if (v.diffFlags)
            cf->diffFlags.Set(*v.diffFlags);
        // A connection confined to its directories writes nothing outside
        // them, its own temporaries included.
        if (client->GetClientPathList().IsSet())
            f->MakeLocalTemp(path.Text());
        else
            f->MakeGlobalTemp();
        if (func == "client-OpenMatch")
            client->SetupMatch(cf, e);
    } else {
        OpenPlain(client, cf, v, existed, e);
    }

    if (!e->Test()) {
        f = cf->file;
        f->Open(FOM_WRITE, e);
        if (e->Test())
            client->NoteFileErrno(errno);
        cf->linkTarget.Clear();
        if (!v.digestType && v.digest && Tunables::Value(TUNE_LBR_VERIFY_OUT) &&
            FileSysKind(f->type) != FTYPE_SYMLINK) {
            cf->serverDigest.Set(*v.digest);
            cf->digester = new MD5;
            if (!HandlerDigests(f->type))
                f->SetDigest(cf->digester);
        }
        f->Translator(client->GetTranslator(0));
    }

    if (e->Test()) {
        cf->errorFlag = 1;
        client->ReportError(e);
    }
}

void clientWriteFile(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *data = client->GetVar("data", e);
    if (data)
        client->AddBytesReceived(data->Length());
    if (ClientFile::NullSync() || e->Test())
        return;

    ClientFile *cf = ClientFile::Find(client, *handle, e);
    if (!cf || cf->errorFlag || !cf->file)
        return;
    FileSys *f = cf->file;

    if (cf->serverDigest.Length() && HandlerDigests(f->type))
        cf->digester->Update(*data);

    bool link = FileSysKind(f->type) == FTYPE_SYMLINK;
    if (link && cf->linkTarget.Length() + data->Length() > PATH_MAX) {
        // No link target is that long; do not collect one without end.
        errno = ENAMETOOLONG;
        e->SysError("symlink", Destination(cf).Text());
    } else {
        f->Write(data->Text(), data->Length(), e);
        if (e->Test())
            client->NoteFileErrno(errno);
        else if (link && data->Length())
            cf->linkTarget.Append(data);
    }

    if (cf->progress)
        cf->progress->Increment(data->Length() / 1024,
                                e->Test() ? ProgressReport::ReportFailed : ProgressReport::ReportStep);

    if (e->Test()) {
        cf->errorFlag = 1;
        client->ReportError(e);
    }
}

void clientCloseFile(Client *client, Error *e)
{
    if (ClientFile::NullSync())
        return;
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *funcVar = client->GetVar("func", e);
    StrPtr *commit = client->GetVar("commit");
    if (e->Test())
        return;
    StrBuf func(*funcVar);
    ClientFile *cf = ClientFile::Find(client, *handle, e);
    if (!cf)
        return;
    FileSys *f = cf->file;

    // A link may not lead where the server could not write itself.
    if (f && FileSysKind(f->type) == FTYPE_SYMLINK) {
        StrBuf target;
        LinkTargetPath(cf, target);
        std::unique_ptr<FileSys> check(FileSys::Create(FTYPE_BINARY));
        check->Set(target);
        int skip = 1;
        if (Tunables::Value(TUNE_FILESYS_RESTRICTSYMLINKS))
            skip = client->GetClientPath().Length() ? 0 : 1;
        client->CheckFilePath(check.get(), e, skip);
    }

    if (f) {
        if (!e->Test() && !cf->errorFlag) {
            int64_t size = f->GetSize();
            if (size > 0 && size < f->sizeHint)
                f->Truncate(size, e);
            if (!e->Test() && commit && cf->announcedSize >= 0 && SizeMustMatch(f->type) &&
                size != cf->announcedSize)
                e->Set(MsgClient::FileSizeDiffers)
                    << Destination(cf) << static_cast<long long>(size)
                    << static_cast<long long>(cf->announcedSize);
        }
        const bool failedBefore = e->Test();
        f->Close(e);
        // A buffered write can fail only now.
        if (!failedBefore && e->Test())
            client->NoteFileErrno(errno);
        client->SetSyncTime(static_cast<int>(f->modTime ? f->modTime : f->StatModTime()));
    }

    // A file rebuilt from chunks is whole only when every chunk came; its
    // digest is the finished file's, whatever order the chunks came in.
    StrBuf rebuilt;
    if (!e->Test() && !cf->errorFlag && f && cf->delta)
        FinishDelta(cf, &rebuilt, e);

    if (!e->Test() && !cf->errorFlag && cf->serverDigest.Length() && commit) {
        StrBuf got;
        if (cf->delta)
            got.Set(rebuilt);
        else
            cf->digester->Final(&got);
        if (got != cf->serverDigest)
            e->Set(MsgClient::FileCorrupted) << Destination(cf) << got << cf->serverDigest;
    }

    if (!e->Test() && !cf->errorFlag && f) {
        if (cf->isDiff) {
            if (func == "client-CloseMatch") {
                clientCloseMatch(client, cf, e);
                return;
            }
            if (ClientUser *ui = client->GetUi()) {
                std::unique_ptr<FileSys> other(ui->File(f->type));
                if (other) {
                    other->contentCharSet = f->contentCharSet;
                    other->Set(cf->diffPath);
                    ui->Diff(f, other.get(), 0, cf->diffFlags.Text(), e);
                }
            }
        } else if (commit) {
            if (cf->target) {
                f->Rename(cf->target, e);
                if (!e->Test())
                    f->ClearDeleteOnClose();
            } else {
                f->ClearDeleteOnClose();
            }
        }
    }

    if (cf->progress)
        cf->progress->Increment(0, e->Test() || cf->errorFlag ? ProgressReport::ReportFailed
                                                              : ProgressReport::ReportDone);
    if (e->Test()) {
        cf->errorFlag = 1;
        client->ReportError(e);
    }
    // The entry keeps the error flag for the server's "client-Ack".
    delete cf;
}
