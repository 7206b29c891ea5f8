// Client extension scripts taking part in a client's work: the command
// hooks against the stand-in, zero sync, the file-sending hooks and single
// sign-on through a script's loginSSO.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/chunkmap.h"
#include "script/clientscript.h"
#include "script/extensionclient.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

namespace {

using namespace clienttest;

// Script writes a Lua file and names it in the environment, Harness makes a client that loads it,
// and Global reads back what the hooks stored. The client takes the script's path from the
// environment, so Script has to run before the client is made.
class ClientExtensions : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        dir = base + "/ext";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    }
    // A script file, named by V9EXTENSIONS for the clients made from now on.
    std::string Script(const std::string &code, const char *name = "hooks.53.lua")
    {
        std::string path = dir + "/" + name;
        // With the default name each call overwrites the last script, so one round of a loop
        // cannot load the hooks of another.
        WriteFile(path, code);
        setenv("V9EXTENSIONS", path.c_str(), 1);
        return path;
    }
    // A harness client with the scripts of V9EXTENSIONS loaded.
    std::unique_ptr<HarnessClient> Harness()
    {
        std::unique_ptr<HarnessClient> c(new HarnessClient);
        c->SetServerLevel(60);
        c->SetPort("tcp:127.0.0.1:1666");
        c->SetHandlerUi(&ui);
        Error e;
        // Scripts are loaded only for a client that has extensions enabled, so this goes first;
        // both steps share one Error, checked once.
        c->EnableExtensions(&e);
        c->GetScript()->LoadScripts(true, &e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        return c;
    }
    template <class T>
    static T Global(Client &c, const char *name)
    {
        // Reads a Lua global of the first loaded script. The hooks assign without local, so their
        // values outlive the call and can be checked afterwards; at(0) needs a script to be
        // loaded.
        return c.GetScript()->GetExtensions().at(0)->GetImpl()->GetState().Global<T>(name);
    }

    std::string dir;
    Recorder ui;
};

TEST_F(ClientExtensions, CommandHooksAgainstTheStandin)
{
    Standin server;
    ASSERT_TRUE(server.Start(base));
    // pre and post are Lua source pasted after return. 2 lets the command go on, 3 replaces it and
    // 1 rejects it; '2' with its quotes is a Lua string, not a number, and is refused as bad data.
    struct Case {
        const char *pre, *post;
        bool sent;
        int errors;
        const char *message;  // part of the last message; "" for none
    } cases[] = {
        {"2", "2", true, 0, ""},
        // The script did the command's work: nothing is sent or reported.
        {"3", "2", false, 0, ""},
        {"1", "2", false, 1, "Command rejected in 'preCommand' by client Extension ("},
        {"2", "1", true, 1, "Command rejected in 'postCommand' by client Extension ("},
        {"2", "3", true, 1, "Client Extension can't return REPLACE for the postCommand hook"},
        {"'2'", "2", false, 1, "Callback returned bad data: cb: 'preCommand'"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.pre) + "/" + k.post);
        std::string path = Script(
            std::string("local C = Orvan.Core.Client\n"
                        "function preCommand()\n"
                        "  local argv = C.GetVar('argv')\n"
                        "  pre = C.GetVar('argc') .. ' ' .. #argv .. ' ' .. argv[1] .. ' ' .. "
                        "C.GetVar('func')\n"
                        "  C.ClientMsg('before ' .. C.GetVar('func'))\n"
                        "  return ") +
            k.pre + "\nend\nfunction postCommand() post = C.GetVar('func') return " + k.post +
            " end\n");
        std::string before = server.Trace();
        Client c;
        c.SetPort(server.port.c_str());
        c.SetCharset("none");
        Error e;
        c.EnableExtensions(&e);
        c.Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        const StrPtr *allowed = c.GetProtocol(StrPtr("extensionsEnabled"));
        ASSERT_NE(nullptr, allowed);
        EXPECT_STREQ("1", allowed->Text());
        ASSERT_EQ(1u, c.GetScript()->GetExtensions().size());
        // SetArgv takes char pointers, so these are writable arrays rather than string literals.
        // They reach the script as argv, which counts from 1: three arguments with x first give 3
        // 3 x, followed by the function name.
        char a0[] = "x", a1[] = "y", a2[] = "z";
        char *argv[] = {a0, a1, a2};
        c.SetArgv(3, argv);
        Recorder ui;
        c.Run("probevars", &ui);

        std::string trace = server.Trace().substr(before.size());
        // discover is traced even when preCommand stops the command, so the trace is not empty in
        // that case and only the search for probevars tells whether the command went out.
        EXPECT_EQ("discover\n", trace.substr(0, 9));
        EXPECT_EQ(k.sent, trace.find("probevars") != std::string::npos) << trace;
        EXPECT_EQ(k.errors, c.GetErrors());
        EXPECT_EQ("3 3 x probevars", Global<std::string>(c, "pre"));
        ASSERT_FALSE(ui.messages.empty());
        EXPECT_EQ("Client Extension message (" + path + "): before probevars", ui.messages[0]);
        if (*k.message) {
            EXPECT_NE(std::string::npos, ui.messages.back().find(k.message)) << ui.messages.back();
        } else {
            // Other output is allowed in the good cases; what counts is that none of it is fatal.
            EXPECT_EQ(0, std::count(ui.severities.begin(), ui.severities.end(), E_FATAL));
        }
        if (k.sent) {
            EXPECT_EQ("probevars", Global<std::string>(c, "post"));
        }
        c.Final(&e);
    }

    // Without the extension switch nothing is loaded.
    Client off;
    // V9EXTENSIONS still names the script of the last round; what is left out here is the call to
    // EnableExtensions.
    off.SetPort(server.port.c_str());
    Error e;
    off.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(off.GetScript()->GetExtensions().empty());
    off.Final(&e);
}

TEST_F(ClientExtensions, ZeroSync)
{
    const std::string out = base + "/zerosync.out";
    const std::string command = base + "/zerosync.sh";
    WriteFile(command, "#!/bin/sh\necho ran > " + out + "\n");
    chmod(command.c_str(), 0755);
    // The command is configured in all cases, so its marker file shows whether a hook took its
    // place. It runs only when the script defines no zeroSync.
    setenv("V9ZEROSYNC", command.c_str(), 1);
    struct Case {
        const char *code;
        bool commandRuns;
        const char *error;  // part of the error left for the caller
    } cases[] = {
        {"function zeroSync() seen = Orvan.Core.Client.GetVar('zerosync') .. "
         "Orvan.Core.Client.GetVar('func') return 2 end",
         false, ""},
        {"function zeroSync() seen = 'x' return 1 end", false,
         "Command rejected in 'zeroSync' by client Extension"},
        {"function zeroSync() seen = 'x' return 3 end", false,
         "Client Extension can't return REPLACE for the zeroSync hook"},
        {"seen = 'no hook'", true, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        // A marker from an earlier round would look like a run of this one.
        unlink(out.c_str());
        Script(k.code);
        std::unique_ptr<HarnessClient> c = Harness();
        c->SetVar("zerosync", "5");
        Error e;
        c->Loopback(&e);
        c->RunZeroSync(&e);
        EXPECT_EQ(k.commandRuns, Exists(out));
        if (*k.error) {
            EXPECT_NE(std::string::npos, Fmt(e).find(k.error)) << Fmt(e);
        } else {
            EXPECT_FALSE(e.Test()) << Fmt(e);
        }
        if (k.commandRuns) {
            EXPECT_EQ("no hook", Global<std::string>(*c, "seen"));
        } else if (!*k.error) {
            // The hook joined the variables zerosync and func; 5 alone means that func was empty,
            // not nil, which Lua would refuse to join.
            EXPECT_EQ("5", Global<std::string>(*c, "seen"));
        }
    }
}

TEST_F(ClientExtensions, FileSendingHooks)
{
    // answer is Lua source and action what the caller gets. 2, 4 and 6 come back as they are,
    // while a REPLACE (3) and a raised error both turn into 1, a rejection with its reason in the
    // Error.
    struct Case {
        const char *answer;
        int action;
        const char *error;
    } cases[] = {
        {"2", 2, ""},
        {"6", 6, ""},
        {"4", 4, ""},
        {"1", 1, "Command rejected in 'ClientSendFileChunkMapBegin' by client Extension"},
        {"3", 1, "Client Extension can't return REPLACE for the ClientSendFileChunkMapBegin hook"},
        {"error('disk full')", 1, "disk full"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.answer);
        Script(std::string("calls = 0\nfunction ClientSendFileChunkMapBegin() "
                           "calls = calls + 1 func = Orvan.Core.Client.GetVar('func') return ") +
               k.answer + " end\n");
        std::unique_ptr<HarnessClient> c = Harness();
        Error e;
        // The generic hooks wait for the extension-hook switch.
        EXPECT_EQ(2, c->RunExtensionHook("ClientSendFileChunkMapBegin", "clientSendFileChunkMap", &e));
        // The earlier call returned 2, go on, without entering the script: the counter is still 0.
        EXPECT_EQ(0, Global<int>(*c, "calls"));
        c->MarkExtensionsLoaded();
        EXPECT_EQ(k.action,
                  c->RunExtensionHook("ClientSendFileChunkMapBegin", "clientSendFileChunkMap", &e));
        EXPECT_EQ(1, Global<int>(*c, "calls"));
        EXPECT_EQ("clientSendFileChunkMap", Global<std::string>(*c, "func"));
        if (*k.error) {
            EXPECT_NE(std::string::npos, Fmt(e).find(k.error)) << Fmt(e);
        } else {
            EXPECT_FALSE(e.Test()) << Fmt(e);
        }
    }

    // In a file sent to the server: EARLY_RETURN skips the chunk map.
    const std::string path = base + "/file";
    WriteFile(path, Bytes(1, 900000));
    for (const char *answer : {"2", "6"}) {
        SCOPED_TRACE(answer);
        Script(std::string("function ClientSendFileChunkMapBegin() return ") + answer + " end\n");
        std::unique_ptr<HarnessClient> c = Harness();
        c->MarkExtensionsLoaded();
        c->Call("client-SendFile", {{"path", path},
                                    {"type", "1"},
                                    {"handle", "h"},
                                    {"open", "s-open"},
                                    {"write", "s-write"},
                                    {"confirm", "s-ok"},
                                    {"decline", "s-no"},
                                    {"chunkMapWrite", "s-map"},
                                    {"depotFile", "//d/f"},
                                    {"depotRev", "3"},
                                    {"depotChange", "7"},
                                    {"lbrChange", "7"},
                                    {"chunkToken", "t"},
                                    {"index", "4"}});
        // With 2 the map goes out once; with 6 it is left out. The file contents and the closing
        // confirmation are sent either way.
        EXPECT_EQ(std::string(answer) == "2" ? 1u : 0u, c->Named("s-map").size());
        EXPECT_FALSE(c->Named("s-write").empty());
        ASSERT_FALSE(c->sent.empty());
        EXPECT_EQ("s-ok", c->sent.back().func);
    }
}

TEST_F(ClientExtensions, LoginThroughAScript)
{
    const std::string shell = base + "/sso.sh";
    // Reads the data it is given, as a sign-on program does: one that exits
    // first makes the client's write of it fail.
    WriteFile(shell, "#!/bin/sh\ncat >/dev/null\nprintf 'from the command'\n");
    chmod(shell.c_str(), 0755);
    // A line naming a Lua file goes to its loginSSO, another line runs as a command; both answer
    // through s-sso. loginSSO returns a flag and the text, yet false still answers pass with empty
    // text, while a raised error answers fail. A script that does not parse gets no answer at all.
    struct Case {
        const char *code;  // null: V9LOGINSSO names the command instead
        const char *status;  // null: no answer
        const char *sso;
        const char *left;  // part of the handler's error; "" for none
    } cases[] = {
        {"function loginSSO(n, args, vars, data)\n"
         "  return true, n .. '|' .. args[1] .. '|' .. args[2] .. '|' .. vars.user .. '|' ..\n"
         "               tostring(vars.confirm) .. '|' .. data\n"
         "end\n",
         "pass", "3|one|two words|bob|nil|DATA", ""},
        {"function loginSSO() return false end\n", "pass", "", ""},
        {"function loginSSO() error('refused') end\n", "fail", "", "loginSSO: "},
        {"function loginSSO( end\n", nullptr, "", "sso.53.lua"},
        {nullptr, "pass", "from the command", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code ? k.code : "command");
        // Only V9LOGINSSO may bring in code here; a leftover hook script would be loaded by
        // Harness as well.
        unsetenv("V9EXTENSIONS");
        std::string line = shell;
        if (k.code) {
            WriteFile(dir + "/sso.53.lua", k.code);
            // The line is split with quotes honoured: args[1] is one and args[2] is two words. The
            // count n is 3 all the same, and vars lacks the confirm name although the message
            // carries it.
            line = dir + "/sso.53.lua one 'two words'";
        }
        setenv("V9LOGINSSO", line.c_str(), 1);
        std::unique_ptr<HarnessClient> c = Harness();
        c->Call("client-SSO", {{"confirm", "s-sso"}, {"user", "bob"}, {"data", "DATA"}, {"state", "x"}});
        if (!k.status) {
            EXPECT_TRUE(c->Named("s-sso").empty());
        } else {
            ASSERT_EQ(1u, c->Named("s-sso").size());
            EXPECT_EQ(k.status, c->Named("s-sso")[0]["status"]);
            // The command prints a newline after its text; the answer comes without it.
            EXPECT_EQ(k.sso, c->Named("s-sso")[0]["sso"]);
        }
        if (*k.left) {
            EXPECT_NE(std::string::npos, c->Left().find(k.left)) << c->Left();
        } else {
            EXPECT_EQ("", c->Left());
        }
    }
}

}  // namespace
