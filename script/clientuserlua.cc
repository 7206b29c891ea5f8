// ClientUser for scripts.

#include "script/clientuserlua.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "script/clienttransferlua.h"
#include "script/filesyslua.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

// A host text as a script string: up to its first NUL, within length;
// nil for a null text.
std::optional<std::string> Text(const char *data, int length) {
    if (!data) return std::nullopt;
    // A length of zero or less gives an empty string, not nil. For the bytes "ab", NUL, "cd" with
    // length 5, strnlen answers 2 and the script gets "ab".
    size_t n = length > 0 ? strnlen(data, static_cast<size_t>(length)) : 0;
    return std::string(data, n);
}

std::optional<std::string> Text(const char *data) {
    if (!data) return std::nullopt;
    return std::string(data);
}

// What File hands out when the script's function failed: every operation
// fails with that failure, so no caller goes on as if it had a file.
class RefusedFile : public FileSys {
public:
    RefusedFile(const Error &why, FileSysType t) {
        failure = why;
        // The file object outlives the Error it is built from, which is a local of File, so the
        // copy must hold its own text.
        failure.Snap();
        type = t;
    }
    void Open(FileOpenMode, Error *e) override { Refuse(e); }
    void Write(const char *, int, Error *e) override { Refuse(e); }
    int Read(char *, int, Error *e) override {
        Refuse(e);
        return 0;
    }
    void Close(Error *e) override { Refuse(e); }
    // Stat and the two time queries have no Error to fill, so a plain 0 is all they can answer.
    int Stat() override { return 0; }
    int64_t StatModTime() override { return 0; }
    int64_t StatAccessTime() override { return 0; }
    void Truncate(Error *e) override { Refuse(e); }
    void Truncate(int64_t, Error *e) override { Refuse(e); }
    void Unlink(Error *e = nullptr) override { Refuse(e); }
    void Rename(FileSys *, Error *e) override { Refuse(e); }
    void Chmod(FilePerm, Error *e) override { Refuse(e); }
    void ChmodTime(Error *e) override { Refuse(e); }

private:
    void Refuse(Error *e) {
        // An error already in e stays as it is, so the first cause is the one reported. Unlink may
        // be called without an Error, hence the null test.
        if (e && !e->Test()) e->Merge(failure);
    }
    Error failure;
};

}  // namespace

// The engineName pointer is kept, not the text, so the string must outlive this object. Failure
// messages read it at each later call.
ClientUserLua::ClientUserLua(const char *engineName, int apiVersion)
    : ClientUser(0, -1), engineName(engineName), apiVersion(apiVersion) {}

ClientUserLua::~ClientUserLua() {
    self.Release();
}

void ClientUserLua::InstallTransfer() {
    delete transfer;
    // The pointer is null while the new object is made. Should new throw, transfer does not point
    // at the deleted one.
    transfer = nullptr;
    transfer = new ClientTransferLua;
}

// Adds to every callback what does not change between them: this object, self, the API version and
// the engine name. Callers that want a result pass r and read it only when the answer is true; the
// others pass null. errObj is the Error the script function also gets as an argument, or null
// where it gets none.
template <class... A>
bool ClientUserLua::Call(const ScriptCallback::Member &m, const char *label, Error *e,
                         const Error *errObj, Lua::CallResult *r, A &&...args) {
    return ScriptCallback::Run(this, self, apiVersion, m, engineName, label, e, errObj, r,
                               std::forward<A>(args)...);
}

// Get throws when the result is not convertible to a string. The exception is turned into an error
// in e here, and buf keeps its old contents because Set comes after Get. The text passes as a C
// string, so a script string with a NUL inside ends there.
void ClientUserLua::TakeText(const Lua::CallResult &r, const char *label, StrBuf *buf, Error *e) {
    try {
        std::string text = r.Get<std::string>(0);
        buf->Set(text.c_str());
    } catch (const std::exception &x) {
        v9script::impl53::ReportRuntimeError(x, engineName, label, e);
    }
}

void ClientUserLua::InputData(StrBuf *buf, Error *e) {
    // The qualified name calls the base class directly; a plain InputData would come back to this
    // override without end. The other callbacks fall back in the same way.
    if (!InputDataCb.IsSet()) return ClientUser::InputData(buf, e);
    // The script function and Call work on the same Error object. Shared ownership lets the script
    // hold on to it after this method has returned.
    auto err = std::make_shared<Error>();
    Lua::CallResult r;
    if (Call(InputDataCb, "ClientUserLua::InputData", e, err.get(), &r, err))
        TakeText(r, "ClientUserLua::InputData", buf, e);
}

void ClientUserLua::HandOver(const ScriptCallback::Member &m, const char *label, Error *err) {
    // The script's own copy: it may keep it after the command.
    auto copy = std::make_unique<Error>();
    *copy = *err;
    // Without this the script could later read text that belonged to the caller's err.
    copy->Snap();
    // A failure inside the reporting function ends here. Passing it to HandleError would run the
    // same failing function again when m is HandleErrorCb.
    Error dropped;
    Call(m, label, &dropped, nullptr, nullptr, std::move(copy));
}

void ClientUserLua::HandleError(Error *err) {
    if (!HandleErrorCb.IsSet()) return ClientUser::HandleError(err);
    HandOver(HandleErrorCb, "ClientUserLua::HandleError", err);
}

void ClientUserLua::Message(Error *err) {
    if (!MessageCb.IsSet()) return ClientUser::Message(err);
    HandOver(MessageCb, "ClientUserLua::Message", err);
}

void ClientUserLua::OutputError(const char *errBuf) {
    if (!OutputErrorCb.IsSet()) return ClientUser::OutputError(errBuf);
    Error dropped;
    Call(OutputErrorCb, "ClientUserLua::OutputError", &dropped, nullptr, nullptr, Text(errBuf));
}

void ClientUserLua::OutputInfo(char level, const char *data) {
    if (!OutputInfoCb.IsSet()) return ClientUser::OutputInfo(level, data);
    Error dropped;
    // The level goes over as a string of one character, not as a number: '0' arrives as "0". A
    // null data arrives as nil.
    Call(OutputInfoCb, "ClientUserLua::OutputInfo", &dropped, nullptr, nullptr,
         std::string(1, level), Text(data));
}

void ClientUserLua::OutputBinary(const char *data, int length) {
    if (!OutputBinaryCb.IsSet()) return ClientUser::OutputBinary(data, length);
    Error dropped;
    // The length is the host's count and may be larger than the text, which stops at the first
    // NUL: "ab", NUL, "cd" arrives as "ab" and 5. OutputText passes its pair in the same way.
    Call(OutputBinaryCb, "ClientUserLua::OutputBinary", &dropped, nullptr, nullptr,
         Text(data, length), static_cast<lua_Integer>(length));
}

void ClientUserLua::OutputText(const char *data, int length) {
    if (!OutputTextCb.IsSet()) return ClientUser::OutputText(data, length);
    Error dropped;
    Call(OutputTextCb, "ClientUserLua::OutputText", &dropped, nullptr, nullptr, Text(data, length),
         static_cast<lua_Integer>(length));
}

// Builds a table of names and values from varList, which must not be null once a function is set.
// Lengths are used for both parts, so a NUL inside a value survives here, unlike in OutputText.
void ClientUserLua::OutputStat(StrDict *varList) {
    if (!OutputStatCb.IsSet()) return ClientUser::OutputStat(varList);
    std::map<std::string, std::string> vars;
    StrPtr name, value;
    for (int i = 0; varList->VGetVarAt(i, name, value); i++) {
        // These three names are held back from the script; a function that looks for them finds
        // nothing.
        if (name == "func" || name == "specFormatted" || name == "altArg") continue;
        // If a name occurs twice, the later value wins.
        vars[std::string(name.Text(), name.Length())] = std::string(value.Text(), value.Length());
    }
    Error dropped;
    Call(OutputStatCb, "ClientUserLua::OutputStat", &dropped, nullptr, nullptr, std::move(vars));
}

void ClientUserLua::Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *e) {
    if (!PromptCb.IsSet()) return ClientUser::Prompt(msg, rsp, noEcho, e);
    auto copy = std::make_shared<Error>();
    *copy = *msg;
    copy->Snap();
    auto err = std::make_shared<Error>();
    Lua::CallResult r;
    // The function gets the message, the present contents of rsp, noEcho and the Error, in that
    // order. Its first result replaces rsp; if the call fails, rsp stays as it was.
    if (Call(PromptCb, "ClientUserLua::Prompt", e, err.get(), &r, copy,
             std::string(rsp.Text(), rsp.Length()), static_cast<lua_Integer>(noEcho), err))
        TakeText(r, "ClientUserLua::Prompt", &rsp, e);
}

void ClientUserLua::ErrorPause(char *errBuf, Error *e) {
    if (!ErrorPauseCb.IsSet()) return ClientUser::ErrorPause(errBuf, e);
    auto err = std::make_shared<Error>();
    Call(ErrorPauseCb, "ClientUserLua::ErrorPause", e, err.get(), nullptr, Text(errBuf), err);
}

void ClientUserLua::Edit(FileSys *f1, Error *e) {
    if (!EditCb.IsSet()) return ClientUser::Edit(f1, e);
    auto err = std::make_shared<Error>();
    std::optional<std::string> path;
    // The script is given the file's name, not the FileSys itself; a null f1 becomes nil.
    if (f1) path = std::string(f1->Name()->Text(), f1->Name()->Length());
    Call(EditCb, "ClientUserLua::Edit", e, err.get(), nullptr, std::move(path), err);
}

FileSys *ClientUserLua::File(FileSysType type) {
    if (!FileCb.IsSet()) return ClientUser::File(type);
    const char *label = "ClientUserLua::File";
    Error failure;
    Lua::CallResult r;
    // There is no Error parameter here, so the failure is gathered in a local one and reported
    // below. Both ways of failing, the call itself and a result of the wrong kind, arrive at the
    // same code after this block.
    if (Call(FileCb, label, &failure, nullptr, &r, static_cast<lua_Integer>(type))) {
        try {
            // The caller becomes the owner of the returned object. TakeOut throws if the result is
            // not a FileSysLua.
            return Lua::TakeOut<FileSysLua>(r[0]).release();
        } catch (const std::exception &x) {
            v9script::impl53::ReportRuntimeError(x, engineName, label, &failure);
        }
    }
    // The callers would go on without a file, or stop without saying why.
    if (Client *c = GetClient()) c->CountError();
    // This goes through the override, so a script with its own HandleError hears of the failure.
    // That function gets a copy, and failure can still be handed to the RefusedFile.
    HandleError(&failure);
    return new RefusedFile(failure, type);
}

void ClientUserLua::doBindings(Lua::State &state, const Lua::Table &target,
                               const std::vector<v9script::UserBinding> *bindings,
                               const char *engineName, int apiVersion) {
    using ScriptCallback::MemberProperty;
    Lua::Usertype<ClientUserLua>(state, "ClientUser")
        .Bases<ClientUser, KeepAlive>()
        .Set("new",
             [bindings, engineName, apiVersion] {
                 // The lambda holds the bindings and engineName pointers, so what they point at
                 // must live as long as scripts can call new. Bindings added to the vector later
                 // apply to objects made after that, not to existing ones.
                 auto u = std::make_unique<ClientUserLua>(engineName, apiVersion);
                 // The bindings run in vector order, before the script sees the object; a null
                 // vector means there are none.
                 if (bindings)
                     for (const v9script::UserBinding &b : *bindings) b(*u);
                 return u;
             })
        .Set("OutputError", MemberProperty(&ClientUserLua::OutputErrorCb))
        .Set("HandleError", MemberProperty(&ClientUserLua::HandleErrorCb))
        .Set("Message", MemberProperty(&ClientUserLua::MessageCb))
        .Set("InputData", MemberProperty(&ClientUserLua::InputDataCb))
        .Set("OutputInfo", MemberProperty(&ClientUserLua::OutputInfoCb))
        .Set("OutputText", MemberProperty(&ClientUserLua::OutputTextCb))
        .Set("OutputBinary", MemberProperty(&ClientUserLua::OutputBinaryCb))
        .Set("OutputStat", MemberProperty(&ClientUserLua::OutputStatCb))
        .Set("Prompt", MemberProperty(&ClientUserLua::PromptCb))
        .Set("File", MemberProperty(&ClientUserLua::FileCb))
        .Set("Edit", MemberProperty(&ClientUserLua::EditCb))
        .Set("data", Lua::Property([](ClientUserLua &u) { return Lua::Ref(u.data); },
                                   [](ClientUserLua &u, Lua::Table t) {
                                       u.data = ScriptCallback::Held(std::move(t));
                                   }))
        .RegisterIn(target);
}
