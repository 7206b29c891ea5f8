// ProgressReport: progress counters with change flags, reported to the
// subclass at most once per 500 ms except for final reports.
#pragma once

#include <cstdint>

#include "support/datetime.h"
#include "support/strbuf.h"

class ProgressReport {
public:
    // Change flags.
    enum { FlagDescription = 1, FlagUnits = 2, FlagTotal = 4, FlagPosition = 8, FlagInitial = 16 };
    // Values of final: a step, finished, finished with failure.
    enum { ReportStep = 0, ReportDone = 1, ReportFailed = 2 };
    enum { ThrottleMs = 500 };

    ProgressReport();
    virtual ~ProgressReport();
    ProgressReport(const ProgressReport &) = delete;
    ProgressReport &operator=(const ProgressReport &) = delete;

    virtual void Description(const StrPtr &text);
    virtual void Units(int units);
    virtual void Total(int64_t total);
    virtual void Position(int64_t position, int final);
    virtual void Increment(int64_t delta, int final);
    virtual void ConsiderReport(int final);
    // Reports the fields whose flags are set and clears the flags.
    virtual void DoReport(int final) = 0;

    int64_t GetTotal() const { return total; }
    int64_t GetPosition() const { return position; }

protected:
    int flags;
    StrBuf description;
    int units;
    int64_t total;           // -1 while open
    int64_t position;
    int64_t reserved;        // kept for the subclass
    int pendingFinal;        // kept for the subclass: a final report is due
    Timer timer;             // time since the last report
};
