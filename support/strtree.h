// Sorted dictionaries with several values per name.

#pragma once

#include "support/strdict.h"
#include "support/vararray.h"
#include "support/vvartree.h"

class StrArrVTree;
class StrBufTree;

// Item of the tree: one key and every value stored under it, in order.
struct StrArrItem {
    StrBuf key;
    VarArray values;  // heap StrBufs
};

// Visits every (name, value) pair: names in order, each name's values in
// the order they were set.
class StrTreeIterator : public StrDictIterator {
public:
    explicit StrTreeIterator(StrBufTree *d);
    int Get(StrPtr &name, StrPtr &value) override;
    void Next() override;
    void Reset() override;

private:
    VVarTreeNode *node;
    StrBufTree *dict;
    int valueIndex;
};

// Sorted by name (byte order); a name stored again gets a further value,
// and lookup returns its first value.  Counts and positions count names.
class StrBufTree : public StrDict {
public:
    StrBufTree();
    StrBufTree(StrDict &other);
    StrBufTree(const StrBufTree &other);
    StrBufTree &operator=(StrDict &other);
    StrBufTree &operator=(const StrBufTree &other);
    ~StrBufTree() override;

    StrDictIterator *GetIterator() override;
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VClear() override;
    int VGetCount() override;

protected:
    friend class StrTreeIterator;

    // Finds or inserts the item for name and appends a copy of value;
    // returns the item and the stored value, or null when nothing stored.
    StrArrItem *Store(const StrPtr &name, const StrPtr &value, StrBuf **stored);
    StrArrItem *Find(const StrPtr &name);

    StrArrVTree *tree;
};

// Sorted storage, enumerated and counted by value in insertion order.
class StrBufTreeIdx : public StrBufTree {
public:
    StrBufTreeIdx();
    ~StrBufTreeIdx() override;

    StrBufTreeIdx(const StrBufTreeIdx &) = delete;
    StrBufTreeIdx &operator=(const StrBufTreeIdx &) = delete;

    StrDictIterator *GetIterator() override;
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VClear() override;
    int VGetCount() override;

private:
    struct Pair {
        StrArrItem *item;
        StrBuf *value;
    };

    void FreePairs();

    VarArray *index;
};
