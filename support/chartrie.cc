/*
 * Maps NUL-terminated byte strings to pointers through a tree with one level per byte. A new node
 * has slots for all 256 byte values. Compaction trims each array to the span from its lowest to
 * its highest child, and firstChar then tells which byte slot 0 stands for. Lookups work before
 * and after it.
 */
#include "support/chartrie.h"

#include <cstring>

#include "support/vararray.h"

CharTrie::CharTrie()
    : children(new CharTrie *[256]()), childCount(256), firstChar(0), value(nullptr) {}

CharTrie::~CharTrie() {
    for (int i = 0; i < childCount; ++i) delete children[i];
    delete[] children;
}

CharTrie *CharTrie::Child(unsigned char b) const {
    if (b < firstChar || b >= firstChar + childCount) return nullptr;
    return children[b - firstChar];
}

// A compacted node is widened again before a new child outside its span.
CharTrie *CharTrie::ChildForInsert(unsigned char b) {
    if (childCount != 256) {
        CharTrie **full = new CharTrie *[256]();
        for (int i = 0; i < childCount; ++i) full[firstChar + i] = children[i];
        delete[] children;
        children = full;
        childCount = 256;
        firstChar = 0;
    }
    if (!children[b]) children[b] = new CharTrie;
    return children[b];
}

// A missing child is the only case that widens a compacted node. Inserting the same key again
// replaces its value.
void CharTrie::Insert(const char *key, void *v) {
    CharTrie *n = this;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
        CharTrie *c = n->Child(*p);
        n = c ? c : n->ChildForInsert(*p);
    }
    n->value = v;
}

void CharTrie::CompactNode() {
    int lo = -1, hi = -1;
    for (int i = 0; i < childCount; ++i) {
        if (children[i]) {
            if (lo < 0) lo = i;
            hi = i;
        }
    }
    if (lo < 0) {
        // With childCount 0, Child refuses every byte, so the null array is not indexed.
        delete[] children;
        children = nullptr;
        childCount = 0;
        firstChar = 0;
        return;
    }
    int span = hi - lo + 1;
    if (span == childCount) return;
    CharTrie **shrunk = new CharTrie *[span];
    memcpy(shrunk, children + lo, sizeof(CharTrie *) * span);
    delete[] children;
    children = shrunk;
    // lo is an index into the current array, not a byte value, so it is added. A full node with
    // children 'a' (97) and 'd' (100) ends with firstChar 97 and childCount 4.
    firstChar += lo;
    childCount = span;
}

void CharTrie::Compact() {
    // The queue grows while it is walked, which reaches the whole tree breadth first without
    // recursion.
    VarArray queue;
    queue.Put(this);
    for (int next = 0; next < queue.Count(); ++next) {
        CharTrie *n = static_cast<CharTrie *>(queue.Get(next));
        n->CompactNode();
        for (int i = 0; i < n->childCount; ++i)
            if (n->children[i]) queue.Put(n->children[i]);
    }
}

void *CharTrie::Find(const char *key) const {
    const CharTrie *n = this;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
        n = n->Child(*p);
        if (!n) return nullptr;
    }
    return n->value;
}

void *CharTrie::FindUncompacted(const char *key) const {
    const CharTrie *n = this;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
        // A full node starts at byte 0, so the byte itself is the index.
        n = n->childCount == 256 ? n->children[*p] : n->Child(*p);
        if (!n) return nullptr;
    }
    return n->value;
}
