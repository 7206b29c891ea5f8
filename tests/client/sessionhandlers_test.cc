// The session-level, prompt and output handlers against the stand-in:
// commands of a test family send the client the calls that a real server
// sends, and what reaches the ClientUser, and what the client answers,
// is checked on both ends.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clienthandles.h"
#include "client/clientprogress.h"
#include "files/tickets.h"
#include "net/nettransport.h"
#include "standin/conversation.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/msgs.h"
#include "support/tunable.h"
#include "tests/client/clienttest.h"

using namespace clienttest;
using standin::Command;

namespace {

std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

void SetBytes(standin::Session &s, const char *name, const std::string &value)
{
    s.SetVar(StrPtr(name), StrPtr(value.data(), static_cast<int>(value.size())));
}

// "name=value" operands as variables of the next call; a bare "name" is
// an empty variable.
void SetArgs(standin::Session &s, const std::vector<std::string> &args, size_t from)
{
    for (size_t i = from; i < args.size(); i++) {
        size_t eq = args[i].find('=');
        std::string name = args[i].substr(0, eq);
        SetBytes(s, name.c_str(), eq == std::string::npos ? "" : args[i].substr(eq + 1));
    }
}

std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1)
        out.push_back(text.substr(at, next - at));
    out.push_back(text.substr(at));
    return out;
}

// Two partial records, then one whole one.
void TTagged(Command &cmd, Error *)
{
    standin::Session &s = cmd.GetSession();
    s.SetVar("p1", "a");
    s.Send("client-FstatPartial");
    s.SetVar("p2", "b");
    s.Send("client-FstatPartial");
    cmd.Tagged({{"depotFile", "//d/f"}, {"otherOpen0", "ann"}});
}

void TBinary(Command &cmd, Error *)
{
    SetBytes(cmd.GetSession(), "data", std::string("\0\x01\xff" "bin", 6));
    cmd.GetSession().Send("client-OutputBinary");
}

const ErrorId kInfo = {ErrorId::MakeCode(6, 990, E_INFO, 0, 0), "just so you know"};
const ErrorId kWarn = {ErrorId::MakeCode(6, 991, E_WARN, 0, 1), "careful with %what%"};
const ErrorId kFailed = {ErrorId::MakeCode(6, 992, E_FAILED, 0, 0), "that failed"};
const ErrorId kFatal = {ErrorId::MakeCode(6, 993, E_FATAL, 0, 0), "that was fatal"};

void TMessages(Command &cmd, Error *)
{
    for (const ErrorId *id : {&kInfo, &kWarn, &kFailed, &kFatal}) {
        Error m;
        m.Set(*id);
        if (id == &kWarn)
            m << "knives";
        cmd.Message(m);
    }
}

void TInput(Command &cmd, Error *e)
{
    std::string data;
    if (standin::InputData(cmd.GetSession(), &data, e))
        cmd.Tagged({{"got", data}});
}

// client-Ack with "confirm" and "decline"; the operands go along.
void TAck(Command &cmd, Error *e)
{
    standin::Session &s = cmd.GetSession();
    SetArgs(s, cmd.Args(), 0);
    s.SetVar("confirm", "dm-Yes");
    s.SetVar("decline", "dm-No");
    standin::Conversation talk(s);
    std::string syncTime;
    talk.Expect("dm-Yes", [&](Rpc *rpc, Error *) { syncTime = Text(rpc->GetVar("syncTime")); });
    talk.Expect("dm-No", [](Rpc *, Error *) {});
    if (talk.Call("client-Ack", e))
        cmd.Tagged({{"answer", talk.Answer()}, {"syncTime", syncTime}});
}

// One client-WriteVarPartial per operand "handle:offset:data:size:sequence:count".
void TVarPartial(Command &cmd, Error *)
{
    standin::Session &s = cmd.GetSession();
    for (const std::string &piece : cmd.Args()) {
        std::vector<std::string> f = Split(piece, ':');
        SetBytes(s, "handle", f[0]);
        SetBytes(s, "offset", f[1]);
        SetBytes(s, "data", f[2]);
        SetBytes(s, "size", f[3]);
        SetBytes(s, "sequence", f[4]);
        SetBytes(s, "count", f[5]);
        s.Send("client-WriteVarPartial");
    }
}

// client-Progress messages, one per operand, each "name=value,...".
void TProgress(Command &cmd, Error *)
{
    standin::Session &s = cmd.GetSession();
    for (const std::string &msg : cmd.Args()) {
        SetArgs(s, Split(msg, ','), 0);
        s.Send("client-Progress");
    }
}

// Operand 0 is the client function; the rest are its variables.
void TSend(Command &cmd, Error *)
{
    standin::Session &s = cmd.GetSession();
    SetArgs(s, cmd.Args(), 1);
    s.Send(cmd.Args()[0].c_str());
}

const ErrorId kFailed2 = {ErrorId::MakeCode(6, 994, E_FAILED, 0, 1), "that failed: %why%"};

// client-HandleError with an error in its text form, of severity operand 0.
void THandleError(Command &cmd, Error *)
{
    Error m;
    if (cmd.Args()[0] == "warning") {
        m.Set(kWarn) << "text";
    } else {
        m.Set(kFailed2) << "reasons";
    }
    StrBuf text;
    m.MarshallText(&text);
    SetBytes(cmd.GetSession(), "data", std::string(text.Text(), static_cast<size_t>(text.Length())));
    cmd.GetSession().Send("client-HandleError");
}

// client-EditData of operand 0; "compare" when operand 1 is "compare".
void TEdit(Command &cmd, Error *e)
{
    standin::Session &s = cmd.GetSession();
    SetBytes(s, "data", cmd.Args()[0]);
    if (cmd.Args().size() > 1)
        s.SetVar("compare", "");
    s.SetVar("confirm", "dm-Edited");
    s.SetVar("decline", "dm-Declined");
    standin::Conversation talk(s);
    std::string data, compare;
    auto take = [&](Rpc *rpc, Error *) {
        data = Text(rpc->GetVar("data"));
        compare = Text(rpc->GetVar("compare"));
    };
    talk.Expect("dm-Edited", take);
    talk.Expect("dm-Declined", take);
    if (talk.Call("client-EditData", e))
        cmd.Tagged({{"answer", talk.Answer()}, {"data", data}, {"compare", compare}});
}

void TPing(Command &cmd, Error *e)
{
    standin::Session &s = cmd.GetSession();
    s.SetVar("fileSize", "2000000");
    s.SetVar("token", "tk");
    s.SetVar("tag", "t1");
    standin::Conversation talk(s);
    std::string desc, token, tag;
    talk.Expect("dm-Ping", [&](Rpc *rpc, Error *) {
        desc = Text(rpc->GetVar("desc"));
        token = Text(rpc->GetVar("token"));
        tag = Text(rpc->GetVar("tag"));
    });
    if (talk.Call("client-Ping", e))
        cmd.Tagged({{"desclen", std::to_string(desc.size())},
                    {"allb", desc.find_first_not_of('b') == std::string::npos ? "yes" : "no"},
                    {"token", token},
                    {"tag", tag}});
}

// One prompt per operand group, separated by "--": operand 0 of a group
// is the prompt text, the rest its fields ("noecho", "digest=salt", ...).
// Each answer comes back as a tagged record.
void TPrompt(Command &cmd, Error *e)
{
    std::vector<std::vector<std::string>> groups(1);
    for (const std::string &a : cmd.Args()) {
        if (a == "--")
            groups.emplace_back();
        else
            groups.back().push_back(a);
    }
    for (const auto &g : groups) {
        standin::PromptRequest r;
        r.text = g[0];
        for (size_t i = 1; i < g.size(); i++) {
            size_t eq = g[i].find('=');
            std::string name = g[i].substr(0, eq), value = eq == std::string::npos ? "" : g[i].substr(eq + 1);
            if (name == "noecho")
                r.noEcho = true;
            else if (name == "noprompt")
                r.noPrompt = true;
            else if (name == "truncate")
                r.truncate = true;
            else if (name == "digest")
                r.digest = value;
            else if (name == "mangle")
                r.mangle = value;
            else if (name == "user")
                r.user = value;
            else if (name == "data2")
                r.data2 = true;
        }
        standin::PromptAnswer answer;
        if (!standin::Prompt(cmd.GetSession(), r, &answer, e))
            return;
        cmd.Tagged({{"data", answer.data}, {"daddr", answer.daddr}});
    }
}

const standin::CommandRow kRows[] = {
    {"user-t-tagged", TTagged, "", 0, "t-tagged", standin::CMD_NO_LOGIN},
    {"user-t-binary", TBinary, "", 0, "t-binary", standin::CMD_NO_LOGIN},
    {"user-t-messages", TMessages, "", 0, "t-messages", standin::CMD_NO_LOGIN},
    {"user-t-input", TInput, "", 0, "t-input", standin::CMD_NO_LOGIN},
    {"user-t-ack", TAck, "", 0, "t-ack [var=value ...]", standin::CMD_NO_LOGIN},
    {"user-t-varpartial", TVarPartial, "", 0, "t-varpartial piece ...", standin::CMD_NO_LOGIN},
    {"user-t-progress", TProgress, "", 0, "t-progress message ...", standin::CMD_NO_LOGIN},
    {"user-t-send", TSend, "", 0, "t-send func [var=value ...]", standin::CMD_NO_LOGIN},
    {"user-t-handleerror", THandleError, "", Options::OPT_ONE, "t-handleerror severity",
     standin::CMD_NO_LOGIN},
    {"user-t-edit", TEdit, "", 0, "t-edit text [compare]", standin::CMD_NO_LOGIN},
    {"user-t-ping", TPing, "", 0, "t-ping", standin::CMD_NO_LOGIN},
    {"user-t-prompt", TPrompt, "", 0, "t-prompt text [field ...] [-- ...]", standin::CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const standin::CommandFamily kFamily = {"c2-test", kRows};

class SessionUser : public Recorder {
public:
    void OutputBinary(const char *data, int length) override { binary.append(data, length); }
    void OutputError(const char *text) override { outErrors.push_back(text); }
    void OutputText(const char *data, int length) override { text.append(data, length); }
    void InputData(StrBuf *buf, Error *e) override
    {
        if (inputFails)
            e->Set(MsgClient::EofReadingTerminal);
        else
            buf->Set(input.c_str());
    }
    ClientProgress *CreateProgress(int type) override
    {
        return wantProgress ? new LogProgress(&progress, type) : nullptr;
    }
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, int, Error *) override
    {
        prompts.push_back(Text(&msg) + (noEcho ? " [noecho]" : ""));
        rsp.Set(answers.empty() ? "" : answers.front().c_str());
        if (!answers.empty())
            answers.erase(answers.begin());
    }
    void OpenUrl(const StrPtr &url) override { urls.push_back(Text(&url)); }
    void ErrorPause(char *text, Error *) override { pauses.push_back(text); }
    // Appends edit to the text; records the file and its mode.
    void Edit(FileSys *f, Error *e) override
    {
        editPath = f->Name()->Text();
        struct stat st;
        editMode = stat(editPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
        if (editFails) {
            e->Set(MsgClient::EofReadingTerminal);
            return;
        }
        std::ofstream(editPath, std::ios::app) << edit;
    }

    // The tagged records, each "name=value;..." (OutputStat overridden
    // only when statRecords is set).
    void OutputStat(StrDict *vars) override
    {
        if (!statRecords) {
            ClientUser::OutputStat(vars);
            return;
        }
        std::string rec;
        StrPtr name, value;
        for (int i = 0; vars->GetVarAt(i, name, value); i++)
            if (!(name == "func"))
                rec += Text(&name) + "=" + Text(&value) + ";";
        stats.push_back(rec);
    }
    int OutputStatPartial(StrDict *vars) override
    {
        if (!takePartial)
            return 0;
        StrPtr name, value;
        std::string rec = "partial:";
        for (int i = 0; vars->GetVarAt(i, name, value); i++)
            if (!(name == "func"))
                rec += Text(&name) + "=" + Text(&value) + ";";
        stats.push_back(rec);
        return 1;
    }

    // A value of the i-th tagged record.
    std::string Field(size_t i, const std::string &name) const
    {
        if (i >= stats.size())
            return "<no record>";
        std::string key = name + "=";
        const std::string &rec = stats[i];
        for (size_t at = 0; at < rec.size();) {
            size_t end = rec.find(';', at);
            if (!rec.compare(at, key.size(), key))
                return rec.substr(at + key.size(), end - at - key.size());
            at = end + 1;
        }
        return "<unset>";
    }

    bool statRecords = true;
    bool takePartial = false;
    bool wantProgress = true;
    bool inputFails = false;
    bool editFails = false;
    std::string edit;
    std::string editPath;
    int editMode = -1;
    std::vector<std::string> pauses;
    std::string input;
    std::string binary;
    std::string text;
    std::vector<std::string> outErrors;
    std::vector<std::string> stats;
    std::vector<std::string> progress;
    std::vector<std::string> prompts;
    std::vector<std::string> answers;
    std::vector<std::string> urls;
};

class SessionHandlers : public CleanEnvTest {
protected:
    void Start(int level = standin::kDefaultServerLevel)
    {
        ASSERT_TRUE(server.Start(base, {&kFamily}, level));
        Connect();
    }
    void Connect()
    {
        if (api) {
            Error e;
            api->Final(&e);
        }
        api.reset();
        client.reset(new Client);
        api.reset(new ClientApi(client.get()));
        api->SetPort(server.port.c_str());
        api->SetProtocol("tag", "");
        Error e;
        api->Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
    }
    void Run(const char *func, std::vector<std::string> args, ClientUser *ui)
    {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        api->SetArgv(static_cast<int>(argv.size()), argv.data());
        api->Run(func, ui);
    }
    void TearDown() override
    {
        if (api) {
            Error e;
            api->Final(&e);
        }
        api.reset();
        client.reset();
        CleanEnvTest::TearDown();
    }

    LocalStandin server;
    std::unique_ptr<Client> client;
    std::unique_ptr<ClientApi> api;
};

TEST_F(SessionHandlers, TaggedOutputGathersPartialRecords)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Without OutputStatPartial the partial variables come with the record.
    SessionUser whole;
    Run("t-tagged", {}, &whole);
    ASSERT_EQ(1u, whole.stats.size());
    EXPECT_EQ("p1=a;p2=b;depotFile=//d/f;otherOpen0=ann;", whole.stats[0]);

    // A ClientUser that takes them gets them at once, and the record
    // only its own.
    SessionUser taker;
    taker.takePartial = true;
    Run("t-tagged", {}, &taker);
    EXPECT_EQ((std::vector<std::string>{"partial:p1=a;", "partial:p2=b;",
                                        "depotFile=//d/f;otherOpen0=ann;"}),
              taker.stats);

    // The default OutputStat: one info line per field, "other" fields one
    // level deeper, a blank level-0 line after the record.
    SessionUser lines;
    lines.statRecords = false;
    Run("t-tagged", {}, &lines);
    EXPECT_EQ((std::vector<std::string>{"1p1 a", "1p2 b", "1depotFile //d/f", "2otherOpen0 ann",
                                        "0"}),
              lines.info);
    EXPECT_EQ(0, api->GetErrors());
}

TEST_F(SessionHandlers, BinaryOutputAndMessagesBySeverity)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-binary", {}, &ui);
    EXPECT_EQ(std::string("\0\x01\xff" "bin", 6), ui.binary);

    Run("t-messages", {}, &ui);
    EXPECT_EQ((std::vector<std::string>{"just so you know", "careful with knives", "that failed",
                                        "that was fatal"}),
              ui.messages);
    EXPECT_EQ((std::vector<int>{E_INFO, E_WARN, E_FAILED, E_FATAL}), ui.severities);
    // Failed and fatal count; information and warnings do not.
    EXPECT_EQ(2, api->GetErrors());
    EXPECT_EQ(0, api->Dropped());
    EXPECT_EQ(2, ui.finished);
    Error e;
    EXPECT_EQ(1, api->Final(&e));
}

TEST_F(SessionHandlers, InputDataAnswersTheServerEvenWhenReadingFailed)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    ui.input = "Description:\n\tform text\n";
    Run("t-input", {}, &ui);
    EXPECT_EQ("Description:\n\tform text\n", ui.Field(0, "got"));

    EXPECT_EQ(0, api->Dropped());

    // The server gets its (empty) answer and the command does not hang;
    // the failure itself ends the connection like any handler's failure.
    SessionUser failing;
    failing.inputFails = true;
    Run("t-input", {}, &failing);
    ASSERT_EQ(1u, failing.errors.size());
    EXPECT_NE(std::string::npos, failing.errors[0].find("EOF reading terminal."))
        << failing.errors[0];
    EXPECT_EQ(1, failing.finished);
}

TEST_F(SessionHandlers, AckConfirmsOrDeclinesByTheHandlesErrors)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-ack", {}, &ui);
    EXPECT_EQ("dm-Yes", ui.Field(0, "answer"));
    EXPECT_EQ("", ui.Field(0, "syncTime"));

    // A pending modification time goes with the confirmation, once.
    client->SetSyncTime(1700000000);
    Run("t-ack", {"handle=h"}, &ui);
    EXPECT_EQ("dm-Yes", ui.Field(1, "answer"));
    EXPECT_EQ("1700000000", ui.Field(1, "syncTime"));
    Run("t-ack", {}, &ui);
    EXPECT_EQ("", ui.Field(2, "syncTime"));

    // A handle that recorded an error (an earlier failed write, say) is
    // declined; the error is used up by it.
    Error failed;
    failed.Set(MsgClient::DataOutOfBounds);
    client->GetHandles()->SetError(StrPtr("h"), &failed);
    client->SetSyncTime(5);
    Run("t-ack", {"handle=h"}, &ui);
    EXPECT_EQ("dm-No", ui.Field(3, "answer"));
    Run("t-ack", {"handle=h"}, &ui);
    EXPECT_EQ("dm-Yes", ui.Field(4, "answer"));
    // The declined call cleared the pending time too.
    EXPECT_EQ("", ui.Field(4, "syncTime"));
}

TEST_F(SessionHandlers, PartialVariablesStayWithinTheirBounds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    // Pieces in order, and one that writes again over what came.
    Run("t-varpartial", {"v:0:hello :11:0:3", "v:6:world:11:1:3", "v:6:W:11:2:3"}, &ui);
    EXPECT_TRUE(ui.errors.empty());
    auto *v = dynamic_cast<ClientVarHandle *>(client->GetHandles()->Get(StrPtr("v"), nullptr));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ("hello World", Text(&v->value));
    EXPECT_EQ(3, v->pieces);
    EXPECT_EQ(11, *client->PartialVarBytes());
    delete v;
    EXPECT_EQ(0, *client->PartialVarBytes());

    // What does not fit ends the connection at once, and the variable's
    // memory goes with it.
    Tunables::SetValue(TUNE_NET_PARTIALVARS_MAX, 8);
    struct {
        const char *name;
        std::vector<std::string> pieces;
        int64_t heldAfter;  // what the other variables still hold
    } bad[] = {
        {"ends beyond the announced size", {"a:0:abc:4:0:2", "a:2:xyz:4:1:2"}, 0},
        {"a sequence beyond the count", {"b:0:ab:4:5:2"}, 0},
        {"more than one buffer can hold", {"c:0:ab:4294967296:0:1"}, 0},
        {"a negative offset", {"d:-1:ab:4:0:1"}, 0},
        {"a gap before the piece", {"e:0:ab:8:0:2", "e:5:cd:8:1:2"}, 0},
        {"a gap at the start", {"e:1999999:x:2000000:1:2"}, 0},
        {"an offset at the integer limit", {"h:9223372036854775807:x:11:0:2"}, 0},
        {"over the connection's limit", {"f:0:abcde:5:0:1", "g:0:abcd:4:0:1"}, 5},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Connect());
        SessionUser u;
        std::vector<std::string> pieces = c.pieces;
        // Never reached: the connection is gone.
        pieces.push_back("z:0:zz:2:0:1");
        Run("t-varpartial", pieces, &u);
        ASSERT_FALSE(u.errors.empty());
        EXPECT_NE(std::string::npos, u.errors[0].find("Data received out of boundaries.")) << u.errors[0];
        EXPECT_NE(std::string::npos, u.errors[0].find("Fatal client error; disconnecting!")) << u.errors[0];
        EXPECT_TRUE(client->Dropped() || !client->GetTransport());
        EXPECT_EQ(nullptr, dynamic_cast<ClientVarHandle *>(client->GetHandles()->Get(StrPtr("z"), nullptr)));
        EXPECT_EQ(c.heldAfter, *client->PartialVarBytes());
    }
    Tunables::SetValue(TUNE_NET_PARTIALVARS_MAX, 67108864);
}

TEST_F(SessionHandlers, ProgressSeriesDriveOneIndicatorEach)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-progress",
        {"handle=p,type=3,desc=Sending,units=2,total=100", "handle=p,update=50",
         "handle=q,type=1,total=7", "handle=p,update=100,done=0", "handle=q,done=1"},
        &ui);
    EXPECT_EQ((std::vector<std::string>{"new 3", "desc Sending 2", "total 100", "update 50",
                                        "new 1", "total 7", "update 100", "done 1", "deleted",
                                        "done 2", "deleted"}),
              ui.progress);
    // Both handles are gone with their series.
    EXPECT_EQ(nullptr, client->GetHandles()->Get(StrPtr("p"), nullptr));
    EXPECT_EQ(nullptr, client->GetHandles()->Get(StrPtr("q"), nullptr));

    // A ClientUser that shows no progress gets nothing, nothing is kept,
    // and the rest of the series (without "type") is passed over.
    SessionUser quiet;
    quiet.wantProgress = false;
    Run("t-progress", {"handle=r,type=3,total=5", "handle=r,update=1"}, &quiet);
    EXPECT_TRUE(quiet.progress.empty());
    EXPECT_EQ(nullptr, client->GetHandles()->Get(StrPtr("r"), nullptr));
    EXPECT_EQ(0, api->GetErrors()) << (ui.errors.empty() ? "" : ui.errors[0])
                                   << (quiet.errors.empty() ? "" : quiet.errors[0]);
}

TEST_F(SessionHandlers, PingEchoesAndCapsTheDescription)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-ping", {}, &ui);
    EXPECT_EQ("1000000", ui.Field(0, "desclen"));
    EXPECT_EQ("yes", ui.Field(0, "allb"));
    EXPECT_EQ("tk", ui.Field(0, "token"));
    EXPECT_EQ("t1", ui.Field(0, "tag"));
}

TEST_F(SessionHandlers, AMissingRequiredVariableEndsTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-send", {"client-OutputBinary"}, &ui);
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find("Required parameter 'data' not set!"))
        << ui.errors[0];
    EXPECT_NE(std::string::npos, ui.errors[0].find("Fatal client error; disconnecting!"));
    EXPECT_EQ(1, api->GetFatals());
    EXPECT_EQ(1, api->GetErrors());
    EXPECT_TRUE(ui.binary.empty());

    // The connection is given up: what is left of that command never
    // reaches the next one, which fails at once instead.
    EXPECT_TRUE(client->Dropped() || !client->GetTransport());
    SessionUser next;
    Run("t-tagged", {}, &next);
    EXPECT_TRUE(next.stats.empty());
    EXPECT_EQ((std::vector<std::string>{"Partner exited unexpectedly."}), next.messages);
    Error e;
    EXPECT_EQ(1, api->Final(&e));
}

TEST_F(SessionHandlers, OutputHandlers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-send", {"client-OutputInfo", "data=two", "level=2x"}, &ui);
    Run("t-send", {"client-OutputInfo", "data=zero"}, &ui);
    EXPECT_EQ((std::vector<std::string>{"2two", "0zero"}), ui.info);

    Run("t-send", {"client-OutputText", "data=some text", "trans=no"}, &ui);
    EXPECT_EQ("some text", ui.text);

    Run("t-send", {"client-OutputError", "data=only a warning", "warning"}, &ui);
    EXPECT_EQ(0, api->GetErrors());
    Run("t-send", {"client-OutputError", "data=an error"}, &ui);
    EXPECT_EQ((std::vector<std::string>{"only a warning", "an error"}), ui.outErrors);
    EXPECT_EQ(1, api->GetErrors());

    // An error handed over as text is counted by its severity.
    Run("t-handleerror", {"warning"}, &ui);
    EXPECT_EQ(1, api->GetErrors());
    Run("t-handleerror", {"failed"}, &ui);
    EXPECT_EQ((std::vector<std::string>{"careful with text", "that failed: reasons"}), ui.errors);
    EXPECT_EQ(2, api->GetErrors());
    EXPECT_EQ(0, api->Dropped());
}

TEST_F(SessionHandlers, EditDataSendsTheEditedTextBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct {
        std::string edit;
        bool compare, fails;
        const char *answer, *data, *compareResult;
    } cases[] = {
        {"Owner:\tann\n", true, false, "dm-Edited", "Description:\nOwner:\tann\n", "diff"},
        {"", true, false, "dm-Edited", "Description:\n", "same"},
        {"more\n", false, false, "dm-Edited", "Description:\nmore\n", ""},
        // A failed edit declines, with the text as it was read back (none).
        {"", true, true, "dm-Declined", "", "diff"},
    };
    for (const auto &c : cases) {
        SessionUser ui;
        ui.edit = c.edit;
        ui.editFails = c.fails;
        std::vector<std::string> args = {"Description:\n"};
        if (c.compare)
            args.push_back("compare");
        Run("t-edit", args, &ui);
        EXPECT_EQ(c.answer, ui.Field(0, "answer")) << c.edit;
        EXPECT_EQ(c.data, ui.Field(0, "data")) << c.edit;
        EXPECT_EQ(c.compareResult, ui.Field(0, "compare")) << c.edit;
        // The form was for the owner's eyes only, and is gone afterwards.
        ASSERT_FALSE(ui.editPath.empty());
        EXPECT_EQ(0600, ui.editMode) << std::oct << ui.editMode;
        EXPECT_NE(0, access(ui.editPath.c_str(), F_OK)) << ui.editPath;
        EXPECT_EQ(c.fails ? 1u : 0u, ui.errors.size());
    }
}

TEST_F(SessionHandlers, ErrorPauseAndSetPasswordForms)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    Run("t-send", {"client-ErrorPause", "data=stop here"}, &ui);
    EXPECT_EQ((std::vector<std::string>{"stop here"}), ui.pauses);

    std::string tickets = home + "/tickets";
    client->SetTicketFile(tickets.c_str());
    StrBuf path(tickets.c_str());
    auto entry = [&](const std::string &key, const char *user) {
        Tickets t(&path);
        const char *v = t.GetTicket(StrPtr(key.c_str()), StrPtr(user));
        return std::string(v ? v : "");
    };
    const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";

    // "output": shown, never stored.
    Run("t-send", {"client-SetPassword", "data=" + ticket, "data2=login", "output"}, &ui);
    EXPECT_EQ(ticket, ui.messages.back());
    EXPECT_NE(0, access(tickets.c_str(), F_OK));

    // A login ticket without "serverAddress" goes under the port; with it,
    // under that address; the session goes on with it.
    Run("t-send", {"client-SetPassword", "data=" + ticket, "data2=login", "user=ann"}, &ui);
    EXPECT_EQ(ticket, entry(server.port, "ann"));
    EXPECT_EQ(ticket, Text(&client->GetPassword()));
    Run("t-send",
        {"client-SetPassword", "data=" + ticket, "data2=login", "user=ann", "serverAddress=10.0.0.1:99"},
        &ui);
    EXPECT_EQ(ticket, entry("10.0.0.1:99", "ann"));

    // Logout removes both.
    Run("t-send", {"client-SetPassword", "data=", "data2=logout", "user=ann", "serverAddress=10.0.0.1:99"},
        &ui);
    EXPECT_EQ("", entry("10.0.0.1:99", "ann"));
    EXPECT_EQ("", entry(server.port, "ann"));

    // Anything else is a new password for this session, never stored.
    Run("t-send", {"client-SetPassword", "data=n3w-pw"}, &ui);
    EXPECT_EQ("n3w-pw", Text(&client->GetPassword()));
    EXPECT_EQ(std::string::npos, EnviroFile().find("n3w-pw"));
    EXPECT_EQ(0, api->GetErrors()) << (ui.errors.empty() ? "" : ui.errors[0]);
}

TEST_F(SessionHandlers, OpenUrlTakesOnlyWebAddresses)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct {
        const char *url;
        bool opened;
    } cases[] = {
        {"https://example.invalid/login", true},
        // The scheme is compared under the client's case rule (exact here).
        {"HTTP://example.invalid/", StrPtr::CaseMode != 0},
        {"ftp://example.invalid/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http:/", false},
    };
    int errors = 0;
    for (const auto &c : cases) {
        SessionUser ui;
        Run("t-send", {"client-OpenUrl", std::string("url=") + c.url}, &ui);
        if (c.opened) {
            EXPECT_EQ((std::vector<std::string>{c.url}), ui.urls);
            EXPECT_TRUE(ui.errors.empty());
        } else {
            EXPECT_TRUE(ui.urls.empty()) << c.url;
            EXPECT_EQ((std::vector<std::string>{
                          "Can't navigate to URL: protocol must either be http or https!"}),
                      ui.errors)
                << c.url;
            errors++;
        }
    }
    EXPECT_EQ(errors, api->GetErrors());
    EXPECT_EQ(0, api->Dropped());
}

// The answers to prompts, computed here the way the server checks them.
std::string Md5(const std::string &text)
{
    MD5 md5;
    md5.Update(text.data(), text.size());
    StrBuf out;
    md5.Final(&out);
    return out.Text();
}

class PromptVariants : public SessionHandlers {
protected:
    // The address the client binds digested answers to: the server's end.
    std::string Daddr() { return Text(client->GetPeerAddress(NAF_PORT)); }
};

TEST_F(PromptVariants, EachAnswerIsSentAsTheServerAsked)
{
    for (int level : {60, 28, 19}) {
        LocalStandin local;
        ASSERT_TRUE(local.Start(base + "/l" + std::to_string(level), {&kFamily}, level));
        server.port = local.port;
        const std::string pw = "s3cret-password-longer";  // 22 bytes
        struct Case {
            std::vector<std::string> fields;
            std::string typed;
            // The expected answer, from the typed text and the address.
            std::function<std::string(const std::string &daddr)> want;
            bool bound;  // the client sends "daddr"
        };
        std::vector<Case> cases = {
            {{"Your name? "}, "ann", [](const std::string &) { return std::string("ann"); }, false},
            // A password prompt, or any no-echo one, digests the answer itself.
            {{"Enter PassWord: "}, pw, [&](const std::string &) { return Md5(pw); }, false},
            {{"Secret: ", "noecho"}, pw, [&](const std::string &) { return Md5(pw); }, false},
            // An empty answer is never hashed.
            {{"Enter password: ", "noecho"}, "", [](const std::string &) { return std::string(); },
             false},
            {{"Enter password: ", "noecho", "digest=5a1t"}, pw,
             [&](const std::string &d) {
                 std::string a = Md5(Md5(pw) + "5a1t");
                 return level >= 29 ? Md5(a + d) : a;
             },
             true},
            {{"Enter password: ", "noecho", "digest="}, pw,
             [&](const std::string &d) { return level >= 29 ? Md5(Md5(pw) + d) : Md5(pw); }, true},
            // Truncation comes before the digest, and only for secrets.
            {{"Enter password: ", "noecho", "digest=", "truncate"}, pw,
             [&](const std::string &d) {
                 std::string a = Md5(pw.substr(0, 16));
                 return level >= 29 ? Md5(a + d) : a;
             },
             true},
            {{"Your name? ", "truncate"}, pw, [&](const std::string &) { return pw; }, false},
        };
        // One command asks them all: none of them depends on another.
        Connect();
        SessionUser ui;
        std::vector<std::string> args;
        for (const Case &c : cases) {
            if (!args.empty())
                args.push_back("--");
            args.insert(args.end(), c.fields.begin(), c.fields.end());
            ui.answers.push_back(c.typed);
        }
        Run("t-prompt", args, &ui);
        std::string daddr = Daddr();
        ASSERT_FALSE(daddr.empty());
        ASSERT_EQ(cases.size(), ui.stats.size()) << level;
        for (size_t i = 0; i < cases.size(); i++) {
            const Case &c = cases[i];
            EXPECT_EQ(c.want(daddr), ui.Field(i, "data")) << level << " " << c.fields[0];
            EXPECT_EQ(c.bound ? daddr : "", ui.Field(i, "daddr")) << level << " " << c.fields[0];
        }
        EXPECT_EQ(0, api->GetErrors());

        // Scrambled: the server unscrambles under the key both sides know.
        for (bool afterDigest : {false, true}) {
            Connect();
            SessionUser ui;
            std::vector<std::string> args;
            std::string remembered;
            if (afterDigest) {
                ui.answers = {"old-pw", pw};
                args = {"Old password: ", "noecho", "digest=", "--"};
                if (level >= 20)
                    remembered = Md5("old-pw");
            } else {
                ui.answers = {pw};
            }
            for (const char *f : {"New password: ", "noecho", "mangle=k3y", "user=ann"})
                args.push_back(f);
            Run("t-prompt", args, &ui);
            std::string sent = ui.Field(afterDigest ? 1 : 0, "data");
            Mangler m;
            StrBuf plain;
            Error e;
            m.Decode(StrPtr(sent.c_str()), StrPtr(Md5("k3y" "ann" + remembered).c_str()), &plain,
                     &e);
            ASSERT_FALSE(e.Test()) << Fmt(e);
            EXPECT_EQ(pw, Text(&plain)) << level << " " << afterDigest;
        }
        Error e;
        api->Final(&e);
        api.reset();
        client.reset();
    }
}

TEST_F(PromptVariants, NoPromptRepeatsTheAnswerUnderTheCurrentFlags)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    ui.answers = {"pw1"};
    Run("t-prompt",
        {"Enter password: ", "noecho", "digest=s1", "--", "Again: ", "noecho", "noprompt",
         "digest=s2", "--", "Again: ", "noecho", "noprompt"},
        &ui);
    // Asked once; the repeats are recomputed from the typed answer.
    EXPECT_EQ(1u, ui.prompts.size());
    std::string d = Daddr();
    EXPECT_EQ(Md5(Md5(Md5("pw1") + "s1") + d), ui.Field(0, "data"));
    EXPECT_EQ(Md5(Md5(Md5("pw1") + "s2") + d), ui.Field(1, "data"));
    EXPECT_EQ(Md5("pw1"), ui.Field(2, "data"));
    EXPECT_EQ(0, api->GetErrors());

    // A plain answer may be repeated in the clear.
    SessionUser plain;
    plain.answers = {"ann"};
    Run("t-prompt", {"Name: ", "--", "Name: ", "noprompt"}, &plain);
    EXPECT_EQ("ann", plain.Field(1, "data"));

    // After a reported error there is nothing to repeat.
    SessionUser after;
    after.answers = {"pw2"};
    Run("t-prompt", {"Enter password: ", "noecho", "digest="}, &after);
    Run("t-send", {"client-OpenUrl", "url=ftp://x/"}, &after);
    Run("t-prompt", {"Name: ", "noprompt"}, &after);
    EXPECT_EQ("", after.Field(1, "data"));
}

TEST_F(PromptVariants, ASecretIsNeverRepeatedInTheClear)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionUser ui;
    ui.answers = {"pw1"};
    Run("t-prompt", {"Enter password: ", "noecho", "digest=s1", "--", "Name: ", "noprompt"}, &ui);
    // The first answer went out; the repeat did not.
    ASSERT_EQ(1u, ui.stats.size());
    ASSERT_FALSE(ui.errors.empty());
    EXPECT_NE(std::string::npos,
              ui.errors[0].find("A remembered secret answer is not repeated in the clear."))
        << ui.errors[0];
    EXPECT_GE(api->GetErrors(), 1);
}

// The ClientApi facade around one Client.
TEST_F(SessionHandlers, DroppedTruthTable)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(0, api->Dropped());
    // Failed only on the server side: the connection is fine.
    SessionUser ui;
    Run("t-messages", {}, &ui);
    EXPECT_EQ(0, api->Dropped());

    Error recv;
    recv.Set(MsgClient::ConnectFailed);
    // A receive error while duplex replies are due is not yet a dropped
    // connection: the replies may still come.
    client->InvokeDuplex("dm-Nothing");
    ASSERT_TRUE(client->DuplexPending());
    *client->GetRecvError() = recv;
    EXPECT_EQ(0, api->Dropped());
    // A send error always is.
    *client->GetSendError() = recv;
    EXPECT_EQ(1, api->Dropped());

    Connect();
    *client->GetRecvError() = recv;
    EXPECT_EQ(1, api->Dropped());
    client->GetRecvError()->Clear();
    *client->GetSendError() = recv;
    EXPECT_EQ(1, api->Dropped());
}

TEST_F(SessionHandlers, FacadeForwardsToItsClient)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Without a default ClientUser the one-argument Run sends nothing.
    api->SetArgv(0, nullptr);
    api->Run("probevars");
    EXPECT_EQ(1, api->GetErrors());
    Error e;
    EXPECT_EQ(1, api->Final(&e));
    Connect();

    // Variables set on the facade go with the command; the one-argument
    // Run uses the default ClientUser.
    SessionUser ui;
    api->SetUi(&ui);
    api->SetVar("k", "v");
    api->SetArgv(0, nullptr);
    api->Run("probevars");
    EXPECT_EQ("v", ui.Var("command k"));
    api->Run("t-tagged");
    EXPECT_EQ(1u, ui.stats.size());

    // "api" set twice: the first value is the level, the second is sent.
    Client fresh;
    ClientApi other(&fresh);
    other.SetProtocol("api", "81");
    other.SetProtocol("api", "99");
    EXPECT_EQ(81, other.GetApiLevel());
}

}  // namespace
