// Reading form text into a value store and writing it back.

#include <cstring>
#include <vector>

#include "client/spec.h"
#include "client/specdata.h"
#include "client/specparse.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// A store that reports an unknown field is missing one the form layer
// takes for granted; say so in those words.
void RenameUnknownField(Error *e)
{
    for (int i = 0; i < e->GetErrorCount(); ++i) {
        ErrorId *id = e->GetId(i);
        if (!id || !id->fmt || strcmp(id->fmt, MsgPlain::SpecUnknownField.fmt))
            continue;
        // The name is copied out before Clear, because the error is then set afresh. Clear also
        // drops whatever other errors e held.
        StrBuf field;
        if (StrPtr *f = e->GetDict()->GetVar("field"))
            field.Set(*f);
        e->Clear();
        e->Set(MsgPlain::SpecMissingBuiltin) << field;
        return;
    }
}

}  // namespace

void Spec::Parse(const char *text, SpecData *data, Error *e, int validate)
{
    SpecParse lex(text);
    // Per element: the next index to hand the store (values and comments
    // both take one) and whether a value arrived.
    std::vector<int> counts(elements.size(), 0);
    std::vector<char> valued(elements.size(), 0);
    StrBuf token;

    for (;;) {
        int t = lex.GetToken(0, &token, e);
        if (t == SpecParse::T_COMMENT || t == SpecParse::T_COMMENT_LINE)
            continue;
        if (t != SpecParse::T_TAG)
            break;

        SpecElem *el = Find(token, e);
        if (!el)
            break;
        int i = el->index;
        // index is a public field, so it is checked against the list before it is used for counts
        // and valued. The search by pointer ends because Find took el from this same list.
        if (i < 0 || i >= Count() || elements[i].get() != el) {
            for (i = 0; elements[i].get() != el; ++i) {
            }
        }
        const bool block = el->IsText();

        for (;;) {
            t = lex.GetToken(block, &token, e);
            if (t == SpecParse::T_COMMENT || t == SpecParse::T_COMMENT_LINE) {
                // A comment uses up an index just as a value does: a value, its comment and
                // another value get 0, 1 and 2, the numbering SpecDataTable::SetComment works
                // with.
                data->SetComment(el, counts[i]++, &token, t == SpecParse::T_COMMENT_LINE, e);
                if (e->Test())
                    break;
                continue;
            }
            if (t != SpecParse::T_VALUE)
                break;
            // valued is asked here, not counts, so a comment ahead of a single value is not taken
            // for a first entry.
            if (valued[i] && !el->IsList()) {
                e->Set(MsgPlain::SpecTooManyEntries) << el->tag;
                break;
            }
            // This has to come before SetLine, because CheckValue also rewrites token to the
            // definition's spelling. Without validate the value is stored as it was typed.
            if (validate && !el->CheckValue(token)) {
                e->Set(MsgPlain::SpecValueNotAllowed) << el->tag << el->values;
                break;
            }
            data->SetLine(el, counts[i]++, &token, e);
            valued[i] = 1;
            if (e->Test()) {
                RenameUnknownField(e);
                break;
            }
            if (block)
                break;
        }

        // The tag was given with nothing under it, which this kind of list allows. Counting 1
        // keeps the check at the end from reporting it missing; a list whose tag did not appear
        // stays at 0.
        if (el->IsList() && el->opt == SDO_EMPTY && !counts[i])
            counts[i] = 1;
        if (e->Test() || t == SpecParse::T_DONE)
            break;
    }

    if (e->Test()) {
        lex.ErrorLine(e);
        return;
    }
    if (!validate)
        return;
    for (int i = 0; i < Count(); ++i) {
        const SpecElem *el = elements[i].get();
        if ((el->opt == SDO_REQUIRED || el->opt == SDO_KEY || el->opt == SDO_EMPTY) && !counts[i]) {
            e->Set(MsgPlain::SpecMissingField) << el->tag;
            return;
        }
    }
}

void Spec::Format(SpecData *data, StrBuf *out)
{
    out->Set(comment);
    StrBuf first, firstComment, block;

    for (const auto &owned : elements) {
        SpecElem *el = owned.get();
        const char *cmt = nullptr;
        StrPtr *v = data->GetLine(el, 0, &cmt);
        // A default or empty field without a value still gets its bare tag; other fields without
        // one are left out.
        if (!v && el->opt != SDO_DEFAULT && el->opt != SDO_EMPTY)
            continue;
        if (out->Length())
            *out << "\n";

        switch (el->type) {
        case SDT_WLIST:
        case SDT_LLIST: {
            *out << el->tag << ":\n";
            if (!v)
                break;
            // Copies: the store may reuse its buffers on the next call.
            first.Set(*v);
            // Further lines of the first value need a tab to stay under the tag: "a\nb" becomes
            // "a\n\tb". Text that already has a newline followed by a tab is left alone.
            if (strstr(first.Text(), "\n") && !strstr(first.Text(), "\n\t")) {
                StrBuf plain(first);
                StrOps::ReplaceAll(first, plain, StrPtr("\n"), StrPtr("\n\t"));
            }
            firstComment.Set(cmt ? cmt : "");
            for (int x = 0;; ++x) {
                const StrPtr *val = &first;
                const char *c = firstComment.Text();
                if (x) {
                    // Reset for each value, since a store may leave c untouched when there is no
                    // comment, and the last one would be printed again.
                    c = nullptr;
                    val = data->GetLine(el, x, &c);
                    if (!val)
                        break;
                }
                bool hasComment = c && *c;
                // A slot with neither text nor comment is a placeholder, such as a trailing
                // comment leaves behind. The loop goes on because later slots may hold values.
                if (!val->Length() && !hasComment)
                    continue;
                *out << "\t" << *val;
                if (hasComment) {
                    if (!val->Length())
                        *out << "##" << c;
                    else if (el->fmt == SDF_COMMENT)
                        *out << "\t##" << c;
                    else
                        *out << "\t# " << c;
                }
                *out << "\n";
            }
            break;
        }
        case SDT_TEXT:
        case SDT_BULK:
            *out << el->tag << ":\n";
            if (v) {
                block.Set(*v);
                StrOps::Indent(*out, block);
            }
            break;
        // The store has not been called since the first GetLine for this field, so v and cmt can
        // be used here without copies.
        default:
            *out << el->tag << ":";
            if (v && v->Length())
                *out << "\t" << *v;
            if (cmt && *cmt)
                *out << "\t# " << cmt;
            *out << "\n";
            break;
        }
    }
}
