// Helpers of the view-map tests.
#pragma once

#include <string>

#include "map/maptable.h"
#include "support/tunable.h"

namespace maptest {

// Restores the process-wide case mode after a test changes it.
class CaseModeGuard {
public:
    explicit CaseModeGuard(int mode) : saved_(StrPtr::CaseMode) { StrPtr::CaseMode = mode; }
    ~CaseModeGuard() { StrPtr::CaseMode = saved_; }

private:
    int saved_;
};

class TunableGuard {
public:
    TunableGuard(int id, int value) : id_(id), saved_(Tunables::Value(id)) { Tunables::SetValue(id, value); }
    ~TunableGuard() { Tunables::SetValue(id_, saved_); }

private:
    int id_, saved_;
};

// The table from the head: "slot<type char>left>right" joined with ' '.
inline std::string Lines(const MapTable &t)
{
    std::string s;
    for (const MapItem *m = t.Head(); m; m = m->Next()) {
        if (!s.empty()) s += ' ';
        s += std::to_string(m->Slot()) + MapTable::TypeChar(m->Type()) + m->Half(0)->Text().Text() + ">" +
             m->Half(1)->Text().Text();
    }
    return s;
}

}  // namespace maptest
