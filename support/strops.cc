/*
 * Text and byte conversions over StrPtr and StrBuf: word and line splitting, %name% expansion
 * against a StrDict, hex, base64 and percent codes, binary packing, path pieces and a hash. No
 * state is kept between calls; results go to the caller's buffer or are written in place. The
 * expanders and Pack functions append to out, so a message can be built by successive calls, while
 * the escaping functions clear out first. Each Unpack function moves the view it is given past
 * what it read, so fields must be read in the order they were packed.
 */
#include "support/strops.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>

#include "support/debug.h"
#include "support/strdict.h"

namespace {

const char hexUpper[] = "0123456789ABCDEF";
const char hexLower[] = "0123456789abcdef";
const char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline bool IsAsciiSpace(char c)
{
    // isspace needs a non-negative argument, and the 128 limit keeps bytes of multibyte characters
    // from being taken as white space under some locale.
    unsigned char u = (unsigned char)c;
    return u < 128 && isspace(u);
}

inline int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // A character that is no hex digit counts as 0, so decoding has no failure result; callers
    // that care test with IsHexDigit first.
    return 0;
}

inline bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline void AppendRange(StrBuf &out, const char *from, const char *to)
{
    if (to > from)
        out.Append(from, (int)(to - from));
}

inline void AppendEscaped(StrBuf &out, unsigned char c)
{
    // Not NUL-terminated, hence the explicit length in the append.
    char e[3] = {'%', hexUpper[c >> 4], hexUpper[c & 15]};
    out.Append(e, 3);
}

// The range test lets callers pass an empty range, such as the one after a '%' that ends the text.
const char *Find(const char *from, const char *end, char c)
{
    return from < end ? (const char *)memchr(from, c, end - from) : nullptr;
}

// First "'%" in [from, end).
const char *FindLiteralEnd(const char *from, const char *end)
{
    for (const char *p = from; p + 1 < end; ++p)
        if (p[0] == '\'' && p[1] == '%')
            return p;
    return nullptr;
}

// Standard alphabet, length a multiple of 4, '=' only as 1 or 2 final bytes.
bool WellFormedBase64(const char *p, int len)
{
    if (len % 4)
        return false;
    // "QQ==" passes, while "Q=Q=" fails at index 1 because '=' stands before the last two places.
    // NUL is refused separately since strchr would match the alphabet's own terminator.
    for (int i = 0; i < len; ++i) {
        if (p[i] == '=') {
            if (i < len - 2 || (i == len - 2 && p[len - 1] != '='))
                return false;
        } else if (!p[i] || !strchr(b64Alphabet, p[i])) {
            return false;
        }
    }
    return true;
}

// Separator test shared by WordsSpace (sep 0: white space) and Words.
int SplitWords(StrBuf &storage, const char *text, char *words[], int max, char sep)
{
    auto isSep = [sep](char c) { return sep ? c == sep : IsAsciiSpace(c); };

    int len = (int)strlen(text);
    storage.Clear();
    // Copies never outgrow the input plus one terminator, so the storage
    // never moves while words are collected.
    char *base = storage.Alloc(len + 1);
    char *o = base;
    const char *s = text;
    int n = 0;

    while (n < max) {
        while (*s && isSep(*s))
            ++s;
        if (!*s)
            break;
        // Words are pointers into storage, so they last only until storage is changed or
        // destroyed.
        words[n++] = o;
        bool quoted = false;
        while (*s && (quoted || !isSep(*s))) {
            // A doubled quote gives one literal quote, inside or outside quoting. A single one is
            // dropped and switches quoting, so a" "b becomes the one word a b.
            if (*s == '"') {
                if (s[1] == '"') {
                    *o++ = '"';
                    s += 2;
                } else {
                    quoted = !quoted;
                    ++s;
                }
                continue;
            }
            *o++ = *s++;
        }
        *o++ = 0;
    }
    // The length counts the NUL after each word. With no words nothing was written, so the first
    // byte is set to leave an empty string.
    storage.SetLength((int)(o - base));
    if (o == base)
        *o = 0;
    return n;
}

}  // namespace

// --- splitting ---

int StrOps::WordsSpace(StrBuf &storage, const char *text, char *words[], int max)
{
    return SplitWords(storage, text, words, max, 0);
}

int StrOps::Words(StrBuf &storage, const char *text, char *words[], int max, char separator)
{
    // SplitWords reads 0 as "any white space", so a zero separator is turned into a plain space
    // here.
    return SplitWords(storage, text, words, max, separator ? separator : ' ');
}

// Splits text in place by writing NUL over line ends, so text must be writable and outlive lines.
// Empty lines are kept: "a\n\nb" gives "a", "" and "b". Once max lines are found the remainder is
// left untouched.
int StrOps::Lines(char *text, char *lines[], int max)
{
    int n = 0;
    char *p = text;
    while (*p && n < max) {
        lines[n++] = p;
        while (*p && *p != '\n' && *p != '\r')
            ++p;
        // Clears only the CR; the LF that follows is cleared by the next test, so the pair ends
        // one line instead of two.
        if (*p == '\r' && p[1] == '\n')
            *p++ = 0;
        if (*p)
            *p++ = 0;
    }
    return n;
}

// --- expansion ---

void StrOps::ExpandConditional(StrBuf &out, const StrPtr &text, StrDict &vars)
{
    // Without a writer the values are appended unchanged.
    ExpandConditional(out, text, vars, nullptr);
}

// Appends text to out, replacing %name% by its value, %% by one percent sign and %'text'% by the
// bare text. A bracket group depends on the variable in it: "a[ b%x%c|d]" gives "a b1c" when x is
// 1 and "ad" when x is empty or unset. prev marks the start of what has not been copied yet.
void StrOps::ExpandConditional(StrBuf &out, const StrPtr &text, StrDict &vars, const ValueWriter &write)
{
    auto put = [&](const StrPtr &name, const StrPtr &value) {
        if (write)
            write(out, name, value);
        else
            out.Append(&value);
    };

    const char *prev = text.Text();
    const char *end = prev + text.Length();

    for (;;) {
        const char *open = Find(prev, end, '%');
        if (!open)
            break;

        // Tested before looking for a closing '%', because the literal text may itself contain
        // percent signs.
        if (open + 1 < end && open[1] == '\'') {
            const char *lit = FindLiteralEnd(open + 2, end);
            // Leaving the loop on an unfinished construct copies everything from prev on as it
            // stands.
            if (!lit)
                break;
            AppendRange(out, prev, open);
            AppendRange(out, open + 2, lit);
            prev = lit + 2;
            continue;
        }

        const char *close = Find(open + 1, end, '%');
        if (!close)
            break;

        if (close == open + 1) {
            AppendRange(out, prev, open);
            out.Append("%", 1);
            prev = close + 1;
            continue;
        }

        char name[64];
        int nameLen = (int)(close - open - 1);
        // The name is cut to fit the local buffer for the lookup only; prev still moves past the
        // whole reference.
        if (nameLen > 63)
            nameLen = 63;
        memcpy(name, open + 1, nameLen);
        name[nameLen] = 0;
        StrPtr *value = vars.VGetVar(StrPtr(name, nameLen));

        // The search covers only text not yet copied, so a '[' of an earlier group cannot match
        // again.
        const char *bracket = Find(prev, open, '[');
        if (!bracket) {
            AppendRange(out, prev, open);
            if (value)
                put(StrPtr(name, nameLen), *value);
            prev = close + 1;
            continue;
        }

        const char *rbracket = Find(close + 1, end, ']');
        if (!rbracket)
            break;
        // Groups do not nest, and only this first variable is looked up: a further %name% before
        // the ']' is copied as plain text, since prev then skips the whole group.
        AppendRange(out, prev, bracket);
        const char *bar = Find(close + 1, rbracket, '|');
        if (value && value->Length()) {
            AppendRange(out, bracket + 1, open);
            put(StrPtr(name, nameLen), *value);
            AppendRange(out, close + 1, bar ? bar : rbracket);
        } else if (bar) {
            AppendRange(out, bar + 1, rbracket);
        }
        prev = rbracket + 1;
    }
    AppendRange(out, prev, end);
}

// The plain form, with no brackets or literals. An unknown %name% stays in the output with its
// percent signs, and its name is stored in missing with an empty value when the caller passes a
// dictionary, so the gaps can be listed afterwards.
void StrOps::Expand(StrBuf &out, const StrPtr &text, StrDict &vars, StrDict *missing)
{
    const char *p = text.Text();
    const char *end = p + text.Length();

    for (;;) {
        const char *open = Find(p, end, '%');
        if (!open) {
            AppendRange(out, p, end);
            return;
        }
        AppendRange(out, p, open);
        const char *close = Find(open + 1, end, '%');
        if (!close) {
            // A lone '%' is dropped.
            AppendRange(out, open + 1, end);
            return;
        }
        p = close + 1;
        if (close == open + 1) {
            out.Append("%", 1);
            continue;
        }
        // Copied because the name inside text has no terminator of its own; unlike
        // ExpandConditional, no length limit applies.
        StrBuf name;
        name.Set(open + 1, (int)(close - open - 1));
        StrPtr *value = vars.VGetVar(name);
        if (value) {
            out.Append(value);
        } else {
            AppendRange(out, open, close + 1);
            if (missing)
                missing->VSetVar(name, StrPtr::Empty);
        }
    }
}

// Turns %'text'% into text and leaves variable references for a later expansion.
void StrOps::StripLiteralQuotes(StrBuf &out, const StrPtr &text)
{
    const char *p = text.Text();
    const char *end = p + text.Length();

    for (;;) {
        const char *open = Find(p, end, '%');
        if (!open)
            break;
        if (open + 1 < end && open[1] == '\'') {
            const char *lit = FindLiteralEnd(open + 2, end);
            if (!lit)
                break;
            AppendRange(out, p, open);
            AppendRange(out, open + 2, lit);
            p = lit + 2;
            continue;
        }
        // Stepping over both signs at once keeps a closing '%' from being read as the opening of
        // the next reference.
        const char *close = Find(open + 1, end, '%');
        if (!close)
            break;
        // %% and %name% stay as they are.
        AppendRange(out, p, close + 1);
        p = close + 1;
    }
    AppendRange(out, p, end);
}

// Puts the index at the end of each variable name, so "%file%" with index 3 becomes "%file3%",
// ready for a lookup of the indexed variable. Quoted literals lose their quoting on the way.
void StrOps::ExpandIndexed(StrBuf &out, const StrPtr &text, int index)
{
    const char *p = text.Text();
    const char *end = p + text.Length();
    StrNum idx((int64_t)index);

    for (;;) {
        const char *open = Find(p, end, '%');
        if (!open)
            break;
        if (open + 1 < end && open[1] == '\'') {
            const char *lit = FindLiteralEnd(open + 2, end);
            if (!lit)
                break;
            AppendRange(out, p, open);
            AppendRange(out, open + 2, lit);
            p = lit + 2;
            continue;
        }
        const char *close = Find(open + 1, end, '%');
        if (!close)
            break;
        AppendRange(out, p, close);
        // An empty name is the %% escape and must stay %% for the later expansion.
        if (close != open + 1)
            out.Append(&idx);
        out.Append("%", 1);
        p = close + 1;
    }
    AppendRange(out, p, end);
}

// --- hexadecimal ---

const char *StrOps::HexEncode(const char *data, int n, StrBuf &out)
{
    char *o = out.Alloc(n * 2);
    for (int i = 0; i < n; ++i) {
        // A signed char above 127 would give a negative table index after the shift.
        unsigned char c = (unsigned char)data[i];
        *o++ = hexUpper[c >> 4];
        *o++ = hexUpper[c & 15];
    }
    out.Terminate();
    return out.Text();
}

const char *StrOps::HexEncode(const StrPtr &in, StrBuf &out)
{
    return HexEncode(in.Text(), in.Length(), out);
}

const char *StrOps::HexEncodeLower(const unsigned char *data, int n, StrBuf &out)
{
    char *o = out.Alloc(n * 2);
    for (int i = 0; i < n; ++i) {
        *o++ = hexLower[data[i] >> 4];
        *o++ = hexLower[data[i] & 15];
    }
    out.Terminate();
    return out.Text();
}

const char *StrOps::HexEncodeLower(const StrPtr &in, StrBuf &out)
{
    return HexEncodeLower((const unsigned char *)in.Text(), in.Length(), out);
}

char StrOps::HexDigitLower(int nibble)
{
    // The mask keeps the index within the 16 digits for negative or large arguments too.
    return hexLower[nibble & 15];
}

// n counts output bytes, so hex must hold 2 * n characters. "4a" gives 4 << 4 | 10, which is 74.
void StrOps::HexDecode(const char *hex, char *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = (char)(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
}

void StrOps::HexDecode(const StrPtr &hex, StrBuf &out)
{
    // An odd last digit is dropped: three digits give one byte.
    int n = hex.Length() / 2;
    HexDecode(hex.Text(), out.Alloc(n), n);
    out.Terminate();
}

bool StrOps::IsHex32(const StrBuf &s)
{
    if (s.Length() != 32)
        return false;
    for (int i = 0; i < 32; ++i)
        if (!IsHexDigit(s.Text()[i]))
            return false;
    return true;
}

bool StrOps::IsHexText(const StrPtr &s)
{
    if (s.Length() < 6 || s.Length() > 40)
        return false;
    for (int i = 0; i < s.Length(); ++i)
        if (!IsHexDigit(s.Text()[i]))
            return false;
    return true;
}

// --- base64 ---

bool StrOps::Base64Decode(const StrPtr &in, StrBuf &out)
{
    int len = in.Length();
    int pad = 0;
    if (len > 0 && in.Text()[len - 1] == '=')
        ++pad;
    if (len > 1 && in.Text()[len - 2] == '=')
        ++pad;
    // Three bytes for four characters, less the padding: "QUI=" gives 3 - 1 = 2. The product is
    // taken in 64 bits because len * 3 can exceed an int.
    int expected = (int)((int64_t)len * 3 / 4) - pad;
    // Input such as a lone "=" would otherwise give -1.
    if (expected < 0)
        expected = 0;

    // Room for whatever the filter produces, however malformed the input.
    int room = len / 4 * 3 + 3;
    out.Clear();
    char *buf = out.Alloc(room > expected ? room : expected);
    // Bytes that the decoder does not fill then read as zero instead of leftover memory.
    memset(buf, 0, out.Length());

    int decoded = 0;
    BIO *mem = BIO_new_mem_buf(in.Text(), len);
    BIO *b64 = BIO_new(BIO_f_base64());
    if (mem && b64) {
        // Makes the filter take the input as one line; by default it expects line breaks.
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
        BIO *chain = BIO_push(b64, mem);
        while (decoded < room) {
            int r = BIO_read(chain, buf + decoded, room - decoded);
            if (r <= 0)
                break;
            decoded += r;
        }
        BIO_free_all(chain);
    } else {
        // At most one of the two exists here, and BIO_free accepts null.
        BIO_free(mem);
        BIO_free(b64);
    }

    out.SetLength(expected);
    out.Terminate();
    // True means failure. out still has the expected length then, with zeros where decoding fell
    // short.
    return decoded != expected || !WellFormedBase64(in.Text(), len);
}

void StrOps::Base64Encode(const StrPtr &in, StrBuf &out)
{
    out.Clear();
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *b64 = BIO_new(BIO_f_base64());
    if (mem && b64) {
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
        BIO *chain = BIO_push(b64, mem);
        // The flush after the write pushes out the last partial group and its padding, so it has
        // to come before the result is fetched.
        if (in.Length())
            BIO_write(chain, in.Text(), in.Length());
        (void)BIO_flush(chain);
        // The bytes fetched belong to mem and must be copied before the chain is freed.
        char *data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        if (n > 0)
            out.Append(data, (int)n);
        BIO_free_all(chain);
    } else {
        BIO_free(mem);
        BIO_free(b64);
    }
    out.Terminate();
}

int StrOps::Base64UnpaddedLength(int n)
{
    // Starts from the padded length and takes off the '=' signs: 4 bytes give 8 - 2 = 6
    // characters, 5 bytes give 8 - 1 = 7.
    int len = 4 * ((n + 2) / 3);
    if (n % 3 == 1)
        len -= 2;
    else if (n % 3 == 2)
        len -= 1;
    return len;
}

const char *StrOps::Base64EncodeUnpadded(const unsigned char *data, int n, StrBuf &out)
{
    char *o = out.Alloc(Base64UnpaddedLength(n));
    int i = 0;
    for (; i + 2 < n; i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit alphabet indexes, highest
        // first.
        unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        *o++ = b64Alphabet[v >> 18 & 63];
        *o++ = b64Alphabet[v >> 12 & 63];
        *o++ = b64Alphabet[v >> 6 & 63];
        *o++ = b64Alphabet[v & 63];
    }
    // One leftover byte makes two characters and two make three, matching Base64UnpaddedLength.
    // The byte 0x41 alone gives "QQ".
    if (n - i == 1) {
        unsigned v = data[i] << 16;
        *o++ = b64Alphabet[v >> 18 & 63];
        *o++ = b64Alphabet[v >> 12 & 63];
    } else if (n - i == 2) {
        unsigned v = data[i] << 16 | data[i + 1] << 8;
        *o++ = b64Alphabet[v >> 18 & 63];
        *o++ = b64Alphabet[v >> 12 & 63];
        *o++ = b64Alphabet[v >> 6 & 63];
    }
    out.Terminate();
    return out.Text();
}

// n counts input characters; out needs room for n * 6 / 8 bytes and gets no terminator. Characters
// outside the alphabet count as 0.
void StrOps::Base64DecodeUnpadded(const char *text, char *out, int n)
{
    auto val = [](char c) -> unsigned {
        // strchr would find the terminator for a NUL and yield index 64, hence the test.
        const char *p = c ? strchr(b64Alphabet, c) : nullptr;
        return p ? (unsigned)(p - b64Alphabet) : 0;
    };
    unsigned acc = 0;
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        // At most 12 bits are pending at once, so the mask loses nothing needed. For "QQ" the
        // value is 16 << 6 | 16 = 1040, and 1040 >> 4 gives back 0x41; the 4 spare bits are
        // dropped.
        acc = (acc << 6 | val(text[i])) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = (char)(acc >> bits & 0xFF);
        }
    }
}

// --- escaping ---

void StrOps::EscapeChars(const StrBuf &in, StrBuf &out, const char *set)
{
    out.Clear();
    // Stops at the first NUL, so in must be terminated text. This also keeps strchr from matching
    // the end of set.
    for (const char *p = in.Text(); *p; ++p) {
        if (strchr(set, *p))
            AppendEscaped(out, (unsigned char)*p);
        else
            out.Append(p, 1);
    }
    out.Terminate();
}

void StrOps::EscapeSpecial(const StrBuf &in, StrBuf &out)
{
    // '%' belongs to the set so that a percent sign in the input cannot be confused with an
    // escape: "a@b" becomes "a%40b" and "%" becomes "%25".
    EscapeChars(in, out, "@#%*");
}

// Decodes only codes whose character is in set and leaves the others encoded: with "@#%*" as set,
// "%40%20" becomes "@%20".
void StrOps::UnescapeChars(const StrBuf &in, StrBuf &out, const char *set)
{
    out.Clear();
    const char *p = in.Text();
    const char *end = p + in.Length();
    while (p < end && *p) {
        if (*p != '%') {
            out.Append(p++, 1);
            continue;
        }
        // Both signs are kept and skipped together, so the second cannot start a code.
        if (p + 1 < end && p[1] == '%') {
            out.Append(p, 2);
            p += 2;
            continue;
        }
        if (p + 2 < end && p[1] && p[2]) {
            char c = (char)(HexValue(p[1]) << 4 | HexValue(p[2]));
            // A decoded zero would match the terminator of set, so it is tested first and stays
            // encoded.
            if (c && strchr(set, c))
                out.Append(&c, 1);
            else
                out.Append(p, 3);
            p += 3;
            continue;
        }
        out.Append(p++, 1);
    }
    out.Terminate();
}

void StrOps::UnescapeSpecial(const StrBuf &in, StrBuf &out)
{
    UnescapeChars(in, out, "@#%*");
}

void StrOps::UnescapeAll(const StrPtr &in, StrBuf &out)
{
    out.Clear();
    const char *p = in.Text();
    const char *end = p + in.Length();
    while (p < end) {
        // Needs two characters after the '%'; a shorter tail is copied as it is. Here %% has no
        // special meaning, and a decoded NUL is kept in the output.
        if (*p == '%' && p + 2 < end) {
            char c = (char)(HexValue(p[1]) << 4 | HexValue(p[2]));
            out.Append(&c, 1);
            p += 3;
        } else {
            out.Append(p++, 1);
        }
    }
    out.Terminate();
}

void StrOps::EncodeNonPrintable(const StrBuf &in, StrBuf &out, bool encodePercent, bool alnumOnly)
{
    out.Clear();
    for (const char *p = in.Text(); *p; ++p) {
        unsigned char c = (unsigned char)*p;
        bool encode;
        // The strict mode also encodes bytes from 128 up, while the other one passes them through
        // and encodes only ASCII control characters. encodePercent matters only in the latter,
        // since '%' is not alphanumeric.
        if (alnumOnly)
            encode = !(c < 128 && isalnum(c));
        else
            encode = c < 128 && !isprint(c);
        if (encodePercent && c == '%')
            encode = true;
        if (encode)
            AppendEscaped(out, c);
        else
            out.Append(p, 1);
    }
    out.Terminate();
}

void StrOps::ReplaceNonPrintable(const StrPtr &in, StrBuf &out)
{
    out.Clear();
    for (int i = 0; i < in.Length(); ++i) {
        unsigned char c = (unsigned char)in.Text()[i];
        // Bytes from 128 up are kept so that multibyte text survives; the length does not change.
        char o = (c < 128 && !isprint(c)) ? '_' : (char)c;
        out.Append(&o, 1);
    }
    out.Terminate();
}

void StrOps::PercentDigits(const StrPtr &in, StrBuf &out)
{
    out.Clear();
    const char *p = in.Text();
    const char *end = p + in.Length();
    while (p < end) {
        // Only a doubled sign before a digit shrinks: "%%1" becomes "%1", while "%%a" is
        // unchanged. The digit itself is copied on the next round.
        if (p + 2 < end && p[0] == '%' && p[1] == '%' && isdigit((unsigned char)p[2])) {
            out.Append("%", 1);
            p += 2;
        } else {
            out.Append(p++, 1);
        }
    }
    out.Terminate();
}

// --- case, lines, replacement ---

void StrOps::Lower(StrBuf &s)
{
    char *p = (char *)s.Text();
    for (int i = 0; i < s.Length(); ++i)
        if (p[i] >= 'A' && p[i] <= 'Z')
            p[i] += 'a' - 'A';
}

void StrOps::Upper(StrPtr &s)
{
    // Writes through the view into the owner's memory, so the text behind s must be writable. Only
    // ASCII letters change.
    char *p = (char *)s.Text();
    for (int i = 0; i < s.Length(); ++i)
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] -= 'a' - 'A';
}

void StrOps::Caps(StrPtr &s)
{
    char *p = (char *)s.Text();
    if (s.Length() > 0 && p[0] >= 'a' && p[0] <= 'z')
        p[0] -= 'a' - 'A';
}

// Every line gets a leading tab, and a last line without a newline gains one: "a\nb" becomes
// "\ta\n\tb\n". Empty input stays empty.
void StrOps::Indent(StrBuf &out, const StrBuf &in)
{
    const char *p = in.Text();
    const char *end = p + in.Length();
    while (p < end) {
        const char *nl = Find(p, end, '\n');
        out.Append("\t", 1);
        if (nl) {
            AppendRange(out, p, nl + 1);
            p = nl + 1;
        } else {
            AppendRange(out, p, end);
            out.Append("\n", 1);
            p = end;
        }
    }
    out.Terminate();
}

void StrOps::StripNewline(StrBuf &s)
{
    int n = s.Length();
    const char *p = s.Text();
    // Removes one line end at most, so "a\n\n" keeps its first newline. The pair is tested first,
    // or its CR would be left behind.
    if (n >= 2 && p[n - 2] == '\r' && p[n - 1] == '\n')
        n -= 2;
    else if (n >= 1 && (p[n - 1] == '\n' || p[n - 1] == '\r'))
        n -= 1;
    s.SetLength(n);
    s.Terminate();
}

void StrOps::ToCrLf(const StrPtr &in, StrBuf &out)
{
    out.Clear();
    const char *p = in.Text();
    const char *end = p + in.Length();
    while (p < end) {
        const char *nl = Find(p, end, '\n');
        if (!nl) {
            AppendRange(out, p, end);
            break;
        }
        // A CR standing before the newline is ordinary text here and is copied as well.
        AppendRange(out, p, nl);
        out.Append("\r\n", 2);
        p = nl + 1;
    }
    out.Terminate();
}

void StrOps::ReplaceChar(StrBuf &s, char from, char to)
{
    // The step to the next character comes before the test, so to may be NUL without ending the
    // loop early.
    for (char *p = (char *)s.Text(); *p; ++p)
        if (*p == from)
            *p = to;
}

void StrOps::ReplaceAll(StrBuf &out, const StrBuf &in, const StrPtr &find, const StrPtr &with)
{
    out.Clear();
    // An empty search string would match at p forever without moving on.
    if (!find.Length()) {
        out.Set(in);
        return;
    }
    const char *p = in.Text();
    const char *hit;
    // The search resumes after the match, so inserted text is not scanned again: replacing "aa" by
    // "b" in "aaa" gives "ba".
    while ((hit = strstr(p, find.Text()))) {
        AppendRange(out, p, hit);
        out.Append(&with);
        p = hit + find.Length();
    }
    out.Append(p);
}

// --- packing ---

void StrOps::PackInt(StrBuf &out, int v)
{
    // Shifting an unsigned value fixes the layout at low byte first on any host: 258 is stored as
    // 02 01 00 00.
    unsigned u = (unsigned)v;
    char b[4] = {(char)(u & 0xFF), (char)(u >> 8 & 0xFF), (char)(u >> 16 & 0xFF), (char)(u >> 24)};
    out.Append(b, 4);
}

void StrOps::PackIntText(StrBuf &out, int v)
{
    StrNum n((int64_t)v);
    // The extra byte is the terminating NUL, by which UnpackIntText finds the end of the number.
    out.Append(n.Text(), n.Length() + 1);
}

void StrOps::PackChars(StrBuf &out, const char *data, int n)
{
    const char *z = n > 0 ? (const char *)memchr(data, 0, n) : nullptr;
    // Copies up to and including the first NUL, or all n bytes if there is none, so the field has
    // no fixed width; UnpackChars stops by the same rule.
    out.Append(data, z ? (int)(z - data) + 1 : (n > 0 ? n : 0));
}

void StrOps::PackString(StrBuf &out, const StrPtr &s)
{
    // The length prefix replaces a terminator, so the string may contain NUL bytes.
    PackInt(out, s.Length());
    out.Append(s.Text(), s.Length());
}

void StrOps::PackStringText(StrBuf &out, const StrPtr &s)
{
    PackIntText(out, s.Length());
    out.Append(s.Text(), s.Length());
}

void StrOps::PackPointer(StrBuf &out, const void *p)
{
    // Widened to 64 bits so that the field takes 8 bytes whatever the pointer size; UnpackInt64Raw
    // reads the same layout.
    uint64_t v = (uint64_t)(uintptr_t)p;
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = (char)(v >> (8 * i) & 0xFF);
    out.Append(b, 8);
}

void StrOps::PackInt64(StrBuf &out, int64_t v)
{
    // Small non-negative values take 4 bytes; everything else 8, with bit
    // 31 of the first word marking the long form.
    if (v >= 0 && v < ((int64_t)1 << 31)) {
        PackInt(out, (int)v);
        return;
    }
    // The first word holds the low 31 bits and the marker, the second the value shifted right by
    // 31. 2^31 is stored as 0x80000000 and 1, and -1 as two words of all ones. The second word has
    // 32 bits, so the form covers -2^62 to 2^62 - 1.
    PackInt(out, (int)(unsigned)(((uint64_t)v & 0x7FFFFFFF) | 0x80000000u));
    PackInt(out, (int)(v >> 31));
}

static void Consume(StrPtr &in, int n)
{
    in = StrPtr(in.Text() + n, in.Length() - n);
}

int StrOps::UnpackInt(StrPtr &in)
{
    // Short input yields 0 and is not consumed, so a caller cannot tell it from a stored 0 by the
    // result alone.
    if (in.Length() < 4)
        return 0;
    const unsigned char *p = (const unsigned char *)in.Text();
    unsigned u = p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24;
    Consume(in, 4);
    return (int)u;
}

int StrOps::UnpackIntText(StrPtr &in)
{
    const char *p = in.Text();
    int left = in.Length();
    bool neg = false;
    if (left > 0 && *p == '-') {
        neg = true;
        ++p;
        --left;
    }
    // Wrapping arithmetic: peer bytes are taken as digits without checks.
    unsigned v = 0;
    while (left > 0 && *p) {
        v = v * 10 + (unsigned)(*p - '0');
        ++p;
        --left;
    }
    // Bytes are left only if the loop met a NUL, which is skipped so that in starts at the next
    // field.
    if (left > 0) {
        ++p;
        --left;
    }
    in = StrPtr(p, left);
    // Negating while unsigned lets the smallest int come back without signed overflow.
    return neg ? (int)(0u - v) : (int)v;
}

void StrOps::UnpackChars(StrPtr &in, char *out, int max)
{
    int n = max < in.Length() ? max : in.Length();
    int i = 0;
    while (i < n) {
        char c = in.Text()[i];
        out[i++] = c;
        // The NUL has been copied and counted by now. If none lies within the bytes read, out is
        // left without a terminator.
        if (!c)
            break;
    }
    Consume(in, i);
}

// out becomes a view into the memory behind in, valid only as long as that memory is.
void StrOps::UnpackString(StrPtr &in, StrPtr &out)
{
    int n = UnpackInt(in);
    // The length comes from the data, so it is held between 0 and what is left before it is used.
    if (n < 0)
        n = 0;
    if (n > in.Length())
        n = in.Length();
    out = StrPtr(in.Text(), n);
    Consume(in, n);
}

void StrOps::UnpackStringText(StrPtr &in, StrBuf &out)
{
    int n = UnpackIntText(in);
    if (n < 0)
        n = 0;
    if (n > in.Length())
        n = in.Length();
    out.Set(in.Text(), n);
    Consume(in, n);
}

int64_t StrOps::UnpackInt64(StrPtr &in)
{
    unsigned lo = (unsigned)UnpackInt(in);
    if (!(lo & 0x80000000u))
        return (int64_t)lo;
    int64_t hi = UnpackInt(in);
    // Multiplies because hi may be negative, where a left shift is not portable. Words of all ones
    // give -2^31 + 0x7FFFFFFF, which is -1.
    return hi * ((int64_t)1 << 31) + (int64_t)(lo & 0x7FFFFFFF);
}

int64_t StrOps::UnpackInt64Raw(StrPtr &in)
{
    if (in.Length() < 8)
        return 0;
    const unsigned char *p = (const unsigned char *)in.Text();
    uint64_t v = 0;
    // Runs from the last byte down so that the first ends up in the low bits.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    Consume(in, 8);
    return (int64_t)v;
}

void StrOps::UnpackFixed(StrPtr &in, StrBuf &out)
{
    // The current length of out says how many bytes to read, so the caller sizes it beforehand.
    // With less input the tail of out keeps its old content.
    int n = out.Length() < in.Length() ? out.Length() : in.Length();
    if (n > 0)
        memcpy((char *)out.Text(), in.Text(), n);
    Consume(in, n);
}

void StrOps::UnpackStringBuf(StrPtr &in, StrBuf &out)
{
    // Reads a view first and then copies it, so out does not depend on the input's memory.
    StrPtr v;
    UnpackString(in, v);
    out.Set(v.Text(), v.Length());
}

void StrOps::UnpackStringTextView(StrPtr &in, StrPtr &out)
{
    int n = UnpackIntText(in);
    if (n < 0)
        n = 0;
    if (n > in.Length())
        n = in.Length();
    // Same format as UnpackStringText, but without a copy, so the input must outlive out.
    out = StrPtr(in.Text(), n);
    Consume(in, n);
}

// --- paths and hashing ---

void StrOps::FileExtension(const StrPtr &path, StrBuf &out)
{
    out.Clear();
    const char *p = path.Text();
    const char *dot = nullptr;
    for (int i = 0; i < path.Length(); ++i) {
        // A slash forgets earlier dots, so "a.b/c" has no extension, and the last dot wins, so
        // "x.tar.gz" gives "gz".
        if (p[i] == '.')
            dot = p + i;
        else if (p[i] == '/')
            dot = nullptr;
    }
    if (dot)
        out.Set(dot + 1, (int)(p + path.Length() - dot - 1));
    out.Terminate();
}

void StrOps::DepotName(const char *path, StrBuf &out)
{
    out.Clear();
    // A path without the leading "//" leaves out empty; "//depot/main" gives "depot".
    if (path[0] == '/' && path[1] == '/') {
        const char *start = path + 2;
        const char *slash = strchr(start, '/');
        out.Set(start, slash ? (int)(slash - start) : (int)strlen(start));
    }
    out.Terminate();
}

void StrOps::PathPrefix(const char *path, int depth, StrBuf &out)
{
    out.Clear();
    int len = (int)strlen(path);
    // Starts behind the leading "//" so that those slashes are not counted. "//a/b/c" with depth 2
    // stops at index 5 and gives "//a/b"; with too few slashes the whole path is kept.
    int i = len < 2 ? len : 2;
    int seen = 0;
    for (; i < len; ++i)
        if (path[i] == '/' && ++seen == depth)
            break;
    out.Set(path, i);
}

int StrOps::Hash(const StrPtr &s, unsigned n)
{
    unsigned h = 0;
    // The sum wraps as unsigned arithmetic does, and the cast makes the result independent of char
    // signedness. For "ab" it is 97 * 293 + 98 = 28519, so n = 10 gives 9.
    for (int i = 0; i < s.Length(); ++i)
        h = h * 293 + (unsigned char)s.Text()[i];
    // A zero n would divide by zero and gives 0 instead.
    return n ? (int)(h % n) : 0;
}

void StrOps::DebugDump(const StrPtr &s)
{
    static const char hex[] = "0123456789abcdef";
    StrBuf line;
    for (int i = 0; i < s.Length(); ++i) {
        unsigned char c = static_cast<unsigned char>(s.Text()[i]);
        // Printable ASCII is shown as it is and other bytes as hex in angle brackets, so "a\n" is
        // logged as a<0a>.
        if (c < 128 && isprint(c)) {
            line.Extend(static_cast<char>(c));
        } else {
            char esc[4] = {'<', hex[c >> 4], hex[c & 15], '>'};
            line.Append(esc, 4);
        }
    }
    line.Terminate();
    DebugLog::Printf("%s\n", line.Text());
}
