// Deciding lines and translating paths through a view map.
#include "map/maptable.h"

#include "support/debug.h"
#include "support/tunable.h"

MapItem *MapTable::Check(int dir, const StrPtr &path)
{
    dir = dir ? 1 : 0;
    // The list runs from the highest slot down: the first line that matches
    // decides, unless it is a ditto line, which hands the decision to the
    // next matching non-ditto line below it when that is no exclude.
    MapItem *ditto = nullptr;
    for (MapItem *m = head; m; m = m->next) {
        MapParams params;
        if (!m->Half(dir)->Match(path, params)) continue;
        if (m->type == MapDitto) {
            if (!ditto) ditto = m;
            continue;
        }
        if (m->type == MapExclude) return ditto;
        return m;
    }
    return ditto;
}

MapItem *MapTable::Translate(int dir, const StrPtr &from, StrBuf &to)
{
    dir = dir ? 1 : 0;
    MapItem *m = Check(dir, from);
    if (!m) return nullptr;
    MapParams params;
    m->Half(dir)->Match(from, params);
    m->Half(1 - dir)->Expand(from, to, params);
    if (Tunables::Debug(DT_MAP, 5)) DebugLog::Printf("MapTrans: %.*s (%d) -> %s\n", from.Length(), from.Text(), m->slot, to.Text());
    return m;
}
