/*
 * Converts text between UTF-8 and the other character sets, and picks and caches the converters.
 * The base converter copies bytes; derived converters replace Cvt, and the whole-text calls here
 * drive it with ever larger buffers until the source is used up. They tell success by the source
 * position and read lastError only when text remains: no error then means the output was full. The
 * factory maps a pair to a converter through one table row, and the cache asks the factory once
 * for each pair it can serve, then keeps the result.
 */
#include "i18n/charcvt.h"

#include <climits>
#include <initializer_list>
#include <cstring>

#include "i18n/charstep.h"
#include "i18n/cvttables.h"

CharSetCvt::~CharSetCvt()
{
    delete[] fastBuf;
}

CharSetCvt *CharSetCvt::Clone()
{
    return new CharSetCvt;
}

// Copying bytes is its own inverse, so a fresh plain converter serves both directions.
CharSetCvt *CharSetCvt::ReverseCvt()
{
    return Clone();
}

// A full output sets no error; the caller sees it from *src stopping short of srcEnd.
int CharSetCvt::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    long n = srcEnd - *src;
    if (dstEnd - *dst < n)
        n = dstEnd - *dst;
    if (n > 0) {
        memmove(*dst, *src, n);
        *src += n;
        *dst += n;
    }
    return 0;
}

CharStep *CharSetCvt::NewCharStep(char *p)
{
    return new CharStep(p);
}

// One byte suits targets that extend ASCII; the UTF-16 and UTF-32 converters override this. When
// there is no room, *dst stays where it was.
bool CharSetCvt::PutQuestionMark(char **dst, char *dstEnd)
{
    if (*dst >= dstEnd)
        return false;
    *(*dst)++ = '?';
    return true;
}

// Doubles a buffer size; false when that would overflow an int.
static bool DoubleSize(int &size)
{
    // The margin leaves room for the two terminator bytes CvtBuffer adds to the doubled size.
    if (size > INT_MAX / 2 - 2)
        return false;
    // Zero would stay zero when doubled, so it becomes 2.
    size = size ? size * 2 : 2;
    return true;
}

// Each attempt converts the whole text again into a new buffer, so nothing from a failed attempt
// is kept.
char *CharSetCvt::CvtBuffer(const char *text, int len, int *outLen)
{
    if (len < 0)
        len = 0;
    // Rounded up to even, 5 to 6 for example, and doubling keeps it even, so two-byte output units
    // can fill the buffer exactly.
    int size = len + (len & 1);
    const char *lastStop = nullptr;

    for (;;) {
        ResetError();
        char *buf = new char[size + 2];
        const char *s = text;
        char *d = buf;
        // The end passed here leaves out the two extra bytes, so the terminator always fits.
        Cvt(&s, text + len, &d, buf + size);

        if (s >= text + len) {
            d[0] = d[1] = 0;
            if (outLen)
                *outLen = static_cast<int>(d - buf);
            return buf;
        }
        delete[] buf;

        if (lastError == CvtNoMapping)
            return nullptr;
        // A partial character may only have lacked output room, so a larger buffer is tried.
        // Stopping at the same place twice shows that more room does not help, and ends the loop.
        if (lastError == CvtPartial) {
            if (s == lastStop)
                return nullptr;
            lastStop = s;
        }
        if (!DoubleSize(size))
            return nullptr;
    }
}

char *CharSetCvt::FastCvt(const char *text, int len, int *outLen)
{
    return FastConvert(text, len, outLen, false);
}

char *CharSetCvt::FastCvtQues(const char *text, int len, int *outLen)
{
    return FastConvert(text, len, outLen, true);
}

// Works like CvtBuffer but reuses fastBuf between calls, so each call overwrites the previous
// result. fastSize counts the two terminator bytes.
char *CharSetCvt::FastConvert(const char *text, int len, int *outLen, bool ques)
{
    if (len < 0)
        len = 0;
    // A 5-byte text needs at least 7 bytes; if the buffer is smaller, 12 are allocated, giving 10
    // for output.
    if (fastSize < len + 2) {
        delete[] fastBuf;
        // Cleared before the allocation, so that if new throws, the destructor does not delete the
        // old buffer again.
        fastBuf = nullptr;
        fastSize = 0;
        fastBuf = new char[2 * len + 2];
        fastSize = 2 * len + 2;
    }

    const char *end = text + len;
    const char *lastStop = nullptr;

    for (;;) {
        ResetError();
        const char *s = text;
        char *d = fastBuf;
        char *dEnd = fastBuf + fastSize - 2;

        // With ques set, each pass converts up to the next unmappable character, writes the mark
        // and goes on behind it.
        for (;;) {
            Cvt(&s, end, &d, dEnd);
            if (s >= end || !ques || lastError != CvtNoMapping)
                break;
            // With no room for the mark, lastError stays CvtNoMapping; the tests below let that
            // through when ques is set, and the buffer grows.
            if (!PutQuestionMark(&d, dEnd))
                break;
            // Step over the bad character on a bounded copy, so that a text
            // without a terminating NUL is never read past its end.
            char window[8] = {0};
            int avail = end - s < 7 ? static_cast<int>(end - s) : 7;
            memcpy(window, s, avail);
            CharStep *step = NewCharStep(window);
            int n = static_cast<int>(step->Next() - window);
            delete step;
            // At least one byte, so the loop advances, and at most avail, so s cannot pass end
            // when the last character is cut short.
            s += n < 1 ? 1 : n > avail ? avail : n;
            ResetError();
        }

        if (s >= end) {
            d[0] = d[1] = 0;
            if (outLen)
                *outLen = static_cast<int>(d - fastBuf);
            return fastBuf;
        }
        if (lastError == CvtNoMapping && !ques)
            return nullptr;
        if (lastError == CvtPartial) {
            // With more than 10 output bytes still free, room was not the problem: the source
            // itself ends or breaks inside a character.
            if (dEnd - d > 10)
                return nullptr;
            if (s == lastStop)
                return nullptr;
            lastStop = s;
        }

        int size = fastSize;
        if (!DoubleSize(size))
            return nullptr;
        delete[] fastBuf;
        fastBuf = nullptr;
        fastSize = 0;
        fastBuf = new char[size];
        fastSize = size;
    }
}

// Converter factory: one row per character set, the converter from UTF-8
// and the one to UTF-8.
namespace {

// K_NONE must stay first: its value 0 makes a zero-filled row mean no converter.
enum Kind {
    K_NONE,
    K_PLAIN,
    K_UTF8,    // UTF-8 to UTF-8: arg = flags
    K_UTF16,   // arg = byte order, bom
    K_UTF32,
    K_LATIN1,
    K_SIMPLE,  // arg = table index
    K_SHIFTJIS,
    K_EUCJP,
    K_CP,      // arg = code page number
};

// For K_CP rows, order holds the code page number.
struct CvtRow {
    Kind kind;
    int order;  // byte order, or table index
    int flags;  // BOM flag, or UTF-8 flags
};

// Rows are found by position, so their order must follow the character set numbers. A number out
// of range gets the K_NONE row.
const CvtRow &RowFor(int cs)
{
    static const CvtRow none = {K_NONE, 0, 0};
    static const CvtRow rows[CharSetApi::CharSetCount] = {
        /* 0 none */ {K_NONE, 0, 0},
        /* 1 utf8 */ {K_UTF8, 0, CharSetCvtUTF8UTF8::VALIDATE},
        /* 2 iso8859-1 */ {K_LATIN1, 0, 0},
        /* 3 utf16-nobom */ {K_UTF16, 1, 0},
        /* 4 shiftjis */ {K_SHIFTJIS, 0, 0},
        /* 5 eucjp */ {K_EUCJP, 0, 0},
        /* 6 winansi */ {K_SIMPLE, 6, 0},
        /* 7 winoem */ {K_SIMPLE, 0, 0},
        /* 8 macosroman */ {K_SIMPLE, 1, 0},
        /* 9 iso8859-15 */ {K_SIMPLE, 2, 0},
        /* 10 iso8859-5 */ {K_SIMPLE, 3, 0},
        /* 11 koi8-r */ {K_SIMPLE, 4, 0},
        /* 12 cp1251 */ {K_SIMPLE, 5, 0},
        /* 13 utf16le */ {K_UTF16, 1, 0},
        /* 14 utf16be */ {K_UTF16, 0, 0},
        /* 15 utf16le-bom */ {K_UTF16, 1, 1},
        /* 16 utf16be-bom */ {K_UTF16, 0, 1},
        /* 17 utf16 */ {K_UTF16, 1, 1},
        /* 18 utf8-bom */
        {K_UTF8, 0, CharSetCvtUTF8UTF8::BOM | CharSetCvtUTF8UTF8::VALIDATE},
        /* 19 utf32-nobom */ {K_UTF32, 1, 0},
        /* 20 utf32le */ {K_UTF32, 1, 0},
        /* 21 utf32be */ {K_UTF32, 0, 0},
        /* 22 utf32le-bom */ {K_UTF32, 1, 1},
        /* 23 utf32be-bom */ {K_UTF32, 0, 1},
        /* 24 utf32 */ {K_UTF32, 1, 1},
        /* 25 utf8unchecked */ {K_PLAIN, 0, 0},
        /* 26 utf8unchecked-bom */ {K_UTF8, 0, CharSetCvtUTF8UTF8::BOM},
        /* 27 cp949 */ {K_CP, 949, 0},
        /* 28 cp936 */ {K_CP, 936, 0},
        /* 29 cp950 */ {K_CP, 950, 0},
        /* 30 cp850 */ {K_SIMPLE, 7, 0},
        /* 31 cp858 */ {K_SIMPLE, 8, 0},
        /* 32 cp1253 */ {K_SIMPLE, 9, 0},
        /* 33 cp737 */ {K_SIMPLE, 11, 0},
        /* 34 iso8859-7 */ {K_SIMPLE, 10, 0},
        /* 35 cp1250 */ {K_SIMPLE, 12, 0},
        /* 36 cp852 */ {K_SIMPLE, 13, 0},
        /* 37 iso8859-2 */ {K_SIMPLE, 14, 0},
    };
    if (cs < 0 || cs >= CharSetApi::CharSetCount)
        return none;
    return rows[cs];
}

} // namespace

// The row is that of the side that is not UTF-8. UTF-8 to UTF-8 uses its own row and gives a
// validating copy.
CharSetCvt *CharSetCvt::FindCvt(int from, int to)
{
    bool fromUtf8 = from == UTF8;
    if (!fromUtf8 && to != UTF8)
        return nullptr;
    const CvtRow &row = RowFor(fromUtf8 ? to : from);
    switch (row.kind) {
    case K_NONE:
        return nullptr;
    case K_PLAIN:
        return new CharSetCvt;
    case K_UTF8:
        return new CharSetCvtUTF8UTF8(fromUtf8 ? 1 : -1, row.flags);
    case K_UTF16:
        if (fromUtf8)
            return new CharSetCvtUTF816(row.order, row.flags);
        return new CharSetCvtUTF168(row.order, row.flags);
    case K_UTF32:
        if (fromUtf8)
            return new CharSetCvtUTF832(row.order, row.flags);
        return new CharSetCvtUTF328(row.order, row.flags);
    case K_LATIN1:
        if (fromUtf8)
            return new CharSetCvtUTF8to8859_1;
        return new CharSetCvt8859_1toUTF8;
    case K_SIMPLE:
        if (fromUtf8)
            return new CharSetCvtUTF8toSimple(&SimpleCharSetTables[row.order]);
        return new CharSetCvtSimpletoUTF8(&SimpleCharSetTables[row.order]);
    case K_SHIFTJIS:
        if (fromUtf8)
            return new CharSetCvtUTF8toShiftJis;
        return new CharSetCvtShiftJistoUTF8;
    case K_EUCJP:
        if (fromUtf8)
            return new CharSetCvtUTF8toEUCJP;
        return new CharSetCvtEUCJPtoUTF8;
    case K_CP:
        switch (row.order) {
        case 949:
            if (fromUtf8)
                return new CharSetCvtUTF8toCp949;
            return new CharSetCvtCp949toUTF8;
        case 936:
            if (fromUtf8)
                return new CharSetCvtUTF8toCp936;
            return new CharSetCvtCp936toUTF8;
        // Stands for 950, the only other page in the table; a new K_CP row needs its own case
        // here.
        default:
            if (fromUtf8)
                return new CharSetCvtUTF8toCp950;
            return new CharSetCvtCp950toUTF8;
        }
    }
    return nullptr;
}

// Finds the cell for a pair: one array for pairs from UTF-8, including UTF-8 to itself, and one
// for pairs to it. Arrays are made on first store, zeroed so that empty cells read as null; with
// create false a miss allocates nothing.
CharSetCvt **CharSetCvtCache::Slot(int from, int to, bool create)
{
    if (from < 0 || from >= CharSetApi::CharSetCount || to < 0 || to >= CharSetApi::CharSetCount)
        return nullptr;
    CharSetCvt ***array;
    int index;
    if (from == CharSetApi::UTF8) {
        array = &fromUtf8;
        index = to;
    } else if (to == CharSetApi::UTF8) {
        array = &toUtf8;
        index = from;
    } else {
        return nullptr;
    }
    if (!*array) {
        if (!create)
            return nullptr;
        *array = new CharSetCvt *[CharSetApi::CharSetCount]();
    }
    return &(*array)[index];
}

// Only the error is reset; line and character counts and stream state carry over from the last
// use.
CharSetCvt *CharSetCvtCache::Lookup(int from, int to)
{
    CharSetCvt **slot = Slot(from, to, false);
    if (!slot || !*slot)
        return nullptr;
    (*slot)->ResetError();
    return *slot;
}

void CharSetCvtCache::Store(int from, int to, CharSetCvt *cvt)
{
    CharSetCvt **slot = Slot(from, to, true);
    if (!slot) {
        delete cvt;
        return;
    }
    // Storing the converter already held must not delete it.
    if (*slot != cvt)
        delete *slot;
    *slot = cvt;
}

CharSetCvt *CharSetCvtCache::FindConverter(int from, int to)
{
    CharSetCvt *cvt = Lookup(from, to);
    if (cvt)
        return cvt;
    cvt = CharSetCvt::FindCvt(from, to);
    // FindCvt succeeds only for pairs that Slot accepts, so Store keeps cvt and it is still valid
    // to return. Failures are not remembered and are looked up again next time.
    if (cvt)
        Store(from, to, cvt);
    return cvt;
}

// Pointers handed out earlier become invalid here. The arrays are reset to null, so the cache can
// be used again and a second call does nothing.
void CharSetCvtCache::Clear()
{
    for (CharSetCvt **array : {fromUtf8, toUtf8}) {
        if (!array)
            continue;
        for (int i = 0; i < CharSetApi::CharSetCount; i++)
            delete array[i];
        delete[] array;
    }
    fromUtf8 = toUtf8 = nullptr;
}
