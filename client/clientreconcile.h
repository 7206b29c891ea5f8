// The reconcile handle: the state a reconcile run keeps across the
// server's calls ("skipAdd" in the handle table), with its caches of
// workspace digests and line sequences and the candidates already given
// to a match; and the content matching built on it.
#pragma once

#include <cstdint>

#include "support/lastchance.h"
#include "support/strbuf.h"
#include "support/vvartree.h"

class Client;
class ClientProgressReport;
class DiffFlags;
class Error;
class FileSys;
class Sequence;
class StrArray;

// Workspace path -> content digest; paths compare byte for byte.
class DigestTree : public VVarTree {
public:
    struct Item {
        StrBuf path;
        StrBuf digest;
    };
    ~DigestTree() override;

    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *, StrBuf &) const override {}

    // Inserts or replaces.
    void Put(const StrPtr &path, const StrPtr &digest, Error *e);
    const StrBuf *Find(const StrPtr &path) const;
};

// Workspace path -> line sequence.  The tree owns the sequences; items
// share them, so copying an item never copies one.
class SequenceTree : public VVarTree {
public:
    struct Item {
        StrBuf path;
        Sequence *sequence;
    };
    ~SequenceTree() override;

    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *, StrBuf &) const override {}

    // Takes s; a sequence stored earlier under path is deleted.  False
    // (s deleted, e set) when the tree cannot grow.
    bool Put(const StrPtr &path, Sequence *s, Error *e);
    Sequence *Find(const StrPtr &path) const;
    // Deletes every sequence and empties the tree.
    void DeleteAll();
};

// A set of 64-bit numbers.
class V9INT64Tree : public VVarTree {
public:
    ~V9INT64Tree() override;

    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *item, StrBuf &out) const override;

    void Add(int64_t n, Error *e);
    bool Has(int64_t n) const;
};

class ReconcileHandle : public LastChance {
public:
    ReconcileHandle();
    // Prints the statistics when the "perf" debug category is set.
    ~ReconcileHandle() override;

    // The handle of the client's reconcile run, made and installed on
    // first use; null (e set) when the handle table is full.
    static ReconcileHandle *Obtain(Client *client, Error *e);
    // The handle when there is one; never makes one.
    static ReconcileHandle *Lookup(Client *client);

    // A new phase of the run: its own progress indicator from the current
    // ClientUser, reported at once.  count, when given, sets the total
    // whether or not the phase changed.
    void StartPhase(Client *client, const char *description, int progressType, int units,
                    const StrPtr *count);
    // Advances the progress by n (0: a candidate compared without success)
    // and finishes it when it reaches a known total.
    void FinishStep(int n);

    // The statistics lines; empty while nothing was counted.
    void Statistics(StrBuf &out) const;

    int missingCount;
    StrArray *skipList;  // owned
    ClientProgressReport *progress;  // owned, may be null
    StrBuf phase;
    int64_t digestCount, digestMs;
    int64_t sequenceCount, sequenceMs;
    int64_t diffCount, diffMs;
    DigestTree digests;
    SequenceTree sequences;
    V9INT64Tree reserved;
};

// The lines of source that pair with equal lines of candidate, as the diff
// engine aligns them.  Releases candidate's input and deletes candidateFile.
int CountMatchingLines(Sequence *source, FileSys *candidateFile, Sequence *candidate);

// One comparison on a thread of its own: a private copy of source read
// through sourceFile (owned).  *result is 0 until the count is in.
void CloseMatchWorker(FileSys *sourceFile, const Sequence *source, FileSys *candidateFile,
                      Sequence *candidate, const DiffFlags &flags, int *result);

// The candidate line counts a content match compares: [minLines, maxLines]
// from the "matchlines" percentage of the source's lines; every count when
// matchlines or minLines is 0.  64-bit products, so large files cannot overflow.
struct MatchWindow {
    MatchWindow(int matchlines, int lines);
    bool Admits(int candidateLines) const;

    int matchlines;
    int64_t minLines;
    int64_t maxLines;
};

// Whether a match of lower of upper lines is good enough to reserve its
// candidate for a "matchlines" percentage.
bool MatchReserves(int matchlines, int64_t lower, int64_t upper);
