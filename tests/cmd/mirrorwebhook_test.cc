// The webhook receiver against the stand-in: signed GitHub and OFY hooks
// and GitLab token hooks wake the repository's daemon, which here is a
// shell stand-in that fetches the upstream and notes how it was started;
// every rejection leaves no request and starts nothing; the mirror a hook
// reaches is the one whose whole URL it names.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/qbcmdmirrorwebhook.h"
#include "tests/closedport.h"
#include "tests/cmd/mirrorcmdtest.h"
#include "util/qbexception.h"

using namespace mirrorcmd;
using v9test::Has;

namespace {

// The HMAC that openssl's own tool computes, as a sender would sign.
std::string OpensslHmac(const std::string &algorithm, const std::string &key,
                        const std::string &body, const std::string &dir) {
    const std::string file = dir + "/payload";
    mirrortest::WriteText(file, body);
    const std::string command = "openssl dgst -" + algorithm + " -hmac " + QB::ShellQuote(key) +
                                " -r " + QB::ShellQuote(file);
    FILE *p = popen(command.c_str(), "r");
    char line[256] = {0};
    if (!p || !fgets(line, sizeof line, p)) return "";
    pclose(p);
    std::string text = line;
    return text.substr(0, text.find(' '));
}

std::string GitHubBody(const std::string &url) {
    return R"({"ref":"refs/heads/main","repository":{"ssh_url":"git@example.com:o/r.git","clone_url":")" +
           url + R"("}})";
}
std::string OfyBody(const std::string &url) {
    return R"({"repository":{"ssh_url":"git@example.com:o/r.git","https_url":")" + url + R"("}})";
}
std::string GitLabBody(const std::string &url) {
    return R"({"object_kind":"push","project":{"git_ssh_url":"git@example.com:o/r.git","git_http_url":")" +
           url + R"("}})";
}

class MirrorWebhook : public MirrorCmdTest {
protected:
    void SetUp() override {
        MirrorCmdTest::SetUp();
        mark = base + "/daemon";
        const std::string script = base + "/daemon.sh";
        mirrortest::WriteText(script,
                              "#!/bin/sh\n"
                              "m=\"$KORVO_TEST_DAEMON_MARK\"\n"
                              "grep Umask /proc/$$/status > \"$m.umask\"\n"
                              "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > \"$m.fds\"\n"
                              "echo \"$1 $2 $3\" >> \"$m.args\"\n"
                              "git -C \"$3\" fetch -q upstream\n"
                              "touch \"$m.done\"\n");
        chmod(script.c_str(), 0755);
        setenv("KORVO_TEST_DAEMON_MARK", mark.c_str(), 1);
        previousProgram = QB::SetMirrorDaemonProgram(script);
    }
    void TearDown() override {
        QB::SetMirrorDaemonProgram(previousProgram);
        MirrorCmdTest::TearDown();
    }

    // One hook; the reply, or the exception's code and text.
    struct Answer {
        int code = -1;  // -1: no exception
        std::string text;
        std::string log;  // korvo's log lines at the default level
    };
    Answer Hook(const QB::StrMap &vars, const std::string &body) {
        DebugCapture log;
        std::unique_ptr<QB::CmdMirrorWebhook> cmd = Command<QB::CmdMirrorWebhook>(0);
        QB::Env &env = LastEnv();
        env.mEnvVars = vars;
        env.mEnvVars["CONTENT_LENGTH"] = std::to_string(body.size());
        env.mEnvVars["REQUEST_METHOD"] = "POST";
        Answer answer;
        WithStdin(body, [&] {
            try {
                EXPECT_EQ(0, cmdtest::RunCaptured(*cmd, &answer.text));
            } catch (const QB::QbHttpException &e) {
                answer.code = e.Code();
                answer.text = e.what();
            }
        });
        answer.log = log.Take();
        return answer;
    }
    QB::StrMap GitHub(const std::string &body, const std::string &key = kToken) {
        return {{"HTTP_X_GITHUB_EVENT", "push"},
                {"HTTP_X_HUB_SIGNATURE", "sha1=" + OpensslHmac("sha1", key, body, base)}};
    }

    bool WaitForDaemon() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < limit) {
            if (std::filesystem::exists(mark + ".done")) {
                std::filesystem::remove(mark + ".done");
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string mark, previousProgram;
};

// The depot repository as the server names it: without ".git".
std::string Downstream(const std::string &repo) { return "//" + repo.substr(0, repo.size() - 4); }

const char kReply[] = "Status: 200 OK\nContent-Type: text/plain\n\n";

TEST_F(MirrorWebhook, SignedAndTokenHooksWakeTheDaemonAndTheMirrorFollows) {
    const std::string url = Upstream("a.git");
    const std::string upstream = upstreams + "/a.git";
    const std::string repo = Mirror("a", url);

    struct Case {
        const char *what;
        std::function<QB::StrMap(const std::string &body)> headers;
        std::function<std::string(const std::string &url)> body;
    };
    const std::vector<Case> cases = {
        {"GitHub, X-Hub-Signature", [&](const std::string &b) { return GitHub(b); }, GitHubBody},
        {"GitHub, X-Hub-Signature-256 beside a wrong sha1 one",
         [&](const std::string &b) {
             return QB::StrMap{
                 {"HTTP_X_GITHUB_EVENT", "ping"},
                 {"HTTP_X_HUB_SIGNATURE", "sha1=0000000000000000000000000000000000000000"},
                 {"HTTP_X_HUB_SIGNATURE_256", "sha256=" + OpensslHmac("sha256", kToken, b, base)}};
         },
         GitHubBody},
        {"OFY",
         [&](const std::string &b) {
             return QB::StrMap{{"HTTP_X_OFY_EVENT", "push"},
                               {"HTTP_X_HUB_SIGNATURE", "sha1=" + OpensslHmac("sha1", kToken, b, base)}};
         },
         OfyBody},
        {"GitLab",
         [&](const std::string &) {
             return QB::StrMap{{"HTTP_X_GITLAB_EVENT", "Push Hook"}, {"HTTP_X_GITLAB_TOKEN", kToken}};
         },
         GitLabBody},
        // GitLab wins when every event variable is set.
        {"all three events, GitLab's token",
         [&](const std::string &) {
             return QB::StrMap{{"HTTP_X_GITLAB_EVENT", ""},
                               {"HTTP_X_GITHUB_EVENT", ""},
                               {"HTTP_X_OFY_EVENT", ""},
                               {"HTTP_X_GITLAB_TOKEN", kToken}};
         },
         GitLabBody},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string commit = NewCommit(upstream);
        ASSERT_NE(commit, CacheMain(repo));
        const std::string body = c.body(url);
        const Answer answer = Hook(c.headers(body), body);
        ASSERT_EQ(-1, answer.code) << answer.text;
        EXPECT_EQ(kReply + std::string("mirror from ") + url + " to " + Downstream(repo) + "\n", answer.text);
        ASSERT_TRUE(WaitForDaemon());
        EXPECT_EQ(commit, CacheMain(repo));
        // One request for the daemon, posted on the repository's channel.
        EXPECT_TRUE(QB::receiveRequest(repo));
        EXPECT_FALSE(QB::receiveRequest(repo));
    }

    // How the daemon was started: its arguments, its file-creation mask and
    // its standard streams, as the kernel shows them.
    EXPECT_TRUE(Has(mirrortest::ReadText(mark + ".args"), "--mirrorhooks daemon " + repo + "\n"));
    EXPECT_EQ("Umask:\t0002\n", mirrortest::ReadText(mark + ".umask"));
    EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\n", mirrortest::ReadText(mark + ".fds"));
}

TEST_F(MirrorWebhook, RejectedHooksPostNothingAndStartNothing) {
    const std::string url = Upstream("b.git");
    const std::string repo = Mirror("b", url);
    const std::string body = GitHubBody(url);
    const std::string sha1 = OpensslHmac("sha1", kToken, body, base);
    std::string upper = sha1;
    for (char &c : upper) c = static_cast<char>(toupper(c));

    const std::string invalid = "Invalid POST request.";
    const std::string prefix = url.substr(0, url.rfind('/') + 1);
    // What the sender gets is the same whatever check failed; the log names
    // the check, and the mirror once it is known.
    const std::string badSignature = "for '" + repo + "' from the command line: webhook refused: "
                                     "invalid request: signature does not match";
    struct Case {
        const char *what;
        QB::StrMap vars;
        std::string body;
        std::string message;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no event", {{"HTTP_X_HUB_SIGNATURE", "sha1=" + sha1}}, body, invalid,
         "webhook refused: missing X-?-Event"},
        {"GitHub without a signature", {{"HTTP_X_GITHUB_EVENT", "push"}}, body, invalid,
         "webhook refused: missing X-Hub-Signature\n"},
        {"a wrong signature",
         GitHub(body, "another-token"), body, invalid, badSignature + " (X-Hub-Signature)\n"},
        {"the right digits in upper case",
         {{"HTTP_X_GITHUB_EVENT", "push"}, {"HTTP_X_HUB_SIGNATURE", "sha1=" + upper}}, body, invalid,
         badSignature + " (X-Hub-Signature)\n"},
        {"no sha1= prefix", {{"HTTP_X_GITHUB_EVENT", "push"}, {"HTTP_X_HUB_SIGNATURE", sha1}}, body,
         invalid, badSignature + " (X-Hub-Signature)\n"},
        {"a right sha1 signature beside a wrong sha256 one",
         {{"HTTP_X_GITHUB_EVENT", "push"},
          {"HTTP_X_HUB_SIGNATURE", "sha1=" + sha1},
          {"HTTP_X_HUB_SIGNATURE_256", "sha256=" + OpensslHmac("sha256", "another", body, base)}},
         body, invalid, badSignature + " (X-Hub-Signature-256)\n"},
        {"a signature of other bytes",
         {{"HTTP_X_GITHUB_EVENT", "push"}, {"HTTP_X_HUB_SIGNATURE", "sha1=" + sha1}}, body + " ",
         invalid, badSignature + " (X-Hub-Signature)\n"},
        // OFY's http URL key is another: only the ssh URL is asked about.
        {"OFY with GitHub's body keys",
         {{"HTTP_X_OFY_EVENT", "push"}, {"HTTP_X_HUB_SIGNATURE", "sha1=" + sha1}}, body,
         "Error matching repoName for \"git@example.com:o/r.git\", or \"\"", ""},
        {"GitLab without a token", {{"HTTP_X_GITLAB_EVENT", "Push Hook"}}, GitLabBody(url), invalid,
         "webhook refused: missing X-Gitlab-Token\n"},
        {"GitLab with a wrong token",
         {{"HTTP_X_GITLAB_EVENT", "Push Hook"}, {"HTTP_X_GITLAB_TOKEN", std::string(kToken) + "x"}},
         GitLabBody(url), invalid,
         "for '" + repo + "' from the command line: webhook refused: invalid request: token does "
         "not match (X-Gitlab-Token)\n"},
        {"GitLab with an empty body",
         {{"HTTP_X_GITLAB_EVENT", "Push Hook"}, {"HTTP_X_GITLAB_TOKEN", kToken}}, "",
         "Error: HTTP request body is empty", ""},
        {"GitLab with a body that is no JSON",
         {{"HTTP_X_GITLAB_EVENT", "Push Hook"}, {"HTTP_X_GITLAB_TOKEN", kToken}}, "{\"project\":",
         "Error: HTTP malformed JSON request", ""},
        {"GitHub with a body that is no JSON", GitHub("[1,"), "[1,",
         "Error: HTTP malformed JSON request", ""},
        {"no URLs in the payload", GitHub("{}"), "{}", invalid,
         "webhook refused: missing repository.ssh_url and repository.clone_url\n"},
        {"an upstream nobody mirrors", GitHub(GitHubBody("file:///none.git")),
         GitHubBody("file:///none.git"),
         "Error matching repoName for \"git@example.com:o/r.git\", or \"file:///none.git\"", ""},
        // The server finds the mirror by part of its URL, its record by the whole.
        {"an upstream that no mirror record names", GitHub(GitHubBody(prefix)),
         GitHubBody(prefix), invalid,
         "webhook refused: missing, invalid, or mismatched Mirroring-Config for "
         "git@example.com:o/r.git or " + prefix + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = Hook(c.vars, c.body);
        EXPECT_EQ(QB::HttpBadRequest, answer.code) << answer.text;
        EXPECT_EQ(c.message, answer.text);
        EXPECT_FALSE(QB::receiveRequest(repo));
        EXPECT_TRUE(Has(answer.log, c.logged)) << answer.log;
        // Neither the mirror's token nor what the sender gave for it.
        EXPECT_FALSE(Has(answer.log, kToken)) << answer.log;
        EXPECT_FALSE(Has(answer.log, sha1.substr(0, 12))) << answer.log;
        EXPECT_FALSE(Has(answer.log, upper.substr(0, 12))) << answer.log;
    }
    EXPECT_FALSE(std::filesystem::exists(mark + ".args"));
}

TEST_F(MirrorWebhook, AHookReachesOnlyTheMirrorOfItsWholeUrl) {
    // The server matches by part of the URL: .../b is part of .../bc.
    const std::string b = Upstream("b"), bc = Upstream("bc"), c = upstreams + "/c";
    const std::string repoB = Mirror("b", b), repoBc = Mirror("bc", bc);
    Upstream("cd");
    const std::string repoCd = Mirror("cd", "file://" + upstreams + "/cd");

    Answer answer = Hook(GitHub(GitHubBody(b)), GitHubBody(b));
    ASSERT_EQ(-1, answer.code) << answer.text;
    EXPECT_TRUE(Has(answer.text, " to " + Downstream(repoB) + "\n")) << answer.text;
    ASSERT_TRUE(WaitForDaemon());
    EXPECT_TRUE(QB::receiveRequest(repoB));
    EXPECT_FALSE(QB::receiveRequest(repoBc));

    // Only a longer URL is mirrored: no mirror is reached.
    answer = Hook(GitHub(GitHubBody("file://" + c)), GitHubBody("file://" + c));
    EXPECT_EQ(QB::HttpBadRequest, answer.code);
    EXPECT_EQ("Invalid POST request.", answer.text);
    EXPECT_FALSE(QB::receiveRequest(repoCd));

    // A payload whose only URL lacks ".git" matches a stored URL with it.
    const std::string g = Upstream("g.git");
    const std::string repoG = Mirror("g", g);
    const std::string lone = g.substr(0, g.size() - 4);
    const std::string loneBody = R"({"repository":{"clone_url":")" + lone + R"("}})";
    answer = Hook(GitHub(loneBody), loneBody);
    ASSERT_EQ(-1, answer.code) << answer.text;
    EXPECT_EQ(kReply + std::string("mirror from ") + g + " to " + Downstream(repoG) + "\n", answer.text);
    ASSERT_TRUE(WaitForDaemon());
    EXPECT_TRUE(QB::receiveRequest(repoG));
}

TEST_F(MirrorWebhook, DisabledAndDoubledMirrors) {
    const std::string url = Upstream("off.git");
    const std::string off = Mirror("off", url, "disabled");
    Answer answer = Hook(GitHub(GitHubBody(url)), GitHubBody(url));
    ASSERT_EQ(-1, answer.code) << answer.text;
    EXPECT_EQ(kReply + std::string("ignoring disabled mirror from ") + url + " to " + Downstream(off) + "\n",
              answer.text);
    EXPECT_FALSE(QB::receiveRequest(off));

    // Two depot repositories mirrored from one URL: neither is woken.
    const std::string twice = Upstream("twice.git");
    const std::string one = Mirror("one", twice), two = Mirror("two", twice);
    answer = Hook(GitHub(GitHubBody(twice)), GitHubBody(twice));
    EXPECT_EQ(QB::HttpBadRequest, answer.code);
    EXPECT_EQ("Error matching repoName for \"git@example.com:o/r.git\", or \"" + twice + "\"",
              answer.text);
    EXPECT_FALSE(QB::receiveRequest(one));
    EXPECT_FALSE(QB::receiveRequest(two));
    EXPECT_FALSE(std::filesystem::exists(mark + ".args"));
}

// The stored URLs hold no credentials: a payload URL with them still finds
// its mirror, and the server is never asked with them.
TEST_F(MirrorWebhook, UserInformationInAPayloadUrlIsLeftOut) {
    // Nothing listens there: the daemon stand-in's fetch fails at once.
    const testport::ClosedPort closed;
    ASSERT_NE(0, closed.Number());
    const std::string host = closed.Address();
    const std::string url = "http://" + host + "/u.git";
    const std::string repo = Mirror("u", url);
    for (const std::string &sent :
         {"http://mirror:Pw-5521@" + host + "/u.git", "https://TOKEN-5521@" + host + "/u.git",
          "http://TOKEN-5521@" + host + "/u.git"}) {
        SCOPED_TRACE(sent);
        const std::string body = GitHubBody(sent);
        const Answer answer = Hook(GitHub(body), body);
        if (sent.compare(0, 6, "https:") == 0) {
            // Another scheme is another upstream.
            EXPECT_EQ(QB::HttpBadRequest, answer.code) << answer.text;
            EXPECT_FALSE(Has(answer.text, "5521")) << answer.text;
            continue;
        }
        ASSERT_EQ(-1, answer.code) << answer.text;
        EXPECT_EQ(kReply + std::string("mirror from ") + url + " to " + Downstream(repo) + "\n",
                  answer.text);
        ASSERT_TRUE(WaitForDaemon());
        EXPECT_TRUE(QB::receiveRequest(repo));
    }
    // URLs that no mirror could have (a password in an ssh URL, credentials
    // that are no valid percent-encoding) lose them all the same; the
    // server is asked by the ssh URL when the http one finds nothing.
    for (const std::string &ssh :
         {"ssh://mirror:Pw-5521@" + host + "/u.git", "http://mirror:%zz-5521@" + host + "/none.git"}) {
        SCOPED_TRACE(ssh);
        const std::string body =
            std::string(R"({"repository":{"ssh_url":")") + ssh + R"(","clone_url":""}})";
        const Answer answer = Hook(GitHub(body), body);
        EXPECT_EQ(QB::HttpBadRequest, answer.code) << answer.text;
        EXPECT_FALSE(Has(answer.text, "5521")) << answer.text;
    }
    EXPECT_FALSE(Has(Trace(), "5521")) << Trace();
}

TEST(MirrorWebhookSecrets, AnEmptyTokenAcceptsNothing) {
    QB::MirrorConfig record;
    const std::string body = "{}";
    // Even the HMAC made with the empty key, which anybody can compute.
    const std::string sha1 = "sha1=" + QB::HubSignatureDigest("sha1", "", body);
    EXPECT_THROW(QB::VerifyHubSignature(sha1, record, body), QB::QbHttpException);
    EXPECT_THROW(QB::VerifyHubSignature256("sha256=" + QB::HubSignatureDigest("sha256", "", body),
                                           record, body),
                 QB::QbHttpException);
    EXPECT_THROW(QB::CheckGitLabToken("", record), QB::QbHttpException);

    record.secretToken = "t0k";
    EXPECT_NO_THROW(QB::CheckGitLabToken("t0k", record));
    for (const char *wrong : {"t0", "t0k ", "T0K", ""})
        EXPECT_THROW(QB::CheckGitLabToken(wrong, record), QB::QbHttpException) << wrong;
    // A digest byte below 16 keeps its leading zero.
    EXPECT_EQ(40u, QB::HubSignatureDigest("sha1", "k", "x").size());
    EXPECT_EQ(64u, QB::HubSignatureDigest("sha256", "k", "x").size());
}

}  // namespace
