/*
 * Opens a session for one command, feeds the server's callbacks into the object's state and closes
 * the session again. RunCommand sets up the connection, runs the command with this object as its
 * ClientUser and turns a failed or lost connection into an exception. Other failures are kept by
 * Record, through Message or HandleError, and the caller reads them with HasError after the run.
 * Requests that need a person or a screen are refused. SetClientPath must be called before the
 * command whose files it is to admit.
 */
#include "v9client/qbv9client.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "client/clientapi.h"
#include "client/clientmerge.h"
#include "support/msgs.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kSource[] = "v9client/qbv9client";
// Compared whole, trailing blank included: a prompt worded in any other way is refused.
const char kPasswordPrompt[] = "Enter password: ";

// What the service answers when a server wants a form edited.
const ErrorId kEditRefused = {
    ErrorId::MakeCode(8, 0, E_FAILED, GENERIC_CLIENT, 1),
    "%function% refused: the repository service starts no editor."};
// In these messages %function% is filled by the value streamed in after Set. The severity E_FAILED
// is the lowest that Message and HandleError record as a failure.
const ErrorId kDiffRefused = {
    ErrorId::MakeCode(8, 0, E_FAILED, GENERIC_CLIENT, 1),
    "%function% refused: the repository service shows no diffs."};
const ErrorId kResolveRefused = {
    ErrorId::MakeCode(8, 0, E_FAILED, GENERIC_CLIENT, 1),
    "%function% refused: the repository service resolves nothing."};
const ErrorId kPromptRefused = {
    ErrorId::MakeCode(8, 0, E_FAILED, GENERIC_CLIENT, 1),
    "The server's prompt '%prompt%' refused: the repository service answers only its password "
    "prompt."};

}  // namespace

std::string FormatError(const Error &e)
{
    StrBuf text;
    e.Fmt(&text);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

V9Client::V9Client(V9Config *config) : mConfig(config), mHasError(false) {}

V9Client::~V9Client() = default;

// The text is not used up: a second request gets the whole of mInputText again.
void V9Client::InputData(StrBuf *buf, Error *)
{
    // Without input of our own the server gets an empty text: our standard
    // input is Git's protocol stream or the HTTP body.
    buf->Set(mInputText.data(), static_cast<int>(mInputText.size()));
}

void V9Client::Message(Error *err)
{
    FunctionTrace trace("virtual void QB::V9Client::Message(Error*)");
    std::string text = FormatError(*err);
    if (err->GetSeverity() < E_FAILED) {
        gLog3 << "Error message contains: " << text << std::endl;
        return;
    }
    Record(err, text);
}

void V9Client::HandleError(Error *err)
{
    // A handler of this client failed (a file refused or unreadable): the
    // command did not do what was asked, whatever the server says next.
    std::string text = FormatError(*err);
    if (err->GetSeverity() < E_FAILED) {
        gLog3 << "Error message contains: " << text << std::endl;
        return;
    }
    Record(err, text);
}

// The copy into mError is made and snapped before err is cleared, since ErrorMatches needs its id
// after the library's own object is empty. The text is set before the log line, which prints it
// through PrintError. Each call overwrites the error before it.
void V9Client::Record(Error *err, const std::string &text)
{
    mErrorText = text;
    mHasError = true;
    mError = *err;
    mError.Snap();
    err->Clear();
    if (gLog1.Enabled())
        gLog1 << *this << std::endl;
}

// The empty bodies of these four handlers drop what a command sends; a subclass overrides those it
// wants to read.
void V9Client::OutputInfo(char, const char *) {}

void V9Client::OutputBinary(const char *, int) {}

void V9Client::OutputText(const char *, int) {}

void V9Client::OutputStat(StrDict *) {}

void V9Client::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    // Both forms end in the one below, so the rule on which prompt is answered stands in one
    // place.
    Prompt(msg, rsp, noEcho, 0, e);
}

void V9Client::Prompt(const StrPtr &msg, StrBuf &rsp, int, int, Error *e)
{
    // Cleared first, so that a refused prompt leaves no old text in the reply.
    rsp.Clear();
    if (msg == kPasswordPrompt) {
        rsp.Set(mPromptReply.data(), static_cast<int>(mPromptReply.size()));
        return;
    }
    const std::string text(msg.Text(), static_cast<size_t>(msg.Length()));
    gLog1 << "V9Client: refused to answer the server's prompt '" << LogSafeText(text) << "'"
          << std::endl;
    e->Set(kPromptRefused) << msg;
}

void V9Client::Edit(FileSys *, Error *e)
{
    gLog1 << "V9Client: refused the server's request to edit a form" << std::endl;
    e->Set(kEditRefused) << "client-EditData";
}

void V9Client::Diff(FileSys *, FileSys *, FileSys *, int, char *, Error *e)
{
    gLog1 << "V9Client: refused the server's request to show a diff" << std::endl;
    e->Set(kDiffRefused) << "client-CloseDiff";
}

int V9Client::Resolve(ClientMerge *, Error *e)
{
    gLog1 << "V9Client: refused the server's request to resolve a merge" << std::endl;
    e->Set(kResolveRefused) << "client-CloseMerge";
    // The error is set as well as the quit status returned, so the refusal is not just a skipped
    // file.
    return CMS_QUIT;
}

int V9Client::Resolve(ClientResolveAction *, int, Error *e)
{
    gLog1 << "V9Client: refused the server's request to resolve an action" << std::endl;
    e->Set(kResolveRefused) << "client-ActionResolve";
    return CMS_QUIT;
}

void V9Client::OpenUrl(const StrPtr &)
{
    // The URL may carry a login token: it is not logged.
    gLog1 << "V9Client: refused the server's request to open a URL" << std::endl;
}

std::ostream &V9Client::PrintError(std::ostream &os) const
{
    return os << "V9Client: error='" << mErrorText << "'";
}

std::ostream &operator<<(std::ostream &os, const V9Client &client)
{
    return client.PrintError(os);
}

// Gathers pointers to the callers' strings, args first and then more, so options stand before a
// long list of revisions. With the five arguments of pack-objects and 1000 revisions, argc is
// 1005. The const_cast only suits the pointer type; the strings are not changed here.
void V9Client::SetArgs(ClientApi &api, const StrVec &args, const StrVec &more)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + more.size());
    for (const StrVec *list : {&args, &more})
        for (const std::string &arg : *list)
            argv.push_back(const_cast<char *>(arg.c_str()));
    api.SetArgv(static_cast<int>(argv.size()), argv.data());
}

bool V9Client::RunCommand(const std::string &command, const StrVec &args, int *serverLevel)
{
    return RunCommand(command, args, StrVec(), serverLevel);
}

// The steps have a fixed order: settings, Init, arguments, Run, Final. mHasError is not reset at
// the start, so an error of an earlier command on the same object is still there afterwards unless
// ClearError was called between.
bool V9Client::RunCommand(const std::string &command, const StrVec &args, const StrVec &more,
                          int *serverLevel)
{
    const std::string user = command == "login" ? RequestUser() : ServiceUser();
    const std::string port = Port();

    // The Client is ours so that it can take the directories, which the
    // facade does not pass on.  The list replaces V9CLIENTPATH and the
    // temporary-directory allowance; an empty one admits no file at all.
    Client client;
    StrArray dirs;
    for (const std::string &dir : mClientPath)
        dirs.Put()->Set(dir.c_str());
    client.SetClientPathList(dirs);
    ClientApi api(&client);
    // Both travel in the connection's first message, so before Init.
    api.SetProtocolV("tag");
    api.SetProtocolV("enableGraph");
    api.SetPort(port.c_str());
    api.SetUser(user.c_str());
    api.SetTicketFile(TicketsFile().c_str());
    api.SetTrustFile(TrustFile().c_str());

    Error e;
    api.Init(&e);
    // Stricter than Message: here a warning is already enough to give up.
    if (e.GetSeverity() > E_INFO) {
        std::string text = FormatError(e);
        gLog3 << "Error message contains: " << text << std::endl;
        throw QbV9Exception(V9ConnectionFailed, "Unable to connect to v9d. " + text, kSource,
                            __LINE__);
    }
    SetArgs(api, args, more);
    // The last point at which a subclass can add variables to this command.
    CommandVars(api);
    // The arguments may name every ref of a repository: joined only when
    // the line is written.
    if (gLog3.Enabled()) {
        // The whole line is masked and made fit for the log, as arguments can hold URLs with
        // credentials.
        std::string words = Join(args, " ");
        if (!more.empty())
            words += " " + Join(more, " ");
        gLog3 << "V9Client::RunCommand: {v9 -ztag -p " << port << " -u " << user << " " << command
              << " " << LogSafeText(MaskUrlCredentials(words)) << "}" << std::endl;
    }
    // Reset before the run, so that a command that throws does not leave the answer of the one
    // before it.
    mDiskFull = false;
    api.Run(command.c_str(), this);
    // Read before the test for a lost connection, so DiskFull() also answers after that exception.
    mDiskFull = client.FileErrno() == ENOSPC;
    if (api.Dropped()) {
        // A server that stopped answering (net.maxwait) or went away: what
        // the run recorded is no verdict of the server.
        Error finalError;
        api.Final(&finalError);
        // The closing error is preferred; without one, the last recorded message is all there is
        // to tell.
        const std::string text = finalError.Test() ? FormatError(finalError) : mErrorText;
        gLog3 << "Connection lost: " << text << std::endl;
        throw QbV9Exception(V9ConnectionFailed, "Lost the connection to v9d. " + text, kSource,
                            __LINE__);
    }

    const StrPtr *level = api.GetProtocol("server");
    // When the server states no level, *serverLevel keeps the value the caller gave it.
    if (serverLevel && level)
        *serverLevel = atoi(level->Text());
    Error finalError;
    api.Final(&finalError);
    // Called after Final, so the session is already closed when this throws.
    ThrowIfLoginRequired();
    return true;
}

// Replaces the whole list, which then holds for each later command of this object until the next
// call.
void V9Client::SetClientPath(const StrVec &dirs)
{
    mClientPath.clear();
    for (const std::string &dir : dirs) {
        // With a null buffer realpath allocates the result, hence the free below.
        char *real = realpath(dir.c_str(), nullptr);
        // A directory that cannot be resolved admits nothing.
        if (real) {
            mClientPath.push_back(real);
            free(real);
        }
    }
}

bool V9Client::ErrorMatches(const ErrorId &id) const
{
    // The flag is tested first, so a cleared or never recorded error matches no id.
    return mHasError && mError.CheckId(id);
}

void V9Client::ClearError()
{
    mHasError = false;
    mErrorText.clear();
    mError.Clear();
}

void V9Client::ThrowIfLoginRequired()
{
    if (ErrorMatches(MsgCommand::BadPassword))
        throw QbV9Exception(V9GitServerTicket,
                            "Contact administrator: Git server admin account requires V9 login.",
                            kSource, __LINE__);
}

std::string V9Client::RepoPath()
{
    // "./depot/a/b" and "depot/a/b" both give "//depot/a/b".
    std::string name = mConfig->GetRepoName();
    if (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    return "//" + name;
}

std::string V9Client::DepotName()
{
    std::string name = mConfig->GetRepoName();
    // "depot/a/b" gives "depot"; without a slash find returns npos and substr keeps the whole
    // name.
    return name.substr(0, name.find('/'));
}

std::string V9Client::Port()
{
    // This and the getters below ask the config anew at each call, so RunCommand uses the values
    // it holds at that moment.
    return mConfig->GetV9Port();
}

std::string V9Client::RequestUser()
{
    return mConfig->GetUser();
}

std::string V9Client::TicketsFile()
{
    return mConfig->GetV9TicketsFile();
}

std::string V9Client::TrustFile()
{
    return mConfig->GetV9TrustFile();
}

std::string V9Client::ServiceUser()
{
    return mConfig->GetV9User();
}

std::string V9Client::ServerId()
{
    return mConfig->GetServerId();
}

}  // namespace QB
