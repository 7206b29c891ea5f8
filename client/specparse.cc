/*
 * Splits form text into tag, value and comment tokens in one forward pass. GetToken classifies the
 * character at pos, looks up the next state and action in table, and repeats this until an action
 * returns a token. State, position and line number stay in the object, so a call resumes where the
 * previous one stopped. The caller chooses between ordinary values and a text block on the call
 * that follows a T_TAG. T_DONE stands for both the end of the text and an error, so the caller has
 * to look at the Error to tell them apart.
 */
#include "client/specparse.h"

#include <cstring>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

using P = SpecParse;

// Pastes the prefixes on, so T(TAG, ADVANCE) becomes {P::S_TAG, P::A_ADVANCE}. GetToken indexes
// the table by enum value, so its rows must keep the order of State and its columns the order of
// Class.
#define T(s, a) {P::S_##s, P::A_##a}

}  // namespace

// Columns: blank, newline, ':', '#', '"', other, end of text.
const SpecParse::Transition SpecParse::table[S_COUNT][C_COUNT] = {
    // START
    {T(START, ADVANCE), T(START, ADVANCE), T(START, ERROR), T(START, COMMENT),
     T(TAG, SAVE_START), T(TAG, SAVE_START), T(START, EOS)},
    // TAG
    {T(START, ERROR), T(START, ERROR), T(TTAGV, RETURN_TAG), T(START, ERROR),
     T(TAG, ADVANCE), T(TAG, ADVANCE), T(START, ERROR)},
    // tTAGV
    {T(TTAGV, ADVANCE), T(TLOOK, ADVANCE), T(TVAL, SAVE_START), T(TTAGV, COMMENT),
     T(QUOTE, SAVE_START), T(TVAL, SAVE_START), T(START, ERROR)},
    // tVAL
    {T(TVAL, ADVANCE_BLANK), T(TLOOK, RETURN_VALUE), T(TVAL, ADVANCE), T(TLOOK, RETURN_VALUE),
     T(QUOTE, ADVANCE), T(TVAL, ADVANCE), T(TLOOK, RETURN_VALUE)},
    // tLOOK
    {T(TIND, SAVE_START_AFTER_ADVANCE), T(TLOOK, ADD_NEWLINE), T(START, ERROR), T(TLOOK, COMMENT),
     T(START, DONE_VALUES), T(START, DONE_VALUES), T(START, DONE_VALUES)},
    // tIND
    {T(TIND, SAVE_START_AFTER_ADVANCE), T(TLOOK, ADD_NEWLINE), T(TVAL, ADVANCE), T(TLOOK, COMMENT),
     T(QUOTE, ADVANCE), T(TVAL, ADVANCE), T(START, ERROR)},
    // QUOTE
    {T(QUOTE, ADVANCE), T(QUOTE2, SAVE_EOL), T(QUOTE, ADVANCE), T(QUOTE, ADVANCE),
     T(TVAL, ADVANCE), T(QUOTE, ADVANCE), T(QUOTE2, SAVE_EOL)},
    // QUOTE2
    {T(QUOTE2, ADVANCE), T(QUOTE2, ADVANCE), T(QUOTE2, ADVANCE), T(QUOTE2, ADVANCE),
     T(TVAL, ADVANCE), T(QUOTE2, ADVANCE), T(QUOTE, NO_ENDQUOTE)},
    // bTAGV
    {T(BTAGV, ADVANCE), T(BLOOK, ADVANCE), T(BVAL, SAVE_START), T(BVAL, SAVE_START),
     T(BVAL, SAVE_START), T(BVAL, SAVE_START), T(START, ERROR)},
    // bVAL
    {T(BVAL, ADVANCE), T(BLOOK, APPEND_LINE), T(BVAL, ADVANCE), T(BVAL, ADVANCE),
     T(BVAL, ADVANCE), T(BVAL, ADVANCE), T(BLOOK, APPEND_LINE_NL)},
    // bLOOK
    {T(BIND, SAVE_START_AFTER_ADVANCE), T(BLOOK, ADD_NEWLINE), T(START, ERROR), T(BLOOK, COMMENT),
     T(START, DONE_VALUES), T(START, DONE_VALUES), T(START, DONE_VALUES)},
    // bIND
    {T(BIND, ADVANCE), T(BLOOK, ADD_NEWLINE), T(BVAL, ADVANCE), T(BVAL, ADVANCE),
     T(BVAL, ADVANCE), T(BVAL, ADVANCE), T(START, ERROR)},
};

#undef T

const char *SpecParse::StateName(int s)
{
    // Indexed by State: a new state needs its name at the same position here, besides its row in
    // table.
    static const char *const names[S_COUNT] = {"START", "TAG",   "tTAGV",  "tVAL",
                                               "tLOOK", "tIND",  "QUOTE",  "QUOTE2",
                                               "bTAGV", "bVAL",  "bLOOK",  "bIND"};
    return s >= 0 && s < S_COUNT ? names[s] : "?";
}

const char *SpecParse::ClassName(int c)
{
    static const char *const names[C_COUNT] = {"sp", "nl", ":", "#", "\"", "*", "EOS"};
    return c >= 0 && c < C_COUNT ? names[c] : "?";
}

const char *SpecParse::ActionName(int a)
{
    // Same order as Action, since the trace in GetToken looks names up by value.
    static const char *const names[A_COUNT] = {
        "EOS",          "advance",     "advance blank", "comment",
        "done values",  "error",       "no endquote",   "add newline",
        "save start after advance", "save eol", "save start", "return tag",
        "return value", "append line", "append line + nl"};
    return a >= 0 && a < A_COUNT ? names[a] : "?";
}

// Null is lexed as empty text, so the first GetToken returns T_DONE. end is computed from pos,
// which relies on pos being declared first.
SpecParse::SpecParse(const char *text)
    : pos(text ? text : ""), end(pos + strlen(pos)), cls(C_END), line(1), state(S_START),
      count(0), blanks(0), blockOpen(false)
{
}

int SpecParse::ClassAt() const
{
    if (pos >= end)
        return C_END;
    switch (*pos) {
    case ' ':
    case '\t':
    // A carriage return is a blank, so in CRLF text it is trimmed from the end of an ordinary
    // value; within a text block line it stays.
    case '\r':
        return C_BLANK;
    case '\n':
        return C_NEWLINE;
    case ':':
        return C_COLON;
    case '#':
        return C_HASH;
    case '"':
        return C_QUOTE;
    default:
        return C_OTHER;
    }
}

// Newlines are counted here alone, so pos must not pass one in any other way or ErrorLine reports
// the wrong line.
void SpecParse::Move()
{
    if (pos >= end)
        return;
    if (*pos == '\n')
        ++line;
    ++pos;
}

// Stops on the newline, not behind it, which leaves it for Move to count.
void SpecParse::SkipToEol()
{
    while (pos < end && *pos != '\n')
        ++pos;
}

int SpecParse::GetToken(int textBlock, StrBuf *out, Error *e)
{
    count = 0;
    if (textBlock) {
        out->Clear();
        // A "##" line inside a block comes back as a comment token; the
        // block's lines gathered before it stay for the value.
        if (!blockOpen) {
            block.Clear();
            blanks = 0;
        }
        blockOpen = false;
    }

    // Locals suffice because an ordinary token never spans two calls; a text block interrupted by
    // a comment keeps its finished lines in block instead.
    const char *start = pos;
    const char *tokenEnd = pos;
    const char *quoteEol = pos;
    const bool trace = Tunables::DebugLevel(DT_SPEC) > 4;

    for (;;) {
        // The swap to bTAGV comes before the lookup, so the first character after the tag already
        // follows the block rules. The increment makes a comment on the tag line count as
        // T_COMMENT_LINE.
        if (state == S_TTAGV) {
            ++count;
            if (textBlock)
                state = S_BTAGV;
        }
        cls = ClassAt();
        const Transition &t = table[state][cls];
        if (trace)
            DebugLog::Printf("x[%s][%s] -> %s\n", StateName(state), ClassName(cls),
                             ActionName(t.action));
        // Set before the action runs, so an action that returns leaves the right state for the
        // next call.
        state = t.state;

        switch (t.action) {
        case A_EOS:
            return T_DONE;

        case A_ADVANCE:
            Move();
            tokenEnd = pos;
            break;

        // tokenEnd stays behind, so trailing blanks fall off, while inner ones are taken in by the
        // next A_ADVANCE: "a b  " gives "a b".
        case A_ADVANCE_BLANK:
            Move();
            break;

        case A_COMMENT: {
            const char *hash = pos;
            if (cls != C_NEWLINE && cls != C_END)
                Move();
            // Only a second '#' right after the first makes the comment a token; after a single
            // '#' the line is dropped and the scan goes on.
            bool keep = pos < end && *pos == '#';
            SkipToEol();
            const char *eol = pos;
            // A comment line in a block is no blank line of the block.
            if (textBlock)
                Move();
            if (keep) {
                // The text starts at the first '#', whatever was skipped
                // to reach it.
                out->Set(hash, static_cast<int>(eol - hash));
                if (textBlock) {
                    blockOpen = true;
                    return T_COMMENT_LINE;
                }
                // A zero count means that no newline was passed in this call, so the comment
                // shares its line with the preceding value.
                return count ? T_COMMENT_LINE : T_COMMENT;
            }
            break;
        }

        // The character that ended the field is not consumed: it begins the next tag. A block
        // comes back as one T_VALUE, even when empty, with no T_END_VALUES after it, and blank
        // lines still pending at its end are dropped.
        case A_DONE_VALUES:
            if (textBlock) {
                out->Set(block);
                block.Clear();
                blanks = 0;
                return T_VALUE;
            }
            return T_END_VALUES;

        // The message gets the token up to, but without, the character that broke it: "Ab c" where
        // a tag is expected reports "Ab".
        case A_ERROR:
            out->Set(start, static_cast<int>(pos - start));
            e->Set(MsgPlain::SpecSyntax) << *out;
            return T_DONE;

        // The scan has run to the end of the text by now, so quoteEol limits the message to the
        // line on which the quote was left open.
        case A_NO_ENDQUOTE:
            out->Set(start, static_cast<int>(quoteEol - start));
            e->Set(MsgPlain::SpecNoEndQuote) << *out;
            return T_DONE;

        case A_ADD_NEWLINE:
            Move();
            ++count;
            // Held back until another text line follows, because only then is the blank line
            // inside the block.
            if (textBlock)
                ++blanks;
            break;

        // tIND repeats this action for each blank and bIND does not, so a line of two tabs and "x"
        // gives "x" as an ordinary value but keeps one tab in a block.
        case A_SAVE_START_AFTER_ADVANCE:
            Move();
            start = tokenEnd = pos;
            break;

        // Does not move: QUOTE2 sees the same newline again and steps over it.
        case A_SAVE_EOL:
            quoteEol = pos;
            break;

        case A_SAVE_START:
            start = pos;
            Move();
            tokenEnd = pos;
            break;

        case A_RETURN_TAG:
            out->Set(start, static_cast<int>(tokenEnd - start));
            Move();
            return T_TAG;

        // The newline or '#' that ended the value is left for tLOOK on the next call.
        case A_RETURN_VALUE:
            out->Set(start, static_cast<int>(tokenEnd - start));
            return T_VALUE;

        case A_APPEND_LINE:
        case A_APPEND_LINE_NL:
            // Moving first puts the newline inside the range from start to pos. At the end of the
            // text there is none to include, so one is added below.
            if (t.action == A_APPEND_LINE)
                Move();
            // With lines "a", blank and "b", the pending newline goes in before "b", and the block
            // becomes "a\n\nb\n".
            for (; blanks > 0; --blanks)
                block.Append("\n", 1);
            block.Append(start, static_cast<int>(pos - start));
            if (t.action == A_APPEND_LINE_NL)
                block.Append("\n", 1);
            break;
        }
    }
}

// line is where pos stands now: after two newlines passed, it reports 3.
void SpecParse::ErrorLine(Error *e)
{
    e->Set(MsgPlain::SpecErrorAtLine) << line;
}
