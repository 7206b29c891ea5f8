/*
 * Turns a short option text into the four option fields, reading it once from left to right.
 * Letters set the output and token kinds, digits build the context count, and other characters are
 * skipped. A later letter overwrites an earlier one, so order matters: "hl" gives Html output over
 * lines with any end, while "lh" gives Html output over words.
 */
#include "diff/diffflags.h"

#include <climits>

#include "support/strbuf.h"

void DiffFlags::Init(const char *flags) {
    outputKind = tokenKind = extraMode = contextCount = 0;
    if (!flags) return;
    bool digits = false;
    for (const char *p = flags; *p; p++) {
        switch (*p) {
        case 'c':
        case 'C':
            outputKind = Context;
            break;
        case 'u':
        case 'U':
            outputKind = Unified;
            break;
        case 'n':
            outputKind = Rcs;
            break;
        case 's':
            outputKind = Summary;
            break;
        case 'h':
        case 'H':
            outputKind = Html;
            tokenKind = Words;
            break;
        case 'v':
            outputKind = Html;
            tokenKind = CharClass;
            break;
        case 'l':
            tokenKind = LinesAnyEnd;
            break;
        case 'b':
            tokenKind = LinesBlankRun;
            break;
        case 'w':
            tokenKind = LinesNoBlank;
            break;
        case 'g':
        case 'G':
            // g and x combine in either order: "gx" goes 1 then 4, "xg" goes 3 then 4.
            extraMode = extraMode == 3 ? 4 : 1;
            break;
        case 't':
        case 'T':
            extraMode = 2;
            break;
        case 'x':
        case 'X':
            extraMode = extraMode == 1 ? 4 : 3;
            break;
        default:
            if (*p >= '0' && *p <= '9') {
                // Letters between digits do not restart the number, so "1u2" gives 12.
                int d = *p - '0';
                // A long run of digits saturates instead of overflowing.
                contextCount = contextCount > (INT_MAX - d) / 10 ? INT_MAX : contextCount * 10 + d;
                digits = true;
            }
            break;
        }
    }
    // "u0" keeps a count of 0, while "u" gets -1, which ContextLines turns into 3.
    if (!digits) contextCount = -1;
}

void DiffFlags::Init(const StrPtr *flags) {
    Init(flags ? flags->Text() : nullptr);
}
