// How long korvo and the remote helper wait for a depot that takes the
// connection and never answers, as the service account runs them: under
// our Apache, by hand, and the helper under Git.  The configuration's
// levels set the limit; the account's enviro file (which the client
// library reads at every connection) sets it only where they do not;
// show-config says which limit holds and where it comes from.
#include <fstream>

#include "tests/closedport.h"
#include "tests/e2e/loopback.h"

namespace e2e {
namespace {

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class WaitLimit : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(0, depot.Number());
        enviro = loopback.Fact("VAR") + "/.v9enviro";
        Configure({});
        LoopbackOptions options;
        options.cgi = "korvo";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        options.cgiEnv = {{"KORVO_CONFIG", config}};
        std::string why;
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
    }

    // The levels of both programs; the enviro file's line, or none.
    void Configure(const std::vector<std::string> &levels, const std::string &line = "") {
        KorvoConfig korvo(loopback);
        korvo.v9Port = depot.Address();
        korvo.levels = {"0"};
        korvo.levels.insert(korvo.levels.end(), levels.begin(), levels.end());
        config = korvo.Write();
        std::remove(enviro.c_str());
        if (!line.empty()) std::ofstream(enviro) << line << "\n";
        std::string why;
        ASSERT_TRUE(loopback.GiveToAccount(loopback.Fact("VAR"), &why)) << why;
    }

    Vars AccountEnv() const {
        Vars env = {{"PATH", loopback.Fact("SERVICE_PATH")},
                    {"HOME", loopback.Fact("VAR")},
                    {"KORVO_CONFIG", config},
                    {"LC_ALL", "C"}};
        AddSanitizerOptions(&env);
        return env;
    }
    // A run that waits for ever is ended after two minutes, far past every
    // limit tried here.
    RunResult AsAccount(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {"timeout", "120", "setpriv", "--reuid=" + loopback.Account(),
                                         "--regid=" + loopback.Account(), "--init-groups"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, AccountEnv(), loopback.Fact("VAR"));
    }

    // A clone's first request through Apache: its status and body.  The
    // client gives up after two minutes.
    std::pair<std::string, std::string> Request() const {
        const std::string body = loopback.Path("client/tmp/reply");
        RunResult r = RunProgram(
            {"curl", "-s", "--max-time", "120", "-o", body, "-w", "%{http_code}", "-u",
             "alice:alice-pw",
             loopback.Fact("HTTP_URL") + "/d/r.git/info/refs?service=git-upload-pack"},
            {{"PATH", "/usr/bin:/bin"}});
        std::ifstream in(body);
        return {r.output, std::string(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>())};
    }

    testport::SilentPort depot;
    std::string enviro, config;
};

TEST_F(WaitLimit, TheConfigurationsLevelsWinOverTheEnviroFile) {
    struct Case {
        const char *what;
        std::vector<std::string> levels;
        std::string enviroLine;
        int seconds;          // the limit that holds
        std::string shown;    // show-config's words for where it comes from
    } cases[] = {
        {"levels over no limit", {"net.maxwait=2"}, "net.maxwait=0", 2, "from korvo.log.levels"},
        {"levels over another", {"net.maxwait=2"}, "net.maxwait=3", 2, "from korvo.log.levels"},
        {"the enviro file where the levels say nothing", {}, "net.maxwait=3", 3, "from " + enviro},
        {"no limit from the enviro file", {}, "net.maxwait=0", 0, "no limit; from " + enviro},
        {"the default", {}, "", 60, "the default"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.levels, c.enviroLine);
        RunResult shown = AsAccount({loopback.Fact("BIN") + "/korvo", "show-config"});
        EXPECT_EQ(0, shown.status) << shown.output;
        std::string helperShown = c.shown;
        if (!c.levels.empty()) helperShown = "from v9qb.log.levels";
        const std::string seconds = std::to_string(c.seconds);
        EXPECT_TRUE(Contains(shown.output, "\nkorvo.net.maxwait=" + seconds + " (" + c.shown + ")\n"))
            << shown.output;
        EXPECT_TRUE(Contains(shown.output, "\nv9qb.net.maxwait=" + seconds + " (" + helperShown + ")"))
            << shown.output;
        // Only the limits a test can wait for are waited for.
        if (c.seconds == 0 || c.seconds > 5) continue;
        const std::string said =
            "exceeded maximum configured duration of " + seconds + " seconds.";

        const auto reply = Request();
        EXPECT_EQ("503", reply.first) << reply.second;
        EXPECT_TRUE(Contains(reply.second, said)) << reply.second;

        // By hand, as the account, and the helper as Git runs it.
        RunResult synced = AsAccount({loopback.Fact("BIN") + "/korvo", "sync-repo", "//d/r"});
        EXPECT_EQ(2, synced.status) << synced.output;
        EXPECT_TRUE(Contains(synced.output, said)) << synced.output;
        RunResult listed =
            AsAccount({"git", "ls-remote", "v9qb://" + depot.Address() + "/d/r"});
        EXPECT_NE(0, listed.status) << listed.output;
        EXPECT_TRUE(Contains(listed.output, said)) << listed.output;
    }
}

}  // namespace
}  // namespace e2e
