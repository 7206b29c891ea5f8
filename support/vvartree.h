// A balanced (AVL) binary tree of untyped items. Ordering, copying and
// deleting items are operations of the subclass, so the tree can hold any
// record type.
#pragma once

class Error;
class StrBuf;
class VVarTree;

struct VVarTreeNode {
    void *item;
    VVarTreeNode *parent;
    VVarTreeNode *left;
    VVarTreeNode *right;
    int balance;  // height of left subtree minus height of right subtree
    int height;   // 1 for a leaf
    VVarTree *tree;

    void *Item() const { return item; }
};

class VVarTree {
public:
    using Node = VVarTreeNode;

    VVarTree();
    // Frees the nodes only: a subclass clears the tree in its own destructor,
    // while its Delete is still in effect.
    virtual ~VVarTree();
    VVarTree(const VVarTree &) = delete;
    VVarTree &operator=(const VVarTree &) = delete;

    virtual int Compare(const void *a, const void *b) const = 0;
    virtual void *Copy(const void *item) const = 0;
    virtual void Delete(void *item) const = 0;
    virtual void Dump(const void *item, StrBuf &out) const = 0;
    virtual bool CanAdd(Error *e) const;
    virtual void *Replace(void *old, const void *item) const;
    virtual void DebugPrint(const void *item) const;

    void Clear();
    // mode 0 inserts only, 1 replaces only, 2 inserts or replaces. Returns
    // the stored item, or null.
    void *Put(const void *item, Error *e, int mode = 2);
    void *Get(const void *item) const;
    Node *FindNode(const void *item) const;
    Node *FindNearestNode(const void *item) const;
    Node *FirstNode() const;
    Node *LastNode() const;
    static Node *NextNode(Node *n);
    static Node *PrevNode(Node *n);
    bool Remove(const void *item);
    // A copy of the smallest item (the caller owns it); its node is removed.
    void *Shift();
    Node *StartAt(const void *item);
    void *Next();
    int Count() const { return count; }
    Node *Root() const { return root; }

    void DumpTree() const;
    int CheckOrder() const;

private:
    void RemoveNode(Node *n);
    void Retrace(Node *n);
    Node *Rebalance(Node *n);
    Node *RotateLeft(Node *n);
    Node *RotateRight(Node *n);
    void ReplaceChild(Node *parent, Node *old, Node *with);
    void DumpSubtree(const Node *n, int depth) const;
    static void Update(Node *n);

    Node *root;
    Node *cursor;
    int count;
};
