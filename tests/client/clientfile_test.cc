// Files the server writes on the client: type codes, the path checks, the
// protected files, and client-OpenFile/WriteFile/CloseFile (with their diff
// and match forms) driven by a stand-in server in this process that sends
// exactly the messages a test scripts, or a file through its own sender.
#include "client/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/clientapi.h"
#include "client/clientfile.h"
#include "client/clientprogress.h"
#include "files/filesys.h"
#include "i18n/charset.h"
#include "standin/command.h"
#include "standin/conversation.h"
#include "standin/server.h"
#include "standin/session.h"
#include "standin/store.h"
#include "standin/transfer.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "support/tunable.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

// Hex MD5 over the bytes by length, so data with zero bytes hashes in full. It is the form the
// digest variables of the messages use.
std::string Md5(const std::string &data)
{
    MD5 d;
    d.Update(data.data(), data.size());
    StrBuf hex;
    d.Final(&hex);
    return hex.Text();
}

// Names in dir other than those expected: temporaries left behind.
std::vector<std::string> Others(const std::string &dir, const std::vector<std::string> &keep)
{
    std::vector<std::string> out;
    std::unique_ptr<FileSys> d(FileSys::Create(FTYPE_BINARY));
    d->Set(StrPtr(dir.c_str()));
    Error e;
    // This function owns the list, which may be null; the loop takes that as no names.
    std::unique_ptr<StrArray> names(d->ScanDir(&e));
    for (int i = 0; names && i < names->Count(); i++) {
        std::string n = names->Get(i)->Text();
        bool kept = false;
        for (const std::string &k : keep)
            kept |= k == n;
        if (!kept)
            out.push_back(n);
    }
    return out;
}

// ---- Type codes ----

TEST(ClientFileTypes, CodesDecode)
{
    // The first character picks a row, counting 0 to 9 and then letters in either case; the second
    // adds line-end bits and the third uncompress bits. So 02 is 0x0001 with 0x2000, and 111 is
    // 0x0002 with 0x1000 and 0x0C00, together 0x1C02. A longer code is an error, as is a bad flag,
    // but both still yield a type.
    struct Case {
        const char *code;  // null: absent
        int type;
        const char *error;  // null: none
    } cases[] = {
        {nullptr, 0x0001, nullptr},
        {"", 0x0001, nullptr},
        {"0", 0x0001, nullptr},
        {"1", 0x0002, nullptr},
        {"02", 0x2001, nullptr},
        {"24", 0x4101, nullptr},
        {"9", 0x1001, nullptr},
        {"94", 0x1001, nullptr},  // the table's line-end bits win
        {"d1", 0x1202, nullptr},
        {"D1", 0x1202, nullptr},
        {"111", 0x1C02, nullptr},
        {"4", 0x0006, nullptr},
        {"c", 0x0201, nullptr},
        {"k", 0x000F, nullptr},
        {"q", 0x010E, nullptr},  // 26 is the last row
        {"r", 0x0002, nullptr},
        {"z", 0x0002, nullptr},
        {"15", 0x0002, "Bad line ending flag (5) in filetype code: 15"},
        {"102", 0x0C02, "Bad uncompress flag (2) in filetype code: 102"},
        {"binary", 0x0002, "Bad filetype code: binary"},
        {"1111", 0x1C02, "Bad filetype code: 1111"},
        {"!", 0x0002, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code ? k.code : "(absent)");
        Error e;
        StrBuf code;
        code.Set(k.code ? k.code : "");
        // An absent variable is a null pointer and an empty one an empty buffer; both must decode
        // to 0x0001. The type is compared also for bad codes, because below server level 54 the
        // file is still written with it.
        int t = Client::ParseFileType(k.code ? &code : nullptr, &e);
        EXPECT_EQ(k.type, t);
        if (k.error) {
            EXPECT_EQ(k.error, Fmt(e));
            EXPECT_EQ(E_FATAL, e.GetSeverity());
        } else {
            EXPECT_FALSE(e.Test()) << Fmt(e);
        }
    }
}

// ---- The paths a server may name ----

class ClientPaths : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        for (const char *d : {"/ws1", "/ws1/sub", "/ws2", "/other", "/tmp"})
            ASSERT_EQ(0, mkdir((base + d).c_str(), 0700));
        // TEMP leads into base, so the rule for the temporary directory can be tested on a path
        // that lies outside both workspaces.
        setenv("TEMP", (base + "/tmp").c_str(), 1);
    }
    // "" when accepted, else the refusal.
    std::string Check(Client &c, const std::string &path, int skip = 0)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY));
        f->Set(StrPtr(path.c_str()));
        Error e;
        int ok = c.CheckFilePath(f.get(), &e, skip);
        // The return value and the Error have to tell the same story: a refusal without a reason,
        // or a reason with acceptance, fails here for each path checked.
        EXPECT_EQ(ok == 1, !e.Test());
        return ok ? "" : Fmt(e);
    }
};

TEST_F(ClientPaths, AListOfDirectoriesAdmitsOnlyWhatLiesInside)
{
    // A link inside the permitted directory that leads out of it: comparing names alone would
    // accept ws1/link/f.
    ASSERT_EQ(0, symlink((base + "/other").c_str(), (base + "/ws1/link").c_str()));
    // The second directory is named through a link: resolved when set.
    ASSERT_EQ(0, symlink((base + "/ws2").c_str(), (base + "/ws2-named").c_str()));
    Client c;
    StrArray dirs;
    dirs.Put()->Set((base + "/ws1").c_str());
    // Given with a trailing slash and through a link, yet the refusal text below lists the plain
    // resolved ws2.
    dirs.Put()->Set((base + "/ws2-named/").c_str());
    c.SetClientPathList(dirs);
    const std::string outside = "is not inside permitted filesystem path " + base + "/ws1;" + base + "/ws2";
    // Paths are refused unless already in plain form: ws1/a/../f would end inside ws1 and is still
    // turned down. ws1x/f begins with the text of ws1, so a comparison that ignores the separator
    // would let it in. The directory itself does not count as lying inside.
    struct Case {
        std::string path;
        std::string says;  // "" accepted
    } cases[] = {
        {base + "/ws1/f", ""},
        {base + "/ws1/sub/new/deeper/f", ""},  // directories made later
        {base + "/ws2/f", ""},
        {base + "/ws2-named/f", ""},
        {base + "/ws1/.v9config", "is protected by 'V9_SYSTEMIGNORE'"},
        {base + "/ws1/sub/v9enviro.txt", "is protected by 'V9_SYSTEMIGNORE'"},
        {base + "/other/f", outside},
        {base + "/tmp/f", outside},  // no blanket temporary directory
        {base + "/ws1/a/../../other/f", outside},
        {base + "/ws1/a/../f", outside},  // inside, but not normalised
        {base + "/ws1/./f", outside},
        {base + "/ws1//f", outside},
        {base + "/ws1/link/f", outside},  // a linked directory leads out
        {base + "/ws1", outside},
        {base + "/ws1x/f", outside},
        {"ws1/f", outside},
        {"/etc/passwd", outside},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        std::string got = Check(c, k.path);
        if (k.says.empty())
            EXPECT_EQ("", got);
        else
            EXPECT_NE(std::string::npos, got.find(k.says)) << got;
    }
    // Nothing skips the list.
    EXPECT_NE("", Check(c, base + "/other/f", 1));

    // A conversation that names no local file admits nothing.
    Client none;
    // A list that was set but is empty differs from no list: this client admits nothing, while one
    // that got neither a list nor a client path admits all but the protected files.
    none.SetClientPathList(StrArray());
    EXPECT_NE("", Check(none, base + "/ws1/f"));
    EXPECT_NE("", Check(none, base + "/tmp/f"));
}

TEST_F(ClientPaths, WithoutAListTheClientPathAndTheTemporaryDirectory)
{
    Client c;
    // With a single client path the temporary directory is admitted as well, which a list does not
    // do.
    c.SetClientPath((base + "/ws1").c_str());
    EXPECT_EQ("", Check(c, base + "/ws1/f"));
    EXPECT_EQ("", Check(c, base + "/tmp/f"));
    EXPECT_EQ("File " + base + "/other/f is not inside permitted filesystem path " + base + "/ws1",
              Check(c, base + "/other/f"));
    // The third argument waives the place of the file, not its protection, as the next check
    // shows.
    EXPECT_EQ("", Check(c, base + "/other/f", 1));
    EXPECT_NE("", Check(c, base + "/ws1/.v9config", 1)) << "protected files are never skipped";

    Client open;  // no client path at all: everything but the protected files
    EXPECT_EQ("", Check(open, base + "/other/f"));
}

// ---- Protected files ----

TEST_F(ClientPaths, SystemIgnoreItems)
{
    // The ticket and trust files stay protected whatever the variable says, even with $none.
    const std::string tickets = home + "/.v9tickets";
    const std::string trust = home + "/.v9trust";
    // Items are separated by semicolons, empty ones are passed over, and once a value is set the
    // built-in names count only if it includes $defaults. A later item starting with ! takes back
    // an earlier match, so keep/ok is free although the item before covers it. Without wildcards
    // the whole path must match: /abs/one does not cover /abs/one/two.
    struct Case {
        const char *value;  // the variable's value; null: unset
        std::vector<std::string> yes, no;
    } cases[] = {
        {nullptr,
         {base + "/ws1/.v9config", base + "/ws1/sub/v9config.txt", base + "/a/.v9enviro",
          "/x/v9enviro.txt", tickets, trust},
         {base + "/ws1/f", base + "/ws1/.v9configx"}},
        {"$none;$defaults", {base + "/ws1/.v9config", tickets, trust}, {base + "/ws1/f"}},
        {"$none", {tickets, trust}, {base + "/ws1/.v9config"}},
        {"*/secret.txt;~/.private;$home/.other;/abs/one", 
         {base + "/ws1/secret.txt", home + "/.private", home + "/.other", "/abs/one", tickets},
         {base + "/ws1/.v9config", "/abs/one/two", base + "/ws1/secret.txt2"}},
        {"...\\keep\\...;!.../keep/ok;;", {base + "/keep/x", base + "/a/keep/y"},
         {base + "/keep/ok", base + "/ws1/.v9config"}},
        {"$defaults;!.../sub/.v9config", {base + "/ws1/.v9config"}, {base + "/ws1/sub/.v9config"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(unset)");
        if (k.value)
            setenv("V9_1666_SYSTEMIGNORE", k.value, 1);
        else
            unsetenv("V9_1666_SYSTEMIGNORE");
        Client c;
        // The variable's name contains the port, so without this the client would not look at
        // V9_1666_SYSTEMIGNORE.
        c.SetPort("1666");
        for (const std::string &p : k.yes)
            EXPECT_TRUE(c.IsSystemIgnored(p.c_str())) << p;
        for (const std::string &p : k.no)
            EXPECT_FALSE(c.IsSystemIgnored(p.c_str())) << p;
    }
}

TEST_F(ClientPaths, ARelativeTicketFileIsProtectedInEveryDirectory)
{
    Client c;
    // Only the last part of the relative name is compared: ws1/tickets.txt is protected although
    // it lies in no conf directory.
    c.SetTicketFile("conf/tickets.txt");
    EXPECT_TRUE(c.IsSystemIgnored((base + "/ws1/tickets.txt").c_str()));
    EXPECT_FALSE(c.IsSystemIgnored((base + "/ws1/other.txt").c_str()));
}

// ---- The handlers, driven by a stand-in in this process ----

// One message of a script: a function and its variables.
struct Msg {
    std::string func;
    std::vector<std::pair<std::string, std::string>> vars;
};

// What the next "user-script" sends, and what came back for its Acks
// ("confirm", "decline"), each with the "syncTime" it carried.
struct Script {
    std::vector<Msg> messages;
    // One acks entry and one syncTimes entry are added per client-Ack, so the two run in step.
    std::vector<std::string> acks;
    std::vector<std::string> syncTimes;
};
// Command handlers are plain functions in a table, so the script reaches them through this
// pointer. The server side reads it while the test waits in client->Run; the fixture's Run sets it
// before the command goes out and clears it after.
Script *script = nullptr;

// Values are passed with their length and may hold any bytes; names end at the first zero byte.
void SetVars(standin::Session &s, const Msg &m)
{
    for (const auto &kv : m.vars)
        s.SetVar(StrPtr(kv.first.c_str()),
                 StrPtr(kv.second.data(), static_cast<int>(kv.second.size())));
}

// Sends the messages one after another without waiting for a verdict, except at a client-Ack,
// where it collects the answer before going on. A failure ends the script early, so a test that
// counts acks sees the missing ones.
void RunScript(standin::Command &cmd, Error *e)
{
    standin::Session &s = cmd.GetSession();
    for (const Msg &m : script->messages) {
        if (m.func != "client-Ack") {
            SetVars(s, m);
            if (!s.SendDuplex(m.func.c_str(), e))
                return;
            continue;
        }
        // Waiting for the acknowledgements sends messages of its own.
        if (!s.FinishDuplex(e))
            return;
        SetVars(s, m);
        // The client calls back the function named in confirm or the one in decline, depending on
        // whether the handle has failed; the two names make the outcome readable from
        // talk.Answer().
        s.SetVar("confirm", "dm-Yes");
        s.SetVar("decline", "dm-No");
        std::string sync;
        standin::Conversation talk(s);
        // Runs for either answer while talk.Call waits, so sync is filled by the time the call
        // returns; a missing syncTime is kept as an empty string.
        auto take = [&sync](Rpc *rpc, Error *) {
            StrPtr *t = rpc->GetVar("syncTime");
            sync = t ? t->Text() : "";
        };
        talk.Expect("dm-Yes", take);
        talk.Expect("dm-No", take);
        if (!talk.Call("client-Ack", e))
            return;
        script->acks.push_back(talk.Answer() == "dm-Yes" ? "confirm" : "decline");
        script->syncTimes.push_back(sync);
    }
    // A script that does not end in an Ack can still have duplex messages under way; they are
    // settled before the command ends.
    s.FinishDuplex(e);
}

// sendfile LOCAL PATH [TYPE]: the stand-in's own file sender.
void SendFile(standin::Command &cmd, Error *e)
{
    standin::FileToClient f;
    f.local = cmd.Args()[0];
    f.path = cmd.Args()[1];
    if (cmd.Args().size() > 2)
        f.type = cmd.Args()[2];
    standin::SendResult r;
    if (standin::SendToClient(cmd.GetSession(), f, e, &r))
        cmd.Tagged({{"size", std::to_string(r.size)}, {"digest", r.digest}});
}

// client->Run("script") and client->Run("sendfile") land here under their names with user- in
// front. The null row ends the table.
const standin::CommandRow kRows[] = {
    {"user-script", RunScript, "", 0, "script", standin::CMD_NO_LOGIN},
    {"user-sendfile", SendFile, "", 0, "sendfile local path [type]", standin::CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
const standin::CommandFamily kFamily = {"clientfile-test", kRows};

// Records the diff it is asked for, and the indicators it hands out.
class FileUser : public Recorder {
public:
    // f1 is the received text and f2 the workspace file. f1 is read now because its temporary is
    // gone once the command is over; only the copy and the name can be checked later.
    void Diff(FileSys *f1, FileSys *f2, int, char *flags, Error *) override
    {
        diffs.push_back(std::string(f2->Name()->Text()) + " " + (flags ? flags : ""));
        StrBuf got;
        Error e;
        f1->ReadFile(&got, &e);
        diffText = got.Text();
        diffTemp = f1->Name()->Text();
    }
    // Writes what it is told into the log of the user that made it and keeps a bare pointer to it,
    // so that FileUser has to outlive the indicator.
    class Indicator : public ClientProgress {
    public:
        explicit Indicator(FileUser *u) : u(u) {}
        void Description(const StrPtr *d, int units) override
        {
            u->progress.push_back("desc " + std::string(d ? d->Text() : "") + " " + std::to_string(units));
        }
        void Total(int64_t t) override { u->progress.push_back("total " + std::to_string(t)); }
        int Update(int64_t p) override
        {
            u->lastPosition = p;
            return 0;
        }
        void Done(int status) override { u->progress.push_back("done " + std::to_string(status)); }
        FileUser *u;
    };
    ClientProgress *CreateProgress(int type, int64_t size) override
    {
        progress.push_back("create " + std::to_string(type) + " " + std::to_string(size));
        // Small files get no indicator, which also exercises a client that is handed null: such a
        // transfer leaves just its create line.
        return size < 1024 ? nullptr : new Indicator(this);
    }

    std::vector<std::string> diffs;
    std::string diffText;
    std::string diffTemp;
    std::vector<std::string> progress;
    int64_t lastPosition = -1;
};

class ClientFiles : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        // The expected modes 0444, 0644 and 0755 depend on the process mask, so it is fixed here
        // and put back at the end.
        savedMask = umask(022);
        ws = base + "/ws";
        ASSERT_EQ(0, mkdir(ws.c_str(), 0700));
        ASSERT_EQ(0, mkdir((base + "/tmp").c_str(), 0700));
        setenv("TEMP", (base + "/tmp").c_str(), 1);
        std::string why;
        ASSERT_TRUE(standin::Store::Init(base + "/server", &why)) << why;
    }
    void TearDown() override
    {
        // The client goes first so that its connection is closed before the server stops. The join
        // is needed because destroying a thread that is still joinable ends the process.
        client.reset();
        if (server) {
            server->Stop();
            loop.join();
        }
        script = nullptr;
        // The setting is shared by the whole process; resetting it here works also when a test
        // left early on a failed assertion.
        Tunables::SetValue(TUNE_FILESYS_CLIENT_NULLSYNC, 0);
        umask(savedMask);
        CleanEnvTest::TearDown();
    }
    void Start(int level = standin::kDefaultServerLevel)
    {
        standin::ServeOptions o;
        o.root = base + "/server";
        // Port 0 lets the system pick a free one; Connect asks the server for the number it got.
        o.port = "tcp:127.0.0.1:0";
        o.threads = true;
        o.serverLevel = level;
        o.replyTimeoutMs = 30000;
        server.reset(new standin::Server(o));
        server->AddCommands(kFamily);
        std::string why;
        ASSERT_TRUE(server->Start(&why)) << why;
        loop = std::thread([this]() { server->Run(); });
        Connect();
    }
    void Connect(bool compress = false)
    {
        // Dropping the old client also drops its connection and the files it had open.
        client.reset(new Client);
        client->SetPort(("tcp:127.0.0.1:" + std::to_string(server->Port())).c_str());
        // As the service does: only the workspace.
        StrArray dirs;
        dirs.Put()->Set(ws.c_str());
        client->SetClientPathList(dirs);
        Error e;
        client->Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        if (compress) {
            client->StartCompression(&e);
            ASSERT_FALSE(e.Test()) << Fmt(e);
        }
    }
    // Runs the messages; the acks come back in s.
    void Run(Script &s)
    {
        // s must stay alive until the command returns, as the server writes the acks into it.
        script = &s;
        Fresh();
        client->Run("script", uiPtr);
        script = nullptr;
    }

    // A new recorder for the next command (the old one may still be
    // bound to the Client, so it is kept).
    void Fresh()
    {
        // uiPtr follows the newest recorder, so errors and progress checked after a Run belong to
        // that command alone.
        old.push_back(std::move(user));
        user.reset(new FileUser);
        uiPtr = user.get();
    }

    // A plain file of data under handle h, with the extra open variables.
    static std::vector<Msg> File(const std::string &path, const std::string &data,
                                 std::vector<std::pair<std::string, std::string>> open = {},
                                 bool commit = true, const std::string &h = "f1")
    {
        open.insert(open.begin(), {{"path", path}, {"handle", h}});
        std::vector<Msg> out = {{"client-OpenFile", open}};
        // Seven bytes at a time, so that even short data takes several writes: 18 bytes go out as
        // 7, 7 and 4. Empty data sends no write at all.
        for (size_t at = 0; at < data.size(); at += 7)
            out.push_back({"client-WriteFile", {{"handle", h}, {"data", data.substr(at, 7)}}});
        // Without commit the close throws the written data away, but the Ack still follows and is
        // confirmed.
        Msg close = {"client-CloseFile", {{"handle", h}}};
        if (commit)
            close.vars.push_back({"commit", ""});
        out.push_back(close);
        out.push_back({"client-Ack", {{"handle", h}}});
        return out;
    }

    mode_t savedMask = 022;
    std::string ws;
    std::unique_ptr<standin::Server> server;
    std::thread loop;
    std::unique_ptr<Client> client;
    std::unique_ptr<FileUser> user{new FileUser};
    std::vector<std::unique_ptr<FileUser>> old;
    // Initialised from user, so it has to be declared after it.
    FileUser *uiPtr = user.get();
};

TEST_F(ClientFiles, OpenWriteClose)
{
    Start();
    const std::string data = "line one\nline two\n";
    const std::string digest = Md5(data);
    WriteFile(ws + "/readonly", "old\n");
    chmod((ws + "/readonly").c_str(), 0444);
    WriteFile(ws + "/writable", "mine\n");
    chmod((ws + "/writable").c_str(), 0644);
    WriteFile(ws + "/kept", "kept\n");
    chmod((ws + "/kept").c_str(), 0444);
    WriteFile(ws + "/changed", "changed locally\n");
    WriteFile(ws + "/unchanged", "as the server has it\n");
    WriteFile(ws + "/unchanged2", "as the server has it\n");
    ASSERT_EQ(0, mkdir((ws + "/adir").c_str(), 0755));
    // digest has two meanings here. On its own it describes the data to come and is checked at the
    // close; with digestType it describes the file already on disk, which must still match or the
    // update is refused. An unknown kind, such as MD5 in capitals, counts as a mismatch even when
    // the contents agree.
    struct Case {
        const char *name;
        std::string path;
        std::vector<std::pair<std::string, std::string>> open;
        bool commit;
        const char *says;   // null: committed
        std::string after;  // the file afterwards; "-" for none
        int mode;           // its mode, when committed
    } cases[] = {
        {"new file in new directories", ws + "/new/deep/f", {{"type", "0"}}, true, nullptr, data, 0444},
        {"writable", ws + "/rw", {{"perms", "rw"}}, true, nullptr, data, 0644},
        {"binary with digest", ws + "/bin", {{"type", "1"}, {"digest", digest}}, true, nullptr, data, 0444},
        {"text with digest", ws + "/txt", {{"type", "0"}, {"digest", digest}}, true, nullptr, data, 0444},
        {"executable", ws + "/exe", {{"type", "3"}, {"perms", "rw"}}, true, nullptr, data, 0755},
        {"replaces read-only", ws + "/readonly", {}, true, nullptr, data, 0444},
        {"no commit, new", ws + "/never", {}, false, nullptr, "-", 0},
        {"no commit, existing", ws + "/kept", {}, false, nullptr, "kept\n", 0444},
        {"noclobber writable", ws + "/writable", {{"noclobber", "true"}}, true,
         "Can't clobber writable file", "mine\n", 0644},
        {"noclobber false", ws + "/noclob", {{"noclobber", "false"}}, true, nullptr, data, 0444},
        {"digest mismatch", ws + "/bad", {{"type", "1"}, {"digest", Md5("other")}}, true,
         "corrupted during transfer (or bad on the server)", "-", 0},
        {"text digest mismatch", ws + "/badtxt", {{"digest", Md5("other")}}, true,
         "corrupted during transfer (or bad on the server)", "-", 0},
        {"modified since", ws + "/changed",
         {{"digestType", "md5"}, {"digest", Md5("as the server has it\n")}}, true,
         "Can't update modified file", "changed locally\n", 0644},
        {"unmodified since", ws + "/unchanged",
         {{"digestType", "md5"}, {"digest", Md5("as the server has it\n")}}, true, nullptr, data, 0444},
        {"unknown digest kind", ws + "/unchanged2",
         {{"digestType", "MD5"}, {"digest", Md5("as the server has it\n")}}, true,
         "Can't update modified file", "as the server has it\n", 0644},
        {"outside", base + "/elsewhere", {}, true, "is not inside permitted filesystem path", "-", 0},
        {"protected", ws + "/.v9config", {}, true, "is protected by 'V9_SYSTEMIGNORE'", "-", 0},
        {"a directory", ws + "/adir", {}, true, "adir", "-", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Script s;
        s.messages = File(k.path, data, k.open, k.commit);
        Run(s);
        ASSERT_EQ(1u, s.acks.size());
        if (k.says) {
            EXPECT_EQ("decline", s.acks[0]);
            ASSERT_EQ(1u, uiPtr->errors.size());
            EXPECT_NE(std::string::npos, uiPtr->errors[0].find(k.says)) << uiPtr->errors[0];
        } else {
            EXPECT_EQ("confirm", s.acks[0]);
            EXPECT_EQ(std::vector<std::string>{}, uiPtr->errors);
        }
        // A dash means that nothing may exist at the path. The directory is the exception: it was
        // there before, and its mode is checked after the loop.
        if (k.after == "-") {
            if (std::string(k.name) != "a directory") {
                EXPECT_FALSE(Exists(k.path));
            }
        } else {
            EXPECT_EQ(k.after, ReadFile(k.path));
            EXPECT_EQ(k.mode, Mode(k.path)) << std::oct << Mode(k.path);
        }
    }
    EXPECT_EQ(0755, Mode(ws + "/adir")) << "a directory keeps its mode";
    // Refused names such as bad, badtxt and never are not in the list, so they would show up here
    // too, like a temporary.
    EXPECT_EQ(std::vector<std::string>{}, Others(ws, {"new", "rw", "bin", "txt", "exe", "readonly",
                                                      "kept", "writable", "noclob", "changed",
                                                      "unchanged", "unchanged2", "adir"}))
        << "no temporary left";
    EXPECT_EQ(std::vector<std::string>{}, Others(base + "/tmp", {}));
}

// A server that opens a file and never closes it: the handle goes with the
// Client, before the converter its Unicode file writes through, and takes
// its temporary along.
TEST_F(ClientFiles, AnUnclosedUnicodeFileGoesWithItsClient)
{
    Start();
    client->SetTrans(CharSetApi::UTF8);
    Script s;
    s.messages = {{"client-OpenFile", {{"path", ws + "/u"}, {"handle", "h"}, {"type", "8"}}},
                  {"client-WriteFile", {{"handle", "h"}, {"data", "caf\xc3\xa9\n"}}}};
    Run(s);
    // Done here rather than in TearDown, because the checks look at what is left after the client
    // is destroyed.
    client.reset();
    EXPECT_EQ(std::vector<std::string>{}, Others(ws, {}));
    EXPECT_EQ(std::vector<std::string>{}, Others(base + "/tmp", {}));
}

TEST_F(ClientFiles, ModificationTimeAndSyncTime)
{
    Start();
    Script s;
    // Two files in one command under different handles, so each Ack reports on its own file: the
    // first carries the time the server set, the second the time the write left on disk.
    s.messages = File(ws + "/timed", "x", {{"time", "1000000000"}});
    std::vector<Msg> second = File(ws + "/now", "y", {}, true, "f2");
    s.messages.insert(s.messages.end(), second.begin(), second.end());
    Run(s);
    ASSERT_EQ(2u, s.acks.size());
    struct stat st;
    ASSERT_EQ(0, stat((ws + "/timed").c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtime);
    EXPECT_EQ("1000000000", s.syncTimes[0]);
    ASSERT_EQ(0, stat((ws + "/now").c_str(), &st));
    EXPECT_EQ(std::to_string(st.st_mtime), s.syncTimes[1]) << "the time on disk";
}

// A binary file is written byte for byte: its size must be the one
// announced.  Text may legitimately differ on disk.
TEST_F(ClientFiles, AnnouncedSize)
{
    Start();
    // The data is 5 bytes in each row. The binary rows with commit are refused when another size
    // is announced, larger or smaller, and the row without commit leaves neither a file nor an
    // error.
    struct Case {
        const char *type;
        const char *fileSize;
        bool commit;
        bool committed;
    } cases[] = {
        {"1", "12", true, false},   // binary: 5 bytes written
        {"11", "12", true, false},  // binary, line-end flag: still raw
        {"3", "4", true, false},    // executable binary
        {"1", "5", true, true},
        {"0", "12", true, true},    // text
        {"0", "3", true, true},
        {"1", "12", false, false},  // no commit: nothing to check, nothing reported
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.type) + " " + k.fileSize + (k.commit ? "" : " no commit"));
        std::string path = ws + "/sized";
        unlink(path.c_str());
        Script s;
        s.messages = File(path, "12345", {{"type", k.type}, {"fileSize", k.fileSize}}, k.commit);
        Run(s);
        EXPECT_EQ(k.committed, Exists(path));
        if (k.commit && !k.committed) {
            EXPECT_EQ("decline", s.acks.at(0));
            ASSERT_EQ(1u, uiPtr->errors.size());
            EXPECT_NE(std::string::npos, uiPtr->errors[0].find("5 bytes written, " + std::string(k.fileSize) + " announced"))
                << uiPtr->errors[0];
        } else {
            EXPECT_EQ(std::vector<std::string>{}, uiPtr->errors);
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, Others(ws, {}));
}

// Errors of an earlier file under "sync" are forgotten when the next file
// opens under that name; under any other name they stay for the Ack.
TEST_F(ClientFiles, TheSyncHandleForgetsEarlierFailures)
{
    Start();
    WriteFile(ws + "/mine", "mine\n");
    for (std::string h : {"sync", "other"}) {
        SCOPED_TRACE(h);
        Script s;
        // mine is writable, so noclobber makes this open fail; an empty value is enough to switch
        // it on.
        std::vector<Msg> first = File(ws + "/mine", "a", {{"noclobber", ""}}, true, h);
        first.pop_back();  // no Ack between the two
        std::vector<Msg> second = File(ws + "/" + h, "b", {}, true, h);
        s.messages = first;
        s.messages.insert(s.messages.end(), second.begin(), second.end());
        Run(s);
        // The failure is reported to the user under both names; the name decides only what the Ack
        // says. The second file is written in both cases.
        EXPECT_EQ(1u, uiPtr->errors.size());
        EXPECT_EQ(h == "sync" ? "confirm" : "decline", s.acks.at(0));
        EXPECT_EQ("b", ReadFile(ws + "/" + h));
    }
}

TEST_F(ClientFiles, AWriteNeedsAnOpenHandleAndData)
{
    Start();
    struct Case {
        std::vector<Msg> messages;
        const char *says;
    } cases[] = {
        {{{"client-WriteFile", {{"handle", "nope"}, {"data", "x"}}}}, "nope: no such handle!"},
        {{{"client-OpenFile", {{"handle", "f1"}, {"path", ws + "/f"}}},
          {"client-WriteFile", {{"handle", "f1"}}}},
         "Required parameter 'data' not set!"},
        {{{"client-CloseFile", {{"handle", "gone"}, {"commit", ""}}}}, "gone: no such handle!"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.says);
        // Each case ends its connection, so the next one needs a new client.
        Connect();
        Script s;
        s.messages = k.messages;
        Run(s);
        // Left for the dispatcher: the command ends, the connection too.
        ASSERT_EQ(1u, uiPtr->errors.size());
        EXPECT_NE(std::string::npos, uiPtr->errors[0].find(k.says)) << uiPtr->errors[0];
        EXPECT_EQ(1, client->GetFatals());
    }
    EXPECT_FALSE(Exists(ws + "/f")) << "the handle went with the connection";
}

// A type code the server should not send: from level 54 the handle fails
// without a message; below it the decoded type is used.
TEST_F(ClientFiles, BadTypeCodes)
{
    for (int level : {60, 50}) {
        SCOPED_TRACE(level);
        if (server) {
            // The server's level is fixed when it starts, so the second round needs a new one. The
            // old thread must be joined first: assigning to a joinable std::thread ends the
            // process.
            client.reset();
            server->Stop();
            loop.join();
        }
        Start(level);
        std::string path = ws + "/typed" + std::to_string(level);
        Script s;
        s.messages = File(path, "data", {{"type", "binary"}});
        Run(s);
        EXPECT_EQ(std::vector<std::string>{}, uiPtr->errors);
        EXPECT_EQ(level >= 54 ? "decline" : "confirm", s.acks.at(0));
        EXPECT_EQ(level < 54, Exists(path));
    }
}

TEST_F(ClientFiles, SymbolicLinks)
{
    Start();
    WriteFile(ws + "/target", "t");
    // For type 4 the data is the link's target, of which only the first line counts. sub/../../x
    // steps into sub, back to ws and then to base, so it leaves the workspace although it starts
    // inside.
    struct Case {
        const char *name;
        std::string data;
        bool made;
        std::string link;  // what it points at
    } cases[] = {
        {"inside", "target", true, "target"},
        {"cut at the newline", "target\n../../etc/passwd", true, "target"},
        {"leaves the workspace", "../elsewhere", false, ""},
        {"absolute outside", "/etc/passwd", false, ""},
        {"sneaks out", "sub/../../x", false, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = ws + "/link";
        unlink(path.c_str());
        Script s;
        // The digest covers the whole data, also what is cut off after the newline, so it is
        // checked against the received bytes and not against the shortened target.
        s.messages = File(path, k.data, {{"type", "4"}, {"digest", Md5(k.data)}});
        Run(s);
        EXPECT_EQ(k.made ? "confirm" : "decline", s.acks.at(0));
        if (k.made) {
            // readlink writes no end mark; the zeroed buffer and the byte held back supply it.
            char buf[256] = {0};
            ASSERT_GT(readlink(path.c_str(), buf, sizeof buf - 1), 0);
            EXPECT_EQ(k.link, buf);
        } else {
            EXPECT_FALSE(Exists(path));
            ASSERT_EQ(1u, uiPtr->errors.size());
            EXPECT_NE(std::string::npos, uiPtr->errors[0].find("is not inside permitted filesystem path"))
                << uiPtr->errors[0];
        }
    }
}

TEST_F(ClientFiles, DiffHandsTheReceivedTextToTheClientUser)
{
    Start();
    WriteFile(ws + "/w", "mine\n");
    Script s;
    s.messages = {{"client-OpenDiff", {{"handle", "d"}, {"path", ws + "/w"}, {"diffFlags", "u"}}},
                  {"client-WriteDiff", {{"handle", "d"}, {"data", "theirs\n"}}},
                  {"client-CloseDiff", {{"handle", "d"}}},
                  {"client-Ack", {{"handle", "d"}}}};
    Run(s);
    EXPECT_EQ("confirm", s.acks.at(0));
    EXPECT_EQ(std::vector<std::string>{ws + "/w u"}, uiPtr->diffs);
    EXPECT_EQ("theirs\n", uiPtr->diffText);
    // Confined to its directories, the connection keeps even its own
    // temporary inside them, beside the compared file.
    EXPECT_EQ(0u, uiPtr->diffTemp.find(ws + "/")) << uiPtr->diffTemp;
    // The temporary still existed when Diff read it and must be gone by now.
    EXPECT_FALSE(Exists(uiPtr->diffTemp));
    EXPECT_EQ("mine\n", ReadFile(ws + "/w"));
}

TEST_F(ClientFiles, ProgressFollowsServerSize)
{
    Start();
    // The data is 3000 bytes in both rounds; the indicator goes by the announced serverSize, so
    // 500 gets none.
    const std::string data(3000, 'x');
    for (const char *size : {"3000", "500"}) {
        SCOPED_TRACE(size);
        Script s;
        s.messages = File(ws + "/p" + size, data, {{"serverSize", size}});
        Run(s);
        if (std::string(size) == "500") {
            EXPECT_EQ(std::vector<std::string>{"create 2 500"}, uiPtr->progress);
            continue;
        }
        // The list is checked for length first, since the next lines index it. The total of 2 is
        // 3000 / 1024 rounded down.
        ASSERT_GE(uiPtr->progress.size(), 3u);
        EXPECT_EQ("create 2 3000", uiPtr->progress[0]);
        EXPECT_NE(uiPtr->progress.end(),
                  std::find(uiPtr->progress.begin(), uiPtr->progress.end(), "desc " + ws + "/p3000 3"));
        EXPECT_NE(uiPtr->progress.end(), std::find(uiPtr->progress.begin(), uiPtr->progress.end(), "total 2"));
        EXPECT_EQ("done 0", uiPtr->progress.back());
    }
}

TEST_F(ClientFiles, NullSyncTouchesNothing)
{
    Start();
    Tunables::SetValue(TUNE_FILESYS_CLIENT_NULLSYNC, 1);
    Script s;
    s.messages = File(ws + "/f", "data");
    Run(s);
    // The transfer still counts as a success, and no handle remains after the close even though no
    // file was made.
    EXPECT_EQ("confirm", s.acks.at(0));
    EXPECT_FALSE(Exists(ws + "/f"));
    EXPECT_EQ(0, client->GetHandles()->Count());
    EXPECT_EQ(std::vector<std::string>{}, uiPtr->errors);
}

// The stand-in's sender: 64 KiB pieces with duplex flow control, the
// digest checked at close, Ack; byte for byte with and without stream
// compression, and memory flat however big the file.
TEST_F(ClientFiles, FiftyMegabytesFromTheStandinArriveIntact)
{
    Start();
    const std::string local = base + "/server-file";
    MD5 sum;
    {
        int fd = open(local.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string piece(1 << 20, '\0');
        // A xorshift generator with a fixed start: the file is the same in each run and hardly
        // compresses, so the compressed round has real work too. The state must not be 0, which
        // would stay 0 for good.
        uint64_t x = 88172645463325252ull;
        for (int mb = 0; mb < 50; mb++) {
            // The piece size is a multiple of 8, so the last copy ends exactly at its end.
            for (size_t i = 0; i < piece.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(&piece[i], &x, 8);
            }
            // Summed up piece by piece, so the test holds 1 MiB at a time instead of 50.
            sum.Update(piece.data(), piece.size());
            ASSERT_EQ(static_cast<ssize_t>(piece.size()), write(fd, piece.data(), piece.size()));
        }
        close(fd);
    }
    StrBuf want;
    sum.Final(&want);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        Connect(compress);
        const std::string path = ws + "/sub/big.pack";
        // Writable copies, as argv takes char pointers; they have to live until Run returns.
        std::string l = local, p = path;
        char *argv[] = {&l[0], &p[0]};
        client->SetArgv(2, argv);
        Fresh();
        script = nullptr;
        client->Run("sendfile", uiPtr);
        EXPECT_EQ(std::vector<std::string>{}, uiPtr->errors);
        EXPECT_EQ(std::vector<std::string>{}, uiPtr->messages);
        std::unique_ptr<FileSys> got(FileSys::Create(FTYPE_BINARY));
        got->Set(StrPtr(path.c_str()));
        StrBuf digest;
        Error e;
        // Read back from disk, so the comparison covers everything between the sender and the
        // finished file.
        got->ComputeDigest(FS_DIGEST_MD5, &digest, &e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        EXPECT_STREQ(want.Text(), digest.Text());
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(50 << 20, st.st_size);
        EXPECT_EQ(0444u, st.st_mode & 0777);
        EXPECT_EQ(std::vector<std::string>{"big.pack"}, Others(ws + "/sub", {}));
        // The second round then creates the file anew instead of replacing a read-only one.
        unlink(path.c_str());
    }
}

// The same sender to a path the connection does not admit: nothing is
// written, and the server hears that the client declined.
TEST_F(ClientFiles, TheStandinIsToldWhenThePathIsRefused)
{
    Start();
    const std::string local = base + "/server-file";
    WriteFile(local, "data");
    std::string l = local, p = base + "/elsewhere/f";
    char *argv[] = {&l[0], &p[0]};
    client->SetArgv(2, argv);
    client->Run("sendfile", uiPtr);
    // The first error is the client's own refusal; the second comes from the server after it got
    // the decline.
    ASSERT_EQ(2u, uiPtr->errors.size());
    EXPECT_NE(std::string::npos, uiPtr->errors[0].find("is not inside permitted filesystem path"))
        << uiPtr->errors[0];
    EXPECT_NE(std::string::npos, uiPtr->errors[1].find("The client could not write")) << uiPtr->errors[1];
    EXPECT_FALSE(Exists(base + "/elsewhere"));
}

}  // namespace
