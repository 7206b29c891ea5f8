// The remote helper's read conversations with v9d: the depot's refs
// ("graph show-ref") and a pack of what the local repository lacks
// ("graph pack-objects").
//
// What the server answers reaches Git as ref names and file names, so
// every row is checked here: a ref name must be one Git takes as it is
// (and no option), an id 40 hexadecimal digits, and the HEAD row must name
// a ref under refs/.  Rows that are not are logged and dropped.  A row
// named REF^{} (REF such a name, with an id) is no ref: it gives what the
// annotated tag REF finally names, as Git's servers list it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/reftable.h"
#include "v9client/qbv9client.h"

namespace QB {

// (name, id) in the order the server sent them; an id may be empty.
using RefList = std::vector<std::pair<std::string, std::string>>;

class ShowRef : public V9Client {
public:
    explicit ShowRef(V9Config *config);
    ~ShowRef() override;

    // Runs "graph show-ref -n <repo>" and returns the rows.  A server error
    // is logged; the rows received before it are returned.
    const RefList &Refs();
    // The same, each row added to table as it arrives (a later row of a
    // name replacing an earlier one) instead of being collected, and each
    // tag's peeled id to peeled under the tag's name.
    void ListInto(RefTable *table, RefTable *peeled);
    // One tagged row of the server's answer.
    void OutputStat(StrDict *varList) override;

    // The rows collected so far.
    const RefList &Rows() const { return mRefs; }
    // The peeled ids collected so far, as (tag name, id).
    const RefList &PeeledRows() const { return mPeeled; }
    // The ref the HEAD row named; empty when there was none.
    const std::string &HeadRef() const { return mHeadRef; }

private:
    void Run();

    RefList mRefs;
    RefList mPeeled;
    RefTable *mInto = nullptr;        // not owned; where rows go instead of mRefs
    RefTable *mPeeledInto = nullptr;  // not owned; the same for mPeeled
    std::string mHeadRef;
};

class PackObjects : public V9Client {
public:
    explicit PackObjects(V9Config *config);
    ~PackObjects() override;

    // Asks for one pack of revs (each "WANT" or "HAVE..WANT"), which the
    // server writes into outDir (the only local directory it may write
    // to); returns the pack's file name as the server named it.  Throws
    // QbV9Exception when the server reports an error.
    std::string Pack(const std::string &outDir, const StrVec &revs);
    void OutputStat(StrDict *varList) override;

private:
    std::string packName;
};

}  // namespace QB
