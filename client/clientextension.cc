// Where client extensions and site commands take part in a command: the
// extension hooks, zero sync after a server message, and "client-SSO".
//
// Configured command lines (V9ZEROSYNC, V9LOGINSSO) are split into words
// first, as a command line is (white space; double quotes group; two in
// a row give one quote), and only then are %name% values put into each
// word: a value is always one argument and no shell sees it.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "client/clientextension.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "script/clientscript.h"
#include "script/extensionclient.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/strdict.h"
#include "support/strops.h"

std::vector<StrBuf> ClientCommandWords(const StrPtr &line)
{
    StrBuf storage;
    std::vector<char *> words(static_cast<size_t>(line.Length()) / 2 + 2);
    int n = StrOps::WordsSpace(storage, line.Text(), words.data(), static_cast<int>(words.size()));
    std::vector<StrBuf> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(words[i]);
    return out;
}

void ClientCommandArgs(const std::vector<StrBuf> &words, StrDict &vars, RunArgv &args)
{
    for (const StrBuf &w : words) {
        StrBuf arg;
        StrOps::Expand(arg, w, vars);
        args.AddArg(arg);
    }
}

void ClientCommandArgs(const StrPtr &line, StrDict &vars, RunArgv &args)
{
    ClientCommandArgs(ClientCommandWords(line), vars, args);
}

namespace {

std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// The most an SSO answer carries.
const int kMaxSso = 131072;

// Runs the command line with vars' values put in.
int RunLine(const StrPtr &line, StrDict &vars, const StrBuf &input, StrBuf *output, Error *e)
{
    RunArgv args;
    ClientCommandArgs(line, vars, args);
    RunCommandIo cmd;
    return cmd.Run(args, input, output, e);
}

void Cut(StrBuf &text)
{
    if (text.Length() > kMaxSso) {
        text.SetLength(kMaxSso);
        text.Terminate();
    }
}

void Answer(Client *client, const StrPtr &confirm, const char *status, const StrPtr &sso)
{
    if (status)
        client->SetVar("status", status);
    StrBuf text(sso);
    Cut(text);
    client->SetVar("sso", text);
    client->Confirm(&confirm);
}

}  // namespace

int Client::RunExtensionHook(const char *hook, const char *func, Error *e)
{
    // Generic hooks run only once the extension-hook switch is on too.
    if (!extensionsEnabled || !extensionsLoaded || !script)
        return ClientScriptResult::PASS;
    ClientScriptResult r = script->RunCallbacks(hook, func, GetUi(), true, e);
    if (e->Test() || r.action == ClientScriptResult::FAIL) {
        if (!e->IsFatal())
            ReportError(e);
        return ClientScriptResult::FAIL;
    }
    return r.action;
}

void Client::RunZeroSync(Error *e)
{
    if (!GetVar("zerosync", e)) {
        if (!e->IsFatal())
            ReportError(e);
        return;
    }
    if (extensionsEnabled && script) {
        ClientScriptResult r = script->RunCallbacks("zeroSync", nullptr, GetUi(), true, e);
        if (e->Test() || r.action == ClientScriptResult::FAIL) {
            if (!e->IsFatal())
                ReportError(e);
            return;
        }
        if (r.count > 0)
            return;
    }
    const StrPtr &command = GetZeroSync();
    if (command == "unset")
        return;
    StrBuf output;
    RunLine(command, *this, StrBuf(), &output, e);
}

void clientSSO(Client *client, Error *e)
{
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (!confirmVar) {
        if (!e->IsFatal())
            client->ReportError(e);
        return;
    }
    StrBuf confirm(*confirmVar);

    StrBufDict vars;
    StrPtr name, value;
    for (int i = 0; client->GetVarAt(i, name, value); i++)
        if (name != "func" && name != "func2" && name != "state" && name != "confirm")
            vars.SetVar(name, value);
    vars.SetVar("V9PORT", client->GetPort());
    for (const char *always : {"ssoArgs", "data"})
        if (!vars.GetVar(always))
            vars.SetVar(always, "");

    ClientUser *ui = client->GetUi();
    if (ClientSSO *handler = ui ? ui->GetSSOHandler() : nullptr) {
        StrBuf result;
        int status = handler->Authorize(vars, kMaxSso, result);
        if (status == ClientSSO::SSO_EXIT && client->GetServerLevel() < 46) {
            status = ClientSSO::SSO_FAIL;
            result.Set("Client aborted SSO");
        }
        switch (status) {
        case ClientSSO::SSO_PASS:
            return Answer(client, confirm, "pass", result);
        case ClientSSO::SSO_FAIL:
            return Answer(client, confirm, "fail", result);
        case ClientSSO::SSO_UNSET:
            return Answer(client, confirm, "unset", StrPtr::Empty);
        case ClientSSO::SSO_EXIT:
            return Answer(client, confirm, "exit", StrPtr::Empty);
        case ClientSSO::SSO_NOT_HANDLED:
            break;
        default:
            return Answer(client, confirm, nullptr, result);
        }
    }

    const StrPtr &line = client->GetLoginSso();
    if (line == "unset")
        return Answer(client, confirm, "unset", StrPtr::Empty);

    if (client->ExtensionsEnabled()) {
        StrBuf storage;
        char *words[51];
        int n = StrOps::WordsQuoted(storage, line, words, 50, e);
        if (!n)
            return Answer(client, confirm, "fail", StrPtr("Bad V9EXTENSION:  no words"));
        // The V9EXTENSIONS names come along; the first script loaded answers.
        ClientScript scripts(client);
        scripts.SetScriptPaths(words[0]);
        scripts.LoadScripts(false, e);
        if (e->Test())
            return;
        if (!scripts.GetExtensions().empty()) {
            ExtensionCallerDataC *script = scripts.GetExtensions().front()->ClientData();
            std::vector<std::string> args(words + 1, words + n);
            std::unordered_map<std::string, std::string> sent;
            for (int i = 0; client->GetVarAt(i, name, value); i++)
                if (name != "func" && name != "func2" && name != "state" && name != "confirm")
                    sent[Text(name)] = Text(value);
            StrPtr *dataVar = client->GetVar("data");
            StrBuf data(dataVar ? *dataVar : StrPtr::Empty);
            StrBuf result;
            int ok = script && script->ssoEntry
                         ? script->ssoEntry(data, result, n, std::move(args), std::move(sent), e)
                         : 0;
            return Answer(client, confirm, !ok && e->Test() ? "fail" : "pass", result);
        }
    }

    // Which values the command line names: "data" goes as standard input
    // unless it is named.
    std::vector<StrBuf> words = ClientCommandWords(line);
    StrBufDict none, used;
    for (const StrBuf &w : words) {
        StrBuf ignored;
        StrOps::Expand(ignored, w, none, &used);
    }
    StrBuf input;
    if (!used.GetVar("data")) {
        if (StrPtr *data = vars.GetVar("data")) {
            input.Set(*data);
            vars.RemoveVar("data");
        }
    }
    StrBuf output;
    Error run;
    RunArgv args;
    ClientCommandArgs(words, vars, args);
    RunCommandIo cmd;
    int status = cmd.Run(args, input, &output, &run);
    // The server decides what a failure means; nothing is reported here.
    Answer(client, confirm, status == 0 && !run.Test() ? "pass" : "fail", output);
}
