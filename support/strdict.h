// Dictionaries of named string variables.
//
// StrDict is the interface through which RPC messages, sessions and error
// arguments exchange data.  Derived classes supply lookup, store, removal and
// enumeration; the typed and indexed setters all funnel into VSetVar so that
// a class overriding only VSetVar sees every store.

#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/strbuf.h"

class Error;
class StrDict;

class StrDictIterator {
public:
    virtual ~StrDictIterator() {}
    // False once the iterator stands past the last variable.
    virtual int Get(StrPtr &name, StrPtr &value) = 0;
    virtual void Next() = 0;
    virtual void Reset() = 0;
};

// Enumerates any dictionary in VGetVarAt order.
class StrDictBasicIterator : public StrDictIterator {
public:
    explicit StrDictBasicIterator(StrDict *d) : index(0), dict(d) {}
    int Get(StrPtr &name, StrPtr &value) override;
    void Next() override { ++index; }
    void Reset() override { index = 0; }

private:
    int index;
    StrDict *dict;
};

// A name with one or two decimal indexes appended ("rev" 3 -> "rev3",
// "x" 1 2 -> "x1,2"), built in place.  Longer names are truncated.
class StrVarName : public StrPtr {
public:
    StrVarName(const StrPtr &name, int index);
    StrVarName(const StrPtr &name, int x, int y);

    StrVarName(const StrVarName &) = delete;
    StrVarName &operator=(const StrVarName &) = delete;

private:
    void Add(const char *text, int n);
    char varName[64];
};

class StrDict {
public:
    StrDict() : iterator(nullptr) {}
    StrDict(const StrDict &) = delete;
    StrDict &operator=(const StrDict &) = delete;
    virtual ~StrDict();

    // The dictionary's one iterator, restarted on every call.
    virtual StrDictIterator *GetIterator();

    virtual void VReserved1() {}
    virtual void VReserved2() {}

    virtual StrPtr *VGetVar(const StrPtr &name) = 0;
    virtual void VSetVar(const StrPtr &name, const StrPtr &value);

    virtual void SetVar(const StrPtr &name, int value);
    virtual void SetVar(const StrPtr &name, unsigned char value);
    virtual void SetVar(const StrPtr &name, int64_t value);
    virtual void SetVar(const StrPtr &name, long long value);
    virtual void SetVar(const StrPtr &name, int index, const StrPtr &value);
    virtual void SetVar(const StrPtr &name, int x, int y, const StrPtr &value);
    virtual void SetVar(const StrPtr &name, int index, int value);
    virtual void SetVar(const StrPtr &name, int x, int y, int value);
    virtual void SetVar(const StrPtr &name, int index, unsigned char value);
    virtual void SetVar(const StrPtr &name, int x, int y, unsigned char value);
    virtual void SetVar(const StrPtr &name, int index, int64_t value);
    virtual void SetVar(const StrPtr &name, int x, int y, int64_t value);
    virtual void SetVar(const StrPtr &name, int index, long long value);
    virtual void SetVar(const StrPtr &name, int x, int y, long long value);

    virtual void VRemoveVar(const StrPtr &name);
    virtual int VGetVarAt(int i, StrPtr &name, StrPtr &value);
    virtual void VSetError(const StrPtr &name, Error *e);
    virtual void VClear();
    virtual void VReleaseBuffers() {}
    virtual int VGetCount() = 0;

    // Non-virtual conveniences.
    StrPtr *GetVar(const char *name) { return VGetVar(StrPtr(name)); }
    StrPtr *GetVar(const StrPtr &name) { return VGetVar(name); }
    StrPtr *GetVar(const char *name, Error *e);
    StrPtr *GetVar(const StrPtr &name, Error *e);
    StrPtr *GetVar(const StrPtr &name, int index);
    StrPtr *GetVar(const StrPtr &name, int x, int y);
    int GetVarNoCase(const StrPtr &name, StrBuf &value);
    int GetVarNoCase(const char *name, StrBuf &value);

    void SetVar(const char *name) { VSetVar(StrPtr(name), StrPtr::Empty); }
    void SetVar(const char *name, const char *value)
    {
        if (value)
            VSetVar(StrPtr(name), StrPtr(value));
    }
    void SetVar(const char *name, const StrPtr *value)
    {
        if (value)
            VSetVar(StrPtr(name), *value);
    }
    void SetVar(const char *name, const StrPtr &value) { VSetVar(StrPtr(name), value); }
    void SetVar(const StrPtr &name, const StrPtr &value) { VSetVar(name, value); }
    // A plain int with a C-string name; without it SetVar("n", 0) would be
    // ambiguous with the const char * value form.
    void SetVar(const char *name, int value) { SetVar(StrPtr(name), value); }

    void ReplaceVar(const StrPtr &name, const StrPtr &value);
    void ReplaceVar(const char *name, const char *value);
    void RemoveVar(const char *name) { VRemoveVar(StrPtr(name)); }
    void RemoveVar(const StrPtr &name) { VRemoveVar(name); }
    void Clear() { VClear(); }
    int GetCount() { return VGetCount(); }
    int GetVarAt(int i, StrPtr &name, StrPtr &value) { return VGetVarAt(i, name, value); }

    // Positional arguments: variables with an empty name.
    void SetArgv(int argc, char *const *argv);
    // "name=value"; text without '=' stores name with an empty value.
    void SetVarAssignment(const char *text);
    void CopyVars(StrDict &other);

    int Save(FILE *file);
    int Load(FILE *file);

protected:
    StrDictIterator *iterator;
};

// Entries of the flat dictionaries; allocated one by one and reused after
// VClear, so a dictionary refilled per message allocates only while growing.
struct StrPtrEntry {
    StrPtr name;
    StrPtr value;
};

struct StrBufEntry {
    StrBuf name;
    StrBuf value;
};

// Views over text owned by the caller; copies nothing.  A name set twice is
// kept twice and lookup finds the older one.
class StrPtrDict : public StrDict {
public:
    StrPtrDict();
    ~StrPtrDict() override;

    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VClear() override { count = 0; }
    int VGetCount() override { return count; }

private:
    std::vector<StrPtrEntry *> entries;  // allocated so far; [0, count) in use
    int count;
};

// Owned copies of every name and value, in the order set.
class StrBufDict : public StrDict {
public:
    StrBufDict();
    StrBufDict(StrDict &other);
    StrBufDict(const StrBufDict &other);
    StrBufDict &operator=(StrDict &other);
    StrBufDict &operator=(const StrBufDict &other);
    ~StrBufDict() override;

    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VClear() override { count = 0; }
    int VGetCount() override { return count; }

    // Value of the first entry whose name starts with prefix.
    StrPtr *GetVarByPrefix(const StrPtr &prefix);
    // The entry with that name, or a new one with an emptied value.
    StrBufEntry *EditVar(const StrPtr &name);

private:
    StrBufEntry *NewEntry();

    std::vector<StrBufEntry *> entries;  // allocated so far; [0, count) in use
    int count;
};

// Compact and binary-safe: at most MaxVars variables, all texts in one
// buffer.  The argument dictionary of Error.
class BufferDict : public StrDict {
public:
    enum { MaxVars = 20 };

    BufferDict();
    BufferDict(const BufferDict &other);
    BufferDict &operator=(const BufferDict &other);
    ~BufferDict() override;

    // Each value returned by VGetVar stays valid (and unchanged) until the
    // variable is removed or replaced, or the dictionary is cleared,
    // copied onto or destroyed: later lookups do not overwrite it.
    StrPtr *VGetVar(const StrPtr &name) override;
    // A variable beyond MaxVars replaces the newest one.
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    // Only the newest variable can be removed.
    void VRemoveVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VClear() override;
    int VGetCount() override { return count; }

    void CopyFrom(const BufferDict &other);

private:
    struct Record {
        int nameOffset;
        int nameLength;
        int valueOffset;
        int valueLength;
    };

    void Refresh();

    // One view per record, kept pointing at the record's value so that a
    // lookup never overwrites what an earlier lookup returned.
    StrPtr values[MaxVars];
    int count;
    Record records[MaxVars];
    StrBuf text;
};
