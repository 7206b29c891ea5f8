// The mirror update against local repositories: the upstream a plain bare
// repository, the depot a second one in place of the v9qb:// URL; hiding the
// excluded branches; and how an upstream URL is taken apart so that its
// credentials reach neither Git's command lines nor the settings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/qbcmd.h"
#include "cmd/qbrepolock.h"
#include "korvo/qbenv.h"
#include "mirror/mirrorupdate.h"
#include "tests/closedport.h"
#include "tests/mirror/mirrortest.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"

namespace {

using mirrortest::Cache;
using mirrortest::ReadText;
using mirrortest::WriteText;

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

int Count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(UpstreamUrl, CredentialsAreTakenOutOfHttpUrlsOnly) {
    const struct {
        const char *url;
        const char *plain;
        bool credentials;
        const char *user;
        const char *password;
        const char *credentialUrl;
        bool refused;
    } rows[] = {
        {"https://alice:s%40cret@github.com/o/r.git", "https://github.com/o/r.git", true, "alice",
         "s@cret", "https://github.com", false},
        {"http://TOKEN@127.0.0.1:8080/r.git", "http://127.0.0.1:8080/r.git", true, "TOKEN", "",
         "http://127.0.0.1:8080", false},
        {"HTTPS://u:p@h/x", "HTTPS://h/x", true, "u", "p", "https://h", false},
        {"https://h/a@b:c", "https://h/a@b:c", false, "", "", "https://h", false},
        {"file:///srv/r.git", "file:///srv/r.git", false, "", "", "", false},
        {"git@github.com:o/r.git", "git@github.com:o/r.git", false, "", "", "", false},
        {"ssh://git@host/r.git", "ssh://git@host/r.git", false, "", "", "", false},
        // Git would take the password of none of these: refused, not dropped.
        {"ssh://git:pw@host/r.git", "", false, "", "", "", true},
        {"-uhttp://x/r.git", "", false, "", "", "", true},
        {"--upload-pack=touch /tmp/x", "", false, "", "", "", true},
        {"https://u:%zz@h/r", "", false, "", "", "", true},
        {"https://u:%0a@h/r", "", false, "", "", "", true},
        {"https://u:p@h/r\nx", "", false, "", "", "", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url);
        const QB::UpstreamUrl got = QB::SplitUpstreamUrl(row.url);
        EXPECT_EQ(row.refused, !got.error.empty()) << got.error;
        if (row.refused) {
            // The refusal is shown: it never carries the password.
            EXPECT_FALSE(Has(got.error, "pw@")) << got.error;
            continue;
        }
        EXPECT_EQ(row.plain, got.plainUrl);
        EXPECT_EQ(row.credentials, got.hasCredentials);
        EXPECT_EQ(row.user, got.user);
        EXPECT_EQ(row.password, got.password);
        EXPECT_EQ(row.credentialUrl, got.credentialUrl);
        EXPECT_EQ(row.plain, QB::PlainUpstreamUrl(row.url));
    }
}

TEST(UpstreamUrl, OverHttpOnlyHttpAndHttpsUrls) {
    for (const char *url : {"http://h/r.git", "https://u:p@h/r.git", "HTTPS://h/r"})
        EXPECT_TRUE(QB::IsHttpUpstreamUrl(url)) << url;
    for (const char *url : {"file:///srv/r.git", "/srv/r.git", "r.git", "ssh://git@h/r.git",
                            "git@h:r.git", "git://h/r.git", "ext::sh -c x", "http::https://h/r",
                            "httpx://h/r", "ftp://h/r", ""})
        EXPECT_FALSE(QB::IsHttpUpstreamUrl(url)) << url;
}

TEST(LfsOptions, OnlyLfsWithoutNolfs) {
    EXPECT_TRUE(QB::OptionsWantLfs("lfs"));
    EXPECT_TRUE(QB::OptionsWantLfs("nocompress lfs"));
    EXPECT_FALSE(QB::OptionsWantLfs("nolfs"));
    EXPECT_FALSE(QB::OptionsWantLfs("lfs nolfs"));
    EXPECT_FALSE(QB::OptionsWantLfs(""));
    EXPECT_FALSE(QB::OptionsWantLfs("LFS"));
}

// What the upstream says its HEAD is: only one valid branch counts.
TEST(UpstreamHead, OnlyABranchGitTakes) {
    const std::string id = std::string(40, 'a');
    const struct {
        std::string output;
        const char *branch;
    } rows[] = {
        {"ref: refs/heads/main\tHEAD\n" + id + "\tHEAD\n", "main"},
        {"ref: refs/heads/team/dev\tHEAD\n" + id + "\tHEAD", "team/dev"},
        {"ref: refs/heads/main\tHEAD", "main"},
        {id + "\tHEAD\n", ""},  // a detached HEAD
        {"", ""},
        {"ref: refs/tags/v1\tHEAD\n", ""},
        {"ref: refs/heads/\tHEAD\n", ""},
        {"ref: refs/heads/a..b\tHEAD\n", ""},
        {"ref: refs/heads/x.lock\tHEAD\n", ""},
        {"ref: refs/heads/../../x\tHEAD\n", ""},
        {"ref: refs/heads/with space\tHEAD\n", ""},
        {"ref: refs/heads/main\r\tHEAD\n", ""},
        {"ref: refs/heads/main\tHEADS\n", ""},
        {"ref: refs/heads/main\tHEAD\nref: refs/heads/dev\tHEAD\n", ""},
        {"ref: refs/heads/main\tmain\n", ""},
        {"ref:refs/heads/main\tHEAD\n", ""},
        {"warning: x\nref: refs/heads/dev\tHEAD\n", "dev"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(row.branch, QB::HeadFromLsRemote(row.output));
    }
}

// Git for the fixtures, with the test's own identity.
void Git(const std::string &args) {
    const std::string line = "git -c user.name=t -c user.email=t@example.com " + args +
                             " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(line.c_str())) << line;
}

std::string Refs(const std::string &gitDir) {
    const std::string out = gitDir + ".refs";
    const std::string line =
        "git --git-dir=" + gitDir + " for-each-ref --format='%(refname)' > " + out;
    if (std::system(line.c_str()) != 0) return "<error>";
    return ReadText(out);
}

class TestCmd : public QB::Cmd {
public:
    using Cmd::Cmd;
    int operator()() override { return 0; }
};

class MirrorUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(cache.root.empty());
        root = cache.root;
        repoPath = root + "/" + cache.repo;
        // Git of the update reads this home's configuration.
        savedHome = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        WriteText(root + "/.gitconfig", "[init]\n\tdefaultBranch = main\n");

        upstream = root + "/upstream.git";
        depot = root + "/depot.git";
        Git("init -q --bare " + upstream);
        Git("init -q --bare " + depot);
        Git("init -q " + root + "/work");
        for (const char *branch : {"main", "wip", "team/x", "team/y"}) {
            Git("-C " + root + "/work checkout -q -B " + std::string(branch));
            WriteText(root + "/work/f", branch);
            Git("-C " + root + "/work add f");
            Git("-C " + root + "/work commit -q -m " + std::string(branch));
        }
        Git("-C " + root + "/work push -q " + upstream + " --all");

        Git("init -q --bare " + repoPath);
        Git("--git-dir=" + repoPath + " remote add --mirror=fetch upstream " + upstream);
        cache.Touch(".mirror.log");
        ASSERT_NE(closed.Number(), 0);
        config.v9Port = "tcp:" + closed.Address();  // refuses: the options are unknown
        env.mRepoName = cache.repo;
        cmd.reset(new TestCmd(config, env));
    }
    void TearDown() override { setenv("HOME", savedHome.c_str(), 1); }

    bool Update(const std::string &pushUrl, const std::string &excluded) {
        return QB::MirrorUpdate(*cmd, cache.repo, "https://alice:pw@up.example/r.git", pushUrl,
                                excluded);
    }

    Cache cache;
    std::string root, repoPath, upstream, depot, savedHome;
    testport::ClosedPort closed;
    QB::Config config;
    QB::Env env{1};
    std::unique_ptr<TestCmd> cmd;
};

TEST_F(MirrorUpdateTest, PublishesEverythingButTheExcludedBranches) {
    DebugCapture debug;
    ASSERT_TRUE(Update(depot, ":wip::nothere:team:"));
    const std::string published = Refs(depot);
    EXPECT_TRUE(Has(published, "refs/heads/main\n")) << published;
    EXPECT_FALSE(Has(published, "wip")) << published;
    EXPECT_FALSE(Has(published, "team/")) << published;
    // The cache has them all again, and nothing is left aside.
    const std::string cached = Refs(repoPath);
    for (const char *ref : {"refs/heads/main", "refs/heads/wip", "refs/heads/team/x",
                            "refs/heads/team/y"})
        EXPECT_TRUE(Has(cached, ref + std::string("\n"))) << ref << "\n" << cached;
    EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save"));
    EXPECT_TRUE(std::filesystem::exists(repoPath + "/fetch_log"));
    EXPECT_TRUE(std::filesystem::exists(repoPath + "/push_log"));

    const std::string log = ReadText(cache.repo + "/.mirror.log");
    EXPECT_TRUE(Has(log, "  daemon: starting fetch from https://up.example/r.git\n")) << log;
    EXPECT_TRUE(Has(log, "  daemon: starting push to " + depot + "\n")) << log;
    EXPECT_TRUE(Has(log, "  daemon: request succeeded\n")) << log;
    EXPECT_FALSE(Has(log + debug.Take(), "pw@")) << log;

    // Without exclusions every branch goes, and no save folder is made.
    ASSERT_TRUE(Update(depot, ""));
    EXPECT_TRUE(Has(Refs(depot), "refs/heads/team/y\n"));
    EXPECT_TRUE(Has(Refs(depot), "refs/heads/wip\n"));
    EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save"));
}

// A clone of the mirror starts on the upstream's default branch, also
// after the upstream has changed it.
TEST_F(MirrorUpdateTest, TheCacheFollowsTheUpstreamsHead) {
    Git("--git-dir=" + upstream + " symbolic-ref HEAD refs/heads/wip");
    ASSERT_TRUE(Update(depot, ""));
    EXPECT_EQ("ref: refs/heads/wip\n", ReadText(repoPath + "/HEAD"));
    Git("--git-dir=" + upstream + " symbolic-ref HEAD refs/heads/team/x");
    ASSERT_TRUE(Update(depot, ""));
    EXPECT_EQ("ref: refs/heads/team/x\n", ReadText(repoPath + "/HEAD"));
    // A detached upstream HEAD names no branch: the cache keeps its own.
    Git("--git-dir=" + upstream + " update-ref --no-deref HEAD refs/heads/main");
    ASSERT_TRUE(Update(depot, ""));
    EXPECT_EQ("ref: refs/heads/team/x\n", ReadText(repoPath + "/HEAD"));
}

TEST_F(MirrorUpdateTest, AFailedPushStillPutsTheBranchesBack) {
    DebugCapture debug;
    EXPECT_FALSE(Update(root + "/no-such-depot.git", "wip:team"));
    const std::string cached = Refs(repoPath);
    EXPECT_TRUE(Has(cached, "refs/heads/wip\n")) << cached;
    EXPECT_TRUE(Has(cached, "refs/heads/team/x\n")) << cached;
    EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save"));
    const std::string lines = debug.Take();
    EXPECT_TRUE(Has(lines, "'push' '--force' '--prune' '--' '" + root +
                                "/no-such-depot.git' '+refs/*:refs/*') failed.\n"
                                "git: fatal: '" + root +
                                "/no-such-depot.git' does not appear to be a git repository\n"))
        << lines;
    const std::string log = ReadText(cache.repo + "/.mirror.log");
    EXPECT_FALSE(Has(log, "request succeeded")) << log;
    EXPECT_TRUE(Has(log, "  daemon: request failed: pid=" + std::to_string(getpid()) +
                             ". Check KOrvo log file for details.\n"))
        << log;
}

// The mirror log sends the administrator to korvo's log: a failed step is
// there with why Git says it failed, which only its log file held.
TEST_F(MirrorUpdateTest, AFailedFetchLogsGitsReason) {
    std::filesystem::remove_all(upstream);
    DebugCapture debug;
    EXPECT_FALSE(Update(depot, ""));
    const std::string lines = debug.Take();
    EXPECT_TRUE(Has(lines, "'fetch' '--prune' 'upstream') failed.\n"
                           "git: fatal: '" + upstream +
                           "' does not appear to be a git repository\n"
                           "git: fatal: Could not read from remote repository.\n"))
        << lines;
    EXPECT_EQ("", Refs(depot));
    // The update it began has its end line in the mirror's log.
    const std::string log = ReadText(cache.repo + "/.mirror.log");
    EXPECT_TRUE(Has(log, "  daemon: starting fetch from https://up.example/r.git\n")) << log;
    EXPECT_TRUE(Has(log, "  daemon: request failed: pid=" + std::to_string(getpid()) +
                             ". Check KOrvo log file for details.\n"))
        << log;
}

// However an update ends, an exception included, its mirror log gets one
// end line; an unwritable log ends nothing.
TEST_F(MirrorUpdateTest, EveryWayAnUpdateEndsLeavesItsEndLine) {
    const std::string failed = "  daemon: request failed: pid=" + std::to_string(getpid()) +
                               ". Check KOrvo log file for details.\n";
    try {
        QB::MirrorUpdateEnd end(cache.repo);
        throw std::runtime_error("midway");
    } catch (const std::runtime_error &) {
    }
    std::string log = ReadText(cache.repo + "/.mirror.log");
    EXPECT_EQ(1, Count(log, failed)) << log;
    {
        QB::MirrorUpdateEnd end(cache.repo);
        end.Succeeded();
    }
    log = ReadText(cache.repo + "/.mirror.log");
    EXPECT_EQ(1, Count(log, "  daemon: request succeeded\n")) << log;
    EXPECT_EQ(1, Count(log, failed)) << log;
    EXPECT_EQ(2u, static_cast<size_t>(std::count(log.begin(), log.end(), '\n'))) << log;
    { QB::MirrorUpdateEnd end(root + "/no-such-mirror.git"); }
}

TEST(GitLogTail, TheLastLinesWithoutSecrets) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    const std::string file = cache.repo + "/fetch_log";
    WriteText(file,
              "\nremote: Counting objects: 50%\rremote: Counting objects: 100%\r\n"
              "fatal: could not read Password for 'https://TOK-5521@up.example': No such device\n"
              "error: http://alice:pw-5521@up.example/r.git/ and ssh://git@h:22/r.git\n"
              "remote: your password s3cr-5521 expired\n"
              "remote: \x1b[31mred\x1b[0m\tand a tab\n"
              "   \n"
              "fatal: the last line without its end");
    EXPECT_EQ(std::vector<std::string>({
                  "remote: Counting objects: 50%",
                  "remote: Counting objects: 100%",
                  "fatal: could not read Password for 'https://******@up.example': No such device",
                  "error: http://******@up.example/r.git/ and ssh://******@h:22/r.git",
                  "remote: your password ****** expired",
                  "remote: ?[31mred?[0m\tand a tab",
                  "fatal: the last line without its end",
              }),
              QB::GitLogTail(file, {"s3cr-5521", ""}));
    EXPECT_EQ(std::vector<std::string>(), QB::GitLogTail(cache.repo + "/no_such_log"));

    // However much was written, only the end is read, and a line the read
    // cuts is left out.
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "remote: line " + std::to_string(i) + "\n";
    WriteText(file, many);
    const std::vector<std::string> tail = QB::GitLogTail(file);
    ASSERT_EQ(QB::kGitLogTailLines, tail.size());
    EXPECT_EQ("remote: line 1980", tail.front());
    EXPECT_EQ("remote: line 1999", tail.back());
    WriteText(file, std::string(3 * QB::kGitLogTailBytes, 'x') + "\nfatal: the end\n");
    EXPECT_EQ(std::vector<std::string>({"fatal: the end"}), QB::GitLogTail(file));
}

// The update changes the cache's refs under the repository's lock, which
// syncs and pushes take too: it waits while another holds it.
TEST_F(MirrorUpdateTest, AnUpdateWaitsForTheRepositorysLock) {
    const int held = open((repoPath + "/" + QB::kRepoSyncLockName).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    const pid_t updater = mirrortest::Spawn([&] {
        close(held);  // the child's copy would hold the lock on
        DebugCapture quiet;
        return Update(depot, "") ? 0 : 1;
    });
    EXPECT_TRUE(mirrortest::WaitUntilBlockedOnLock(updater, "FLOCK"));
    EXPECT_EQ("", Refs(depot));
    EXPECT_EQ("", Refs(repoPath));
    flock(held, LOCK_UN);
    close(held);
    EXPECT_EQ(0, mirrortest::WaitExit(updater));
    EXPECT_TRUE(Has(Refs(depot), "refs/heads/main\n"));
}

// The upstream's URL is the administrator's, but what Git makes of it is
// limited: a transport the account's configuration lets the user choose is
// still refused, and the fetch fails before the push.
TEST_F(MirrorUpdateTest, AFetchOverAUserTransportIsRefused) {
    const std::string marker = root + "/ran";
    WriteText(root + "/.gitconfig", "[protocol \"ext\"]\n\tallow = user\n");
    Git("--git-dir=" + repoPath + " remote set-url upstream 'ext::sh -c touch% " + marker + "'");
    DebugCapture debug;
    EXPECT_FALSE(Update(depot, ""));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(Has(debug.Take(), "'fetch' '--prune' 'upstream') failed.\n"));
    EXPECT_EQ("", Refs(depot));
}

class HideRefs : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(cache.root.empty());
        repoPath = cache.root + "/" + cache.repo;
        for (const char *ref : {"main", "wip", "team/a", "team/b"}) {
            const std::string path = repoPath + "/refs/heads/" + ref;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            WriteText(path, std::string(ref) + "\n");
        }
    }
    std::string Heads() {
        std::string names;
        for (const auto &entry :
             std::filesystem::recursive_directory_iterator(repoPath + "/refs/heads"))
            if (entry.is_regular_file())
                names += std::filesystem::relative(entry.path(), repoPath + "/refs/heads")
                             .string() + " ";
        return names;
    }
    Cache cache;
    std::string repoPath;
};

TEST_F(HideRefs, HidesNamesAndDirectoriesAndPutsThemBack) {
    // A save folder that an interrupted update left behind goes first.
    std::filesystem::create_directories(repoPath + "/refs.heads.save/stale");
    ASSERT_TRUE(QB::hideUnwantedRefs(repoPath, ":wip::nothere:team:", 1));
    EXPECT_EQ("main ", Heads());
    EXPECT_EQ("wip\n", ReadText(repoPath + "/refs.heads.save/wip"));
    EXPECT_EQ("team/b\n", ReadText(repoPath + "/refs.heads.save/team/b"));
    EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save/stale"));

    ASSERT_TRUE(QB::hideUnwantedRefs(repoPath, ":wip::nothere:team:", 0));
    const std::string heads = Heads();
    for (const char *ref : {"main ", "wip ", "team/a ", "team/b "})
        EXPECT_TRUE(Has(heads, ref)) << heads;
    EXPECT_EQ("team/a\n", ReadText(repoPath + "/refs/heads/team/a"));
    EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save"));
}

// The names come from the depot's spec; one that is no branch name is
// logged and passed over, and nothing outside refs/heads moves.
TEST_F(HideRefs, NamesThatAreNoBranchNamesAreIgnored) {
    // A neighbour in the cache, three levels above refs/heads.
    const std::string neighbour = cache.root + "/" + cache.repo + "/../stolen.git";
    std::filesystem::create_directories(neighbour);
    WriteText(neighbour + "/HEAD", "ref: refs/heads/main\n");
    const char *bad[] = {"../../../stolen.git", "wip/../../..", "..", ".", "a..b", "x.lock",
                         "/wip", "wip/", "with space", "tab\there", "a@{b"};
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        DebugCapture debug;
        const std::string text = std::string(name) + ":wip";
        ASSERT_TRUE(QB::hideUnwantedRefs(repoPath, text, 1));
        EXPECT_EQ("wip\n", ReadText(repoPath + "/refs.heads.save/wip"));
        EXPECT_EQ("ref: refs/heads/main\n", ReadText(neighbour + "/HEAD"));
        const std::string lines = debug.Take();
        EXPECT_TRUE(Has(lines, "hideUnwantedRefs: ignoring excluded branch ")) << lines;
        ASSERT_TRUE(QB::hideUnwantedRefs(repoPath, text, 0));
        const std::string heads = Heads();
        for (const char *ref : {"main ", "wip ", "team/a ", "team/b "})
            EXPECT_TRUE(Has(heads, ref)) << heads;
        EXPECT_EQ("ref: refs/heads/main\n", ReadText(neighbour + "/HEAD"));
        EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save"));
    }
}

TEST_F(HideRefs, NoNamesMakeNothing) {
    for (const char *text : {"", ":::"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(QB::hideUnwantedRefs(repoPath, text, 1));
        EXPECT_FALSE(std::filesystem::exists(repoPath + "/refs.heads.save"));
        EXPECT_FALSE(QB::hideUnwantedRefs(repoPath, text, 0));
    }
    const std::string heads = Heads();
    EXPECT_EQ(4, std::count(heads.begin(), heads.end(), ' ')) << heads;
}

}  // namespace
