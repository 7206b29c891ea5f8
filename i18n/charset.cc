/*
 * Maps between character-set numbers and names, picks a set from the locale, and holds the current
 * one. Lookup searches the name table and hands "auto" to Discover, which reads LANG from the
 * given settings store or a temporary one and falls back to UTF-8. The current set lives in one
 * process-wide variable plus a thread-local copy, and a thread-local flag decides which of the two
 * Set and Get touch.
 */
#include "i18n/charset.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/enviro.h"
#include "support/strbuf.h"

namespace {

// Indexed by the enum values, so the order must follow the enum exactly; entry 13, for instance,
// has to be utf16le.
const char *const charSetNames[CharSetApi::CharSetCount] = {
    "none",        "utf8",         "iso8859-1",   "utf16-nobom",
    "shiftjis",    "eucjp",        "winansi",     "winoem",
    "macosroman",  "iso8859-15",   "iso8859-5",   "koi8-r",
    "cp1251",      "utf16le",      "utf16be",     "utf16le-bom",
    "utf16be-bom", "utf16",        "utf8-bom",    "utf32-nobom",
    "utf32le",     "utf32be",      "utf32le-bom", "utf32be-bom",
    "utf32",       "utf8unchecked", "utf8unchecked-bom", "cp949",
    "cp936",       "cp950",        "cp850",       "cp858",
    "cp1253",      "cp737",        "iso8859-7",   "cp1250",
    "cp852",       "iso8859-2",
};

// Codesets as the locale names them, in the order they are tried.
struct LocaleCodeset {
    const char *codeset;
    int charset;
};

const LocaleCodeset localeCodesets[] = {
    {"ISO8859-1", CharSetApi::ISO8859_1},
    {"ISO8859-2", CharSetApi::ISO8859_2},
    {"ISO8859-5", CharSetApi::ISO8859_5},
    {"ISO8859-7", CharSetApi::ISO8859_7},
    {"ISO8859-15", CharSetApi::ISO8859_15},
    {"JISX0201.1976-0", CharSetApi::SHIFTJIS},
    {"JISX0208.1983-0", CharSetApi::SHIFTJIS},
    {"EUC-JP", CharSetApi::EUCJP},
    {"UTF-8", CharSetApi::UTF8},
    {"GB2312.1980-0", CharSetApi::CP936},
    {"GB18030", CharSetApi::CP936},
    {"KSC5601.1987-0", CharSetApi::CP949},
};

int processCharSet = 0;
thread_local bool threadUsesCopy = false;
thread_local int threadCharSet = 0;

} // namespace

const char *CharSetApi::Name(int charset)
{
    if (charset < 0 || charset >= CharSetCount)
        return nullptr;
    return charSetNames[charset];
}

int CharSetApi::Lookup(const char *name, Enviro *env)
{
    if (!name)
        return -1;
    if (!strcmp(name, "auto"))
        return Discover(env);
    for (int i = 0; i < CharSetCount; i++)
        if (!strcmp(name, charSetNames[i]))
            return i;
    return -1;
}

int CharSetApi::Discover(Enviro *env)
{
    Enviro own;
    if (!env)
        env = &own;
    const char *lang = env->Get("LANG");
    if (!lang || !*lang)
        return UTF8;
    if (!strcmp(lang, "C"))
        return UTF8;

    const char *codeset;
    if (lang[0] == '.') {
        codeset = lang + 1;
    } else {
        const char *dot = strchr(lang + 1, '.');
        if (!dot)
            return UTF8;
        codeset = dot + 1;
    }
    // en_US.ISO8859-15@euro gives the codeset ISO8859-15, which starts after the dot and ends
    // before the modifier.
    const char *at = strchr(codeset, '@');
    size_t len = at ? size_t(at - codeset) : strlen(codeset);

    // Without the length test, a shortened codeset such as ISO8859 would match the first entry
    // that begins with it.
    for (const LocaleCodeset &c : localeCodesets)
        if (strlen(c.codeset) == len && !strncasecmp(codeset, c.codeset, len))
            return c.charset;
    return UTF8;
}

bool CharSetApi::IsUnicode(int charset)
{
    return charset == UTF8 || charset == UTF16_NOBOM ||
           (charset >= UTF16LE && charset <= UTF8UNCHECKED_BOM);
}

int CharSetApi::UnitWidth(int charset)
{
    // Relies on the enum keeping 13 to 17 for UTF-16 and 19 to 24 for UTF-32; UTF8_BOM, 18, lies
    // between them and falls through to 1.
    if (charset == UTF16_NOBOM || (charset >= UTF16LE && charset <= UTF16))
        return 2;
    if (charset >= UTF32_NOBOM && charset <= UTF32)
        return 4;
    if (charset >= 0 && charset < CharSetCount)
        return 1;
    return 0;
}

void CharSetApi::NormalizeLanguage(StrBuf &language)
{
    if (language == "jp")
        language.Set("ja-JP");
    // Taken after Set, so that it points at the replaced text.
    char *t = language.Text();
    if (char *u = strchr(t, '_'))
        *u = '-';
    if (char *dot = strchr(t, '.')) {
        language.SetLength(static_cast<int>(dot - t));
        language.Terminate();
    }
    // Positions 3 and 4 hold the region after a two-letter language and its hyphen.
    if (language.Length() > 4) {
        for (int i = 3; i <= 4; i++)
            if (t[i] >= 'a' && t[i] <= 'z')
                t[i] = static_cast<char>(t[i] - 'a' + 'A');
    }
}

void GlobalCharSet::Set(int charset)
{
    if (threadUsesCopy)
        threadCharSet = charset;
    else
        processCharSet = charset;
}

int GlobalCharSet::Get()
{
    return threadUsesCopy ? threadCharSet : processCharSet;
}

void GlobalCharSet::UseThreadCopy(bool on)
{
    // Switching either way reloads the copy from the process set, so a thread starts from the
    // shared value and drops its earlier private choice.
    threadUsesCopy = on;
    threadCharSet = processCharSet;
}
