// Dates and times: DateTime (whole seconds with the date forms users type),
// DateTimeHighPrecision (real-time clock with nanoseconds) and Timer (a
// millisecond stopwatch).  All formatting goes through the system's broken-down
// time; a time that cannot be broken down formats as a fixed 1970 text.
#pragma once

#include <sys/time.h>

#include <cstdint>

class Error;
class StrBuf;
class StrPtr;

// Room for every formatter below.
enum { DateTimeBufSize = 64 };

class DateTime {
public:
    DateTime() : when(0), wholeDay(0) {}
    explicit DateTime(int64_t t) : when(t), wholeDay(0) {}

    static int64_t Now();

    void Set(int64_t t) { when = t; wholeDay = 0; }
    void Set(const char *text, Error *e);
    void SetNow() { Set(Now()); }

    int64_t Value() const { return when; }
    int IsWholeDay() const { return wholeDay; }

    // Local zone offset from UTC at this time in seconds, positive east.
    int TzOffset(int *isDst = nullptr) const;

    static int64_t SubtractLocalOffset(int64_t t);
    static int64_t AddLocalOffset(int64_t t);

    void Fmt(char *buf) const;                 // local yyyy/mm/dd hh:mm:ss
    void FmtUtc(char *buf) const;
    void FmtDate(char *buf) const;             // local yyyy/mm/dd
    void FmtDateUtc(char *buf) const;
    void FmtISO8601(char *buf) const;
    void FmtISO8601Compact(char *buf) const;
    void FmtRfc1123(char *buf) const;
    void FmtUtcWithOffset(char *buf) const;
    void FmtTz(char *buf) const;
    void FmtUnixWithZone(StrBuf *out) const;   // appends

    static void ParseRfc1123(int64_t *out, const char *text, Error *e);
    static void ParseUnixWithZone(int64_t *out, const char **cursor, Error *e);

    // Elapsed time from this time to end.
    void FmtElapsed(char *buf, const DateTime &end) const;
    void FmtElapsedIso(char *buf, const DateTime &end) const;
    // Whole days above two days, else hh:mm:ss with a blank added to suffix.
    static void FmtElapsedDays(int64_t seconds, StrBuf *out, StrBuf *suffix);

private:
    int64_t when;
    int wholeDay;
};

class DateTimeHighPrecision {
public:
    DateTimeHighPrecision() : seconds(0), nanos(0) {}
    DateTimeHighPrecision(int64_t s, int64_t ns);

    void Now();
    int64_t Seconds() const { return seconds; }
    int64_t Nanos() const { return nanos; }

    bool operator==(const DateTimeHighPrecision &o) const { return seconds == o.seconds && nanos == o.nanos; }
    bool operator!=(const DateTimeHighPrecision &o) const { return !(*this == o); }
    bool operator<(const DateTimeHighPrecision &o) const { return Compare(o) < 0; }
    bool operator<=(const DateTimeHighPrecision &o) const { return Compare(o) <= 0; }
    bool operator>(const DateTimeHighPrecision &o) const { return Compare(o) > 0; }
    bool operator>=(const DateTimeHighPrecision &o) const { return Compare(o) >= 0; }
    int Compare(const DateTimeHighPrecision &o) const;

    int64_t ToNanos() const { return seconds * 1000000000 + nanos; }
    int64_t ToMillis() const { return ToNanos() / 1000000; }
    int64_t Diff(const DateTimeHighPrecision &o) const { return o.ToNanos() - ToNanos(); }
    DateTimeHighPrecision &operator+=(const DateTimeHighPrecision &o);
    DateTimeHighPrecision &operator-=(const DateTimeHighPrecision &o);

    // "2s" for whole seconds and more, "250ms" below one second.
    void FmtElapsed(StrBuf *out, const DateTimeHighPrecision &end) const;
    void Fmt(char *buf) const;                 // local, with nanoseconds
    void FmtISO(char *buf) const;              // UTC, with nanoseconds

private:
    void SetTotal(int64_t total);

    int64_t seconds;
    int64_t nanos;
};

class Timer {
public:
    // Clock source of every Timer; replaceable so that throttling can be
    // tested without sleeping.  Returns the previous source.
    using Clock = void (*)(struct timeval *now);
    static Clock SetClock(Clock clock);

    Timer() : start{ 0, 0 }, stop{ 0, 0 } {}

    void Start();
    int Time();                                // ms since Start; sets stop
    void Restart() { start = stop; }

    static void FmtMicros(const struct timeval &t, StrBuf *out);
    static void ParseMicros(struct timeval *t, const StrPtr &text);

private:
    struct timeval start;
    struct timeval stop;
};

// Seconds with three significant digits: .005, 1.23, 12.3, 123.
void FormatElapsedMs(StrBuf *out, int ms);
