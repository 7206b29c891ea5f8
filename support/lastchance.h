// Named handle objects that a client session keeps across server calls.
// A LastChance detaches itself from its HandleTable entry when destroyed,
// handing its error flag back to the entry.
#pragma once

#include "support/strbuf.h"

class Error;
class LastChance;

struct HandleEntry {
    StrBuf name;
    int anyError = 0;                // error count of the handle
    LastChance *object = nullptr;    // owned by the table while attached
};

class LastChance {
public:
    LastChance() : releaseFlag(0), entry(nullptr), errorFlag(0) {}
    virtual ~LastChance();
    LastChance(const LastChance &) = delete;
    LastChance &operator=(const LastChance &) = delete;

    int releaseFlag;                 // deleted by HandleTable::ReleaseFlagged
    HandleEntry *entry;              // set by HandleTable::Install
    int errorFlag;                   // OR-ed into the entry's count at destruction
};

class HandleTable {
public:
    enum { MaxHandles = 10 };

    HandleTable() : count(0) {}
    ~HandleTable();
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    // Installs object under name, deleting an earlier object of that name.
    // Returns object, or null (with e set) when all entries are in use; the
    // caller then still owns object.
    LastChance *Install(const StrPtr &name, LastChance *object, Error *e);
    HandleEntry *Find(const StrPtr &name, Error *e);
    LastChance *Get(const StrPtr &name, Error *e);
    int AnyErrors(const StrPtr &name);
    void SetError(const StrPtr &name, Error *e);
    void ReleaseFlagged();
    // Deletes every object still attached.  An owner whose handles point
    // into it calls this before it takes anything else apart.
    void DeleteAll();

    int Count() const { return count; }

private:
    HandleEntry *Lookup(const StrPtr &name);

    int count;
    HandleEntry entries[MaxHandles];
};
