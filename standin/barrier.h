// The barrier faults: the first N commands of a kind, counted from when
// the switch was set, each wait until N have come, or until the wait is
// over.  Sessions may be processes of their own, so they meet in a file
// under the root, one byte per arrival; "fault set" of the switch starts
// it anew.
#pragma once

#include <string>

namespace standin {

struct BarrierOutcome {
    bool waited = false;  // one of the first N
    bool met = false;     // all N came within the wait
    int arrival = 0;      // this one's number, from 1
    int arrived = 0;      // how many had come when it went on
};

std::string BarrierFile(const std::string &root, const std::string &kind);

// Waits at most waitSeconds; false (and why) when the file cannot be used.
bool MeetAtBarrier(const std::string &root, const std::string &kind, int n, int waitSeconds,
                   BarrierOutcome *out, std::string *why);

}  // namespace standin
