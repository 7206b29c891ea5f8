// Form text: the lexer, parsing into value stores and formatting back.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/spec.h"
#include "client/specdata.h"
#include "client/specparse.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "tests/client/spec_testutil.h"

namespace {

// The transition table as written down for the form syntax: per state the
// {next state, action} for blank, newline, ':', '#', '"', other, end.
const char *const expectedTable[SpecParse::S_COUNT][SpecParse::C_COUNT] = {
    {"START advance", "START advance", "START error", "START comment", "TAG save start",
     "TAG save start", "START EOS"},
    {"START error", "START error", "tTAGV return tag", "START error", "TAG advance",
     "TAG advance", "START error"},
    {"tTAGV advance", "tLOOK advance", "tVAL save start", "tTAGV comment", "QUOTE save start",
     "tVAL save start", "START error"},
    {"tVAL advance blank", "tLOOK return value", "tVAL advance", "tLOOK return value",
     "QUOTE advance", "tVAL advance", "tLOOK return value"},
    {"tIND save start after advance", "tLOOK add newline", "START error", "tLOOK comment",
     "START done values", "START done values", "START done values"},
    {"tIND save start after advance", "tLOOK add newline", "tVAL advance", "tLOOK comment",
     "QUOTE advance", "tVAL advance", "START error"},
    {"QUOTE advance", "QUOTE2 save eol", "QUOTE advance", "QUOTE advance", "tVAL advance",
     "QUOTE advance", "QUOTE2 save eol"},
    {"QUOTE2 advance", "QUOTE2 advance", "QUOTE2 advance", "QUOTE2 advance", "tVAL advance",
     "QUOTE2 advance", "QUOTE no endquote"},
    {"bTAGV advance", "bLOOK advance", "bVAL save start", "bVAL save start", "bVAL save start",
     "bVAL save start", "START error"},
    {"bVAL advance", "bLOOK append line", "bVAL advance", "bVAL advance", "bVAL advance",
     "bVAL advance", "bLOOK append line + nl"},
    {"bIND save start after advance", "bLOOK add newline", "START error", "bLOOK comment",
     "START done values", "START done values", "START done values"},
    {"bIND advance", "bLOOK add newline", "bVAL advance", "bVAL advance", "bVAL advance",
     "bVAL advance", "START error"},
};

// States and classes are indexed by number here, so a value inserted into either SpecParse enum
// shifts the expected rows or columns. Comparing names makes a failing cell readable, for example
// START on newline as "START advance".
TEST(SpecLexer, TransitionTable)
{
    static const char *const states[] = {"START", "TAG",   "tTAGV", "tVAL",  "tLOOK", "tIND",
                                         "QUOTE", "QUOTE2", "bTAGV", "bVAL", "bLOOK", "bIND"};
    for (int s = 0; s < SpecParse::S_COUNT; ++s) {
        EXPECT_STREQ(SpecParse::StateName(s), states[s]);
        for (int c = 0; c < SpecParse::C_COUNT; ++c) {
            const SpecParse::Transition &t = SpecParse::table[s][c];
            std::string got = std::string(SpecParse::StateName(t.state)) + " " +
                              SpecParse::ActionName(t.action);
            EXPECT_EQ(got, expectedTable[s][c])
                << SpecParse::StateName(s) << " on " << SpecParse::ClassName(c);
        }
    }
}

using Tokens = std::vector<std::pair<int, std::string>>;

// Tokens of a text, reading every field's values in the given mode.
Tokens Lex(const char *text, int textBlock, Error *e)
{
    SpecParse lex(text);
    Tokens out;
    StrBuf tok;
    bool inField = false;
    for (int guard = 0; guard < 100; ++guard) {
        int t = lex.GetToken(inField ? textBlock : 0, &tok, e);
        // tok is reused without clearing, so a token that brings no text of its own is recorded
        // with the text before it. That is why "Tag: value" expects "value" three times: for the
        // value, the end of values and T_DONE.
        out.push_back({t, tok.Text()});
        if (t == SpecParse::T_DONE)
            break;
        // Word mode can return several values and closes the field with T_END_VALUES. In block
        // mode one T_VALUE carries the whole field, so the value itself closes it. The next token
        // is then read in mode 0, as a tag.
        if (t == SpecParse::T_TAG)
            inField = true;
        else if (t == SpecParse::T_END_VALUES || (textBlock && t == SpecParse::T_VALUE))
            inField = false;
    }
    return out;
}

TEST(SpecLexer, Tokens)
{
    // The codes are compared as plain ints with what GetToken returns, so they must equal the T_
    // constants. CL is expected for a comment directly behind a tag or on its own line in a field,
    // C for one behind a value or ahead of the first tag.
    enum { D = 0, TG = 1, V = 2, C = 3, CL = 4, E = 5 };
    struct Case {
        const char *text;
        int block;
        Tokens tokens;
    } cases[] = {
        {"Tag: value\n", 0, {{TG, "Tag"}, {V, "value"}, {E, "value"}, {D, "value"}}},
        {"Tag:\n\tvalue  \nNext:\tx", 0,
         {{TG, "Tag"}, {V, "value"}, {E, "value"}, {TG, "Next"}, {V, "x"}, {E, "x"}, {D, "x"}}},
        {"T: \"a b\" c # gone\n", 0, {{TG, "T"}, {V, "\"a b\" c"}, {E, "\"a b\" c"}, {D, "\"a b\" c"}}},
        {"T: \"a\nb\"x\n", 0, {{TG, "T"}, {V, "\"a\nb\"x"}, {E, "\"a\nb\"x"}, {D, "\"a\nb\"x"}}},
        {"T: a ## after\n", 0, {{TG, "T"}, {V, "a"}, {C, "## after"}, {E, "## after"}, {D, "## after"}}},
        {"T: ## on tag\n\ta\n\t## own\n", 0,
         {{TG, "T"}, {CL, "## on tag"}, {V, "a"}, {CL, "## own"}, {E, "## own"}, {D, "## own"}}},
        {"# header\n## top\nT: a\n", 0,
         {{C, "## top"}, {TG, "T"}, {V, "a"}, {E, "a"}, {D, "a"}}},
        {"T:\n\tl1\n\n\t  l2\n\n\nN: x\n", 1,
         {{TG, "T"}, {V, "l1\n\n  l2\n"}, {TG, "N"}, {V, "x\n"}, {D, "x\n"}}},
        {"T:\n\ta\n## c\n# d\n\tb", 1, {{TG, "T"}, {CL, "## c"}, {V, "a\nb\n"}, {D, "a\nb\n"}}},
        {"T:\n\t# text\n", 1, {{TG, "T"}, {V, "# text\n"}, {D, "# text\n"}}},
    };
    // In block mode a line loses one leading tab, inner blank lines stay and trailing ones go:
    // "\tl1\n\n\t  l2\n\n\n" becomes "l1\n\n  l2\n". A # at the line start is a comment, but
    // behind the tab it is text.
    for (const Case &c : cases) {
        Error e;
        EXPECT_EQ(Lex(c.text, c.block, &e), c.tokens) << c.text;
        EXPECT_FALSE(e.Test()) << c.text << ": " << Fmt(e);
    }
}

TEST(SpecLexer, ErrorsNameTheTextAndLine)
{
    struct Case {
        const char *text;
        const char *message;
        int line;
    } cases[] = {
        {"Tag value\n", "Syntax error in 'Tag'.", 1},
        {": x\n", "Syntax error in ''.", 1},
        {"A: 1\n\nB\n", "Syntax error in 'B'.", 3},
        {"T: \"open\nmore\n", "No matching end quote in '\"open'.", 3},
        {"T:", "Syntax error in ''.", 1},
        {"T:\n\tv\n:x\n", "Syntax error in '\n'.", 3},
    };
    // The last message quotes a newline: after the value v the lexer is in tLOOK, where the
    // newline is added to the token, and the ':' that follows is an error in that state.
    for (const Case &c : cases) {
        Error e;
        Tokens t = Lex(c.text, 0, &e);
        // An error also ends the stream with T_DONE, so a caller's loop stops either way and has
        // to look at the Error to tell failure from a normal end.
        EXPECT_EQ(t.back().first, SpecParse::T_DONE) << c.text;
        EXPECT_EQ(Fmt(e), c.message) << c.text;
        SpecParse lex(c.text);
        StrBuf tok;
        Error e2;
        while (lex.GetToken(0, &tok, &e2) != SpecParse::T_DONE) {
        }
        EXPECT_EQ(lex.Line(), c.line) << c.text;
    }
}

// Records every call a parse makes.
class Recorder : public SpecData {
public:
    StrPtr *GetLine(SpecElem *, int, const char **) override { return nullptr; }
    void SetLine(SpecElem *sd, int x, const StrPtr *val, Error *) override
    {
        calls.push_back(std::string("line ") + sd->tag.Text() + " " + std::to_string(x) + " " +
                        val->Text());
    }
    // In the forms below, nl is 0 for a comment that shares its line with a value and 1 for one on
    // a line of its own.
    void SetComment(SpecElem *sd, int x, const StrPtr *val, int nl, Error *) override
    {
        calls.push_back(std::string("comment ") + sd->tag.Text() + " " + std::to_string(x) +
                        " " + std::to_string(nl) + " " + val->Text());
    }
    std::vector<std::string> calls;
};

const char *const def =
    "Name;code:1;rq;len:32;;Type;code:2;type:select;val:public/private;;"
    "Owner;code:3;opt:default;;Description;code:4;type:text;;View;code:5;type:wlist;words:2;;"
    "Paths;code:6;type:wlist;words:2;fmt:C;;Triggers;code:7;type:wlist;opt:default;z;;"
    "Date;code:8;type:date;;Root;code:9;type:line;;";

class SpecFormTest : public ::testing::Test {
protected:
    // spec is given the address of defError, so defError has to stay declared ahead of it: members
    // are constructed in declaration order. The second argument is the text that Format writes at
    // the top.
    SpecFormTest() : spec(def, "# A form.\n", &defError) {}

    std::vector<std::string> Calls(const char *form, int validate = 0)
    {
        Recorder r;
        err.Clear();
        spec.Parse(form, &r, &err, validate);
        return r.calls;
    }

    Error defError;
    Spec spec;
    Error err;
};

TEST_F(SpecFormTest, ValuesReachTheStore)
{
    using V = std::vector<std::string>;
    // Values and comments of a field share one index, which runs on when the tag is repeated. In
    // the mixed View form "a b" is 0, its comment 1, the comment below it 2 and "c d" 3.
    struct Case {
        const char *form;
        V calls;
    } cases[] = {
        {"Name: x\n", {"line Name 0 x"}},
        {"Name:\n\tx\n", {"line Name 0 x"}},
        {"name:   x   \n", {"line Name 0 x"}},
        {"Name: \"a b\"\n", {"line Name 0 \"a b\""}},
        {"View:\n\t//a/... //c/a/...\n\t-//b/... //c/b/...\n\n\t//d //e\n",
         {"line View 0 //a/... //c/a/...", "line View 1 -//b/... //c/b/...", "line View 2 //d //e"}},
        {"Description:\n\tfirst\n\n\t\tsecond\n\n\nName: n\n",
         {"line Description 0 first\n\n\tsecond\n", "line Name 0 n"}},
        {"Description: same line\n", {"line Description 0 same line\n"}},
        {"Name: x # dropped\n# dropped too\nRoot: /r\n", {"line Name 0 x", "line Root 0 /r"}},
        {"View:\n\ta b ## one\n\t## own\n\tc d\n",
         {"line View 0 a b", "comment View 1 0 ## one", "comment View 2 1 ## own",
          "line View 3 c d"}},
        {"Description:\n\tline1\n## note\n\tline2\n",
         {"comment Description 0 1 ## note", "line Description 1 line1\nline2\n"}},
        {"View:\n\ta b\nView:\n\tc d\n", {"line View 0 a b", "line View 1 c d"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        // Single # comments are dropped while ## ones reach the store. Inside Description the
        // comment arrives first, at index 0, because the block is handed over as one value after
        // its last line; that value gets index 1.
        EXPECT_EQ(Calls(c.form), c.calls) << c.form;
        EXPECT_FALSE(err.Test()) << c.form << ": " << Fmt(err);
    }
}

TEST_F(SpecFormTest, ParseErrorsCarryTheLine)
{
    struct Case {
        const char *form;
        const char *message;
        int validate;
    } cases[] = {
        {"Name: a\n\nRoot:\n\t/r\n\t/s\n",
         "Error detected at line 5.\nToo many entries for field 'Root'.", 0},
        {"Name: a\nName: b\n", "Error detected at line 2.\nToo many entries for field 'Name'.", 0},
        {"Name: a\nColour: red\n", "Error detected at line 2.\nUnknown field name 'Colour'.", 0},
        {"Name: \"a\n", "Error detected at line 2.\nNo matching end quote in '\"a'.", 0},
        {"Name: a\nType: secret\n",
         "Error detected at line 2.\nValue for field 'Type' must be one of public/private.", 1},
        {"Type: public\n", "Missing required field 'Name'.", 1},
    };
    for (const Case &c : cases) {
        Calls(c.form, c.validate);
        EXPECT_EQ(Fmt(err), c.message) << c.form;
    }
}

TEST_F(SpecFormTest, ValidationAcceptsCompleteForms)
{
    // The select value is stored as the definition spells it; a list with
    // option empty counts as present when its tag stands alone.
    Error e;
    Spec s("Name;rq;;Type;type:select;val:public/private;;Triggers;type:wlist;opt:default;z;;",
           "", &e);
    Recorder r;
    s.Parse("Name: n\nType: PRIVATE\nTriggers:\n", &r, &e, 1);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"line Name 0 n", "line Type 0 private"}));

    // Without its tag Triggers is reported missing, although its definition has no rq. The bare
    // tag above was enough, and it led to no store call.
    Recorder r2;
    s.Parse("Name: n\n", &r2, &e, 1);
    EXPECT_EQ(Fmt(e), "Missing required field 'Triggers'.");
}

// A store whose lines belong to fields the store itself does not know.
class Unknowing : public SpecData {
public:
    StrPtr *GetLine(SpecElem *, int, const char **) override { return nullptr; }
    void SetLine(SpecElem *sd, int, const StrPtr *, Error *e) override
    {
        // Parse treats this message specially when it comes from a store: the tag was found in the
        // definition, so the user is told of a missing builtin field and not of an unknown field
        // name.
        e->Set(MsgPlain::SpecUnknownField) << sd->tag;
    }
};

TEST_F(SpecFormTest, StoreWithoutTheFieldReportsAMissingBuiltin)
{
    Unknowing u;
    spec.Parse("Root: /r\n", &u, &err, 0);
    EXPECT_EQ(Fmt(err), "Error detected at line 1.\nSpec is missing builtin field: 'Root'");
}

TEST_F(SpecFormTest, FormatWritesTheFields)
{
    // List lines are stored under name plus index, single fields under the bare name. Date is
    // unset and disappears from the output, while Owner and Triggers, unset too but defined with
    // opt:default, come out as bare tags.
    StrBufDict vars;
    vars.SetVar("Name", "n1");
    vars.SetVar("Type", "public");
    vars.SetVar("TypeComment", "## shown");
    vars.SetVar("Description", "two\nlines");
    vars.SetVar("View0", "//a/... //c/...");
    // An empty value with a comment at the same index stands for a comment on its own line, so
    // index 1 prints as "\t## between".
    vars.SetVar("View1", "");
    vars.SetVar("ViewComment1", "## between");
    vars.SetVar("View2", "//b/... //d/...");
    vars.SetVar("ViewComment2", "##after");
    vars.SetVar("Paths0", "share ...");
    vars.SetVar("PathsComment0", "## c");
    vars.SetVar("Root", "");
    SpecDataTable table(&vars);
    StrBuf out;
    // The old content shows that Format replaces what the buffer held and does not append to it.
    out.Set("old");
    spec.Format(&table, &out);
    // A comment behind a value has its second # turned into a space: "##after" prints as "# after"
    // and "## shown" as "#  shown". Paths, defined with fmt:C, keeps "## c" as it is.
    EXPECT_STREQ(out.Text(),
                 "# A form.\n"
                 "\nName:\tn1\n"
                 "\nType:\tpublic\t#  shown\n"
                 "\nOwner:\n"
                 "\nDescription:\n\ttwo\n\tlines\n"
                 "\nView:\n\t//a/... //c/...\n\t## between\n\t//b/... //d/...\t# after\n"
                 "\nPaths:\n\tshare ...\t## c\n"
                 "\nTriggers:\n"
                 "\nRoot:\n");
}

TEST_F(SpecFormTest, ListGivenAsOneTextIsIndented)
{
    StrBufDict vars;
    // The second line needs its own tab. At the line start //c would end the values and be read as
    // a tag, and the blank behind it would be a syntax error.
    vars.SetVar("View0", "//a //b\n//c //d");
    SpecDataTable table(&vars);
    Error e;
    Spec s("View;type:wlist;words:2;;", "", &e);
    StrBuf out;
    s.Format(&table, &out);
    EXPECT_STREQ(out.Text(), "View:\n\t//a //b\n\t//c //d\n");
}

TEST_F(SpecFormTest, FormattedFormsParseBackToTheSameValues)
{
    const char *form =
        "Name:\tmain\n"
        "Type:\tprivate\n"
        "Description:\n\tA text\n\n\t  indented\n"
        "View:\n\t//a/... //c/...\n\t## between\n\t\"//b/with space\" //d/...\n"
        "Paths:\n\tshare ...\t## kept\n"
        "Triggers:\n"
        "Date:\t2024/01/02 03:04:05\n";
    SpecDataTable first;
    spec.Parse(form, &first, &err, 1);
    ASSERT_FALSE(err.Test()) << Fmt(err);
    StrBuf text;
    spec.Format(&first, &text);

    SpecDataTable second;
    spec.Parse(text.Text(), &second, &err, 1);
    ASSERT_FALSE(err.Test()) << Fmt(err) << "\n" << text.Text();
    StrBuf again;
    spec.Format(&second, &again);
    // The texts compared are both output of Format, since form itself lacks the heading comment,
    // the blank lines and the empty Owner tag that Format adds.
    EXPECT_STREQ(again.Text(), text.Text());

    StrPtr name, value;
    int n = 0;
    // Looking up the names of first in second finds lost or changed values; the count compared
    // after the loop finds extra ones.
    for (int i = 0; first.Dict()->GetVarAt(i, name, value); ++i, ++n) {
        StrPtr *other = second.Dict()->GetVar(name);
        ASSERT_NE(other, nullptr) << name.Text();
        EXPECT_STREQ(other->Text(), value.Text()) << name.Text();
    }
    EXPECT_EQ(n, second.Dict()->GetCount());
    EXPECT_STREQ(first.Dict()->GetVar("Description")->Text(), "A text\n\n  indented\n");
    EXPECT_STREQ(first.Dict()->GetVar("View2")->Text(), "\"//b/with space\" //d/...");
    EXPECT_STREQ(first.Dict()->GetVar("ViewComment1")->Text(), "## between");
    EXPECT_STREQ(first.Dict()->GetVar("View1")->Text(), "");
    // A comment behind a value is stored at that value's index, here 0, although Parse passes
    // SetComment the next number, as "comment View 1 0 ## one" shows above.
    EXPECT_STREQ(first.Dict()->GetVar("PathsComment0")->Text(), "## kept");
}

}  // namespace
