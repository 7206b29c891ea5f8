// The result handler of the script class V9: every server answer of one
// command turned into Lua values (output, warnings, errors, Message
// objects, tracking lines), input the script supplied beforehand, the diff
// run in process, and parallel transfers on a connection of their own.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/clientuser.h"
#include "script/bind.h"
#include "support/keepalive.h"
#include "support/strbuf.h"

class Error;
class StrDict;

namespace V9Lua {

class SpecCache;
class V9Error;
class V9Lua;

// What one command produced, in order of arrival.  Output values live in
// the Lua registry until the lists are emptied.
class V9Results {
public:
    void Reset();
    void AddText(const char *data, size_t length, lua_State *L);
    void AddValue(Lua::Ref value);
    // A message: by severity into the output (below a warning), the
    // warnings or the errors; always also as a Message object.
    void AddError(Error *e, lua_State *L);
    void AddTrackLine(std::string line) { trackLines.push_back(std::move(line)); }
    void ClearTrackLines() { trackLines.clear(); }
    int ErrorCount() const { return static_cast<int>(errorList.size()); }
    int WarningCount() const { return static_cast<int>(warningList.size()); }

    // New tables, elements at 1, 2, 3 ... in list order.
    Lua::Table OutputTable(lua_State *L) const;
    Lua::Table ErrorsTable(lua_State *L) const;
    Lua::Table WarningsTable(lua_State *L) const;
    Lua::Table TrackTable(lua_State *L) const;
    Lua::Table MessagesTable(lua_State *L) const;

private:
    std::vector<Lua::Ref> outputList;
    std::vector<std::string> warningList;
    std::vector<std::string> errorList;
    std::vector<std::shared_ptr<V9Error>> messageList;
    std::vector<std::string> trackLines;
};

class ClientUserV9Lua : public ClientUser, public KeepAlive {
public:
    explicit ClientUserV9Lua(V9Lua *owner, SpecCache *specCache);
    ~ClientUserV9Lua() override;

    void InputData(StrBuf *out, Error *e) override;
    void HandleError(Error *e) override;
    void Message(Error *e) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *dict) override;
    // The question form goes through the plain one: never the terminal.
    void Prompt(Error *msg, StrBuf &rsp, int noEcho, Error *e) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override;
    void Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e) override;
    int Resolve(ClientMerge *m, Error *e) override;
    int Resolve(ClientResolveAction *r, int preview, Error *e) override;
    ClientProgress *CreateProgress(int type) override;
    int ProgressIndicator() override;
    void Finished() override;
    int IsAlive() override { return alive; }

    // Empties the results of the last command.
    void Reset();
    // Queues input for the next command; a string line by line.
    bool SetInput(const Lua::Ref &value, lua_State *L);
    V9Results &Results() { return *results; }

    // A Lua failure inside a callback (the host cannot raise there): the
    // first one, handed to the script once the command is over.
    bool TakeFailure(std::string *text);

    // Written by the owner.
    StrBuf cmd;
    int debug = 0;
    int tracking = 0;
    lua_State *luaState = nullptr;

private:
    void Fail(const std::exception &x);
    void AddOutput(const char *data, size_t length);
    // A conversion that did not hold adds nothing.
    void AddTable(Lua::Table table);

    SpecCache *specCache;
    std::unique_ptr<V9Results> results;
    std::deque<Lua::Ref> inputQueue;
    int alive = 0;
    V9Lua *owner;
    bool failed = false;
    std::string failure;
};

// A parallel transfer on one new connection, whatever the thread count.
class ClientTransferV9Lua : public ClientTransfer {
public:
    int Transfer(ClientApi *api, ClientUser *ui, const char *cmd, StrArray &args, StrDict &vars,
                 int threads, Error *e) override;
};

// One trace line on standard error.
void Trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace V9Lua
