/*
 * Tests Error, which holds up to twenty messages with their arguments, formats them newest first
 * and exchanges them as RPC variables, a text block or a raw block. Set adds a message, and values
 * streamed in after it fill the slots of its format through a moving position, the walk. Formats
 * and arguments may point into a received dictionary or buffer, so Snap has to come before that
 * storage is released. The marshalling tests compare exact bytes, read them back, and pass
 * malformed blocks through ExpectRejected.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strdict.h"

namespace {

ErrorId Id(int set, int num, int sev, int gen, const char *fmt, int args = 0)
{
    // The code packs its parts into 32 bits: severity from bit 28, argument count from bit 24,
    // generic from bit 16, set from bit 10 and the number below that. Set 1, number 9, severity 4,
    // generic 33 and one argument give 0x41210409, which is the 1092682761 expected further down.
    return {ErrorId::MakeCode(set, num, sev, gen, args), fmt};
}

// Takes the length from the buffer, so a zero byte inside the text would not cut the comparison
// short.
std::string Fmt(const Error &e, int flags = 0)
{
    StrBuf out;
    e.Fmt(&out, flags);
    return std::string(out.Text(), out.Length());
}

// Returns "<unset>" both when the variable is missing and when the error has no dictionary yet,
// which keeps either case apart from a variable with empty text.
std::string Var(const Error &e, const char *name)
{
    StrDict *d = e.GetDict();
    StrPtr *v = d ? d->GetVar(name) : nullptr;
    return v ? std::string(v->Text(), v->Length()) : "<unset>";
}

std::string Bytes(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

TEST(ErrorSet, KeepsTwentyAndTheMostSevere)
{
    // Severities rise to fatal at message 5, fall back, and a second fatal
    // (another generic) comes at message 12: it governs as the newest.
    ErrorId ids[25];
    static char texts[25][8];
    for (int i = 0; i < 25; ++i) {
        snprintf(texts[i], sizeof texts[i], "m%d", i);
        // The other severities cycle through 1, 2 and 3, all below E_FATAL. The generic equals i,
        // so the final generic tells which message governs: 12 and not 5, because among equals the
        // newer one wins.
        int sev = i == 5 ? E_FATAL : i == 12 ? E_FATAL : (i % 3) + 1;
        ids[i] = Id(1, 100 + i, sev, i, texts[i]);
    }
    Error e;
    for (const ErrorId &id : ids)
        e.Set(id);

    // Once twenty are held, a new message takes the last slot: slots 0 to 18 keep m0 to m18, m19
    // to m23 are overwritten in turn, and m24 remains in slot 19.
    ASSERT_EQ(e.GetErrorCount(), 20);
    for (int i = 0; i < 19; ++i)
        EXPECT_STREQ(e.GetId(i)->fmt, texts[i]) << i;
    EXPECT_STREQ(e.GetId(19)->fmt, "m24");
    EXPECT_EQ(e.GetId(20), nullptr);
    EXPECT_EQ(e.GetId(-1), nullptr);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), 12);
}

TEST(ErrorSet, ClearKeepsMessagesUntilTheNextSet)
{
    Error e;
    e.Set(MsgSupp::NoParm) << "port";
    e.Set(MsgSupp::MissingCommand);
    // Clear resets the severity but leaves the messages countable. Fmt goes by the severity and so
    // writes nothing. The following Set starts afresh, which is why the count becomes 1 and not 3.
    e.Clear();
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(e.GetErrorCount(), 2);
    EXPECT_EQ(Fmt(e), "");

    e.Set(MsgSupp::ExtraArgs);
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(Var(e, "arg"), "<unset>");  // old arguments dropped too
    EXPECT_EQ(Fmt(e), "Unexpected arguments.");
}

// The predicates overlap: Test is true from warning upwards, and a fatal error answers to IsError
// as well as IsFatal. Its name is still "error", so FmtSeverity cannot tell fatal from failed.
TEST(ErrorSet, SeverityPredicatesAndNames)
{
    struct Case {
        const ErrorId *id;
        int test, info, warning, error, fatal;
        const char *name;
    } cases[] = {
        {&MsgSupp::PartialChar, 0, 1, 0, 0, 0, "info"},
        {&MsgSupp::NoUnixReg, 1, 0, 1, 0, 0, "warning"},
        {&MsgSupp::ExtraArgs, 1, 0, 0, 1, 0, "error"},
        {&MsgSupp::NoParm, 1, 0, 0, 1, 1, "error"},
    };
    for (const Case &c : cases) {
        Error e;
        e.Set(*c.id);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e.Test(), c.test);
        EXPECT_EQ(e.IsInfo(), c.info);
        EXPECT_EQ(e.IsWarning(), c.warning);
        EXPECT_EQ(e.IsError(), c.error);
        EXPECT_EQ(e.IsFatal(), c.fatal);
        EXPECT_STREQ(e.FmtSeverity(), c.name);
    }
    Error empty;
    EXPECT_STREQ(empty.FmtSeverity(), "empty");
    EXPECT_EQ(empty.GetErrorCount(), 0);
    // The dictionary does not exist until something needs it, so callers have to expect null.
    EXPECT_EQ(empty.GetDict(), nullptr);
    EXPECT_STREQ(Error::SeverityName(9), "unknown");
}

// Streams the values into one message and looks up where each landed. In the first row "a" goes to
// first and "b" to second, although the slots stand inside a bracketed part. In the second row "x"
// is used up by the '!' slot, so "y" reaches kept.
TEST(ErrorArgs, WalkFindsSlotsInOrder)
{
    struct Case {
        const char *fmt;
        const char *values[3];
        const char *names[3];
        const char *stored[3];
    } cases[] = {
        // A literal and a doubled percent are not slots; the third value
        // finds no slot and is dropped.
        {"%'sync'% at 50%% [of %first%, %second%|none]", {"a", "b", "c"}, {"first", "second", "sync"}, {"a", "b", "<unset>"}},
        // '!' slots swallow their value.
        {"%!skip% then %kept%", {"x", "y", nullptr}, {"kept", "!skip", nullptr}, {"y", "<unset>", nullptr}},
        // An unclosed slot drops the value and leaves the walk in place.
        {"%open", {"x", nullptr, nullptr}, {"open", nullptr, nullptr}, {"<unset>", nullptr, nullptr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        ErrorId id = Id(1, 1, E_FAILED, 0, c.fmt);
        Error e;
        e.Set(id);
        for (const char *v : c.values)
            if (v)
                e << v;
        for (int i = 0; i < 3 && c.names[i]; ++i)
            EXPECT_EQ(Var(e, c.names[i]), c.stored[i]) << c.names[i];
    }
}

TEST(ErrorArgs, NumbersAndRepeatedNames)
{
    static const ErrorId two = Id(1, 1, E_FAILED, 0, "%n% %u% %big%");
    static const ErrorId again = Id(1, 2, E_FAILED, 0, "again %n%");
    Error e;
    // The values go past what a signed 32-bit integer can hold, so a conversion through int would
    // show up as wrong digits.
    e.Set(two) << -7 << 4000000000u << static_cast<long long>(1) * 1234567890123;
    EXPECT_EQ(Var(e, "n"), "-7");
    EXPECT_EQ(Var(e, "u"), "4000000000");
    EXPECT_EQ(Var(e, "big"), "1234567890123");
    // A later message's argument of the same name replaces the earlier
    // value, even when it is not the newest variable.
    e.Set(again) << "8";
    EXPECT_EQ(Var(e, "n"), "8");
    EXPECT_EQ(e.GetDict()->GetCount(), 3);
    // All messages share one set of arguments, so the older message is printed with the new value
    // of n too.
    EXPECT_EQ(Fmt(e), "again 8\n8 4000000000 1234567890123");
}

TEST(ErrorArgs, SysErrorTakesErrno)
{
    Error e;
    // Set directly before the call, since SysError reads errno and a library call in between could
    // change it.
    errno = ENOENT;
    e.SysError("open", "/no/such");
    EXPECT_EQ(Fmt(e), std::string("open: /no/such: ") + strerror(ENOENT));
    EXPECT_TRUE(e.CheckId(MsgOs::Sys));
    errno = EPIPE;
    e.NetError("write", "socket");
    // The network message uses errmsg2 for its text, so it does not overwrite the system message's
    // argument in the shared dictionary.
    EXPECT_EQ(Var(e, "errmsg2"), strerror(EPIPE));
    EXPECT_TRUE(e.CheckIds(MsgOs::Net));
    // CheckId looks at the oldest message, which is Sys here; CheckIds searches all of them.
    EXPECT_FALSE(e.CheckId(MsgOs::Net));
}

class ErrorFmt : public ::testing::Test {
protected:
    void SetUp() override
    {
        e.Set(a) << "one";
        e.Set(b) << "two";
        e.Set(c);
    }
    // The ids are declared before e, so they are destroyed after it. Their codes without severity
    // and generic are 1 * 1024 + 11 = 1035, 3 * 1024 + 12 = 3084 and 13, the numbers EF_CODE
    // prints.
    const ErrorId a = Id(1, 11, E_FAILED, 0, "first %x%");
    const ErrorId b = Id(3, 12, E_FAILED, 0, "second %y%");
    const ErrorId c = Id(0, 13, E_FATAL, 0, "third");
    Error e;
};

// Index -1 formats all messages, newest first; from 1 upwards it picks one, counted from the
// oldest. EF_NEWLINE adds its line end to the full listing but not to a single message. An index
// past the end, 4 here, gives empty text.
TEST_F(ErrorFmt, FlagTable)
{
    struct Case {
        int i, flags;
        const char *expect;
    } cases[] = {
        {-1, 0, "third\nsecond two\nfirst one"},
        {-1, EF_NEWLINE, "third\nsecond two\nfirst one\n"},
        {-1, EF_INDENT, "\tthird\n\tsecond two\n\tfirst one"},
        {-1, EF_CODE, "13:third\n3084:second two\n1035:first one"},
        {-1, EF_CODE | EF_INDENT, "13:\tthird\n3084:\tsecond two\n1035:\tfirst one"},
        {1, 0, "first one"},
        {3, EF_NEWLINE, "third"},
        {4, 0, ""},
    };
    for (const Case &k : cases) {
        StrBuf out;
        // The old text must be gone from each result, the empty one included.
        out.Set("old");
        e.Fmt(k.i, &out, k.flags);
        EXPECT_EQ(Bytes(out), k.expect) << k.i << " flags " << k.flags;
    }
}

TEST_F(ErrorFmt, ReplacementFormatsAndAppending)
{
    // A variable lfmt followed by the message's index from the oldest replaces that message's
    // format, and its slots are filled as usual. EF_NOXLATE goes back to the original format.
    e.GetDict()->SetVar("lfmt0", "FIRST %x%");
    EXPECT_EQ(Fmt(e), "third\nsecond two\nFIRST one");
    EXPECT_EQ(Fmt(e, EF_NOXLATE), "third\nsecond two\nfirst one");

    // Information appends to what the buffer holds; errors replace it.
    Error info;
    info.Set(MsgSupp::PartialChar);
    StrBuf out;
    out.Set("before ");
    info.Fmt(&out, 0);
    EXPECT_EQ(Bytes(out), "before Partial character in translation");
    e.Fmt(&out, 0);
    EXPECT_EQ(Bytes(out).substr(0, 5), "third");

    // An error that was never set leaves the buffer untouched, unlike the out-of-range index in
    // FlagTable, which empties it.
    Error empty;
    out.Set("kept");
    empty.Fmt(&out, 0);
    EXPECT_EQ(Bytes(out), "kept");
}

TEST_F(ErrorFmt, IdLookups)
{
    // Message a is the oldest, so CheckId finds it, despite a different severity, generic and
    // text. Message b is held too, but CheckIds is needed to find it.
    EXPECT_TRUE(e.CheckId(Id(1, 11, E_INFO, 7, "other text")));  // by set and number only
    EXPECT_FALSE(e.CheckId(b));
    EXPECT_TRUE(e.CheckIds(b));
    EXPECT_FALSE(e.CheckIds(Id(1, 12, E_FAILED, 0, "")));

    // Pairs of a code to look for and the id to return, ended by a row of zero codes and null
    // formats. Rows two and three both match held messages, and the earlier row is returned though
    // its message is the newer one.
    static const ErrorId mapped[][2] = {
        {Id(5, 5, E_FAILED, 0, "x"), Id(9, 1, E_FAILED, 0, "not held")},
        {Id(3, 12, E_FAILED, 0, "y"), Id(9, 2, E_FAILED, 0, "second is held")},
        {Id(1, 11, E_FAILED, 0, "z"), Id(9, 3, E_FAILED, 0, "first is held")},
        {Id(0, 0, 0, 0, nullptr), Id(0, 0, 0, 0, nullptr)},
    };
    const ErrorId *to = e.FindMappedId(mapped);
    ASSERT_NE(to, nullptr);
    EXPECT_STREQ(to->fmt, "second is held");  // table order decides

    // All 32 bits count for the mapping: another severity is no match.
    static const ErrorId sevOnly[][2] = {
        {Id(3, 12, E_WARN, 0, "y"), Id(9, 2, E_FAILED, 0, "no")},
        {Id(0, 0, 0, 0, nullptr), Id(0, 0, 0, 0, nullptr)},
    };
    EXPECT_EQ(e.FindMappedId(sevOnly), nullptr);
    EXPECT_EQ(Error().FindMappedId(mapped), nullptr);
}

// Twelve messages come down to eight, while an error that holds fewer keeps its count.
TEST(ErrorCount, LimitCutsToEight)
{
    static const ErrorId id = Id(1, 1, E_FAILED, 0, "m");
    Error e;
    for (int i = 0; i < 12; ++i)
        e.Set(id);
    e.LimitErrorCount();
    EXPECT_EQ(e.GetErrorCount(), 8);
    Error few;
    few.Set(id);
    few.LimitErrorCount();
    EXPECT_EQ(few.GetErrorCount(), 1);
}

// Copies, Snap and Merge must leave no pointer into storage that goes away;
// ASan checks the reads after the owners are gone.
TEST(ErrorLifetime, SnapDetachesFromTheRpcDictionary)
{
    Error e;
    {
        auto dict = std::make_unique<StrBufDict>();
        dict->SetVar("code0", "822151177");  // failed, generic 1, set 2, number 9
        dict->SetVar("fmt0", "No such %what%.");
        dict->SetVar("what", "depot");
        ASSERT_TRUE(e.UnMarshall(dict.get()));
        // UnMarshall does not copy: the error works directly on the dictionary it was given. Snap
        // therefore has to run before the block ends and dict is destroyed.
        EXPECT_EQ(e.GetDict(), dict.get());
        e.Snap();
    }
    EXPECT_EQ(Fmt(e), "No such depot.");
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), 1);

    Error copy(e);
    // Replaces the contents of e while the copy is alive, which shows that the copy does not share
    // its messages or arguments.
    e.Set(MsgSupp::ExtraArgs);
    EXPECT_EQ(Fmt(copy), "No such depot.");
}

TEST(ErrorLifetime, CopiesOwnTheirTexts)
{
    auto src = std::make_unique<Error>();
    src->Set(MsgSupp::NoParm) << "client";
    StrBuf raw;
    src->MarshallRaw(&raw);

    Error text;
    {
        StrBuf wire;
        src->MarshallText(&wire);
        // The text form is copied while it is read, so text needs no Snap before wire goes out of
        // scope.
        ASSERT_TRUE(text.UnMarshallText(wire));
    }
    Error fromRaw;
    {
        // On the heap so that it can be released at a chosen moment. UnMarshallRaw leaves the
        // formats in this buffer, so Snap must come before buf.reset().
        auto buf = std::make_unique<StrBuf>(raw);
        ASSERT_TRUE(fromRaw.UnMarshallRaw(*buf));
        Error copy;
        copy = fromRaw;  // formats still in buf: not copied yet
        fromRaw.Snap();
        buf.reset();
        EXPECT_EQ(Fmt(fromRaw), "Required parameter 'client' not set!");
    }
    src.reset();
    Error copy(text);
    EXPECT_EQ(Fmt(copy), "Required parameter 'client' not set!");
    EXPECT_EQ(Fmt(text), "Required parameter 'client' not set!");
}

// With a second argument of 1, Merge skips messages already held, but it still takes over their
// arguments: the one warning is kept and now reads "A2". With 0 it appends duplicates, so two
// messages and two more make four.
TEST(ErrorMerge, AppendsCapsAndSkipsDuplicates)
{
    static const ErrorId w = Id(1, 1, E_WARN, 2, "warn %a%");
    static const ErrorId f = Id(1, 2, E_FAILED, 5, "fail %b%");
    Error target;
    target.Set(w) << "A";
    Error other;
    other.Set(w) << "A2";
    other.Set(f) << "B";

    target.Merge(other, 1);  // the identical warning is skipped
    EXPECT_EQ(target.GetErrorCount(), 2);
    EXPECT_EQ(target.GetSeverity(), E_FAILED);
    EXPECT_EQ(target.GetGeneric(), 5);
    EXPECT_EQ(Fmt(target), "fail B\nwarn A2");  // other's arguments win

    target.Merge(other, 0);
    EXPECT_EQ(target.GetErrorCount(), 4);

    Error many;
    for (int i = 0; i < 19; ++i)
        many.Set(w);
    // Nineteen messages leave room for one, and the oldest message of other gets it.
    many.Merge(other, 0);
    EXPECT_EQ(many.GetErrorCount(), 20);
    EXPECT_STREQ(many.GetId(19)->fmt, "warn %a%");  // only the oldest fit

    Error fresh;  // no private part yet: becomes a copy
    fresh.Merge(other, 0);
    EXPECT_EQ(Fmt(fresh), Fmt(other));
}

TEST(ErrorMerge, CopiesFormatsOfAnUnmarshalledSource)
{
    Error target;
    target.Set(MsgSupp::ExtraArgs);
    {
        Error other;
        auto wire = std::make_unique<StrBuf>();
        Error src;
        src.Set(MsgRpc::TcpConnect) << "host:1666";
        // other will have its formats in wire, not in storage of its own. Merge has to copy them
        // into target, because both wire and other are gone when target is formatted.
        src.MarshallRaw(wire.get());
        ASSERT_TRUE(other.UnMarshallRaw(*wire));
        target.Merge(other, 0);
        wire.reset();
    }
    EXPECT_EQ(Fmt(target), "TCP connect to host:1666 failed.\nUnexpected arguments.");
}

TEST(ErrorMerge, KeepsTheArgumentWalk)
{
    static const ErrorId two = Id(1, 3, E_FAILED, 1, "open %file%: %why%", 2);
    static const ErrorId inner = Id(1, 4, E_WARN, 1, "inner %x%", 1);
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign);
        Error other;
        StrBuf wire;
        if (foreign) {
            // Formats owned elsewhere: the merge rebuilds ours and the walk
            // must follow its message into the new buffer.
            Error src;
            src.Set(inner) << "X";
            src.MarshallRaw(&wire);
            ASSERT_TRUE(other.UnMarshallRaw(wire));
        } else {
            other.Set(inner) << "X";
        }
        Error e;
        // Fills %file% and leaves the walk before %why%. The merge then puts another message on
        // top as the newest, yet the next value must still go to %why% and not to the merged
        // message's %x%.
        e.Set(two) << "f.txt";
        e.Merge(other, 0);
        e << "gone";  // still the slot after %file%
        EXPECT_EQ(Var(e, "why"), "gone");
        EXPECT_EQ(Fmt(e), "inner X\nopen f.txt: gone");
        Error copy(e);  // a copy keeps the walk as well
        // Both slots of the format are used up by now, so this value finds none and is dropped.
        copy << "more";
        EXPECT_EQ(Var(copy, "why"), "gone");
    }
}

// A message read from the server keeps its variables where they are; what
// the client adds after it goes into the error's own arguments.  The
// server's message may name the same arguments (here its own refusal of
// the folder R): the new message still names its own file, and the
// received variables stay as they came.
// Reads the received variables and writes the ones of the next message,
// as the connection's dictionary does.
class ConnectionDict : public StrDict {
public:
    // Reads come from received and writes go to toSend, so a value set through this class cannot
    // be read back through it. An error that stored its new arguments here would not find them
    // when formatting.
    StrBufDict received, toSend;

    StrPtr *VGetVar(const StrPtr &name) override { return received.GetVar(name); }
    void VSetVar(const StrPtr &name, const StrPtr &value) override { toSend.SetVar(name, value); }
    void VRemoveVar(const StrPtr &name) override { received.RemoveVar(name); }
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override { return received.GetVarAt(i, name, value); }
    int VGetCount() override { return received.GetCount(); }
};

TEST(ErrorSet, ArgumentsAfterAReceivedMessageStayOurOwn)
{
    auto received = [](StrDict &d) {
        d.SetVar("code0", "822151177");
        d.SetVar("fmt0", "File %clientFile% is not inside permitted filesystem path %clientPath%");
        d.SetVar("clientFile", "/w/R");
        d.SetVar("clientPath", "/w/R");
        d.SetVar("func", "client-Message");
    };
    auto vars = [](StrDict &d) {
        std::string out;
        StrPtr n, v;
        // GetVarAt returns 0 past the last variable, which ends the loop.
        for (int i = 0; d.GetVarAt(i, n, v); ++i)
            out += Bytes(n) + "=" + Bytes(v) + "\n";
        return out;
    };
    BufferDict compact;
    StrBufDict plain;
    ConnectionDict connection;
    struct Case {
        const char *name;
        StrDict *dict;
    } cases[] = {{"compact dictionary", &compact},
                 {"plain dictionary", &plain},
                 {"connection", &connection}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The connection is filled through its received part, because SetVar on the connection
        // itself would write to toSend.
        received(c.dict == &connection ? connection.received : *c.dict);
        const std::string before = vars(*c.dict);
        Error e;
        ASSERT_TRUE(e.UnMarshall(c.dict));
        e.Set(MsgClient::FileNotPermitted) << "/w/outside/planted" << "/w/R";
        StrBuf newest;
        // Index 2 is the second message from the oldest, the one set after the received message.
        e.Fmt(2, &newest);
        EXPECT_EQ(Bytes(newest), "File /w/outside/planted is not inside permitted filesystem path /w/R");
        EXPECT_EQ(vars(*c.dict), before);
        EXPECT_EQ(vars(connection.toSend), "") << "nothing of it goes to the server";
        Error copy(e);
        StrBuf copied;
        copy.Fmt(2, &copied);
        EXPECT_EQ(Bytes(copied), Bytes(newest));
    }
}

// Golden bytes: these forms are exchanged with the server as they stand.
TEST(ErrorMarshall, RpcVariables)
{
    static const ErrorId quoted = Id(7, 5, E_FAILED, 1, "Use %'v9 trust'% for %host%.", 1);
    Error e;
    e.Set(MsgSupp::NoParm) << "port";
    e.Set(quoted) << "h1";
    // Of the extra variables set here, func, codeX and fmtY must not be sent, while lfmt0 is. The
    // exact count of 7 below checks that they are left out.
    e.GetDict()->SetVar("func", "client-Message");
    e.GetDict()->SetVar("codeX", "1");
    e.GetDict()->SetVar("fmtY", "1");
    e.GetDict()->SetVar("lfmt0", "L");

    StrBufDict out;
    e.Marshall(&out);
    const char *expect[][2] = {
        {"code0", "1092682761"}, {"fmt0", "Required parameter '%arg%' not set!"},
        {"code1", "822156293"},  {"fmt1", "Use v9 trust for %host%."},
        {"arg", "port"},         {"host", "h1"},
        {"lfmt0", "L"},
    };
    ASSERT_EQ(out.GetCount(), 7);
    for (int i = 0; i < 7; ++i) {
        StrPtr n, v;
        out.GetVarAt(i, n, v);
        EXPECT_EQ(Bytes(n), expect[i][0]);
        EXPECT_EQ(Bytes(v), expect[i][1]);
    }

    StrBufDict kept;
    // With a second argument of 1 the quoted literal keeps its %'...'% marks; by default it is
    // sent as plain text.
    e.Marshall(&kept, 1);
    EXPECT_EQ(Bytes(*kept.GetVar("fmt1")), "Use %'v9 trust'% for %host%.");

    Error back;
    ASSERT_TRUE(back.UnMarshall(&out));
    EXPECT_EQ(back.GetErrorCount(), 2);
    EXPECT_EQ(back.GetId(1)->code, quoted.code);
    // EF_NOXLATE is needed because lfmt0 came across and would otherwise replace the first
    // message's format with "L".
    EXPECT_EQ(Fmt(back, EF_NOXLATE), "Use v9 trust for h1.\nRequired parameter 'port' not set!");
}

TEST(ErrorMarshall, TextForm)
{
    static const ErrorId pct = Id(1, 40, E_FAILED, 1, "%file% at 100%%", 1);
    Error e;
    e.Set(pct) << "a%b";
    StrBuf out;
    e.MarshallText(&out);
    // severity, generic, count, code without its argument count, offset,
    // texts length, texts with every '%' doubled.
    const char expect[] = "3\0" "1\0" "1\0" "805372968\0" "0\0" "14\0" "a%%b at 100%%\0";
    // The - 1 drops the terminator the compiler adds but keeps the zero byte written at the end of
    // the literal, which is part of the form.
    EXPECT_EQ(Bytes(out), std::string(expect, sizeof expect - 1));

    Error back;
    ASSERT_TRUE(back.UnMarshallText(out));
    EXPECT_EQ(Fmt(back), "a%b at 100%");
    EXPECT_EQ(back.GetId(0)->code, 0x30010000);  // only severity and generic travel

    Error empty;
    StrBuf none;
    // An empty error is sent as its severity alone, with no generic or count. Reading that form
    // back clears an error that held messages before.
    empty.MarshallText(&none);
    EXPECT_EQ(Bytes(none), std::string("0\0", 2));
    ASSERT_TRUE(back.UnMarshallText(none));
    EXPECT_EQ(back.GetSeverity(), E_EMPTY);
}

// The texts length of 14 is made up of the format and its zero (8), "VAL" and its zero (4) and
// "ZZ" (2). "ZZ" has no closing zero and does not count as a string for the second slot.
TEST(ErrorMarshall, TextFormFillsPercentSlotsFromFollowingStrings)
{
    // A server text "%x" followed by one extra string takes that string; a
    // second "%y" finds none left and stays.
    const char wire[] = "3\0" "0\0" "1\0" "0\0" "0\0" "14\0" "v%x w%y\0" "VAL\0" "ZZ";
    Error e;
    ASSERT_TRUE(e.UnMarshallText(StrPtr(wire, sizeof wire - 1)));
    EXPECT_EQ(Fmt(e), "vVAL w%y");
}

TEST(ErrorMarshall, RawForm)
{
    static const ErrorId two = Id(1, 7, E_FAILED, 1, "%a%-%b%", 2);
    Error e;
    e.Set(two) << "x";  // the walk stands after %a%
    StrBuf out;
    e.MarshallRaw(&out);
    // Integers are four bytes, lowest byte first. Severity, generic and count come first, then for
    // each message its code, format length, format and a zero byte, then the variables as name and
    // value, each with its length in front. The walk travels as one more variable: "%a%" is three
    // bytes long, so its offset is 3.
    const char expect[] =
        "\x03\0\0\0" "\x01\0\0\0" "\x01\0\0\0"
        "\x07\x04\x01\x32" "\x07\0\0\0" "%a%-%b%" "\0"
        "\x01\0\0\0" "a" "\x01\0\0\0" "x"
        "\x18\0\0\0" "errorMarshall2WalkOffset" "\x01\0\0\0" "3";
    EXPECT_EQ(Bytes(out), std::string(expect, sizeof expect - 1));
    EXPECT_EQ(e.GetDict()->GetCount(), 1);  // nothing left behind

    Error back;
    ASSERT_TRUE(back.UnMarshallRaw(out));
    back << "y";  // the walk came along: this value is b
    EXPECT_EQ(Fmt(back), "x-y");
    // The reader takes the walk offset out again, so it does not appear among the arguments.
    EXPECT_EQ(back.GetDict()->GetVar("errorMarshall2WalkOffset"), nullptr);

    // An offset at the end of the format is ignored.
    std::string bad = Bytes(out);
    // The format is seven bytes long, so offsets 0 to 6 lie inside it and 7 does not. Without a
    // walk the next value has no slot to go to.
    bad.back() = '7';
    Error noWalk;
    ASSERT_TRUE(noWalk.UnMarshallRaw(StrPtr(bad.data(), static_cast<int>(bad.size()))));
    noWalk << "y";
    EXPECT_EQ(Var(noWalk, "b"), "<unset>");
}

// Checks one reader, chosen by the member pointer, on one malformed block. After a failure the
// error must hold a single NotV9Rpc message in place of what it had.
void ExpectRejected(bool (Error::*read)(const StrPtr &), const std::string &wire)
{
    Error e;
    // A message set beforehand, so that the count of 1 below shows it was replaced and not added
    // to.
    e.Set(MsgSupp::ExtraArgs);
    // Copy into an exact-size heap block so that ASan sees any overrun.
    std::unique_ptr<char[]> block(new char[wire.size() ? wire.size() : 1]);
    memcpy(block.get(), wire.data(), wire.size());
    EXPECT_FALSE((e.*read)(StrPtr(block.get(), static_cast<int>(wire.size()))));
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_TRUE(e.CheckId(MsgRpc::NotV9Rpc));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    // The block is released before the message is formatted, so the error must not keep pointers
    // into refused input.
    block.reset();
    EXPECT_EQ(Fmt(e), "RpcTransport: partner is not a Tarsel client/server.");
}

// A wire block from a literal with embedded zero bytes.
#define W(lit) std::string(lit, sizeof(lit) - 1)

TEST(ErrorMarshall, HostileTextFormsAreRejected)
{
    Error src;
    src.Set(MsgRpc::TcpConnect) << "h";
    src.Set(MsgSupp::NoParm) << "p";
    StrBuf good;
    src.MarshallText(&good);
    // Every truncation of a good block fails cleanly (the empty prefix too);
    // a cut inside the first number is malformed.
    for (int n = 0; n < good.Length(); ++n) {
        SCOPED_TRACE(n);
        ExpectRejected(&Error::UnMarshallText, Bytes(good).substr(0, n));
    }
    // Each block breaks one rule of the text form: the count lies between 0 and 20, numbers
    // consist of digits and fit their field, offsets and lengths stay inside the data, and a text
    // ends with a zero byte within its stated length.
    const struct {
        const char *what;
        std::string wire;
    } cases[] = {
        {"count 21", W("3\0" "0\0" "21\0")},
        {"negative count", W("3\0" "0\0" "-1\0")},
        {"letters in a number", W("3\0" "0\0" "1x\0")},
        {"severity beyond the code bits", W("99\0" "0\0" "0\0" "0\0")},
        {"offset beyond the block", W("3\0" "0\0" "1\0" "0\0" "9\0" "2\0" "a\0")},
        {"length beyond the input", W("3\0" "0\0" "1\0" "0\0" "0\0" "50\0" "a\0")},
        {"text without its zero", W("3\0" "0\0" "1\0" "0\0" "0\0" "2\0" "ab")},
        {"number of eleven digits", W("3\0" "0\0" "1\0" "12345678901\0")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRejected(&Error::UnMarshallText, c.wire);
    }
}

TEST(ErrorMarshall, HostileRawFormsAreRejected)
{
    Error src;
    src.Set(MsgRpc::TcpConnect) << "h";
    StrBuf good;
    src.MarshallRaw(&good);
    // Cuts right after the messages or after the variable "host" leave a
    // complete error with fewer variables.
    int complete = 20 + static_cast<int>(strlen(MsgRpc::TcpConnect.fmt)) + 1;
    for (int n = 0; n < good.Length(); ++n) {
        // The first 20 bytes are severity, generic, count, code and format length, then come the
        // format and its zero. The variable host takes 4 + 4 + 4 + 1 = 13 bytes; what follows it
        // is the walk offset, which a reader can do without.
        if (n == complete || n == complete + 13)
            continue;
        SCOPED_TRACE(n);
        ExpectRejected(&Error::UnMarshallRaw, Bytes(good).substr(0, n));
    }
    // The lengths are signed, so negative ones have to be refused as well as those beyond the
    // block. The last row has generic 256, one more than its eight bits in the code can hold.
    const struct {
        const char *what;
        std::string wire;
    } cases[] = {
        {"count 21", W("\3\0\0\0" "\0\0\0\0" "\x15\0\0\0")},
        {"negative count", W("\3\0\0\0" "\0\0\0\0" "\xff\xff\xff\xff")},
        {"format longer than the block",
         W("\3\0\0\0" "\0\0\0\0" "\1\0\0\0" "\0\0\0\x30" "\xff\0\0\0" "ab\0")},
        {"negative format length",
         W("\3\0\0\0" "\0\0\0\0" "\1\0\0\0" "\0\0\0\x30" "\xfe\xff\xff\xff" "ab\0")},
        {"format not followed by a zero byte",
         W("\3\0\0\0" "\0\0\0\0" "\1\0\0\0" "\0\0\0\x30" "\2\0\0\0" "abX")},
        {"variable cut short", W("\3\0\0\0" "\0\0\0\0" "\0\0\0\0" "\1\0\0\0" "a" "\5\0\0\0" "xy")},
        {"stray bytes after the variables", W("\3\0\0\0" "\0\0\0\0" "\0\0\0\0" "\1\0")},
        {"malformed walk offset",
         W("\3\0\0\0" "\0\0\0\0" "\0\0\0\0" "\x18\0\0\0" "errorMarshall2WalkOffset" "\2\0\0\0" "1z")},
        {"generic beyond its bits", W("\3\0\0\0" "\0\1\0\0" "\0\0\0\0")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRejected(&Error::UnMarshallRaw, c.wire);
    }
}

TEST(ErrorMarshall, HostileRpcVariablesAreRejected)
{
    const char *codes[] = {"12ab", "", "99999999999", "0x30"};
    for (const char *code : codes) {
        SCOPED_TRACE(code);
        StrBufDict in;
        in.SetVar("code0", code);
        in.SetVar("fmt0", "text");
        Error e;
        EXPECT_FALSE(e.UnMarshall(&in));
        EXPECT_TRUE(e.CheckId(MsgRpc::NotV9Rpc));
        // After a refusal the error must not go on using the dictionary it was given, or later
        // arguments would be stored there.
        EXPECT_NE(e.GetDict(), &in);
    }
    // More than twenty messages: the first twenty are read.
    StrBufDict many;
    for (int i = 0; i < 25; ++i) {
        // Builds the names code0 to code24. The value is 3 shifted left by 28 bits: severity
        // E_FAILED with the other parts zero. Messages beyond twenty are ignored in this form,
        // while the text and raw forms refuse a count of 21.
        many.SetVar(StrPtr("code"), i, StrPtr("805306368"));
        many.SetVar(StrPtr("fmt"), i, StrPtr("m"));
    }
    Error e;
    EXPECT_TRUE(e.UnMarshall(&many));
    EXPECT_EQ(e.GetErrorCount(), 20);
}

TEST(ErrorDump, PrintsFieldsAndArguments)
{
    Error e;
    e.Set(MsgSupp::NoParm) << "port";
    testing::internal::CaptureStdout();
    e.Dump("t");
    std::string out = testing::internal::GetCapturedStdout();
    // Looks for fragments and not the whole output, so other lines that Dump prints are left open.
    EXPECT_NE(out.find("\tSeverity 4 (error)\n\tGeneric 33\n\tCount 1\n"), std::string::npos);
    // The code is shown whole and in parts; the last part, 1033, is set and number together: 1 *
    // 1024 + 9.
    EXPECT_NE(out.find("\t\t0: 1092682761 (sub 9 sys 1 gen 33 args 1 sev 4 code 1033)\n"),
              std::string::npos);
    EXPECT_NE(out.find("\t\t0: Required parameter '%arg%' not set!\n\t\targ = port\n"),
              std::string::npos);
}

}  // namespace
