/*
 * Checks a process-wide table of named settings: integers with bounds and rounding, followed by
 * strings. Text such as "rpc=3,net.bufsize=2K" is parsed and stored, then read back by name or by
 * number. Above the table lie debug levels private to a thread, and beside it the memory of which
 * settings are pinned and what settings files asked for. Because the table outlives each test, the
 * fixture restores it before and after, and a test that changes anything besides values must undo
 * that itself.
 */
#include "support/tunable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

namespace {

// The compiled-in values, read before any test changes the table.
const std::vector<int> kInitialValues = [] {
    // Runs during static initialization, ahead of the first test body, and takes a plain copy that
    // later changes to the table can't reach.
    std::vector<int> v;
    for (int i = 0; i < TUNE_INT_COUNT; ++i)
        v.push_back(Tunables::GetEntry(i)->value);
    return v;
}();

// Every test starts from the compiled-in table and leaves it so.
class TunablesTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // Brings back the starting state in an order that matters. UnsetAll first clears the marks and
    // restores saved originals, but an original can itself be a value a test stored with SetValue.
    // Writing the initial values afterwards corrects that, and also covers entries changed without
    // being marked, as a bare debug level does.
    static void Reset()
    {
        Tunables::UnsetAll();
        for (int i = 0; i < TUNE_INT_COUNT; ++i)
            Tunables::SetValue(i, kInitialValues[i]);
        // -1 means that a category has no override. This clears the overrides of the thread
        // running the test; other threads have their own.
        for (int &o : tunableThreadDebug)
            o = -1;
    }

    static std::string Str(const StrBuf &b) { return std::string(b.Text(), b.Length()); }
};

// The number is read first, then multiplied by its suffix, held within the entry's bounds and
// rounded up to its step. A suffix K is 1024 for most entries here but 1000 for filesys.maketmp,
// so the multiplier belongs to the entry: "2K" gives 2000 there and 2048 for net.bufsize.
TEST_F(TunablesTest, SetListAppliesSuffixesClampingAndRounding)
{
    struct Case {
        const char *item;
        int index;
        int expected;
    } cases[] = {
        { "net.bufsize=64K", TUNE_NET_BUFSIZE, 65536 },
        { "net.bufsize=64k", TUNE_NET_BUFSIZE, 65536 },
        { "net.bufsize=2M", TUNE_NET_BUFSIZE, 2097152 },
        { "filesys.maketmp=2K", TUNE_FILESYS_MAKETMP, 2000 },        // k is 1000
        { "filesys.maketmp=3m", TUNE_FILESYS_MAKETMP, 3000000 },
        { "net.tcpsize=1000", TUNE_NET_TCPSIZE, 1024 },              // rounded up
        { "net.tcpsize=268435000", TUNE_NET_TCPSIZE, 268435456 },
        { "rpc.himark=10", TUNE_RPC_HIMARK, 2000 },                  // minimum
        { "rpc=99", DT_RPC, 10 },                                    // maximum
        { "zlib.compression.level=-5", TUNE_ZLIB_COMPRESSION_LEVEL, -1 },
        { "track=-1", DT_TRACK, -1 },
        { "net.bufsize=12abc", TUNE_NET_BUFSIZE, 12 },               // trailing text ignored
        { "net.bufsize=", TUNE_NET_BUFSIZE, 1 },                     // empty reads 0, clamped
        { "net.bufsize", TUNE_NET_BUFSIZE, 1 },                      // no '=' reads 0
        { "net.bufsize=abc", TUNE_NET_BUFSIZE, 1 },
        // Products beyond 32 bits saturate at the bound instead of wrapping.
        { "filesys.maxmap=4096M", TUNE_FILESYS_MAXMAP, 2147483647 },
        { "filesys.maxmap=2048M", TUNE_FILESYS_MAXMAP, 2147483647 },
        { "net.rcvbufmaxsize=99999999999999999999999", TUNE_NET_RCVBUFMAXSIZE, 1073741824 },
        { "net.tcpsize=-99999999999999999999K", TUNE_NET_TCPSIZE, 1024 },
        { "dm.maxkey=1KM", TUNE_DM_MAXKEY, 4096 },
    };
    for (const Case &c : cases) {
        // Several cases use the same entry, so without this the IsSet check could pass on a mark
        // left by an earlier case.
        Reset();
        Tunables::SetList(c.item);
        EXPECT_EQ(Tunables::Value(c.index), c.expected) << c.item;
        // A value that had to be clamped, or that had no digits, still counts as set.
        EXPECT_EQ(Tunables::IsSet(c.index), 1) << c.item;
    }
}

TEST_F(TunablesTest, RoundingNearTheUpperBoundSaturates)
{
    // A rounding step past INT_MAX used to wrap to a negative value.
    TunableEntry *t = Tunables::GetEntry(TUNE_NET_BUFSIZE);
    // GetEntry hands out the live entry, and Reset restores values but not the step, so the step
    // is saved and put back here.
    int savedMod = t->modVal;
    t->modVal = 1024;
    Tunables::SetList("net.bufsize=2147483647");
    // Rounding 2147483647 up to a multiple of 1024 would give 2147483648, one more than an int
    // holds. The result is instead the largest multiple that fits, 2147482624.
    EXPECT_EQ(t->value, 2147483647 & ~1023);
    EXPECT_GT(t->value, 0);
    t->modVal = savedMod;
}

TEST_F(TunablesTest, SetListHandlesSeveralItemsAndSkipsUnknownNames)
{
    Tunables::SetList("db=3,rpc=2");
    EXPECT_EQ(Tunables::Value(DT_DB), 3);
    EXPECT_EQ(Tunables::Value(DT_RPC), 2);

    // The unknown name comes first to show that parsing carries on with the items after it.
    Tunables::SetList("nosuch.setting=5,net=4");
    EXPECT_EQ(Tunables::Value(DT_NET), 4);

    // Names match exactly: no prefixes, no case folding.
    Tunables::SetList("rp=7,RPC=7,rpc.=7,net.bufsiz=7");
    // Still 2 from the first list: neither "rp", "RPC" nor "rpc." may reach the entry.
    EXPECT_EQ(Tunables::Value(DT_RPC), 2);
    EXPECT_EQ(Tunables::Value(TUNE_NET_BUFSIZE), 65536);
    EXPECT_EQ(Tunables::IsSet(TUNE_NET_BUFSIZE), 0);
}

TEST_F(TunablesTest, StringSettings)
{
    EXPECT_EQ(Str(Tunables::GetString("security.digest")), "sha256");
    EXPECT_EQ(Str(Tunables::GetString("ssl.keylog.file")), "");
    // Asking for an integer setting as a string gives an empty text, not its digits.
    EXPECT_EQ(Str(Tunables::GetString("net.bufsize")), "");

    Tunables::SetList("security.digest=md5,ssl.cipher.list=");
    EXPECT_EQ(Str(Tunables::GetString("security.digest")), "md5");
    // Setting a string to nothing is still a setting; only IsSet tells it from one left alone.
    EXPECT_EQ(Tunables::IsSet("ssl.cipher.list"), 1);
    EXPECT_EQ(Str(Tunables::GetString("ssl.cipher.list")), "");

    Tunables::SetString("ssl.keylog.file", "/tmp/keys");
    Tunables::SetString("ssl.keylog.file", "/tmp/keys2");    // old copy freed
    Tunables::SetString("no.such.string", "x");
    // Strings share the numbering with the integers, starting at TUNE_STRING_FIRST, so the same
    // entry is reached by name or by number.
    EXPECT_EQ(Str(Tunables::GetString(TUNE_STRING_FIRST + STUNE_SSL_KEYLOG_FILE)), "/tmp/keys2");
    // The integer getter answers 0 for a string setting, whatever its text.
    EXPECT_EQ(Tunables::Get("ssl.keylog.file"), 0);

    Tunables::Unset("security.digest");
    EXPECT_EQ(Tunables::IsSet("security.digest"), 0);
    EXPECT_EQ(Str(Tunables::GetString("security.digest")), "sha256");
}

// A bare number is a level for all debug categories, a text with names is applied like a list, and
// a lone word such as "verbose" sets the level to 0.
TEST_F(TunablesTest, ApplyDebugSetting)
{
    Tunables::ApplyDebugSetting("5");
    for (int i = 0; i < DT_COUNT; ++i)
        EXPECT_EQ(Tunables::Value(i), 5) << Tunables::GetName(i);
    EXPECT_EQ(Tunables::Value(TUNE_CLUSTER_JOURNAL_SHARED), 0);
    // A bare level stores values without marking the entries as set.
    EXPECT_EQ(Tunables::IsSet(DT_RPC), 0);

    // The category elog has a maximum of 5, yet 12 is stored as it is; with "elog=12" the bounds
    // would apply.
    Tunables::ApplyDebugSetting("12");                       // unchecked on this path
    EXPECT_EQ(Tunables::Value(DT_ELOG), 12);

    Tunables::ApplyDebugSetting("rpc=3,korvo=4");
    EXPECT_EQ(Tunables::Value(DT_RPC), 3);
    EXPECT_EQ(Tunables::Value(DT_KORVO), 4);
    // A list changes the categories it names and leaves the others at the earlier bare level.
    EXPECT_EQ(Tunables::Value(DT_DB), 12);

    Tunables::ApplyDebugSetting("verbose");
    EXPECT_EQ(Tunables::Value(DT_KORVO), 0);
}

// What a program pinned from its own configuration, the settings files
// leave alone; what they name is remembered either way, with the file.
TEST_F(TunablesTest, SettingsFilesLeavePinnedSettingsAlone)
{
    // Two steps are needed: this one stores the values, while Pin only marks the settings. Further
    // down, Pin("3") leaves rpc at 2.
    Tunables::ApplyDebugSetting("net.maxwait=5,rpc=2");
    Tunables::Pin("net.maxwait=5,rpc=2");
    Tunables::ApplyFileSetting("net.maxwait=0", "/home/a/.v9enviro");
    Tunables::ApplyFileSetting("rpc=4,net.bufsize=2K", "/home/a/.v9enviro");
    EXPECT_EQ(Tunables::Value(TUNE_NET_MAXWAIT), 5);
    EXPECT_EQ(Tunables::Value(DT_RPC), 2);
    // Pinning works per setting, not per text: rpc in the same file line was held back while this
    // one went through.
    EXPECT_EQ(Tunables::Value(TUNE_NET_BUFSIZE), 2048);
    EXPECT_TRUE(Tunables::IsPinned(TUNE_NET_MAXWAIT));
    EXPECT_FALSE(Tunables::IsPinned(TUNE_NET_BUFSIZE));

    // Starts at -1 so that the 0 from the file can't be mistaken for an untouched variable.
    int value = -1;
    StrBuf origin;
    // The file's wish is reported as 0 although 5 is in force, which lets a caller tell the user
    // which file was overruled.
    ASSERT_TRUE(Tunables::FileSetting(TUNE_NET_MAXWAIT, &value, &origin));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Str(origin), "/home/a/.v9enviro");
    // No file named this setting, so there is nothing to report.
    EXPECT_FALSE(Tunables::FileSetting(TUNE_NET_TCPSIZE, &value, &origin));

    // A bare level pins every category; a file's bare level sets the others.
    Tunables::Pin("3");
    Tunables::ApplyFileSetting("7", "f");
    EXPECT_EQ(Tunables::Value(DT_RPC), 2);
    EXPECT_TRUE(Tunables::IsPinned(DT_DB));

    // Unset frees the setting again.
    Tunables::Unset("net.maxwait");
    EXPECT_FALSE(Tunables::IsPinned(TUNE_NET_MAXWAIT));
    // Unset drops the remembered file value together with the pin, so the next file setting takes
    // effect.
    EXPECT_FALSE(Tunables::FileSetting(TUNE_NET_MAXWAIT, &value, &origin));
    Tunables::ApplyFileSetting("net.maxwait=9", "f");
    EXPECT_EQ(Tunables::Value(TUNE_NET_MAXWAIT), 9);
}

// Sets parses a text as the setters would and reports the value one setting would get, without
// storing it. When a name occurs twice the last one counts, here 4.
TEST_F(TunablesTest, SetsTellsWhatATextSets)
{
    int value = -1;
    EXPECT_TRUE(Tunables::Sets("korvo=3,net.maxwait=2,net.maxwait=4", TUNE_NET_MAXWAIT, &value));
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(Tunables::Sets("net.maxwait=-1", TUNE_NET_MAXWAIT, &value));
    EXPECT_EQ(value, 0);  // clamped, as SetList stores it
    EXPECT_FALSE(Tunables::Sets("korvo=3", TUNE_NET_MAXWAIT, &value));
    // A bare level concerns debug categories only, so it says nothing about net.maxwait but does
    // answer for korvo.
    EXPECT_FALSE(Tunables::Sets("5", TUNE_NET_MAXWAIT, &value));
    EXPECT_TRUE(Tunables::Sets("5", DT_KORVO, &value));
    EXPECT_EQ(value, 5);
    // Nothing of it is applied.
    EXPECT_EQ(Tunables::Value(TUNE_NET_MAXWAIT), kInitialValues[TUNE_NET_MAXWAIT]);
}

TEST_F(TunablesTest, UnsetRestoresTheValueBeforeTheFirstSet)
{
    Tunables::SetList("net.bufsize=1K");
    Tunables::SetList("net.bufsize=2K");
    // The original is saved at the first set only. Had the second one saved it again, Unset would
    // bring back 1024 instead of 65536.
    EXPECT_EQ(Tunables::GetEntry(TUNE_NET_BUFSIZE)->original, 65536);
    Tunables::Unset("net.bufsize");
    EXPECT_EQ(Tunables::Value(TUNE_NET_BUFSIZE), 65536);
    EXPECT_EQ(Tunables::IsSet(TUNE_NET_BUFSIZE), 0);

    // SetValue stores without marking the entry; Unset then leaves it alone.
    Tunables::SetValue(TUNE_NET_BUFSIZE, 7);
    Tunables::Unset("net.bufsize");
    EXPECT_EQ(Tunables::Value(TUNE_NET_BUFSIZE), 7);
}

TEST_F(TunablesTest, ThreadOverridesAreSeparatePerThread)
{
    Tunables::SetList("rpc=2");
    // -2 is neither a level nor the -1 for no override, so a result still at -2 means that the
    // thread never wrote it.
    int getA = -2, levelA = -2, setA = -2, getB = -2, levelB = -2, setB = -2;
    std::thread a([&] {
        // Only debug categories can be overridden per thread: net.bufsize is skipped like the
        // unknown name, and the table keeps its 65536.
        Tunables::SetThreadDebug("rpc=4,net.bufsize=1,nosuch=3");
        getA = Tunables::Get("rpc");
        levelA = Tunables::DebugLevel(DT_RPC);
        setA = Tunables::IsSet("net");
    });
    // Joined before the second thread starts, so the results are complete and any override that
    // leaked out of the first thread would show up in the second.
    a.join();
    std::thread b([&] {
        Tunables::SetThreadDebug("net=7");
        // This thread has no override for rpc, so Get falls back to the 2 in the table.
        getB = Tunables::Get("rpc");
        levelB = Tunables::DebugLevel(DT_RPC);
        // A thread's own override counts as set, even though the table entry is not marked.
        setB = Tunables::IsSet("net");
    });
    b.join();
    EXPECT_EQ(getA, 4);
    EXPECT_EQ(levelA, 4);
    EXPECT_EQ(setA, 0);
    EXPECT_EQ(getB, 2);
    EXPECT_EQ(levelB, 2);
    EXPECT_EQ(setB, 1);
    // The table is untouched and so is this thread.
    EXPECT_EQ(Tunables::Value(DT_RPC), 2);
    EXPECT_EQ(Tunables::Value(TUNE_NET_BUFSIZE), 65536);
    EXPECT_EQ(Tunables::Get("net"), 0);

    // The effective level is the larger of override and table value, while
    // Get answers the override itself.
    Tunables::SetList("rpc=6");
    Tunables::SetThreadDebug("rpc=4");
    EXPECT_EQ(Tunables::Get("rpc"), 4);
    // The larger of 4 and 6. An override can therefore raise a thread's level above the table but
    // can't silence it.
    EXPECT_EQ(Tunables::DebugLevel(DT_RPC), 6);
    EXPECT_TRUE(Tunables::Debug(DT_RPC, 6));
    EXPECT_FALSE(Tunables::Debug(DT_RPC, 7));
    Tunables::SetThreadDebug("rpc=50");
    // Overrides obey the category's bounds too, so 50 becomes 10.
    EXPECT_EQ(Tunables::Get("rpc"), 10);
}

// Integers take the numbers from 0 to TUNE_INT_COUNT - 1, the next number is a nameless end
// marker, and the ten strings follow. The literal positions pin the order of the table, so
// inserting an entry shifts the ones behind it and fails here.
TEST_F(TunablesTest, NumberingRunsAcrossIntegerAndStringSettings)
{
    EXPECT_EQ(Tunables::GetIndex("db"), 0);
    EXPECT_EQ(Tunables::GetIndex("korvo"), 27);
    EXPECT_EQ(Tunables::GetIndex("webserver"), 46);
    EXPECT_EQ(Tunables::GetIndex("cluster.journal.shared"), 47);
    EXPECT_EQ(Tunables::GetIndex("zlib.disable.optim"), TUNE_INT_COUNT - 1);
    EXPECT_EQ(Tunables::GetName(TUNE_INT_COUNT), nullptr);            // end marker
    EXPECT_EQ(Tunables::GetEntry(TUNE_INT_COUNT), nullptr);
    EXPECT_EQ(Tunables::IsSet(TUNE_INT_COUNT), 0);
    EXPECT_EQ(Tunables::GetIndex("lbr.scan.ignore_pattern"), TUNE_INT_COUNT + 1);
    EXPECT_EQ(Tunables::GetIndex("security.digest"), TUNE_INT_COUNT + 2);
    EXPECT_EQ(Tunables::GetIndex("s3.credentialerror.retry"), TUNE_INT_COUNT + 10);
    EXPECT_EQ(Tunables::GetName(TUNE_INT_COUNT + 11), nullptr);
    EXPECT_EQ(Tunables::GetName(-1), nullptr);
    EXPECT_EQ(Tunables::GetIndex("nosuch"), -1);
    // Numbers outside the table answer 1 as well, so the flag can't be used to test whether a
    // number is valid.
    EXPECT_EQ(Tunables::GetFlag(TUNE_INT_COUNT + 11), 1);
    EXPECT_EQ(Tunables::GetFlag(TUNE_INT_COUNT + 2), 1);
    EXPECT_TRUE(Tunables::IsStringIndex(TUNE_INT_COUNT + 1));
    EXPECT_FALSE(Tunables::IsStringIndex(TUNE_INT_COUNT));
    EXPECT_TRUE(Tunables::IsStringTunable("ssl.cipher.suites"));
    EXPECT_FALSE(Tunables::IsStringTunable("net.bufsize"));
    // The result tells the kind: 1 for an integer, 2 for a string, 0 for an unknown name.
    EXPECT_EQ(Tunables::IsKnown("net.bufsize"), 1);
    EXPECT_EQ(Tunables::IsKnown("ssl.cipher.suites"), 2);
    EXPECT_EQ(Tunables::IsKnown("Net.bufsize"), 0);
    // GetStringEntry counts within the strings alone, so 9 here is TUNE_INT_COUNT + 10 in the
    // common numbering. The std::string makes this compare characters, not pointers.
    EXPECT_EQ(Tunables::GetStringEntry(9)->name, std::string("s3.credentialerror.retry"));
    EXPECT_EQ(Tunables::GetStringEntry(10), nullptr);

    // Every name is unique, so each one leads back to its own number.
    for (int i = 0; i < TUNE_INT_COUNT; ++i)
        ASSERT_EQ(Tunables::GetIndex(Tunables::GetName(i)), i) << Tunables::GetName(i);
    // Starts behind the end marker, which has no name to look up.
    for (int i = TUNE_STRING_FIRST; i < TUNE_STRING_FIRST + TUNE_STRING_COUNT; ++i)
        ASSERT_EQ(Tunables::GetIndex(Tunables::GetName(i)), i) << Tunables::GetName(i);
}

TEST_F(TunablesTest, CompiledInValuesOfTheSpecialCategories)
{
    struct Case {
        int index;
        int value, minVal, maxVal;
    } cases[] = {
        { DT_TRACK, -1, -1, 10 }, { DT_PROTECT, 1, 0, 10 }, { DT_STG, 0, 0, 30 },
        { DT_ELOG, 1, 0, 5 },     { DT_KORVO, 0, 0, 10 },
    };
    for (const Case &c : cases) {
        const TunableEntry *t = Tunables::GetEntry(c.index);
        EXPECT_EQ(t->value, c.value) << t->name;
        EXPECT_EQ(t->minVal, c.minVal) << t->name;
        EXPECT_EQ(t->maxVal, c.maxVal) << t->name;
    }
}

// CheckValue is stricter than SetList, which reads "12abc" as 12 and an empty text as 0. It wants
// an optional minus, at least one digit and at most one suffix, with no blanks. The pairs 2097150K
// and 2097151K, and 2047M and 2048M, mark where each suffix stops being accepted.
TEST_F(TunablesTest, CheckValue)
{
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        { "123", true },       { "-5", true },          { "64K", true },
        { "64k", true },       { "2m", true },          { "2147483647", true },
        { "2097150K", true },  { "2047M", true },       { "", false },
        { "-", false },        { "K", false },          { "12KB", false },
        { "1 ", false },       { " 1", false },         { "1.5", false },
        { "2147483648", false }, { "2097151K", false }, { "2048M", false },
        { "99999999999999999999", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(Tunables::CheckValue(c.text), c.ok) << "'" << c.text << "'";
}

// The value is checked after its suffix is applied: 300000K is 307200000, above the limit of
// 268435456. A string setting takes any text.
TEST_F(TunablesTest, ValidateReportsUnknownNamesAndBounds)
{
    struct Case {
        const char *name, *value, *message;
    } cases[] = {
        { "nosuch", "1", "Unknown configurable: nosuch" },
        { "rpc.himark", "10", "Configurable 'rpc.himark' cannot be set to a value less than '2000'." },
        { "net.tcpsize", "300000K", "Configurable 'net.tcpsize' cannot be set to a value greater than '268435456'." },
        { "net.tcpsize", "1025", "" },                 // rounding is not a violation
        { "rpc.himark", "2K", "" },
        { "security.digest", "anything", "" },
    };
    for (const Case &c : cases) {
        Error e;
        Tunables::Validate(c.name, c.value, &e);
        StrBuf text;
        e.Fmt(&text, 0);
        EXPECT_EQ(Str(text), c.message) << c.name << "=" << c.value;
        // An accepted pair must leave the error unset as well as the text empty.
        EXPECT_EQ(e.Test() != 0, *c.message != 0);
    }
    EXPECT_EQ(Tunables::IsSet(TUNE_RPC_HIMARK), 0);   // nothing stored
}

TEST_F(TunablesTest, ListShowsSetOrAllSettings)
{
    StrBuf out;
    Tunables::List(0, &out);
    EXPECT_EQ(Str(out), "");

    Tunables::SetList("net.bufsize=1K,security.digest=md5,rpc=3");
    Tunables::List(0, &out);
    // Lines follow the order of the table, not of the list: rpc was given last but comes first,
    // and strings come after the integers.
    EXPECT_EQ(Str(out), "rpc: 3\nnet.bufsize: 1024\nsecurity.digest: md5\n");

    StrBuf all;
    Tunables::List(1, &all);
    std::string s = Str(all);
    EXPECT_EQ(s.compare(0, 6, "db: 0\n"), 0);
    EXPECT_NE(s.find("\nsecurity.digest: md5\n"), std::string::npos);
    // An unset string is listed with nothing after the colon and space. The newline in front ties
    // the match to the start of a line.
    EXPECT_NE(s.find("\nlbr.scan.ignore_pattern: \n"), std::string::npos);
    size_t lines = 0;
    for (char c : s)
        lines += c == '\n';
    // One line for each setting; the end marker between integers and strings must not produce one.
    EXPECT_EQ(lines, size_t(TUNE_INT_COUNT + TUNE_STRING_COUNT));
}

} // namespace
