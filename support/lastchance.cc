/*
 * Keeps a table of named handles, each entry pointing to a LastChance object and remembering
 * errors under that name. Object and entry point at each other, and the object's destructor clears
 * the link, so an entry outlives its object and later lookups can tell a deleted handle from an
 * unknown one.
 */
#include "support/lastchance.h"

#include <cstring>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

LastChance::~LastChance()
{
    if (!entry)
        return;
    if (Tunables::DebugLevel(DT_HANDLE) >= 1)
        DebugLog::Printf("finish handle %s\n", entry->name.Text());
    // The object's error flag is saved in the entry first, where AnyErrors can still find it after
    // the object is gone.
    entry->anyError |= errorFlag;
    entry->object = nullptr;
    entry = nullptr;
}

HandleTable::~HandleTable()
{
    DeleteAll();
}

// Entries keep their names and error marks; only the objects go.
void HandleTable::DeleteAll()
{
    for (int i = 0; i < count; ++i) {
        // The destructor detaches the object from its entry.
        delete entries[i].object;
    }
}

HandleEntry *HandleTable::Lookup(const StrPtr &name)
{
    for (int i = 0; i < count; ++i) {
        const StrBuf &n = entries[i].name;
        if (n.Length() == name.Length() && !memcmp(n.Text(), name.Text(), size_t(name.Length())))
            return &entries[i];
    }
    return nullptr;
}

// Replacing the object of a known name keeps that entry's error count. When the table is full,
// null is returned and the object is left unattached, so it stays with the caller.
LastChance *HandleTable::Install(const StrPtr &name, LastChance *object, Error *e)
{
    if (Tunables::DebugLevel(DT_HANDLE) >= 1)
        DebugLog::Printf("set handle %s\n", name.Text());

    HandleEntry *entry = Lookup(name);
    if (entry) {
        // The old object goes first; its destructor detaches it from the entry.
        if (entry->object && entry->object != object)
            delete entry->object;
    } else {
        // An entry is reused only when it has no object and no unread errors, so a pending error
        // is not lost to a new name.
        for (int i = 0; i < count && !entry; ++i)
            if (!entries[i].object && !entries[i].anyError)
                entry = &entries[i];
        if (!entry && count < MaxHandles)
            entry = &entries[count++];
        if (!entry) {
            e->Set(MsgOs::TooManyHandles) << name;
            return nullptr;
        }
        entry->name.Set(name);
        entry->anyError = 0;
    }

    // An object moved from another name must not stay owned by both entries.
    if (object && object->entry && object->entry != entry)
        object->entry->object = nullptr;
    entry->object = object;
    if (object)
        object->entry = entry;
    return object;
}

HandleEntry *HandleTable::Find(const StrPtr &name, Error *e)
{
    HandleEntry *entry = Lookup(name);
    if (!entry && e)
        e->Set(MsgOs::NoSuchHandle) << name;
    return entry;
}

LastChance *HandleTable::Get(const StrPtr &name, Error *e)
{
    if (Tunables::DebugLevel(DT_HANDLE) >= 1)
        DebugLog::Printf("get handle %s\n", name.Text());
    HandleEntry *entry = Find(name, e);
    if (!entry)
        return nullptr;
    if (!entry->object) {
        if (e)
            e->Set(MsgOs::DeletedHandle) << name;
        // Using a deleted handle is itself an error under that name, and the next AnyErrors
        // returns it.
        ++entry->anyError;
        return nullptr;
    }
    return entry->object;
}

// Reading resets the count, which also makes an entry without an object free for reuse by Install.
int HandleTable::AnyErrors(const StrPtr &name)
{
    HandleEntry *entry = Lookup(name);
    int n = entry ? entry->anyError : 0;
    if (entry)
        entry->anyError = 0;
    if (Tunables::DebugLevel(DT_HANDLE) >= 1)
        DebugLog::Printf("anyError handle %s = %d\n", name.Text(), n);
    return n;
}

void HandleTable::SetError(const StrPtr &name, Error *e)
{
    HandleEntry *entry = Lookup(name);
    if (!entry) {
        // A placeholder that detaches at once leaves an entry without object.
        LastChance *placeholder = new LastChance;
        Error installError;
        // The entry must be read before the placeholder is deleted. If the table is full,
        // installError is dropped and the caller gets NoSuchHandle instead.
        if (Install(name, placeholder, &installError))
            entry = placeholder->entry;
        delete placeholder;
    }
    if (!entry) {
        e->Set(MsgOs::NoSuchHandle) << name;
        return;
    }
    entry->anyError = 1;
}

// Deleting clears the entry's object pointer through the destructor, so a second call does not
// delete the same object again.
void HandleTable::ReleaseFlagged()
{
    for (int i = 0; i < count; ++i) {
        LastChance *o = entries[i].object;
        if (o && o->releaseFlag)
            delete o;
    }
}
