// The line store of a view map: insertion, precedence, copying and the dump.
#include "map/maptable.h"

#include <cstring>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

MapTable::MapTable() : trees(new MapTree[2]) {}

MapTable::~MapTable()
{
    // Clear still works on both entries of the array, so the array can go only after it.
    Clear();
    delete[] trees;
}

// Both directions go together, because a line sits in both indexes: its two sides each hold their
// own tree links.
void MapTable::DiscardTrees()
{
    trees[0].Clear();
    trees[1].Clear();
}

void MapTable::Insert(const StrPtr &left, const StrPtr &right, int type)
{
    // The slot is the count before this line, so the first line gets 0 and the third gets 2. With
    // the line put at the head, the list stays in descending slot order.
    MapItem *item = new MapItem(left, right, type, count);
    // A table whose mode was never set holds -1 and leaves the new halves as they were built.
    if (caseMode == 0 || caseMode == 1) {
        item->Lhs()->SetCaseMode(caseMode);
        item->Rhs()->SetCaseMode(caseMode);
    }
    item->next = head;
    head = item;
    ++count;
    if (type != MapExclude) hasMaps = 1;
    DiscardTrees();
}

void MapTable::Clear()
{
    while (head) {
        MapItem *n = head->next;
        delete head;
        head = n;
    }
    // The case mode and lookback outlive a clear, so lines copied in by assignment take this
    // table's case rule, not the source's.
    count = 0;
    hasMaps = 0;
    DiscardTrees();
}

void MapTable::SetCaseSensitivity(int mode)
{
    if (mode != 0 && mode != 1) return;
    caseMode = mode;
    for (MapItem *m = head; m; m = m->next) {
        m->Lhs()->SetCaseMode(mode);
        m->Rhs()->SetCaseMode(mode);
    }
    // The index orders by the case rule in force.
    DiscardTrees();
}

void MapTable::Reverse()
{
    ReverseFirst(count, 0);
}

// With base 2, three copied lines with slots 4, 3, 2 from the head become 2, 3, 4, and relinking
// puts 4 first again. The slots of the run must be consecutive for the result to start at base
// without gaps.
void MapTable::ReverseFirst(int n, int base)
{
    if (n <= 0) return;
    MapItem *rest = head;
    int highest = -1;
    for (int i = 0; i < n && rest; ++i, rest = rest->next)
        if (rest->slot > highest) highest = rest->slot;

    // Starting from rest ties the last line of the turned run to the untouched tail.
    MapItem *prev = rest;
    MapItem *cur = head;
    while (cur != rest) {
        MapItem *next = cur->next;
        cur->slot = highest - cur->slot + base;
        cur->next = prev;
        prev = cur;
        cur = next;
    }
    head = prev;
    DiscardTrees();
}

// The source is read from its highest line down, so each copy lands above a more important one
// until the final reversal. With both flags set, a line's forward copy ends up just above its
// swapped copy.
void MapTable::InsertTable(const MapTable &other, int forward, int swapped)
{
    int before = count;
    for (MapItem *m = other.head; m; m = m->next) {
        if (forward) Insert(m->Lhs()->Text(), m->Rhs()->Text(), m->type);
        if (swapped) Insert(m->Rhs()->Text(), m->Lhs()->Text(), m->type);
    }
    // Only the copied lines are turned around; lines already in the table
    // keep their order and slots below them.
    ReverseFirst(count - before, before);
}

MapItem *MapTable::Get(int index) const
{
    if (index < 0) return nullptr;
    MapItem *m = head;
    while (m && index--) m = m->next;
    return m;
}

char MapTable::TypeChar(int type)
{
    switch (type) {
    case MapInclude: return ' ';
    case MapExclude: return '-';
    case MapOverlay: return '+';
    case MapDitto: return '&';
    default: return '?';
    }
}

void MapTable::Dump(const char *title, int lowestFirst) const
{
    DebugLog::Printf("map %s: %d items, joinError %d, emptyReason %d\n", title ? title : "", count, joinError,
                     emptyReason ? emptyReason->SubCode() : 0);
    // The list links only downwards, so printing the lowest line first needs the pointers gathered
    // beforehand.
    std::vector<const MapItem *> lines;
    for (const MapItem *m = head; m; m = m->next) lines.push_back(m);
    auto one = [](const MapItem *m) {
        DebugLog::Printf("\t%c %s -> %s\n", TypeChar(m->type), m->Half(0)->Text().Text(), m->Half(1)->Text().Text());
    };
    if (lowestFirst)
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) one(*it);
    else
        for (const MapItem *m : lines) one(m);
}

// Copies, edits and tests of whole tables.

MapTable &MapTable::operator=(const MapTable &other)
{
    // Assigning a table to itself must do nothing, since Clear would delete the lines about to be
    // copied.
    if (this != &other) {
        Clear();
        InsertTable(other, 1, 0);
    }
    return *this;
}

// Lines are paired by position, so order matters; their types are not compared.
bool MapTable::operator==(const MapTable &other) const
{
    if (count != other.count) return false;
    for (const MapItem *a = head, *b = other.head; a && b; a = a->next, b = b->next)
        if (a->Half(0)->CompareFixed(*b->Half(0), 1) || a->Half(1)->CompareFixed(*b->Half(1), 1)) return false;
    return true;
}

void MapTable::InsertAt(const StrPtr &left, const StrPtr &right, int type, int slot)
{
    Insert(left, right, type);
    if (slot < 0) slot = 0;
    // The count already includes the new line, so a slot at or past it means the top, where Insert
    // has just put the line.
    if (slot >= count) return;
    // Inserting at slot 1 into slots 2, 1, 0: the new line is unhooked from the head, 2 and 1
    // become 3 and 2, and it is linked in just before 0. Insert has already dropped the index.
    MapItem *item = head;
    head = item->next;
    MapItem **link = &head;
    for (MapItem *m = head; m; m = m->next)
        if (m->slot >= slot) ++m->slot;
    // The list stays in descending slot order.
    while (*link && (*link)->slot > slot) link = &(*link)->next;
    item->slot = slot;
    item->next = *link;
    *link = item;
}

void MapTable::Remove(int index)
{
    if (index < 0) return;
    MapItem **link = &head;
    for (int i = 0; *link && i < index; ++i) link = &(*link)->next;
    MapItem *gone = *link;
    if (!gone) return;
    // Lines nearer the head have higher slots, so each steps down by one to close the gap. Insert
    // relies on this, as it takes the count for the next free slot.
    for (MapItem *m = head; m != gone; m = m->next) --m->slot;
    *link = gone->next;
    delete gone;
    --count;
    // The removed line may have been the last one that maps, so the flag is worked out again from
    // those left.
    hasMaps = 0;
    for (MapItem *m = head; m; m = m->next)
        if (m->type != MapExclude) hasMaps = 1;
    DiscardTrees();
}

void MapTable::InsertFolded(const StrPtr &left, const StrPtr &right, int type)
{
    // Only the parts past the first three "/" of each side fold.
    auto start = [](const StrPtr &t) {
        int slashes = 0;
        // A side with fewer than three slashes answers its full length, which leaves nothing to
        // fold.
        for (int i = 0; i < t.Length(); ++i)
            if (t[i] == '/' && ++slashes == 3) return i + 1;
        return t.Length();
    };
    const int la = start(left), ra = start(right);
    int n = 0;
    // For "//depot/main/a/b" and "//ws/a/b" the foldable parts are "main/a/b" and "a/b". The scan
    // from the end stops at 3 characters, giving "//depot/main/..." and "//ws/...".
    while (n < left.Length() - la && n < right.Length() - ra &&
           StrPtr::EqualCharByCaseMode(left[left.Length() - 1 - n], right[right.Length() - 1 - n]))
        ++n;
    if (!n) {
        InsertNoDups(left, right, type);
        return;
    }
    // The tail "a/b" holds a slash and takes "..."; a tail such as "foo.c" takes "*".
    const char *wild = memchr(left.Text() + left.Length() - n, '/', n) ? "..." : "*";
    StrBuf l, r;
    l.Append(left.Text(), left.Length() - n);
    l.Append(wild);
    r.Append(right.Text(), right.Length() - n);
    r.Append(wild);
    InsertNoDups(l, r, type);
}

MapTable *MapTable::CopyRetyped(int from, int to) const
{
    MapTable *t = new MapTable;
    for (const MapItem *m = head; m; m = m->next) {
        int type = m->type == from ? to : m->type;
        if (type != -1) t->Insert(m->Half(0)->Text(), m->Half(1)->Text(), type);
    }
    // Lines were inserted highest first, so this restores their precedence; slots run from 0
    // without gaps even where lines were left out. The caller owns the copy.
    t->Reverse();
    return t;
}

MapTable *MapTable::Swapped() const
{
    MapTable *t = new MapTable;
    t->InsertTable(*this, 0, 1);
    return t;
}

void MapTable::ValidateSide(int dir, Error *e) const
{
    // Checking stops at the first line that sets an error, and an error already set on entry means
    // no line is checked.
    for (const MapItem *m = head; m && !e->Test(); m = m->next) {
        // Cleared for every line, so wildcards seen in one line do not count against the next.
        char seen[MapParamCount] = {};
        m->Half(dir ? 1 : 0)->Validate(seen, e);
    }
}

void MapTable::Validate(const StrPtr &left, const StrPtr &right, Error *e)
{
    MapHalf l(left), r(right);
    l.ValidatePair(&r, e);
}

void MapTable::CheckWildCount(Error *e) const
{
    const int limit = Tunables::Value(TUNE_MAP_MAXWILD);
    for (const MapItem *m = head; m; m = m->next)
        if (m->Half(0)->WildCount() > limit || m->Half(1)->WildCount() > limit) {
            e->Set(MsgPlain::MapTooWild);
            return;
        }
}

unsigned MapTable::Hash() const
{
    // Order and types both count. One line "a" to "b" of type 0 gives 97, then 97 * 293 + 98 =
    // 28519, then 28519 * 293 = 8356067. Overflow simply wraps, as the arithmetic is unsigned.
    unsigned h = 0;
    for (const MapItem *m = head; m; m = m->next) {
        for (int d = 0; d < 2; ++d) {
            const StrBuf &t = m->Half(d)->Text();
            for (int i = 0; i < t.Length(); ++i) h = h * 293 + static_cast<unsigned char>(t[i]);
        }
        h *= 293;
        h += static_cast<unsigned>(m->type);
    }
    return h;
}

bool MapTable::IsSingle() const
{
    // The count is tested first because an empty table has a null head.
    return count == 1 && !head->Half(0)->WildCount() && !head->Half(1)->WildCount();
}

bool MapTable::HasWildcards() const
{
    for (const MapItem *m = head; m; m = m->next)
        if (m->Half(0)->WildCount() || m->Half(1)->WildCount()) return true;
    return false;
}

int MapTable::CountType(int type) const
{
    int n = 0;
    for (const MapItem *m = head; m; m = m->next)
        if (m->type == type) ++n;
    return n;
}

bool MapTable::Match(const StrPtr &pattern, const StrPtr &path)
{
    MapHalf h(pattern);
    int position = 0;
    MapParams params;
    // The full match with captures runs only when MatchHead answers zero; the captures are then
    // dropped.
    return !h.MatchHead(path, &position) && h.Match(path, params);
}

bool MapTable::IsDirPattern(const StrPtr &pattern)
{
    MapHalf h(pattern);
    const MapChar *last = h.End() - 1;
    // Accepts "//depot/main/..." but not "//depot/main...". The test against the first character
    // keeps last[-1] inside the pattern, so a bare "..." is refused.
    return h.WildCount() == 1 && last > h.Chars() && last->cc == cDOTS &&
           (last[-1].cc == cSLASH || (last[-1].cc == cCHAR && last[-1].c == '\\'));
}

bool MapTable::IsPositional(const StrPtr &text)
{
    for (int i = 0; i + 2 < text.Length(); ++i)
        if (text[i] == '%' && text[i + 1] == '%' && text[i + 2] >= '0' && text[i + 2] <= '9') return true;
    return false;
}

bool MapTable::HasEmbeddedWild(const StrPtr &text, int allowOne)
{
    MapHalf h(text);
    int embedded = 0;
    for (const MapChar *m = h.Chars(); m < h.End(); ++m) {
        if (!m->IsWild()) continue;
        for (const MapChar *n = m + 1; n < h.End(); ++n)
            if (n->cc == cSLASH || n->cc == cSTAR || n->cc == cDOTS) {
                ++embedded;
                break;
            }
    }
    bool found = embedded > (allowOne ? 1 : 0);
    if (found && Tunables::Debug(DT_VIEWGEN, 1))
        DebugLog::Printf("Stream Path embedded wild:[%.*s]\n", text.Length(), text.Text());
    return found;
}
