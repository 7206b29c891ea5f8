/*
 * Keeps keyed state for the client: string-to-number trees, values assembled from pieces,
 * temporary files found by path, transfer totals and progress reports. The two trees supply the
 * compare, copy and delete steps for their base tree, and lookups go through a probe item on the
 * stack. The temporary file table holds its files in a vector and uses the case-mode tree to turn
 * a path into a slot. Value handles can share one byte counter, which Accept raises and the
 * destructor lowers. Several destructors do real work, such as printing the totals or ending an
 * unfinished indicator as failed.
 */
#include "client/clienthandles.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "client/clientprogress.h"
#include "files/filesys.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/nomemory.h"
#include "support/tunable.h"

// StrIntTree

StrIntTree::~StrIntTree()
{
    // Cleared here because a base destructor could no longer reach this class's Delete.
    Clear();
}

int StrIntTree::Compare(const void *a, const void *b) const
{
    // The case mode in force decides whether keys that differ only in case are one entry;
    // StrIntsTree uses strcmp and keeps them apart.
    return StrPtr::CompareByCaseMode(static_cast<const Item *>(a)->key.Text(),
                                     static_cast<const Item *>(b)->key.Text());
}

void *StrIntTree::Copy(const void *item) const
{
    const Item *from = static_cast<const Item *>(item);
    Item *to = new Item;
    to->key.Set(from->key);
    to->value = from->value;
    return to;
}

void StrIntTree::Delete(void *item) const
{
    delete static_cast<Item *>(item);
}

void StrIntTree::Put(const StrPtr &key, int value, Error *e)
{
    Item probe;
    probe.key.Set(key);
    probe.value = value;
    VVarTree::Put(&probe, e, 2);
}

const StrIntTree::Item *StrIntTree::Find(const StrPtr &key) const
{
    Item probe;
    probe.key.Set(key);
    return static_cast<const Item *>(Get(&probe));
}

// StrIntsTree

namespace {

const int kFirstCapacity = 4;
// A list needing bit 30 of its capacity is refused.
const int64_t kMaxCapacity = int64_t(1) << 30;

}  // namespace

StrIntsTree::Item::Item(const StrPtr &k, int64_t f)
    : values(nullptr), count(0), capacity(0), highest(0), fill(f)
{
    key.Set(k);
}

StrIntsTree::Item::~Item()
{
    delete[] values;
}

// Makes room for want values; on refusal the list stays as it was. Growing by half keeps repeated
// appends cheap: the capacity goes 4, 6, 9, 13, 19.
bool StrIntsTree::Item::Reserve(int want, Error *e)
{
    if (want <= capacity)
        return true;
    int64_t next = capacity ? int64_t(count) * 3 / 2 : kFirstCapacity;
    // The computed size can be too small: copying five values into a new item starts from 4 and
    // needs 5.
    if (next < want)
        next = want;
    // The limit applies to the grown size, still in 64 bits, so the later cast to int cannot
    // overflow.
    if (next >= kMaxCapacity) {
        SetNoMemory(e);
        return false;
    }
    int64_t *grown = new int64_t[next];
    for (int i = 0; i < count; i++)
        grown[i] = values[i];
    // Spare slots hold the fill value, so a slot between count and capacity is never
    // uninitialized.
    for (int64_t i = count; i < next; i++)
        grown[i] = fill;
    delete[] values;
    values = grown;
    capacity = static_cast<int>(next);
    return true;
}

bool StrIntsTree::Item::Append(int64_t value, Error *e)
{
    if (!Reserve(count + 1, e))
        return false;
    values[count++] = value;
    if (count > highest)
        highest = count;
    return true;
}

StrIntsTree::~StrIntsTree()
{
    Clear();
}

int StrIntsTree::Compare(const void *a, const void *b) const
{
    return strcmp(static_cast<const Item *>(a)->key.Text(),
                  static_cast<const Item *>(b)->key.Text());
}

void *StrIntsTree::Copy(const void *item) const
{
    const Item *from = static_cast<const Item *>(item);
    Item *to = new Item(from->key, from->fill);
    Error e;
    if (!to->Reserve(from->count, &e)) {
        delete to;
        return nullptr;
    }
    for (int i = 0; i < from->count; i++)
        to->values[i] = from->values[i];
    to->count = from->count;
    to->highest = from->highest;
    return to;
}

void StrIntsTree::Delete(void *item) const
{
    delete static_cast<Item *>(item);
}

void *StrIntsTree::Replace(void *old, const void *item) const
{
    // The stored list keeps what it had and takes the new values too.
    Item *stored = static_cast<Item *>(old);
    const Item *from = static_cast<const Item *>(item);
    stored->key.Set(from->key);
    Error e;
    // Values go after the old ones, duplicates included: a stored 5, 7 that is given 7 becomes 5,
    // 7, 7.
    for (int i = 0; i < from->count; i++)
        if (!stored->Append(from->values[i], &e))
            break;
    return stored;
}

StrIntsTree::Item *StrIntsTree::Add(const StrPtr &key, int64_t value, Error *e)
{
    Item probe(key);
    if (!probe.Append(value, e))
        return nullptr;
    return static_cast<Item *>(Put(&probe, e, 2));
}

StrIntsTree::Item *StrIntsTree::Find(const StrPtr &key) const
{
    Item probe(key);
    return static_cast<Item *>(Get(&probe));
}

// ProgressHandle

ProgressHandle::~ProgressHandle()
{
    delete progress;
}

// ClientVarHandle

ClientVarHandle::~ClientVarHandle()
{
    // Returns to the shared counter exactly what Accept added for this value, so the counter must
    // outlive the handle.
    if (held)
        *held -= value.Length();
}

// Writes one piece at its offset. A piece may overlap what is there or extend it, but may not
// start past the end, so the value never has a gap.
bool ClientVarHandle::Accept(int64_t offset, const StrPtr &data, int sequence)
{
    int64_t have = value.Length();
    // The offset is checked first: a server's huge one would overflow the sum.
    bool fits = expected >= pieces && expected >= sequence && offset >= 0 && offset <= have;
    int64_t end = fits ? offset + data.Length() : 0;
    // Only new bytes count as growth: with 10 bytes held, 5 bytes at offset 8 end at 13 and grow
    // the value by 3.
    int64_t grow = end > have ? end - have : 0;
    fits = fits && end <= size;
    if (fits && grow && held && *held + grow > Tunables::Value(TUNE_NET_PARTIALVARS_MAX))
        fits = false;
    if (failed || !fits) {
        // Failure is permanent: after one refused piece, later ones are refused too, even if they
        // would fit.
        failed = true;
        errorFlag = 1;
        return false;
    }
    if (grow) {
        value.Alloc(static_cast<int>(grow));
        value.Terminate();
        if (held)
            *held += grow;
    }
    if (data.Length())
        memcpy(value.Text() + offset, data.Text(), static_cast<size_t>(data.Length()));
    pieces++;
    bytes += data.Length();
    return true;
}

// ClientTempFiles

ClientTempFiles::~ClientTempFiles()
{
    for (FileSys *f : files)
        delete f;
}

// Takes ownership of f. A second file for the same path deletes the first and reuses its slot.
void ClientTempFiles::Add(const StrPtr &path, FileSys *f, Error *e)
{
    if (const StrIntTree::Item *at = index.Find(path)) {
        delete files[static_cast<size_t>(at->value)];
        files[static_cast<size_t>(at->value)] = f;
        return;
    }
    files.push_back(f);
    index.Put(path, static_cast<int>(files.size() - 1), e);
}

FileSys *ClientTempFiles::Get(const StrPtr &path) const
{
    const StrIntTree::Item *at = index.Find(path);
    return at ? files[static_cast<size_t>(at->value)] : nullptr;
}

FileSys *ClientTempFiles::Take(const StrPtr &path)
{
    const StrIntTree::Item *at = index.Find(path);
    if (!at)
        return nullptr;
    FileSys *f = files[static_cast<size_t>(at->value)];
    // The slot is emptied, not erased, because the index holds positions that erasing would shift.
    // Get then returns null for this path until Add fills the slot again.
    files[static_cast<size_t>(at->value)] = nullptr;
    return f;
}

// CDCStats

void CDCStats::Summary(StrBuf *out) const
{
    char line[160];
    out->Append("Delta Transfer stats:\n");
    out->Append("files/chunkmaps/chunks count+bytes:\n");
    snprintf(line, sizeof line, "%d+%" PRId64 " %d+%" PRId64 " %d+%" PRId64 "\n", fileCount,
             fileBytes, mapCount, mapBytes, chunkCount, chunkBytes);
    out->Append(line);
    // Chunk maps count as a cost: 1000 file bytes with 100 map and 300 chunk bytes give "600
    // fewer", while 200 and 900 give "100 more".
    int64_t saved = fileBytes - mapBytes - chunkBytes;
    snprintf(line, sizeof line, "%" PRId64 " %s bytes transferred\n", saved < 0 ? -saved : saved,
             saved > 0 ? "fewer" : "more");
    out->Append(line);
    StrBuf elapsed;
    FormatElapsedMs(&elapsed, timeMs);
    out->Append("Processing time: ");
    out->Append(&elapsed);
    out->Append("s\n");
}

CDCStats::~CDCStats()
{
    if (Tunables::DebugLevel(DT_DLTXFER) < 3)
        return;
    StrBuf text;
    Summary(&text);
    // One log call per line.
    const char *p = text.Text();
    while (*p) {
        const char *nl = strchr(p, '\n');
        // The length includes the newline, so each step moves past it; a last line without one is
        // taken to its end.
        int n = nl ? static_cast<int>(nl - p + 1) : static_cast<int>(strlen(p));
        DebugLog::Printf("%.*s", n, p);
        p += n;
    }
}

// ClientProgressReport

ClientProgressReport::ClientProgressReport(ClientProgress *p) : progress(p), finished(false)
{
    // An indicator that was handed out is ended one way or the other.
    pendingFinal = p ? 1 : 0;
}

ClientProgressReport::~ClientProgressReport()
{
    // Still pending means no final report got through, so the indicator is given its last changes
    // and ended as failed before it is deleted.
    if (pendingFinal && progress) {
        Pass();
        progress->Done(ClientProgress::Failed);
        pendingFinal = 0;
    }
    delete progress;
}

void ClientProgressReport::Pass()
{
    // Description and units travel in one call, so a change to either sends both.
    if (flags & (FlagDescription | FlagUnits))
        progress->Description(&description, units);
    if (flags & FlagTotal)
        progress->Total(total);
    if (flags & FlagPosition)
        progress->Update(position);
    flags = 0;
}

void ClientProgressReport::DoReport(int final)
{
    // After a final report further ones are dropped, so Done is not called twice.
    if (!progress || finished)
        return;
    Pass();
    if (final == ReportDone || final == ReportFailed) {
        progress->Done(final == ReportFailed ? ClientProgress::Failed : 0);
        pendingFinal = 0;
        finished = true;
    }
}
