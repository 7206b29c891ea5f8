/*
 * Finds the runs of equal tokens in two sequences and leaves them as a linked list in file order;
 * the gaps between neighbouring runs are the changes. The constructor does all the work: Compare
 * splits the box of both token ranges again and again, MiddleSnake finds each split, and Emit adds
 * the runs. The search looks at hashes alone, and Emit makes the exact test. AddSentinels must
 * come before SlideDown, which moves each gap between two runs.
 */
#include "diff/sequencematch.h"

#include "diff/sequence.h"
#include "support/tunable.h"

namespace {

const int kNone = -1;  // a diagonal not reached (coordinates are never negative)

}  // namespace

// The limit falls as files grow, to bound the search. If the chosen tunable were 1000000, an
// average of 5000 tokens would give 1000000 / 5000 = 200. It is capped by avg and is never below
// 42.
int SequenceMatch::CostLimitFor(int avg, int fast) {
    int lim = Tunables::Value(TUNE_DIFF_SLIMIT2);
    if (avg >= Tunables::Value(TUNE_DIFF_STHRESH) || fast) lim = Tunables::Value(TUNE_DIFF_SLIMIT1);
    if (avg) lim /= avg;
    int c = avg < lim ? avg : lim;
    return c <= 41 ? 42 : c;
}

SequenceMatch::SequenceMatch(Sequence *a, Sequence *b, int fast)
    : limit(0), a(a), b(b), first(nullptr), last(nullptr), fwd(nullptr), rev(nullptr) {
    int na = a->TokenCount(), nb = b->TokenCount();
    // The sum is made in 64 bits because two large counts could overflow an int.
    int avg = static_cast<int>((static_cast<int64_t>(na) + nb) / 2);
    limit = CostLimitFor(avg, fast);
    int *f = new int[2 * static_cast<size_t>(limit) + 1];
    int *r = new int[2 * static_cast<size_t>(limit) + 1];
    // Pointing at the middle makes indexes from -limit to limit valid; a limit of 42 needs 85
    // entries. All levels of Compare share the two tables, since MiddleSnake is done with them
    // before it returns.
    fwd = f + limit;
    rev = r + limit;
    if (na > 0 && nb > 0) Compare(0, 0, na, nb);
    delete[] f;
    delete[] r;
    fwd = rev = nullptr;
    AddSentinels();
    SlideDown();
}

SequenceMatch::~SequenceMatch() {
    while (first) {
        MatchRun *n = first->next;
        delete first;
        first = n;
    }
}

// Tokens x to u-1 of a match y to v-1 of b. Runs are linked in call order, so callers must add
// them from front to back.
void SequenceMatch::Append(int x, int u, int y, int v) {
    MatchRun *m = new MatchRun{nullptr, x, u, y, v};
    if (last)
        last->next = m;
    else
        first = m;
    last = m;
}

// Hashes found the diagonal; the exact test splits it where they lie.
void SequenceMatch::Emit(int xs, int ys, int xe) {
    int rx = xs, ry = ys;
    for (int i = xs, j = ys; i < xe; i++, j++) {
        if (a->SameToken(i, b, j)) continue;
        if (i > rx) Append(rx, i, ry, j);
        rx = i + 1;
        ry = j + 1;
    }
    if (xe > rx) Append(rx, xe, ry, ry + (xe - rx));
}

// Takes equal tokens off the front, then off the back, and splits what remains. The part before a
// split is done by recursion and the part after it by the loop, so runs reach Append in file
// order.
void SequenceMatch::Compare(int x0, int y0, int x1, int y1) {
    for (;;) {
        int x = x0, y = y0;
        while (x < x1 && y < y1 && a->SameHash(x, b, y)) {
            x++;
            y++;
        }
        if (x > x0) {
            Emit(x0, y0, x);
            x0 = x;
            y0 = y;
            if (x0 >= x1 || y0 >= y1) return;
            continue;
        }
        int u = x1, v = y1;
        while (u > x0 && v > y0 && a->SameHash(u - 1, b, v - 1)) {
            u--;
            v--;
        }
        if (u < x1) {
            if (u > x0 && v > y0) Compare(x0, y0, u, v);
            Emit(u, v, x1);
            return;
        }
        int xs, ys, xe, ye;
        MiddleSnake(x0, y0, x1, y1, xs, ys, xe, ye);
        // The split made no progress, and going on would repeat the same box forever.
        if (xs == x0 && ys == y0 && xe == x0) return;  // no split: all of it is a change
        if (xs > x0 && ys > y0) Compare(x0, y0, xs, ys);
        Emit(xs, ys, xe);
        x0 = xe;
        y0 = ye;
        if (x0 >= x1 || y0 >= y1) return;
    }
}

// Diagonal k holds the points with x - y == k.  The forward table is indexed
// by k relative to the box's start, the reverse one relative to its end.
void SequenceMatch::MiddleSnake(int x0, int y0, int x1, int y1, int &xs, int &ys, int &xe, int &ye) {
    const int fmid = x0 - y0, bmid = x1 - y1;
    const int dmin = x0 - y1, dmax = x1 - y0;
    // Every path through the box has a number of changes that is odd or even like the difference
    // of its side lengths. Odd totals come from d forward and d - 1 reverse changes, so they are
    // tested in the forward pass; even totals are tested in the reverse pass.
    const bool odd = ((bmid - fmid) & 1) != 0;
    int flo = fmid, fhi = fmid, blo = bmid, bhi = bmid;
    fwd[0] = x0;
    rev[0] = x1;
    auto F = [&](int k) -> int & { return fwd[k - fmid]; };
    auto R = [&](int k) -> int & { return rev[k - bmid]; };

    for (int d = 1; d <= limit; d++) {
        // Forward paths, from the diagonals reached with d - 1 changes.
        int plo = flo, phi = fhi;
        // Diagonals outside the box are cut off, but k must stay odd or even as before. With fmid
        // 0, d 3 and dmin -2, the start moves from -3 to -1, not to -2.
        flo = fmid - d < dmin ? dmin + ((dmin - (fmid - d)) & 1) : fmid - d;
        fhi = fmid + d > dmax ? dmax - (((fmid + d) - dmax) & 1) : fmid + d;
        for (int k = flo; k <= fhi; k += 2) {
            int ins = kNone, del = kNone;
            // ins steps down from diagonal k + 1 with x unchanged, del steps right from k - 1. The
            // limits plo and phi matter because the tables are not cleared and may hold values
            // from another box.
            if (k + 1 <= phi && k + 1 >= plo && F(k + 1) != kNone && F(k + 1) - k <= y1) ins = F(k + 1);
            if (k - 1 >= plo && k - 1 <= phi && F(k - 1) != kNone && F(k - 1) + 1 <= x1) del = F(k - 1) + 1;
            if (ins == kNone && del == kNone) {
                F(k) = kNone;
                continue;
            }
            int x;
            // If both moves are possible, ins wins on the lowest diagonal, and elsewhere only if
            // it lies farther along x.
            if (del == kNone || (ins != kNone && (k == flo || F(k + 1) > F(k - 1))))
                x = ins;
            else
                x = del;
            int sx = x, y = x - k;
            while (x < x1 && y < y1 && a->SameHash(x, b, y)) {
                x++;
                y++;
            }
            F(k) = x;
            // The forward path has reached or passed the reverse one on this diagonal, so the
            // equal tokens just walked, from sx to x, become the split.
            if (odd && k >= blo && k <= bhi && R(k) != kNone && R(k) <= x) {
                xs = sx;
                ys = sx - k;
                xe = x;
                ye = y;
                return;
            }
        }
        // Reverse paths, from (x1, y1) backwards.
        plo = blo;
        phi = bhi;
        blo = bmid - d < dmin ? dmin + ((dmin - (bmid - d)) & 1) : bmid - d;
        bhi = bmid + d > dmax ? dmax - (((bmid + d) - dmax) & 1) : bmid + d;
        // This mirrors the forward pass: paths go towards (x0, y0), so the smaller x is the
        // farther one.
        for (int k = bhi; k >= blo; k -= 2) {
            int ins = kNone, del = kNone;
            if (k - 1 >= plo && k - 1 <= phi && R(k - 1) != kNone && R(k - 1) - k >= y0) ins = R(k - 1);
            if (k + 1 <= phi && k + 1 >= plo && R(k + 1) != kNone && R(k + 1) - 1 >= x0) del = R(k + 1) - 1;
            if (ins == kNone && del == kNone) {
                R(k) = kNone;
                continue;
            }
            int x;
            if (del == kNone || (ins != kNone && (k == bhi || R(k - 1) < R(k + 1))))
                x = ins;
            else
                x = del;
            int ex = x, y = x - k;
            while (x > x0 && y > y0 && a->SameHash(x - 1, b, y - 1)) {
                x--;
                y--;
            }
            R(k) = x;
            // Here the walk went backwards, so x is the start of the split and ex its end.
            if (!odd && k >= flo && k <= fhi && F(k) != kNone && F(k) >= x) {
                xs = x;
                ys = y;
                xe = ex;
                ye = ex - k;
                return;
            }
        }
    }

    // Too costly: split at the middle of the box, on whatever equal tokens
    // surround it.
    int xm = x0 + (x1 - x0) / 2, ym = y0 + (y1 - y0) / 2;
    // This split need not lie on a shortest path, so the result is still a valid match but may
    // show more changes than needed.
    xs = xm;
    ys = ym;
    while (xs > x0 && ys > y0 && a->SameHash(xs - 1, b, ys - 1)) {
        xs--;
        ys--;
    }
    xe = xm;
    ye = ym;
    while (xe < x1 && ye < y1 && a->SameHash(xe, b, ye)) {
        xe++;
        ye++;
    }
}

// Makes the list start at (0, 0) and reach both ends, with empty runs where needed, so a change at
// either edge also lies between two runs. With 3 and 2 tokens and no match, the list is an empty
// run at (0, 0) and one at (3, 2).
void SequenceMatch::AddSentinels() {
    int na = a->TokenCount(), nb = b->TokenCount();
    if (!first) {
        Append(0, 0, 0, 0);
    } else if (first->x != 0 || first->y != 0) {
        first = new MatchRun{first, 0, 0, 0, 0};
    }
    if (last->u != na || last->v != nb) Append(na, na, nb, nb);
}

// Moves every change as late as equal tokens allow.
void SequenceMatch::SlideDown() {
    int na = a->TokenCount(), nb = b->TokenCount();
    for (MatchRun *s = first; s && s->next; s = s->next) {
        MatchRun *t = s->next;
        // Run s grows over equal tokens, and when it would overlap t, the start of t moves up by
        // one on both sides. For A B B against A B with runs 0-1 and 2-3, the deleted token
        // changes from the first B to the second.
        while (s->u < na && s->v < nb && a->SameToken(s->u, b, s->v)) {
            s->u++;
            s->v++;
            if (t->x < s->u || t->y < s->v) {
                t->x++;
                t->y++;
                // A run used up this way is removed, so the changes on both sides of it join. The
                // last run stays even when empty, because it marks the end of both files.
                if (t->x >= t->u && t->next) {
                    s->next = t->next;
                    delete t;
                    t = s->next;
                }
            }
        }
    }
}
