// Constant tables shared by the character-set converters.
#pragma once

#include <cstdint>

// One mapping, key to value; tables are sorted by key.
struct CharPair {
    uint16_t key;
    uint16_t value;
};

// A single-byte code page: bytes below 0x80 are ASCII, bytes from
// firstByte up map through decode (0xFFFD where the page has no
// character); pairs is the exact inverse, sorted by Unicode value.
struct SimpleCharSetTable {
    const CharPair *pairs;
    int count;
    const uint16_t *decode;
    int firstByte;
    int charset;
};

enum { SimpleCharSetTableCount = 15 };
extern const SimpleCharSetTable SimpleCharSetTables[SimpleCharSetTableCount];

// Simple case folding for Utf8Lower: characters below U+10000, and
// plane 1 stored as code point - 0x10000. A-Z are not in the table.
enum { CaseFoldBmpCount = 975, CaseFoldPlane1Count = 40 };
extern const CharPair CaseFoldBmp[CaseFoldBmpCount];
extern const CharPair CaseFoldPlane1[CaseFoldPlane1Count];

// East Asian code pages, both ways. Codes are one byte, or lead * 256 +
// trail; EUC-JP codes after 0x8F are stored without their high bits
// (0x2121-0x7E7E). Only characters below U+10000; user-defined areas are
// left to the converters.
enum {
    ShiftJisDecodeCount = 7887, ShiftJisEncodeCount = 7497,
    EucJpDecodeCount = 13279, EucJpEncodeCount = 13277,
    Cp949DecodeCount = 17048, Cp949EncodeCount = 17048,
    Cp936DecodeCount = 21792, Cp936EncodeCount = 21792,
    Cp950DecodeCount = 13503, Cp950EncodeCount = 13493,
};
extern const CharPair ShiftJisToUnicode[ShiftJisDecodeCount];
extern const CharPair UnicodeToShiftJis[ShiftJisEncodeCount];
extern const CharPair EucJpToUnicode[EucJpDecodeCount];
extern const CharPair UnicodeToEucJp[EucJpEncodeCount];
extern const CharPair Cp949ToUnicode[Cp949DecodeCount];
extern const CharPair UnicodeToCp949[Cp949EncodeCount];
extern const CharPair Cp936ToUnicode[Cp936DecodeCount];
extern const CharPair UnicodeToCp936[Cp936EncodeCount];
extern const CharPair Cp950ToUnicode[Cp950DecodeCount];
extern const CharPair UnicodeToCp950[Cp950EncodeCount];

// Binary search over sorted pairs; def when the key is absent.
unsigned FindPair(const CharPair *pairs, int count, unsigned key, unsigned def);

// UTF-8 decoding: trailing bytes by lead byte, and the offset to
// subtract after accumulating six bits per byte (index: trailing bytes).
extern const unsigned char Utf8Trailing[256];
extern const uint32_t Utf8Offsets[6];

// Writes value as UTF-8 (1 to 4 bytes) when it fits before end; answers
// the byte count, or 0 (nothing written) when it does not fit.
int Utf8Put(char *dst, char *end, uint32_t value);

// Bytes needed to write value as UTF-8.
inline int Utf8Size(uint32_t value)
{
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}
