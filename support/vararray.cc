/*
 * Keeps a contiguous block of pointers and adds sorting, duplicate removal and merging for
 * subclasses that define an order. Appends go through AddSlot, which replaces the block once count
 * reaches capacity, so slot addresses last only until the next growth. Sort must run before Uniq,
 * and on both arrays before Merge, because those two compare only neighbouring or front elements.
 * Elements are destroyed only inside Merge.
 */
#include "support/vararray.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// Traces of the "records" debug category.
#include "support/debug.h"
#include "support/tunable.h"

#define RecordsTrace(level, ...)                                                        \
    do {                                                                                \
        if (Tunables::DebugLevel(DT_RECORDS) >= (level)) DebugLog::Printf(__VA_ARGS__); \
    } while (0)

VarArray::VarArray() : capacity(0), count(0), elems(nullptr) {}

VarArray::VarArray(int n) : capacity(0), count(0), elems(nullptr) {
    if (n < 0) throw std::bad_array_new_length();
    elems = new void *[n];
    capacity = n;
}

VarArray::~VarArray() {
    RecordsTrace(4, "~VarArray %d/%d\n", count, capacity);
    delete[] elems;
}

// Each step adds half the capacity plus 75, so growth from empty works too: 0 gives 75, 75 gives
// 187, 187 gives 355.
int VarArray::GrowCapacity(int c) {
    int64_t next = (int64_t{c} * 3 + 150) / 2;
    if (next <= 0 || next > INT_MAX) throw std::bad_array_new_length();
    return static_cast<int>(next);
}

void **VarArray::AddSlot(bool growOnly) {
    if (count >= capacity || growOnly) {
        int next = GrowCapacity(capacity);
        // Allocated before anything is changed, so an exception here leaves the old block, count
        // and capacity as they were.
        void **slots = new void *[next];
        if (count) memcpy(slots, elems, sizeof(void *) * count);
        delete[] elems;
        elems = slots;
        capacity = next;
        RecordsTrace(5, "VarArray extend %d\n", capacity);
        if (growOnly) return nullptr;
    }
    // The slot is counted but holds no value yet; the caller must store into it before anything
    // reads it.
    return &elems[count++];
}

bool VarArray::Reserve() {
    try {
        AddSlot(true);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void VarArray::Remove(int i) {
    if (i < 0 || i >= count) return;
    // The ranges overlap, hence memmove. With count 5 and i 1, three pointers slide down one slot;
    // for the last element the length is 0.
    memmove(elems + i, elems + i + 1, sizeof(void *) * (count - i - 1));
    --count;
}

void *VarArray::Exchange(int i, void *p) {
    if (i < 0 || i >= count) return nullptr;
    void *old = elems[i];
    elems[i] = p;
    return old;
}

// Only computes; 0 means that needed more elements already fit. With capacity 75 and count 60,
// needed 10 gives 0, needed 20 gives 187 (grown from capacity) and needed 100 gives 225 (grown
// from needed).
int VarArray::NextCapacity(int needed) const {
    int64_t next;
    if (capacity < needed)
        next = (int64_t{needed} * 3 + 150) / 2;
    else if (capacity >= int64_t{needed} + count)
        return 0;
    else
        next = (int64_t{capacity} * 3 + 150) / 2;
    return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

// ---- sort ----

void **VVarArray::Median3(void **a, void **b, void **c) const {
    return Compare(*a, *b) < 0 ? (Compare(*b, *c) < 0 ? b : (Compare(*a, *c) < 0 ? c : a))
                               : (Compare(*b, *c) > 0 ? b : (Compare(*a, *c) < 0 ? a : c));
}

namespace {

inline void SwapSlots(void **a, void **b) {
    std::swap(*a, *b);
}

inline void SwapBlocks(void **a, void **b, long n) {
    for (; n > 0; --n) SwapSlots(a++, b++);
}

}  // namespace

void VVarArray::Sort(int start, int n) {
    // count - start cannot overflow where start + n could. A range outside the array is ignored
    // without any sign to the caller.
    if (start < 0 || n <= 1 || start > count || n > count - start) return;
    SortRange(elems + start, n);
}

// Three-way partitioning quicksort (median-of-three, ninther above 40
// elements). A pass that swapped nothing tries a bounded insertion sort
// first; when that gives up, the range is partitioned again without the
// shortcut, since its moves have invalidated the partition.
void VVarArray::SortRange(void **a, long n) {
    bool tryInsertion = true;
    for (;;) {
        if (n < 7) {
            for (void **m = a + 1; m < a + n; ++m)
                for (void **l = m; l > a && Compare(l[-1], *l) > 0; --l) SwapSlots(l, l - 1);
            return;
        }
        void **pm = a + n / 2;
        if (n > 7) {
            void **pl = a, **pn = a + n - 1;
            if (n > 40) {
                long d = n / 8;
                pl = Median3(pl, pl + d, pl + 2 * d);
                pm = Median3(pm - d, pm, pm + d);
                pn = Median3(pn - 2 * d, pn - d, pn);
            }
            pm = Median3(pl, pm, pn);
        }
        SwapSlots(a, pm);

        void **pa = a + 1, **pb = a + 1, **pc = a + n - 1, **pd = a + n - 1;
        bool swapped = false;
        // Loop invariant: [a, pa) and (pd, end) equal the pivot, [pa, pb) is smaller, (pc, pd] is
        // larger, and pb through pc is still unseen.
        for (;;) {
            int r;
            while (pb <= pc && (r = Compare(*pb, *a)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    SwapSlots(pa++, pb);
                }
                ++pb;
            }
            while (pb <= pc && (r = Compare(*pc, *a)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    SwapSlots(pc, pd--);
                }
                --pc;
            }
            if (pb > pc) break;
            SwapSlots(pb++, pc--);
            swapped = true;
        }

        if (!swapped && tryInsertion) {
            long moves = 0;
            bool done = true;
            for (void **m = a + 1; done && m < a + n; ++m) {
                for (void **l = m; l > a && Compare(l[-1], *l) > 0; --l) {
                    SwapSlots(l, l - 1);
                    if (++moves > 1024) {
                        done = false;
                        break;
                    }
                }
            }
            if (done) return;
            // Keeps the repeated pass from entering the insertion sort again; the flag is set once
            // more for the next range.
            tryInsertion = false;
            continue;
        }

        void **pn = a + n;
        // Equal elements gathered at both ends move to the middle by swapping only the shorter of
        // two adjacent runs: 2 equal and 5 smaller need 2 swaps, which leave the 5 smaller ones
        // first.
        long r = std::min(pa - a, pb - pa);
        SwapBlocks(a, pb - r, r);
        r = std::min(pd - pc, pn - pd - 1);
        SwapBlocks(pb, pn - r, r);
        if ((r = pb - pa) > 1) SortRange(a, r);
        if ((r = pd - pc) > 1) {
            a = pn - r;
            n = r;
            tryInsertion = true;
            continue;
        }
        return;
    }
}

void VVarArray::Uniq() {
    if (count < 2) return;
    // Sorted 1 1 2 2 3 ends with kept 3. kept never passes i, so writing in place overwrites no
    // unread element.
    int kept = 1;
    for (int i = 1; i < count; ++i)
        if (Compare(elems[kept - 1], elems[i]) != 0) elems[kept++] = elems[i];
    count = kept;
}

int VVarArray::Merge(int mode, VVarArray &other) {
    if (mode < 0 || mode > 2 || &other == this) return other.count;
    void **result = nullptr;
    int nresult = 0;
    // The union needs a fresh block, allocated before any element is destroyed so that a failure
    // leaves both arrays whole.
    if (mode == 2 && count + other.count > 0) result = new void *[count + other.count];

    int i = 0, j = 0, keepThis = 0, keepOther = 0;
    // Mode 1 with {1, 3, 5} here and {3, 4} in other: 1 is destroyed, this 3 is kept and the other
    // 3 destroyed, 4 stays in other, 5 is destroyed. That leaves {3} and {4}, and 1 is returned.
    while (i < count || j < other.count) {
        int outcome;
        if (j >= other.count)
            outcome = 0;
        else if (i >= count)
            outcome = 1;
        else {
            int c = Compare(elems[i], other.elems[j]);
            outcome = c < 0 ? 0 : c > 0 ? 1 : 2;
        }
        switch (mode * 3 + outcome) {
            case 0:  // this smaller, stays
                elems[keepThis++] = elems[i++];
                break;
            case 1:  // other smaller, stays
            case 4:
                other.elems[keepOther++] = other.elems[j++];
                break;
            case 2:  // equal: both go
                Destroy(elems[i++]);
                other.Destroy(other.elems[j++]);
                break;
            case 3:
                Destroy(elems[i++]);
                break;
            case 5:
                elems[keepThis++] = elems[i++];
                other.Destroy(other.elems[j++]);
                break;
            case 6:
                result[nresult++] = elems[i++];
                break;
            case 7:
                result[nresult++] = other.elems[j++];
                break;
            case 8:
                Destroy(elems[i++]);
                result[nresult++] = other.elems[j++];
                break;
        }
    }
    if (mode == 2) {
        if (result) {
            delete[] elems;
            elems = result;
            // Computed before either count changes, so it is the allocated size even when equal
            // pairs made nresult smaller.
            capacity = count + other.count;
        }
        count = nresult;
        other.count = 0;
    } else {
        count = keepThis;
        other.count = keepOther;
    }
    return other.count;
}
