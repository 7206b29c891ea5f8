// The line store of a view map: insertion, precedence, copying and the dump.
#include "map/maptable.h"

#include <vector>

#include "support/debug.h"
#include "support/error.h"

void MapTree::Clear()
{
    delete[] sort;
    sort = nullptr;
    tree = nullptr;
    depth = 0;
}

MapTable::MapTable() : trees(new MapTree[2]) {}

MapTable::~MapTable()
{
    Clear();
    delete[] trees;
}

void MapTable::DiscardTrees()
{
    trees[0].Clear();
    trees[1].Clear();
}

void MapTable::Insert(const StrPtr &left, const StrPtr &right, int type)
{
    MapItem *item = new MapItem(left, right, type, count);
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

void MapTable::ReverseFirst(int n, int base)
{
    if (n <= 0) return;
    MapItem *rest = head;
    int highest = -1;
    for (int i = 0; i < n && rest; ++i, rest = rest->next)
        if (rest->slot > highest) highest = rest->slot;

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
