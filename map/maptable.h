// A view map: an ordered list of lines, each a pair of patterns with a type.
// The list runs from the highest precedence (largest slot) to the lowest; a
// line inserted later wins over every line inserted before it.
#pragma once

#include "map/maphalf.h"

struct ErrorId;

enum MapType {
    MapInclude = 0,  // the left side maps to the right side
    MapExclude = 1,  // the paths it decides are not mapped
    MapOverlay = 2,  // maps like include
    MapDitto = 5,    // answers through the next non-ditto line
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

// The lookup index of one direction; built on demand, dropped by changes.
struct MapTree {
    MapItem **sort = nullptr;  // owned array of the table's lines
    MapItem *tree = nullptr;   // root
    int depth = 0;

    void Clear();
};

class MapTable {
public:
    MapTable();
    ~MapTable();
    MapTable(const MapTable &) = delete;
    MapTable &operator=(const MapTable &) = delete;

    void Insert(const StrPtr &left, const StrPtr &right, int type);
    void Clear();
    // 0 exact or 1 ASCII folded, for present and later lines; other
    // values are ignored.
    void SetCaseSensitivity(int mode);
    // Bulk producers insert most important first and then reverse.
    void Reverse();
    void InsertTable(const MapTable &other, int forward, int swapped);

    // The line that decides path in direction dir (0 matches the left
    // sides, 1 the right sides); null when no line matches or an exclude
    // line decides.
    MapItem *Check(int dir, const StrPtr &path);
    // As Check; when a line decides, to holds the path translated to the
    // other side.
    MapItem *Translate(int dir, const StrPtr &from, StrBuf &to);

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

    int count = 0;
    MapItem *head = nullptr;
    MapTree *trees;
    const ErrorId *emptyReason = nullptr;
    int joinError = 0;
    int hasMaps = 0;
    int caseMode = -1;
    int lookback = 8;
};
