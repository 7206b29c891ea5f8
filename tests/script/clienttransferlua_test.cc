// Script-made ClientUser and FileSys objects driving real commands on the
// stand-in: a parallel delivery run as one command on one connection, with
// every file going to the script, and the same through the default
// multi-threaded transfer.

#include "script/clienttransferlua.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "script/clientapilua.h"
#include "script/clientuserlua.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "tests/client/clienttest.h"
#include "tests/closedport.h"
#include "tests/script/scripthost.h"

namespace {

using scripthost::Host;

// Each file has its own length and letter: f0 is 1000 times 'a', f1 71001 times 'b', f4 281001
// times 'e'. Data that is cut short or lands in the wrong file therefore shows up in the
// comparison.
std::string Content(int i) {
    return std::string(1000 + i * 70001, static_cast<char>('a' + i));
}

// The script's user: records, errors and what its files received.
const char *const kUser = R"(
    local V = Orvan.Core.V9API
    files, records, errors, opened = {}, {}, {}, 0
    u = V.ClientUser.new()
    u.OutputStat = function(self, vars)
        if vars:get("file") then
            records[#records + 1] = vars:get("file")
        else
            summary = vars:get("files") .. " " .. vars:get("sent") .. " " .. vars:get("failed")
        end
    end
    u.HandleError = function(self, err) errors[#errors + 1] = err:Fmt() end
    u.Message = function(self, err) errors[#errors + 1] = err:Fmt() end
    u.File = function(self, type)
        local f = V.FileSys.new(1, {chunks = {}})
        f.Open = function(self, mode) opened = opened + 1 end
        f.Write = function(self, data, len) self.data.chunks[#self.data.chunks + 1] = data end
        f.Close = function(self) files[self:Path()] = table.concat(self.data.chunks) end
        return f
    end
    api = V.ClientApi.new()
    local err = V.Error.new()
    api:SetProtocol("tag")
    if api:Init(err) ~= 0 then return "Init: " .. err:Fmt() end
    return "ok"
)";

class ScriptTransfer : public clienttest::CleanEnvTest {
protected:
    void SetUp() override {
        CleanEnvTest::SetUp();
        ASSERT_TRUE(server.Start(base));
        srv = base + "/files";
        cli = base + "/client";
        mkdir(srv.c_str(), 0700);
        mkdir(cli.c_str(), 0700);
        for (int i = 0; i < kFiles; i++)
            clienttest::WriteFile(srv + "/f" + std::to_string(i), Content(i));
    }

    // The script's connection goes to the stand-in, confined to allowed.
    void Connect(Host &h, const std::string &allowed, bool oneConnection) {
        std::string port = server.port;
        // Callbacks apply to objects as they are created, so Connect has to come before kUser runs
        // and makes its ClientUser and ClientApi. The port and the allowed directory are captured
        // by value, because the callback outlives this call.
        h.Bind(v9script::BIND_API, v9script::ApiBinding([port, allowed](ClientApi &a) {
                   a.SetPort(port.c_str());
                   StrArray dirs;
                   dirs.Put()->Set(allowed.c_str());
                   a.SetClientPathList(dirs);
               }));
        // InstallTransfer on every new ClientUser is what selects the one-connection delivery;
        // without this callback the default transfer runs.
        if (oneConnection)
            h.Bind(v9script::BIND_USER,
                   v9script::UserBinding([](ClientUserLua &u) { u.InstallTransfer(); }));
    }

    // sendall from the script's connection.
    std::string SendAll(Host &h, int workers) {
        // kUser leaves u, api and its tables as globals for the later steps. A file's chunks are
        // joined into files only in Close, so an entry there means the file was closed. OutputStat
        // treats a record without "file" as the summary: files, sent, failed.
        std::string made = h.Run(kUser);
        if (made != "ok") return made;
        // Needs the global api that kUser made, and must come before the Run that uses the
        // arguments.
        Arguments(h, workers);
        return h.Run("api:Run('sendall', u) return summary .. ' final ' .. api:Final()");
    }
    // The host sets the command's arguments: scripts have no argument list
    // of their own to set.
    void Arguments(Host &h, int workers) {
        std::vector<std::string> args = {"-n" + std::to_string(workers), srv, cli};
        // args is complete before any pointer is taken: a later push_back could move the strings
        // and leave argv pointing at freed memory.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        h.Object<ClientApiLua>("api")->SetArgv(static_cast<int>(argv.size()), argv.data());
    }

    // Counts only matches at the start of a line: in "transmit\nretransmit" the second is preceded
    // by 'e' and does not count. The test for position 0 comes first so that trace[at - 1] is
    // never read before the string begins.
    int Count(const std::string &trace, const std::string &command) {
        int n = 0;
        for (size_t at = 0; (at = trace.find(command, at)) != std::string::npos; at++)
            n += at == 0 || trace[at - 1] == '\n';
        return n;
    }

    static const int kFiles = 5;
    clienttest::Standin server;
    std::string srv, cli;
};

TEST_F(ScriptTransfer, OneConnectionDeliversEveryFileToTheScript) {
    Host h;
    Connect(h, cli, true);
    // Five files, five sent, none failed, and Final returned 0.
    EXPECT_EQ(SendAll(h, 8), "5 5 no final 0");
    EXPECT_EQ(h.Run("return #errors"), "0") << h.Run("return table.concat(errors)");
    EXPECT_EQ(h.Run("return #records .. ' ' .. opened"), "5 5");
    for (int i = 0; i < kFiles; i++) {
        std::string path = cli + "/f" + std::to_string(i);
        EXPECT_EQ(h.Run("return files['" + path + "']"), Content(i)) << path;
        // The content was compared in the script's memory; the path is only a name there, and
        // nothing may appear on disk under it.
        EXPECT_FALSE(clienttest::Exists(path)) << "written to disk: " << path;
    }
    // Eight workers asked for, one connection and one command used.
    std::string trace = server.Trace();
    EXPECT_EQ(Count(trace, "transmit"), 1) << trace;
    EXPECT_EQ(Count(trace, "sendall"), 1) << trace;
}

// The delivery's connection may write exactly where its parent may.
TEST_F(ScriptTransfer, TheParentsConfinementHolds) {
    Host h;
    std::string elsewhere = base + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    // The permitted directory is elsewhere, while the command's target is still cli, so every file
    // falls outside it.
    Connect(h, elsewhere, true);
    // All five files are tried, none is sent and the delivery is marked failed, yet Final still
    // returns 0.
    EXPECT_EQ(SendAll(h, 2), "5 0 yes final 0");
    // Checks two things in one string: "0" comes back only if files is empty and no Open was
    // called; a filled table would give "false".
    EXPECT_EQ(h.Run("return next(files) == nil and opened"), "0");
    std::string errors = h.Run("return table.concat(errors)");
    EXPECT_NE(errors.find("is not inside permitted filesystem path"), std::string::npos) << errors;
}

// A File function that fails fails the delivery: nothing is written.
TEST_F(ScriptTransfer, AFailingFileFunctionFailsTheCommand) {
    Host h;
    Connect(h, cli, true);
    ASSERT_EQ(h.Run(kUser), "ok");
    // Replaces only File on the existing user, so its OutputStat and HandleError go on collecting
    // the summary and the errors.
    ASSERT_EQ(h.Run("u.File = function() error('no room') end return 'ok'"), "ok");
    Arguments(h, 2);
    std::string result = h.Run("api:Run('sendall', u) return summary");
    EXPECT_NE(result.find("yes"), std::string::npos) << result;
    std::string errors = h.Run("return table.concat(errors)");
    // The message names the C++ method that called the script, and the script's own text, "no
    // room", must follow through as well.
    EXPECT_NE(errors.find("Lua runtime error:  ClientUserLua::File: "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("no room"), std::string::npos) << errors;
    EXPECT_EQ(h.Run("return #records"), "0");
    for (int i = 0; i < kFiles; i++)
        EXPECT_FALSE(clienttest::Exists(cli + "/f" + std::to_string(i)));
}

// Without the one-connection transfer the library's own workers write the
// files; the script's user still gets every record, one call at a time.
TEST_F(ScriptTransfer, TheDefaultTransferWithAScriptUser) {
    Host h;
    Connect(h, cli, false);
    // The same summary as with one connection. Only where the content ends up differs: here it is
    // read back from disk.
    EXPECT_EQ(SendAll(h, 3), "5 5 no final 0");
    EXPECT_EQ(h.Run("return #records .. ' ' .. #errors"), "5 0");
    for (int i = 0; i < kFiles; i++)
        EXPECT_EQ(clienttest::ReadFile(cli + "/f" + std::to_string(i)), Content(i));
}

// What the one connection sends, and the ClientUser's own connection left
// as it was.
TEST_F(ScriptTransfer, TheConnectionsSettingsAndArguments) {
    Host h;
    ASSERT_EQ(h.Run(R"(
        info = {}
        u = Orvan.Core.V9API.ClientUser.new()
        u.OutputInfo = function(self, level, text) info[#info + 1] = text end
        u.HandleError = function(self, err) info[#info + 1] = "error " .. err:Fmt() end
        return "ok")"),
              "ok");
    // The object belongs to the script's state in h; this is a borrowed pointer, good while the
    // global u holds the user.
    ClientUserLua *u = h.Object<ClientUserLua>("u");
    // Transfer is called directly here, with a parent that only carries settings: its port, user,
    // client and program name must turn up on the connection that Transfer makes.
    ClientApi parent;
    parent.SetPort(server.port.c_str());
    parent.SetUser("alice");
    parent.SetClient("ws1");
    parent.SetProg("tool");
    StrArray args;
    args.Put()->Set("x");
    args.Put()->Set("y z");
    StrBufDict vars;
    vars.SetVar("app", "script");
    Client own;
    // Gives the user a connection of its own, so the check after the transfer can tell whether
    // Transfer put the same pointer back.
    u->SetClient(&own);
    ClientTransferLua t;
    Error e;
    EXPECT_EQ(t.Transfer(&parent, u, "probevars", args, vars, 8, &e), 0);
    EXPECT_FALSE(e.Test()) << scripthost::Text(e);
    EXPECT_EQ(u->GetClient(), &own);
    // own is declared after h and destroyed before it, so the script's user must let go of it or
    // would be left with a dangling pointer.
    u->SetClient(nullptr);
    std::string info = h.Run("return table.concat(info, '\\n')");
    // Both the text and the wanted entry are wrapped in newlines, so only whole lines match: "arg
    // 0: x" would not accept "arg 0: xy", and "protocol tag: " matches only with an empty value.
    // "y z" must arrive as one argument, not two.
    for (const char *want : {"protocol api: 99999", "protocol app: script",
                             "protocol enableStreams: ", "protocol enableGraph: ",
                             "protocol expandAndmaps: ", "protocol tag: ", "command user: alice",
                             "command client: ws1", "command prog: tool", "arg 0: x", "arg 1: y z"})
        EXPECT_NE(("\n" + info + "\n").find("\n" + std::string(want) + "\n"), std::string::npos)
            << want << " in\n"
            << info;
    // Eight workers were asked for, but the command reached the server once.
    EXPECT_EQ(Count(server.Trace(), "probevars"), 1);

    // With no arguments at all the command gets none.
    StrArray none;
    // Cleared first, or the "arg 0" line of the previous transfer would still be found below.
    h.Run("info = {}");
    EXPECT_EQ(t.Transfer(&parent, u, "probevars", none, vars, 1, &e), 0);
    EXPECT_EQ(h.Run("return table.concat(info, '\\n')").find("arg 0"), std::string::npos);
}

TEST_F(ScriptTransfer, ARefusedConnection) {
    Host h;
    ASSERT_EQ(h.Run(R"(
        handled = {}
        u = Orvan.Core.V9API.ClientUser.new()
        u.HandleError = function(self, err) handled[#handled + 1] = err:Fmt() end
        return "ok")"),
              "ok");
    const testport::ClosedPort closed;
    ASSERT_NE(closed.Number(), 0);
    ClientApi parent;
    parent.SetPort(("tcp:" + closed.Address()).c_str());
    StrArray args;
    StrBufDict vars;
    ClientTransferLua t;
    Error e;
    // The failure is reported three ways: the return value 1, the caller's Error, and a single
    // HandleError call on the script's user.
    EXPECT_EQ(t.Transfer(&parent, h.Object<ClientUserLua>("u"), "transmit", args, vars, 4, &e), 1);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(h.Run("return #handled"), "1");
    // The script sees the same message as the caller; its Fmt adds a newline at the end that Text
    // does not.
    EXPECT_EQ(h.Run("return handled[1]"), scripthost::Text(e) + "\n");
}

}  // namespace
