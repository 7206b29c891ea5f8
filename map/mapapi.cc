/*
 * Forwards view map calls to a MapTable, converting the public types and directions into the
 * table's codes. Insert only raises a flag; counting, reading, translating and joining settle it
 * through Disambiguate first, so a run of inserts costs one rewrite.
 */
#include "map/mapapi.h"

#include <memory>

#include "support/error.h"
#include "support/strarray.h"

namespace {

int TableCode(MapType t)
{
    switch (t) {
    case MapTypeExclude: return MapExclude;
    case MapTypeOverlay: return MapOverlay;
    case MapTypeDitto: return MapDitto;
    default: return MapInclude;
    }
}

MapType PublicType(int code)
{
    switch (code) {
    case MapExclude: return MapTypeExclude;
    case MapOverlay: return MapTypeOverlay;
    case MapDitto: return MapTypeDitto;
    // Table codes with no public counterpart, such as MapReserved3, also read as include.
    default: return MapTypeInclude;
    }
}

int TableDir(MapDir d)
{
    return d == MapRightLeft ? 1 : 0;
}

}  // namespace

MapApi::MapApi() : table(new MapTable), needsDisambiguate(0) {}

// The flag starts at 0, so an adopted table is used as it stands until the next Insert.
MapApi::MapApi(MapTable *t) : table(t ? t : new MapTable), needsDisambiguate(0) {}

MapApi::~MapApi()
{
    delete table;
}

void MapApi::Clear()
{
    table->Clear();
    needsDisambiguate = 0;
}

void MapApi::Insert(const StrPtr &left, const StrPtr &right, MapType type)
{
    table->Insert(left, right, TableCode(type));
    needsDisambiguate = 1;
}

void MapApi::Insert(const StrPtr &both, MapType type)
{
    Insert(both, both, type);
}

void MapApi::Disambiguate()
{
    if (!needsDisambiguate) return;
    // Each generated exclusion is checked against at most the 8 latest result lines and dropped if
    // one covers it. A rewrite that exceeds the join budget leaves the table empty, with joinError
    // set.
    table->Disambiguate(8);
    needsDisambiguate = 0;
}

int MapApi::Count()
{
    Disambiguate();
    return table->Count();
}

MapItem *MapApi::Line(int index)
{
    Disambiguate();
    // The table runs from the highest precedence down.
    const int n = table->Count();
    // With 3 lines, index 0 reads table entry 2 and index 2 reads entry 0.
    return index >= 0 && index < n ? table->Get(n - 1 - index) : nullptr;
}

const StrPtr *MapApi::GetLeft(int index)
{
    MapItem *m = Line(index);
    // Points into the table's own line, so don't hold it across an Insert or Clear.
    return m ? &m->Lhs()->Text() : nullptr;
}

const StrPtr *MapApi::GetRight(int index)
{
    MapItem *m = Line(index);
    return m ? &m->Rhs()->Text() : nullptr;
}

MapType MapApi::GetType(int index)
{
    MapItem *m = Line(index);
    return m ? PublicType(m->Type()) : MapTypeInclude;
}

bool MapApi::Translate(const StrPtr &from, StrBuf &to, MapDir dir)
{
    Disambiguate();
    return table->Translate(TableDir(dir), from, to) != nullptr;
}

bool MapApi::TranslateArray(const StrPtr &from, StrArray &to, MapDir dir)
{
    to.Clear();
    Disambiguate();
    std::unique_ptr<MapItemArray> found(table->TranslateArray(TableDir(dir), from));
    for (int i = 0; i < found->Count(); ++i)
        if (const StrBuf *t = found->GetTranslation(i)) to.Put()->Set(*t);
    return to.Count() > 0;
}

MapApi *MapApi::Join(MapDir d1, MapApi &other, MapDir d2)
{
    Disambiguate();
    other.Disambiguate();
    // Travelling left to right through this map ends on its right side,
    // where the other map is entered on its left side (when d2 is too).
    const int side1 = d1 == MapRightLeft ? 0 : 1;
    const int side2 = d2 == MapRightLeft ? 1 : 0;
    // The sides given are the halves that meet; the result keeps the opposite ones. Left to right,
    // a/... b/... joined with b/... c/... meets on b/... and yields a/... c/...
    return new MapApi(table->Join(side1, *other.table, side2));
}

void MapApi::CheckPattern(const StrPtr &path, Error *e)
{
    MapHalf half(path);
    half.ValidatePair(nullptr, e);
}
