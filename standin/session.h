// Session: one client connection of the stand-in server.
//
// A Session is the Rpc of the connection, so the handlers of the
// dispatch table reach the session's state from the Rpc they are given.
// Its own "protocol" row records the client's variables and sizes the
// flow-control marks; every "user-" command is traced and answered, an
// unknown one with a clear error, each ending in "release"; "release2"
// ends the session.  The helpers below are what command handlers use to
// answer: tagged records, messages, prompts, input data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rpc/rpc.h"
#include "standin/store.h"

class Error;
struct ErrorId;
struct RpcDispatch;

namespace standin {

class ServerLog;

// A level at which the client takes every newer and stricter road.
const int kDefaultServerLevel = 60;

// What every session of one server shares; owned by the Server.
struct SessionSettings {
    std::string root;
    int serverLevel = kDefaultServerLevel;
    int replyTimeoutMs = 60000;
    int64_t startTime = 0;  // for serverUptime
    std::string serverAddress;
    ServerLog *log = nullptr;
};

// Fault switches read from the store when a session starts.
struct Faults {
    int dropAfter = 0;       // received messages, then drop the connection
    int malformedFrame = 0;  // this reply goes out as a malformed frame
    int delayMs = 0;         // before each reply
    int serverLevel = 0;     // announced instead of the configured level
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Session : public Rpc {
public:
    Session(RpcService *service, const SessionSettings &settings);
    ~Session() override;

    // The handler table every serving RpcService adds.
    static const RpcDispatch *Table();

    // After the Rpc is connected: opens the store, applies the faults,
    // serves until "release2", a dropped connection or a time-out.
    void Serve();

    // The session behind a handler's Rpc.
    static Session *Of(Rpc *rpc) { return static_cast<Session *>(rpc); }

    // Answers.  Each applies the reply faults (delay, malformed frame).
    void SendTagged(const Fields &fields);
    void SendMessage(Error &e);
    void SendMessage(const ErrorId &id);
    void Release();
    // A "client-Prompt": false (and e set) when no answer came.
    bool Prompt(const std::string &text, bool noEcho, std::string *answer, Error *e);
    // A "client-InputData": the client's data, or false with e set.
    bool InputData(std::string *data, Error *e);

    // The command being served.
    const std::string &User() const { return user; }
    const std::string &ClientVar(const std::string &name) const;
    bool Tagged() const { return clientProtocol.count("tag") > 0; }
    Store &GetStore() { return store; }
    const SessionSettings &Settings() const { return settings; }
    const Faults &GetFaults() const { return faults; }
    bool Ended() const { return ended; }
    // Ends the session after the current handler.
    void End()
    {
        ended = true;
        SetEndDispatch(1);
    }
    int AnnouncedLevel() const;
    void Log(const std::string &text);

    // Handler entry: counts the message and applies "drop-after"; false
    // when the connection was dropped.
    bool Arrived();
    // Reads the command variables and traces the command.
    void BeginCommand(const std::string &name);

    std::map<std::string, std::string> clientProtocol;

private:
    void BeforeReply();
    // Sends func with the faults applied; false when the connection failed.
    bool Reply(const char *func);
    bool WaitFor(const char *func, std::map<std::string, std::string> *vars, Error *e);
    void TimedOut(Error *e);

    SessionSettings settings;
    Faults faults;
    Store store;
    std::string user;
    std::map<std::string, std::string> commandVars;
    int received = 0;
    int replies = 0;
    bool ended = false;
    std::string waitingFor;
    std::map<std::string, std::string> waitedVars;
    bool waitDone = false;

    friend void SessionCaptureReply(Rpc *rpc, Error *e);
};

}  // namespace standin
