// String operations that depend on the character set.
#include <memory>

#include "i18n/charcvt.h"
#include "i18n/charset.h"
#include "i18n/charstep.h"
#include "i18n/cvttables.h"
#include "support/strbuf.h"
#include "support/strops.h"

int StrOps::CharCount(const StrBuf &s)
{
    // With no character set in force a character is one byte, so the byte length is the answer and
    // no stepper is built.
    int cs = GlobalCharSet::Get();
    if (cs == CharSetApi::NONE)
        return s.Length();
    std::unique_ptr<CharStep> step(CharStep::Create(s.Text(), cs));
    return step->CountChars(s.Text() + s.Length());
}

void StrOps::TruncateChars(const StrPtr &in, StrBuf &out, int n)
{
    std::unique_ptr<CharStep> step(CharStep::Create(in.Text(), GlobalCharSet::Get()));
    char *end = in.Text() + in.Length();
    char *p = in.Text();
    // Skip stops at a NUL; the length bounds texts that carry none.
    while (n-- > 0 && p < end && *p)
        p = step->Next();
    // A multibyte character cut off by the end of the text can carry the step past it; the copy
    // must not read beyond the text's length.
    if (p > end)
        p = end;
    out.Set(in.Text(), static_cast<int>(p - in.Text()));
}

int StrOps::ValidUtf8Length(const StrPtr &s)
{
    if (GlobalCharSet::Get() != CharSetApi::UTF8)
        return s.Length();
    CharSetUTF8Valid valid;
    // Starts at the beginning of the text, so the answer is 0 unless Valid moves it forward.
    const char *last = s.Text();
    valid.Valid(s.Text(), s.Length(), &last);
    return static_cast<int>(last - s.Text());
}

int StrOps::Utf8Lower(const StrPtr &in, StrBuf &out)
{
    // Decoding overlong or broken sequences could make different byte
    // strings fold to the same name; such text takes the ASCII path.
    CharSetUTF8Valid valid;
    if (valid.Valid(in.Text(), in.Length()) != 1)
        return 1;

    const unsigned char *p = reinterpret_cast<const unsigned char *>(in.Text());
    const unsigned char *end = p + in.Length();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            char a = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            out.Append(&a, 1);
            p++;
            continue;
        }
        // Sums the bytes with their UTF-8 tag bits still in place, then takes the sum of the tags
        // off. For C3 89, v becomes 0x30C0 + 0x89 = 0x3149, and less 0x3080 that is 0xC9.
        int t = Utf8Trailing[c];
        uint32_t v = 0;
        for (int i = 0; i <= t; i++)
            v = (v << 6) + p[i];
        v -= Utf8Offsets[t];
        p += t + 1;

        // The plane 1 table is keyed by the distance from 0x10000, so that is taken off before the
        // search and put back after it. Code points from 0x20000 up stay as they are.
        if (v < 0x10000)
            v = FindPair(CaseFoldBmp, CaseFoldBmpCount, v, v);
        else if (v < 0x20000)
            v = FindPair(CaseFoldPlane1, CaseFoldPlane1Count, v - 0x10000, v - 0x10000) + 0x10000;

        char buf[4];
        int k = Utf8Put(buf, buf + sizeof(buf), v);
        out.Append(buf, k);
    }
    return 0;
}
