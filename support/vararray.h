// Growable arrays of untyped pointers. The arrays own their slot storage,
// never the elements; VVarArray lets a subclass compare and destroy them.
#pragma once

class VarArray {
public:
    VarArray();
    explicit VarArray(int n);
    ~VarArray();
    VarArray(const VarArray &) = delete;
    VarArray &operator=(const VarArray &) = delete;

    // Address of a new last slot, or (growOnly) just one growth and null.
    void **AddSlot(bool growOnly = false);
    // Appends p and returns it.
    void *Put(void *p) { return *AddSlot(false) = p; }
    // One growth; false instead of the exception when memory runs out.
    bool Reserve();

    void *Get(int i) const { return i >= 0 && i < count ? elems[i] : nullptr; }
    int Count() const { return count; }
    int Capacity() const { return capacity; }
    // Forgets every element (they are not freed); the storage stays.
    void Clear() { count = 0; }
    // Shrinks the count to n when n is smaller.
    void SetCount(int n) {
        if (n >= 0 && n < count) count = n;
    }

    void Remove(int i);
    void *Exchange(int i, void *p);
    int NextCapacity(int needed) const;

    // The capacity that follows c: (c * 3 + 150) / 2, computed without
    // overflow; past the 32-bit signed range it throws bad_array_new_length.
    static int GrowCapacity(int c);

protected:
    int capacity;
    int count;
    void **elems;
};

class VVarArray : public VarArray {
public:
    VVarArray() {}
    explicit VVarArray(int n) : VarArray(n) {}
    virtual ~VVarArray() {}

    virtual int Compare(const void *a, const void *b) const = 0;
    virtual void Destroy(void *element) const = 0;

    // Sorts slots [start, start + n).
    void Sort(int start, int n);
    void Sort() { Sort(0, count); }
    // Drops each element equal to the one kept before it (not destroyed).
    void Uniq();
    // Walks two sorted arrays in step: mode 0 leaves both differences, 1 the
    // intersection here and the difference in other, 2 the union here and
    // an empty other. Returns other's new count.
    int Merge(int mode, VVarArray &other);

private:
    void SortRange(void **a, long n);
    void **Median3(void **a, void **b, void **c) const;
};
