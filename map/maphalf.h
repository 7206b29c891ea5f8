// One side of a view map line: a path pattern with wildcards.
//   "..."      any bytes, "/" included
//   "*"        any bytes within one path component
//   "%%0".."%%9" positional wildcard, like "*" but matched by digit
// Stars and dots are numbered by their order in their own class, so the k-th
// star of a left side corresponds to the k-th star of the right side.
#pragma once

#include "support/strbuf.h"

class Error;
class Joiner;

enum MapCharClass {
    cEOS = 0,    // end of text
    cCHAR = 1,   // any other byte
    cSLASH = 2,  // "/"
    cPERC = 3,   // "%%" and a digit
    cSTAR = 4,   // "*"
    cDOTS = 5,   // "..."
};

// Parameter numbers: 0-9 positional, 10-19 stars, 20-22 dots.
enum { MapParamCount = 30, MapStarBase = 10, MapDotsBase = 20, MapDotsEnd = 23 };

struct MapParam {
    int start = 0;
    int end = 0;
};

// Captures of a match: byte offsets into the matched path by parameter number.
struct MapParams {
    MapParam vector[MapParamCount];
};

// One pattern element.
struct MapChar {
    char c = 0;                // first byte of the element
    signed char paramNumber = 0;
    int cc = cEOS;             // MapCharClass
    int caseMode = -1;         // -1 process-wide, 0 exact, 1 ASCII folded

    bool IsWild() const { return cc >= cPERC; }
    bool IsFixed() const { return cc == cCHAR || cc == cSLASH; }

    // The capture table entry of a wildcard, or -1 when its number lies
    // past its class's part of the table (an eleventh star, a fourth dots).
    int Capture() const
    {
        int lo = 0, hi = 0;
        switch (cc) {
        case cPERC: lo = 0, hi = MapStarBase; break;
        case cSTAR: lo = MapStarBase, hi = MapDotsBase; break;
        case cDOTS: lo = MapDotsBase, hi = MapDotsEnd; break;
        default: return -1;
        }
        return paramNumber >= lo && paramNumber < hi ? paramNumber : -1;
    }

    // Ordering and prefix tests: with mode -1 folds whenever the
    // process-wide mode is not 0.
    int Compare(char x) const;
    // Wildcard matching: with mode -1 folds only under process-wide mode 1.
    bool Equal(char x) const;
};

class MapHalf {
public:
    MapHalf() { Parse(); }
    explicit MapHalf(const StrPtr &t) { Set(t); }
    MapHalf(const MapHalf &o);
    MapHalf &operator=(const MapHalf &o);
    ~MapHalf();

    void Set(const StrPtr &t);
    void SetCaseMode(int mode);

    const StrBuf &Text() const { return text; }
    const MapChar *Chars() const { return chars; }
    const MapChar *Tail() const { return tail; }
    const MapChar *End() const { return end; }
    int FixedLen() const { return fixedLen; }
    int IsWild() const { return isWild; }
    int CaseMode() const { return caseMode; }
    // More stars or dots than the capture table holds: such a half never
    // matches.
    int BeyondTable() const { return beyondTable; }

    // Orders two halves: by the fixed prefix, then by wildcard kinds. With
    // full 0 two halves are equal once both reach a wildcard or the end.
    int CompareFixed(const MapHalf &other, int full) const;

    // Compares the fixed prefix with the path from *position on, advancing
    // *position over the equal bytes. <0 path before, >0 after, 0 the path
    // starts with the prefix.
    int MatchHead(const StrPtr &path, int *position) const;

    // Whole-pattern match, filling the captures; always false for a half
    // beyond the capture table.
    bool Match(const StrPtr &path, MapParams &params) const;

    // Builds output from this half with each wildcard replaced by the text
    // that params captured from path under its number.
    void Expand(const StrPtr &path, StrBuf &output, const MapParams &params) const;

    // Leading fixed elements that this half shares with other's fixed
    // prefix (prefix-test rule).
    int CommonPrefix(const MapHalf &other) const;
    // Compares the fixed prefixes over the shorter one: 0 when one is a
    // prefix of the other, else the sign of the first difference.
    int CompareHead(const MapHalf &other) const;
    // The fixed tails differ over the shorter one, compared backwards: no
    // path can match both halves.
    bool TailsDiffer(const MapHalf &other) const;

    // Every alignment of this half with other (both describing the same
    // paths) goes to the joiner.
    void Join(const MapHalf &other, Joiner &joiner) const;
    // This pattern matches other taken as text: every path other matches,
    // this matches too (byte-exact).
    bool Covers(const MapHalf &other) const;

    // Rewrites stars and positional wildcards as "%%" and their running
    // number (the tenth is "%%0"); a half with more than ten of them keeps
    // its text.
    void Normalize();
    // The number of wildcard elements.
    int WildCount() const;

    // Wildcard checks; seen has MapParamCount marks.
    void Validate(char *seen, Error *e) const;
    void ValidatePair(const MapHalf *other, Error *e) const;

    // A free byte for callers (the ignore rules keep their negation here).
    unsigned char mark = 0;

private:
    void Parse();

    StrBuf text;
    MapChar *chars = nullptr;
    MapChar *tail = nullptr;
    MapChar *end = nullptr;
    int fixedLen = 0;
    int isWild = 0;
    int beyondTable = 0;
    int caseMode = -1;
};
