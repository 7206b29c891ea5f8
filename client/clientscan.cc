// The workspace scans of a reconcile run's add pass: every file under a
// directory that the view admits, the ignore rules keep and the server
// does not know, and the summary form that stands for a whole top-level
// directory with one "dir/..." entry.
#include "client/clientscan.h"

#include <cstring>
#include <memory>

#include "client/client.h"
#include "client/clientuser.h"
#include "files/filesys.h"
#include "files/ignore.h"
#include "files/pathsys.h"
#include "i18n/charcvt.h"
#include "i18n/transdict.h"
#include "map/mapapi.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/progress.h"
#include "support/strarray.h"

namespace {

// Directories carry "/" while the summary classifies its entries, links
// to directories "//", so that they sort where the server expects them.
const char kDirMark = '/';

// Links are excluded, so a scan that recurses on this test cannot follow a link back into a
// directory above it.
bool IsDir(int st)
{
    return (st & FSF_DIRECTORY) && !(st & FSF_SYMLINK);
}

bool IsDirLink(int st)
{
    return (st & FSF_DIRECTORY) && (st & FSF_SYMLINK);
}

// The link bit alone is enough: a link whose target is missing is still an entry to report.
bool IsThere(int st)
{
    return (st & (FSF_EXISTS | FSF_SYMLINK)) != 0;
}

std::unique_ptr<PathSys> NewPath()
{
    return std::unique_ptr<PathSys>(PathSys::Create());
}

}  // namespace

int ScanSortFlag()
{
    return StrPtr::CaseMode == 0;
}

bool InSortedList(const StrArray *list, const StrPtr &key)
{
    if (!list)
        return false;
    // The list sorts by the case flag; its run of equal entries may hold
    // several spellings that only the case rule tells apart.
    const bool exact = ScanSortFlag();
    for (int i = list->Search(key); i < list->Count(); i++) {
        const StrBuf *s = list->Get(i);
        int order = exact ? strcmp(s->Text(), key.Text()) : StrPtr::CompareNoCase(s->Text(), key.Text());
        // The first entry that differs under the sort's own comparison ends the run of candidates,
        // so the rest of the list is not walked.
        if (order != 0)
            return false;
        if (!StrPtr::CompareByCaseMode(s->Text(), key.Text()))
            return true;
    }
    return false;
}

bool SummarizeFoundPath(PathSys &p, const StrPtr &root, const StrArray *topDirs, int &topIndex, int wholeRoot)
{
    if (wholeRoot) {
        p.SetFromLocal(root, StrPtr("..."));
        return true;
    }
    // From here p is the file's directory, also when the result is false; a caller that still
    // needs the file name must keep its own copy.
    p.ToParent();
    if (!StrPtr::CompareByCaseMode(p.Text(), root.Text()))
        return false;
    // Directories passed over and the one that matches are both used up. With topDirs /r/a and
    // /r/b, topIndex 0 and the file /r/b/x/f, p becomes /r/b/x, /r/a is skipped, /r/b matches, p
    // ends as /r/b/... and topIndex as 2.
    while (topIndex < topDirs->Count()) {
        const StrBuf *dir = topDirs->Get(topIndex++);
        if (p.IsUnderRoot(*dir)) {
            StrBuf d(*dir);
            p.SetFromLocal(d, StrPtr("..."));
            return true;
        }
    }
    return false;
}

void Client::ReportedName(const StrPtr &local, StrBuf &out)
{
    // The cast holds only when fnames is not the client itself. If there is no converter or the
    // conversion fails, the local spelling is reported, so a file is not lost over its name.
    if (fnames != this) {
        if (CharSetCvt *cvt = static_cast<TransDict *>(fnames)->ToUtf8()) {
            cvt->ResetError();
            int len = 0;
            if (char *t = cvt->FastCvt(local.Text(), local.Length(), &len)) {
                out.Set(t, len);
                return;
            }
        }
    }
    out.Set(local);
}

namespace {

// The state one scan shares with the scans of its subdirectories.
struct ScanRules {
    Client *client;
    MapApi *map;
    int skipIgnore;
    const char *configName;

    // Callers pass the reported name here but the local path to the ignore tests. A link to a
    // directory is tried with a slash at its end, /r/l as /r/l/, so it meets the view as a
    // directory would.
    bool InView(const StrPtr &name, bool dirLink) const
    {
        StrBuf probe(name);
        if (dirLink)
            probe.Append("/");
        StrBuf to;
        return map->Translate(probe, to);
    }
    bool Ignored(const StrPtr &local) const
    {
        return !skipIgnore && client->GetIgnore()->Reject(local, client->GetIgnoreFile(), configName);
    }
    bool IgnoredDir(const StrPtr &local) const
    {
        return !skipIgnore && client->GetIgnore()->RejectDir(local, client->GetIgnoreFile(), configName);
    }
};

// The binary object a scan points at each entry in turn.
std::unique_ptr<FileSys> ScanObject(Client *client, const StrPtr &path)
{
    ClientUser *ui = client->GetUi();
    std::unique_ptr<FileSys> f(ui ? ui->File(FTYPE_BINARY) : nullptr);
    if (!f)
        f.reset(FileSys::Create(FTYPE_BINARY));
    f->contentCharSet = client->ContentCharset();
    f->Set(path);
    return f;
}

}  // namespace

// The output arrays are parallel: each call adds one entry to names, times and sizes, and one to
// digests and types when those are not null. The failure path adds empty entries for the same
// reason, since the add pass reads all of them with one index.
void Client::AddFoundFile(FileSys *f, const StrPtr &name, StrArray *names, StrArray *sizes, StrArray *times,
                          StrArray *digests, StrArray *types)
{
    names->Put()->Set(name);
    times->Put()->Set(StrNum(f->StatModTime()));

    // Detection may leave its finding of the charset on the scan's object.
    const int charset = f->contentCharSet;
    FileSysType type = f->CheckType(-1);
    f->contentCharSet = charset;

    ClientUser *ui = GetUi();
    std::unique_ptr<FileSys> typed(ui ? ui->File(type) : FileSys::Create(type));
    FileSys *reader = f;
    if (typed) {
        typed->contentCharSet = ContentCharset();
        // The local path: the reported name may be in the server's charset.
        typed->Set(*f->Name());
        typed->Translator(GetTranslator(1));
        reader = typed.get();
    }

    // A file that cannot be read is still reported, without details.  A
    // pipe or device is never opened: reading one could wait forever.
    Error re;
    // The size reported is the count this read returns, so the file is read even when no digest is
    // wanted; only the digest pointer is then null.
    StrBuf md5;
    int64_t count = 0;
    if (type == FTYPE_SPECIAL)
        re.Set(MsgClient::FileOpenError);
    else
        count = reader->ComputeMD5(digests ? &md5 : nullptr, &re);
    // reader may point at this object, so it must not be used from here on.
    typed.reset();
    if (re.Test()) {
        if (digests)
            digests->Put();
        if (types)
            types->Put();
        sizes->Put();
        if (type == FTYPE_SPECIAL && types)
            CountError();
        return;
    }
    if (digests)
        digests->Put()->Set(md5);
    if (types) {
        // What the user would be told of the type is not wanted here.
        Error said;
        // A null type name leaves an empty entry, which keeps the arrays aligned, and counts as an
        // error of the command.
        const char *t = FileTypeName(f, type, GetXfiles(), 1, nullptr, nullptr, nullptr, &said);
        types->Put()->Set(t ? t : "");
        if (!t)
            CountError();
    }
    sizes->Put()->Set(StrNum(count));
}

// Walks depth first and appends to the caller's arrays. The skip list must already be sorted with
// ScanSortFlag, as InSortedList searches it.
void Client::ScanAddFiles(const StrPtr &path, int traverse, int skipIgnore, int wantDigest, int wantType,
                          MapApi *map, StrArray *names, StrArray *sizes, StrArray *times, StrArray *digests,
                          StrArray *types, StrArray *skipList, const char *configName, ProgressReport *progress,
                          Error *e)
{
    if (progress)
        progress->Increment(1, ProgressReport::ReportStep);
    const ScanRules rules{this, map, skipIgnore, configName};
    // A null array tells AddFoundFile to leave that detail out; the recursion passes the original
    // pointers and decides again.
    StrArray *digestOut = wantDigest ? digests : nullptr;
    StrArray *typeOut = wantType ? types : nullptr;

    std::unique_ptr<FileSys> f(ScanObject(this, path));
    int st = f->Stat();
    StrBuf name;
    ReportedName(path, name);

    // A path named directly is not held against the view.
    if (!IsDir(st)) {
        if (IsThere(st) && !rules.Ignored(path))
            AddFoundFile(f.get(), name, names, sizes, times, digestOut, typeOut);
        return;
    }
    // Tested on entry, so it covers the starting directory and every subdirectory alike, and an
    // ignored one is not even listed.
    if (rules.IgnoredDir(path))
        return;

    std::unique_ptr<StrArray> entries(f->ScanDir(e));
    if (!entries) {
        f.reset();
        // Reporting also clears the error, so one unreadable directory does not stop the scan of
        // its siblings.
        ReportError(e);
        return;
    }
    entries->Sort(ScanSortFlag());

    std::unique_ptr<PathSys> join(NewPath());
    for (int i = 0; i < entries->Count(); i++) {
        join->SetFromLocal(path, *entries->Get(i));
        StrBuf local(*join);
        f->Set(local);
        ReportedName(local, name);
        // The edit pass records local paths, hence local and not the reported name. Testing before
        // Stat spares the work on files already answered for.
        if (InSortedList(skipList, local))
            continue;

        st = f->Stat();
        // The subdirectory itself is not held against the view; the files found inside it are, one
        // by one.
        if (IsDir(st)) {
            if (traverse)
                ScanAddFiles(local, traverse, skipIgnore, wantDigest, wantType, map, names, sizes, times,
                             digests, types, skipList, configName, progress, e);
        } else if (IsDirLink(st)) {
            // The link itself is the file; what it leads to is not scanned.
            if (rules.InView(name, true) && !rules.Ignored(local))
                AddFoundFile(f.get(), name, names, sizes, times, digestOut, typeOut);
        } else if (IsThere(st)) {
            if (rules.InView(name, false) && !rules.Ignored(local))
                AddFoundFile(f.get(), name, names, sizes, times, digestOut, typeOut);
        }
    }
}

// Adds entries to out and returns whether the caller may stop. Below the top level a nonzero
// result ends the caller's loop too, so one find closes the whole branch; the top level goes on to
// its next entry unless skipCurrent is set.
int Client::ScanAddSummary(const StrPtr &root, const StrPtr &path, int traverse, int skipIgnore, int top,
                           int newDir, int skipCurrent, MapApi *map, StrArray *out, StrArray *topDirs,
                           int &topIndex, const StrArray *known, const char *configName,
                           ProgressReport *progress, Error *e)
{
    if (progress)
        progress->Increment(1, ProgressReport::ReportStep);
    const ScanRules rules{this, map, skipIgnore, configName};

    std::unique_ptr<FileSys> f(ScanObject(this, path));
    int st = f->Stat();
    StrBuf name;
    ReportedName(path, name);

    if (!IsDir(st)) {
        if (!IsThere(st) || rules.Ignored(path))
            return 0;
        out->Put()->Set(name);
        return 1;
    }

    std::unique_ptr<StrArray> entries(f->ScanDir(e));
    if (!entries) {
        f.reset();
        ReportError(e);
        return 0;
    }

    std::unique_ptr<PathSys> join(NewPath());
    StrArray classified;
    for (int i = 0; i < entries->Count(); i++) {
        const StrBuf *entry = entries->Get(i);
        join->SetFromLocal(path, *entry);
        f->Set(*join);
        st = f->Stat();
        // An entry that vanished since the listing is dropped.
        if (!IsThere(st))
            continue;
        StrBuf *c = classified.Put();
        c->Set(*entry);
        if (IsDir(st))
            c->Append("/");
        else if (IsDirLink(st))
            c->Append("//");
    }
    // Freed before the recursion below, so a deep tree holds one list per level instead of two.
    entries.reset();
    // Sorted with the marks on: a directory b becomes b/ and falls after b-x and b.txt, where a
    // bare b would come before them. The depot's directories get the same slash, and the walk in
    // step relies on both lists having this order.
    classified.Sort(ScanSortFlag());

    // The depot's directories, walked in step with the top level's.
    StrArray depotDirs;
    int depotIndex = 0;
    bool lastEqual = false;
    if (top) {
        for (int i = 0;; i++) {
            StrPtr *d = GetVar(StrPtr("depotDirs"), i);
            if (!d)
                break;
            StrBuf *s = depotDirs.Put();
            s->Set(*d);
            s->Append("/");
        }
        depotDirs.Sort(ScanSortFlag());
    }

    std::unique_ptr<PathSys> p(NewPath());
    int result = 1;
    for (int i = 0; i < classified.Count(); i++) {
        StrBuf entry(*classified.Get(i));
        int marks = 0;
        // Undoes the marks: b/ gives b with marks 1, a directory; l// gives l with marks 2, a link
        // to one; a plain file keeps 0.
        while (marks < 2 && entry.Length() > 1 && entry[entry.Length() - 1] == kDirMark) {
            entry.SetLength(entry.Length() - 1);
            entry.Terminate();
            marks++;
        }
        join->SetFromLocal(path, entry);
        StrBuf local(*join);
        f->Set(local);
        ReportedName(local, name);

        if (marks == 1) {
            if (!traverse)
                continue;
            // Below the top level a directory inherits the answer for its top-level directory;
            // only the top level compares with the depot.
            int childNew = newDir;
            if (top) {
                topDirs->Put()->Set(name);
                StrBuf key(name);
                key.Append("/");
                childNew = -1;
                // Depot entries before the key are passed over, while a later one stays for the
                // next directory. With depot b/ and d/ and local a/, b/ and c/: a/ meets b/ and is
                // new, b/ matches and moves the index on, c/ meets d/ and is new.
                while (depotIndex < depotDirs.Count()) {
                    p->SetFromLocal(root, *depotDirs.Get(depotIndex));
                    int order = StrPtr::CompareByCaseMode(p->Text(), key.Text());
                    lastEqual = order == 0;
                    if (order > 0) {
                        childNew = 1;
                        break;
                    }
                    depotIndex++;
                    if (order == 0) {
                        childNew = 0;
                        break;
                    }
                }
                if (childNew < 0)
                    childNew = lastEqual ? 0 : 1;
            }
            int r = ScanAddSummary(root, local, traverse, skipIgnore, 0, childNew, skipCurrent, map, out,
                                   topDirs, topIndex, known, configName, progress, e);
            if (r && (!top || skipCurrent))
                return 1;
            result = 0;
            continue;
        }

        // A file, or a link to a directory (marks == 2).
        if (!rules.InView(name, marks == 2) || rules.Ignored(local))
            continue;
        // In a new directory the first file that the view admits and the ignore rules keep stands
        // for all of it, without a look at known. For root /r, the file /r/n/s/f gives /r/n/...,
        // or /r/... with skipCurrent.
        if (newDir) {
            p->Set(name);
            SummarizeFoundPath(*p, root, topDirs, topIndex, skipCurrent);
            out->Put()->Set(*p);
            return 1;
        }
        if (InSortedList(known, name)) {
            if ((top && !skipCurrent) || result == 0)
                continue;
            return 1;
        }
        if (top && skipCurrent) {
            p->Set(name);
            p->ToParent();
            // Copied first because p is both the source and the target of the join.
            StrBuf dir(*p);
            p->SetFromLocal(dir, StrPtr("..."));
            out->Put()->Set(*p);
            return 1;
        }
        p->Set(name);
        // On false p has already lost its file name, so the entry is taken from name instead. This
        // is the usual case for a file directly in root.
        if (SummarizeFoundPath(*p, root, topDirs, topIndex, skipCurrent))
            out->Put()->Set(*p);
        else
            out->Put()->Set(name);
        // A subdirectory contributes at most one entry, while the top level goes on to list its
        // other files.
        if (!top)
            return 1;
        result = 1;
    }
    return result;
}
