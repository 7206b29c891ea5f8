#include "i18n/charstep.h"

#include "i18n/charset.h"

CharStep *CharStep::Create(char *p, int charset)
{
    switch (charset) {
    case CharSetApi::UTF8:
        return new CharStepUTF8(p);
    default:
        return new CharStep(p);
    }
}

int CharStep::CountChars(char *end)
{
    int n = 0;
    while (cur < end) {
        Next();
        n++;
    }
    return n;
}

char *CharStep::Skip(int n)
{
    while (n-- > 0 && *cur)
        Next();
    return cur;
}

char *CharStepUTF8::Next()
{
    unsigned char c = static_cast<unsigned char>(*cur);
    int len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4
            : c < 0xFC ? 5 : c < 0xFE ? 6 : 1;
    ++cur;
    while (--len > 0 && *cur)
        ++cur;
    return cur;
}
