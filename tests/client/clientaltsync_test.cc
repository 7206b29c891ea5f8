// The alt-sync agent bridge: the JSON lines both ways, and client-AltSync
// in-process against a small shell agent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "client/clientaltsync.h"
#include "support/strtree.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

namespace {

using namespace clienttest;

TEST(AltSyncWire, RequestTyping)
{
    StrBufDict vars;
    struct {
        const char *name;
        std::string value;
    } in[] = {
        {"zero", "0"},         {"lead", "007"},   {"neg", "-12"},  {"yes", "true"},
        {"no", "false"},       {"blank", " 5"},   {"text", "12a"}, {"huge", "99999999999999999999"},
        {"bad", "a\xff" "b"},  {"empty", ""},     {"after", "x"},
    };
    for (auto &v : in)
        vars.SetVar(v.name, StrPtr(v.value.data(), static_cast<int>(v.value.size())));
    // A later member of the same name replaces the earlier one.
    vars.SetVar("after", "y");
    StrBuf line;
    ClientAltSyncHandler::Request(vars, line);
    EXPECT_EQ("{\"after\":\"y\",\"bad\":\"a\xEF\xBF\xBD" "b\",\"blank\":5,\"empty\":\"\","
              "\"huge\":\"99999999999999999999\",\"lead\":\"007\",\"neg\":-12,\"no\":false,"
              "\"text\":\"12a\",\"yes\":true,\"zero\":0}",
              std::string(line.Text()));
}

TEST(AltSyncWire, AnswerTable)
{
    struct Case {
        const char *line;
        int outcome;
        bool pass;
        const char *error;  // "" for none
        const char *results;  // name=value; pairs copied, in name order
    } cases[] = {
        {R"({"result":"success","n":3,"b":false,"s":"x","o":{},"a":[1]})", 0, false, "",
         "b=false;n=3;result=success;s=x;"},
        {R"({"result":"pass"})", 0, true, "", "result=pass;"},
        {R"({"result":"error"})", 1, false, "", "result=error;"},
        {R"({"result":"error","error":"disk full"})", 1, false, "AltSync Error: disk full", ""},
        {R"({"result":"maybe"})", 1, false,
         "AltSync Error: JSON response contains invalid 'result' value: {\"result\":\"maybe\"}", ""},
        {R"({"result":true,"check":"pass"})", 0, true, "", "check=pass;result=true;"},
        {R"({"result":false})", 1, false, "", "result=false;"},
        {R"({"result":0,"check":"no"})", 0, false, "", "check=no;result=0;"},
        {R"({"result":2,"error":"boom"})", 2, false, "AltSync Error: boom", ""},
        // Too large for an int: still a failure, never a success.
        {R"({"result":4294967296})", 1, false, "", "result=4294967296;"},
        {R"({"result":18446744073709551615})", 1, false, "", "result=18446744073709551615;"},
        {R"({"result":1.5})", 1, false,
         "AltSync Error: JSON response missing 'result' key: {\"result\":1.5}", ""},
        {R"({"other":1})", 1, false, "AltSync Error: JSON response missing 'result' key: {\"other\":1}",
         ""},
        {R"([1,2])", 1, false, "AltSync Error: JSON response missing 'result' key: [1,2]", ""},
        {"not json", 1, false, "AltSync Error: Invalid JSON response: not json", ""},
        {"", 1, false, "AltSync Error: Invalid JSON response: ", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        StrBufTree results;
        bool passed = !k.pass;
        Error e;
        int outcome = ClientAltSyncHandler::Answer(StrPtr(k.line), StrPtr("check"), &results,
                                                   &passed, &e);
        EXPECT_EQ(k.outcome, outcome);
        EXPECT_EQ(k.pass, passed);
        EXPECT_EQ(k.error, e.Test() ? Fmt(e) : std::string());
        std::string got;
        StrPtr n, v;
        for (int i = 0; results.GetVarAt(i, n, v); i++)
            got += std::string(n.Text()) + "=" + v.Text() + ";";
        EXPECT_EQ(k.results, got);
    }

    // Deep nesting is refused before any reader recurses into it.
    std::string deep = "{\"result\":0,\"x\":" + std::string(100000, '[') + "}";
    Error e;
    EXPECT_EQ(1, ClientAltSyncHandler::Answer(StrPtr(deep.c_str()), StrPtr("check"), nullptr,
                                              nullptr, &e));
    EXPECT_NE(std::string::npos, Fmt(e).find("Invalid JSON response"));
}

class AltSyncTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        dir = base + "/agent";
        mkdir(dir.c_str(), 0700);
        setenv("AGENT_DIR", dir.c_str(), 1);
        // Logs its start and arguments, each request, and answers with the
        // line in "answer"; with "once" present it exits after answering.
        agent = base + "/agent.sh";
        WriteFile(agent,
                  "#!/bin/sh\nd=\"$AGENT_DIR\"\necho start >> \"$d/starts\"\n"
                  "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$d/args\"\n"
                  "while IFS= read -r line; do\n"
                  "  printf '%s\\n' \"$line\" >> \"$d/requests\"\n"
                  "  [ \"$line\" = '{\"altSync\":\"quit\"}' ] && exit 0\n"
                  // Read whole before replying: a test rewrites the file as
                  // soon as the reply arrives.
                  "  reply=$(cat \"$d/answer\")\n"
                  "  printf '%s\\n' \"$reply\"\n"
                  "  [ -f \"$d/once\" ] && exit 3\n"
                  "done\n");
        chmod(agent.c_str(), 0755);
        Answer(R"({"result":"success"})");
    }
    void TearDown() override
    {
        c.reset();
        CleanEnvTest::TearDown();
    }
    void Answer(const std::string &line) { WriteFile(dir + "/answer", line + "\n"); }
    HarnessClient &Fresh(const std::string &altSync)
    {
        if (altSync.empty())
            unsetenv("V9ALTSYNC");
        else
            setenv("V9ALTSYNC", altSync.c_str(), 1);
        c.reset(new HarnessClient);
        c->SetServerLevel(60);
        c->SetPort("tcp:127.0.0.1:1666");
        c->SetUser("bob");
        c->SetClient("ws");
        c->SetHandlerUi(&ui);
        return *c;
    }
    std::string Requests() { return ReadFile(dir + "/requests"); }

    std::unique_ptr<HarnessClient> c;
    Recorder ui;
    std::string dir, agent;
};

}  // namespace

TEST_F(AltSyncTest, UnsetAnswersDeclineElseConfirm)
{
    Fresh("");
    c->Call("client-AltSync", {{"altSync", "check"}, {"confirm", "s-yes"}, {"decline", "s-no"}});
    ASSERT_EQ(1u, c->sent.size());
    EXPECT_EQ("s-no", c->sent[0].func);
    EXPECT_EQ("unset", c->sent[0]["status"]);
    c->Call("client-AltSync", {{"altSync", "check"}, {"confirm", "s-yes"}});
    ASSERT_EQ(2u, c->sent.size());
    EXPECT_EQ("s-yes", c->sent[1].func);
    EXPECT_EQ(nullptr, c->GetAltSyncHandler(nullptr));

    Fresh("");
    c->Call("client-AltSync", {{"confirm", "s-yes"}});
    EXPECT_TRUE(c->sent.empty());
    EXPECT_NE(std::string::npos, c->Left().find("Required parameter 'altSync' not set!"));
}

TEST_F(AltSyncTest, RequestsResultsAndStop)
{
    Fresh(agent);
    Answer(R"({"result":true,"path0":"a","path1":"b","path3":"d","size":7,"other":"x"})");
    c->Call("client-AltSync", {{"altSync", "sync"},
                               {"confirm", "s-yes"},
                               {"func2", "f"},
                               {"handle", "h"},
                               {"fileRec", "r"},
                               {"depotRec2", "r"},
                               {"count", "010"},
                               {"user", "mallory"},
                               {"altSyncResults", "path*,size,missing"}});
    ASSERT_EQ(1u, c->sent.size()) << c->Left();
    const Sent &s = c->sent[0];
    EXPECT_EQ("s-yes", s.func);
    EXPECT_EQ("pass", s["status"]);
    EXPECT_EQ("a", s["path0"]);
    EXPECT_EQ("b", s["path1"]);
    EXPECT_FALSE(s.Has("path3"));  // stops at the first missing index
    EXPECT_EQ("7", s["size"]);
    EXPECT_FALSE(s.Has("other"));
    // The message's own variables never reach the agent; the four the
    // client adds win over the message's.
    EXPECT_EQ("{\"altSync\":\"sync\",\"altSyncResults\":\"path*,size,missing\",\"client\":\"ws\","
              "\"count\":\"010\",\"port\":\"tcp:127.0.0.1:1666\",\"server\":60,\"user\":\"bob\"}\n",
              Requests());

    // Only the named variables (and the four) with "altSyncVars".
    c->Call("client-AltSync", {{"altSync", "sync"},
                               {"a", "1"},
                               {"b", "2"},
                               {"c", "3"},
                               {"altSyncVars", "a,\"b\""}});
    EXPECT_NE(std::string::npos,
              Requests().find("{\"a\":1,\"b\":2,\"client\":\"ws\",\"port\":\"tcp:127.0.0.1:1666\","
                              "\"server\":60,\"user\":\"bob\"}\n"));
    EXPECT_EQ("start\n", ReadFile(dir + "/starts"));

    // The handle's end sends the quit message to the running agent.
    c.reset();
    std::string all = Requests();
    EXPECT_EQ("{\"altSync\":\"quit\"}\n", all.substr(all.rfind('{')));
}

TEST_F(AltSyncTest, FailuresAndPassing)
{
    Fresh(agent);
    Answer(R"({"result":2,"error":"boom"})");
    c->Call("client-AltSync", {{"altSync", "sync"}, {"confirm", "s-yes"}});
    EXPECT_TRUE(c->sent.empty());
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ("AltSync Error: boom", ui.messages.back());

    // The agent passes: the named handler answers the same message.
    Answer(R"({"result":"pass"})");
    c->Call("client-AltSync", {{"altSync", "sync"}, {"confirm", "s-ack"}, {"passFunc", "client-Ack"}});
    ASSERT_EQ(1u, c->sent.size());
    EXPECT_EQ("s-ack", c->sent[0].func);
    // The failed request's status had no answer of its own: it goes out
    // with the next message.
    EXPECT_EQ("fail", c->sent[0]["status"]);

    // Passing without a function to pass to.
    c->Call("client-AltSync", {{"altSync", "sync"}, {"confirm", "s-ack"}});
    ASSERT_EQ(2u, c->sent.size());
    EXPECT_EQ("fail", c->sent[1]["status"]);
    ASSERT_FALSE(ui.errors.empty());
    EXPECT_EQ("AltSync Error: Cannot passthrough AltSync command: sync", ui.errors.back());

    // An unknown function is refused before the agent is asked.
    size_t asked = Requests().size();
    c->Call("client-AltSync", {{"altSync", "sync"}, {"passFunc", "client-Nope"}});
    EXPECT_NE(std::string::npos, c->Left().find("Internal function 'client-Nope' unregistered!"));
    EXPECT_EQ(asked, Requests().size());

    // An agent that cannot be started, each time it is asked for: the
    // child whose exec failed never passes for a running agent, however
    // slowly it goes.
    Fresh(base + "/no-such-agent");
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        ui.errors.clear();
        c->Call("client-AltSync", {{"altSync", "sync"}, {"confirm", "s-yes"}});
        EXPECT_TRUE(c->sent.empty());
        ASSERT_EQ(1u, ui.errors.size());
        EXPECT_NE(std::string::npos, ui.errors[0].find("AltSync Error: Failed to start AltSync agent."))
            << ui.errors[0];
        ClientAltSyncHandler *h = c->GetAltSyncHandler(nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_FALSE(h->IsRunning());
    }
}

// A value put into the command line is one argument, whatever it holds.
TEST_F(AltSyncTest, SubstitutedValueIsOneArgument)
{
    Fresh(agent + " --root=%clientRoot% \"two words\" %V9CLIENT%");
    c->Call("client-AltSync",
            {{"altSync", "check"}, {"clientRoot", "/w/a b \"c\" 'd' $(x)"}, {"confirm", "s"}});
    ASSERT_EQ(1u, c->sent.size());
    EXPECT_EQ("[--root=/w/a b \"c\" 'd' $(x)][two words][ws]", ReadFile(dir + "/args"));
    // A successful check remembers its workspace root.
    auto *h = c->GetAltSyncHandler(nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("/w/a b \"c\" 'd' $(x)", std::string(h->GetClientRoot().Text()));
}

TEST_F(AltSyncTest, AgentStartedAgainAfterExit)
{
    Fresh(agent);
    WriteFile(dir + "/once", "");
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        c->sent.clear();
        c->Call("client-AltSync", {{"altSync", "sync"}, {"confirm", "s-yes"}});
        ASSERT_EQ(1u, c->sent.size()) << c->Left();
        EXPECT_EQ("pass", c->sent[0]["status"]);
        // The agent exits after its answer; the next request finds it gone.
        ClientAltSyncHandler *h = c->GetAltSyncHandler(nullptr);
        ASSERT_NE(nullptr, h);
        for (int wait = 0; h->IsRunning() && wait < 10000; wait++) {
        }
        ASSERT_FALSE(h->IsRunning());
    }
    EXPECT_EQ("start\nstart\n", ReadFile(dir + "/starts"));

    // An agent that ends without answering: its exit status is the outcome.
    WriteFile(agent, "#!/bin/sh\nread line\nexit 4\n");
    Fresh(agent);
    auto *h = c->GetAltSyncHandler(nullptr);
    ASSERT_NE(nullptr, h);
    c->Call("client-Ping", {{"altSync", "sync"}});
    Error e;
    EXPECT_EQ(4, h->Send(&e, nullptr, nullptr));
    EXPECT_FALSE(e.Test());
}
