/*
 * Name/value dictionaries. A common base turns numbers and indexed names into text and builds
 * copying, replacing and file save/load on a few virtual calls, which three storage classes
 * answer. Two of these keep pointers to entries plus a count, with entries past the count held as
 * spares; the third packs its texts into one buffer and finds them by offset. Storing does not
 * look for an equal name, while an exact lookup returns the first match, so replacing a value has
 * to remove old entries first. Such a lookup hands out a pointer into the dictionary's own
 * storage, so later changes can alter what it shows.
 */
#include "support/strdict.h"

#include <cstring>
#include <functional>
#include <utility>

#include "support/error.h"
#include "support/msgs.h"


// --- StrDictBasicIterator, StrVarName ---

int StrDictBasicIterator::Get(StrPtr &name, StrPtr &value)
{
    return dict->VGetVarAt(index, name, value);
}

// Appends at most what fits in varName, less one byte for the zero; the excess is cut without
// notice. With 3 bytes of room, "1234" is stored as "123".
void StrVarName::Add(const char *text, int n)
{
    int room = (int)sizeof(varName) - 1 - length;
    if (n > room)
        n = room;
    if (n > 0) {
        memcpy(varName + length, text, n);
        length += n;
    }
    varName[length] = 0;
}

// The view points into the object's own array, so the name lasts only as long as this object. Name
// "file" with index 3 gives "file3".
StrVarName::StrVarName(const StrPtr &name, int index)
{
    buffer = varName;
    length = 0;
    Add(name.Text(), name.Length());
    StrNum n((int64_t)index);
    Add(n.Text(), n.Length());
}

StrVarName::StrVarName(const StrPtr &name, int x, int y)
{
    buffer = varName;
    length = 0;
    Add(name.Text(), name.Length());
    StrNum nx((int64_t)x);
    Add(nx.Text(), nx.Length());
    // The comma keeps index pairs apart: 1,12 and 11,2 would both read "112" without it.
    Add(",", 1);
    StrNum ny((int64_t)y);
    Add(ny.Text(), ny.Length());
}

// --- StrDict defaults ---

StrDict::~StrDict()
{
    delete iterator;
}

// The dictionary owns one iterator and hands it out again after a reset. A second call therefore
// restarts a walk still in progress, and callers must not delete the result.
StrDictIterator *StrDict::GetIterator()
{
    if (iterator)
        iterator->Reset();
    else
        iterator = new StrDictBasicIterator(this);
    return iterator;
}

// With these defaults a dictionary ignores writes and shows no variables to a positional walk.
void StrDict::VSetVar(const StrPtr &, const StrPtr &) {}
void StrDict::VRemoveVar(const StrPtr &) {}
int StrDict::VGetVarAt(int, StrPtr &, StrPtr &) { return 0; }
void StrDict::VClear() {}

// Every typed setter formats its number and stores through the dictionary's
// own VSetVar or indexed text form.

void StrDict::SetVar(const StrPtr &name, int value)
{
    StrNum n((int64_t)value);
    VSetVar(name, n);
}

// The byte is stored as a number, not as a character: 'A' becomes "65".
void StrDict::SetVar(const StrPtr &name, unsigned char value)
{
    StrNum n((int64_t)value);
    VSetVar(name, n);
}

void StrDict::SetVar(const StrPtr &name, int64_t value)
{
    StrNum n(value);
    VSetVar(name, n);
}

// This overload can stand beside the int64_t one only where int64_t is another type, such as long.
void StrDict::SetVar(const StrPtr &name, long long value)
{
    StrNum n((int64_t)value);
    VSetVar(name, n);
}

void StrDict::SetVar(const StrPtr &name, int index, const StrPtr &value)
{
    StrVarName v(name, index);
    VSetVar(v, value);
}

void StrDict::SetVar(const StrPtr &name, int x, int y, const StrPtr &value)
{
    StrVarName v(name, x, y);
    VSetVar(v, value);
}

// Name "rev", index 2 and value 15 store "rev2" with the text "15".
void StrDict::SetVar(const StrPtr &name, int index, int value)
{
    StrNum n((int64_t)value);
    SetVar(name, index, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int x, int y, int value)
{
    StrNum n((int64_t)value);
    SetVar(name, x, y, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int index, unsigned char value)
{
    StrNum n((int64_t)value);
    SetVar(name, index, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int x, int y, unsigned char value)
{
    StrNum n((int64_t)value);
    SetVar(name, x, y, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int index, int64_t value)
{
    StrNum n(value);
    SetVar(name, index, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int x, int y, int64_t value)
{
    StrNum n(value);
    SetVar(name, x, y, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int index, long long value)
{
    StrNum n((int64_t)value);
    SetVar(name, index, (const StrPtr &)n);
}

void StrDict::SetVar(const StrPtr &name, int x, int y, long long value)
{
    StrNum n((int64_t)value);
    SetVar(name, x, y, (const StrPtr &)n);
}

// --- StrDict non-virtual operations ---

StrPtr *StrDict::GetVar(const char *name, Error *e)
{
    return GetVar(StrPtr(name), e);
}

// A missing name is reported through VSetError and still returns null, so callers passing no Error
// must test the result. The indexed forms below report nothing.
StrPtr *StrDict::GetVar(const StrPtr &name, Error *e)
{
    StrPtr *v = VGetVar(name);
    if (!v)
        VSetError(name, e);
    return v;
}

StrPtr *StrDict::GetVar(const StrPtr &name, int index)
{
    StrVarName v(name, index);
    return VGetVar(v);
}

StrPtr *StrDict::GetVar(const StrPtr &name, int x, int y)
{
    StrVarName v(name, x, y);
    return VGetVar(v);
}

// Only the pointer is passed on, so the name must end with a zero byte; its length is not used.
int StrDict::GetVarNoCase(const StrPtr &name, StrBuf &value)
{
    return GetVarNoCase(name.Text(), value);
}

int StrDict::GetVarNoCase(const char *name, StrBuf &value)
{
    // Clearing first means that a failed search leaves value empty.
    value.Clear();
    StrPtr n, v;
    for (int i = 0; VGetVarAt(i, n, v); ++i) {
        if (!StrPtr::CompareNoCase(n.Text(), name)) {
            if (v.Text() != value.Text())
                value.Set(v);
            return 1;
        }
    }
    return 0;
}

void StrDict::ReplaceVar(const StrPtr &name, const StrPtr &value)
{
    // A name stored twice would keep answering lookups with the old value:
    // remove every entry, stopping where a dictionary cannot remove one.
    while (VGetVar(name)) {
        int before = VGetCount();
        VRemoveVar(name);
        // Comparing counts detects a removal that did nothing, as in BufferDict when the name is
        // not the last one. Without this check the loop would never end.
        if (VGetCount() >= before)
            break;
    }
    VSetVar(name, value);
}

void StrDict::ReplaceVar(const char *name, const char *value)
{
    // A null value leaves the dictionary as it was; an existing variable is not removed.
    if (value)
        ReplaceVar(StrPtr(name), StrPtr(value));
}

void StrDict::SetArgv(int argc, char *const *argv)
{
    // Every argument gets the empty name, so a lookup by name can reach only the first; the others
    // are read by position.
    for (int i = 0; i < argc; ++i)
        VSetVar(StrPtr::Empty, StrPtr(argv[i]));
}

void StrDict::SetVarAssignment(const char *text)
{
    // The first '=' splits the text: "a=b=c" gives name "a" and value "b=c". Without one, the
    // whole text is a name with an empty value.
    const char *eq = strchr(text, '=');
    if (!eq) {
        VSetVar(StrPtr(text), StrPtr::Empty);
        return;
    }
    // The name needs its own zero byte for dictionaries that compare by
    // strcmp.
    StrBuf name;
    name.Set(text, (int)(eq - text));
    VSetVar(name, StrPtr(eq + 1));
}

void StrDict::CopyVars(StrDict &other)
{
    // The target is emptied before the source is read, so other must be a different dictionary.
    // The assignment operators test for this.
    VClear();
    StrDictIterator *it = other.GetIterator();
    StrPtr n, v;
    for (; it->Get(n, v); it->Next())
        VSetVar(n, v);
}

int StrDict::Save(FILE *file)
{
    StrPtr n, v;
    for (int i = 0; VGetVarAt(i, n, v); ++i)
        fprintf(file, "%s=%s\n", n.Text(), v.Text());
    return 1;
}

int StrDict::Load(FILE *file)
{
    char line[4097];
    // The width 4096 leaves the last byte of line for the zero. The array is overwritten by the
    // next read, so VSetVar has to copy both texts. Variables already present are kept.
    while (fscanf(file, "%4096[^\n]\n", line) == 1) {
        if (line[0] == '#')
            continue;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        VSetVar(StrPtr(line), StrPtr(eq + 1));
    }
    return 1;
}

// --- StrPtrDict ---

StrPtrDict::StrPtrDict() : count(0) {}

StrPtrDict::~StrPtrDict()
{
    for (StrPtrEntry *e : entries)
        delete e;
}

StrPtr *StrPtrDict::VGetVar(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        StrPtrEntry *e = entries[i];
        if (!strcmp(e->name.Text(), name.Text()))
            return &e->value;
    }
    return nullptr;
}

// Adds an entry even if the name exists, and lookups keep finding the older one; ReplaceVar is the
// way to overwrite. A spare entry is used before a new one is allocated.
void StrPtrDict::VSetVar(const StrPtr &name, const StrPtr &value)
{
    if (count == (int)entries.size())
        entries.push_back(new StrPtrEntry);
    StrPtrEntry *e = entries[count++];
    e->name = name;
    e->value = value;
}

// Removes the first match only and changes the order: taking B from A B C D leaves A D C. A walk
// by position that removes as it goes would miss the moved entry.
void StrPtrDict::VRemoveVar(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        StrPtrEntry *e = entries[i];
        if (!strcmp(e->name.Text(), name.Text())) {
            // The last entry takes the removed one's place; the removed
            // entry stays allocated beyond count for reuse.
            std::swap(entries[i], entries[count - 1]);
            --count;
            return;
        }
    }
}

int StrPtrDict::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    // The zero result is what ends positional walks such as Save; name and value are then left
    // untouched.
    if (i < 0 || i >= count)
        return 0;
    StrPtrEntry *e = entries[i];
    name = e->name;
    value = e->value;
    return 1;
}

// --- StrBufDict ---

StrBufDict::StrBufDict() : count(0) {}

StrBufDict::StrBufDict(StrDict &other) : StrBufDict()
{
    CopyVars(other);
}

// The cast is needed because CopyVars walks the source with its shared iterator, which changes the
// source object. A walk in progress over it is disturbed.
StrBufDict::StrBufDict(const StrBufDict &other) : StrBufDict()
{
    CopyVars(const_cast<StrBufDict &>(other));
}

StrBufDict &StrBufDict::operator=(StrDict &other)
{
    if (&other != this)
        CopyVars(other);
    return *this;
}

StrBufDict &StrBufDict::operator=(const StrBufDict &other)
{
    if (&other != this)
        CopyVars(const_cast<StrBufDict &>(other));
    return *this;
}

StrBufDict::~StrBufDict()
{
    for (StrBufEntry *e : entries)
        delete e;
}

// A reused entry still holds its former name and value, so each caller must set both.
StrBufEntry *StrBufDict::NewEntry()
{
    if (count == (int)entries.size())
        entries.push_back(new StrBufEntry);
    return entries[count++];
}

StrPtr *StrBufDict::VGetVar(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        StrBufEntry *e = entries[i];
        if (!strcmp(e->name.Text(), name.Text()))
            return &e->value;
    }
    return nullptr;
}

void StrBufDict::VSetVar(const StrPtr &name, const StrPtr &value)
{
    StrBufEntry *e = NewEntry();
    e->name.Set(name);
    e->value.Set(value);
}

void StrBufDict::VRemoveVar(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        StrBufEntry *e = entries[i];
        if (!strcmp(e->name.Text(), name.Text())) {
            std::swap(entries[i], entries[count - 1]);
            --count;
            return;
        }
    }
}

int StrBufDict::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    if (i < 0 || i >= count)
        return 0;
    StrBufEntry *e = entries[i];
    // Assigning through a StrPtr reference copies pointer and length only. The caller gets views
    // that last until the entry is changed.
    name = e->name;
    value = e->value;
    return 1;
}

// Returns the value of the first name that begins with prefix; an empty prefix matches the first
// entry.
StrPtr *StrBufDict::GetVarByPrefix(const StrPtr &prefix)
{
    for (int i = 0; i < count; ++i) {
        StrBufEntry *e = entries[i];
        if (e->name.Length() >= prefix.Length() &&
            !memcmp(e->name.Text(), prefix.Text(), prefix.Length()))
            return &e->value;
    }
    return nullptr;
}

StrBufEntry *StrBufDict::EditVar(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        StrBufEntry *e = entries[i];
        if (!strcmp(e->name.Text(), name.Text()))
            return e;
    }
    StrBufEntry *e = NewEntry();
    e->name.Set(name);
    e->value.Clear();
    // A fresh value still points at the shared EmptyBuffer, which must not be written. Terminate
    // gives it a block of its own holding one zero byte.
    e->value.Terminate();
    return e;
}

// --- BufferDict ---

BufferDict::BufferDict() : count(0) {}

// The base is built anew because a copied iterator pointer would be deleted by both objects.
BufferDict::BufferDict(const BufferDict &other) : StrDict(), count(0)
{
    CopyFrom(other);
}

BufferDict &BufferDict::operator=(const BufferDict &other)
{
    if (&other != this)
        CopyFrom(other);
    return *this;
}

BufferDict::~BufferDict() {}

void BufferDict::CopyFrom(const BufferDict &other)
{
    text.Set(other.text);
    count = other.count;
    memcpy(records, other.records, sizeof(Record) * count);
    // Offsets stay right in the copied text, but views must be rebuilt; copied ones would point
    // into the other dictionary's buffer.
    Refresh();
}

void BufferDict::Refresh()
{
    for (int i = 0; i < count; ++i)
        values[i] = StrPtr(text.Text() + records[i].valueOffset, records[i].valueLength);
}

// Compares lengths and bytes, so unlike the strcmp lookups above, a zero byte inside a name
// counts.
StrPtr *BufferDict::VGetVar(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        const Record &r = records[i];
        if (r.nameLength == name.Length() &&
            !memcmp(text.Text() + r.nameOffset, name.Text(), r.nameLength))
            return &values[i];
    }
    return nullptr;
}

void BufferDict::VSetVar(const StrPtr &name, const StrPtr &value)
{
    // The 21st variable replaces the 20th; its old text stays unreferenced.
    int slot = count < MaxVars ? count : MaxVars - 1;
    // The value may be a view into our own text (an earlier lookup), which
    // the name's append can move: keep its offset, not its address.
    const char *base = text.Text();
    const char *vp = value.Text();
    int vlen = value.Length();
    // Pointers into unrelated blocks have no dependable order under the built-in operators;
    // std::less_equal guarantees one.
    std::less_equal<const char *> le;
    // With text at 1000 and length 5, a 2-byte value at 1002 is inside, since 1004 does not pass
    // 1005; voff is then 2.
    bool inside = vlen > 0 && le(base, vp) && le(vp + vlen, base + text.Length());
    size_t voff = inside ? (size_t)(vp - base) : 0;
    Record &r = records[slot];
    // In an empty dictionary, "ab" and "xyz" get name offset 0 and value offset 3, and the text
    // ends at length 7.
    r.nameOffset = text.Length();
    r.nameLength = name.Length();
    text.Append(name.Text(), name.Length());
    // Extend counts the zero in the length, so the next append lands after it and each piece can
    // be read as a C string.
    text.Extend((char)0);
    if (inside)
        vp = text.Text() + voff;
    r.valueOffset = text.Length();
    r.valueLength = vlen;
    text.Append(vp, vlen);
    text.Extend((char)0);
    if (count < MaxVars)
        ++count;
    // Appending may have moved the text; keep every handed-out view valid.
    Refresh();
}

// Only the newest variable can be removed; for any other name nothing happens. Its bytes stay in
// text, unreferenced.
void BufferDict::VRemoveVar(const StrPtr &name)
{
    if (!count)
        return;
    const Record &r = records[count - 1];
    if (r.nameLength == name.Length() &&
        !memcmp(text.Text() + r.nameOffset, name.Text(), r.nameLength))
        --count;
}

int BufferDict::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    if (i < 0 || i >= count)
        return 0;
    const Record &r = records[i];
    name = StrPtr(text.Text() + r.nameOffset, r.nameLength);
    value = StrPtr(text.Text() + r.valueOffset, r.valueLength);
    return 1;
}

void BufferDict::VClear()
{
    count = 0;
    text.Clear();
}

// --- errors ---

void StrDict::VSetError(const StrPtr &name, Error *e)
{
    // Without an Error object, the null returned by the lookup is the only sign of a missing
    // variable.
    if (e)
        e->Set(MsgSupp::NoParm) << name;
}
