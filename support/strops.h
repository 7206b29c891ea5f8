// Text utilities: word splitting, %name% template expansion, hexadecimal
// and base64 forms, percent escaping, line utilities and the packing
// routines of the marshalled error forms.  All static, no state.
//
// Where an operation appends, out keeps its old content; where it sets out,
// out is cleared first.

#pragma once

#include <cstdint>
#include <functional>

#include "support/strbuf.h"

class Error;
class StrDict;

class StrOps {
public:
    // Splitting.  words[] gets pointers into storage, which is reserved once
    // so that the pointers stay valid.  Double quotes group; "" is one quote.
    static int WordsSpace(StrBuf &storage, const char *text, char *words[], int max);
    static int Words(StrBuf &storage, const char *text, char *words[], int max, char separator);
    // Words are "..." or '...' (quotes removed) or runs without blanks and
    // quotes; words needs room for max + 1 entries.
    static int WordsQuoted(StrBuf &storage, const StrPtr &text, char *words[], int max, Error *e);
    static int Lines(char *text, char *lines[], int max);

    // Template expansion.
    static void ExpandConditional(StrBuf &out, const StrPtr &text, StrDict &vars);
    // The same, each value written by write (which may quote it) instead
    // of appended as it is; the template's own text is appended unchanged.
    using ValueWriter = std::function<void(StrBuf &out, const StrPtr &name, const StrPtr &value)>;
    static void ExpandConditional(StrBuf &out, const StrPtr &text, StrDict &vars, const ValueWriter &write);
    static void Expand(StrBuf &out, const StrPtr &text, StrDict &vars, StrDict *missing = nullptr);
    static void StripLiteralQuotes(StrBuf &out, const StrPtr &text);
    static void ExpandIndexed(StrBuf &out, const StrPtr &text, int index);

    // Hexadecimal.
    static const char *HexEncode(const char *data, int n, StrBuf &out);
    static const char *HexEncode(const StrPtr &in, StrBuf &out);
    static const char *HexEncodeLower(const unsigned char *data, int n, StrBuf &out);
    static const char *HexEncodeLower(const StrPtr &in, StrBuf &out);
    static char HexDigitLower(int nibble);
    static void HexDecode(const char *hex, char *out, int n);
    static void HexDecode(const StrPtr &hex, StrBuf &out);
    static bool IsHex32(const StrBuf &s);
    static bool IsHexText(const StrPtr &s);

    // Base64.  Base64Decode returns true when the input was malformed.
    static bool Base64Decode(const StrPtr &in, StrBuf &out);
    static void Base64Encode(const StrPtr &in, StrBuf &out);
    static int Base64UnpaddedLength(int n);
    static const char *Base64EncodeUnpadded(const unsigned char *data, int n, StrBuf &out);
    static void Base64DecodeUnpadded(const char *text, char *out, int n);

    // Escaping and cleaning.
    static void EscapeChars(const StrBuf &in, StrBuf &out, const char *set);
    static void EscapeSpecial(const StrBuf &in, StrBuf &out);
    static void UnescapeChars(const StrBuf &in, StrBuf &out, const char *set);
    static void UnescapeSpecial(const StrBuf &in, StrBuf &out);
    static void UnescapeAll(const StrPtr &in, StrBuf &out);
    static void EncodeNonPrintable(const StrBuf &in, StrBuf &out, bool encodePercent, bool alnumOnly);
    static void ReplaceNonPrintable(const StrPtr &in, StrBuf &out);
    static void PercentDigits(const StrPtr &in, StrBuf &out);
    // Writes s to the debug log: printable bytes as they are, others as
    // <xx>, then a newline.
    static void DebugDump(const StrPtr &s);

    // Case, lines, replacement.
    static void Lower(StrBuf &s);
    static void Upper(StrPtr &s);
    static void Caps(StrPtr &s);
    static void Indent(StrBuf &out, const StrBuf &in);
    static void StripNewline(StrBuf &s);
    static void ToCrLf(const StrPtr &in, StrBuf &out);
    static void ReplaceChar(StrBuf &s, char from, char to);
    static void ReplaceAll(StrBuf &out, const StrBuf &in, const StrPtr &find, const StrPtr &with);
    // Every '*' as "..."; a '*' after a '.' also gets a positional %%1 to
    // %%9 in front, the digit counting such stars and cycling after 9.
    static void WildToExpand(StrBuf &out, const StrPtr &in);

    // Name checks (support/strops_text.cc): one bit per rule; the first
    // rule the name breaks, in bit order, sets its message in e.
    enum NameRules {
        NAME_LENGTH = 0x001,     // 1 to NAME_MAX_LENGTH bytes
        NAME_PRINTABLE = 0x002,  // no control bytes (bytes above 127 pass)
        NAME_SPACE = 0x004,      // no ASCII white space
        NAME_REVCHARS = 0x008,   // no '@' or '#'
        NAME_SLASH = 0x010,      // no '/', and not "." or ".."
        NAME_WILD = 0x020,       // no '*' or "..."
        NAME_PERCENT = 0x040,    // no '%'
        NAME_COMMA = 0x080,      // no ','
        NAME_EQUALS = 0x100,     // no '='
        NAME_NUMERIC = 0x200,    // not digits only
        NAME_ALL = 0x3FF,
    };
    enum { NAME_MAX_LENGTH = 1024 };
    static void ValidateName(const StrPtr &name, int flags, Error *e);

    // Common directory part of a run of paths.  remembered holds the first
    // path and length how many of its bytes every path so far shares, cut
    // back to just after a '/'.  Start with length -1: the first path is
    // then remembered and its directory part kept.  Letters count as equal
    // where StrPtr::EqualCharByCaseMode says so.  Answers the new length.
    static int CommonPrefix(StrBuf &remembered, int &length, const StrPtr &path);

    // Sets out to the texts joined by single blanks, at most width bytes.
    // When they do not fit, texts shorter than an even share keep their
    // length and the rest share the room left (leftmost ones get the odd
    // bytes); a text cut to n bytes keeps its beginning and end around
    // "..." when n is 5 or more, else only its first n bytes.
    static void FormatColumns(StrBuf &out, const StrPtr *texts, int count, int width);

    // Packing.  Readers advance in past what they consume.
    static void PackInt(StrBuf &out, int v);
    static void PackIntText(StrBuf &out, int v);
    static void PackChars(StrBuf &out, const char *data, int n);
    static void PackString(StrBuf &out, const StrPtr &s);
    static void PackStringText(StrBuf &out, const StrPtr &s);
    static void PackPointer(StrBuf &out, const void *p);
    static void PackInt64(StrBuf &out, int64_t v);
    static int UnpackInt(StrPtr &in);
    static int UnpackIntText(StrPtr &in);
    static void UnpackChars(StrPtr &in, char *out, int max);
    static void UnpackString(StrPtr &in, StrPtr &out);
    static void UnpackStringText(StrPtr &in, StrBuf &out);
    static int64_t UnpackInt64(StrPtr &in);
    static int64_t UnpackInt64Raw(StrPtr &in);
    static void UnpackFixed(StrPtr &in, StrBuf &out);
    static void UnpackStringBuf(StrPtr &in, StrBuf &out);
    static void UnpackStringTextView(StrPtr &in, StrPtr &out);

    // Number texts, written backwards to end - 1 (the writers live with StrNum).
    static char *FormatDecimal(int64_t value, char *end) { return StrNum::FormatDecimal(value, end); }
    static char *FormatHex(uint32_t value, char *end) { return StrNum::FormatHex(value, end); }
    static char *FormatHex(uint64_t value, char *end) { return StrNum::FormatHex(value, end); }
    static char *FormatSize(int64_t bytes, char *end, int unit) {
        return StrNum::FormatSize(bytes, end, unit);
    }

    // Paths and hashing.
    static void FileExtension(const StrPtr &path, StrBuf &out);
    static void DepotName(const char *path, StrBuf &out);
    static void PathPrefix(const char *path, int depth, StrBuf &out);
    static int Hash(const StrPtr &s, unsigned n);

    // Character-set aware (support/strops_charset.cc): characters of the
    // process character set, and UTF-8.
    static int CharCount(const StrBuf &s);
    static void TruncateChars(const StrPtr &in, StrBuf &out, int n);
    static int ValidUtf8Length(const StrPtr &s);
    // Appends the simple case folding of UTF-8 text; 1 (nothing appended)
    // when the text is not well-formed UTF-8.
    static int Utf8Lower(const StrPtr &in, StrBuf &out);
};
