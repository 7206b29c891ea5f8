/*
 * Stores form values by element and index. In the base class, whole-value calls come down to word
 * calls: SetLine splits and counts the words, then goes through SetWords to Set, while GetLine
 * goes through GetWords to Get and joins the words again. A subclass overrides either the line
 * methods, as SpecDataTable does to keep whole values in a dictionary, or the word-level ones. The
 * base calls share the buffers line and words, and words may point into line, so a line returned
 * by the base holds only until the next line call on that store.
 */
#include "client/specdata.h"

#include <cstring>
#include <utility>

#include "client/spec.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "support/strtree.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

SpecData::SpecData() { words[0] = nullptr; }

SpecData::~SpecData() {}

int SpecData::SplitWords(StrBuf &storage, const StrPtr &text, const char *wv[])
{
    storage.Set(text);
    char *p = storage.Text();
    char *end = p + storage.Length();
    int n = 0;
    while (n < MaxWords) {
        while (p < end && IsBlank(*p))
            ++p;
        if (p >= end)
            break;
        if (*p == '"') {
            // Quotes group blanks; an unclosed one runs to the end.
            wv[n++] = ++p;
            char *q = static_cast<char *>(memchr(p, '"', end - p));
            if (q) {
                *q = 0;
                // The closing quote has become the word's terminator and reading goes on right
                // behind it, so "a b"c gives two words: a b, then c.
                p = q + 1;
            } else {
                p = end;
            }
        } else {
            wv[n++] = p;
            while (p < end && !IsBlank(*p))
                ++p;
            if (p < end)
                *p++ = 0;
        }
    }
    // n can reach MaxWords, so wv needs room for MaxWords + 1 pointers.
    wv[n] = nullptr;
    return n;
}

void SpecData::JoinWords(StrBuf &out, const char *const wv[], int n)
{
    out.Clear();
    for (int i = 0; i < n; ++i) {
        const char *w = wv[i] ? wv[i] : "";
        if (i)
            out.Append(" ", 1);
        // Without quotes an empty word would vanish in the next SplitWords, and one holding a
        // blank would come back as two.
        if (!*w || strpbrk(w, " \t#"))
            out << "\"" << w << "\"";
        else
            out.Append(w);
    }
    out.Terminate();
}

StrPtr *SpecData::GetLine(SpecElem *sd, int x, const char **cmt)
{
    int n = GetWords(sd, x, words, cmt);
    if (n <= 0)
        return nullptr;
    if (n > MaxWords)
        n = MaxWords;

    // The words may point into line: build the value aside.
    StrBuf value;
    if (!sd->IsWords()) {
        value.Set(words[0] ? words[0] : "");
    } else {
        // Any count the store accepts comes back whole: between nWords and
        // maxWords every word present, never more than maxWords.
        int want = sd->nWords;
        // With nWords 1 and maxWords 3, two stored words are both joined, and of five only the
        // first three. With maxWords 0 the first nWords are joined. Fewer words than nWords give
        // an empty value, not a null result.
        if (sd->maxWords > 0 && n >= sd->nWords)
            want = n < sd->maxWords ? n : sd->maxWords;
        if (want < 0)
            want = 0;
        if (n >= want)
            JoinWords(value, words, want);
    }
    line = std::move(value);
    return &line;
}

void SpecData::SetLine(SpecElem *sd, int x, const StrPtr *val, Error *e)
{
    if (sd->IsWords()) {
        // words now points into line, so line must not change until SetWords returns. A wrong
        // count returns before anything is stored.
        int n = SplitWords(line, *val, words);
        bool ok = sd->maxWords ? n >= sd->nWords && n <= sd->maxWords : n == sd->nWords;
        if (!ok) {
            e->Set(MsgPlain::SpecWrongWordCount) << sd->tag;
            return;
        }
    } else {
        line.Set(*val);
        words[0] = line.Text();
        words[1] = nullptr;
    }
    SetWords(sd, x, words, e);
}

void SpecData::SetComment(SpecElem *sd, int x, const StrPtr *val, int nl, Error *e)
{
    words[0] = val->Text();
    words[1] = nullptr;
    SetCommentWords(sd, x, words, nl, e);
}

int SpecData::GetWords(SpecElem *sd, int x, const char *wv[], const char **cmt)
{
    return Get(sd, x, wv, cmt);
}

void SpecData::SetWords(SpecElem *sd, int x, const char *wv[], Error *e)
{
    Set(sd, x, wv, e);
}

void SpecData::SetCommentWords(SpecElem *sd, int x, const char *wv[], int nl, Error *e)
{
    Comment(sd, x, wv, nl, e);
}

int SpecData::Get(SpecElem *, int, const char *[], const char **)
{
    // A store that keeps neither lines nor words cannot answer at all.
    Error e;
    e.Set(MsgPlain::SpecDataGetCalled);
    GlobalErrorLog.Abort(&e);
    return 0;
}

void SpecData::Set(SpecElem *, int, const char *[], Error *e)
{
    e->Set(MsgPlain::SpecDataSetCalled);
}

void SpecData::Comment(SpecElem *, int, const char *[], int, Error *) {}

void SpecData::ExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type)
{
    dict->SetVar(StrPtr("extraTag"), index, name);
    dict->SetVar(StrPtr("extraTagType"), index, StrPtr(type));
}

void SpecData::SetExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type,
                           const StrPtr &value)
{
    ExtraTag(dict, name, index, type);
    dict->SetVar(name, value);
}

// The numbers go through the dictionary's own setter for their width.
void SpecData::SetExtraTag(StrDict *d, const StrPtr &n, int i, const char *t, unsigned char v)
{
    ExtraTag(d, n, i, t);
    d->SetVar(n, v);
}

void SpecData::SetExtraTag(StrDict *d, const StrPtr &n, int i, const char *t, int v)
{
    ExtraTag(d, n, i, t);
    d->SetVar(n, v);
}

void SpecData::SetExtraTag(StrDict *d, const StrPtr &n, int i, const char *t, int64_t v)
{
    ExtraTag(d, n, i, t);
    d->SetVar(n, v);
}

void SpecData::SetExtraTag(StrDict *d, const StrPtr &n, int i, const char *t, long long v)
{
    ExtraTag(d, n, i, t);
    d->SetVar(n, v);
}

bool SpecData::Includes(const SpecElem *sd)
{
    return ApiLevel() >= sd->code || sd->fixed.Length() > 0;
}

// --- SpecDataTable ---

namespace {

// tag, suffix and, for list fields, the index; built whole so that long
// tags are never cut short.
void VarName(StrBuf &out, const SpecElem *sd, const char *suffix, int x)
{
    out.Set(sd->tag);
    out.Append(suffix);
    if (sd->IsList())
        out << x;
}

}  // namespace

SpecDataTable::SpecDataTable(StrDict *d) : dict(d), ownsDict(!d)
{
    // ownsDict was taken from the argument, because after this line dict is set either way and no
    // longer tells who made it.
    if (!dict)
        dict = new StrBufTree;
}

SpecDataTable::~SpecDataTable()
{
    if (ownsDict)
        delete dict;
}

StrPtr *SpecDataTable::GetLine(SpecElem *sd, int x, const char **cmt)
{
    // Cleared first so that a caller reusing its variable does not see the comment of an earlier
    // value.
    if (cmt)
        *cmt = nullptr;
    StrBuf name;
    VarName(name, sd, "", x);
    StrPtr *v = dict->GetVar(name);
    // A comment is looked up only when its slot has a value, which is why SetComment stores an
    // empty value for list slots.
    if (v && cmt) {
        VarName(name, sd, "Comment", x);
        StrPtr *c = dict->GetVar(name);
        if (c && c->Length()) {
            // Leading '#' marks are dropped because Spec::Format writes its own.
            const char *p = c->Text();
            while (*p == '#')
                ++p;
            *cmt = p;
        }
    }
    return v;
}

void SpecDataTable::SetLine(SpecElem *sd, int x, const StrPtr *val, Error *)
{
    StrBuf name;
    VarName(name, sd, "", x);
    dict->SetVar(name, *val);
}

void SpecDataTable::SetComment(SpecElem *sd, int x, const StrPtr *val, int nl, Error *)
{
    StrBuf name;
    if (!sd->IsList()) {
        VarName(name, sd, "Comment", x);
        dict->SetVar(name, *val);
        return;
    }
    // A comment after a value belongs to that value; one on its own line
    // takes the slot, which holds an empty value so the indexes run on.
    int at = nl || x <= 0 ? x : x - 1;
    // Say View0 holds a value and its trailing comment arrives with x 1: ViewComment0 gets the
    // text and View1 an empty value, which Format skips. A comment alone on its line at x 2 fills
    // ViewComment2 and View2.
    VarName(name, sd, "Comment", at);
    dict->SetVar(name, *val);
    VarName(name, sd, "", x);
    dict->SetVar(name, empty);
}
