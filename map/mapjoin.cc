// Joins and disambiguation of view maps.
//
// MapHalf::Join walks two patterns together and enumerates every way they
// can describe the same paths: where a wildcard of one side meets bytes of
// the other it absorbs them (as few as possible first, more on
// backtracking), and where two wildcards meet they become one joint
// wildcard of the joined text.
#include "map/mapjoin.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "support/debug.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

enum JoinAction { MATCH, LHS_WILD, LHS_NEXT, RHS_WILD, RHS_NEXT, BOTH_STAR, LHS_STAR, RHS_STAR, MISS, OK };

const char *const actionNames[] = {"MATCH",     "LHS-WILD", "LHS-NEXT", "RHS-WILD", "RHS-NEXT",
                                   "BOTH-STAR", "LHS-STAR", "RHS-STAR", "MISS",     "OK"};

// By state (0 nothing open, 1 the left wildcard absorbs, 2 the right one
// does), left class and right class (end, literal, slash, %%n, star, dots).
const unsigned char joinTable[3][6][6] = {
    {
        {OK, MISS, MISS, RHS_WILD, RHS_WILD, RHS_WILD},
        {MISS, MATCH, MISS, RHS_WILD, RHS_WILD, RHS_WILD},
        {MISS, MISS, MATCH, RHS_WILD, RHS_WILD, RHS_WILD},
        {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
        {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
        {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
    },
    {
        {OK, MISS, MISS, MISS, MISS, MISS},
        {MISS, MATCH, MISS, RHS_NEXT, RHS_NEXT, RHS_NEXT},
        {MISS, MISS, MATCH, MISS, MISS, RHS_NEXT},
        {MISS, LHS_NEXT, MISS, LHS_STAR, LHS_STAR, LHS_STAR},
        {MISS, LHS_NEXT, MISS, LHS_STAR, LHS_STAR, LHS_STAR},
        {MISS, LHS_NEXT, LHS_NEXT, LHS_STAR, LHS_STAR, LHS_STAR},
    },
    {
        {OK, MISS, MISS, MISS, MISS, MISS},
        {MISS, MATCH, MISS, RHS_NEXT, RHS_NEXT, RHS_NEXT},
        {MISS, MISS, MATCH, MISS, MISS, RHS_NEXT},
        {MISS, LHS_NEXT, MISS, RHS_STAR, RHS_STAR, RHS_STAR},
        {MISS, LHS_NEXT, MISS, RHS_STAR, RHS_STAR, RHS_STAR},
        {MISS, LHS_NEXT, LHS_NEXT, RHS_STAR, RHS_STAR, RHS_STAR},
    },
};

// Rows the first line's type, columns the second's.
const unsigned char joinTypes[6][6] = {
    {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {2, 1, 2, 3, 4, 5},
    {3, 1, 3, 3, 3, 5}, {4, 1, 4, 3, 4, 5}, {5, 1, 5, 5, 4, 5},
};

// Byte offset of an element in its half's text.
int Offset(const MapHalf &h, const MapChar *at)
{
    int n = 0;
    for (const MapChar *m = h.Chars(); m < at; ++m) n += m->cc == cDOTS || m->cc == cPERC ? 3 : 1;
    return n;
}

void TraceSide(StrBuf &out, const MapHalf &h, const MapChar *at, bool open)
{
    int n = Offset(h, at);
    out.Append(h.Text().Text(), n);
    out.Extend(open ? '=' : '-');
    out.Append(h.Text().Text() + n, h.Text().Length() - n);
}

void Open(MapParams &p, const MapChar *w, int at)
{
    if (w->Capture() >= 0) p.vector[w->Capture()] = {at, at};
}

void Close(MapParams &p, const MapChar *w, int at)
{
    if (w->Capture() >= 0) p.vector[w->Capture()].end = at;
}

}  // namespace

int MapJoinType(int first, int second)
{
    // Types outside the table join as include lines.
    auto row = [](int t) { return t >= 0 && t < 6 ? t : 0; };
    return joinTypes[row(first)][row(second)];
}

void MapHalf::Join(const MapHalf &other, Joiner &j) const
{
    j.Clear();
    j.badJoin = 0;
    j.params = MapParams();
    j.params2 = MapParams();
    const bool trace = Tunables::Debug(DT_MAP, 4);
    if (trace) DebugLog::Printf("--- '%s','%s' ----\n", text.Text(), other.text.Text());
    // A half beyond the capture table describes no path.
    if (beyondTable || other.beyondTable) return;

    // Prefixes that differ cannot meet.
    const int m = std::min(fixedLen, other.fixedLen);
    for (int i = m - 1; i >= 0; --i)
        if (!chars[i].Equal(other.chars[i].c)) return;

    const MapChar *l = chars + m;
    const MapChar *r = other.chars + m;
    int state = 0, k = 0;
    const int maxWild = Tunables::Value(TUNE_MAP_MAXWILD);

    // Alternatives to come back to, and markers that close the exploration
    // of one: a (left, right, state) from which no alignment was found is
    // not explored again, so failing joins stay polynomial.
    struct Frame {
        const MapChar *l, *r;
        int state, k, length;
        bool marker;
        long found;
        MapParams p1, p2;
    };
    std::vector<Frame> frames;
    std::unordered_set<uint64_t> failed;
    auto key = [&](const MapChar *a, const MapChar *b, int s) {
        return (static_cast<uint64_t>(a - chars) << 33) | (static_cast<uint64_t>(b - other.chars) << 2) |
               static_cast<uint64_t>(s);
    };
    long found = 0;
    auto remember = [&](const MapChar *a, const MapChar *b, int s) {
        frames.push_back({a, b, s, k, j.Length(), false, 0, j.params, j.params2});
    };

    int previous = MATCH;
    for (;;) {
        int action = joinTable[state][l->cc][r->cc];
        if (trace) {
            StrBuf t;
            TraceSide(t, *this, l, state == 1);
            t.Append(") (");
            TraceSide(t, other, r, state == 2);
            t.Terminate();
            DebugLog::Printf("%s (%s) %d-> %s\n", actionNames[previous], t.Text(), static_cast<int>(frames.size()),
                             actionNames[action]);
            DebugLog::Printf("\t\t\t\t%p %.*s\n", static_cast<const void *>(&j.params), j.Length(), j.Text());
            StrBuf stars;
            for (int i = 0; i < j.Length(); ++i) stars.Extend('*');
            stars.Terminate();
            DebugLog::Printf("\t\t\t\t%p  %s\n", static_cast<const void *>(j.Text()), stars.Text());
        }
        previous = action;

        switch (action) {
        case MATCH:
            if (!l->Equal(r->c)) {
                action = MISS;
                break;
            }
            ++l, ++r;
            state = 0;
            continue;
        case LHS_WILD:
            Open(j.params, l, j.Length());
            remember(l, r, 1);
            ++l;
            state = 0;
            continue;
        case RHS_WILD:
            Open(j.params2, r, j.Length());
            remember(l, r, 2);
            ++r;
            state = 0;
            continue;
        case LHS_NEXT:
            j.Extend(r->c);
            Close(j.params, l, j.Length());
            ++r;
            if (joinTable[1][l->cc][r->cc] != LHS_STAR) {
                remember(l, r, 1);
                ++l;
                state = 0;
            }
            continue;
        case RHS_NEXT:
            j.Extend(l->c);
            Close(j.params2, r, j.Length());
            ++l;
            if (joinTable[2][l->cc][r->cc] != RHS_STAR) {
                remember(l, r, 2);
                ++r;
                state = 0;
            }
            continue;
        case BOTH_STAR:
        case LHS_STAR:
        case RHS_STAR: {
            if (action != LHS_STAR) Open(j.params, l, j.Length());
            if (action != RHS_STAR) Open(j.params2, r, j.Length());
            if (l->cc == cDOTS && r->cc == cDOTS) {
                j.Append("...", 3);
            } else {
                // Ten digits for at most map.maxwild (10) joint wildcards:
                // the tenth is %%0, never a %%1 followed by "0".
                j.Append("%%", 2);
                j.Extend(static_cast<char>('0' + ++k % 10));
            }
            Close(j.params, l, j.Length());
            Close(j.params2, r, j.Length());
            remember(l, r + 1, 1);
            remember(l + 1, r, 2);
            ++l, ++r;
            state = 0;
            continue;
        }
        case OK:
            if (k > maxWild) {
                j.badJoin = 1;
                return;
            }
            j.Terminate();
            ++found;
            ++j.tried;
            j.Insert();
            if (j.Full()) return;
            action = MISS;
            break;
        default:
            break;
        }

        // MISS: back to the most recent alternative.
        for (;;) {
            if (frames.empty()) return;
            Frame f = frames.back();
            frames.pop_back();
            if (f.marker) {
                if (f.found == found) failed.insert(key(f.l, f.r, f.state));
                continue;
            }
            if (failed.count(key(f.l, f.r, f.state))) continue;
            frames.push_back({f.l, f.r, f.state, 0, 0, true, found, MapParams(), MapParams()});
            l = f.l;
            r = f.r;
            state = f.state;
            k = f.k;
            j.SetLength(f.length);
            j.params = f.p1;
            j.params2 = f.p2;
            break;
        }
    }
}

// Joiners

void MapJoiner::Insert()
{
    map->Half(0)->Expand(*this, newLeft, params);
    map->Half(1)->Expand(*this, newRight, params);
    m->InsertNoDups(newLeft, newRight, MapJoinType(map->type, map2->type));
}

void MapJoiner2::Insert()
{
    map->Half(1 - dir1)->Expand(*this, newLeft, params);
    map2->Half(1 - dir2)->Expand(*this, newRight, params2);
    m->InsertNoDups(newLeft, newRight, MapJoinType(map->type, map2->type));
}

void MapDisambiguate::Insert()
{
    map->Half(0)->Expand(*this, newLeft, params2);
    map->Half(1)->Expand(*this, newRight, params2);
    m->InsertNoDups(newLeft, newRight, MapExclude);
}

// MapTable

void MapTable::InsertNoDups(const StrPtr &left, const StrPtr &right, int type)
{
    MapHalf l(left), r(right);
    auto exact = [](int t) { return t == MapOverlay || t == MapReserved3; };
    int n = 0;
    for (const MapItem *m = head; m && n < lookback; m = m->next, ++n) {
        if (exact(type) || exact(m->type)) {
            if (m->Half(0)->Text() == left && m->Half(1)->Text() == right) return;
        } else if (m->Half(0)->Covers(l) && m->Half(1)->Covers(r)) {
            return;
        }
    }
    Insert(left, right, type);
}

namespace {

long JoinBudget(int lines)
{
    long b = static_cast<long>(Tunables::Value(TUNE_MAP_JOINMAX1)) + lines;
    return std::min(b, static_cast<long>(Tunables::Value(TUNE_MAP_JOINMAX2)));
}

// Alignments that repeat lines the result already covers add nothing, and
// two short patterns can align in millions of such ways: past the most a
// join may produce, it ends as one whose budget ran out.
void LimitTries(Joiner &joiner)
{
    joiner.tried = 0;
    joiner.maxTries = Tunables::Value(TUNE_MAP_JOINMAX2);
}

}  // namespace

void MapTable::JoinCore(MapTable &result, const MapTable &a, int da, const MapTable &b, int db, Joiner &joiner,
                        const ErrorId *reason)
{
    da = da ? 1 : 0;
    db = db ? 1 : 0;
    const bool trace = Tunables::Debug(DT_MAP, 3);
    if (trace) {
        a.Dump(da ? "rhs" : "lhs");
        b.Dump(db ? "rhs" : "lhs");
    }
    if (a.caseMode == 0 || a.caseMode == 1) result.SetCaseSensitivity(a.caseMode);

    const long budget = JoinBudget(a.count + b.count);
    // Checked after every joined line too: one pair of lines can align in
    // very many ways.
    joiner.limit = budget;
    LimitTries(joiner);
    const bool indexed = b.HasTree(db);
    std::vector<MapItem *> pairs;
    for (MapItem *la = a.head; la && result.count < budget && !joiner.Full(); la = la->next) {
        pairs.clear();
        if (indexed) {
            MapTree::JoinCandidates(b.trees[db].tree, db, *la->Half(da), pairs);
            std::sort(pairs.begin(), pairs.end(), [](const MapItem *x, const MapItem *y) { return x->slot > y->slot; });
        } else {
            for (MapItem *lb = b.head; lb; lb = lb->next) pairs.push_back(lb);
        }
        for (MapItem *lb : pairs) {
            joiner.map = la;
            joiner.map2 = lb;
            la->Half(da)->Join(*lb->Half(db), joiner);
            if (joiner.badJoin) {
                result.joinError = 1;
                result.emptyReason = &MsgPlain::MapTooWildDots;
                return;
            }
            if (joiner.Full()) break;
        }
    }
    result.Reverse();

    const bool answered = joiner.untilMaps && result.hasMaps;
    if (answered || (result.count < budget && !joiner.Full())) {
        if (!a.hasMaps && a.emptyReason)
            result.emptyReason = a.emptyReason;
        else if (!b.hasMaps && b.emptyReason)
            result.emptyReason = b.emptyReason;
        else if (!result.hasMaps && reason)
            result.emptyReason = reason;
    } else {
        result.emptyReason = &MsgPlain::MapTooWildDots;
        result.Clear();
    }
    if (trace) result.Dump("map joined");
}

MapTable *MapTable::Join(int d1, const MapTable &other, int d2) const
{
    std::unique_ptr<MapTable> result(new MapTable);
    MapJoiner2 joiner(result.get(), d1, d2);
    JoinCore(*result, *this, d1, other, d2, joiner, nullptr);
    return result.release();
}

MapTable *MapTable::Restrict(const MapTable &a, int da, const MapTable &b, int db)
{
    std::unique_ptr<MapTable> result(new MapTable);
    MapJoiner joiner(result.get());
    JoinCore(*result, a, da, b, db, joiner, nullptr);
    return result.release();
}

bool MapTable::Intersects(int dir, const StrPtr &pattern) const
{
    MapTable one;
    one.Insert(pattern, StrPtr(), MapInclude);
    return IntersectsTable(dir, one, 0);
}

bool MapTable::IntersectsTable(int dir, const MapTable &other, int otherDir) const
{
    // Only whether a line maps counts, so the join ends at the first: two
    // patterns full of wildcards align in millions of ways.
    MapTable result;
    MapJoiner joiner(&result);
    joiner.untilMaps = true;
    JoinCore(result, other, otherDir, *this, dir, joiner, nullptr);
    return result.hasMaps != 0;
}

void MapTable::Disambiguate(int lookbackLines)
{
    MapTable result;
    result.lookback = lookbackLines;
    MapDisambiguate joiner(&result);
    // The joins here have the budget of a join of the table with itself;
    // one that cannot finish must not leave a table that quietly lacks
    // some of its exclusions.
    const long budget = JoinBudget(2 * count);
    joiner.limit = budget;
    LimitTries(joiner);
    bool failed = false;

    for (MapItem *low = head; low && !failed; low = low->next) {
        // Exclude lines are not copied: the exclusions they cause below
        // them carry their effect.
        if (low->type == MapExclude) continue;
        joiner.map = low;
        for (MapItem *high = head; high != low && !failed; high = high->next) {
            if (high->type == MapOverlay || high->type == MapReserved3) continue;
            joiner.map2 = high;
            // A ditto line adds a translation: on its left side it leaves
            // the lines below it in force.
            if (high->type != MapDitto) high->Half(0)->Join(*low->Half(0), joiner);
            if (!joiner.badJoin && !joiner.Full()) high->Half(1)->Join(*low->Half(1), joiner);
            failed = joiner.badJoin || joiner.Full();
        }
        if (!failed) result.Insert(low->Half(0)->Text(), low->Half(1)->Text(), low->type);
        failed = failed || result.count >= budget;
    }

    if (failed) {
        Clear();
        joinError = 1;
        emptyReason = &MsgPlain::MapTooWildDots;
        return;
    }
    result.Reverse();
    Clear();
    InsertTable(result, 1, 0);
}
