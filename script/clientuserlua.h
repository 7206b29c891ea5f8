// ClientUser for scripts: the callbacks of a server command run the
// functions a script stored in the object's members; where none is stored
// the plain ClientUser behaviour runs.  A failing function never unwinds
// into the client library: its failure lands in the operation's Error, or
// is dropped where the operation has none.  As a KeepAlive it never asks a
// command to stop.
#pragma once

#include <vector>

#include "client/clientuser.h"
#include "script/bind.h"
#include "script/scriptcallback.h"
#include "script/v9script.h"
#include "support/keepalive.h"

class ClientUserLua : public ClientUser, public KeepAlive {
public:
    ClientUserLua(const char *engineName, int apiVersion);
    ~ClientUserLua() override;

    using ClientUser::Prompt;

    void InputData(StrBuf *buf, Error *e) override;
    void HandleError(Error *err) override;
    void Message(Error *err) override;
    void OutputError(const char *errBuf) override;
    void OutputInfo(char level, const char *data) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *varList) override;
    void Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *e) override;
    void ErrorPause(char *errBuf, Error *e) override;
    void Edit(FileSys *f1, Error *e) override;
    // A function that fails, or returns no FileSys of the script's, fails
    // the command: the failure is counted and reported, and the file
    // object returned refuses every operation with it.
    FileSys *File(FileSysType type) override;
    int IsAlive() override { return 1; }

    // Replaces the transfer object with one that runs a parallel transfer
    // as one command on one connection, with this object's callbacks.
    void InstallTransfer();

    // Registers the usertype "ClientUser" into target; new objects go
    // through the callbacks of *bindings (read at each new).
    static void doBindings(Lua::State &state, const Lua::Table &target,
                           const std::vector<v9script::UserBinding> *bindings,
                           const char *engineName, int apiVersion);

    ScriptCallback::Member InputDataCb;
    ScriptCallback::Member OutputTextCb;
    ScriptCallback::Member OutputBinaryCb;
    ScriptCallback::Member OutputInfoCb;
    ScriptCallback::Member OutputStatCb;
    ScriptCallback::Member HandleErrorCb;
    ScriptCallback::Member OutputErrorCb;
    ScriptCallback::Member MessageCb;
    ScriptCallback::Member EditCb;
    ScriptCallback::Member PromptCb;
    ScriptCallback::Member ErrorPauseCb;  // set only by the host
    ScriptCallback::Member FileCb;
    ScriptCallback::Held data;

private:
    template <class... A>
    bool Call(const ScriptCallback::Member &m, const char *label, Error *e, const Error *errObj,
              Lua::CallResult *r, A &&...args);
    // HandleError and Message: the function gets a copy of err.
    void HandOver(const ScriptCallback::Member &m, const char *label, Error *err);
    // The first result as the new contents of buf.
    void TakeText(const Lua::CallResult &r, const char *label, StrBuf *buf, Error *e);

    const char *engineName;
    int apiVersion;
    ScriptCallback::Self self;
};
