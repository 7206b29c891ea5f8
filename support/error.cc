/*
 * Collects up to MaxErrors messages, each a code plus a format with %name% slots, around one
 * shared set of named arguments, and turns them into readable text or one of three wire forms. Set
 * adds a message and points the walk at its format; << then fills the next slot, so values must
 * come in the order of the slots. Formats and arguments may be borrowed from a received dictionary
 * or buffer, and Snap copies both so that the source can go away. The dictionary, text and raw
 * forms each have a writer and a reader, and a reader that meets malformed input leaves a single
 * NotV9Rpc message and returns false.
 */
#include "support/error.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// Name of the variable that carries the argument walk in the raw form.
const char kWalkVar[] = "errorMarshall2WalkOffset";

// Indexed by severity, E_EMPTY to E_FATAL; the two highest levels share one name.
const char *const kSeverityNames[] = {"empty", "info", "warning", "error", "error"};

// Adds to what the target already holds; callers that want an exact copy clear it first.
void CopyVars(StrDict &from, StrDict &to)
{
    StrPtr name, value;
    for (int i = 0; from.VGetVarAt(i, name, value); ++i)
        to.VSetVar(name, value);
}

// %'literal'% becomes the bare literal; everything else is kept.
void StripQuotes(StrBuf &out, const char *fmt)
{
    const char *p = fmt;
    while (const char *q = strstr(p, "%'")) {
        const char *end = strstr(q + 2, "'%");
        // A quote that is never closed is not a quote: the rest, with its "%'", is copied as it
        // stands.
        if (!end)
            break;
        out.Append(p, static_cast<int>(q - p));
        out.Append(q + 2, static_cast<int>(end - (q + 2)));
        p = end + 2;
    }
    out.Append(p);
}

// Makes literal text usable as a format again: "100%" becomes "100%%". No NUL is added, so callers
// extend the buffer with one themselves.
void DoublePercents(StrBuf &out, const StrPtr &text)
{
    const char *p = text.Text();
    const char *end = p + text.Length();
    for (; p < end; ++p) {
        if (*p == '%')
            out.Extend('%');
        out.Extend(*p);
    }
}

// Reads a NUL-terminated decimal number of the text form; false for
// anything but an optional '-' and digits in lo..hi.
bool ReadTextNum(const char *&p, const char *end, int64_t lo, int64_t hi, int64_t *out)
{
    // On failure p stays where it was; on success it moves past the NUL to the next field.
    if (p >= end)
        return false;
    const char *nul = static_cast<const char *>(memchr(p, 0, end - p));
    if (!nul || !StrPtr::ParseDecimal(StrPtr(p, int(nul - p)), lo, hi, out))
        return false;  // no NUL before the end, or not such a number
    p = nul + 1;
    return true;
}

// Reads four bytes, lowest first, whatever the byte order of the host: 01 02 00 00 gives 513. The
// bytes are taken as unsigned so that values from 0x80 up do not sign-extend into the higher ones.
bool ReadRawInt(const char *&p, const char *end, int *out)
{
    if (end - p < 4)
        return false;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    *out = static_cast<int>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    p += 4;
    return true;
}

// Reads a length and then that many bytes. The result points into the input and is not
// NUL-terminated by itself. A negative length or one beyond the remaining bytes fails.
bool ReadRawString(const char *&p, const char *end, StrPtr *out)
{
    int n;
    if (!ReadRawInt(p, end, &n) || n < 0 || n > end - p)
        return false;
    out->Set(p, n);
    p += n;
    return true;
}

}  // namespace

// The state behind an Error, allocated on first need. The first count entries of ids are in use,
// and their format pointers may lead to static text, to fmtbuf or to a received message, which
// fmtState records.
class ErrorPrivate {
public:
    ErrorPrivate() : dict(&own), count(0), fmtState(0), walk(nullptr) {}

    // Drops messages and arguments; the format buffer keeps its bytes, as
    // a message being set may point into it.
    void Reset()
    {
        count = 0;
        own.VClear();
        dict = &own;
        fmtState = 0;
        walk = nullptr;
    }

    // Brings arguments that live in a foreign dictionary into our own.
    void OwnArgs()
    {
        if (dict == &own)
            return;
        own.VClear();
        CopyVars(*dict, own);
        dict = &own;
    }

    // Stores an argument, replacing an earlier value of the same name.
    void SetArg(const StrPtr &name, const StrPtr &value)
    {
        // A foreign dictionary (a received message) is only read: writing
        // there could leave its older value answering, change what is
        // sent next, or move the formats we point into.
        if (dict != &own) {
            // OwnArgs drops the foreign dictionary, and the name or value may point into it, so
            // both are copied first.
            StrBuf n(name), v(value);
            OwnArgs();
            SetArg(n, v);
            return;
        }
        if (!own.VGetVar(name)) {
            own.VSetVar(name, value);
            return;
        }
        // The compact dictionary only removes its newest variable: rebuild.
        StrBuf n(name), v(value);
        // Everything but the old entry is copied over and the new value goes last, so a replaced
        // argument moves to the end of the order. The copies in n and v are needed because the
        // parameters may point into the dictionary being overwritten.
        BufferDict rest;
        StrPtr vn, vv;
        for (int i = 0; own.VGetVarAt(i, vn, vv); ++i)
            if (!(vn == n))
                rest.VSetVar(vn, vv);
        own.CopyFrom(rest);
        own.VSetVar(n, v);
    }

    // The walk's offset within the format of message i; -1 when it lies
    // elsewhere.
    int WalkOffsetIn(int i) const
    {
        const char *f = i >= 0 && i < count ? ids[i].fmt : nullptr;
        // The pointers may belong to unrelated buffers, where a plain < has no defined order;
        // std::less gives a total one. An offset equal to the format's length is accepted, as the
        // walk may stand on the closing NUL.
        std::less<const char *> lt;
        if (!walk || !f || lt(walk, f) || lt(f + strlen(f), walk))
            return -1;
        return static_cast<int>(walk - f);
    }

    // Which message the walk is in (newest first) and where; after a merge
    // it may be an older one.
    int WalkOffset(int *msg) const
    {
        for (int i = count - 1; i >= 0; --i) {
            int off = WalkOffsetIn(i);
            if (off >= 0) {
                *msg = i;
                return off;
            }
        }
        return -1;
    }

    int WalkOffset() const { return WalkOffsetIn(count - 1); }

    void SetWalkOffset(int msg, int off)
    {
        // An offset of -1 from WalkOffset clears the walk, so a saved position can be restored
        // without checking it first.
        walk = off >= 0 && msg >= 0 && msg < count ? ids[msg].fmt + off : nullptr;
    }

    void SetWalkOffset(int off) { SetWalkOffset(count - 1, off); }

    // Copies every format into the own buffer (state 1).  Formats may
    // point into that buffer already, so they are read from a copy.
    void OwnFormats()
    {
        int msg = -1;
        // The walk is kept as message and offset, since its pointer would be left dangling once
        // the buffer is rewritten.
        int off = WalkOffset(&msg);
        StrBuf old(fmtbuf);
        const char *base = fmtbuf.Text();
        const char *limit = base + fmtbuf.Length();
        // Start positions are noted as offsets because appending may move the buffer; pointers are
        // only taken once all formats are in. Formats "ab" and "c" start at 0 and 3.
        int at[Error::MaxErrors];
        fmtbuf.Clear();
        for (int i = 0; i < count; ++i) {
            const char *f = ids[i].fmt ? ids[i].fmt : "";
            // A format inside the old buffer is read from the same place in the copy, as Clear and
            // the appends overwrite the original bytes.
            if (f >= base && f <= limit)
                f = old.Text() + (f - base);
            at[i] = fmtbuf.Length();
            fmtbuf.Append(f, static_cast<int>(strlen(f)));
            fmtbuf.Extend(0);
        }
        fmtbuf.Terminate();
        for (int i = 0; i < count; ++i)
            ids[i].fmt = fmtbuf.Text() + at[i];
        fmtState = 1;
        SetWalkOffset(msg, off);
    }

    void CopyFrom(const ErrorPrivate &o)
    {
        // The old walk may point into formats that are about to be replaced, and OwnFormats would
        // otherwise try to carry it over.
        walk = nullptr;
        count = o.count;
        fmtState = o.fmtState;
        if (o.dict == &o.own) {
            own.CopyFrom(o.own);
        } else {
            own.VClear();
            CopyVars(*o.dict, own);
        }
        dict = &own;
        for (int i = 0; i < count; ++i)
            ids[i] = o.ids[i];
        // At this point the ids still point into the other object's storage. Static formats can be
        // shared, but others are copied so that neither object depends on the lifetime of the
        // other.
        if (fmtState != 0)
            OwnFormats();
        int msg = -1;
        // The position is looked up in the source's formats and applied to ours, which have the
        // same text at another address.
        int off = o.WalkOffset(&msg);
        if (off >= 0)
            SetWalkOffset(msg, off);
    }

    // Either &own or a received dictionary that belongs to the caller and must outlive its use
    // here. It is never written through while foreign; SetArg switches to own first.
    StrDict *dict;
    BufferDict own;
    int count;
    ErrorId ids[Error::MaxErrors];
    StrBuf fmtbuf;
    int fmtState;  // 0 static formats, 1 own buffer, 2 someone else's storage
    // Where the search for the next slot begins, inside one of the formats; null when there is
    // nothing left to fill.
    const char *walk;
};

Error::Error(const Error &other) : severity(E_EMPTY), generic(0), ep(nullptr)
{
    *this = other;
}

Error::~Error()
{
    delete ep;
}

// Leaves ep allocated, which the UnMarshall functions rely on when they use it without a check.
void Error::Reset()
{
    severity = E_EMPTY;
    generic = 0;
    if (!ep)
        ep = new ErrorPrivate;
    ep->Reset();
}

void Error::Corrupt()
{
    Reset();
    Set(MsgRpc::NotV9Rpc);
}

// Only the format pointer is stored, so the text must outlive this object or be copied by Snap.
// Values given with << afterwards belong to this message.
Error &Error::Set(const ErrorId &id)
{
    if (!ep)
        ep = new ErrorPrivate;
    // An empty severity marks whatever ep still holds as stale, for instance after an empty Error
    // was assigned, so it is dropped before the first message goes in.
    if (severity == E_EMPTY) {
        ep->Reset();
        severity = id.Severity();
        generic = id.Generic();
        ep->ids[0] = id;
        ep->count = 1;
    } else {
        // The highest severity wins, and among equals the latest message supplies the generic
        // code. A warning (2) followed by an info (1) stays a warning with the warning's generic
        // code.
        if (id.Severity() >= severity) {
            severity = id.Severity();
            generic = id.Generic();
        }
        // When the list is full the newest message replaces the last one, so the earlier ones,
        // which hold the first cause, survive.
        if (ep->count == MaxErrors)
            ep->ids[MaxErrors - 1] = id;
        else
            ep->ids[ep->count++] = id;
    }
    ep->walk = id.fmt;
    return *this;
}

// Arguments come by name here instead of by slot order. They replace earlier ones of the same
// name, and the walk stays at the start of the format, so << can still follow.
Error &Error::SetWithDict(const ErrorId &id, StrDict *args)
{
    Set(id);
    if (args) {
        ep->OwnArgs();
        StrPtr name, value;
        for (int i = 0; args->VGetVarAt(i, name, value); ++i)
            ep->SetArg(name, value);
    }
    return *this;
}

// Finds the next slot from the walk on and stores the value under its name. With "%file%: %why%"
// the first value becomes file and leaves the walk at ':', the second becomes why, and a third
// finds no '%' and ends the walk. Values without a slot are dropped silently.
Error &Error::operator<<(const StrPtr &arg)
{
    if (!ep || !ep->walk)
        return *this;
    const char *p = ep->walk;
    for (;;) {
        p = strchr(p, '%');
        if (!p) {
            ep->walk = nullptr;
            return *this;
        }
        if (p[1] == '\'') {
            // %'literal'%: no slot; continue after its closing '%'.
            const char *close = strchr(p + 1, '%');
            if (!close) {
                ep->walk = nullptr;
                return *this;
            }
            p = close + 1;
            continue;
        }
        // "%%" stands for a plain percent sign and takes no value.
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        const char *name = p + 1;
        const char *end = strchr(name, '%');
        if (!end)
            return *this;
        // A slot whose name starts with '!' uses up its value without storing it, so the values
        // after it still meet their own slots.
        if (*name != '!')
            ep->SetArg(StrPtr(name, static_cast<int>(end - name)), arg);
        ep->walk = end + 1;
        return *this;
    }
}

// A null pointer fills the slot with an empty value; skipping it would shift all later values by
// one slot.
Error &Error::operator<<(const StrPtr *arg)
{
    return arg ? *this << *arg : *this << StrPtr::Empty;
}

Error &Error::operator<<(const char *arg)
{
    return *this << StrPtr(arg ? arg : "");
}

Error &Error::operator<<(int arg)
{
    return *this << static_cast<long long>(arg);
}

Error &Error::operator<<(unsigned int arg)
{
    // Widening to long long keeps values above INT_MAX positive: 3000000000 stays 3000000000.
    return *this << static_cast<long long>(arg);
}

Error &Error::operator<<(long arg)
{
    return *this << static_cast<long long>(arg);
}

Error &Error::operator<<(long long arg)
{
    StrNum n(static_cast<int64_t>(arg));
    return *this << static_cast<const StrPtr &>(n);
}

void Error::SysError(const char *operation, const char *arg)
{
    // Saved first, because Set may allocate and the calls that follow could change errno before it
    // is turned into text.
    int err = errno;
    Set(MsgOs::Sys) << operation << arg << strerror(err);
    // The caller may still read what failed.
    errno = err;
}

void Error::NetError(const char *operation, const char *arg)
{
    int err = errno;
    Set(MsgOs::Net) << operation << arg << strerror(err);
}

void Error::StrError(StrBuf *out, int errnum)
{
    out->Set(strerror(errnum));
}

void Error::StrError(StrBuf *out)
{
    StrError(out, errno);
}

// Socket calls report through errno on this platform, so the network variants read the same
// variable as the system ones.
void Error::StrNetError(StrBuf *out)
{
    StrError(out, errno);
}

bool Error::IsSysError()
{
    return errno != 0;
}

bool Error::IsNetError()
{
    return errno != 0;
}

int Error::GetNetError()
{
    return errno;
}

void Error::SetNetError(int err)
{
    errno = err;
}

const char *Error::SeverityName(int s)
{
    // The check is needed because UnMarshallRaw accepts severities up to 15, beyond the end of the
    // name table.
    if (s < E_EMPTY || s > E_FATAL)
        return "unknown";
    return kSeverityNames[s];
}

const char *Error::FmtSeverity() const
{
    return SeverityName(severity);
}

int Error::GetErrorCount() const
{
    return ep ? ep->count : 0;
}

// Counts from 0, unlike Fmt, which counts from 1. The result points into this object's own list,
// so it is overwritten when the messages change.
ErrorId *Error::GetId(int i) const
{
    if (!ep || i < 0 || i >= ep->count)
        return nullptr;
    return &ep->ids[i];
}

// Keeps the 8 oldest messages. Severity, generic code and arguments stay as they were, even if
// they came from a message that is cut off. The walk ends because it may be in one of those.
void Error::LimitErrorCount()
{
    if (ep && ep->count > 8) {
        ep->count = 8;
        ep->walk = nullptr;
    }
}

// Looks at the first message only and compares the low 16 bits of the code, so ids that differ
// just in the higher bits count as equal. CheckIds does the same for the whole list.
int Error::CheckId(const ErrorId &id) const
{
    return severity != E_EMPTY && ep && ep->count > 0 &&
           (ep->ids[0].code & 0xffff) == (id.code & 0xffff);
}

int Error::CheckIds(const ErrorId &id) const
{
    if (severity == E_EMPTY || !ep)
        return 0;
    for (int i = 0; i < ep->count; ++i)
        if ((ep->ids[i].code & 0xffff) == (id.code & 0xffff))
            return 1;
    return 0;
}

// The table must end with a row whose first code has its low 16 bits zero. Unlike CheckIds this
// compares whole codes, and an earlier row wins over an earlier message.
const ErrorId *Error::FindMappedId(const ErrorId table[][2]) const
{
    if (!ep)
        return nullptr;
    for (int r = 0; table[r][0].code & 0xffff; ++r)
        for (int i = 0; i < ep->count; ++i)
            if (ep->ids[i].code == table[r][0].code)
                return &table[r][1];
    return nullptr;
}

StrDict *Error::GetDict() const
{
    return ep ? ep->dict : nullptr;
}

// With i of -1 all messages are written, newest first; otherwise i picks one, counting from 1 for
// the oldest. An empty error leaves the output alone, an info message is appended to it, and
// higher severities replace what it held.
void Error::Fmt(int i, StrBuf *out, int flags) const
{
    if (severity == E_EMPTY)
        return;
    if (severity != E_INFO)
        out->Clear();
    if (!ep)
        return;
    static const StrPtr lfmt("lfmt");
    for (int n = ep->count - 1; n >= 0; --n) {
        if (i != -1 && i != n + 1)
            continue;
        if (flags & EF_CODE) {
            StrNum code(ep->ids[n].UniqueCode());
            out->Append(&code);
            out->Append(":", 1);
        }
        if (flags & EF_INDENT)
            out->Append("\t", 1);
        StrPtr fmt(ep->ids[n].fmt ? ep->ids[n].fmt : "");
        if (!(flags & EF_NOXLATE)) {
            // An argument "lfmt" with the message's index replaces the format, unless the caller
            // asks for the untranslated one.
            if (StrPtr *alt = ep->dict->GetVar(lfmt, n))
                fmt = *alt;
        }
        StrOps::ExpandConditional(*out, fmt, *ep->dict);
        // Newlines separate the messages: of three, the first two written get one, and the last
        // only with EF_NEWLINE. A single picked message gets none.
        if (i == -1 && (n > 0 || (flags & EF_NEWLINE)))
            out->Append("\n", 1);
    }
}

Error &Error::operator=(const Error &other)
{
    if (this == &other)
        return *this;
    severity = other.severity;
    // Only the severity is taken over; our old messages stay in ep until the next Set sees the
    // empty severity and resets them.
    if (severity == E_EMPTY)
        return *this;
    generic = other.generic;
    if (other.ep) {
        if (!ep)
            ep = new ErrorPrivate;
        ep->CopyFrom(*other.ep);
    } else if (ep) {
        ep->Reset();
    }
    return *this;
}

// Call this before the dictionary or buffer given to UnMarshall or UnMarshallRaw is freed or
// changed.
void Error::Snap()
{
    if (!ep)
        return;
    ep->OwnArgs();
    ep->OwnFormats();
}

// Appends the other's messages after ours as far as there is room. Arguments are shared by all
// messages, so a value from the other replaces ours of the same name, also in our older messages.
void Error::Merge(const Error &other, int skipDuplicates)
{
    if (this == &other)
        return;
    if (!ep && other.ep) {
        ep = new ErrorPrivate;
        ep->CopyFrom(*other.ep);
    } else if (other.severity != E_EMPTY && other.ep) {
        if (severity == E_EMPTY)
            ep->Reset();
        const ErrorPrivate &o = *other.ep;
        // Duplicates are sought only among the messages held before the merge, so repeats within
        // the other error are all taken. Formats are compared by address, so equal text in
        // different storage is not a duplicate.
        int before = ep->count;
        int taken = 0;
        for (int j = 0; j < o.count && ep->count < MaxErrors; ++j) {
            bool dup = false;
            for (int k = 0; skipDuplicates && k < before && !dup; ++k)
                dup = ep->ids[k].code == o.ids[j].code && ep->ids[k].fmt == o.ids[j].fmt;
            if (dup)
                continue;
            ep->ids[ep->count++] = o.ids[j];
            ++taken;
        }
        if (taken) {
            // The walk stays with the message it was in: later << values
            // still fill that message's slots.
            ep->OwnArgs();
            StrPtr name, value;
            for (int i = 0; o.dict->VGetVarAt(i, name, value); ++i)
                ep->SetArg(name, value);
        }
        // The ids just taken may point into the other object's buffer or into a message it
        // borrowed; they must be copied before that storage goes.
        if (o.fmtState != 0)
            ep->OwnFormats();
    }
    // Same rule as in Set: on equal severity the newcomer supplies the generic code.
    if (other.severity >= severity) {
        severity = other.severity;
        generic = other.generic;
    }
}

void Error::Dump(const char *trace) const
{
    printf("Error %s %p\n", trace ? trace : "", static_cast<const void *>(this));
    printf("\tSeverity %d (%s)\n", severity, FmtSeverity());
    if (severity == E_EMPTY || !ep)
        return;
    printf("\tGeneric %d\n", generic);
    printf("\tCount %d\n", ep->count);
    for (int i = 0; i < ep->count; ++i) {
        const ErrorId &id = ep->ids[i];
        printf("\t\t%d: %d (sub %d sys %d gen %d args %d sev %d code %d)\n", i, id.code,
               id.SubCode(), id.SubSystem(), id.Generic(), id.ArgCount(), id.Severity(),
               id.UniqueCode());
        printf("\t\t%d: %s\n", i, id.fmt ? id.fmt : "");
    }
    StrPtr name, value;
    for (int i = 0; ep->dict->VGetVarAt(i, name, value); ++i)
        printf("\t\t%s = %s\n", name.Text(), value.Text());
}

// Writes code and fmt entries by index, then the arguments by name. An empty error writes nothing,
// which UnMarshall reads back as an empty error because it finds no first code.
void Error::Marshall(StrDict *out, int keepQuotes)
{
    if (severity == E_EMPTY || !ep)
        return;
    static const StrPtr code("code"), fmt("fmt");
    for (int i = 0; i < ep->count; ++i) {
        StrNum c(ep->ids[i].code);
        out->SetVar(code, i, c);
        const char *f = ep->ids[i].fmt ? ep->ids[i].fmt : "";
        if (keepQuotes) {
            out->SetVar(fmt, i, StrPtr(f));
        } else {
            StrBuf bare;
            StripQuotes(bare, f);
            out->SetVar(fmt, i, bare);
        }
    }
    StrPtr name, value;
    for (int i = 0; ep->dict->VGetVarAt(i, name, value); ++i) {
        // Arguments with these names would overwrite the entries just written, so they are not
        // sent. The test is by prefix and also drops a name such as "codepage".
        if (name == "func" || name.StartsWith("code", 4) || name.StartsWith("fmt", 3))
            continue;
        out->SetVar(name, value);
    }
}

// Nothing is copied: the arguments stay in the caller's dictionary and the formats point into it,
// so it must live on until Snap or Reset. Reading ends at the first index that lacks a code or a
// format.
bool Error::UnMarshall(StrDict *in)
{
    Reset();
    ep->dict = in;
    ep->fmtState = 2;
    static const StrPtr code("code"), fmt("fmt");
    for (int i = 0; ep->count < MaxErrors; ++i) {
        StrPtr *c = in->GetVar(code, i);
        if (!c)
            break;
        int64_t v;
        // The range admits a code written as signed or unsigned: -1 and 4294967295 give the same
        // 32 bits.
        if (!StrPtr::ParseDecimal(*c, INT_MIN, UINT_MAX, &v)) {
            Corrupt();
            return false;
        }
        StrPtr *f = in->GetVar(fmt, i);
        if (!f)
            break;
        ErrorId id = {static_cast<int>(static_cast<uint32_t>(v)), f->Text()};
        if (id.Severity() >= severity) {
            severity = id.Severity();
            generic = id.Generic();
        }
        ep->ids[ep->count++] = id;
    }
    return true;
}

// Layout: severity, generic, count, a code and an offset for each message, the block's length, the
// block. Messages are expanded before they are sent, so no arguments travel. The texts "ab" and
// "c" get offsets 0 and 3 in a block of 5 bytes, NULs included. An empty error is the severity
// alone.
void Error::MarshallText(StrBuf *out) const
{
    StrOps::PackIntText(*out, severity);
    if (severity == E_EMPTY)
        return;
    int count = ep ? ep->count : 0;
    StrOps::PackIntText(*out, generic);
    StrOps::PackIntText(*out, count);
    StrBuf texts, one;
    int offsets[MaxErrors];
    for (int i = 0; i < count; ++i) {
        offsets[i] = texts.Length();
        one.Clear();
        StrPtr fmt(ep->ids[i].fmt ? ep->ids[i].fmt : "");
        if (StrPtr *alt = ep->dict->GetVar(StrPtr("lfmt"), i))
            fmt = *alt;
        StrOps::ExpandConditional(one, fmt, *ep->dict);
        // The receiver treats the text as a format, so percent signs from the expanded arguments
        // must not look like slots.
        DoublePercents(texts, one);
        texts.Extend(0);
    }
    texts.Terminate();
    for (int i = 0; i < count; ++i) {
        StrOps::PackIntText(*out, ep->ids[i].code & ~0x0f000000);
        StrOps::PackIntText(*out, offsets[i]);
    }
    StrOps::PackIntText(*out, texts.Length());
    out->Append(texts.Text(), texts.Length());
}

// Checks the whole layout before building anything. The codes sent with the messages are read but
// not kept; each message gets a code made from the common severity and generic value.
bool Error::UnMarshallText(const StrPtr &in)
{
    Reset();
    const char *p = in.Text();
    const char *end = p + in.Length();
    int64_t sev, gen, count, len, ignored;
    if (!ReadTextNum(p, end, 0, 15, &sev)) {
        Corrupt();
        return false;
    }
    if (sev == E_EMPTY)
        return true;
    int64_t offsets[MaxErrors];
    // Each step runs only while ok holds, so count and len are not used unless they were read.
    bool ok = ReadTextNum(p, end, 0, 255, &gen) && ReadTextNum(p, end, 0, MaxErrors, &count);
    for (int i = 0; ok && i < count; ++i)
        ok = ReadTextNum(p, end, INT_MIN, UINT_MAX, &ignored) &&
             ReadTextNum(p, end, 0, INT_MAX, &offsets[i]);
    ok = ok && ReadTextNum(p, end, 0, INT_MAX, &len) && len <= end - p;
    const char *block = p;
    const char *blockEnd = p + (ok ? len : 0);
    // Each text must start inside the block and have its NUL there too, which keeps the strlen
    // below within the input.
    for (int i = 0; ok && i < count; ++i)
        ok = offsets[i] < len && memchr(block + offsets[i], 0, blockEnd - (block + offsets[i]));
    if (!ok) {
        Corrupt();
        return false;
    }

    // Rewrite each text: "%%" is one '%', any other '%x' takes the next
    // string that follows the text in the block; then every '%' is doubled
    // again so that formatting gives the text back.
    StrBuf texts, plain;
    int at[MaxErrors];
    for (int i = 0; i < count; ++i) {
        const char *t = block + offsets[i];
        const char *tEnd = t + strlen(t);
        const char *extra = tEnd + 1;
        plain.Clear();
        for (const char *q = t; q < tEnd; ++q) {
            if (*q != '%' || q + 1 >= tEnd) {
                plain.Extend(*q);
            } else if (q[1] == '%') {
                plain.Extend('%');
                ++q;
            } else {
                // With "%d files" followed by the string "3" the result is "3 files". If no string
                // is left, the '%' is kept and the letter after it is copied as ordinary text.
                const char *xEnd = extra < blockEnd
                                       ? static_cast<const char *>(memchr(extra, 0, blockEnd - extra))
                                       : nullptr;
                if (!xEnd) {
                    plain.Extend(*q);
                    continue;
                }
                plain.Append(extra, static_cast<int>(xEnd - extra));
                extra = xEnd + 1;
                ++q;
            }
        }
        at[i] = texts.Length();
        DoublePercents(texts, plain);
        texts.Extend(0);
    }
    texts.Terminate();
    // The buffer must be complete before ids point into it, since a later append could move it.
    ep->fmtbuf.Set(texts.Text(), texts.Length());
    ErrorId id = {ErrorId::MakeCode(0, 0, static_cast<int>(sev), static_cast<int>(gen), 0), nullptr};
    for (int i = 0; i < count; ++i) {
        id.fmt = ep->fmtbuf.Text() + at[i];
        Set(id);
    }
    // Set this after the loop: the first Set resets ep, which puts the state back to 0 but leaves
    // the buffer's bytes. Without it a copy of this error would share our buffer instead of owning
    // its formats.
    ep->fmtState = 1;
    return true;
}

// Layout: severity, generic, count, a code and a format for each message, then name and value
// pairs up to the end. An empty error is the severity alone.
void Error::MarshallRaw(StrBuf *out)
{
    StrOps::PackInt(*out, severity);
    if (severity == E_EMPTY)
        return;
    int count = ep ? ep->count : 0;
    StrOps::PackInt(*out, generic);
    StrOps::PackInt(*out, count);
    for (int i = 0; i < count; ++i) {
        StrOps::PackInt(*out, ep->ids[i].code);
        StrOps::PackString(*out, StrPtr(ep->ids[i].fmt ? ep->ids[i].fmt : ""));
        // This NUL is not counted in the string's length; it lets UnMarshallRaw use the format in
        // place as a C string.
        out->Extend(0);
    }
    if (!ep)
        return;
    StrPtr name, value;
    for (int i = 0; ep->dict->VGetVarAt(i, name, value); ++i) {
        StrOps::PackString(*out, name);
        StrOps::PackString(*out, value);
    }
    // The walk travels as the last variable, as if it had been set.
    int off = ep->WalkOffset();
    if (off >= 0) {
        StrNum n(off);
        StrOps::PackString(*out, StrPtr(kWalkVar));
        StrOps::PackString(*out, n);
    }
    out->Terminate();
}

// The formats point into the input, which must stay alive until Snap or Reset, while the arguments
// are copied into own. Here the severity comes from the header, not from the codes as in
// UnMarshall.
bool Error::UnMarshallRaw(const StrPtr &in)
{
    Reset();
    ep->fmtState = 2;
    const char *p = in.Text();
    const char *end = p + in.Length();
    int sev, gen, count;
    if (!ReadRawInt(p, end, &sev) || sev < 0 || sev > 15) {
        Corrupt();
        return false;
    }
    if (sev == E_EMPTY)
        return true;
    bool ok = ReadRawInt(p, end, &gen) && gen >= 0 && gen <= 255 && ReadRawInt(p, end, &count) &&
              count >= 0 && count <= MaxErrors;
    for (int i = 0; ok && i < count; ++i) {
        StrPtr fmt;
        ok = ReadRawInt(p, end, &ep->ids[i].code) && ReadRawString(p, end, &fmt) && p < end &&
             *p == 0;
        if (ok) {
            ep->ids[i].fmt = fmt.Text();  // the zero byte after it ends it
            ++p;
        }
    }
    int64_t walk = -1;
    StrPtr name, value;
    while (ok && p < end) {
        ok = ReadRawString(p, end, &name) && ReadRawString(p, end, &value);
        if (!ok)
            break;
        if (name == kWalkVar)
            ok = StrPtr::ParseDecimal(value, INT_MIN, INT_MAX, &walk);
        else
            ep->own.VSetVar(name, value);
    }
    if (!ok) {
        Corrupt();
        return false;
    }
    // These are set only once everything has been read, so a message cut short never shows up as a
    // partly filled error.
    severity = sev;
    generic = gen;
    ep->count = count;
    // An offset outside the format is ignored and the error still accepted. For "%a% %b%", 7
    // characters long, 3 means that the first slot is filled; 7 would mean that none is left,
    // which is the same as no walk.
    if (count && walk >= 0 && walk < static_cast<int64_t>(strlen(ep->ids[count - 1].fmt)))
        ep->SetWalkOffset(static_cast<int>(walk));
    return true;
}
