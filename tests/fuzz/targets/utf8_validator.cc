// The UTF-8 validator (CharSetUTF8Valid) on text from outside, whole and in
// pieces, against the well-formed byte sequences of the Unicode standard;
// and the character counting built on it.
#include <cstdint>
#include <cstdlib>

#include "i18n/charcvt.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace {

// 1 well formed, 0 not, 3 well formed so far but cut inside a character.
int Reference(const unsigned char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        int more;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return 0;
        }
        ++i;
        for (int k = 0; k < more; ++k, ++i) {
            if (i == n) return 3;
            if (p[i] < lo || p[i] > hi) return 0;
            lo = 0x80;
            hi = 0xBF;
        }
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *text = reinterpret_cast<const char *>(data) + 1;
    const int length = static_cast<int>(size - 1);
    const int expected = Reference(data + 1, size - 1);

    CharSetUTF8Valid whole;
    if (whole.Valid(text, length) != expected) abort();

    // The same answer when the text arrives in pieces.
    const int piece = 1 + data[0] % 7;
    CharSetUTF8Valid pieces;
    int result = 1;
    for (int at = 0; at < length && result != 0; at += piece) {
        const int n = length - at < piece ? length - at : piece;
        result = pieces.Valid(text + at, n);
    }
    if (result != expected) abort();

    const StrBuf copy(StrPtr(text, length));
    StrOps::CharCount(copy);
    StrOps::ValidUtf8Length(copy);
    StrBuf cut;
    StrOps::TruncateChars(copy, cut, data[0]);
    StrBuf lower;
    StrOps::Utf8Lower(copy, lower);
    return 0;
}
