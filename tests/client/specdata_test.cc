// Value stores: word splitting, joining and counts of the base store, and
// the dictionary-backed table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/spec.h"
#include "client/specdata.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/client/spec_testutil.h"

namespace {

using Words = std::vector<std::string>;

// Keeps words, the way a store of word-level records would.
class WordStore : public SpecData {
public:
    // Hands out pointers into the strings held in values, so they are good only until that entry
    // is set again. A line that was not stored returns 0 without writing to wv.
    int Get(SpecElem *sd, int x, const char *wv[], const char **) override
    {
        // find instead of operator[], so that reading a missing line does not create it.
        auto it = values.find(Key(sd, x));
        if (it == values.end())
            return 0;
        int n = 0;
        for (const std::string &w : it->second)
            if (n < MaxWords)
                wv[n++] = w.c_str();
        // n can equal MaxWords here, so the caller's array needs MaxWords + 1 places.
        wv[n] = nullptr;
        return n;
    }
    // Reads words up to the null that ends wv and copies them, so the caller's buffer may go away
    // afterwards. Clearing first makes a second Set of the same line replace it.
    void Set(SpecElem *sd, int x, const char *wv[], Error *) override
    {
        Words &w = values[Key(sd, x)];
        w.clear();
        for (int i = 0; wv[i]; ++i)
            w.push_back(wv[i]);
    }
    // Keeps only the first entry of wv, and records in the text whether nl marked the comment as
    // standing on its own line.
    void Comment(SpecElem *sd, int x, const char *wv[], int nl, Error *) override
    {
        comments.push_back(Key(sd, x) + (nl ? " own " : " after ") + wv[0]);
    }

    static std::string Key(SpecElem *sd, int x) { return std::string(sd->tag.Text()) + std::to_string(x); }

    std::map<std::string, Words> values;
    std::vector<std::string> comments;
};

// The words are copied into strings while storage is still in scope, since the split words may lie
// inside it.
Words Split(const char *text)
{
    StrBuf storage;
    const char *wv[SpecData::MaxWords + 1];
    int n = SpecData::SplitWords(storage, StrPtr(text), wv);
    // The array must end in a null even when there are no words, in which case wv[0] is the null.
    EXPECT_EQ(wv[n], nullptr);
    return Words(wv, wv + n);
}

// A closing quote ends a word even without a blank after it, and an unclosed quote runs to the end
// of the text. Joining quotes words that hold blanks or '#' and words that are empty, so a#b
// splits as plain text but comes back quoted. Words past the tenth are dropped without an error.
TEST(SpecWords, SplitAndJoin)
{
    struct Case {
        const char *text;
        Words words;
        const char *joined;
    } cases[] = {
        {"a b", {"a", "b"}, "a b"},
        {"  a \t b  ", {"a", "b"}, "a b"},
        {"\"x y\" z", {"x y", "z"}, "\"x y\" z"},
        {"\"x y\"z", {"x y", "z"}, "\"x y\" z"},
        {"\"\" b", {"", "b"}, "\"\" b"},
        {"\"open to end", {"open to end"}, "\"open to end\""},
        {"a#b c", {"a#b", "c"}, "\"a#b\" c"},
        {"", {}, ""},
        {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         "1 2 3 4 5 6 7 8 9 10"},
    };
    for (const Case &c : cases) {
        Words w = Split(c.text);
        EXPECT_EQ(w, c.words) << c.text;
        // These pointers refer to the strings in w, which must stay unchanged until the join is
        // done. There is no null at the end, so JoinWords has to go by the count.
        std::vector<const char *> p;
        for (const std::string &s : w)
            p.push_back(s.c_str());
        StrBuf joined;
        SpecData::JoinWords(joined, p.data(), static_cast<int>(p.size()));
        EXPECT_STREQ(joined.Text(), c.joined) << c.text;
    }
}

class SpecWordCount : public ::testing::Test {
protected:
    // Two takes exactly two words. Range gives no words key, so its minimum is the default of one
    // and its maximum three. Paths takes two to three, and Line is a whole line despite its
    // words:2.
    SpecWordCount()
        : spec("Two;type:word;words:2;;Range;type:wlist;maxwords:3;;Paths;type:wlist;words:2;"
               "maxwords:3;;Line;type:line;words:2;;",
               "", &e)
    {
    }

    // Stores value and reads it back; the error text when refused.
    std::string RoundTrip(const char *tag, const char *value)
    {
        // A new store each time, so a refused value cannot be masked by one stored earlier.
        WordStore store;
        SpecElem *el = spec.Find(StrPtr(tag), nullptr);
        Error err;
        StrBuf v(value);
        // The inherited SetLine splits the value, checks the count and calls Set; GetLine goes
        // back through Get and joins the words again.
        store.SetLine(el, 0, &v, &err);
        if (err.Test())
            return "error: " + Fmt(err);
        StrPtr *back = store.GetLine(el, 0, nullptr);
        return back ? back->Text() : "(none)";
    }

    // Must be declared before spec: members are built in declaration order, and the constructor of
    // spec is given the address of e.
    Error e;
    Spec spec;
};

// A quoted "x y" counts as one word, so with z it satisfies Two. An empty value has no words and
// fails the minimum of Range.
TEST_F(SpecWordCount, CountsAreCheckedAndValuesComeBackWhole)
{
    struct Case {
        const char *tag;
        const char *value;
        const char *result;
    } cases[] = {
        {"Two", "a b", "a b"},
        {"Two", "a", "error: Wrong number of words for field 'Two'."},
        {"Two", "a b c", "error: Wrong number of words for field 'Two'."},
        {"Two", "\"x y\" z", "\"x y\" z"},
        {"Range", "a", "a"},
        {"Range", "a b", "a b"},
        {"Range", "a b c", "a b c"},
        {"Range", "", "error: Wrong number of words for field 'Range'."},
        {"Range", "a b c d", "error: Wrong number of words for field 'Range'."},
        {"Paths", "share ...", "share ..."},
        {"Paths", "import ... //depot/...", "import ... //depot/..."},
        {"Line", "one whole line", "one whole line"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RoundTrip(c.tag, c.value), c.result) << c.tag << ": " << c.value;
}

TEST_F(SpecWordCount, StoredWordsOutsideTheCountsReadAsEmpty)
{
    WordStore store;
    SpecElem *two = spec.Find(StrPtr("Two"), nullptr);
    SpecElem *range = spec.Find(StrPtr("Range"), nullptr);
    // Written straight into the map, because SetLine would refuse these counts.
    store.values["Two0"] = {"only"};
    store.values["Range0"] = {"a", "b", "c", "d"};
    StrPtr *v = store.GetLine(two, 0, nullptr);
    ASSERT_NE(v, nullptr);
    // Too few words read as an empty value, which is not the null that a line never stored gives
    // below.
    EXPECT_STREQ(v->Text(), "");
    v = store.GetLine(range, 0, nullptr);
    ASSERT_NE(v, nullptr);
    // Too many words are cut to the maximum of three, so d is lost and the rest is kept.
    EXPECT_STREQ(v->Text(), "a b c");
    EXPECT_EQ(store.GetLine(two, 1, nullptr), nullptr);
}

TEST_F(SpecWordCount, ParseAndFormatThroughWords)
{
    WordStore store;
    Error err;
    spec.Parse("Two: \"x y\" z\nRange:\n\ta\n\tb c ## after\n\t## own\n", &store, &err, 0);
    ASSERT_FALSE(err.Test()) << Fmt(err);
    EXPECT_EQ(store.values["Two0"], (Words{"x y", "z"}));
    EXPECT_EQ(store.values["Range1"], (Words{"b", "c"}));
    // Comments share the numbering of the lines: a is 0, "b c" is 1, the comment after it is 2 and
    // the one on its own line is 3.
    EXPECT_EQ(store.comments, (std::vector<std::string>{"Range2 after ## after", "Range3 own ## own"}));

    StrBuf out;
    spec.Format(&store, &out);
    // The comments are missing because WordStore's Get does not fill in its comment argument.
    // Paths and Line hold no values and are left out.
    EXPECT_STREQ(out.Text(), "Two:\t\"x y\" z\n\nRange:\n\ta\n\tb c\n");
}

TEST(SpecDataBase, WithoutAWordStore)
{
    Error e;
    Spec spec("F;;", "", &e);
    SpecData bare;
    StrBuf v("x");
    // One word passes the count check for F, so the call gets as far as the base Set, which
    // reports through e.
    bare.SetLine(spec.Get(0), 0, &v, &e);
    EXPECT_EQ(Fmt(e), "SpecData::Set called!");
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(bare.ApiLevel(), 99999);
    // GetLine takes no Error, so the base Get ends the process instead. EXPECT_EXIT runs the call
    // in a child process and matches the message on its standard error.
    EXPECT_EXIT(bare.GetLine(spec.Get(0), 0, nullptr), ::testing::ExitedWithCode(255),
                "SpecData::Get called!");
}

TEST(SpecDataBase, ExtraTagsAndLevels)
{
    SpecData bare;
    StrBufDict d;
    bare.SetExtraTag(&d, StrPtr("Extra"), 0, "line", StrPtr("text"));
    // A small integer type must be written as the number 7, not as the character with that code.
    bare.SetExtraTag(&d, StrPtr("Small"), 1, "word", static_cast<unsigned char>(7));
    // The cast comes before the shift, since 1 << 40 does not fit in an int. The result,
    // 1099511627776, also shows that the value is not cut to 32 bits.
    bare.SetExtraTag(&d, StrPtr("Big"), 2, "word", static_cast<int64_t>(1) << 40);
    EXPECT_STREQ(d.GetVar("extraTag0")->Text(), "Extra");
    EXPECT_STREQ(d.GetVar("extraTagType0")->Text(), "line");
    EXPECT_STREQ(d.GetVar("Extra")->Text(), "text");
    EXPECT_STREQ(d.GetVar("extraTag1")->Text(), "Small");
    EXPECT_STREQ(d.GetVar("Small")->Text(), "7");
    EXPECT_STREQ(d.GetVar("extraTagType2")->Text(), "word");
    EXPECT_STREQ(d.GetVar("Big")->Text(), "1099511627776");

    Error e;
    Spec spec("Old;code:10;;New;code:200000;;Fixed;code:200001;fixed:x;;", "", &e);
    // Code 10 lies below the base level of 99999 and is included, while 200000 lies above and is
    // not. A fixed value lets 200001 through all the same.
    EXPECT_TRUE(bare.Includes(spec.Get(0)));
    EXPECT_FALSE(bare.Includes(spec.Get(1)));
    EXPECT_TRUE(bare.Includes(spec.Get(2)));
}

TEST(SpecDataTableTest, NamesOfValuesAndComments)
{
    Error e;
    Spec spec("Owner;;View;type:wlist;;", "", &e);
    SpecElem *owner = spec.Get(0);
    SpecElem *view = spec.Get(1);

    // Declared outside the block so that it can be inspected after the table is destroyed.
    StrBufDict given;
    {
        SpecDataTable t(&given);
        StrBuf v("bob"), c("## hi"), l0("a b"), own("## own"), l2("c d"), after("## after");
        t.SetLine(owner, 0, &v, &e);
        // Owner is not a list, so its comment is stored as OwnerComment without a number, and no
        // empty line is added for it.
        t.SetComment(owner, 1, &c, 0, &e);
        t.SetLine(view, 0, &l0, &e);
        t.SetComment(view, 1, &own, 1, &e);
        t.SetLine(view, 2, &l2, &e);
        // A comment after a line is filed under that line's number, so 3 becomes ViewComment2. The
        // own-line comment above keeps its number 1. Both also store an empty line under the
        // number passed in, giving View3 and View1.
        t.SetComment(view, 3, &after, 0, &e);

        const char *cmt = "unset";
        StrPtr *got = t.GetLine(owner, 0, &cmt);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->Text(), "bob");
        // The leading ## is removed on reading but stays in the dictionary.
        EXPECT_STREQ(cmt, " hi");
        got = t.GetLine(view, 1, &cmt);
        ASSERT_NE(got, nullptr);
        // A line that holds only a comment reads as empty text, not as null, so it is not mistaken
        // for the end of the list.
        EXPECT_STREQ(got->Text(), "");
        EXPECT_STREQ(cmt, " own");
        got = t.GetLine(view, 0, &cmt);
        EXPECT_EQ(cmt, nullptr);
        EXPECT_EQ(t.GetLine(view, 4, &cmt), nullptr);
    }
    // The table wrote into the caller's dictionary and left it alive.
    struct Var {
        const char *name;
        const char *value;
    } vars[] = {{"Owner", "bob"}, {"OwnerComment", "## hi"}, {"View0", "a b"},
                {"ViewComment1", "## own"}, {"View1", ""}, {"View2", "c d"},
                {"ViewComment2", "## after"}, {"View3", ""}};
    for (const Var &v : vars) {
        StrPtr *got = given.GetVar(v.name);
        ASSERT_NE(got, nullptr) << v.name;
        EXPECT_STREQ(got->Text(), v.value) << v.name;
    }
    // The exact count rules out stray entries beyond the eight names listed.
    EXPECT_EQ(given.GetCount(), 8);

    // Without a dictionary the table owns one (the leak check sees to it).
    SpecDataTable own;
    StrBuf v("x");
    own.SetLine(owner, 0, &v, &e);
    EXPECT_STREQ(own.Dict()->GetVar("Owner")->Text(), "x");
}

TEST(SpecDataTableTest, SpecCopiesEveryValue)
{
    Error e;
    Spec spec("Owner;;View;type:wlist;;Missing;;", "", &e);
    SpecDataTable t;
    spec.Parse("Owner: o\nView:\n\ta\n\tb\n", &t, &e, 0);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    StrBufDict out;
    spec.DataToDict(&t, &out);
    // Owner, View0 and View1 make three; Missing has no value and adds no entry.
    EXPECT_EQ(out.GetCount(), 3);
    EXPECT_STREQ(out.GetVar("Owner")->Text(), "o");
    EXPECT_STREQ(out.GetVar("View1")->Text(), "b");
}

}  // namespace
