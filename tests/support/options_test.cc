/*
 * Feeds argument lists to the Options parser and checks the three things that come out: stored
 * flag entries, remaining operands and queued errors. Helpers flatten these into strings and
 * vectors, so a table row can state a whole outcome. Further tests cover the operand default, the
 * entry limit, the explain mode, parsing with operands in between, access to stored entries and
 * the static table of long options.
 */
#include "support/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace {

// The usage message a command would pass.
const ErrorId kUsage = {MsgSupp::WrongArgs.code, "Usage: cmd [-flags] args"};

// Copies by length, since a StrPtr may view part of a larger buffer.
std::string S(const StrPtr &p) {
    return std::string(p.Text(), p.Length());
}

std::vector<std::string> Messages(Error &e) {
    std::vector<std::string> out;
    // Error entries are numbered from 1, so the count itself is a valid index.
    for (int i = 1; i <= e.GetErrorCount(); i++) {
        StrBuf one;
        e.Fmt(i, &one, 0);
        out.push_back(S(one));
    }
    return out;  // oldest first
}

// What one parse leaves behind. argc and operands are the values after the parser has stepped over
// the options it consumed.
struct Parsed {
    Options opts;
    Error e;
    int argc;
    std::vector<std::string> operands;
    // Tells an operand supplied by default, where argv is null, from one really given.
    bool nullArgv = false;
};

// The caller keeps args alive while it reads the result: the views made here point into those
// strings. Operands are copied out before the local array of views goes away.
void ParseInto(Parsed &p, std::vector<std::string> &args, const char *opts, const int *longOpts,
               int countFlags) {
    std::vector<StrPtr> v;
    for (auto &a : args) v.push_back(StrPtr(a.data(), (int)a.size()));
    StrPtr *argv = v.data();
    int argc = (int)v.size();
    // argc and argv are taken by reference and moved past the consumed options.
    p.opts.ParseLong(argc, argv, opts, longOpts, countFlags, kUsage, &p.e);
    p.argc = argc;
    p.nullArgv = argv == nullptr;
    // The argv test matters because OPT_DEFAULT can leave argc at 1 with a null argv, and indexing
    // that would crash.
    for (int i = 0; argv && i < argc; i++) p.operands.push_back(S(argv[i]));
}

// "f=v" per entry, f the flag letter (or code) and the sub-flag.
std::string Entries(Options &o) {
    std::string out;
    for (int i = 0; i < o.Count(); i++) {
        StrBuf f, v;
        // For a flag with a sub-flag this yields both letters, so -xsval is listed as xs=val.
        o.GetFlag(i, &f);
        o.GetValueAt(i, &v);
        out += (out.empty() ? "" : " ") + S(f) + "=" + S(v);
    }
    return out;
}

// The long options a command accepts, ended by 0. Several share an entry with a short letter:
// --yes is stored as y, --value as i and --status as l.
const int kTrustLong[] = {LO_YES,    LO_NO,          LO_DELETE, LO_FORCE,
                          LO_STATUS, LO_REPLACEMENT, LO_VALUE,  0};
const int kMisc[] = {LO_MAX, LO_SCRIPT, LO_PROGRESS, LO_PID_FILE, LO_CLIENT, LO_PORT, LO_HELP, 0};

// Each row is one command line with the full result expected from it. Entries read before an error
// are kept: -nxq stores n, then reports -xq, the unread rest of the cluster. The usage text
// follows each parse error as a second message.
TEST(Options, ParseTable) {
    const std::string u = "Usage: cmd [-flags] args";
    struct Case {
        std::vector<std::string> args;
        // A bare letter is a switch stored as true. A colon asks for a value, attached or in the
        // next argument; # for a non-negative integer; + for a sub-flag letter and then a value. A
        // dot takes an attached value only, so in "-d op" op stays an operand. $ takes a value and
        // ends option parsing.
        const char *opts;
        // Null means that no long option is accepted. Names are matched with case, so --Yes fails
        // where --yes works.
        const int *longOpts;
        // The operand counts allowed, as bits that can be combined: OPT_ONE | OPT_TWO takes one or
        // two. Four operands fail OPT_THREE but pass OPT_MORE.
        int countFlags;
        std::string entries;
        // A lone "-" counts as an operand and stops the options, so a following -a is an operand
        // too.
        std::vector<std::string> operands;
        std::vector<std::string> errors;
    } cases[] = {
        {{"-y", "-i", "file"}, "hyndflri:", kTrustLong, Options::OPT_NONE, "y=true i=file", {}, {}},
        {{"-nf", "-itext", "op"},
         "hyndflri:",
         nullptr,
         Options::OPT_ONE,
         "n=true f=true i=text",
         {"op"},
         {}},
        {{"-i"},
         "hyndflri:",
         nullptr,
         Options::OPT_NONE,
         "",
         {},
         {"Option: -i needs argument.", u}},
        {{"-nxq"},
         "hyndflri:",
         nullptr,
         Options::OPT_NONE,
         "n=true",
         {},
         {"Invalid option: -xq.", u}},
        {{"--yes", "--value=AB:CD", "--status"},
         "hyndflri:",
         kTrustLong,
         Options::OPT_NONE,
         "y=true i=AB:CD l=true",
         {},
         {}},
        {{"--value", "AB", "rest"}, "i:", kTrustLong, Options::OPT_ONE, "i=AB", {"rest"}, {}},
        {{"--force=1"}, "f", kTrustLong, Options::OPT_NONE, "", {}, {"Unexpected arguments.", u}},
        {{"--preview"},
         "n",
         kTrustLong,
         Options::OPT_NONE,
         "",
         {},
         {"Invalid option: --preview.", u}},  // not among the codes
        {{"--yes"}, "y", nullptr, Options::OPT_NONE, "", {}, {"Invalid option: --yes.", u}},
        {{"--Yes"}, "y", kTrustLong, Options::OPT_NONE, "", {}, {"Invalid option: --Yes.", u}},
        {{"op"}, "", nullptr, Options::OPT_NONE, "", {"op"}, {"Unexpected arguments.", u}},
        {{}, "", nullptr, Options::OPT_ONE, "", {}, {"Missing/wrong number of arguments.", u}},
        {{"a", "b", "c", "d"},
         "",
         nullptr,
         Options::OPT_THREE,
         "",
         {"a", "b", "c", "d"},
         {"Missing/wrong number of arguments.", u}},
        {{"a", "b", "c", "d"}, "", nullptr, Options::OPT_MORE, "", {"a", "b", "c", "d"}, {}},
        {{"a", "b"}, "", nullptr, Options::OPT_ONE | Options::OPT_TWO, "", {"a", "b"}, {}},
        {{"-m12", "-m", "x"},
         "m#",
         nullptr,
         Options::OPT_NONE,
         "m=12",
         {},
         {"Option: -m needs a non-negative integer argument.", u}},
        {{"--max=-1"},
         "",
         kMisc,
         Options::OPT_NONE,
         "",
         {},
         {"Option: --max needs a non-negative integer argument.", u}},
        {{"-xs"}, "x+", nullptr, Options::OPT_NONE, "", {}, {"Option: -x needs argument.", u}},
        {{"-xsval", "-xt", "v2", "-x"},
         "x+",
         nullptr,
         Options::OPT_NONE,
         "xs=val xt=v2",
         {},
         {"Option: -x needs a flag and an argument.", u}},
        {{"-d.", "-d", "op"}, "d.", nullptr, Options::OPT_ONE, "d=. d=", {"op"}, {}},
        {{"-s", "cmd", "-a", "-b"}, "s$a", nullptr, Options::OPT_TWO, "s=cmd", {"-a", "-b"}, {}},
        {{"-", "-a"}, "a", nullptr, Options::OPT_TWO, "", {"-", "-a"}, {}},
        {{"--progress", "--progress=3"}, "", kMisc, Options::OPT_NONE, "I= I=3", {}, {}},
        {{"--client", "ws"}, "", kMisc, Options::OPT_NONE, "c=ws", {}, {}},
        {{"--help"}, "", kMisc, Options::OPT_NONE, "h=true", {}, {}},
    };
    for (auto &c : cases) {
        std::string name;
        for (auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name + "/ " + c.opts);
        Parsed p;
        ParseInto(p, c.args, c.opts, c.longOpts, c.countFlags);
        EXPECT_EQ(c.entries, Entries(p.opts));
        EXPECT_EQ(c.errors, Messages(p.e));
        // After an error the leftover arguments are not compared, so the operands column of such
        // rows carries no weight.
        if (c.errors.empty()) {
            EXPECT_EQ(c.operands, p.operands);
        }
    }
}

TEST(Options, ScriptStopsParsingAndLongCodesWithoutLetters) {
    Parsed p;
    std::vector<std::string> args = {"--pid-file=/run/x", "--script", "x.lua", "--port", "p"};
    // --port is on the accepted list, yet it comes back as an operand because --script ends
    // parsing after taking its value. That makes exactly the two operands OPT_TWO asks for.
    ParseInto(p, args, "", kMisc, Options::OPT_TWO);
    EXPECT_TRUE(Messages(p.e).empty());
    // The arguments are flag code, sub-flag and occurrence, the last counted from 0. An option
    // without a letter is found by its LO_ code.
    ASSERT_NE(nullptr, p.opts.GetValue(LO_PID_FILE, 0, 0));
    EXPECT_EQ("/run/x", S(*p.opts.GetValue(LO_PID_FILE, 0, 0)));
    ASSERT_NE(nullptr, p.opts.GetValue(LO_SCRIPT, 0, 0));
    EXPECT_EQ("x.lua", S(*p.opts.GetValue(LO_SCRIPT, 0, 0)));
    EXPECT_EQ((std::vector<std::string>{"--port", "p"}), p.operands);
}

TEST(Options, DefaultOperandIsReportedAsOneAbsent) {
    Parsed p;
    std::vector<std::string> args = {"-a"};
    // No operand follows -a, so the default applies: argc says 1 although argv is null, and a
    // command must test argv before reading from it.
    ParseInto(p, args, "a", nullptr, Options::OPT_DEFAULT | Options::OPT_ONE);
    EXPECT_FALSE(p.e.Test());
    EXPECT_EQ(1, p.argc);
    EXPECT_TRUE(p.nullArgv);

    // The char ** form advances over what it consumed.
    std::string a0 = "-a", a1 = "file";
    // The parser wants writable char pointers, hence the addresses of string buffers that outlive
    // the calls.
    char *raw[] = {&a0[0], &a1[0]};
    char **argv = raw;
    int argc = 2;
    Options o;
    Error e;
    o.Parse(argc, argv, "a", Options::OPT_ONE, kUsage, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(1, argc);
    EXPECT_EQ(raw + 1, argv);
    // argv starts out non-null here, so the null seen below was set by Parse.
    argv = raw + 1;
    argc = 0;
    o.Parse(argc, argv, "a", Options::OPT_DEFAULT, kUsage, &e);
    EXPECT_EQ(1, argc);
    EXPECT_EQ(nullptr, argv);
}

TEST(Options, The257thFlagIsRefused) {
    std::vector<std::string> args(257, "-a");
    Parsed p;
    ParseInto(p, args, "a", nullptr, Options::OPT_NONE);
    EXPECT_EQ(
        (std::vector<std::string>{"Too many options on command!", "Usage: cmd [-flags] args"}),
        Messages(p.e));
    // The table holds 256 entries; the one too many is reported and not stored.
    EXPECT_EQ(256, p.opts.Count());
}

// After --explain a valid option is answered with the usage, delivered as an error, and nothing is
// stored. -h is refused although the letter string has it: its long form is not in kTrustLong,
// while that of -y is.
TEST(Options, ExplainAnswersWithTheUsage) {
    struct {
        std::vector<std::string> args;
        std::vector<std::string> errors;
    } cases[] = {
        {{"--explain", "--yes"}, {"Usage: cmd [-flags] args"}},
        {{"--explain", "-y"}, {"Usage: cmd [-flags] args"}},
        {{"--explain"}, {"Usage: cmd [-flags] args"}},
        {{"--explain", "-h"}, {"Invalid option: -h.", "Usage: cmd [-flags] args"}},
    };
    for (auto &c : cases) {
        Parsed p;
        ParseInto(p, c.args, "hy", kTrustLong, Options::OPT_NONE);
        EXPECT_EQ(c.errors, Messages(p.e)) << c.args.back();
        EXPECT_EQ(0, p.opts.Count());
    }
}

TEST(Options, AnywhereLeavesOperandsInPlace) {
    std::vector<std::string> args = {"one", "-a", "two", "-bval", "-b", "v2", "three"};
    std::vector<StrPtr> v;
    for (auto &a : args) v.push_back(StrPtr(a.data(), (int)a.size()));
    StrPtr *argv = v.data();
    int argc = (int)v.size();
    Options o;
    Error e;
    // Operands are passed over instead of ending the scan, and argc and argv stay as they were. v2
    // is taken as the value of the bare -b, not as an operand.
    o.ParseAnywhere(argc, argv, "ab:", nullptr, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(7, argc);
    EXPECT_EQ(v.data(), argv);
    EXPECT_EQ("a=true b=val b=v2", Entries(o));

    std::vector<std::string> bad = {"x", "-z"};
    std::vector<StrPtr> bv = {StrPtr("x"), StrPtr("-z")};
    StrPtr *bargv = bv.data();
    int bargc = 2;
    Options ob;
    Error be;
    ob.ParseAnywhere(bargc, bargv, "a", nullptr, &be);
    // This form is given no usage message, so the error stands alone.
    EXPECT_EQ((std::vector<std::string>{"Invalid option: -z."}), Messages(be));
}

TEST(Options, EntryAccess) {
    Parsed p;
    std::vector<std::string> args = {"-a", "-bone", "-xsv", "-btwo"};
    ParseInto(p, args, "ab:x+", nullptr, Options::OPT_NONE);
    Options &o = p.opts;
    ASSERT_EQ(4, o.Count());
    EXPECT_EQ("one", S(*o.GetValue('b', 0, 0)));
    // The last argument counts matches of this flag, not positions: "two" is occurrence 1 of b but
    // entry 3 of the list.
    EXPECT_EQ("two", S(*o.GetValue('b', 0, 1)));
    EXPECT_EQ(nullptr, o.GetValue('b', 0, 2));
    EXPECT_EQ("v", S(*o.GetValue('x', 's', 0)));
    // The sub-flag has to match as well; x was stored with s, so asking with 0 finds nothing.
    EXPECT_EQ(nullptr, o.GetValue('x', 0, 0));

    StrBuf out;
    EXPECT_TRUE(o.FormatOption(2, &out));
    EXPECT_EQ("-xs v", S(out));
    // Indexes run from 0 to 3 here, so 4 is out of range and gives false.
    EXPECT_FALSE(o.FormatOption(4, &out));
    Error e;
    EXPECT_TRUE(o.FormatOption(1, &e));
    StrBuf msg;
    e.Fmt(&msg, 0);
    EXPECT_EQ("-b='one'", S(msg));

    StrBuf dump;
    o.Dump(&dump);
    // Flags are dumped as character codes: 97 is a, 98 is b, 120 is x and 115 is s.
    EXPECT_EQ(
        "Flag 97 Flags2 0 Val true\nFlag 98 Flags2 0 Val one\n"
        "Flag 120 Flags2 115 Val v\nFlag 98 Flags2 0 Val two\n",
        S(dump));

    // Taken before the discard to show that the copy has entries of its own.
    Options copy(o);
    o.Discard('b', 0, 0);
    EXPECT_EQ("a=true xs=v b=two", Entries(o));
    EXPECT_EQ("a=true b=one xs=v b=two", Entries(copy));
    // Later entries move down to close the gap, so index 3 is now past the end.
    EXPECT_FALSE(o.IsValidIndex(3));
}

TEST(Options, TableLookups) {
    Error e;
    // FindCode turns a code into a table row, and GetName and GetLetter take that row, not the
    // code. Two rows share the name client and differ in their letter, C against c.
    int row = Options::FindCode(LO_CLIENT_UPPER, &e);
    ASSERT_GE(row, 0);
    EXPECT_STREQ("client", Options::GetName(row, &e));
    EXPECT_EQ('C', Options::GetLetter(row, &e));
    EXPECT_EQ('c', Options::GetLetter(Options::FindCode(LO_CLIENT, &e), &e));
    EXPECT_FALSE(e.Test());

    struct {
        int code;
        const char *name;
    } named[] = {{LO_YES, "yes"},
                 {LO_NO, "no"},
                 {LO_STATUS, "status"},
                 {LO_VALUE, "value"},
                 {LO_REPLACEMENT, "replacement"},
                 {LO_SCRIPT, "script"},
                 {LO_RUN, "run"},
                 {LO_VERSION, "version"},
                 {LO_TAB, "tab"}};
    for (auto &n : named) EXPECT_STREQ(n.name, Options::GetName(Options::FindCode(n.code, &e), &e));
    EXPECT_FALSE(e.Test());

    // A failed lookup returns -1 and queues an error, so callers must check before using the row.
    EXPECT_EQ(-1, Options::FindCode(999999, &e));
    EXPECT_EQ((std::vector<std::string>{"Option code 999999 not found in list."}), Messages(e));
    // Fresh errors, because e already holds the message from the failed lookup and the lists are
    // compared whole.
    Error e2, e3;
    EXPECT_EQ(-1, Options::GetLetter(100000, &e2));
    EXPECT_EQ(nullptr, Options::GetName(-1, &e3));
    EXPECT_EQ((std::vector<std::string>{"List index 100000 is not valid."}), Messages(e2));
    EXPECT_EQ((std::vector<std::string>{"List index -1 is not valid."}), Messages(e3));
}

}  // namespace
