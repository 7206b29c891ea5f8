/*
 * Writes the differences between two inputs in one of six formats. SetInput builds a Sequence for
 * each input and matches them into a linked list of MatchRuns, the stretches found equal; a gap
 * between neighbouring runs is a change. Each format walks that list and prints or counts the
 * gaps, with matched text where it needs it. SetInput and an output setter must come before
 * DiffWithFlags, which otherwise writes nothing. WriteWholeDeletion needs only an output, no
 * match.
 */
#include "diff/diff.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "diff/sequence.h"
#include "diff/sequencematch.h"
#include "files/filesys.h"
#include "support/error.h"

namespace {

// Between runs s and s->next: A[s.u..t.x) deleted, B[s.v..t.y) inserted.
int Deleted(const MatchRun *s) {
    // A run covers x up to u in the first input and y up to v in the second, counted from 0, ends
    // excluded.
    return s->next->x - s->u;
}
int Inserted(const MatchRun *s) {
    return s->next->y - s->v;
}
bool Changes(const MatchRun *s) {
    return Deleted(s) > 0 || Inserted(s) > 0;
}

// The run that closes the hunk of changes starting after s: runs of at most
// 2c tokens are taken in as context between changes.
MatchRun *HunkEnd(MatchRun *s, int c) {
    // With c = 3 a run of 6 unchanged lines is taken in, as the two contexts would fill it, while
    // one of 7 ends the hunk. The last run ends it whatever its length.
    MatchRun *e = s->next;
    while (e->next && e->u - e->x <= 2 * static_cast<int64_t>(c)) e = e->next;
    return e;
}

int Below(int at, int c) {
    int64_t v = static_cast<int64_t>(at) - c;
    return v < 0 ? 0 : static_cast<int>(v);
}

int Above(int at, int c, int count) {
    int64_t v = static_cast<int64_t>(at) + c;
    return v > count ? count : static_cast<int>(v);
}

}  // namespace

Diff::Diff()
    : spec1(nullptr),
      spec2(nullptr),
      out(nullptr),
      match(nullptr),
      ownsOutput(0),
      lineEndMode(0),
      lineEnd("\n"),
      fast(0),
      unified(false),
      midLine(false),
      rereadFailed(false) {}

Diff::~Diff() {
    delete match;
    delete spec1;
    delete spec2;
    if (ownsOutput) fclose(out);
}

void Diff::SetInput(FileSys *f1, FileSys *f2, const DiffFlags &flags, Error *e) {
    // The match was built on both sequences, so it goes first. It stays null if this call fails,
    // and DiffWithFlags then writes nothing.
    delete match;
    delete spec1;
    delete spec2;
    match = nullptr;
    spec2 = nullptr;
    rereadFailed = false;
    spec1 = new Sequence(f1, flags, e);
    if (e->Test()) return;
    spec2 = new Sequence(f2, flags, e);
    if (e->Test()) return;
    // Found now, before any output, rather than as lines missing from it.
    if (!spec1->Rewind(e) || !spec2->Rewind(e)) {
        // Set for this failure alone, which keeps it apart from an error while the sequences were
        // built.
        rereadFailed = true;
        return;
    }
    match = new SequenceMatch(spec1, spec2, fast);
}

void Diff::SetOutput(const char *path, Error *e) {
    // Opened before the old output is closed, so a failed open leaves the previous output in use.
    FILE *f = fopen(path, "wb");
    if (!f) {
        e->SysError("write", path);
        return;
    }
    if (ownsOutput) fclose(out);
    out = f;
    ownsOutput = 1;
}

void Diff::SetOutputStream(FILE *stream) {
    if (ownsOutput) fclose(out);
    out = stream;
    ownsOutput = 0;
    lineEndMode = 0;
    lineEnd = "\n";
}

void Diff::CloseOutput(Error *e) {
    if (!ownsOutput) return;
    int err = 0;
    // ferror also catches a write that failed earlier; EIO stands in when errno holds no reason.
    if (fflush(out) != 0 || ferror(out)) err = errno ? errno : EIO;
    if (fclose(out) != 0 && !err) err = errno ? errno : EIO;
    if (err && !e->Test()) {
        errno = err;
        e->SysError("write", "diff");
    }
    out = nullptr;
    ownsOutput = 0;
}

bool Diff::SameInputs() const {
    return match && match->FirstRun() == match->LastRun();
}

void Diff::DiffWithFlags(const DiffFlags &flags) {
    if (!match || !out) return;
    unified = flags.outputKind == DiffFlags::Unified;
    midLine = false;
    switch (flags.outputKind) {
    case DiffFlags::Normal:
        DiffNormal();
        break;
    case DiffFlags::Context:
        DiffContext(flags.ContextLines());
        break;
    case DiffFlags::Unified:
        DiffUnified(flags.ContextLines());
        break;
    case DiffFlags::Rcs:
        DiffRcs();
        break;
    case DiffFlags::Html:
        DiffHtml();
        break;
    case DiffFlags::Summary:
        DiffSummary();
        break;
    default:
        break;
    }
}

// A header or a prefixed line never continues a last line that had no line
// end: it would garble the line and hide the header from readers.
void Diff::StartLine() {
    if (midLine) fputs(lineEnd, out);
    midLine = false;
}

void Diff::Header(const char *fmt, ...) {
    StartLine();
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
}

void Diff::Lines(Sequence *seq, int from, int to, const char *prefix) {
    if (from >= to) return;
    seq->SeekToken(from);
    int endsLF = 1;
    for (int i = from; i < to; i++) {
        StartLine();
        fputs(prefix, out);
        endsLF = seq->WriteTokens(out, i, i + 1, lineEndMode);
        midLine = !endsLF;
    }
    // Only unified output marks the missing line end at once. Elsewhere midLine stays set and
    // StartLine adds the line end if more output follows, so a final line is left without one.
    if (!endsLF && unified) {
        fputs("\n\\ No newline at end of file\n", out);
        midLine = false;
    }
}

void Diff::Text(Sequence *seq, int from, int to) {
    if (from >= to) return;
    seq->SeekToken(from);
    char buf[1024];
    int cursor = from, n;
    while ((n = seq->CopyTokens(cursor, to, buf, sizeof buf, lineEndMode)) > 0) {
        // Start of the bytes not yet written: for "a<b" the loop writes "a" and the escape, sets
        // plain to 2, and "b" goes out after it.
        int plain = 0;
        for (int k = 0; k < n; k++) {
            const char *esc = buf[k] == '<' ? "&lt;" : buf[k] == '>' ? "&gt;" : buf[k] == '&' ? "&amp;" : nullptr;
            if (!esc) continue;
            fwrite(buf + plain, 1, static_cast<size_t>(k - plain), out);
            fputs(esc, out);
            plain = k + 1;
        }
        fwrite(buf + plain, 1, static_cast<size_t>(n - plain), out);
    }
}

void Diff::DiffNormal() {
    for (MatchRun *s = match->FirstRun(); s->next; s = s->next) {
        MatchRun *t = s->next;
        int del = Deleted(s), ins = Inserted(s);
        if (!del && !ins) continue;
        char letter = del ? (ins ? 'c' : 'd') : 'a';
        Header("%d", del ? s->u + 1 : s->u);
        if (del > 1) fprintf(out, ",%d", t->x);
        fprintf(out, "%c%d", letter, letter == 'd' ? s->v : s->v + 1);
        if (ins > 1) fprintf(out, ",%d", t->y);
        fputs(lineEnd, out);
        Lines(spec1, s->u, t->x, "< ");
        if (letter == 'c') Header("---%s", lineEnd);
        Lines(spec2, s->v, t->y, "> ");
    }
}

// One side of a context hunk: its changed lines marked, the rest as context.
void Diff::ContextSide(Sequence *seq, MatchRun *s, MatchRun *e, bool old, int start, int end) {
    bool any = false;
    // A side without changes of its own gets just its range header, as the first input does in a
    // hunk of insertions only.
    for (MatchRun *r = s; r != e; r = r->next) any = any || (old ? Deleted(r) : Inserted(r)) > 0;
    if (!any) return;
    int p = start;
    for (MatchRun *r = s; r != e; r = r->next) {
        int from = old ? r->u : r->v, to = old ? r->next->x : r->next->y;
        if (from == to) continue;
        bool both = Deleted(r) > 0 && Inserted(r) > 0;
        Lines(seq, p, from, "  ");
        Lines(seq, from, to, both ? "! " : old ? "- " : "+ ");
        p = to;
    }
    Lines(seq, p, end, "  ");
}

// The next hunk from run s on; false when no change is left.
bool Diff::FindHunk(MatchRun *s, int c, Hunk &h) const {
    while (s->next && !Changes(s)) s = s->next;
    if (!s->next) return false;
    h.s = s;
    h.e = HunkEnd(s, c);
    h.oldStart = Below(s->u, c);
    h.oldEnd = Above(h.e->x, c, spec1->TokenCount());
    h.newStart = Below(s->v, c);
    h.newEnd = Above(h.e->y, c, spec2->TokenCount());
    return true;
}

void Diff::DiffContext(int c) {
    Hunk h;
    // Resumes at the run that closed the hunk. That run is longer than 2c or the last one, so the
    // contexts of neighbouring hunks never overlap.
    for (MatchRun *s = match->FirstRun(); FindHunk(s, c, h); s = h.e) {
        Header("***************%s", lineEnd);
        Header("*** %d,%d ****%s", h.oldStart + 1, h.oldEnd, lineEnd);
        ContextSide(spec1, h.s, h.e, true, h.oldStart, h.oldEnd);
        Header("--- %d,%d ----%s", h.newStart + 1, h.newEnd, lineEnd);
        ContextSide(spec2, h.s, h.e, false, h.newStart, h.newEnd);
    }
}

// An empty range is numbered from its start + 1, also where other diff
// programs write the line before it (as in "-0,0").
void Diff::DiffUnified(int c) {
    Hunk h;
    for (MatchRun *s = match->FirstRun(); FindHunk(s, c, h); s = h.e) {
        Header("@@ -%d,%d +%d,%d @@%s", h.oldStart + 1, h.oldEnd - h.oldStart, h.newStart + 1,
               h.newEnd - h.newStart, lineEnd);
        // First old line not yet written. Context is taken from the first input, and in each gap
        // the deletions precede the insertions.
        int p = h.oldStart;
        for (MatchRun *r = h.s; r != h.e; r = r->next) {
            Lines(spec1, p, r->u, " ");
            Lines(spec1, r->u, r->next->x, "-");
            Lines(spec2, r->v, r->next->y, "+");
            p = r->next->x;
        }
        Lines(spec1, p, h.oldEnd, " ");
    }
}

void Diff::DiffRcs() {
    for (MatchRun *s = match->FirstRun(); s->next; s = s->next) {
        MatchRun *t = s->next;
        if (int del = Deleted(s)) Header("d%d %d%s", s->u + 1, del, lineEnd);
        if (int ins = Inserted(s)) {
            Header("a%d %d%s", t->x, ins, lineEnd);
            Lines(spec2, s->v, t->y, "");
        }
    }
}

void Diff::DiffHtml() {
    for (MatchRun *s = match->FirstRun(); s->next; s = s->next) {
        MatchRun *t = s->next;
        // Matched text is written before the gap that follows it, so the last run, with no gap
        // after it, is left for after the loop.
        Text(spec1, s->x, s->u);
        if (!Changes(s)) continue;
        fputs("<font color=red>", out);
        Text(spec1, s->u, t->x);
        fputs("</font><font color=blue>", out);
        Text(spec2, s->v, t->y);
        fputs("</font>", out);
    }
    MatchRun *last = match->LastRun();
    Text(spec1, last->x, last->u);
}

void Diff::DiffSummary() {
    int addChunks = 0, addLines = 0, delChunks = 0, delLines = 0;
    int chgChunks = 0, chgDeleted = 0, chgInserted = 0;
    for (MatchRun *s = match->FirstRun(); s->next; s = s->next) {
        int del = Deleted(s), ins = Inserted(s);
        // A gap counts once: 2 lines deleted and 3 inserted add one changed chunk with 2 / 3
        // lines, and nothing to the other totals.
        if (del && ins) {
            chgChunks++;
            chgDeleted += del;
            chgInserted += ins;
        } else if (del) {
            delChunks++;
            delLines += del;
        } else if (ins) {
            addChunks++;
            addLines += ins;
        }
    }
    fprintf(out, "add %d chunks %d lines\ndeleted %d chunks %d lines\nchanged %d chunks %d / %d lines\n", addChunks,
            addLines, delChunks, delLines, chgChunks, chgDeleted, chgInserted);
}

// Counts first, then writes: the header holds the number of lines.  The
// caller's error (often the failed read of the inputs) is left as it is.
void Diff::WriteWholeDeletion(FileSys *f, Error *) {
    if (!out) return;
    char buf[8192];
    Error e;
    int64_t lines = 0;
    bool partial = false;
    int n;
    f->Seek(0, &e);
    while (!e.Test() && (n = f->Read(buf, sizeof buf, &e)) > 0) {
        for (int k = 0; k < n; k++) lines += buf[k] == '\n';
        partial = buf[n - 1] != '\n';
    }
    // No output has been written yet, so a failed first pass leaves no header behind.
    if (e.Test()) return;
    if (partial) lines++;
    f->Seek(0, &e);
    if (e.Test()) return;
    fprintf(out, "@@ -1,%lld +1,0 @@\n", static_cast<long long>(lines));
    bool atStart = true;
    while ((n = f->Read(buf, sizeof buf, &e)) > 0 && !e.Test()) {
        int from = 0;
        for (int k = 0; k < n; k++) {
            // The mark waits for a line's first byte, so no "-" follows the final line end.
            // atStart also outlives the buffer, for a line end that is the last byte read.
            if (atStart) {
                fwrite(buf + from, 1, static_cast<size_t>(k - from), out);
                fputc('-', out);
                from = k;
                atStart = false;
            }
            if (buf[k] == '\n') atStart = true;
        }
        fwrite(buf + from, 1, static_cast<size_t>(n - from), out);
    }
    // Ends a last line that had no line end, already counted through partial; an empty file gets
    // the header alone.
    if (!atStart) fputc('\n', out);
}
