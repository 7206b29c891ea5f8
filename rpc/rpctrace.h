// The variable lines of the RPC trace (category rpc, level 3 and above).
// Values that can carry a password, ticket or digest are written as
// "<secret, N bytes>", their name and length only: recognised by name
// ("token", "dhash0", "password", ...) and, for "data", by the message they
// travel in (a new ticket, a prompt's answer).
#pragma once

class StrPtr;
class StrBufDict;

class RpcTrace {
public:
    // True when the variable's value must not reach the trace.  func is the
    // message's function (null when not known yet); context the function
    // being handled while the message is built (null outside a handler).
    static bool IsSecret(const StrPtr &name, const StrPtr *func, const StrPtr *context = nullptr);

    // One line "who name = value" (level 3), a secret as its length, with
    // long values shortened as
    // "<big>" or, at level 9, as "<truncated> " and their first 40 bytes
    // encoded; sep is what precedes a truncated value.
    static void Var(const char *who, const char *name, const char *value, int valueLength,
                    const char *sep, bool secret);

    // Every variable of a well-formed body (length bytes), in body order;
    // the function is looked up in the body itself.
    static void Body(const char *who, const char *body, int length, const char *sep,
                     const StrPtr *context = nullptr);

    // The network trace's line "NetBuffer <direction> <length>: ..." of
    // one message body: the bytes as they travel, each secret value
    // replaced by "<secret, N bytes>", and bytes after the last whole
    // variable by their count.  The function is looked up in the body.
    static void DumpBody(const char *direction, const char *body, int length,
                         const StrPtr *context = nullptr);

    // Functions whose "data" answers a prompt, as announced by the peer we
    // prompted; in force on this thread for as long as the object lives.
    class ReplyScope {
    public:
        explicit ReplyScope(StrBufDict *replies);
        ~ReplyScope();
        ReplyScope(const ReplyScope &) = delete;
        ReplyScope &operator=(const ReplyScope &) = delete;

    private:
        StrBufDict *saved;
    };
};
