// Joining view maps: the receivers of MapHalf::Join's alignments.
#pragma once

#include "map/maptable.h"

// The joined text (this StrBuf) holds the bytes the wildcards of one
// alignment captured; params and params2 are the captures of the first and
// the second half in it.
class Joiner : public StrBuf {
public:
    explicit Joiner(MapTable *result) : m(result) {}
    virtual ~Joiner() {}
    Joiner(const Joiner &) = delete;
    Joiner &operator=(const Joiner &) = delete;

    // One complete alignment.
    virtual void Insert() = 0;

    // The result holds as many lines as it may, or the join has tried as
    // many alignments as it may: alignments that only repeat a line already
    // there add none, so the line limit alone need not end a join.  With
    // untilMaps, one line that maps is all the join is for.
    bool Full() const
    {
        return (limit > 0 && m->Count() >= limit) || (maxTries > 0 && tried >= maxTries) ||
               (untilMaps && m->HasMaps());
    }

    MapParams params;
    MapParams params2;
    MapTable *m;                    // the result
    const MapItem *map = nullptr;   // current line of the first table
    const MapItem *map2 = nullptr;  // current line of the second table
    StrBuf newLeft;
    StrBuf newRight;
    int badJoin = 0;  // an alignment needed more joint wildcards than allowed
    long limit = 0;   // lines the result may hold; 0 for no limit
    long tried = 0;     // alignments met so far
    long maxTries = 0;  // alignments a join may meet; 0 for no limit
    bool untilMaps = false;  // ends at the first non-exclude line
};

// Restriction: the first line's sides, cut down to the alignment.
class MapJoiner : public Joiner {
public:
    using Joiner::Joiner;
    void Insert() override;
};

// Composition: the first line's far side to the second line's far side.
class MapJoiner2 : public Joiner {
public:
    MapJoiner2(MapTable *result, int d1, int d2) : Joiner(result), dir1(d1 ? 1 : 0), dir2(d2 ? 1 : 0) {}
    void Insert() override;

private:
    int dir1, dir2;
};

// Disambiguation: an exclude line for the part of the first line that the
// second line already covers.
class MapDisambiguate : public Joiner {
public:
    using Joiner::Joiner;
    void Insert() override;
};

// The type of a joined line from the types of the two lines met.
int MapJoinType(int first, int second);
