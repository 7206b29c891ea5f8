// Mirrors through our own Apache and the service account: webhooks posted
// to /mirrorhooks as GitHub and GitLab send them, the mirror administration
// routes for an admin of the depot and for a user without, and the commands
// by hand: refused to root, answered to the service account.  The mirror
// is set up the way mirror add leaves it.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "mirror/mirrorchannel.h"
#include "standin/admin.h"
#include "tests/client/clienttest.h"
#include "tests/e2e/loopback.h"
#include "util/qbutils.h"

namespace e2e {
namespace {

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

const char kToken[] = "5e0c1a52-6f0e-4a55-8a2b-1f3d9c7e4b21";

struct Reply {
    std::string status;
    std::string body;
};

class MirrorE2e : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/korvo-mirror-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        chmod(base.c_str(), 0755);
        server.reset(new clienttest::Standin);
        ASSERT_TRUE(server->Start(base));
        for (const char *u : {"korvo", "alice", "bob"})
            Admin({"user", "add", u}, std::string(u) + "-pw\n");
        Admin({"depot", "add", "d", "--type", "graph"});
        Admin({"graph-perm", "add", "admin", "user", "korvo", "//..."});
        Admin({"graph-perm", "add", "admin", "user", "alice", "//d"});
        Admin({"graph-perm", "add", "write-all", "user", "bob", "//d/..."});

        const std::string var = loopback.Fact("VAR");
        tickets = var + "/tickets";
        Vars env = {{"HOME", base}, {"PATH", "/usr/bin:/bin"}};
        AddSanitizerOptions(&env);
        RunResult login = RunProgram({KORVO_BINARY_DIR "/korvo-client-tool", "login", "-p",
                                      server->port, "-u", "korvo", "--tickets", tickets},
                                     env, "", "korvo-pw\n");
        ASSERT_EQ(0, login.status) << login.output;

        RunResult exec = RunProgram({"git", "--exec-path"}, {{"PATH", "/usr/bin:/bin"}});
        KorvoConfig korvo(loopback);
        korvo.v9Port = server->port;
        korvo.v9User = "korvo";
        korvo.gitExecPath = Trim(exec.output);
        config = korvo.Write();
        std::string why;
        for (const std::string &path : {tickets, config})
            ASSERT_TRUE(loopback.GiveToAccount(path, &why)) << why;

        LoopbackOptions options;
        options.cgi = "korvo";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        korvoLog = var + "/log/korvo.log";
        options.cgiEnv = {{"KORVO_CONFIG", config}, {"KORVO_LOG_FILE", korvoLog}};
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
        work = loopback.Path("client/tmp");

        // The upstream, readable by the service account, and still the
        // test's to push to.
        std::ofstream(base + "/.gitconfig") << "[safe]\n\tdirectory = *\n";
        upstream = base + "/up/r.git";
        AsRoot({"git", "init", "-q", "--bare", "-b", "main", upstream});
        NewCommit();
        ASSERT_TRUE(loopback.GiveToAccount(base + "/up", &why)) << why;
        url = "file://" + upstream;

        // The mirror as mirror add leaves it: the cache repository with its
        // remote "upstream", the lock and the log, the depot's spec.
        repo = "d/m" + std::to_string(getpid()) + ".git";
        cacheRepo = loopback.Fact("REPOS") + "/" + repo;
        ASSERT_EQ(0, AsAccount({"git", "init", "-q", "--bare", cacheRepo}).status);
        ASSERT_EQ(0, AsAccount({"git", "-C", cacheRepo, "remote", "add", "--mirror=fetch",
                                "upstream", url})
                         .status);
        ASSERT_EQ(0, AsAccount({"git", "-C", cacheRepo, "fetch", "-q", "upstream"}).status);
        ASSERT_EQ(0, AsAccount({"touch", cacheRepo + "/.mirror.lock", cacheRepo + "/.mirror.log"})
                         .status);
        Admin({"repo", "set", "//" + repo, "MirroredFrom=" + url,
               std::string("KorvoMirrorSecretToken=") + kToken, "KorvoMirrorStatus=enabled",
               "Description=Mirror of " + url});
    }

    void TearDown() override {
        LoopbackTest::TearDown();
        server.reset();
        std::filesystem::remove_all(base);
    }

    void Admin(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> all = {server->root};
        all.insert(all.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin(all, in, out, err)) << err.str();
    }

    Vars PlainEnv() const {
        Vars env = {{"PATH", "/usr/bin:/bin"}, {"HOME", base}, {"LC_ALL", "C"},
                    {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"},
                    {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "t"},
                    {"GIT_COMMITTER_EMAIL", "t@example.com"}};
        AddSanitizerOptions(&env);
        return env;
    }
    RunResult AsRoot(const std::vector<std::string> &argv) {
        Vars env = PlainEnv();
        std::vector<std::string> all = {"git", "-c", "safe.directory=*"};
        if (argv[0] == "git") {
            all.insert(all.end(), argv.begin() + 1, argv.end());
        } else {
            all = argv;
        }
        RunResult r = RunProgram(all, env);
        EXPECT_EQ(0, r.status) << QB::Join(all, " ") << "\n" << r.output;
        return r;
    }
    RunResult AsAccount(const std::vector<std::string> &argv, const Vars &more = {}) {
        Vars env = PlainEnv();
        env["HOME"] = loopback.Fact("VAR");
        env["KORVO_CONFIG"] = config;
        env["PATH"] = loopback.Fact("SERVICE_PATH");
        for (const auto &item : more) env[item.first] = item.second;
        std::vector<std::string> all = {"/usr/sbin/runuser", "-m", "-u", loopback.Account(), "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        return RunProgram(all, env, loopback.Fact("VAR"));
    }
    // A new commit on the upstream's main; its id.
    std::string NewCommit() {
        const std::string clone = base + "/work";
        if (!std::filesystem::exists(clone)) AsRoot({"git", "init", "-q", "-b", "main", clone});
        AsRoot({"git", "-C", clone, "commit", "-q", "--allow-empty", "-m", "c"});
        AsRoot({"git", "-C", clone, "push", "-q", "-f", upstream, "HEAD:refs/heads/main"});
        return Trim(AsRoot({"git", "-C", clone, "rev-parse", "HEAD"}).output);
    }

    std::string BodyFile(const std::string &name, const std::string &text) const {
        const std::string path = work + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Reply Post(const std::string &path, const std::string &bodyFile,
               const std::vector<std::string> &headers) const {
        const std::string out = work + "/reply";
        std::vector<std::string> argv = {"curl", "-s", "-o", out, "-w", "%{http_code}",
                                         "-X", "POST", "-H", "Expect:"};
        for (const std::string &h : headers) {
            argv.push_back("-H");
            argv.push_back(h);
        }
        argv.push_back("--data-binary");
        argv.push_back("@" + bodyFile);
        argv.push_back(loopback.Fact("HTTP_URL") + "/" + path);
        RunResult r = RunProgram(argv, {{"PATH", "/usr/bin:/bin"}});
        return {r.output, clienttest::ReadFile(out)};
    }
    std::string Basic(const std::string &user) const {
        return "Authorization: Basic " + Base64(user + ":" + user + "-pw");
    }
    std::string Hmac(const std::string &algorithm, const std::string &file) const {
        RunResult r = RunProgram({"openssl", "dgst", "-" + algorithm, "-hmac", kToken, "-r", file},
                                 {{"PATH", "/usr/bin:/bin"}});
        return r.output.substr(0, r.output.find(' '));
    }
    bool MirrorFiles() const {
        return std::filesystem::exists(cacheRepo + "/.mirror.lock") &&
               std::filesystem::exists(cacheRepo + "/.mirror.log");
    }
    // The cache repository's main, as the mirror update left it.
    std::string CacheMain() {
        RunResult r = RunProgram({"git", "-c", "safe.directory=*", "-C", cacheRepo, "rev-parse",
                                  "refs/heads/main"},
                                 PlainEnv());
        return Trim(r.output);
    }

    std::unique_ptr<clienttest::Standin> server;
    // korvo's log lines since mark (a size of the file), at the default levels.
    std::string LoggedSince(size_t mark) const {
        const std::string text = clienttest::ReadFile(korvoLog);
        return text.size() > mark ? text.substr(mark) : "";
    }

    std::string base, work, tickets, config, upstream, url, repo, cacheRepo, korvoLog;
};

TEST_F(MirrorE2e, WebhooksAreAnsweredAsTheirSignatureDeserves) {
    const std::string github =
        BodyFile("github.json", R"({"repository":{"ssh_url":"git@example.com:o/r.git","clone_url":")" +
                                    url + R"("}})");
    const std::string gitlab =
        BodyFile("gitlab.json", R"({"project":{"git_ssh_url":"git@example.com:o/r.git","git_http_url":")" +
                                    url + R"("}})");
    const std::string sha1 = Hmac("sha1", github), sha256 = Hmac("sha256", github);
    // The depot repository as the server names it, without ".git".
    const std::string accepted =
        "mirror from " + url + " to //" + repo.substr(0, repo.size() - 4) + "\n";

    const std::string other =
        BodyFile("other.json", R"({"repository":{"clone_url":"file:///elsewhere/r.git"}})");
    // The sender gets the same answer whatever check failed; korvo's log
    // names the check, and the mirror once it is known.
    const std::string refused = "request for '" + repo + "' from 127.0.0.1: webhook refused: ";

    struct Case {
        const char *what;
        std::string body;
        std::vector<std::string> headers;
        std::string status, says, logged;
    } cases[] = {
        {"GitHub", github, {"X-GitHub-Event: push", "X-Hub-Signature: sha1=" + sha1}, "200", accepted, ""},
        {"GitHub with SHA-256", github,
         {"X-GitHub-Event: push", "X-Hub-Signature-256: sha256=" + sha256}, "200", accepted, ""},
        {"GitLab", gitlab, {"X-Gitlab-Event: Push Hook", std::string("X-Gitlab-Token: ") + kToken},
         "200", accepted, ""},
        {"a wrong signature", github, {"X-GitHub-Event: push", "X-Hub-Signature: sha1=" + sha256.substr(0, 40)},
         "400", "Invalid POST request.",
         refused + "invalid request: signature does not match (X-Hub-Signature)\n"},
        {"a right SHA-1 beside a wrong SHA-256", github,
         {"X-GitHub-Event: push", "X-Hub-Signature: sha1=" + sha1,
          "X-Hub-Signature-256: sha256=" + std::string(64, '0')},
         "400", "Invalid POST request.",
         refused + "invalid request: signature does not match (X-Hub-Signature-256)\n"},
        {"a wrong token", gitlab, {"X-Gitlab-Event: Push Hook", "X-Gitlab-Token: guess-5521"}, "400",
         "Invalid POST request.",
         refused + "invalid request: token does not match (X-Gitlab-Token)\n"},
        {"no signature", github, {"X-GitHub-Event: push"}, "400", "Invalid POST request.",
         "request from 127.0.0.1: webhook refused: missing X-Hub-Signature\n"},
        {"no event", github, {"X-Hub-Signature: sha1=" + sha1}, "400", "Invalid POST request.",
         "request from 127.0.0.1: webhook refused: missing X-?-Event"},
        // The server finds the mirror by a part of its URL, the record by the whole.
        {"an upstream nobody mirrors", other,
         {"X-GitHub-Event: push", "X-Hub-Signature: sha1=" + Hmac("sha1", other)}, "400",
         "Invalid POST request.",
         "request from 127.0.0.1: webhook refused: missing, invalid, or mismatched "
         "Mirroring-Config for  or file:///elsewhere/r.git\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = clienttest::ReadFile(korvoLog).size();
        Reply reply = Post("mirrorhooks", c.body, c.headers);
        EXPECT_EQ(c.status, reply.status) << reply.body;
        EXPECT_TRUE(Contains(reply.body, c.says)) << reply.body;
        // (The daemons that the accepted ones woke log their steps here too.)
        const std::string logged = LoggedSince(mark);
        if (!c.logged.empty()) {
            EXPECT_TRUE(Contains(logged, c.logged)) << logged;
        }
        // Neither the mirror's token nor what the sender gave for it.
        for (const std::string &secret : {std::string(kToken), sha1.substr(0, 12),
                                          sha256.substr(0, 12), std::string("guess-5521")})
            EXPECT_FALSE(Contains(logged, secret)) << logged;
    }
}

// Needs the mirror daemon: the webhook starts it, it fetches the upstream
// and pushes into the depot, and remove then waits for it to end.
TEST_F(MirrorE2e, AWebhookWakesTheDaemonWhichFetchesTheUpstream) {
    const std::string commit = NewCommit();
    const std::string github =
        BodyFile("github.json", R"({"repository":{"clone_url":")" + url + R"("}})");
    Reply reply = Post("mirrorhooks", github,
                       {"X-GitHub-Event: push", "X-Hub-Signature: sha1=" + Hmac("sha1", github)});
    ASSERT_EQ("200", reply.status) << reply.body;
    std::string seen;
    for (int i = 0; i < 1200 && seen != commit; i++) {
        usleep(100000);
        seen = CacheMain();
    }
    EXPECT_EQ(commit, seen);
    RunResult removed = AsAccount({loopback.Fact("BIN") + "/korvo", "--mirrorhooks", "remove", repo});
    EXPECT_EQ(0, removed.status) << removed.output;
    EXPECT_FALSE(MirrorFiles());
}

// A semaphore of the mirror's name that the service account cannot open
// (another account made it): the webhook is answered 500 with the reason.
TEST_F(MirrorE2e, ASemaphoreThatCannotBeOpenedIsNamedInTheReply) {
    const std::string root = std::filesystem::canonical(loopback.Fact("REPOS")).string();
    const std::string name = "/" + QB::MirrorSemaphoreName(root, repo);
    sem_unlink(name.c_str());
    sem_t *taken = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(SEM_FAILED, taken) << name;
    sem_close(taken);
    const std::string github =
        BodyFile("github.json", R"({"repository":{"clone_url":")" + url + R"("}})");
    Reply reply = Post("mirrorhooks", github,
                       {"X-GitHub-Event: push", "X-Hub-Signature: sha1=" + Hmac("sha1", github)});
    sem_unlink(name.c_str());
    EXPECT_EQ("500", reply.status) << reply.body;
    EXPECT_TRUE(Contains(reply.body, "cannot open the request semaphore " + name + " of " + repo +
                                         ": Permission denied"))
        << reply.body;
}

TEST_F(MirrorE2e, AdministrationOverHttpNeedsTheDepotsAdmin) {
    const std::string body = BodyFile("remove.json", R"({"repo_name": ")" + repo + R"("})");
    const std::string empty = BodyFile("empty.json", "");
    const std::string listed = "//" + repo.substr(0, repo.size() - 4) + " <<< " + url;

    // bob may write the repository but administers no depot.
    Reply list = Post("mirrorhooks-list", empty, {Basic("bob")});
    EXPECT_EQ("200", list.status);
    EXPECT_EQ("No mirrored repos.\n", list.body);
    Reply removed = Post("mirrorhooks-remove", body, {Basic("bob")});
    EXPECT_EQ("403", removed.status) << removed.body;
    EXPECT_TRUE(MirrorFiles());

    list = Post("mirrorhooks-list", empty, {Basic("alice")});
    EXPECT_EQ("200", list.status);
    EXPECT_TRUE(Contains(list.body, listed)) << list.body;
    removed = Post("mirrorhooks-remove", body, {Basic("alice")});
    EXPECT_EQ("200", removed.status) << removed.body;
    EXPECT_TRUE(Contains(removed.body, "Mirroring disabled for:\nUpstream repo: " + url)) << removed.body;
    EXPECT_FALSE(MirrorFiles());
    EXPECT_TRUE(Contains(Post("mirrorhooks-list", empty, {Basic("alice")}).body, listed + " [disabled]"));
}

// By hand only the account administers mirrors: the cache and the mirror
// files are its own, root's Git does not read its repositories (a list
// would caution of URLs that do not differ) and what root wrote there would
// shut the account out.  Every mirror command of root's is refused before
// it starts and changes nothing; the account's list and fetch then answer.
TEST_F(MirrorE2e, ByHandRootIsRefusedAndTheAccountServed) {
    const std::string commit = NewCommit();
    const std::string before = CacheMain();
    const char kRefusal[] = "This command cannot be run as root. Run as the Korvo Bridge user.";
    const std::string rootLog = base + "/root.log";
    const std::string other = "file://" + base + "/up/other.git";
    const std::vector<std::vector<std::string>> commands = {
        {"list"},           {"remove", repo},  {"setremote", url, other},
        {"add", "d/n", url}, {"fetch", repo},   {"daemon", repo},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> argv = {loopback.Fact("BIN") + "/korvo", "--mirrorhooks"};
        argv.insert(argv.end(), command.begin(), command.end());
        const size_t mark = clienttest::ReadFile(rootLog).size();
        RunResult r = RunProgram(argv, {{"KORVO_CONFIG", config},
                                        {"PATH", loopback.Fact("SERVICE_PATH")},
                                        {"KORVO_LOG_FILE", rootLog}});
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_EQ(kRefusal, r.output);
        EXPECT_TRUE(Contains(clienttest::ReadFile(rootLog).substr(mark),
                             "refused: " + std::string(kRefusal) + "\n"))
            << clienttest::ReadFile(rootLog);
    }
    EXPECT_TRUE(MirrorFiles());
    EXPECT_EQ(url, Trim(AsAccount({"git", "-C", cacheRepo, "config", "remote.upstream.url"}).output));
    EXPECT_FALSE(std::filesystem::exists(loopback.Fact("REPOS") + "/d/n.git"));
    EXPECT_EQ(before, CacheMain());

    // The account's answers: its mirror, still enabled, its URLs alike;
    // one update.
    RunResult listed = AsAccount({loopback.Fact("BIN") + "/korvo", "--mirrorhooks", "list"});
    EXPECT_EQ(0, listed.status) << listed.output;
    EXPECT_EQ("//" + repo.substr(0, repo.size() - 4) + " <<< " + url + "\n", listed.output);
    RunResult fetched = AsAccount({loopback.Fact("BIN") + "/korvo", "--mirrorhooks", "fetch", repo});
    EXPECT_EQ(0, fetched.status) << fetched.output;
    EXPECT_TRUE(Contains(fetched.output, "Fetched content for repo '" + repo + "' from '" + url + "'."))
        << fetched.output;
    EXPECT_EQ(commit, CacheMain());
}

// By hand, as the service account: the usage printed in place of the work
// asked is status 2 on standard error (the usage asked for is 0); a
// command that fails says so with status 1 and one line of korvo's log
// naming the command and the repository; every update a fetch began ends
// with a line in the mirror's log.
TEST_F(MirrorE2e, ByHandMisuseIsStatusTwoAndFailuresAreLogged) {
    const std::string korvo = loopback.Fact("BIN") + "/korvo";
    const struct {
        std::vector<std::string> args;
        int status;
    } misuses[] = {
        {{"--mirrorhooks"}, 2},
        {{"--mirrorhooks", "bogus"}, 2},
        {{"--mirrorhooks", "bogus", repo}, 2},
        {{"--mirrorhooks", "add"}, 2},
        {{"--mirrorhooks", "add", "d/n"}, 2},
        {{"--mirrorhooks", "remove"}, 2},
        {{"--mirrorhooks", "fetch"}, 2},
        {{"--mirrorhooks", "fetch", repo, repo}, 2},
        {{"--mirrorhooks", "daemon"}, 2},
        {{"--mirrorhooks", "setremote", url}, 2},
        {{"--mirrorhooks", "list", "x"}, 2},
        {{"--mirrorhooks", "-n"}, 2},
        {{"-M", "list"}, 2},
        {{"--bogus"}, 2},
        {{"-h", "--mirrorhooks"}, 2},
        {{"-h"}, 0},
        {{"--help"}, 0},
        {{}, 0},
    };
    for (const auto &c : misuses) {
        SCOPED_TRACE(QB::Join(c.args, " "));
        std::vector<std::string> errOnly = {"/bin/sh", "-c", "\"$@\" 2>&1 >/dev/null", "sh", korvo};
        errOnly.insert(errOnly.end(), c.args.begin(), c.args.end());
        RunResult err = AsAccount(errOnly);
        EXPECT_EQ(c.status, err.status) << err.output;
        EXPECT_TRUE(Contains(err.output, "usage: korvo command [options...] [arguments...]\n"))
            << err.output;
        std::vector<std::string> outOnly = {"/bin/sh", "-c", "\"$@\" 2>/dev/null", "sh", korvo};
        outOnly.insert(outOnly.end(), c.args.begin(), c.args.end());
        RunResult out = AsAccount(outOnly);
        EXPECT_EQ(c.status, out.status);
        // Nothing on standard output (RunProgram says so for a failure).
        EXPECT_TRUE(out.output.empty() || (c.status != 0 && out.output == "no error message"))
            << out.output;
    }

    const Vars logged = {{"KORVO_LOG_FILE", korvoLog}};
    auto mirrorhooks = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {korvo, "--mirrorhooks"};
        argv.insert(argv.end(), args.begin(), args.end());
        return AsAccount(argv, logged);
    };
    const std::string plain = "d/plain" + std::to_string(getpid()) + ".git";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string named;  // the request of the log line
        std::string says;   // on standard error and, after the command, in the log
    } failures[] = {
        {{"fetch", plain}, 1, plain, "Error: unable to find mirror configuration for repo " +
                                         plain + " : Missing mirror config"},
        {{"remove", plain}, 1, plain, "Error: unable to remove mirror configuration for repo " +
                                          plain + " : Missing mirror config"},
        {{"add", repo.substr(0, repo.size() - 4), url}, 1, repo,
         "Error: repo " + repo + " already exists in cache."},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.args[0]);
        const size_t mark = clienttest::ReadFile(korvoLog).size();
        RunResult r = mirrorhooks(c.args);
        EXPECT_EQ(c.status, r.status) << r.output;
        EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
        const std::string line = "request for '" + c.named + "' from the command line: korvo "
                                 "--mirrorhooks " + c.args[0] + " failed: " + c.says + "\n";
        EXPECT_TRUE(Contains(LoggedSince(mark), line)) << LoggedSince(mark);
    }

    // An add that fails on the way (this configuration names no authGroup):
    // its line on standard output, and in the log; nothing of it is left.
    {
        const std::string fresh = "d/fresh" + std::to_string(getpid());
        const std::string gone = "file://" + base + "/up/nothere.git";
        const size_t mark = clienttest::ReadFile(korvoLog).size();
        RunResult added = mirrorhooks({"add", fresh, gone});
        EXPECT_EQ(1, added.status) << added.output;
        const std::string says = "KOrvo authGroup='' specified in korvo.conf does not exist.";
        EXPECT_TRUE(Contains(added.output, says)) << added.output;
        EXPECT_TRUE(Contains(LoggedSince(mark), "request for '" + fresh +
                                                    ".git' from the command line: korvo "
                                                    "--mirrorhooks add failed: " + says + "\n"))
            << LoggedSince(mark);
        EXPECT_FALSE(std::filesystem::exists(loopback.Fact("REPOS") + "/" + fresh + ".git"));
    }

    // An update that fails: the fetch says so, its log line names it, and
    // the mirror's log has the update's end.
    ASSERT_EQ(0, AsAccount({"git", "-C", cacheRepo, "remote", "set-url", "upstream",
                            "file://" + base + "/up/gone.git"})
                     .status);
    size_t mark = clienttest::ReadFile(korvoLog).size();
    const size_t mirrorMark = clienttest::ReadFile(cacheRepo + "/.mirror.log").size();
    RunResult fetched = mirrorhooks({"fetch", repo});
    EXPECT_EQ(1, fetched.status) << fetched.output;
    const std::string failed = "Error: the update of repo '" + repo + "' from '" + url +
                               "' failed. Check its .mirror.log and the KOrvo log file for details.";
    EXPECT_TRUE(Contains(fetched.output, failed)) << fetched.output;
    EXPECT_TRUE(Contains(LoggedSince(mark), "request for '" + repo + "' from the command line: "
                                            "korvo --mirrorhooks fetch failed: " + failed + "\n"))
        << LoggedSince(mark);
    const std::string mirrorLog = clienttest::ReadFile(cacheRepo + "/.mirror.log").substr(mirrorMark);
    EXPECT_TRUE(Contains(mirrorLog, "  daemon: starting fetch from " + url + "\n")) << mirrorLog;
    EXPECT_TRUE(Contains(mirrorLog, "  daemon: request failed: pid=")) << mirrorLog;
    EXPECT_TRUE(Contains(mirrorLog, ". Check KOrvo log file for details.\n")) << mirrorLog;

    // A mirror setremote leaves as it was (Git's URL is not the depot's).
    const std::string shown = "//" + repo.substr(0, repo.size() - 4);
    mark = clienttest::ReadFile(korvoLog).size();
    RunResult moved = mirrorhooks({"setremote", url, "file://" + base + "/up/other.git"});
    EXPECT_EQ(1, moved.status) << moved.output;
    EXPECT_TRUE(Contains(moved.output, " Skipping " + shown + " : urls differ: ")) << moved.output;
    EXPECT_TRUE(Contains(LoggedSince(mark), "korvo --mirrorhooks setremote failed:  Skipping " +
                                                shown + " : urls differ: "))
        << LoggedSince(mark);

    // An exception ends the daemon of a repository that is no mirror: its
    // line names the command and the repository.
    mark = clienttest::ReadFile(korvoLog).size();
    RunResult daemon = mirrorhooks({"daemon", plain});
    EXPECT_EQ(2, daemon.status) << daemon.output;
    EXPECT_TRUE(Contains(LoggedSince(mark), "request for '" + plain + "' from the command line: "
                                            "korvo --mirrorhooks daemon caught "))
        << LoggedSince(mark);
}

}  // namespace
}  // namespace e2e
