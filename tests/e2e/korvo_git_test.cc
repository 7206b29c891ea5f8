// The repository service end to end: real git clones, fetches and pushes
// through our sshd (korvo as the forced command) and Apache (korvo as the
// CGI) against the stand-in, and the maintenance commands run as the
// service account.  One set of servers serves the whole suite; each test
// works on repositories of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "i18n/charcvt.h"
#include "standin/lfsstore.h"
#include "standin/store.h"
#include "tests/client/clienttest.h"
#include "tests/e2e/loopback.h"
#include "tests/notefaults.h"
#include "tests/remote-v9qb/helpertest.h"
#include "tests/standin/lfs_object.h"
#include "tests/util/debugcapture.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace e2e {
namespace {

const char kServicePassword[] = "service-pw";

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string Trim(const std::string &text) {
    size_t end = text.find_last_not_of("\n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Polls until done() says yes, for at most bound of the clock's time: on a
// loaded machine a count of rounds would last far longer than it says.
template <typename Done>
bool WaitUntil(std::chrono::milliseconds bound, Done done,
               std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// A child that leads a process group of its own: waited for with a bound,
// and killed with its group when it outlives the bound or the test that
// started it ends early.
class Child {
public:
    explicit Child(pid_t pid) : pid(pid) {}
    ~Child() {
        if (pid > 0) Kill();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The child ended within bound; *status is its wait status.  Past the
    // bound the group is killed and the failure says so.
    testing::AssertionResult Wait(std::chrono::seconds bound, int *status) {
        if (pid <= 0) return testing::AssertionFailure() << "no child to wait for";
        if (Reap(bound, status)) {
            pid = -1;  // its number may be another's now
            return testing::AssertionSuccess();
        }
        const pid_t was = pid;
        Kill();
        return testing::AssertionFailure()
               << "process " << was << " still ran after " << bound.count() << " s; killed";
    }
    void Kill() {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status = 0;
        Reap(std::chrono::seconds(30), &status);
        pid = -1;
    }

private:
    bool Reap(std::chrono::seconds bound, int *status) {
        return WaitUntil(bound, [&] {
            const pid_t r = waitpid(pid, status, WNOHANG);
            return r == pid || (r < 0 && errno == ECHILD);
        });
    }
    pid_t pid;
};

// An exclusive flock of a file, held while the object lives.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Waits for the lock for at most bound.
    testing::AssertionResult Take(const std::string &path, std::chrono::seconds bound) {
        Release();
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return testing::AssertionFailure() << path << ": " << strerror(errno);
        if (WaitUntil(bound, [&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }))
            return testing::AssertionSuccess();
        Release();
        return testing::AssertionFailure()
               << path << " stayed locked for " << bound.count() << " s";
    }
    void Release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// The lines a request that went well writes at the default levels: the
// steps that korvo and the remote helper log at every level, each as a
// pattern in which "*" stands for any text.  Nothing else is written then:
// no trace, no failure.
const char *const kStepLines[] = {
    // korvo: the sync of the cached repository, and its fetch from the depot
    "SyncRepo(*.git)",
    "system(*' '--git-dir=*.git' 'remote' 'update' '--prune') succeeded",
    // korvo: a repository new to the cache
    "system(*' 'init' '-q' '--bare' '--' '*.git') succeeded",
    "Configured remote for port 127.0.0.1:*",
    "installed pre-receive hook",
    "installed post-receive hook",
    // korvo: the Git service (HTTP, then SSH)
    "RunCmd(git http-backend) succeeded",
    "RunCmd(*/git-upload-pack -- *.git) succeeded",
    "RunCmd(*/git-receive-pack -- *.git) succeeded",
    // korvo's hooks: each line Git hands them, and the push to the depot
    "line: '* * refs/*'",
    "RunCmd(*/git remote-v9qb origin v9qb://127.0.0.1:*/*.git) succeeded",
    "stdout: \"*\"",  // what the helper said, over as many lines as it took
    // the remote helper: its start, and a fetched pack put in place
    "*/git-remote-v9qb origin v9qb://127.0.0.1:*/*.git",
    "git=\"*\"",
    "mv '*.pack' '*/objects/pack/*.pack'",
    "deleting tmpdir",
};

// The text matches the pattern, in which each "*" stands for any text.
bool Matches(const std::string &text, const std::string &pattern) {
    std::vector<std::string> pieces;
    for (std::string::size_type at = 0;;) {
        const std::string::size_type star = pattern.find('*', at);
        pieces.push_back(pattern.substr(at, star == std::string::npos ? star : star - at));
        if (star == std::string::npos) break;
        at = star + 1;
    }
    if (pieces.size() == 1) return text == pattern;
    const std::string &first = pieces.front(), &last = pieces.back();
    if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
        text.compare(text.size() - last.size(), last.size(), last) != 0)
        return false;
    std::string::size_type at = first.size();
    const std::string::size_type end = text.size() - last.size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        at = text.find(pieces[i], at);
        if (at == std::string::npos || at + pieces[i].size() > end) return false;
        at += pieces[i].size();
    }
    return true;
}

// The log's lines, a captured output's "stdout: \"..." whole as one.
std::vector<std::string> LogLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        if (open) {
            lines.back() += "\n" + line;
        } else {
            lines.push_back(line);
            open = line.compare(0, 9, "stdout: \"") == 0;
        }
        if (open && lines.back().size() > 9 && lines.back().back() == '"') open = false;
    }
    return lines;
}

// The index of the step line's pattern in kStepLines, or -1.
int StepLine(const std::string &line) {
    for (size_t i = 0; i < sizeof kStepLines / sizeof kStepLines[0]; ++i)
        if (Matches(line, kStepLines[i])) return static_cast<int>(i);
    return -1;
}

// Who asks: a depot user with a password (HTTP) and a key of its own (SSH).
struct User {
    const char *name;
    const char *password;
};
const User kAlice = {"alice", "alice-pw"};  // may read, write and create
const User kCarol = {"carol", "carol-pw"};  // may only read
const User kBob = {"bob", "bob-pw"};        // may do nothing

// The servers of the suite: the stand-in with its depot, sshd and Apache
// running korvo for the service account.
// Apache's Timeout for the suite's servers; 0: the loopback's own.
int gApacheTimeout = 0;

struct Servers {
    std::string base, config, configText, gitExec;
    clienttest::Standin standin;
    std::string v9Port;
    Loopback loopback;
    std::map<std::string, std::string> sshCommand;  // by user

    Vars PlainEnv() const {
        Vars env = {{"PATH", "/usr/bin:/bin"}, {"HOME", base + "/home"}, {"LC_ALL", "C"},
                    {"GIT_CONFIG_NOSYSTEM", "1"}};
        AddSanitizerOptions(&env);
        return env;
    }

    bool Run(const std::vector<std::string> &argv, std::string *why,
             const std::string &input = "", const std::string &cwd = "") const {
        RunResult r = RunProgram(argv, PlainEnv(), cwd, input);
        if (r.status != 0) *why = QB::Join(argv, " ") + ": " + r.output;
        return r.status == 0;
    }

    // In this process: a sanitized program's start and exit cost more than
    // the command.
    bool Admin(const std::vector<std::string> &args, std::string *why,
               const std::string &input = "") {
        if (standin.TryAdmin(args, input, why)) return true;
        *why = "admin " + QB::Join(args, " ") + ": " + *why;
        return false;
    }

    bool Start(std::string *why) {
        char tmpl[] = "/tmp/korvoe2e.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        base = tmpl;
        mkdir((base + "/home").c_str(), 0700);
        if (!standin.Start(base)) {
            *why = "the stand-in did not start";
            return false;
        }
        v9Port = standin.port.substr(standin.port.find(':') + 1);  // without "tcp:"
        const User users[] = {{"korvo-user", kServicePassword}, kAlice, kCarol, kBob};
        for (const User &u : users)
            if (!Admin({"user", "add", u.name}, why, std::string(u.password) + "\n")) return false;
        if (!Admin({"depot", "add", "depot", "--type", "graph"}, why)) return false;
        const std::vector<std::vector<std::string>> perms = {
            {"admin", "user", "korvo-user", "//..."},
            {"create-repo", "user", "alice", "//depot/..."},
            {"read", "user", "carol", "//depot/..."},
        };
        for (const auto &perm : perms) {
            std::vector<std::string> args = {"graph-perm", "add"};
            args.insert(args.end(), perm.begin(), perm.end());
            if (!Admin(args, why)) return false;
        }
        RunResult exec = RunProgram({"git", "--exec-path"}, PlainEnv());
        gitExec = Trim(exec.output);

        if (!loopback.Create(why)) return false;
        const std::string var = loopback.Fact("VAR");
        KorvoConfig korvo(loopback);
        korvo.logPath = var + "/log/korvo.log";
        korvo.v9qbLogPath = var + "/log/v9qb.log";
        // The levels a deployment starts with: what the log tests see is
        // what an administrator's log holds.
        korvo.levels = {};
        korvo.v9Port = v9Port;
        korvo.gitExecPath = gitExec;
        korvo.serverId = "";
        configText = korvo.Text();
        config = korvo.Write();

        // The service account's ticket, as an administrator gets it.
        if (!Run({KORVO_BINARY_DIR "/korvo-client-tool", "login", "-p", v9Port, "-u",
                  "korvo-user", "--tickets", var + "/tickets", "--trust", var + "/trust"},
                 why, std::string(kServicePassword) + "\n"))
            return false;
        if (!loopback.GiveToAccount(var, why)) return false;

        // One key per user on the server; sync-ssh-keys binds each to korvo.
        for (const User &u : {kAlice, kCarol, kBob}) {
            const std::string key = loopback.Path("client/key-") + u.name;
            if (!Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", u.name, "-f", key}, why))
                return false;
            std::ifstream pub(key + ".pub");
            std::string line;
            std::getline(pub, line);
            if (!Admin({"key", "add", u.name, "1"}, why, line + "\n")) return false;
            sshCommand[u.name] = key;
        }

        LoopbackOptions options;
        options.cgi = "korvo";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        options.cgiEnv = {{"KORVO_CONFIG", config}};
        // What korvo and its helper log, where the tests can read it.
        options.serviceEnv = {{"KORVO_LOG_FILE", var + "/log/korvo.log"}};
        options.apacheTimeout = gApacheTimeout;
        if (!loopback.Start(options, why)) return false;
        // sshd reads the file that sync-ssh-keys writes at each login.
        RunResult synced = Korvo({"sync-ssh-keys"});
        if (synced.status != 0) {
            *why = "sync-ssh-keys: " + synced.output;
            return false;
        }
        // The client's GIT_SSH_COMMAND with each user's key in place of its own.
        const std::string ssh = loopback.ClientEnv()["GIT_SSH_COMMAND"];
        const std::string own = loopback.Path("client/id_ed25519");
        for (auto &entry : sshCommand) {
            std::string command = ssh;
            command.replace(command.find(own), own.size(), entry.second);
            entry.second = command;
        }
        return true;
    }

    // korvo from the command line, as the service account.
    RunResult Korvo(const std::vector<std::string> &args, const std::string &otherConfig = "") const {
        Vars env = PlainEnv();
        env["KORVO_CONFIG"] = otherConfig.empty() ? config : otherConfig;
        env["PATH"] = loopback.Fact("SERVICE_PATH");
        env["HOME"] = loopback.Fact("VAR");
        std::vector<std::string> argv = {"/usr/sbin/runuser", "-m", "-u", loopback.Account(), "--",
                                         loopback.Fact("BIN") + "/korvo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env, loopback.Fact("VAR"));
    }

    ~Servers() {
        DebugCapture quiet;  // the clean-up's log lines
        loopback.Stop();
        if (!base.empty()) QB::RemoveDir(base, true, true);
    }
};

Servers *gServers = nullptr;
std::string gSetupError;

class KorvoGit : public testing::Test {
public:
    static void SetUpTestSuite() {
        gServers = new Servers;
        if (!gServers->Start(&gSetupError)) {
            if (gSetupError.empty()) gSetupError = "the servers did not start";
            gSetupError += "\n" + gServers->loopback.Logs();
        }
    }
    static void TearDownTestSuite() {
        delete gServers;
        gServers = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(gSetupError.empty()) << gSetupError;
        s = gServers;
        tmp = s->loopback.Path("client/tmp/") +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(tmp.c_str(), 0700);
    }
    void TearDown() override {
        if (HasFailure() && s) {
            std::cerr << s->loopback.Logs();
            std::cerr << "--- korvo.log\n" << clienttest::ReadFile(s->loopback.Fact("VAR") + "/log/korvo.log");
        }
    }

    // The depot repository //depot/NAME with one commit on main.
    std::string SeedDepot(const std::string &name) {
        const std::string bare = s->standin.root + "/repos/depot/" + name + ".git";
        const std::string work = tmp + "/seed-" + name;
        GitOk({"init", "-q", "--bare", "-b", "main", bare});
        GitOk({"init", "-q", "-b", "main", work});
        Commit(work, "README", "seed of " + name);
        GitOk({"push", "-q", bare, "main"}, work);
        standin::Store store;
        std::string why;
        EXPECT_TRUE(store.Open(s->standin.root, &why)) << why;
        EXPECT_TRUE(store.SetRepoSpec("//depot/" + name, {{"Repo", "//depot/" + name},
                                                          {"Owner", "alice"},
                                                          {"DefaultBranch", "main"}},
                                      &why))
            << why;
        return work;
    }
    void Commit(const std::string &dir, const std::string &file, const std::string &text) {
        std::ofstream(dir + "/" + file) << text << "\n";
        GitOk({"add", file}, dir);
        GitOk({"commit", "-q", "-m", text}, dir);
    }

    RunResult Git(const User &user, const std::vector<std::string> &args,
                  const std::string &cwd = "") const {
        return s->loopback.Git(args, cwd.empty() ? tmp : cwd,
                               {{"GIT_SSH_COMMAND", s->sshCommand.at(user.name)}});
    }
    void GitOk(const std::vector<std::string> &args, const std::string &cwd = "") const {
        RunResult r = Git(kAlice, args, cwd);
        ASSERT_EQ(r.status, 0) << QB::Join(args, " ") << ":\n" << r.output;
    }
    std::string Rev(const std::string &gitDir, const std::string &ref) const {
        RunResult r = Git(kAlice, {"-c", "safe.directory=*", "--git-dir=" + gitDir, "rev-parse",
                                   "--verify", "-q", ref});
        return r.status == 0 ? Trim(r.output) : "(" + ref + " not found)";
    }

    // COUNT tags refs/tags/PREFIXN of the repository at gitDir at id, made
    // in one Git run.
    void MakeTags(const std::string &gitDir, const std::string &prefix, int count,
                  const std::string &id) const {
        std::string input;
        for (int i = 0; i < count; ++i)
            input += "create refs/tags/" + prefix + std::to_string(i) + " " + id + "\n";
        RunResult r = RunProgram({"git", "--git-dir=" + gitDir, "update-ref", "--stdin"},
                                 s->PlainEnv(), "", input);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // The URLs of //depot/NAME for a user over each transport.
    std::string HttpUrl(const User &user, const std::string &name,
                        const char *password = nullptr) const {
        std::string url = s->loopback.Fact("HTTP_URL");
        return url.insert(url.find("//") + 2, std::string(user.name) + ":" +
                                                  (password ? password : user.password) + "@") +
               "/depot/" + name + ".git";
    }
    std::string SshUrl(const std::string &name) const {
        return s->loopback.Fact("SSH_URL") + "/depot/" + name + ".git";
    }
    std::string ScpUrl(const std::string &name) const {
        return s->loopback.Fact("SSH_HOST") + ":depot/" + name;
    }
    std::vector<std::pair<std::string, std::string>> Urls(const User &user,
                                                          const std::string &name) const {
        return {{"http", HttpUrl(user, name)}, {"ssh", SshUrl(name)}, {"scp", ScpUrl(name)}};
    }

    // alice's URL of //depot/NAME over "http" or "ssh".
    std::string AliceUrl(const std::string &transport, const std::string &name) const {
        return transport == "http" ? HttpUrl(kAlice, name) : SshUrl(name);
    }

    std::string Cache(const std::string &name) const {
        return s->loopback.Fact("REPOS") + "/depot/" + name + ".git";
    }

    RunResult Korvo(const std::vector<std::string> &args, const std::string &config = "") const {
        return s->Korvo(args, config);
    }

    // "ID REF" lines of the branches and tags of a repository, sorted.
    std::string Refs(const std::string &gitDir) const {
        RunResult r = Git(kAlice, {"-c", "safe.directory=*", "--git-dir=" + gitDir, "for-each-ref",
                                   "--format=%(objectname) %(refname)", "refs/heads", "refs/tags"});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    std::string Depot(const std::string &name) const {
        return s->standin.root + "/repos/depot/" + name + ".git";
    }
    // The depot, the cache and the client agree on every branch and tag.
    void ExpectInStep(const std::string &name, const std::string &work) const {
        const std::string client = Refs(work + "/.git");
        EXPECT_NE(client, "");
        EXPECT_EQ(Refs(Depot(name)), client);
        EXPECT_EQ(Refs(Cache(name)), client);
    }

    // "update-ref --stdin" of the clone at work with these commands.
    void UpdateRefs(const std::string &work, const std::string &commands) const {
        std::string why;
        ASSERT_TRUE(s->Run({"git", "-C", work, "update-ref", "--stdin"}, &why, commands)) << why;
    }
    // Where two lists of thousands of refs differ: the first line, not all.
    static std::string FirstDifference(const std::string &one, const std::string &other) {
        size_t at = 0;
        while (at < one.size() && at < other.size() && one[at] == other[at]) ++at;
        const size_t line = one.rfind('\n', at) == std::string::npos ? 0 : one.rfind('\n', at) + 1;
        return one.substr(line, 120) + "\nwhere the other has\n" + other.substr(line, 120);
    }
    // The depot, the cache and the client agree on every branch and tag;
    // for thousands of refs the first difference is shown, not all of them.
    void ExpectManyInStep(const std::string &name, const std::string &work) const {
        const std::string client = Refs(work + "/.git");
        for (const std::string &other : {Refs(Depot(name)), Refs(Cache(name))}) {
            if (other == client) continue;
            ADD_FAILURE() << "the refs differ from the client's at\n"
                          << FirstDifference(client, other);
        }
    }

    // The refusals; each leaves no cached repository behind.
    void StrangersAreRefused() {
        SeedDepot("closed");
        struct Case {
            const char *what;
            User user;
            std::string url;
            const char *says;
        } cases[] = {
            {"wrong password", kAlice, HttpUrl(kAlice, "closed", "wrong"), "Authentication failed"},
            {"no read permission over http", kBob, HttpUrl(kBob, "closed"),
             "remote: No read permission"},
            {"no read permission over ssh", kBob, SshUrl("closed"), "No read permission"},
            {"no read permission, scp-like", kBob, ScpUrl("closed"), "No read permission"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string dir = tmp + "/refused";
            RunResult r = Git(c.user, {"clone", "-q", c.url, dir});
            EXPECT_EQ(r.status, 128) << r.output;
            EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
            EXPECT_FALSE(Exists(dir));
        }
        // Nobody got far enough to make a cached repository.
        EXPECT_FALSE(Exists(Cache("closed")));
        // The wrong password is answered 401.
        EXPECT_TRUE(Contains(clienttest::ReadFile(s->loopback.Path("apache/access.log")),
                             "/depot/closed.git/info/refs?service=git-upload-pack HTTP/1.1\" 401"));
    }

    void PushWithoutWritePermissionCreatesNothing() {
        const std::string work = tmp + "/work-carol";
        GitOk({"init", "-q", "-b", "main", work});
        Commit(work, "README", "carol's");
        const auto urls = Urls(kCarol, "fresh");
        for (const auto &url : urls) {
            SCOPED_TRACE(url.first);
            RunResult r = Git(kCarol, {"push", url.second, "main"}, work);
            EXPECT_NE(r.status, 0) << r.output;
            // Not even a reader of the depot: nothing tells her whether it exists.
            EXPECT_TRUE(Contains(r.output, "No read permission: repository //depot/fresh not "
                                           "found or not readable by 'carol'."))
                << r.output;
        }
        EXPECT_FALSE(Exists(Cache("fresh")));
        EXPECT_FALSE(Exists(s->standin.root + "/repos/depot/fresh.git"));
    }

    void MissingRepositoryIsNotServed() {
        for (const auto &url : Urls(kAlice, "nowhere")) {
            SCOPED_TRACE(url.first);
            RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
            EXPECT_EQ(r.status, 128) << r.output;
            // Over HTTP too: the reply's text reaches the client as "remote:" lines.
            EXPECT_TRUE(Contains(r.output, "No read permission: repository //depot/nowhere not "
                                           "found or not readable by 'alice'."))
                << r.output;
            EXPECT_FALSE(Exists(tmp + "/" + url.first));
        }
        EXPECT_FALSE(Exists(Cache("nowhere")));
    }

    void MirroredRepositoryRefusesPushes() {
        SeedDepot("mirror");
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(s->standin.root, &why)) << why;
        ASSERT_TRUE(store.SetRepoSpec("//depot/mirror",
                                      {{"Repo", "//depot/mirror"},
                                       {"Owner", "alice"},
                                       {"MirroredFrom", "https://octo:s3cret@github.example/o/m.git"}},
                                      &why))
            << why;
        const std::string work = tmp + "/work-mirror";
        GitOk({"init", "-q", "-b", "main", work});
        Commit(work, "README", "not for a mirror");
        for (const auto &url : Urls(kAlice, "mirror")) {
            SCOPED_TRACE(url.first);
            RunResult r = Git(kAlice, {"push", url.second, "main"}, work);
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_TRUE(Contains(r.output, "Mirrored repo does not allow push.")) << r.output;
            EXPECT_TRUE(Contains(r.output, "git remote set-url --push origin "
                                           "https://github.example/o/m.git'"))
                << r.output;
            EXPECT_FALSE(Contains(r.output, "s3cret")) << r.output;
            EXPECT_FALSE(Contains(r.output, "octo")) << r.output;
        }
        EXPECT_FALSE(Exists(Cache("mirror")));
    }

    // A name with a repository directory before its last component would
    // put a repository inside another's cache, which then fails for all.
    void NestedNamesAreRefused() {
        const std::string seed = SeedDepot("nest");
        GitOk({"clone", "-q", SshUrl("nest"), tmp + "/nest"});
        const std::string before = Refs(Cache("nest"));
        const std::vector<std::string> tails = {"/refs/heads/evil.git", "/objects/evil", "/x"};
        for (const std::string &tail : tails) {
            const std::string name = "depot/nest.git" + tail;
            const std::string says = "Invalid remote repository name: " + name + "\n";
            for (const auto &url : {std::make_pair(std::string("http"), HttpUrl(kAlice, "nest")),
                                    std::make_pair(std::string("ssh"), SshUrl("nest"))}) {
                SCOPED_TRACE(url.first + " " + tail);
                RunResult r = Git(kAlice, {"push", url.second + tail, "main"}, seed);
                EXPECT_NE(r.status, 0) << r.output;
                EXPECT_TRUE(Contains(r.output, says)) << r.output;
            }
            EXPECT_FALSE(Exists(s->loopback.Fact("REPOS") + "/" + name)) << name;
            EXPECT_FALSE(Exists(s->loopback.Fact("REPOS") + "/" + name + ".git")) << name;
        }
        EXPECT_EQ(Refs(Cache("nest")), before);
        GitOk({"fetch", "-q"}, tmp + "/nest");
    }

    // The suite's configuration with some texts replaced, for as long as
    // the object lives.
    class ConfigChange {
    public:
        ConfigChange(const Servers *servers,
                     const std::vector<std::pair<std::string, std::string>> &changes)
            : s(servers) {
            std::string text = s->configText;
            for (const auto &change : changes) {
                const std::string::size_type at = text.find(change.first);
                EXPECT_NE(at, std::string::npos) << change.first;
                if (at != std::string::npos) text.replace(at, change.first.size(), change.second);
            }
            std::ofstream(s->config) << text;
        }
        ~ConfigChange() { std::ofstream(s->config) << s->configText; }

    private:
        const Servers *s;
    };

    // An HTTP URL of //depot/NAME with the user's name but no password.
    std::string NamedUrl(const User &user, const std::string &name) const {
        std::string url = s->loopback.Fact("HTTP_URL");
        return url.insert(url.find("//") + 2, std::string(user.name) + "@") + "/depot/" + name +
               ".git";
    }
    std::string AccessLog() const {
        return clienttest::ReadFile(s->loopback.Path("apache/access.log"));
    }
    // korvo's log (KORVO_LOG_FILE of the servers): a mark, and what came after it.
    std::string ServiceLog() const {
        return clienttest::ReadFile(s->loopback.Fact("VAR") + "/log/korvo.log");
    }
    size_t LogMark() const { return ServiceLog().size(); }
    std::string LoggedSince(size_t mark) const {
        const std::string text = ServiceLog();
        return text.size() > mark ? text.substr(mark) : "";
    }

    // A line of Apache's log holds the pattern, where a "*" stands for
    // anything.  Apache writes the line once the request has ended, which
    // may be after its client did: it is waited for a while.
    testing::AssertionResult Logged(const std::string &pattern) const {
        const std::string::size_type star = pattern.find('*');
        const bool found = WaitUntil(std::chrono::seconds(30), [&] {
            std::istringstream lines(AccessLog());
            for (std::string line; std::getline(lines, line);) {
                if (star == std::string::npos ? Contains(line, pattern)
                                              : Contains(line, pattern.substr(0, star)) &&
                                                    Contains(line, pattern.substr(star + 1)))
                    return true;
            }
            return false;
        }, std::chrono::milliseconds(100));
        if (found) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no line of Apache's log holds " << pattern;
    }

    // The korvo and git-remote-v9qb processes of the servers, each as its
    // number and command line.
    std::vector<std::string> ServiceProcesses() const {
        std::vector<std::string> found;
        DIR *proc = opendir("/proc");
        if (!proc) return {"(cannot read /proc)"};
        const std::string bin = s->loopback.Fact("BIN");
        while (dirent *entry = readdir(proc)) {
            char exe[4096];
            const std::string dir = std::string("/proc/") + entry->d_name;
            const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0) continue;
            const std::string path(exe, static_cast<size_t>(n));
            if (path != bin + "/korvo" && path != bin + "/git-remote-v9qb") continue;
            std::string cmdline = clienttest::ReadFile(dir + "/cmdline");
            if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            found.push_back(std::string(entry->d_name) + " " + cmdline);
        }
        closedir(proc);
        return found;
    }
    static std::string Listed(const std::vector<std::string> &items) {
        std::string text;
        for (const std::string &item : items) text += "\n  " + item;
        return items.empty() ? " (none)" : text;
    }
    // Until there are service processes (any) or none, for at most two
    // minutes; a failure lists the processes it saw last.
    testing::AssertionResult WaitForProcesses(bool any) const {
        std::vector<std::string> seen;
        if (WaitUntil(std::chrono::minutes(2), [&] {
                seen = ServiceProcesses();
                return seen.empty() != any;
            }, std::chrono::milliseconds(100)))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << (any ? "no service process started" : "service processes still run:")
               << (any ? "" : Listed(seen));
    }

    Servers *s = nullptr;
    std::string tmp;
};

TEST_F(KorvoGit, CloneAndFetchOverEveryTransport) {
    const std::string seed = SeedDepot("r");
    const std::string seeded = Rev(seed + "/.git", "HEAD");
    const auto urls = Urls(kAlice, "r");
    for (const auto &url : urls) {
        SCOPED_TRACE(url.first);
        RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Rev(tmp + "/" + url.first + "/.git", "HEAD"), seeded);
    }

    // The cached repository: origin in the depot, the two hooks.
    const std::string cache = Cache("r");
    RunResult origin = Git(kAlice, {"-c", "safe.directory=*", "--git-dir=" + cache, "config",
                                    "remote.origin.url"});
    EXPECT_EQ(Trim(origin.output), "v9qb://" + s->v9Port + "/depot/r.git");
    for (const char *hook : {"pre-receive", "post-receive"}) {
        const std::string path = cache + "/hooks/" + hook;
        EXPECT_EQ(clienttest::ReadFile(path), std::string("#! /bin/sh\nkorvo --") + hook + "\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << hook;
    }

    // A change in the depot reaches every clone's fetch.
    Commit(seed, "README", "second");
    GitOk({"push", "-q", s->standin.root + "/repos/depot/r.git", "main"}, seed);
    const std::string second = Rev(seed + "/.git", "HEAD");
    for (const auto &url : urls) {
        SCOPED_TRACE(url.first);
        RunResult r = Git(kAlice, {"fetch", "-q"}, tmp + "/" + url.first);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Rev(tmp + "/" + url.first + "/.git", "origin/main"), second);
    }

    // A cache that vanished is made again by the next request.
    {
        DebugCapture quiet;
        ASSERT_TRUE(QB::RemoveDir(cache, true, true));
    }
    RunResult again = Git(kAlice, {"clone", "-q", HttpUrl(kAlice, "r"), tmp + "/again"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(Rev(tmp + "/again/.git", "HEAD"), second);
    EXPECT_EQ(Rev(cache, "refs/heads/main"), second);
}





// One test for all refusals: every test of the suite starts the servers anew
// when the tests run as processes of their own.
TEST_F(KorvoGit, RefusalsCreateNothing) {
    {
        SCOPED_TRACE("strangers");
        StrangersAreRefused();
    }
    {
        SCOPED_TRACE("push without write permission");
        PushWithoutWritePermissionCreatesNothing();
    }
    {
        SCOPED_TRACE("missing repository");
        MissingRepositoryIsNotServed();
    }
    {
        SCOPED_TRACE("mirror");
        MirroredRepositoryRefusesPushes();
    }
    {
        SCOPED_TRACE("nested names");
        NestedNamesAreRefused();
    }
}

TEST_F(KorvoGit, SyncAndRepackFromTheCommandLine) {
    const std::string seed = SeedDepot("maint");
    RunResult synced = Korvo({"sync-repo", "//depot/maint"});
    ASSERT_EQ(synced.status, 0) << synced.output;
    EXPECT_EQ(Rev(Cache("maint"), "refs/heads/main"), Rev(seed + "/.git", "HEAD"));

    // The sync runs no automatic maintenance (repack-repo keeps the cache),
    // even where the cache's own settings would ask for it at two packs.
    const std::string gitDir = "--git-dir=" + Cache("maint");
    GitOk({"-c", "safe.directory=*", gitDir, "repack", "-q", "-d"});
    for (const char *setting : {"gc.autoPackLimit=1", "gc.autoDetach=false"}) {
        const std::string text = setting;
        const size_t eq = text.find('=');
        GitOk({"-c", "safe.directory=*", gitDir, "config", text.substr(0, eq),
               text.substr(eq + 1)});
    }
    Commit(seed, "README", "later");
    GitOk({"push", "-q", s->standin.root + "/repos/depot/maint.git", "main"}, seed);
    synced = Korvo({"sync-repo", "//depot/maint"});
    ASSERT_EQ(synced.status, 0) << synced.output;
    EXPECT_EQ(Rev(Cache("maint"), "refs/heads/main"), Rev(seed + "/.git", "HEAD"));
    RunResult counted = Git(kAlice, {"-c", "safe.directory=*", gitDir, "count-objects", "-v"});
    EXPECT_TRUE(Contains(counted.output, "\npacks: 2\n")) << counted.output;

    // The repack hands one pack to the depot, without a user and refs.
    RunResult repacked = Korvo({"repack-repo", "//depot/maint"});
    ASSERT_EQ(repacked.status, 0) << repacked.output;
    const std::string trace = s->standin.Trace();
    EXPECT_TRUE(Contains(trace, "graph\treceive-pack\t-u\t\t--discard-archives=1\t-n\t//depot/maint"))
        << trace;
    EXPECT_EQ(Rev(s->standin.root + "/repos/depot/maint.git", "refs/heads/main"),
              Rev(seed + "/.git", "HEAD"));

    // Gone from the depot: both refuse, and the cache stays as it was.
    standin::Store store;
    std::string why;
    ASSERT_TRUE(store.Open(s->standin.root, &why)) << why;
    ASSERT_TRUE(store.DeleteRepoSpec("//depot/maint", &why)) << why;
    RunResult r = Korvo({"sync-repo", "//depot/maint"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(Trim(r.output), "Repo not found.");
    r = Korvo({"repack-repo", "//depot/maint"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(Contains(r.output, "Repo not found.")) << r.output;
    EXPECT_EQ(Rev(Cache("maint"), "refs/heads/main"), Rev(seed + "/.git", "HEAD"));
}

// A first sync of a repository with thousands of refs, and a sync that
// brings thousands of new tags, start as many Git commands and hold as many
// depot conversations as those of a repository with three refs, but for
// the one Git run that packs the refs they leave loose.  The Git commands
// are counted by a git of the test's own in GIT_EXEC_PATH: korvo,
// Git and the helper run it for every Git command.
TEST_F(KorvoGit, SyncsCostTheSameForThreeOrThousandsOfRefs) {
    const std::string exec = s->loopback.Fact("VAR") + "/counted-git";
    const std::string runs = exec + "/runs";
    mkdir(exec.c_str(), 0755);
    std::ofstream(exec + "/git") << "#!/bin/sh\necho \"$1 $2\" >> " << runs
                                 << "\nexec /usr/bin/git \"$@\"\n";
    chmod((exec + "/git").c_str(), 0755);
    std::string why;
    ASSERT_TRUE(s->loopback.GiveToAccount(exec, &why)) << why;

    const auto lines = [](const std::string &text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    struct Cost {
        int git = 0, depot = 0;
        std::string what;
    };
    const auto sync = [&](const std::string &name) {
        unlink(runs.c_str());
        const int before = lines(s->standin.Trace());
        Vars env = s->PlainEnv();
        env["KORVO_CONFIG"] = s->config;
        env["PATH"] = s->loopback.Fact("SERVICE_PATH");
        env["HOME"] = s->loopback.Fact("VAR");
        env["GIT_EXEC_PATH"] = exec;
        RunResult r = RunProgram({"/usr/sbin/runuser", "-m", "-u", s->loopback.Account(), "--",
                                  s->loopback.Fact("BIN") + "/korvo", "sync-repo", "//depot/" + name},
                                 env, s->loopback.Fact("VAR"));
        EXPECT_EQ(r.status, 0) << r.output;
        Cost cost;
        cost.what = clienttest::ReadFile(runs);
        cost.git = lines(cost.what);
        cost.depot = lines(s->standin.Trace()) - before;
        EXPECT_EQ(Refs(Cache(name)), Refs(Depot(name)));
        return cost;
    };
    // count tags of the depot at its main.
    const auto tag = [&](const std::string &name, const std::string &prefix, int count) {
        MakeTags(Depot(name), prefix, count, Rev(Depot(name), "refs/heads/main"));
    };

    std::map<int, Cost> first, later;
    for (int count : {3, 3000}) {
        SCOPED_TRACE(count);
        const std::string name = "refs" + std::to_string(count);
        const std::string seed = SeedDepot(name);
        tag(name, "a", count);
        first[count] = sync(name);
        // New tags of a commit the cache lacks.
        Commit(seed, "README", "next");
        GitOk({"push", "-q", Depot(name), "main"}, seed);
        tag(name, "b", count);
        later[count] = sync(name);
    }
    for (const auto &kind : {std::make_pair("first sync", &first), std::make_pair("sync", &later)}) {
        SCOPED_TRACE(kind.first);
        const Cost &few = (*kind.second)[3], &many = (*kind.second)[3000];
        EXPECT_GT(few.git, 0);
        EXPECT_LE(many.git, few.git + 2) << "3 refs:\n" << few.what << "3000 refs:\n" << many.what;
        EXPECT_LE(many.depot, few.depot);
    }
}

// Git's tag following through korvo, whose cache syncs through the helper:
// over HTTP and SSH a plain fetch brings an annotated tag of a commit the
// clone has, one of a commit it fetches and a lightweight one; the cache
// has every tag of the depot.
TEST_F(KorvoGit, PlainFetchesFollowTagsOverHttpAndSsh) {
    const std::string name = "followtags";
    const std::string seed = SeedDepot(name);
    const auto tags = [&](const std::string &gitDir) {
        RunResult r = Git(kAlice, {"-c", "safe.directory=*", "--git-dir=" + gitDir, "for-each-ref",
                                   "--format=%(objectname) %(refname)", "refs/tags"});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    };
    const std::pair<std::string, std::string> urls[] = {{"http", HttpUrl(kAlice, name)},
                                                        {"ssh", SshUrl(name)}};
    for (const auto &u : urls) GitOk({"clone", "-q", u.second, tmp + "/" + u.first});
    GitOk({"tag", "-a", "-m", "on a commit the clones have", "old-annotated"}, seed);
    Commit(seed, "README", "next");
    GitOk({"tag", "new-light"}, seed);
    GitOk({"tag", "-a", "-m", "on a new commit", "new-annotated"}, seed);
    GitOk({"push", "-q", Depot(name), "main", "old-annotated", "new-light", "new-annotated"}, seed);
    for (const auto &u : urls) {
        SCOPED_TRACE(u.first);
        const std::string clone = tmp + "/" + u.first;
        GitOk({"fetch", "-q", "origin"}, clone);
        EXPECT_EQ(tags(Depot(name)), tags(clone + "/.git"));
        EXPECT_EQ(Rev(Depot(name), "refs/heads/main"),
                  Rev(clone + "/.git", "refs/remotes/origin/main"));
    }
    EXPECT_EQ(Refs(Cache(name)), Refs(Depot(name)));
}

// A sync that leaves thousands of loose refs in the cache, brought by
// itself or by a push before it, packs them, and the clients see every ref
// as before; a few beside many packed ones wait for more.  A pack that fails leaves the sync standing: the request is
// served, and the log says what failed.
TEST_F(KorvoGit, SyncsLeaveManyRefsPacked) {
    const auto loose = [&](const std::string &name) {
        int files = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(Cache(name) + "/refs"))
            if (entry.is_regular_file()) ++files;
        return files;
    };
    const std::string seed = SeedDepot("packed");
    MakeTags(Depot("packed"), "d", 3000, Rev(Depot("packed"), "refs/heads/main"));

    // The first sync, of an HTTP clone's first request.
    const std::string bare = tmp + "/packed.git";
    GitOk({"clone", "-q", "--bare", HttpUrl(kAlice, "packed"), bare});
    EXPECT_EQ(Refs(bare), Refs(Depot("packed")));
    EXPECT_LT(loose("packed"), 10);

    // receive-pack writes the pushed tags loose; the next request's sync packs them.
    Commit(seed, "README", "pushed");
    GitOk({"remote", "add", "origin", SshUrl("packed")}, seed);
    MakeTags(seed + "/.git", "p", 2000, Rev(seed + "/.git", "HEAD"));
    GitOk({"push", "-q", "origin", "main", "refs/tags/p*:refs/tags/p*"}, seed);
    EXPECT_GE(loose("packed"), 2000);
    GitOk({"fetch", "-q", SshUrl("packed"), "+refs/*:refs/*"}, bare);
    EXPECT_EQ(Refs(bare), Refs(Depot("packed")));
    EXPECT_EQ(Refs(Cache("packed")), Refs(Depot("packed")));
    EXPECT_LT(loose("packed"), 10);

    // A lock that Git finds taken fails the pack, not the clone.
    const std::string lockFile = Cache("packed") + "/packed-refs.lock";
    std::ofstream(lockFile).close();
    MakeTags(Depot("packed"), "l", 600, Rev(Depot("packed"), "refs/heads/main"));
    const size_t mark = LogMark();
    const std::string second = tmp + "/packed-second.git";
    GitOk({"clone", "-q", "--bare", SshUrl("packed"), second});
    EXPECT_EQ(Refs(second), Refs(Depot("packed")));
    const std::string logged = LoggedSince(mark);
    EXPECT_TRUE(Contains(logged, "'pack-refs' '--all') failed; the sync stands, the refs stay unpacked"))
        << logged;
    EXPECT_TRUE(Contains(logged, "'--prune') succeeded")) << logged;
    EXPECT_FALSE(Contains(logged, "'--prune') failed")) << logged;
    EXPECT_GE(loose("packed"), 600);
    unlink(lockFile.c_str());
    RunResult listed = Git(kAlice, {"ls-remote", SshUrl("packed"), "refs/tags/l599"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_LT(loose("packed"), 10);
    EXPECT_EQ(Refs(Cache("packed")), Refs(Depot("packed")));

    // Beside 5,600 packed refs, 150 new ones are too few to rewrite them all.
    MakeTags(Depot("packed"), "g", 150, Rev(Depot("packed"), "refs/heads/main"));
    listed = Git(kAlice, {"ls-remote", SshUrl("packed"), "refs/tags/g149"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_GE(loose("packed"), 150);
    EXPECT_EQ(Refs(Cache("packed")), Refs(Depot("packed")));
}

// After a move of the depot, requests that all sync the same cache at once
// are served in turn, each from a cache at least as new as the depot was
// when it arrived.
TEST_F(KorvoGit, ConcurrentFetchesAfterADepotMoveAllSucceed) {
    const std::string seed = SeedDepot("busy");
    GitOk({"clone", "-q", SshUrl("busy"), tmp + "/busy"});
    // Two rounds: the second must not take the first round's sync for its own.
    const int kRounds = 2, kClients = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Commit(seed, "README", "move " + std::to_string(round));
        GitOk({"push", "-q", "--force", Depot("busy"), "main"}, seed);
        const std::string head = Rev(seed + "/.git", "HEAD");
        std::vector<RunResult> runs(kClients);
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i)
            threads.emplace_back([&, i] {
                runs[i] = Git(kAlice, {"ls-remote", i % 2 ? SshUrl("busy") : HttpUrl(kAlice, "busy"),
                                       "refs/heads/main"});
            });
        for (std::thread &t : threads) t.join();
        int failed = 0;
        for (int i = 0; i < kClients; ++i) {
            const bool ok = runs[i].status == 0 && Contains(runs[i].output, head + "\trefs/heads/main");
            if (!ok && failed++ < 3)
                ADD_FAILURE() << (i % 2 ? "ssh" : "http") << " client " << i << ": status "
                              << runs[i].status << "\n" << runs[i].output;
        }
        ASSERT_EQ(failed, 0);
    }
    GitOk({"fetch", "-q"}, tmp + "/busy");
    EXPECT_EQ(Rev(tmp + "/busy/.git", "origin/main"), Rev(seed + "/.git", "HEAD"));
}

// A sync that fails ends the request with a reply that says so, never with
// silence or an old cache.  The log says why, and every line of it names
// the request: Git's own lines and the remote helper's too.
TEST_F(KorvoGit, AFailedSyncIsAnsweredOnEveryTransport) {
    const std::string seed = SeedDepot("cut");
    GitOk({"clone", "-q", SshUrl("cut"), tmp + "/cut"});
    const std::string says = "The repository could not be brought up to date from the depot.";
    const std::string request = "request of user 'alice' for 'depot/cut.git' from 127.0.0.1: ";
    auto failsOnEveryTransport = [&](const std::string &why) {
        for (const auto &url : Urls(kAlice, "cut")) {
            SCOPED_TRACE(url.first);
            const size_t mark = LogMark();
            RunResult r = Git(kAlice, {"ls-remote", url.second});
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_TRUE(Contains(r.output, says)) << r.output;
            const std::string logged = LoggedSince(mark);
            EXPECT_TRUE(Contains(logged, why)) << logged;
            EXPECT_TRUE(Contains(logged, "remote' 'update' '--prune') failed\n")) << logged;
            // Every line names the request, but the steps logged at every
            // level, which come as they are.
            for (const std::string &line : LogLines(logged)) {
                if (StepLine(line) < 0) {
                    EXPECT_EQ(line.compare(0, request.size(), request), 0) << logged;
                }
            }
        }
    };
    // Git refuses the cache's fetch.
    const std::string cacheGit = "--git-dir=" + Cache("cut");
    GitOk({"-c", "safe.directory=*", cacheGit, "config", "remote.origin.fetch", "::"});
    failsOnEveryTransport("git: fatal: invalid refspec '::'\n");
    EXPECT_TRUE(Contains(clienttest::ReadFile(s->loopback.Path("apache/access.log")),
                         "/depot/cut.git/info/refs?service=git-upload-pack HTTP/1.1\" 503"));

    // The helper cannot store the pack the depot sends.
    GitOk({"-c", "safe.directory=*", cacheGit, "config", "remote.origin.fetch", "+*:*"});
    Commit(seed, "more", "after the clone");
    GitOk({"push", "-q", Depot("cut"), "main"}, seed);
    const std::string packs = Cache("cut") + "/objects/pack";
    struct stat st;
    ASSERT_EQ(stat(packs.c_str(), &st), 0);
    ASSERT_EQ(chmod(packs.c_str(), 0555), 0);
    failsOnEveryTransport("failed to move '");
    ASSERT_EQ(chmod(packs.c_str(), st.st_mode & 07777), 0);
    GitOk({"fetch", "-q"}, tmp + "/cut");
    EXPECT_EQ(Rev(tmp + "/cut/.git", "origin/main"), Rev(seed + "/.git", "HEAD"));
}

// Quarantines that killed pushes left go with the next sync or repack once
// nothing changed in them for an hour; younger ones may be a push at work.
TEST_F(KorvoGit, StaleQuarantinesGoWithTheNextSyncOrRepack) {
    SeedDepot("quar");
    GitOk({"clone", "-q", SshUrl("quar"), tmp + "/quar"});
    const std::string objects = Cache("quar") + "/objects/";
    auto plant = [&](const std::string &name, bool old) {
        ASSERT_EQ(mkdir((objects + name).c_str(), 0775), 0);
        ASSERT_EQ(mkdir((objects + name + "/pack").c_str(), 0775), 0);
        const std::string file = objects + name + "/pack/tmp_pack_x";
        std::ofstream(file) << "part of a pack";
        std::string why;
        ASSERT_TRUE(s->loopback.GiveToAccount(objects + name, &why)) << why;
        if (!old) return;
        const struct timeval aged[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        for (const std::string &path : {file, objects + name + "/pack", objects + name})
            ASSERT_EQ(utimes(path.c_str(), aged), 0);
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"fetch", {}}, {"sync-repo", {"sync-repo", "//depot/quar"}},
        {"repack-repo", {"repack-repo", "//depot/quar"}}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.first);
        plant("tmp_objdir-incoming-old" + run.first, true);
        plant("tmp_objdir-incoming-young" + run.first, false);
        if (run.second.empty()) {
            GitOk({"fetch", "-q"}, tmp + "/quar");
        } else {
            RunResult r = Korvo(run.second);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        EXPECT_FALSE(Exists(objects + "tmp_objdir-incoming-old" + run.first));
        EXPECT_TRUE(Exists(objects + "tmp_objdir-incoming-young" + run.first + "/pack/tmp_pack_x"));
    }
}

// A Git lock file that a killed Git left in a cached repository (a
// pack-refs, a fetch's ref update) goes with the next request once it is
// older than any Git run under korvo's lock can be: its sync then deletes
// and adds refs as the depot did.  A younger one is Git's to wait for, as
// it always does.
TEST_F(KorvoGit, StaleGitLocksGoWithTheNextRequest) {
    const std::string name = "gitlock";
    const std::string seed = SeedDepot(name);
    const std::string head = Rev(seed + "/.git", "HEAD");
    MakeTags(Depot(name), "old", 3, head);
    const std::string work = tmp + "/" + name;
    GitOk({"clone", "-q", SshUrl(name), work});
    auto plant = [&](const std::string &file, time_t age) {
        const std::string path = Cache(name) + "/" + file;
        std::ofstream(path) << head << "\n";
        std::string why;
        ASSERT_TRUE(s->loopback.GiveToAccount(path, &why)) << why;
        const struct timeval then[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        ASSERT_EQ(utimes(path.c_str(), then), 0);
    };
    // What the depot did meanwhile: a tag deleted (which needs the packed
    // refs' lock, the ref being loose or packed) and 300 added; main moved.
    int round = 0;
    auto depotMoves = [&] {
        ++round;
        GitOk({"--git-dir=" + Depot(name), "update-ref", "-d",
               "refs/tags/old" + std::to_string(round - 1)});
        MakeTags(Depot(name), "new" + std::to_string(round) + "-", 300, head);
        Commit(seed, "README", "round " + std::to_string(round));
        GitOk({"push", "-q", Depot(name), "main"}, seed);
    };
    const struct {
        const char *lock;
        bool http;
    } stale[] = {{"packed-refs.lock", true}, {"refs/heads/main.lock", false}};
    for (const auto &c : stale) {
        SCOPED_TRACE(c.lock);
        plant(c.lock, 2 * 3600);
        depotMoves();
        const size_t mark = LogMark();
        const std::string clone = tmp + "/" + name + "-" + std::to_string(round);
        GitOk({"clone", "-q", c.http ? HttpUrl(kAlice, name) : SshUrl(name), clone});
        GitOk({"fetch", "-q", "--prune", "--prune-tags", "origin"}, work);
        GitOk({"pull", "-q", "--ff-only"}, work);
        EXPECT_FALSE(Exists(Cache(name) + "/" + c.lock));
        ExpectInStep(name, work);
        EXPECT_EQ(Refs(clone + "/.git"), Refs(work + "/.git"));
        std::vector<std::string> removed;
        for (const std::string &line : LogLines(LoggedSince(mark)))
            if (Contains(line, "removed the stale Git lock ")) removed.push_back(line);
        ASSERT_EQ(removed.size(), 1u) << LoggedSince(mark);
        EXPECT_TRUE(Contains(removed[0], "depot/" + name + ".git/" + c.lock)) << removed[0];
    }

    // A lock five minutes old may be a Git at work: it stays, and the sync
    // that needs it fails as Git fails.
    plant("packed-refs.lock", 300);
    depotMoves();
    const size_t mark = LogMark();
    RunResult r = Git(kAlice, {"fetch", "-q", "--prune"}, work);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Exists(Cache(name) + "/packed-refs.lock"));
    EXPECT_FALSE(Contains(LoggedSince(mark), "removed the stale Git lock")) << LoggedSince(mark);
    ASSERT_EQ(unlink((Cache(name) + "/packed-refs.lock").c_str()), 0);
    GitOk({"fetch", "-q", "--prune", "--prune-tags", "origin"}, work);
    GitOk({"pull", "-q", "--ff-only"}, work);
    ExpectInStep(name, work);
}

// poll-repos brings cached repositories up to date: those the server spec
// of its service id lists (a push through the service adds the repository
// there), or those it is given.
TEST_F(KorvoGit, PollReposSyncsListedAndNamedRepositories) {
    std::string why;
    ASSERT_TRUE(s->Admin({"server", "set", "edge-poll", "Services=korvo"}, &why)) << why;
    std::string text = clienttest::ReadFile(s->config);
    const std::string noId = "\"serverId\": \"\"";
    ASSERT_NE(text.find(noId), std::string::npos) << text;
    text.replace(text.find(noId), noId.size(), "\"serverId\": \"edge-poll\"");
    const std::string config = s->loopback.Fact("ETC") + "/korvo-poll.json";
    std::ofstream(config) << text;
    chmod(config.c_str(), 0644);

    const std::string listed = SeedDepot("listed"), named = SeedDepot("named");
    for (const char *repo : {"//depot/listed", "//depot/named"}) {
        RunResult r = Korvo({"sync-repo", repo});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // A push into the depot puts //depot/listed on the server's list: git
    // with the remote helper and the service's settings, past the cache.
    Commit(listed, "NEWS", "pushed");
    Vars env = s->PlainEnv();
    env["PATH"] = std::string(KORVO_BINARY_DIR) + ":/usr/bin:/bin";
    env["KORVO_CONFIG"] = s->config;
    RunResult pushed = RunProgram(
        {"git", "push", "-q", "v9qb://alice@" + s->v9Port + "/depot/listed", "main"}, env, listed);
    ASSERT_EQ(pushed.status, 0) << pushed.output;
    const std::string listedHead = Rev(listed + "/.git", "HEAD");
    EXPECT_EQ(Rev(s->standin.root + "/repos/depot/listed.git", "refs/heads/main"), listedHead);

    // A new commit straight into the depot.
    Commit(named, "NEWS", "depot-side");
    GitOk({"push", "-q", s->standin.root + "/repos/depot/named.git", "main"}, named);
    const std::string namedHead = Rev(named + "/.git", "HEAD");
    ASSERT_NE(Rev(Cache("listed"), "refs/heads/main"), listedHead);
    ASSERT_NE(Rev(Cache("named"), "refs/heads/main"), namedHead);

    RunResult r = Korvo({"poll-repos"}, config);
    ASSERT_EQ(r.status, 0) << r.output;
    // The sync's own Git output goes to the log, so the line ends the
    // output, and the runner drops the output's last line end.
    EXPECT_EQ(r.output, "Polling repo: //depot/listed\n") << r.output;
    EXPECT_FALSE(Contains(r.output, "//depot/named")) << r.output;
    EXPECT_EQ(Rev(Cache("listed"), "refs/heads/main"), listedHead);
    EXPECT_NE(Rev(Cache("named"), "refs/heads/main"), namedHead);

    // Names given: exactly those, the server's list not asked.
    r = Korvo({"poll-repos", "//depot/named"}, config);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Polling repo: //depot/named\n")) << r.output;
    EXPECT_FALSE(Contains(r.output, "//depot/listed")) << r.output;
    EXPECT_EQ(Rev(Cache("named"), "refs/heads/main"), namedHead);
}

TEST_F(KorvoGit, PushesReachTheDepotOverBothTransports) {
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("push-") + transport;
        SeedDepot(name);
        const std::string url = AliceUrl(transport, name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", url, work});

        // A new branch, an update, a deletion: each lands in the depot,
        // and the default branch is there, so nothing is warned about.
        GitOk({"checkout", "-q", "-b", "topic"}, work);
        Commit(work, "topic.txt", "on a topic");
        RunResult r = Git(kAlice, {"push", "origin", "topic"}, work);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(Contains(r.output, "does not exist")) << r.output;
        ExpectInStep(name, work);

        GitOk({"checkout", "-q", "main"}, work);
        Commit(work, "README", "main moves on");
        GitOk({"push", "-q", "origin", "main"}, work);
        ExpectInStep(name, work);

        GitOk({"push", "-q", "origin", ":topic"}, work);
        GitOk({"branch", "-q", "-D", "topic"}, work);
        ExpectInStep(name, work);

        // A fresh clone sees the pushed history.
        GitOk({"clone", "-q", url, work + "-again"});
        EXPECT_EQ(Rev(work + "-again/.git", "HEAD"), Rev(work + "/.git", "main"));
    }
}

TEST_F(KorvoGit, DepotRefusalFailsThePushAndKeepsTheCache) {
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("refused-") + transport;
        SeedDepot(name);
        const std::string url = AliceUrl(transport, name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", url, work});
        Commit(work, "README", "too late");
        const std::string cached = Rev(Cache(name), "refs/heads/main");

        // Another writer moves main after the sync, before the depot
        // takes the forwarded push.
        std::string why;
        ASSERT_TRUE(s->Admin({"fault", "set", "move-ref-on-push", "1"}, &why)) << why;
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"push", "origin", "main"}, work);
        ASSERT_TRUE(s->Admin({"fault", "clear", "move-ref-on-push"}, &why)) << why;
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "remote:  ! ")) << r.output;
        EXPECT_TRUE(Contains(r.output, "pre-receive hook declined")) << r.output;
        // The log tells the same: the forwarded push failed, for alice's
        // push to this repository, whichever transport brought it.
        const std::string logged = LoggedSince(mark);
        EXPECT_TRUE(Contains(logged, "request of user 'alice' for 'depot/" + name +
                                         ".git' from 127.0.0.1: RunCmd("))
            << logged;
        EXPECT_TRUE(Contains(logged, "git remote-v9qb origin v9qb://")) << logged;
        EXPECT_TRUE(Contains(logged, ") refused 1 of the 1 updates it was sent\n")) << logged;
        for (const std::string &line : LogLines(logged))
            EXPECT_FALSE(Contains(line, "git remote-v9qb origin") && Contains(line, "succeeded"))
                << logged;
        EXPECT_EQ(Rev(Cache(name), "refs/heads/main"), cached);
        EXPECT_NE(Rev(Depot(name), "refs/heads/main"), Rev(work + "/.git", "main"));

        // Once in step again the same push goes through.
        GitOk({"pull", "-q", "--rebase", "origin", "main"}, work);
        GitOk({"push", "-q", "origin", "main"}, work);
        ExpectInStep(name, work);
    }
}

// A hook that fails under a push over HTTP runs with the CGI request's
// environment, yet its message is relayed to the client as text: Git
// shows it as "remote:" lines, never as a reply's headers.  Here the
// pre-receive hook cannot make its private directory (TMPDIR is not
// writable for the service account).
TEST_F(KorvoGit, HookFailureReachesThePusherAsText) {
    const std::string tmpdir = s->loopback.Fact("VAR") + "/tmp";
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("hookfail-") + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        Commit(work, "README", "not forwarded");
        const std::string cached = Rev(Cache(name), "refs/heads/main");
        const std::string depot = Rev(Depot(name), "refs/heads/main");

        ASSERT_EQ(chmod(tmpdir.c_str(), 0500), 0);
        RunResult r = Git(kAlice, {"push", "origin", "main"}, work);
        ASSERT_EQ(chmod(tmpdir.c_str(), 0700), 0);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "remote: Unable to create a directory for the pushed ref "
                                       "updates in " + tmpdir + ": Permission denied."))
            << r.output;
        EXPECT_TRUE(Contains(r.output, "pre-receive hook declined")) << r.output;
        for (const char *header : {"Status:", "Content-Type:", "Content-Length:", "WWW-Authenticate:"})
            EXPECT_FALSE(Contains(r.output, header)) << r.output;
        EXPECT_EQ(Rev(Cache(name), "refs/heads/main"), cached);
        EXPECT_EQ(Rev(Depot(name), "refs/heads/main"), depot);
    }
}

TEST_F(KorvoGit, PushCreatesARepositoryForWhoMay) {
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("made-") + transport;
        const std::string url = AliceUrl(transport, name);
        const std::string work = tmp + "/" + name;
        GitOk({"init", "-q", "-b", "main", work});
        Commit(work, "README", "new repository");
        GitOk({"checkout", "-q", "-b", "dev"}, work);
        Commit(work, "dev.txt", "on dev");
        RunResult r = Git(kAlice, {"push", url, "main", "dev"}, work);
        ASSERT_EQ(r.status, 0) << r.output;
        ExpectInStep(name, work);
        RunResult clone = Git(kAlice, {"clone", "-q", "-b", "dev", url, work + "-clone"});
        ASSERT_EQ(clone.status, 0) << clone.output;
        EXPECT_EQ(Rev(work + "-clone/.git", "HEAD"), Rev(work + "/.git", "dev"));
    }
}


// Real git-lfs negotiates a batch with korvo: an object the depot holds
// already is offered for download, so the push needs no transfer.
TEST_F(KorvoGit, GitLfsNegotiatesABatch) {
    const std::string work = SeedDepot("lfsbatch");
    GitOk({"remote", "add", "origin", HttpUrl(kAlice, "lfsbatch")}, work);
    GitOk({"lfs", "install", "--local"}, work);
    GitOk({"lfs", "track", "*.bin"}, work);
    const std::string content = "large object\n";
    std::ofstream(work + "/a.bin") << content;
    GitOk({"add", ".gitattributes", "a.bin"}, work);
    GitOk({"commit", "-q", "-m", "lfs"}, work);
    RunResult ls = Git(kAlice, {"lfs", "ls-files", "--long"}, work);
    ASSERT_EQ(ls.status, 0) << ls.output;
    const std::string oid = ls.output.substr(0, 64);
    ASSERT_EQ(oid.find_first_not_of("0123456789abcdef"), std::string::npos) << ls.output;
    standin_test::HoldLfsObject(s->standin.root, "//depot/lfsbatch", oid, content);

    RunResult push = s->loopback.Git({"lfs", "push", "origin", "main"}, work,
                                     {{"GIT_SSH_COMMAND", s->sshCommand.at("alice")},
                                      {"GIT_TRACE", "1"}, {"GIT_CURL_VERBOSE", "1"}});
    EXPECT_EQ(push.status, 0) << push.output;
    EXPECT_TRUE(Contains(push.output, "objects/batch")) << push.output;
    EXPECT_TRUE(Contains(push.output, "{\"objects\":[{\"actions\":{\"download\":")) << push.output;
    EXPECT_TRUE(Contains(push.output, "\\/depot\\/lfsbatch.git\\/info\\/lfs\\/objects\\/" + oid)) << push.output;
    EXPECT_TRUE(Contains(clienttest::ReadFile(s->standin.root + "/trace"), "lfs-stat"));
}

using standin_test::Bytes;
using standin_test::FilesBelow;
using standin_test::Occurrences;
using standin_test::Sha256;

// Git LFS objects go up with a push through Apache and korvo into the
// depot, and come down into fresh clones: from korvo's cache while it
// has them, fetched from the depot once when it does not.
TEST_F(KorvoGit, GitLfsObjectsReachTheDepotAndFreshClones) {
    const std::string name = "lfsobjects";
    const std::string work = SeedDepot(name);
    GitOk({"remote", "add", "origin", HttpUrl(kAlice, name)}, work);
    GitOk({"lfs", "install", "--local"}, work);
    GitOk({"lfs", "track", "*.bin"}, work);
    const std::map<std::string, std::string> files = {
        {"a.bin", Bytes(65536, 1)}, {"b.bin", Bytes(65537, 2)}, {"c.bin", "small object\n"}};
    for (const auto &f : files) std::ofstream(work + "/" + f.first, std::ios::binary) << f.second;
    GitOk({"add", ".gitattributes", "a.bin", "b.bin", "c.bin"}, work);
    GitOk({"commit", "-q", "-m", "lfs objects"}, work);
    RunResult push = Git(kAlice, {"push", "origin", "main"}, work);
    ASSERT_EQ(push.status, 0) << push.output;
    for (const auto &f : files) {
        const std::string oid = Sha256(f.second);
        EXPECT_TRUE(clienttest::ReadFile(standin::LfsMemberPath(s->standin.root, "//depot/" + name,
                                                                oid)) == f.second)
            << f.first;
        EXPECT_TRUE(clienttest::ReadFile(Cache(name) + "/lfs/objects/" + oid.substr(0, 2) + "/" +
                                         oid.substr(2, 2) + "/" + oid) == f.second)
            << f.first;
    }

    const std::string trace = s->standin.root + "/trace";
    auto freshClone = [&](const std::string &dir) {
        RunResult clone = s->loopback.Git({"clone", "-q", HttpUrl(kAlice, name), dir}, tmp,
                                          {{"GIT_LFS_SKIP_SMUDGE", "1"}});
        ASSERT_EQ(clone.status, 0) << clone.output;
        GitOk({"lfs", "install", "--local"}, dir);
        GitOk({"lfs", "pull"}, dir);
        for (const auto &f : files)
            EXPECT_TRUE(clienttest::ReadFile(dir + "/" + f.first) == f.second) << dir << " " << f.first;
    };
    const size_t fetchesBefore = Occurrences(clienttest::ReadFile(trace), "lfs-fetch");
    freshClone(tmp + "/from-cache");
    EXPECT_EQ(Occurrences(clienttest::ReadFile(trace), "lfs-fetch"), fetchesBefore);

    // Without them in the cache, each object is fetched from the depot once.
    ASSERT_TRUE(QB::RemoveDir(Cache(name) + "/lfs", true, true));
    freshClone(tmp + "/from-depot");
    EXPECT_EQ(Occurrences(clienttest::ReadFile(trace), "lfs-fetch"), fetchesBefore + files.size());
    freshClone(tmp + "/from-cache-again");
    EXPECT_EQ(Occurrences(clienttest::ReadFile(trace), "lfs-fetch"), fetchesBefore + files.size());
}

// Object requests as any HTTP client makes them, on a cached repository:
// a body that is not its object is refused with 400 and leaves nothing
// anywhere; an object the depot lacks is 404 and leaves no folder; an
// empty object goes up and comes down.
TEST_F(KorvoGit, LfsObjectRequestsOverHttp) {
    const std::string name = "lfsput";
    SeedDepot(name);
    GitOk({"clone", "-q", HttpUrl(kAlice, name), tmp + "/cached"});
    auto curl = [&](const std::string &method, const std::string &oid, const std::string &body,
                    std::string *reply) {
        const std::string in = tmp + "/body", out = tmp + "/reply";
        std::ofstream(in, std::ios::binary) << body;
        std::vector<std::string> argv = {"curl", "-s", "-i", "-o", out, "-w", "%{http_code}",
                                         "-u", "alice:alice-pw", "-H", "Expect:", "-X", method};
        if (method == "PUT") argv.insert(argv.end(), {"--data-binary", "@" + in});
        argv.push_back(s->loopback.Fact("HTTP_URL") + "/depot/" + name + ".git/info/lfs/objects/" + oid);
        RunResult r = RunProgram(argv, s->PlainEnv());
        *reply = clienttest::ReadFile(out);
        return r.output;
    };
    const std::string content = Bytes(100000, 3);
    const std::string oid = Sha256(content);
    std::string wrong = content;
    wrong[99999] ^= 1;
    std::string reply;
    for (const std::string &body : {wrong, content.substr(0, 65536), std::string()}) {
        EXPECT_EQ(curl("PUT", oid, body, &reply), "400");
        EXPECT_TRUE(Contains(reply, "\"message\": \"The uploaded data is not LFS object " + oid))
            << reply;
    }
    EXPECT_EQ(FilesBelow(Cache(name) + "/lfs"), 0);
    EXPECT_EQ(FilesBelow(s->standin.root + "/lfs/depot/" + name + ".git"), 0);
    // An object the depot does not hold is not found, in words apart.
    EXPECT_EQ(curl("GET", oid, "", &reply), "404") << reply;
    EXPECT_TRUE(Contains(reply, "\"message\": \"Unable to fetch LFS object. Object " + oid))
        << reply;
    EXPECT_FALSE(Exists(Cache(name) + "/lfs/objects/" + oid.substr(0, 2)));

    const std::string empty = Sha256("");
    EXPECT_EQ(curl("PUT", empty, "", &reply), "200") << reply;
    EXPECT_EQ(curl("GET", empty, "", &reply), "200") << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
    EXPECT_TRUE(clienttest::ReadFile(standin::LfsMemberPath(s->standin.root, "//depot/" + name, empty)).empty());
}

// The object routes refuse as the Git routes do: 401 only for a wrong
// password, 403 for a reader's upload, and one 404 in the same words for
// a repository the user may not read and for one the depot does not have;
// the reason is the body's "message".  Nothing is stored for a refusal.
TEST_F(KorvoGit, LfsObjectRefusalsAnswerAsGitHostsDo) {
    SeedDepot("lfsrefused");
    const std::string content = "refused object\n";
    const std::string oid = Sha256(content);
    const std::string in = tmp + "/body", out = tmp + "/reply";
    std::ofstream(in, std::ios::binary) << content;
    auto curl = [&](const std::string &credentials, const std::string &method,
                    const std::string &name, std::string *message) {
        std::vector<std::string> argv = {"curl", "-s", "-o", out, "-w", "%{http_code}", "-u",
                                         credentials, "-H", "Expect:", "-X", method};
        if (method == "PUT") argv.insert(argv.end(), {"--data-binary", "@" + in});
        argv.push_back(s->loopback.Fact("HTTP_URL") + "/depot/" + name + ".git/info/lfs/objects/" + oid);
        RunResult r = RunProgram(argv, s->PlainEnv());
        *message = clienttest::ReadFile(out);
        return r.output;
    };
    auto notFound = [](const std::string &name, const std::string &user) {
        return "\"message\": \"No read permission: repository //depot/" + name +
               " not found or not readable by '" + user + "'.\"";
    };
    const struct {
        const char *what;
        std::string credentials, method, name, status, says;
    } cases[] = {
        {"wrong password", "alice:wrong", "GET", "lfsrefused", "401", "User is not authenticated"},
        {"wrong password, upload", "alice:wrong", "PUT", "lfsrefused", "401",
         "User is not authenticated"},
        {"a reader's upload", "carol:carol-pw", "PUT", "lfsrefused", "403",
         "No write-all permission"},
        {"a stranger's download", "bob:bob-pw", "GET", "lfsrefused", "404",
         notFound("lfsrefused", "bob")},
        {"a stranger's upload", "bob:bob-pw", "PUT", "lfsrefused", "404",
         notFound("lfsrefused", "bob")},
        {"a repository the depot lacks", "bob:bob-pw", "GET", "lfsnowhere", "404",
         notFound("lfsnowhere", "bob")},
        {"a repository the depot lacks, for a reader", "carol:carol-pw", "GET", "lfsnowhere",
         "404", notFound("lfsnowhere", "carol")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(curl(c.credentials, c.method, c.name, &message), c.status) << message;
        EXPECT_TRUE(Contains(message, c.says)) << message;
    }
    EXPECT_FALSE(Exists(Cache("lfsrefused")));
    EXPECT_FALSE(Exists(Cache("lfsnowhere")));
    EXPECT_FALSE(Exists(standin::LfsMemberPath(s->standin.root, "//depot/lfsrefused", oid)));
}

// The objects below a cached repository's lfs folder that are not whole,
// right objects under their own id ("" when there are none), and what its
// folder of temporaries holds.
std::string NotObjects(const std::string &lfs) {
    std::string wrong;
    for (const QB::DirEntry &e : QB::ListDir(lfs + "/objects", "", -1)) {
        if (!e.isFile) continue;
        const std::string path = e.dir + "/" + e.name;
        if (Sha256(clienttest::ReadFile(path)) != e.name) wrong += path + " ";
    }
    for (const QB::DirEntry &e : QB::ListDir(lfs + "/korvo-tmp", "", -1))
        if (e.name != "." && e.name != "..") wrong += e.dir + "/" + e.name + " ";
    return wrong;
}

// A request whose body never ends as HTTP says: the client announces
// size bytes, sends sent of them and then either half-closes its side and
// waits for the answer, or resets the connection.  headers: more header
// lines, each ended by CR LF.
void CutShortRequest(const std::string &port, const std::string &method, const std::string &path,
                     const std::string &headers, const std::string &body, size_t sent,
                     bool reset) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string head = method + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                             Base64("alice:alice-pw") + "\r\n" + headers + "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, sent);
    ASSERT_EQ(QB::WriteString(fd, head), static_cast<int>(head.size()));
    // korvo is writing what arrived when the client gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (reset) {
        const linger now = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        shutdown(fd, SHUT_WR);
        char buffer[4096];
        pollfd in = {fd, POLLIN, 0};
        while (poll(&in, 1, 60000) > 0 && read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    close(fd);
}

void CutShortPut(const std::string &port, const std::string &path, const std::string &body,
                 size_t sent, bool reset) {
    CutShortRequest(port, "PUT", path, "", body, sent, reset);
}

// Uploads cut short, by a reset or by a body shorter than announced, of a
// repository in the cache and of one not cached: once korvo has ended
// (the web server ends it), nothing of them is left, and the object goes
// up whole afterwards.
TEST_F(KorvoGit, InterruptedUploadsLeaveNothing) {
    SeedDepot("lfscut");
    GitOk({"clone", "-q", HttpUrl(kAlice, "lfscut"), tmp + "/cached"});
    SeedDepot("lfscutnew");
    const std::string content = Bytes(3 << 20, 7);
    const std::string oid = Sha256(content);
    const std::string root = s->loopback.Fact("REPOS");
    for (const char *name : {"lfscut", "lfscutnew"}) {
        for (bool reset : {false, true}) {
            SCOPED_TRACE(std::string(name) + (reset ? ", reset" : ", half-closed"));
            CutShortPut(s->loopback.Fact("HTTP_PORT"),
                        "/depot/" + std::string(name) + ".git/info/lfs/objects/" + oid, content,
                        content.size() / 3, reset);
            ASSERT_TRUE(WaitForProcesses(false));
            EXPECT_EQ(NotObjects(Cache("lfscut") + "/lfs"), "");
            EXPECT_FALSE(Exists(Cache("lfscutnew"))) << "an LFS request made a cached repository";
            EXPECT_EQ(FilesBelow(root + "/.korvo-lfs-tmp"), 0);
            EXPECT_FALSE(Exists(standin::LfsMemberPath(s->standin.root, "//depot/" + std::string(name), oid)));
        }
    }
    const std::string body = tmp + "/body";
    std::ofstream(body, std::ios::binary) << content;
    for (const char *name : {"lfscut", "lfscutnew"}) {
        RunResult r = RunProgram({"curl", "-sf", "-o", "/dev/null", "-u", "alice:alice-pw", "-H",
                                  "Expect:", "-T", body,
                                  s->loopback.Fact("HTTP_URL") + "/depot/" + name +
                                      ".git/info/lfs/objects/" + oid},
                                 s->PlainEnv());
        EXPECT_EQ(r.status, 0) << name << ": " << r.output;
    }
    EXPECT_TRUE(clienttest::ReadFile(Cache("lfscut") + "/lfs/objects/" + oid.substr(0, 2) + "/" +
                                     oid.substr(2, 2) + "/" + oid) == content);
    EXPECT_EQ(NotObjects(Cache("lfscut") + "/lfs"), "");
    EXPECT_FALSE(Exists(Cache("lfscutnew")));
}

// LFS requests for a repository korvo has not cached yet (a reader's
// download of an object the depot lacks, a writer's upload and download)
// make nothing that passes for a cached repository: clones over HTTP and
// SSH work afterwards.  A folder an older korvo left there that holds LFS
// objects alone is made a repository by the next sync, never served.
TEST_F(KorvoGit, LfsRequestsLeaveUncachedRepositoriesCloneable) {
    auto curl = [&](const User &user, const std::string &method, const std::string &name,
                    const std::string &oid, const std::string &bodyFile = "") {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                         "-u", std::string(user.name) + ":" + user.password,
                                         "-H", "Expect:", "-X", method};
        if (!bodyFile.empty()) argv.insert(argv.end(), {"--data-binary", "@" + bodyFile});
        argv.push_back(s->loopback.Fact("HTTP_URL") + "/depot/" + name + ".git/info/lfs/objects/" + oid);
        return RunProgram(argv, s->PlainEnv()).output;
    };
    const std::string content = "an object\n";
    const std::string oid = Sha256(content);
    const std::string body = tmp + "/body";
    std::ofstream(body, std::ios::binary) << content;
    SeedDepot("lfsfirst");
    EXPECT_EQ(curl(kCarol, "GET", "lfsfirst", Sha256("not there")), "404");
    EXPECT_EQ(curl(kAlice, "PUT", "lfsfirst", oid, body), "200");
    EXPECT_EQ(curl(kCarol, "GET", "lfsfirst", oid), "200");
    EXPECT_FALSE(Exists(Cache("lfsfirst")));
    for (const auto &url : {std::make_pair("http", HttpUrl(kAlice, "lfsfirst")),
                            std::make_pair("ssh", SshUrl("lfsfirst"))}) {
        SCOPED_TRACE(url.first);
        RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
        EXPECT_EQ(r.status, 0) << r.output;
    }

    SeedDepot("lfsleft");
    ASSERT_TRUE(QB::MakeDirectory(Cache("lfsleft") + "/lfs/objects/" + oid.substr(0, 2) + "/" +
                                      oid.substr(2, 2), 0775, true));
    std::ofstream(Cache("lfsleft") + "/lfs/objects/" + oid.substr(0, 2) + "/" + oid.substr(2, 2) +
                  "/" + oid) << content;
    std::string why;
    ASSERT_TRUE(s->loopback.GiveToAccount(Cache("lfsleft"), &why)) << why;
    for (const auto &url : {std::make_pair("http", HttpUrl(kAlice, "lfsleft")),
                            std::make_pair("ssh", SshUrl("lfsleft"))}) {
        SCOPED_TRACE(url.first);
        RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/left-" + url.first});
        EXPECT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(curl(kCarol, "GET", "lfsleft", oid), "200");
}

// git-lfs-authenticate run directly over SSH: "{}" for a user who may use
// the repository that way, a refusal for the others.
TEST_F(KorvoGit, GitLfsAuthenticateOverSsh) {
    SeedDepot("lfsauth");
    const struct {
        User user;
        const char *operation;
        bool answered;
    } cases[] = {
        {kAlice, "download", true}, {kAlice, "upload", true}, {kCarol, "download", true},
        {kCarol, "upload", false},  {kBob, "download", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user.name) + " " + c.operation);
        RunResult r = RunProgram({"sh", "-c", s->sshCommand.at(c.user.name) + " \"$1\" \"$2\"", "ssh",
                                  s->loopback.Fact("SSH_HOST"),
                                  std::string("git-lfs-authenticate depot/lfsauth.git ") + c.operation},
                                 s->loopback.ClientEnv());
        if (c.answered) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Trim(r.output), "{}");
        } else {
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_FALSE(Contains(r.output, "{}")) << r.output;
        }
    }
}

// An SSH clone gets its LFS objects from korvo's HTTP service once lfs.url
// names it, as the README tells (git-lfs-authenticate names no endpoint).
TEST_F(KorvoGit, AnSshCloneTakesItsLfsObjectsFromTheUrlItIsGiven) {
    const std::string work = SeedDepot("lfsssh");
    GitOk({"lfs", "install", "--local"}, work);
    GitOk({"lfs", "track", "*.bin"}, work);
    const std::string content = "an object for an SSH clone\n";
    std::ofstream(work + "/a.bin") << content;
    GitOk({"add", ".gitattributes", "a.bin"}, work);
    GitOk({"commit", "-q", "-m", "lfs"}, work);
    GitOk({"push", "-q", HttpUrl(kAlice, "lfsssh"), "main"}, work);

    const std::string clone = tmp + "/clone";
    RunResult r = s->loopback.Git({"clone", "-q", SshUrl("lfsssh"), clone}, tmp,
                                  {{"GIT_SSH_COMMAND", s->sshCommand.at("alice")},
                                   {"GIT_LFS_SKIP_SMUDGE", "1"}});
    ASSERT_EQ(r.status, 0) << r.output;
    GitOk({"lfs", "install", "--local"}, clone);
    GitOk({"config", "lfs.url", HttpUrl(kAlice, "lfsssh") + "/info/lfs"}, clone);
    GitOk({"lfs", "pull"}, clone);
    EXPECT_EQ(clienttest::ReadFile(clone + "/a.bin"), content);
}

TEST_F(KorvoGit, PostReceiveWarnsOfAMissingDefaultBranch) {
    // The depot names a default branch that nobody pushed.
    const std::string work = tmp + "/work";
    SeedDepot("nodefault");
    standin::Store store;
    std::string why;
    ASSERT_TRUE(store.Open(s->standin.root, &why)) << why;
    ASSERT_TRUE(store.SetRepoSpec("//depot/nodefault", {{"Repo", "//depot/nodefault"},
                                                       {"Owner", "alice"},
                                                       {"DefaultBranch", "trunk"}},
                                  &why))
        << why;
    GitOk({"clone", "-q", "-b", "main", HttpUrl(kAlice, "nodefault"), work});
    Commit(work, "README", "warned");
    RunResult r = Git(kAlice, {"push", "origin", "main"}, work);
    ASSERT_EQ(r.status, 0) << r.output;  // accepted all the same
    // Git pads each "remote:" line to clear the progress display.
    for (const char *line : {"remote: DefaultBranch ref is \"trunk\", but this ref does not exist.",
                             "remote: Consider asking the admin for repo \"depot/nodefault.git\"",
                             "remote: to set its default branch to a valid ref so that",
                             "remote: \"git clone\" and \"git checkout\" can check out",
                             "remote: without specifying a branch name."})
        EXPECT_TRUE(Contains(r.output, line)) << r.output;
    ExpectInStep("nodefault", work);

    // A new repository with another branch only: the push that makes it
    // makes that branch its default, so nothing is warned about.
    const std::string other = tmp + "/other";
    GitOk({"init", "-q", "-b", "feature", other});
    Commit(other, "README", "feature only");
    r = Git(kAlice, {"push", SshUrl("onlyfeature"), "feature"}, other);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Contains(r.output, "does not exist")) << r.output;
    ExpectInStep("onlyfeature", other);

    // Its default branch cleared, the cache's HEAD names a branch it lacks.
    ASSERT_TRUE(store.SetRepoSpec("//depot/onlyfeature",
                                  {{"Repo", "//depot/onlyfeature"}, {"Owner", "alice"}}, &why))
        << why;
    Commit(other, "README", "feature moves on");
    r = Git(kAlice, {"push", SshUrl("onlyfeature"), "feature"}, other);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "remote: HEAD ref is \"")) << r.output;
    EXPECT_TRUE(Contains(r.output, "ref does not exist.")) << r.output;
    ExpectInStep("onlyfeature", other);
}

// At the default levels a request that went well writes only the steps
// that korvo and the helper log at every level (kStepLines): no trace and
// no failure, Git's first request without credentials included.  A
// refusal adds its one failure line, naming the user, the repository and
// the client's address.
TEST_F(KorvoGit, TheDefaultLevelsLogOnlyTheFixedStepsAndNamedFailures) {
    const std::string seed = SeedDepot("quiet");
    size_t mark = LogMark();
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string work = tmp + "/quiet-" + transport;
        GitOk({"clone", "-q", AliceUrl(transport, "quiet"), work});
        GitOk({"fetch", "-q"}, work);
        Commit(work, std::string("from-") + transport, "pushed over " + std::string(transport));
        GitOk({"pull", "-q", "--rebase", "origin", "main"}, work);
        GitOk({"push", "-q", "origin", "main"}, work);
        const std::string tag = std::string("v-") + transport;
        GitOk({"tag", tag}, work);
        GitOk({"push", "-q", "origin", tag}, work);
        GitOk({"push", "-q", "origin", ":refs/tags/" + tag}, work);
        // A push that makes its repository.
        const std::string made = work + "-new";
        GitOk({"init", "-q", "-b", "main", made});
        Commit(made, "README", "new repository");
        GitOk({"push", "-q", AliceUrl(transport, std::string("quiet-new-") + transport), "main"},
              made);
    }
    // Git LFS objects up and down.
    const std::string lfs = tmp + "/quiet-http";
    GitOk({"pull", "-q", "--rebase", "origin", "main"}, lfs);
    GitOk({"lfs", "install", "--local"}, lfs);
    GitOk({"lfs", "track", "*.bin"}, lfs);
    std::ofstream(lfs + "/a.bin") << "large object\n";
    GitOk({"add", ".gitattributes", "a.bin"}, lfs);
    GitOk({"commit", "-q", "-m", "lfs"}, lfs);
    GitOk({"push", "-q", "origin", "main"}, lfs);
    GitOk({"clone", "-q", HttpUrl(kAlice, "quiet"), tmp + "/quiet-lfs"});
    GitOk({"lfs", "pull"}, tmp + "/quiet-lfs");
    RunResult plain = RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                  s->loopback.Fact("HTTP_URL") +
                                      "/depot/quiet.git/info/refs?service=git-upload-pack"},
                                 s->PlainEnv());
    EXPECT_EQ(plain.output, "401");
    const std::string logged = LoggedSince(mark);
    std::vector<int> seen(sizeof kStepLines / sizeof kStepLines[0]);
    for (const std::string &line : LogLines(logged)) {
        const int step = StepLine(line);
        if (step < 0)
            ADD_FAILURE() << "not a step line: " << line;
        else
            ++seen[step];
    }
    // These requests take every step of the table.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_GT(seen[i], 0) << kStepLines[i] << "\n" << logged;
    EXPECT_FALSE(Contains(logged, "asked for credentials")) << logged;

    struct Case {
        const char *what;
        std::string url;
    } cases[] = {
        {"http", HttpUrl(kBob, "quiet")},
        {"ssh", SshUrl("quiet")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mark = LogMark();
        RunResult r = Git(kBob, {"clone", "-q", c.url, tmp + "/bob-" + c.what});
        EXPECT_EQ(r.status, 128) << r.output;
        const std::string refused = LoggedSince(mark);
        const std::string request =
            "request of user 'bob' for 'depot/quiet.git' from 127.0.0.1: korvo caught exception: ";
        // One line, the description and who it was for together; a step
        // line that an earlier request wrote late is no failure of bob's.
        int failures = 0;
        for (const std::string &line : LogLines(refused)) {
            if (StepLine(line) >= 0) continue;
            ++failures;
            EXPECT_EQ(line.compare(0, request.size(), request), 0) << refused;
            EXPECT_TRUE(Contains(line, "No read permission")) << refused;
        }
        EXPECT_EQ(failures, 1) << refused;
    }
}

// An SSH login without a Git command is no shell: one line says so and
// how to clone, and the status is 1, as Git hosts answer.
TEST_F(KorvoGit, AnSshLoginWithoutACommandIsTold) {
    RunResult r = RunProgram({"sh", "-c", s->sshCommand.at(kAlice.name) + " " +
                                              s->loopback.Fact("SSH_HOST")},
                             s->loopback.ClientEnv());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, "Hi alice! This service gives no shell access; clone a "
                                   "repository with: git clone ssh://" +
                                       s->loopback.Account() + "@127.0.0.1:" +
                                       s->loopback.Fact("SSH_PORT") + "/DEPOT/REPO.git"))
        << r.output;
    EXPECT_FALSE(Contains(r.output, "KORVO_CONFIG")) << r.output;
    EXPECT_FALSE(Contains(r.output, "usage:")) << r.output;
}

// Git forgets a stored password when the answer to it is 401: only a login
// that failed is answered so.  A refusal of a valid user is 404 (may not
// read, or no such repository: the same words) or 403 (may read, not
// write), and a failure of the service account is 503.
TEST_F(KorvoGit, RefusalsKeepTheStoredPassword) {
    const std::string seed = SeedDepot("kept");
    const std::string file = tmp + "/credentials";
    auto entry = [&](const User &user, const char *password) {
        std::string url = s->loopback.Fact("HTTP_URL");
        return url.insert(url.find("//") + 2, std::string(user.name) + ":" + password + "@");
    };
    std::ofstream(file) << entry(kAlice, kAlice.password) << "\n"
                        << entry(kBob, kBob.password) << "\n"
                        << entry(kCarol, kCarol.password) << "\n";
    // Git rewrites the file when it approves a password: the entries stay.
    auto expectStored = [&]() {
        const std::string text = clienttest::ReadFile(file);
        for (const User &user : {kAlice, kBob, kCarol})
            EXPECT_TRUE(Contains(text, std::string(user.name) + ":" + user.password + "@"))
                << user.name << " lost:\n" << text;
    };
    auto git = [&](const User &user, std::vector<std::string> args, const std::string &cwd = "") {
        args.insert(args.begin(), {"-c", "credential.helper=store --file=" + file});
        return Git(user, args, cwd);
    };

    const std::string carolWork = tmp + "/carol";
    RunResult cloned = git(kCarol, {"clone", "-q", NamedUrl(kCarol, "kept"), carolWork});
    ASSERT_EQ(cloned.status, 0) << cloned.output;
    Commit(carolWork, "README", "carol may not push this");

    struct Case {
        const char *what;
        User user;
        std::vector<std::string> args;
        std::string cwd;
        std::string says;
        std::string logged;  // the request and its status in Apache's log
    } cases[] = {
        {"a repository the depot does not have", kAlice,
         {"clone", "-q", NamedUrl(kAlice, "nowhere-kept"), tmp + "/a"}, "",
         "remote: No read permission: repository //depot/nowhere-kept not found or not readable "
         "by 'alice'.",
         "/depot/nowhere-kept.git/info/refs?service=git-upload-pack HTTP/1.1\" 404"},
        {"a repository the user may not read", kBob,
         {"clone", "-q", NamedUrl(kBob, "kept"), tmp + "/b"}, "",
         "remote: No read permission: repository //depot/kept not found or not readable by 'bob'.",
         "/depot/kept.git/info/refs?service=git-upload-pack HTTP/1.1\" 404"},
        {"a push of a reader", kCarol, {"push", "origin", "main"}, carolWork,
         "remote: No write-all permission: ",
         "/depot/kept.git/info/refs?service=git-receive-pack HTTP/1.1\" 403"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = git(c.user, c.args, c.cwd);
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
        EXPECT_TRUE(Contains(AccessLog(), c.logged)) << AccessLog();
        expectStored();
    }

    {
        SCOPED_TRACE("the service account without a ticket");
        ConfigChange change(s, {{"/tickets\"", "/no-tickets\""}});
        RunResult r = git(kAlice, {"clone", "-q", NamedUrl(kAlice, "kept"), tmp + "/c"});
        EXPECT_EQ(r.status, 128) << r.output;
        const std::string says =
            "Contact administrator: Git server admin account requires V9 login.";
        EXPECT_TRUE(Contains(r.output, "remote: " + says)) << r.output;
        EXPECT_TRUE(Contains(AccessLog(), "/depot/kept.git/info/refs?service=git-upload-pack "
                                          "HTTP/1.1\" 503"));
        expectStored();
        r = Git(kAlice, {"clone", "-q", SshUrl("kept"), tmp + "/d"});
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, says)) << r.output;
        unlink((s->loopback.Fact("VAR") + "/no-tickets").c_str());
    }

    // A wrong password is a failed login: 401, and Git drops it.
    const std::string wrong = tmp + "/wrong";
    std::ofstream(wrong) << entry(kAlice, "not-her-password") << "\n";
    RunResult r = Git(kAlice, {"-c", "credential.helper=store --file=" + wrong, "clone", "-q",
                               NamedUrl(kAlice, "kept"), tmp + "/e"});
    EXPECT_EQ(r.status, 128) << r.output;
    EXPECT_EQ(clienttest::ReadFile(wrong), "");
}

// The same for git-lfs, which forgets a stored password on a 401 as Git
// does: the batch and the locks answer a reader's upload or lock 403, a
// stranger's download or list and a repository the depot lacks 404, a
// depot out of reach 503, and every stored password stays.
TEST_F(KorvoGit, LfsRefusalsKeepTheStoredPassword) {
    const std::string work = SeedDepot("lfskept");
    GitOk({"lfs", "install", "--local"}, work);
    GitOk({"lfs", "track", "*.bin"}, work);
    std::ofstream(work + "/a.bin") << "kept object\n";
    GitOk({"add", ".gitattributes", "a.bin"}, work);
    GitOk({"commit", "-q", "-m", "lfs"}, work);
    GitOk({"push", "-q", HttpUrl(kAlice, "lfskept"), "main"}, work);
    // A clone without the objects, and a new object that only carol has.
    const std::string clone = tmp + "/clone";
    RunResult r = s->loopback.Git({"clone", "-q", HttpUrl(kAlice, "lfskept"), clone}, tmp,
                                  {{"GIT_LFS_SKIP_SMUDGE", "1"}});
    ASSERT_EQ(r.status, 0) << r.output;
    GitOk({"lfs", "install", "--local"}, clone);
    std::ofstream(clone + "/b.bin") << "carol's object\n";
    GitOk({"add", "b.bin"}, clone);
    GitOk({"commit", "-q", "-m", "b"}, clone);
    for (const User &user : {kAlice, kBob, kCarol})
        GitOk({"remote", "add", user.name, NamedUrl(user, "lfskept")}, clone);
    GitOk({"remote", "add", "nowhere", NamedUrl(kAlice, "nowhere-lfs")}, clone);

    const std::string file = tmp + "/credentials";
    auto entry = [&](const User &user) {
        std::string url = s->loopback.Fact("HTTP_URL");
        return url.insert(url.find("//") + 2, std::string(user.name) + ":" + user.password + "@");
    };
    std::ofstream(file) << entry(kAlice) << "\n" << entry(kBob) << "\n" << entry(kCarol) << "\n";
    auto lfs = [&](const User &user, std::vector<std::string> args, const std::string &setting = "") {
        args.insert(args.begin(), "lfs");
        if (!setting.empty()) args.insert(args.begin(), {"-c", setting});
        args.insert(args.begin(), {"-c", "credential.helper=store --file=" + file});
        return Git(user, args, clone);
    };
    const struct {
        const char *what;
        User user;
        std::vector<std::string> args;
        std::string logged;  // the request and its status in Apache's log
    } cases[] = {
        {"a reader's upload", kCarol, {"push", "carol", "main"},
         "/depot/lfskept.git/info/lfs/objects/batch HTTP/1.1\" 403"},
        {"a stranger's download", kBob, {"fetch", "bob", "main"},
         "/depot/lfskept.git/info/lfs/objects/batch HTTP/1.1\" 404"},
        {"a repository the depot does not have", kAlice, {"fetch", "nowhere", "main"},
         "/depot/nowhere-lfs.git/info/lfs/objects/batch HTTP/1.1\" 404"},
        {"a reader's lock", kCarol, {"lock", "--remote", "carol", "a.bin"},
         "/depot/lfskept.git/info/lfs/locks HTTP/1.1\" 403"},
        {"a stranger's list of locks", kBob, {"locks", "--remote", "bob"},
         "/depot/lfskept.git/info/lfs/locks?* HTTP/1.1\" 404"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        r = lfs(c.user, c.args);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Logged(c.logged)) << r.output;
        const std::string stored = clienttest::ReadFile(file);
        for (const User &user : {kAlice, kBob, kCarol})
            EXPECT_TRUE(Contains(stored, std::string(user.name) + ":" + user.password + "@"))
                << user.name << " lost:\n" << stored << "\n" << r.output;
    }
    {
        // A depot out of reach is no wrong password: 503, and it stays.
        v9test::ClosedPort closed;
        const std::string port = closed.port.substr(closed.port.find(':') + 1);
        ConfigChange change(s, {{"\"v9Port\": \"" + s->v9Port + "\"", "\"v9Port\": \"" + port + "\""}});
        const struct {
            const char *what;
            std::vector<std::string> args;
            std::string logged;
        } unreached[] = {
            {"a batch", {"fetch", "alice", "main"},
             "/depot/lfskept.git/info/lfs/objects/batch HTTP/1.1\" 503"},
            {"a list of locks", {"locks", "--remote", "alice"},
             "/depot/lfskept.git/info/lfs/locks?* HTTP/1.1\" 503"},
        };
        for (const auto &c : unreached) {
            SCOPED_TRACE(c.what);
            // git-lfs tries a 503 again: at once, here.
            r = lfs(kAlice, c.args, "lfs.transfer.maxretrydelay=0");
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_TRUE(Logged(c.logged)) << r.output;
            EXPECT_TRUE(Contains(clienttest::ReadFile(file), entry(kAlice))) << r.output;
        }
    }
    // With her password, alice gets the object.
    r = lfs(kAlice, {"fetch", "alice", "main"});
    EXPECT_EQ(r.status, 0) << r.output;
}

// The first push of a new repository with LFS objects: git-lfs verifies
// its locks first (a repository that is not there has none), uploads the
// objects to a repository the depot does not have yet, then Git pushes.
TEST_F(KorvoGit, TheFirstPushOfANewRepositoryCarriesItsLfsObjects) {
    const std::string work = tmp + "/lfsnew";
    GitOk({"init", "-q", "-b", "main", work});
    GitOk({"lfs", "install", "--local"}, work);
    GitOk({"lfs", "track", "*.bin"}, work);
    const std::string content = "the new repository's object\n";
    std::ofstream(work + "/a.bin") << content;
    GitOk({"add", ".gitattributes", "a.bin"}, work);
    GitOk({"commit", "-q", "-m", "first"}, work);
    RunResult r = Git(kAlice, {"push", HttpUrl(kAlice, "lfsnew"), "main"}, work);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Contains(r.output, "locking API")) << r.output;
    EXPECT_TRUE(Logged("/depot/lfsnew.git/info/lfs/locks/verify HTTP/1.1\" 200")) << AccessLog();
    EXPECT_TRUE(clienttest::ReadFile(standin::LfsMemberPath(s->standin.root, "//depot/lfsnew",
                                                            Sha256(content))) == content);
    r = s->loopback.Git({"clone", "-q", HttpUrl(kAlice, "lfsnew"), tmp + "/clone"}, tmp,
                        {{"GIT_LFS_SKIP_SMUDGE", "1"}});
    ASSERT_EQ(r.status, 0) << r.output;
    GitOk({"lfs", "install", "--local"}, tmp + "/clone");
    GitOk({"lfs", "pull"}, tmp + "/clone");
    EXPECT_EQ(clienttest::ReadFile(tmp + "/clone/a.bin"), content);
    // Someone who may not create it learns nothing of it.
    RunResult bob = RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                "bob:bob-pw", "-X", "POST", "-H", "Content-Type: application/vnd.git-lfs+json",
                                "--data-binary", "{}",
                                s->loopback.Fact("HTTP_URL") + "/depot/lfsnever.git/info/lfs/locks/verify"},
                               s->PlainEnv());
    EXPECT_EQ(bob.output, "404");
}

// A depot that stops answering holds nobody for long: the time limit ends
// the request, and a client that goes away takes korvo and its helpers with it.
TEST_F(KorvoGit, AStuckDepotEndsTheRequest) {
    SeedDepot("stuck");
    // The suite keeps the default levels: a tunable is the list's first.
    const std::string korvoLevels = "/log/korvo.log\", \"levels\": [";
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{s->standin.pid};
    ASSERT_EQ(kill(s->standin.pid, SIGSTOP), 0);
    {
        ConfigChange change(s, {{korvoLevels, korvoLevels + "\"net.maxwait=3\""}});
        for (const auto &url : {std::make_pair("http", HttpUrl(kAlice, "stuck")),
                                std::make_pair("ssh", SshUrl("stuck"))}) {
            SCOPED_TRACE(url.first);
            RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
            EXPECT_EQ(r.status, 128) << r.output;
            EXPECT_TRUE(Contains(r.output, "exceeded maximum configured duration of 3 seconds"))
                << r.output;
        }
        EXPECT_TRUE(Contains(AccessLog(), "/depot/stuck.git/info/refs?service=git-upload-pack "
                                          "HTTP/1.1\" 503"));
    }

    // Only the client's going can end this one soon.
    ConfigChange change(s, {{korvoLevels, korvoLevels + "\"net.maxwait=3600\""}});
    ASSERT_TRUE(WaitForProcesses(false)) << "korvo still runs from before";
    Vars env = s->loopback.ClientEnv();
    env["GIT_SSH_COMMAND"] = s->sshCommand.at("alice");
    const std::vector<std::string> argv = {"git", "clone", "-q", SshUrl("stuck"), tmp + "/gone"};
    pid_t client = fork();
    if (client == 0) {
        setpgid(0, 0);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> entries;
        for (const auto &var : env) entries.push_back(var.first + "=" + var.second);
        std::vector<char *> envp;
        for (std::string &e : entries) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve("/usr/bin/git", args.data(), envp.data());
        _exit(127);
    }
    ASSERT_GT(client, 0);
    setpgid(client, client);
    Child gone(client);
    const testing::AssertionResult started = WaitForProcesses(true);
    gone.Kill();
    EXPECT_TRUE(started) << "korvo never started";
    EXPECT_TRUE(WaitForProcesses(false)) << "korvo outlived its client";
}

// Over SSH as over HTTP: the low-disk refusal in words.
TEST_F(KorvoGit, LowDiskSpaceIsToldToTheClient) {
    SeedDepot("roomy");
    const std::string text = "Not enough disk space in repo cache. Contact Korvo administrator.";
    ConfigChange change(s, {{"\"minDiskSpace\": \"0\"", "\"minDiskSpace\": \"1000000000\""}});
    for (const auto &url : Urls(kAlice, "roomy")) {
        SCOPED_TRACE(url.first);
        RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, text)) << r.output;
    }
}

// A repository the depot has without any ref clones as an empty one over
// both transports (a missing one is refused: RefusalsCreateNothing).
TEST_F(KorvoGit, AnEmptyRepositoryClonesAsEmpty) {
    GitOk({"init", "-q", "--bare", Depot("hollow")});
    std::string why;
    ASSERT_TRUE(s->Admin({"repo", "set", "//depot/hollow", "Owner=alice"}, &why)) << why;
    for (const auto &url : {std::make_pair("http", HttpUrl(kAlice, "hollow")),
                            std::make_pair("ssh", SshUrl("hollow"))}) {
        SCOPED_TRACE(url.first);
        const std::string dir = tmp + "/" + url.first;
        RunResult r = Git(kAlice, {"clone", url.second, dir});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "You appear to have cloned an empty repository")) << r.output;
        EXPECT_EQ(Refs(dir + "/.git"), "");
    }
    EXPECT_EQ(Refs(Cache("hollow")), "");
}

// A pack that fills the cache's disk during the sync: the client is told
// that the cache has no room, over both transports.
TEST_F(KorvoGit, AFullCacheDiskIsToldToTheClient) {
    const std::string seed = SeedDepot("bulky");
    helpertest::WriteRandomFile(seed + "/big.bin", 4 << 20, 4321);
    GitOk({"add", "big.bin"}, seed);
    GitOk({"commit", "-q", "-m", "big"}, seed);
    GitOk({"push", "-q", Depot("bulky"), "main"}, seed);

    const std::string small = s->loopback.Fact("VAR") + "/small-cache";
    mkdir(small.c_str(), 0755);
    const struct passwd *account = getpwnam(s->loopback.Account().c_str());
    ASSERT_NE(account, nullptr);
    const std::string options = "size=2m,mode=0755,uid=" + std::to_string(account->pw_uid) +
                                ",gid=" + std::to_string(account->pw_gid);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() {
            umount2(dir.c_str(), MNT_DETACH);
            rmdir(dir.c_str());
        }
    } unmount{small};
    const std::string repos = "\"reposDir\": \"" + s->loopback.Fact("REPOS") + "\"";
    ConfigChange change(s, {{repos, "\"reposDir\": \"" + small + "\""}});
    const std::string text = "Not enough disk space in repo cache. Contact Korvo administrator.";
    for (const auto &url : {std::make_pair("http", HttpUrl(kAlice, "bulky")),
                            std::make_pair("ssh", SshUrl("bulky"))}) {
        SCOPED_TRACE(url.first);
        RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, text)) << r.output;
        EXPECT_FALSE(Exists(tmp + "/" + url.first));
    }
}

// A TMPDIR too small for the depot's pack, the cache with room: the client
// is told that korvo's temporary folder is full, the log names its path,
// and nothing of the clone stays.
TEST_F(KorvoGit, AFullTemporaryFolderIsNamedAsSuch) {
    const std::string seed = SeedDepot("tmpfull");
    helpertest::WriteRandomFile(seed + "/big.bin", 4 << 20, 1234);
    GitOk({"add", "big.bin"}, seed);
    GitOk({"commit", "-q", "-m", "big"}, seed);
    GitOk({"push", "-q", Depot("tmpfull"), "main"}, seed);

    // The service's TMPDIR, hidden for the test by a small disk of its own.
    const std::string temp = s->loopback.Fact("VAR") + "/tmp";
    struct stat before;
    ASSERT_EQ(stat(temp.c_str(), &before), 0);
    char mode[8];
    snprintf(mode, sizeof mode, "%o", before.st_mode & 07777);
    const std::string options = "size=512k,mode=" + std::string(mode) +
                                ",uid=" + std::to_string(before.st_uid) +
                                ",gid=" + std::to_string(before.st_gid);
    const helpertest::Tmpfs mounted(temp, options);
    if (!mounted.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    const std::string text =
        "Not enough disk space in korvo's temporary folder (TMPDIR). Contact Korvo administrator.";
    for (const auto &url : {std::make_pair("http", HttpUrl(kAlice, "tmpfull")),
                            std::make_pair("ssh", SshUrl("tmpfull"))}) {
        SCOPED_TRACE(url.first);
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"clone", "-q", url.second, tmp + "/" + url.first});
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, text)) << r.output;
        EXPECT_FALSE(Contains(r.output, "repo cache")) << r.output;
        EXPECT_FALSE(Exists(tmp + "/" + url.first));
        const std::string logged = LoggedSince(mark);
        EXPECT_TRUE(Contains(logged, "Not enough disk space in korvo's temporary folder " +
                                         std::filesystem::canonical(temp).string() + " (TMPDIR)."))
            << logged;
    }
    // The helper took its partial pack with it.
    std::vector<std::string> left;
    for (const QB::DirEntry &e : QB::ListDir(temp, "", 0))
        if (e.name != "." && e.name != "..") left.push_back(e.name);
    EXPECT_EQ(left, std::vector<std::string>{});
}

// The service's TMPDIR on another file system than the cache (a tmpfs /tmp,
// systemd's PrivateTmp): pushes over both transports reach the depot and
// the cache, clones and fetches go through, each request logs its steps
// alone, and nothing stays in the folder.  A push whose pack does not fit
// there is refused with the file and the reason, to the client and in the
// log, which blames no depot; it changes nothing.
TEST_F(KorvoGit, ATemporaryFolderOnAnotherDiskTakesPushes) {
    const std::string temp = s->loopback.Fact("VAR") + "/tmp";
    struct stat before;
    ASSERT_EQ(stat(temp.c_str(), &before), 0);
    char mode[8];
    snprintf(mode, sizeof mode, "%o", before.st_mode & 07777);
    const std::string options = "mode=" + std::string(mode) + ",uid=" +
                                std::to_string(before.st_uid) + ",gid=" +
                                std::to_string(before.st_gid);
    const helpertest::Tmpfs mounted(temp, "size=16m," + options);
    if (!mounted.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("elsewhere-") + transport;
        const std::string seed = SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        Commit(work, "README", std::string("over ") + transport);
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"push", "origin", "main", "main:refs/heads/side"}, work);
        EXPECT_EQ(r.status, 0) << r.output;
        GitOk({"tag", "-a", "-m", "first", "v1"}, work);
        GitOk({"push", "-q", "origin", "v1", ":refs/heads/side"}, work);
        ExpectInStep(name, work);
        const std::string logged = LoggedSince(mark);
        for (const std::string &line : LogLines(logged))
            EXPECT_GE(StepLine(line), 0) << line << "\nin\n" << logged;
        // The depot moves on; the next fetch brings it.
        GitOk({"pull", "-q", "--ff-only", Depot(name), "main"}, seed);
        Commit(seed, "NEWS", "from the depot");
        GitOk({"push", "-q", Depot(name), "main"}, seed);
        GitOk({"pull", "-q", "--ff-only", "origin", "main"}, work);
        ExpectInStep(name, work);
        EXPECT_EQ(helpertest::Entries(temp), std::vector<std::string>{});
    }

    // Room for the sync, not for the pack of the push.
    ASSERT_EQ(mount("tmpfs", temp.c_str(), "tmpfs", MS_REMOUNT, ("size=1m," + options).c_str()), 0)
        << strerror(errno);
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("elsewhere-") + transport;
        const std::string work = tmp + "/" + name;
        helpertest::WriteRandomFile(work + "/big.bin", 3 << 20, 4242);
        GitOk({"add", "big.bin"}, work);
        GitOk({"commit", "-q", "-m", "big"}, work);
        const std::string depot = Refs(Depot(name)), cached = Refs(Cache(name));
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"push", "origin", "main"}, work);
        EXPECT_NE(r.status, 0) << r.output;
        for (const std::string &says :
             {"remote: fatal: git-remote-v9qb: push: cannot write the push's pack " + temp +
                  "/korvo.",
              std::string("/v9qb-push.pack: No space left on device"),
              std::string("pre-receive hook declined")})
            EXPECT_TRUE(Contains(r.output, says)) << says << "\nin\n" << r.output;
        EXPECT_FALSE(Contains(r.output, "mid-push")) << r.output;
        const std::string logged = LoggedSince(mark);
        EXPECT_TRUE(Contains(logged, "request of user 'alice' for 'depot/" + name +
                                         ".git' from 127.0.0.1: push: cannot write the push's "
                                         "pack " + temp + "/korvo."))
            << logged;
        EXPECT_FALSE(Contains(logged, "by the depot")) << logged;
        EXPECT_EQ(Refs(Depot(name)), depot);
        EXPECT_EQ(Refs(Cache(name)), cached);
        EXPECT_EQ(helpertest::Entries(temp), std::vector<std::string>{});
    }
}

// What a Git user sees of the service: the answers, never the cache sync's
// own Git output or an exception's description with server paths.
TEST_F(KorvoGit, GitUsersSeeNoInternals) {
    SeedDepot("plain");
    RunResult r = Git(kAlice, {"clone", SshUrl("plain"), tmp + "/plain"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Contains(r.output, "v9qb://")) << r.output;

    ConfigChange change(s, {});
    ASSERT_EQ(rename(s->config.c_str(), (s->config + ".away").c_str()), 0);
    r = Git(kAlice, {"clone", SshUrl("plain"), tmp + "/noconfig"});
    rename((s->config + ".away").c_str(), s->config.c_str());
    EXPECT_EQ(r.status, 128) << r.output;
    EXPECT_TRUE(Contains(r.output, "Could not open config file: " + s->config)) << r.output;
    for (const char *inside : {"caught exception", "thrown at", "QbConfigException"})
        EXPECT_FALSE(Contains(r.output, inside)) << r.output;
}


// Real git-lfs against korvo's locking API: locks made, listed and
// verified, the 409 of a second lock, who may lock, release and force, a
// push of a file another user holds locked, and a depot without locks.
// Every object the pushes name is in the depot already, so no upload runs.
class GitLfsLocks : public KorvoGit {
protected:
    void SetUp() override {
        KorvoGit::SetUp();
        if (HasFatalFailure()) return;
        static int count = 0;
        repo = "locks" + std::to_string(++count);
        std::string why;
        s->Admin({"user", "add", "dave"}, &why, "dave-pw\n");  // there already after the first
        ASSERT_TRUE(s->Admin({"graph-perm", "add", "admin", "user", "dave", "//depot/" + repo},
                             &why))
            << why;
        work = SeedDepot(repo);
        GitOk({"lfs", "install", "--local"}, work);
        GitOk({"lfs", "track", "*.bin"}, work);
        for (const char *name : {"a.bin", "b.bin"}) Change(name, std::string("first ") + name);
        GitOk({"remote", "add", "origin", HttpUrl(kAlice, repo)}, work);
        // Each user's locks go through a remote of their own.
        const User dave = {"dave", "dave-pw"};
        GitOk({"remote", "add", "dave", HttpUrl(dave, repo)}, work);
        GitOk({"remote", "add", "carol", HttpUrl(kCarol, repo)}, work);
        GitOk({"push", "-q", "origin", "main"}, work);
    }

    // A new content of name, committed, its object put into the depot.
    void Change(const std::string &name, const std::string &content) {
        std::ofstream(work + "/" + name) << content << "\n";
        GitOk({"add", ".gitattributes", name}, work);
        GitOk({"commit", "-q", "-m", name}, work);
        RunResult ls = Git(kAlice, {"lfs", "ls-files", "--long", "-I", name}, work);
        ASSERT_EQ(ls.status, 0) << ls.output;
        const std::string oid = ls.output.substr(0, 64);
        mkdir((s->standin.root + "/lfs").c_str(), 0755);
        mkdir((s->standin.root + "/lfs/depot").c_str(), 0755);
        std::ofstream(s->standin.root + "/lfs/depot/" + oid) << content << "\n";
    }

    RunResult Lfs(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"lfs"};
        all.insert(all.end(), args.begin(), args.end());
        return Git(kAlice, all, work);
    }

    // korvo's reply with curl as the client: the status line and the body.
    std::pair<std::string, std::string> Curl(const std::string &method, const User &user,
                                             const std::string &path,
                                             const std::string &body) const {
        std::vector<std::string> argv = {"curl", "-s", "-i", "-X", method, "-u",
                                         std::string(user.name) + ":" + user.password};
        if (!body.empty()) {
            argv.push_back("-H");
            argv.push_back("Content-Type: application/vnd.git-lfs+json");
            argv.push_back("--data-binary");
            argv.push_back(body);
        }
        argv.push_back(s->loopback.Fact("HTTP_URL") + "/depot/" + repo + ".git/info/lfs/" + path);
        RunResult r = RunProgram(argv, {{"PATH", "/usr/bin:/bin"}});
        const std::string::size_type end = r.output.find_first_of("\r\n");
        const std::string::size_type body_at = r.output.find("\r\n\r\n");
        return {r.output.substr(0, end),
                body_at == std::string::npos ? "" : r.output.substr(body_at + 4)};
    }

    std::string repo, work;
};

TEST_F(GitLfsLocks, LockListVerifyUnlockAndPush) {
    const User dave = {"dave", "dave-pw"};
    RunResult r = Lfs({"lock", "a.bin"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Locked a.bin")) << r.output;
    r = Lfs({"lock", "-r", "dave", "b.bin"});
    ASSERT_EQ(r.status, 0) << r.output;

    // A second lock of a locked path gets the lock that is there.
    r = Lfs({"lock", "a.bin"});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "lock already exists")) << r.output;
    auto reply = Curl("POST", dave, "locks", R"({"path":"a.bin"})");
    EXPECT_EQ(reply.first, "HTTP/1.1 409 Lock aleady exists");
    EXPECT_TRUE(Contains(reply.second, "\"message\":\"lock already exists\"")) << reply.second;
    EXPECT_TRUE(Contains(reply.second, "\"owner\":{\"name\":\"alice\"},\"path\":\"a.bin\"}"))
        << reply.second;

    r = Git(kCarol, {"lfs", "locks", "-r", "carol"}, work);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "a.bin\talice\tID:1")) << r.output;
    EXPECT_TRUE(Contains(r.output, "b.bin\tdave \tID:2")) << r.output;
    r = Lfs({"locks", "--verify", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "\"ours\":[{\"id\":\"1\",\"path\":\"a.bin\"")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\"theirs\":[{\"id\":\"2\",\"path\":\"b.bin\"")) << r.output;

    // The refusals: carol only reads, alice does not administer, bob is
    // nobody (and learns nothing of the repository).  The reason is in the
    // body too.
    struct Refusal {
        const char *what;
        User user;
        const char *method, *path, *body;
        int status;
        std::string text;
    } refusals[] = {
        {"reader locks", kCarol, "POST", "locks", R"({"path":"c.bin"})", 403,
         "You must have push access to create or delete locks"},
        {"reader unlocks", kCarol, "POST", "locks/1/unlock", "{}", 403,
         "You must have push access to create or delete locks"},
        {"writer forces", kAlice, "POST", "locks/2/unlock", R"({"force":true})", 403,
         "You must have admin access to force an unlock"},
        {"stranger lists", kBob, "GET", "locks?refspec=refs%2Fheads%2Fmain", "", 404,
         "No read permission: repository //depot/" + repo + " not found or not readable by 'bob'."},
    };
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(c.what);
        reply = Curl(c.method, c.user, c.path, c.body);
        EXPECT_EQ(reply.first, "HTTP/1.1 " + std::to_string(c.status) + " " + c.text);
        std::string json = c.text;
        for (std::string::size_type at = 0; (at = json.find('/', at)) != std::string::npos; at += 2)
            json.insert(at, "\\");
        EXPECT_EQ(reply.second, "{\"lock\":null,\"message\":\"" + json + "\"}");
    }
    r = Git(kCarol, {"lfs", "lock", "-r", "carol", "c.bin"}, work);
    EXPECT_NE(r.status, 0) << r.output;
    r = Lfs({"unlock", "--force", "b.bin"});
    EXPECT_NE(r.status, 0) << r.output;

    // With lock verification on, a push of a file dave holds is refused;
    // alice's own lock does not stand in her way.
    const std::string verify = "lfs." + HttpUrl(kAlice, repo) + "/info/lfs.locksverify";
    GitOk({"config", verify, "true"}, work);
    Change("b.bin", "second b.bin");
    r = Git(kAlice, {"push", "origin", "main"}, work);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Unable to push locked files")) << r.output;
    EXPECT_TRUE(Contains(r.output, "b.bin - dave")) << r.output;
    EXPECT_NE(Rev(Depot(repo), "main"), Rev(work + "/.git", "main"));

    // dave forces alice's lock open and releases his own.
    r = Lfs({"unlock", "-r", "dave", "--force", "a.bin"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = Lfs({"unlock", "-r", "dave", "--force", "b.bin"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = Lfs({"locks"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Contains(r.output, "ID:")) << r.output;
    r = Git(kAlice, {"push", "origin", "main"}, work);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Rev(Depot(repo), "main"), Rev(work + "/.git", "main"));
}

// Lock ids are the depot's numbers and lock paths lie inside the
// repository: anything else is refused before the depot hears of it.
TEST_F(GitLfsLocks, LockIdsAndPathsThatAreNoneAreRefused) {
    const User dave = {"dave", "dave-pw"};
    RunResult r = Lfs({"lock", "a.bin"});
    ASSERT_EQ(r.status, 0) << r.output;
    const struct {
        const char *what;
        const char *method, *path, *body;
        const char *status;
    } cases[] = {
        {"an option for an id", "POST", "locks/-ualice/unlock", R"({"force":true})",
         "HTTP/1.1 400 Invalid lock id."},
        {"two ids", "POST", "locks/1/2/unlock", R"({"force":true})", "HTTP/1.1 400 Invalid lock id."},
        {"a line end in the id", "POST", "locks/1%0A2/unlock", R"({"force":true})",
         "HTTP/1.1 400 Invalid lock id."},
        {"a depot path", "POST", "locks", R"({"path":"//depot/secret/x.bin"})",
         "HTTP/1.1 400 Invalid lock path."},
        {"up and out", "POST", "locks", R"({"path":"dir/../../secret/x.bin"})",
         "HTTP/1.1 400 Invalid lock path."},
        {"a NUL", "POST", "locks", R"({"path":"a.bin\u0000.txt"})", "HTTP/1.1 400 Invalid lock path."},
        {"up and out in a list", "GET", "locks?path=..%2Fsecret%2Fx.bin", "",
         "HTTP/1.1 400 Invalid lock path."},
    };
    const std::string trace = s->standin.root + "/trace";
    const size_t before = clienttest::ReadFile(trace).size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Curl(c.method, dave, c.path, c.body).first, c.status);
    }
    const std::string asked = clienttest::ReadFile(trace).substr(before);
    EXPECT_FALSE(Contains(asked, "lfs-")) << asked;
    r = Lfs({"locks"});
    EXPECT_TRUE(Contains(r.output, "a.bin\talice\tID:")) << r.output;
}

TEST_F(GitLfsLocks, ADepotWithoutLocksIsToldAndVerificationOnlyWarns) {
    std::string why;
    ASSERT_TRUE(s->Admin({"fault", "set", "lfs-locks-unsupported", "1"}, &why)) << why;
    RunResult r = Lfs({"locks"});
    const auto reply = Curl("GET", kAlice, "locks?refspec=refs%2Fheads%2Fmain", "");
    Change("a.bin", "second a.bin");
    RunResult push = Git(kAlice, {"push", "origin", "main"}, work);
    ASSERT_TRUE(s->Admin({"fault", "clear", "lfs-locks-unsupported"}, &why)) << why;
    EXPECT_NE(r.status, 0) << r.output;
    const std::string upgrade =
        "Lfs locks are not supported by this korvo-bridge's V9 server. You need to upgrade.";
    EXPECT_EQ(reply.first.substr(0, 13), "HTTP/1.1 500 ");
    EXPECT_TRUE(Contains(reply.second, upgrade)) << reply.second;
    EXPECT_TRUE(Contains(r.output, upgrade)) << r.output;
    EXPECT_EQ(push.status, 0) << push.output;
}

// The depot takes a push exactly when the client is told so: what Git's
// receive-pack in the cache would refuse after the pre-receive hook is
// refused before anything reaches the depot, with Git's reason, whether
// the push is atomic or not, over both transports.
TEST_F(KorvoGit, WhatTheCacheRefusesNeverReachesTheDepot) {
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("agree-") + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        const std::string seeded = Rev(work + "/.git", "HEAD");
        Commit(work, "README", "moves on");
        GitOk({"push", "-q", "origin", "HEAD:side"}, work);
        const std::string cacheDir = "--git-dir=" + Cache(name);
        const struct {
            const char *what;
            std::vector<std::string> settings;  // of the cache, "KEY=VALUE"
            std::vector<std::string> push;
            const char *says;
            int rejected;  // refs the client is told were refused
            const char *reason = "pre-receive hook declined";  // as the client is told it
        } cases[] = {
            {"deleting the default branch", {}, {":main"},
             "remote: error: refusing to delete the current branch: refs/heads/main", 1},
            {"the same beside a new branch", {}, {"HEAD:refs/heads/fresh", ":main"},
             "remote: error: refusing to delete the current branch: refs/heads/main", 2},
            {"the same, atomic", {}, {"--atomic", "HEAD:refs/heads/fresh", ":main"},
             "remote: error: refusing to delete the current branch: refs/heads/main", 2},
            {"a deletion the cache denies", {"receive.denyDeletes=true"},
             {"--atomic", ":side"}, "remote: error: denying ref deletion for refs/heads/side", 1},
            {"a non-fast-forward the cache denies", {"receive.denyNonFastForwards=true"},
             {"--force", seeded + ":refs/heads/side"},
             "remote: error: denying non-fast-forward refs/heads/side (you should pull first)", 1},
            {"a hidden ref", {"transfer.hideRefs=refs/hidden"}, {"HEAD:refs/hidden/x"},
             "remote: error: deny updating a hidden ref: refs/hidden/x", 1,
             // receive-pack's own word: it refuses hidden refs before the hook.
             "deny updating a hidden ref"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            for (const std::string &setting : c.settings) {
                const size_t eq = setting.find('=');
                GitOk({"-c", "safe.directory=*", cacheDir, "config", setting.substr(0, eq),
                       setting.substr(eq + 1)});
            }
            const std::string depotBefore = Refs(Depot(name)), cacheBefore = Refs(Cache(name));
            std::vector<std::string> args = {"push", "--porcelain", "origin"};
            args.insert(args.end(), c.push.begin(), c.push.end());
            RunResult r = Git(kAlice, args, work);
            for (const std::string &setting : c.settings)
                GitOk({"-c", "safe.directory=*", cacheDir, "config", "--unset",
                       setting.substr(0, setting.find('='))});
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
            // --porcelain: a line per ref, its flag first; none was taken.
            int rejected = 0;
            std::istringstream lines(r.output);
            for (std::string line; std::getline(lines, line);) {
                if (line.size() < 2 || line[1] != '\t') continue;
                EXPECT_EQ(line[0], '!') << line;
                if (Contains(line, std::string("\t[remote rejected] (") + c.reason + ")")) ++rejected;
            }
            EXPECT_EQ(rejected, c.rejected) << r.output;
            EXPECT_EQ(Refs(Depot(name)), depotBefore);
            EXPECT_EQ(Refs(Cache(name)), cacheBefore);
            EXPECT_EQ(Rev(Depot(name), "refs/hidden/x"), "(refs/hidden/x not found)");
        }
        // A fresh clone still checks out the default branch, and the same
        // updates go through without the refused ones.  The cache is bare:
        // receive-pack takes an update of HEAD's branch whatever
        // receive.denyCurrentBranch says, and so does the hook.
        GitOk({"clone", "-q", AliceUrl(transport, name), work + "-fresh"});
        EXPECT_EQ(Rev(work + "-fresh/.git", "HEAD"), Rev(Depot(name), "refs/heads/main"));
        GitOk({"-c", "safe.directory=*", cacheDir, "config", "receive.denyCurrentBranch", "refuse"});
        GitOk({"push", "-q", "--atomic", "origin", "HEAD:refs/heads/fresh", ":side", "HEAD:main"},
              work);
        GitOk({"-c", "safe.directory=*", cacheDir, "config", "--unset", "receive.denyCurrentBranch"});
        GitOk({"fetch", "-q", "--prune"}, work);
        EXPECT_EQ(Rev(Depot(name), "refs/heads/fresh"), Rev(work + "/.git", "HEAD"));
        EXPECT_EQ(Rev(Depot(name), "refs/heads/main"), Rev(work + "/.git", "HEAD"));
        EXPECT_EQ(Rev(Depot(name), "refs/heads/side"), "(refs/heads/side not found)");
        EXPECT_EQ(Refs(Cache(name)), Refs(Depot(name)));
    }
}

// What korvo's log holds of LFS requests, and the statuses of refusals:
// every refusal one failure line with its user, repository and reason,
// nothing for what is no failure.  A suite of its own (a process per
// test), beside the long KorvoGit suite.
class KorvoLfsLog : public KorvoGit {
protected:
    void SetUp() override {
        KorvoGit::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        // Holds admin on the repositories of this suite: may release others' locks with force.
        s->Admin({"user", "add", "dave"}, &why, "dave-pw\n");
        ASSERT_TRUE(s->Admin({"graph-perm", "add", "admin", "user", "dave", "//depot/lfslog"},
                             &why))
            << why;
    }

    // curl against the repository's LFS routes ("objects/batch", "locks",
    // an object): the status line and the body.
    std::pair<std::string, std::string> Curl(const std::string &credentials,
                                             const std::string &method, const std::string &repo,
                                             const std::string &route,
                                             const std::string &body) const {
        const std::string in = tmp + "/body";
        std::ofstream(in, std::ios::binary) << body;
        std::vector<std::string> argv = {"curl", "-s", "-i", "-X", method, "-u", credentials,
                                         "-H", "Expect:"};
        if (method != "GET")
            argv.insert(argv.end(), {"-H", "Content-Type: application/vnd.git-lfs+json",
                                     "--data-binary", "@" + in});
        argv.push_back(s->loopback.Fact("HTTP_URL") + "/depot/" + repo + ".git/info/lfs/" + route);
        RunResult r = RunProgram(argv, s->PlainEnv());
        // korvo logs a refusal that the front end answers after its reply.
        EXPECT_TRUE(WaitForProcesses(false));
        const std::string::size_type end = r.output.find_first_of("\r\n");
        const std::string::size_type at = r.output.find("\r\n\r\n");
        return {r.output.substr(0, end), at == std::string::npos ? "" : r.output.substr(at + 4)};
    }

    // The lines logged since mark that are none of the fixed steps.
    std::vector<std::string> FailuresSince(size_t mark) const {
        std::vector<std::string> failures;
        for (const std::string &line : LogLines(LoggedSince(mark)))
            if (StepLine(line) < 0 && line.compare(0, 21, "LfsLocks::OutputStat ") != 0)
                failures.push_back(line);
        return failures;
    }
};

// Each refusal of the batch, the locks and the objects is one failure
// line that names who asked, the repository and why, as a refused Git
// request's does; the depot's refusal of another user's lock is 403, a
// lock needs a path of sane length, an HTTP push to a mirror is 403 (404
// for who may not read it), and an LFS upload finds the disk check of
// pushes: refused before a byte is stored.
TEST_F(KorvoLfsLog, EachRefusalLogsOneLineWithItsReason) {
    SeedDepot("lfslog");
    const std::string content = "an object of lfslog\n";
    const std::string oid = Sha256(content);
    const std::string missing = Sha256("no such object\n");
    standin_test::HoldLfsObject(s->standin.root, "//depot/lfslog", oid, content);
    auto batch = [](const std::string &operation, const std::string &id) {
        return "{\"operation\":\"" + operation + "\",\"objects\":[{\"oid\":\"" + id +
               "\",\"size\":20}]}";
    };
    const std::string alice = "alice:alice-pw", carol = "carol:carol-pw", bob = "bob:bob-pw",
                      dave = "dave:dave-pw";
    // alice holds a lock that dave, an administrator, releases only by force.
    auto locked = Curl(alice, "POST", "lfslog", "locks", R"({"path":"a.bin"})");
    ASSERT_EQ(locked.first, "HTTP/1.1 200 OK") << locked.second;
    const std::string::size_type idAt = locked.second.find("\"id\":\"") + 6;
    const std::string id = locked.second.substr(idAt, locked.second.find('"', idAt) - idAt);
    const std::string notReadable =
        "No read permission: repository //depot/lfslog not found or not readable by 'bob'.";
    const struct {
        const char *what;
        std::string credentials, method, route, body, status, reason;
    } cases[] = {
        {"a reader's upload batch", carol, "POST", "objects/batch", batch("upload", oid),
         "403 User is not authorized for this repo.", "No write-all permission"},
        {"a stranger's download batch", bob, "POST", "objects/batch", batch("download", oid),
         "404 " + notReadable, notReadable},
        {"a batch that is no JSON", alice, "POST", "objects/batch", "nope", "400 Parse error.",
         "QbLfsException LfsMessageParse"},
        {"a batch too deep", alice, "POST", "objects/batch", std::string(1000, '['),
         "400 Error: HTTP request body nests deeper than 64 levels (1000 bytes)",
         "nests deeper than 64 levels"},
        {"a download batch for an object the depot lacks", alice, "POST", "objects/batch",
         batch("download", missing), "200 OK",
         "refused with status 404: object " + missing + ": oid not found"},
        {"a batch with a wrong password", "alice:wrong", "POST", "objects/batch",
         batch("download", oid), "401 Unable to authenticate user.", "V9NotAuthenticated"},
        // A stranger's request is answered 401 whatever else it holds;
        // the rest is judged for who logged in.
        {"a list of locks without a query", alice, "GET", "locks", "",
         "400 Query string not present in GET request.",
         "refused with status 400: Query string not present in GET request."},
        {"the same with a wrong password", "alice:wrong", "GET", "locks", "",
         "401 Unable to authenticate user.", "V9NotAuthenticated"},
        {"a list of locks of a path with a control byte", alice, "GET", "locks?path=a%01b", "",
         "400 Invalid lock path.", "refused with status 400: Invalid lock path."},
        {"the same with a wrong password", "alice:wrong", "GET", "locks?path=a%01b", "",
         "401 Unable to authenticate user.", "V9NotAuthenticated"},
        {"a lock whose body is no JSON, with a wrong password", "alice:wrong", "POST", "locks",
         "nope", "401 Unable to authenticate user.", "V9NotAuthenticated"},
        {"a reader's lock", carol, "POST", "locks", R"({"path":"b.bin"})",
         "403 You must have push access to create or delete locks",
         "refused with status 403: You must have push access to create or delete locks"},
        {"a stranger's list of locks", bob, "GET", "locks?refspec=refs%2Fheads%2Fmain", "",
         "404 " + notReadable, notReadable},
        {"another's lock released without force", dave, "POST", "locks/" + id + "/unlock", "{}",
         "403 Error running lfs-unlock: Lock " + id + " is held by alice, not by dave.",
         "V9NotAuthorized: thrown at v9client/lfslocks"},
        {"a lock without a path", alice, "POST", "locks", R"({"ref":{"name":"refs/heads/main"}})",
         "400 Unable to parse field for key: \"path\".",
         "refused with status 400: Unable to parse field for key: \"path\"."},
        {"a lock of a path beyond PATH_MAX", alice, "POST", "locks",
         "{\"path\":\"" + std::string(8 << 20, 'p') + "\"}",
         "400 Lock path is longer than 4096 bytes.",
         "refused with status 400: Lock path is longer than 4096 bytes."},
        {"a stranger's download", bob, "GET", "objects/" + oid, "", "404 Not Found", notReadable},
        {"a reader's upload", carol, "PUT", "objects/" + oid, content, "403 Forbidden",
         "No write-all permission"},
        {"an upload that is not its object", alice, "PUT", "objects/" + missing, content,
         "400 Bad Request", "The uploaded data is not LFS object " + missing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = LogMark();
        const auto reply = Curl(c.credentials, c.method, "lfslog", c.route, c.body);
        EXPECT_EQ(reply.first, "HTTP/1.1 " + c.status) << reply.second;
        const std::vector<std::string> failures = FailuresSince(mark);
        const std::string user = c.credentials.substr(0, c.credentials.find(':'));
        const std::string request =
            "request of user '" + user + "' for 'depot/lfslog.git' from 127.0.0.1: ";
        EXPECT_EQ(failures.size(), 1u) << LoggedSince(mark);
        if (failures.size() != 1) continue;
        EXPECT_EQ(failures[0].compare(0, request.size(), request), 0) << failures[0];
        EXPECT_TRUE(Contains(failures[0], c.reason)) << failures[0];
    }
    // Nothing of those was locked or stored.
    const auto locks = Curl(alice, "GET", "lfslog", "locks?refspec=refs%2Fheads%2Fmain", "");
    EXPECT_TRUE(Contains(locks.second, "\"path\":\"a.bin\"")) << locks.second;
    EXPECT_FALSE(Contains(locks.second, "b.bin")) << locks.second;
    EXPECT_FALSE(Contains(locks.second, "ppp")) << locks.second;
    EXPECT_FALSE(Exists(standin::LfsMemberPath(s->standin.root, "//depot/lfslog", missing)));

    // A push to a mirror is refused as Git hosts refuse a push: 403, and
    // 404 for who may not read the repository.
    standin::Store store;
    std::string why;
    ASSERT_TRUE(store.Open(s->standin.root, &why)) << why;
    SeedDepot("lfslogmirror");
    ASSERT_TRUE(store.SetRepoSpec("//depot/lfslogmirror",
                                  {{"Repo", "//depot/lfslogmirror"},
                                   {"Owner", "alice"},
                                   {"MirroredFrom", "https://github.example/o/m.git"}},
                                  &why))
        << why;
    const std::string work = tmp + "/work-mirror";
    GitOk({"init", "-q", "-b", "main", work});
    Commit(work, "README", "not for a mirror");
    for (const User &user : {kAlice, kBob}) {
        SCOPED_TRACE(user.name);
        RunResult r = Git(user, {"push", HttpUrl(user, "lfslogmirror"), "main"}, work);
        EXPECT_NE(r.status, 0) << r.output;
        const bool reader = std::string(user.name) == "alice";
        EXPECT_EQ(Contains(r.output, "Mirrored repo does not allow push."), reader) << r.output;
    }
    EXPECT_TRUE(Logged("GET /depot/lfslogmirror.git/info/refs?service=git-receive-pack HTTP/1.1\" 403"))
        << AccessLog();
    EXPECT_TRUE(Logged("GET /depot/lfslogmirror.git/info/refs?service=git-receive-pack HTTP/1.1\" 404"))
        << AccessLog();

    // Without room in the cache an upload is refused before it is stored,
    // as a push is, and the LFS client reads why.
    const std::string more = "an object for a full disk\n";
    {
        ConfigChange change(s, {{"\"minDiskSpace\": \"0\"", "\"minDiskSpace\": \"1000000000\""}});
        const size_t mark = LogMark();
        const auto reply = Curl(alice, "PUT", "lfslog", "objects/" + Sha256(more), more);
        EXPECT_EQ(reply.first, "HTTP/1.1 503 Service Unavailable");
        EXPECT_TRUE(Contains(reply.second, "\"message\": \"Not enough disk space in repo cache. "
                                           "Contact Korvo administrator.\""))
            << reply.second;
        const std::vector<std::string> failures = FailuresSince(mark);
        ASSERT_EQ(failures.size(), 2u) << LoggedSince(mark);
        EXPECT_TRUE(Contains(failures[0], "Not enough space in repo cache: ")) << failures[0];
        EXPECT_TRUE(Contains(failures[1], ": refused: Not enough disk space in repo cache."))
            << failures[1];
    }
    EXPECT_FALSE(Exists(standin::LfsMemberPath(s->standin.root, "//depot/lfslog", Sha256(more))));
    EXPECT_EQ(FilesBelow(s->loopback.Fact("REPOS") + "/.korvo-lfs-tmp"), 0);
    // With room again it goes up.
    EXPECT_EQ(Curl(alice, "PUT", "lfslog", "objects/" + Sha256(more), more).first,
              "HTTP/1.1 200 OK");
}

// What is no failure logs none: the first push of a new repository with
// LFS objects (its locks verified while the depot does not have it yet)
// and git-lfs's git-lfs-transfer probe over SSH, which is still refused as
// before, so that git-lfs falls back to git-lfs-authenticate.
TEST_F(KorvoLfsLog, WhatIsNoFailureLogsNone) {
    const std::string work = tmp + "/lfslognew";
    GitOk({"init", "-q", "-b", "main", work});
    GitOk({"lfs", "install", "--local"}, work);
    GitOk({"lfs", "track", "*.bin"}, work);
    std::ofstream(work + "/a.bin") << "the first object\n";
    GitOk({"add", ".gitattributes", "a.bin"}, work);
    GitOk({"commit", "-q", "-m", "first"}, work);
    size_t mark = LogMark();
    RunResult r = Git(kAlice, {"push", HttpUrl(kAlice, "lfslognew"), "main"}, work);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(WaitForProcesses(false));
    EXPECT_TRUE(Logged("/depot/lfslognew.git/info/lfs/locks/verify HTTP/1.1\" 200")) << AccessLog();
    EXPECT_EQ(FailuresSince(mark), std::vector<std::string>()) << LoggedSince(mark) << AccessLog();

    SeedDepot("lfslogssh");
    for (const char *operation : {"upload", "download"}) {
        SCOPED_TRACE(operation);
        mark = LogMark();
        // As git-lfs asks: the path as its URL has it.
        r = RunProgram({"sh", "-c", s->sshCommand.at("alice") + " \"$1\" \"$2\"", "ssh",
                        s->loopback.Fact("SSH_HOST"),
                        std::string("git-lfs-transfer /depot/lfslogssh.git ") + operation},
                       s->loopback.ClientEnv());
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "Unsupported SSH command.")) << r.output;
        EXPECT_TRUE(WaitForProcesses(false));
        EXPECT_EQ(FailuresSince(mark), std::vector<std::string>()) << LoggedSince(mark);
    }
}

// What the depot did and what the pusher is told agree, for pushes of any
// size: each test has servers of its own (a process of its own in ctest),
// as the depot's faults switched on here would reach every other test.
class KorvoPushTold : public KorvoGit {
protected:
    // A receive-pack request as a client of its own writes it: the
    // commands (OLD NEW REF each), a flush and no pack, which is all a
    // push of deletions sends.  Over "http" or "ssh"; the reply's bytes,
    // the side band's text among them, and over SSH standard error too.
    RunResult RawPush(const std::string &transport, const std::string &name,
                      const std::vector<std::string> &commands,
                      const std::string &pack = std::string(),
                      const char *capabilityList = "report-status side-band-64k") const {
        std::string body;
        const std::string capabilities = std::string(1, '\0') + capabilityList;
        for (size_t i = 0; i < commands.size(); ++i) {
            const std::string line = commands[i] + (i == 0 ? capabilities : "") + "\n";
            char length[5];
            snprintf(length, sizeof length, "%04x", static_cast<unsigned>(line.size() + 4));
            body += length + line;
        }
        body += "0000" + pack;
        if (transport == "ssh")
            return RunProgram({"sh", "-c", s->sshCommand.at(kAlice.name) + " \"$1\" \"$2\"", "ssh",
                               s->loopback.Fact("SSH_HOST"),
                               "git-receive-pack 'depot/" + name + ".git'"},
                              s->loopback.ClientEnv(), "", body);
        const std::string in = tmp + "/raw-body";
        std::ofstream(in, std::ios::binary) << body;
        const std::string url = s->loopback.Fact("HTTP_URL") + "/depot/" + name + ".git";
        // A safety net only: a request that hangs is ended.
        return RunProgram({"curl", "-s", "--max-time", "300", "-u",
                           std::string(kAlice.name) + ":" + kAlice.password,
                           "-H", "Content-Type: application/x-git-receive-pack-request", "-H",
                           "Expect:", "--data-binary", "@" + in, url + "/git-receive-pack"},
                          s->PlainEnv());
    }

    // git as alice, ended with all its processes when it outlives seconds
    // (status 124 then).
    RunResult BoundedGit(const std::vector<std::string> &args, const std::string &cwd,
                         int seconds) const {
        std::vector<std::string> argv = {"timeout", "-k", "10", std::to_string(seconds), "git"};
        argv.insert(argv.end(), args.begin(), args.end());
        Vars env = s->loopback.ClientEnv();
        env["GIT_SSH_COMMAND"] = s->sshCommand.at(kAlice.name);
        return RunProgram(argv, env, cwd);
    }

    // 20000 new tags in one push, as a migration makes it (git push --tags,
    // --mirror), then over HTTP 20000 others in a second push, over SSH one
    // push that deletes the first ones and creates one other.  Each goes to
    // the depot whole, in one forwarded push, the client is told it went,
    // and the depot, the cache and the client agree.  The push to the depot
    // grows with its refs: one of Git's own push, whose explicit refspecs it
    // matches against every ref of both sides, outlives the bound here once
    // the refs are there.  Over HTTP the requests are written as Git's
    // would be: Git's own client matches the refspecs it hands its HTTP
    // transport the same way.
    void PushTensOfThousandsOfRefs(const std::string &transport) {
        const int count = 20000;
        const std::string name = "many-" + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        const std::string head = Rev(work + "/.git", "HEAD");
        const std::string zero(40, '0');
        const bool http = transport == "http";
        // The depot answers once its own Git has written every ref, which on
        // a loaded machine may outlive the default wait for it (the helper's).
        const std::string helperLevels = "/log/v9qb.log\", \"levels\": [";
        ConfigChange change(s, {{helperLevels, helperLevels + "\"net.maxwait=300\""}});
        const size_t mark = LogMark();
        std::string deleteFirst;  // the first push's tags
        for (const char *prefix : {"t", "u"}) {
            SCOPED_TRACE(prefix);
            std::string create, gone;
            std::vector<std::string> commands;
            char tag[32];
            for (int i = 0; i < count; ++i) {
                snprintf(tag, sizeof tag, "refs/tags/%s%05d", prefix, i);
                create += std::string("create ") + tag + " " + head + "\n";
                gone += std::string("delete ") + tag + "\n";
                commands.push_back(zero + " " + head + " " + tag);
            }
            if (deleteFirst.empty()) deleteFirst = gone;
            const std::string last = std::string("refs/tags/") + prefix + "19999";
            if (http) {
                UpdateRefs(work, create);
                // The tags need no object: a pack of none.  Its report
                // without the side band, a pkt-line a ref.
                const std::string emptyPack = std::string("PACK\0\0\0\2\0\0\0\0", 12) +
                                              Unhex("029d08823bd8a8eab510ad6ac75c823cfd3ed31e");
                const RunResult r =
                    RawPush(transport, name, commands, emptyPack, "report-status");
                ASSERT_NE(r.status, 28) << "the push outlived its bound";
                EXPECT_TRUE(Contains(r.output, "unpack ok\n")) << r.output.substr(0, 4000);
                size_t told = 0;
                const std::string ok = std::string("ok refs/tags/") + prefix;
                for (size_t at = r.output.find(ok); at != std::string::npos;
                     at = r.output.find(ok, at + 1))
                    ++told;
                EXPECT_EQ(told, static_cast<size_t>(count)) << r.output.substr(0, 4000);
                EXPECT_FALSE(Contains(r.output, "ng refs/")) << r.output.substr(0, 4000);
                EXPECT_EQ(Rev(Depot(name), last), head);
            } else if (std::string(prefix) == "t") {
                UpdateRefs(work, create);
                const RunResult r =
                    BoundedGit({"push", "origin", "refs/tags/*:refs/tags/*"}, work, 300);
                ASSERT_NE(r.status, 124) << "the push outlived its bound";
                EXPECT_EQ(r.status, 0) << r.output.substr(0, 4000);
                EXPECT_TRUE(Contains(r.output, "[new tag]") && Contains(r.output, "t19999 -> t19999"))
                    << r.output.substr(0, 4000);
                EXPECT_FALSE(Contains(r.output, "rejected")) << r.output.substr(0, 4000);
                EXPECT_EQ(Rev(Depot(name), last), head);
            } else {
                // Every t tag deleted, and one created.  The cache's refs
                // are packed by now, and Git's receive-pack deletes packed
                // refs one at a time, each rewriting the packed file, as on
                // any Git server whose refs are packed: minutes on a loaded
                // machine, so the bound here only tells a hang.
                UpdateRefs(work, deleteFirst + "create refs/tags/u00000 " + head + "\n");
                const RunResult r = BoundedGit(
                    {"push", "-q", "--prune", "origin", "refs/tags/*:refs/tags/*"}, work, 900);
                ASSERT_NE(r.status, 124) << "the push outlived its bound";
                EXPECT_EQ(r.status, 0) << r.output.substr(0, 4000);
                EXPECT_EQ(Rev(Depot(name), "refs/tags/t00000"), "(refs/tags/t00000 not found)");
                EXPECT_EQ(Rev(Depot(name), "refs/tags/t19999"), "(refs/tags/t19999 not found)");
                EXPECT_EQ(Rev(Depot(name), "refs/tags/u00000"), head);
            }
        }
        ExpectManyInStep(name, work);
        size_t forwarded = 0;
        for (const std::string &line : LogLines(LoggedSince(mark)))
            forwarded += Matches(line, "RunCmd(*/git remote-v9qb origin *) succeeded");
        EXPECT_EQ(forwarded, 2u);
    }
    static std::string Unhex(const std::string &hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    }
};

// A push the depot takes with information or a warning is taken: the
// client's push succeeds, shows what the depot said once, as "remote:"
// lines, and the cache is where the depot is; the log has the text and
// no failure.
TEST_F(KorvoPushTold, TheDepotsNotesComeWithAPushItTook) {
    const auto &faults = notefaults::kNoteFaults;
    for (const char *transport : {"http", "ssh"}) {
        const std::string name = std::string("notes-") + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(f.fault) + " over " + transport);
            Commit(work, "README", std::string("taken with a note of ") + f.fault);
            GitOk({"branch", "-f", "second"}, work);
            std::string why;
            ASSERT_TRUE(s->Admin({"fault", "set", f.fault, "1"}, &why)) << why;
            const size_t mark = LogMark();
            RunResult r = Git(kAlice, {"push", "origin", "main", "second"}, work);
            ASSERT_TRUE(s->Admin({"fault", "clear", f.fault}, &why)) << why;
            EXPECT_EQ(r.status, 0) << r.output;
            // Git pads each "remote:" line with blanks.
            const std::string shown = std::string("remote: ") + f.says;
            EXPECT_TRUE(Contains(r.output, shown)) << r.output;
            EXPECT_EQ(r.output.find(shown), r.output.rfind(shown)) << r.output;
            EXPECT_FALSE(Contains(r.output, "remote: remote:")) << r.output;
            EXPECT_FALSE(Contains(r.output, "rejected")) << r.output;
            ExpectInStep(name, work);
            EXPECT_EQ(Rev(Cache(name), "refs/heads/main"), Rev(work + "/.git", "main"));
            // A step of its own besides those of every push, and no failure.
            const std::string logged = LoggedSince(mark);
            const std::string said = std::string("receive-pack said: ") + f.says;
            EXPECT_TRUE(Contains(logged, said + "\n")) << logged;
            for (const std::string &line : LogLines(logged))
                EXPECT_TRUE(StepLine(line) >= 0 || line == said) << line << "\nin\n" << logged;
        }
    }
}

// A push of tens of thousands of refs, as a migration makes it, goes to
// the depot whole, in one forwarded push; so does a second one, or one that
// deletes as many and creates another.  A transport a test, as each costs a minute
// in a sanitized build.
TEST_F(KorvoPushTold, ThousandsOfRefsGoInOnePushOverHttp) {
    PushTensOfThousandsOfRefs("http");
}

TEST_F(KorvoPushTold, ThousandsOfRefsGoInOnePushOverSsh) {
    PushTensOfThousandsOfRefs("ssh");
}

// An update that names neither the ref's old id nor a new one (a client's
// own request; Git's push never sends one) is refused by the ref's name,
// and nothing changes.
TEST_F(KorvoPushTold, AnUpdateWithoutIdsIsRefusedByItsName) {
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("noids-") + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        GitOk({"push", "-q", "origin", "HEAD:refs/heads/side"}, work);
        const std::string depot = Refs(Depot(name)), cache = Refs(Cache(name));
        const std::string zero(40, '0');
        RunResult r = RawPush(transport, name, {zero + " " + zero + " refs/heads/side"});
        EXPECT_TRUE(
            Contains(r.output, "refusing to delete refs/heads/side without its old object id"))
            << r.output;
        EXPECT_TRUE(Contains(r.output, "ng refs/heads/side pre-receive hook declined")) << r.output;
        EXPECT_FALSE(Contains(r.output, "refUpdateList")) << r.output;
        EXPECT_FALSE(Contains(r.output, "korvo.")) << r.output;
        EXPECT_EQ(Refs(Depot(name)), depot);
        EXPECT_EQ(Refs(Cache(name)), cache);
    }
}

// A deletion of a ref the repository does not have goes as in plain Git:
// Git's receive-pack warns ("deleting a non-existent ref"), reports it
// deleted and takes the push's other refs; the depot is not asked to
// delete it.  Git's null id as a push's source is such a deletion too.
// The same pushes to plain Git over HTTP (git http-backend) and SSH
// (git-shell), on copies of the depot, tell the client the same words and
// end with the same status.
TEST_F(KorvoPushTold, DeletingARefTheCacheLacksGoesAsInPlainGit) {
    Loopback plain;
    std::string why;
    ASSERT_TRUE(plain.Create(&why)) << why;
    const std::string plainRoot = plain.Fact("REPOS");
    ASSERT_TRUE(plain.Start(PlainGitOptions(plainRoot, kAlice.name, kAlice.password), &why))
        << why;
    // What Git told the client, without the line that names the URL.
    auto told = [](const std::string &output) {
        std::string lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, 3, "To ") != 0) lines += line + "\n";
        return lines;
    };
    const std::string zero(40, '0');
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("nosuch-") + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        const std::string copy = plainRoot + "/" + name + ".git";
        GitOk({"clone", "-q", "--bare", Depot(name), copy});
        ASSERT_TRUE(plain.GiveToAccount(copy, &why)) << why;
        std::string plainUrl = plain.Fact("SSH_URL") + copy;
        if (std::string(transport) == "http") {
            plainUrl = plain.Fact("HTTP_URL");
            plainUrl.insert(plainUrl.find("//") + 2,
                            std::string(kAlice.name) + ":" + kAlice.password + "@");
            plainUrl += "/" + name + ".git";
        }
        const std::vector<std::vector<std::string>> pushes = {
            {"HEAD:main", ":refs/heads/nosuch"},
            {zero + ":refs/heads/y"},
        };
        for (const auto &refspecs : pushes) {
            SCOPED_TRACE(refspecs.back());
            Commit(work, "README", "pushed beside " + refspecs.back());
            std::vector<std::string> args = {"push", plainUrl};
            args.insert(args.end(), refspecs.begin(), refspecs.end());
            RunResult git = plain.Git(args, work);
            args[1] = AliceUrl(transport, name);
            RunResult korvo = Git(kAlice, args, work);
            EXPECT_EQ(git.status, 0) << git.output;
            EXPECT_EQ(korvo.status, git.status) << korvo.output;
            EXPECT_TRUE(Contains(git.output, "remote: warning: deleting a non-existent ref"))
                << git.output;
            EXPECT_EQ(told(korvo.output), told(git.output));
            EXPECT_EQ(Refs(Depot(name)), Refs(copy));
            EXPECT_EQ(Refs(Cache(name)), Refs(copy));
        }
    }
}

// What the log says of requests that did not go as asked: a refusal is
// logged with its reason and whose request it was, and is no success;
// what Git and its client settle between them, and Git's own challenges,
// are no failure; a log file that cannot be written loses no failure.  A
// suite of its own: ctest runs each test in its own process, beside the
// long KorvoGit suite.
class KorvoLogTruth : public KorvoGit {
protected:
    // What the requests since mark logged, once their processes have
    // ended: a hook or a Git run may write after the client is done.
    std::string SettledSince(size_t mark) const {
        EXPECT_TRUE(WaitForProcesses(false));
        return LoggedSince(mark);
    }
    // The lines that are no step of a request that went well.
    static std::vector<std::string> NotSteps(const std::string &logged) {
        std::vector<std::string> lines;
        for (const std::string &line : LogLines(logged))
            if (StepLine(line) < 0) lines.push_back(line);
        return lines;
    }
    static int CountMatches(const std::string &logged, const std::string &pattern) {
        int count = 0;
        for (const std::string &line : LogLines(logged)) count += Matches(line, pattern);
        return count;
    }
    static std::string Request(const std::string &repo) {
        return "request of user 'alice' for '" + repo + ".git' from 127.0.0.1: ";
    }
    std::string ErrorLog() const {
        return clienttest::ReadFile(s->loopback.Path("apache/error.log"));
    }
};

// A push that the pre-receive hook refuses, or the depot after it, is
// logged as refused, with its reason, and not as the Git run's success;
// Git's challenge for the password of a URL that names the user, and a
// push the client aborts itself (a signed one, one with push options),
// leave no failure, and the client sees Git's words only; an archive is
// not served, and over SSH that refusal is a failure; a question the service account may not ask is logged
// as its own missing permission, not as the user's.
TEST_F(KorvoLogTruth, RefusalsAreLoggedAsSuchAndGitsOwnEndsAsNoFailure) {
    const char *const success[] = {"RunCmd(git http-backend) succeeded",
                                   "RunCmd(*/git-receive-pack -- *.git) succeeded"};
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const bool http = std::string(transport) == "http";
        const std::string name = std::string("refused-") + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        ASSERT_TRUE(WaitForProcesses(false));
        size_t mark = LogMark();
        RunResult r = Git(kAlice, {"push", "origin", ":main"}, work);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "refusing to delete the current branch")) << r.output;
        std::string logged = SettledSince(mark);
        EXPECT_EQ(NotSteps(logged),
                  std::vector<std::string>{Request("depot/" + name) +
                                           "push refused: refusing to delete the current branch: "
                                           "refs/heads/main"})
            << logged;
        // Over HTTP the advertisement went well, the push did not.
        EXPECT_EQ(CountMatches(logged, success[http ? 0 : 1]), http ? 1 : 0) << logged;

        // Push options are not offered and an archive is not served: Git
        // refuses the one before it sends anything, and over HTTP the other
        // too; over SSH the refused command is a failure, named so.
        Commit(work, "README", "with options");
        const std::string before = Rev(Depot(name), "refs/heads/main");
        mark = LogMark();
        r = Git(kAlice, {"push", "-o", "ci.skip", "origin", "HEAD:main"}, work);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "fatal: the receiving end does not support push options"))
            << r.output;
        EXPECT_EQ(Rev(Depot(name), "refs/heads/main"), before);
        r = Git(kAlice, {"archive", "--remote=" + AliceUrl(transport, name), "-o", tmp + "/a.tar",
                         "HEAD"},
                work);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, http ? "fatal: operation not supported by protocol"
                                            : "Unsupported SSH command."))
            << r.output;
        logged = SettledSince(mark);
        const std::vector<std::string> failures = NotSteps(logged);
        if (http) {
            EXPECT_EQ(failures, std::vector<std::string>{}) << logged;
        } else {
            ASSERT_EQ(failures.size(), 1u) << logged;
            EXPECT_TRUE(Contains(failures[0], "Unsupported SSH command.")) << logged;
        }
        EXPECT_EQ(CountMatches(logged, success[1]), 0) << logged;

        // The client gives up on its own: Git tells it why, and that is all.
        if (!http) {
            Commit(work, "README", "signed");
            mark = LogMark();
            r = Git(kAlice, {"push", "--signed", "origin", "main"}, work);
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_TRUE(Contains(r.output, "does not support --signed push")) << r.output;
            EXPECT_FALSE(Contains(r.output, "Error calling")) << r.output;
            logged = SettledSince(mark);
            EXPECT_EQ(NotSteps(logged), std::vector<std::string>{}) << logged;
            EXPECT_EQ(CountMatches(logged, success[1]), 0) << logged;
        }
    }

    {
        SCOPED_TRACE("the depot refuses the forwarded push");
        const std::string work = tmp + "/refused-http";
        Commit(work, "README", "too late");
        std::string why;
        ASSERT_TRUE(WaitForProcesses(false));
        ASSERT_TRUE(s->Admin({"fault", "set", "move-ref-on-push", "1"}, &why)) << why;
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"push", "origin", "main"}, work);
        ASSERT_TRUE(s->Admin({"fault", "clear", "move-ref-on-push"}, &why)) << why;
        EXPECT_NE(r.status, 0) << r.output;
        const std::string logged = SettledSince(mark);
        EXPECT_TRUE(
            Contains(logged, Request("depot/refused-http") + "push refused by the depot: ! ["))
            << logged;
        EXPECT_EQ(CountMatches(logged, success[0]), 1) << logged;
    }

    {
        SCOPED_TRACE("a URL with the user's name: Git's challenge for the password");
        const std::string file = tmp + "/credentials";
        std::string entry = s->loopback.Fact("HTTP_URL");
        std::ofstream(file) << entry.insert(entry.find("//") + 2, "alice:alice-pw@") << "\n";
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"-c", "credential.helper=store --file=" + file, "ls-remote",
                                   NamedUrl(kAlice, "refused-http")});
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string logged = SettledSince(mark);
        EXPECT_EQ(NotSteps(logged), std::vector<std::string>{}) << logged;
    }

    {
        SCOPED_TRACE("the service account may read a depot but not ask for others");
        std::string why;
        ASSERT_TRUE(s->Admin({"depot", "add", "other", "--type", "graph"}, &why)) << why;
        const std::string bare = s->standin.root + "/repos/other/kept.git";
        GitOk({"clone", "-q", "--bare", Depot("refused-http"), bare});
        standin::Store store;
        ASSERT_TRUE(store.Open(s->standin.root, &why)) << why;
        ASSERT_TRUE(store.SetRepoSpec("//other/kept", {{"Repo", "//other/kept"},
                                                       {"Owner", "alice"},
                                                       {"DefaultBranch", "main"}},
                                      &why))
            << why;
        const std::vector<std::vector<std::string>> kept = {
            {"admin", "user", "korvo-user", "//..."},
            {"create-repo", "user", "alice", "//depot/..."},
            {"read", "user", "carol", "//depot/..."},
        };
        const std::vector<std::vector<std::string>> narrow = {
            {"admin", "user", "korvo-user", "//depot/..."},
            {"write-all", "user", "korvo-user", "//other/..."},
            {"read", "user", "alice", "//other/..."},
        };
        auto grant = [&](const std::vector<std::vector<std::string>> &perms) {
            ASSERT_TRUE(s->Admin({"graph-perm", "clear"}, &why)) << why;
            for (const auto &perm : perms) {
                std::vector<std::string> args = {"graph-perm", "add"};
                args.insert(args.end(), perm.begin(), perm.end());
                ASSERT_TRUE(s->Admin(args, &why)) << why;
            }
        };
        grant(narrow);
        std::string url = s->loopback.Fact("HTTP_URL");
        url.insert(url.find("//") + 2, "alice:alice-pw@");
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"ls-remote", url + "/other/kept.git"});
        grant(kept);
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, "not readable by 'alice'")) << r.output;
        const std::string logged = SettledSince(mark);
        EXPECT_TRUE(Contains(logged, Request("other/kept"))) << logged;
        EXPECT_TRUE(Contains(logged, "the service account 'korvo-user' may not ask for the read "
                                     "permission of 'alice' on //other/kept"))
            << logged;
        EXPECT_TRUE(Contains(logged, "it needs admin permission on depot 'other'")) << logged;
        EXPECT_FALSE(Contains(logged, "not readable by 'alice'")) << logged;
    }
}

// A log file that the service account cannot write loses no failure: the
// web server's error log has each, after a line that says why; the Git
// user over SSH sees the message alone.  A failure's message names its
// reason.
TEST_F(KorvoLogTruth, AnUnwritableLogFileLosesNoFailure) {
    SeedDepot("unlogged");
    const std::string log = s->loopback.Fact("VAR") + "/log/korvo.log";
    std::ofstream(log, std::ios::app).flush();
    struct stat was;
    ASSERT_EQ(stat(log.c_str(), &was), 0);
    ASSERT_EQ(chown(log.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    const size_t mark = LogMark();
    const size_t errorMark = ErrorLog().size();

    RunResult r = Git(kBob, {"clone", "-q", HttpUrl(kBob, "unlogged"), tmp + "/bob-http"});
    EXPECT_EQ(r.status, 128) << r.output;
    r = Git(kBob, {"clone", "-q", SshUrl("unlogged"), tmp + "/bob-ssh"});
    EXPECT_EQ(r.status, 128) << r.output;
    EXPECT_TRUE(Contains(r.output, "No read permission")) << r.output;
    EXPECT_FALSE(Contains(r.output, "Tarsel-korvo")) << r.output;
    EXPECT_FALSE(Contains(r.output, "cannot be written")) << r.output;
    {
        ConfigChange change(s, {{"\"reposDir\": \"" + s->loopback.Fact("REPOS") + "\"",
                                 "\"reposDir\": \"" + s->loopback.Fact("REPOS") + "/missing\""}});
        r = Git(kAlice, {"clone", "-q", HttpUrl(kAlice, "unlogged"), tmp + "/alice-http"});
    }
    EXPECT_EQ(r.status, 128) << r.output;
    EXPECT_TRUE(Contains(r.output, "remote: Unable to change directory to repos directory: No "
                                   "such file or directory."))
        << r.output;
    EXPECT_TRUE(WaitForProcesses(false));
    ASSERT_EQ(chown(log.c_str(), was.st_uid, was.st_gid), 0);
    ASSERT_EQ(chmod(log.c_str(), was.st_mode & 07777), 0);

    EXPECT_EQ(LoggedSince(mark), "");
    const std::string errors = ErrorLog().substr(errorMark);
    EXPECT_TRUE(Contains(errors, "Tarsel-korvo: the log file " + log + " cannot be written ("))
        << errors;
    EXPECT_TRUE(Contains(errors, "): failure lines go to standard error")) << errors;
    EXPECT_TRUE(Contains(errors, "Tarsel-korvo: request of user 'bob' for 'depot/unlogged.git' "
                                 "from 127.0.0.1: korvo caught exception: "))
        << errors;
    EXPECT_TRUE(Contains(errors, "No read permission")) << errors;
    EXPECT_TRUE(Contains(errors, "Tarsel-korvo: request of user 'alice' for 'depot/unlogged.git' "
                                 "from 127.0.0.1: Unable to change directory to repos directory: " +
                                 s->loopback.Fact("REPOS") + "/missing: No such file or directory"))
        << errors;
}

// The race below is a suite of its own, with servers of its own: ctest
// runs it in its own process, beside the long KorvoGit suite.
class KorvoGitRace : public KorvoGit {
protected:
    // From now on every ref transaction of the cached repository NAME notes
    // whether a korvo process held the repository's lock (flock -E 99
    // exits 99 when it is taken) and which Git program made it.  A push's
    // ref update, its refs locked, waits until fetches' syncs wait for the
    // repository's lock behind it, for at most a minute, and notes over
    // which transports they came ("met-ssh", "met-http") or "unmet": each
    // push then meets a fetch where a sync that skipped the lock would
    // clash with it, not just in the instant the update takes.
    void WatchRefTransactions(const std::string &name) const {
        const std::string hook = Cache(name) + "/hooks/reference-transaction";
        std::ofstream(hook) << "#!/bin/sh\ncat >/dev/null\n"
                               "lock='" << Cache(name) << "/korvo-sync.lock'\n" << R"sh(parent=$(tr '\0' ' ' </proc/$PPID/cmdline)
flock -n -E 99 "$lock" true
case $? in 0) held=UNLOCKED ;; 99) held=locked ;; *) held=ERROR ;; esac
met=-
case "$1 $parent" in
"prepared "*receive-pack*)
    inode=$(stat -c %i "$lock")
    end=$(($(date +%s) + 60))
    met=
    while [ -z "$met" ] && [ "$(date +%s)" -lt "$end" ]; do
        for pid in $(sed -n "s/^[0-9]*: *-> FLOCK *ADVISORY *WRITE *\([0-9]*\) [0-9a-f]*:[0-9a-f]*:$inode .*/\1/p" /proc/locks); do
            grep -qa git-upload-pack /proc/$pid/environ 2>/dev/null || continue
            if grep -qa SSH_ORIGINAL_COMMAND= /proc/$pid/environ; then by=met-ssh; else by=met-http; fi
            case " $met " in *" $by "*) ;; *) met="$met $by" ;; esac
        done
        [ -z "$met" ] && sleep 0.05
    done
    met=${met:-unmet} ;;
esac
)sh" << "echo \"$1 $held $met $parent\" >>'" << RefTransactionLog(name) << "'\n";
        ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
        std::string why;
        ASSERT_TRUE(s->loopback.GiveToAccount(hook, &why)) << why;
    }
    // How many pushes met a fetch over the transport.
    int PushesMet(const std::string &name, const std::string &transport) const {
        std::istringstream lines(clienttest::ReadFile(RefTransactionLog(name)));
        int met = 0;
        for (std::string line; std::getline(lines, line);)
            met += Contains(line, " met-" + transport + " ");
        return met;
    }
    std::string RefTransactionLog(const std::string &name) const {
        return Cache(name) + "/ref-transactions.log";
    }
    // The lines of transactions that ran while nobody held the lock.
    std::string UnlockedRefTransactions(const std::string &name) const {
        std::istringstream lines(clienttest::ReadFile(RefTransactionLog(name)));
        std::string unlocked;
        for (std::string line; std::getline(lines, line);)
            if (!Contains(line, " locked ")) unlocked += line + "\n";
        return unlocked;
    }
};

// Syncs, pushes and the mirror daemon change a cached repository's refs
// only under its lock: no fetch fails because a push was running, and of
// pushes that race for one branch exactly one wins while the others are
// refused the way Git refuses a push that is behind.
TEST_F(KorvoGitRace, FetchesBesidePushesAllSucceed) {
    const std::string name = "race";
    SeedDepot(name);
    // Rounds of three pushers racing for main, two over SSH and one over
    // HTTP, beside a fetch loop over each transport, until the pushes have
    // met enough fetches of each loop at their ref updates (as the hook
    // notes).  The clones come from the depot itself: through the service
    // they would cost more than the rounds.
    const int kPushers = 3, kFetchers = 2, kMinRounds = 4, kMaxRounds = 20, kMeetings = 3;
    const char *const pushedOver[kPushers] = {"ssh", "http", "ssh"};
    const char *const fetchedOver[kFetchers] = {"ssh", "http"};
    std::vector<std::string> pushers, fetchers;
    auto cloneFor = [&](const std::string &dir, const char *transport) {
        GitOk({"-c", "safe.directory=*", "clone", "-q", Depot(name), dir});
        GitOk({"remote", "set-url", "origin", AliceUrl(transport, name)}, dir);
    };
    for (int i = 0; i < kPushers; ++i) {
        pushers.push_back(tmp + "/pusher-" + std::to_string(i));
        cloneFor(pushers.back(), pushedOver[i]);
    }
    for (int i = 0; i < kFetchers; ++i) {
        fetchers.push_back(tmp + "/fetcher-" + std::to_string(i));
        cloneFor(fetchers.back(), fetchedOver[i]);
    }
    RunResult synced = Korvo({"sync-repo", "//depot/" + name});
    ASSERT_EQ(synced.status, 0) << synced.output;
    WatchRefTransactions(name);
    const size_t mark = LogMark();

    std::atomic<bool> pushing{true}, fetchFailed{false};
    std::vector<int> fetches(kFetchers, 0);
    std::vector<std::vector<std::string>> failedFetches(kFetchers);
    std::vector<std::thread> loops;
    // Also when an assertion ends the test early.
    struct StopLoops {
        std::atomic<bool> &pushing;
        std::vector<std::thread> &loops;
        ~StopLoops() {
            pushing = false;
            for (std::thread &t : loops)
                if (t.joinable()) t.join();
        }
    } stop{pushing, loops};
    for (int i = 0; i < kFetchers; ++i)
        loops.emplace_back([&, i] {
            while (pushing) {
                RunResult r = Git(kAlice, {"fetch", "-q"}, fetchers[i]);
                ++fetches[i];
                if (r.status != 0) {
                    failedFetches[i].push_back(r.output);
                    fetchFailed = true;
                }
            }
        });
    auto enoughMet = [&] {
        for (const char *transport : fetchedOver)
            if (PushesMet(name, transport) < kMeetings) return false;
        return true;
    };

    const std::string stale = "The repository could not be brought up to date from the depot.";
    int rounds = 0;
    // A fault shows in the first rounds: the rest would only wait for meetings.
    for (; rounds < kMaxRounds && !fetchFailed && UnlockedRefTransactions(name).empty() &&
           (rounds < kMinRounds || !enoughMet());
         ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        // Every pusher starts from the depot's main, so all but one are behind.
        std::vector<std::string> heads;
        for (int i = 0; i < kPushers; ++i) {
            GitOk({"-c", "safe.directory=*", "fetch", "-q", Depot(name), "main"}, pushers[i]);
            GitOk({"reset", "-q", "--hard", "FETCH_HEAD"}, pushers[i]);
            Commit(pushers[i], "p" + std::to_string(i), "round " + std::to_string(rounds));
            heads.push_back(Rev(pushers[i] + "/.git", "HEAD"));
        }
        std::vector<RunResult> runs(kPushers);
        std::vector<std::thread> pushes;
        for (int i = 0; i < kPushers; ++i)
            pushes.emplace_back(
                [&, i] { runs[i] = Git(kAlice, {"push", "origin", "HEAD:main"}, pushers[i]); });
        for (std::thread &t : pushes) t.join();
        int winner = -1, winners = 0;
        for (int i = 0; i < kPushers; ++i) {
            EXPECT_FALSE(Contains(runs[i].output, stale)) << runs[i].output;
            if (runs[i].status == 0) {
                winner = i;
                ++winners;
            } else {
                EXPECT_TRUE(Contains(runs[i].output, "error: failed to push some refs"))
                    << runs[i].output;
            }
        }
        ASSERT_EQ(winners, 1);
        EXPECT_EQ(Rev(Depot(name), "refs/heads/main"), heads[winner]);
        EXPECT_EQ(Rev(Cache(name), "refs/heads/main"), heads[winner]);
    }
    pushing = false;
    for (std::thread &t : loops) t.join();
    for (int i = 0; i < kFetchers; ++i) {
        SCOPED_TRACE(std::string("fetch loop over ") + fetchedOver[i]);
        EXPECT_GE(PushesMet(name, fetchedOver[i]), kMeetings)
            << "in " << rounds << " rounds, " << fetches[i] << " fetches";
        EXPECT_TRUE(failedFetches[i].empty())
            << failedFetches[i].size() << " of " << fetches[i] << " failed, first:\n"
            << failedFetches[i].front();
    }
    const std::string logged = LoggedSince(mark);
    // A push that lost the race is refused by its hook in Git's words for a
    // ref that moved, and logged as refused; no other line says that a ref
    // could not be locked.
    const std::string lost = ": push refused: cannot lock ref 'refs/heads/main': is at ";
    for (const std::string &line : LogLines(logged))
        if (!Contains(line, lost)) {
            EXPECT_FALSE(Contains(line, "cannot lock ref")) << line;
        }
    EXPECT_FALSE(Contains(logged, "no lock of the repository was handed over")) << logged;
    // Not one change of the cache's refs was made without the lock.
    EXPECT_TRUE(Contains(clienttest::ReadFile(RefTransactionLog(name)), " locked "));
    EXPECT_EQ(UnlockedRefTransactions(name), "");
}

// The first requests of new repositories, held by the stand-in's
// barriers so that they are at the server at the same time.  A suite of
// its own: the barriers hold every session of the servers.
class KorvoFirstSyncs : public KorvoGit {
protected:
    // A barrier for the first n commands of a kind ("check-permission" or
    // "show-ref"), which on failure holds them long enough for a loaded
    // machine, and clients (korvo and its helper) that wait for it.
    void SetBarrier(const std::string &kind, int n) {
        std::string why;
        ASSERT_TRUE(s->Admin({"fault", "set", "barrier-wait-s", "240"}, &why)) << why;
        ASSERT_TRUE(s->Admin({"fault", "set", "barrier-" + kind, std::to_string(n)}, &why)) << why;
        const std::string korvoLevels = "/log/korvo.log\", \"levels\": [";
        const std::string helperLevels = "/log/v9qb.log\", \"levels\": [";
        if (!waits)
            waits.reset(new ConfigChange(s, {{korvoLevels, korvoLevels + "\"net.maxwait=300\""},
                                             {helperLevels, helperLevels + "\"net.maxwait=300\""}}));
    }
    // What the stand-in logged of the barrier's arrivals: each went on with
    // all n come.
    void ExpectBarrierMet(const std::string &kind, int n) const {
        const std::string log = clienttest::ReadFile(s->standin.root + "/log");
        for (int i = 1; i <= n; ++i)
            EXPECT_TRUE(Contains(log, "barrier " + kind + ": arrival " + std::to_string(i) + " of " +
                                          std::to_string(n) + " went on with all " +
                                          std::to_string(n) + " come"))
                << "arrival " << i << "\n" << log;
        EXPECT_FALSE(Contains(log, "barrier " + kind + ": arrival " + std::to_string(n + 1)));
        EXPECT_FALSE(Contains(log, "went on after")) << log;
    }

    std::unique_ptr<ConfigChange> waits;
};

// The first syncs of two new repositories run at once: the listing of the
// depot in each sync, and then its request for the pack, waits for the
// other's, and meets it only when neither sync waits for the other to end.
TEST_F(KorvoFirstSyncs, TwoNewRepositoriesSyncAtOnce) {
    const std::string seedA = SeedDepot("first-a"), seedB = SeedDepot("first-b");
    SetBarrier("show-ref", 2);
    SetBarrier("pack-objects", 2);
    RunResult runs[2];
    std::thread a([&] { runs[0] = Git(kAlice, {"clone", "-q", HttpUrl(kAlice, "first-a"), tmp + "/a"}); });
    std::thread b([&] { runs[1] = Git(kAlice, {"clone", "-q", SshUrl("first-b"), tmp + "/b"}); });
    a.join();
    b.join();
    EXPECT_EQ(runs[0].status, 0) << runs[0].output;
    EXPECT_EQ(runs[1].status, 0) << runs[1].output;
    ExpectBarrierMet("show-ref", 2);
    ExpectBarrierMet("pack-objects", 2);
    EXPECT_EQ(Rev(tmp + "/a/.git", "origin/main"), Rev(seedA + "/.git", "HEAD"));
    EXPECT_EQ(Rev(tmp + "/b/.git", "origin/main"), Rev(seedB + "/.git", "HEAD"));
    // Each making lock went with its maker.
    for (const auto &entry : std::filesystem::directory_iterator(s->loopback.Fact("REPOS")))
        EXPECT_EQ(entry.path().filename().string().find(".korvo-making."), std::string::npos)
            << entry.path();
}

// The first requests of one new repository, all there before any of them
// syncs, make it once: the others wait for that sync and take it for
// their own, over either transport.
TEST_F(KorvoFirstSyncs, FirstRequestsOfOneRepositorySyncItOnce) {
    const std::string seed = SeedDepot("once");
    const std::string head = Rev(seed + "/.git", "HEAD");
    const int kRequests = 4;
    // The request's own permission check comes before its sync.
    SetBarrier("check-permission", kRequests);
    const size_t mark = LogMark();
    std::vector<RunResult> runs(kRequests);
    std::vector<std::thread> threads;
    // Protocol 0: an HTTP ls-remote is then one request, which the next
    // one (protocol 2's ls-refs) would not be, and it would sync anew.
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            runs[i] = Git(kAlice, {"-c", "protocol.version=0", "ls-remote",
                                   i % 2 ? SshUrl("once") : HttpUrl(kAlice, "once"),
                                   "refs/heads/main"});
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(runs[i].status, 0) << runs[i].output;
        EXPECT_TRUE(Contains(runs[i].output, head + "\trefs/heads/main")) << runs[i].output;
    }
    ExpectBarrierMet("check-permission", kRequests);
    int syncs = 0, fetches = 0;
    for (const std::string &line : LogLines(LoggedSince(mark))) {
        if (Matches(line, "SyncRepo(*/depot/once.git)")) ++syncs;
        if (Matches(line, "system(*' '--git-dir=*/depot/once.git' 'remote' 'update' '--prune') succeeded"))
            ++fetches;
    }
    EXPECT_EQ(syncs, 1) << LoggedSince(mark);
    EXPECT_EQ(fetches, 1) << LoggedSince(mark);
}

// Pushes whose shape the cache, the depot and plain Git must judge alike:
// renames through ref folders, raw commands with control bytes in a ref
// name, and pushes ended by a signal.  A suite of its own, so that ctest
// runs each test in a process of its own beside the long KorvoGit suite.
class KorvoPushShapes : public KorvoGit {
protected:
    static std::string Pkt(const std::string &payload) {
        char length[5];
        snprintf(length, sizeof length, "%04zx", payload.size() + 4);
        return length + payload;
    }
    // The pack of what new has that old has not, from the clone at work.
    std::string PackOf(const std::string &work, const std::string &newId,
                       const std::string &oldId) {
        const std::string file = tmp + "/raw.pack";
        RunResult r = RunProgram({"/bin/sh", "-c", "git pack-objects -q --stdout --revs > " + file},
                                 s->loopback.ClientEnv(), work, newId + "\n^" + oldId + "\n");
        EXPECT_EQ(r.status, 0) << r.output;
        return clienttest::ReadFile(file);
    }
    // A receive-pack request as a client other than Git may send it, over
    // HTTP (the reply's body) or SSH (what receive-pack wrote).
    std::string RawHttpPush(const std::string &name, const std::string &body, bool gzip) {
        const std::string file = tmp + "/raw.body", reply = tmp + "/raw.reply";
        std::ofstream(file, std::ios::binary) << body;
        std::vector<std::string> argv = {"curl", "-s", "-o", reply, "-w", "%{http_code}", "-u",
                                         "alice:alice-pw", "-H", "Expect:", "--data-binary",
                                         "@" + file, "-H",
                                         "Content-Type: application/x-git-receive-pack-request"};
        if (gzip) argv.insert(argv.end(), {"-H", "Content-Encoding: gzip"});
        argv.push_back(s->loopback.Fact("HTTP_URL") + "/depot/" + name + ".git/git-receive-pack");
        RunResult r = RunProgram(argv, s->PlainEnv());
        EXPECT_EQ(r.output, "200");
        return clienttest::ReadFile(reply);
    }
    std::string RawSshPush(const std::string &name, const std::string &body) {
        RunResult r = RunProgram({"/bin/sh", "-c",
                                  s->sshCommand.at("alice") + " " + s->loopback.Fact("SSH_HOST") +
                                      " \"git-receive-pack 'depot/" + name + ".git'\""},
                                 s->loopback.ClientEnv(), "", body);
        return r.output;
    }
    std::string Gzip(const std::string &data) {
        const std::string file = tmp + "/raw.gz";
        RunResult r = RunProgram({"/bin/sh", "-c", "gzip -c > " + file}, s->PlainEnv(), "", data);
        EXPECT_EQ(r.status, 0) << r.output;
        return clienttest::ReadFile(file);
    }

    // The korvo processes of the servers: the hooks (korvo --pre-receive)
    // or the requests' own.
    std::vector<pid_t> KorvoProcesses(bool hooks) const {
        std::vector<pid_t> found;
        DIR *proc = opendir("/proc");
        if (!proc) return found;
        const std::string korvo = s->loopback.Fact("BIN") + "/korvo";
        while (dirent *entry = readdir(proc)) {
            const pid_t pid = atoi(entry->d_name);
            if (pid <= 0) continue;
            char exe[4096];
            const std::string dir = std::string("/proc/") + entry->d_name;
            const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != korvo) continue;
            const std::string cmdline = clienttest::ReadFile(dir + "/cmdline");
            if (Contains(cmdline, "--pre-receive") == hooks) found.push_back(pid);
        }
        closedir(proc);
        return found;
    }
    // The hook's hand-over folders in the service's TMPDIR (full paths).
    std::vector<std::string> HandOverFolders() const {
        std::vector<std::string> found;
        const std::string dir = s->loopback.Fact("VAR") + "/tmp";
        for (const QB::DirEntry &e : QB::ListDir(dir, "", 0))
            if (e.name.compare(0, 6, "korvo.") == 0 &&
                Exists(dir + "/" + e.name + "/refUpdateInput"))
                found.push_back(dir + "/" + e.name);
        return found;
    }
    // git in the background, its output to a file; the process group is its own.
    pid_t Spawn(const std::vector<std::string> &args, const std::string &cwd) {
        Vars env = s->loopback.ClientEnv();
        env["GIT_SSH_COMMAND"] = s->sshCommand.at("alice");
        std::vector<std::string> entries;
        for (const auto &var : env) entries.push_back(var.first + "=" + var.second);
        const std::string out = tmp + "/spawned.out";
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            std::vector<char *> argv = {const_cast<char *>("git")};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char *> envp;
            for (std::string &e : entries) envp.push_back(&e[0]);
            envp.push_back(nullptr);
            const int null = open("/dev/null", O_RDONLY);
            const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            execve("/usr/bin/git", argv.data(), envp.data());
            _exit(127);
        }
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }
};

// What korvo's log holds of a request, whatever its client sent and however
// it ended.
class KorvoLogLines : public KorvoPushShapes {
protected:
    // The raw bytes a terminal would act on: any below 0x20 but tab and the
    // line end, and DEL.
    // The C0 and C1 controls and DEL in text, and each run of bytes above
    // DEL that is no valid UTF-8.
    static std::string RawControlBytes(const std::string &text) {
        std::string found;
        auto note = [&found](const std::string &bytes) {
            found += "<";
            for (unsigned char c : bytes) {
                char hex[4];
                snprintf(hex, sizeof hex, "%02x", c);
                found += hex;
            }
            found += ">";
        };
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) note(text.substr(i, 1));
                ++i;
                continue;
            }
            size_t end = i;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            const std::string run = text.substr(i, end - i);
            CharSetUTF8Valid valid;
            // In valid UTF-8 a C2 always leads a character: U+0080 to U+009F.
            bool c1 = false;
            for (size_t k = 0; k + 1 < run.size(); ++k)
                c1 = c1 || (run[k] == '\xc2' && static_cast<unsigned char>(run[k + 1]) < 0xa0);
            if (valid.Valid(run.data(), static_cast<int>(run.size())) != 1 || c1) note(run);
            i = end;
        }
        return found;
    }
    // Lines that begin with text: a line a client passed off as korvo's.
    static std::vector<std::string> LinesStartingWith(const std::string &log,
                                                      const std::string &text) {
        std::vector<std::string> found;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, text.size(), text) == 0) found.push_back(line);
        return found;
    }
    // Polls done() every 50 ms for at most the given seconds.
    template <class Done>
    static bool WaitFor(Done done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The spawned client's exit status, or -1 when it did not end in time
    // (it is killed then).
    int WaitForClient(pid_t client, int seconds) {
        int status = 0;
        if (WaitFor([&] { return waitpid(client, &status, WNOHANG) == client; }, seconds))
            return status;
        kill(-client, SIGKILL);
        waitpid(client, &status, 0);
        return -1;
    }
};

// A ref name with a carriage return and an erase-line sequence, sent raw
// over HTTP and SSH, and an HTTP user name with colour, backspaces, a bell
// and DEL, or with C1 controls and bytes that are no UTF-8: the log holds
// each escaped, no raw control byte, and no line that the client made up.
TEST_F(KorvoLogLines, ClientBytesReachTheLogEscaped) {
    const std::string name = "rawlog";
    SeedDepot(name);
    const std::string work = tmp + "/" + name;
    GitOk({"clone", "-q", HttpUrl(kAlice, name), work});
    const std::string zero(40, '0');
    const std::string old = Rev(work + "/.git", "HEAD");
    Commit(work, "README", "raw");
    const std::string fresh = Rev(work + "/.git", "HEAD");
    const std::string pack = PackOf(work, fresh, old);
    const std::string caps = std::string(1, '\0') + "report-status side-band-64k";
    const std::string forged = "RunCmd(git forged) succeeded";
    const std::string request = "request of user 'alice' for 'depot/" + name + ".git' from 127.0.0.1: ";
    const struct {
        const char *what;
        std::string ref;
        std::string logged;  // a line that holds it escaped
    } cases[] = {
        {"a carriage return and erase line", "refs/heads/x\r\x1b[2K" + forged,
         "line: '" + zero + " " + fresh + " refs/heads/x%0d%1b[2K" + forged + "'\n"},
        {"a line feed, then a carriage return", "refs/heads/y\n\r\x1b[2K" + forged,
         request + "unexpected input format: %0d%1b[2K" + forged + "\n"},
    };
    for (const auto &c : cases) {
        for (const char *how : {"http", "ssh"}) {
            SCOPED_TRACE(std::string(c.what) + " over " + how);
            const std::string body = Pkt(zero + " " + fresh + " " + c.ref + caps + "\n") + "0000" + pack;
            const size_t mark = LogMark();
            const std::string reply = std::string(how) == "ssh" ? RawSshPush(name, body)
                                                                : RawHttpPush(name, body, false);
            EXPECT_TRUE(Contains(reply, "pre-receive hook declined")) << reply;
            const std::string logged = LoggedSince(mark);
            EXPECT_TRUE(Contains(logged, c.logged)) << logged;
            EXPECT_EQ(RawControlBytes(logged), "") << logged;
            EXPECT_EQ(LinesStartingWith(logged, forged), std::vector<std::string>{}) << logged;
        }
    }

    // Names Git takes (it looks at no byte above DEL): the C1 controls CSI
    // (U+009B) and NEL (U+0085), an overlong '/', a lone CSI byte.  What
    // the push brings about, each line that holds the name has it escaped;
    // valid UTF-8 beside them stays.
    const struct {
        const char *what;
        std::string ref, escaped;
    } c1[] = {
        {"CSI and NEL", "refs/heads/caf\xc3\xa9-\xc2\x9b" "2J\xc2\x85" + forged,
         "refs/heads/caf\xc3\xa9-%c2%9b2J%c2%85" + forged},
        {"an overlong '/' and a lone CSI byte", "refs/heads/o\xc0\xafv\x9b" "31m",
         "refs/heads/o%c0%afv%9b31m"},
    };
    for (const auto &c : c1) {
        for (const char *how : {"http", "ssh"}) {
            SCOPED_TRACE(std::string(c.what) + " over " + how);
            const std::string ref = c.ref + "-" + how;
            const std::string body = Pkt(zero + " " + fresh + " " + ref + caps + "\n") + "0000" + pack;
            const size_t mark = LogMark();
            const std::string reply = std::string(how) == "ssh" ? RawSshPush(name, body)
                                                                : RawHttpPush(name, body, false);
            const std::string logged = LoggedSince(mark);
            EXPECT_TRUE(Contains(logged, "line: '" + zero + " " + fresh + " " + c.escaped + "-" +
                                             how + "'\n"))
                << logged;
            EXPECT_EQ(RawControlBytes(logged), "") << logged;
            EXPECT_EQ(LinesStartingWith(logged, forged), std::vector<std::string>{}) << logged;
        }
    }

    // No account has the name; the password is wrong anyway.
    const struct {
        std::string user, escaped;
    } users[] = {
        {"eve\x1b[31m\b\b\a\x7f" + forged, "eve%1b[31m%08%08%07%7f" + forged},
        {"eve\xc2\x9b" "31m\xc2\x85\x9b\xc0\xaf\xe2\x82" + forged, "eve%c2%9b31m%c2%85%9b%c0%af%e2%82" + forged},
    };
    for (const auto &u : users) {
        SCOPED_TRACE(u.escaped);
        const size_t mark = LogMark();
        RunResult r = RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                  u.user + ":wrong",
                                  s->loopback.Fact("HTTP_URL") + "/depot/" + name +
                                      ".git/info/refs?service=git-upload-pack"},
                                 s->PlainEnv());
        EXPECT_EQ(r.output, "401");
        const std::string logged = LoggedSince(mark);
        EXPECT_TRUE(Contains(logged, "request of user '" + u.escaped + "'")) << logged;
        EXPECT_EQ(RawControlBytes(logged), "") << logged;
        EXPECT_EQ(LinesStartingWith(logged, forged), std::vector<std::string>{}) << logged;
    }
}

// A request that the web server or sshd ends by a signal (Apache's Timeout
// sends SIGTERM, then SIGKILL) logs its end with its user and repository
// before it goes: here a push held at the depot's lock.
TEST_F(KorvoLogLines, ARequestEndedBySignalSaysSo) {
    const std::string name = "ended";
    SeedDepot(name);
    const std::string work = tmp + "/" + name + "-http", sshWork = tmp + "/" + name + "-ssh";
    GitOk({"clone", "-q", HttpUrl(kAlice, name), work});
    GitOk({"clone", "-q", SshUrl(name), sshWork});
    const std::string locks = s->standin.root + "/locks";
    mkdir(locks.c_str(), 0700);
    mkdir((locks + "/depot").c_str(), 0700);
    const std::string lockFile = locks + "/depot/" + name + ".lock";
    const std::string line = "request of user 'alice' for 'depot/" + name +
                             ".git' from 127.0.0.1: ended by signal ";
    const struct {
        const char *what;
        bool ssh;
        int sig;
        const char *named;
    } cases[] = {
        {"SIGTERM under Apache", false, SIGTERM, "SIGTERM"},
        {"SIGHUP under Apache", false, SIGHUP, "SIGHUP"},
        {"SIGTERM to the forced command", true, SIGTERM, "SIGTERM"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = LogMark();
        const int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        const pid_t client =
            Spawn({"push", "origin", "HEAD:refs/heads/held-" + std::to_string(++round)},
                  c.ssh ? sshWork : work);
        ASSERT_GT(client, 0);
        // The helper has handed its updates over: the hook waits for the depot.
        const bool held = WaitFor(
            [&] {
                for (const std::string &dir : HandOverFolders())
                    if (Exists(dir + "/refUpdateList")) return true;
                return false;
            },
            120);
        std::vector<pid_t> targets = KorvoProcesses(false);
        EXPECT_TRUE(held) << clienttest::ReadFile(tmp + "/spawned.out") << LoggedSince(mark);
        EXPECT_EQ(targets.size(), 1u);
        if (held && targets.size() == 1) {
            kill(targets[0], c.sig);
            EXPECT_TRUE(WaitFor([&] { return Contains(LoggedSince(mark), line); }, 60))
                << LoggedSince(mark);
        }
        close(lock);
        const int status = WaitForClient(client, 120);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            << status << "\n" << clienttest::ReadFile(tmp + "/spawned.out");
        EXPECT_TRUE(WaitForProcesses(false)) << "korvo outlived the signal";
        const std::string logged = LoggedSince(mark);
        EXPECT_TRUE(Contains(logged, line + c.named + "\n")) << logged;
        // One line, of the request korvo: the hook and the helper it
        // ended on the way say nothing of it.
        EXPECT_EQ(logged.find(line), logged.rfind(line)) << logged;
    }
}

// The processes whose environment holds entry ("NAME=value"): a request's
// korvo and everything it started inherit its CGI variables.
std::vector<pid_t> ProcessesWithEnvironment(const std::string &entry) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *e = readdir(proc)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        const std::string environ = clienttest::ReadFile(std::string("/proc/") + e->d_name + "/environ");
        if (Contains(std::string(1, '\0') + environ, std::string(1, '\0') + entry + '\0'))
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// korvo run as the web server runs its CGI, for a request body that ends
// short of its Content-Length: the client's connection was cut, and the
// web server closed korvo's input early.  A push ends at once, with one
// line naming the request and how much of the body came, and nothing of
// it is left running (http-backend, told the whole length, would wait for
// the rest for ever); the same for a gzip body.  A fetch's body passes
// to http-backend unread, which takes what came: it ends as well.  The
// cache and the depot are as before.
TEST_F(KorvoLogLines, ABodyShortOfItsLengthEndsTheRequest) {
    const std::string name = "shortbody";
    SeedDepot(name);
    const std::string work = tmp + "/" + name;
    GitOk({"clone", "-q", HttpUrl(kAlice, name), work});
    const std::string old = Rev(work + "/.git", "HEAD");
    helpertest::WriteRandomFile(work + "/noise.bin", 64 << 10, 99);
    GitOk({"add", "noise.bin"}, work);
    GitOk({"commit", "-q", "-m", "noise"}, work);
    const std::string fresh = Rev(work + "/.git", "HEAD");
    const std::string push = Pkt(old + " " + fresh + " refs/heads/main" + std::string(1, '\0') +
                                 "report-status side-band-64k\n") +
                             "0000" + PackOf(work, fresh, old);
    std::string fetch = Pkt("want " + old + " side-band-64k\n") + "0000";
    for (int i = 0; i < 200; ++i) {
        char have[41];
        snprintf(have, sizeof have, "%040x", i + 1);
        fetch += Pkt(std::string("have ") + have + "\n");
    }
    fetch += Pkt("done\n");
    const struct {
        const char *what;
        const char *service;
        std::string body;
        bool gzip;
        bool logged;  // korvo reads the body on its way
    } cases[] = {
        {"a push", "git-receive-pack", push, false, true},
        {"a gzip push", "git-receive-pack", Gzip(push), true, true},
        {"a fetch", "git-upload-pack", fetch, false, false},
    };
    const std::string depot = Refs(Depot(name)), cached = Refs(Cache(name));
    const std::string request = "request of user 'alice' for 'depot/" + name + ".git' from 127.0.0.1: ";
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.body.size(), 5000u);
        const std::string sent = c.body.substr(0, c.body.size() - 5000);
        // One marker per round, in every environment the request hands down.
        const std::string marker = "KORVO_TEST_ROUND=" + name + std::to_string(++round);
        Vars env = s->PlainEnv();
        env["PATH"] = s->loopback.Fact("SERVICE_PATH");
        env["HOME"] = s->loopback.Fact("VAR");
        env["TMPDIR"] = s->loopback.Fact("VAR") + "/tmp";
        env["KORVO_CONFIG"] = s->config;
        env["KORVO_LOG_FILE"] = s->loopback.Fact("VAR") + "/log/korvo.log";
        env["GATEWAY_INTERFACE"] = "CGI/1.1";
        env["SERVER_PROTOCOL"] = "HTTP/1.1";
        env["REQUEST_METHOD"] = "POST";
        env["PATH_INFO"] = "/depot/" + name + ".git/" + c.service;
        env["QUERY_STRING"] = "";
        env["CONTENT_TYPE"] = std::string("application/x-") + c.service + "-request";
        env["CONTENT_LENGTH"] = std::to_string(c.body.size());
        env["HTTP_AUTHORIZATION"] = "Basic " + Base64("alice:alice-pw");
        env["REMOTE_ADDR"] = "127.0.0.1";
        if (c.gzip) env["HTTP_CONTENT_ENCODING"] = "gzip";
        env[marker.substr(0, marker.find('='))] = marker.substr(marker.find('=') + 1);
        std::vector<std::string> entries;
        for (const auto &var : env) entries.push_back(var.first + "=" + var.second);
        const std::string out = tmp + "/cgi.out";
        const size_t mark = LogMark();
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        const pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            setpgid(0, 0);
            std::vector<char *> envp;
            for (std::string &e : entries) envp.push_back(&e[0]);
            envp.push_back(nullptr);
            const std::string korvo = s->loopback.Fact("BIN") + "/korvo";
            const std::string account = s->loopback.Account();
            const char *argv[] = {"/usr/sbin/runuser", "-m", "-u", account.c_str(), "--",
                                  korvo.c_str(), nullptr};
            const int reply = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(s->loopback.Fact("VAR").c_str()) != 0) _exit(126);
            dup2(input[0], 0);
            dup2(reply, 1);
            dup2(reply, 2);
            execve(argv[0], const_cast<char **>(argv), envp.data());
            _exit(127);
        }
        close(input[0]);
        // What came before the cut, then the web server closes the input.
        EXPECT_EQ(QB::WriteString(input[1], sent), static_cast<int>(sent.size()));
        close(input[1]);
        int status = 0;
        const bool ended =
            WaitFor([&] { return waitpid(runner, &status, WNOHANG) == runner; }, 120);
        EXPECT_TRUE(ended) << "korvo did not end: " << clienttest::ReadFile(out);
        EXPECT_TRUE(WaitFor([&] { return ProcessesWithEnvironment(marker).empty(); }, 120))
            << "left running: " << ProcessesWithEnvironment(marker).size() << " processes";
        for (pid_t left : ProcessesWithEnvironment(marker)) kill(left, SIGKILL);
        if (!ended) {
            kill(-runner, SIGKILL);
            waitpid(runner, &status, 0);
        }
        const std::string logged = LoggedSince(mark);
        const std::string says = request + "the request body ended after " +
                                 std::to_string(sent.size()) + " of its " +
                                 std::to_string(c.body.size()) + " bytes";
        size_t failures = 0, told = 0;
        for (const std::string &line : LogLines(logged)) {
            if (StepLine(line) >= 0) continue;
            ++failures;
            told += Contains(line, says);
        }
        if (c.logged) {
            EXPECT_EQ(told, 1u) << logged;
            EXPECT_EQ(failures, 1u) << logged;
        }
        EXPECT_EQ(HandOverFolders(), std::vector<std::string>{});
        EXPECT_EQ(Refs(Depot(name)), depot);
        EXPECT_EQ(Refs(Cache(name)), cached);
    }

    // The same push through Apache, its client gone before the end of the
    // body: half-closed, or reset.
    const std::string path = "/depot/" + name + ".git/git-receive-pack";
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset, through Apache" : "half-closed, through Apache");
        const size_t mark = LogMark();
        CutShortRequest(s->loopback.Fact("HTTP_PORT"), "POST", path,
                        "Content-Type: application/x-git-receive-pack-request\r\n", push,
                        push.size() - 5000, reset);
        // korvo may not have started yet when the client is gone: its end
        // is its line, and then nothing of it left.
        auto failuresSince = [&] {
            size_t failures = 0;
            for (const std::string &line : LogLines(LoggedSince(mark)))
                failures += StepLine(line) < 0;
            return failures;
        };
        EXPECT_TRUE(WaitFor(
            [&] {
                return failuresSince() > 0 &&
                       ProcessesWithEnvironment("PATH_INFO=" + path).empty();
            },
            120))
            << "left running: " << ProcessesWithEnvironment("PATH_INFO=" + path).size()
            << " processes";
        for (pid_t left : ProcessesWithEnvironment("PATH_INFO=" + path)) kill(left, SIGKILL);
        const std::string logged = LoggedSince(mark);
        const size_t failures = failuresSince();
        EXPECT_EQ(failures, 1u) << logged;
        EXPECT_TRUE(Contains(logged, request)) << logged;
        EXPECT_EQ(HandOverFolders(), std::vector<std::string>{});
        EXPECT_EQ(Refs(Depot(name)), depot);
        EXPECT_EQ(Refs(Cache(name)), cached);
    }
}

// Servers whose Apache gives up on a silent CGI soon, as a web server's
// Timeout does.
class KorvoWebServerEnds : public KorvoLogLines {
public:
    static void SetUpTestSuite() {
        gApacheTimeout = 20;
        KorvoGit::SetUpTestSuite();
    }
};

// A push that Apache's Timeout ends while its hook waits for the depot
// leaves one line of its end, with its user and repository, and no
// hand-over folder: Apache closes korvo's output, then signals it.
TEST_F(KorvoWebServerEnds, ARequestTheWebServerEndsSaysSo) {
    const std::string name = "timedout";
    SeedDepot(name);
    const std::string work = tmp + "/" + name;
    GitOk({"-c", "safe.directory=*", "clone", "-q", Depot(name), work});
    GitOk({"remote", "set-url", "origin", HttpUrl(kAlice, name)}, work);
    RunResult synced = Korvo({"sync-repo", "//depot/" + name});
    ASSERT_EQ(synced.status, 0) << synced.output;
    // receive-pack's keep-alive would keep Apache waiting for ever.
    GitOk({"-c", "safe.directory=*", "--git-dir=" + Cache(name), "config", "receive.keepAlive",
           "0"});
    std::string why;
    ASSERT_TRUE(s->loopback.GiveToAccount(Cache(name) + "/config", &why)) << why;
    Commit(work, "README", "held");

    const std::string locks = s->standin.root + "/locks";
    mkdir(locks.c_str(), 0700);
    mkdir((locks + "/depot").c_str(), 0700);
    const std::string lockFile = locks + "/depot/" + name + ".lock";
    const size_t mark = LogMark();
    const int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const pid_t client = Spawn({"push", "origin", "HEAD:main"}, work);
    ASSERT_GT(client, 0);
    const std::string request = "request of user 'alice' for 'depot/" + name + ".git' from 127.0.0.1: ";
    const std::string closed = request + "the web server closed the request's connection";
    const std::string signalled = request + "ended by signal SIGTERM";
    const bool ended = WaitFor(
        [&] {
            const std::string logged = LoggedSince(mark);
            return Contains(logged, closed) || Contains(logged, signalled);
        },
        180);
    EXPECT_TRUE(ended) << clienttest::ReadFile(tmp + "/spawned.out") << LoggedSince(mark);
    close(lock);
    const int status = WaitForClient(client, 120);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        << status << "\n" << clienttest::ReadFile(tmp + "/spawned.out");
    EXPECT_TRUE(WaitForProcesses(false)) << "korvo outlived the web server's end";
    const std::string logged = LoggedSince(mark);
    size_t lines = 0;
    for (const std::string &line : LogLines(logged))
        lines += Contains(line, closed) || Contains(line, signalled);
    EXPECT_EQ(lines, 1u) << logged;
    EXPECT_EQ(HandOverFolders(), std::vector<std::string>{});
}

// A branch renamed into or out of a folder in one push: plain Git's
// receive-pack deletes before it creates, and so do the cache's check and
// the depot, over HTTP, SSH and v9qb:// straight to the depot.  A name
// that clashes with a ref that stays, or an atomic rename (one
// transaction, as plain Git refuses it), is refused whole and changes
// nothing.
TEST_F(KorvoPushShapes, RenamesThroughFoldersGoThrough) {
    Vars helperEnv = s->PlainEnv();
    helperEnv["PATH"] = std::string(KORVO_BINARY_DIR) + ":/usr/bin:/bin";
    helperEnv["KORVO_CONFIG"] = s->config;
    for (const char *transport : {"http", "ssh", "v9qb"}) {
        SCOPED_TRACE(transport);
        const std::string name = std::string("rename-") + transport;
        const std::string seed = SeedDepot(name);
        const bool direct = std::string(transport) == "v9qb";
        const std::string work = tmp + "/" + name;
        if (direct) {
            GitOk({"clone", "-q", seed, work});
            GitOk({"remote", "set-url", "origin", "v9qb://alice@" + s->v9Port + "/depot/" + name},
                  work);
        } else {
            GitOk({"clone", "-q", AliceUrl(transport, name), work});
        }
        auto push = [&](const std::vector<std::string> &refspecs) {
            std::vector<std::string> args = {"push", "origin"};
            args.insert(args.end(), refspecs.begin(), refspecs.end());
            if (!direct) return Git(kAlice, args, work);
            args.insert(args.begin(), "git");
            return RunProgram(args, helperEnv, work);
        };
        // The client's view of the depot after a fetch, the depot and the
        // cache agree.
        auto inStep = [&] {
            const std::vector<std::string> fetch = {"git", "fetch", "-q", "--prune", "origin"};
            RunResult fetched = direct ? RunProgram(fetch, helperEnv, work)
                                       : Git(kAlice, {fetch.begin() + 1, fetch.end()}, work);
            EXPECT_EQ(fetched.status, 0) << fetched.output;
            RunResult remote = Git(kAlice, {"for-each-ref", "--format=%(objectname) %(refname)",
                                            "refs/remotes/origin/"}, work);
            std::string tracked;
            std::istringstream lines(remote.output);
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find(" refs/remotes/origin/");
                if (at == std::string::npos || Contains(line, "/HEAD")) continue;
                tracked += line.substr(0, at) + " refs/heads/" + line.substr(at + 21) + "\n";
            }
            const std::string depot = Refs(Depot(name));
            EXPECT_EQ(Trim(tracked), depot);
            if (!direct) {
                EXPECT_EQ(Refs(Cache(name)), depot);
            }
        };
        ASSERT_EQ(push({"HEAD:refs/heads/feature/x/y"}).status, 0);
        GitOk({"branch", "feature/x"}, work);
        RunResult r = push({":feature/x/y", "feature/x"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Rev(Depot(name), "refs/heads/feature/x"), Rev(work + "/.git", "HEAD"));
        EXPECT_EQ(Rev(Depot(name), "refs/heads/feature/x/y"), "(refs/heads/feature/x/y not found)");
        if (!direct) {
            EXPECT_EQ(Refs(Cache(name)), Refs(Depot(name)));
        }
        // And out of the folder's place into a folder of that name.
        r = push({"feature/x:refs/heads/feature/x/v1", ":feature/x"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Rev(Depot(name), "refs/heads/feature/x/v1"), Rev(work + "/.git", "HEAD"));
        inStep();

        const std::string depotBefore = Refs(Depot(name));
        const std::string cacheBefore = direct ? "" : Refs(Cache(name));
        const struct {
            const char *what;
            std::vector<std::string> refspecs;
            const char *says;
        } refused[] = {
            {"a ref that stays", {":feature/x/v1", "HEAD:refs/heads/main/sub"},
             direct ? "cannot be created beside ref refs/heads/main"
                    : "'refs/heads/main' exists; cannot create 'refs/heads/main/sub'"},
            // Over one transport: the helper has no atomic pushes, and the
            // cache's judgement is the same over both.
            {"atomic", {"--atomic", ":feature/x/v1", "HEAD:refs/heads/feature/x"},
             std::string(transport) != "http"
                 ? nullptr
                 : "'refs/heads/feature/x/v1' exists; cannot create 'refs/heads/feature/x'"},
        };
        for (const auto &c : refused) {
            SCOPED_TRACE(c.what);
            if (!c.says) continue;
            r = push(c.refspecs);
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
            EXPECT_EQ(Refs(Depot(name)), depotBefore);
            if (!direct) {
                EXPECT_EQ(Refs(Cache(name)), cacheBefore);
            }
        }
    }
}

// A ref name with a line feed reaches Git's pre-receive hook as two lines
// that each look like an update: such a push, and one with any name Git
// refuses, is refused whole before anything reaches the depot, however the
// client sends it (HTTP, gzipped HTTP, SSH), and the log names the name.
// A NUL ends a name for Git, which then takes the rest as capabilities: the
// push is what Git takes it for, and the depot, the cache and the client's
// report agree.
TEST_F(KorvoPushShapes, RawNamesWithControlBytesAreRefusedWhole) {
    const std::string name = "rawnames";
    SeedDepot(name);
    const std::string work = tmp + "/" + name;
    GitOk({"clone", "-q", HttpUrl(kAlice, name), work});
    const std::string zero(40, '0');
    const std::string old = Rev(work + "/.git", "HEAD");
    Commit(work, "README", "raw");
    const std::string fresh = Rev(work + "/.git", "HEAD");
    const std::string pack = PackOf(work, fresh, old);
    const std::string caps = std::string(1, '\0') + "report-status side-band-64k";
    const struct {
        const char *what;
        std::string command;  // the first command line, without its capabilities
        std::string says;     // in the log, as the hook refuses it
    } cases[] = {
        {"a line feed, then a whole second update",
         zero + " " + fresh + " refs/heads/victim\n" + old + " " + fresh + " refs/heads/main",
         "refusing to create funny ref 'refs/heads/victim%0a" + old + " " + fresh +
             " refs/heads/main' remotely"},
        {"a line feed, then a word", zero + " " + fresh + " refs/heads/x\ny",
         "refusing to create funny ref 'refs/heads/x%0ay' remotely"},
        {"a carriage return", zero + " " + fresh + " refs/heads/x\r",
         "refusing to create funny ref 'refs/heads/x%0d' remotely"},
    };
    const std::string depotBefore = Refs(Depot(name));
    for (const auto &c : cases) {
        for (const char *how : {"http", "gzip", "ssh"}) {
            SCOPED_TRACE(std::string(c.what) + " over " + how);
            const std::string body = Pkt(c.command + caps + "\n") + "0000" + pack;
            const size_t mark = LogMark();
            const bool gzip = std::string(how) == "gzip";
            const std::string reply = std::string(how) == "ssh"
                                          ? RawSshPush(name, body)
                                          : RawHttpPush(name, gzip ? Gzip(body) : body, gzip);
            EXPECT_TRUE(Contains(reply, "pre-receive hook declined")) << reply;
            EXPECT_FALSE(Contains(reply, "ok refs/heads/")) << reply;
            EXPECT_EQ(Refs(Depot(name)), depotBefore);
            EXPECT_EQ(Refs(Cache(name)), depotBefore);
            const std::string logged = LoggedSince(mark);
            EXPECT_TRUE(Contains(logged, "request of user 'alice' for 'depot/" + name +
                                             ".git' from 127.0.0.1: push refused: " + c.says))
                << logged;
        }
    }
    // The NUL: Git's name is "refs/heads/n", "ul" its capabilities.
    for (const char *how : {"http", "ssh"}) {
        SCOPED_TRACE(std::string("a NUL over ") + how);
        const std::string ref = std::string("refs/heads/n") + how;
        const std::string body =
            Pkt(zero + " " + fresh + " " + ref + caps + "\n") +
            Pkt(zero + " " + fresh + " " + ref + "-2" + std::string(1, '\0') + "ul\n") + "0000" +
            pack;
        const std::string reply =
            std::string(how) == "ssh" ? RawSshPush(name, body) : RawHttpPush(name, body, false);
        EXPECT_TRUE(Contains(reply, "ok " + ref + "\n")) << reply;
        EXPECT_TRUE(Contains(reply, "ok " + ref + "-2\n")) << reply;
        EXPECT_EQ(Rev(Depot(name), ref + "-2"), fresh);
        EXPECT_EQ(Refs(Cache(name)), Refs(Depot(name)));
    }
}

// A ref name of 3,000 bytes, which the depot refuses: the client's push
// fails, and what korvo tells it names the ref once, by its start, and no
// folder of the host (Git's own report names the whole ref once, as it
// does for plain Git's refusal); the failure lines of the log name it by
// its start too.
TEST_F(KorvoPushShapes, ALongRefNameIsRefusedByItsStartAndNoHostPath) {
    const std::string name = "longname";
    SeedDepot(name);
    const std::string longRef = std::string(3000, 'x');
    const std::string depotBefore = Refs(Depot(name));
    for (const char *transport : {"http", "ssh"}) {
        SCOPED_TRACE(transport);
        const std::string work = tmp + "/" + name + "-" + transport;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        const size_t mark = LogMark();
        RunResult r = Git(kAlice, {"push", "origin", "HEAD:refs/heads/" + longRef}, work);
        EXPECT_NE(r.status, 0) << r.output;
        size_t named = 0, remote = 0;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            if (Contains(line, longRef)) ++named;
            if (line.compare(0, 7, "remote:") != 0) continue;
            ++remote;
            EXPECT_FALSE(Contains(line, longRef)) << line.substr(0, 300);
            EXPECT_FALSE(Contains(line, "korvo.")) << line.substr(0, 300);
            EXPECT_FALSE(Contains(line, s->loopback.Fact("VAR"))) << line.substr(0, 300);
        }
        EXPECT_EQ(named, 1u) << r.output.substr(0, 600);
        EXPECT_TRUE(Contains(r.output, "remote:  ! [remote rejected] ")) << r.output.substr(0, 600);
        EXPECT_TRUE(Contains(r.output, " -> " + longRef.substr(0, 128) + "... (")) << r.output.substr(0, 600);
        EXPECT_GE(remote, 1u);
        for (const std::string &line : LogLines(LoggedSince(mark)))
            if (StepLine(line) < 0) EXPECT_FALSE(Contains(line, longRef)) << line.substr(0, 300);
        EXPECT_EQ(Refs(Depot(name)), depotBefore);
    }
}

// A branch renamed out of a folder by a raw request whose capabilities put
// a tab, a carriage return or a blank before "atomic": receive-pack reads
// any of them as white space and makes the push one transaction, which
// cannot delete the folder's ref and create its name, so plain Git refuses
// the push whole.  So does korvo, over HTTP and SSH: the client's report,
// the depot and the cache, also after the next sync, agree that nothing
// changed, and the log says why.
TEST_F(KorvoPushShapes, AtomicRenamesAreRefusedWholeWhateverSeparatesTheCapabilities) {
    const std::string name = "atomicrename";
    const std::string seed = SeedDepot(name);
    GitOk({"push", "-q", Depot(name), "HEAD:refs/heads/feature/x/y"}, seed);
    const std::string zero(40, '0');
    const std::string id = Rev(seed + "/.git", "HEAD");
    const std::string pack = PackOf(seed, id, id);
    const std::string depotBefore = Refs(Depot(name));
    ASSERT_TRUE(Contains(depotBefore, id + " refs/heads/feature/x/y\n")) << depotBefore;
    // Plain Git's receive-pack on a copy of the depot, for the same bytes.
    const std::string plain = tmp + "/plain.git";
    GitOk({"clone", "-q", "--bare", Depot(name), plain});
    ASSERT_EQ(Refs(plain), depotBefore);
    const std::string refused =
        "push refused: cannot lock ref 'refs/heads/feature/x': 'refs/heads/feature/x/y' exists; "
        "cannot create 'refs/heads/feature/x'";
    const struct {
        const char *what;
        const char *separator;
    } separators[] = {{"a tab", "\t"}, {"a carriage return", "\r"}, {"a blank", " "}};
    auto body = [&](const char *separator) {
        return Pkt(id + " " + zero + " refs/heads/feature/x/y" + std::string(1, '\0') +
                   "report-status" + separator + "atomic\n") +
               Pkt(zero + " " + id + " refs/heads/feature/x\n") + "0000" + pack;
    };
    for (const auto &c : separators) {
        SCOPED_TRACE(std::string(c.what) + " to plain Git");
        RunResult r =
            RunProgram({"git", "receive-pack", plain}, s->PlainEnv(), "", body(c.separator));
        EXPECT_TRUE(Contains(r.output, "ng refs/heads/feature/x/y atomic transaction failed"))
            << r.output;
        EXPECT_EQ(Refs(plain), depotBefore);
    }
    for (const char *how : {"http", "ssh"}) {
        const bool ssh = std::string(how) == "ssh";
        for (const auto &c : separators) {
            SCOPED_TRACE(std::string(c.what) + " over " + how);
            const size_t mark = LogMark();
            const std::string reply = ssh ? RawSshPush(name, body(c.separator))
                                          : RawHttpPush(name, body(c.separator), false);
            EXPECT_TRUE(Contains(reply, "ng refs/heads/feature/x/y ")) << reply;
            EXPECT_TRUE(Contains(reply, "ng refs/heads/feature/x ")) << reply;
            EXPECT_FALSE(Contains(reply, "ok refs/heads/")) << reply;
            EXPECT_EQ(Refs(Depot(name)), depotBefore);
            EXPECT_EQ(Refs(Cache(name)), depotBefore);
            const std::string logged = LoggedSince(mark);
            EXPECT_TRUE(Contains(logged, "request of user 'alice' for 'depot/" + name +
                                             ".git' from 127.0.0.1: " + refused))
                << logged;
        }
    }
    // The next sync finds the depot as it was.
    RunResult listed = Git(kAlice, {"ls-remote", "--heads", SshUrl(name)});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, id + "\trefs/heads/feature/x/y\n" + id + "\trefs/heads/main");
    EXPECT_EQ(Refs(Cache(name)), depotBefore);
}

// A push whose every command receive-pack refuses itself, before its
// pre-receive hook would run (here a pack whose checksum is wrong), is
// logged as refused, not as the Git run's success, over HTTP and SSH.
TEST_F(KorvoPushShapes, CommandsReceivePackRefusesItselfAreLoggedAsRefused) {
    const std::string name = "unconnected";
    SeedDepot(name);
    const std::string work = tmp + "/" + name;
    GitOk({"clone", "-q", HttpUrl(kAlice, name), work});
    const std::string old = Rev(work + "/.git", "HEAD");
    Commit(work, "README", "sent broken");
    const std::string fresh = Rev(work + "/.git", "HEAD");
    std::string pack = PackOf(work, fresh, old);
    ASSERT_GT(pack.size(), 20u);
    pack.back() = static_cast<char>(pack.back() ^ 0x55);
    const std::string body = Pkt(old + " " + fresh + " refs/heads/main" + std::string(1, '\0') +
                                 "report-status side-band-64k\n") +
                             "0000" + pack;
    const std::string depotBefore = Refs(Depot(name));
    for (const char *how : {"http", "ssh"}) {
        SCOPED_TRACE(how);
        const bool ssh = std::string(how) == "ssh";
        ASSERT_TRUE(WaitForProcesses(false));
        const size_t mark = LogMark();
        const std::string reply = ssh ? RawSshPush(name, body) : RawHttpPush(name, body, false);
        EXPECT_TRUE(Contains(reply, "ng refs/heads/main")) << reply;
        EXPECT_FALSE(Contains(reply, "pre-receive hook declined")) << reply;
        EXPECT_EQ(Refs(Depot(name)), depotBefore);
        EXPECT_EQ(Refs(Cache(name)), depotBefore);
        ASSERT_TRUE(WaitForProcesses(false));
        const std::string logged = LoggedSince(mark);
        EXPECT_TRUE(Contains(logged, "request of user 'alice' for 'depot/" + name +
                                         ".git' from 127.0.0.1: push refused: receive-pack "
                                         "refused its 1 command before its pre-receive hook ran"))
            << logged;
        for (const std::string &line : LogLines(logged))
            EXPECT_FALSE(Contains(line, ssh ? "git-receive-pack -- " : "git http-backend") &&
                         Contains(line, "succeeded"))
                << line;
    }
}

// A push ended by a signal while its hook forwards it leaves no hand-over
// folder: SIGTERM or SIGHUP to korvo under Apache, SIGTERM to the SSH
// forced command or to the hook.  The folder of a hook that SIGKILL ended
// goes with a later push once it is an hour old.  The depot holds each
// forwarded push at its repository lock meanwhile.
TEST_F(KorvoPushShapes, SignalledPushesLeaveNoHandOverFolder) {
    const std::string name = "signalled";
    SeedDepot(name);
    const std::string work = tmp + "/" + name + "-http", sshWork = tmp + "/" + name + "-ssh";
    GitOk({"clone", "-q", HttpUrl(kAlice, name), work});
    GitOk({"clone", "-q", SshUrl(name), sshWork});
    const std::string locks = s->standin.root + "/locks";
    mkdir(locks.c_str(), 0700);
    mkdir((locks + "/depot").c_str(), 0700);
    const std::string lockFile = locks + "/depot/" + name + ".lock";

    const struct {
        const char *what;
        bool ssh;
        bool hook;  // the signal goes to the hook, else to the request's korvo
        int sig;
    } cases[] = {
        {"SIGTERM to korvo under Apache", false, false, SIGTERM},
        {"SIGHUP to korvo under Apache", false, false, SIGHUP},
        {"SIGTERM to the forced command", true, false, SIGTERM},
        {"SIGTERM to the hook", true, true, SIGTERM},
        {"SIGKILL to the hook", false, true, SIGKILL},
    };
    int round = 0;
    std::vector<std::string> left;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the client: a test that ends early kills the
        // client first, then lets the depot go.
        FileLock lock;
        ASSERT_TRUE(lock.Take(lockFile, std::chrono::minutes(2)));
        const std::string branch = "HEAD:refs/heads/held-" + std::to_string(++round);
        Child client(Spawn({"push", "origin", branch}, c.ssh ? sshWork : work));
        // The helper has handed its updates over: the hook waits for the depot.
        const bool held = WaitUntil(std::chrono::minutes(5), [&] {
            for (const std::string &dir : HandOverFolders())
                if (Exists(dir + "/refUpdateList")) return true;
            return false;
        });
        const std::vector<std::string> during = HandOverFolders();
        const std::vector<pid_t> targets = KorvoProcesses(c.hook);
        if (!held || targets.size() != 1) {
            const std::string seen = "hand-over folders:" + Listed(during) +
                                     "\nservice processes:" + Listed(ServiceProcesses());
            client.Kill();
            lock.Release();
            FAIL() << (held ? "not one process to signal\n" : "no hand-over\n") << seen
                   << "\nthe client said:\n" << clienttest::ReadFile(tmp + "/spawned.out");
        }
        kill(targets[0], c.sig);
        int status = 0;
        const testing::AssertionResult ended = client.Wait(std::chrono::minutes(5), &status);
        const std::vector<std::string> after = ServiceProcesses();
        // A helper that outlived its push ends with the depot's answer.
        lock.Release();
        ASSERT_TRUE(ended) << "\nservice processes:" << Listed(after) << "\nthe client said:\n"
                           << clienttest::ReadFile(tmp + "/spawned.out");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
            << clienttest::ReadFile(tmp + "/spawned.out");
        EXPECT_TRUE(WaitForProcesses(false)) << "korvo outlived the signal";
        if (c.sig == SIGKILL) {
            EXPECT_EQ(HandOverFolders(), during);
            left = during;
        } else {
            EXPECT_EQ(HandOverFolders(), std::vector<std::string>{});
        }
    }
    // What SIGKILL left, once an hour old, goes with the next push.
    ASSERT_EQ(left.size(), 1u);
    const struct timeval then[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    for (const auto &file : std::filesystem::directory_iterator(left[0]))
        utimes(file.path().c_str(), then);
    utimes(left[0].c_str(), then);
    const size_t mark = LogMark();
    GitOk({"push", "-q", "origin", "HEAD:refs/heads/after"}, work);
    EXPECT_EQ(HandOverFolders(), std::vector<std::string>{});
    EXPECT_TRUE(Contains(LoggedSince(mark), "removed the stale hand-over folder " + left[0] + "\n"))
        << LoggedSince(mark);
}

// The pre-receive hook's hand-over to the depot dies mid-push of 3,000
// branches: the helper killed (SIGKILL) while the depot holds the push
// before or after it took it, or the depot's connection dropped at those
// moments.  The client is told what the depot holds: a push the depot took
// succeeds, one it did not take is refused, and where the depot cannot be
// asked the client learns that the outcome is not known.  Each refusal and
// each unknown outcome leaves one line with its reason; the next request
// brings the cache to the depot.
class KorvoHandOver : public KorvoPushShapes {
protected:
    enum Outcome { kTaken, kRefused, kUnknown };

    // The git-remote-v9qb processes of the servers.
    std::vector<pid_t> Helpers() const {
        std::vector<pid_t> found;
        for (const std::string &process : ServiceProcesses())
            if (Contains(process, "git-remote-v9qb origin v9qb://"))
                found.push_back(atoi(process.c_str()));
        return found;
    }

    void HandOverDies(const std::string &transport) {
        const int count = 3000;
        const std::string name = "handover-" + transport;
        SeedDepot(name);
        const std::string work = tmp + "/" + name;
        GitOk({"clone", "-q", AliceUrl(transport, name), work});
        const struct {
            const char *what;
            const char *fault;
            const char *moment;
            bool unreachable;  // the depot cannot be asked once the helper is gone
            Outcome outcome;
        } cases[] = {
            {"the helper killed once the depot took the push", "receive-pack-hold", "2", false,
             kTaken},
            {"the helper killed before the depot took the push", "receive-pack-hold", "1", false,
             kRefused},
            {"the connection dropped once the depot took the push", "receive-pack-drop", "2",
             false, kTaken},
            {"the connection dropped before the depot took the push", "receive-pack-drop", "1",
             false, kRefused},
            {"the helper killed once the depot took the push, the depot then out of reach",
             "receive-pack-hold", "2", true, kUnknown},
        };
        const std::string request = "request of user 'alice' for 'depot/" + name + ".git' from ";
        int round = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string prefix = "h" + std::to_string(++round) + "-";
            Commit(work, "README", c.what);
            const std::string head = Rev(work + "/.git", "HEAD");
            std::string create;
            char branch[64];
            for (int i = 0; i < count; ++i) {
                snprintf(branch, sizeof branch, "refs/heads/%s%04d", prefix.c_str(), i);
                create += std::string("create ") + branch + " " + head + "\n";
            }
            UpdateRefs(work, create);
            const std::string first = "refs/heads/" + prefix + "0000";
            const std::string last = "refs/heads/" + prefix + "2999";
            ASSERT_TRUE(WaitForProcesses(false));
            std::string why;
            ASSERT_TRUE(s->Admin({"fault", "set", c.fault, c.moment}, &why)) << why;
            const size_t mark = LogMark();
            const std::string standinLog = s->standin.root + "/log";
            const size_t standinMark = clienttest::ReadFile(standinLog).size();
            const std::string spec = "refs/heads/" + prefix + "*:refs/heads/" + prefix + "*";
            Child client(Spawn({"push", "origin", spec}, work));
            if (std::string(c.fault) == "receive-pack-hold") {
                // The depot holds the push; the helper waits for its answer.
                const bool held = WaitUntil(std::chrono::minutes(5), [&] {
                    return clienttest::ReadFile(standinLog).find("fault receive-pack-hold: holding",
                                                                 standinMark) != std::string::npos;
                });
                const std::vector<pid_t> helpers = Helpers();
                if (!held || helpers.size() != 1) {
                    const std::string seen = Listed(ServiceProcesses());
                    client.Kill();
                    FAIL() << (held ? "not one helper to kill:" : "the depot held nothing:")
                           << seen << "\nthe client said:\n"
                           << clienttest::ReadFile(tmp + "/spawned.out");
                }
                if (c.unreachable) ASSERT_TRUE(s->Admin({"fault", "set", "drop-after", "1"}, &why));
                kill(helpers[0], SIGKILL);
            }
            int status = 0;
            const testing::AssertionResult ended = client.Wait(std::chrono::minutes(5), &status);
            ASSERT_TRUE(WaitForProcesses(false));
            ASSERT_TRUE(s->Admin({"fault", "clear", c.fault}, &why)) << why;
            if (c.unreachable) ASSERT_TRUE(s->Admin({"fault", "clear", "drop-after"}, &why)) << why;
            const std::string said = clienttest::ReadFile(tmp + "/spawned.out");
            ASSERT_TRUE(ended) << said.substr(0, 4000);
            ASSERT_TRUE(WIFEXITED(status)) << said.substr(0, 4000);
            const std::string logged = LoggedSince(mark);
            int refusals = 0, unknown = 0;
            for (const std::string &line : LogLines(logged)) {
                refusals += Contains(line, request) && Contains(line, ": push refused");
                unknown += Contains(line, request) && Contains(line, ": push of unknown outcome");
            }
            switch (c.outcome) {
            case kTaken:
                EXPECT_EQ(WEXITSTATUS(status), 0) << said.substr(0, 4000);
                EXPECT_FALSE(Contains(said, "declined")) << said.substr(0, 4000);
                EXPECT_FALSE(Contains(said, "rejected")) << said.substr(0, 4000);
                EXPECT_EQ(Rev(Depot(name), last), head);
                // Git made the updates in the cache, as the depot holds them.
                EXPECT_EQ(Rev(Cache(name), first), head);
                EXPECT_EQ(refusals + unknown, 0) << logged;
                break;
            case kRefused:
                EXPECT_EQ(WEXITSTATUS(status), 1) << said.substr(0, 4000);
                EXPECT_TRUE(Contains(said, "pre-receive hook declined")) << said.substr(0, 4000);
                EXPECT_EQ(Rev(Depot(name), first), "(" + first + " not found)");
                EXPECT_EQ(Rev(Cache(name), first), "(" + first + " not found)");
                EXPECT_EQ(unknown, 0) << logged;
                EXPECT_GE(refusals, 1) << logged;
                break;
            case kUnknown:
                EXPECT_EQ(WEXITSTATUS(status), 1) << said.substr(0, 4000);
                EXPECT_TRUE(Contains(said, "remote: ") && Contains(said, "not known") &&
                            Contains(said, "Fetch before pushing again"))
                    << said.substr(0, 4000);
                EXPECT_EQ(Rev(Depot(name), last), head);
                EXPECT_EQ(refusals, 0) << logged;
                EXPECT_EQ(unknown, 1) << logged;
                break;
            }
            // The next request brings the cache to the depot.
            GitOk({"ls-remote", "origin", "HEAD"}, work);
            const std::string depot = Refs(Depot(name)), cache = Refs(Cache(name));
            EXPECT_TRUE(depot == cache) << "the cache differs from the depot at\n"
                                        << FirstDifference(depot, cache);
            // Git's push over HTTP matches each pushed ref against every ref
            // of both sides: the next round's meets no more refs than this one's.
            for (const std::string &dir : {work + "/.git", Depot(name)}) {
                const std::string drop = "git --git-dir=" + dir +
                                         " for-each-ref --format='delete %(refname)' 'refs/*/" +
                                         prefix + "*' 'refs/remotes/origin/" + prefix +
                                         "*' | git --git-dir=" + dir + " update-ref --stdin";
                ASSERT_TRUE(s->Run({"sh", "-c", drop}, &why)) << why;
            }
        }
    }
};

TEST_F(KorvoHandOver, OverHttpTheClientIsToldWhatTheDepotHolds) {
    HandOverDies("http");
}

TEST_F(KorvoHandOver, OverSshTheClientIsToldWhatTheDepotHolds) {
    HandOverDies("ssh");
}

// First requests cut short while they make the cached repository: each
// killed at a step of the making with every process it started, as a
// reboot or a kill of the service's process group ends them.  What the
// next requests make of what is left: clones that get the depot's
// commits, over both transports, and a push that reaches the depot.
class KorvoCutShort : public KorvoPushShapes {
protected:
    void TearDown() override {
        unlink(HeldGit().c_str());
        KorvoPushShapes::TearDown();
    }
    // The HTTP service's Git (korvo under Apache finds it on its PATH) is
    // held at the first run whose arguments hold text: a git ahead of Git's
    // own, which writes its process number to Arrived() and waits to be
    // killed.  Every other run is Git's own.
    void HoldGitAt(const std::string &text) {
        unlink(Arrived().c_str());
        std::ofstream(HeldGit()) << "#!/bin/sh\n"
                                 << "case \" $* \" in *'" << text << "'*)\n"
                                 << "  if mkdir " << Arrived() << ".claim 2>/dev/null; then\n"
                                 << "    echo $$ > " << Arrived() << ".new && mv " << Arrived()
                                 << ".new " << Arrived() << "\n    exec sleep 3600\n  fi ;;\nesac\n"
                                 << "exec " << s->gitExec << "/git \"$@\"\n";
        ASSERT_EQ(chmod(HeldGit().c_str(), 0755), 0);
        rmdir((Arrived() + ".claim").c_str());
    }
    void ReleaseGit() {
        unlink(HeldGit().c_str());
        rmdir((Arrived() + ".claim").c_str());
        unlink(Arrived().c_str());
    }
    std::string HeldGit() const { return s->loopback.Fact("BIN") + "/git"; }
    std::string Arrived() const { return s->loopback.Fact("VAR") + "/held-git"; }

    // The process and all it started, children before their parents'
    // end can hand them on.
    static std::vector<pid_t> Tree(pid_t root) {
        std::map<pid_t, std::vector<pid_t>> children;
        DIR *proc = opendir("/proc");
        if (!proc) return {root};
        while (dirent *entry = readdir(proc)) {
            const pid_t pid = atoi(entry->d_name);
            if (pid <= 0) continue;
            const std::string stat =
                clienttest::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
            const std::string::size_type end = stat.rfind(')');
            if (end == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2)
                children[parent].push_back(pid);
        }
        closedir(proc);
        std::vector<pid_t> tree = {root};
        for (size_t i = 0; i < tree.size(); ++i)
            for (pid_t child : children[tree[i]]) tree.push_back(child);
        return tree;
    }
    std::string MakingLock(const std::string &name) const {
        return s->loopback.Fact("REPOS") + "/.korvo-making.depot%2F" + name + ".git.lock";
    }
};

// Killed after git init, after the origin's URL, after the hooks, and
// mid-fetch (held by the stand-in in its pack request): the next request
// never takes the repository that was left for whole, and the killed
// request's making lock holds nobody up.
TEST_F(KorvoCutShort, AFirstRequestKilledWhileItMakesTheCacheLeavesNothingTakenAsWhole) {
    const struct {
        const char *what;
        const char *heldAt;  // korvo's Git run, or else the stand-in's barrier
    } cases[] = {
        {"after git init", "config remote.origin.url"},
        {"after the origin's URL", "config remote.origin.fetch"},
        {"after the hooks", "remote update --prune"},
        {"mid-fetch", nullptr},
    };
    const std::string barrier = s->standin.root + "/barrier-pack-objects";
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "cut" + std::to_string(++round);
        SeedDepot(name);
        std::string why;
        if (c.heldAt) {
            HoldGitAt(c.heldAt);
        } else {
            // The first pack request waits for a second, the next request's.
            ASSERT_TRUE(s->Admin({"fault", "set", "barrier-wait-s", "300"}, &why)) << why;
            ASSERT_TRUE(s->Admin({"fault", "set", "barrier-pack-objects", "2"}, &why)) << why;
        }
        Child client(Spawn({"clone", "-q", HttpUrl(kAlice, name), tmp + "/first-" + name}, tmp));
        const bool held = WaitUntil(std::chrono::minutes(5), [&] {
            struct stat st;
            return c.heldAt ? Exists(Arrived()) : stat(barrier.c_str(), &st) == 0 && st.st_size > 0;
        });
        const std::vector<pid_t> korvo = KorvoProcesses(false);
        if (!held || korvo.size() != 1) {
            const std::string seen = Listed(ServiceProcesses());
            client.Kill();
            ReleaseGit();
            FAIL() << (held ? "not one korvo to kill" : "the Git run was never held")
                   << "\nservice processes:" << seen << "\nthe client said:\n"
                   << clienttest::ReadFile(tmp + "/spawned.out");
        }
        for (pid_t pid : Tree(korvo[0])) kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(client.Wait(std::chrono::minutes(5), &status));
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << clienttest::ReadFile(tmp + "/spawned.out");
        ReleaseGit();
        ASSERT_TRUE(WaitForProcesses(false));
        EXPECT_TRUE(Exists(Cache(name) + "/HEAD"));
        EXPECT_TRUE(Exists(MakingLock(name))) << "the killed request left no making lock";

        for (const auto &url : {std::make_pair(std::string("http"), HttpUrl(kAlice, name)),
                                std::make_pair(std::string("ssh"), SshUrl(name))}) {
            SCOPED_TRACE(url.first);
            const std::string work = tmp + "/" + name + "-" + url.first;
            RunResult r = Git(kAlice, {"clone", "-q", url.second, work});
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Rev(work + "/.git", "origin/main"), Rev(Depot(name), "refs/heads/main"));
            Commit(work, "README", "after the cut over " + url.first);
            r = Git(kAlice, {"push", "-q", "origin", "main"}, work);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Rev(Depot(name), "refs/heads/main"), Rev(work + "/.git", "HEAD"));
            GitOk({"fetch", "-q"}, work);
            ExpectInStep(name, work);
        }
        EXPECT_FALSE(Exists(MakingLock(name)));
    }
}

}  // namespace
}  // namespace e2e
