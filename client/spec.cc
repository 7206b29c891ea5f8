/*
 * Turns a definition string into a list of field records and back, and answers lookups on that
 * list. The Spec constructor walks one cursor over its stored string; each Decode call takes one
 * element off the front, and a table of key rules fills in the record. Encode writes the same
 * syntax and leaves out attributes still at their defaults, so the SpecElem constructor, the key
 * rules and Encode have to change together. A record's index is its position in the list, set on
 * construction and renumbered by Insert. Lookups hand out plain pointers to records the Spec still
 * owns.
 */
#include "client/spec.h"

#include <cstring>

#include "client/specdata.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "support/tunable.h"

namespace {

// A name's position is its numeric code and must stay in step with the enums in the header:
// "select" is entry 2, as SDT_SELECT is 2.
const char *const typeNames[] = {"word", "wlist", "select", "line", "llist", "date", "text", "bulk"};
const char *const optNames[] = {"optional", "default", "required", "once", "always", "key", "empty"};
const char *const fmtNames[] = {"normal", "L", "R", "I", "C"};
const char *const openNames[] = {"none", "isolate", "propagate"};

template <int N>
const char *NameOf(const char *const (&names)[N], int code)
{
    return code >= 0 && code < N ? names[code] : nullptr;
}

// Exact, whole-word lookup; -1 when the name is not in the list.
template <int N>
int CodeOf(const char *const (&names)[N], const StrPtr &name)
{
    for (int i = 0; i < N; ++i)
        if (name == names[i])
            return i;
    return -1;
}

// What the flag keys said, applied once the whole element is read.
struct Flags {
    // Only the presence of a flag key counts; a value after it is ignored. The flags are gathered
    // first because their effect depends on each other and on opt, whose key may come before or
    // after them.
    bool rq = false;
    bool ro = false;
    bool z = false;
};

// Sets *field to the code named by v; an unknown name leaves it and, when
// e is given, sets msg with the name and the field's tag.
template <int N>
void Lookup(const char *const (&names)[N], const StrBuf &v, const SpecElem &el, int *field,
            const ErrorId &msg, Error *e)
{
    int c = CodeOf(names, v);
    if (c >= 0)
        *field = c;
    else if (e)
        e->Set(msg) << v << el.tag;
}

int Number(const StrBuf &v) { return static_cast<int>(StrPtr::TextToInt64(v.Text())); }

struct KeyRule {
    const char *key;
    void (*apply)(SpecElem &el, Flags &f, const StrBuf &v, Error *e);
};

// Decode runs the row whose key matches. A key without a row is skipped with no error, and a
// repeated key overwrites what the earlier one set.
const KeyRule keyRules[] = {
    {"code", [](SpecElem &el, Flags &, const StrBuf &v, Error *) { el.code = Number(v); }},
    {"type",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *e) {
         Lookup(typeNames, v, el, &el.type, MsgPlain::SpecUnknownType, e);
     }},
    {"opt",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *e) {
         Lookup(optNames, v, el, &el.opt, MsgPlain::SpecUnknownOption, e);
     }},
    {"fmt",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *) {
         // An unknown format leaves the layout as it was.
         Lookup(fmtNames, v, el, &el.fmt, MsgPlain::SpecUnknownOption, nullptr);
     }},
    {"open",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *e) {
         Lookup(openNames, v, el, &el.open, MsgPlain::SpecUnknownOption, e);
     }},
    {"words",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *) {
         el.nWords = static_cast<signed char>(Number(v));
     }},
    {"maxwords",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *) {
         el.maxWords = static_cast<signed char>(Number(v));
     }},
    {"len",
     [](SpecElem &el, Flags &, const StrBuf &v, Error *) {
         el.maxLength = static_cast<short>(Number(v));
     }},
    {"seq", [](SpecElem &el, Flags &, const StrBuf &v, Error *) { el.seq = Number(v); }},
    {"pre", [](SpecElem &el, Flags &, const StrBuf &v, Error *) { el.preset.Set(v); }},
    {"val", [](SpecElem &el, Flags &, const StrBuf &v, Error *) { el.values.Set(v); }},
    {"fixed", [](SpecElem &el, Flags &, const StrBuf &v, Error *) { el.fixed.Set(v); }},
    {"rq", [](SpecElem &, Flags &f, const StrBuf &, Error *) { f.rq = true; }},
    {"ro", [](SpecElem &, Flags &f, const StrBuf &, Error *) { f.ro = true; }},
    {"z", [](SpecElem &, Flags &f, const StrBuf &, Error *) { f.z = true; }},
};

// Cuts the text up to the next ';' (or the end) off the front of cursor.
StrPtr NextItem(StrPtr *cursor, bool *ended)
{
    const char *p = cursor->Text();
    const char *end = cursor->End();
    const char *semi = static_cast<const char *>(memchr(p, ';', end - p));
    *ended = !semi;
    const char *stop = semi ? semi : end;
    StrPtr item(p, static_cast<int>(stop - p));
    const char *next = semi ? semi + 1 : end;
    cursor->Set(next, static_cast<int>(end - next));
    return item;
}

}  // namespace

SpecElem::SpecElem()
    : type(SDT_WORD), code(0), nWords(1), maxLength(0), opt(SDO_OPTIONAL), open(SDOPEN_NONE),
      maxWords(0), fmt(SDF_NORMAL), seq(0), index(0)
{
    tag.Set("tag");
}

const char *SpecElem::TypeName(int c) { return NameOf(typeNames, c); }
const char *SpecElem::OptName(int c) { return NameOf(optNames, c); }
const char *SpecElem::FmtName(int c) { return NameOf(fmtNames, c); }
const char *SpecElem::OpenName(int c) { return NameOf(openNames, c); }

// The first item is the tag; attributes follow until an empty item, which the closing ";;"
// produces. For "Owner;code:52;rq;;Date;;" the items are "Owner", "code:52", "rq" and an empty
// one, and the cursor is left at "Date". If e already holds an error, only the tag is read.
void SpecElem::Decode(StrPtr *cursor, Error *e)
{
    bool ended;
    tag.Set(NextItem(cursor, &ended));

    Flags flags;
    StrBuf key, value;
    while (!ended && !e->Test()) {
        StrPtr item = NextItem(cursor, &ended);
        if (!item.Length())
            break;
        const char *colon = static_cast<const char *>(memchr(item.Text(), ':', item.Length()));
        if (colon) {
            key.Set(item.Text(), static_cast<int>(colon - item.Text()));
            value.Set(colon + 1, static_cast<int>(item.End() - colon - 1));
        } else {
            key.Set(item);
            // key and value are reused for each item, so without this a bare key would be paired
            // with the previous item's value.
            value.Clear();
        }
        for (const KeyRule &r : keyRules) {
            if (key == r.key) {
                r.apply(*this, flags, value, e);
                break;
            }
        }
    }

    // z overrides even an explicit opt. Otherwise the flags refine an optional field: rq and ro
    // together give key, rq alone required, ro alone always. An explicit required with ro also
    // becomes key, while default, once, always, key and empty stay as opt said.
    if (flags.z) {
        opt = SDO_EMPTY;
    } else if (opt == SDO_OPTIONAL) {
        if (flags.rq && flags.ro)
            opt = SDO_KEY;
        else if (flags.rq)
            opt = SDO_REQUIRED;
        else if (flags.ro)
            opt = SDO_ALWAYS;
    } else if (opt == SDO_REQUIRED && flags.ro) {
        opt = SDO_KEY;
    }
}

void SpecElem::Encode(StrBuf *out, int idx) const
{
    *out << tag;
    // The Spec constructor presets code to the element's position, so a code equal to idx survives
    // being left out: at position 3, code 3 is not written but code 52 is.
    if (code != idx)
        *out << ";code:" << code;
    if (type != SDT_WORD && TypeName(type))
        *out << ";type:" << TypeName(type);
    // Key and empty are not written by name; the flags below carry them. Key comes out as ";rq;ro"
    // and empty as ";rq;z", which Decode turns back into the same opt. Once is written with its
    // name and ro, and there Decode lets the name win.
    if (opt == SDO_DEFAULT || opt == SDO_REQUIRED || opt == SDO_ONCE || opt == SDO_ALWAYS)
        *out << ";opt:" << OptName(opt);
    if (fmt != SDF_NORMAL && FmtName(fmt))
        *out << ";fmt:" << FmtName(fmt);
    if (open != SDOPEN_NONE && OpenName(open))
        *out << ";open:" << OpenName(open);
    if (IsWords()) {
        if (nWords != 1)
            *out << ";words:" << static_cast<int>(nWords);
        if (maxWords != 0)
            *out << ";maxwords:" << static_cast<int>(maxWords);
    }
    if (opt == SDO_REQUIRED || opt == SDO_KEY || opt == SDO_EMPTY)
        *out << ";rq";
    if (opt == SDO_ONCE || opt == SDO_ALWAYS || opt == SDO_KEY)
        *out << ";ro";
    if (opt == SDO_EMPTY)
        *out << ";z";
    if (seq)
        *out << ";seq:" << seq;
    if (maxLength)
        *out << ";len:" << static_cast<int>(maxLength);
    if (preset.Length())
        *out << ";pre:" << preset;
    if (values.Length())
        *out << ";val:" << values;
    if (fixed.Length())
        *out << ";fixed:" << fixed;
    *out << ";;";
}

bool SpecElem::CheckValue(StrBuf &value) const
{
    if (type != SDT_SELECT || !values.Length())
        return true;
    const char *p = values.Text();
    const char *end = values.End();
    // The test is <= so that an empty last item is looked at too: "a/" allows "a" and also an
    // empty value.
    while (p <= end) {
        const char *slash = static_cast<const char *>(memchr(p, '/', end - p));
        const char *stop = slash ? slash : end;
        int n = static_cast<int>(stop - p);
        // Lengths are compared first, so part of an allowed value does not match. With values
        // "open/closed", "OPEN" passes and becomes "open", while "clos" fails and is left
        // unchanged.
        if (n == value.Length() && !StrPtr::CompareNoCaseN(p, value.Text(), n)) {
            value.Set(p, n);
            return true;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    return false;
}

int SpecElem::Compare(const SpecElem &o) const
{
    if (type != o.type || nWords != o.nWords || maxWords != o.maxWords || open != o.open ||
        values != o.values)
        return 1;
    if (fixed.Length() && o.fixed.Length())
        return fixed != o.fixed;
    return code != o.code;
}

void SpecElem::GetPreset(const StrPtr &value, StrBuf &out) const
{
    out.Clear();
    if (type != SDT_SELECT || !memchr(preset.Text(), '/', preset.Length())) {
        out.Set(preset);
        return;
    }
    const char *p = preset.Text();
    const char *end = preset.End();
    bool haveFallback = false;
    // With preset "open,closed/done", the value "closed" goes past the fallback "open" and returns
    // "done"; other values end up with "open". A matching item wins wherever it stands, and of
    // several items without "/" the first is the fallback. With no match and no fallback, out
    // stays empty.
    while (p <= end) {
        const char *comma = static_cast<const char *>(memchr(p, ',', end - p));
        const char *stop = comma ? comma : end;
        const char *slash = static_cast<const char *>(memchr(p, '/', stop - p));
        if (!slash) {
            if (!haveFallback) {
                out.Set(p, static_cast<int>(stop - p));
                haveFallback = true;
            }
        } else if (StrPtr(p, static_cast<int>(slash - p)) == value) {
            out.Set(slash + 1, static_cast<int>(stop - slash - 1));
            return;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
}

Spec::Spec() {}

Spec::Spec(const char *enc, const char *cmt, Error *e) : comment(cmt ? cmt : "")
{
    // The loop needs an error object to stop on even when the caller passes none; the Spec then
    // simply holds the elements read before the failure.
    Error local;
    if (!e)
        e = &local;
    encoded.Set(enc ? enc : "");
    StrPtr cursor(encoded.Text(), encoded.Length());
    while (cursor.Length() && !e->Test()) {
        std::unique_ptr<SpecElem> el(new SpecElem);
        // Count() is the position this element will take, because it is pushed only after
        // decoding. Its code equals that position unless a code key replaces it.
        el->index = Count();
        el->code = el->index;
        el->Decode(&cursor, e);
        // An element that failed to decode is not kept.
        if (!e->Test())
            elements.push_back(std::move(el));
    }
}

Spec::~Spec() {}

SpecElem *Spec::Get(int i) const
{
    return i >= 0 && i < Count() ? elements[i].get() : nullptr;
}

SpecElem *Spec::Find(const StrPtr &tag, Error *e) const
{
    for (const auto &el : elements)
        if (!StrPtr::CompareNoCase(el->tag.Text(), tag.Text()))
            return el.get();
    if (e)
        e->Set(MsgPlain::SpecUnknownField) << tag;
    return nullptr;
}

SpecElem *Spec::FindByCode(int code, Error *e, const StrPtr *tag) const
{
    for (const auto &el : elements) {
        if (tag ? !StrPtr::CompareNoCase(el->tag.Text(), tag->Text()) : el->code == code)
            return el.get();
    }
    if (e)
        e->Set(MsgPlain::SpecNoNumberedField);
    return nullptr;
}

void Spec::Encode(StrBuf *out) const
{
    for (const auto &el : elements)
        el->Encode(out, el->index);
}

void Spec::CodeList(StrBuf *out) const
{
    for (const auto &el : elements)
        *out << el->tag << ":" << el->code << ";";
    *out << ";";
}

void Spec::CodesToDict(StrDict *dict, bool nonZeroOnly) const
{
    for (const auto &el : elements)
        if (!nonZeroOnly || el->code)
            dict->SetVar(el->tag, el->code);
}

void Spec::DataToDict(SpecData *data, StrDict *dict) const
{
    for (const auto &el : elements) {
        const char *cmt = nullptr;
        if (!el->IsList()) {
            if (StrPtr *v = data->GetLine(el.get(), 0, &cmt))
                dict->SetVar(el->tag, *v);
            continue;
        }
        StrBuf name;
        // Reading stops at the first index the store has no value for, so a store must fill list
        // indexes without gaps. Tag View gives the names View0, View1 and so on.
        for (int i = 0;; ++i) {
            cmt = nullptr;
            StrPtr *v = data->GetLine(el.get(), i, &cmt);
            if (!v)
                break;
            name.Set(el->tag);
            name << i;
            dict->SetVar(name, *v);
        }
    }
}

SpecElem *Spec::Insert(int pos, const SpecElem &elem)
{
    if (pos < 0)
        pos = 0;
    if (pos > Count())
        pos = Count();
    SpecElem *copy = new SpecElem(elem);
    // The list owns the copy. The returned pointer stays valid when the vector grows, because only
    // the owning pointers move, not the element.
    elements.insert(elements.begin() + pos, std::unique_ptr<SpecElem>(copy));
    // Positions from pos on have shifted, but codes have not. An element with code 2 that moves
    // from position 2 to 3 no longer matches its index, so Encode now writes ";code:2" for it.
    for (int i = pos; i < Count(); ++i)
        elements[i]->index = i;
    return copy;
}

void Spec::Dump(const char *msg) const
{
    if (Tunables::DebugLevel(DT_SPEC) <= 4)
        return;
    DebugLog::Printf("Spec::Dump %s\n", msg ? msg : "");
    if (elements.empty()) {
        DebugLog::Printf("Spec::Dump .... No elems\n");
        return;
    }
    for (const auto &el : elements)
        DebugLog::Printf("Spec::Dump .... elem  %d code=%d tag=%s fixed=%s\n", el->index,
                         el->code, el->tag.Text(), el->fixed.Text());
}
