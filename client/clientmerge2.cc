/*
 * Resolves a file by keeping one of two whole versions: the incoming text is written to a
 * temporary and set against the workspace file. OpenFiles, Write and CloseFiles run in that order;
 * then AutoResolve or Resolve picks a side and Select carries it out. With a base digest,
 * CloseFiles turns three digests into change flags for AutoResolve to read; without one,
 * AutoResolve compares the two files. The factory at the end chooses between this class and the
 * three-way ones.
 */
#include "client/clientmerge.h"
#include "client/clienttools.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

// Help gets just the array, so the closing nullptr marks its end. Keep the entries in step with
// the answers tested in Resolve.
const char *const kHelp2[] = {
    "Two-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "",
    "    Diff:",
    "            d               Diff their file against yours->",
    "",
    "    Edit:",
    "            et              Edit their file (read/write).",
    "            ey              Edit your file (read/write).",
    "",
    "    Misc:",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    nullptr,
};

// Hex digits, whatever their case.
bool Same(const StrBuf &a, const StrBuf &b)
{
    return a.Length() == b.Length() && !StrPtr::CompareNoCase(a.Text(), b.Text());
}

}  // namespace

ClientMerge2::ClientMerge2(MergeUser *ui, FileSysType yourType, FileSysType theirType)
    : ClientMerge(ui), yoursChanged(0), theirsChanged(0), conflict(0), bothChanged(0), digestMode(0)
{
    yours = MakeFile(yourType);
    theirs = MakeFile(theirType);
    // Theirs is a temporary and is marked for deletion; yours is the workspace file and must not
    // be.
    if (theirs)
        theirs->SetDeleteOnClose();
    digester.reset(new MD5);
}

ClientMerge2::~ClientMerge2()
{
    if (theirs)
        theirs->Translator(nullptr);
    theirs.reset();
    yours.reset();
}

// Must come before OpenFiles, which hashes the workspace file only if digestMode is already set. A
// null digest leaves the merge comparing files instead.
void ClientMerge2::SetBaseDigest(const StrPtr *digest)
{
    if (!digest)
        return;
    baseDigest.Set(digest);
    digestMode = 1;
}

void ClientMerge2::SetTheirTime(const StrPtr *seconds)
{
    StampAtClose(theirs.get(), seconds);
}

void ClientMerge2::SetPerms(const char *perms, Error *e)
{
    ChmodFile(yours.get(), perms, e);
}

void ClientMerge2::OpenFiles(const StrPtr *path, Error *e, CharSetCvt *cvt, int charset)
{
    if (!Present(yours.get(), path, e) || !Present(theirs.get(), path, e))
        return;
    yours->Set(*path);
    if (digestMode) {
        yours->ComputeMD5(&yourDigest, e);
        if (e->Test())
            return;
    }
    theirs->MakeLocalTemp(path->Text());
    theirs->perms = FPM_RW;
    theirs->Open(FOM_WRITE, e);
    if (e->Test())
        return;
    theirs->Translator(cvt);
    if (charset) {
        yours->contentCharSet = charset;
        theirs->contentCharSet = charset;
    }
}

void ClientMerge2::Write(const StrPtr *data, const StrPtr *, Error *e)
{
    if (!Present(theirs.get(), yours ? yours->Name() : nullptr, e) || !data)
        return;
    theirs->Write(data->Text(), data->Length(), e);
    // The digest covers the data as received, not as converted for the file, and skips a chunk
    // whose write failed.
    if (digestMode && !e->Test())
        digester->Update(data->Text(), static_cast<size_t>(data->Length()));
}

// At most one flag gets set. With base A: yours B and theirs A sets yoursChanged, A and B sets
// theirsChanged, B and C sets conflict, B and B sets bothChanged, and A and A sets none.
void ClientMerge2::CloseFiles(Error *e)
{
    if (!theirs)
        return;
    theirs->Close(e);
    // The client's converter is only borrowed.
    theirs->Translator(nullptr);
    if (!digestMode)
        return;
    digester->Final(&theirDigest);
    if (!Same(baseDigest, yourDigest)) {
        if (Same(baseDigest, theirDigest))
            yoursChanged = 1;
        else if (!Same(yourDigest, theirDigest))
            conflict = 1;
        else
            bothChanged = 1;
    } else if (!Same(baseDigest, theirDigest)) {
        theirsChanged = 1;
    }
}

// The mode does not alter the outcome here; without digests it selects the message for files that
// differ, and with digests it is not read.
int ClientMerge2::AutoResolve(int mode)
{
    Error msg;
    if (digestMode) {
        msg.Set(MsgClient::NonTextDiff) << yoursChanged << theirsChanged << bothChanged << conflict;
        ui->Message(&msg);
        if (conflict)
            return CMS_SKIP;
        return yoursChanged ? CMS_YOURS : CMS_THEIRS;
    }
    // A file that cannot be compared is not known to be equal: taking
    // theirs could throw away a workspace file that differs.
    Error ce;
    // A missing file counts as different, so the result is a skip.
    int differ = yours && theirs ? yours->Compare(theirs.get(), &ce) : 1;
    if (differ || ce.Test()) {
        msg.Set(mode == CMF_FORCE ? MsgClient::NonTextFileMerge : MsgClient::MustResolve);
        ui->Message(&msg);
        return CMS_SKIP;
    }
    msg.Set(MsgClient::NonTextDiff) << 0 << 0 << 1 << 0;
    ui->Message(&msg);
    return CMS_THEIRS;
}

// Any choice but theirs leaves the workspace file as it is.
void ClientMerge2::Select(int how, Error *e)
{
    if (how != CMS_THEIRS || !theirs || !yours)
        return;
    theirs->Chmod(FPM_RW, e);
    if (e->Test())
        return;
    Replace(theirs, yours, e);
}

int ClientMerge2::Resolve(Error *e)
{
    int suggestion = AutoResolve(CMF_FORCE);
    const char *def = suggestion == CMS_THEIRS ? "at" : suggestion == CMS_YOURS ? "ay" : "";
    bool text = yours && theirs && ClientTools::IsTextType(yours->type) && ClientTools::IsTextType(theirs->type);
    char noFlags[] = "";

    RepeatedAnswers repeats;
    for (;;) {
        // Errors of the last round were already shown, so each round starts clean. GiveUp bounds a
        // dialogue that keeps getting the same useless answers.
        e->Clear();
        if (repeats.GiveUp(e))
            return CMS_QUIT;
        Error ask;
        ask.Set(text ? MsgClient::MergeEditPrompt : MsgClient::MergeBinaryPrompt) << def;
        StrBuf question;
        ask.Fmt(&question);
        StrBuf rsp;
        ui->Prompt(question, rsp, 0, e);
        if (e->Test())
            return CMS_QUIT;

        // Two characters are kept, so "atx" counts as "at", but "skip" becomes "sk" and is
        // refused. After a conflict the default is empty, and a bare return is refused too.
        StrBuf answer;
        if (rsp.Length())
            answer.Set(rsp.Text(), rsp.Length() < 2 ? rsp.Length() : 2);
        else
            answer.Set(def);
        repeats.Note(answer);

        if (answer == "at")
            return CMS_THEIRS;
        if (answer == "ay")
            return CMS_YOURS;
        if (answer == "s")
            return CMS_SKIP;
        if (answer == "d")
            ui->Diff(theirs.get(), yours.get(), 1, noFlags, e);
        else if (answer == "et")
            ui->Edit(theirs.get(), e);
        else if (answer == "ey")
            ui->Edit(yours.get(), e);
        else if (answer == "?" || answer == "h")
            ui->Help(kHelp2);
        else
            e->Set(MsgClient::MergeBadFlag);

        // A failed diff or edit is reported and the dialogue goes on; only a failed prompt or
        // giving up ends it with a quit.
        if (e->Test()) {
            ui->Message(e);
            e->Clear();
        }
    }
}

// The types are, in order, yours, result, theirs and base; a two-way merge uses the first and
// third. The caller owns the returned object.
ClientMerge *NewClientMerge(MergeUser *ui, bool ownsUi, int t1, int t2, int t3, int t4, int kind)
{
    ClientMerge *m;
    if (kind == 0)
        m = new ClientMerge2(ui, t1, t3);
    else if (kind == 2)
        m = new ClientMerge32(ui, t1, t2, t3, t4);
    else
        m = new ClientMerge3(ui, t1, t2, t3, t4);
    if (ownsUi)
        m->OwnUser(ui);
    return m;
}
