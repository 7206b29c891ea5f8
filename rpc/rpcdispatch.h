// Handler tables of the RPC dispatch loop.  A table is static data: rows of
// {function name, handler}, ended by a row with a null name.  Tables added
// later hide rows of the same name in earlier ones.
#pragma once

#include "support/vararray.h"

class CharTrie;
class Error;
class Rpc;

struct RpcDispatch {
    const char *name;
    void (*function)(Rpc *rpc, Error *e);
};

class RpcDispatcher {
public:
    RpcDispatcher();
    ~RpcDispatcher();
    RpcDispatcher(const RpcDispatcher &) = delete;
    RpcDispatcher &operator=(const RpcDispatcher &) = delete;

    void AddTable(const RpcDispatch *table);

    // The row for name: the last table first, the first row within a table.
    const RpcDispatch *Find(const char *name) const;

    // Indexes every table present (a later table wins, as in the walk);
    // tables added afterwards are still walked first.  Returns the number
    // of tables indexed minus 1.
    int BuildIndex();
    void DropIndex();

    int TableCount() const { return tables.Count(); }

private:
    VarArray tables;
    CharTrie *index;
    int indexedUpTo;  // last table the index covers; -1 without index
};

// The table every service starts with.
extern const RpcDispatch rpcBuiltinTable[];
