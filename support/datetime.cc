/*
 * Turns date text into Unix seconds and back, and measures elapsed time in seconds, nanoseconds or
 * timeval ticks. The calendar work is left to the C library: formatters break the stored count
 * down with localtime_r or gmtime_r, while Set and ParseRfc1123 fill a struct tm for mktime or
 * timegm. Code that needs the local zone's offset at the stored moment gets it from TzOffset.
 * Formatters that take a char buffer bound their output by DateTimeBufSize, so the caller's buffer
 * must be at least that large. The date parsers report bad text through an Error that may be null.
 */
#include "support/datetime.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace {

const char *const kDays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
const char *const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

bool Local(int64_t t, struct tm *tm)
{
    time_t tt = time_t(t);
    if (!localtime_r(&tt, tm))
        return false;
    if (tm->tm_year < 0)
        tm->tm_year += 1900;
    return true;
}

bool Utc(int64_t t, struct tm *tm)
{
    time_t tt = time_t(t);
    if (!gmtime_r(&tt, tm))
        return false;
    if (tm->tm_year < 0)
        tm->tm_year += 1900;
    return true;
}

// Minutes to the signed hhmm number that %+05d prints (330 gives 530).
int Hhmm(int offsetSeconds)
{
    // Each full hour adds 40, which turns 60 minutes into 100: 330 + 5 * 40 = 530. Division
    // truncates towards zero, so negative offsets keep their form: -210 - 3 * 40 = -330.
    int m = offsetSeconds / 60;
    return m + (m / 60) * 40;
}

// Process-wide local correction; see DateTime::SubtractLocalOffset.
int LocalOffset()
{
    static const int offset = [] {
        struct tm local = {};
        local.tm_year = 70;
        local.tm_mon = 0;
        local.tm_mday = 2;
        local.tm_isdst = 0;
        time_t a = mktime(&local);
        struct tm utc;
        time_t day = 86400;
        gmtime_r(&day, &utc);
        utc.tm_isdst = 0;
        time_t b = mktime(&utc);
        return int(a - b);
    }();
    return offset;
}

void InvalidDate(Error *e, const char *text)
{
    if (e)
        e->Set(MsgSupp::InvalidDate) << (text ? text : "");
}

// One number of DateTime::Set: digits (none reads 0 and leaves p alone), then
// one separator sep1 or sep2 when present.  False on overflow.
bool ReadNumber(const char *&p, int64_t *out, char sep1, char sep2)
{
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        int d = *p++ - '0';
        // Tested before the multiplication, because signed overflow is undefined; past this check
        // n * 10 + d fits.
        if (n > (INT64_MAX - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *out = n;
    if (sep1 && *p == sep1)
        ++p;
    else if (sep2 && *p == sep2)
        ++p;
    return true;
}

// Values that pass can be narrowed to int without loss. This is no calendar check: month 13
// passes, and mktime carries it into January of the next year.
bool FitsInt(int64_t v) { return v >= 0 && v <= INT_MAX / 2; }

} // namespace

int64_t DateTime::Now()
{
    return int64_t(time(nullptr));
}

// Accepts "now", a plain count of seconds, or a date with an optional time and zone. ReadNumber
// consumes the text from left to right and takes one separator along with each number, so what p
// points at afterwards decides which form the text has.
void DateTime::Set(const char *text, Error *e)
{
    when = 0;
    wholeDay = 0;
    if (!text)
        return;
    if (!strcmp(text, "now")) {
        when = Now();
        return;
    }

    // Every failure leaves the object as a null text would.
    auto invalid = [&] {
        when = 0;
        wholeDay = 0;
        InvalidDate(e, text);
    };

    const char *p = text;
    int64_t first, second, third, hh = 0, mm = 0, ss = 0;
    const char *before = p;
    if (!ReadNumber(p, &first, '/', '-'))
        return invalid();
    // A number with nothing after it is Unix seconds. ReadNumber has already stepped over a
    // separator, so p[-1] must be checked to keep "2024/" from passing as a count; p == before
    // prevents that look back when nothing was consumed.
    if (!*p && (p == before || (p[-1] != '/' && p[-1] != '-'))) {
        when = first;
        return;
    }
    if (!ReadNumber(p, &second, '/', '-') || !ReadNumber(p, &third, ' ', 0))
        return invalid();
    // A colon may join date and time, as in 2024/12/31:10:00:00; a space was already consumed with
    // the third number.
    if (*p == ':')
        ++p;

    int64_t year, month, day;
    // No day exceeds 31, so a larger third number must be the year: 12/31/2024 is read as month,
    // day, year, and 2024/12/31 as year, month, day.
    if (third > 31) {
        year = third;
        month = first;
        day = second;
    } else {
        year = first;
        month = second;
        day = third;
    }
    // tm_year counts from 1900, so 2024 becomes 124, while a short year such as 99 already has
    // that form.
    if (year > 1900)
        year -= 1900;

    bool hasTime = *p != 0;
    if (!hasTime)
        wholeDay = 1;
    else if (!ReadNumber(p, &hh, ':', 0) || !ReadNumber(p, &mm, ':', 0) ||
             !ReadNumber(p, &ss, 0, 0))
        return invalid();

    bool hasZone = false;
    int zoneOffset = 0;
    if (*p) {
        // The zone is hhmm with an optional minus and must be followed by a space, as in "-0800
        // PST"; what comes after that space is not read. The digit loop returns at a terminating
        // NUL, so z[4] is reached only after four digits.
        const char *z = p;
        if (*z == ' ')
            ++z;
        int sign = 1;
        if (*z == '-') {
            sign = -1;
            ++z;
        }
        for (int i = 0; i < 4; ++i)
            if (z[i] < '0' || z[i] > '9')
                return invalid();
        if (z[4] != ' ')
            return invalid();
        int zh = (z[0] - '0') * 10 + (z[1] - '0');
        int zm = (z[2] - '0') * 10 + (z[3] - '0');
        zoneOffset = sign * (zh * 3600 + zm * 60);
        hasZone = true;
    }

    if (!FitsInt(year) || !FitsInt(month) || !FitsInt(day) || !FitsInt(hh) ||
        !FitsInt(mm) || !FitsInt(ss))
        return invalid();

    struct tm tm = {};
    tm.tm_year = int(year);
    tm.tm_mon = int(month) - 1;
    tm.tm_mday = int(day);
    tm.tm_hour = int(hh);
    tm.tm_min = int(mm);
    tm.tm_sec = int(ss);
    // -1 makes mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == time_t(-1))
        return invalid();
    when = int64_t(t);
    // mktime took the fields as local time. Adding the local offset reads them as UTC instead, and
    // subtracting the named zone's offset gives the real moment. For 10:00:00 -0800 on a machine
    // at +0100, mktime yields 09:00 UTC; plus 3600 is 10:00, minus -28800 is 18:00 UTC. TzOffset
    // reads when, so when must be assigned first.
    if (hasZone)
        when = TzOffset() + when - zoneOffset;
    if (when < 0)
        return invalid();
}

// Reads the UTC fields of when as if they were local time and takes the difference. At +0100 that
// gives a moment 3600 seconds earlier, so the result is 3600, positive to the east. A failed
// conversion gives 0. isDst may be null.
int DateTime::TzOffset(int *isDst) const
{
    struct tm local, utc;
    time_t t = time_t(when);
    if (!localtime_r(&t, &local) || !gmtime_r(&t, &utc)) {
        if (isDst)
            *isDst = 0;
        return 0;
    }
    // gmtime_r leaves this flag at 0. Without the copy, mktime would read a summer date as
    // standard time, and the offset would typically come out an hour short.
    utc.tm_isdst = local.tm_isdst;
    if (isDst)
        *isDst = local.tm_isdst > 0;
    time_t back = mktime(&utc);
    return back == time_t(-1) ? 0 : int(when - int64_t(back));
}

int64_t DateTime::SubtractLocalOffset(int64_t t) { return t - LocalOffset(); }
int64_t DateTime::AddLocalOffset(int64_t t) { return t + LocalOffset(); }

void DateTime::Fmt(char *buf) const
{
    struct tm tm;
    // When the C library cannot break the time down, a fixed date is written, so buf still ends up
    // as a terminated string. The other calendar formatters do the same.
    if (!Local(when, &tm)) {
        strcpy(buf, "1970/01/01");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void DateTime::FmtUtc(char *buf) const
{
    struct tm tm;
    if (!Utc(when, &tm)) {
        strcpy(buf, "1970/01/01");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void DateTime::FmtDate(char *buf) const
{
    struct tm tm;
    if (!Local(when, &tm)) {
        strcpy(buf, "1970/01/01");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void DateTime::FmtDateUtc(char *buf) const
{
    struct tm tm;
    if (!Utc(when, &tm)) {
        strcpy(buf, "1970/01/01");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void DateTime::FmtISO8601(char *buf) const
{
    struct tm tm;
    if (!Utc(when, &tm)) {
        strcpy(buf, "1970-01-01T00:00:01+00:00");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void DateTime::FmtISO8601Compact(char *buf) const
{
    struct tm tm;
    if (!Utc(when, &tm)) {
        strcpy(buf, "19700101T000001Z");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void DateTime::FmtRfc1123(char *buf) const
{
    struct tm tm;
    // The range checks keep the weekday and month valid as indexes into kDays and kMonths. The
    // names come from those tables, so the locale cannot change them.
    if (!Utc(when, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
        strcpy(buf, "Thu, 01 Jan 1970 00:00:01 GMT");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
             tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void DateTime::FmtUtcWithOffset(char *buf) const
{
    struct tm tm;
    if (!Utc(when, &tm)) {
        strcpy(buf, "1970/01/01 00:00:01.000000000 -0000");
        return;
    }
    // %-.4d pads to four digits and shows a sign only when negative: 530 prints as 0530 and -800
    // as -0800.
    snprintf(buf, DateTimeBufSize, "%04d-%02d-%02d %02d:%02d:%02d.000000000 %-.4d",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             Hhmm(TzOffset()));
}

// Writes the offset first and adds the zone name only when it is non-empty printable ASCII, so
// each early return leaves a complete string such as "+0530".
void DateTime::FmtTz(char *buf) const
{
    int isDst = 0;
    int off = TzOffset(&isDst);
    int n = snprintf(buf, DateTimeBufSize, "%+05d", Hhmm(off));
    tzset();
    // tzname[0] is the standard name and tzname[1] the daylight saving one; tzset fills both.
    const char *name = tzname[isDst ? 1 : 0];
    if (!name || !*name)
        return;
    for (const char *c = name; *c; ++c)
        if (*c < 0x20 || *c > 0x7e)
            return;
    snprintf(buf + n, DateTimeBufSize - n, " %s", name);
}

// Appends the form that ParseUnixWithZone reads, such as "1700000000 +0100", keeping what out
// already holds.
void DateTime::FmtUnixWithZone(StrBuf *out) const
{
    char buf[DateTimeBufSize];
    snprintf(buf, sizeof buf, "%lld %+05d", (long long)when, Hhmm(TzOffset()));
    out->Append(buf);
}

void DateTime::ParseRfc1123(int64_t *out, const char *text, Error *e)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    auto digits = [](const char *p, int n, int *v) {
        *v = 0;
        // Exactly n digits are required, whereas ReadNumber takes a run of any length.
        for (int i = 0; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9')
                return false;
            *v = *v * 10 + (p[i] - '0');
        }
        return true;
    };
    // The fixed positions below reach index 24, so the text must have at least 25 characters
    // before they are read.
    if (!text || strlen(text) <= 23 || strlen(text) < 25)
        return InvalidDate(e, text);
    bool dayOk = false;
    for (const char *d : kDays)
        dayOk |= !strncmp(text, d, 3);
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (!strncmp(text + 8, kMonths[i], 3))
            month = i;
    int mday, year, hh, mm, ss;
    if (!dayOk || strncmp(text + 3, ", ", 2) || !digits(text + 5, 2, &mday) || text[7] != ' ' ||
        month < 0 || text[11] != ' ' || !digits(text + 12, 4, &year) || text[16] != ' ' ||
        !digits(text + 17, 2, &hh) || text[19] != ':' || !digits(text + 20, 2, &mm) ||
        text[22] != ':' || !digits(text + 23, 2, &ss))
        return InvalidDate(e, text);
    if (mday < 1 || mday > 31 || hh > 23 || mm > 59 || ss > 60)
        return InvalidDate(e, text);
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = mday;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC whatever the local zone is, and writes the normalised date
    // back into tm, which the next check relies on.
    time_t t = timegm(&tm);
    // A normalised day of month means the date does not exist (Feb 30).
    if (t == time_t(-1) || tm.tm_mday != mday)
        return InvalidDate(e, text);
    *out = int64_t(t);
}

// Reads seconds, one space, an optional sign and four digits. The zone is checked for form but not
// applied, as Unix seconds do not depend on it. On success the cursor moves just past the zone; on
// failure neither it nor *out changes.
void DateTime::ParseUnixWithZone(int64_t *out, const char **cursor, Error *e)
{
    const char *text = *cursor;
    const char *p = text;
    int64_t n = 0;
    const char *start = p;
    while (*p >= '0' && *p <= '9') {
        int d = *p++ - '0';
        if (n > (INT64_MAX - d) / 10)
            return InvalidDate(e, text);
        n = n * 10 + d;
    }
    if (p == start || *p != ' ')
        return InvalidDate(e, text);
    ++p;
    if (*p == '+' || *p == '-')
        ++p;
    for (int i = 0; i < 4; ++i)
        if (p[i] < '0' || p[i] > '9')
            return InvalidDate(e, text);
    *out = n;
    *cursor = p + 4;
}

namespace {

// fmt must take three long long values: hours, minutes, seconds. The sign is split off first, so
// it appears once in front: -3725 gives -01:02:05. Hours are not wrapped into days.
void Elapsed(char *buf, const char *fmt, int64_t d)
{
    const char *sign = "";
    if (d < 0) {
        sign = "-";
        d = -d;
    }
    int n = snprintf(buf, DateTimeBufSize, "%s", sign);
    snprintf(buf + n, DateTimeBufSize - n, fmt, (long long)(d / 3600), (long long)(d / 60 % 60),
             (long long)(d % 60));
}

} // namespace

void DateTime::FmtElapsed(char *buf, const DateTime &end) const
{
    Elapsed(buf, "%02lld:%02lld:%02lld", end.when - when);
}

void DateTime::FmtElapsedIso(char *buf, const DateTime &end) const
{
    Elapsed(buf, "PT%02lldH%02lldM%02lldS", end.when - when);
}

void DateTime::FmtElapsedDays(int64_t seconds, StrBuf *out, StrBuf *suffix)
{
    char buf[DateTimeBufSize];
    // Above two days only the whole days are written, and suffix stays as it is: 259200 gives "3".
    // Exactly 172800 still prints as 48:00:00.
    if (seconds > 172800) {
        snprintf(buf, sizeof buf, "%lld", (long long)(seconds / 86400));
        out->Set(buf);
        return;
    }
    Elapsed(buf, "%02lld:%02lld:%02lld", seconds);
    out->Set(buf);
    suffix->Append(" ");
}

// DateTimeHighPrecision

DateTimeHighPrecision::DateTimeHighPrecision(int64_t s, int64_t ns) : seconds(s), nanos(ns)
{
    // Carries surplus nanoseconds into the seconds.
    SetTotal(ToNanos());
}

void DateTimeHighPrecision::SetTotal(int64_t total)
{
    // Both parts truncate towards zero and so share a sign: -1500000000 becomes -1 and -500000000.
    seconds = total / 1000000000;
    nanos = total % 1000000000;
}

void DateTimeHighPrecision::Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    seconds = ts.tv_sec;
    nanos = ts.tv_nsec;
}

int DateTimeHighPrecision::Compare(const DateTimeHighPrecision &o) const
{
    if (seconds != o.seconds)
        return seconds < o.seconds ? -1 : 1;
    // Returns the difference itself, so callers may rely only on its sign. With normalised parts
    // it stays below 2000000000 in size and fits an int.
    return int(nanos - o.nanos);
}

DateTimeHighPrecision &DateTimeHighPrecision::operator+=(const DateTimeHighPrecision &o)
{
    SetTotal(ToNanos() + o.ToNanos());
    return *this;
}

DateTimeHighPrecision &DateTimeHighPrecision::operator-=(const DateTimeHighPrecision &o)
{
    SetTotal(ToNanos() - o.ToNanos());
    return *this;
}

void DateTimeHighPrecision::FmtElapsed(StrBuf *out, const DateTimeHighPrecision &end) const
{
    int64_t d = Diff(end);
    char buf[DateTimeBufSize];
    // Fractions are dropped, not rounded: 2999999999 gives "2s" and 45000000 gives "45ms".
    if (d / 1000000000 != 0)
        snprintf(buf, sizeof buf, "%llds", (long long)(d / 1000000000));
    else
        snprintf(buf, sizeof buf, "%lldms", (long long)(d / 1000000));
    out->Set(buf);
}

void DateTimeHighPrecision::Fmt(char *buf) const
{
    struct tm tm;
    if (!Local(seconds, &tm)) {
        strcpy(buf, "1970/01/01");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d/%02d/%02d %02d:%02d:%02d %09d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(nanos));
}

void DateTimeHighPrecision::FmtISO(char *buf) const
{
    struct tm tm;
    if (!Utc(seconds, &tm)) {
        strcpy(buf, "1970-01-01T00:00:01.000000000Z");
        return;
    }
    snprintf(buf, DateTimeBufSize, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(nanos));
}

// Timer

namespace {

void SystemClock(struct timeval *now) { gettimeofday(now, nullptr); }

Timer::Clock timerClock = SystemClock;

} // namespace

// The clock is shared by all timers in the process. The previous one is returned so that a caller
// can put it back, and null selects the system clock.
Timer::Clock Timer::SetClock(Clock clock)
{
    Clock old = timerClock;
    timerClock = clock ? clock : SystemClock;
    return old;
}

void Timer::Start()
{
    timerClock(&start);
}

// Returns milliseconds since Start, which must have run before. The microsecond part may be
// negative and corrects the seconds: from 1.900000 to 2.100000 is 1000 - 800 = 200.
int Timer::Time()
{
    timerClock(&stop);
    return int((stop.tv_sec - start.tv_sec) * 1000 + (stop.tv_usec - start.tv_usec) / 1000);
}

void Timer::FmtMicros(const struct timeval &t, StrBuf *out)
{
    char buf[DateTimeBufSize];
    snprintf(buf, sizeof buf, "%lld", (long long)t.tv_sec * 1000000 + (long long)t.tv_usec);
    out->Set(buf);
}

// Reverses FmtMicros: "1500000" becomes 1 second and 500000 microseconds.
void Timer::ParseMicros(struct timeval *t, const StrPtr &text)
{
    int64_t us = StrPtr::TextToInt64(text.Text());
    t->tv_sec = us / 1000000;
    t->tv_usec = us % 1000000;
}

// Keeps about three digits by dropping decimals as the value grows: 45 gives ".045", 1234 "1.23",
// 12345 "12.3" and 123456 "123". Digits are cut off, not rounded, and negative input counts as 0.
void FormatElapsedMs(StrBuf *out, int ms)
{
    if (ms < 0)
        ms = 0;
    char buf[32];
    if (ms < 1000)
        snprintf(buf, sizeof buf, ".%03d", ms);
    else if (ms < 10000)
        snprintf(buf, sizeof buf, "%d.%02d", ms / 1000, ms % 1000 / 10);
    else if (ms < 100000)
        snprintf(buf, sizeof buf, "%d.%d", ms / 1000, ms % 1000 / 100);
    else
        snprintf(buf, sizeof buf, "%d", ms / 1000);
    out->Set(buf);
}
