/*
 * Walks a text by characters: Create picks the stepper for a set, and its Next reads the lead byte
 * to get a length for StepOver, which moves the position.
 */
#include "i18n/charstep.h"

#include "i18n/charset.h"

CharStep *CharStep::Create(char *p, int charset)
{
    switch (charset) {
    case CharSetApi::UTF8:
        return new CharStepUTF8(p);
    case CharSetApi::SHIFTJIS:
        return new CharStepShiftJis(p);
    case CharSetApi::EUCJP:
        return new CharStepEUCJP(p);
    case CharSetApi::CP949:
        return new CharStepCP949(p);
    default:  // cp936 and cp950 included
        return new CharStep(p);
    }
}

int CharStep::CountChars(char *end)
{
    int n = 0;
    // Only end stops this loop, so a NUL counts as a character; the stepper stays where counting
    // stopped.
    while (cur < end) {
        Next();
        n++;
    }
    return n;
}

char *CharStep::Skip(int n)
{
    while (n-- > 0 && *cur)
        Next();
    return cur;
}

// Moves over a character of len bytes, stopping on a NUL inside it.
static char *StepOver(char *&cur, int len)
{
    // The first byte is passed even when it is NUL, so a step always advances; E3 81 00 stops at
    // the NUL, two bytes on.
    ++cur;
    while (--len > 0 && *cur)
        ++cur;
    return cur;
}

static unsigned Lead(const char *p)
{
    return static_cast<unsigned char>(*p);
}

char *CharStepUTF8::Next()
{
    unsigned c = Lead(cur);
    // Stray continuation bytes, 0xFE and 0xFF step alone.
    int len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4
            : c < 0xFC ? 5 : c < 0xFE ? 6 : 1;
    return StepOver(cur, len);
}

char *CharStepShiftJis::Next()
{
    return StepOver(cur, ShiftJisLeadByte(Lead(cur)) ? 2 : 1);
}

char *CharStepEUCJP::Next()
{
    unsigned c = Lead(cur);
    return StepOver(cur, c == 0x8F ? 3 : c == 0x8E || (c >= 0xA1 && c <= 0xFE) ? 2 : 1);
}

char *CharStepCP949::Next()
{
    unsigned c = Lead(cur);
    return StepOver(cur, c >= 0x81 && c <= 0xFD && c != 0xC9 ? 2 : 1);
}

char *CharStepCN::Next()
{
    unsigned c = Lead(cur);
    return StepOver(cur, c >= 0x81 && c <= 0xFE ? 2 : 1);
}
