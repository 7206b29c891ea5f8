// Diff: the built-in diff program.  Reads two files into token sequences,
// finds their common runs and writes the differences to a stdio stream as
// normal, context, unified, RCS, HTML-style or summary output.
#pragma once

#include <cstdio>

#include "diff/diffflags.h"

class Error;
class FileSys;
class Sequence;
class SequenceMatch;
struct MatchRun;

class Diff {
public:
    Diff();
    ~Diff();
    Diff(const Diff &) = delete;
    Diff &operator=(const Diff &) = delete;

    // Reads both files (the first, then the second) and matches them.  On
    // an error no match is made and DiffWithFlags writes nothing.  Both
    // must be readable from their start again (output reads them anew).
    void SetInput(FileSys *f1, FileSys *f2, const DiffFlags &flags, Error *e);
    // The last SetInput read both files but one cannot be read again: no
    // output can show its lines, not even as a whole deletion.
    bool RereadFailed() const { return rereadFailed; }
    // An output file opened and closed by this object.
    void SetOutput(const char *path, Error *e);
    // A stream owned by the caller.
    void SetOutputStream(FILE *out);

    void DiffWithFlags(const DiffFlags &flags);
    // Write errors of an owned output show here, never while writing.
    void CloseOutput(Error *e);
    // The whole of an open file as one deleted hunk in unified form.
    void WriteWholeDeletion(FileSys *f, Error *e);
    // The match found the inputs identical.
    bool SameInputs() const;

private:
    void DiffNormal();
    void DiffContext(int c);
    void DiffUnified(int c);
    void DiffRcs();
    void DiffHtml();
    void DiffSummary();

    // Changes from run s up to run e, with the old and new line ranges
    // they show.
    struct Hunk {
        MatchRun *s, *e;
        int oldStart, oldEnd, newStart, newEnd;
    };
    bool FindHunk(MatchRun *s, int c, Hunk &h) const;
    void ContextSide(Sequence *seq, MatchRun *s, MatchRun *e, bool old, int start, int end);
    // Tokens from..to-1 as lines, each after prefix.
    void Lines(Sequence *seq, int from, int to, const char *prefix);
    // Tokens from..to-1 as they are, with the HTML-special bytes escaped.
    void Text(Sequence *seq, int from, int to);
    void Header(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void StartLine();

    Sequence *spec1;
    Sequence *spec2;
    FILE *out;
    SequenceMatch *match;
    int ownsOutput;
    int lineEndMode;
    const char *lineEnd;
    int fast;
    bool unified;  // of the output being written
    bool midLine;  // the last text written did not end its line
    bool rereadFailed;
};
