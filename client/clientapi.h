// ClientApi: the one class through which callers talk to v9d.  It owns (or
// borrows) a Client and forwards to it; as a StrDict it reads and writes
// the Client's variables through the translating view, so what a caller
// sets before Run goes out in the server's character set and what it reads
// is the current message's.
//
// Calling order: construct; protocol variables and settings; Init; then
// SetArgv and Run (or RunTag and WaitTag) per command; Final; then
// GetErrors or Dropped as needed.
#pragma once

#include "client/client.h"
#include "support/strdict.h"

class ClientScript;
class ClientUser;
class Enviro;
class Error;
class Ignore;
class KeepAlive;
class StrArray;

class ClientApi : public StrDict {
public:
    ClientApi();
    explicit ClientApi(Enviro *enviro);
    // ui becomes the default ClientUser of Run(func).
    explicit ClientApi(ClientUser *ui);
    // Wraps client without owning it.
    explicit ClientApi(Client *client);
    ~ClientApi() override;
    ClientApi(const ClientApi &) = delete;
    ClientApi &operator=(const ClientApi &) = delete;

    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    int VGetCount() override;

    // Session.
    void Init(Error *e) { client->Init(e); }
    void Run(const char *func, ClientUser *ui) { client->Run(func, ui); }
    // With the default ClientUser (SetUi or the constructor).  Without one
    // nothing is sent: the call counts as a programming error.
    void Run(const char *func);
    void RunTag(const char *func, ClientUser *ui) { client->RunTag(func, ui); }
    int WaitTag(ClientUser *ui = nullptr) { return client->WaitTag(ui); }
    // 1 when e holds an error or any error was counted.
    int Final(Error *e) { return client->Final(e); }
    void SetArgv(int argc, char *const *argv) { client->SetArgv(argc, argv); }
    void SetUi(ClientUser *u) { ui = u; }

    void SetProtocol(const char *name, const char *value) { client->SetProtocol(name, value); }
    void SetProtocolV(const char *text) { client->SetProtocolV(text); }
    void SetProtocolName(const char *name) { client->SetProtocolName(name); }
    const StrPtr *GetProtocol(const char *name) { return client->GetProtocol(StrPtr(name)); }
    // "name=value" into the Client's own variables.
    void SetVarV(const char *text) { client->SetVarAssignment(text); }
    void SetEVar(const StrPtr &name, const StrPtr &value) { client->SetEVar(name, value); }
    StrPtr *GetEVar(const StrPtr &name) { return client->GetEVar(name); }
    void SetBreak(KeepAlive *k) { client->SetBreak(k); }
    KeepAlive *GetBreak() { return client->GetBreak(); }

    void EnableExtensions(Error *e) { client->EnableExtensions(e); }
    void DisableExtensions() { client->DisableExtensions(); }
    bool ExtensionsEnabled() { return client->ExtensionsEnabled(); }
    void SetExtension(ClientScript *s, Error *e, bool callerOwns)
    {
        client->SetExtension(s, e, callerOwns);
    }
    void MarkExtensionsLoaded() { client->MarkExtensionsLoaded(); }
    void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2)
    {
        client->SetTrans(output, content, fnames, dialog);
    }

    // Counters and state.
    int GetErrors() { return client->GetErrors(); }
    int GetFatals() { return client->GetFatals(); }
    int Dropped() { return client->Dropped(); }
    int IsUnicode() { return client->IsUnicode(); }
    int GetTrans() { return client->GetTrans(); }
    Error *GetTransError() { return client->GetTransError(); }
    int GetApiLevel() { return client->GetApiLevel(); }
    const StrPtr &GetBuild() { return client->GetBuild(); }
    Enviro *GetEnviro() { return client->GetEnviro(); }
    Ignore *GetIgnore() { return client->GetIgnore(); }

    // Settings.
    void SetCharset(const char *v) { client->SetCharset(v); }
    void SetCharset(const StrPtr *v) { client->SetCharset(v); }
    void SetClient(const char *v) { client->SetClient(v); }
    void SetClient(const StrPtr *v) { client->SetClient(v); }
    void SetCwd(const char *v) { client->SetCwd(v); }
    void SetCwd(const StrPtr *v) { client->SetCwd(v); }
    void SetCwdNoReload(const char *v) { client->SetCwdNoReload(v); }
    void SetCwdNoReload(const StrPtr *v) { client->SetCwdNoReload(v); }
    void SetHost(const char *v) { client->SetHost(v); }
    void SetHost(const StrPtr *v) { client->SetHost(v); }
    void SetIgnoreFile(const char *v) { client->SetIgnoreFile(v); }
    void SetIgnoreFile(const StrPtr *v) { client->SetIgnoreFile(v); }
    void SetLanguage(const char *v) { client->SetLanguage(v); }
    void SetLanguage(const StrPtr *v) { client->SetLanguage(v); }
    void SetPassword(const char *v) { client->SetPassword(v); }
    void SetPassword(const StrPtr *v) { client->SetPassword(v); }
    void SetPort(const char *v) { client->SetPort(v); }
    void SetPort(const StrPtr *v) { client->SetPort(v); }
    void SetUser(const char *v) { client->SetUser(v); }
    void SetUser(const StrPtr *v) { client->SetUser(v); }
    void SetProg(const char *v) { client->SetProg(v); }
    void SetProg(const StrPtr *v) { client->SetProg(v); }
    void SetVersion(const char *v) { client->SetVersion(v); }
    void SetVersion(const StrPtr *v) { client->SetVersion(v); }
    void SetTicketFile(const char *v) { client->SetTicketFile(v); }
    void SetTicketFile(const StrPtr *v) { client->SetTicketFile(v); }
    void SetTrustFile(const char *v) { client->SetTrustFile(v); }
    void SetTrustFile(const StrPtr *v) { client->SetTrustFile(v); }
    // The only local directories the server may name files in on this
    // connection (each resolved now); replaces V9CLIENTPATH.
    void SetClientPathList(const StrArray &dirs) { client->SetClientPathList(dirs); }
    void SetClientPathList(const ClientPathList &l) { client->SetClientPathList(l); }
    const ClientPathList &GetClientPathList() { return client->GetClientPathList(); }
    void SetClientPath(const StrPtr *v) { client->SetClientPath(v); }
    const StrPtr &GetClientPath() { return client->GetClientPath(); }
    void SetEnviroFile(const char *v) { client->SetEnviroFile(v); }
    void SetEnviroFile(const StrPtr *v)
    {
        if (v)
            client->SetEnviroFile(v->Text());
    }
    void IgnorePasswdVar() { client->SetIgnorePasswdVar(); }

    const StrPtr &GetCharset() { return client->GetCharset(); }
    const StrPtr &GetClient() { return client->GetClient(); }
    const StrPtr &GetClientNoHost() { return client->GetClientNoHost(); }
    const StrPtr &GetCwd() { return client->GetCwd(); }
    const StrPtr &GetHost() { return client->GetHost(); }
    const StrPtr &GetIgnoreFile() { return client->GetIgnoreFile(); }
    const StrPtr &GetLanguage() { return client->GetLanguage(); }
    const StrPtr &GetPassword() { return client->GetPassword(); }
    const StrPtr &GetPassword2() { return client->GetPassword2(); }
    const StrPtr &GetPort() { return client->GetPort(); }
    const StrPtr &GetUser() { return client->GetUser(); }
    const StrPtr &GetProg() { return client->GetProg(); }
    const StrPtr &GetVersion() { return client->GetVersion(); }
    const StrPtr &GetOs() { return client->GetOs(); }
    const StrPtr &GetConfig() { return client->GetConfig(); }
    const StrArray *GetConfigs() { return client->GetConfigs(); }

    // Stored in the environment store for later runs (never V9PASSWD),
    // and used by this session.
    void DefineCharset(const char *v, Error *e) { client->DefineCharset(v, e); }
    void DefineClient(const char *v, Error *e) { client->DefineClient(v, e); }
    void DefineHost(const char *v, Error *e) { client->DefineHost(v, e); }
    void DefineLanguage(const char *v, Error *e) { client->DefineLanguage(v, e); }
    void DefinePassword(const char *v, Error *e) { client->DefinePassword(v, e); }
    void DefinePort(const char *v, Error *e) { client->DefinePort(v, e); }
    void DefineUser(const char *v, Error *e) { client->DefineUser(v, e); }

private:
    Client *client;
    ClientUser *ui;
    int ownClient;
};
