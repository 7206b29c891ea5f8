// Lists of strings: StrArray owns its texts and sorts them, StrPtrArray
// holds views into text owned elsewhere.
#pragma once

#include "support/strbuf.h"
#include "support/vararray.h"

class Error;

// Elements point at StrBufs; the case flag picks strcmp (set) or the
// case-folding compare (clear).
class StrVarArray : public VVarArray {
public:
    StrVarArray() : caseSensitive(0) {}
    explicit StrVarArray(int n) : VVarArray(n), caseSensitive(0) {}

    int Compare(const void *a, const void *b) const override;
    void Destroy(void *) const override {}

    void SetCaseFlag(int flag) { caseSensitive = flag; }
    int CaseFlag() const { return caseSensitive; }

private:
    int caseSensitive;
};

class StrArray {
public:
    StrArray();
    explicit StrArray(int capacity);
    ~StrArray();
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;

    void Clear();
    // Slots hold StrPtr pointers (the type the compare reads) to StrBufs.
    StrBuf *Get(int i) { return At(array->Get(i)); }
    const StrBuf *Get(int i) const { return At(array->Get(i)); }
    // A new empty element at the end, for the caller to fill.
    StrBuf *Put();
    void Remove(int i);
    int Count() const { return array->Count(); }

    void Sort(int caseSensitive);
    // Index of the first element not less than key (in the last sort's order).
    int Search(const StrPtr &key) const;
    int Find(const StrPtr &key) const;
    StrBuf *FindEntry(const StrPtr &key) const;
    void CopyFrom(const StrArray &other);

private:
    static StrBuf *At(void *slot) { return static_cast<StrBuf *>(static_cast<StrPtr *>(slot)); }

    StrVarArray *array;
};

class StrPtrArray {
public:
    StrPtrArray();
    explicit StrPtrArray(int n);
    ~StrPtrArray();
    StrPtrArray(const StrPtrArray &) = delete;
    StrPtrArray &operator=(const StrPtrArray &) = delete;

    // Room for n entries; false (with e set) when memory runs out.
    bool Reserve(int n, Error *e);
    bool Put(const StrPtr &s, Error *e);

    const StrPtr *Get(int i) const { return i >= 0 && i < count ? &items[i] : nullptr; }
    int Count() const { return count; }
    int Capacity() const { return capacity; }
    void Clear() { count = 0; }

private:
    StrPtr *items;
    int capacity;
    int count;
};
