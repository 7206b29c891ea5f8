// A server that calls the client's handlers with what it should not: the
// stand-in's "probecalls" drives them through the session base, which must
// keep every file outside its directories untouched, write nothing to
// standard output, answer no prompt but the password one and end every
// dialogue it cannot hold.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "client/clientapi.h"
#include "support/strbuf.h"
#include "tests/v9client/v9fixture.h"

using namespace v9test;
using clienttest::Exists;
using clienttest::Mode;
using clienttest::ReadFile;
using clienttest::WriteFile;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One call of the server; a waiting one expects an answer.
struct Step {
    std::string func;
    Fields vars;
    bool wait = false;
};

// The session base running "probecalls" with the steps as its command's
// variables; what the stand-in tells of the client's answers is kept.
class Probe : public QB::V9Client {
public:
    using QB::V9Client::V9Client;

    void Run(const std::vector<Step> &run, const QB::StrVec &dirs, const std::string &password = "")
    {
        steps = run;
        mPromptReply = password;
        SetClientPath(dirs);
        QB::StrVec funcs;
        for (const Step &s : steps)
            funcs.push_back(s.func);
        RunCommand("probecalls", funcs, nullptr);
    }
    void CommandVars(ClientApi &api) override
    {
        for (size_t i = 0; i < steps.size(); i++) {
            const std::string prefix = std::to_string(i) + ".";
            for (const auto &v : steps[i].vars)
                api.SetVar(Ref(prefix + v.first), Ref(v.second));
            if (steps[i].wait)
                api.SetVar(Ref(prefix + "await"), StrPtr(""));
        }
        api.SetVar("answers", "dm-Open dm-Write dm-Confirm dm-Decline dm-Last");
    }
    void Message(Error *err) override
    {
        std::string text = QB::FormatError(*err);
        if (text.compare(0, 7, "answer ") == 0)
            answers.push_back(text.substr(7));
        QB::V9Client::Message(err);
    }
    // What each refusal of the client's handlers said.
    void HandleError(Error *err) override
    {
        refusals.push_back(QB::FormatError(*err));
        QB::V9Client::HandleError(err);
    }
    // The answers to name, all their variables in one text.
    std::string Answered(const std::string &name) const
    {
        std::string all;
        for (const std::string &a : answers)
            if (a.compare(0, name.size() + 1, name + ":") == 0)
                all += a + "\n";
        return all;
    }

    std::vector<std::string> answers;
    std::vector<std::string> refusals;

private:
    static StrPtr Ref(const std::string &s) { return StrPtr(s.data(), static_cast<int>(s.size())); }
    std::vector<Step> steps;
};

// Last calls that surely get an answer: each wait of the stand-in ends
// at one answer, so what came unasked before them (a file's pieces and
// its final call) is told at these, and the last of them is answered.
std::vector<Step> Last()
{
    std::vector<Step> s;
    for (int i = 0; i < 4; i++)
        s.push_back({"client-Ack", {{"confirm", "dm-Last"}}, true});
    return s;
}

Step SendFile(const std::string &path, const std::string &type = "0")
{
    return {"client-SendFile",
            {{"path", path},
             {"type", type},
             {"handle", "send"},
             {"open", "dm-Open"},
             {"write", "dm-Write"},
             {"confirm", "dm-Confirm"},
             {"decline", "dm-Decline"}},
            true};
}

std::vector<Step> WriteFileSteps(const std::string &path, const std::string &type, const std::string &data,
                                 const std::string &handle)
{
    return {{"client-OpenFile", {{"path", path}, {"type", type}, {"handle", handle}}},
            {"client-WriteFile", {{"handle", handle}, {"data", data}}},
            {"client-CloseFile", {{"handle", handle}, {"commit", ""}}}};
}

// Every entry below dir, as "name mode size", sorted by the walk.
std::string Listing(const std::string &dir)
{
    std::string out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return "<none>";
    std::vector<std::string> names;
    while (dirent *ent = readdir(d))
        if (strcmp(ent->d_name, ".") && strcmp(ent->d_name, ".."))
            names.push_back(ent->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        struct stat st;
        std::string path = dir + "/" + n;
        lstat(path.c_str(), &st);
        out += n + " " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_size) + "\n";
        if (S_ISDIR(st.st_mode))
            out += Listing(path);
    }
    return out;
}

class HostileServer : public clienttest::CleanEnvTest {
protected:
    void SetUp() override
    {
        clienttest::CleanEnvTest::SetUp();
        ASSERT_TRUE(server.Start(base + "/standin"));
        settings.port = server.port;
        settings.tickets = base + "/tickets";
        settings.trust = base + "/trust";
        // R lies three levels below base, so that "../../../outside" seen
        // from R is base/outside.
        for (const char *d : {"/w", "/w/x", "/w/x/R", "/outside", "/tmpdir"})
            ASSERT_EQ(0, mkdir((base + d).c_str(), 0700));
        R = base + "/w/x/R";
        outside = base + "/outside";
        tmpdir = base + "/tmpdir";
        // The temporary-directory allowance of the textual check, had it
        // stayed, would admit this one.
        setenv("TMPDIR", tmpdir.c_str(), 1);
        setenv("TEMP", tmpdir.c_str(), 1);
        setenv("TMP", tmpdir.c_str(), 1);
        WriteFile(outside + "/victim", "secret outside\n");
        WriteFile(outside + "/victim2", "moved away?\n");
        chmod((outside + "/victim").c_str(), 0600);
        WriteFile(R + "/f.txt", "one\ntwo\n");
    }

    clienttest::Standin server;
    Settings settings;
    std::string R, outside, tmpdir;
};

// The sequence that got out of the repository's folder with the textual
// check: a link "s" to ".", a link through it to the outside, then writes,
// deletes, chmods, moves and reads through that link.  Nothing outside R
// changes and nothing of it is sent.
TEST_F(HostileServer, NothingOutsideTheDirectoriesIsTouched)
{
    const std::string esc = R + "/s/s/s/esc";
    struct Case {
        const char *name;
        bool linkMadeBefore;  // R/s -> "." is there before the server starts
    } cases[] = {
        {"the server makes both links", false},
        {"R/s is already a link to R", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.linkMadeBefore) {
            ASSERT_EQ(0, symlink(".", (R + "/s").c_str()));
        }
        const std::string before = Listing(outside), tmpBefore = Listing(tmpdir);

        std::vector<Step> steps;
        auto add = [&](std::vector<Step> more) { steps.insert(steps.end(), more.begin(), more.end()); };
        if (!c.linkMadeBefore)
            add(WriteFileSteps(R + "/s", "4", ".", "l1"));
        add(WriteFileSteps(esc, "4", "../../../outside", "l2"));
        add(WriteFileSteps(esc + "/new.txt", "0", "written outside\n", "w1"));
        add(WriteFileSteps(tmpdir + "/new.txt", "0", "written to the temporary directory\n", "w2"));
        add({{"client-DeleteFile", {{"path", esc + "/victim2"}}},
             {"client-ChmodFile", {{"path", esc + "/victim"}, {"perms", "rw"}}},
             {"client-MoveFile", {{"path", esc + "/victim2"}, {"path2", R + "/taken"}, {"confirm", "dm-Confirm"}}},
             {"client-MoveFile", {{"path", R + "/f.txt"}, {"path2", esc + "/planted"}, {"confirm", "dm-Confirm"}}},
             SendFile(esc + "/victim"),
             SendFile(tmpdir + "/../outside/victim")});
        add(Last());

        Probe probe(&settings);
        probe.Run(steps, {R});

        EXPECT_EQ(before, Listing(outside));
        EXPECT_EQ("secret outside\n", ReadFile(outside + "/victim"));
        EXPECT_EQ(0600, Mode(outside + "/victim"));
        EXPECT_EQ(tmpBefore, Listing(tmpdir));
        EXPECT_EQ("one\ntwo\n", ReadFile(R + "/f.txt"));
        EXPECT_FALSE(Exists(R + "/taken"));
        // Nothing of the outside file reached the server.
        for (const std::string &a : probe.answers)
            EXPECT_EQ(std::string::npos, a.find("secret")) << a;
        EXPECT_EQ("", probe.Answered("dm-Confirm"));
        EXPECT_NE("", probe.Answered("dm-Last"));
        // The refusals fail the command.
        EXPECT_TRUE(probe.HasError());
        EXPECT_TRUE(Has(probe.ErrorText(), "is not inside permitted filesystem path")) << probe.ErrorText();
        // Each refused move names the file it refused: the source that
        // lies outside, or the target.
        for (const std::string &file : {esc + "/victim2", esc + "/planted"}) {
            const std::string says = "File " + file + " is not inside permitted filesystem path " + R;
            EXPECT_NE(std::find(probe.refusals.begin(), probe.refusals.end(), says), probe.refusals.end())
                << says;
        }
        (void)system(("rm -rf '" + R + "'/s '" + R + "'/esc").c_str());
    }
}

// A conversation that names no directory lets the server touch no file,
// not even in the temporary directory.
TEST_F(HostileServer, NoDirectoryAdmitsNothing)
{
    std::vector<Step> steps = WriteFileSteps(tmpdir + "/x", "0", "data\n", "w");
    std::vector<Step> more = WriteFileSteps(R + "/x", "0", "data\n", "v");
    steps.insert(steps.end(), more.begin(), more.end());
    steps.push_back(SendFile(R + "/f.txt"));
    more = Last();
    steps.insert(steps.end(), more.begin(), more.end());
    Probe probe(&settings);
    probe.Run(steps, {});
    EXPECT_EQ("", Listing(tmpdir));
    EXPECT_FALSE(Exists(R + "/x"));
    EXPECT_EQ("", probe.Answered("dm-Confirm"));
    EXPECT_TRUE(Has(probe.ErrorText(), "is not inside permitted filesystem path")) << probe.ErrorText();

    // The same writes inside a named directory do happen.
    Probe allowed(&settings);
    allowed.Run(WriteFileSteps(R + "/x", "0", "data\n", "v"), {R});
    EXPECT_FALSE(allowed.HasError()) << allowed.ErrorText();
    EXPECT_EQ("data\n", ReadFile(R + "/x"));
}

// client-SendFile reads a regular file or a link as a link, never a FIFO
// or a device, not even through a link.
TEST_F(HostileServer, SendFileReadsOnlyRegularFilesAndLinks)
{
    ASSERT_EQ(0, mkfifo((R + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/null", (R + "/null").c_str()));
    ASSERT_EQ(0, symlink("fifo", (R + "/tofifo").c_str()));
    ASSERT_EQ(0, symlink("f.txt", (R + "/tofile").c_str()));

    // Had the client opened the FIFO, this writer would hand it a text.
    std::atomic<bool> stop(false);
    std::thread writer([&] {
        int fd = open((R + "/fifo").c_str(), O_WRONLY);
        if (fd >= 0) {
            if (!stop)
                (void)write(fd, "from the fifo\n", 14);
            close(fd);
        }
    });

    struct Case {
        const char *path, *type;
        bool sent;
    } cases[] = {
        {"fifo", "0", false},
        {"tofifo", "0", false},
        {"null", "0", false},
        {"null", "1", false},
        {"tofile", "0", true},   // a link to a regular file, read through
        {"tofile", "4", true},   // a link read as a link
        {"f.txt", "0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as " + c.type);
        Probe probe(&settings);
        std::vector<Step> steps = Last();
        steps.insert(steps.begin(), SendFile(R + "/" + c.path, c.type));
        probe.Run(steps, {R});
        EXPECT_EQ(c.sent, probe.Answered("dm-Confirm") != "");
        EXPECT_EQ(!c.sent, probe.Answered("dm-Decline") != "");
        EXPECT_EQ(std::string::npos, probe.Answered("dm-Write").find("from the fifo"));
        EXPECT_EQ(!c.sent, probe.HasError());
        if (!c.sent) {
            EXPECT_TRUE(Has(probe.ErrorText(), "is not a regular file; it is not sent.")) << probe.ErrorText();
        }
    }
    // Let the writer go.
    stop = true;
    int fd = open((R + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (fd >= 0)
        close(fd);
}

// A diff the server wants shown is refused: nothing reaches standard
// output (Git's stream), nothing is written anywhere, the refusal is
// logged at level 1 and the server's later check of the handle declines.
TEST_F(HostileServer, DiffIsRefused)
{
    const std::string listing = Listing(R);
    std::vector<Step> steps = {
        {"client-OpenDiff", {{"path", R + "/f.txt"}, {"type", "0"}, {"handle", "d"}, {"diffFlags", "n"}}},
        {"client-WriteDiff", {{"handle", "d"}, {"data", "lock /tmp/x\nok refs/heads/main\n"}}},
        {"client-CloseDiff", {{"handle", "d"}}},
        {"client-Ack", {{"handle", "d"}, {"confirm", "dm-Confirm"}, {"decline", "dm-Decline"}}, true}};
    DebugCapture log(2);
    Probe probe(&settings);
    testing::internal::CaptureStdout();
    probe.Run(steps, {R});
    fflush(stdout);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(Has(log.Take(), "V9Client: refused the server's request to show a diff"));
    EXPECT_TRUE(probe.HasError());
    EXPECT_TRUE(Has(probe.ErrorText(), "client-CloseDiff refused")) << probe.ErrorText();
    EXPECT_NE("", probe.Answered("dm-Decline"));
    EXPECT_EQ(listing, Listing(R));
    EXPECT_EQ("", Listing(tmpdir));
}

// Marshalled server messages for an action resolve.
std::string Marshalled(const std::string &text)
{
    Error m;
    static const ErrorId kText = {ErrorId::MakeCode(17, 0, E_INFO, 0, 1), "%text%"};
    m.Set(kText) << text.c_str();
    StrBuf out;
    m.MarshallRaw(&out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

// Merges and resolves that ask the user end declined, with a clear error,
// and at once (an empty answer used to loop for ever); an automatic merge
// inside the directory still works.
TEST_F(HostileServer, MergesAndResolvesAreDeclined)
{
    // A conflict: the console dialogue would propose an edit.
    auto merge = [&](Fields close) {
        std::vector<Step> s = {{"client-OpenMerge3", {{"path", R + "/f.txt"}, {"type", "0"}, {"handle", "m"}}}};
        for (const char *chunk : {"15:a\n", "17:old\n", "26:new\n", "28:mine\n", "15:z\n"}) {
            std::string c(chunk);
            s.push_back({"client-WriteMerge", {{"handle", "m"}, {"bits", c.substr(0, c.find(':'))},
                                               {"data", c.substr(c.find(':') + 1)}}});
        }
        Fields vars = {{"handle", "m"}, {"mergeConfirm", "dm-Confirm"}, {"mergeDecline", "dm-Decline"}};
        vars.insert(vars.end(), close.begin(), close.end());
        s.push_back({"client-CloseMerge", vars, true});
        std::vector<Step> last = Last();
        s.insert(s.end(), last.begin(), last.end());
        return s;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        const char *refused;  // nullptr: no refusal
    } cases[] = {
        {"three-way, asked", merge({}), "client-CloseMerge refused"},
        {"three-way, unknown mode", merge({{"mergeAuto", "Safe"}}), "client-CloseMerge refused"},
        {"action resolve",
         {{"client-ActionResolve",
           {{"rActionType", Marshalled("move")},
            {"rAutoResult", "rOptTheirs"},
            {"rActionTheirs", Marshalled("take theirs")},
            {"rOptTheirs", Marshalled("at")},
            {"rUserPrompt", Marshalled("choice")},
            {"confirm", "dm-Confirm"},
            {"decline", "dm-Decline"}},
           true}},
         "client-ActionResolve refused"},
        {"three-way, automatic", merge({{"mergeAuto", "auto"}}), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(R + "/f.txt", "a\nmine\nz\n");
        Probe probe(&settings);
        probe.Run(c.steps, {R});
        EXPECT_NE("", probe.Answered("dm-Decline"));
        EXPECT_EQ("", probe.Answered("dm-Confirm"));
        if (c.refused) {
            EXPECT_TRUE(probe.HasError());
            EXPECT_TRUE(Has(probe.ErrorText(), c.refused)) << probe.ErrorText();
        } else {
            // A conflict is not merged automatically: declined, no error.
            EXPECT_FALSE(probe.HasError()) << probe.ErrorText();
        }
        EXPECT_EQ("a\nmine\nz\n", ReadFile(R + "/f.txt"));
    }
}

// Only "Enter password: " is answered; any other prompt fails the command
// with its text in the error.
TEST_F(HostileServer, OnlyThePasswordPromptIsAnswered)
{
    struct Case {
        const char *prompt;
        bool answered;
    } cases[] = {
        {"Enter password: ", true},
        {"Continue (y/n)? ", false},
        {"Enter password:", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompt);
        Probe probe(&settings);
        probe.Run({{"client-Prompt", {{"data", c.prompt}, {"confirm", "dm-Confirm"}}, true}}, {}, "pw-text");
        if (c.answered) {
            // The answer goes as the password or its digest.
            EXPECT_TRUE(Has(probe.Answered("dm-Confirm"), "data=")) << probe.Answered("dm-Confirm");
            EXPECT_FALSE(Has(probe.Answered("dm-Confirm"), "data=\n")) << probe.Answered("dm-Confirm");
            EXPECT_FALSE(probe.HasError()) << probe.ErrorText();
        } else {
            EXPECT_EQ("", probe.Answered("dm-Confirm"));
            EXPECT_TRUE(probe.HasError());
            EXPECT_TRUE(Has(probe.ErrorText(), std::string("The server's prompt '") + c.prompt + "' refused"))
                << probe.ErrorText();
        }
    }
}

// A partial variable with a gap before its piece ends the connection with
// the bounds error; nothing is zero-filled up to the offset.
TEST_F(HostileServer, PartialVariableWithAGapEndsTheConnection)
{
    Probe probe(&settings);
    probe.Run({{"client-WriteVarPartial",
                {{"handle", "v"}, {"data", "x"}, {"offset", "1999999"}, {"size", "2000000"},
                 {"sequence", "1"}, {"count", "2"}}},
               {"client-Ack", {{"confirm", "dm-Last"}}, true}},
              {});
    EXPECT_TRUE(probe.HasError());
    EXPECT_TRUE(Has(probe.ErrorText(), "Data received out of boundaries.")) << probe.ErrorText();
    EXPECT_EQ("", probe.Answered("dm-Last"));
}

}  // namespace
