// Spec definitions: decoding, encoding, lookups and the select check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/spec.h"
#include "client/specdata.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/client/spec_testutil.h"

namespace {

// The text is copied into a std::string on return, so it outlives the local buffer and compares by
// content in EXPECT_EQ.
std::string Encoded(const Spec &s)
{
    StrBuf b;
    s.Encode(&b);
    return b.Text();
}

// Every field of two elements, for round trips.
void ExpectSame(const SpecElem &a, const SpecElem &b)
{
    // EXPECT rather than ASSERT, so one differing field does not hide the others. A member that
    // has no line here could be lost in a round trip without failing the test. Text fields use
    // STREQ because comparing the pointers would compare addresses.
    EXPECT_EQ(a.type, b.type);
    EXPECT_STREQ(a.tag.Text(), b.tag.Text());
    EXPECT_STREQ(a.fixed.Text(), b.fixed.Text());
    EXPECT_STREQ(a.preset.Text(), b.preset.Text());
    EXPECT_STREQ(a.values.Text(), b.values.Text());
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.nWords, b.nWords);
    EXPECT_EQ(a.maxLength, b.maxLength);
    EXPECT_EQ(a.opt, b.opt);
    EXPECT_EQ(a.open, b.open);
    EXPECT_EQ(a.maxWords, b.maxWords);
    EXPECT_EQ(a.fmt, b.fmt);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.index, b.index);
}

// Definitions of the kinds the server sends, covering every key.
const char *const definitions[] = {
    "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;"
    "Owner;code:704;len:32;open:isolate;;Name;code:703;rq;type:line;len:32;open:isolate;;"
    "ParentView;code:NNN;rq;open:isolate;pre:inherit;val:noinherit/inherit;;"
    "Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:propagate;fmt:C;;"
    "ChangeView;code:714;type:llist;ro;len:64;;",
    "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Type;code:211;seq:6;type:select;fmt:L;len:10;"
    "val:public/restricted;;Description;code:206;type:text;rq;seq:7;;"
    "JobStatus;code:207;fmt:I;type:select;seq:9;;Files;code:210;type:llist;len:64;;",
    "SubPath;code:502;ro;len:64;;Protections;code:501;fmt:C;type:wlist;words:5;opt:default;z;len:64;;",
    "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;"
    "val:open/suspended/closed;;Date;code:104;type:date;ro;len:20;pre:$now;;"
    "Description;code:105;type:text;rq;pre:$blank;;Blob;code:106;type:bulk;opt:once;ro;"
    "fixed:abc;fmt:R;;",
    "Group;code:401;rq;ro;len:32;;Users;code:405;type:wlist;len:32;opt:default;;",
    "A;;B;opt:always;ro;;C;opt:required;;D;type:word;words:-3;maxwords:100;;",
};

// Keys that are left out take defaults: Name gives no type and decodes as one word, and Type has
// neither rq nor ro and is optional.
TEST(SpecDefinition, DecodesTheElementsOfADefinition)
{
    Error e;
    Spec s("Name;code:301;rq;ro;len:32;;Type;code:302;type:select;val:a/b;;", "", &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // Get returns null past the end, so the count must hold before the elements are dereferenced.
    ASSERT_EQ(s.Count(), 2);

    const SpecElem *name = s.Get(0);
    EXPECT_STREQ(name->tag.Text(), "Name");
    EXPECT_EQ(name->code, 301);
    EXPECT_EQ(name->opt, SDO_KEY);
    EXPECT_EQ(name->maxLength, 32);
    EXPECT_EQ(name->type, SDT_WORD);
    EXPECT_EQ(name->nWords, 1);
    EXPECT_EQ(name->index, 0);

    const SpecElem *type = s.Get(1);
    EXPECT_STREQ(type->tag.Text(), "Type");
    EXPECT_EQ(type->code, 302);
    EXPECT_EQ(type->type, SDT_SELECT);
    EXPECT_STREQ(type->values.Text(), "a/b");
    EXPECT_EQ(type->opt, SDO_OPTIONAL);
    EXPECT_EQ(type->index, 1);

    // An index outside the elements, on either side, gives null and leaves no error to test.
    EXPECT_EQ(s.Get(2), nullptr);
    EXPECT_EQ(s.Get(-1), nullptr);
}

// The input gives Name's keys as len, ro, rq, code and they come out as code, rq, ro, len, so the
// encoded text does not depend on the order in the input.
TEST(SpecDefinition, EncodesKeysInFixedOrder)
{
    Error e;
    Spec s("Name;len:32;ro;rq;code:301;;Type;val:a/b;type:select;code:302;;Other;;", "", &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Encoded(s),
              "Name;code:301;rq;ro;len:32;;Type;code:302;type:select;val:a/b;;Other;;");
    // Without a code the element takes its index, and encodes without one.
    EXPECT_EQ(s.Get(2)->code, 2);
}

// The encoding is not compared with def, because the definitions order their keys differently: in
// the Change definition seq stands before type for Type, but after it for Description. What must
// hold is that decoding the encoded text gives equal elements, and that encoding those gives the
// same text again.
TEST(SpecDefinition, EncodedDefinitionsDecodeToTheSameElements)
{
    for (const char *def : definitions) {
        // Failures inside ExpectSame report its own lines, so the trace is what tells which
        // definition was being decoded.
        SCOPED_TRACE(def);
        Error e;
        Spec first(def, "", &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        std::string text = Encoded(first);
        Spec second(text.c_str(), "", &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        // The loop dereferences elements of both specs by the same index, so a shorter second spec
        // has to stop the test here.
        ASSERT_EQ(first.Count(), second.Count());
        for (int i = 0; i < first.Count(); ++i)
            ExpectSame(*first.Get(i), *second.Get(i));
        EXPECT_EQ(Encoded(second), text);
    }
}

// rq and ro combine in either order to a key, and ro also turns opt:required into one. The options
// default and once are kept when a presence key follows, while z replaces default with empty. A
// value after rq is ignored, but the key name must match whole, so rqx counts as an unknown key.
TEST(SpecDefinition, PresenceKeysGiveTheOption)
{
    struct Case {
        const char *def;
        int opt;
    } cases[] = {
        {"F;;", SDO_OPTIONAL},
        {"F;rq;;", SDO_REQUIRED},
        {"F;ro;;", SDO_ALWAYS},
        {"F;rq;ro;;", SDO_KEY},
        {"F;ro;rq;;", SDO_KEY},
        {"F;opt:required;ro;;", SDO_KEY},
        {"F;opt:default;rq;;", SDO_DEFAULT},
        {"F;opt:once;ro;;", SDO_ONCE},
        {"F;opt:key;;", SDO_KEY},
        {"F;z;;", SDO_EMPTY},
        {"F;opt:default;z;;", SDO_EMPTY},
        {"F;rq:yes;;", SDO_REQUIRED},
        {"F;rqx;;", SDO_OPTIONAL},
    };
    for (const Case &c : cases) {
        Error e;
        Spec s(c.def, "", &e);
        ASSERT_FALSE(e.Test()) << c.def;
        EXPECT_EQ(s.Get(0)->opt, c.opt) << c.def;
    }
}

// The failing element is dropped along with what follows it, and the earlier ones stay: with A, F,
// G and a bad type in F, only A is kept. Type names are case-sensitive, so Word fails where word
// decodes. A bad open value is reported with the same wording as a bad opt value.
TEST(SpecDefinition, DecodingErrorsStopAtTheFailingElement)
{
    struct Case {
        const char *def;
        const char *message;
        int kept;
    } cases[] = {
        {"A;;F;type:Word;;G;;", "Unknown type 'Word' for field 'F'.", 1},
        {"F;type:;;", "Unknown type '' for field 'F'.", 0},
        {"A;;B;;F;opt:sometimes;;", "Unknown option 'sometimes' for field 'F'.", 2},
        {"F;open:all;;", "Unknown option 'all' for field 'F'.", 0},
    };
    for (const Case &c : cases) {
        // A fresh Error for each case keeps an earlier message out of the text compared below.
        Error e;
        Spec s(c.def, "", &e);
        EXPECT_EQ(Fmt(e), c.message) << c.def;
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(s.Count(), c.kept) << c.def;
    }
}

TEST(SpecDefinition, LenientValues)
{
    Error e;
    // Unknown keys and formats are ignored, numbers parse leniently, a
    // value may hold ':' and a last element needs no terminator.
    Spec s("F;fmt:Z;colour:red;words:3x;len:-2;pre:a:b;;G;code:NNN;seq", "", &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    ASSERT_EQ(s.Count(), 2);
    EXPECT_EQ(s.Get(0)->fmt, SDF_NORMAL);
    // The number is read up to the first character that is not a digit, so 3x gives 3.
    EXPECT_EQ(s.Get(0)->nWords, 3);
    EXPECT_EQ(s.Get(0)->maxLength, -2);
    // Only the first colon separates key from value, so pre:a:b keeps a:b as the preset.
    EXPECT_STREQ(s.Get(0)->preset.Text(), "a:b");
    // NNN has no digits and reads as 0. Because the code key is present, the element does not take
    // its index 1 instead.
    EXPECT_EQ(s.Get(1)->code, 0);
    EXPECT_EQ(s.Get(1)->seq, 0);

    Spec empty("", "", &e);
    EXPECT_EQ(empty.Count(), 0);
    Spec none;
    EXPECT_EQ(none.Count(), 0);
}

TEST(SpecDefinition, FindIgnoresCase)
{
    Error e;
    Spec s("Name;code:301;;View;code:311;type:wlist;;", "", &e);
    // Find returns the spec's own element, not a copy, so the pointers can be compared.
    EXPECT_EQ(s.Find(StrPtr("NAME"), &e), s.Get(0));
    EXPECT_EQ(s.Find(StrPtr("view"), nullptr), s.Get(1));
    EXPECT_FALSE(e.Test());
    // The whole tag has to match; a leading part such as Nam is not enough.
    EXPECT_EQ(s.Find(StrPtr("Nam"), &e), nullptr);
    EXPECT_EQ(Fmt(e), "Unknown field name 'Nam'.");

    // The failed lookup above left its message in e, so the lookups by code start with a clean
    // Error.
    Error e2;
    EXPECT_EQ(s.FindByCode(311, &e2), s.Get(1));
    StrPtr tag("name");
    // A tag that is passed along wins over the code: 311 belongs to View, yet the result is Name.
    EXPECT_EQ(s.FindByCode(311, &e2, &tag), s.Get(0));
    EXPECT_EQ(s.FindByCode(999, &e2), nullptr);
    EXPECT_EQ(Fmt(e2), "Can't find numbered field in spec.");
}

// A select value matches without regard to case and is rewritten in the spelling of the
// definition, so PRIVATE becomes private. A select without a value list accepts any text, and so
// does a line field even when it has one: c passes against a/b.
TEST(SpecDefinition, CheckValueCanonicalisesSelectValues)
{
    Error e;
    Spec s("Type;type:select;val:public/private;;Any;type:select;;Line;type:line;val:a/b;;", "",
           &e);
    struct Case {
        int elem;
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {
        {0, "PRIVATE", true, "private"},
        {0, "public", true, "public"},
        {0, "priv", false, "priv"},
        {0, "private/x", false, "private/x"},
        {0, "", false, ""},
        {1, "whatever", true, "whatever"},
        {2, "c", true, "c"},
    };
    for (const Case &c : cases) {
        // CheckValue changes its argument in place, so it gets a buffer of its own.
        StrBuf v(c.in);
        EXPECT_EQ(s.Get(c.elem)->CheckValue(v), c.ok) << c.in;
        // This runs for refused values too, which must come back unchanged.
        EXPECT_STREQ(v.Text(), c.out);
    }
}

TEST(SpecDefinition, CodesListsAndInsertion)
{
    Error e;
    Spec s("Name;code:301;;Extra;code:0;;View;code:311;type:wlist;;", "", &e);
    StrBuf codes;
    s.CodeList(&codes);
    // The list ends with one more semicolon after the last pair, and a zero code is still listed.
    EXPECT_STREQ(codes.Text(), "Name:301;Extra:0;View:311;;");

    StrBufDict all, nonZero;
    s.CodesToDict(&all, false);
    // The flag leaves out elements whose code is 0, here Extra, so two of the three remain.
    s.CodesToDict(&nonZero, true);
    EXPECT_EQ(all.GetCount(), 3);
    EXPECT_EQ(nonZero.GetCount(), 2);
    EXPECT_STREQ(nonZero.GetVar("View")->Text(), "311");
    EXPECT_EQ(nonZero.GetVar("Extra"), nullptr);

    // The source is an element of the same spec. Afterwards the order is Name, the copy of View,
    // Extra, View.
    SpecElem *copy = s.Insert(1, *s.Get(2));
    EXPECT_EQ(s.Count(), 4);
    EXPECT_EQ(s.Get(1), copy);
    for (int i = 0; i < s.Count(); ++i)
        EXPECT_EQ(s.Get(i)->index, i);
    // The copy has index 1 and the original index 3, yet they compare equal, so Compare does not
    // count the index.
    EXPECT_EQ(copy->Compare(*s.Get(3)), 0);
    EXPECT_NE(copy->Compare(*s.Get(0)), 0);
    EXPECT_EQ(s.Find(StrPtr("extra"), nullptr)->index, 2);
    // A position past the end appends: 99 becomes index 4, right after the four existing elements.
    SpecElem *last = s.Insert(99, *s.Get(0));
    EXPECT_EQ(last, s.Get(4));
}

// For a select field the preset is a list of value/preset pairs, with a last entry for values not
// named: virtual picks noinherit and development falls through to inherit. Field L has no select
// type, so its slash is ordinary text and a/b comes back whole.
TEST(SpecDefinition, SelectPresetChosenByValue)
{
    Error e;
    Spec s("P;type:select;pre:virtual/noinherit,inherit;;L;pre:a/b;;", "", &e);
    StrBuf out;
    s.Get(0)->GetPreset(StrPtr("virtual"), out);
    EXPECT_STREQ(out.Text(), "noinherit");
    // The buffer still holds noinherit, so this also shows that GetPreset replaces the contents
    // rather than appending.
    s.Get(0)->GetPreset(StrPtr("development"), out);
    EXPECT_STREQ(out.Text(), "inherit");
    s.Get(1)->GetPreset(StrPtr("a"), out);
    EXPECT_STREQ(out.Text(), "a/b");
}

TEST(SpecDefinition, NameTables)
{
    EXPECT_STREQ(SpecElem::TypeName(SDT_BULK), "bulk");
    EXPECT_STREQ(SpecElem::OptName(SDO_EMPTY), "empty");
    EXPECT_STREQ(SpecElem::FmtName(SDF_COMMENT), "C");
    EXPECT_STREQ(SpecElem::OpenName(SDOPEN_PROPAGATE), "propagate");
    // Numbers outside a table, above or below, give null, which a caller has to check before using
    // the name as text.
    EXPECT_EQ(SpecElem::TypeName(8), nullptr);
    EXPECT_EQ(SpecElem::OptName(-1), nullptr);
}

}  // namespace
