// The lookup index of a view map and translation through it.
//
// Each direction sorts the lines by fixed prefix and builds a ternary tree
// over them: a lookup walks one path down the tree, comparing only fixed
// prefixes until a line's prefix agrees with the path, and stops once no
// line left below can beat the best match found.
#include <algorithm>
#include <memory>

#include "map/maptable.h"
#include "support/debug.h"
#include "support/msgs.h"
#include "support/tunable.h"

// MapItemArray

void MapItemArray::Put(MapItem *item, const StrPtr *translation)
{
    auto at = entries.begin();
    while (at != entries.end() && at->item->slot > item->slot) ++at;
    at = entries.insert(at, Entry{item, translation != nullptr, StrBuf()});
    if (translation) at->text.Set(*translation);
}

MapItem *MapItemArray::Get(int i) const
{
    return i >= 0 && i < Count() ? entries[i].item : nullptr;
}

const StrBuf *MapItemArray::GetTranslation(int i) const
{
    return i >= 0 && i < Count() && entries[i].hasText ? &entries[i].text : nullptr;
}

void MapItemArray::Dump(const char *title) const
{
    for (const Entry &e : entries)
        DebugLog::Printf("%s %c%s <-> %s (slot %d)\n", title ? title : "", MapTable::TypeChar(e.item->type),
                         e.item->Half(0)->Text().Text(), e.item->Half(1)->Text().Text(), e.item->slot);
}

// MapHalf prefix helpers

int MapHalf::CommonPrefix(const MapHalf &other) const
{
    int n = std::min(fixedLen, other.fixedLen);
    int i = 0;
    while (i < n && !chars[i].Compare(other.chars[i].c)) ++i;
    return i;
}

int MapHalf::CompareHead(const MapHalf &other) const
{
    int n = std::min(fixedLen, other.fixedLen);
    for (int i = 0; i < n; ++i) {
        int d = chars[i].Compare(other.chars[i].c);
        if (d) return d < 0 ? -1 : 1;
    }
    return 0;
}

bool MapHalf::TailsDiffer(const MapHalf &other) const
{
    const MapChar *a = end, *b = other.end;
    while (a > tail && b > other.tail)
        if ((--a)->Compare((--b)->c)) return true;
    return false;
}

// MapTree

void MapTree::Clear()
{
    delete[] sort;
    sort = nullptr;
    tree = nullptr;
    depth = 0;
}

namespace {

// A node's side fields before its subtree is attached.
void StartNode(MapItem *m, int dir, int overlap)
{
    MapItemSide &s = m->side[dir];
    s.left = s.center = s.right = nullptr;
    s.maxSlot = m->slot;
    s.maxSlotNoAnds = m->type == MapDitto ? -1 : m->slot;
    s.overlap = overlap;
    s.hasands = 0;
}

// What a finished subtree tells its parent: its highest slots, and whether
// a ditto line lies in it (then lookups must not stop above it).
void Raise(MapItem *parent, MapItem *child, int dir)
{
    if (!parent || !child) return;
    MapItemSide &p = parent->side[dir];
    const MapItemSide &c = child->side[dir];
    p.maxSlot = std::max(p.maxSlot, c.maxSlot);
    p.maxSlotNoAnds = std::max(p.maxSlotNoAnds, c.maxSlotNoAnds);
    if (child->type == MapDitto || c.hasands) p.hasands = 1;
}

}  // namespace

MapItem *MapTree::Build(MapItem **first, MapItem **last, int dir, MapItem *parent, int &depth)
{
    if (first >= last) return nullptr;
    const long n = last - first;
    const int h = (*first)->Half(dir)->FixedLen();

    if (n > 1 && (*first)->Half(dir)->CommonPrefix(*last[-1]->Half(dir)) != h) {
        // Split around a line near the middle, taking the shortest prefix
        // that the middle line extends, so that the lines extending it are
        // its center and the others lie left or right.
        MapItem **mid = first + n / 2;
        const MapHalf *midHalf = (*mid)->Half(dir);
        MapItem **r = first;
        while (r < mid && (*r)->Half(dir)->CommonPrefix(*midHalf) != (*r)->Half(dir)->FixedLen()) ++r;
        const MapHalf *rHalf = (*r)->Half(dir);
        MapItem **s = mid;
        while (s < last && rHalf->CommonPrefix(*(*s)->Half(dir)) == rHalf->FixedLen()) ++s;
        if (s <= r) s = r + 1;

        MapItem *node = *r;
        StartNode(node, dir, 0);
        int c = 0;
        MapItemSide &ns = node->side[dir];
        ns.left = Build(first, r, dir, node, c);
        ns.center = Build(r + 1, s, dir, node, c);
        ns.right = Build(s, last, dir, node, c);
        depth = std::max(depth, c + 1);
        if (parent) {
            ns.overlap = node->Half(dir)->CommonPrefix(*parent->Half(dir));
            Raise(parent, node, dir);
        }
        return node;
    }

    // All lines extend the first one's prefix: the lines with exactly that
    // prefix form a chain (descending slot) over the longer ones.
    MapItem **q = last - 1;
    while (q > first && (*q)->Half(dir)->FixedLen() != h) --q;
    const int ov = parent ? (*first)->Half(dir)->CommonPrefix(*parent->Half(dir)) : 0;

    int below = 0;
    MapItem *sub = nullptr;
    if (q + 1 < last) {
        StartNode(*q, dir, ov);
        sub = Build(q + 1, last, dir, *q, below);
    }
    // Link the chain bottom-up so each node's maxima cover what lies below.
    MapItem *next = sub;
    for (MapItem **p = q;; --p) {
        MapItem *m = *p;
        if (m != *q || !sub) StartNode(m, dir, ov);
        m->side[dir].center = next;
        Raise(m, next, dir);
        next = m;
        if (p == first) break;
    }
    depth = std::max(depth, static_cast<int>(q - first) + 1 + below);
    Raise(parent, *first, dir);
    return *first;
}

MapItem *MapTree::Match(MapItem *root, int dir, const StrPtr &path, MapItemArray *dittos, MapItemArray *all)
{
    if (!root) return nullptr;
    std::unique_ptr<MapItemArray> temp;
    if (!dittos && (root->side[dir].hasands || root->type == MapDitto)) {
        temp.reset(new MapItemArray);
        dittos = temp.get();
    }
    const bool collecting = dittos || all;

    MapItem *best = nullptr;
    int bestSlot = -1, bestSlotNoAnds = -1;
    int matched = 0;
    MapParams params;
    for (MapItem *node = root; node;) {
        const MapItemSide &s = node->side[dir];
        const MapHalf &h = s.half;
        // Nothing below can beat what was found.
        if (s.maxSlot < bestSlot && !s.hasands && node->type != MapDitto && s.maxSlotNoAnds < bestSlotNoAnds &&
            !all)
            break;
        matched = std::min(matched, s.overlap);
        if (matched < h.FixedLen()) {
            int r = h.MatchHead(path, &matched);
            if (r < 0) {
                node = s.left;
                continue;
            }
            if (r > 0) {
                node = s.right;
                continue;
            }
        }
        if (node->slot > bestSlot) {
            if (h.Match(path, params)) {
                best = node;
                bestSlot = node->slot;
                if (dittos) dittos->Put(node);
                if (all) all->Put(node);
                if (node->type != MapDitto) bestSlotNoAnds = std::max(bestSlotNoAnds, node->slot);
            }
        } else if (collecting && node != best && h.Match(path, params)) {
            if (dittos) dittos->Put(node);
            if (all) all->Put(node);
            if (node->type != MapDitto) bestSlotNoAnds = std::max(bestSlotNoAnds, node->slot);
        }
        node = s.center;
    }

    if (!best || best->type == MapExclude) return nullptr;
    MapItem *result = best;
    if (dittos) {
        // The highest line decides unless it is a ditto line: then the next
        // non-ditto line does, when that is no exclude.
        for (int i = 0; i < dittos->Count(); ++i) {
            MapItem *m = dittos->Get(i);
            if (m->type == MapDitto) {
                if (i == 0) result = m;
                continue;
            }
            if (m->type != MapExclude) result = m;
            break;
        }
    }
    return result->type == MapExclude ? nullptr : result;
}

void MapTree::JoinCandidates(MapItem *root, int dir, const MapHalf &half, std::vector<MapItem *> &out)
{
    // Where the prefixes differ the order tells which side of a node can
    // still hold lines that agree; where they agree all three can.
    const bool trace = Tunables::Debug(DT_MAP, 3);
    std::vector<MapItem *> todo;
    if (root) todo.push_back(root);
    while (!todo.empty()) {
        MapItem *m = todo.back();
        todo.pop_back();
        const MapItemSide &s = m->side[dir];
        int d = half.CompareHead(s.half);
        if (trace) DebugLog::Printf("cmp %d %s %s\n", d, half.Text().Text(), s.half.Text().Text());
        if (d < 0) {
            if (s.left) todo.push_back(s.left);
            continue;
        }
        if (d > 0) {
            if (s.right) todo.push_back(s.right);
            continue;
        }
        if (!half.TailsDiffer(s.half)) out.push_back(m);
        for (MapItem *c : {s.left, s.center, s.right})
            if (c) todo.push_back(c);
    }
}

int MapTree::Collect(MapItem *root, int dir, MapItemArray &out)
{
    int n = 0;
    std::vector<MapItem *> todo;
    if (root) todo.push_back(root);
    while (!todo.empty()) {
        MapItem *m = todo.back();
        todo.pop_back();
        out.Put(m);
        ++n;
        const MapItemSide &s = m->side[dir];
        for (MapItem *c : {s.left, s.center, s.right})
            if (c) todo.push_back(c);
    }
    return n;
}

void MapTree::Dump(MapItem *root, int dir)
{
    DebugLog::Printf("MapTree\n");
    struct Visit {
        MapItem *m;
        int depth;
        const char *mark;
    };
    std::vector<Visit> todo;
    if (root) todo.push_back({root, 0, "==="});
    while (!todo.empty()) {
        Visit v = todo.back();
        todo.pop_back();
        const MapItemSide &s = v.m->side[dir];
        StrBuf indent;
        for (int i = 0; i < v.depth; ++i) indent.Extend('\t');
        indent.Terminate();
        DebugLog::Printf("%s%s %c%s <-> %s%s (maxslot %d (%d))\n", indent.Text(), v.mark, MapTable::TypeChar(v.m->type),
                         s.half.Text().Text(), v.m->side[1 - dir].half.Text().Text(), s.hasands ? " &" : "", s.maxSlot,
                         s.maxSlotNoAnds);
        if (s.right) todo.push_back({s.right, v.depth + 1, ">>>"});
        if (s.center) todo.push_back({s.center, v.depth + 1, "==="});
        if (s.left) todo.push_back({s.left, v.depth + 1, "<<<"});
    }
}

// MapTable: the index

namespace {

// The second ordering: texts compared after a leading "%..." or digit run
// up to the first "/", with "..." and "*" before and "/" after other bytes.
int StreamCompare(const StrPtr &x, const StrPtr &y)
{
    auto skip = [](const StrPtr &t) {
        int i = 0;
        if (t.Length() && (t[0] == '%' || (t[0] >= '0' && t[0] <= '9')))
            while (i < t.Length() && t[i] != '/') ++i;
        return i;
    };
    int i = skip(x), j = skip(y);
    while (i < x.Length() && j < y.Length() && x[i] == y[j]) ++i, ++j;
    auto restIsDots = [](const StrPtr &t, int at) { return t.Length() - at == 3 && !memcmp(t.Text() + at, "...", 3); };
    bool dx = restIsDots(x, i), dy = restIsDots(y, j);
    if (dx != dy) return dx ? -1 : 1;
    bool ex = i >= x.Length(), ey = j >= y.Length();
    if (ex || ey) return ex == ey ? 0 : ex ? -1 : 1;
    unsigned char a = x[i], b = y[j];
    if ((a == '*') != (b == '*')) return a == '*' ? -1 : 1;
    if ((a == '/') != (b == '/')) return a == '/' ? 1 : -1;
    if (Tunables::Value(TUNE_STREAMVIEW_DOTS_LOW) && (a == '.') != (b == '.')) return a == '.' ? 1 : -1;
    return a - b;
}

}  // namespace

MapTree &MapTable::TreeFor(int dir)
{
    MapTree &t = trees[dir ? 1 : 0];
    // The order of halves without a case mode of their own follows the
    // process-wide mode: an index made under another mode is stale.
    if (t.sort && caseMode != 0 && caseMode != 1 && t.caseMode != StrPtr::CaseMode) t.Clear();
    return t;
}

MapItem **MapTable::Sort(int dir, int kind)
{
    dir = dir ? 1 : 0;
    MapTree &t = TreeFor(dir);
    if (t.sort && t.sortKind == kind) return t.sort;
    t.Clear();
    t.sort = new MapItem *[count + 1];
    int n = 0;
    for (MapItem *m = head; m; m = m->next) t.sort[n++] = m;
    t.sort[n] = nullptr;
    t.sortKind = kind;
    t.caseMode = StrPtr::CaseMode;
    if (kind == 0)
        std::sort(t.sort, t.sort + n, [dir](const MapItem *a, const MapItem *b) {
            int d = a->Half(dir)->CompareFixed(*b->Half(dir), 0);
            return d ? d < 0 : a->slot > b->slot;
        });
    else
        // Not a strict order in every case: a stable merge never leaves the
        // array whatever the comparisons say.
        std::stable_sort(t.sort, t.sort + n, [dir](const MapItem *a, const MapItem *b) {
            int d = StreamCompare(a->Half(dir)->Text(), b->Half(dir)->Text());
            return d ? d < 0 : a->slot > b->slot;
        });
    return t.sort;
}

void MapTable::MakeTree(int dir)
{
    dir = dir ? 1 : 0;
    MapItem **sorted = Sort(dir, 0);
    MapTree &t = trees[dir];
    int depth = 0;
    t.tree = MapTree::Build(sorted, sorted + count, dir, nullptr, depth);
    t.depth = depth;
}

bool MapTable::HasTree(int dir) const
{
    const MapTree &t = trees[dir ? 1 : 0];
    if (!t.tree || t.sortKind != 0) return false;
    return caseMode == 0 || caseMode == 1 || t.caseMode == StrPtr::CaseMode;
}

bool MapTable::BetterThan(const MapTable &other, int dir) const
{
    if (emptyReason == &MsgPlain::MapTooWildDots) return false;
    return TreeDepth(dir) < other.TreeDepth(dir);
}

void MapTable::DumpTree(int dir) const
{
    MapTree::Dump(Tree(dir), dir ? 1 : 0);
}

// MapTable: lookups

namespace {

void TraceTranslation(const StrPtr &from, const MapItem *m, const StrBuf &to)
{
    if (Tunables::Debug(DT_MAP, 5))
        DebugLog::Printf("MapTrans: %.*s (%d) -> %s\n", from.Length(), from.Text(), m->slot, to.Text());
}

}  // namespace

MapItem *MapTable::Check(int dir, const StrPtr &path)
{
    dir = dir ? 1 : 0;
    if (!HasTree(dir)) MakeTree(dir);
    return MapTree::Match(trees[dir].tree, dir, path, nullptr, nullptr);
}

MapItem *MapTable::Translate(int dir, const StrPtr &from, StrBuf &to)
{
    dir = dir ? 1 : 0;
    MapItem *m = Check(dir, from);
    if (!m) return nullptr;
    MapParams params;
    m->Half(dir)->Match(from, params);
    m->Half(1 - dir)->Expand(from, to, params);
    TraceTranslation(from, m, to);
    return m;
}

MapItemArray *MapTable::TranslateArray(int dir, const StrPtr &from)
{
    dir = dir ? 1 : 0;
    if (!HasTree(dir)) MakeTree(dir);
    MapItemArray dittos;
    MapTree::Match(trees[dir].tree, dir, from, &dittos, nullptr);

    // The ditto lines from the top, then the line they hand over to.
    std::unique_ptr<MapItemArray> out(new MapItemArray);
    for (int i = 0; i < dittos.Count(); ++i) {
        MapItem *m = dittos.Get(i);
        if (m->type == MapExclude) break;
        StrBuf to;
        if (!TranslateLine(m, dir, from, to)) break;
        TraceTranslation(from, m, to);
        out->Put(m, &to);
        if (m->type != MapDitto) break;
    }
    return out.release();
}

MapItemArray *MapTable::MatchList(int dir, const StrPtr &path)
{
    dir = dir ? 1 : 0;
    if (!HasTree(dir)) MakeTree(dir);
    std::unique_ptr<MapItemArray> out(new MapItemArray);
    MapTree::Match(trees[dir].tree, dir, path, nullptr, out.get());
    return out.release();
}

bool MapTable::TranslateLine(const MapItem *line, int dir, const StrPtr &from, StrBuf &to)
{
    dir = dir ? 1 : 0;
    if (!line || line->type == MapExclude) return false;
    MapParams params;
    if (!line->Half(dir)->Match(from, params)) return false;
    line->Half(1 - dir)->Expand(from, to, params);
    return true;
}

// MapStrings

MapStrings::MapStrings(MapTable &table, int dir)
{
    dir = dir ? 1 : 0;
    MapItem **sorted = table.Sort(dir, 0);
    const bool trace = Tunables::Debug(DT_MAP, 3);
    for (int i = 0; i < table.Count(); ++i) {
        const MapItem *m = sorted[i];
        if (m->type == MapExclude) continue;
        const MapHalf *h = m->Half(dir);
        int common = prefixes.empty() ? -1 : h->CommonPrefix(*prefixes.back().half);
        if (trace) DebugLog::Printf("MapStrings: %s match %d fixed %d\n", h->Text().Text(), common, h->FixedLen());
        if (prefixes.empty() || common != prefixes.back().length) prefixes.push_back({h, h->FixedLen(), 0});
        // Past the prefix a "/" or a "..." reaches below it.
        Prefix &p = prefixes.back();
        for (const MapChar *c = h->Chars() + p.length; c < h->End(); ++c)
            if (c->cc == cSLASH || c->cc == cDOTS) p.descends = 1;
    }
    if (trace) Dump();
}

void MapStrings::Get(int i, StrPtr &prefix, int &descends) const
{
    if (i < 0 || i >= Count()) {
        prefix = StrPtr();
        descends = 0;
        return;
    }
    const Prefix &p = prefixes[i];
    // The prefix elements are one byte each.
    prefix.Set(p.half->Text().Text(), p.length);
    descends = p.descends;
}

void MapStrings::Dump() const
{
    DebugLog::Printf("strings for map:\n");
    for (int i = 0; i < Count(); ++i)
        DebugLog::Printf("\t-> %d: %.*s (%d)\n", i, prefixes[i].length, prefixes[i].half->Text().Text(),
                         prefixes[i].descends);
}
