/*
 * Pins the numeric ids of the character sets and the lookups built on them: id to name and back,
 * the LANG locale to an id, and an id to its Unicode flag and unit width. Separate tests cover the
 * rewriting of language tags and the current set, a process value that a thread can shadow with
 * its own copy. LANG and the process value outlive a test, so they are restored or reset at the
 * end.
 */
#include "i18n/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/strbuf.h"

namespace {

// Saves LANG and puts it back at scope exit. The text is copied because setenv may invalidate the
// pointer from getenv, and had keeps an unset variable apart from an empty one.
class LangGuard {
public:
    LangGuard()
    {
        const char *v = getenv("LANG");
        had = v != nullptr;
        if (had)
            old = v;
    }
    ~LangGuard()
    {
        if (had)
            setenv("LANG", old.c_str(), 1);
        else
            unsetenv("LANG");
    }

private:
    bool had;
    std::string old;
};

TEST(CharSetApi, NamesRoundTripThroughLookup)
{
    for (int i = 0; i < CharSetApi::CharSetCount; i++) {
        ASSERT_NE(CharSetApi::Name(i), nullptr) << i;
        EXPECT_EQ(CharSetApi::Lookup(CharSetApi::Name(i), nullptr), i);
    }
    EXPECT_STREQ(CharSetApi::Name(18), "utf8-bom");
    EXPECT_STREQ(CharSetApi::Name(37), "iso8859-2");
    EXPECT_EQ(CharSetApi::Name(-1), nullptr);
    EXPECT_EQ(CharSetApi::Name(38), nullptr);
}

TEST(CharSetApi, LookupIsExact)
{
    EXPECT_EQ(CharSetApi::Lookup("UTF8", nullptr), -1);
    EXPECT_EQ(CharSetApi::Lookup("utf8 ", nullptr), -1);
    EXPECT_EQ(CharSetApi::Lookup("autox", nullptr), -1);
    EXPECT_EQ(CharSetApi::Lookup("", nullptr), -1);
    EXPECT_EQ(CharSetApi::Lookup(nullptr, nullptr), -1);
    // Id 0 is a real set, so failure is -1 and a caller cannot test the result for zero.
    EXPECT_EQ(CharSetApi::Lookup("none", nullptr), 0);
}

TEST(CharSetApi, DiscoverFromLang)
{
    LangGuard guard;
    // The codeset stands between the dot and an optional @ part: ja_JP.EUC-JP@euro gives EUC-JP,
    // which is 5. A missing or unmatched codeset gives 1.
    struct Case {
        const char *lang;
        int charset;
    } cases[] = {
        {"ja_JP.EUC-JP@euro", 5},
        {"C", 1},
        {"en_US", 1},
        {"zh_CN.gb18030", 28},
        {"zh_CN.GB2312.1980-0", 28},
        {"ko_KR.KSC5601.1987-0", 27},
        {"de_DE.iso8859-1", 2},
        {"de_DE.ISO8859-15@euro", 9},
        {"pl_PL.ISO8859-2", 37},
        {"ru_RU.ISO8859-5", 10},
        {"el_GR.ISO8859-7", 34},
        {"ja_JP.JISX0208.1983-0", 4},
        {"ja_JP.JISX0201.1976-0", 4},
        {".EUC-JP", 5},
        {"en_US.utf-8", 1},
        {"en_US.ISO8859-1x", 1},  // the whole codeset must match
        {"en_US.ISO8859", 1},
        {"ru_RU.KOI8-R", 1},
        {"POSIX", 1},
        {"", 1},
        {"CC", 1},
    };
    for (const Case &c : cases) {
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(CharSetApi::Discover(nullptr), c.charset) << c.lang;
        // LANG is read at each call, so both functions follow the change made above.
        EXPECT_EQ(CharSetApi::Lookup("auto", nullptr), c.charset) << c.lang;
    }
    unsetenv("LANG");
    EXPECT_EQ(CharSetApi::Discover(nullptr), 1);
}

TEST(CharSetApi, UnicodeSetsAndUnitWidths)
{
    // Runs one id past each end, where a set must be neither Unicode nor have a width.
    for (int i = -1; i <= CharSetApi::CharSetCount; i++) {
        bool unicode = i == 1 || i == 3 || (i >= 13 && i <= 26);
        EXPECT_EQ(CharSetApi::IsUnicode(i), unicode) << i;
        int width = (i == 3 || (i >= 13 && i <= 17)) ? 2
                  : (i >= 19 && i <= 24)             ? 4
                  : (i >= 0 && i < 38)               ? 1
                                                     : 0;
        EXPECT_EQ(CharSetApi::UnitWidth(i), width) << i;
    }
}

TEST(CharSetApi, NormalizeLanguage)
{
    // Only the first underscore becomes a dash and only the two characters after it are raised,
    // hence zh-HAnt_TW.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"en_us.UTF-8", "en-US"}, {"jp", "ja-JP"}, {"de", "de"},   {"pt_br", "pt-BR"},
        {"fr.ISO8859-1", "fr"},   {"", ""},        {"zh_Hant_TW", "zh-HAnt_TW"},
    };
    for (const Case &c : cases) {
        StrBuf b;
        b.Set(c.in);
        CharSetApi::NormalizeLanguage(b);
        EXPECT_STREQ(b.Text(), c.out) << c.in;
        EXPECT_EQ(b.Length(), int(strlen(c.out))) << c.in;
    }
}

TEST(GlobalCharSet, ThreadCopyLeavesProcessValueAlone)
{
    GlobalCharSet::Set(2);
    int seenInThread = -1, processAfterThreadSet = -1;
    std::thread t([&] {
        GlobalCharSet::UseThreadCopy(true);
        seenInThread = GlobalCharSet::Get();  // copied from the process
        // Changes this thread's copy alone, so the main thread still reads 2 after the join.
        GlobalCharSet::Set(9);
        processAfterThreadSet = GlobalCharSet::Get();
        GlobalCharSet::UseThreadCopy(false);
    });
    t.join();
    EXPECT_EQ(seenInThread, 2);
    EXPECT_EQ(processAfterThreadSet, 9);
    EXPECT_EQ(GlobalCharSet::Get(), 2);

    // Without the copy a thread writes the process value.
    std::thread u([] { GlobalCharSet::Set(1); });
    u.join();
    EXPECT_EQ(GlobalCharSet::Get(), 1);
    GlobalCharSet::Set(0);
}

} // namespace
