// Mirrors as an administrator sets them up and as the daemon keeps them:
// the korvo program run as the service's account against the stand-in, the
// first push through git-remote-v9qb, upstreams on disk and behind Basic
// auth on a second Apache of ours that serves plain git http-backend.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "mirror/mirrorchannel.h"
#include "tests/e2e/loopback.h"
#include "tests/mirror/mirrortest.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbutils.h"
#include "v9client/createrepo.h"

namespace {

using e2e::RunResult;
using e2e::Vars;
using v9test::Has;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file below dir (not following links) whose bytes hold text, but
// those named in skip.
std::vector<std::string> FilesHolding(const std::string &dir, const std::string &text,
                                      const std::set<std::string> &skip = {}) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const std::string path = it->path().string();
        if (skip.count(it->path().filename().string())) continue;
        if (ReadFile(path).find(text) != std::string::npos) found.push_back(path);
    }
    return found;
}

// Watches every process's command line (and, for the account's, its
// environment) while it lives: what ps would have shown.
class ProcessWatch {
public:
    ProcessWatch(const std::string &secret, uid_t account) : secret(secret), account(account) {
        thread = std::thread([this] { Run(); });
    }
    ~ProcessWatch() { Stop(); }
    void Stop() {
        done = true;
        if (thread.joinable()) thread.join();
    }
    std::set<std::string> leaks;     // command lines or environments holding the secret
    std::set<std::string> programs;  // the first word of every command line seen

private:
    void Run() {
        while (!done) {
            DIR *proc = opendir("/proc");
            if (!proc) return;
            while (const struct dirent *entry = readdir(proc)) {
                const std::string pid = entry->d_name;
                if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
                if (cmdline.empty()) continue;
                programs.insert(cmdline.substr(0, cmdline.find('\0')));
                for (char &c : cmdline)
                    if (c == '\0') c = ' ';
                // The administrator's own command line holds the URL as typed.
                if (cmdline.find(secret) != std::string::npos &&
                    cmdline.find("--mirrorhooks add") == std::string::npos)
                    leaks.insert("cmdline: " + cmdline);
                struct stat st;
                if (stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == account &&
                    ReadFile("/proc/" + pid + "/environ").find(secret) != std::string::npos)
                    leaks.insert("environ of: " + cmdline);
            }
            closedir(proc);
        }
    }
    std::string secret;
    uid_t account;
    std::atomic<bool> done{false};
    std::thread thread;
};

class Mirror : public e2e::LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/korvo-mirror-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        // The test's git, as root, works in the account's repositories too
        // (the receiving end of a local push reads no -c settings).
        std::ofstream(base + "/.gitconfig") << "[safe]\n\tdirectory = *\n";
        server.reset(new clienttest::Standin);
        ASSERT_TRUE(server->Start(base));
        for (const char *u : {"korvo", "alice", "bob"})
            server->Admin({"user", "add", u}, std::string(u) + "-pw\n");
        server->Admin({"depot", "add", "d"});
        server->Admin({"graph-perm", "add", "admin", "user", "korvo", "//..."});
        server->Admin({"graph-perm", "add", "admin", "user", "alice", "//d/..."});
        server->Admin({"graph-perm", "add", "write-all", "user", "bob", "//d/..."});

        var = loopback.Fact("VAR");
        repos = loopback.Fact("REPOS");
        tickets = var + "/tickets";
        Vars env = {{"HOME", base}, {"PATH", "/usr/bin:/bin"}};
        e2e::AddSanitizerOptions(&env);
        RunResult login = e2e::RunProgram({KORVO_BINARY_DIR "/korvo-client-tool", "login", "-p",
                                           server->port, "-u", "korvo", "--tickets", tickets},
                                          env, "", "korvo-pw\n");
        ASSERT_EQ(0, login.status) << login.output;
        settings.port = server->port;
        settings.tickets = tickets;
        settings.trust = var + "/trust";
        settings.user = "korvo";

        config = loopback.Fact("ETC") + "/korvo.json";
        WriteConfig(loopback.Account());
        // The test's own git runs log beside it, not into the account's logs.
        rootConfig = base + "/korvo.json";
        WriteConfig(loopback.Account(), rootConfig, base);
        upstreams = var + "/upstreams";
        ASSERT_EQ(0, mkdir(upstreams.c_str(), 0755));
        std::string why;
        for (const std::string &path : {tickets, config, upstreams})
            ASSERT_TRUE(loopback.GiveToAccount(path, &why)) << why;

        e2e::LoopbackOptions options;
        options.cgi = "korvo";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        options.cgiEnv = {{"KORVO_CONFIG", config}};
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
        const struct passwd *pw = getpwnam(loopback.Account().c_str());
        ASSERT_NE(nullptr, pw);
        accountUid = pw->pw_uid;
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << ReadFile(var + "/log/v9qb.log") << ReadFile(var + "/log/korvo.log");
        for (const std::string &name : used)
            sem_unlink(("/" + QB::MirrorSemaphoreName(RealRepos(), name + ".git")).c_str());
        LoopbackTest::TearDown();
        server.reset();
        std::filesystem::remove_all(base);
    }

    void WriteConfig(const std::string &group) { WriteConfig(group, config, var + "/log"); }
    void WriteConfig(const std::string &group, const std::string &file, const std::string &logs) {
        e2e::KorvoConfig korvo(loopback);
        korvo.file = file;
        korvo.logPath = logs + "/korvo.log";
        korvo.v9qbLogPath = logs + "/v9qb.log";
        korvo.levels = levels;
        korvo.v9Port = server->port;
        korvo.v9User = "korvo";
        korvo.authGroup = group;
        korvo.serverId = "korvo-1";
        korvo.Write();
    }

    // korvo as the service's account (root when asRoot), on the service's path.
    RunResult Korvo(const std::vector<std::string> &args, bool asRoot = false,
                    const std::string &path = "") {
        std::vector<std::string> argv;
        if (!asRoot)
            argv = {"setpriv", "--reuid=" + loopback.Account(), "--regid=" + loopback.Account(),
                    "--init-groups"};
        argv.push_back(loopback.Path("bin/korvo"));
        argv.insert(argv.end(), args.begin(), args.end());
        Vars env = {{"KORVO_CONFIG", config},
                    {"HOME", var},
                    {"TMPDIR", var + "/tmp"},
                    {"PATH", path.empty() ? loopback.Fact("SERVICE_PATH") : path},
                    {"LC_ALL", "C"}};
        for (const auto &extra : korvoEnv) env[extra.first] = extra.second;
        e2e::AddSanitizerOptions(&env);
        RunResult r = e2e::RunProgram(argv, env, var);
        r.output += "\n";  // the one line end RunProgram takes off
        return r;
    }

    RunResult Add(const std::string &repo, const std::string &url, const std::string &path = "") {
        return Korvo({"--mirrorhooks", "add", repo, url}, false, path);
    }

    // Git as root on the test's own repositories.
    RunResult Git(const std::vector<std::string> &args, const std::string &cwd = "") {
        std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@e",
                                         "-c", "init.defaultBranch=main",
                                         "-c", "protocol.file.allow=always",
                                         "-c", "safe.directory=*"};
        argv.insert(argv.end(), args.begin(), args.end());
        Vars env = {{"HOME", base}, {"PATH", loopback.Fact("SERVICE_PATH")},
                    {"KORVO_CONFIG", rootConfig}, {"LC_ALL", "C"}};
        e2e::AddSanitizerOptions(&env);
        return e2e::RunProgram(argv, env, cwd.empty() ? base : cwd);
    }

    // A bare upstream below dir with one commit on each branch, given to the
    // account.
    std::string MakeUpstream(const std::string &dir, const std::string &name,
                             const std::vector<std::string> &branches) {
        const std::string bare = dir + "/" + name + ".git";
        const std::string work = base + "/work-" + name;
        EXPECT_EQ(0, Git({"init", "-q", "--bare", bare}).status);
        EXPECT_EQ(0, Git({"init", "-q", work}).status);
        for (const std::string &branch : branches) Commit(work, branch, branch);
        RunResult pushed = Git({"push", "-q", bare, "--all"}, work);
        EXPECT_EQ(0, pushed.status) << pushed.output;
        std::string why;
        EXPECT_TRUE(loopback.GiveToAccount(dir, &why)) << why;
        return bare;
    }

    void Commit(const std::string &work, const std::string &branch, const std::string &text) {
        ASSERT_EQ(0, Git({"checkout", "-q", "-B", branch}, work).status);
        std::ofstream(work + "/f") << text;
        ASSERT_EQ(0, Git({"add", "f"}, work).status);
        RunResult c = Git({"commit", "-q", "-m", text}, work);
        ASSERT_EQ(0, c.status) << c.output;
    }

    // The depot's refs of repo, as the remote helper lists them.
    std::string DepotRefs(const std::string &repo) {
        RunResult r = Git({"ls-remote", "v9qb://korvo@" + server->port + "/" + repo});
        return r.status == 0 ? r.output + "\n" : "<ls-remote failed: " + r.output + ">";
    }

    // The depot repositories named like name.
    std::string DepotList(const std::string &name) {
        v9test::Raw list(&settings);
        list.Run("repos", {"-e", name});
        std::string names;
        for (const auto &record : list.records)
            for (const auto &field : record)
                if (field.first == "Repo") names += field.second + "\n";
        return names;
    }

    QB::StrMap Spec(const std::string &name) {
        QB::StrMap fields;
        QB::CreateRepo repo(&settings);
        EXPECT_TRUE(repo.ReadRepo(fields, name, nullptr)) << repo.ErrorText();
        return fields;
    }

    void SetSpec(const std::string &name, const QB::StrMap &fields) {
        QB::CreateRepo repo(&settings);
        ASSERT_TRUE(repo.Create(fields, name, nullptr)) << repo.ErrorText();
    }

    // Posts requests for the repository's daemon as the webhook receiver
    // would, the semaphore then handed to the account.
    void PostRequests(const std::string &repo, int n) {
        const std::string previous = QB::GetCwd();
        ASSERT_EQ(0, chdir(repos.c_str()));
        for (int i = 0; i < n; ++i) QB::sendRequest(repo);
        ASSERT_EQ(0, chdir(previous.c_str()));
        const std::string sem = "/dev/shm/sem." + QB::MirrorSemaphoreName(RealRepos(), repo);
        ASSERT_EQ(0, chown(sem.c_str(), accountUid, static_cast<gid_t>(-1))) << sem;
    }

    // The cache root as the daemons' working directory names it.
    std::string RealRepos() const {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(repos, ec);
        return ec ? repos : real.string();
    }

    std::string MirrorLog(const std::string &repo) {
        return ReadFile(repos + "/" + repo + "/.mirror.log");
    }

    static int Count(const std::string &text, const std::string &part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // A second Apache of ours serving plain git http-backend from *root
    // behind Basic auth as "mirror" with password; an upstream up.git with
    // the branches there.  The upstream's URL without credentials.
    std::string StartGitHost(e2e::Loopback &host, const std::string &password,
                             const std::vector<std::string> &branches, std::string *root) {
        std::string why;
        EXPECT_TRUE(host.Create(&why)) << why;
        *root = host.Fact("VAR") + "/git";
        EXPECT_EQ(0, mkdir(root->c_str(), 0755));
        MakeUpstream(*root, "up", branches);
        EXPECT_TRUE(host.GiveToAccount(*root, &why)) << why;
        e2e::LoopbackOptions options;
        options.cgi = "/usr/lib/git-core/git-http-backend";
        options.cgiEnv = {{"GIT_PROJECT_ROOT", *root}, {"GIT_HTTP_EXPORT_ALL", "1"}};
        options.basicUser = "mirror";
        options.basicPassword = password;
        EXPECT_TRUE(host.Start(options, &why)) << why;
        return host.Fact("HTTP_URL") + "/up.git";
    }

    // url with "mirror:password@" after its scheme.
    static std::string WithCredentials(std::string url, const std::string &password) {
        url.insert(url.find("//") + 2, "mirror:" + password + "@");
        return url;
    }

    // A POST of body to korvo's route as user (Basic "user:user-pw"); the
    // HTTP status and the reply's body.
    std::pair<std::string, std::string> Post(const std::string &route, const std::string &user,
                                             const std::string &body) {
        static std::atomic<int> n{0};
        const std::string tmp = loopback.Path("client/tmp");
        const std::string id = std::to_string(++n);
        const std::string in = tmp + "/body" + id, out = tmp + "/reply" + id;
        std::ofstream(in, std::ios::binary) << body;
        RunResult r = e2e::RunProgram(
            {"curl", "-s", "-o", out, "-w", "%{http_code}", "-u", user + ":" + user + "-pw",
             "-H", "Content-Type: application/json", "-H", "Expect:", "--data-binary", "@" + in,
             loopback.Fact("HTTP_URL") + "/" + route},
            {{"PATH", "/usr/bin:/bin"}});
        return std::make_pair(r.output, ReadFile(out));
    }
    std::pair<std::string, std::string> PostAdd(const std::string &user, const std::string &repo,
                                                const std::string &url) {
        return Post("mirrorhooks-add", user,
                    R"({"repo_name": "//)" + repo + R"(", "git_url": ")" + url + R"("})");
    }

    // The configuration file with the string value of key replaced.
    void SetConfigString(const std::string &key, const std::string &value) {
        std::string text = ReadFile(config);
        const std::string at = "\"" + key + "\": \"";
        const size_t begin = text.find(at);
        ASSERT_NE(std::string::npos, begin) << text;
        const size_t from = begin + at.size();
        text.replace(from, text.find('"', from) - from, value);
        std::ofstream(config) << text;
    }

    // A repository name of this process only: the daemon's semaphore is
    // named after it, and semaphores are shared by the whole machine.
    std::string Unique(const std::string &name) {
        used.push_back(name + std::to_string(getpid()));
        return used.back();
    }

    std::string base, var, repos, tickets, config, rootConfig, upstreams;
    std::vector<std::string> used;
    std::vector<std::string> levels = {"korvo=5"};  // of the configuration's logs
    Vars korvoEnv;  // more environment for the administrator's korvo
    uid_t accountUid = 0;
    std::unique_ptr<clienttest::Standin> server;
    v9test::Settings settings;
};

const char kReminder[] =
    "You must still add the webhook using the URL and token indicated before updates will be "
    "mirrored.\n";

// The whole road from an upstream on disk: cache, depot repository with its
// settings, the first push, the report; what a second add then refuses.
TEST_F(Mirror, AddFromAFileUpstream) {
    const std::string up = MakeUpstream(upstreams, "up", {"main", "dev"});
    RunResult r = Add("d/m", "file://" + up);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(Has(r.output, "\nMirroring configured for:\nUpstream repo: file://" + up +
                                  "\nDownstream repo: //d/m.git\nWebhook URL: /mirrorhooks\n"
                                  "Webhook secret token: "))
        << r.output;
    EXPECT_TRUE(QB::EndsWith(r.output, std::string("\n\n") + kReminder)) << r.output;
    const std::string token = r.output.substr(r.output.find("token: ") + 7, 36);

    const std::string refs = DepotRefs("d/m");
    EXPECT_TRUE(Has(refs, "\trefs/heads/main\n")) << refs;
    EXPECT_TRUE(Has(refs, "\trefs/heads/dev\n")) << refs;

    QB::StrMap spec = Spec("//d/m");
    EXPECT_EQ("file://" + up, spec["MirroredFrom"]);
    EXPECT_TRUE(Has(spec["Description"], "Mirror of file://" + up)) << spec["Description"];
    EXPECT_EQ(token, spec["KorvoMirrorSecretToken"]);
    EXPECT_EQ("enabled", spec["KorvoMirrorStatus"]);
    EXPECT_EQ("korvo-1", spec["KorvoMirrorServerId"]);

    const std::string cache = repos + "/d/m.git";
    struct stat st;
    ASSERT_EQ(0, stat(cache.c_str(), &st));
    EXPECT_EQ(getgrnam(loopback.Account().c_str())->gr_gid, st.st_gid);
    for (const char *name : {".mirror.lock", ".mirror.log"}) {
        ASSERT_EQ(0, stat((cache + "/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
    // A server whose repository form holds everything needs no local file.
    EXPECT_FALSE(std::filesystem::exists(cache + "/.mirror.config"));
    const std::string log = MirrorLog("d/m.git");
    EXPECT_TRUE(Has(log, "  daemon: starting fetch from file://" + up + "\n")) << log;
    EXPECT_TRUE(Has(log, "  daemon: request succeeded\n")) << log;

    // Again, under the same name or for the same upstream.
    const struct {
        const char *repo;
        std::string url;
        std::string says;
    } again[] = {
        {"d/m", "file://" + up, "Error: repo d/m.git already exists in cache.\n"},
        {"d/other", "file://" + up, "Error: repo file://" + up + " is already mirrored.\n"},
    };
    for (const auto &c : again) {
        SCOPED_TRACE(c.repo);
        RunResult a = Add(c.repo, c.url);
        EXPECT_EQ(1, a.status) << a.output;
        EXPECT_EQ(c.says, a.output);
    }
    EXPECT_FALSE(std::filesystem::exists(repos + "/d/other.git"));
    EXPECT_EQ("", DepotList("//d/other"));
    EXPECT_TRUE(Has(DepotRefs("d/m"), "\trefs/heads/dev\n"));
}

// Basic credentials in the URL open the upstream, and nothing but the cache's
// 0600 credential file ever holds them: not the repository form, the settings, the
// logs, Git's remote, the output, or any command line while the fetch runs.
TEST_F(Mirror, AddFromAnHttpUpstreamBehindBasicAuth) {
    const std::string secret = "Pw-7731-zq";
    const std::string h = Unique("d/h");
    e2e::Loopback host;
    std::string why;
    ASSERT_TRUE(host.Create(&why)) << why;
    const std::string root = host.Fact("VAR") + "/git";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    MakeUpstream(root, "up", {"main", "topic"});
    ASSERT_TRUE(host.GiveToAccount(root, &why)) << why;
    e2e::LoopbackOptions options;
    options.cgi = "/usr/lib/git-core/git-http-backend";
    options.cgiEnv = {{"GIT_PROJECT_ROOT", root}, {"GIT_HTTP_EXPORT_ALL", "1"}};
    options.basicUser = "mirror";
    options.basicPassword = secret;
    ASSERT_TRUE(host.Start(options, &why)) << why;
    const std::string plain = host.Fact("HTTP_URL") + "/up.git";
    const std::string withCredentials =
        "http://mirror:" + secret + "@127.0.0.1:" + host.Fact("HTTP_PORT") + "/up.git";

    // Without credentials the upstream refuses, and nothing stays.
    RunResult refused = Add(h, plain);
    EXPECT_EQ(1, refused.status) << refused.output;
    EXPECT_FALSE(std::filesystem::exists(repos + "/" + h + ".git"));
    EXPECT_EQ("", DepotList("//" + h));

    ProcessWatch watch(secret, accountUid);
    RunResult r = Add(h, withCredentials);
    watch.Stop();
    ASSERT_EQ(0, r.status) << r.output << host.Logs();
    EXPECT_TRUE(Has(r.output, "Upstream repo: " + plain + "\n")) << r.output;
    EXPECT_FALSE(Has(r.output, secret)) << r.output;
    EXPECT_TRUE(Has(DepotRefs(h), "\trefs/heads/topic\n"));
    EXPECT_EQ(std::set<std::string>(), watch.leaks);
    // The fetch ran while the watch looked.
    EXPECT_TRUE(watch.programs.count("/usr/lib/git-core/git-remote-http") ||
                watch.programs.count("git-remote-http"))
        << [&] {
               std::string seen;
               for (const std::string &p : watch.programs) seen += p + "\n";
               return seen;
           }();

    QB::StrMap spec = Spec("//" + h);
    EXPECT_EQ(plain, spec["MirroredFrom"]);
    EXPECT_EQ("Mirror of " + plain, spec["Description"].substr(0, spec["Description"].find('\n')));
    for (const auto &field : spec) EXPECT_FALSE(Has(field.second, secret)) << field.first;
    const std::string credentials = repos + "/" + h + ".git/.mirror.credentials";
    struct stat st;
    ASSERT_EQ(0, stat(credentials.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(accountUid, st.st_uid);
    EXPECT_EQ(std::vector<std::string>({credentials}),
              FilesHolding(repos, secret));
    EXPECT_EQ(std::vector<std::string>(), FilesHolding(var, secret, {".mirror.credentials"}));
    EXPECT_EQ(std::vector<std::string>(), FilesHolding(server->root, secret));
    EXPECT_EQ(std::vector<std::string>(), FilesHolding(loopback.State() + "/apache", secret));

    // The daemon fetches with the same credentials.
    Commit(base + "/work-up", "topic", "second");
    RunResult pushed = Git({"push", "-q", root + "/up.git", "topic"}, base + "/work-up");
    ASSERT_EQ(0, pushed.status) << pushed.output;
    ASSERT_TRUE(host.GiveToAccount(root, &why)) << why;
    PostRequests(h + ".git", 1);
    RunResult daemon = Korvo({"--mirrorhooks", "daemon", h + ".git"});
    EXPECT_EQ(0, daemon.status) << daemon.output;
    const std::string head = Git({"--git-dir=" + root + "/up.git", "rev-parse", "topic"}).output;
    EXPECT_TRUE(Has(DepotRefs(h), head.substr(0, 40) + "\trefs/heads/topic\n"))
        << MirrorLog(h + ".git");
    EXPECT_EQ(std::vector<std::string>({credentials}), FilesHolding(repos, secret));

    // The same upstream with other credentials is the same upstream.
    RunResult twice = Add(h + "x", "http://other:x@127.0.0.1:" + host.Fact("HTTP_PORT") + "/up.git");
    EXPECT_EQ(1, twice.status) << twice.output;
    EXPECT_EQ("Error: repo " + plain + " is already mirrored.\n", twice.output);
}

// Each failure after the checks takes back what the add had made; each
// refusal before them makes nothing.
TEST_F(Mirror, FailedAddsLeaveNothingBehind) {
    const std::string up = MakeUpstream(upstreams, "up", {"main"});
    const struct {
        const char *name;
        std::string url;
        std::string group;
        std::string path;  // the service path when not empty
        int status;
        std::string says;
    } cases[] = {
        {"no group", "file://" + up, "no-such-group-77", "", 1,
         "KOrvo authGroup='no-such-group-77' specified in korvo.conf does not exist.\n"},
        {"no upstream", "file://" + upstreams + "/none.git", "", "", 1, ""},
        // Without the remote helper on either path the first push fails.
        {"push fails", "file://" + up, "", "/usr/bin:/bin", 1, ""},
        {"option-like URL", "--upload-pack=touch " + base + "/pwned", "", "", 1,
         "Error: an upstream URL must not begin with \"-\""},
        {"password in ssh", "ssh://git:pw@127.0.0.1/r.git", "", "", 1,
         "supported for http and https URLs only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.group.empty() ? loopback.Account() : c.group);
        if (!c.path.empty()) SetConfigString("envPath", c.path);
        RunResult r = Add("d/x", c.url, c.path);
        EXPECT_EQ(c.status, r.status) << r.output;
        EXPECT_TRUE(Has(r.output, c.says)) << r.output;
        EXPECT_FALSE(std::filesystem::exists(repos + "/d/x.git"));
        EXPECT_FALSE(std::filesystem::exists(repos + "/d")) << "its parent was made for it";
        EXPECT_EQ("", DepotList("//d/x"));
    }
    EXPECT_FALSE(std::filesystem::exists(base + "/pwned"));
    WriteConfig(loopback.Account());

    // A depot repository of that name is left as it is.
    v9test::Raw made(&settings);
    made.Run("repo", {"-i"}, "Repo: //d/taken\nDescription: mine\n");
    ASSERT_FALSE(made.HasError()) << made.ErrorText();
    RunResult r = Add("d/taken", "file://" + up);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ("Error: repo //d/taken.git already exists in Tarsel.\n", r.output);
    EXPECT_FALSE(std::filesystem::exists(repos + "/d/taken.git"));
    EXPECT_TRUE(Has(Spec("//d/taken")["Description"], "mine"));

    // Root is refused before anything is touched.
    r = Korvo({"--mirrorhooks", "add", "d/r", "file://" + up}, true);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ("This command cannot be run as root. Run as the Korvo Bridge user.\n", r.output);
    EXPECT_FALSE(std::filesystem::exists(repos + "/d"));
    EXPECT_EQ("", DepotList("//d/r"));
}

// Over HTTP the request user must hold admin on the depot.
TEST_F(Mirror, HttpAddNeedsAdminOnTheDepot) {
    e2e::Loopback host;
    std::string root;
    const std::string up = StartGitHost(host, "Pw-41", {"main"}, &root);
    ASSERT_FALSE(HasFatalFailure());
    auto post = [&](const std::string &user) {
        return PostAdd(user, "d/web", WithCredentials(up, "Pw-41"));
    };
    auto refused = post("bob");
    EXPECT_EQ("403", refused.first) << refused.second;
    EXPECT_TRUE(Has(refused.second, "admin permission on the depot of //d/web.git"))
        << refused.second;
    EXPECT_FALSE(std::filesystem::exists(repos + "/d/web.git"));
    EXPECT_EQ("", DepotList("//d/web"));

    auto added = post("alice");
    EXPECT_EQ("200", added.first) << added.second << loopback.Logs();
    EXPECT_EQ(0u, added.second.find("\nMirroring configured for:\nUpstream repo: " + up + "\n"))
        << added.second;
    EXPECT_TRUE(QB::EndsWith(added.second, kReminder)) << added.second;
    EXPECT_TRUE(Has(DepotRefs("d/web"), "\trefs/heads/main\n"));
}

// Over HTTP an upstream is somebody's http(s) server: a depot admin copies
// no repository of the service account's own (another depot's cache, any
// local path) and logs in nowhere with its ssh keys.
TEST_F(Mirror, HttpAddsTakeOnlyHttpUpstreams) {
    server->Admin({"depot", "add", "e"});
    const std::string other = MakeUpstream(repos + "/e", "other", {"secret"});
    std::string why;
    ASSERT_TRUE(loopback.GiveToAccount(repos + "/e", &why)) << why;
    const std::string urls[] = {
        "file://" + other,
        other,
        "e/other.git",
        "ssh://" + loopback.Account() + "@127.0.0.1:" + loopback.Fact("SSH_PORT") + other,
        "git://127.0.0.1/e/other.git",
        "ext::sh -c touch% " + base + "/pwned",
    };
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        auto reply = PostAdd("alice", "d/copy", url);
        EXPECT_EQ("400", reply.first) << reply.second;
        // (The request appends ".git" to an URL without it.)
        EXPECT_EQ(0u,
                  reply.second.find("Error: over HTTP an upstream URL must be an http or https URL: " + url))
            << reply.second;
        EXPECT_FALSE(std::filesystem::exists(repos + "/d/copy.git"));
        EXPECT_EQ("", DepotList("//d/copy"));
    }
    EXPECT_FALSE(std::filesystem::exists(base + "/pwned"));
}

// An add that fails after its checks is answered with the reason, Git's
// words without the password, and leaves nothing; of two adds of one name
// at once, one wins and the other is told why it lost.
TEST_F(Mirror, FailedHttpAddsSayWhy) {
    const std::string secret = "Pw-6620-kq";
    e2e::Loopback host;
    std::string root;
    const std::string up = StartGitHost(host, secret, {"main"}, &root);
    ASSERT_FALSE(HasFatalFailure());
    const std::string none = up.substr(0, up.rfind('/')) + "/none.git";
    const struct {
        const char *what;
        std::string url, shown, gitSays;
    } cases[] = {
        {"a wrong password", WithCredentials(up, "wrong-7781"), up, "Authentication failed"},
        {"no such repository", WithCredentials(none, secret), none, "not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = PostAdd("alice", "d/f", c.url);
        EXPECT_EQ("400", reply.first) << reply.second;
        EXPECT_EQ(0u, reply.second.find("Error: unable to fetch the upstream " + c.shown + ":\n"))
            << reply.second;
        EXPECT_TRUE(Has(reply.second, c.gitSays)) << reply.second;
        EXPECT_FALSE(Has(reply.second, "7781")) << reply.second;
        EXPECT_FALSE(Has(reply.second, secret)) << reply.second;
        EXPECT_FALSE(std::filesystem::exists(repos + "/d/f.git"));
        EXPECT_FALSE(std::filesystem::exists(repos + "/d"));
        EXPECT_EQ("", DepotList("//d/f"));
    }

    for (const std::string name : {"race1", "race2", "race3"}) {
        SCOPED_TRACE(name);
        MakeUpstream(root, name, {"main"});
        std::string why;
        ASSERT_TRUE(host.GiveToAccount(root, &why)) << why;
        const std::string repo = "d/" + name;
        const std::string url = up.substr(0, up.rfind('/')) + "/" + name + ".git";
        std::pair<std::string, std::string> replies[2];
        std::thread other(
            [&] { replies[1] = PostAdd("alice", repo, WithCredentials(url, secret)); });
        replies[0] = PostAdd("alice", repo, WithCredentials(url, secret));
        other.join();
        int won = 0;
        for (const auto &reply : replies) {
            if (reply.first == "200") {
                ++won;
                continue;
            }
            EXPECT_EQ("400", reply.first) << reply.second;
            EXPECT_TRUE(reply.second == "Error: repo " + repo + ".git already exists in cache." ||
                        reply.second == "Error: repo //" + repo + ".git already exists in Tarsel." ||
                        reply.second == "Error: repo " + url + " is already mirrored.")
                << reply.second;
        }
        EXPECT_EQ(1, won) << replies[0].second << "\n" << replies[1].second;
        // The winner's mirror stands.
        EXPECT_TRUE(Has(DepotRefs(repo), "\trefs/heads/main\n"));
        EXPECT_TRUE(std::filesystem::exists(repos + "/" + repo + ".git/.mirror.lock"));
        EXPECT_EQ(url, Spec("//" + repo)["MirroredFrom"]);
    }
}

// The mirror commands find git-remote-v9qb through korvo.envPath, as every
// other Git run of korvo, whatever PATH the administrator has.
TEST_F(Mirror, MirrorCommandsSearchTheConfiguredPath) {
    const std::string p = Unique("d/path");
    const std::string up = MakeUpstream(upstreams, "up", {"main"});
    RunResult r = Add(p, "file://" + up, "/usr/bin:/bin");
    ASSERT_EQ(0, r.status) << r.output;
    const std::string head = Git({"--git-dir=" + up, "rev-parse", "main"}).output.substr(0, 40);
    EXPECT_TRUE(Has(DepotRefs(p), head + "\trefs/heads/main\n"));

    Commit(base + "/work-up", "main", "second");
    ASSERT_EQ(0, Git({"push", "-q", up, "main"}, base + "/work-up").status);
    std::string why;
    ASSERT_TRUE(loopback.GiveToAccount(upstreams, &why)) << why;
    RunResult fetched = Korvo({"--mirrorhooks", "fetch", p}, false, "/usr/bin:/bin");
    EXPECT_EQ(0, fetched.status) << fetched.output;
    const std::string second = Git({"--git-dir=" + up, "rev-parse", "main"}).output.substr(0, 40);
    EXPECT_TRUE(Has(DepotRefs(p), second + "\trefs/heads/main\n")) << MirrorLog(p + ".git");
}

// The daemon as the webhook receiver starts it: one update per posted
// request, branches the depot's spec excludes left out, a second daemon of
// the same repository gone at once, the end after its empty waits.
TEST_F(Mirror, DaemonServesRequestsAndExits) {
    const std::string m = Unique("d/dm");
    const std::string up = MakeUpstream(upstreams, "up", {"main", "wip", "team/a"});
    ASSERT_EQ(0, Add(m, "file://" + up).status);
    EXPECT_TRUE(Has(DepotRefs(m), "\trefs/heads/wip\n"));

    SetSpec("//" + m, {{"KorvoMirrorExcludedBranches", "wip:team"}});
    Commit(base + "/work-up", "main", "second");
    RunResult pushed = Git({"push", "-q", up, "main"}, base + "/work-up");
    ASSERT_EQ(0, pushed.status) << pushed.output;
    std::string why;
    ASSERT_TRUE(loopback.GiveToAccount(upstreams, &why)) << why;
    PostRequests(m + ".git", 3);

    RunResult first;
    std::thread serving([&] { first = Korvo({"--mirrorhooks", "daemon", m + ".git"}); });
    // Once it has started, a second one finds the lock taken.
    for (int i = 0; i < 600 && !Has(MirrorLog(m + ".git"), "daemon: started with pid="); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunResult surplus = Korvo({"--mirrorhooks", "daemon", m + ".git"});
    serving.join();
    EXPECT_EQ(0, surplus.status) << surplus.output;
    EXPECT_EQ(0, first.status) << first.output;
    // The surplus one wrote no line of its own into the mirror log (its
    // "daemon already running" goes to korvo's log) and took no request.

    const std::string log = MirrorLog(m + ".git");
    EXPECT_EQ(1, Count(log, "daemon: started with pid=")) << log;
    EXPECT_EQ(1, Count(log, "daemon: exiting with pid=")) << log;
    // Said once when it fell idle, not for each of its fifteen empty waits.
    EXPECT_EQ(1, Count(log, "no remaining requests")) << log;
    // The add's own update and the three requests.
    EXPECT_EQ(4, Count(log, "daemon: request succeeded")) << log;
    EXPECT_LT(log.find("daemon: started with pid="), log.find("daemon: exiting with pid="));
    const std::string refs = DepotRefs(m);
    const std::string head = Git({"--git-dir=" + up, "rev-parse", "main"}).output.substr(0, 40);
    EXPECT_TRUE(Has(refs, head + "\trefs/heads/main\n")) << refs;
    EXPECT_FALSE(Has(refs, "wip")) << refs;
    EXPECT_FALSE(Has(refs, "team/a")) << refs;
    // The cache keeps them.
    RunResult cached = Git({"--git-dir=" + repos + "/" + m + ".git", "for-each-ref"});
    cached.output += "\n";
    EXPECT_TRUE(Has(cached.output, "refs/heads/wip\n")) << cached.output;
    EXPECT_TRUE(Has(cached.output, "refs/heads/team/a\n")) << cached.output;

    // A repository that is not a mirror has no lock file to take.
    RunResult none = Korvo({"--mirrorhooks", "daemon", "d/none.git"});
    EXPECT_EQ(2, none.status) << none.output;
}

// A child process that holds an exclusive lock on path (as writeMirrorLog
// takes it) until Release.
class FileLockHolder {
public:
    explicit FileLockHolder(const std::string &path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            const int fd = open(path.c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) _exit(1);
            char c = 'l';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            while (read(go[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        char c;
        locked = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~FileLockHolder() { Release(); }
    void Release() {
        if (pid <= 0) return;
        close(go[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    bool locked = false;

private:
    int go[2] = {-1, -1};
    pid_t pid = -1;
};

// The pid of the last daemon start in a mirror log, 0 when none.
pid_t LastDaemonPid(const std::string &log) {
    const std::string mark = "daemon: started with pid=";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

// The daemon waits its fifteen seconds after the last request; one that came
// while it was already on its way out, after its last wait, its own daemon
// gone as surplus, is served all the same.
TEST_F(Mirror, TheDaemonWaitsAndServesWhatCameWhileItExited) {
    const std::string m = Unique("d/wait");
    const std::string repo = m + ".git";
    const std::string up = MakeUpstream(upstreams, "up", {"main"});
    ASSERT_EQ(0, Add(m, "file://" + up).status);
    auto waitFor = [&](const std::string &line, int count) {
        for (int i = 0; i < 1200 && Count(MirrorLog(repo), line) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Count(MirrorLog(repo), line) >= count;
    };
    // The add's own update, then one of the daemon's.
    PostRequests(repo, 1);
    RunResult first;
    std::thread serving([&] { first = Korvo({"--mirrorhooks", "daemon", repo}); });
    struct Join {
        std::thread &t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{serving};
    ASSERT_TRUE(waitFor("daemon: request succeeded", 2))
        << MirrorLog(repo) << ReadFile(repos + "/" + repo + "/push_log");
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::string log = MirrorLog(repo);
    EXPECT_EQ(0, Count(log, "daemon: exiting with pid=")) << log;
    PostRequests(repo, 1);
    EXPECT_TRUE(waitFor("daemon: request succeeded", 3)) << MirrorLog(repo);
    EXPECT_EQ(1, Count(MirrorLog(repo), "daemon: started with pid=")) << MirrorLog(repo);

    // The first empty wait after the last request says so; the daemon's next
    // line is its exit, after its last wait, which then waits for this lock
    // with the daemon's lock held.
    for (int i = 0; i < 1200; ++i) {
        log = MirrorLog(repo);
        const size_t last = log.rfind("received request");
        if (last != std::string::npos && Count(log.substr(last), "no remaining requests") >= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FileLockHolder logLock(repos + "/" + repo + "/.mirror.log");
    ASSERT_TRUE(logLock.locked);
    const pid_t daemon = LastDaemonPid(MirrorLog(repo));
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(mirrortest::WaitUntilBlockedOnLock(daemon));
    ASSERT_EQ(0, Count(MirrorLog(repo), "daemon: exiting with pid=")) << "too late";
    // A webhook now: its request, then its daemon, which finds the lock
    // taken.  (Posted straight, the log being locked.)
    sem_t *sem = sem_open(("/" + QB::MirrorSemaphoreName(RealRepos(), repo)).c_str(), 0);
    ASSERT_NE(SEM_FAILED, sem);
    ASSERT_EQ(0, sem_post(sem));
    sem_close(sem);
    RunResult surplus = Korvo({"--mirrorhooks", "daemon", repo});
    EXPECT_EQ(0, surplus.status) << surplus.output;
    logLock.Release();
    serving.join();  // its start, its request, its fifteen waits
    EXPECT_EQ(0, first.status) << first.output;

    log = MirrorLog(repo);
    EXPECT_EQ(4, Count(log, "daemon: request succeeded")) << log;
    EXPECT_EQ(Count(log, "daemon: started with pid="), Count(log, "daemon: exiting with pid="))
        << log;
}

// A fresh clone of a mirror starts on the upstream's default branch, not on
// the "master" of a new bare repository; the depot gets it as its default
// branch when it has none, and the cache follows a later change.
TEST_F(Mirror, AFreshCloneStartsOnTheUpstreamsHead) {
    const std::string m = Unique("d/head");
    const std::string up = MakeUpstream(upstreams, "up", {"main", "dev"});
    ASSERT_EQ(0, Git({"--git-dir=" + up, "symbolic-ref", "HEAD", "refs/heads/dev"}).status);
    ASSERT_EQ(0, Add(m, "file://" + up).status);
    EXPECT_EQ("dev", Spec("//" + m)["DefaultBranch"]);
    const std::string cache = repos + "/" + m + ".git";
    EXPECT_EQ("ref: refs/heads/dev\n", ReadFile(cache + "/HEAD"));

    std::string http = loopback.Fact("HTTP_URL");
    http.insert(http.find("//") + 2, "bob:bob-pw@");
    const std::string clone = loopback.Path("client/tmp") + "/head-clone";
    RunResult cloned = Git({"clone", http + "/" + m + ".git", clone});
    ASSERT_EQ(0, cloned.status) << cloned.output;
    EXPECT_FALSE(Has(cloned.output, "warning")) << cloned.output;
    EXPECT_EQ("refs/heads/dev", Git({"symbolic-ref", "HEAD"}, clone).output);
    EXPECT_EQ("dev", ReadFile(clone + "/f"));

    // The upstream moves its default; an update follows it in the cache.
    // The depot's default branch is the depot's to keep.
    ASSERT_EQ(0, Git({"--git-dir=" + up, "symbolic-ref", "HEAD", "refs/heads/main"}).status);
    RunResult fetched = Korvo({"--mirrorhooks", "fetch", m + ".git"});
    EXPECT_EQ(0, fetched.status) << fetched.output;
    EXPECT_EQ("ref: refs/heads/main\n", ReadFile(cache + "/HEAD")) << MirrorLog(m + ".git");
    EXPECT_EQ("dev", Spec("//" + m)["DefaultBranch"]);
    EXPECT_TRUE(Has(DepotRefs(m), "\trefs/heads/dev\n"));
}

// Webhooks through our Apache while daemons end: each accepted one leads to
// an update, however its request and the daemons' lives interleave.
TEST_F(Mirror, WebhooksWhileDaemonsExitAreAllServed) {
    const std::string m = Unique("d/storm");
    const std::string repo = m + ".git";
    const std::string up = MakeUpstream(upstreams, "up", {"main"});
    RunResult added = Add(m, "file://" + up);
    ASSERT_EQ(0, added.status) << added.output;
    const std::string token = added.output.substr(added.output.find("token: ") + 7, 36);
    const std::string tmp = loopback.Path("client/tmp");
    const std::string body = tmp + "/storm.json";
    std::ofstream(body, std::ios::binary)
        << R"({"repository":{"clone_url":"file://)" << up << R"("}})";
    RunResult mac = e2e::RunProgram({"openssl", "dgst", "-sha1", "-hmac", token, "-r", body},
                                    {{"PATH", "/usr/bin:/bin"}});
    const std::string signature = "X-Hub-Signature: sha1=" + mac.output.substr(0, 40);
    std::atomic<int> accepted{0};
    auto webhook = [&](int n) {
        const std::string out = tmp + "/storm-reply" + std::to_string(n);
        RunResult r = e2e::RunProgram(
            {"curl", "-s", "-o", out, "-w", "%{http_code}", "-X", "POST", "-H", "Expect:", "-H",
             "X-GitHub-Event: push", "-H", signature, "--data-binary", "@" + body,
             loopback.Fact("HTTP_URL") + "/mirrorhooks"},
            {{"PATH", "/usr/bin:/bin"}});
        if (r.output == "200") ++accepted;
    };
    // The daemon ends fifteen empty waits after a request: each round's
    // webhooks come as that end nears, some together, some a little later.
    int sent = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> senders;
        senders.emplace_back(webhook, sent++);
        for (int i = 0; i < 600 && Count(MirrorLog(repo), "daemon: request succeeded") < 1 + sent;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The daemon says once that it is idle, at its first empty wait
        // after the request; its thirteenth or fourteenth comes about twelve
        // or thirteen seconds later.
        for (int i = 0; i < 1200; ++i) {
            const std::string log = MirrorLog(repo);
            const size_t last = log.rfind("received request");
            if (last != std::string::npos && Count(log.substr(last), "no remaining requests") >= 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::seconds(12 + round % 2));
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back(webhook, sent++);
            std::this_thread::sleep_for(std::chrono::milliseconds(150 * (i + round)));
        }
        for (std::thread &t : senders) t.join();
    }
    EXPECT_EQ(sent, accepted.load());
    // Every daemon gone: no start without its end, the lock free.
    for (int i = 0; i < 1200; ++i) {
        const std::string log = MirrorLog(repo);
        if (Count(log, "daemon: started with pid=") == Count(log, "daemon: exiting with pid=") &&
            Count(log, "daemon: request succeeded") + Count(log, "daemon: request failed") >=
                1 + accepted.load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string log = MirrorLog(repo);
    EXPECT_EQ(accepted.load(), Count(log, "received request")) << log;
    EXPECT_EQ(1 + accepted.load(), Count(log, "daemon: request succeeded")) << log;
    sem_t *sem = sem_open(("/" + QB::MirrorSemaphoreName(RealRepos(), repo)).c_str(), 0);
    ASSERT_NE(SEM_FAILED, sem);
    int pending = -1;
    EXPECT_EQ(0, sem_getvalue(sem, &pending));
    sem_close(sem);
    EXPECT_EQ(0, pending) << log;
}

// A mirror's whole life through our Apache: the add over HTTP from an
// upstream behind Basic auth, signed webhooks that wake the daemon, a clone
// through korvo, a move to another upstream, the removal after which the
// webhook starts nothing.
TEST_F(Mirror, AWholeLifeOverHttp) {
    const std::string secret = "Pw-3390-lf";
    const std::string m = Unique("d/life");
    e2e::Loopback host;
    std::string root;
    const std::string first = StartGitHost(host, secret, {"main"}, &root);
    ASSERT_FALSE(HasFatalFailure());
    const std::string second = first.substr(0, first.rfind('/')) + "/second.git";

    auto added = PostAdd("alice", m, WithCredentials(first, secret));
    ASSERT_EQ("200", added.first) << added.second;
    EXPECT_TRUE(Has(added.second, "Upstream repo: " + first + "\nDownstream repo: //" + m +
                                      ".git\n"))
        << added.second;
    EXPECT_FALSE(Has(added.second, secret)) << added.second;
    const std::string token = added.second.substr(added.second.find("token: ") + 7, 36);
    const std::string tmp = loopback.Path("client/tmp");

    // GitHub's push event for url, signed with the mirror's token.
    auto webhook = [&](const std::string &url) {
        const std::string body = tmp + "/hook.json";
        std::ofstream(body, std::ios::binary) << R"({"repository":{"clone_url":")" << url
                                              << R"("}})";
        RunResult mac = e2e::RunProgram({"openssl", "dgst", "-sha1", "-hmac", token, "-r", body},
                                        {{"PATH", "/usr/bin:/bin"}});
        const std::string out = tmp + "/reply";
        RunResult r = e2e::RunProgram(
            {"curl", "-s", "-o", out, "-w", "%{http_code}", "-X", "POST", "-H", "Expect:", "-H",
             "X-GitHub-Event: push", "-H",
             "X-Hub-Signature: sha1=" + mac.output.substr(0, mac.output.find(' ')),
             "--data-binary", "@" + body, loopback.Fact("HTTP_URL") + "/mirrorhooks"},
            {{"PATH", "/usr/bin:/bin"}});
        return std::make_pair(r.output, ReadFile(out));
    };
    // A new commit pushed to the upstream on the host's disk; its id.
    auto push = [&](const std::string &upstream, const std::string &text) {
        const std::string work = base + "/work-up";
        Commit(work, "main", text);
        RunResult pushed = Git({"push", "-q", root + "/" + upstream, "main"}, work);
        EXPECT_EQ(0, pushed.status) << pushed.output;
        std::string why;
        EXPECT_TRUE(host.GiveToAccount(root, &why)) << why;
        return Git({"rev-parse", "main"}, work).output.substr(0, 40);
    };
    // Polls the depot until its main is commit; the daemon takes its time.
    auto depotMainBecomes = [&](const std::string &commit) {
        const std::string want = commit + "\trefs/heads/main\n";
        for (int i = 0; i < 240; ++i) {
            if (Has(DepotRefs(m), want)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    };

    const std::string one = push("up.git", "one");
    auto reply = webhook(first);
    ASSERT_EQ("200", reply.first) << reply.second;
    EXPECT_EQ("mirror from " + first + " to //" + m + "\n", reply.second);
    ASSERT_TRUE(depotMainBecomes(one)) << DepotRefs(m) << MirrorLog(m + ".git");
    // A host may name its upstream with the credentials: the mirror is
    // found all the same, and the server is asked without them.
    reply = webhook(WithCredentials(first, secret));
    EXPECT_EQ("200", reply.first) << reply.second;
    EXPECT_EQ("mirror from " + first + " to //" + m + "\n", reply.second);

    std::string http = loopback.Fact("HTTP_URL");
    http.insert(http.find("//") + 2, "bob:bob-pw@");
    const std::string clone = tmp + "/clone";
    RunResult cloned = Git({"clone", http + "/" + m + ".git", clone});
    ASSERT_EQ(0, cloned.status) << cloned.output << loopback.Logs();
    EXPECT_FALSE(Has(cloned.output, "warning")) << cloned.output;
    EXPECT_EQ("refs/heads/main", Git({"symbolic-ref", "HEAD"}, clone).output);
    EXPECT_EQ(one, Git({"rev-parse", "HEAD"}, clone).output.substr(0, 40));
    EXPECT_EQ("one", ReadFile(clone + "/f"));

    // The upstream moves, history and all, and the credentials with it.
    ASSERT_EQ(0, Git({"clone", "-q", "--bare", root + "/up.git", root + "/second.git"}).status);
    std::string why;
    ASSERT_TRUE(host.GiveToAccount(root, &why)) << why;
    RunResult moved =
        Korvo({"--mirrorhooks", "setremote", first, WithCredentials(second, secret)});
    EXPECT_EQ(0, moved.status) << moved.output;
    EXPECT_TRUE(Has(moved.output, "//" + m + ": updating git remote " + first + " to " + second + "\n"))
        << moved.output;
    EXPECT_FALSE(Has(moved.output, secret)) << moved.output;
    EXPECT_EQ(second, Spec("//" + m)["MirroredFrom"]);
    const std::string two = push("second.git", "two");
    reply = webhook(second);
    ASSERT_EQ("200", reply.first) << reply.second;
    ASSERT_TRUE(depotMainBecomes(two)) << DepotRefs(m) << MirrorLog(m + ".git");
    // The old upstream wakes nothing now.
    EXPECT_EQ("400", webhook(first).first);

    RunResult pulled = Git({"pull", "-q", "--ff-only"}, clone);
    EXPECT_EQ(0, pulled.status) << pulled.output;
    EXPECT_EQ("two", ReadFile(clone + "/f"));

    // Removed over HTTP as well; it waits for the daemon to end.
    auto removed = Post("mirrorhooks-remove", "alice", R"({"repo_name": "//)" + m + R"("})");
    EXPECT_EQ("200", removed.first) << removed.second;
    EXPECT_TRUE(Has(removed.second, "Mirroring disabled for:\nUpstream repo: " + second + "\n"))
        << removed.second;
    // The depot still names the upstream, so the webhook is answered, but
    // starts nothing.
    reply = webhook(second);
    EXPECT_EQ("200", reply.first) << reply.second;
    EXPECT_EQ("ignoring disabled mirror from " + second + " to //" + m + "\n", reply.second);
    const std::string cache = repos + "/" + m + ".git";
    const std::vector<std::string> gone = {".mirror.lock", ".mirror.log", ".mirror.credentials"};
    for (const std::string &name : gone)
        EXPECT_FALSE(std::filesystem::exists(cache + "/" + name)) << name;
    EXPECT_EQ(std::vector<std::string>(), FilesHolding(var, secret, {}));
    EXPECT_EQ(std::vector<std::string>(), FilesHolding(server->root, secret));
    EXPECT_FALSE(Has(ReadFile(cache + "/config"), "credential")) << ReadFile(cache + "/config");
}

// An upstream with Git LFS objects, the depot repository asking for LFS:
// the daemon's update fetches them into the cache, drops the hooks LFS
// installed there, and hands them to the depot.
class MirrorLfs : public Mirror {
protected:
    void Prepare() {
        l = Unique("d/l");
        const std::string work = upstreams + "/lfs-up";
        ASSERT_EQ(0, Git({"init", "-q", work}).status);
        ASSERT_EQ(0, Git({"lfs", "install", "--local"}, work).status);
        ASSERT_EQ(0, Git({"lfs", "track", "*.bin"}, work).status);
        std::ofstream(work + "/big.bin") << std::string(3000, 'x');
        ASSERT_EQ(0, Git({"add", ".gitattributes", "big.bin"}, work).status);
        RunResult c = Git({"commit", "-q", "-m", "lfs"}, work);
        ASSERT_EQ(0, c.status) << c.output;
        oid = Git({"lfs", "ls-files", "-l"}, work).output.substr(0, 64);
        std::string why;
        ASSERT_TRUE(loopback.GiveToAccount(upstreams, &why)) << why;

        ASSERT_EQ(0, Add(l, "file://" + work).status);
        SetSpec("//" + l, {{"Options", "lfs"}});
        PostRequests(l + ".git", 1);
        RunResult daemon = Korvo({"--mirrorhooks", "daemon", l + ".git"});
        ASSERT_EQ(0, daemon.status) << daemon.output;
        log = MirrorLog(l + ".git");
    }
    std::string l, oid, log;
};

TEST_F(MirrorLfs, ObjectsReachTheCache) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string cache = repos + "/" + l + ".git";
    EXPECT_TRUE(Has(log, "daemon: starting git lfs fetch from file://")) << log;
    EXPECT_TRUE(Has(log, "daemon: request succeeded")) << log;
    EXPECT_TRUE(std::filesystem::exists(cache + "/lfs/objects/" + oid.substr(0, 2) + "/" +
                                        oid.substr(2, 2) + "/" + oid))
        << oid << "\n" << log;
    EXPECT_TRUE(std::filesystem::is_empty(cache + "/hooks"));
}

// One object the depot refuses (its bytes no longer match its id) keeps
// none of the others from the depot, and the update says it failed: in the
// mirror log and in the exit status of a fetch by hand.
TEST_F(MirrorLfs, ARefusedObjectStopsNoOtherAndFailsTheUpdate) {
    l = Unique("d/lr");
    const std::string work = upstreams + "/lfs-three";
    ASSERT_EQ(0, Git({"init", "-q", work}).status);
    ASSERT_EQ(0, Git({"lfs", "install", "--local"}, work).status);
    ASSERT_EQ(0, Git({"lfs", "track", "*.bin"}, work).status);
    for (const char *name : {"a", "b", "c"})
        std::ofstream(work + "/" + name + ".bin") << std::string(2000, name[0]);
    ASSERT_EQ(0, Git({"add", ".gitattributes", "a.bin", "b.bin", "c.bin"}, work).status);
    ASSERT_EQ(0, Git({"commit", "-q", "-m", "three"}, work).status);
    std::set<std::string> oids;
    std::istringstream listed(Git({"lfs", "ls-files", "-l"}, work).output);
    for (std::string line; std::getline(listed, line);)
        if (line.size() >= 64) oids.insert(line.substr(0, 64));
    ASSERT_EQ(3u, oids.size());
    std::string why;
    ASSERT_TRUE(loopback.GiveToAccount(upstreams, &why)) << why;
    ASSERT_EQ(0, Add(l, "file://" + work).status);
    SetSpec("//" + l, {{"Options", "lfs"}});

    // The objects already in the cache, the first of the walk damaged.
    const std::string cache = repos + "/" + l + ".git";
    RunResult fetched = Git({"-C", cache, "lfs", "fetch", "--all", "upstream"});
    ASSERT_EQ(0, fetched.status) << fetched.output;
    const std::string bad = *oids.begin();
    const std::string badFile =
        cache + "/lfs/objects/" + bad.substr(0, 2) + "/" + bad.substr(2, 2) + "/" + bad;
    ASSERT_TRUE(std::filesystem::exists(badFile));
    std::ofstream(badFile, std::ios::trunc) << std::string(2000, 'z');
    ASSERT_TRUE(loopback.GiveToAccount(cache, &why)) << why;

    PostRequests(l + ".git", 1);
    RunResult daemon = Korvo({"--mirrorhooks", "daemon", l + ".git"});
    ASSERT_EQ(0, daemon.status) << daemon.output;
    log = MirrorLog(l + ".git");
    EXPECT_TRUE(Has(log, "daemon: error mirroring some Lfs objects")) << log;
    EXPECT_TRUE(Has(log, "daemon: request failed: pid=")) << log;
    // Only the add's own update succeeded.
    EXPECT_EQ(1, Count(log, "daemon: request succeeded")) << log;
    auto inDepot = [&](const std::string &oid) {
        v9test::Raw stat(&settings);
        stat.Run("graph", {"lfs-stat", "-u", "korvo", "-n", "//" + l, oid});
        if (stat.HasError()) return false;
        for (const auto &record : stat.records)
            for (const auto &field : record)
                if (field.first == "size") return field.second == "2000";
        return false;
    };
    for (const std::string &oid : oids) EXPECT_EQ(oid != bad, inDepot(oid)) << oid;

    RunResult byHand = Korvo({"--mirrorhooks", "fetch", l + ".git"});
    EXPECT_EQ(1, byHand.status) << byHand.output;
    EXPECT_TRUE(Has(byHand.output, "Error: the update of repo '" + l + ".git' from 'file://" +
                                       work + "' failed."))
        << byHand.output;
    EXPECT_FALSE(Has(byHand.output, "Fetched content")) << byHand.output;
}

TEST_F(MirrorLfs, ObjectsReachTheDepot) {
    Prepare();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Has(log, "daemon: mirrored 1 Lfs objects")) << log;
    v9test::Raw stat(&settings);
    stat.Run("graph", {"lfs-stat", "-u", "korvo", "-n", "//" + l, oid});
    ASSERT_FALSE(stat.HasError()) << stat.ErrorText();
    std::string size;
    for (const auto &record : stat.records)
        for (const auto &field : record)
            if (field.first == "size") size = field.second;
    EXPECT_EQ("3000", size);
}

// A mirror update that fails, at korvo's default log levels: the mirror log
// and the fetch by hand send the administrator to korvo's log, which holds
// the failed Git command and Git's last lines, naming the repository, and
// not the token that Git's words echo.
class MirrorFailureLog : public Mirror {
protected:
    void SetUp() override {
        Mirror::SetUp();
        if (HasFatalFailure()) return;
        levels = {};
        WriteConfig(loopback.Account());
        korvoLog = var + "/log/korvo.log";
        korvoEnv = {{"KORVO_LOG_FILE", korvoLog}};
    }
    std::string LoggedSince(size_t mark) const {
        const std::string text = ReadFile(korvoLog);
        return text.size() > mark ? text.substr(mark) : "";
    }
    std::string korvoLog;
};

TEST_F(MirrorFailureLog, GitsReasonIsInKorvosLog) {
    const std::string m = Unique("d/fails");
    const std::string repo = m + ".git";
    const std::string up = MakeUpstream(upstreams, "up", {"main"});
    ASSERT_EQ(0, Add(m, "file://" + up).status);
    // Its upstream now asks for a password (korvo's own challenge), and the
    // remote names a token as its user, as older mirrors kept it: Git's
    // words name the URL with it.
    const std::string token = "TOK-4417-zq";
    const std::string cache = repos + "/" + repo;
    const std::string hostPort = "127.0.0.1:" + loopback.Fact("HTTP_PORT");
    ASSERT_EQ(0, Git({"-C", cache, "remote", "set-url", "upstream",
                      "http://" + token + "@" + hostPort + "/d/none.git"})
                     .status);
    std::string why;
    ASSERT_TRUE(loopback.GiveToAccount(cache, &why)) << why;
    const std::string named = "request for '" + repo + "' from the command line: ";

    size_t mark = ReadFile(korvoLog).size();
    RunResult fetched = Korvo({"--mirrorhooks", "fetch", repo});
    EXPECT_EQ(1, fetched.status) << fetched.output;
    EXPECT_TRUE(Has(fetched.output, "Check its .mirror.log and the KOrvo log file for details."))
        << fetched.output;
    std::string logged = LoggedSince(mark);
    EXPECT_TRUE(Has(logged, "'fetch' '--prune' 'upstream') failed.\n" + named + "git: "))
        << logged;
    EXPECT_TRUE(Has(logged, named + "git: fatal: could not read Password for 'http://******@" +
                                hostPort + "'"))
        << logged << ReadFile(cache + "/fetch_log");

    // The daemon's failed update: its mirror log sends the administrator
    // to the same lines.
    mark = ReadFile(korvoLog).size();
    PostRequests(repo, 1);
    RunResult daemon = Korvo({"--mirrorhooks", "daemon", repo});
    EXPECT_EQ(0, daemon.status) << daemon.output;
    const std::string log = MirrorLog(repo);
    EXPECT_TRUE(Has(log, "  daemon: request failed: pid=" + std::to_string(LastDaemonPid(log)) +
                             ". Check KOrvo log file for details.\n"))
        << log;
    EXPECT_EQ(1, Count(log, "no remaining requests")) << log;
    logged = LoggedSince(mark);
    EXPECT_TRUE(Has(logged, "'fetch' '--prune' 'upstream') failed.\n" + named +
                                "git: fatal: could not read Password for "))
        << logged;
    EXPECT_FALSE(Has(ReadFile(korvoLog), token)) << ReadFile(korvoLog);
    EXPECT_FALSE(Has(log, token)) << log;
}

// What "--mirrorhooks remove" leaves, and the README's way on from there:
// the repository stays a mirror, read-only and no longer updated, the logs
// of Git beside it; with the mirror's fields gone from its spec and its
// cache removed it is an ordinary repository that takes pushes.
TEST_F(Mirror, AfterRemoveTheReadmesStepsMakeAnOrdinaryRepository) {
    const std::string up = MakeUpstream(upstreams, "after", {"main"});
    const std::string m = Unique("d/after");
    RunResult added = Add(m, "file://" + up);
    ASSERT_EQ(0, added.status) << added.output;
    RunResult removed = Korvo({"--mirrorhooks", "remove", m});
    ASSERT_EQ(0, removed.status) << removed.output;
    const std::string cache = repos + "/" + m + ".git";
    for (const char *name : {".mirror.log", ".mirror.lock", ".mirror.config"})
        EXPECT_FALSE(std::filesystem::exists(cache + "/" + name)) << name;
    for (const char *name : {"fetch_log", "push_log"})
        EXPECT_TRUE(std::filesystem::exists(cache + "/" + name)) << name;
    EXPECT_EQ("file://" + up, Spec("//" + m)["MirroredFrom"]);

    std::string http = loopback.Fact("HTTP_URL");
    http.insert(http.find("//") + 2, "bob:bob-pw@");
    const std::string url = http + "/" + m + ".git";
    const std::string work = loopback.Path("client/tmp/after");
    RunResult cloned = Git({"clone", "-q", url, work});
    ASSERT_EQ(0, cloned.status) << cloned.output;
    Commit(work, "main", "pushed");
    RunResult refused = Git({"push", "-q", "origin", "main"}, work);
    EXPECT_NE(0, refused.status) << refused.output;
    EXPECT_TRUE(Has(refused.output, "Mirrored repo does not allow push.")) << refused.output;

    // The mirror's fields out of the repository's spec (the stand-in's "repo set" saves
    // its spec with the fields given only), the cache removed.
    server->Admin({"repo", "set", "//" + m});
    for (const auto &field : Spec("//" + m))
        EXPECT_FALSE(field.first == "MirroredFrom" || field.first.rfind("KorvoMirror", 0) == 0)
            << field.first;
    std::filesystem::remove_all(cache);
    RunResult pushed = Git({"push", "-q", "origin", "main"}, work);
    EXPECT_EQ(0, pushed.status) << pushed.output << loopback.Logs();
    const std::string head = Git({"rev-parse", "main"}, work).output.substr(0, 40);
    EXPECT_TRUE(Has(DepotRefs(m), head + "\trefs/heads/main\n")) << DepotRefs(m);
}

}  // namespace
