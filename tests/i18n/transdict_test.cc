#include "i18n/transdict.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/charcvt.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

struct Fixture {
    StrBufDict server;  // UTF-8 side
    Error errors;
    TransDict dict{&server, CharSetCvt::FindCvt(1, 2), &errors};  // Latin-1 locally
};

TEST(TransDict, ReadsConvertToTheLocalSet)
{
    Fixture f;
    f.server.SetVar("user", "Ren\xC3\xA9");
    StrPtr *v = f.dict.VGetVar(StrPtr("user"));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->Text(), "Ren\xE9");
    EXPECT_EQ(f.errors.GetSeverity(), E_EMPTY);
    // A second read is served from the copy held.
    f.server.VClear();
    EXPECT_EQ(f.dict.VGetVar(StrPtr("user")), v);
    EXPECT_EQ(f.dict.VGetVar(StrPtr("missing")), nullptr);
    EXPECT_EQ(f.errors.GetSeverity(), E_EMPTY);
}

TEST(TransDict, UntranslatableValueIsReportedInHex)
{
    Fixture f;
    f.server.SetVar("desc", "a\xE4\xB8\x80");
    EXPECT_EQ(f.dict.VGetVar(StrPtr("desc")), nullptr);
    EXPECT_EQ(f.errors.GetSeverity(), E_WARN);
    EXPECT_TRUE(f.errors.CheckId(MsgSupp::NoTransParm));
    EXPECT_EQ(Fmt(f.errors), "No Translation for parameter 'desc' value '61E4B880'!");

    // The next successful read leaves the owner's Error empty.
    f.server.SetVar("ok", "fine");
    ASSERT_NE(f.dict.VGetVar(StrPtr("ok")), nullptr);
    EXPECT_EQ(f.errors.GetSeverity(), E_EMPTY);

    // A required variable that is simply absent gets the usual message.
    EXPECT_EQ(f.dict.GetVar("absent", &f.errors), nullptr);
    EXPECT_TRUE(f.errors.CheckId(MsgSupp::NoParm));
}

TEST(TransDict, MalformedUtf8IsNotTranslated)
{
    Fixture f;
    // An overlong '/' and a broken sequence: the lenient decoder would
    // turn the first into a path separator.
    f.server.SetVar("path", "a\xC0\xAF" "b");
    f.server.SetVar("name", "x\xC3\x28");
    EXPECT_EQ(f.dict.VGetVar(StrPtr("path")), nullptr);
    EXPECT_EQ(Fmt(f.errors), "No Translation for parameter 'path' value '61C0AF62'!");
    EXPECT_EQ(f.dict.VGetVar(StrPtr("name")), nullptr);
    EXPECT_EQ(f.errors.GetSeverity(), E_WARN);
}

TEST(TransDict, WritesConvertValuesOnly)
{
    Fixture f;
    f.dict.VSetVar(StrPtr("caf\xE9"), StrPtr("cr\xE8me"));
    EXPECT_EQ(f.errors.GetSeverity(), E_EMPTY);
    // The fronted variable has the unconverted name and the UTF-8 value.
    StrPtr *v = f.server.VGetVar(StrPtr("caf\xE9"));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->Text(), "cr\xC3\xA8me");
    StrPtr *held = f.dict.VGetVar(StrPtr("caf\xE9"));
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ(held->Text(), "cr\xE8me");
}

TEST(TransDict, WriteFailureIsReported)
{
    StrBufDict server;
    Error errors;
    TransDict dict(&server, CharSetCvt::FindCvt(1, 13), &errors);  // UTF-16 locally
    dict.VSetVar(StrPtr("odd"), StrPtr("\x41", 1));                  // half a unit
    EXPECT_EQ(server.VGetCount(), 0);
    EXPECT_EQ(errors.GetSeverity(), E_WARN);
    EXPECT_EQ(Fmt(errors), "No Translation for parameter 'odd' value '41'!");
}

TEST(TransDict, GetVarAtConvertsNamesAndValues)
{
    Fixture f;
    f.server.SetVar("client", "ws\xC3\xA9");
    f.server.SetVar("n\xE4\xB8\x80", "val\xC3\xBC");
    f.server.SetVar("bad", "\xE4\xB8\x80");

    StrPtr name, value;
    ASSERT_TRUE(f.dict.VGetVarAt(0, name, value));
    EXPECT_STREQ(name.Text(), "client");
    EXPECT_STREQ(value.Text(), "ws\xE9");
    EXPECT_EQ(f.errors.GetSeverity(), E_EMPTY);

    ASSERT_TRUE(f.dict.VGetVarAt(1, name, value));
    EXPECT_STREQ(name.Text(), "variable1");
    EXPECT_STREQ(value.Text(), "val\xFC");
    EXPECT_EQ(f.errors.GetSeverity(), E_WARN);

    ASSERT_TRUE(f.dict.VGetVarAt(2, name, value));
    EXPECT_STREQ(name.Text(), "bad");
    EXPECT_STREQ(value.Text(), "untranslatable");
    EXPECT_EQ(Fmt(f.errors), "No Translation for parameter 'bad' value 'E4B880'!");

    EXPECT_FALSE(f.dict.VGetVarAt(3, name, value));
    // Each call appended a copy; the views point into the dictionary.
    EXPECT_EQ(f.dict.VGetCount(), 3);
}

TEST(TransDict, WorksWithoutAnErrorObject)
{
    StrBufDict server;
    TransDict dict(&server, CharSetCvt::FindCvt(1, 2), nullptr);
    server.SetVar("x", "\xE4\xB8\x80");
    EXPECT_EQ(dict.VGetVar(StrPtr("x")), nullptr);
    dict.VSetVar(StrPtr("y"), StrPtr("\xE9"));
    EXPECT_STREQ(server.VGetVar(StrPtr("y"))->Text(), "\xC3\xA9");
}

TEST(TransDict, SetArgvStopsAtFirstFailure)
{
    StrBufDict server;
    Error errors;
    TransDict dict(&server, CharSetCvt::FindCvt(1, 13), &errors);
    std::string a("A\0", 2), b("B", 1), c("C\0", 2);
    char *argv[] = {&a[0], &b[0], &c[0]};
    // argv texts end at their NUL: "A" and "C" are one byte, odd for UTF-16.
    dict.SetArgv(3, argv);
    EXPECT_EQ(server.VGetCount(), 0);
    EXPECT_TRUE(errors.Test());

    Fixture f;
    char x[] = "x\xE9", y[] = "y";
    char *args[] = {x, y};
    f.dict.SetArgv(2, args);
    EXPECT_EQ(f.server.VGetCount(), 2);
    StrPtr name, value;
    ASSERT_TRUE(f.server.VGetVarAt(0, name, value));
    EXPECT_EQ(name.Length(), 0);
    EXPECT_STREQ(value.Text(), "x\xC3\xA9");
}

TEST(TransDictQues, QuestionMarksOnReadAndFailureByIndex)
{
    StrBufDict server;
    CharSetCvt *cvt = CharSetCvt::FindCvt(1, 2);
    TransDictQues q(&server, cvt);
    server.SetVar("fmt0", "file \xE4\xB8\x80 caf\xC3\xA9");
    server.SetVar("code0", "123");

    StrPtr *v = q.VGetVar(StrPtr("fmt0"));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->Text(), "file ? caf\xE9");
    EXPECT_EQ(q.VGetVar(StrPtr("nope")), nullptr);

    StrPtr name, value;
    EXPECT_FALSE(q.VGetVarAt(0, name, value));  // no '?' form by index
    ASSERT_TRUE(q.VGetVarAt(1, name, value));
    EXPECT_STREQ(name.Text(), "code0");
    EXPECT_STREQ(value.Text(), "123");
    EXPECT_FALSE(q.VGetVarAt(2, name, value));
    delete cvt;  // the view leaves the converter to its owner
}

} // namespace
