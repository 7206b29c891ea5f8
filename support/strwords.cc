// StrOps::WordsQuoted lives apart from the other string operations because
// it needs the regular-expression engine and Error.

#include <cstring>

#include "support/error.h"
#include "support/regex.h"
#include "support/strops.h"

int StrOps::WordsQuoted(StrBuf &storage, const StrPtr &text, char *words[], int max, Error *e)
{
    Error local;
    Error *err = e ? e : &local;

    RegexMatcher rx(0);
    rx.Compile("\"[^\"]*\"|'[^']*'|[^\"' \t]+", err);
    if (err->Test())
        return 0;

    int len = text.Length();
    storage.Clear();
    // Words never outgrow the text plus one terminator each for the blanks
    // they replace, so the storage never moves.
    char *base = storage.Alloc(len + 1);
    char *o = base;
    words[0] = o;
    int n = 0;
    int p = 0;
    const char *t = text.Text();

    while (p < len && n < max) {
        if (t[p] == ' ' || t[p] == '\t') {
            ++p;
            continue;
        }
        if (!rx.Match(t + p, err)) {
            if (err->Test())
                return 0;
            break;
        }
        int b = rx.Begin(), en = rx.End();
        int start = p;
        int count;
        if (b != 0) {
            // An unbalanced quote: the word is the rest of the text.
            start = p + 1;
            count = len - start;
            p = len;
        } else if (t[p] == '"' || t[p] == '\'') {
            start = p + 1;
            count = en - 2;
            p += en;
        } else {
            count = en;
            p += en;
        }
        if (count > 0) {
            memcpy(o, t + start, count);
            o += count;
        }
        *o++ = 0;
        words[++n] = o;
    }
    storage.SetLength((int)(o - base));
    return n;
}
