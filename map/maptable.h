// A view map: an ordered list of lines, each a pair of patterns with a type.
// The list runs from the highest precedence (largest slot) to the lowest; a
// line inserted later wins over every line inserted before it.
#pragma once

#include <vector>

#include "map/maphalf.h"

struct ErrorId;
class Error;

// Table codes; the public codes of MapApi differ (map/mapapi.h).
enum MapTableType {
    MapInclude = 0,  // the left side maps to the right side
    MapExclude = 1,  // the paths it decides are not mapped
    MapOverlay = 2,  // maps like include
    MapReserved3 = 3,
    MapReserved4 = 4,
    MapDitto = 5,  // answers through the next non-ditto line
};

class MapItem;

// One side of a line and its place in that direction's lookup index.
struct MapItemSide {
    MapHalf half;
    MapItem *left = nullptr;
    MapItem *center = nullptr;
    MapItem *right = nullptr;
    int maxSlot = 0;
    int overlap = 0;
    int hasands = 0;
    int maxSlotNoAnds = -1;
};

class MapItem {
public:
    MapItem(const StrPtr &l, const StrPtr &r, int t, int s) : next(nullptr), type(t), slot(s)
    {
        side[0].half.Set(l);
        side[1].half.Set(r);
    }

    MapItem *Next() const { return next; }
    int Type() const { return type; }
    int Slot() const { return slot; }
    // Side 0 is the left side, side 1 the right side.
    MapHalf *Half(int dir) { return &side[dir].half; }
    const MapHalf *Half(int dir) const { return &side[dir].half; }
    MapHalf *Lhs() { return Half(0); }
    MapHalf *Rhs() { return Half(1); }

    MapItem *next;
    int type;
    int slot;
    MapItemSide side[2];
};

// Lines with their translations, always in descending slot order.
class MapItemArray {
public:
    MapItemArray() = default;
    MapItemArray(const MapItemArray &) = delete;
    MapItemArray &operator=(const MapItemArray &) = delete;

    // Goes before the first entry whose slot is not above the line's.
    void Put(MapItem *item, const StrPtr *translation = nullptr);
    MapItem *Get(int i) const;
    // Null past the end or for an entry without translation.
    const StrBuf *GetTranslation(int i) const;
    int Count() const { return static_cast<int>(entries.size()); }
    void Dump(const char *title) const;

private:
    struct Entry {
        MapItem *item;
        bool hasText;
        StrBuf text;
    };
    std::vector<Entry> entries;
};

// The lookup index of one direction: the lines sorted by fixed prefix and a
// ternary tree over them; built on demand, dropped by changes.
struct MapTree {
    MapItem **sort = nullptr;  // owned array of the table's lines
    MapItem *tree = nullptr;   // root
    int depth = 0;
    int sortKind = 0;  // 0 by fixed prefix, 1 the alternative order
    int caseMode = 0;  // the process-wide case mode the order was made under

    void Clear();

    static MapItem *Build(MapItem **first, MapItem **last, int dir, MapItem *parent, int &depth);
    // The deciding line for path (null: none, or an exclude decides).
    // dittos collects matching lines; all collects every matching line.
    static MapItem *Match(MapItem *root, int dir, const StrPtr &path, MapItemArray *dittos, MapItemArray *all);
    // The lines whose fixed prefix and tail can meet half's.
    static void JoinCandidates(MapItem *root, int dir, const MapHalf &half, std::vector<MapItem *> &out);
    // Adds every line of the subtree; answers how many.
    static int Collect(MapItem *root, int dir, MapItemArray &out);
    static void Dump(MapItem *root, int dir);
};

class MapTable {
public:
    MapTable();
    ~MapTable();
    MapTable(const MapTable &) = delete;
    // Clear, then a forward copy of the other table.
    MapTable &operator=(const MapTable &other);
    // Same count and, line by line, both sides equal as patterns.
    bool operator==(const MapTable &other) const;
    bool operator!=(const MapTable &other) const { return !(*this == other); }

    void Insert(const StrPtr &left, const StrPtr &right, int type);
    // Inserts, then moves the line to the given slot; the lines from that
    // slot up move up by one.
    void InsertAt(const StrPtr &left, const StrPtr &right, int type, int slot);
    // Inserts unless one of the last lookback lines already covers it.
    void InsertNoDups(const StrPtr &left, const StrPtr &right, int type);
    // Folds the longest common tail of the two sides into a wildcard.
    void InsertFolded(const StrPtr &left, const StrPtr &right, int type);
    // Removes the i-th line from the head.
    void Remove(int index);
    void Clear();
    // 0 exact or 1 ASCII folded, for present and later lines; other
    // values are ignored.
    void SetCaseSensitivity(int mode);
    // Bulk producers insert most important first and then reverse.
    void Reverse();
    void InsertTable(const MapTable &other, int forward, int swapped);
    void SetLookback(int n) { lookback = n; }

    // Lookups; dir 0 matches the left sides, 1 the right sides.
    // The line that decides path; null when no line matches or an exclude
    // line decides.
    MapItem *Check(int dir, const StrPtr &path);
    // As Check; when a line decides, to holds the path translated to the
    // other side.
    MapItem *Translate(int dir, const StrPtr &from, StrBuf &to);
    // Every translation of the path: the ditto lines above the deciding
    // line and that line. Owned by the caller.
    MapItemArray *TranslateArray(int dir, const StrPtr &from);
    // Every line that matches the path. Owned by the caller.
    MapItemArray *MatchList(int dir, const StrPtr &path);
    // Through one line; false for an exclude line or no match.
    static bool TranslateLine(const MapItem *line, int dir, const StrPtr &from, StrBuf &to);

    // The index: the sorted lines (kind 1: the alternative order) and the
    // tree, kept until the next change.
    MapItem **Sort(int dir, int kind = 0);
    void MakeTree(int dir);
    bool HasTree(int dir) const;
    MapItem *Tree(int dir) const { return trees[dir ? 1 : 0].tree; }
    int TreeDepth(int dir) const { return trees[dir ? 1 : 0].depth; }
    // This table's index is less deep than other's.
    bool BetterThan(const MapTable &other, int dir) const;
    void DumpTree(int dir) const;

    // Joins. The composition through this table's side d1 meeting other's
    // side d2: owned by the caller.
    MapTable *Join(int d1, const MapTable &other, int d2) const;
    // The lines of a restricted to where a's side da meets b's side db.
    static MapTable *Restrict(const MapTable &a, int da, const MapTable &b, int db);
    // Some non-exclude line overlaps the pattern on that side.
    bool Intersects(int dir, const StrPtr &pattern) const;
    bool IntersectsTable(int dir, const MapTable &other, int otherDir) const;
    // Every line excludes what the lines above it already map.
    void Disambiguate(int lookback = 8);

    // Copies. Lines of type from become type to (left out for -1).
    MapTable *CopyRetyped(int from, int to) const;
    MapTable *Swapped() const;

    // Checks and tests.
    void ValidateSide(int dir, Error *e) const;
    static void Validate(const StrPtr &left, const StrPtr &right, Error *e);
    // "Excessive combinations of wildcards" for a half past map.maxwild.
    void CheckWildCount(Error *e) const;
    unsigned Hash() const;
    bool IsSingle() const;
    bool HasWildcards() const;
    int CountType(int type) const;
    static bool Match(const StrPtr &pattern, const StrPtr &path);
    static bool IsDirPattern(const StrPtr &pattern);
    static bool IsPositional(const StrPtr &text);
    // A wildcard followed later by "/", "*" or "..." (one allowed with
    // allowOne).
    static bool HasEmbeddedWild(const StrPtr &text, int allowOne);
    static int SlotDistance(const MapItem *line, int count) { return count - line->slot - 1; }

    MapItem *Get(int index) const;
    MapItem *Head() const { return head; }
    int Count() const { return count; }
    int HasMaps() const { return hasMaps; }
    int CaseMode() const { return caseMode; }
    int JoinError() const { return joinError; }
    const ErrorId *EmptyReason() const { return emptyReason; }
    int Lookback() const { return lookback; }

    void Dump(const char *title, int lowestFirst = 0) const;

    // One dump character per line type.
    static char TypeChar(int type);

private:
    void DiscardTrees();
    // Reverses the first n lines from the head; slot s becomes
    // highest - s + base.
    void ReverseFirst(int n, int base);
    MapTree &TreeFor(int dir);

    static void JoinCore(MapTable &result, const MapTable &a, int da, const MapTable &b, int db, Joiner &joiner,
                         const ErrorId *reason);

    int count = 0;
    MapItem *head = nullptr;
    MapTree *trees;
    const ErrorId *emptyReason = nullptr;
    int joinError = 0;
    int hasMaps = 0;
    int caseMode = -1;
    int lookback = 8;
};

// The shortest distinct fixed prefixes of a direction's non-exclude lines.
class MapStrings {
public:
    MapStrings(MapTable &table, int dir);

    int Count() const { return static_cast<int>(prefixes.size()); }
    // The prefix; descends set when a line under it goes on past it with a
    // "/" or a "..." before its end.
    void Get(int i, StrPtr &prefix, int &descends) const;
    void Dump() const;

private:
    struct Prefix {
        const MapHalf *half;
        int length;
        int descends;
    };
    std::vector<Prefix> prefixes;
};
