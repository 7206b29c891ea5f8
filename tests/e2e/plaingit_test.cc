// Plain Git served by our own Apache (git http-backend as the CGI) and sshd
// (git-shell as the forced command): the harness proven with the reference
// that the service is later measured against.
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include "tests/e2e/loopback.h"

namespace e2e {
namespace {

// Both ends of the HTTP login come from this pair: StartReference hands it to the server's options
// and HttpUrlWith writes it into the client's URL, so a change here reaches both.
const char kUser[] = "alice";
const char kPassword[] = "loopback-pw";

// Strips trailing newlines only. "abc\n\n" gives end 2 and so "abc"; an empty text, or one of
// newlines alone, gives npos and so "".
std::string Trim(const std::string &text) {
    size_t end = text.find_last_not_of("\n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Fixture around one served repository. A test calls StartReference, then Seed, and wraps both in
// ASSERT_NO_FATAL_FAILURE, because an ASSERT inside a helper returns from that helper only and the
// test would otherwise run on.
class PlainGit : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        // A fatal failure in the base SetUp merely returned from it, so it has to be asked for
        // before the facts are read.
        if (HasFatalFailure()) return;
        repos = loopback.Fact("REPOS");
        repo = repos + "/ref.git";
    }

    // With a keysCommand the fixed forced command is dropped, since the key line that the command
    // prints carries its own command= option.
    void StartReference(std::optional<std::string> keysCommand = std::nullopt) {
        LoopbackOptions options = PlainGitOptions(repos, kUser, kPassword);
        if (keysCommand) {
            options.keysCommand = keysCommand;
            options.forcedCommand.reset();
        }
        std::string why;
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
    }

    // The served repository with one commit on main, owned by the account.
    void Seed() {
        // The first push goes to the repository by its path, so seeding does not depend on either
        // transport under test.
        const std::string work = loopback.Path("client/tmp/seed");
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"init", "-q", "--bare", "-b", "main", repo},
                                                   {"init", "-q", "-b", "main", work}})
            ASSERT_EQ(loopback.Git(args).status, 0);
        std::ofstream(work + "/README") << "seed\n";
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"add", "README"}, {"commit", "-q", "-m", "seed"}, {"push", "-q", repo, "main"}}) {
            RunResult r = loopback.Git(args, work);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        seeded = Rev(work, "HEAD");
        std::string why;
        // Handing over comes last: from here on Git run by the test meets a repository of another
        // owner, which ServerRev has to allow for.
        ASSERT_TRUE(loopback.GiveToAccount(repo, &why)) << why;
    }

    // A missing ref comes back as text such as "(main not found)", which equals no commit id, so a
    // comparison with an id fails and shows which ref was absent.
    std::string Rev(const std::string &dir, const std::string &ref) const {
        RunResult r = loopback.Git({"rev-parse", "--verify", "-q", ref}, dir);
        return r.status == 0 ? Trim(r.output) : "(" + ref + " not found)";
    }

    // The served repository belongs to the account: safe.directory lets the
    // test, as root, look into it.
    std::string ServerRev(const std::string &ref) const {
        RunResult r = loopback.Git(
            {"-c", "safe.directory=*", "--git-dir=" + repo, "rev-parse", "--verify", "-q", ref});
        return r.status == 0 ? Trim(r.output) : "(" + ref + " not found)";
    }

public:
    // The served repository's URL over each transport.
    std::string HttpUrl() const { return HttpUrlWith(kPassword); }
    std::string HttpUrlWith(const std::string &password) const {
        std::string base = loopback.Fact("HTTP_URL");
        return base.insert(base.find("//") + 2, std::string(kUser) + ":" + password + "@") +
               "/ref.git";
    }
    // This form carries the repository's full path, the scp-like one below only the relative
    // ref.git, so both ways of naming a path over SSH are tried.
    std::string SshUrl() const { return loopback.Fact("SSH_URL") + repo; }
    std::string ScpLikeUrl() const { return loopback.Fact("SSH_HOST") + ":ref.git"; }

protected:
    // GIT_SSH_COMMAND with a key that the server does not know.
    std::string StrangerSsh() const {
        const std::string other = loopback.Path("client/other_key");
        // The empty passphrase avoids a prompt. ssh-keygen asks before overwriting a file, so call
        // this once per test.
        RunResult made = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other},
                                    {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(made.status, 0) << made.output;
        // Only the key's path is swapped in the usual command; its other options stay, so the key
        // alone accounts for a refusal.
        std::string ssh = loopback.ClientEnv()["GIT_SSH_COMMAND"];
        const std::string key = loopback.Path("client/id_ed25519");
        size_t at = ssh.find(key);
        EXPECT_NE(at, std::string::npos) << ssh;
        return at == std::string::npos ? ssh : ssh.replace(at, key.size(), other);
    }

    // Clones that must fail with a message and leave no folder behind.
    void ExpectRefused(const std::string &url, const Vars &env, const std::string &says) {
        // Successive calls share this folder. That works because a failed clone removes what it
        // created, which the last check confirms.
        const std::string dir = loopback.Path("client/tmp/refused");
        RunResult r = loopback.Git({"clone", "-q", url, dir}, "", env);
        // 128 is the status with which Git ends on a fatal error.
        EXPECT_EQ(r.status, 128) << r.output;
        EXPECT_TRUE(Contains(r.output, says)) << r.output;
        struct stat st;
        EXPECT_NE(stat(dir.c_str(), &st), 0) << "a refused clone left " << dir;
    }

    std::string repos, repo, seeded;
};

// The URL is held as a pointer to member because it depends on facts of a running fixture, while
// the table is built before any exists. Naming those members outside the class is also why they
// must be public.
struct Transport {
    const char *name;
    std::string (PlainGit::*url)() const;
};

// GoogleTest finds this by argument lookup; without it a failing parameter would be printed as raw
// bytes.
void PrintTo(const Transport &transport, std::ostream *out) { *out << transport.name; }

class PlainGitOver : public PlainGit, public testing::WithParamInterface<Transport> {
protected:
    std::string Url() const { return (this->*GetParam().url)(); }
};

const Transport kTransports[] = {
    {"Http", &PlainGit::HttpUrl},
    {"SshUrl", &PlainGit::SshUrl},
    {"ScpLike", &PlainGit::ScpLikeUrl},
};

TEST_P(PlainGitOver, CloneFetchAndPush) {
    ASSERT_NO_FATAL_FAILURE(StartReference());
    ASSERT_NO_FATAL_FAILURE(Seed());
    const std::string url = Url();
    const std::string a = loopback.Path("client/tmp/a"), b = loopback.Path("client/tmp/b");

    for (const std::string &dir : {a, b}) {
        RunResult cloned = loopback.Git({"clone", "-q", url, dir});
        ASSERT_EQ(cloned.status, 0) << cloned.output;
        EXPECT_EQ(Rev(dir, "HEAD"), seeded);
    }

    // More than Git's post buffer, so that the HTTP push streams its body.
    std::mt19937 random(7);
    // 3 << 19 is 1,572,864 bytes, above the 1 MiB default of http.postBuffer. Random bytes keep
    // compression from shrinking the pack below it, and the fixed seed repeats the same data each
    // run.
    std::string noise(3 << 19, '\0');
    for (char &c : noise) c = static_cast<char>(random());
    std::ofstream(a + "/noise.bin", std::ios::binary) << noise;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"add", "noise.bin"}, {"commit", "-q", "-m", "noise"}, {"push", "-q", "origin", "main"}}) {
        RunResult r = loopback.Git(args, a);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const std::string pushed = Rev(a, "HEAD");
    EXPECT_EQ(ServerRev("main"), pushed);

    // The servers ran Git as the service account.
    struct stat object;
    // A loose object lies under its id's first two digits, with the rest as file name. This push
    // has three objects, few enough for Git to unpack them rather than keep a pack.
    ASSERT_EQ(stat((repo + "/objects/" + pushed.substr(0, 2) + "/" + pushed.substr(2)).c_str(),
                   &object),
              0);
    const passwd *account = getpwnam(loopback.Account().c_str());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(object.st_uid, account->pw_uid);

    // The clone b predates the push, so its origin/main can reach the new commit only through this
    // fetch.
    RunResult fetched = loopback.Git({"fetch", "-q"}, b);
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    EXPECT_EQ(Rev(b, "origin/main"), pushed);

    // Protocol version 2 needs GIT_PROTOCOL to reach the server (AcceptEnv,
    // HTTP_GIT_PROTOCOL).
    RunResult listed = loopback.Git({"ls-remote", "origin"}, b, {{"GIT_TRACE_PACKET", "1"}});
    ASSERT_EQ(listed.status, 0) << listed.output;
    // In the packet trace "<" marks what the client received, so this line is the server's answer
    // and not the client's wish.
    EXPECT_TRUE(Contains(listed.output, "< version 2")) << listed.output;
}

// The empty prefix and the transport's name give names such as
// PlainGitOver.CloneFetchAndPush/ScpLike.
INSTANTIATE_TEST_SUITE_P(, PlainGitOver, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PlainGit, StrangersAreRefused) {
    ASSERT_NO_FATAL_FAILURE(StartReference());
    ASSERT_NO_FATAL_FAILURE(Seed());
    std::string rootSsh = SshUrl();
    // Searching with the "@" finds the user part of the URL; only the name is replaced and the "@"
    // stays.
    rootSsh.replace(rootSsh.find(loopback.Account() + "@"), loopback.Account().size(), "root");

    struct Case {
        const char *what;
        std::string url;
        Vars env;
        const char *says;
    } cases[] = {
        {"wrong password", HttpUrlWith("wrong"), {}, "Authentication failed"},
        {"no credentials", loopback.Fact("HTTP_URL") + "/ref.git", {}, "could not read Username"},
        {"unknown key", SshUrl(), {{"GIT_SSH_COMMAND", StrangerSsh()}},
         "Permission denied (publickey)"},
        {"other account", rootSsh, {}, "Permission denied (publickey)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.url, c.env, c.says);
    }
    EXPECT_EQ(ServerRev("main"), seeded);
}

TEST_F(PlainGit, KeysCommandDecidesWhoLogsIn) {
    // sshd runs the command as the account and takes the line it prints.
    const std::string keys = loopback.Fact("ETC") + "/keys";
    std::string command = *PlainGitOptions(repos, kUser, kPassword).forcedCommand;
    // The command will stand inside double quotes in the key line, so its own quotes need a
    // backslash. In a"b the quote at 1 moves to 2 and the search resumes at 3; resuming any
    // earlier would find the same quote forever.
    for (size_t at = command.find('"'); at != std::string::npos; at = command.find('"', at + 2))
        command.insert(at, "\\");
    std::ofstream(keys) << "command=\"" << command << "\",restrict " << loopback.Fact("CLIENT_KEY")
                        << "\n";
    // grep prints the line of the file holding the second argument, so the client's key yields its
    // options and key, while a stranger's matches nothing and sshd has no line to accept.
    ASSERT_NO_FATAL_FAILURE(StartReference("exec grep -F -e \"$2\" " + keys));
    ASSERT_NO_FATAL_FAILURE(Seed());

    const std::string dir = loopback.Path("client/tmp/k");
    RunResult cloned = loopback.Git({"clone", "-q", ScpLikeUrl(), dir});
    ASSERT_EQ(cloned.status, 0) << cloned.output;
    EXPECT_EQ(Rev(dir, "HEAD"), seeded);
    ExpectRefused(ScpLikeUrl(), {{"GIT_SSH_COMMAND", StrangerSsh()}},
                  "Permission denied (publickey)");

    // No file of keys is read in this mode.
    struct stat st;
    // With the file absent, the successful login above can only have come through the command.
    EXPECT_NE(stat(loopback.Fact("AUTHORIZED_KEYS").c_str(), &st), 0);
}

}  // namespace
}  // namespace e2e
