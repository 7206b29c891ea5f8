// The server changes workspace files without sending content:
// "client-DeleteFile", "client-MoveFile" and "client-ChmodFile".  A
// refused or failed change is reported and never confirmed; where the
// server named a handle, the handle records the failure for its later
// "client-Ack".
#include <cstring>
#include <memory>

#include "client/client.h"
#include "client/clientaltsync.h"
#include "client/clienthandles.h"
#include "client/clientprogress.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/error.h"
#include "support/lastchance.h"
#include "support/msgs.h"
#include "support/progress.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace {

// "false" means the switch is off.
StrPtr *Switch(Client *client, const char *name)
{
    StrPtr *v = client->GetVar(name);
    return v && *v == "false" ? nullptr : v;
}

// The entry keeps the failure after the placeholder is gone.
void MarkFailed(Client *client, const StrPtr *handle)
{
    if (!handle)
        return;
    LastChance *placeholder = new LastChance;
    placeholder->errorFlag = 1;
    Error ignored;
    client->GetHandles()->Install(*handle, placeholder, &ignored);
    delete placeholder;
}

// The answer to a change the server asked to confirm: a failed one is
// declined (or left unanswered without "decline"); otherwise "client-Ack"
// decides by the handle's record.
void Acknowledge(Client *client, bool failed, Error *e)
{
    if (!client->GetVar("confirm"))
        return;
    if (!failed) {
        clientAck(client, e);
        return;
    }
    client->SetSyncTime(0);
    // This answer reports the handle's failure: a later change under the
    // same handle is judged on its own.
    if (StrPtr *handle = client->GetVar("handle"))
        client->GetHandles()->AnyErrors(*handle);
    if (StrPtr *decline = client->GetVar("decline")) {
        StrBuf func(*decline);
        client->Confirm(&func);
    }
}

// The alt-sync agent's workspace root, where removing emptied
// directories stops; false without an agent.
bool AltSyncRoot(Client *client, StrBuf &root)
{
    if (!client->GetVar("altSync"))
        return false;
    Error ae;
    ClientAltSyncHandler *agent = client->GetAltSyncHandler(&ae);
    if (!agent || ae.Test())
        return false;
    root.Set(agent->GetClientRoot());
    return true;
}

// Where removing the emptied directories above path stops: at the first
// directory the server may not name, so the walk never leaves the
// permitted directories, or at root (the alt-sync agent's) when that
// comes first.
void StopDir(Client *client, const StrPtr &path, const StrPtr *root, StrBuf &out)
{
    std::unique_ptr<PathSys> dir(PathSys::Create());
    dir->Set(path);
    std::unique_ptr<FileSys> d(FileSys::Create(FTYPE_BINARY));
    out.Clear();
    while (dir->ToParent() && dir->Length()) {
        if (root && root->Length() && !StrPtr::CompareByCaseMode(dir->Text(), root->Text())) {
            out.Set(*dir);
            return;
        }
        d->Set(*dir);
        Error refused;
        if (!client->CheckFilePath(d.get(), &refused, 0)) {
            out.Set(*dir);
            return;
        }
    }
}

// Removes the directories that path's removal emptied.
void RemoveEmptied(Client *client, FileSys *f, const StrPtr &path, const StrPtr *root)
{
    StrBuf stop;
    StopDir(client, path, root, stop);
    f->keepDir.Set(stop);
    Error ignored;
    f->RmDir(path, &ignored);
}

// The delete itself, once the file object is made; false when it failed
// (reported, the handle marked).
bool Delete(Client *client, FileSys *f, const StrPtr *handle, Error *e)
{
    StrBuf path(*f->Name());
    StrPtr *noclobber = Switch(client, "noclobber");
    StrPtr *rmdir = Switch(client, "rmdir");
    StrPtr *revertRmdir = client->GetVar("revertmovermdir");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *digestType = client->GetVar("digestType");

    int st = f->Stat();
    // A directory is no file to delete.
    if ((st & FSF_DIRECTORY) && !(st & FSF_SYMLINK))
        return true;

    if (digestType) {
        StrBuf have;
        Error de;
        if (Client::ContentReadable(f, st))
            f->ComputeDigest(Client::ParseDigestType(digestType), &have, &de);
        else
            de.Set(MsgClient::FileOpenError);
        if (de.Test() || !digest || have != *digest) {
            MarkFailed(client, handle);
            e->Set(MsgClient::CantUpdateModified) << "delete" << path;
            client->ReportError(e);
            return false;
        }
    }

    if (noclobber && handle && (st & FSF_WRITEABLE) && !(st & FSF_SYMLINK)) {
        MarkFailed(client, handle);
        e->Set(MsgClient::CantClobber) << path;
        client->ReportError(e);
        return false;
    }

    if (revertRmdir) {
        int n = client->CountDirEntries(*revertRmdir, e);
        if (e->Test()) {
            client->ReportError(e);
            return false;
        }
        if (n >= 2) {
            MarkFailed(client, handle);
            e->Set(MsgClient::DirNotEmpty) << *revertRmdir;
            client->ReportError(e);
            return false;
        }
    }

    f->Unlink(e);
    if (e->Test()) {
        int now = f->Stat();
        if (now & (FSF_EXISTS | FSF_SYMLINK)) {
            // Still there: the server must not count it as deleted.
            MarkFailed(client, handle);
            client->ReportError(e);
            if (!(st & FSF_WRITEABLE) && (now & FSF_WRITEABLE)) {
                Error ignored;
                f->Chmod(FPM_RO, &ignored);
            }
            return false;
        }
        // Already gone: that is what the server wanted.
        e->Clear();
    }

    if (rmdir || revertRmdir) {
        if (rmdir && *rmdir == "preserveCWD")
            f->keepCwd = 1;
        StrBuf root;
        bool agent = AltSyncRoot(client, root);
        RemoveEmptied(client, f, path, agent ? &root : nullptr);
    }
    return true;
}

}  // namespace

int Client::CountDirEntries(const StrPtr &path, Error *e)
{
    std::unique_ptr<FileSys> d(FileSys::Create(FTYPE_BINARY));
    d->Set(path);
    // Listing tells the server what is there: only where it may look.
    if (!CheckFilePath(d.get(), e, 0))
        return 0;
    int st = d->Stat();
    if (!(st & FSF_DIRECTORY) || (st & FSF_SYMLINK))
        return 0;
    std::unique_ptr<StrArray> names(d->ScanDir(e));
    return names ? names->Count() : 0;
}

void clientDeleteFile(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    if (!pathVar)
        return;
    StrBuf path(*pathVar);
    StrPtr *handleVar = client->GetVar("handle");
    StrBuf handle(handleVar ? *handleVar : StrPtr::Empty);
    const StrPtr *named = handleVar ? &handle : nullptr;

    std::unique_ptr<ClientProgressReport> progress;
    if (ClientUser *ui = client->GetUi())
        if (ClientProgress *p = ui->CreateProgress(7, 0)) {
            progress.reset(new ClientProgressReport(p));
            progress->Description(path);
            progress->Units(2);
            progress->Total(1);
        }
    client->SetSyncTime(0);

    bool done = false;
    if (e->Test()) {
        client->ReportError(e);
    } else {
        std::unique_ptr<FileSys> f(client->File("path", "type", e));
        if (!f || e->Test()) {
            // The causes of a missing object were reported already.
            client->ReportError(e);
        } else {
            done = Delete(client, f.get(), named, e);
        }
    }

    if (progress)
        progress->Position(done ? 1 : 0,
                           done ? ProgressReport::ReportDone : ProgressReport::ReportFailed);
    Acknowledge(client, !done, e);
}

void clientMoveFile(Client *client, Error *e)
{
    client->ClearTransVars();
    StrDict *names = client->GetFileNameDict();
    StrPtr *pathVar = names->GetVar("path", e);
    StrBuf path(pathVar ? *pathVar : StrPtr::Empty);
    StrPtr *path2Var = names->GetVar("path2", e);
    StrBuf path2(path2Var ? *path2Var : StrPtr::Empty);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test())
        return;
    StrBuf confirm(*confirmVar);
    StrPtr *rmdir = Switch(client, "rmdir");
    StrPtr *force = client->GetVar("force");
    StrPtr *perm = client->GetVar("perm");

    std::unique_ptr<FileSys> source(client->File("path", "type", e));
    if (!source || e->Test())
        return;
    int st = source->Stat();
    if (!(st & (FSF_EXISTS | FSF_SYMLINK))) {
        e->Set(MsgClient::FileMissing) << path;
        client->ReportError(e);
        return;
    }
    source->perms = perm && !(st & FSF_WRITEABLE) ? FPM_RO : FPM_RW;

    std::unique_ptr<FileSys> target(client->File("path2", "type", e));
    if (!target || e->Test())
        return;

    // Back over the directory that the original file became: allowed when
    // it holds nothing but the file being moved.
    bool intoOwnDir = false;
    int tst = target->Stat();
    if ((tst & FSF_DIRECTORY) &&
        (strstr(path.Text(), path2.Text()) || strstr(path2.Text(), path.Text()))) {
        std::unique_ptr<StrArray> entries(target->ScanDir(e));
        if (entries && entries->Count() == 1)
            intoOwnDir = true;
        else if (entries && entries->Count() >= 2)
            e->Set(MsgClient::DirNotEmpty) << path2;
    }

    // A change of case only is no overwrite for a server that tells cases
    // apart.
    if (!e->Test() && (tst & (FSF_EXISTS | FSF_SYMLINK)) && !force && !intoOwnDir &&
        (client->GetServerNocase() || StrPtr::CompareByCaseMode(path.Text(), path2.Text())))
        e->Set(MsgClient::CantOverwrite) << path2;

    if (!e->Test()) {
        target->MkDir(path2, e);
        if (!e->Test())
            source->Rename(target.get(), e);
        if (!e->Test() && rmdir)
            RemoveEmptied(client, source.get(), path, nullptr);
    }
    source.reset();
    target.reset();

    if (e->Test()) {
        client->ReportError(e);
        return;
    }
    client->Confirm(&confirm);
}

void clientChmodFile(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *perms = client->GetVar("perms", e);
    if (!perms)
        return;
    StrBuf mode(*perms);
    StrPtr *time = client->GetVar("time");

    bool done = false;
    std::unique_ptr<FileSys> f(client->File(e));
    if (f && !e->Test()) {
        // Only a file open for edit (writable) takes the server's time.
        if (time && (f->Stat() & FSF_WRITEABLE)) {
            f->modTime = StrPtr::TextToInt64(time->Text());
            f->ChmodTime(e);
        }
        if (!e->Test())
            f->Chmod2(FileSys::Perm(mode.Text()), e);
        done = !e->Test();
    }
    f.reset();
    client->ReportError(e);
    Acknowledge(client, !done, e);
}
