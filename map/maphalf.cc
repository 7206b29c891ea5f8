// Pattern parsing and matching of one side of a view map line.
#include "map/maphalf.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

int MapChar::Compare(char x) const
{
    unsigned char a = c, b = x;
    switch (caseMode) {
    case 0:
        return a - b;
    case 1:
        return StrPtr::Fold(a) - StrPtr::Fold(b);
    default:
        return StrPtr::CompareCharByCaseMode(c, x);
    }
}

bool MapChar::Equal(char x) const
{
    switch (caseMode) {
    case 0:
        return c == x;
    case 1:
        return StrPtr::Fold(c) == StrPtr::Fold(x);
    default:
        return c == x || StrPtr::EqualCharByCaseMode(c, x);
    }
}

MapHalf::MapHalf(const MapHalf &o) : mark(o.mark), caseMode(o.caseMode)
{
    text.Set(o.text);
    Parse();
}

MapHalf &MapHalf::operator=(const MapHalf &o)
{
    if (this != &o) {
        caseMode = o.caseMode;
        mark = o.mark;
        text.Set(o.text);
        Parse();
    }
    return *this;
}

MapHalf::~MapHalf()
{
    delete[] chars;
}

void MapHalf::Set(const StrPtr &t)
{
    text.Set(t);
    Parse();
}

void MapHalf::SetCaseMode(int mode)
{
    caseMode = mode;
    for (MapChar *m = chars; m <= end; ++m) m->caseMode = mode;
}

void MapHalf::Parse()
{
    delete[] chars;
    chars = new MapChar[text.Length() + 1];

    const char *p = text.Text();
    const char *e = p + text.Length();
    int stars = 0, dots = 0;
    MapChar *m = chars;
    // Unvalidated patterns may hold many wildcards; keep their numbers in a
    // signed byte (validation still sees them as too many).
    auto number = [](int base, int k) { return static_cast<signed char>(std::min(base + k, 127)); };

    for (; p < e; ++m) {
        m->c = *p;
        m->caseMode = caseMode;
        m->paramNumber = 0;
        if (*p == '/') {
            m->cc = cSLASH;
            ++p;
        } else if (*p == '*') {
            m->cc = cSTAR;
            m->paramNumber = number(MapStarBase, stars++);
            ++p;
        } else if (*p == '.' && e - p >= 3 && p[1] == '.' && p[2] == '.') {
            m->cc = cDOTS;
            m->paramNumber = number(MapDotsBase, dots++);
            p += 3;
        } else if (*p == '%' && e - p >= 3 && p[1] == '%' && p[2] >= '0' && p[2] <= '9') {
            m->cc = cPERC;
            m->paramNumber = static_cast<signed char>(p[2] - '0');
            p += 3;
        } else {
            m->cc = cCHAR;
            ++p;
        }
    }
    m->c = 0;
    m->cc = cEOS;
    m->paramNumber = 0;
    m->caseMode = caseMode;
    end = m;

    tail = end;
    while (tail > chars && tail[-1].IsFixed()) --tail;

    fixedLen = 0;
    while (chars[fixedLen].IsFixed()) ++fixedLen;
    isWild = chars[fixedLen].cc != cEOS;
    beyondTable = stars > MapDotsBase - MapStarBase || dots > MapDotsEnd - MapDotsBase;
}

namespace {

// Actions of the ordering tables.
enum { CF_LESS = -1, CF_EQUAL = 0, CF_MORE = 1, CF_CHAR, CF_NEXT, CF_PARAM };

// Rows: this element's class; columns: the other's (end, literal, slash,
// %%n, star, dots).
const int fullTable[6][6] = {
    {CF_EQUAL, CF_LESS, CF_LESS, CF_LESS, CF_LESS, CF_LESS},
    {CF_MORE, CF_CHAR, CF_CHAR, CF_MORE, CF_MORE, CF_MORE},
    {CF_MORE, CF_CHAR, CF_NEXT, CF_MORE, CF_MORE, CF_MORE},
    {CF_MORE, CF_LESS, CF_LESS, CF_PARAM, CF_PARAM, CF_MORE},
    {CF_MORE, CF_LESS, CF_LESS, CF_PARAM, CF_PARAM, CF_MORE},
    {CF_MORE, CF_LESS, CF_LESS, CF_LESS, CF_LESS, CF_NEXT},
};

const int prefixTable[6][6] = {
    {CF_EQUAL, CF_LESS, CF_LESS, CF_EQUAL, CF_EQUAL, CF_EQUAL},
    {CF_MORE, CF_CHAR, CF_CHAR, CF_MORE, CF_MORE, CF_MORE},
    {CF_MORE, CF_CHAR, CF_NEXT, CF_MORE, CF_MORE, CF_MORE},
    {CF_EQUAL, CF_LESS, CF_LESS, CF_EQUAL, CF_EQUAL, CF_EQUAL},
    {CF_EQUAL, CF_LESS, CF_LESS, CF_EQUAL, CF_EQUAL, CF_EQUAL},
    {CF_EQUAL, CF_LESS, CF_LESS, CF_EQUAL, CF_EQUAL, CF_EQUAL},
};

}  // namespace

int MapHalf::CompareFixed(const MapHalf &other, int full) const
{
    const MapChar *a = chars;
    const MapChar *b = other.chars;
    int common = std::min(fixedLen, other.fixedLen);
    for (int i = 0; i < common && !a->Compare(b->c); ++i) ++a, ++b;

    const int (*table)[6] = full ? fullTable : prefixTable;
    int wilds = 0;
    for (;;) {
        switch (table[a->cc][b->cc]) {
        case CF_LESS:
            return -1;
        case CF_MORE:
            return 1;
        case CF_EQUAL:
            return 0;
        case CF_CHAR: {
            int d = a->Compare(b->c);
            if (d) return d;
            break;
        }
        case CF_NEXT:
            break;
        case CF_PARAM: {
            ++wilds;
            int x = a->cc == cPERC ? a->paramNumber : wilds;
            int y = b->cc == cPERC ? b->paramNumber : wilds;
            if (x != y) return x - y;
            break;
        }
        }
        ++a, ++b;
    }
}

int MapHalf::MatchHead(const StrPtr &path, int *position) const
{
    int &i = *position;
    for (; i < fixedLen && i < path.Length(); ++i) {
        int d = chars[i].Compare(path[i]);
        if (d) return d < 0 ? 1 : -1;  // sign of path byte minus pattern byte
    }
    return path.Length() < fixedLen ? -1 : 0;
}

namespace {

// The backtracking walk of Match: a half's elements against n
// units of a subject.  Fixed(m, i) tests a fixed element against unit i,
// Reach(m, i) is how far a wildcard starting at i may take, Taken(m, start,
// end) hears of every capture and Step(m, i) of every step.  A wildcard
// takes as much as it may and gives back one unit at a time, the latest
// first.
template <class Fixed, class Reach, class Taken, class Step>
bool Walk(const MapChar *chars, int n, Fixed fixed, Reach reach, Taken taken, Step step)
{
    struct Point {
        int element;  // the wildcard
        int start;
        int end;
    };
    std::vector<Point> points;
    // (wildcard, start) pairs known to fail: without them a pattern of many
    // wildcards backtracks exponentially.
    std::unordered_set<uint64_t> failed;
    auto key = [](int e, int s) { return (static_cast<uint64_t>(e) << 32) | static_cast<uint32_t>(s); };

    int e = 0, i = 0;
    for (;;) {
        const MapChar &m = chars[e];
        step(m, i);
        bool ok;
        if (m.cc == cEOS) {
            if (i == n) return true;
            ok = false;
        } else if (m.IsFixed()) {
            ok = i < n && fixed(m, i);
            if (ok) ++e, ++i;
        } else if (!failed.empty() && failed.count(key(e, i))) {
            ok = false;
        } else {
            int stop = reach(m, i);
            points.push_back({e, i, stop});
            taken(m, i, stop);
            ++e;
            i = stop;
            ok = true;
        }
        if (ok) continue;

        for (;;) {
            if (points.empty()) return false;
            Point &b = points.back();
            if (b.end > b.start) {
                --b.end;
                taken(chars[b.element], b.start, b.end);
                e = b.element + 1;
                i = b.end;
                break;
            }
            failed.insert(key(b.element, b.start));
            points.pop_back();
        }
    }
}

}  // namespace

bool MapHalf::Match(const StrPtr &path, MapParams &params) const
{
    const char *p = path.Text();
    const int len = path.Length();
    if (len < fixedLen || beyondTable) return false;

    if (isWild) {
        const MapChar *m = end;
        int i = len;
        while (m > tail && i > 0)
            if ((--m)->Compare(p[--i])) return false;
    }

    // The prefix is compared here as well, so that a caller that skipped
    // MatchHead cannot get a match for a path outside the pattern.
    const bool trace = Tunables::Debug(DT_MAP, 6);
    return Walk(
        chars, len, [p](const MapChar &m, int i) { return m.Equal(p[i]); },
        [p, len](const MapChar &m, int i) {
            if (m.cc == cDOTS) return len;
            while (i < len && p[i] != '/') ++i;
            return i;
        },
        [&params](const MapChar &m, int start, int stop) {
            if (m.Capture() >= 0) params.vector[m.Capture()] = {start, stop};
        },
        [trace, p, len](const MapChar &m, int i) {
            if (trace) DebugLog::Printf("matching %c vs %.*s\n", m.c, len - i, p + i);
        });
}

bool MapHalf::Covers(const MapHalf &other) const
{
    if (beyondTable) return false;
    const MapChar *o = other.chars;
    const int n = static_cast<int>(other.end - other.chars);
    // Byte-exact; a star stops at the other's next slash or dots.
    auto same = [](const MapChar &a, const MapChar &b) { return a.cc == b.cc && a.c == b.c; };

    // The fixed prefix and tail meet the other's first and last elements
    // one to one: most lines a join compares differ there.
    const int tailLen = static_cast<int>(end - tail);
    if (fixedLen > n || (isWild && fixedLen + tailLen > n)) return false;
    for (int i = 0; i < fixedLen; ++i)
        if (!same(chars[i], o[i])) return false;
    if (!isWild) return fixedLen == n;
    for (int i = 1; i <= tailLen; ++i)
        if (!same(end[-i], o[n - i])) return false;

    // Which of the other's positions this pattern can have reached, one
    // element at a time, as bits: where backtracking is exponential in the
    // wildcards, a literal costs a shift of the set and a wildcard one pass.
    const int stop = n - tailLen;
    const int words = stop / 64 + 1;
    // Per byte this pattern's literals use, the positions of the other
    // that hold it.
    short slot[256];
    std::fill(slot, slot + 256, -1);
    int bytes = 0;
    for (const MapChar *m = chars + fixedLen; m < tail; ++m)
        if (m->IsFixed() && slot[static_cast<unsigned char>(m->c)] < 0)
            slot[static_cast<unsigned char>(m->c)] = static_cast<short>(bytes++);
    std::vector<uint64_t> bits(static_cast<size_t>(words) * (bytes + 1));
    uint64_t *reach = bits.data();
    uint64_t *masks = reach + words;
    for (int i = fixedLen; i < stop; ++i) {
        int k = o[i].IsFixed() ? slot[static_cast<unsigned char>(o[i].c)] : -1;
        if (k >= 0) masks[k * words + i / 64] |= uint64_t{1} << (i % 64);
    }
    auto test = [reach](int i) { return (reach[i / 64] >> (i % 64)) & 1; };
    auto set = [reach](int i) { reach[i / 64] |= uint64_t{1} << (i % 64); };

    set(fixedLen);
    int lo = fixedLen;  // no position before it is reached
    for (const MapChar *m = chars + fixedLen; m < tail; ++m) {
        if (m->IsFixed()) {
            const uint64_t *mask = masks + slot[static_cast<unsigned char>(m->c)] * words;
            uint64_t carry = 0;
            for (int w = lo / 64; w < words; ++w) {
                uint64_t v = reach[w] & mask[w];
                reach[w] = v << 1 | carry;
                carry = v >> 63;
            }
        } else {
            // Dots take anything; a star any run short of a slash or dots.
            bool on = false;
            for (int i = lo; i <= stop; ++i) {
                on = on || test(i);
                if (on) set(i);
                if (m->cc != cDOTS && (o[i].cc == cSLASH || o[i].cc == cDOTS)) on = false;
            }
        }
        int w = lo / 64;
        while (w < words && !reach[w]) ++w;
        if (w == words) return false;
        lo = w * 64;
        while (!test(lo)) ++lo;
    }
    return test(stop) != 0;
}

void MapHalf::Expand(const StrPtr &path, StrBuf &output, const MapParams &params) const
{
    const bool trace = Tunables::Debug(DT_MAP, 6);
    if (trace) DebugLog::Printf("Expand %s\n", text.Text());
    output.Clear();
    for (const MapChar *m = chars; m < end; ++m) {
        if (m->IsFixed()) {
            output.Extend(m->c);
            continue;
        }
        // A wildcard past the table expands to nothing; one the source side
        // lacks takes whatever its entry holds, clamped to the path.
        if (m->Capture() < 0) continue;
        const MapParam &c = params.vector[m->Capture()];
        int s = std::max(0, std::min(c.start, path.Length()));
        int t = std::max(s, std::min(c.end, path.Length()));
        if (trace) DebugLog::Printf("... %d %p to '%.*s'\n", m->paramNumber, static_cast<const void *>(m), t - s, path.Text() + s);
        output.Append(path.Text() + s, t - s);
    }
    output.Terminate();
    if (trace) DebugLog::Printf("Expanded to %s\n", output.Text());
}

void MapHalf::Validate(char *seen, Error *e) const
{
    int lastFixed = 0;  // the first element counts as fixed here
    int wilds = 0;
    for (int i = 0; chars[i].cc != cEOS; ++i) {
        const MapChar &m = chars[i];
        if (m.IsFixed()) {
            lastFixed = i;
            continue;
        }
        int n = m.paramNumber;
        if (m.cc == cDOTS) {
            if (n > MapDotsBase + 2) {
                e->Set(MsgPlain::MapTooManyDots) << text;
                return;
            }
        } else {
            if (m.cc == cSTAR && n >= MapDotsBase) {
                e->Set(MsgPlain::MapTooManyStars) << text;
                return;
            }
            if (seen[n]) {
                e->Set(MsgPlain::MapDuplicateWild) << text;
                return;
            }
        }
        seen[n] = 1;
        ++wilds;
        if (i - lastFixed > 1) {
            e->Set(MsgPlain::MapJuxtaposition) << text;
            return;
        }
    }
    if (wilds > Tunables::Value(TUNE_MAP_MAXWILD)) e->Set(MsgPlain::MapTooWild);
}

void MapHalf::ValidatePair(const MapHalf *other, Error *e) const
{
    char a[MapParamCount] = {}, b[MapParamCount] = {};
    Validate(a, e);
    if (!other || e->Test()) return;
    other->Validate(b, e);
    if (e->Test()) return;
    if (memcmp(a, b, sizeof a)) e->Set(MsgPlain::MapIncompatibleWild) << text << other->text;
}

int MapHalf::WildCount() const
{
    int n = 0;
    for (const MapChar *m = chars; m < end; ++m) n += m->IsWild();
    return n;
}

void MapHalf::Normalize()
{
    int numbered = 0;
    for (const MapChar *m = chars; m < end; ++m) numbered += m->cc == cSTAR || m->cc == cPERC;
    // Ten digits number ten wildcards; more would repeat a number (and such
    // a half is past map.maxwild anyway).
    if (numbered > 10) return;
    StrBuf out;
    int k = 0;
    for (const MapChar *m = chars; m < end; ++m) {
        switch (m->cc) {
        case cSTAR:
        case cPERC:
            out.Append("%%");
            out.Extend(static_cast<char>('0' + ++k % 10));
            break;
        case cDOTS:
            out.Append("...");
            break;
        default:
            out.Extend(m->c);
        }
    }
    out.Terminate();
    text.Set(out);
    Parse();
}
