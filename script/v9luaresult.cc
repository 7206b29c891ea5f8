// The result handler of V9.  Lua values are made only while the owner runs
// a command, in the state of that run.  The client library calls these
// operations from deep inside a command, where nothing may be thrown: a
// Lua failure (memory limit, a conversion error) is kept and raised by the
// owner once the command has returned.

#include "script/v9luaresult.h"

#include <stdarg.h>
#include <stdio.h>

#include <cstring>

#include "client/clientapi.h"
#include "client/spec.h"
#include "client/specdata.h"
#include "diff/diff.h"
#include "diff/diffflags.h"
#include "files/filesys.h"
#include "script/v9luaclass.h"
#include "script/v9luamessage.h"
#include "script/v9luaspec.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace V9Lua {

// fmt is a printf format, so the arguments must match it. The newline is added here; callers leave
// it out.
void Trace(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// ---- results -------------------------------------------------------------------

void V9Results::Reset() {
    // Drops the results of the run before. The lists are filled by appending, so without this a
    // command would also return what its predecessor reported.
    outputList.clear();
    warningList.clear();
    errorList.clear();
    messageList.clear();
    trackLines.clear();
}

void V9Results::AddText(const char *data, size_t length, lua_State *L) {
    // A Lua value can be made only in a state, so output without one is refused by throwing. The
    // handler's callbacks catch this and keep it through Fail.
    if (!L) throw Lua::Error("output outside a command run");
    outputList.push_back(Lua::Ref::Make(L, std::string(data, length)));
}

void V9Results::AddValue(Lua::Ref value) { outputList.push_back(std::move(value)); }

// Every message is kept as an object, and its text goes to exactly one further list, chosen by
// severity.
void V9Results::AddError(Error *e, lua_State *L) {
    StrBuf text;
    e->Fmt(&text);
    std::string s(text.Text(), text.Length());
    // The Message object first: it needs no Lua value, so it is kept even
    // when the state refuses the string below.
    messageList.push_back(std::make_shared<V9Error>(*e));
    int severity = e->GetSeverity();
    // Anything below a warning, such as an informational message, counts as ordinary output and
    // stands in order among the other output values. This is the only branch that needs the Lua
    // state and so the one that can be refused for lack of it.
    if (severity < E_WARN) {
        AddText(s.data(), s.size(), L);
    } else if (severity == E_WARN) {
        warningList.push_back(std::move(s));
    } else {
        errorList.push_back(std::move(s));
    }
}

namespace {

template <class List>
Lua::Table ToTable(lua_State *L, const List &list) {
    // Indices start at 1, as Lua sequences do, and follow the order of arrival. An empty list
    // gives an empty table, not nil, so scripts can loop over it without a test.
    Lua::Table t = Lua::Table::New(L);
    lua_Integer i = 1;
    for (const auto &v : list) t.Set(i++, v);
    return t;
}

}  // namespace

Lua::Table V9Results::OutputTable(lua_State *L) const { return ToTable(L, outputList); }
Lua::Table V9Results::ErrorsTable(lua_State *L) const { return ToTable(L, errorList); }
Lua::Table V9Results::WarningsTable(lua_State *L) const { return ToTable(L, warningList); }
Lua::Table V9Results::TrackTable(lua_State *L) const { return ToTable(L, trackLines); }
Lua::Table V9Results::MessagesTable(lua_State *L) const { return ToTable(L, messageList); }

// ---- the handler ---------------------------------------------------------------------

ClientUserV9Lua::ClientUserV9Lua(V9Lua *owner, SpecCache *specCache)
    : ClientUser(0, -1), specCache(specCache), results(new V9Results), owner(owner) {
    SetTransfer(new ClientTransferV9Lua);
}

ClientUserV9Lua::~ClientUserV9Lua() = default;

// Clears results and any kept failure. inputQueue is left alone on purpose: input supplied ahead
// of the run must still be there when the command asks for it; Finished empties it.
void ClientUserV9Lua::Reset() {
    results->Reset();
    alive = 1;
    failed = false;
    failure.clear();
}

// Only the first failure is kept, since later ones often follow from it. The callbacks that catch
// an exception come here instead of letting it travel through the client library.
void ClientUserV9Lua::Fail(const std::exception &x) {
    if (failed) return;
    failed = true;
    failure = x.what();
}

// Hands the failure out once and clears it, so a second call returns false. text is written only
// when the result is true.
bool ClientUserV9Lua::TakeFailure(std::string *text) {
    if (!failed) return false;
    *text = failure;
    failed = false;
    failure.clear();
    return true;
}

bool ClientUserV9Lua::SetInput(const Lua::Ref &value, lua_State *L) {
    if (debug > 1) Trace("[V9] SetInput()");
    // A value that is not a string, a form table for instance, is queued whole and answers one
    // request.
    if (value.Type() != LUA_TSTRING) {
        inputQueue.push_back(value);
        return true;
    }
    std::string text = value.As<std::string>();
    // A string is cut at newlines into one entry per line, and each entry answers one request.
    // "a\nb\n" gives "a" and "b": the final newline adds no empty entry, while an empty line in
    // the middle, as in "a\n\nb", does.
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        inputQueue.push_back(Lua::Ref::Make(L, text.substr(start, end - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return true;
}

// Answers one request from the front of the queue. Strings are passed on as they are and tables
// become form text; values of other types are dropped and the next one is tried. When nothing
// usable is left, e is set, so the command learns that there is no input.
void ClientUserV9Lua::InputData(StrBuf *out, Error *e) {
    if (debug > 1) Trace("[V9] InputData(). Using supplied input");
    out->Clear();
    try {
        while (!inputQueue.empty()) {
            // The entry leaves the queue before it is converted, so one that fails to convert is
            // not offered again at the next request.
            Lua::Ref next = std::move(inputQueue.front());
            inputQueue.pop_front();
            if (next.Type() == LUA_TSTRING) {
                std::string s = next.As<std::string>();
                out->Set(s.data(), static_cast<int>(s.size()));
                return;
            }
            if (next.Type() == LUA_TTABLE) {
                // If the server sent a definition with this request, it is stored under the
                // command's name before the conversion, so that the table is laid out by the
                // current fields. Without one, the conversion relies on what specCache already
                // holds for that name.
                StrPtr *def = client ? client->GetVar("specdef") : nullptr;
                std::string type(cmd.Text(), cmd.Length());
                if (def) specCache->SetDefinition(type, std::string(def->Text(), def->Length()));
                specCache->TableToForm(type, Lua::Table(next), *out, e, luaState);
                return;
            }
        }
    } catch (const std::exception &x) {
        // The form the script gave cannot be turned into text: the
        // command gets no input and the script hears why.
        Fail(x);
        e->Set(MsgPlain::NoUserInput);
        return;
    }
    e->Set(MsgPlain::NoUserInput);
}

// Files the message in the results. A Lua failure on the way is kept rather than thrown into the
// client library.
void ClientUserV9Lua::Message(Error *e) {
    try {
        results->AddError(e, luaState);
    } catch (const std::exception &x) {
        Fail(x);
    }
}

void ClientUserV9Lua::HandleError(Error *e) {
    Message(e);
    // The message is recorded first, so the script can read it even when it is the one that makes
    // the owner note a fatal condition.
    if (e->CheckIds(MsgClient::Fatal) && owner) owner->NoteFatal();
}

void ClientUserV9Lua::AddOutput(const char *data, size_t length) {
    try {
        results->AddText(data, length, luaState);
    } catch (const std::exception &x) {
        Fail(x);
    }
}

void ClientUserV9Lua::OutputBinary(const char *data, int length) {
    // A negative length is treated as zero, because the cast to size_t would otherwise turn it
    // into a huge one.
    AddOutput(data, length > 0 ? static_cast<size_t>(length) : 0);
}

void ClientUserV9Lua::OutputText(const char *data, int length) {
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    try {
        // While tracking is on, a block that starts with "--- " is taken as performance data and
        // goes to the track lines rather than the output. The length test comes first so that
        // memcmp does not read past the end of short data.
        if (tracking && n > 4 && memcmp(data, "--- ", 4) == 0) {
            size_t start = 4;
            for (size_t i = 0; i < n; i++) {
                if (data[i] != '\n') continue;
                // start is where the text of the current line begins, just after its prefix. A
                // newline at or before it means the line has no text, so the whole block is handed
                // over as plain output and the track lines gathered so far are cleared, lest part
                // of it appear twice.
                if (i <= start) {
                    // A prefix with nothing after it: not tracking output.
                    results->AddText(data, n, luaState);
                    results->ClearTrackLines();
                    return;
                }
                results->AddTrackLine(std::string(data + start, i - start));
                // Steps over the newline and the four characters of the next prefix. In "---
                // rpc\n--- db\n" the first newline is at 7, giving "rpc" from 4 to 6; start
                // becomes 12, and the newline at 14 gives "db".
                start = i + 5;
            }
            return;
        }
        results->AddText(data, n, luaState);
    } catch (const std::exception &x) {
        Fail(x);
    }
}

void ClientUserV9Lua::AddTable(Lua::Table table) {
    // A nil table adds nothing, so the output holds no nil entry that would leave a hole in the
    // sequence.
    if (!table.IsNil()) results->AddValue(std::move(table));
}

// Chooses the conversion by what the dictionary carries. A definition with "data" means form text
// still to be parsed; a definition with "specFormatted" means the fields are already in the
// dictionary. Everything else, a definition with neither of them included, becomes a plain table
// of tags.
void ClientUserV9Lua::OutputStat(StrDict *dict) {
    try {
        StrPtr *def = dict->GetVar("specdef");
        StrPtr *data = dict->GetVar("data");
        StrPtr *formatted = dict->GetVar("specFormatted");
        if (def) {
            std::string definition(def->Text(), def->Length());
            // The definition is stored under the command's name even when no form comes with it,
            // which lets InputData turn a table into a form for the same command later.
            specCache->SetDefinition(std::string(cmd.Text(), cmd.Length()), definition);
            if (data) {
                // This callback has no Error of its own to fill, so a bad definition or form is
                // reported through HandleError like any message from the server, and no table is
                // added.
                Error e;
                Spec spec(definition.c_str(), "", &e);
                SpecDataTable fields;
                if (!e.Test()) spec.Parse(data->Text(), &fields, &e, 0);
                if (e.Test()) {
                    HandleError(&e);
                    return;
                }
                AddTable(specCache->TaggedFormToTable(fields.Dict(), definition, luaState));
                return;
            }
            if (formatted) {
                AddTable(specCache->TaggedFormToTable(dict, definition, luaState));
                return;
            }
        }
        results->AddValue(specCache->TaggedToTable(dict, luaState));
    } catch (const std::exception &x) {
        Fail(x);
    }
}

// Formats the question and passes it to the overload below, so both kinds of prompt are answered
// in the same way.
void ClientUserV9Lua::Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *e) {
    StrBuf text;
    msg->Fmt(&text);
    Prompt(text, rsp, noEcho, e);
}

void ClientUserV9Lua::Prompt(const StrPtr &msg, StrBuf &rsp, int, Error *e) {
    if (debug > 1) Trace("[V9] Prompt(): %s", msg.Text());
    // Nobody is asked: the answer is the next queued input. The question appears only in the
    // trace, and the noEcho argument has no effect.
    InputData(&rsp, e);
}

void ClientUserV9Lua::Diff(FileSys *f1, FileSys *f2, int, char *diffFlags, Error *e) {
    // Only these base types get a line diff; if either file is of another kind, the files are
    // merely compared and a one-line notice is output when they differ.
    auto isText = [](FileSys *f) {
        int k = FileSysKind(f->type);
        return k == FTYPE_TEXT || k == FTYPE_UNICODE || k == FTYPE_UTF16 || k == FTYPE_UTF8;
    };
    if (!isText(f1) || !isText(f2)) {
        if (f1->Compare(f2, e) && !e->Test()) {
            static const char kDiffer[] = "(... files differ ...)";
            AddOutput(kDiffer, sizeof kDiffer - 1);
        }
        if (e->Test()) HandleError(e);
        return;
    }
    // Both files are opened again under their own names as binary, so the diff reads their bytes
    // without text translation. The output file takes the type of f1.
    std::unique_ptr<FileSys> a(FileSys::Create(FTYPE_BINARY));
    std::unique_ptr<FileSys> b(FileSys::Create(FTYPE_BINARY));
    std::unique_ptr<FileSys> out(FileSys::Create(f1->type));
    if (!a || !b || !out) {
        e->Set(MsgServer::InternalError) << "no file object for the diff";
        HandleError(e);
        return;
    }
    a->Set(*f1->Name());
    b->Set(*f2->Name());
    out->SetDeleteOnClose();
    out->MakeGlobalTemp();
    {
        ::Diff diff;
        // diff lives in its own block so that it is destroyed, and has let go of the files, before
        // the output is read back. Each step runs only if the one before left e clear.
        DiffFlags flags(diffFlags);
        diff.SetInput(a.get(), b.get(), flags, e);
        if (!e->Test()) diff.SetOutput(out->Name()->Text(), e);
        if (!e->Test()) {
            diff.DiffWithFlags(flags);
            diff.CloseOutput(e);
        }
    }
    if (!e->Test()) {
        out->Open(FOM_READ, e);
        StrBuf line;
        // Each line read becomes an output value of its own. AddOutput does not throw, so the
        // close and the unlink below are reached even when Lua refuses a value.
        while (!e->Test() && out->ReadLine(&line, e) != 0 && !e->Test())
            AddOutput(line.Text(), static_cast<size_t>(line.Length()));
        // Closing and unlinking use errors of their own, so a failure there neither replaces nor
        // adds to the one in e that is reported at the end.
        Error closing;
        out->Close(&closing);
    }
    // Whatever failed, the temporary goes.
    Error gone;
    out->Unlink(&gone);
    if (e->Test()) HandleError(e);
}

// Neither form of Resolve merges anything or consults the script; both return 0 whatever they are
// given.
int ClientUserV9Lua::Resolve(ClientMerge *, Error *) {
    if (debug > 1) Trace("[V9] Resolve()");
    return 0;
}

int ClientUserV9Lua::Resolve(ClientResolveAction *, int, Error *) {
    if (debug > 1) Trace("[V9] Resolve(Action)");
    return 0;
}

// No progress object is made, in keeping with ProgressIndicator, which returns 0.
ClientProgress *ClientUserV9Lua::CreateProgress(int) {
    if (debug > 1) Trace("[V9] CreateProgress()");
    return nullptr;
}

int ClientUserV9Lua::ProgressIndicator() {
    if (debug > 1) Trace("[V9] ProgressIndicator()");
    return 0;
}

// Throws away input the command did not ask for, so that it cannot answer a prompt of the next
// one.
void ClientUserV9Lua::Finished() { inputQueue.clear(); }

// ---- parallel transfer -------------------------------------------------------------

int ClientTransferV9Lua::Transfer(ClientApi *api, ClientUser *ui, const char *cmd,
                                  StrArray &args, StrDict &vars, int, Error *e) {
    std::unique_ptr<ClientApi> child(new ClientApi);
    StrPtr name, value;
    for (int i = 0; vars.GetVarAt(i, name, value); i++)
        child->SetProtocol(name.Text(), value.Text());
    child->SetProtocol("api", "99999");
    for (const char *v : {"enableStreams", "enableGraph", "expandAndmaps"})
        child->SetProtocol(v, "");
    // The child connects to the same port with the user and client of its parent, so its share of
    // the work runs under the same identity.
    child->SetPort(&api->GetPort());
    child->SetUser(&api->GetUser());
    child->SetClient(&api->GetClient());
    if (api->GetPassword().Length()) child->SetPassword(&api->GetPassword());
    // The extra connection may write where its parent may, nowhere else.
    child->SetCwdNoReload(&api->GetCwd());
    child->SetClientPath(&api->GetClientPath());
    if (api->GetClientPathList().IsSet()) child->SetClientPathList(api->GetClientPathList());
    child->SetProtocolV("tag");
    child->SetProg(&api->GetProg());
    child->Init(e);
    child->SetVersion(&api->GetVersion());
    // Lets the child be interrupted through the same object as the parent. The cast gives null
    // when ui is not a KeepAlive.
    child->SetBreak(ui ? dynamic_cast<KeepAlive *>(ui) : nullptr);
    // A failed connection ends here, before Run and Final, and counts as one error.
    if (e->Test()) {
        if (ui) ui->HandleError(e);
        return 1;
    }
    std::vector<char *> argv;
    // argv borrows the text held by args, so args must stay unchanged until Run has returned.
    for (int i = 0; i < args.Count(); i++) argv.push_back(args.Get(i)->Text());
    child->SetArgv(static_cast<int>(argv.size()), argv.data());
    // The child reports to the same ui, so its output and messages are collected together with
    // those of the parent command.
    child->Run(cmd, ui);
    child->Final(e);
    if (e->Test()) {
        if (ui) ui->HandleError(e);
        return 1;
    }
    // With a clean disconnect the result is the child's own error count, so 0 means that its part
    // succeeded.
    return child->GetErrors();
}

}  // namespace V9Lua
