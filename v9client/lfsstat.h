// Which Git LFS objects the request's depot holds, and their sizes: one
// "graph lfs-stat" run for all objects of a batch.  Reports failure by its
// result; the answer is read by the position of the variables.
#pragma once

#include "lfs/lfsbatch.h"
#include "v9client/qbv9client.h"

namespace QB {

class LfsStat : public V9Client {
public:
    explicit LfsStat(V9Config *config);
    ~LfsStat() override;

    // True when the run recorded no error and the answer holds exactly one
    // record per requested object, each with a valid object id.  Every
    // requested id must be valid: none reaches the server otherwise.
    bool GetStats(const LfsObjVect &objects);

    void OutputStat(StrDict *varList) override;

    // One record per object of the answer, in answer order; size 0 for an
    // object the depot lacks.
    LfsObjVect mObjects;
};

}  // namespace QB
