// Parallel file transfer: the server asks (client-ReceiveFiles) for extra
// connections that each run "transmit" with a token, and delivers files
// over them through the ordinary file handlers.  ThreadedTransfer, the
// default ClientTransfer, runs one worker thread per connection, each with
// its own ClientApi; one mutex serialises the workers' set-up and every
// callback they forward to the caller's ClientUser.
#pragma once

#include <functional>
#include <future>
#include <mutex>

#include "client/clientuser.h"
#include "support/keepalive.h"

// Alive until the process-wide interrupt handler has caught an interrupt.
class ThreadedKeepAlive : public KeepAlive {
public:
    int IsAlive() override;
};

class ThreadedTransfer : public ClientTransfer, public ClientUser {
public:
    // More workers than this are refused.
    enum { MaxWorkers = 64 };

    ThreadedTransfer() : ClientUser(0, -1), parent(nullptr) {}

    // The sum of the workers' results: 1 for each that failed.
    int Transfer(ClientApi *parentApi, ClientUser *ui, const char *cmd, StrArray &args,
                 StrDict &protocolVars, int threads, Error *e) override;

    void HandleError(Error *err) override;
    void Message(Error *err) override;
    void OutputError(const char *errBuf) override;
    void OutputInfo(char level, const char *data) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *varList) override;
    int OutputStatPartial(StrDict *varList) override;
    ClientProgress *CreateProgress(int type, int64_t size) override;
    ClientProgress *CreateProgress(int type) override;

protected:
    // Starts one worker on a thread of its own; throws std::system_error
    // when no thread can be made.
    virtual std::future<int> StartThread(std::function<int()> work);

private:
    int Worker(ClientApi *parentApi, const char *cmd, StrArray &args, StrDict &protocolVars);

    ClientUser *parent;
    std::mutex output;
    ThreadedKeepAlive keepAlive;
};
