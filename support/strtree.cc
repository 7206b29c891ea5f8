/*
 * Implements a dictionary sorted by name in which a name can hold several values, and a variant
 * that also remembers insertion order. A tree holds one item per name, and the item owns heap
 * copies of its values. Setting a variable goes through Store, which finds or inserts the item and
 * appends a value, while lookups search with a temporary item that carries just the key. The
 * variant keeps a list of pairs pointing at the tree's items and values, so whatever removes from
 * the tree must drop the matching pairs as well.
 */
#include "support/strtree.h"

#include <cstring>

// The tree behind StrBufTree: items ordered by strcmp of their keys; each
// owns its heap value StrBufs.
class StrArrVTree : public VVarTree {
public:
    // Empties the tree here, while the Delete below is still in force; in the base class's
    // destructor a virtual call would no longer reach it.
    ~StrArrVTree() override { Clear(); }

    int Compare(const void *a, const void *b) const override
    {
        return strcmp(((const StrArrItem *)a)->key.Text(), ((const StrArrItem *)b)->key.Text());
    }

    // Makes a deep copy: the new item gets its own StrBuf for each value, so deleting one item
    // leaves the other's values intact.
    void *Copy(const void *item) const override
    {
        const StrArrItem *src = (const StrArrItem *)item;
        StrArrItem *dst = new StrArrItem;
        dst->key.Set(src->key);
        for (int i = 0; i < src->values.Count(); ++i)
            *dst->values.AddSlot(false) = new StrBuf(*(StrBuf *)src->values.Get(i));
        return dst;
    }

    // The array holds untyped pointers, so the values are deleted one by one under their real type
    // before the item goes.
    void Delete(void *item) const override
    {
        StrArrItem *it = (StrArrItem *)item;
        for (int i = 0; i < it->values.Count(); ++i)
            delete (StrBuf *)it->values.Get(i);
        delete it;
    }

    // Writes the item as key=value1,value2.
    void Dump(const void *item, StrBuf &out) const override
    {
        const StrArrItem *it = (const StrArrItem *)item;
        out.Append(&it->key);
        out.Append("=");
        for (int i = 0; i < it->values.Count(); ++i) {
            if (i)
                out.Append(",");
            out.Append((const StrPtr *)(StrBuf *)it->values.Get(i));
        }
    }
};

// --- StrTreeIterator ---

StrTreeIterator::StrTreeIterator(StrBufTree *d) : node(nullptr), dict(d), valueIndex(0)
{
    Reset();
}

// Does not advance past the pair it reports: repeated calls give the same pair until Next is
// called.
int StrTreeIterator::Get(StrPtr &name, StrPtr &value)
{
    // Skip items without values; Get reports only real pairs.
    while (node) {
        StrArrItem *it = (StrArrItem *)node->item;
        if (valueIndex < it->values.Count()) {
            name = it->key;
            value = *(StrBuf *)it->values.Get(valueIndex);
            return 1;
        }
        node = dict->tree->NextNode(node);
        valueIndex = 0;
    }
    return 0;
}

void StrTreeIterator::Next()
{
    if (!node)
        return;
    // Goes through the values of the current name first and moves to the next name after the last
    // one.
    StrArrItem *it = (StrArrItem *)node->item;
    if (++valueIndex >= it->values.Count()) {
        node = dict->tree->NextNode(node);
        valueIndex = 0;
    }
}

void StrTreeIterator::Reset()
{
    node = dict->tree->FirstNode();
    valueIndex = 0;
}

// --- StrBufTree ---

StrBufTree::StrBufTree() : tree(new StrArrVTree) {}

// The delegated constructor makes the tree first, so CopyVars has somewhere to store.
StrBufTree::StrBufTree(StrDict &other) : StrBufTree()
{
    CopyVars(other);
}

StrBufTree::StrBufTree(const StrBufTree &other) : StrBufTree()
{
    CopyVars(const_cast<StrBufTree &>(other));
}

StrBufTree &StrBufTree::operator=(StrDict &other)
{
    if (&other != this)
        CopyVars(other);
    return *this;
}

StrBufTree &StrBufTree::operator=(const StrBufTree &other)
{
    if (&other != this)
        CopyVars(const_cast<StrBufTree &>(other));
    return *this;
}

StrBufTree::~StrBufTree()
{
    delete tree;
}

// There is one iterator per dictionary. A second call rewinds the one handed out before, so two
// walks over the same dictionary cannot be nested.
StrDictIterator *StrBufTree::GetIterator()
{
    if (iterator)
        iterator->Reset();
    else
        iterator = new StrTreeIterator(this);
    return iterator;
}

// Returns the tree's own item, not a copy, or null when the name is absent.
StrArrItem *StrBufTree::Find(const StrPtr &name)
{
    StrArrItem probe;
    probe.key.Set(name);
    return (StrArrItem *)tree->Get(&probe);
}

StrArrItem *StrBufTree::Store(const StrPtr &name, const StrPtr &value, StrBuf **stored)
{
    *stored = nullptr;
    StrArrItem *item = Find(name);
    if (!item) {
        StrArrItem probe;
        probe.key.Set(name);
        // An allocation failure stores nothing.
        item = (StrArrItem *)tree->Put(&probe, nullptr, 2);
        if (!item)
            return nullptr;
    }
    // The value goes behind those already there: after a=1 and a=2, VGetVar still gives 1. To
    // replace a value, remove the name first.
    StrBuf *v = new StrBuf;
    v->Set(value);
    *item->values.AddSlot(false) = v;
    *stored = v;
    return item;
}

// The result points at the value the tree owns, and it dangles once the name is removed or the
// tree is cleared.
StrPtr *StrBufTree::VGetVar(const StrPtr &name)
{
    StrArrItem *item = Find(name);
    if (!item || !item->values.Count())
        return nullptr;
    return (StrBuf *)item->values.Get(0);
}

void StrBufTree::VSetVar(const StrPtr &name, const StrPtr &value)
{
    StrBuf *stored;
    Store(name, value, &stored);
}

void StrBufTree::VRemoveVar(const StrPtr &name)
{
    // Removes the item as a whole, with the values stored under the name.
    StrArrItem probe;
    probe.key.Set(name);
    tree->Remove(&probe);
}

int StrBufTree::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    if (i < 0 || i >= tree->Count())
        return 0;
    // Walks from the first node, so the cost grows with i; the iterator is cheaper for visiting
    // the whole dictionary.
    VVarTreeNode *n = tree->FirstNode();
    for (int k = 0; n && k < i; ++k)
        n = tree->NextNode(n);
    if (!n)
        return 0;
    StrArrItem *it = (StrArrItem *)n->item;
    name = it->key;
    if (it->values.Count())
        value = *(StrBuf *)it->values.Get(0);
    else
        value = StrPtr::Empty;
    return 1;
}

void StrBufTree::VClear()
{
    tree->Clear();
}

int StrBufTree::VGetCount()
{
    return tree->Count();
}

// --- StrBufTreeIdx ---

StrBufTreeIdx::StrBufTreeIdx() : index(new VarArray) {}

StrBufTreeIdx::~StrBufTreeIdx()
{
    // The tree owns the values; the index only points at them.
    FreePairs();
    delete index;
}

// Frees the pairs but not what they point at, then empties the slots from the end. The array
// itself stays usable, which VClear relies on.
void StrBufTreeIdx::FreePairs()
{
    for (int i = 0; i < index->Count(); ++i)
        delete (Pair *)index->Get(i);
    while (index->Count())
        index->Remove(index->Count() - 1);
}

StrDictIterator *StrBufTreeIdx::GetIterator()
{
    // Insertion order: the basic iterator over the index.
    return StrDict::GetIterator();
}

StrPtr *StrBufTreeIdx::VGetVar(const StrPtr &name)
{
    return StrBufTree::VGetVar(name);
}

// Setting b=1, a=2, b=3 lists three pairs in that order, although the tree holds two names.
void StrBufTreeIdx::VSetVar(const StrPtr &name, const StrPtr &value)
{
    StrBuf *stored;
    StrArrItem *item = Store(name, value, &stored);
    if (!item)
        return;
    *index->AddSlot(false) = new Pair{item, stored};
}

void StrBufTreeIdx::VRemoveVar(const StrPtr &name)
{
    // The item has to be found while it is still in the tree, since the pairs are matched by its
    // address. Going backwards keeps Remove from shifting pairs not yet looked at.
    StrArrItem *item = Find(name);
    if (!item)
        return;
    // Drop exactly the pairs of the item the tree removes: matching by the
    // item itself keeps index and tree in step whatever the case mode.
    for (int i = index->Count() - 1; i >= 0; --i) {
        Pair *p = (Pair *)index->Get(i);
        if (p->item == item) {
            delete p;
            index->Remove(i);
        }
    }
    StrBufTree::VRemoveVar(name);
}

int StrBufTreeIdx::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    Pair *p = (Pair *)index->Get(i);
    if (!p)
        return 0;
    name = p->item->key;
    value = *p->value;
    return 1;
}

void StrBufTreeIdx::VClear()
{
    // The pairs go before the items and values they point at.
    FreePairs();
    StrBufTree::VClear();
}

int StrBufTreeIdx::VGetCount()
{
    return index->Count();
}
