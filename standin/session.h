// Session: one client connection of the stand-in server.
//
// A Session is the Rpc of the connection, so the handlers of the
// dispatch table reach the session's state from the Rpc they are given.
// Its core rows ("protocol", "release", "release2", "echo",
// "funcHandler", "errorHandler", beside the RPC layer's "flush1",
// "flush2", "compress1" and "compress2") cannot be replaced; every
// "user-" command runs through the wrapper of command.h, one at a time:
// a command that arrives while another is being served is queued and
// served after it.  The session ends on any receive or send error, when
// the client has not sent a whole message within the reply time-out while
// the server waits for one, on "release2", or when the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rpc/rpc.h"
#include "standin/store.h"
#include "support/keepalive.h"

class Error;
struct ErrorId;
struct RpcDispatch;

namespace standin {

class Command;

class CommandRegistry;
class Conversation;
class ServerLog;

// A level at which the client takes every newer and stricter road.
const int kDefaultServerLevel = 60;
// Above 1: the client ignores a password found only in its settings files.
const int kDefaultSecurity = 2;

// What every session of one server shares; owned by the Server.
struct SessionSettings {
    std::string root;  // absolute
    int serverLevel = kDefaultServerLevel;
    int security = kDefaultSecurity;
    bool unicode = false;  // announce a unicode server
    bool nocase = false;   // announce a case-insensitive server
    int replyTimeoutMs = 60000;
    int64_t startTime = 0;  // for serverUptime
    std::string serverAddress;
    ServerLog *log = nullptr;
    const CommandRegistry *commands = nullptr;
    const std::atomic<int> *stopping = nullptr;
};

// Fault switches and settings read from the store when a session starts.
struct Faults {
    int dropAfter = 0;       // received messages, then drop the connection
    int malformedFrame = 0;  // this reply goes out as a malformed frame
    int delayMs = 0;         // before each reply
    int serverLevel = 0;     // announced instead of the configured level
    int unreportedLevel = 0; // announce no level at all
    int security = -1;       // announced instead of the configured one
    int unicode = -1;
    int nocase = -1;
    int moveRefOnPush = 0;    // graph receive-pack moves the refs first
    int receivePackInfo = 0;  // graph receive-pack ends with an info message
    int receivePackHold = 0;  // 1, 2: holds before or after taking the push till the client goes
    int receivePackDrop = 0;  // 1, 2: drops the connection before or after taking the push
    int commandWarning = 0;   // every command starts with a warning
    int reposError = 0;       // repos fails
    int pubkeysUserFromComment = 0;  // pubkeys names the key's comment as its user
    int barrierCheckPermission = 0;  // the first N check-permission commands meet
    int barrierShowRef = 0;          // the first N graph show-ref commands meet
    int barrierPackObjects = 0;      // the first N graph pack-objects commands meet
    int barrierWaitS = 50;           // for at most this many seconds
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Session : public Rpc, public KeepAlive {
public:
    Session(RpcService *service, const SessionSettings &settings, int id = 1);
    ~Session() override;

    // The core rows; CommandRegistry::Table puts them first.
    static const RpcDispatch *CoreTable();
    static bool IsCoreName(const std::string &func);

    // After the Rpc is connected: handshake, store, faults, then serves
    // until the session ends.  False when a send to the client failed.
    bool Serve();

    // The session behind a handler's Rpc.
    static Session *Of(Rpc *rpc) { return static_cast<Session *>(rpc); }

    // Answers to the command being served.  Each applies the reply faults
    // (delay, malformed frame); false when the connection has failed.
    bool Send(const char *func);  // the variables set before
    bool SendTagged(const Fields &fields);
    bool SendMessage(Error &e);
    bool SendMessage(const ErrorId &id);
    // File data and other long sends: a duplex call, so at most the
    // flow-control mark is unacknowledged; FinishDuplex waits until the
    // client has acknowledged everything.  False (and e) when the client
    // went away or stalled past the reply time-out.
    bool SendDuplex(const char *func, Error *e);
    bool FinishDuplex(Error *e);

    // The client's protocol variables and the command's variables (first
    // occurrence of a name), empty when absent.
    const std::string &ProtocolVar(const std::string &name) const;
    const std::string &CommandVar(const std::string &name) const;
    // All of them, for a command that shows what it received.
    const std::map<std::string, std::string> &ProtocolVars() const { return clientProtocol; }
    const std::map<std::string, std::string> &CommandVars() const { return commandVars; }
    // Asked for with the connection or with the command.
    bool Tagged() const { return clientProtocol.count("tag") > 0 || commandVars.count("tag") > 0; }
    const std::string &User() const { return user; }
    int Id() const { return id; }
    Store &GetStore() { return store; }
    const SessionSettings &Settings() const { return settings; }
    const Faults &GetFaults() const { return faults; }
    // The level the commands act at, and the one the client was told (0
    // when "unreported-level" keeps it from the client: logins then work
    // as for a client that knows no level).
    int ActingLevel() const;
    int AnnouncedLevel() const;
    void Log(const std::string &text);

    bool Ended() const { return ended; }
    // Ends the session after the current handler.
    void End()
    {
        ended = true;
        SetEndDispatch(1);
    }
    // The connection cannot carry another message.
    bool Broken();

    // Entry of a row of its own: counts the message and applies
    // "drop-after"; false when the connection was dropped.
    bool Arrived();

    // Logs why, ends the session and closes the connection, with no
    // answer to the command being served.
    void DropConnection(const std::string &why);
    // Waits until the client has closed its side of the connection (or
    // the server stops), without reading what it may still send.
    void AwaitClientGone();

    // The reply time-out, polled by the transport while it waits.
    int IsAlive() override;
    int PollMs() override { return 100; }

private:
    friend class Conversation;
    friend void SessionCommandEntry(Rpc *rpc, Error *e);
    friend void SessionCoreProtocol(Rpc *rpc, Error *e);
    friend void SessionCoreOther(Rpc *rpc, Error *e);

    // A command message: served now, or queued behind the one being served.
    void OnCommand(const std::string &func);
    // The wrapper (command.cc).
    void RunCommand(const std::string &func);
    void HoldAtBarrier(Command &cmd);
    void RunQueued();
    void BeginCommand(const std::string &name);
    void Release();
    void BeforeReply();
    // The time-out counts while the session waits for the client.
    void Arm();
    void Disarm() { armed = false; }
    bool TimedOut();
    // After a time-out in a command: its message and release still go
    // out, then the session ends.
    void EndAfterCommand();
    bool CheckLink(Error *e);

    SessionSettings settings;
    int id;
    Faults faults;
    Store store;
    std::map<std::string, std::string> clientProtocol;
    std::map<std::string, std::string> commandVars;
    std::string user;
    int received = 0;
    int replies = 0;
    int served = 0;
    bool ended = false;
    bool running = false;      // a command is being served
    bool endAfter = false;     // end once the running command is released
    std::deque<std::string> early;  // bodies of commands that came early
    Conversation *waiting = nullptr;
    // Reply time-out.
    bool armed = false;
    bool timedOut = false;
    int64_t deadline = 0;
    int64_t seenMessages = 0;
};

}  // namespace standin
