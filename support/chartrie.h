// A byte-indexed trie for finding values by name. Built with Insert, then
// Compact shrinks every node's child array to the span of its children.
#pragma once

class CharTrie {
public:
    CharTrie();
    ~CharTrie();
    CharTrie(const CharTrie &) = delete;
    CharTrie &operator=(const CharTrie &) = delete;

    // The empty key sets this node's value. Values are not owned.
    void Insert(const char *key, void *value);
    void Compact();
    void *Find(const char *key) const;
    void *FindUncompacted(const char *key) const;

    int ChildCount() const { return childCount; }
    int FirstChar() const { return firstChar; }

private:
    CharTrie *Child(unsigned char b) const;
    CharTrie *ChildForInsert(unsigned char b);
    void CompactNode();

    CharTrie **children;
    int childCount;
    int firstChar;
    void *value;
};
