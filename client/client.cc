/*
 * Drives one server connection from Init to Final. Init announces protocol variables, connects,
 * shakes hands and, when the character set or extension support is still open, runs a silent
 * "discover" command to learn what the server can do. RunTag then checks the server's trust, fills
 * in the command's variables, sends the call and puts its ClientUser into a small ring; WaitTag
 * dispatches until the oldest entry is done and moves the head on. The ring, the error counters
 * and the session flags are shared by these steps, so commands are accepted only between a
 * successful Init and Final.
 */
#include "client/client.h"

#include <cstdlib>
#include <cstring>

#include "client/clientmerge.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "files/ignore.h"
#include "i18n/charcvt.h"
#include "i18n/transdict.h"
#include "map/maptable.h"
#include "rpc/rpcbuffer.h"
#include "script/clientscript.h"
#include "support/enviro.h"
#include "support/msgs.h"
#include "support/signaler.h"
#include "support/strtree.h"
#include "support/tunable.h"

namespace {

// The library's build identification, also the default program name.
const char kBuild[] = "V9API/LINUX26X86_64/2026.1/2972966";

// Looks only at the first id in e, and compares just its subsystem and code. An empty error
// matches nothing.
bool FirstIs(const Error *e, const ErrorId &id)
{
    const ErrorId *first = e->GetErrorCount() ? e->GetId(0) : nullptr;
    return first && first->SubSystem() == id.SubSystem() && first->SubCode() == id.SubCode();
}

// The trust check's verdicts that Init leaves to the first command.
bool IsTrustError(const Error *e)
{
    return e->CheckId(MsgRpc::HostKeyUnknown) || e->CheckId(MsgRpc::HostKeyChanged) ||
           e->CheckId(MsgRpc::SslCertInvalid) || e->CheckId(MsgRpc::SslCertBadChain);
}

}  // namespace

Client::Client(Enviro *env)
    : Rpc(&clientService),
      cwdExplicit(false),
      localeCharset(-1),
      enviro(env),
      ownEnviro(env == nullptr),
      ignore(new Ignore),
      apiLevel(100),
      apiSet(false),
      flags(0),
      translated(this),
      fnames(this),
      contentCharset(0),
      outputCharset(0),
      transActive(false),
      charsetPending(true),
      dialogToLocal(nullptr),
      dialogFromLocal(nullptr),
      serverLevel(0),
      xfiles(-1),
      serverNocase(false),
      securityLevel(0),
      serverUnicode(false),
      serverExtensions(1),
      sendFileCount(0),
      recvFileCount(0),
      sendFileBytes(0),
      recvFileBytes(0),
      head(0),
      tail(0),
      errors(0),
      fatals(0),
      commandCompleted(false),
      hostPortSent(false),
      trustChecked(false),
      initialized(false),
      finalized(false),
      extensionsEnabled(false),
      extensionsLoaded(false),
      syncTime(0),
      promptAnswerSecret(false),
      partial(nullptr),
      evars(nullptr),
      script(nullptr),
      ownScript(true),
      systemIgnore(nullptr),
      systemIgnoreLoad(0),
      cvtCache(nullptr)
{
    // Empty slots are null, because GetUi() reads ring[head] even when no command is queued and
    // its callers test for null.
    for (ClientUser *&slot : ring)
        slot = nullptr;
    // Only an Enviro made here loads the configuration for the working directory; one passed in is
    // used as it stands.
    if (ownEnviro) {
        enviro = new Enviro;
        enviro->LoadConfig(GetCwd());
    }
    clientService.AddDispatchTable(clientDispatchTable);
    clientService.SetProtocol("cmpfile", "");
    // Alt-sync is always supported: the agent is found at run time.
    clientService.SetProtocol("altSync", "");
    clientService.SetProtocol("client", "100");
    build.Set(kBuild);
    script = new ClientScript(this);
}

Client::~Client()
{
    // Handles point into this Client (an open file at its converters, the
    // alt-sync agent at the Client itself): they go while it is whole.
    handles.DeleteAll();
    ClearTrans();
    // What a caller lent stays alive: a script installed with callerOwns set, and an Enviro given
    // to the constructor.
    if (ownScript)
        delete script;
    delete evars;
    delete partial;
    delete systemIgnore;
    delete cvtCache;
    delete ignore;
    if (ownEnviro)
        delete enviro;
}

void Client::VSetVar(const StrPtr &name, const StrPtr &value)
{
    // With no translation active, translated is this Client itself and there is no second copy to
    // drop.
    if (translated != this)
        translated->RemoveVar(name);
    Rpc::VSetVar(name, value);
}

void Client::ProgrammingError(ClientUser *ui, const char *what)
{
    Error e;
    e.Set(MsgClient::DevErr) << what;
    if (ui)
        ui->HandleError(&e);
    // Counted even when ui is null, so Final returns 1 although nobody saw the message. A later
    // Init resets the count, which forgets misuse reported before it.
    errors++;
}

// Starts a session, also after an earlier Final, since it resets the per-connection flags. The
// steps before Connect are chained through e: an unknown character set skips the connection too
// and ends with ConnectFailed added to e. A failure after connecting goes through Final, so the
// Client then refuses commands until the next Init.
void Client::Init(Error *e)
{
    finalized = false;
    errors = 0;
    hostPortSent = false;
    // A new connection, perhaps to another server, is checked afresh.
    trustChecked = false;

    if (charsetPending && GetCharset().Length())
        UseCharset(GetCharset().Text(), e);

    // Protocol variables travel in the first message, so the ones that depend on settings must be
    // in place before Connect. "ipaddr" is passed on only when the caller also supplied "svrname".
    StrPtr *ipaddr = GetEVar("ipaddr");
    if (ipaddr && GetEVar("svrname"))
        Rpc::SetProtocol("ipaddr", *ipaddr);

    if (Tunables::Value(TUNE_NET_DELTA_TRANSFER_MINSIZE))
        clientService.SetProtocol("chunking", "");

    if (!e->Test())
        clientService.SetEndpoint(GetPort().Text(), e);
    if (!e->Test())
        Connect(e);
    if (e->Test()) {
        e->Set(MsgClient::ConnectFailed);
        return;
    }

    // Must be set before the discovery below, because RunTag rejects every command while it is
    // false.
    initialized = true;
    // Connecting starts a fresh message: a version set before is sent with
    // the first one.
    if (version.Length())
        SetVar("version", version);
    DoHandshake(e);

    if (!e->Test() && (charsetPending || (extensionsEnabled && script->HasScripts()))) {
        // Learn the server's capabilities before the first real command.
        ClientUserNULL nullUser(e);
        SetVar("prog", GetProg());
        // Discovery must leave no trace. Extensions are switched off so that no preCommand or
        // postCommand callback runs for it, and commandCompleted is put back afterwards so that
        // the first real command still runs synchronously.
        bool extensions = extensionsEnabled;
        bool completed = commandCompleted;
        extensionsEnabled = false;
        commandCompleted = false;
        Run("discover", &nullUser);
        extensionsEnabled = extensions;
        commandCompleted = completed;

        // A server without "discover" is no failure: the session goes on, with no scripts loaded
        // here and the character set left undecided. errors is reset as well, or Final would
        // report 1 for a session that went well.
        if (e->CheckId(MsgServer::UnknownCommand)) {
            e->Clear();
            errors = 0;
        } else if (IsTrustError(e)) {
            // The trust check of the first command reports it.
            e->Clear();
            // trustChecked is still false at this point, so the next RunTag repeats the check and
            // shows the verdict to a real ClientUser.
            errors = 0;
        } else if (!e->Test()) {
            if (extensionsEnabled && serverExtensions)
                script->LoadScripts(true, e);
            if (!e->Test() && charsetPending)
                UseServerCharset(e);
        }
    }

    if (e->Test())
        Final(e);
}

void Client::UseCharset(const char *name, Error *e)
{
    // Cleared before the lookup, so an unknown name also counts as decided and is not replaced by
    // the server's choice.
    charsetPending = false;
    int set = CharSetApi::Lookup(name, enviro);
    if (set < 0) {
        e->Set(MsgClient::UnknownCharset) << name;
        return;
    }
    // Each -2 follows an earlier argument, so output, content, file names and dialog all use the
    // one set.
    SetTrans(set, -2, -2, -2);
}

void Client::UseServerCharset(Error *e)
{
    const char *value = serverUnicode ? "auto" : "none";
    charset.Set(value);
    // charsetVar is filled only once GetCharset has derived the per-port variable name; without it
    // the choice lasts for this Client alone.
    if (charsetVar.Length())
        enviro->Set(charsetVar.Text(), value, e);
    // Not being able to remember the choice changes nothing about it.
    e->Clear();
    errors = 0;
    UseCharset(value, e);
}

void Client::Run(const char *func, ClientUser *ui)
{
    if (finalized) {
        ProgrammingError(ui, "Run() after Final()");
        return;
    }
    if (func && !strcmp(func, "sync")) {
        signaler.Block();
        RunTag(func, ui);
        signaler.Unblock();
    } else {
        RunTag(func, ui);
    }
    WaitTag(nullptr);
}

// Queues one command and returns without waiting once an earlier command has completed on this
// connection. The paths that return early leave tail where it is, so the next command reuses the
// slot.
void Client::RunTag(const char *func, ClientUser *ui)
{
    if (finalized || !initialized) {
        ProgrammingError(ui, finalized ? "RunTag() after Final()" : "RunTag() before Init()");
        return;
    }

    // Once per connection, since Init clears the flag. The host is held back when an init root is
    // set, the same choice SetCommandVars makes for each command.
    if (!hostPortSent) {
        if (!GetInitRoot().Length())
            Rpc::SetProtocol("host", GetHost());
        Rpc::SetProtocol("port", GetPort());
        hostPortSent = true;
    }

    // Stored before tail moves: with an empty ring head equals tail, so GetUi() already finds this
    // ClientUser during the trust command, the trust check and the callbacks.
    ring[tail] = ui;
    if (ui) {
        ui->SetClient(this);
        ui->SetEnviro(enviro);
        if (outputCharset)
            ui->SetOutputCharset(outputCharset);
    }

    Error e;
    if (func && !strcmp(func, "trust")) {
        // Run here, never sent: its arguments become the received message.
        Loopback(&e);
        if (!e.Test())
            RunTrust(&e);
        if (e.Test() && ui)
            ui->Message(&e);
        return;
    }

    if (!trustChecked) {
        CheckKnownHost(&e, &GetTrustFile());
        if (e.Test()) {
            e << "v9 trust";
            if (ui)
                ui->Message(&e);
            errors++;
            // Drops the arguments SetArgv has already put into the message; otherwise they would
            // stay in front of the next command's.
            VClear();
            return;
        }
        trustChecked = true;
    }

    SetVar("prog", GetProg());
    StrBuf name("user-");
    name.Append(func ? func : "help");
    // ui is passed on because ring[head] may still belong to an earlier command that has not
    // finished.
    SetCommandVars(ui);

    bool failed = false;
    if (extensionsEnabled) {
        ClientScriptResult r = script->RunCallbacks("preCommand", func, ui, false, &e);
        if (e.Test() || r.action == ClientScriptResult::FAIL) {
            failed = true;
        } else if (r.action == ClientScriptResult::REPLACE) {
            // The extension did the command's work itself.
            VClear();
            return;
        }
    }

    if (failed) {
        VClear();
    } else {
        InvokeMaybeDuplex(name.Text());
        // One slot stays free, so that head == tail can only mean empty. With head 0 and tail 3,
        // next is 0: the ring would look empty, so the oldest command is waited for first, head
        // becomes 1, and only then does tail move to 0. At most three commands are thus
        // outstanding when this returns.
        int next = (tail + 1) % RingSize;
        if (next == head)
            WaitTag(ring[head]);
        tail = next;
        // The first command on a connection, and the first after a change
        // of user or password, runs synchronously; later ones pipeline.
        if (!commandCompleted)
            WaitTag(nullptr);

        if (extensionsEnabled) {
            ClientScriptResult r = script->RunCallbacks("postCommand", func, ui, true, &e);
            if (r.action == ClientScriptResult::FAIL)
                failed = true;
        }
    }

    if (failed || e.Test()) {
        errors++;
        fatals++;
        if (ui)
            ui->Message(&e);
    }
}

// Finishes commands strictly in the order they were queued, so waiting for a later ui also
// completes the ones before it. If the same ui is queued twice, the first of the two ends the
// wait; a ui that is not queued drains the whole ring.
int Client::WaitTag(ClientUser *ui)
{
    if (finalized) {
        ProgrammingError(ui, "WaitTag() after Final()");
        return head;
    }
    while (head != tail) {
        Loop();
        commandCompleted = true;
        ClientUser *cur = ring[head];

        // When sending failed, an error on the receiving side is preferred if there is one. A
        // receive error alone is reported only when no duplex traffic is pending. An error that
        // starts with MsgRpc::Break is not shown.
        Error *chosen = nullptr;
        if (GetSendError()->Test())
            chosen = GetRecvError()->Test() ? GetRecvError() : GetSendError();
        else if (!DuplexPending() && GetRecvError()->Test())
            chosen = GetRecvError();
        if (chosen && !FirstIs(chosen, MsgRpc::Break) && cur) {
            // A copy: a ClientUser may clear what it is given, and the
            // connection's error must survive for Final and Dropped.
            Error copy(*chosen);
            cur->Message(&copy);
        }

        if (cur)
            cur->Finished();
        // The slot is emptied after Finished(), which can therefore still find its own ClientUser
        // through GetUi().
        ring[head] = nullptr;
        head = (head + 1) % RingSize;
        if (ui && cur == ui)
            break;
    }
    return head;
}

// Closes the session; only another Init makes the Client usable again. An error already in e is
// kept; otherwise the connection's receive error is taken before its send error.
int Client::Final(Error *e)
{
    finalized = true;
    initialized = false;
    InvokeRelease2();
    Disconnect();
    if (!e->Test()) {
        if (GetRecvError()->Test())
            *e = *GetRecvError();
        else if (GetSendError()->Test())
            *e = *GetSendError();
    }
    if (e->Test())
        return 1;
    return errors ? 1 : 0;
}

void Client::SetProtocol(const char *name, const char *value)
{
    if (!name)
        return;
    // Only the first "api" value sets apiLevel, but later ones are still handed to the service. A
    // null value counts as level 0.
    if (!apiSet && !strcmp(name, "api")) {
        apiLevel = value ? atoi(value) : 0;
        apiSet = true;
    }
    clientService.SetProtocol(name, value ? value : "");
}

void Client::SetProtocolV(const char *text)
{
    if (!text)
        return;
    const char *eq = strchr(text, '=');
    // Accepts exactly the name "api", with or without a value: "api=80" gives level 80, plain
    // "api" gives 0, and "apix=1" does not match because its '=' is at position 4.
    if (!apiSet && !strncmp(text, "api", 3) && (eq ? eq - text == 3 : !text[3])) {
        apiLevel = eq ? atoi(eq + 1) : 0;
        apiSet = true;
    }
    clientService.SetProtocolV(text);
}

void Client::SetProtocolName(const char *name)
{
    if (name)
        clientService.SetProtocol(name, "");
}

const StrPtr *Client::GetProtocol(const StrPtr &name)
{
    int value;
    // Only "nocase" answers by being absent; the other known names return a number even when it is
    // 0, so callers must tell "0" from null.
    if (name == "server2" || name == "server")
        value = serverLevel;
    else if (name == "nocase") {
        if (!serverNocase)
            return nullptr;
        value = 1;
    } else if (name == "security")
        value = securityLevel;
    else if (name == "unicode")
        value = serverUnicode ? 1 : 0;
    else if (name == "extensionsEnabled")
        value = serverExtensions;
    else
        return nullptr;
    protocolText.Clear();
    protocolText << value;
    return &protocolText;
}

void Client::SetArgv(int argc, char *const *argv)
{
    args.Clear();
    // The cast relies on translated being a TransDict whenever it is not this Client.
    CharSetCvt *cvt = transActive && translated != this
                          ? static_cast<TransDict *>(translated)->ToUtf8()
                          : nullptr;
    for (int i = 0; i < argc; i++) {
        StrBuf *arg = args.Put();
        if (!cvt) {
            arg->Set(argv[i]);
            continue;
        }
        // An error left by one argument must not affect the next. An argument that cannot be
        // converted becomes "?", which keeps the positions of those after it.
        cvt->ResetError();
        int len = 0;
        char *utf8 = cvt->FastCvt(argv[i], static_cast<int>(strlen(argv[i])), &len);
        if (utf8)
            arg->Set(utf8, len);
        else
            arg->Set("?");
    }
    // Already in the server's character set: sent as they are, into a
    // message made large enough for all of them at once and the command's
    // few variables that follow.
    unsigned bytes = 4096;
    // Each argument counts its length plus 6 bytes: two of 10 and 20 bytes reserve 4096 + 16 + 26
    // = 4138.
    for (int i = 0; i < args.Count(); i++)
        bytes += static_cast<unsigned>(args.Get(i)->Length()) + 6;
    GetSendBuffer()->Reserve(bytes);
    for (int i = 0; i < args.Count(); i++)
        VSetVar(StrPtr::Empty, *args.Get(i));
}

void Client::SetCommandVars(ClientUser *ui)
{
    translated->SetVar("client", GetClient());

    fnames->SetVar("cwd", GetCwd());
    // After a failed translation the server gets the names both ways.
    bool twice = transError.Test() && fnames != translated;
    if (twice)
        translated->SetVar("cwd", GetCwd());

    if (GetInitRoot().Length()) {
        fnames->SetVar("initroot", GetInitRoot());
        if (twice)
            translated->SetVar("initroot", GetInitRoot());
    } else {
        SetVar("host", GetHost());
    }

    if (GetLanguage().Length())
        translated->SetVar("language", GetLanguage());
    SetVar("os", GetOs());
    SetVar("locale", GetLocale());
    translated->SetVar("user", GetUser());

    // While translating, the content set is announced; otherwise the locale's set is, and a locale
    // set of 0 sends no "charset" at all.
    if (transActive) {
        SetVar("unicode");
        SetVar("charset", contentCharset);
    } else if (int set = GetLocaleCharset()) {
        SetVar("charset", set);
    }

    SetVar("utf8bom", Tunables::Value(TUNE_FILESYS_UTF8BOM));
    SetVar("clientCase", StrPtr::CaseMode);

    if (!ui)
        ui = GetUi();
    if (int progress = ui ? ui->ProgressIndicator() : 0)
        SetVar("progress", progress);
}

void Client::Confirm(const StrPtr *func)
{
    // Servers below level 6 get the command variables again with every answer. func must not be
    // null.
    if (serverLevel < 6)
        SetCommandVars();
    CopyVars();
    InvokeMaybeDuplex(func->Text());
}

void Client::ClearTransVars()
{
    // A view that is this Client is skipped, since clearing it would drop more than translations.
    // Both views may be the same object, which is then cleared once.
    if (translated != this)
        translated->Clear();
    if (fnames != this && fnames != translated)
        fnames->Clear();
}

void Client::AccumulatePartial(StrDict *vars)
{
    // Built on first use and kept across messages until DropPartial, so a large set of variables
    // can arrive in several pieces.
    if (!partial)
        partial = new StrBufTreeIdx;
    StrPtr name, value;
    for (int i = 0; vars->GetVarAt(i, name, value); i++)
        partial->SetVar(name, value);
}

void Client::DropPartial()
{
    delete partial;
    partial = nullptr;
}

// Sends only the totals that are not zero and makes no call when all are. One empty file sent
// gives just sendFileCount 1, and the call is still made. The counters restart at zero, so nothing
// is reported twice.
void Client::SendFileTotals()
{
    if (sendFileCount > 0)
        SetVar("sendFileCount", sendFileCount);
    if (recvFileCount > 0)
        SetVar("recvFileCount", recvFileCount);
    if (sendFileBytes > 0)
        SetVar(StrPtr("sendFileBytes"), sendFileBytes);
    if (recvFileBytes > 0)
        SetVar(StrPtr("recvFileBytes"), recvFileBytes);
    if (sendFileCount || recvFileCount || sendFileBytes || recvFileBytes)
        InvokeMaybeDuplex(statsFunc.Text());
    sendFileCount = recvFileCount = 0;
    sendFileBytes = recvFileBytes = 0;
}

void Client::EnableExtensions(Error *e)
{
    if (script->CanLoadScripts())
        extensionsEnabled = true;
    else
        e->Set(MsgScript::ScriptSupportMissing);
}

void Client::SetExtension(ClientScript *s, Error *e, bool callerOwns)
{
    // Comes first because it can refuse: s is then not taken over, even when callerOwns is false,
    // and the caller still has to dispose of it. s must not be null, since script is used
    // elsewhere without a check.
    EnableExtensions(e);
    if (e->Test())
        return;
    // Installing the current script again must not delete it; only the ownership changes then.
    if (ownScript && s != script)
        delete script;
    script = s;
    ownScript = !callerOwns;
}

// Init reads "ipaddr" and "svrname" from here, so those two must be set before it.
void Client::SetEVar(const StrPtr &name, const StrPtr &value)
{
    if (!evars)
        evars = new StrBufDict;
    evars->ReplaceVar(name, value);
}

StrPtr *Client::GetEVar(const StrPtr &name)
{
    return evars ? evars->GetVar(name) : nullptr;
}

// The short overload passes t1, t2, t2, t1, so for a two-way merge its second type lands in t3,
// the one used for theirs.
ClientMerge *Client::MakeMerge(ClientUser *ui, int t1, int t2, int t3, int t4, int kind)
{
    return NewClientMerge(new MergeUserOf<ClientUser>(ui), true, t1, t2, t3, t4, kind);
}
