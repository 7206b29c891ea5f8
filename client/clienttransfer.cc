/*
 * Answers a server's request for a parallel transfer. clientReceiveFiles turns the request's
 * variables into "transmit" arguments and protocol settings, checks the worker count, and hands
 * the job to the caller's ClientTransfer or to a temporary ThreadedTransfer. Transfer starts the
 * workers and waits for them; a Worker builds a connection from the parent's settings, runs the
 * command and returns 0 or 1. The workers use the ThreadedTransfer itself as their ClientUser, so
 * their output comes back through its overrides to the ClientUser stored in parent. That pointer
 * is shared by the workers and must be set before the first one starts.
 */
#include "client/clienttransfer.h"

#include <memory>
#include <system_error>
#include <vector>

#include "client/client.h"
#include "client/clientapi.h"
#include "client/clientservice.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/libinit.h"
#include "support/msgs.h"
#include "support/signaler.h"
#include "support/strarray.h"
#include "support/strdict.h"

int ThreadedKeepAlive::IsAlive()
{
    return signaler.Caught() ? 0 : 1;
}

// std::launch::async forces a new thread. The default policy could defer the work until get(), and
// the workers would then run one after another.
std::future<int> ThreadedTransfer::StartThread(std::function<int()> work)
{
    return std::async(std::launch::async, std::move(work));
}

// Returns only after the workers have finished, which is what lets them borrow parentApi, args and
// protocolVars without copying. With threads at 0 neither loop runs and the result is 0.
int ThreadedTransfer::Transfer(ClientApi *parentApi, ClientUser *ui, const char *cmd,
                               StrArray &args, StrDict &protocolVars, int threads, Error *e)
{
    parent = ui;
    // Remembered so that signal handling is enabled at the end only if it was enabled on entry.
    const bool wasDisabled = signaler.IsDisabled();
    signaler.Block();
    const bool extensions = parentApi->ExtensionsEnabled();
    parentApi->DisableExtensions();

    std::vector<std::future<int>> workers;
    int failed = 0;
    for (int i = 0; i < threads; i++) {
        std::function<int()> work = [this, parentApi, cmd, &args, &protocolVars]() {
            return Worker(parentApi, cmd, args, protocolVars);
        };
        try {
            // StartThread gets a copy of work, so the original is still whole if the call throws
            // and can be moved into the deferred task below.
            workers.push_back(StartThread(work));
        } catch (const std::system_error &err) {
            // Running out of threads costs speed, not files: with 4 workers wanted and threads for
            // 2, the other 2 run in turn inside get(). Another system error counts as one failed
            // worker.
            if (err.code() == std::errc::resource_unavailable_try_again)
                // Runs on this thread when its result is collected.
                workers.push_back(std::async(std::launch::deferred, std::move(work)));
            else
                failed++;
        }
    }
    // get() returns the worker's 0 or 1, or rethrows what the worker threw. Catching that here
    // lets the loop go on and the signaler be unblocked: results of 0, 1 and an exception give
    // failed = 2.
    for (std::future<int> &w : workers) {
        try {
            failed += w.get();
        } catch (...) {
            // A worker that ended abnormally did not deliver its share.
            failed++;
        }
    }

    signaler.Unblock();
    if (!wasDisabled)
        signaler.Enable();
    if (extensions)
        parentApi->EnableExtensions(e);
    return failed;
}

int ThreadedTransfer::Worker(ClientApi *p, const char *cmd, StrArray &args,
                             StrDict &protocolVars)
{
    LibraryThreadInit(LIBRARY_CORE, nullptr);
    std::unique_ptr<Enviro> env;
    std::unique_ptr<ClientApi> api;
    Error err;
    {
        // Set-up reads parent objects that the workers share, so one worker does it at a time. The
        // lock must be gone before HandleError is called below, which takes the same non-recursive
        // mutex and would deadlock.
        std::lock_guard<std::mutex> lock(output);
        env.reset(new Enviro(*p->GetEnviro()));
        api.reset(new ClientApi(env.get()));
        StrPtr name, value;
        for (int i = 0; protocolVars.GetVarAt(i, name, value); i++)
            api->SetProtocol(name.Text(), value.Text());
        api->SetProtocol("api", "99999");
        for (const char *v : {"enableStreams", "enableGraph", "expandAndmaps"})
            api->SetProtocol(v, "");
        if (p->GetTrans() != 0)
            api->SetTrans(p->GetTrans(), -2, -2, -2);
        api->SetPort(&p->GetPort());
        api->SetUser(&p->GetUser());
        api->SetClient(&p->GetClient());
        if (p->GetPassword2().Length())
            api->SetPassword(&p->GetPassword2());
        // The worker may touch exactly what its parent may.
        api->SetCwdNoReload(&p->GetCwd());
        api->SetClientPath(&p->GetClientPath());
        if (p->GetClientPathList().IsSet())
            api->SetClientPathList(p->GetClientPathList());
        api->SetProtocolV("tag");
        api->SetProg(&p->GetProg());
        api->Init(&err);
        api->SetVersion(&p->GetVersion());
        // The parent's own break callback takes precedence. keepAlive is a member, so it outlives
        // the workers that Transfer waits for.
        api->SetBreak(p->GetBreak() ? p->GetBreak() : &keepAlive);
    }

    int result;
    if (err.Test()) {
        HandleError(&err);
        result = 1;
    } else {
        // The matching Unblock comes before err is tested, so the pair balances whether or not
        // Final reports an error.
        const bool transmit = StrPtr(cmd) == "transmit";
        if (transmit)
            signaler.Block();
        // The entries point at the text held by args, so args must stay unchanged while the
        // command runs.
        std::vector<char *> argv;
        for (int i = 0; i < args.Count(); i++)
            argv.push_back(args.Get(i)->Text());
        api->SetArgv(static_cast<int>(argv.size()), argv.data());
        api->Run(cmd, this);
        api->Final(&err);
        if (transmit)
            signaler.Unblock();
        if (err.Test()) {
            HandleError(&err);
            result = 1;
        } else {
            // Errors that the connection counted but did not leave in err still fail the worker;
            // five of them make one failed worker, not five.
            result = api->GetErrors() ? 1 : 0;
        }
    }
    // The connection goes before the Enviro it was given a pointer to, and both go before the
    // thread's library state.
    api.reset();
    env.reset();
    LibraryThreadCleanup(LIBRARY_CORE, nullptr);
    return result;
}

// The do/while makes the lock and the call one statement and ends the lock with it. With no parent
// the output is dropped.
#define KORVO_FORWARD(call)                          \
    do {                                             \
        std::lock_guard<std::mutex> lock(output);    \
        if (parent)                                  \
            parent->call;                            \
    } while (0)

void ThreadedTransfer::HandleError(Error *err) { KORVO_FORWARD(HandleError(err)); }
void ThreadedTransfer::Message(Error *err) { KORVO_FORWARD(Message(err)); }
void ThreadedTransfer::OutputError(const char *errBuf) { KORVO_FORWARD(OutputError(errBuf)); }
void ThreadedTransfer::OutputInfo(char level, const char *data)
{
    KORVO_FORWARD(OutputInfo(level, data));
}
void ThreadedTransfer::OutputBinary(const char *data, int length)
{
    KORVO_FORWARD(OutputBinary(data, length));
}
void ThreadedTransfer::OutputText(const char *data, int length)
{
    KORVO_FORWARD(OutputText(data, length));
}
void ThreadedTransfer::OutputStat(StrDict *varList) { KORVO_FORWARD(OutputStat(varList)); }

#undef KORVO_FORWARD

// Written out because the macro cannot return a value. Without a parent the answer is 0, so the
// variables count as not consumed.
int ThreadedTransfer::OutputStatPartial(StrDict *varList)
{
    std::lock_guard<std::mutex> lock(output);
    return parent ? parent->OutputStatPartial(varList) : 0;
}

// Progress goes to the parent only when it says it can show several at once.
ClientProgress *ThreadedTransfer::CreateProgress(int type, int64_t size)
{
    if (parent && parent->CanParallelProgress())
        return parent->CreateProgress(type, size);
    return nullptr;
}

ClientProgress *ThreadedTransfer::CreateProgress(int type)
{
    if (parent && parent->CanParallelProgress())
        return parent->CreateProgress(type);
    return nullptr;
}

void clientReceiveFiles(Client *client, Error *e)
{
    StrPtr *token = client->GetVar("token", e);
    // Skipped when token is missing, so e keeps the first error. The code after the test relies on
    // both pointers being set.
    StrPtr *peer = token ? client->GetVar("peer", e) : nullptr;
    if (e->Test()) {
        client->ReportError(e);
        return;
    }
    StrPtr *blockCount = client->GetVar("blockCount");
    StrPtr *scanSize = client->GetVar("scanSize");
    StrPtr *clientSend = client->GetVar("clientSend");
    StrPtr *doPublish = client->GetVar("doPublish");
    StrPtr *app = client->GetVar("app");
    StrPtr *confirm = client->GetVar("confirm");
    StrBuf confirmFunc(confirm ? *confirm : StrPtr::Empty);

    StrArray args;
    *args.Put() << "-t" << *token;
    if (blockCount)
        *args.Put() << "-b" << *blockCount;
    if (scanSize)
        *args.Put() << "-s" << *scanSize;
    // For clientSend and doPublish only the variable's presence counts, not its value.
    if (clientSend)
        args.Put()->Set("-r");
    if (doPublish)
        args.Put()->Set("-p");
    StrBufDict protocol;
    for (const char *v : {"proxyload", "proxyverbose"})
        if (client->GetVar(v))
            protocol.SetVar(v, "");
    if (app)
        protocol.SetVar("app", *app);

    ClientUser *ui = client->GetUi();
    // Kept at 64 bits until the range check has passed: 4294967297 narrowed to int first would
    // typically become 1.
    int64_t workers = StrPtr::TextToInt64(peer->Text());
    int failed;
    if (workers < 0 || workers > ThreadedTransfer::MaxWorkers) {
        // Thousands of threads and connections on a server's word: refused.
        Error refused;
        refused.Set(MsgClient::TooManyWorkers) << static_cast<long long>(workers)
                                               << static_cast<int>(ThreadedTransfer::MaxWorkers);
        if (ui)
            ui->HandleError(&refused);
        failed = 1;
    } else {
        std::unique_ptr<ThreadedTransfer> own;
        ClientTransfer *transfer = ui ? ui->GetTransfer() : nullptr;
        // Only the temporary object is freed here; one supplied by the ClientUser stays with it.
        if (!transfer) {
            own.reset(new ThreadedTransfer);
            transfer = own.get();
        }
        ClientApi api(client);
        failed = transfer->Transfer(&api, ui, "transmit", args, protocol,
                                    static_cast<int>(workers), e);
    }

    // A refused count, failed workers and an error in e end the same way: one counted error,
    // however many workers failed, and the confirm callback if the server named one.
    if (failed != 0 || e->Test()) {
        client->CountError();
        if (confirm)
            client->Confirm(&confirmFunc);
    }
}
