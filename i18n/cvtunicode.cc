// Converters between UTF-8 and the Unicode encodings, and the UTF-8
// validator.
#include <cstdint>
#include <cstring>

#include "i18n/charcvt.h"
#include "i18n/charstep.h"
#include "i18n/cvttables.h"

namespace {

typedef const unsigned char *Src;

// Decodes one UTF-8 character at s (s < end) without checking its
// continuation bytes. Answers the bytes it takes, 0 when the end of the
// source cuts it, -1 for a stray continuation byte or a lead with more
// than maxTrailing trailing bytes.
int DecodeUtf8(Src s, Src end, int maxTrailing, uint32_t *value)
{
    unsigned c = *s;
    if (c < 0x80) {
        *value = c;
        return 1;
    }
    // Bytes 0x80 to 0xBF have 0 in the table just as ASCII does; ASCII has already returned, so t
    // == 0 means a stray continuation byte here.
    int t = Utf8Trailing[c];
    if (t == 0 || t > maxTrailing)
        return -1;
    // The character takes t + 1 bytes, so with t or fewer left it is cut.
    if (end - s <= t)
        return 0;
    // The marker bits of all the bytes are summed in with the data and taken out by one
    // subtraction. For C3 A9, 0xC3 * 64 + 0xA9 is 0x3169, and minus 0x3080 that gives U+00E9.
    uint32_t v = 0;
    for (int i = 0; i <= t; i++)
        v = (v << 6) + s[i];
    *value = v - Utf8Offsets[t];
    return t + 1;
}

void Put16(char *d, unsigned v, int littleEndian)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(d);
    p[littleEndian ? 0 : 1] = static_cast<unsigned char>(v);
    p[littleEndian ? 1 : 0] = static_cast<unsigned char>(v >> 8);
}

unsigned Get16(Src s, int littleEndian)
{
    return littleEndian ? s[0] | (s[1] << 8) : (s[0] << 8) | s[1];
}

void Put32(char *d, uint32_t v, int littleEndian)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(d);
    for (int i = 0; i < 4; i++)
        p[littleEndian ? i : 3 - i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t Get32(Src s, int littleEndian)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= uint32_t(s[littleEndian ? i : 3 - i]) << (8 * i);
    return v;
}

// Steps one code unit of a fixed-width encoding.
class CharStepUnit : public CharStep {
public:
    // The step is width bytes whatever the unit holds, so a UTF-16 surrogate pair takes two steps.
    CharStepUnit(char *p, int width) : CharStep(p), width(width) {}
    char *Next() override { return cur += width; }

private:
    int width;
};

} // namespace

CharStep *CharSetCvtFromUTF8::NewCharStep(char *p)
{
    return new CharStepUTF8(p);
}

// UTF-8 to UTF-16

CharSetCvt *CharSetCvtUTF816::Clone()
{
    return new CharSetCvtUTF816(byteOrder, bomFlag);
}

CharSetCvt *CharSetCvtUTF816::ReverseCvt()
{
    return new CharSetCvtUTF168(byteOrder, bomFlag);
}

bool CharSetCvtUTF816::PutQuestionMark(char **dst, char *dstEnd)
{
    if (dstEnd - *dst < 2)
        return false;
    Put16(*dst, '?', curByteOrder);
    *dst += 2;
    return true;
}

// Stops at the first character that cannot be converted or does not fit. The return value is 0
// either way: lastError tells the reason, and *src and *dst tell how far it got. s moves only once
// a character is dealt with, so a failing one is still at *src.
int CharSetCvtUTF816::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (s < se) {
        if (startFlag == 1 && bomFlag) {
            // A completely full output is no error, but one spare byte is reported as partial
            // because no UTF-16 unit fits in it.
            if (d >= dstEnd)
                break;
            if (dstEnd - d < 2) {
                lastError = CvtPartial;
                break;
            }
            Put16(d, 0xFEFF, curByteOrder);
            d += 2;
            startFlag = 2; // mark written, still at the stream's head
        }
        uint32_t v;
        int n = DecodeUtf8(s, se, 3, &v);
        if (n <= 0) {
            lastError = n < 0 ? CvtNoMapping : CvtPartial;
            break;
        }
        // A mark at the head of the source is dropped, as the output mark depends on bomFlag
        // alone. startFlag may be 1 or 2 here, so the test is for nonzero. A later U+FEFF is
        // converted like any other character.
        if (startFlag && v == 0xFEFF) {
            s += n;
            startFlag = 0;
            continue;
        }
        int need = v > 0xFFFF ? 4 : 2;
        if (dstEnd - d < need) {
            if (d < dstEnd)
                lastError = CvtPartial;
            break;
        }
        if (v > 0xFFFF) {
            // 0xD7C0 is 0xD800 - (0x10000 >> 10), which takes off the 0x10000 bias and adds the
            // high surrogate base in one step. U+1F600 gives 0x7D + 0xD7C0 = D83D, then DE00.
            Put16(d, (v >> 10) + 0xD7C0, curByteOrder);
            Put16(d + 2, (v & 0x3FF) | 0xDC00, curByteOrder);
        } else {
            Put16(d, v, curByteOrder);
        }
        d += need;
        s += n;
        startFlag = 0;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

// UTF-16 to UTF-8

CharSetCvt *CharSetCvtUTF168::Clone()
{
    // The copy is built from byteOrder, not curByteOrder, so a swap learned from a byte-order mark
    // in this stream is not handed on.
    return new CharSetCvtUTF168(byteOrder, bomFlag);
}

CharSetCvt *CharSetCvtUTF168::ReverseCvt()
{
    return new CharSetCvtUTF816(byteOrder, bomFlag);
}

CharStep *CharSetCvtUTF168::NewCharStep(char *p)
{
    return new CharStepUnit(p, 2);
}

int CharSetCvtUTF168::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (se - s >= 2 && d < dstEnd) {
        unsigned u = Get16(s, curByteOrder);
        if (startFlag) {
            // Only the very first unit can be a byte-order mark, so the flag goes down whatever
            // that unit is.
            startFlag = 0;
            if (u == 0xFEFF) {
                s += 2;
                continue;
            }
            // This is the mark seen in the wrong byte order, so the order is flipped for the rest
            // of the stream.
            if (u == 0xFFFE) {
                curByteOrder = !curByteOrder;
                s += 2;
                continue;
            }
        }
        uint32_t v = u;
        int n = 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The low half has not arrived; s stays on the high half so that both can be read
            // together later.
            if (se - s < 4) {
                lastError = CvtPartial;
                break;
            }
            unsigned low = Get16(s + 2, curByteOrder);
            if (low < 0xDC00 || low > 0xDFFF) {
                lastError = CvtNoMapping;
                break;
            }
            // D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = U+1F600.
            v = (u - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
            n = 4;
        } else if ((u >= 0xDC00 && u <= 0xDFFF) || (u >= 0xFDD0 && u <= 0xFDEF)) {
            // A low surrogate with no high one before it, or one of the noncharacters U+FDD0 to
            // U+FDEF.
            lastError = CvtNoMapping;
            break;
        }
        int k = Utf8Put(d, dstEnd, v);
        if (!k) {
            lastError = CvtPartial;
            break;
        }
        d += k;
        s += n;
        Counted(v);
    }
    // An odd byte left at the end is half a unit. It is reported only if the loop has not already
    // set a more telling error.
    if (lastError == CvtNone && se - s == 1)
        lastError = CvtPartial;
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

// UTF-8 to UTF-32

CharSetCvt *CharSetCvtUTF832::Clone()
{
    return new CharSetCvtUTF832(byteOrder, bomFlag);
}

CharSetCvt *CharSetCvtUTF832::ReverseCvt()
{
    return new CharSetCvtUTF328(byteOrder, bomFlag);
}

bool CharSetCvtUTF832::PutQuestionMark(char **dst, char *dstEnd)
{
    if (dstEnd - *dst < 4)
        return false;
    Put32(*dst, '?', curByteOrder);
    *dst += 4;
    return true;
}

int CharSetCvtUTF832::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (s < se) {
        // Everything written here is four bytes wide, so one check at the top covers both the mark
        // and the character. Even a source mark that will be dropped waits for that room.
        if (dstEnd - d < 4) {
            if (d < dstEnd)
                lastError = CvtPartial;
            break;
        }
        if (startFlag == 1 && bomFlag) {
            Put32(d, 0xFEFF, curByteOrder);
            d += 4;
            // 2 means that the mark is written but no source character has been taken yet, so a
            // mark in the source is still recognised. Going round again repeats the room check for
            // the character itself.
            startFlag = 2;
            continue;
        }
        uint32_t v;
        int n = DecodeUtf8(s, se, 3, &v);
        if (n <= 0) {
            lastError = n < 0 ? CvtNoMapping : CvtPartial;
            break;
        }
        // Moving s before the write is fine, because the room was checked at the top and nothing
        // below can fail.
        s += n;
        if (startFlag && v == 0xFEFF) {
            startFlag = 0;
            continue;
        }
        startFlag = 0;
        Put32(d, v, curByteOrder);
        d += 4;
        Counted(v);
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

// UTF-32 to UTF-8

CharSetCvt *CharSetCvtUTF328::Clone()
{
    return new CharSetCvtUTF328(byteOrder, bomFlag);
}

CharSetCvt *CharSetCvtUTF328::ReverseCvt()
{
    return new CharSetCvtUTF832(byteOrder, bomFlag);
}

CharStep *CharSetCvtUTF328::NewCharStep(char *p)
{
    return new CharStepUnit(p, 4);
}

int CharSetCvtUTF328::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;

    while (se - s >= 4 && d < dstEnd) {
        uint32_t v = Get32(s, curByteOrder);
        if (startFlag) {
            startFlag = 0;
            if (v == 0xFEFF) {
                s += 4;
                continue;
            }
            // The mark 0000FEFF with its four bytes reversed, so the other byte order holds from
            // here on.
            if (v == 0xFFFE0000) {
                curByteOrder = !curByteOrder;
                s += 4;
                continue;
            }
        }
        // Beyond U+10FFFF there is no UTF-8 form to write.
        if ((v >= 0xD800 && v <= 0xDFFF) || (v >= 0xFDD0 && v <= 0xFDEF) || v > 0x10FFFF) {
            lastError = CvtNoMapping;
            break;
        }
        int k = Utf8Put(d, dstEnd, v);
        if (!k) {
            lastError = CvtPartial;
            break;
        }
        d += k;
        s += 4;
        Counted(v);
    }
    // One to three bytes left over are the start of a unit that is not complete.
    if (lastError == CvtNone && se - s > 0 && se - s < 4)
        lastError = CvtPartial;
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}

// Validator

int CharSetUTF8Valid::Valid(const char *buf, int len, const char **lastValid)
{
    // Restrictions on the first continuation byte after E0, ED, F0, F4.
    enum { NoCheck, A0toBF, x80to9F, x90toBF, x80to8F };

    // A negative length counts as empty.
    Src p = reinterpret_cast<Src>(buf);
    Src end = p + (len > 0 ? len : 0);
    for (; p < end; p++) {
        unsigned c = *p;
        // pendingBytes and secondCheck outlive the call, so a character may be split between two
        // buffers. lastValid moves only at the start of a character; if a carried-over character
        // fails, the caller's value is left as it was.
        if (!pendingBytes) {
            if (lastValid)
                *lastValid = reinterpret_cast<const char *>(p);
            if (c < 0x80)
                continue;
            // C0 and C1 could only begin overlong forms, and F5 and up would pass U+10FFFF, so
            // none of them is accepted as a lead.
            if (c >= 0xC2 && c <= 0xDF) {
                pendingBytes = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                pendingBytes = 2;
                // After E0 a second byte below A0 would be overlong; after ED one above 9F would
                // be a surrogate, as ED A0 80 is U+D800.
                secondCheck = c == 0xE0 ? A0toBF : c == 0xED ? x80to9F : NoCheck;
            } else if (c >= 0xF0 && c <= 0xF4) {
                pendingBytes = 3;
                // After F0 a second byte below 90 would be overlong; after F4 one above 8F would
                // pass U+10FFFF.
                secondCheck = c == 0xF0 ? x90toBF : c == 0xF4 ? x80to8F : NoCheck;
            } else {
                return 0;
            }
            continue;
        }
        if (c < 0x80 || c > 0xBF)
            return 0;
        switch (secondCheck) {
        case A0toBF:
            if (c < 0xA0)
                return 0;
            break;
        case x80to9F:
            if (c > 0x9F)
                return 0;
            break;
        case x90toBF:
            if (c < 0x90)
                return 0;
            break;
        case x80to8F:
            if (c > 0x8F)
                return 0;
            break;
        }
        // The narrower range holds for the first continuation byte only.
        secondCheck = NoCheck;
        pendingBytes--;
    }
    // 3 means that the buffer ends inside a character, as opposed to 0 for malformed and 1 for
    // valid.
    if (pendingBytes)
        return 3;
    if (lastValid)
        *lastValid = reinterpret_cast<const char *>(end);
    return 1;
}

// UTF-8 to UTF-8

CharSetCvtUTF8UTF8::CharSetCvtUTF8UTF8(int direction, int flags)
    : cvtDirection(direction), cvtFlags(flags)
{
    // Validation belongs to direction -1 and writing a mark to direction 1, so ReverseCvt, which
    // negates the direction, swaps one job for the other.
    if (direction == -1 && (flags & VALIDATE))
        validator = new CharSetUTF8Valid;
}

CharSetCvtUTF8UTF8::~CharSetCvtUTF8UTF8()
{
    delete validator;
}

CharSetCvt *CharSetCvtUTF8UTF8::Clone()
{
    return new CharSetCvtUTF8UTF8(cvtDirection, cvtFlags);
}

CharSetCvt *CharSetCvtUTF8UTF8::ReverseCvt()
{
    return new CharSetCvtUTF8UTF8(-cvtDirection, cvtFlags);
}

int CharSetCvtUTF8UTF8::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    Src s = reinterpret_cast<Src>(*src);
    Src se = reinterpret_cast<Src>(srcEnd);
    char *d = *dst;
    // Returning before the head is handled keeps startFlag up, so an empty call does not use up
    // the mark check.
    if (s >= se)
        return 0;

    if (startFlag) {
        if (s[0] == 0xEF) {
            long avail = se - s;
            if (avail >= 3 && s[1] == 0xBB && s[2] == 0xBF) {
                // A source mark is dropped in both directions.
                s += 3;
            } else if (avail < 3 && (avail == 1 || s[1] == 0xBB)) {
                // EF or EF BB alone may be the beginning of a mark, so nothing is consumed until
                // more bytes settle it.
                lastError = CvtPartial;
                return 0;
            }
        }
        if (cvtDirection == 1 && (cvtFlags & BOM)) {
            if (dstEnd - d < 3) {
                if (d < dstEnd)
                    lastError = CvtPartial;
                // *src is still untouched, so the next call repeats the check for a source mark as
                // well.
                return 0;
            }
            memcpy(d, "\xEF\xBB\xBF", 3);
            d += 3;
        }
        startFlag = 0;
    }

    long n = se - s;
    if (dstEnd - d < n)
        n = dstEnd - d;
    // Only the bytes that fit are validated, so a character cut by the end of the output also
    // shows up as partial.
    if (validator && n > 0) {
        const char *lastValid = reinterpret_cast<const char *>(s);
        int r = validator->Valid(reinterpret_cast<const char *>(s), static_cast<int>(n), &lastValid);
        if (r != 1) {
            lastError = r == 0 ? CvtNoMapping : CvtPartial;
            // The bytes of the unfinished character stay in the source and will be seen again from
            // its lead, so the validator must forget them. For 61 62 C3, n drops to 2 and C3
            // waits.
            validator->Reset();
            n = reinterpret_cast<Src>(lastValid) - s;
        }
        for (long i = 0; i < n; i++)
            if (s[i] == '\n')
                lineCount++;
    }
    if (n > 0) {
        // memmove allows the source and the output to overlap.
        memmove(d, s, n);
        s += n;
        d += n;
    }
    *src = reinterpret_cast<const char *>(s);
    *dst = d;
    return 0;
}
