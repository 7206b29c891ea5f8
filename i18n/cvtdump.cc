// Debug lines that show one mapping of a converter.
#include "i18n/charcvt.h"
#include "support/debug.h"

void CharSetCvt::DumpMapping3(unsigned from, unsigned middle, unsigned to)
{
    // The value 0xFFFE marks a character that did not map onward. It is compared unmasked, while
    // the printed values keep their low 16 bits.
    if (to == 0xFFFE)
        DebugLog::Printf("%04x -> %04x -> unknown\n", from & 0xFFFF, middle & 0xFFFF);
    else
        DebugLog::Printf("%04x -> %04x -> %04x\n", from & 0xFFFF, middle & 0xFFFF,
                         to & 0xFFFF);
}

void CharSetCvt::DumpMapping2(unsigned from, unsigned to)
{
    DebugLog::Printf("%04x -> %04x\n", from & 0xFFFF, to & 0xFFFF);
}
