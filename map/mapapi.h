// MapApi: the public face of a view map.  It owns one MapTable and keeps it
// disambiguated: every read, translation or join first rewrites the lines
// inserted since the last time, so callers always see the disambiguated
// list (which may hold generated exclude lines and lack inserted ones).
#pragma once

#include "map/maptable.h"

class Error;
class StrArray;

// Public line types; the table stores them under other codes.  Any int is a
// valid value (an unknown one inserts an include line), hence the fixed type.
enum MapType : int {
    MapTypeInclude = 0,
    MapTypeExclude = 1,
    MapTypeOverlay = 2,
    MapTypeDitto = 3,
};

// 1 is right to left; every other value left to right (any int is a valid
// value, hence the fixed type).
enum MapDir : int {
    MapLeftRight = 0,
    MapRightLeft = 1,
};

class MapApi {
public:
    MapApi();
    // Adopts t (a join result).
    explicit MapApi(MapTable *t);
    ~MapApi();
    MapApi(const MapApi &) = delete;
    MapApi &operator=(const MapApi &) = delete;

    void Clear();
    // Unknown types insert as include.
    void Insert(const StrPtr &left, const StrPtr &right, MapType type = MapTypeInclude);
    void Insert(const StrPtr &both, MapType type = MapTypeInclude);
    void Disambiguate();

    int Count();
    // Index 0 is the line of lowest precedence, Count() - 1 the highest;
    // null (include for GetType) outside that range.
    const StrPtr *GetLeft(int index);
    const StrPtr *GetRight(int index);
    MapType GetType(int index);

    // True when a line decided the path.
    bool Translate(const StrPtr &from, StrBuf &to, MapDir dir = MapLeftRight);
    // Every translation, the ditto lines first; true when there is one.
    bool TranslateArray(const StrPtr &from, StrArray &to, MapDir dir = MapLeftRight);

    // From where a path starts in this map (travelling d1) to where it ends
    // in other (travelling on d2).  Owned by the caller.
    MapApi *Join(MapDir d1, MapApi &other, MapDir d2);

    void SetCaseSensitivity(int mode) { table->SetCaseSensitivity(mode); }
    // The wildcard errors of one path pattern.
    static void CheckPattern(const StrPtr &path, Error *e);

    MapTable *Table() { return table; }

private:
    MapItem *Line(int index);

    MapTable *table;
    int needsDisambiguate;
};
