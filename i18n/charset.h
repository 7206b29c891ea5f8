// Character-set numbers and names, the choice from the locale, and the
// process character set that character-aware operations consult.
#pragma once

class Enviro;
class StrBuf;

// Static operations on character-set numbers; base of every converter.
class CharSetApi {
public:
    enum {
        NONE = 0,
        UTF8 = 1,
        ISO8859_1 = 2,
        UTF16_NOBOM = 3,
        SHIFTJIS = 4,
        EUCJP = 5,
        WINANSI = 6,
        WINOEM = 7,
        MACOSROMAN = 8,
        ISO8859_15 = 9,
        ISO8859_5 = 10,
        KOI8_R = 11,
        CP1251 = 12,
        UTF16LE = 13,
        UTF16BE = 14,
        UTF16LE_BOM = 15,
        UTF16BE_BOM = 16,
        UTF16 = 17,
        UTF8_BOM = 18,
        UTF32_NOBOM = 19,
        UTF32LE = 20,
        UTF32BE = 21,
        UTF32LE_BOM = 22,
        UTF32BE_BOM = 23,
        UTF32 = 24,
        UTF8UNCHECKED = 25,
        UTF8UNCHECKED_BOM = 26,
        CP949 = 27,
        CP936 = 28,
        CP950 = 29,
        CP850 = 30,
        CP858 = 31,
        CP1253 = 32,
        CP737 = 33,
        ISO8859_7 = 34,
        CP1250 = 35,
        CP852 = 36,
        ISO8859_2 = 37,
        CharSetCount = 38
    };

    // Name of a character set, or null outside 0..37.
    static const char *Name(int charset);

    // Exact (case-sensitive) name to number; "auto" asks Discover;
    // -1 for an unknown name. The settings store may be null.
    static int Lookup(const char *name, Enviro *env = nullptr);

    // Character set named by LANG's codeset; utf8 when LANG says nothing
    // we know.
    static int Discover(Enviro *env = nullptr);

    static bool IsUnicode(int charset);

    // Bytes per code unit (1, 2 or 4); 0 outside 0..37.
    static int UnitWidth(int charset);

    // en_us.UTF-8 -> en-US; "jp" -> "ja-JP".
    static void NormalizeLanguage(StrBuf &language);
};

// Process character set, with an optional private copy per thread (for
// threads that run scripts and may change it without touching the rest).
class GlobalCharSet {
public:
    static void Set(int charset);
    static int Get();
    static void UseThreadCopy(bool on);
};
