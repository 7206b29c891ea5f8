// Strings of the client library: StrPtr (a view), StrBuf (an owning,
// growable text), StrNum (a number as text) and RawBuffer (a byte block).
#pragma once

#include <cstdint>
#include <cstring>

// A non-owning text: pointer and length. Texts made by this library carry a
// zero byte at buffer[length]; views over received data may hold zero bytes.
class StrPtr {
public:
    StrPtr() : buffer(&ZeroText), length(0) {}
    StrPtr(const char *text)
        : buffer(const_cast<char *>(text ? text : &ZeroText)),
          length(text ? static_cast<int>(strlen(text)) : 0) {}
    StrPtr(const char *data, int len)
        : buffer(const_cast<char *>(data ? data : &ZeroText)), length(data ? len : 0) {}

    char *Text() const { return buffer; }
    char *Value() const { return buffer; }
    int Length() const { return length; }
    char *End() const { return buffer + length; }
    char operator[](int i) const { return buffer[i]; }

    // Points the view elsewhere; nothing is copied.
    void Set(const char *data, int len) {
        buffer = const_cast<char *>(data ? data : &ZeroText);
        length = data ? len : 0;
    }

    // Byte-exact equality over the lengths.
    bool operator==(const StrPtr &o) const {
        return length == o.length && (length == 0 || !memcmp(buffer, o.buffer, length));
    }
    bool operator!=(const StrPtr &o) const { return !(*this == o); }
    bool operator==(const char *t) const { return *this == StrPtr(t); }
    bool operator!=(const char *t) const { return !(*this == StrPtr(t)); }

    bool StartsWith(const char *data, int n) const {
        return length >= n && (n <= 0 || !memcmp(buffer, data, n));
    }
    bool EndsWith(const char *data, int n) const {
        return length >= n && (n <= 0 || !memcmp(buffer + length - n, data, n));
    }

    // Digits only, after optional blanks and one sign; with allowPoint one '.'
    // may stand among the digits.
    bool IsNumeric(bool allowPoint = false) const;

    // Comparisons: bytes are unsigned, folding is ASCII A-Z only, results are
    // the difference of the deciding bytes.
    static int CompareNoCase(const char *a, const char *b);
    static int CompareNoCaseN(const char *a, const char *b, int n);
    static int CompareByCaseMode(const char *a, const char *b);
    static int CompareByCaseModeN(const StrPtr &a, const StrPtr &b);
    static int CompareNatural(const char *a, const char *b);

    static int CompareCharByCaseMode(char x, char y) {
        unsigned char a = x, b = y;
        if (CaseMode != 0) {
            a = Fold(a);
            b = Fold(b);
        }
        return a - b;
    }
    static bool EqualCharByCaseMode(char x, char y) {
        if (CaseMode == 1) return Fold(x) == Fold(y);
        return x == y;
    }
    static unsigned char Fold(unsigned char c) {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }

    // Whole-text strtoll (base 0); false on junk, empty text or overflow.
    static bool ParseInt64(const char *text, int64_t *out);
    // Leading blanks, one sign, decimal digits up to the first non-digit.
    static int64_t TextToInt64(const char *text);
    // strtoll (base 0) from the start, trailing text allowed; false on overflow.
    static bool ParseInt64Lenient(const char *text, int64_t *out);
    // The parser for numbers from outside (a peer, a request, a file): the
    // whole text is an optional '-' and 1 to 19 decimal digits (no blanks,
    // '+' or base prefix) whose value lies in lo..hi.  *out is set only on
    // success.
    static bool ParseDecimal(const StrPtr &text, int64_t lo, int64_t hi, int64_t *out);

    // 0 exact, 1 ASCII letters folded, 2 folded with a case-sensitive tie-break.
    static int CaseMode;
    static const StrPtr Empty;

protected:
    static char ZeroText;

    char *buffer;
    int length;
};

// An owning text. A new or released buffer is the shared EmptyBuffer byte,
// which is never written; any other buffer is a heap block of size bytes.
class StrBuf : public StrPtr {
public:
    StrBuf() : StrPtr(&EmptyBuffer, 0), size(0) {}
    explicit StrBuf(const char *text) : StrBuf() { Set(text); }
    explicit StrBuf(const StrPtr &s) : StrBuf() { Set(s); }
    StrBuf(const StrBuf &s) : StrBuf() { Set(s); }
    StrBuf(StrBuf &&s) noexcept : StrPtr(s.buffer, s.length), size(s.size) { s.Release(); }
    ~StrBuf() { Free(); }

    StrBuf &operator=(const StrBuf &s) {
        Set(s);
        return *this;
    }
    StrBuf &operator=(StrBuf &&s) noexcept {
        if (this != &s) {
            Free();
            buffer = s.buffer;
            length = s.length;
            size = s.size;
            s.Release();
        }
        return *this;
    }
    StrBuf &operator=(const StrPtr &s) {
        Set(s);
        return *this;
    }
    StrBuf &operator=(const char *t) {
        Set(t);
        return *this;
    }

    unsigned Size() const { return size; }

    // Length 0; the storage stays for reuse.
    void Clear() {
        length = 0;
        if (buffer != &EmptyBuffer) buffer[0] = 0;
    }

    // Setting a StrBuf from its own text is a no-op.
    void Set(const StrPtr &s) {
        if (s.Text() != buffer) {
            Clear();
            AppendNoOverlap(&s);
        } else if (s.Length() < length) {
            // A shorter view from the start of this buffer: keep that prefix.
            length = s.Length() > 0 ? s.Length() : 0;
            buffer[length] = 0;
        }
    }
    void Set(const StrPtr *s) { Set(*s); }
    void Set(const char *text) {
        if (text != buffer) {
            Clear();
            AppendNoOverlap(text);
        }
    }
    void Set(const char *data, int n) {
        if (data != buffer) {
            Clear();
            AppendNoOverlap(data, n);
        }
    }

    // Adds one byte without the terminating zero (see Terminate).
    void Extend(char c) {
        unsigned old = length;
        length = static_cast<int>(old + 1);
        if (static_cast<unsigned>(length) > size) Grow(old);
        buffer[old] = c;
    }
    // Raises length by n and returns the old end for the caller to fill.
    char *Alloc(int n) {
        unsigned old = length;
        length = static_cast<int>(old + n);
        if (static_cast<unsigned>(length) > size) Grow(old);
        return buffer + old;
    }
    void SetLength(int n) { length = n; }
    void Terminate() {
        unsigned old = length;
        length = static_cast<int>(old + 1);
        if (static_cast<unsigned>(length) > size) Grow(old);
        buffer[old] = 0;
        length = static_cast<int>(old);
    }

    // Enlarges the buffer to hold the already raised length, keeping the
    // first oldLength bytes. On allocation failure the StrBuf is unchanged.
    void Grow(unsigned oldLength);
    // The same without slack: size becomes the raised length exactly.
    void GrowExact(unsigned n);
    // The block size Grow chooses for a needed size.
    static unsigned GrowthSize(unsigned needed, bool firstAllocation);

    // Source bytes may lie inside this buffer.
    void Append(const char *data, int n);
    void Append(const char *text);
    void Append(const StrPtr *s);
    void Append(const StrPtr &s) { Append(&s); }
    // The source is not expected inside this buffer (it is still handled).
    void AppendNoOverlap(const char *data, int n);
    void AppendNoOverlap(const char *text);
    void AppendNoOverlap(const StrPtr *s);
    // Appends that grow with GrowExact.
    void AppendExact(const char *data, int n);
    void AppendExact(const char *text);
    void AppendExact(const StrPtr *s);

    StrBuf &operator<<(const char *t) {
        Append(t);
        return *this;
    }
    StrBuf &operator<<(const StrPtr &s) {
        Append(&s);
        return *this;
    }
    StrBuf &operator<<(const StrPtr *s) {
        Append(s);
        return *this;
    }
    StrBuf &operator<<(char c) {
        Append(&c, 1);
        return *this;
    }
    StrBuf &operator<<(int v) { return AppendNumber(v); }
    StrBuf &operator<<(unsigned v) { return AppendNumber(v); }
    StrBuf &operator<<(long v) { return AppendNumber(v); }
    StrBuf &operator<<(unsigned long v) { return AppendNumber(static_cast<int64_t>(v)); }
    StrBuf &operator<<(long long v) { return AppendNumber(v); }

    void Fill(const char *c, unsigned count);
    void TrimTrailingBlanks();
    void TrimBlanks();

    void CompressPrefix(const StrPtr &previous);
    void ExpandPrefix(const StrPtr &previous);
    int CompressSuffix(const StrPtr &other, const char *marker);
    int ExpandSuffix(const StrPtr &other, const char *marker);

    static char EmptyBuffer;

private:
    enum class Copy { Move, NoOverlap, Exact };
    void AppendBytes(const char *data, unsigned n, Copy how);
    StrBuf &AppendNumber(int64_t v);
    bool Owns(const char *p) const;
    void Free() {
        if (buffer && buffer != &EmptyBuffer) delete[] buffer;
    }
    void Release() {
        buffer = &EmptyBuffer;
        length = 0;
        size = 0;
    }

    unsigned size;
};

// The decimal text of a 64-bit number in an inline area.
class StrNum : public StrPtr {
public:
    StrNum() { SetEmpty(); }
    explicit StrNum(int64_t v) { Set(v); }
    StrNum(const StrNum &o) : StrPtr() { CopyFrom(o.buffer, o.length); }
    StrNum &operator=(const StrNum &o) {
        if (this != &o) CopyFrom(o.buffer, o.length);
        return *this;
    }

    void Set(int64_t v) {
        buffer = FormatDecimal(v, text + sizeof(text));
        length = static_cast<int>(text + sizeof(text) - buffer - 1);
    }

    // Writers of number texts: each writes backwards so that the text ends
    // with a zero byte at end - 1 and returns its first character.
    static char *FormatDecimal(int64_t value, char *end);
    static char *FormatHex(uint32_t value, char *end);
    static char *FormatHex(uint64_t value, char *end);
    // bytes as 1023B, 1.5K ... up to P; unit is 1024 or 1000.
    static char *FormatSize(int64_t bytes, char *end, int unit);

private:
    void SetEmpty() {
        text[sizeof(text) - 1] = 0;
        buffer = text + sizeof(text) - 1;
        length = 0;
    }
    void CopyFrom(const char *src, int n) {
        buffer = text + sizeof(text) - 1 - n;
        memmove(buffer, src, n);
        text[sizeof(text) - 1] = 0;
        length = n;
    }

    char text[24];
};

// An owned byte block without text semantics.
class RawBuffer {
public:
    RawBuffer() : data(nullptr), size(0) {}
    ~RawBuffer() { delete[] data; }
    RawBuffer(const RawBuffer &) = delete;
    RawBuffer &operator=(const RawBuffer &) = delete;

    // Reallocates to exactly n bytes when n differs; contents are not kept.
    void SetSize(unsigned n);
    char *Data() const { return data; }
    unsigned Size() const { return static_cast<unsigned>(size); }

private:
    char *data;
    int size;
};
