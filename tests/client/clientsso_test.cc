// Single sign-on, zero sync and extension hooks in-process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "script/clientscript.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

namespace {

using namespace clienttest;

// Answers with a fixed status and records what it was given, so a test can check both the reply
// and the variables that were visible.
class Handler : public ClientSSO {
public:
    explicit Handler(Status s) : status(s) {}
    Status Authorize(StrDict &vars, int maxLength, StrBuf &result) override
    {
        max = maxLength;
        StrPtr *user = vars.GetVar("user");
        StrPtr *port = vars.GetVar("V9PORT");
        // "confirm" and "func" belong to the message itself and must not be visible to a handler.
        // If either is, the recorded text ends in " leaked" and no longer matches.
        seen = std::string(user ? user->Text() : "-") + "@" + (port ? port->Text() : "-") +
               (vars.GetVar("confirm") || vars.GetVar("func") ? " leaked" : "");
        // Set whatever the status, so the cases show which statuses let the text through to the
        // server.
        result.Set("credential");
        return status;
    }
    Status status;
    int max = 0;
    std::string seen;
};

// Hooks answer as told and count their runs.
class Hooks : public ClientScript {
public:
    Hooks(Client *c, int action, int count, bool fail)
        : ClientScript(c), action(action), count(count), fail(fail)
    {
        // A name in the list makes HasScripts() true. RunCallbacks() below answers without opening
        // the file.
        SetScriptPaths("hooks.lua");
    }
    ClientScriptResult RunCallbacks(const char *hook, const char *, ClientUser *, bool,
                                    Error *e) override
    {
        // Each run adds the hook's name and a space, so "zeroSync " means exactly one run.
        ran += std::string(hook) + " ";
        // The error is set independently of the action, which allows a hook that says PASS and
        // still fails.
        if (fail)
            e->Set(MsgClient::NotAvailable) << "the hook";
        ClientScriptResult r;
        r.action = action;
        r.count = count;
        return r;
    }
    int action, count;
    bool fail;
    std::string ran;
};

class SsoTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        // Prints each argument in brackets, then its standard input in <>.
        script = base + "/sso.sh";
        // The exit status comes from SSO_EXIT in the environment, so one script serves for success
        // and failure.
        WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                          "printf '<'; cat; printf '>'\nexit ${SSO_EXIT:-0}\n");
        chmod(script.c_str(), 0755);
    }
    // A fresh client that reads the settings of now.
    HarnessClient &Fresh(int level = 60)
    {
        // The previous client is deleted here, so a reference from an earlier call must not be
        // used any more.
        c.reset(new HarnessClient);
        c->SetServerLevel(level);
        c->SetPort("tcp:127.0.0.1:1666");
        c->SetHandlerUi(&ui);
        return *c;
    }
    // Needs Fresh() first, as there is no client before it. Returns a copy of the latest reply, or
    // an empty one if nothing was ever sent.
    Sent Sso(Vars extra = {})
    {
        Vars v = {{"confirm", "s-sso"}, {"user", "bob"}, {"data", "DATA"}, {"state", "x"}};
        for (auto &kv : extra)
            v[kv.first] = kv.second;
        c->Call("client-SSO", v);
        return c->sent.empty() ? Sent() : c->sent.back();
    }

    std::unique_ptr<HarnessClient> c;
    Recorder ui;
    std::string script;
};

}  // namespace

TEST_F(SsoTest, HandlerModes)
{
    Fresh();
    // Nothing configured: unset, empty.
    Sent s = Sso();
    EXPECT_EQ("s-sso", s.func);
    EXPECT_EQ("unset", s["status"]);
    EXPECT_EQ("", s["sso"]);

    // The "exit" status is passed on at level 46; at 45 the same answer goes out as "fail" with a
    // message in place of the credential.
    struct Case {
        ClientSSO::Status status;
        int level;
        const char *reply;  // "<unset>": no "status"
        const char *sso;
    } cases[] = {
        {ClientSSO::SSO_PASS, 60, "pass", "credential"},
        {ClientSSO::SSO_FAIL, 60, "fail", "credential"},
        {ClientSSO::SSO_UNSET, 60, "unset", ""},
        {ClientSSO::SSO_EXIT, 46, "exit", ""},
        {ClientSSO::SSO_EXIT, 45, "fail", "Client aborted SSO"},
        // Not handled falls back to V9LOGINSSO, unset here.
        {ClientSSO::SSO_NOT_HANDLED, 60, "unset", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + " at " + std::to_string(k.level));
        Fresh(k.level);
        Handler h(k.status);
        ui.SetSSOHandler(&h);
        s = Sso();
        EXPECT_EQ(k.reply, s["status"]);
        EXPECT_EQ(k.sso, s["sso"]);
        // The limit given to a handler is the same 131072 bytes at which a command's output is
        // cut.
        EXPECT_EQ(131072, h.max);
        EXPECT_EQ("bob@tcp:127.0.0.1:1666", h.seen);
    }
    // The handler objects lived only inside the loop while ui outlives it, so the pointer must not
    // stay behind.
    ui.SetSSOHandler(nullptr);
}

// Each %name% is replaced by the request's variable, also in the middle of a word. The data goes
// to the command's standard input unless %data% puts it on the command line, and then the input is
// empty. A doubled quote stands for one literal quote.
TEST_F(SsoTest, CommandModes)
{
    struct Case {
        std::string line;
        Vars vars;
        const char *status;
        std::string sso;
    } cases[] = {
        {script + " %user%", {}, "pass", "[bob]<DATA>"},
        {script + " %data%", {}, "pass", "[DATA]<>"},
        {script + " \"two words\" say\"\"hi %user%", {}, "pass", "[two words][say\"hi][bob]<DATA>"},
        // A value is one argument, shell syntax and all.
        {script + " %user%", {{"user", "a b; echo x $(id) \"q\""}}, "pass",
         "[a b; echo x $(id) \"q\"]<DATA>"},
        {script + " pre%user%post", {}, "pass", "[prebobpost]<DATA>"},
        {base + "/no-such-program", {}, "fail", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        // The setting must be in place before Fresh() creates the client.
        setenv("V9LOGINSSO", k.line.c_str(), 1);
        Fresh();
        Sent s = Sso(k.vars);
        EXPECT_EQ("s-sso", s.func);
        EXPECT_EQ(k.status, s["status"]);
        // An empty value here means the text is not compared.
        if (!k.sso.empty()) {
            EXPECT_EQ(k.sso, s["sso"]);
        }
    }
    // A program that cannot be started is reported only in the reply's status and not to the user.
    EXPECT_TRUE(ui.errors.empty());

    // A failing command's output still goes; long output is cut.
    setenv("SSO_EXIT", "3", 1);
    setenv("V9LOGINSSO", (script + " x").c_str(), 1);
    Fresh();
    EXPECT_EQ("fail", Sso()["status"]);
    EXPECT_EQ("[x]<DATA>", Sso()["sso"]);
    unsetenv("SSO_EXIT");
    Fresh();
    // The script would print 200005 bytes: "[x]", the two angle brackets and the data.
    EXPECT_EQ(131072u, Sso({{"data", std::string(200000, 'd')}})["sso"].size());

    // No "confirm": no answer at all.
    c->sent.clear();
    // Called directly because Sso() always adds "confirm".
    c->Call("client-SSO", {{"user", "bob"}});
    EXPECT_TRUE(c->sent.empty());
}

TEST_F(SsoTest, ZeroSyncRunsTheCommandWithEachValueOneArgument)
{
    std::string out = base + "/zs.out";
    std::string zs = base + "/zs.sh";
    // The first argument is the output file, and only the arguments after it are printed.
    WriteFile(zs, "#!/bin/sh\nout=$1; shift\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$out\"\n");
    chmod(zs.c_str(), 0755);
    setenv("V9ZEROSYNC", (zs + " " + out + " %zerosync% \"a b\"").c_str(), 1);
    Fresh();
    // Loopback() makes the variable part of the received message, which is where RunZeroSync()
    // looks for it.
    c->SetVar("zerosync", "x; rm -rf /tmp/nothing");
    Error e;
    c->Loopback(&e);
    c->RunZeroSync(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    // The semicolon and spaces arrive as plain text inside one argument, so no shell has
    // interpreted the value.
    EXPECT_EQ("[x; rm -rf /tmp/nothing][a b]", ReadFile(out));

    // Without "zerosync" the fatal required-variable error is the caller's.
    c->SetVar("other", "1");
    c->Loopback(&e);
    c->RunZeroSync(&e);
    EXPECT_TRUE(ui.errors.empty());
    EXPECT_NE(std::string::npos, Fmt(e).find("zerosync")) << Fmt(e);
    e.Clear();

    // A zero-sync hook that ran suppresses the command.
    unlink(out.c_str());
    Fresh();
    Hooks *hooks = new Hooks(c.get(), ClientScriptResult::PASS, 1, false);
    c->SetExtension(hooks, &e, false);
    c->SetVar("zerosync", "1");
    c->Loopback(&e);
    c->RunZeroSync(&e);
    EXPECT_EQ("zeroSync ", hooks->ran);
    EXPECT_FALSE(FileSys::FileExists(out.c_str()));
}

TEST_F(SsoTest, ExtensionHookActions)
{
    Fresh();
    Error e;
    // With no extension set, a hook call simply passes.
    EXPECT_EQ(ClientScriptResult::PASS, c->RunExtensionHook("ClientSendFileChunkedLoop", "f", &e));
    struct Case {
        int action;
        bool fail;
        int want;
    } cases[] = {
        {ClientScriptResult::EARLY_RETURN, false, ClientScriptResult::EARLY_RETURN},
        {ClientScriptResult::REPLACE, false, ClientScriptResult::REPLACE},
        {ClientScriptResult::FAIL, false, ClientScriptResult::FAIL},
        {ClientScriptResult::PASS, true, ClientScriptResult::FAIL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.action);
        Fresh();
        ui.errors.clear();
        Hooks *hooks = new Hooks(c.get(), k.action, 1, k.fail);
        c->SetExtension(hooks, &e, false);
        // Without the extension-hook switch nothing runs.
        EXPECT_EQ(ClientScriptResult::PASS, c->RunExtensionHook("ClientSendFileChunkMapBegin", "f", &e));
        EXPECT_EQ("", hooks->ran);
        c->MarkExtensionsLoaded();
        // The same call as before now reaches the hook. In the last case the hook answers PASS but
        // sets an error, and the error turns the result into FAIL.
        EXPECT_EQ(k.want, c->RunExtensionHook("ClientSendFileChunkMapBegin", "f", &e));
        // A fatal hook error stays set for the caller; others are shown.
        EXPECT_EQ(k.fail, e.Test());
        e.Clear();
        // After this even a hook that answers FAIL no longer has a say, and the call passes again.
        c->DisableExtensions();
        EXPECT_EQ(ClientScriptResult::PASS, c->RunExtensionHook("x", "f", &e));
    }
}
