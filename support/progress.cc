/*
 * Setters record a value and its change flag. Position and Increment also go through
 * ConsiderReport, which drops steps inside the throttle interval and hands the rest to DoReport.
 */
#include "support/progress.h"

ProgressReport::ProgressReport()
    : flags(FlagInitial), units(0), total(-1), position(0), reserved(0), pendingFinal(0)
{
    timer.Start();
}

ProgressReport::~ProgressReport() = default;

void ProgressReport::Description(const StrPtr &text)
{
    description.Set(text);
    flags |= FlagDescription;
}

void ProgressReport::Units(int u)
{
    units = u;
    flags |= FlagUnits;
}

void ProgressReport::Total(int64_t t)
{
    total = t;
    flags |= FlagTotal;
}

void ProgressReport::Position(int64_t p, int final)
{
    if (p != position) {
        position = p;
        flags |= FlagPosition;
    }
    ConsiderReport(final);
}

void ProgressReport::Increment(int64_t delta, int final)
{
    if (delta) {
        position += delta;
        flags |= FlagPosition;
    }
    ConsiderReport(final);
}

void ProgressReport::ConsiderReport(int final)
{
    // A dropped step leaves its flag set for a later report to carry; final reports skip the time
    // check.
    if (!final && timer.Time() < ThrottleMs)
        return;
    if (!final)
        timer.Restart();
    DoReport(final);
}
