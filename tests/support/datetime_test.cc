/*
 * Checks date parsing, formatting, elapsed-time texts, nanosecond arithmetic and a millisecond
 * timer against fixed expected results. Most cases revolve around one sample instant, which is
 * read or printed under time zones chosen through the TZ variable. The zone is process-wide state,
 * so it has to be set before a conversion and is dropped after each test. Failures are read from
 * an Error object, whose text must quote the rejected input. The timer runs on a replaceable
 * clock, so its results don't depend on real time.
 */
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/error.h"
#include "support/strbuf.h"

namespace {

// 2024-03-05 10:20:30 UTC, a Tuesday.
const int64_t kSample = 1709634030;

// TZ outlives a single test, so TearDown unsets it to keep one test's zone from shifting the local
// times of the next.
class DateTimeTest : public ::testing::Test {
protected:
    void TearDown() override { UseZone(nullptr); }

    static void UseZone(const char *tz)
    {
        if (tz)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        // The C library caches the zone rules; tzset makes it read the changed TZ before the next
        // conversion.
        tzset();
    }

    static std::string Str(const StrBuf &b) { return std::string(b.Text(), b.Length()); }

    static std::string ErrText(const Error &e)
    {
        StrBuf b;
        e.Fmt(&b, 0);
        return Str(b);
    }
};

// One input with its expected outcome. The value -1 can serve as the failure mark because the
// valid cases have instants of zero or later; wholeDay isn't looked at for a failing case.
struct ParseCase {
    const char *text;
    int64_t when;      // -1: invalid date
    int wholeDay;
};

void CheckParses(const char *zone, const ParseCase *cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const ParseCase &c = cases[i];
        DateTime d;
        // A fresh Error and DateTime for each case keep an earlier failure from showing up in a
        // later one.
        Error e;
        d.Set(c.text, &e);
        if (c.when < 0) {
            EXPECT_TRUE(e.Test()) << zone << " '" << c.text << "'";
            StrBuf b;
            e.Fmt(&b, 0);
            EXPECT_EQ(std::string(b.Text()), std::string("Invalid date '") + c.text + "'.");
            // A failure leaves nothing of the half-parsed date behind.
            EXPECT_EQ(d.Value(), 0) << zone << " '" << c.text << "'";
            EXPECT_EQ(d.IsWholeDay(), 0) << zone << " '" << c.text << "'";
            continue;
        }
        EXPECT_FALSE(e.Test()) << zone << " '" << c.text << "'";
        EXPECT_EQ(d.Value(), c.when) << zone << " '" << c.text << "'";
        EXPECT_EQ(d.IsWholeDay(), c.wholeDay) << zone << " '" << c.text << "'";
    }
}

TEST_F(DateTimeTest, SetUnderUtc)
{
    UseZone("UTC0");
    // Midnight of the sample day is 1709634030 - 37230 = 1709596800, since 10:20:30 is 37230
    // seconds. A zone in the text is taken off to reach UTC: 10:20:30 at -0500 is 15:20:30 UTC,
    // hence + 5 * 3600, while 0130 without a sign lies east and subtracts 5400. A date without a
    // time counts as a whole day; a Unix number or an empty text doesn't.
    const ParseCase cases[] = {
        { "1234567890", 1234567890, 0 },
        { "", 0, 0 },
        { "2024/03/05", 1709596800, 1 },
        { "2024-03-05", 1709596800, 1 },
        { "03/05/2024", 1709596800, 1 },             // month/day/year
        { "124/03/05", 1709596800, 1 },              // years since 1900
        { "2024/03/05 10:20:30", kSample, 0 },
        { "2024/03/05:10:20:30", kSample, 0 },
        { "2024/03/05 10:20:30 -0500 EST", kSample + 5 * 3600, 0 },
        { "2024/03/05 10:20:30 0130 ", kSample - 5400, 0 },
        { "2024/03/05 10:20:30-0500 ", kSample + 5 * 3600, 0 },
        { "2024/03/05 10:20:30 +0500 EST", -1, 0 },  // '+' is not accepted
        { "2024/03/05 10:20:30 -0500", -1, 0 },      // blank after the zone required
        { "2024/03/05 10:20:30 -05 EST", -1, 0 },
        { "2024/03/05 10:20:30 junk", -1, 0 },
        { "1969/12/31 00:00:00", -1, 0 },            // before the epoch
        { "99999999999999999999", -1, 0 },           // does not fit 64 bits
        { "2024/03/05 99999999999:00:00", -1, 0 },
        { "2147483647/1/1", -1, 0 },                 // date part ends, year too large
        { "1/1/99999999999", -1, 0 },
    };
    CheckParses("UTC", cases, sizeof cases / sizeof cases[0]);

    DateTime now;
    Error e;
    now.Set("now", &e);
    // The clock may tick between Set and time, so a difference of up to two seconds passes.
    EXPECT_LE(std::llabs(now.Value() - int64_t(time(nullptr))), 2);
}

TEST_F(DateTimeTest, SetUnderAPlusFiveThirtyZone)
{
    // POSIX TZ strings give the offset with the sign reversed: IST-5:30 is five and a half hours
    // ahead of UTC, which is 19800 seconds.
    UseZone("IST-5:30");
    // Local midnight comes 19800 seconds before UTC midnight, and 15:50:30 local is the sample's
    // 10:20:30 UTC. Unix numbers don't depend on the zone.
    const ParseCase cases[] = {
        { "2024/03/05", 1709596800 - 19800, 1 },     // local midnight
        { "03/05/2024", 1709596800 - 19800, 1 },
        { "2024/03/05 15:50:30", kSample, 0 },
        // An explicit zone gives the same instant whatever the local zone.
        { "2024/03/05 10:20:30 -0500 EST", kSample + 5 * 3600, 0 },
        { "2024/03/05 10:20:30 0000 UTC", kSample, 0 },
        { "1234567890", 1234567890, 0 },
    };
    CheckParses("IST", cases, sizeof cases / sizeof cases[0]);
    // TzOffset has the everyday sign, positive east of Greenwich, unlike the TZ string.
    EXPECT_EQ(DateTime(kSample).TzOffset(), 19800);
}

TEST_F(DateTimeTest, FormattersUnderFixedZones)
{
    using Fmt = void (DateTime::*)(char *) const;
    // Each row prints the same instant through a member pointer, so only zone and formatter vary.
    // Under IST, Fmt moves to local time, while the ISO and RFC 1123 forms stay in UTC.
    // FmtUtcWithOffset prints the UTC clock time beside the local zone's offset, without a plus
    // sign for zones to the east; FmtTz does write the plus.
    struct Case {
        const char *zone;
        Fmt fmt;
        const char *expected;
    } cases[] = {
        { "UTC0", &DateTime::Fmt, "2024/03/05 10:20:30" },
        { "UTC0", &DateTime::FmtUtc, "2024/03/05 10:20:30" },
        { "UTC0", &DateTime::FmtDate, "2024/03/05" },
        { "UTC0", &DateTime::FmtISO8601, "2024-03-05T10:20:30+00:00" },
        { "UTC0", &DateTime::FmtISO8601Compact, "20240305T102030Z" },
        { "UTC0", &DateTime::FmtRfc1123, "Tue, 05 Mar 2024 10:20:30 GMT" },
        { "UTC0", &DateTime::FmtUtcWithOffset, "2024-03-05 10:20:30.000000000 0000" },
        { "UTC0", &DateTime::FmtTz, "+0000 UTC" },
        { "IST-5:30", &DateTime::Fmt, "2024/03/05 15:50:30" },
        { "IST-5:30", &DateTime::FmtUtc, "2024/03/05 10:20:30" },
        { "IST-5:30", &DateTime::FmtDate, "2024/03/05" },
        { "IST-5:30", &DateTime::FmtDateUtc, "2024/03/05" },
        { "IST-5:30", &DateTime::FmtISO8601, "2024-03-05T10:20:30+00:00" },
        { "IST-5:30", &DateTime::FmtRfc1123, "Tue, 05 Mar 2024 10:20:30 GMT" },
        { "IST-5:30", &DateTime::FmtUtcWithOffset, "2024-03-05 10:20:30.000000000 0530" },
        { "IST-5:30", &DateTime::FmtTz, "+0530 IST" },
        { "NST3:30", &DateTime::FmtTz, "-0330 NST" },
        { "NST3:30", &DateTime::FmtUtcWithOffset, "2024-03-05 10:20:30.000000000 -0330" },
    };
    for (const Case &c : cases) {
        UseZone(c.zone);
        // The formatters receive a bare pointer and no length, so the caller has to supply a
        // buffer of DateTimeBufSize.
        char buf[DateTimeBufSize];
        (DateTime(kSample).*c.fmt)(buf);
        EXPECT_STREQ(buf, c.expected) << c.zone;
    }

    UseZone("IST-5:30");
    StrBuf out;
    // The prefix is still there afterwards because FmtUnixWithZone appends to the buffer rather
    // than replacing its content.
    out.Set("t=");
    DateTime(kSample).FmtUnixWithZone(&out);
    EXPECT_EQ(Str(out), "t=1709634030 +0530");
}

TEST_F(DateTimeTest, TimesThatCannotBeBrokenDownUseTheFixedTexts)
{
    UseZone("UTC0");
    using Fmt = void (DateTime::*)(char *) const;
    // INT64_MAX seconds lies in a year that doesn't fit the int field of struct tm, so the
    // conversion fails and each formatter falls back to a constant text. The fallbacks differ in
    // detail: Fmt and FmtUtc give a date alone, the others a time one second past the epoch.
    struct Case {
        Fmt fmt;
        const char *expected;
    } cases[] = {
        { &DateTime::Fmt, "1970/01/01" },
        { &DateTime::FmtUtc, "1970/01/01" },
        { &DateTime::FmtISO8601, "1970-01-01T00:00:01+00:00" },
        { &DateTime::FmtISO8601Compact, "19700101T000001Z" },
        { &DateTime::FmtRfc1123, "Thu, 01 Jan 1970 00:00:01 GMT" },
        { &DateTime::FmtUtcWithOffset, "1970/01/01 00:00:01.000000000 -0000" },
    };
    for (const Case &c : cases) {
        char buf[DateTimeBufSize];
        (DateTime(INT64_MAX).*c.fmt)(buf);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST_F(DateTimeTest, Rfc1123RoundTripAndRejects)
{
    // The local zone is deliberately not UTC: the text says GMT, so the parsed instant must not
    // move by 19800 seconds.
    UseZone("IST-5:30");
    int64_t t = 0;
    Error e;
    DateTime::ParseRfc1123(&t, "Tue, 05 Mar 2024 10:20:30 GMT", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(t, kSample);

    const char *bad[] = {
        "Tue, 05 Mar 2024 10:20",             // too short
        "Tux, 05 Mar 2024 10:20:30 GMT",
        "Tue 05 Mar 2024 10:20:30 GMT",
        "Tue, 05 Mrz 2024 10:20:30 GMT",
        "Tue, 5  Mar 2024 10:20:30 GMT",
        "Tue, 31 Feb 2024 10:20:30 GMT",      // no such day
        "Tue, 05 Mar 2024 25:20:30 GMT",
        "Tue, 05 Mar 2024 10-20-30 GMT",
    };
    for (const char *b : bad) {
        Error err;
        // The value 42 is a marker that shows a rejected text leaves the caller's variable
        // untouched.
        int64_t out = 42;
        DateTime::ParseRfc1123(&out, b, &err);
        EXPECT_EQ(ErrText(err), std::string("Invalid date '") + b + "'.");
        EXPECT_EQ(out, 42);
    }
}

// The number before the zone is already the instant, so +0530, -0000 and 0100 all yield the same
// value. On success the cursor ends right after the four zone digits, leaving " next" with its
// blank for the caller. A missing zone, a zone of two digits and a missing number are errors; rest
// is null there because it isn't compared.
TEST_F(DateTimeTest, UnixWithZone)
{
    struct Case {
        const char *text;
        bool ok;
        int64_t when;
        const char *rest;
    } cases[] = {
        { "1709634030 +0530 next", true, kSample, " next" },
        { "1709634030 -0000", true, kSample, "" },
        { "1709634030 0100", true, kSample, "" },
        { "1709634030", false, 0, nullptr },
        { "1709634030 +53", false, 0, nullptr },
        { "x 0000", false, 0, nullptr },
    };
    for (const Case &c : cases) {
        const char *cursor = c.text;
        int64_t out = 0;
        Error e;
        DateTime::ParseUnixWithZone(&out, &cursor, &e);
        EXPECT_EQ(!e.Test(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.when);
            EXPECT_STREQ(cursor, c.rest);
        }
    }
}

TEST_F(DateTimeTest, ElapsedTexts)
{
    char buf[DateTimeBufSize];
    DateTime start(1000);
    // 3725 seconds is 1 * 3600 + 2 * 60 + 5. Hours aren't folded into days, so 100 hours prints
    // with three digits below.
    start.FmtElapsed(buf, DateTime(1000 + 3725));
    EXPECT_STREQ(buf, "01:02:05");
    start.FmtElapsed(buf, DateTime(1000 + 100 * 3600));
    EXPECT_STREQ(buf, "100:00:00");
    start.FmtElapsedIso(buf, DateTime(1000 + 3725));
    EXPECT_STREQ(buf, "PT01H02M05S");

    StrBuf out, suffix;
    suffix.Set("x");
    // Exactly 48 hours is still written as a clock time; one second more switches to whole days,
    // 172801 / 86400 = 2. The output is replaced on each call, whereas the suffix is edited in
    // place and still has just one blank after the second call.
    DateTime::FmtElapsedDays(172800, &out, &suffix);
    EXPECT_EQ(Str(out), "48:00:00");
    EXPECT_EQ(Str(suffix), "x ");
    DateTime::FmtElapsedDays(172801, &out, &suffix);
    EXPECT_EQ(Str(out), "2");
    EXPECT_EQ(Str(suffix), "x ");

    // The precision shrinks as the value grows: three decimals below a second, two below ten, one
    // below a hundred, then none. Digits are cut off, not rounded, so 9999 gives 9.99 and the text
    // never jumps to 10.0 early.
    struct Case {
        int ms;
        const char *text;
    } cases[] = {
        { 0, ".000" },      { 5, ".005" },      { 123, ".123" },     { 999, ".999" },
        { 1000, "1.00" },   { 1234, "1.23" },   { 9999, "9.99" },    { 10000, "10.0" },
        { 12345, "12.3" },  { 99999, "99.9" },  { 100000, "100" },   { 123456, "123" },
    };
    for (const Case &c : cases) {
        StrBuf s;
        FormatElapsedMs(&s, c.ms);
        EXPECT_EQ(Str(s), c.text) << c.ms;
    }
}

TEST_F(DateTimeTest, HighPrecision)
{
    UseZone("UTC0");
    // Nanoseconds are padded to nine digits; without the zeros, 42 would read as a much larger
    // fraction.
    DateTimeHighPrecision a(kSample, 42);
    char buf[DateTimeBufSize];
    a.Fmt(buf);
    EXPECT_STREQ(buf, "2024/03/05 10:20:30 000000042");
    a.FmtISO(buf);
    EXPECT_STREQ(buf, "2024-03-05T10:20:30.000000042Z");

    StrBuf out;
    DateTimeHighPrecision start(10, 0);
    // The gap of 2.5 seconds prints as whole seconds, and a gap below one second switches to
    // milliseconds.
    start.FmtElapsed(&out, DateTimeHighPrecision(12, 500000000));
    EXPECT_EQ(Str(out), "2s");
    start.FmtElapsed(&out, DateTimeHighPrecision(10, 250000000));
    EXPECT_EQ(Str(out), "250ms");

    DateTimeHighPrecision sum(1, 600000000);
    // The nanoseconds carry over: 1.6 + 0.7 = 2.3 seconds. The subtraction then borrows, 2.3 - 1.4
    // = 0.9, so the nanosecond part stays between 0 and 999999999.
    sum += DateTimeHighPrecision(0, 700000000);
    EXPECT_EQ(sum.Seconds(), 2);
    EXPECT_EQ(sum.Nanos(), 300000000);
    sum -= DateTimeHighPrecision(1, 400000000);
    EXPECT_EQ(sum, DateTimeHighPrecision(0, 900000000));
    EXPECT_EQ(sum.ToMillis(), 900);

    DateTimeHighPrecision x(5, 100), y(5, 300), z(6, 0);
    EXPECT_LT(x, y);
    EXPECT_GT(z, y);
    EXPECT_LE(x, x);
    EXPECT_NE(x, y);
    // With equal seconds, Compare returns the nanosecond difference, 100 - 300 = -200, so its
    // result isn't limited to -1, 0 and 1. Diff counts from the object to its argument: 6 s less
    // 5.0000001 s is 999999900 ns.
    EXPECT_EQ(x.Compare(y), -200);
    EXPECT_EQ(z.Compare(x), 1);
    EXPECT_EQ(x.Diff(z), 999999900);

    DateTimeHighPrecision now;
    now.Now();
    EXPECT_GT(now.Seconds(), kSample);
    EXPECT_LT(now.Nanos(), 1000000000);
}

// Time as the fake clock reports it; the test moves it by hand before each Timer call that should
// see a new time.
timeval fakeNow{ 100, 0 };
void FakeClock(timeval *t) { *t = fakeNow; }

TEST_F(DateTimeTest, TimerMeasuresAndRestartsFromTheLastMeasurement)
{
    // The replaced clock is kept so it can be put back below; SetClock is static, and later timers
    // would otherwise read the frozen time.
    Timer::Clock old = Timer::SetClock(FakeClock);
    Timer t;
    fakeNow = { 100, 900000 };
    t.Start();
    fakeNow = { 102, 100000 };
    // From 100.9 to 102.1 seconds is 1200 ms, although the microsecond part went down, so the
    // difference needs a borrow.
    EXPECT_EQ(t.Time(), 1200);
    // The new span begins at 102.1, where the last one ended, so 102.35 reads as 250 ms.
    t.Restart();
    fakeNow = { 102, 350000 };
    EXPECT_EQ(t.Time(), 250);
    Timer::SetClock(old);

    StrBuf text;
    // Both fields join into one count, 12 * 1000000 + 345678, and ParseMicros splits it again.
    Timer::FmtMicros(timeval{ 12, 345678 }, &text);
    EXPECT_EQ(Str(text), "12345678");
    timeval back{ 0, 0 };
    Timer::ParseMicros(&back, text);
    EXPECT_EQ(back.tv_sec, 12);
    EXPECT_EQ(back.tv_usec, 345678);
}

} // namespace
