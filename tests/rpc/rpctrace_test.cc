/*
 * Checks which values the RPC trace must hide and that a hidden value is replaced by its length.
 * The first test asks RpcTrace::IsSecret directly, with a table of names, functions, handling
 * contexts and reply scopes. The second sends a real body through RpcSendBuffer and RpcRecvBuffer
 * with tracing on and compares the lines that come out, restoring the debug level and config
 * before it judges them.
 */
#include "rpc/rpctrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/rpcbuffer.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/tunable.h"

namespace {

// Some names are secret with no function known, such as "token2", while "data" depends on its
// surroundings. For "dm-Answer" it is secret when "client-Prompt" is being handled or when the
// reply scope lists that function, and plain when neither holds. Near misses such as "tokens" and
// "data2" must stay visible.
TEST(RpcTrace, WhichValuesAreSecret) {
    StrBufDict replies;
    replies.SetVar("dm-Answer", "");
    struct Case {
        const char *name;
        const char *func;     // null: not known
        const char *context;  // function being handled, or null
        bool withReplies;
        bool secret;
    } cases[] = {
        {"token", nullptr, nullptr, false, true},
        {"token2", nullptr, nullptr, false, true},
        {"dhash0", nullptr, nullptr, false, true},
        {"digest", "client-Prompt", nullptr, false, true},
        {"mangle", "client-Prompt", nullptr, false, true},  // the key of a mangled answer
        {"KorvoMirrorSecretToken", nullptr, nullptr, false, true},
        {"secret", nullptr, nullptr, false, true},
        {"password", nullptr, nullptr, false, true},
        {"newPassword", nullptr, nullptr, false, true},
        {"V9PASSWD", nullptr, nullptr, false, true},
        {"ticket", nullptr, nullptr, false, true},
        {"data", "client-SetPassword", nullptr, false, true},
        {"data", "dm-Answer", "client-Prompt", false, true},  // our answer to a prompt
        {"data", "dm-Answer", nullptr, true, true},           // the answer to our prompt
        {"data", "dm-Input", "client-InputData", false, true},  // a form may hold a secret
        {"data", "dm-Answer", nullptr, false, false},
        {"data", "client-Prompt", nullptr, false, false},  // the question itself
        {"data", "client-WriteFile", nullptr, false, false},
        {"data", nullptr, nullptr, false, false},
        {"data2", "client-SetPassword", nullptr, false, false},
        {"user", "client-SetPassword", nullptr, false, false},
        {"daddr0", nullptr, nullptr, false, false},
        {"tokens", nullptr, nullptr, false, false},
        {"", nullptr, nullptr, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + " / " + (k.func ? k.func : "-") + " / " +
                     (k.context ? k.context : "-") + (k.withReplies ? " / replies" : ""));
        // The scope lasts for one turn of the loop, so the replies of one case do not reach the
        // next.
        RpcTrace::ReplyScope scope(k.withReplies ? &replies : nullptr);
        // Named objects, because IsSecret takes pointers: they must live through the call, and
        // null, not an empty string, says that the function is unknown.
        StrPtr func(k.func ? k.func : ""), context(k.context ? k.context : "");
        EXPECT_EQ(RpcTrace::IsSecret(StrPtr(k.name), k.func ? &func : nullptr,
                                     k.context ? &context : nullptr),
                  k.secret);
    }
}

struct Lines {
    std::vector<std::string> lines;
    static void Take(void *ctx, StrBuf *line) {
        static_cast<Lines *>(ctx)->lines.emplace_back(line->Text(), line->Length());
    }
};

TEST(RpcTrace, ReceivedDataIsJudgedByTheFunctionThatFollowsIt) {
    int saved = Tunables::Value(DT_RPC);
    Tunables::SetValue(DT_RPC, 3);
    Lines out;
    V9DebugConfig config;
    config.callback = Lines::Take;
    config.context = &out;
    V9DebugConfig::SetCurrent(&config);

    RpcSendBuffer send;
    send.SetVar("data", StrPtr("s3cret"));  // its function comes later
    send.SetVar("func", StrPtr("client-SetPassword"));
    // At this level SetVar traces too, so the lines from building the message are dropped before
    // the receiving side runs.
    out.lines.clear();
    RpcRecvBuffer recv;
    recv.GetBuffer()->Set(send.Body());
    Error e;
    recv.Parse(&e);

    V9DebugConfig::SetCurrent(nullptr);
    Tunables::SetValue(DT_RPC, saved);
    EXPECT_FALSE(e.Test());
    // "data" comes first in the body and is still hidden, so its line depends on the "func" after
    // it. The lines keep body order, and the six characters of the value appear just as a count.
    std::vector<std::string> expect = {"RpcRecvBuffer data = <secret, 6 bytes>\n",
                                       "RpcRecvBuffer func = client-SetPassword\n"};
    EXPECT_EQ(out.lines, expect);
}

}  // namespace
