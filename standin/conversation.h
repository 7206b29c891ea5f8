// What a command waits for from the client.  A Conversation sends one call
// and dispatches until the client answers through one of the functions the
// command expects (the names it put in "confirm", "decline" and the like);
// meanwhile the flow-control rows still work, a command that arrives early
// is queued for later, "release2" ends the session, and anything else is
// logged and ignored.  One wait at a time: a wait inside another (from a
// reply handler) is refused, since the dispatch loop nests only twice.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/error.h"

class Rpc;

namespace standin {

class Session;

class Conversation {
public:
    // A reply handler reads the reply through rpc; it may fail through e.
    using Reply = std::function<void(Rpc *rpc, Error *e)>;

    explicit Conversation(Session &session) : session(session) {}
    ~Conversation();
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    // A function the client may answer with, and what it means.
    void Expect(const std::string &func, Reply handler) { replies[func] = std::move(handler); }

    // Sends func with the variables set before and waits for one expected
    // reply.  False with e set when the reply handler failed, the client
    // went away, or the reply time-out passed (the command's message and
    // release still go out, then the session ends).
    bool Call(const char *func, Error *e);
    // Waits for the next expected reply without sending anything: for a
    // client that answers one call with a run of messages (a file it
    // sends, a list in batches).  The same failures as Call.
    bool Wait(Error *e);

    // The function the client answered with.
    const std::string &Answer() const { return answer; }

private:
    friend void SessionCoreOther(Rpc *rpc, Error *e);
    // From the session's funcHandler row: true when func was expected.
    bool Take(Rpc *rpc, const std::string &func);
    bool MayWait(Error *e);
    bool Dispatch(const std::string &timeoutLog, Error *e);

    Session &session;
    std::map<std::string, Reply> replies;
    std::string answer;
    bool answered = false;
    Error replyError;
};

// A "client-Prompt" with the fields the client's prompt handler reads.
struct PromptRequest {
    std::string text;                   // "data", sent byte for byte
    bool noEcho = false;                // "noecho"
    bool noPrompt = false;              // "noprompt": the client repeats its last answer
    bool truncate = false;              // "truncate": a digested answer is cut to 16 bytes first
    std::optional<std::string> digest;  // "digest": the MD5 of the answer (and this value)
    std::optional<std::string> mangle;  // "mangle": the answer scrambled under this and "user"
    std::optional<std::string> user;    // "user"
    bool data2 = false;                 // "data2"
};

struct PromptAnswer {
    std::string data;   // the answer, byte for byte
    std::string daddr;  // the address the client digested, when it did
};

bool Prompt(Session &session, const PromptRequest &request, PromptAnswer *answer, Error *e);

// A "client-InputData": what the client reads from its input (a form, a
// password), byte for byte.
bool InputData(Session &session, std::string *data, Error *e);

}  // namespace standin
