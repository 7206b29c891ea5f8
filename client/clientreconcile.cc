/*
 * Keeps the state of a reconcile run and compares file contents line by line. Obtain finds or
 * creates the run's handle in the client's handle table; the handle carries the digest, sequence
 * and number trees, the progress indicator and the counters between calls. The matching functions
 * stand apart from the handle: MatchWindow rules out candidates by line count, CloseMatchWorker or
 * CountMatchingLines counts the equal lines, and MatchReserves judges the result against the same
 * percentage.
 */
#include "client/clientreconcile.h"

#include <cstring>

#include "client/client.h"
#include "client/clienthandles.h"
#include "client/clientuser.h"
#include "diff/sequence.h"
#include "diff/sequencematch.h"
#include "files/filesys.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/tunable.h"

namespace {

const StrPtr kHandleName("skipAdd");

int ComparePaths(const StrBuf &a, const StrBuf &b)
{
    return strcmp(a.Text(), b.Text());
}

}  // namespace

// DigestTree

DigestTree::~DigestTree()
{
    // Cleared here because Delete is virtual: once the base destructor runs, this class's override
    // can no longer be reached.
    Clear();
}

int DigestTree::Compare(const void *a, const void *b) const
{
    return ComparePaths(static_cast<const Item *>(a)->path, static_cast<const Item *>(b)->path);
}

void *DigestTree::Copy(const void *item) const
{
    const Item *from = static_cast<const Item *>(item);
    Item *to = new Item;
    to->path.Set(from->path);
    to->digest.Set(from->digest);
    return to;
}

void DigestTree::Delete(void *item) const
{
    delete static_cast<Item *>(item);
}

void DigestTree::Put(const StrPtr &path, const StrPtr &digest, Error *e)
{
    Item probe;
    probe.path.Set(path);
    probe.digest.Set(digest);
    VVarTree::Put(&probe, e, 2);
}

const StrBuf *DigestTree::Find(const StrPtr &path) const
{
    Item probe;
    probe.path.Set(path);
    const Item *found = static_cast<const Item *>(Get(&probe));
    return found ? &found->digest : nullptr;
}

// SequenceTree

SequenceTree::~SequenceTree()
{
    DeleteAll();
}

int SequenceTree::Compare(const void *a, const void *b) const
{
    return ComparePaths(static_cast<const Item *>(a)->path, static_cast<const Item *>(b)->path);
}

void *SequenceTree::Copy(const void *item) const
{
    const Item *from = static_cast<const Item *>(item);
    Item *to = new Item;
    to->path.Set(from->path);
    to->sequence = from->sequence;
    return to;
}

void SequenceTree::Delete(void *item) const
{
    delete static_cast<Item *>(item);
}

// Replaces the pointer inside an existing item, so the tree changes only for a new path. Ownership
// of s passes in either way, and the caller must not use s after a false return.
bool SequenceTree::Put(const StrPtr &path, Sequence *s, Error *e)
{
    Item probe;
    probe.path.Set(path);
    probe.sequence = s;
    Item *old = static_cast<Item *>(Get(&probe));
    if (old) {
        // Storing the same sequence again must not delete it, or the item would keep a dangling
        // pointer.
        if (old->sequence != s)
            delete old->sequence;
        old->sequence = s;
        return true;
    }
    if (VVarTree::Put(&probe, e, 0))
        return true;
    delete s;
    return false;
}

Sequence *SequenceTree::Find(const StrPtr &path) const
{
    // The probe's sequence stays unset, which is harmless because Compare reads only the path.
    Item probe;
    probe.path.Set(path);
    const Item *found = static_cast<const Item *>(Get(&probe));
    return found ? found->sequence : nullptr;
}

void SequenceTree::DeleteAll()
{
    // Delete frees an item but not its sequence, so the sequences go first, while the items still
    // lead to them. The pointers dangle until Clear removes the items.
    for (Node *n = FirstNode(); n; n = NextNode(n))
        delete static_cast<Item *>(n->Item())->sequence;
    Clear();
}

// V9INT64Tree

V9INT64Tree::~V9INT64Tree()
{
    Clear();
}

int V9INT64Tree::Compare(const void *a, const void *b) const
{
    // The sign only: a difference of two 64-bit numbers need not fit an int.
    int64_t x = *static_cast<const int64_t *>(a);
    int64_t y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void *V9INT64Tree::Copy(const void *item) const
{
    return new int64_t(*static_cast<const int64_t *>(item));
}

void V9INT64Tree::Delete(void *item) const
{
    delete static_cast<int64_t *>(item);
}

void V9INT64Tree::Dump(const void *item, StrBuf &out) const
{
    out.Append(StrNum(*static_cast<const int64_t *>(item)));
}

void V9INT64Tree::Add(int64_t n, Error *e)
{
    VVarTree::Put(&n, e, 2);
}

bool V9INT64Tree::Has(int64_t n) const
{
    return Get(&n) != nullptr;
}

// ReconcileHandle

ReconcileHandle::ReconcileHandle()
    : missingCount(0),
      skipList(new StrArray),
      progress(nullptr),
      digestCount(0),
      digestMs(0),
      sequenceCount(0),
      sequenceMs(0),
      diffCount(0),
      diffMs(0)
{
}

ReconcileHandle::~ReconcileHandle()
{
    delete skipList;
    delete progress;
    if (Tunables::IsSet(DT_PERF)) {
        StrBuf stats;
        Statistics(stats);
        if (stats.Length())
            DebugLog::Printf("%s", stats.Text());
    }
    reserved.Clear();
    sequences.DeleteAll();
    digests.Clear();
}

void ReconcileHandle::Statistics(StrBuf &out) const
{
    out.Clear();
    if (!digestCount && !sequenceCount && !diffCount)
        return;
    out.Append("Reconcile performance stats:\n");
    out.Append("Digest/Sequence/Diff count+time(ms):\n");
    const int64_t figures[] = {digestCount, digestMs, sequenceCount, sequenceMs, diffCount, diffMs};
    // Separators alternate so that each count is joined to its time, for example "3+12 2+5 1+7"
    // and a newline.
    for (int i = 0; i < 6; i++) {
        out.Append(StrNum(figures[i]));
        out.Append(i == 5 ? "\n" : i % 2 ? " " : "+");
    }
}

ReconcileHandle *ReconcileHandle::Lookup(Client *client)
{
    HandleEntry *entry = client->GetHandles()->Find(kHandleName, nullptr);
    // Another kind of object under the name is not a reconcile run.
    return entry ? dynamic_cast<ReconcileHandle *>(entry->object) : nullptr;
}

// An object of another kind under the name counts as no handle, so a new one is offered to the
// table. If Install fails, the new handle is still owned here and is deleted.
ReconcileHandle *ReconcileHandle::Obtain(Client *client, Error *e)
{
    if (ReconcileHandle *h = Lookup(client))
        return h;
    ReconcileHandle *h = new ReconcileHandle;
    if (!client->GetHandles()->Install(kHandleName, h, e)) {
        delete h;
        return nullptr;
    }
    return h;
}

void ReconcileHandle::StartPhase(Client *client, const char *description, int progressType, int units,
                                 const StrPtr *count)
{
    // Repeated calls with the same description keep the current indicator and its position; only a
    // changed one replaces it.
    if (!(phase == description)) {
        phase.Set(description);
        delete progress;
        ClientUser *ui = client->GetUi();
        progress = new ClientProgressReport(ui ? ui->CreateProgress(progressType) : nullptr);
        progress->Description(phase);
        progress->Units(units);
        progress->DoReport(ProgressReport::ReportStep);
    }
    if (count)
        progress->Total(StrPtr::TextToInt64(count->Text()));
}

void ReconcileHandle::FinishStep(int n)
{
    if (!progress)
        return;
    progress->Increment(n, ProgressReport::ReportStep);
    // A total of 0 means unknown, so such a phase is not finished here. With a total of 10, the
    // step that brings the position to exactly 10 finishes it.
    if (progress->GetTotal() != 0 && progress->GetPosition() == progress->GetTotal())
        progress->ConsiderReport(ProgressReport::ReportDone);
}

// Content matching

int CountMatchingLines(Sequence *source, FileSys *candidateFile, Sequence *candidate)
{
    // The inner block destroys the match before the candidate's input is released, since the match
    // was built on both sequences. The candidate sequence itself is not deleted.
    int n = 0;
    {
        SequenceMatch match(source, candidate);
        for (MatchRun *r = match.FirstRun(); r; r = r->next)
            n += r->u - r->x;
    }
    candidate->ReleaseInput();
    delete candidateFile;
    return n;
}

// Deletes both files on either path but neither sequence. The source, candidate, flags and result
// are borrowed, so they must outlive the call.
void CloseMatchWorker(FileSys *sourceFile, const Sequence *source, FileSys *candidateFile,
                      Sequence *candidate, const DiffFlags &flags, int *result)
{
    *result = 0;
    // Reading goes through this copy and its own file, so the shared source stays const and its
    // input is not touched.
    Sequence copy(*source, flags);
    Error e;
    copy.ReopenInput(sourceFile, &e);
    if (e.Test()) {
        // Does the cleanup that CountMatchingLines performs on the other branch; the result stays
        // 0.
        candidate->ReleaseInput();
        delete candidateFile;
    } else {
        *result = CountMatchingLines(&copy, candidateFile, candidate);
    }
    // The input is released before the file it reads through is deleted.
    copy.ReleaseInput();
    delete sourceFile;
}

// For 80 percent of 50 lines the window is 40 to 62, both divisions rounding down. A percentage of
// 0 skips the second division and leaves maxLines at 0.
MatchWindow::MatchWindow(int m, int lines) : matchlines(m), minLines(0), maxLines(0)
{
    minLines = static_cast<int64_t>(matchlines) * lines / 100;
    if (matchlines)
        maxLines = static_cast<int64_t>(lines) * 100 / matchlines;
}

bool MatchWindow::Admits(int candidateLines) const
{
    // A small source can round down to no minimum: 80 percent of 1 line gives 0, and then every
    // candidate is admitted, whatever maxLines says.
    if (!minLines || !matchlines)
        return true;
    return candidateLines >= minLines && candidateLines <= maxLines;
}

// The share is rounded down before the comparison: 2 of 3 lines count as 66, enough for a
// percentage of 66 but not 67. An upper of 0 gives false before the division is reached.
bool MatchReserves(int matchlines, int64_t lower, int64_t upper)
{
    // upper is the source's line count, never 0 for a match that was found.
    return upper > 0 && matchlines <= lower * 100 / upper;
}
