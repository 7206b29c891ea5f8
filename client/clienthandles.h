// The small objects the service handlers keep between server messages in
// the Client's handle table (LastChance subclasses), the progress adapter
// of file transfers, and two keyed trees.
#pragma once

#include <cstdint>
#include <vector>

#include "support/lastchance.h"
#include "support/progress.h"
#include "support/strbuf.h"
#include "support/vvartree.h"

class ClientProgress;
class FileSys;

// Key text to an int; keys compare under the client's case rule.
class StrIntTree : public VVarTree {
public:
    struct Item {
        StrBuf key;
        int value;
    };

    ~StrIntTree() override;

    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *, StrBuf &) const override {}

    // Inserts or replaces.
    void Put(const StrPtr &key, int value, Error *e);
    // Null when absent.
    const Item *Find(const StrPtr &key) const;
};

// Key text to a list of 64-bit values; keys compare byte-wise.  Putting a
// key that is there appends the new values to the stored list.
class StrIntsTree : public VVarTree {
public:
    class Item {
    public:
        explicit Item(const StrPtr &k, int64_t fill = 0);
        ~Item();
        Item(const Item &) = delete;
        Item &operator=(const Item &) = delete;

        // False (and e) when the list cannot grow.
        bool Append(int64_t value, Error *e);
        int Count() const { return count; }
        int64_t Value(int i) const { return values[i]; }

        StrBuf key;

    private:
        friend class StrIntsTree;
        bool Reserve(int want, Error *e);

        int64_t *values;
        int count;
        int capacity;
        int highest;  // the largest count the list reached
        int64_t fill;
    };

    ~StrIntsTree() override;

    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *, StrBuf &) const override {}
    void *Replace(void *old, const void *item) const override;

    // Adds value to key's list (a new list when key is new).
    Item *Add(const StrPtr &key, int64_t value, Error *e);
    Item *Find(const StrPtr &key) const;
};

// The progress indicator of a "client-Progress" series.
class ProgressHandle : public LastChance {
public:
    explicit ProgressHandle(ClientProgress *p) : progress(p) {}
    ~ProgressHandle() override;

    ClientProgress *progress;  // owned
};

// A variable the server sends in pieces ("client-WriteVarPartial").  The
// buffer grows with the pieces, each starting at or before its end, so a
// size the server announces but never sends costs nothing and no gap is
// ever filled; held counts the bytes of every such variable of the
// connection, which together stay within net.partialvars.max.
class ClientVarHandle : public LastChance {
public:
    ClientVarHandle(int count, int64_t size, int64_t *held) : expected(count), size(size), held(held) {}
    ~ClientVarHandle() override;

    // Copies data at offset when it fits the announced count and size,
    // the end of what arrived and the connection's limit; false (the
    // handle then fails) otherwise.
    bool Accept(int64_t offset, const StrPtr &data, int sequence);
    // Every announced byte arrived.
    bool Complete() const { return !failed && bytes == size; }

    StrBuf value;
    int expected;
    int pieces = 0;
    int64_t size;
    int64_t bytes = 0;
    bool failed = false;

private:
    int64_t *held;  // the connection's total; not owned, may be null
};

// Temporary files of a delta transfer, by client path ("clientTempFiles").
// What is still here when the handle goes is deleted with it.
class ClientTempFiles : public LastChance {
public:
    ~ClientTempFiles() override;

    // Keeps f (owned) under path, replacing an earlier one.
    void Add(const StrPtr &path, FileSys *f, Error *e);
    FileSys *Get(const StrPtr &path) const;
    // Hands the file of path to the caller; null when there is none.
    FileSys *Take(const StrPtr &path);

private:
    std::vector<FileSys *> files;  // entries may be null
    StrIntTree index;              // path -> position in files
};

// Delta-transfer statistics ("cdcStats"), written to the debug log when
// the handle goes.
class CDCStats : public LastChance {
public:
    ~CDCStats() override;
    // The summary lines, as written.
    void Summary(StrBuf *out) const;

    int timeMs = 0;
    int fileCount = 0;
    int64_t fileBytes = 0;
    int mapCount = 0;
    int64_t mapBytes = 0;
    int chunkCount = 0;
    int64_t chunkBytes = 0;
};

// ProgressReport onto a ClientProgress (owned).  A report left unfinished
// when it goes ends its indicator as failed.
class ClientProgressReport : public ProgressReport {
public:
    explicit ClientProgressReport(ClientProgress *p);
    ~ClientProgressReport() override;

    // final: ReportStep, ReportDone (Done(0)) or ReportFailed (Done(2)).
    void DoReport(int final) override;

    ClientProgress *GetProgress() const { return progress; }

private:
    void Pass();

    ClientProgress *progress;
    bool finished;
};
