/*
 * Runs five dictionary classes through one table of scenarios and pins where their answers agree
 * and where they differ. For each pairing, Make builds a fresh dictionary, the scenario's run
 * fills it through Set or the typed setters, and observe boils its state down to one string that
 * is compared with the entry for that class. The later tests look closer at single behaviours:
 * iterator reuse, copying, error reporting, and values that point into storage which is about to
 * grow. Two things need care when editing: texts given to StrPtrDict must outlive it, and
 * StrPtr::CaseMode is shared state that has to be restored.
 */
#include "support/strdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/strtree.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads by length, so zero bytes inside the text survive. A null pointer becomes "<null>", which
// keeps a missing variable distinct from one set to the empty string.
std::string S(const StrPtr *p)
{
    return p ? std::string(p->Text(), p->Length()) : std::string("<null>");
}

// The size is passed explicitly, so a name such as "k\0x" arrives with all 3 bytes.
StrPtr P(const std::string &s)
{
    return StrPtr(s.data(), (int)s.size());
}

// Enumeration through VGetVarAt.
Pairs At(StrDict &d)
{
    Pairs out;
    StrPtr n, v;
    // The first refused index ends the walk. For StrBufTree that means one pair per distinct name,
    // so this can return fewer pairs than Iter.
    for (int i = 0; d.VGetVarAt(i, n, v); ++i)
        out.emplace_back(std::string(n.Text(), n.Length()), std::string(v.Text(), v.Length()));
    return out;
}

// Enumeration through the dictionary's iterator.
Pairs Iter(StrDict &d)
{
    Pairs out;
    StrPtr n, v;
    // The iterator is the dictionary's own object, restarted by this call, so it is not deleted
    // here and two walks over one dictionary must not be interleaved.
    StrDictIterator *it = d.GetIterator();
    for (; it->Get(n, v); it->Next())
        out.emplace_back(std::string(n.Text(), n.Length()), std::string(v.Text(), v.Length()));
    return out;
}

// The values index both names[] in Name and Scenario::expect, so the order here must match those
// two lists. A new kind also needs a case in Make and a place in the test loops.
enum Kind { kPtr, kBuf, kBuffer, kTree, kTreeIdx };

std::unique_ptr<StrDict> Make(Kind k)
{
    switch (k) {
    case kPtr: return std::make_unique<StrPtrDict>();
    case kBuf: return std::make_unique<StrBufDict>();
    case kBuffer: return std::make_unique<BufferDict>();
    case kTree: return std::make_unique<StrBufTree>();
    case kTreeIdx: return std::make_unique<StrBufTreeIdx>();
    }
    return nullptr;
}

const char *Name(Kind k)
{
    static const char *names[] = {"StrPtrDict", "StrBufDict", "BufferDict", "StrBufTree", "StrBufTreeIdx"};
    return names[k];
}

// One scenario: what to do to a fresh dictionary and what each class then
// reports.  Texts set are kept alive by the scenario (StrPtrDict keeps views).
struct Scenario {
    const char *what;
    // The second argument is storage for the texts, which has to stay alive until observe has run.
    std::function<void(StrDict &, std::vector<std::string> &)> run;
    std::function<std::string(StrDict &)> observe;
    // An empty string means the scenario is skipped for that class, so a case whose correct result
    // is empty text cannot be expressed this way.
    std::string expect[5];  // by Kind
};

std::string Show(const Pairs &p)
{
    std::string s;
    for (auto &kv : p) {
        // Every pair adds at least "=", so s is empty only before the first one and no leading
        // space appears.
        if (!s.empty())
            s += ' ';
        s += kv.first + "=" + kv.second;
    }
    return s;
}

// Copies name and value into keep and hands the dictionary views of those copies, so StrPtrDict
// still has valid text when observe runs.
void Set(StrDict &d, std::vector<std::string> &keep, const std::string &n, const std::string &v)
{
    keep.push_back(n);
    // This reference must survive the push_back that follows, which holds only because the caller
    // reserved enough room that keep never reallocates.
    const std::string &kn = keep.back();
    keep.push_back(v);
    const std::string &kv = keep.back();
    d.VSetVar(P(kn), P(kv));
}

// What the typed setters scenario reads back, in the order its observe prints it. Four classes
// share it.
#define T "7 7 x x 255 -1 -9223372036854775808 9223372036854775807 200"

TEST(StrDictClasses, TableOfCases)
{
    const std::vector<Scenario> table = {
        {"duplicate names: first wins, count",
         [](StrDict &d, std::vector<std::string> &k) {
             // Lookup finds the first value, "1", in all five classes. The count is 2 except for
             // StrBufTree, which counts distinct names and so reports 1.
             Set(d, k, "a", "1");
             Set(d, k, "a", "2");
         },
         [](StrDict &d) { return S(d.GetVar("a")) + " count=" + std::to_string(d.VGetCount()); },
         {"1 count=2", "1 count=2", "1 count=2", "1 count=1", "1 count=2"}},

        {"removal order of a from a b c",
         [](StrDict &d, std::vector<std::string> &k) {
             Set(d, k, "a", "1");
             Set(d, k, "b", "2");
             Set(d, k, "c", "3");
             // The two trees close the gap and keep b ahead of c, unlike the flat classes.
             d.RemoveVar("a");
         },
         [](StrDict &d) { return Show(At(d)); },
         // The flat ones move the last entry into the hole; BufferDict only
         // removes its newest variable.
         {"c=3 b=2", "c=3 b=2", "a=1 b=2 c=3", "b=2 c=3", "b=2 c=3"}},

        {"removal of the newest",
         [](StrDict &d, std::vector<std::string> &k) {
             Set(d, k, "a", "1");
             Set(d, k, "b", "2");
             // Here b is the newest variable, so BufferDict can remove it as well, and c then
             // takes its place in every class.
             d.RemoveVar("b");
             Set(d, k, "c", "3");
         },
         [](StrDict &d) { return Show(At(d)); },
         {"a=1 c=3", "a=1 c=3", "a=1 c=3", "a=1 c=3", "a=1 c=3"}},

        {"ReplaceVar of a name stored twice leaves one",
         [](StrDict &d, std::vector<std::string> &k) {
             Set(d, k, "a", "1");
             Set(d, k, "a", "2");
             // BufferDict manages this too: once the second a is gone, the first has become the
             // newest and can be removed in turn.
             d.ReplaceVar("a", "3");
         },
         [](StrDict &d) { return S(d.GetVar("a")) + " " + Show(At(d)); },
         {"3 a=3", "3 a=3", "3 a=3", "3 a=3", "3 a=3"}},

        {"ReplaceVar of a twice-stored name among others",
         [](StrDict &d, std::vector<std::string> &k) {
             Set(d, k, "a", "1");
             Set(d, k, "b", "2");
             Set(d, k, "a", "3");
             // In BufferDict the newest a goes, then b is the newest and blocks the older one.
             // That leaves a=1, b=2 and the added a=4: count 3, with lookup still finding 1.
             d.ReplaceVar("a", "4");
         },
         [](StrDict &d) { return S(d.GetVar("a")) + " count=" + std::to_string(d.VGetCount()); },
         // BufferDict can only remove its newest variable: the older a stays.
         {"4 count=2", "4 count=2", "1 count=3", "4 count=2", "4 count=2"}},

        {"21 variables",
         [](StrDict &d, std::vector<std::string> &k) {
             // One more than BufferDict holds: v20 takes the place of v19, so the count stays 20
             // and v19 is gone. StrBufTree sorts names as text, which puts v9 last rather than
             // v20.
             for (int i = 0; i <= 20; ++i)
                 Set(d, k, "v" + std::to_string(i), std::to_string(i));
         },
         [](StrDict &d) {
             StrPtr n, v;
             std::string last = d.VGetVarAt(d.VGetCount() - 1, n, v) ? std::string(n.Text()) : "";
             return std::to_string(d.VGetCount()) + " v19=" + S(d.GetVar("v19")) +
                    " v20=" + S(d.GetVar("v20")) + " v0=" + S(d.GetVar("v0")) + " last=" + last;
         },
         {"21 v19=19 v20=20 v0=0 last=v20", "21 v19=19 v20=20 v0=0 last=v20",
          "20 v19=<null> v20=20 v0=0 last=v20", "21 v19=19 v20=20 v0=0 last=v9",
          "21 v19=19 v20=20 v0=0 last=v20"}},

        {"embedded NUL in value and name",
         [](StrDict &d, std::vector<std::string> &k) {
             // The explicit length 3 is needed because a std::string built from the bare literal
             // would stop at the zero byte.
             Set(d, k, std::string("k\0x", 3), std::string("a\0b", 3));
             Set(d, k, std::string("k\0y", 3), "second");
         },
         [](StrDict &d) {
             // This result is read only after the next lookup, so the case also relies on a second
             // VGetVar leaving an earlier result intact.
             StrPtr *v = d.VGetVar(P(std::string("k\0y", 3)));
             StrPtr *first = d.VGetVar(P(std::string("k\0x", 3)));
             std::string r = std::to_string(first ? first->Length() : -1) + " " + S(v);
             // Zero bytes are shown as '~' so that the expected texts can be ordinary literals.
             for (char &c : r)
                 if (!c)
                     c = '~';
             return r;
         },
         // Only BufferDict compares names by length; the others stop at
         // the zero byte, so both names are "k".
         {"3 a~b", "3 a~b", "3 second", "3 a~b", "3 a~b"}},

        {"enumeration order",
         [](StrDict &d, std::vector<std::string> &k) {
             // StrBufTree orders by name, and its iterator visits both values of b while positions
             // yield only the first.
             Set(d, k, "b", "1");
             Set(d, k, "a", "2");
             Set(d, k, "b", "3");
         },
         [](StrDict &d) { return Show(Iter(d)) + " | " + Show(At(d)); },
         {"b=1 a=2 b=3 | b=1 a=2 b=3", "b=1 a=2 b=3 | b=1 a=2 b=3", "b=1 a=2 b=3 | b=1 a=2 b=3",
          "a=2 b=1 b=3 | a=2 b=1", "b=1 a=2 b=3 | b=1 a=2 b=3"}},

        {"indexed and typed setters",
         [](StrDict &d, std::vector<std::string> &) {
             // Indexes become part of the name: this stores 7 under "rev3", and the next line
             // stores x under "rev1,2". Observe reads each back both by the composed name and by
             // its indexes.
             d.SetVar(StrPtr("rev"), 3, 7);
             d.SetVar(StrPtr("rev"), 1, 2, StrPtr("x"));
             d.SetVar(StrPtr("u"), (unsigned char)255);
             d.SetVar(StrPtr("i"), -1);
             d.SetVar(StrPtr("l"), (int64_t)INT64_MIN);
             d.SetVar(StrPtr("ll"), (long long)INT64_MAX);
             // An unsigned char is stored as a number, not a character, so "f2" holds the text
             // 200.
             d.SetVar(StrPtr("f"), 2, (unsigned char)200);
         },
         [](StrDict &d) {
             return S(d.GetVar("rev3")) + " " + S(d.GetVar(StrPtr("rev"), 3)) + " " +
                    S(d.GetVar("rev1,2")) + " " + S(d.GetVar(StrPtr("rev"), 1, 2)) + " " +
                    S(d.GetVar("u")) + " " + S(d.GetVar("i")) + " " + S(d.GetVar("l")) + " " +
                    S(d.GetVar("ll")) + " " + S(d.GetVar("f2"));
         },
         // StrPtrDict keeps views of the temporary number texts: not usable.
         {"", T, T, T, T}},
    };

    for (const Scenario &sc : table) {
        for (Kind k : {kPtr, kBuf, kBuffer, kTree, kTreeIdx}) {
            SCOPED_TRACE(std::string(sc.what) + " / " + Name(k));
            std::vector<std::string> keep;
            // The largest scenario stores 21 variables, which takes 42 strings. One that needs
            // more than 100 must raise this, or the references in Set and the views in StrPtrDict
            // go stale.
            keep.reserve(100);
            if (sc.expect[k].empty())
                continue;
            auto d = Make(k);
            sc.run(*d, keep);
            EXPECT_EQ(sc.observe(*d), sc.expect[k]);
        }
    }
}

TEST(StrDictClasses, ReplaceCopyClearAndIterator)
{
    for (Kind k : {kBuf, kBuffer, kTree, kTreeIdx}) {
        SCOPED_TRACE(Name(k));
        auto d = Make(k);
        d->SetVar("a", "1");
        d->ReplaceVar("a", "3");
        EXPECT_EQ(S(d->GetVar("a")), "3");
        EXPECT_EQ(d->VGetCount(), 1);

        // Only the first '=' splits, so x gets "1=2". Text without '=' sets a variable with an
        // empty value, which is still found.
        d->SetVarAssignment("x=1=2");
        d->SetVarAssignment("flag");
        EXPECT_EQ(S(d->GetVar("x")), "1=2");
        EXPECT_EQ(S(d->GetVar("flag")), "");

        d->SetVar("Port", "1666");
        StrBuf v;
        EXPECT_TRUE(d->GetVarNoCase("PORT", v));
        EXPECT_EQ(S(&v), "1666");
        EXPECT_FALSE(d->GetVarNoCase("nope", v));

        StrDictIterator *it = d->GetIterator();
        StrPtr n, val;
        // Moves off the first entry so that the next GetIterator call has something to rewind.
        it->Next();
        EXPECT_EQ(d->GetIterator(), it);  // same object, restarted
        ASSERT_TRUE(it->Get(n, val));
        EXPECT_EQ(At(*d).front().first, std::string(n.Text()));

        // The copy keeps the order in which the source's iterator delivers entries, so even a
        // sorted tree yields an equal listing.
        StrBufDict copy(*d);
        EXPECT_EQ(Show(Iter(copy)), Show(Iter(*d)));

        d->VClear();
        EXPECT_EQ(d->VGetCount(), 0);
        EXPECT_EQ(S(d->GetVar("a")), "<null>");
        d->SetVar("again", "yes");
        EXPECT_EQ(Show(At(*d)), "again=yes");
    }
}


TEST(StrDictClasses, ArgvAndMissingRequired)
{
    StrBufDict d;
    char a0[] = "one", a1[] = "two";
    char *argv[] = {a0, a1};
    // Arguments are stored under the empty name, one entry each. The lookup of "" at the end of
    // this test finds the first of them.
    d.SetArgv(2, argv);
    EXPECT_EQ(Show(At(d)), "=one =two");

    Error e;
    // Passing an Error makes the variable required: the result is still null, and the error turns
    // fatal with the name in its message.
    EXPECT_EQ(d.GetVar("missing", &e), nullptr);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    StrBuf msg;
    e.Fmt(&msg);
    EXPECT_STREQ(msg.Text(), "Required parameter 'missing' not set!");

    Error ok;
    EXPECT_NE(d.GetVar(StrPtr(""), &ok), nullptr);
    EXPECT_EQ(ok.GetSeverity(), E_EMPTY);
}
TEST(StrDictClasses, StrVarNameTruncatesLongNames)
{
    std::string longName(100, 'n');
    // Name and number together exceed the 63 characters kept, so the text is cut there and index
    // 63 holds the terminator.
    StrVarName v(P(longName), 12345);
    EXPECT_EQ(v.Length(), 63);
    EXPECT_EQ(v.Text()[63], 0);
}

TEST(BufferDict, LookupsDoNotOverwriteEarlierResults)
{
    BufferDict d;
    d.SetVar("a", "first");
    d.SetVar("b", "second");
    // Both results are held across the additions below. With 15 more the total is 17, under the 20
    // that BufferDict keeps, so neither entry is displaced.
    StrPtr *a = d.GetVar("a");
    StrPtr *b = d.GetVar("b");
    // Growing the text buffer must not leave either view dangling.
    for (int i = 0; i < 15; ++i)
        d.SetVar(StrPtr(("pad" + std::to_string(i)).c_str()), StrPtr(std::string(200, 'x').c_str()));
    EXPECT_EQ(S(a), "first");
    EXPECT_EQ(S(b), "second");

    BufferDict copy;
    // Clearing the source afterwards shows that the assigned copy has its own text.
    copy = d;
    d.VClear();
    EXPECT_EQ(S(copy.GetVar("b")), "second");
    EXPECT_EQ(copy.VGetCount(), 17);
}

TEST(BufferDict, ValueViewingTheDictionaryItselfSurvivesGrowth)
{
    // Each store takes its value from a lookup of the same dictionary, so
    // the value lies in the text that the name's append may move.  Many
    // lengths, so that some growth falls on a name append.
    for (int len = 1; len < 120; ++len) {
        SCOPED_TRACE(len);
        std::string val(len, 'v');
        BufferDict d;
        d.SetVar("a", val.c_str());
        // Together with "a" this makes 20 variables, the most BufferDict keeps without displacing
        // one.
        for (int i = 0; i < 19; ++i) {
            // Each value is copied from the variable before it, a to n0 to n1 and so on, so damage
            // at any step carries through to n18 and checking that one is enough.
            std::string prev = i ? "n" + std::to_string(i - 1) : "a";
            StrPtr *v = d.GetVar(prev.c_str());
            ASSERT_NE(v, nullptr);
            d.VSetVar(StrPtr(("n" + std::to_string(i)).c_str()), *v);
        }
        EXPECT_EQ(S(d.GetVar("n18")), val);
    }
}

TEST(BufferDict, ErrorArgumentTakenFromTheErrorItself)
{
    // A caller forwarding one argument of an Error into the next slot.  A
    // reused Error keeps its text storage, so some length fills it to the
    // point where the second name's append moves it.
    static const ErrorId id = {ErrorId::MakeCode(1, 99, E_FAILED, 0, 2), "%a% then %b%"};
    for (int len = 1; len < 400; ++len) {
        SCOPED_TRACE(len);
        std::string val(len, 'v');
        Error e;
        e.Set(id) << std::string(200, 'w').c_str();
        e.Clear();
        // The left operand of << is evaluated first under C++17 rules, so the lookup of "a"
        // already finds val, not the 200 w's.
        e.Set(id) << val.c_str() << *e.GetDict()->GetVar("a");
        StrBuf out;
        e.Fmt(&out, 0);
        ASSERT_EQ(S(&out), val + " then " + val);
    }
}

TEST(StrBufTreeIdx, IndexFollowsTreeInEveryCaseMode)
{
    // CaseMode is static, so it would leak into other tests. The loop uses only EXPECT checks
    // because a failing ASSERT would return before the restore.
    int saved = StrPtr::CaseMode;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        StrPtr::CaseMode = mode;
        StrBufTreeIdx d;
        d.SetVar("A", "1");
        d.SetVar("a", "2");
        d.SetVar("b", "3");
        d.SetVar("a", "4");
        EXPECT_EQ(d.VGetCount(), 4);
        // Removes both entries named exactly "a", taking the count from 4 to 2.
        d.RemoveVar("a");
        // The tree keeps "A" whatever the mode; so must the index.
        EXPECT_EQ(Show(At(d)), "A=1 b=3");
        EXPECT_EQ(d.VGetCount(), 2);
        d.RemoveVar("A");
        d.RemoveVar("b");
        EXPECT_EQ(d.VGetCount(), 0);
        EXPECT_EQ(S(d.GetVar("A")), "<null>");
    }
    StrPtr::CaseMode = saved;
}

TEST(StrBufTree, PositionsCountNamesIteratorVisitsValues)
{
    StrBufTree d;
    d.SetVar("a", "1");
    d.SetVar("b", "2");
    d.SetVar("a", "3");
    EXPECT_EQ(d.VGetCount(), 2);
    StrPtr n, v;
    // Position 1 is the second name, b, although a has two values ahead of it. Positions past the
    // end and negative ones are refused.
    ASSERT_TRUE(d.VGetVarAt(1, n, v));
    EXPECT_EQ(S(&n) + "=" + S(&v), "b=2");
    EXPECT_FALSE(d.VGetVarAt(2, n, v));
    EXPECT_FALSE(d.VGetVarAt(-1, n, v));
    EXPECT_EQ(Show(Iter(d)), "a=1 a=3 b=2");

    StrBufTreeIdx idx;
    idx.SetVar("a", "1");
    idx.SetVar("b", "2");
    idx.SetVar("a", "3");
    // The same three calls on the indexed tree keep insertion order and count values, giving 3
    // where the plain tree gives 2.
    EXPECT_EQ(Show(Iter(idx)), "a=1 b=2 a=3");
    EXPECT_EQ(idx.VGetCount(), 3);
}

}  // namespace
