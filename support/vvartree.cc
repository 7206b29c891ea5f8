/*
 * Keeps items ordered in a height-balanced binary tree, handling them through the hooks Compare,
 * Copy and Delete. Put and RemoveNode first change the links, then let Retrace walk up from the
 * lowest changed node, refreshing heights and rotating where the two sides differ by more than
 * one. Parent links let iteration and teardown run without a stack. The tree's single cursor
 * carries an iteration from StartAt through Next, and RemoveNode keeps it valid.
 */
#include "support/vvartree.h"

#include <new>

#include "support/debug.h"
#include "support/nomemory.h"
#include "support/strbuf.h"

#define TreeDebugLine(text) DebugLog::Printf("%s", text)

namespace {

inline int HeightOf(const VVarTreeNode *n) {
    return n ? n->height : 0;
}

}  // namespace

VVarTree::VVarTree() : root(nullptr), cursor(nullptr), count(0) {}

VVarTree::~VVarTree() {
    // Items are the subclass's; only the nodes are left to free here.
    Node *n = root;
    // Goes down to a leaf, frees it and steps back up; clearing the parent's link keeps the next
    // descent out of the freed node.
    while (n) {
        if (n->left) {
            n = n->left;
        } else if (n->right) {
            n = n->right;
        } else {
            Node *p = n->parent;
            if (p) (p->left == n ? p->left : p->right) = nullptr;
            delete n;
            n = p;
        }
    }
}

bool VVarTree::CanAdd(Error *) const {
    return true;
}

void *VVarTree::Replace(void *old, const void *item) const {
    Delete(old);
    return Copy(item);
}

void VVarTree::DebugPrint(const void *item) const {
    StrBuf out;
    Dump(item, out);
    out.Append("\n");
    TreeDebugLine(out.Text());
}

void VVarTree::Clear() {
    Node *n = root;
    while (n) {
        if (n->left) {
            n = n->left;
        } else if (n->right) {
            n = n->right;
        } else {
            Node *p = n->parent;
            if (p) (p->left == n ? p->left : p->right) = nullptr;
            Delete(n->item);
            delete n;
            n = p;
        }
    }
    root = cursor = nullptr;
    count = 0;
}

// A miss returns the last node on the search path, the one a new item hangs from: with root 10 and
// children 5 and 20, looking up 12 ends at 20. Null means an empty tree.
VVarTree::Node *VVarTree::FindNearestNode(const void *item) const {
    Node *n = root, *last = nullptr;
    while (n) {
        last = n;
        int c = Compare(item, n->item);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return last;
}

VVarTree::Node *VVarTree::FindNode(const void *item) const {
    Node *n = FindNearestNode(item);
    return n && Compare(item, n->item) == 0 ? n : nullptr;
}

void *VVarTree::Get(const void *item) const {
    Node *n = FindNode(item);
    return n ? n->item : nullptr;
}

VVarTree::Node *VVarTree::FirstNode() const {
    Node *n = root;
    while (n && n->left) n = n->left;
    return n;
}

VVarTree::Node *VVarTree::LastNode() const {
    Node *n = root;
    while (n && n->right) n = n->right;
    return n;
}

// The successor is the leftmost node of the right subtree, or else the first ancestor reached from
// its left side; after the last node the climb ends in null.
VVarTree::Node *VVarTree::NextNode(Node *n) {
    if (!n) return nullptr;
    if (n->right) {
        n = n->right;
        while (n->left) n = n->left;
        return n;
    }
    while (n->parent && n->parent->right == n) n = n->parent;
    return n->parent;
}

VVarTree::Node *VVarTree::PrevNode(Node *n) {
    if (!n) return nullptr;
    if (n->left) {
        n = n->left;
        while (n->right) n = n->right;
        return n;
    }
    while (n->parent && n->parent->left == n) n = n->parent;
    return n->parent;
}

// Mode 0 only adds and mode 1 only replaces; other values do either. The result is the pointer
// held by the tree, or null when nothing was stored.
void *VVarTree::Put(const void *item, Error *e, int mode) {
    if (!CanAdd(e)) return nullptr;
    Node *near = FindNearestNode(item);
    int c = near ? Compare(item, near->item) : 0;
    if (near && c == 0) {
        if (mode == 0) return nullptr;
        // Replace deletes the old item before copying the new one, so the stored pointer itself
        // must not reach it.
        if (near->item == item) return near->item;
        near->item = Replace(near->item, item);
        return near->item;
    }
    if (mode == 1) return nullptr;

    Node *n = new (std::nothrow) Node;
    if (!n) {
        SetNoMemory(e);
        return nullptr;
    }
    try {
        // Copied before the node is linked, so a failure has only the unattached node to undo.
        n->item = Copy(item);
    } catch (const std::bad_alloc &) {
        delete n;
        SetNoMemory(e);
        return nullptr;
    }
    n->parent = near;
    n->left = n->right = nullptr;
    n->balance = 0;
    n->height = 1;
    n->tree = this;
    ++count;
    if (!near)
        root = n;
    else if (c < 0)
        near->left = n;
    else
        near->right = n;
    Retrace(near);
    return n->item;
}

void VVarTree::Update(Node *n) {
    int l = HeightOf(n->left), r = HeightOf(n->right);
    n->height = 1 + (l > r ? l : r);
    // Positive means the left side is taller.
    n->balance = l - r;
}

void VVarTree::ReplaceChild(Node *parent, Node *old, Node *with) {
    if (!parent)
        root = with;
    else if (parent->left == old)
        parent->left = with;
    else
        parent->right = with;
    if (with) with->parent = parent;
}

VVarTree::Node *VVarTree::RotateLeft(Node *x) {
    Node *y = x->right;
    ReplaceChild(x->parent, x, y);
    x->right = y->left;
    if (y->left) y->left->parent = x;
    y->left = x;
    x->parent = y;
    Update(x);
    Update(y);
    return y;
}

VVarTree::Node *VVarTree::RotateRight(Node *x) {
    Node *y = x->left;
    ReplaceChild(x->parent, x, y);
    x->left = y->right;
    if (y->right) y->right->parent = x;
    y->right = x;
    x->parent = y;
    Update(x);
    Update(y);
    return y;
}

VVarTree::Node *VVarTree::Rebalance(Node *n) {
    if (n->balance < -1) {
        // A right child leaning left is turned first, or the single rotation would only move the
        // excess to the other side. Inserting 1, 3, 2 gives node 1 balance -2 and node 3 balance
        // 1; the two rotations put 2 on top.
        if (n->right->balance > 0) RotateRight(n->right);
        return RotateLeft(n);
    }
    if (n->left->balance < 0) RotateLeft(n->left);
    return RotateRight(n);
}

// Walks up from n while subtree heights change. An insertion needs at most
// one rotation; a removal may need one at every level on the way up.
void VVarTree::Retrace(Node *n) {
    while (n) {
        int oldHeight = n->height;
        Update(n);
        if (n->balance > 1 || n->balance < -1) n = Rebalance(n);
        // With the height unchanged, no ancestor's balance can have changed either.
        if (n->height == oldHeight) return;
        n = n->parent;
    }
}

bool VVarTree::Remove(const void *item) {
    Node *n = FindNode(item);
    if (!n) return false;
    RemoveNode(n);
    return true;
}

void VVarTree::RemoveNode(Node *z) {
    // Must run while z is still linked, since NextNode follows its links.
    if (cursor == z) cursor = NextNode(z);
    Node *start;
    if (z->left && z->right) {
        // The successor node itself takes z's place, with no item moved between nodes, so pointers
        // to the other nodes, the cursor among them, stay valid.
        Node *s = z->right;
        while (s->left) s = s->left;
        if (s == z->right) {
            start = s;
        } else {
            start = s->parent;
            ReplaceChild(s->parent, s, s->right);
            s->right = z->right;
            s->right->parent = s;
        }
        ReplaceChild(z->parent, z, s);
        s->left = z->left;
        s->left->parent = s;
        // Retrace compares against the height this position had before the removal, so s must take
        // over z's value.
        s->height = z->height;
        s->balance = z->balance;
    } else {
        start = z->parent;
        ReplaceChild(z->parent, z, z->left ? z->left : z->right);
    }
    Delete(z->item);
    delete z;
    --count;
    Retrace(start);
}

void *VVarTree::Shift() {
    Node *n = FirstNode();
    if (!n) return nullptr;
    // RemoveNode deletes the stored item, so the copy has to come first.
    void *copy = Copy(n->item);
    RemoveNode(n);
    return copy;
}

VVarTree::Node *VVarTree::StartAt(const void *item) {
    if (!item) return cursor = FirstNode();
    // best is the smallest item met that is greater than the wanted one. With 10, 20 and 30
    // stored, 15 starts at 20, while 35 leaves the cursor null and Next has nothing to return.
    Node *n = root, *best = nullptr;
    while (n) {
        int c = Compare(item, n->item);
        if (c == 0) return cursor = n;
        if (c < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return cursor = best;
}

void *VVarTree::Next() {
    if (!cursor) return nullptr;
    void *item = cursor->item;
    // Advanced before returning, so the caller may remove the item just received and still
    // continue.
    cursor = NextNode(cursor);
    return item;
}

void VVarTree::DumpSubtree(const Node *n, int depth) const {
    if (!n) return;
    // The right side goes first, so the output reads as the tree turned on its side, largest item
    // on top.
    if (n->right && n->right->parent != n)
        TreeDebugLine("ORPHANED NODE!\n");
    else
        DumpSubtree(n->right, depth + 1);
    StrBuf line;
    for (int i = 0; i < depth; ++i) line.Append("  ");
    Dump(n->item, line);
    line.Append("\n");
    TreeDebugLine(line.Text());
    if (n->left && n->left->parent != n)
        TreeDebugLine("ORPHANED NODE!\n");
    else
        DumpSubtree(n->left, depth + 1);
}

void VVarTree::DumpTree() const {
    DumpSubtree(root, 0);
}

int VVarTree::CheckOrder() const {
    int problems = 0, seen = 0;
    Node *prev = nullptr;
    for (Node *n = FirstNode(); n; n = NextNode(n)) {
        ++seen;
        // Equal neighbours count as a problem too, since Put adds no second node for an equal
        // item.
        if (prev && Compare(prev->item, n->item) >= 0) {
            ++problems;
            TreeDebugLine("Nodes are out of order!\n");
            DebugPrint(prev->item);
            DebugPrint(n->item);
        }
        prev = n;
    }
    if (seen != count) {
        ++problems;
        StrBuf line;
        line << "Expected " << count << " nodes, but only saw " << seen << "!\n";
        TreeDebugLine(line.Text());
        DumpTree();
    }
    return problems;
}
