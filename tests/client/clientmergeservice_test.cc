// The merge and resolve handlers driven by the stand-in: its "probecalls"
// sends the server's calls of one scenario and tells what the client
// answered.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientmerge.h"
#include "support/msgs.h"
#include "tests/client/clienttest.h"
#include "tests/client/mergetest.h"

using namespace clienttest;
using mergetest::Md5;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

// One call of the server; a waiting one expects an answer.
struct Step {
    std::string func;
    Fields vars;
    // Run passes this on as an "await" variable with an empty value; a step that does not wait
    // gets no such variable.
    bool wait = false;
};

// One answer of the client, split up by MergeUi::Message. The variables stay a list in the order
// they came, so that a name sent twice remains visible to Count; a map would fold the two
// together.
struct Reply {
    std::string func;
    Fields vars;

    // The first value of name, "<unset>" when absent.
    std::string Get(const std::string &name) const
    {
        for (auto &v : vars)
            if (v.first == name)
                return v.second;
        return "<unset>";
    }
    // Adds up the comparisons, each 0 or 1. Tests use it beside Get, which stops at the first
    // match and so cannot show that a stale second value was sent along.
    int Count(const std::string &name) const
    {
        int n = 0;
        for (auto &v : vars)
            n += v.first == name;
        return n;
    }
};

// The calls of the running test.
std::vector<Step> gSteps;

// A server message: one text, or a text with one argument to come.
const ErrorId kText = {ErrorId::MakeCode(17, 0, E_INFO, 0, 0), "%text%"};
// Marshalled takes just the code of this id and puts the caller's format in place of the text.
const ErrorId kWithArg = {ErrorId::MakeCode(17, 0, E_INFO, 0, 1), "%text%"};

// Builds a message in the form in which the server's calls carry one. Without withArg, fmt is the
// value of the argument of kText; with it, fmt becomes the format itself and its own argument
// stays unset for the client to fill, as in "note %n%".
std::string Marshalled(const std::string &fmt, bool withArg)
{
    Error m;
    if (withArg) {
        // The format lives in a static so that the id outlives the Error.
        static std::vector<std::unique_ptr<std::string>> formats;
        // Each format has its own heap string. When the vector grows, the pointers move but the
        // strings stay, so a c_str() taken for an earlier message remains valid. A vector of plain
        // strings would not keep that promise for short texts.
        formats.emplace_back(new std::string(fmt));
        ErrorId id = {kWithArg.code, formats.back()->c_str()};
        m.Set(id);
    } else {
        m.Set(kText) << fmt.c_str();
    }
    StrBuf out;
    m.MarshallRaw(&out);
    // The length is given so that a zero byte in the marshalled form could not cut the string
    // short.
    return std::string(out.Text(), out.Length());
}

// An action resolve that ends at once with Skip (a skip notice) and so
// answers "dm-Probe": the first answer after calls that must get none.
Step Probe()
{
    // The two answer names differ from those of the merge steps, so a test can tell a probe's
    // answer from a late answer to an earlier call. A probe that was confirmed instead of skipped
    // would show as "dm-ProbeYes".
    return {"client-ActionResolve",
            {{"rActionType", Marshalled("probe", false)},
             {"rAutoResult", ""},
             {"rUserPrompt", Marshalled("note %n%", true)},
             {"rMoveReaddIntegConflictSkip", Marshalled("skipped", false)},
             {"confirm", "dm-ProbeYes"},
             {"decline", "dm-Probe"}},
            true};
}

// A console user with scripted answers.
class MergeUi : public Recorder {
public:
    using ClientUser::Prompt;
    // The prompt is noted before an answer is looked for, so prompts also counts a question that
    // found no answer. Answers are used up from the front; tests check what is left to learn how
    // many questions were asked.
    void Prompt(const StrPtr &msg, StrBuf &rsp, int, int, Error *e) override
    {
        prompts.push_back(msg.Text());
        rsp.Clear();
        // Running out of answers is reported as end of input, so a dialogue that asks more often
        // than the test planned gets an error instead of waiting for a terminal.
        if (answers.empty()) {
            e->Set(MsgClient::EofReadingTerminal);
            return;
        }
        rsp.Set(answers.front().c_str());
        answers.erase(answers.begin());
    }
    // The stand-in tells each answer of the client as a message
    // "answer NAME: " with one "VAR=VALUE" a line.
    void Message(Error *e) override
    {
        std::string text = Fmt(*e);
        // The ten characters compared are "answer dm-"; all else goes to the Recorder as a normal
        // message. An answer name without the "dm-" prefix would therefore not land in replies.
        if (text.compare(0, 10, "answer dm-") != 0) {
            Recorder::Message(e);
            return;
        }
        // For "answer dm-Confirm: " the colon is at 17, so the name is the 10 characters from
        // position 7: "dm-Confirm". The variables begin two characters after the colon.
        size_t colon = text.find(": ");
        Reply r{text.substr(7, colon - 7), {}};
        std::istringstream in(text.substr(colon + 2));
        for (std::string line; std::getline(in, line);) {
            // Splits at the first "=", so a value may itself contain that character.
            size_t eq = line.find('=');
            r.vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        replies.push_back(r);
    }
    std::vector<std::string> answers;
    std::vector<std::string> prompts;
    std::vector<Reply> replies;
};

// Fixture for one or more scenarios per test. A scenario is Fresh, then the workspace file and
// scripted answers, then the steps put into gSteps, then Run, and last the checks on ui and the
// workspace. Fresh has to come first, because it clears the steps and replaces ui, work and file.
class MergeHandlers : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        Fresh();
    }
    // A new scenario: its own workspace and user.
    void Fresh()
    {
        // The steps are a global that outlives the fixture object, so they are cleared here; else
        // a second scenario would send the first one's calls again.
        gSteps.clear();
        ui.reset(new MergeUi);
        // The number gives each scenario an empty directory of its own, and Run uses the same
        // number for the server's. That lets a test compare the whole listing of work without
        // seeing leftovers.
        work = base + "/work" + std::to_string(++runs);
        ASSERT_EQ(0, mkdir(work.c_str(), 0700));
        file = work + "/file.txt";
    }

    // Serves the scenario to one command of a fresh client.
    void Run(int serverLevel = 60)
    {
        Standin server;
        ASSERT_TRUE(server.Start(base + "/server" + std::to_string(runs)));
        // A level of 60 is passed as no setting at all, so the default case runs without this
        // fault.
        if (serverLevel != 60)
            server.Fault("server-level", std::to_string(serverLevel));
        if (latin1)
            server.Fault("unicode", "1");

        Client c;
        if (latin1)
            c.SetTrans(CharSetApi::ISO8859_1);
        c.SetPort(server.port.c_str());
        if (!clientPath.empty())
            c.SetClientPath(clientPath.c_str());
        Error e;
        c.Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        std::vector<std::string> funcs;
        for (size_t i = 0; i < gSteps.size(); i++) {
            const Step &step = gSteps[i];
            // The steps travel as numbered variables: the path of step 0 becomes "0.path", its
            // handle "0.handle". The function names go separately as the arguments, in the same
            // order, so index i ties the two together.
            std::string prefix = std::to_string(i) + ".";
            for (auto &v : step.vars)
                c.SetVar(StrRef(prefix + v.first), StrRef(v.second));
            if (step.wait)
                c.SetVar(StrRef(prefix + "await"), StrRef(""));
            funcs.push_back(step.func);
        }
        // These are the names that the steps in this suite use for confirm and decline.
        c.SetVar("answers", "dm-Confirm dm-Decline dm-Probe dm-ProbeYes");
        // The pointers are taken after funcs is complete. Taken while it still grew, they could be
        // left pointing into strings that a reallocation had moved.
        std::vector<char *> argv;
        for (std::string &f : funcs)
            argv.push_back(&f[0]);
        c.SetArgv(static_cast<int>(argv.size()), argv.data());
        c.Run("probecalls", ui.get());
        c.Final(&e);
    }
    // Refers to the bytes of s. A temporary such as prefix + v.first lives until the end of the
    // full expression, which covers the SetVar call it is passed to, but the result must not be
    // kept longer.
    static StrPtr StrRef(const std::string &s) { return StrPtr(s.data(), static_cast<int>(s.size())); }

    // A three-way merge of file: chunks as "bits:text".
    void ThreeWay(std::vector<std::string> chunks, Fields close, Fields open = {})
    {
        // The first of a name counts: open's may replace the defaults.
        Fields vars = open;
        vars.insert(vars.end(), {{"path", file}, {"handle", "m"}, {"type", "0"}});
        gSteps.push_back({"client-OpenMerge3", vars});
        for (auto &c : chunks) {
            // Splits at the first colon: "15:a\n" gives bits "15" and data "a\n", and later colons
            // belong to the data.
            size_t colon = c.find(':');
            gSteps.push_back({"client-WriteMerge", {{"handle", "m"}, {"bits", c.substr(0, colon)}, {"data", c.substr(colon + 1)}}});
        }
        Close(close);
    }
    // Ends the merge "m" and waits for its answer. The extra fields come last, so they add
    // settings such as "mergeAuto" but do not replace the handle or the two answer names. With no
    // extra fields the user is asked.
    void Close(Fields close)
    {
        Fields vars = {{"handle", "m"}, {"mergeConfirm", "dm-Confirm"}, {"mergeDecline", "dm-Decline"}};
        vars.insert(vars.end(), close.begin(), close.end());
        gSteps.push_back({"client-CloseMerge", vars, true});
    }

    // Expects exactly one answer. The check does not stop the test, so with no answer an empty
    // Reply is returned and the caller's Get calls yield "<unset>" instead of reading past the
    // end. The reference points into ui and ends with the next Fresh.
    const Reply &Only()
    {
        EXPECT_EQ(1u, ui->replies.size());
        static Reply none;
        return ui->replies.empty() ? none : ui->replies[0];
    }

    std::unique_ptr<MergeUi> ui;
    // An empty clientPath means Run sets none. Fresh leaves clientPath and latin1 alone, so once
    // set they hold for the rest of the test.
    std::string work, file, clientPath;
    bool latin1 = false;  // a unicode server, a Latin-1 client
    int runs = 0;
};

// The versions of the three-way scenarios.
const std::string kYours = "a\nold\nm\nold2\nz\n";

// The chunks agree with the texts by their bits. Those with bit 2 spell theirs: 15, 10 and 15 in
// kTheirChange give "a", "new" and the rest. Those with bit 4 spell kYours in all five scenarios,
// which is why the tests write kYours to the workspace first. A new scenario has to keep both
// rules.
struct Scenario {
    std::vector<std::string> chunks;
    std::string theirs, result;
};
const Scenario kTheirChange = {{"15:a\n", "5:old\n", "10:new\n", "15:m\nold2\nz\n"}, "a\nnew\nm\nold2\nz\n",
                               "a\nnew\nm\nold2\nz\n"};
// Chunks 3 and 12 carry the same text, so theirs and yours are equal byte for byte. The expected
// answer "yours", where kSame gives "theirs", thus rests on the bits and not on comparing texts.
const Scenario kYourChange = {{"15:a\nold\nm\n", "3:old2\n", "12:old2\n", "15:z\n"}, kYours, kYours};
// Two changes kept apart by the shared "m": the result takes "new" from chunk 10 and "old2" from
// chunk 12, leaving out 5 and 3.
const Scenario kBoth = {{"15:a\n", "5:old\n", "10:new\n", "15:m\n", "3:old2x\n", "12:old2\n", "15:z\n"},
                        "a\nnew\nm\nold2x\nz\n", "a\nnew\nm\nold2\nz\n"};
// The three chunks in a row with 16 in their bits are the conflict, and the result shows each
// under its marker. The marker lines end in a space because the scenario sends no names;
// MarkerNamesAndTheirTime sends them.
const Scenario kConflict = {{"15:a\n", "17:old\n", "26:new\n", "28:old\n", "15:m\nold2\nz\n"},
                            "a\nnew\nm\nold2\nz\n",
                            "a\n>>>> ORIGINAL \nold\n==== THEIRS \nnew\n==== YOURS \nold\n<<<<\nm\nold2\nz\n"};
const Scenario kSame = {{"15:a\nold\nm\nold2\nz\n"}, kYours, kYours};

// Runs the same kinds of change through the three modes. "safe" declines where both sides changed,
// "auto" takes that merge but declines a conflict, and "force" accepts the conflict with its
// markers in the file. For a result with markers no digest is expected.
TEST_F(MergeHandlers, ThreeWayAutomaticResolves)
{
    struct Case {
        const char *name;
        const Scenario &s;
        const char *mode;
        int level;
        const char *answer, *how, *force;
        std::string digest;  // "<unset>" for none
        std::string after;   // the workspace file afterwards
        Fields open = {};
    } cases[] = {
        {"only theirs changed", kTheirChange, "auto", 60, "dm-Confirm", "theirs", "theirs", Md5(kTheirChange.theirs),
         kTheirChange.theirs},
        {"only yours changed", kYourChange, "auto", 60, "dm-Confirm", "yours", "<unset>", Md5(kYours), kYours},
        {"both changed, merged", kBoth, "auto", 60, "dm-Confirm", "merged", "<unset>", Md5(kBoth.result),
         kBoth.result},
        {"both changed, safe skips", kBoth, "safe", 60, "dm-Decline", "<unset>", "<unset>", "<unset>", kYours},
        {"conflict, auto skips", kConflict, "auto", 60, "dm-Decline", "<unset>", "<unset>", "<unset>", kYours},
        {"conflict, force edits", kConflict, "force", 60, "dm-Confirm", "edit", "<unset>", "<unset>",
         kConflict.result},
        {"an edit is merged for an old server", kConflict, "force", 10, "dm-Confirm", "merged", "<unset>", "<unset>",
         kConflict.result},
        {"nothing changed", kSame, "auto", 60, "dm-Confirm", "theirs", "no", Md5(kYours), kYours},
        // Without a common base no change is taken on its own.
        {"no base, their change", kTheirChange, "auto", 60, "dm-Decline", "<unset>", "<unset>", "<unset>", kYours,
         {{"noBase", ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        WriteFile(file, kYours);
        ThreeWay(c.s.chunks, {{"mergeAuto", c.mode}}, c.open);
        Run(c.level);
        const Reply &r = Only();
        EXPECT_EQ(c.answer, r.func);
        EXPECT_EQ(c.how, r.Get("mergeHow"));
        EXPECT_EQ(c.force, r.Get("force"));
        EXPECT_EQ(c.digest, r.Get("digest"));
        EXPECT_EQ(c.after, ReadFile(file));
        EXPECT_TRUE(ui->prompts.empty());
        // The text after << is evaluated when the check has failed, so errors[0] is read only if
        // there is one.
        EXPECT_TRUE(ui->errors.empty()) << ui->errors[0];
        // Only the workspace file is left.
        EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));
    }
}

TEST_F(MergeHandlers, TakingTheirsSaysWhatIsOverwritten)
{
    // "at" asks to confirm when workspace changes or conflicts would go.
    struct Case {
        const char *name;
        const Scenario &s;
        std::vector<std::string> answers;
        const char *force;
    } cases[] = {
        {"your changes go", kBoth, {"at", "y"}, "yes"},
        {"a conflict goes", kConflict, {"at", "y"}, "yes"},
        {"only their change", kTheirChange, {"at"}, "theirs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        WriteFile(file, kYours);
        ui->answers = c.answers;
        // No "mergeAuto" is sent, so the dialogue runs and takes the scripted answers.
        ThreeWay(c.s.chunks, {});
        Run();
        const Reply &r = Only();
        EXPECT_EQ("dm-Confirm", r.func);
        EXPECT_EQ("theirs", r.Get("mergeHow"));
        EXPECT_EQ(c.force, r.Get("force"));
        EXPECT_EQ(Md5(c.s.theirs), r.Get("digest"));
        EXPECT_EQ(c.s.theirs, ReadFile(file));
        // Shows that the "y" was really asked for. In the last case the one answer "at" has to be
        // enough, since a further question would have met the end of input.
        EXPECT_TRUE(ui->answers.empty());
    }
}

// The mode is matched exactly: a capital letter or the trailing space of "force " is enough to
// bring up the dialogue. The answer "s" then declines, whereas an automatic run would have taken
// their change.
TEST_F(MergeHandlers, OnlyLowerCaseModesAreAutomatic)
{
    for (const char *mode : {"Safe", "AUTO", "force ", "other"}) {
        SCOPED_TRACE(mode);
        Fresh();
        WriteFile(file, kYours);
        ui->answers = {"s"};
        ThreeWay(kTheirChange.chunks, {{"mergeAuto", mode}});
        Run();
        EXPECT_EQ("dm-Decline", Only().func);
        ASSERT_EQ(1u, ui->prompts.size());
        // The suggestion in brackets is "at" because this scenario has a change on their side
        // alone.
        EXPECT_EQ("Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [at]: ", ui->prompts[0]);
        EXPECT_EQ(kYours, ReadFile(file));
    }
}

TEST_F(MergeHandlers, AFailedMoveAsksAgainAndSendsOnlyTheNewChoice)
{
    // The workspace path is a directory with a file in it: no rename can
    // replace it.
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
    WriteFile(file + "/in", "keep");
    // "at" fails on the rename and brings the question back; "ay" then keeps the workspace side,
    // which needs no rename.
    ui->answers = {"at", "ay"};
    ThreeWay(kTheirChange.chunks, {});
    Run();
    const Reply &r = Only();
    EXPECT_EQ("dm-Confirm", r.func);
    EXPECT_EQ("yours", r.Get("mergeHow"));
    // The first choice had already prepared an answer with "theirs". Counting the names shows that
    // nothing of it is left beside the second choice, "force" included.
    EXPECT_EQ(1, r.Count("mergeHow"));
    EXPECT_EQ(1, r.Count("digest"));
    // The path is a directory here, so this digest cannot come from reading it; it is that of the
    // yours text sent in the chunks.
    EXPECT_EQ(Md5(kYours), r.Get("digest"));
    EXPECT_EQ(0, r.Count("force"));
    EXPECT_EQ(2u, ui->prompts.size());
    EXPECT_EQ(1u, ui->errors.size());
    EXPECT_EQ("keep", ReadFile(file + "/in"));
    EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));

    // Chosen automatically, the same failure declines.
    Fresh();
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
    WriteFile(file + "/in", "keep");
    ThreeWay(kTheirChange.chunks, {{"mergeAuto", "auto"}});
    Run();
    EXPECT_EQ("dm-Decline", Only().func);
    EXPECT_EQ(1u, ui->errors.size());
    EXPECT_TRUE(ui->prompts.empty());
    EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));
}

TEST_F(MergeHandlers, PermissionsOfTheResolvedFile)
{
    for (const char *perms : {"rw", "ro"}) {
        SCOPED_TRACE(perms);
        Fresh();
        WriteFile(file, kYours);
        // The file starts read-only in both rounds, so a writable result can come only from the
        // resolve and not from the mode it had before.
        chmod(file.c_str(), 0444);
        ThreeWay(kTheirChange.chunks, {{"mergeAuto", "auto"}, {"mergePerms", perms}});
        Run();
        EXPECT_EQ("dm-Confirm", Only().func);
        EXPECT_EQ(kTheirChange.theirs, ReadFile(file));
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(!strcmp(perms, "rw"), (st.st_mode & S_IWUSR) != 0);
    }
}

TEST_F(MergeHandlers, TwoWayDigestMode)
{
    // This is the text of the common version; inside this test it hides the fixture's directory of
    // the same name.
    const std::string base = "base\n";
    struct Case {
        const char *name;
        std::string yours, theirs;
        int level;
        const char *answer, *how, *force;
        std::string digest, after;
    } cases[] = {
        {"only theirs changed", base, "new\n", 60, "dm-Confirm", "theirs", "theirs", Md5("new\n"), "new\n"},
        {"only yours changed", "mine\n", base, 60, "dm-Confirm", "yours", "<unset>", Md5("mine\n"), "mine\n"},
        {"both alike", "same\n", "same\n", 60, "dm-Confirm", "theirs", "no", Md5("same\n"), "same\n"},
        {"both differently", "mine\n", "new\n", 60, "dm-Decline", "<unset>", "<unset>", "<unset>", "mine\n"},
        // Below level 16 the digest is not used: the files differ.
        {"old server", base, "new\n", 15, "dm-Decline", "<unset>", "<unset>", "<unset>", base},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        WriteFile(file, c.yours);
        // No base text is sent, only its digest. Comparing it with each side tells who changed:
        // yours "base\n" matches and theirs "new\n" does not, so theirs is taken. If neither
        // matches and the two differ, "auto" declines.
        gSteps.push_back({"client-OpenMerge2",
                          {{"path", file}, {"handle", "m"}, {"type", "1"}, {"digest", Md5(base)}}});
        gSteps.push_back({"client-WriteMerge", {{"handle", "m"}, {"data", c.theirs}}});
        Close({{"mergeAuto", "auto"}});
        Run(c.level);
        const Reply &r = Only();
        EXPECT_EQ(c.answer, r.func);
        EXPECT_EQ(c.how, r.Get("mergeHow"));
        EXPECT_EQ(c.force, r.Get("force"));
        EXPECT_EQ(c.digest, r.Get("digest"));
        EXPECT_EQ(c.after, ReadFile(file));
        EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));
    }
}

TEST_F(MergeHandlers, MarkerNamesAndTheirTime)
{
    WriteFile(file, kYours);
    // Their time is sent as well, and the expected marker lines show that it adds nothing to them.
    ThreeWay(kConflict.chunks, {{"mergeAuto", "force"}},
             {{"baseName", "b#1"}, {"theirName", "t#2"}, {"yourName", "y"}, {"theirTime", "1000000000"}});
    Run();
    EXPECT_EQ("edit", Only().Get("mergeHow"));
    EXPECT_EQ("a\n>>>> ORIGINAL b#1\nold\n==== THEIRS t#2\nnew\n==== YOURS y\nold\n<<<<\nm\nold2\nz\n",
              ReadFile(file));
}

TEST_F(MergeHandlers, MarkerNamesOfAUnicodeFileAreTranslatedOnce)
{
    // The names come in UTF-8; a unicode file's writer translates what it
    // writes, other files get the names translated by the handler.
    latin1 = true;
    // The type is passed in the open fields, which stand before the defaults of ThreeWay and so
    // win over its "0". In both rounds the two UTF-8 bytes c3 a9 must end up as the single byte
    // e9.
    for (const char *type : {"8", "0"}) {
        SCOPED_TRACE(type);
        Fresh();
        WriteFile(file, kYours);
        ThreeWay(kConflict.chunks, {{"mergeAuto", "force"}},
                 {{"type", type}, {"baseName", "b"}, {"theirName", "caf\xc3\xa9"}, {"yourName", "y"}});
        Run();
        EXPECT_EQ("edit", Only().Get("mergeHow"));
        EXPECT_EQ("a\n>>>> ORIGINAL b\nold\n==== THEIRS caf\xe9\nnew\n==== YOURS y\nold\n<<<<\nm\nold2\nz\n",
                  ReadFile(file));
        EXPECT_TRUE(ui->errors.empty()) << ui->errors[0];
    }
}

TEST_F(MergeHandlers, CallsThatGetNoAnswer)
{
    // Without "mergeConfirm" the merge is closed and nothing is said; the
    // next answer is the probe's.
    WriteFile(file, kYours);
    ThreeWay(kTheirChange.chunks, {});
    // Replaces the close that ThreeWay has just added, which drops the answer names and the
    // waiting. "auto" would take their change here, so the untouched file shows that closing alone
    // resolves nothing.
    gSteps.back() = {"client-CloseMerge", {{"handle", "m"}, {"mergeAuto", "auto"}}};
    gSteps.push_back(Probe());
    Run();
    EXPECT_EQ("dm-Probe", Only().func);
    EXPECT_EQ(kYours, ReadFile(file));
    EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));
}

TEST_F(MergeHandlers, AFileThatCannotBeWrittenDeclines)
{
    // The temporary files cannot be made in a directory that is not there.
    file = work + "/gone/file.txt";
    ThreeWay(kTheirChange.chunks, {{"mergeAuto", "auto"}});
    Run();
    EXPECT_EQ("dm-Decline", Only().func);
    ASSERT_EQ(1u, ui->errors.size());
    EXPECT_TRUE(mergetest::Listing(work).empty());
}

TEST_F(MergeHandlers, APathOutsideTheClientPathIsRefused)
{
    clientPath = base + "/elsewhere";
    // Nor is it under the temporary directory.
    setenv("TEMP", (base + "/elsewhere").c_str(), 1);
    WriteFile(file, kYours);
    gSteps.push_back({"client-OpenMerge3", {{"path", file}, {"handle", "m"}}});
    gSteps.push_back(Probe());
    Run();
    // The probe still gets its answer, so a refused path fails the one call and lets the command
    // go on. An unknown handle, tested next, ends it.
    EXPECT_EQ("dm-Probe", Only().func);
    ASSERT_EQ(1u, ui->errors.size());
    EXPECT_NE(std::string::npos, ui->errors[0].find("is not inside permitted filesystem path")) << ui->errors[0];
    EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));
}

TEST_F(MergeHandlers, AHandleThatIsNoMergeIsRefused)
{
    // An open file under the name: a merge call on it ends the command
    // as an unknown handle does, and touches nothing.
    for (const char *call : {"client-WriteMerge", "client-CloseMerge"}) {
        SCOPED_TRACE(call);
        Fresh();
        WriteFile(file, kYours);
        // Puts a handle named "m" in place that belongs to a plain file. Since other.txt must be
        // missing from the final listing, the ended command also has to clear away what this call
        // began.
        gSteps.push_back({"client-OpenFile", {{"path", work + "/other.txt"}, {"handle", "m"}, {"type", "0"}}});
        gSteps.push_back({call, {{"handle", "m"}, {"data", "x"}, {"mergeConfirm", "dm-Confirm"}, {"mergeAuto", "auto"}}});
        gSteps.push_back(Probe());
        Run();
        // Even the probe stays unanswered, which shows that the command ended at the call before
        // it.
        EXPECT_TRUE(ui->replies.empty());
        ASSERT_FALSE(ui->errors.empty());
        EXPECT_NE(std::string::npos, ui->errors[0].find("m: no such handle!")) << ui->errors[0];
        EXPECT_EQ(kYours, ReadFile(file));
        EXPECT_EQ(std::vector<std::string>{"file.txt"}, mergetest::Listing(work));
    }
}

// Every message variable of an action resolve, each text naming its
// variable.
Fields ActionVars(const char *autoResult)
{
    Fields v = {{"rAutoResult", autoResult}};
    // Dropping the four characters "rOpt" leaves the text the user types: "rOptTheirs" is answered
    // with "Theirs". The answers in ActionResolveChoices are these texts.
    for (const char *opt : {"rOptAuto", "rOptHelp", "rOptMerge", "rOptSkip", "rOptTheirs", "rOptYours"})
        v.push_back({opt, Marshalled(std::string(opt).substr(4), false)});
    for (const char *a : {"rActionType", "rActionMerge", "rActionTheirs", "rActionYours"})
        v.push_back({a, Marshalled(a, false)});
    for (const char *p : {"rPromptMerge", "rPromptTheirs", "rPromptYours", "rPromptType", "rUserError", "rUserHelp",
                          "rUserPrompt"})
        v.push_back({p, Marshalled(std::string(p) + " %arg%", true)});
    return v;
}

TEST_F(MergeHandlers, ActionResolveChoices)
{
    struct Case {
        const char *name;
        const char *autoResult;
        std::vector<std::string> answers;
        const char *answer, *result;
    } cases[] = {
        {"the suggestion by default", "rOptTheirs", {""}, "dm-Confirm", "rOptTheirs"},
        {"yours", "", {"Yours"}, "dm-Confirm", "rOptYours"},
        {"merged", "rOptMerge", {"Auto"}, "dm-Confirm", "rOptMerge"},
        {"skip", "rOptYours", {"Skip"}, "dm-Decline", "rOptSkip"},
        {"end of input", "rOptYours", {}, "dm-Decline", "rOptSkip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ui->answers = c.answers;
        Fields v = ActionVars(c.autoResult);
        v.push_back({"confirm", "dm-Confirm"});
        v.push_back({"decline", "dm-Decline"});
        gSteps.push_back({"client-ActionResolve", v, true});
        Run();
        const Reply &r = Only();
        EXPECT_EQ(c.answer, r.func);
        EXPECT_EQ(c.result, r.Get("rUserResult"));
        EXPECT_EQ(1, r.Count("rUserResult"));
        // True for the end of input case alone: the first case has one answer, which is an empty
        // string. The notice arrives as a message and not as an error.
        if (c.answers.empty()) {
            ASSERT_FALSE(ui->messages.empty());
            EXPECT_EQ("EOF reading terminal.", ui->messages.back());
        }
    }
}

TEST_F(MergeHandlers, ActionResolvePreviewShowsTheActionsAndNeverAnswers)
{
    Fields v = ActionVars("rOptTheirs");
    v.push_back({"preview", ""});
    v.push_back({"confirm", "dm-Confirm"});
    v.push_back({"decline", "dm-Decline"});
    // Sent without waiting, since a preview gives no answer; the one reply expected below is then
    // the probe's.
    gSteps.push_back({"client-ActionResolve", v});
    gSteps.push_back(Probe());
    Run();
    EXPECT_EQ("dm-Probe", Only().func);
    EXPECT_TRUE(ui->prompts.empty());
    // Each prompt with the text of its action, in the dialogue's order;
    // then the probe's notice.
    EXPECT_EQ((std::vector<std::string>{"rPromptType rActionType", "rPromptTheirs rActionTheirs",
                                        "rPromptYours rActionYours", "rPromptMerge rActionMerge", "note skipped"}),
              ui->messages);
}

TEST_F(MergeHandlers, ActionResolveThatCannotBeAnswered)
{
    // Without "decline" (and no preview): the parameter error, no answer.
    Fields v = ActionVars("rOptTheirs");
    v.push_back({"confirm", "dm-Confirm"});
    gSteps.push_back({"client-ActionResolve", v});
    // An empty action type ends the call quietly.
    gSteps.push_back({"client-ActionResolve",
                      {{"rActionType", ""}, {"rAutoResult", ""}, {"confirm", "dm-Confirm"}, {"decline", "dm-Decline"}}});
    gSteps.push_back(Probe());
    Run();
    EXPECT_EQ("dm-Probe", Only().func);
    // One error for two calls: it belongs to the first, and the call with the empty action type
    // must add none.
    EXPECT_EQ(std::vector<std::string>{"Required parameter 'confirm/decline' not set!"}, ui->errors);
    EXPECT_TRUE(ui->prompts.empty());

    // A message that does not hold together ends the command.
    Fresh();
    // The hex escape ends before "g", which is no hex digit, so the value is the byte 01 and then
    // "garbage". A word beginning with a to f would be drawn into the escape.
    gSteps.push_back({"client-ActionResolve",
                      {{"rActionType", "\x01garbage"}, {"rAutoResult", ""}, {"confirm", "dm-Confirm"},
                       {"decline", "dm-Decline"}},
                      true});
    Run();
    EXPECT_TRUE(ui->replies.empty());
    ASSERT_FALSE(ui->errors.empty());
    EXPECT_NE(std::string::npos, ui->errors[0].find("partner is not a Tarsel client/server")) << ui->errors[0];
}

}  // namespace
