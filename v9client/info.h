// What v9d reports about itself ("info"): every tagged field but "func".
#pragma once

#include "v9client/qbv9client.h"

namespace QB {

class Info : public V9Client {
public:
    explicit Info(V9Config *config);
    ~Info() override;

    // Valid until the object goes or InfoMap runs again.  A server error is
    // logged; the map then holds what arrived before it.
    const StrMap &InfoMap();

    void OutputStat(StrDict *varList) override;

private:
    StrMap info;
};

}  // namespace QB
