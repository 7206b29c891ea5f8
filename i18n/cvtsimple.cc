// Converters between UTF-8 and ISO 8859-1 or a table-driven single-byte
// code page.
#include <cstdint>

#include "i18n/charcvt.h"
#include "i18n/charstep.h"
#include "i18n/cvttables.h"

namespace {
typedef const unsigned char *Src;
}

// ISO 8859-1 to UTF-8

CharSetCvt *CharSetCvt8859_1toUTF8::Clone()
{
    return new CharSetCvt8859_1toUTF8;
}

CharSetCvt *CharSetCvt8859_1toUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8to8859_1;
}

CharStep *CharSetCvt8859_1toUTF8::NewCharStep(char *p)
{
    return new CharStep(p);
}

int CharSetCvt8859_1toUTF8::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    unsigned char *d = reinterpret_cast<unsigned char *>(*dst);
    unsigned char *de = reinterpret_cast<unsigned char *>(dstEnd);

    while (s < se && d < de) {
        unsigned c = *s;
        // Bytes from 0x80 up become two: 0x80 to 0xBF keep their value after C2, while 0xC0 to
        // 0xFF drop 0x40 after C3, so E9 turns into C3 A9.
        if (c < 0x80) {
            *d++ = static_cast<unsigned char>(c);
        } else {
            // Both bytes must fit before either is written, so *dst never ends inside a character.
            if (de - d < 2) {
                lastError = CvtPartial;
                break;
            }
            *d++ = c < 0xC0 ? 0xC2 : 0xC3;
            *d++ = static_cast<unsigned char>(c < 0xC0 ? c : c - 0x40);
        }
        s++;
        Counted(c);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = reinterpret_cast<char *>(d);
    return 0;
}

// UTF-8 to ISO 8859-1

CharSetCvt *CharSetCvtUTF8to8859_1::Clone()
{
    return new CharSetCvtUTF8to8859_1;
}

CharSetCvt *CharSetCvtUTF8to8859_1::ReverseCvt()
{
    return new CharSetCvt8859_1toUTF8;
}

int CharSetCvtUTF8to8859_1::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    unsigned char *d = reinterpret_cast<unsigned char *>(*dst);
    unsigned char *de = reinterpret_cast<unsigned char *>(dstEnd);

    // A character gives at most one output byte, so the loop test is the only room check needed.
    while (s < se && d < de) {
        unsigned c = *s;
        unsigned v;
        int n;
        int t = Utf8Trailing[c];
        if (c < 0x80) {
            v = c;
            n = 1;
        } else if (t > 0 && se - s <= t) {
            // Settling cut characters first keeps the reads of s[1] and s[2] below in bounds. It
            // also means a cut character reports CvtPartial even when it could not map.
            lastError = CvtPartial;
            break;
        } else if (c == 0xC2) {
            v = s[1];
            n = 2;
        } else if (c == 0xC3) {
            // Reverses the offset of the other direction: C3 A9 gives 0xA9 + 0x40 = 0xE9.
            v = (s[1] + 0x40) & 0xFF;
            n = 2;
        } else if (startFlag && c == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
            // A byte order mark is skipped without output or count, and only before the first
            // character.
            s += 3;
            startFlag = 0;
            continue;
        } else {
            lastError = CvtNoMapping;
            break;
        }
        *d++ = static_cast<unsigned char>(v);
        s += n;
        startFlag = 0;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = reinterpret_cast<char *>(d);
    return 0;
}

// Single-byte code page to UTF-8

CharSetCvt *CharSetCvtSimpletoUTF8::Clone()
{
    // The clone and the reverse converter are given this same table pointer; decode serves one
    // direction and pairs the other.
    return new CharSetCvtSimpletoUTF8(table);
}

CharSetCvt *CharSetCvtSimpletoUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toSimple(table);
}

CharStep *CharSetCvtSimpletoUTF8::NewCharStep(char *p)
{
    return new CharStep(p);
}

int CharSetCvtSimpletoUTF8::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (s < se && d < dstEnd) {
        unsigned c = *s;
        uint32_t v = c;
        if (c >= 0x80) {
            // The range test has to come first, since decode starts at firstByte and a lower byte
            // would give a negative index. With firstByte 0xA0, byte 0xA4 reads decode[4]; 0xFFFD
            // marks a hole.
            if (static_cast<int>(c) < table->firstByte ||
                (v = table->decode[c - table->firstByte]) == 0xFFFD) {
                lastError = CvtNoMapping;
                break;
            }
        }
        int k = Utf8Put(d, dstEnd, v);
        // s still points at the byte that found no room, so the next call can start with it.
        if (!k) {
            lastError = CvtPartial;
            break;
        }
        d += k;
        s++;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

// UTF-8 to single-byte code page

CharSetCvt *CharSetCvtUTF8toSimple::Clone()
{
    return new CharSetCvtUTF8toSimple(table);
}

CharSetCvt *CharSetCvtUTF8toSimple::ReverseCvt()
{
    return new CharSetCvtSimpletoUTF8(table);
}

int CharSetCvtUTF8toSimple::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    unsigned char *d = reinterpret_cast<unsigned char *>(*dst);
    unsigned char *de = reinterpret_cast<unsigned char *>(dstEnd);

    while (s < se && d < de) {
        unsigned c = *s;
        uint32_t v = c;
        int n = 1;
        if (c >= 0x80) {
            int t = Utf8Trailing[c];
            // A count of 0 here means the byte can't start a character; above 2 it lies beyond the
            // three-byte forms handled below.
            if (t == 0 || t > 2) {
                lastError = CvtNoMapping;
                break;
            }
            if (se - s <= t) {
                lastError = CvtPartial;
                break;
            }
            v = 0;
            // E2 82 AC sums to 0xE412C with its marker bits; taking off 0xE2080 leaves U+20AC.
            for (int i = 0; i <= t; i++)
                v = (v << 6) + s[i];
            v -= Utf8Offsets[t];
            n = t + 1;
        }
        unsigned b = v;
        if (v > 0x7F) {
            b = FindPair(table->pairs, table->count, v, 0xFFFD);
            // The default 0xFFFD exceeds 0xFF, so this test catches a miss as well as a code too
            // wide for one byte.
            if (b > 0xFF) {
                // A leading byte order mark is dropped only because the page has no code for it.
                if (startFlag && v == 0xFEFF) {
                    s += n;
                    startFlag = 0;
                    continue;
                }
                lastError = CvtNoMapping;
                break;
            }
        }
        *d++ = static_cast<unsigned char>(b);
        s += n;
        startFlag = 0;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = reinterpret_cast<char *>(d);
    return 0;
}
