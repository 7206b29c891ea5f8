// The base of every conversation the service holds with v9d.
//
// A command makes a subclass on its stack with its settings, calls one
// operation and drops it.  Each server command runs in a session of its
// own (RunCommand opens it, runs the command in tagged mode and closes
// it), so no connection outlives a call.  Everything the server sends
// comes back through the ClientUser callbacks overridden here: tagged
// records to OutputStat, messages to Message (recorded, never printed),
// the password prompt to Prompt, input requests to InputData.  The service
// runs inside CGI and sshd processes, so it starts no editor or browser and
// never reads its standard input for the server (that stream belongs to
// Git or to the HTTP body).
#pragma once

#include <ostream>
#include <string>

#include "client/clientuser.h"
#include "support/error.h"
#include "util/qbutils.h"
#include "v9client/v9config.h"

class ClientApi;

namespace QB {

class V9Client : public ClientUser {
public:
    // config is not owned and must outlive the object.
    explicit V9Client(V9Config *config);
    ~V9Client() override;
    V9Client(const V9Client &) = delete;
    V9Client &operator=(const V9Client &) = delete;

    // mInputText, or nothing at all: standard input is never read.
    void InputData(StrBuf *buf, Error *e) override;
    // Failures are recorded (the last one wins) and taken away from the
    // library; lesser messages are only logged.
    void Message(Error *err) override;
    // Failures of the client's own handlers count as the command's, and
    // are not printed either.
    void HandleError(Error *err) override;
    void OutputInfo(char level, const char *data) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *varList) override;
    // Answers "Enter password: " with mPromptReply; any other prompt
    // fails the command (an empty answer could loop a dialogue for ever)
    // and the terminal is never read.
    using ClientUser::Prompt;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, int noOutput, Error *e) override;
    // Refused: a server must not start an editor or a browser here, nor
    // write a diff to standard output (Git's protocol stream or the HTTP
    // reply).
    void Edit(FileSys *f, Error *e) override;
    void OpenUrl(const StrPtr &url) override;
    using ClientUser::Diff;
    void Diff(FileSys *f1, FileSys *f2, FileSys *out, int doPage, char *diffFlags,
              Error *e) override;
    // Refused: nobody is there to choose, so the server is declined and
    // the command fails.
    int Resolve(ClientMerge *m, Error *e) override;
    int Resolve(ClientResolveAction *r, int preview, Error *e) override;

    virtual std::ostream &PrintError(std::ostream &os) const;

    // Runs one server command in a session of its own, as the service
    // account (the request user for "login").  Always true when it
    // returns; the caller tests HasError.  Throws QbV9Exception code
    // V9ConnectionFailed when no session opens and V9GitServerTicket when
    // the server wants a login of the service account.
    bool RunCommand(const std::string &command, const StrVec &args, int *serverLevel);
    // The same with more arguments after args, taken where they are: a
    // command that names thousands of refs is not copied to be sent.
    bool RunCommand(const std::string &command, const StrVec &args, const StrVec &more,
                    int *serverLevel);

    // The recorded error's first message is id (by subsystem and code).
    bool ErrorMatches(const ErrorId &id) const;
    void ClearError();
    void ThrowIfLoginRequired();

    bool HasError() const { return mHasError; }
    const std::string &ErrorText() const { return mErrorText; }
    // The last command failed to write a file the server sent because the
    // local disk is full (the client's own write said ENOSPC).
    bool DiskFull() const { return mDiskFull; }
    // What the last request for input data was (or would be) handed.
    const std::string &InputText() const { return mInputText; }

    // "//" + the repository name, without one leading "./".
    std::string RepoPath();
    // The repository name up to its first "/".
    std::string DepotName();
    std::string Port();
    std::string RequestUser();
    std::string TicketsFile();
    std::string TrustFile();
    std::string ServiceUser();
    std::string ServerId();

    static void SetArgs(ClientApi &api, const StrVec &args, const StrVec &more = StrVec());

protected:
    // The local directories the next server commands name (a pack to send,
    // a folder to receive into); the server may touch files only there,
    // through no symbolic link below them.  Each is resolved to its real
    // path; empty: no local file at all.
    void SetClientPath(const StrVec &dirs);
    // Variables the command carries besides its arguments; the service's
    // own commands have none.
    virtual void CommandVars(ClientApi &) {}

    V9Config *mConfig;  // not owned
    bool mHasError;
    std::string mErrorText;
    Error mError;
    std::string mPromptReply;
    std::string mInputText;

private:
    // Keeps err as the last error (taking it away from the library).
    void Record(Error *err, const std::string &text);

    StrVec mClientPath;
    bool mDiskFull = false;
};

std::ostream &operator<<(std::ostream &os, const V9Client &client);

// Every message of e, newest first, without flags.
std::string FormatError(const Error &e);

}  // namespace QB
