/*
 * Looks up the handler row for a function name across a stack of tables, newest first. Find walks
 * the tables linearly until it reaches the part covered by the optional trie, which then answers
 * for the rest. The trie and the list hold pointers to the caller's rows, so tables must outlive
 * their use here.
 */
#include "rpc/rpcdispatch.h"

#include <cstring>

#include "support/chartrie.h"

RpcDispatcher::RpcDispatcher() : index(nullptr), indexedUpTo(-1) {}

RpcDispatcher::~RpcDispatcher() {
    delete index;
}

void RpcDispatcher::AddTable(const RpcDispatch *table) {
    tables.Put(const_cast<RpcDispatch *>(table));
}

const RpcDispatch *RpcDispatcher::Find(const char *name) const {
    for (int i = tables.Count() - 1; i >= 0; --i) {
        // The index covers this table and all earlier ones, so its answer is final, even when
        // null.
        if (index && i == indexedUpTo) return static_cast<const RpcDispatch *>(index->Find(name));
        auto *row = static_cast<const RpcDispatch *>(tables.Get(i));
        for (; row->name; ++row)
            if (!strcmp(row->name, name)) return row;
    }
    return nullptr;
}

int RpcDispatcher::BuildIndex() {
    DropIndex();
    index = new CharTrie;
    for (int i = 0; i < tables.Count(); ++i) {
        auto *table = static_cast<const RpcDispatch *>(tables.Get(i));
        // Rows are inserted last first, so the first row of a table keeps
        // the name, as the walk finds it.
        int rows = 0;
        while (table[rows].name) ++rows;
        for (int r = rows - 1; r >= 0; --r)
            index->Insert(table[r].name, const_cast<RpcDispatch *>(&table[r]));
    }
    index->Compact();
    indexedUpTo = tables.Count() - 1;
    return indexedUpTo;
}

void RpcDispatcher::DropIndex() {
    delete index;
    index = nullptr;
    indexedUpTo = -1;
}
