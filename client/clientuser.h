// ClientUser: the callbacks of one server command.  Everything a command
// produces or asks for (errors, messages, text, binary and tagged output,
// input data, prompts, editing, diffs, merges, progress, file objects)
// reaches the caller through these operations.  The base class is a
// complete console implementation; callers override what they need.
// Handlers call the "Try" output forms, whose default is the plain form.
#pragma once

#include <cstdint>
#include <mutex>

#include "files/filesys.h"
#include "support/strbuf.h"

class Client;
class ClientApi;
class ClientMerge;
class ClientProgress;
class ClientResolveAction;
class ClientSSO;
class ClientTransfer;
class Enviro;
class Error;
class StrArray;
class StrDict;

class ClientUser {
public:
    explicit ClientUser(int interactive = 0, int apiLevel = -1);
    virtual ~ClientUser();
    ClientUser(const ClientUser &) = delete;
    ClientUser &operator=(const ClientUser &) = delete;

    // Standard input, whole, for the server.
    virtual void InputData(StrBuf *buf, Error *e);

    virtual void HandleError(Error *err);
    virtual void Message(Error *err);
    virtual void OutputError(const char *errBuf);
    virtual void OutputInfo(char level, const char *data);
    virtual void OutputBinary(const char *data, int length);
    virtual void OutputText(const char *data, int length);
    virtual void OutputStat(StrDict *varList);
    // Nonzero when the partial variables were consumed.
    virtual int OutputStatPartial(StrDict *) { return 0; }

    virtual void Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *e);
    virtual void Prompt(Error *msg, StrBuf &rsp, int noEcho, int noOutput, Error *e);
    virtual void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e);
    virtual void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, int noOutput, Error *e);
    virtual void ErrorPause(char *errBuf, Error *e);
    virtual void OpenUrl(const StrPtr &url);

    // Editor, diff and merge tools, and resolving.
    virtual void Edit(FileSys *f1, Error *e);
    virtual void Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e);
    virtual void Diff(FileSys *f1, FileSys *f2, FileSys *out, int doPage, char *diffFlags,
                      Error *e);
    virtual void Merge(FileSys *base, FileSys *leg1, FileSys *leg2, FileSys *result, Error *e);
    virtual int Resolve(ClientMerge *m, Error *e);
    virtual int Resolve(ClientResolveAction *r, int preview, Error *e);

    virtual void Help(const char *const *help);
    virtual FileSys *File(FileSysType type);
    // No indicator for transfers below 1024 bytes.
    virtual ClientProgress *CreateProgress(int type, int64_t size);
    virtual ClientProgress *CreateProgress(int type);
    // Sent as "progress" with each command when not 0.
    virtual int ProgressIndicator() { return 0; }
    // Whether the workers of a parallel transfer may show progress.
    virtual int CanParallelProgress() { return 0; }
    virtual void Finished() {}
    virtual void SetOutputCharset(int charset) { outputCharset = charset; }
    virtual void DisableSignals();
    virtual void SetQuiet() { quiet = 1; }
    virtual int IsInteractive();
    virtual int QueryValue() { return queryValue; }
    // Owned; an earlier object is not deleted.
    virtual void SetTransfer(ClientTransfer *t) { transfer = t; }
    virtual ClientTransfer *GetTransfer() { return transfer; }
    virtual void SetSSOHandler(ClientSSO *h) { ssoHandler = h; }
    virtual ClientSSO *GetSSOHandler() { return ssoHandler; }

    virtual int TryOutputError(const char *errBuf);
    virtual int TryOutputInfo(char level, const char *data);
    virtual int TryOutputBinary(const char *data, int length);
    virtual int TryOutputText(const char *data, int length);
    virtual int TryHelp(const char *const *help);

    // Set by Client::RunTag; one ClientUser may serve several connections.
    void SetClient(Client *c);
    void SetEnviro(Enviro *env);
    Client *GetClient() const { return client; }
    Enviro *GetEnviro() const { return enviro; }

    int GetApiLevel() const { return apiLevel; }
    int GetOutputCharset() const { return outputCharset; }
    int IsQuiet() const { return quiet; }
    // The spec file Edit left for the next server message to decide about.
    void SetEditFile(const StrPtr &path) { editFile.Set(path); }
    const StrBuf &GetEditFile() const { return editFile; }

protected:
    Client *client;
    Enviro *enviro;
    int quiet;
    int interactive;
    std::mutex mutex;
    int outputCharset;
    StrBuf editFile;
    int queryValue;
    int apiLevel;
    ClientTransfer *transfer;
    ClientSSO *ssoHandler;

private:
    // Deletes the pending spec file and forgets it.
    void DropEditFile();
    void KeepEditFile();
};

// Discards output; errors are copied into the Error given (when there is
// one).  Client::Init runs "discover" with it.
class ClientUserNULL : public ClientUser {
public:
    explicit ClientUserNULL(Error *e = nullptr) : captured(e) {}

    void HandleError(Error *err) override;
    void OutputError(const char *) override {}
    void OutputInfo(char, const char *) override {}
    void OutputText(const char *, int) override {}

private:
    Error *captured;
};

// A console ClientUser that shows one progress line at a time.
class ClientUserProgress : public ClientUser {
public:
    using ClientUser::ClientUser;
    using ClientUser::CreateProgress;

    ClientProgress *CreateProgress(int type) override;
    int ProgressIndicator() override { return 1; }
};

// The interface a caller implements to run the extra connections of a
// parallel transfer.
class ClientTransfer {
public:
    virtual ~ClientTransfer() {}
    // The number of workers that failed.
    virtual int Transfer(ClientApi *parent, ClientUser *ui, const char *cmd, StrArray &args,
                         StrDict &protocolVars, int threads, Error *e) = 0;
};

// An application's single-sign-on handler.
class ClientSSO {
public:
    enum Status { SSO_PASS = 0, SSO_FAIL = 1, SSO_UNSET = 2, SSO_EXIT = 3, SSO_NOT_HANDLED = 4 };
    virtual ~ClientSSO() {}
    virtual Status Authorize(StrDict &vars, int maxLength, StrBuf &result) = 0;
};
