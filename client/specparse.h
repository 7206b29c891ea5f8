// The form lexer: one pass over form text, driven by a table of
// {next state, action} per state and character class.
#pragma once

#include "support/strbuf.h"

class Error;

class SpecParse {
public:
    // Character classes.
    enum Class { C_BLANK, C_NEWLINE, C_COLON, C_HASH, C_QUOTE, C_OTHER, C_END, C_COUNT };

    // States; the t states read ordinary values, the b states text blocks.
    enum State {
        S_START, S_TAG, S_TTAGV, S_TVAL, S_TLOOK, S_TIND, S_QUOTE, S_QUOTE2,
        S_BTAGV, S_BVAL, S_BLOOK, S_BIND, S_COUNT
    };

    enum Action {
        A_EOS, A_ADVANCE, A_ADVANCE_BLANK, A_COMMENT, A_DONE_VALUES, A_ERROR,
        A_NO_ENDQUOTE, A_ADD_NEWLINE, A_SAVE_START_AFTER_ADVANCE, A_SAVE_EOL,
        A_SAVE_START, A_RETURN_TAG, A_RETURN_VALUE, A_APPEND_LINE, A_APPEND_LINE_NL,
        A_COUNT
    };

    // Token kinds of GetToken.
    enum Token {
        T_DONE = 0,          // end of text, or an error
        T_TAG = 1,
        T_VALUE = 2,
        T_COMMENT = 3,       // "##" comment after a value on the same line
        T_COMMENT_LINE = 4,  // "##" comment on a line of its own or the tag line
        T_END_VALUES = 5     // the current field has no more values
    };

    struct Transition {
        int state;
        int action;
    };
    static const Transition table[S_COUNT][C_COUNT];

    static const char *StateName(int s);
    static const char *ClassName(int c);
    static const char *ActionName(int a);

    // text is read in place and must outlive the lexer; a zero byte ends it.
    explicit SpecParse(const char *text);

    // In text-block mode a whole indented block is one value, lines joined
    // with their newlines and one leading blank or tab dropped from each.
    int GetToken(int textBlock, StrBuf *out, Error *e);

    // Adds "Error detected at line N." with the current line.
    void ErrorLine(Error *e);

    int Line() const { return line; }

private:
    int ClassAt() const;
    void Move();
    void SkipToEol();

    const char *pos;
    const char *end;
    int cls;
    int line;
    int state;
    int count;    // newlines and tag-value passes within the current token
    int blanks;   // blank lines waiting to be added to a text block
    StrBuf block; // text block lines gathered so far
    bool blockOpen;  // a comment interrupted the block: keep gathering
};
