// Converters between UTF-8 and the East Asian code pages: Shift-JIS (code
// page 932), EUC-JP and the Windows code pages 949, 936 and 950.
#include <cstdint>
#include <cstdio>

#include "i18n/charcvt.h"
#include "i18n/charstep.h"
#include "i18n/cvttables.h"
#include "support/debug.h"

namespace {

typedef const unsigned char *Src;
typedef unsigned char *Dst;

// Miss value in both directions: a decode table entry that gives U+FFFD counts as unmapped too.
const unsigned Absent = 0xFFFD;

// Decodes one UTF-8 character of one to three bytes at s (s < end).
// Answers its length, 0 when the end of the source cuts it, -1 for what no
// code page here can hold: stray continuation bytes, longer sequences,
// and overlong or broken forms (which could smuggle in an ASCII '/').
int DecodeBmp(Src s, Src end, uint32_t *value)
{
    unsigned c = *s;
    if (c < 0x80) {
        *value = c;
        return 1;
    }
    int t = Utf8Trailing[c];
    if (t == 0 || t > 2)
        return -1;
    // Tested before the continuation bytes are read, so a cut character answers 0 even if the
    // bytes present are already broken, and s[t] below stays in range.
    if (end - s <= t)
        return 0;
    // Marker bits are summed in with the payload and taken off in one subtraction: E3 81 82 adds
    // up to 0xE50C2, and less 0xE2080 that is U+3042.
    uint32_t v = 0;
    for (int i = 0; i <= t; i++) {
        if (i > 0 && (s[i] & 0xC0) != 0x80)
            return -1;
        v = (v << 6) + s[i];
    }
    v -= Utf8Offsets[t];
    // These are the smallest values that need two and three bytes; a two-byte form that works out
    // to 0x2F fails here.
    if (v < (t == 1 ? 0x80u : 0x800u))
        return -1;
    *value = v;
    return t + 1;
}

// Writes a one- or two-byte code; false (nothing written) without room.
bool PutCode(Dst &d, Dst de, unsigned code)
{
    // The code value itself tells the length: 0x82A0 goes out as 82 A0, anything below 0x100 as
    // one byte. Room is checked for the whole code, so no character is split between calls.
    int n = code < 0x100 ? 1 : 2;
    if (de - d < n)
        return false;
    if (n == 2)
        *d++ = static_cast<unsigned char>(code >> 8);
    *d++ = static_cast<unsigned char>(code);
    return true;
}

// Shift-JIS user-defined area (lead 0xF0-0xF9) and the Private Use Area.
unsigned ShiftJisUserCode(uint32_t v)
{
    if (v < 0xE000 || v > 0xE757)
        return Absent;
    // Each lead byte covers 188 trail values, 0x40 to 0xFC without 0x7F, so ten leads hold the
    // 1880 characters. U+E03F is offset 63: its trail would be 0x7F, moves to 0x80, and the code
    // is F080.
    unsigned i = v - 0xE000;
    unsigned trail = 0x40 + i % 188;
    if (i % 188 > 62)
        trail++;  // 0x7F is no trail byte
    return ((0xF0 + i / 188) << 8) | trail;
}

// The shared loop of the converters from UTF-8: bytes below `copied` pass
// unchanged; lookup answers the code of a character or Absent; put writes
// a code and answers false without room.
template <class Lookup, class Put>
void FromUtf8(const char **src, const char *srcEnd, char **dst, char *dstEnd, unsigned copied,
              int &lastError, int &startFlag, CharSetCvt *cvt, Lookup lookup, Put put,
              void (CharSetCvt::*counted)(unsigned))
{
    // The loop works on local copies that are stored back at the end, so after an error *src
    // stands on the character that failed and *dst after the last complete one.
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    Dst d = reinterpret_cast<Dst>(*dst);
    Dst de = reinterpret_cast<Dst>(dstEnd);

    // A destination that fills up exactly ends the loop without touching lastError; the caller
    // learns of it from *src being short of srcEnd.
    while (s < se && d < de) {
        unsigned c = *s;
        if (c < copied) {
            *d++ = static_cast<unsigned char>(c);
            s++;
            startFlag = 0;
            (cvt->*counted)(c);
            continue;
        }
        uint32_t v;
        int n = DecodeBmp(s, se, &v);
        if (n < 0) {
            lastError = CharSetCvt::CvtNoMapping;
            break;
        }
        if (n == 0) {
            // Same status as for a full destination below: the character stays in the source, to
            // be offered again with more bytes or more room.
            lastError = CharSetCvt::CvtPartial;
            break;
        }
        unsigned code = lookup(v);
        if (code == Absent) {
            // A byte order mark is dropped only as the first character and only when the target
            // has no code for it, and it is not counted. Any character converted before it clears
            // startFlag, so a later U+FEFF without a code is an error.
            if (startFlag && v == 0xFEFF) {
                s += n;
                startFlag = 0;
                continue;
            }
            lastError = CharSetCvt::CvtNoMapping;
            break;
        }
        if (!put(d, de, code)) {
            lastError = CharSetCvt::CvtPartial;
            break;
        }
        s += n;
        startFlag = 0;
        (cvt->*counted)(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = reinterpret_cast<char *>(d);
}

// Writes v as UTF-8 and advances; false without room.
bool PutUtf8(char *&d, char *de, uint32_t v)
{
    // Utf8Put gives the number of bytes written, 0 without room, so d stays put on failure.
    int k = Utf8Put(d, de, v);
    d += k;
    return k != 0;
}

// EUC-JP code as the debug lines show it.
const char *EucText(char *buf, size_t size, unsigned code)
{
    // Each form fills six columns. Codes 0x2121 to 0x7E7E are held without their high bits, and
    // the exclusive-or puts them back: 0x3021 shows as 8fb0a1.
    if (code < 0x80)
        snprintf(buf, size, "%6x", code);
    else if (code < 0x100)
        snprintf(buf, size, "  8e%2x", code);
    else if (code >= 0x2121 && code <= 0x7E7E)
        snprintf(buf, size, "8f%4x", code ^ 0x8080);
    else
        snprintf(buf, size, "  %4x", code & 0xFFFF);
    return buf;
}

void DumpFromUtf8(unsigned from, unsigned middle, unsigned to, bool three)
{
    // The last value is compared before the mask, so only exactly 0xFFFE prints as unknown; with
    // three false it is ignored.
    if (!three)
        DebugLog::Printf("U+%04x -> %04x\n", from & 0xFFFF, middle & 0xFFFF);
    else if (to == 0xFFFE)
        DebugLog::Printf("U+%04x -> %04x -> unknown\n", from & 0xFFFF, middle & 0xFFFF);
    else
        DebugLog::Printf("U+%04x -> %04x -> U+%04x\n", from & 0xFFFF, middle & 0xFFFF,
                         to & 0xFFFF);
}

// Mirror of DumpFromUtf8: here the middle value is the Unicode one, and the outer two are codes.
void DumpToUtf8(unsigned from, unsigned middle, unsigned to, bool three)
{
    if (!three)
        DebugLog::Printf("%04x -> U+%04x\n", from & 0xFFFF, middle & 0xFFFF);
    else if (to == 0xFFFE)
        DebugLog::Printf("%04x -> U+%04x -> unknown\n", from & 0xFFFF, middle & 0xFFFF);
    else
        DebugLog::Printf("%04x -> U+%04x -> %04x\n", from & 0xFFFF, middle & 0xFFFF,
                         to & 0xFFFF);
}

} // namespace

// Shift-JIS

CharSetCvt *CharSetCvtUTF8toShiftJis::Clone()
{
    // A clone starts with fresh state: neither lastError nor startFlag is carried over.
    return new CharSetCvtUTF8toShiftJis;
}

CharSetCvt *CharSetCvtUTF8toShiftJis::ReverseCvt()
{
    return new CharSetCvtShiftJistoUTF8;
}

int CharSetCvtUTF8toShiftJis::Cvt(const char **src, const char *srcEnd, char **dst,
                                  char *dstEnd)
{
    auto lookup = [](uint32_t v) {
        // The table comes first, so an entry for a private-use character overrides the computed
        // user-defined code.
        unsigned code = FindPair(UnicodeToShiftJis, ShiftJisEncodeCount, v, Absent);
        return code != Absent ? code : ShiftJisUserCode(v);
    };
    FromUtf8(src, srcEnd, dst, dstEnd, 0x80, lastError, startFlag, this, lookup, PutCode,
             &CharSetCvtUTF8toShiftJis::Counted);
    // The result is 0 on every path; trouble shows in lastError and in how far the pointers moved.
    return 0;
}

void CharSetCvtUTF8toShiftJis::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    DumpFromUtf8(from, middle, to, true);
}

void CharSetCvtUTF8toShiftJis::DumpMapping2(unsigned from, unsigned to)
{
    DumpFromUtf8(from, to, 0, false);
}

CharSetCvt *CharSetCvtShiftJistoUTF8::Clone()
{
    return new CharSetCvtShiftJistoUTF8;
}

CharSetCvt *CharSetCvtShiftJistoUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toShiftJis;
}

CharStep *CharSetCvtShiftJistoUTF8::NewCharStep(char *p)
{
    // The stepper must divide text the same way Cvt does; both rely on ShiftJisLeadByte.
    return new CharStepShiftJis(p);
}

int CharSetCvtShiftJistoUTF8::Cvt(const char **src, const char *srcEnd, char **dst,
                                  char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (s < se && d < dstEnd) {
        unsigned c = *s;
        unsigned v;
        int n = 1;
        // Only bytes up to 0x20 bypass the table; printable ASCII is looked up, so the table must
        // list it.
        if (c <= 0x20) {
            v = c;
        } else if (!ShiftJisLeadByte(c)) {
            // 0x80, 0xA0 and 0xFD-0xFF too: the encoder writes them alone.
            v = FindPair(ShiftJisToUnicode, ShiftJisDecodeCount, c, Absent);
        } else {
            // Without this test s[1] would be read past the end. A lone lead byte stays in the
            // source for the next call.
            if (se - s < 2) {
                lastError = CvtPartial;
                break;
            }
            unsigned trail = s[1];
            n = 2;
            v = FindPair(ShiftJisToUnicode, ShiftJisDecodeCount, (c << 8) | trail, Absent);
            // Inverse of ShiftJisUserCode, tried only after the table misses: trail 0x80 in F080
            // gives 64, less 1 for the gap at 0x7F, hence offset 63 and U+E03F.
            if (v == Absent && c >= 0xF0 && c <= 0xF9 && trail >= 0x40 && trail <= 0xFC &&
                trail != 0x7F)
                v = 0xE000 + (c - 0xF0) * 188 + (trail - 0x40) - (trail >= 0x80 ? 1 : 0);
        }
        if (v == Absent) {
            lastError = CvtNoMapping;
            break;
        }
        // s has not moved yet, so a character that doesn't fit is read again whole.
        if (!PutUtf8(d, dstEnd, v)) {
            lastError = CvtPartial;
            break;
        }
        s += n;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

void CharSetCvtShiftJistoUTF8::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    DumpToUtf8(from, middle, to, true);
}

void CharSetCvtShiftJistoUTF8::DumpMapping2(unsigned from, unsigned to)
{
    DumpToUtf8(from, to, 0, false);
}

// EUC-JP

CharSetCvt *CharSetCvtUTF8toEUCJP::Clone()
{
    return new CharSetCvtUTF8toEUCJP;
}

CharSetCvt *CharSetCvtUTF8toEUCJP::ReverseCvt()
{
    return new CharSetCvtEUCJPtoUTF8;
}

int CharSetCvtUTF8toEUCJP::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    // Codes: below 0xA1 one byte; 0xA1-0xDF half-width katakana after
    // 0x8E; 0x2121-0x7E7E JIS X 0212 after 0x8F; above 0xA0FF two bytes.
    // 0x10000 and up marks a user-defined code after 0x8F.
    auto lookup = [](uint32_t v) -> unsigned {
        unsigned code = FindPair(UnicodeToEucJp, EucJpEncodeCount, v, Absent);
        if (code != Absent)
            return code;
        // Ten rows of 94 from lead 0xF5 take the first 940 private-use characters: U+E05E is
        // offset 94 and becomes F6A1.
        if (v >= 0xE000 && v <= 0xE3AB)
            return ((0xF5 + (v - 0xE000) / 94) << 8) | (0xA1 + (v - 0xE000) % 94);
        // The next 940 reuse the same rows behind 0x8F; bit 0x10000 tells them apart, so U+E3AC
        // becomes 0x1F5A1 and goes out as 8F F5 A1.
        if (v >= 0xE3AC && v <= 0xE757)
            return 0x10000 | ((0xF5 + (v - 0xE3AC) / 94) << 8) | (0xA1 + (v - 0xE3AC) % 94);
        return Absent;
    };
    auto put = [](Dst &d, Dst de, unsigned code) {
        // The bytes are gathered first and copied only when all of them fit.
        unsigned char b[3];
        int n;
        if (code < 0xA1) {
            b[0] = static_cast<unsigned char>(code);
            n = 1;
        } else if (code <= 0xDF) {
            b[0] = 0x8E;
            b[1] = static_cast<unsigned char>(code);
            n = 2;
        } else if (code > 0xA0FF && code < 0x10000) {
            b[0] = static_cast<unsigned char>(code >> 8);
            b[1] = static_cast<unsigned char>(code);
            n = 2;
        } else {
            // Table codes such as 0x3021 get their high bits back here and leave as 8F B0 A1.
            // User-defined codes already have them, and the byte casts drop the 0x10000 marker.
            if (code < 0x10000)
                code |= 0x8080;
            b[0] = 0x8F;
            b[1] = static_cast<unsigned char>(code >> 8);
            b[2] = static_cast<unsigned char>(code);
            n = 3;
        }
        if (de - d < n)
            return false;
        for (int i = 0; i < n; i++)
            *d++ = b[i];
        return true;
    };
    // The limit is 0x21, not 0x80: printable ASCII also goes through the table, as it does in the
    // reverse converter.
    FromUtf8(src, srcEnd, dst, dstEnd, 0x21, lastError, startFlag, this, lookup, put,
             &CharSetCvtUTF8toEUCJP::Counted);
    return 0;
}

void CharSetCvtUTF8toEUCJP::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    char buf[16];
    if (to == 0xFFFE)
        DebugLog::Printf("U+%04x -> %s -> unknown\n", from & 0xFFFF,
                         EucText(buf, sizeof(buf), middle));
    else
        DebugLog::Printf("U+%04x -> %s -> U+%04x\n", from & 0xFFFF,
                         EucText(buf, sizeof(buf), middle), to & 0xFFFF);
}

void CharSetCvtUTF8toEUCJP::DumpMapping2(unsigned from, unsigned to)
{
    char buf[16];
    DebugLog::Printf("U+%04x -> %s\n", from & 0xFFFF, EucText(buf, sizeof(buf), to));
}

CharSetCvt *CharSetCvtEUCJPtoUTF8::Clone()
{
    return new CharSetCvtEUCJPtoUTF8;
}

CharSetCvt *CharSetCvtEUCJPtoUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toEUCJP;
}

CharStep *CharSetCvtEUCJPtoUTF8::NewCharStep(char *p)
{
    return new CharStepEUCJP(p);
}

int CharSetCvtEUCJPtoUTF8::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (s < se && d < dstEnd) {
        unsigned c = *s;
        unsigned v;
        int n;
        if (c <= 0x20) {
            v = c;
            n = 1;
        } else if (c <= 0x7E) {
            v = FindPair(EucJpToUnicode, EucJpDecodeCount, c, Absent);
            n = 1;
        } else if (c == 0x8E) {
            if (se - s < 2) {
                lastError = CvtPartial;
                break;
            }
            n = 2;
            v = s[1] <= 0x20 ? s[1] : FindPair(EucJpToUnicode, EucJpDecodeCount, s[1], Absent);
        } else if (c != 0x8F && (c < 0xA1 || c > 0xFE)) {
            // No code has this lead byte, whatever follows (nor when
            // nothing does).
            v = Absent;
            // 0x7F lands in this branch as well, so it has no mapping.
            n = 1;
        } else {
            // extra shifts the two code bytes past the 0x8F prefix, so both forms share the steps
            // below.
            int extra = c == 0x8F ? 1 : 0;
            n = 2 + extra;
            if (se - s < n) {
                lastError = CvtPartial;
                break;
            }
            unsigned lead = s[extra], trail = s[extra + 1];
            unsigned key = (lead << 8) | trail;
            // JIS X 0212 codes are kept without their high bits.
            if (extra)
                key = lead >= 0x80 && trail >= 0x80 ? key - 0x8080 : 0;
            // A key of 0 marks a prefixed pair that lacks a high bit, which would otherwise
            // subtract to a wrong key; 8F B0 A1 gives 0x3021.
            v = key ? FindPair(EucJpToUnicode, EucJpDecodeCount, key, Absent) : Absent;
            // Undoes the computed rows of the encoder: F5A1 is U+E000 and 8F F5 A1 is U+E3AC,
            // 0x3AC being the 940 characters of the first block.
            if (v == Absent && lead >= 0xF5 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE)
                v = 0xE000 + (lead - 0xF5) * 94 + (trail - 0xA1) + (extra ? 0x3AC : 0);
        }
        if (v == Absent) {
            lastError = CvtNoMapping;
            break;
        }
        if (!PutUtf8(d, dstEnd, v)) {
            lastError = CvtPartial;
            break;
        }
        s += n;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

void CharSetCvtEUCJPtoUTF8::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    // Two buffers, because both texts are used in one call.
    char a[16], b[16];
    if (to == 0xFFFE)
        DebugLog::Printf("%s -> U+%04x -> unknown\n", EucText(a, sizeof(a), from),
                         middle & 0xFFFF);
    else
        DebugLog::Printf("%s -> U+%04x -> %s\n", EucText(a, sizeof(a), from), middle & 0xFFFF,
                         EucText(b, sizeof(b), to));
}

void CharSetCvtEUCJPtoUTF8::DumpMapping2(unsigned from, unsigned to)
{
    char buf[16];
    DebugLog::Printf("%s -> U+%04x\n", EucText(buf, sizeof(buf), from), to & 0xFFFF);
}

// Windows code pages 949, 936, 950

int CharSetCvtUTF8toCp::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    // Copied to locals so that the lambda captures plain values rather than this.
    const CharPair *t = table;
    int size = tableSize;
    auto lookup = [t, size](uint32_t v) { return FindPair(t, size, v, Absent); };
    FromUtf8(src, srcEnd, dst, dstEnd, 0x80, lastError, startFlag, this, lookup, PutCode,
             &CharSetCvtUTF8toCp::Counted);
    return 0;
}

void CharSetCvtUTF8toCp::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    DumpFromUtf8(from, middle, to, true);
}

void CharSetCvtUTF8toCp::DumpMapping2(unsigned from, unsigned to)
{
    DumpFromUtf8(from, to, 0, false);
}

int CharSetCvtCptoUTF8::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (s < se && d < dstEnd) {
        unsigned key = *s;
        int n = 1;
        // IsLeadByte is answered by the code page's own class and decides whether one byte or two
        // form the key; a byte it refuses is looked up alone.
        if (IsLeadByte(key)) {
            if (se - s < 2) {
                lastError = CvtPartial;
                break;
            }
            key = (key << 8) | s[1];
            n = 2;
        }
        // ASCII skips the table, matching the 0x80 limit on the encoding side.
        unsigned v = key <= 0x7F ? key : FindPair(table, tableSize, key, Absent);
        if (v == Absent) {
            lastError = CvtNoMapping;
            break;
        }
        if (!PutUtf8(d, dstEnd, v)) {
            lastError = CvtPartial;
            break;
        }
        s += n;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

void CharSetCvtCptoUTF8::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    DumpToUtf8(from, middle, to, true);
}

void CharSetCvtCptoUTF8::DumpMapping2(unsigned from, unsigned to)
{
    DumpToUtf8(from, to, 0, false);
}

// Table and count must belong together, since FindPair is given both as one unit.
CharSetCvtUTF8toCp949::CharSetCvtUTF8toCp949()
    : CharSetCvtUTF8toCp(UnicodeToCp949, Cp949EncodeCount)
{
}

CharSetCvt *CharSetCvtUTF8toCp949::Clone()
{
    return new CharSetCvtUTF8toCp949;
}

CharSetCvt *CharSetCvtUTF8toCp949::ReverseCvt()
{
    return new CharSetCvtCp949toUTF8;
}

CharSetCvtUTF8toCp936::CharSetCvtUTF8toCp936()
    : CharSetCvtUTF8toCp(UnicodeToCp936, Cp936EncodeCount)
{
}

CharSetCvt *CharSetCvtUTF8toCp936::Clone()
{
    return new CharSetCvtUTF8toCp936;
}

CharSetCvt *CharSetCvtUTF8toCp936::ReverseCvt()
{
    return new CharSetCvtCp936toUTF8;
}

CharSetCvtUTF8toCp950::CharSetCvtUTF8toCp950()
    : CharSetCvtUTF8toCp(UnicodeToCp950, Cp950EncodeCount)
{
}

CharSetCvt *CharSetCvtUTF8toCp950::Clone()
{
    return new CharSetCvtUTF8toCp950;
}

CharSetCvt *CharSetCvtUTF8toCp950::ReverseCvt()
{
    return new CharSetCvtCp950toUTF8;
}

CharSetCvtCp949toUTF8::CharSetCvtCp949toUTF8()
    : CharSetCvtCptoUTF8(Cp949ToUnicode, Cp949DecodeCount)
{
}

CharSetCvt *CharSetCvtCp949toUTF8::Clone()
{
    return new CharSetCvtCp949toUTF8;
}

CharSetCvt *CharSetCvtCp949toUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toCp949;
}

CharStep *CharSetCvtCp949toUTF8::NewCharStep(char *p)
{
    return new CharStepCP949(p);
}

bool CharSetCvtCp949toUTF8::IsLeadByte(int b)
{
    // Same range as CharStepCP949::Next; change both together, or stepping and converting will
    // split text differently. 0xC9 and 0xFE count as single bytes.
    return b >= 0x81 && b <= 0xFD && b != 0xC9;
}

CharSetCvtCp936toUTF8::CharSetCvtCp936toUTF8()
    : CharSetCvtCptoUTF8(Cp936ToUnicode, Cp936DecodeCount)
{
}

CharSetCvt *CharSetCvtCp936toUTF8::Clone()
{
    return new CharSetCvtCp936toUTF8;
}

CharSetCvt *CharSetCvtCp936toUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toCp936;
}

CharStep *CharSetCvtCp936toUTF8::NewCharStep(char *p)
{
    return new CharStepCN(p);
}

bool CharSetCvtCp936toUTF8::IsLeadByte(int b)
{
    // Has to agree with CharStepCN, the stepper made above.
    return b >= 0x81 && b <= 0xFE;
}

CharSetCvtCp950toUTF8::CharSetCvtCp950toUTF8()
    : CharSetCvtCptoUTF8(Cp950ToUnicode, Cp950DecodeCount)
{
}

CharSetCvt *CharSetCvtCp950toUTF8::Clone()
{
    return new CharSetCvtCp950toUTF8;
}

CharSetCvt *CharSetCvtCp950toUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toCp950;
}

CharStep *CharSetCvtCp950toUTF8::NewCharStep(char *p)
{
    return new CharStepCN(p);
}

bool CharSetCvtCp950toUTF8::IsLeadByte(int b)
{
    // Bytes outside the two ranges, such as 0xC7 and 0xC8, go to the table as single-byte keys.
    return (b >= 0xA1 && b <= 0xC6) || (b >= 0xC9 && b <= 0xF9);
}
