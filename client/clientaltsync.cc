/*
 * Passes a server request on to the user's agent and turns the reply into client variables.
 * clientAltSync fetches the connection's handler and calls Send, which starts the agent if needed,
 * writes the message variables as one JSON line, reads one line back and has Answer judge it. At
 * most one of pipe and process is set at a time, and pending holds input read beyond the current
 * line. Stop resets all three, so an agent found dead is replaced at a later request.
 */
#include "client/clientaltsync.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unistd.h>

#include "client/client.h"
#include "client/clientextension.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/pipefile.h"
#include "rpc/rpcdispatch.h"
#include "support/error.h"
#include "support/jsondepth.h"
#include "support/msgs.h"
#include "support/runcmd.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/strtree.h"

namespace {

using nlohmann::json;

const char kHandleName[] = "altSyncHandle";
const char kQuit[] = "{\"altSync\":\"quit\"}\n";
const int kMaxNames = 128;

// Message variables that are the RPC's own, never the agent's business.
bool Private(const StrPtr &name)
{
    static const char *const skip[] = {"func",    "func2",   "state",   "handle", "decline",
                                       "confirm", "message", "message2"};
    for (const char *s : skip)
        if (name == s)
            return true;
    return name.EndsWith("Rec", 3) || name.EndsWith("Rec2", 4);
}

// The comma-separated names of a variable ("altSyncVars", "altSyncResults").
std::vector<std::string> Names(const StrPtr &list)
{
    StrBuf storage;
    char *words[kMaxNames];
    int n = StrOps::Words(storage, list.Text(), words, kMaxNames, ',');
    return std::vector<std::string>(words, words + n);
}

std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// A text as the agent sees it: booleans and plain integers typed.  A
// number with a leading zero stays text (an id, a mode); one too large for
// 64 bits stays text too rather than arriving changed.
json Typed(const StrPtr &v)
{
    if (v == "true")
        return true;
    if (v == "false")
        return false;
    // A lone 0 has length 1 and becomes a number; 0644 stays text, and so does
    // 9223372036854775808, for which strtoll sets ERANGE.
    if (v.IsNumeric() && !(v.Length() > 1 && v.Text()[0] == '0')) {
        // strtoll leaves errno alone on success, so a stale ERANGE would turn a good number into
        // text.
        errno = 0;
        long long n = strtoll(v.Text(), nullptr, 10);
        if (errno != ERANGE)
            return static_cast<int64_t>(n);
    }
    return Text(v);
}

void StripLineEnd(StrBuf &line)
{
    int n = line.Length();
    if (n && line.Text()[n - 1] == '\n')
        n--;
    if (n && line.Text()[n - 1] == '\r')
        n--;
    line.SetLength(n);
    line.Terminate();
}

// Any nonzero number is a failure, however large.
int Outcome(const json &r)
{
    // Unsigned values are read as such because the largest would wrap to negative as int64_t.
    // Anything outside the int range gives 1: a plain cast of 4294967296 would come out as 0, a
    // success.
    if (r.is_number_unsigned()) {
        uint64_t u = r.get<uint64_t>();
        return u == 0 ? 0 : u <= INT_MAX ? static_cast<int>(u) : 1;
    }
    int64_t n = r.get<int64_t>();
    return n == 0 ? 0 : (n >= INT_MIN && n <= INT_MAX) ? static_cast<int>(n) : 1;
}

const RpcDispatch *FindHandler(const StrPtr &name)
{
    for (const RpcDispatch *d = clientDispatchTable; d->name; d++)
        if (name == d->name)
            return d;
    return nullptr;
}

}  // namespace

ClientAltSyncHandler::ClientAltSyncHandler(Client *client)
    : started(0), client(client), pipe(nullptr)
{
}

ClientAltSyncHandler::~ClientAltSyncHandler()
{
    // Stop waits for a child process to end, so destroying the handler can block.
    Error ignored;
    Stop(&ignored);
    delete pipe;
}

bool ClientAltSyncHandler::IsRunning()
{
    if (!started)
        return false;
    // An open pipe counts as running without a probe; a peer that has gone shows only when Send
    // writes or reads.
    if (pipe)
        return true;
    return process && !process->PollChild(1);
}

void ClientAltSyncHandler::CollectVars(StrBufDict &out)
{
    std::set<std::string> wanted;
    // Without altSyncVars everything but the private names goes out; with it only the listed names
    // do, and private ones stay out even then.
    StrPtr *only = client->GetVar("altSyncVars");
    if (only)
        for (std::string &n : Names(*only))
            wanted.insert(n);

    StrPtr name, value;
    for (int i = 0; client->GetVarAt(i, name, value); i++) {
        if (only && !wanted.count(Text(name)))
            continue;
        if (Private(name))
            continue;
        out.SetVar(name, value);
    }
    // Added after the filter, so these four go out even when altSyncVars does not name them.
    out.SetVar("port", client->GetPort());
    out.SetVar("client", client->GetClient());
    out.SetVar("user", client->GetUser());
    out.SetVar("server", client->GetServerLevel());
}

void ClientAltSyncHandler::Start(Error *e)
{
    // started is also set for an agent that has exited and for a start that failed. Stop collects
    // the old child and clears what is left before a new agent is made.
    if (started)
        Stop(e);
    if (e->Test())
        return;

    StrBufDict vars;
    CollectVars(vars);
    vars.SetVar("V9PORT", client->GetPort());
    vars.SetVar("V9CLIENT", client->GetClient());

    const StrPtr &line = client->GetAltSync();
    if (line.StartsWith("pipe:", 5)) {
        pipe = new PipeFile(line.Text() + 5, line.Length() - 5);
        pipe->Open(e);
    } else {
        RunArgv args;
        ClientCommandArgs(line, vars, args);
        process.reset(new RunCommandIo);
        process->RunChild(args, RCF_PIPES, process->Fds(), e);
    }

    // Both pointers end up null on failure, so IsRunning says no and the next Send tries Start
    // again.
    if (e->Test()) {
        e->Set(MsgClient::AltSyncStart);
        if (pipe) {
            Error ignored;
            pipe->Close(&ignored);
            delete pipe;
            pipe = nullptr;
        } else if (process) {
            // A child whose exec failed may not have gone yet: it must
            // never pass for a running agent.
            process->StopChild();
            process->WaitChild();
            process.reset();
        }
    }
    started = 1;
}

int ClientAltSyncHandler::Stop(Error *e)
{
    if (!started)
        return 0;
    int result = 0;
    if (IsRunning()) {
        // An agent that has just gone away is no failure of the stop.
        Error quitErr;
        if (pipe)
            pipe->Write(StrBuf(kQuit), &quitErr);
        else
            process->Write(StrBuf(kQuit), &quitErr);
    }
    if (pipe) {
        pipe->Close(e);
        result = e->Test() ? 1 : 0;
        delete pipe;
        pipe = nullptr;
    } else if (process) {
        // The end of its input also tells an agent that ignores the quit.
        int *fds = process->Fds();
        // Closed before WaitChild, since an agent that reads to the end of its input would
        // otherwise never exit and the wait would not return. The -1 marks the descriptor as
        // already closed.
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
        result = process->WaitChild();
        process.reset();
    }
    started = 0;
    // Bytes left over from this agent must not be taken for an answer of the next one.
    pending.Clear();
    return result;
}

void ClientAltSyncHandler::Request(StrDict &vars, StrBuf &line)
{
    json obj = json::object();
    StrPtr name, value;
    // For example, altSync=check and rev=12 give {"altSync":"check","rev":12}.
    for (int i = 0; vars.GetVarAt(i, name, value); i++)
        obj[Text(name)] = Typed(value);
    // Indent -1 keeps the object on one line, and newlines inside values are escaped, so the line
    // end that Send appends is the only one. The replace handler substitutes U+FFFD for bytes that
    // are not UTF-8, where the default would throw.
    std::string text = obj.dump(-1, ' ', false, json::error_handler_t::replace);
    line.Set(text.data(), static_cast<int>(text.size()));
}

int ClientAltSyncHandler::Answer(const StrPtr &line, const StrPtr &request, StrDict *results,
                                 bool *passed, Error *e)
{
    if (passed)
        *passed = false;
    json doc;
    // Text nested too deeply never reaches the parser and ends as discarded, just like bad syntax,
    // for which parse returns discarded because exceptions are turned off.
    if (JsonDepthWithin(line.Text(), static_cast<size_t>(line.Length())))
        doc = json::parse(line.Text(), line.Text() + line.Length(), nullptr, false);
    else
        doc = json::value_t::discarded;
    if (doc.is_discarded()) {
        e->Set(MsgClient::AltSyncBadJson) << line;
        return 1;
    }
    auto r = doc.is_object() ? doc.find("result") : doc.end();
    // A number such as 1.0 is a float to the JSON library and is refused along with null, arrays
    // and objects.
    if (!doc.is_object() || r == doc.end() ||
        !(r->is_string() || r->is_boolean() || r->is_number_integer())) {
        e->Set(MsgClient::AltSyncNoResult) << line;
        return 1;
    }

    int outcome;
    bool pass = false;
    if (r->is_string()) {
        const std::string &s = r->get_ref<const std::string &>();
        if (s == "success" || s == "pass") {
            outcome = 0;
            pass = s == "pass";
        } else if (s == "error") {
            outcome = 1;
        } else {
            e->Set(MsgClient::AltSyncBadResult) << line;
            return 1;
        }
    } else {
        // Booleans run opposite to numbers: true is success and gives 0, while the number 1 is a
        // failure.
        outcome = r->is_boolean() ? (r->get<bool>() ? 0 : 1) : Outcome(*r);
        // A boolean or number cannot say pass, so the member named after the request does: for
        // check, {"result":0,"check":"pass"} gives outcome 0 and passed true.
        auto named = doc.find(Text(request));
        pass = named != doc.end() && named->is_string() && *named == "pass";
    }
    if (passed)
        *passed = pass;

    auto err = doc.find("error");
    // A failure with an error member fills e and adds nothing to results; a failure without one
    // still copies its members.
    if (outcome != 0 && err != doc.end()) {
        std::string text = err->is_string() ? err->get<std::string>() : err->dump();
        e->Set(MsgClient::AltSyncError) << text.c_str();
    } else if (results) {
        // Floats, null, arrays and objects are skipped; the result member itself is copied like
        // the others.
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            std::string v;
            if (it->is_string())
                v = it->get<std::string>();
            else if (it->is_boolean())
                v = it->get<bool>() ? "true" : "false";
            else if (it->is_number_unsigned())
                v = std::to_string(it->get<uint64_t>());
            else if (it->is_number_integer())
                v = std::to_string(it->get<int64_t>());
            else
                continue;
            results->SetVar(StrPtr(it.key().c_str(), static_cast<int>(it.key().size())),
                            StrPtr(v.data(), static_cast<int>(v.size())));
        }
    }
    return outcome;
}

int ClientAltSyncHandler::Send(Error *e, StrDict *results, bool *passed)
{
    if (results)
        results->Clear();
    if (passed)
        *passed = false;

    StrPtr *requestVar = client->GetVar("altSync", e);
    if (!e->Test() && !IsRunning())
        Start(e);
    if (e->Test())
        return -1;
    StrBuf request(*requestVar);

    StrBufDict vars;
    CollectVars(vars);
    StrBuf line;
    Request(vars, line);
    line.Append("\n");
    if (pipe)
        pipe->Write(line, e);
    else
        process->Write(line, e);
    if (e->Test()) {
        // The next request starts a fresh agent.
        Error ignored;
        Stop(&ignored);
        return -1;
    }

    ClientUser *ui = client->GetUi();
    StrBuf answer;
    bool read = pipe ? pipe->ReadLine(&answer, &pending, e) != 0
                     : process->ReadLine(&answer, &pending, e) >= 1;
    if (!read) {
        // With no answer line the agent is ended and the return value of Stop stands as the
        // outcome, so a child that exits with 0 counts as done.
        int outcome = Stop(e);
        if (e->Test()) {
            if (ui)
                ui->Message(e);
            e->Clear();
        }
        return outcome;
    }

    StripLineEnd(answer);
    int outcome = Answer(answer, request, results, passed, e);
    // One line answers one request; whatever was read beyond it is dropped so that it cannot pass
    // for the next answer.
    pending.Clear();

    // The root comes from the message, not from the answer, and a failed check leaves the earlier
    // one in place.
    StrPtr *root = client->GetVar("clientRoot");
    if (!e->Test() && outcome == 0 && request == "check" && root)
        clientRoot.Set(*root);
    if (e->Test()) {
        if (ui)
            ui->Message(e);
        e->Clear();
    }
    return outcome;
}

ClientAltSyncHandler *Client::GetAltSyncHandler(Error *e)
{
    // A separate Error keeps a missing handle, normal on first use, out of e. The lookup comes
    // before GetAltSync, so a handler once made is returned whatever that setting becomes.
    Error none;
    if (LastChance *h = handles.Get(StrPtr(kHandleName), &none))
        return static_cast<ClientAltSyncHandler *>(h);
    // Null with e clear means that no agent is configured, null with e set that Install failed;
    // clientAltSync tests e first to tell them apart.
    if (GetAltSync() == "unset")
        return nullptr;
    ClientAltSyncHandler *made = new ClientAltSyncHandler(this);
    if (!handles.Install(StrPtr(kHandleName), made, e)) {
        delete made;
        return nullptr;
    }
    return made;
}

void clientAltSync(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *requestVar = client->GetVar("altSync", e);
    StrPtr *confirm = client->GetVar("confirm");
    StrPtr *decline = client->GetVar("decline");
    StrPtr *wantedVar = client->GetVar("altSyncResults");
    StrPtr *passFunc = client->GetVar("passFunc");

    // Looked up before the agent is asked, so an unknown passFunc ends the request before the
    // agent has done anything.
    const RpcDispatch *passTo = nullptr;
    if (!e->Test() && passFunc) {
        passTo = FindHandler(*passFunc);
        if (!passTo)
            e->Set(MsgRpc::UnReg) << *passFunc;
    }
    if (e->Test())
        return;

    ClientAltSyncHandler *agent = client->GetAltSyncHandler(e);
    if (e->Test())
        return;
    if (!agent) {
        client->SetVar("status", "unset");
        if (decline)
            client->Confirm(decline);
        else if (confirm)
            client->Confirm(confirm);
        return;
    }

    // Copies: the variables of the message must outlive what Send does.
    StrBuf request(*requestVar);
    StrBuf wanted(wantedVar ? *wantedVar : StrPtr::Empty);
    bool haveConfirm = confirm != nullptr;

    StrBufTree results;
    bool passed = false;
    int outcome = agent->Send(e, wantedVar ? &results : nullptr, &passed);

    if (outcome == 0 && !e->Test()) {
        if (!passed) {
            // Only names listed in altSyncResults are copied; other members of the answer do not
            // become client variables.
            if (wantedVar) {
                for (const std::string &name : Names(wanted)) {
                    StrPtr n(name.c_str(), static_cast<int>(name.size()));
                    if (StrPtr *v = results.GetVar(n)) {
                        client->SetVar(n, *v);
                    } else if (!name.empty() && name.back() == '*') {
                        // file* takes file0, file1 and so on up to the first missing index: with
                        // file0, file1 and file3 in the answer, file3 is left out. A member
                        // literally named file* was tried above and wins.
                        StrBuf prefix(StrPtr(name.c_str(), static_cast<int>(name.size()) - 1));
                        for (int i = 0;; i++) {
                            StrBuf indexed(prefix);
                            indexed << i;
                            StrPtr *iv = results.GetVar(indexed);
                            if (!iv)
                                break;
                            client->SetVar(indexed, *iv);
                        }
                    }
                }
            }
            client->SetVar("status", "pass");
            if (haveConfirm)
                clientAck(client, e);
        } else if (passTo) {
            // The named handler takes over the message, so status and confirm are left to it.
            passTo->function(client, e);
        } else {
            e->Set(MsgClient::AltSyncNoPassthrough) << request;
            client->ReportError(e);
            client->SetVar("status", "fail");
            if (haveConfirm)
                clientAck(client, e);
        }
        return;
    }

    // e is set here only when the request could not be sent; Send has already shown and cleared
    // errors from an answer.
    if (e->Test()) {
        if (ClientUser *ui = client->GetUi())
            ui->HandleError(e);
        e->Clear();
    }
    client->SetVar("status", "fail");
}
