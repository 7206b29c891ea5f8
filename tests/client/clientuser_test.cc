// The console defaults of ClientUser, ClientUserNULL and the console
// progress line.
#include "client/clientuser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "client/clientmerge.h"
#include "client/clientprogress.h"
#include "client/clientresolve.h"
#include "support/enviro.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "tests/client/clienttest.h"
#include "tests/client/mergetest.h"

using namespace clienttest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Standard input replaced by the given text for the life of the object.
class StdinFrom {
public:
    // The whole text is written before anything reads it, so it must fit in the pipe's buffer; a
    // longer one would block here for ever. InputDataReadsAllOfStandardInput uses a thread for
    // that reason.
    explicit StdinFrom(const std::string &text)
    {
        int p[2];
        EXPECT_EQ(0, pipe(p));
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(p[1], text.data(), text.size()));
        // With the write end closed, a reader meets end of file after the text instead of waiting
        // for more.
        close(p[1]);
        saved = dup(0);
        dup2(p[0], 0);
        close(p[0]);
        // End of file is sticky in the stdio stream. Clearing it keeps an earlier reader's end
        // from hiding the new text.
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        // Puts the real standard input back, which also closes the last read end of the pipe.
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
    }

private:
    int saved;
};

TEST(ClientUserOutput, OutputStatIndentsOtherAndSkipsInternalNames)
{
    // func and specFormatted are to be left out, otherOpen0 gets a second "... " in front, and an
    // empty line ends the record.
    StrBufDict vars;
    vars.SetVar("func", "client-FstatInfo");
    vars.SetVar("depotFile", "//a/b");
    vars.SetVar("otherOpen0", "bob@ws");
    vars.SetVar("specFormatted", "");
    vars.SetVar("rev", "3");
    ClientUser ui;
    CaptureStdout();
    ui.OutputStat(&vars);
    EXPECT_EQ("... depotFile //a/b\n... ... otherOpen0 bob@ws\n... rev 3\n\n", GetCapturedStdout());
}

TEST(ClientUserOutput, QuietDropsInformationButNotErrors)
{
    ClientUser ui;
    ui.SetQuiet();
    CaptureStdout();
    CaptureStderr();
    // Information is dropped when quiet, while the error set below still has to reach standard
    // error.
    ui.OutputInfo('1', "hidden");
    Error e;
    e.Set(MsgServer::UnknownCommand);
    ui.Message(&e);
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ("Unknown command.  Try 'v9 help' for info.\n", GetCapturedStderr());
    EXPECT_EQ(0, ui.IsInteractive());
}

TEST(ClientUserOutput, MessageRoutesBySeverity)
{
    ClientUser ui;
    // out and err hold the full text expected on each stream, so a message sent to the wrong one
    // fails twice. InfoField is given no parameters, which leaves only its colon and blank.
    struct {
        const ErrorId &id;
        const char *out;
        const char *err;
    } cases[] = {
        // Information goes out indented by its generic code.
        {MsgServer::InfoField, ": \n", ""},
        {MsgClient::MustResolve, "Must resolve manually.\n", ""},
        {MsgSupp::NoUnixReg, "", "Can't set registry on UNIX.\n"},
        {MsgRpc::Closed, "", "Partner exited unexpectedly.\n"},
    };
    for (const auto &c : cases) {
        Error e;
        e.Set(c.id);
        // Both captures start afresh for each case, so no text carries over from the one before.
        CaptureStdout();
        CaptureStderr();
        ui.Message(&e);
        std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        EXPECT_EQ(c.out, out) << c.id.fmt;
        EXPECT_EQ(c.err, err) << c.id.fmt;
    }
    // Generic 34 makes the level character '0' + 34, which no indentation
    // is defined for: the text stands alone.
    Error e;
    e.Set(MsgClient::MustResolve);
    Recorder r;
    r.Message(&e);
    ASSERT_EQ(1u, r.info.size());
    // '0' is 48, and 48 + 34 is 82, the letter R, so the recorded text is "RMust resolve
    // manually.".
    EXPECT_EQ(std::string(1, static_cast<char>('0' + GENERIC_CLIENT)) + "Must resolve manually.",
              r.info[0]);
}

TEST(ClientUserOutput, NullCapturesErrorsAndDiscardsOutput)
{
    // Declared outside the block so that it is still there once the user and the Error that was
    // reported are gone.
    Error captured;
    {
        ClientUserNULL ui(&captured);
        CaptureStdout();
        CaptureStderr();
        ui.OutputInfo('1', "x");
        ui.OutputText("y", 1);
        ui.OutputError("z");
        Error e;
        e.Set(MsgRpc::TcpConnect) << "far:1666";
        ui.Message(&e);
        EXPECT_EQ("", GetCapturedStdout());
        EXPECT_EQ("", GetCapturedStderr());
    }
    // A self-contained copy: it outlives the Error it came from.
    EXPECT_EQ("TCP connect to far:1666 failed.", Fmt(captured));

    // Made without an Error to fill, so what it handles is neither printed nor kept.
    ClientUserNULL silent;
    Error e;
    e.Set(MsgRpc::Closed);
    CaptureStderr();
    silent.HandleError(&e);
    EXPECT_EQ("", GetCapturedStderr());
}

TEST(ClientUserInput, PromptReadsOneLine)
{
    ClientUser ui;
    StrBuf answer;
    Error e;
    {
        // Two lines are offered, so the answer "yes" shows that reading stops at the first
        // newline.
        StdinFrom in("yes\nno\n");
        CaptureStdout();
        ui.Prompt(StrPtr("Sure? "), answer, 0, &e);
        EXPECT_EQ("Sure? ", GetCapturedStdout());
    }
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("yes", std::string(answer.Text()));
    {
        StdinFrom in("quiet\n");
        CaptureStdout();
        // The extra argument of 1 suppresses the prompt text; the answer is still read.
        ui.Prompt(StrPtr("Hidden? "), answer, 0, 1, &e);
        EXPECT_EQ("", GetCapturedStdout());
    }
    EXPECT_EQ("quiet", std::string(answer.Text()));
    {
        // The pipe is empty and closed, so the read ends at once. The answer still holds "quiet"
        // from before and must come back empty, along with the error.
        StdinFrom in("");
        CaptureStdout();
        ui.Prompt(StrPtr("Anything? "), answer, 0, &e);
        // Ends the capture; the prompt's text does not matter here.
        GetCapturedStdout();
    }
    EXPECT_EQ("EOF reading terminal.", Fmt(e));
    EXPECT_EQ(0, answer.Length());
}

TEST(ClientUserInput, InputDataReadsAllOfStandardInput)
{
    // 200003 bytes; the different ending shows that the last of them arrive too.
    std::string big(200000, 'q');
    big += "end";
    // More than a pipe holds: write from a thread of its own.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // The thread uses big and p by reference and must be joined while they exist. No ASSERT may
    // stand between here and the join: its early return would destroy a joinable thread, which
    // terminates the process.
    std::thread writer([&] {
        const char *d = big.data();
        size_t left = big.size();
        // A write to a pipe may take fewer bytes than it was offered, so it repeats from where the
        // last one stopped.
        while (left) {
            ssize_t n = write(p[1], d, left);
            if (n <= 0)
                break;
            d += n;
            left -= n;
        }
        // InputData reads to end of file, which comes only when the write end is closed.
        close(p[1]);
    });
    // Keeps the real standard input to be put back below, once the writer has finished.
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    ClientUser ui;
    StrBuf data;
    Error e;
    ui.InputData(&data, &e);
    writer.join();
    dup2(saved, 0);
    close(saved);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(big, std::string(data.Text(), data.Length()));
}

class ClientUserFiles : public CleanEnvTest {};

TEST_F(ClientUserFiles, EditedSpecFileKeptOrDropped)
{
    // kept says whether the spec file must still exist after the message. The same column decides
    // whether the user must be told about it.
    struct {
        const ErrorId &id;
        bool kept;
    } cases[] = {
        {MsgServer::SpecError, false},
        {MsgRpc::Closed, true},
        {MsgServer::SpecNotCorrected, true},
        {MsgServer::InfoField, false},
    };
    for (const auto &c : cases) {
        std::string path = base + "/spec.txt";
        WriteFile(path, "form");
        Recorder ui;
        ui.SetEditFile(StrPtr(path.c_str()));
        Error e;
        e.Set(c.id);
        ui.Message(&e);
        EXPECT_EQ(c.kept, access(path.c_str(), F_OK) == 0) << c.id.fmt;
        // The name is forgotten in both outcomes, so a later message cannot act on this file
        // again.
        EXPECT_EQ(0, ui.GetEditFile().Length());
        // The notice must be the last error, after the message that caused it. The empty check
        // comes first because back() on an empty vector is undefined.
        bool said = !ui.errors.empty() &&
                    ui.errors.back() == "Edited File " + path + " kept due to errors.";
        EXPECT_EQ(c.kept, said) << c.id.fmt;
        unlink(path.c_str());
    }
}

TEST_F(ClientUserFiles, OpenUrlTellsTheUserAndHonoursV9UseBrowser)
{
    // With "No" the address is only told to the user, and it arrives among the errors rather than
    // as information.
    setenv("V9USEBROWSER", "No", 1);
    Recorder ui;
    ui.OpenUrl(StrPtr("https://example.invalid/login"));
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_EQ("Navigate to URL: https://example.invalid/login", ui.errors[0]);
}

// A console user whose tools come from its own environment and whose
// files it makes itself.
class ToolUser : public Recorder {
public:
    // Notes the type and passes the request to ClientUser, so a test can see that a file was asked
    // of the user object rather than made elsewhere.
    FileSys *File(FileSysType type) override
    {
        made.push_back(type);
        return ClientUser::File(type);
    }
    std::vector<FileSysType> made;
};

TEST_F(ClientUserFiles, ToolDefaultsUseTheUsersEnvironmentAndFiles)
{
    std::string log = base + "/log";
    // Stands in for editor, merge tool and pager: the first argument is a name, and the rest are
    // appended to the log after it, joined by bars. With the name M and files a and b, the line is
    // "M|a|b".
    WriteFile(base + "/rec", "name=$1; shift\n{ printf '%s' \"$name\"; for a in \"$@\"; do printf '|%s' "
                             "\"$a\"; done; printf '\\n'; } >> '" +
                                 log + "'\n");
    auto rec = [&](const char *name) { return "sh '" + base + "/rec' " + name; };
    // The tools are set in this object and not in the process environment, so they are found only
    // if the user consults the Enviro it was given.
    Enviro env;
    env.Update("V9EDITOR", rec("E").c_str());
    env.Update("V9MERGE", rec("M").c_str());
    env.Update("V9PAGER", rec("P").c_str());
    ToolUser ui;
    ui.SetEnviro(&env);

    // Writes a file holding its own name and a newline, so that no two of them have equal
    // contents, and returns a FileSys of the wanted type set to its path.
    auto file = [&](const char *name, FileSysType type) {
        std::string path = base + "/" + name;
        WriteFile(path, std::string(name) + "\n");
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->Set(StrPtr(path.c_str()));
        return f;
    };
    auto spec = file("spec", FTYPE_TEXT);
    Error e;
    ui.Edit(spec.get(), &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ("E|" + base + "/spec\n", ReadFile(log));
    // Edit leaves the path behind as the edit file, the name that Message acts on when a spec is
    // rejected.
    EXPECT_EQ(base + "/spec", ui.GetEditFile().Text());
    auto bin = file("bin", FTYPE_BINARY);
    ui.Edit(bin.get(), &e);
    EXPECT_EQ(base + "/bin - can't edit this type of file!", Fmt(e));
    // The same Error serves the calls that follow; left set, it would make their checks fail.
    e.Clear();

    auto b = file("b", FTYPE_TEXT), t = file("t", FTYPE_TEXT), y = file("y", FTYPE_TEXT), r = file("r", FTYPE_TEXT);
    // The script appends, so the log is emptied before each tool whose line is checked.
    WriteFile(log, "");
    ui.Merge(b.get(), t.get(), y.get(), r.get(), &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    // The tool gets the four paths in the order in which Merge was given them.
    EXPECT_EQ("M|" + base + "/b|" + base + "/t|" + base + "/y|" + base + "/r\n", ReadFile(log));

    // The built-in diff, paged: its output file comes from the user.
    WriteFile(log, "");
    char flags[] = "";
    ui.Diff(y.get(), t.get(), 1, flags, &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    ASSERT_EQ(1u, ui.made.size());
    // Only the low four bits are compared, so flags added to the type above them do not matter.
    EXPECT_EQ(FTYPE_UNICODE, ui.made[0] & 0xf);
    // The name of the diff's output file is not known here. It is enough that the pager's line
    // comes first and starts with an absolute path.
    EXPECT_EQ(0u, ReadFile(log).find("P|/")) << ReadFile(log);
}

TEST(ClientUserTools, ResolveHandsTheDialogueToItsObject)
{
    // The resolve objects are built on this scripted user, while Resolve is called on a plain
    // ClientUser. Prompts that turn up here show that the object led the dialogue itself.
    mergetest::ScriptedUser user;
    ClientResolveAction action(&user);
    // A format of one parameter, so that any string can serve as an option or its description.
    const ErrorId text = {ErrorId::MakeCode(17, 0, E_INFO, 0, 0), "%text%"};
    action.theirsOpt.Set(text) << "at";
    action.theirsAction.Set(text) << "take theirs";
    ClientUser ui;
    Error e;
    // With the preview argument of 1 the answer is skip and nothing is asked; the same call with 0
    // asks once and takes the script's reply.
    EXPECT_EQ(CMS_SKIP, ui.Resolve(&action, 1, &e));
    EXPECT_TRUE(user.prompts.empty());
    user.answers = {"at"};
    EXPECT_EQ(CMS_THEIRS, ui.Resolve(&action, 0, &e));
    EXPECT_EQ(1u, user.prompts.size());

    filetest::TempDir dir;
    filetest::Spit(dir / "w", "x\n");
    ClientMerge2 m(&user, FTYPE_BINARY, FTYPE_BINARY);
    StrBuf path((dir / "w").c_str()), data("x\n");
    m.OpenFiles(&path, &e, nullptr, 0);
    m.Write(&data, nullptr, &e);
    m.CloseFiles(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The prompt offers "at" as its default, so answering "ay" proves that the reply decided the
    // result.
    user.answers = {"ay"};
    EXPECT_EQ(CMS_YOURS, ui.Resolve(&m, &e));
    EXPECT_EQ("Accept (at/ay) Skip (s) Help (?) [at]: ", user.prompts.back());
}

// The console progress line, byte for byte.
TEST(ClientProgressTextLine, Cases)
{
    StrPtr desc("sync");
    // A total of 50 out of 200 prints as 25%. The next update goes back five places, the length of
    // "25% |", before it writes "50% /". With a total of 0, Total is not called and the count or
    // the spinner stands alone.
    struct {
        const char *what;
        int units;
        int64_t total;
        std::vector<int64_t> updates;
        int done;  // 0: not done
        std::string want;
    } cases[] = {
        {"percentage", 0, 200, {50}, 0, "sync 25% |"},
        {"two updates erase the first", 0, 200, {50, 100}, 0, "sync 25% |\b\b\b\b\b50% /"},
        {"count without total", 3, 0, {7}, 0, "sync 7 |"},
        {"spinner only", 0, 0, {1, 2}, 0, "sync  |\b\b /"},
        {"failed after an update", 0, 0, {1}, 2, "sync  |\bfailed!\n"},
        {"finished without update", 0, 0, {}, 1, "sync finishing\n"},
    };
    for (const auto &c : cases) {
        CaptureStdout();
        {
            // The inner block destroys the object before the checks below. Cases that never call
            // Done therefore rely on its end to make Active() false again, and whatever it prints
            // is still captured.
            ClientProgressText p(1);
            p.Description(&desc, c.units);
            if (c.total)
                p.Total(c.total);
            for (int64_t u : c.updates)
                EXPECT_EQ(0, p.Update(u));
            if (c.done)
                p.Done(c.done);
        }
        EXPECT_EQ(c.want, GetCapturedStdout()) << c.what;
        EXPECT_FALSE(ClientProgressText::Active()) << c.what;
    }
}

TEST(ClientProgressTextLine, The41stUpdateRedrawsTheLine)
{
    StrPtr desc("d");
    ClientProgressText p(1);
    CaptureStdout();
    p.Description(&desc, 0);
    // Forty updates, with the values 0 to 39, so that the next one is the 41st.
    for (int i = 0; i < 40; i++)
        p.Update(i);
    std::string before = GetCapturedStdout();
    // A new capture holds the 41st update alone: a carriage return and the whole line again, in
    // place of the usual backspaces.
    CaptureStdout();
    p.Update(40);
    EXPECT_EQ("\rd  |", GetCapturedStdout());
    EXPECT_EQ("d  |", before.substr(0, 4));
    CaptureStdout();
    p.Done(1);
    // An update after Done must print nothing, so only the finishing text is expected.
    p.Update(41);
    EXPECT_EQ("\bfinishing\n", GetCapturedStdout());
}

TEST(ClientProgressTextLine, OneIndicatorAtATime)
{
    ClientUserProgress ui;
    EXPECT_EQ(1, ui.ProgressIndicator());
    std::unique_ptr<ClientProgress> first(ui.CreateProgress(2, 1 << 20));
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(ClientProgressText::Active());
    // While the first indicator is running, a request for another gives null, and callers have to
    // be ready for that.
    EXPECT_EQ(nullptr, ui.CreateProgress(2));
    CaptureStdout();
    // Done alone makes room for the next indicator: the second is created while the first object
    // still exists. The capture only keeps its text off the console.
    first->Done(1);
    GetCapturedStdout();
    std::unique_ptr<ClientProgress> second(ui.CreateProgress(2));
    EXPECT_NE(nullptr, second);
    second.reset();
    // The first object goes last, after the second that replaced it, and no indicator may be left
    // active then.
    first.reset();
    EXPECT_FALSE(ClientProgressText::Active());
    EXPECT_NE(nullptr, std::unique_ptr<ClientProgress>(ui.CreateProgress(2)));
}

}  // namespace
