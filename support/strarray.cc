/*
 * Keeps sortable lists of owned strings and growable lists of string views. StrArray stores
 * heap-allocated StrBufs in a StrVarArray whose Destroy does nothing, so StrArray has to free them
 * itself. Sort sets the case flag that Search and Find then compare with, so a lookup is
 * meaningful only while the list is still in the order of the last sort. StrPtrArray stores views,
 * so the text must outlive its entries.
 */
#include "support/strarray.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "support/nomemory.h"

// Traces of the "records" debug category.
#include "support/debug.h"
#include "support/tunable.h"

#define RecordsTrace(level, ...)                                                        \
    do {                                                                                \
        if (Tunables::DebugLevel(DT_RECORDS) >= (level)) DebugLog::Printf(__VA_ARGS__); \
    } while (0)

int StrVarArray::Compare(const void *a, const void *b) const {
    const char *x = static_cast<const StrPtr *>(a)->Text();
    const char *y = static_cast<const StrPtr *>(b)->Text();
    return caseSensitive ? strcmp(x, y) : StrPtr::CompareNoCase(x, y);
}

// ---- StrArray ----

StrArray::StrArray() : array(new StrVarArray) {}

StrArray::StrArray(int capacity) : array(new StrVarArray(capacity)) {}

StrArray::~StrArray() {
    Clear();
    delete array;
}

void StrArray::Clear() {
    for (int i = 0; i < array->Count(); ++i) delete Get(i);
    array->Clear();
}

StrBuf *StrArray::Put() {
    StrBuf *s = new StrBuf;
    try {
        // The slot must hold the StrPtr address, because At() casts back from StrPtr to StrBuf. If
        // the list cannot take the element, nothing else owns it, so it is freed here.
        array->Put(static_cast<StrPtr *>(s));
    } catch (...) {
        delete s;
        throw;
    }
    return s;
}

void StrArray::Remove(int i) {
    if (i < 0 || i >= array->Count()) return;
    delete Get(i);
    array->Remove(i);
}

void StrArray::Sort(int caseSensitive) {
    array->SetCaseFlag(caseSensitive);
    array->Sort(0, array->Count());
}

int StrArray::Search(const StrPtr &key) const {
    int lo = 0, hi = array->Count();
    while (lo != hi) {
        int mid = lo + (hi - lo) / 2;
        // An equal element moves hi, so the leftmost of several duplicates is found. In a window
        // of one slot mid equals lo, and only the jump to hi ends the loop: with lo 4, hi 5 and a
        // greater key, lo becomes 5.
        if (array->Compare(&key, array->Get(mid)) <= 0)
            hi = mid;
        else
            lo = lo == mid ? hi : mid;
    }
    return lo;
}

int StrArray::Find(const StrPtr &key) const {
    int i = Search(key);
    // Search returns Count() when no element reaches the key; the null test covers that index.
    const void *e = array->Get(i);
    return e && array->Compare(&key, e) == 0 ? i : -1;
}

StrBuf *StrArray::FindEntry(const StrPtr &key) const {
    int i = Find(key);
    return i < 0 ? nullptr : At(array->Get(i));
}

void StrArray::CopyFrom(const StrArray &other) {
    if (&other == this) {
        // The count is fixed beforehand, since Put lengthens the very list being read and the loop
        // would never end.
        int n = Count();
        for (int i = 0; i < n; ++i) Put()->Set(*Get(i));
        return;
    }
    for (int i = 0; i < other.Count(); ++i) Put()->Set(*other.Get(i));
}

// ---- StrPtrArray ----

StrPtrArray::StrPtrArray() : items(nullptr), capacity(0), count(0) {}

StrPtrArray::StrPtrArray(int n) : items(nullptr), capacity(0), count(0) {
    Reserve(n, nullptr);
}

StrPtrArray::~StrPtrArray() {
    delete[] items;
}

bool StrPtrArray::Reserve(int n, Error *e) {
    if (capacity >= n) return true;
    // The old block is released only after the new one is filled, so a failed allocation leaves
    // the entries usable.
    StrPtr *block = new (std::nothrow) StrPtr[n];
    if (!block) {
        SetNoMemory(e);
        return false;
    }
    for (int i = 0; i < count; ++i) block[i] = items[i];
    delete[] items;
    items = block;
    capacity = n;
    RecordsTrace(5, "StrPtrArray extend %d\n", n);
    return true;
}

bool StrPtrArray::Put(const StrPtr &s, Error *e) {
    if (count == capacity) {
        // Grows by half plus 75, so 0 gives 75 and 75 gives 187; 64 bits keep the product from
        // overflowing before the INT_MAX test.
        int64_t next = (int64_t{count} * 3 + 150) / 2;
        if (next > INT_MAX) {
            SetNoMemory(e);
            return false;
        }
        if (!Reserve(static_cast<int>(next), e)) return false;
    }
    items[count++].Set(s.Text(), s.Length());
    return true;
}
