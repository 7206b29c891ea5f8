// Whether the request's repository exists in v9d ("repos -E //depot/repo").
#pragma once

#include "v9client/qbv9client.h"

namespace QB {

class CheckRepoExists : public V9Client {
public:
    explicit CheckRepoExists(V9Config *config);
    ~CheckRepoExists() override;

    // False also when the server reported an error (logged).
    bool Exists();

    void OutputStat(StrDict *varList) override;

private:
    bool exists;
};

}  // namespace QB
