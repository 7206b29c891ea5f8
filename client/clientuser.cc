/*
 * Gives a command its console behaviour. Errors and messages are formatted here and pass through
 * the Try forms to the plain output methods, which write to stdout or stderr, so a subclass can
 * step in at either level. Edit can leave the path of a spec file in editFile, and a later Message
 * or ErrorPause settles whether that file is deleted or kept. Editing, diffs and merges go to a
 * ClientTools made for the call, and resolving goes to the object passed in. Two variants at the
 * end discard output while capturing errors, and show text progress.
 */
#include "client/clientuser.h"

#include <errno.h>
#include <stdio_ext.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "client/client.h"
#include "client/clientmerge.h"
#include "client/clientprogress.h"
#include "client/clientresolve.h"
#include "client/clienttools.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/runcmd.h"
#include "support/signaler.h"
#include "support/strdict.h"

namespace {

// Longest answer read at a prompt.
const int kPromptMax = 2048;

// The tools look their variables up in this user's environment and take
// the names they show from the command's variables.
ClientTools ConsoleTools(ClientUser *ui)
{
    // File objects are made through the virtual ui->File, so a subclass that overrides File also
    // supplies the files the tools work with.
    return ClientTools(ui->GetEnviro(), ui->GetClient(), ui->GetOutputCharset(),
                       [ui](FileSysType t) { return ui->File(t); });
}

// Looks at the first id alone, by subsystem and subcode. An Error without ids matches nothing.
bool FirstIs(const Error *e, const ErrorId &id)
{
    const ErrorId *first = e->GetErrorCount() ? e->GetId(0) : nullptr;
    return first && first->SubSystem() == id.SubSystem() && first->SubCode() == id.SubCode();
}

}  // namespace

// A negative apiLevel, which is also the default, becomes 100; 0 and above are kept as given.
ClientUser::ClientUser(int interactive, int apiLevel)
    : client(nullptr),
      enviro(nullptr),
      quiet(0),
      interactive(interactive),
      outputCharset(0),
      queryValue(0),
      apiLevel(apiLevel < 0 ? 100 : apiLevel),
      transfer(nullptr),
      ssoHandler(nullptr)
{
}

// transfer and ssoHandler must come from new and must not be shared between two ClientUsers, or
// they would be deleted twice. client and enviro are borrowed and not deleted.
ClientUser::~ClientUser()
{
    delete transfer;
    delete ssoHandler;
}

void ClientUser::SetClient(Client *c)
{
    std::lock_guard<std::mutex> lock(mutex);
    client = c;
}

void ClientUser::SetEnviro(Enviro *env)
{
    std::lock_guard<std::mutex> lock(mutex);
    enviro = env;
}

// Reads descriptor 0 directly, past stdio. read() may return less than a full block, so only a
// result of 0 ends the input. On an error buf keeps what had arrived before it.
void ClientUser::InputData(StrBuf *buf, Error *e)
{
    buf->Clear();
    int block = FileSys::BufferSize();
    std::unique_ptr<char[]> data(new char[block]);
    for (;;) {
        ssize_t n = read(0, data.get(), block);
        // A signal that interrupts read() before data arrives is not a failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A broken input is not an empty one.
            e->SysError("read", "stdin");
            return;
        }
        if (n == 0)
            return;
        buf->Append(data.get(), static_cast<int>(n));
    }
}

void ClientUser::HandleError(Error *err)
{
    StrBuf text;
    err->Fmt(&text, EF_NEWLINE);
    TryOutputError(text.Text());
}

// Info goes out at level '0' plus its generic code: code 2 gives '2', which OutputInfo prints
// after "... ... ". Anything else goes to HandleError. The message then settles a pending spec
// file: info deletes it unless the id is SpecNotCorrected, and an error keeps it unless the id is
// SpecError.
void ClientUser::Message(Error *err)
{
    if (err->IsInfo()) {
        StrBuf text;
        err->Fmt(&text);
        TryOutputInfo(static_cast<char>('0' + err->GetGeneric()), text.Text());
        if (editFile.Length()) {
            if (FirstIs(err, MsgServer::SpecNotCorrected))
                KeepEditFile();
            else
                DropEditFile();
        }
        return;
    }
    HandleError(err);
    if (editFile.Length()) {
        if (FirstIs(err, MsgServer::SpecError))
            DropEditFile();
        else
            KeepEditFile();
    }
}

// The path goes into the message before editFile is cleared. Once it is cleared, later messages
// leave the file alone.
void ClientUser::KeepEditFile()
{
    Error kept;
    kept.Set(MsgClient::EditedFileKept) << editFile;
    editFile.Clear();
    HandleError(&kept);
}

// A failed delete is ignored, and the path is forgotten even then or when File returns null.
void ClientUser::DropEditFile()
{
    if (!editFile.Length())
        return;
    std::unique_ptr<FileSys> f(File(FTYPE_UNICODE));
    if (f) {
        f->Set(editFile);
        Error ignored;
        f->Unlink(&ignored);
    }
    editFile.Clear();
}

// Flushing stdout first keeps the error behind the output that came before it when both streams go
// to the same terminal.
void ClientUser::OutputError(const char *errBuf)
{
    fflush(stdout);
    fputs(errBuf, stderr);
    fflush(stderr);
}

void ClientUser::OutputInfo(char level, const char *data)
{
    if (quiet)
        return;
    if (level == '1')
        fputs("... ", stdout);
    else if (level == '2')
        fputs("... ... ", stdout);
    fputs(data, stdout);
    fputc('\n', stdout);
}

// length decides how much is written, so data may contain zero bytes. Unlike OutputInfo, this adds
// no newline and ignores quiet.
void ClientUser::OutputBinary(const char *data, int length)
{
    fwrite(data, 1, length, stdout);
}

void ClientUser::OutputText(const char *data, int length)
{
    fwrite(data, 1, length, stdout);
}

// Prints one line per variable: depotFile is shown after "... ", and otherOpen, by its "other"
// prefix, after "... ... ". The empty line at the end separates one record from the next.
void ClientUser::OutputStat(StrDict *varList)
{
    StrPtr name, value;
    for (int i = 0; varList->GetVarAt(i, name, value); i++) {
        if (name == "func" || name == "specFormatted")
            continue;
        StrBuf line;
        line << name << " " << value;
        TryOutputInfo(name.StartsWith("other", 5) ? '2' : '1', line.Text());
    }
    OutputInfo('0', "");
}

void ClientUser::Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *e)
{
    StrBuf text;
    msg->Fmt(&text);
    Prompt(text, rsp, noEcho, 0, e);
}

void ClientUser::Prompt(Error *msg, StrBuf &rsp, int noEcho, int noOutput, Error *e)
{
    StrBuf text;
    msg->Fmt(&text);
    Prompt(text, rsp, noEcho, noOutput, e);
}

void ClientUser::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    Prompt(msg, rsp, noEcho, 0, e);
}

// The other three overloads end up here. noOutput leaves out the question, but the answer is still
// read. Just pressing return is a valid empty answer; e is set only when fgets returns nothing.
void ClientUser::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, int noOutput, Error *e)
{
    if (!noOutput)
        fwrite(msg.Text(), 1, msg.Length(), stdout);
    fflush(stdout);
    // Whatever was typed ahead does not answer this question.
    __fpurge(stdin);

    // The extra byte is for the terminator. fgets stores at most 2048 characters, newline
    // included, so a longer line comes back cut and has no newline to strip.
    char line[kPromptMax + 1];
    char *got;
    {
        // The inner block destroys the NoEcho object as soon as the line is read, before the early
        // return on end of input.
        std::unique_ptr<NoEcho> quietly(noEcho ? new NoEcho : nullptr);
        got = fgets(line, sizeof line, stdin);
    }
    rsp.Clear();
    if (!got) {
        e->Set(MsgClient::EofReadingTerminal);
        return;
    }
    int n = static_cast<int>(strlen(line));
    if (n && line[n - 1] == '\n')
        n--;
    rsp.Set(line, n);
}

// The pending spec file is dropped after the pause even if the prompt failed.
void ClientUser::ErrorPause(char *errBuf, Error *e)
{
    TryOutputError(errBuf);
    StrBuf rsp;
    Prompt(StrPtr("Hit return to continue..."), rsp, 0, e);
    DropEditFile();
}

// The address is shown first, so the user can open it by hand if the browser is switched off or
// does not start. Launch errors stay in a local Error and are not reported.
void ClientUser::OpenUrl(const StrPtr &url)
{
    Error note;
    note.Set(MsgPlain::NavigateToUrl) << url;
    HandleError(&note);

    Enviro own;
    // A fresh Enviro stands in when none has been set. Only "false" or "no", in either letter
    // case, switches the browser off; an unset variable leaves it on.
    Enviro *env = enviro ? enviro : &own;
    const char *use = env->Get("V9USEBROWSER");
    if (use && (!strcasecmp(use, "false") || !strcasecmp(use, "no")))
        return;
    RunCommand browser;
    int flag = 0;
    Error e;
    browser.OpenUrl(url, &flag, &e);
}

void ClientUser::Edit(FileSys *f1, Error *e)
{
    ConsoleTools(this).Edit(f1, &editFile, e);
}

void ClientUser::Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e)
{
    Diff(f1, f2, nullptr, doPage, diffFlags, e);
}

void ClientUser::Diff(FileSys *f1, FileSys *f2, FileSys *out, int doPage, char *diffFlags, Error *e)
{
    ConsoleTools(this).Diff(f1, f2, out, doPage, diffFlags, e);
}

void ClientUser::Merge(FileSys *base, FileSys *leg1, FileSys *leg2, FileSys *result, Error *e)
{
    ConsoleTools(this).Merge(base, leg1, leg2, result, e);
}

int ClientUser::Resolve(ClientMerge *m, Error *e)
{
    return m->Resolve(e);
}

int ClientUser::Resolve(ClientResolveAction *r, int preview, Error *e)
{
    return r->Resolve(preview, e);
}

void ClientUser::Help(const char *const *help)
{
    for (; *help; help++)
        puts(*help);
}

FileSys *ClientUser::File(FileSysType type)
{
    return FileSys::Create(type);
}

// Sizes from 1024 up go to the one-argument form by a virtual call, so a subclass such as
// ClientUserProgress needs to override only that form. A size of 1023 gives no indicator.
ClientProgress *ClientUser::CreateProgress(int type, int64_t size)
{
    return size < 1024 ? nullptr : CreateProgress(type);
}

ClientProgress *ClientUser::CreateProgress(int)
{
    return nullptr;
}

// Acts on the shared signaler, so the effect is not limited to this object.
void ClientUser::DisableSignals()
{
    signaler.Disable();
}

// All three standard streams must be terminals, so redirecting any one of them to a file gives 0
// even when interactive is set.
int ClientUser::IsInteractive()
{
    return interactive && !quiet && isatty(0) && isatty(1) && isatty(2);
}

// The plain forms return nothing, so the Try forms have no failure to pass on and return 0.
int ClientUser::TryOutputError(const char *errBuf)
{
    OutputError(errBuf);
    return 0;
}

int ClientUser::TryOutputInfo(char level, const char *data)
{
    OutputInfo(level, data);
    return 0;
}

int ClientUser::TryOutputBinary(const char *data, int length)
{
    OutputBinary(data, length);
    return 0;
}

int ClientUser::TryOutputText(const char *data, int length)
{
    OutputText(data, length);
    return 0;
}

int ClientUser::TryHelp(const char *const *help)
{
    Help(help);
    return 0;
}

// Without an Error to fill, the message is dropped. A later error replaces an earlier one.
void ClientUserNULL::HandleError(Error *err)
{
    if (!captured)
        return;
    *captured = *err;
    captured->Snap();
}

// While one text progress is active a further request gets null, so that transfer runs without an
// indicator instead of disturbing the line.
ClientProgress *ClientUserProgress::CreateProgress(int type)
{
    if (ClientProgressText::Active())
        return nullptr;
    return new ClientProgressText(type);
}
