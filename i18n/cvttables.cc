/*
 * Binary-searches sorted character tables and writes single characters as UTF-8. Decoders take a
 * lead byte's trailing count from Utf8Trailing and use that count as the index into Utf8Offsets,
 * so the two tables must agree. Nothing here keeps state between calls.
 */
#include "i18n/cvttables.h"

unsigned FindPair(const CharPair *pairs, int count, unsigned key, unsigned def)
{
    // An empty table makes hi -1, so the loop is skipped and def is answered.
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        unsigned k = pairs[mid].key;
        if (k == key)
            return pairs[mid].value;
        if (k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return def;
}

// clang-format off
const unsigned char Utf8Trailing[256] = {
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
    2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,4,4,4,4,5,5,5,5,
};
// clang-format on

const uint32_t Utf8Offsets[6] = {
    0x00000000UL, 0x00003080UL, 0x000E2080UL,
    0x03C82080UL, 0xFA082080UL, 0x82082080UL,
};

int Utf8Put(char *dst, char *end, uint32_t v)
{
    int n = Utf8Size(v);
    // The whole length is checked before the first byte is stored, so a character is never left
    // half written.
    if (end - dst < n)
        return 0;
    unsigned char *d = reinterpret_cast<unsigned char *>(dst);
    switch (n) {
    case 1:
        d[0] = static_cast<unsigned char>(v);
        break;
    case 2:
        d[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        d[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    case 3:
        // U+20AC becomes E2 82 AC: the top four bits join the lead, then two groups of six follow.
        d[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
        d[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        d[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    // Every value from 0x10000 up lands here; the upper limit of U+10FFFF is left to the caller.
    default:
        d[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
        d[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        d[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        d[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    }
    return n;
}
