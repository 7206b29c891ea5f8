/*
 * Implements growable, null-terminated text: appending, trimming, shortening names against a
 * reference name, comparing, and converting to and from numbers. The Append variants all end in
 * AppendBytes, where the Copy argument picks the growth policy and the copy routine. The block
 * size includes room for the terminator and length leaves it out, except while Grow or GrowExact
 * runs, when length briefly holds the size needed. The StrNum formatters place their text against
 * the end of the caller's buffer and return its start.
 */
#include "support/strbuf.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

char StrPtr::ZeroText = 0;
// Marks a StrBuf that has no block of its own; the growth code recognises it by address and must
// not delete it.
char StrBuf::EmptyBuffer = 0;
// With 0 names compare byte by byte, with 1 names that fold alike are equal, and with other values
// the byte difference breaks such ties.
int StrPtr::CaseMode = 0;
const StrPtr StrPtr::Empty;

namespace {

inline bool IsAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

const char kHexDigits[] = "0123456789ABCDEF";

// Accepts both letter cases, although kHexDigits writes capitals only; -1 tells the expanders that
// the text carries no valid prefix.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- growth ----

unsigned StrBuf::GrowthSize(unsigned needed, bool firstAllocation) {
    // A first block is nearly exact, while later ones add half plus 45 bytes so that repeated
    // appends seldom reallocate: 100 needed gives 195. The product is taken in 64 bits, and below
    // the limit the result still fits 32.
    if (firstAllocation) return needed <= 4095 ? needed + 1 : needed;
    if (needed < 0x70000000u) return static_cast<unsigned>((uint64_t{needed} * 3 + 90) / 2);
    return 0xFFFFFFFFu;
}

void StrBuf::Grow(unsigned oldLength) {
    bool first = !buffer || buffer == &EmptyBuffer;
    unsigned newSize = GrowthSize(static_cast<unsigned>(length), first);
    char *block;
    try {
        block = new char[newSize];
    } catch (...) {
        // AppendBytes has already raised length to the size needed; putting the old value back
        // keeps the object matching its old block when the allocation throws.
        length = static_cast<int>(oldLength);
        throw;
    }
    if (!first) {
        // Only the text is copied, not its terminator; AppendBytes writes a new one after the
        // added bytes.
        memcpy(block, buffer, oldLength < size ? oldLength : size);
        delete[] buffer;
    }
    buffer = block;
    size = newSize;
}

void StrBuf::GrowExact(unsigned n) {
    bool first = !buffer || buffer == &EmptyBuffer;
    // No slack is added: length already counts the terminator, so the block fits the text exactly
    // and the next non-empty append must reallocate.
    unsigned newSize = static_cast<unsigned>(length);
    char *block;
    try {
        block = new char[newSize];
    } catch (...) {
        length = static_cast<int>(n);
        throw;
    }
    if (!first) {
        unsigned keep = n < size ? n : size;
        if (keep > newSize) keep = newSize;
        memcpy(block, buffer, keep);
        delete[] buffer;
    }
    buffer = block;
    size = newSize;
}

bool StrBuf::Owns(const char *p) const {
    if (!p || buffer == &EmptyBuffer || !size) return false;
    // The built-in < is unspecified for pointers into unrelated blocks, while the std::less family
    // guarantees a total order.
    std::less_equal<const char *> le;
    std::less<const char *> lt;
    return le(buffer, p) && lt(p, buffer + size);
}

// The source may lie inside this buffer: its offset is taken before growing
// (the old block is freed by the growth) and the copy then uses memmove.
void StrBuf::AppendBytes(const char *data, unsigned n, Copy how) {
    // Appending nothing to the shared empty buffer returns early, so it neither allocates nor
    // writes to the shared byte.
    if (n == 0 && buffer == &EmptyBuffer) return;
    unsigned old = static_cast<unsigned>(length);
    bool inside = Owns(data);
    size_t offset = inside ? static_cast<size_t>(data - buffer) : 0;
    // The extra one is for the terminator: 5 characters plus 3 need 9 bytes, and length is set to
    // 8 at the end.
    length = static_cast<int>(old + n + 1);
    if (static_cast<unsigned>(length) > size) {
        if (how == Copy::Exact)
            GrowExact(old);
        else
            Grow(old);
        if (inside) data = buffer + offset;
    }
    if (inside || how == Copy::Move)
        memmove(buffer + old, data, n);
    else if (n)
        memcpy(buffer + old, data, n);
    buffer[old + n] = 0;
    length = static_cast<int>(old + n);
}

void StrBuf::Append(const char *data, int n) {
    // A negative count is treated as zero, as in the other overloads that take a count.
    AppendBytes(data, n > 0 ? n : 0, Copy::Move);
}
void StrBuf::Append(const char *text) {
    if (text) AppendBytes(text, static_cast<unsigned>(strlen(text)), Copy::Move);
}
void StrBuf::Append(const StrPtr *s) {
    AppendBytes(s->Text(), s->Length(), Copy::Move);
}

void StrBuf::AppendNoOverlap(const char *data, int n) {
    // Overlap is still detected in AppendBytes, which then falls back to memmove; the caller's
    // promise merely selects memcpy otherwise.
    AppendBytes(data, n > 0 ? n : 0, Copy::NoOverlap);
}
void StrBuf::AppendNoOverlap(const char *text) {
    if (text) AppendBytes(text, static_cast<unsigned>(strlen(text)), Copy::NoOverlap);
}
void StrBuf::AppendNoOverlap(const StrPtr *s) {
    AppendBytes(s->Text(), s->Length(), Copy::NoOverlap);
}

void StrBuf::AppendExact(const char *data, int n) {
    AppendBytes(data, n > 0 ? n : 0, Copy::Exact);
}
void StrBuf::AppendExact(const char *text) {
    if (text) AppendBytes(text, static_cast<unsigned>(strlen(text)), Copy::Exact);
}
void StrBuf::AppendExact(const StrPtr *s) {
    AppendBytes(s->Text(), s->Length(), Copy::Exact);
}

StrBuf &StrBuf::AppendNumber(int64_t v) {
    StrNum n(v);
    AppendBytes(n.Text(), n.Length(), Copy::NoOverlap);
    return *this;
}

// ---- editing ----

void StrBuf::Fill(const char *c, unsigned count) {
    // Only existing text is overwritten, with the first character of c; count is capped at length,
    // so neither the length nor the terminator changes.
    unsigned n = length > 0 ? static_cast<unsigned>(length) : 0;
    if (count < n) n = count;
    if (n) memset(buffer, static_cast<unsigned char>(*c), n);
}

void StrBuf::TrimTrailingBlanks() {
    size_t len = strlen(buffer);
    size_t end = len;
    while (end > 0 && buffer[end - 1] == ' ') --end;
    // Returning when nothing was trimmed also keeps an empty string from writing to the shared
    // EmptyBuffer.
    if (end == len) return;
    buffer[end] = 0;
    length = static_cast<int>(end);
}

void StrBuf::TrimBlanks() {
    size_t len = strlen(buffer);
    size_t start = 0;
    while (start < len && buffer[start] == ' ') ++start;
    size_t end = len;
    while (end > start && buffer[end - 1] == ' ') --end;
    if (start == 0 && end == len) return;
    // Source and target overlap, hence memmove. For two blanks, "ab" and one blank, start is 2 and
    // end is 4, leaving a length of 2.
    if (start) memmove(buffer, buffer + start, end - start);
    buffer[end - start] = 0;
    length = static_cast<int>(end - start);
}

// ---- name compression ----

void StrBuf::CompressPrefix(const StrPtr &previous) {
    int shared = 0;
    // The count must fit two hex digits, so it stops at 255. Against "src/main.c", the name
    // "src/mail.c" shares 7 characters and becomes "07l.c".
    while (shared < 255 && shared < length && shared < previous.Length() && buffer[shared] &&
           buffer[shared] == previous.Text()[shared])
        ++shared;
    StrBuf out;
    char digits[2] = {kHexDigits[(shared >> 4) & 15], kHexDigits[shared & 15]};
    out.Append(digits, 2);
    out.Append(buffer + shared, length - shared);
    *this = std::move(out);
}

void StrBuf::ExpandPrefix(const StrPtr &previous) {
    if (length < 2) return;
    int hi = HexValue(buffer[0]), lo = HexValue(buffer[1]);
    if (hi < 0 || lo < 0) return;
    int k = hi * 16 + lo;
    // A count longer than the reference is cut to its length, so the copy cannot read past it.
    // With "src/main.c" as reference, "07l.c" turns back into "src/mail.c".
    if (k > previous.Length()) k = previous.Length();
    StrBuf out;
    out.Append(previous.Text(), k);
    out.Append(buffer + 2, length - 2);
    *this = std::move(out);
}

int StrBuf::CompressSuffix(const StrPtr &other, const char *marker) {
    // The first two characters are later overwritten by the hex offset, so with a marker given the
    // name must start with it; ExpandSuffix puts the marker back.
    if (marker && (length < 2 || buffer[0] != marker[0] || buffer[1] != marker[1])) return 0;
    const char *o = other.Text();
    int olen = other.Length();
    int slash = -1;
    for (int i = 2; i < olen; ++i) {
        if (o[i] == '/') {
            slash = i;
            break;
        }
    }
    if (slash < 0) return 0;
    // The shared tail may not reach back past the first slash found at index 2 or later. With
    // "//depot/main/a.c" as reference and marker "//", "//rel/main/a.c" shares the 8 characters
    // "main/a.c" at offset 8 and becomes "08rel/".
    int limit = olen - (slash + 1);
    int k = 0;
    while (k < length && k < limit && buffer[length - 1 - k] == o[olen - 1 - k]) ++k;
    if (k == 0) return 0;
    int offset = olen - k;
    if (offset > 255) return 0;
    // The tail would take in one of the two characters that must hold the offset; -1 sets this
    // apart from 0, which means the name was left as it was for other reasons.
    if (length - k < 2) return -1;
    length -= k;
    buffer[length] = 0;
    buffer[0] = kHexDigits[(offset >> 4) & 15];
    buffer[1] = kHexDigits[offset & 15];
    return offset;
}

int StrBuf::ExpandSuffix(const StrPtr &other, const char *marker) {
    if (other.Length() == 0) return -1;
    if (length < 2) return 0;
    // A name still starting with the marker was not compressed, so it stays unchanged and 0 is
    // returned.
    if (marker && buffer[0] == marker[0] && buffer[1] == marker[1]) return 0;
    int hi = HexValue(buffer[0]), lo = HexValue(buffer[1]);
    if (hi < 0 || lo < 0) return -1;
    int offset = hi * 16 + lo;
    // CompressSuffix cannot produce less than 3, since its slash is at index 2 or later. An offset
    // equal to the reference length is accepted and appends nothing.
    if (offset < 3 || offset > other.Length()) return -1;
    if (marker) {
        buffer[0] = marker[0];
        buffer[1] = marker[1];
    } else {
        memmove(buffer, buffer + 2, length - 2);
        length -= 2;
        buffer[length] = 0;
    }
    Append(other.Text() + offset, other.Length() - offset);
    return offset;
}

// ---- comparisons ----

int StrPtr::CompareNoCase(const char *a, const char *b) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        // With equal folded bytes, a null in x means that both strings end here.
        if (d || !*x) return d;
    }
}

int StrPtr::CompareNoCaseN(const char *a, const char *b, int n) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (; n > 0; --n, ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        if (d || !*x) return d;
    }
    return 0;
}

int StrPtr::CompareByCaseMode(const char *a, const char *b) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    while (*x && *x == *y) ++x, ++y;
    int plain = *x - *y;
    // The exact difference is kept from the first unequal byte, so mode 0 needs no folding and the
    // other modes can use it once the folded texts prove equal.
    if (CaseMode == 0 || plain == 0) return plain;
    for (;; ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        if (d) return d;
        if (!*x) break;
    }
    return CaseMode == 1 ? 0 : plain;
}

int StrPtr::CompareByCaseModeN(const StrPtr &a, const StrPtr &b) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a.Text());
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b.Text());
    // Only the length of a counts, so this is a prefix test: "src" against "src/main" gives 0. A
    // shorter b is caught by its terminator.
    int n = a.Length();
    int i = 0;
    while (i < n && x[i] && x[i] == y[i]) ++i;
    if (i == n) return 0;
    int plain = x[i] - y[i];
    if (CaseMode == 0 || plain == 0) return plain;
    for (; i < n; ++i) {
        int d = Fold(x[i]) - Fold(y[i]);
        if (d) return d;
        if (!x[i]) return CaseMode == 1 ? 0 : plain;
    }
    return 0;
}

int StrPtr::CompareNatural(const char *a, const char *b) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;;) {
        while (IsAsciiSpace(*x)) ++x;
        while (IsAsciiSpace(*y)) ++y;
        if (IsDigit(*x) && IsDigit(*y)) {
            // A zero in front on either side selects the fraction rule, so "1.05" sorts before
            // "1.5" because 0 is less than 5.
            if (*x == '0' || *y == '0') {
                // Leading zero: compare like fractions, from the left.
                for (;; ++x, ++y) {
                    bool dx = IsDigit(*x), dy = IsDigit(*y);
                    if (!dx && !dy) break;
                    if (!dx) return -1;
                    if (!dy) return 1;
                    if (*x != *y) return *x - *y;
                }
            } else {
                // Longer run is larger; equal lengths by the first differing digit.
                int bias = 0;
                // The first differing digit is only remembered, because a longer run outweighs it:
                // for "10" against "9" bias is -8, but the second run ends first and the result is
                // 1.
                for (;; ++x, ++y) {
                    bool dx = IsDigit(*x), dy = IsDigit(*y);
                    if (!dx && !dy) {
                        if (bias) return bias;
                        break;
                    }
                    if (!dx) return -1;
                    if (!dy) return 1;
                    if (!bias && *x != *y) bias = *x - *y;
                }
            }
            continue;
        }
        int d = Fold(*x) - Fold(*y);
        if (d || !*x) return d;
        ++x, ++y;
    }
}

// ---- numbers ----

bool StrPtr::IsNumeric(bool allowPoint) const {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buffer);
    const unsigned char *end = p + (length > 0 ? length : 0);
    while (p < end && IsAsciiSpace(*p)) ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    // At least one character must follow the optional sign; trailing white space fails in the loop
    // below.
    if (p == end) return false;
    bool point = false;
    for (; p < end; ++p) {
        if (IsDigit(*p)) continue;
        if (allowPoint && *p == '.' && !point) {
            point = true;
            continue;
        }
        return false;
    }
    return true;
}

bool StrPtr::ParseInt64(const char *text, int64_t *out) {
    // errno is cleared to detect ERANGE and then restored, so callers see no change in it. Base 0
    // reads "0x10" as 16 and "010" as 8, and out is written even when the result is false.
    int saved = errno;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 0);
    *out = v;
    bool ok = end != text && *end == 0 && errno != ERANGE;
    errno = saved;
    return ok;
}

bool StrPtr::ParseInt64Lenient(const char *text, int64_t *out) {
    int saved = errno;
    errno = 0;
    long long v = strtoll(text, nullptr, 0);
    *out = v;
    // Only a range error fails here: "12abc" yields 12, and text without a number yields 0, both
    // with true.
    bool ok = errno != ERANGE;
    errno = saved;
    return ok;
}

bool StrPtr::ParseDecimal(const StrPtr &text, int64_t lo, int64_t hi, int64_t *out) {
    const char *p = text.Text();
    const char *end = p + (text.Length() > 0 ? text.Length() : 0);
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    // Neither a plus sign nor blanks are accepted, and leading zeros count towards the 19 digits.
    // On failure out keeps its old value.
    if (p == end || end - p > 19) return false;
    uint64_t v = 0;  // 19 digits cannot overflow 64 unsigned bits
    for (; p < end; ++p) {
        if (!IsDigit(static_cast<unsigned char>(*p))) return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    // The negative range reaches one further, so the magnitude of INT64_MIN is allowed;
    // subtracting it from zero in unsigned arithmetic avoids signed overflow.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (v > limit) return false;
    int64_t value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

int64_t StrPtr::TextToInt64(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    if (*p > 127) return 0;
    while (IsAsciiSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Unsigned arithmetic: overflow wraps instead of being undefined.
    uint64_t v = 0;
    // Reading stops at the first character that is not a digit, so "-12x" gives -12 and text
    // without digits gives 0.
    for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
    if (negative) v = 0 - v;
    return static_cast<int64_t>(v);
}

char *StrNum::FormatDecimal(int64_t value, char *end) {
    char *p = end - 1;
    *p = 0;
    // Negating after the conversion to unsigned also gives the right magnitude for INT64_MIN,
    // which has no positive counterpart in int64_t.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    return p;
}

namespace {
char *FormatHexDigits(uint64_t v, char *end) {
    char *p = end - 1;
    *p = 0;
    // The body runs at least once, so zero still gets a digit; 255 becomes "0xFF". The longest
    // result needs 19 bytes including the terminator.
    do {
        *--p = kHexDigits[v & 15];
        v >>= 4;
    } while (v);
    *--p = 'x';
    *--p = '0';
    return p;
}
}  // namespace

char *StrNum::FormatHex(uint32_t value, char *end) {
    return FormatHexDigits(value, end);
}
char *StrNum::FormatHex(uint64_t value, char *end) {
    return FormatHexDigits(value, end);
}

char *StrNum::FormatSize(int64_t bytes, char *end, int unit) {
    char text[40];
    char *t = text;
    char num[24];
    // Negative values also end up here and are printed as plain bytes. Past this test at least one
    // division happens, so idx is a valid index.
    if (unit <= 1 || bytes < unit) {
        for (char *d = FormatDecimal(bytes, num + sizeof(num)); *d;) *t++ = *d++;
        *t++ = 'B';
    } else {
        static const char kUnits[] = "KMGTP";
        int idx = -1;
        int64_t whole = bytes, rest = 0;
        while (whole >= unit && idx < 4) {
            rest = whole % unit;
            whole /= unit;
            ++idx;
        }
        // Only the remainder of the last division counts. With unit 1024, 1536 leaves 512, giving
        // 50 hundredths and "1.5K"; 2000 leaves 976, giving 95, which rounds to ten tenths and
        // carries to "2K".
        int hundredths = static_cast<int>(rest * 100 / unit);
        int tenths = (hundredths + 5) / 10;
        if (tenths == 10) {
            ++whole;
            tenths = 0;
        }
        for (char *d = FormatDecimal(whole, num + sizeof(num)); *d;) *t++ = *d++;
        if (tenths) {
            *t++ = '.';
            *t++ = static_cast<char>('0' + tenths);
        }
        *t++ = kUnits[idx];
    }
    size_t n = static_cast<size_t>(t - text);
    char *start = end - 1 - n;
    memcpy(start, text, n);
    end[-1] = 0;
    return start;
}

// ---- RawBuffer ----

void RawBuffer::SetSize(unsigned n) {
    if (n == static_cast<unsigned>(size)) return;
    // The old contents are dropped, not copied. Pointer and size are cleared before allocating, so
    // if new throws the object is empty and holds no freed pointer.
    delete[] data;
    data = nullptr;
    size = 0;
    data = new char[n];
    size = static_cast<int>(n);
}
