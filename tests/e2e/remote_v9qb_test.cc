// Real git against the stand-in through git-remote-v9qb: clone, fetch and
// push of a depot repository with branches, tags and merges.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "standin/store.h"
#include "tests/e2e/loopback.h"
#include "tests/notefaults.h"
#include "tests/remote-v9qb/helpertest.h"
#include "tests/util/debugcapture.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace e2e {
namespace {

const char kPassword[] = "service-pw";

std::string Trim(const std::string &text)
{
    size_t end = text.find_last_not_of("\n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

using helpertest::ReadFile;

// The arguments of the stand-in's last receive-pack, tab-separated.
std::string LastReceivePack(const std::string &root)
{
    std::istringstream trace(ReadFile(root + "/trace"));
    std::string line, last;
    while (std::getline(trace, line))
        if (line.find("\tgraph\treceive-pack\t") != std::string::npos)
            last = line;
    return last;
}

class RemoteHelperTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/v9qbe2e.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        root = base + "/root";
        tmp = base + "/tmp";
        mkdir(tmp.c_str(), 0700);
        mkdir((base + "/home").c_str(), 0700);
        Standin({"init", root});
        Standin({"admin", root, "depot", "add", "d"});
        Standin({"admin", root, "user", "add", "korvo-user"}, std::string(kPassword) + "\n");
        Standin({"admin", root, "user", "add", "alice"}, "alice-pw\n");
        // The helper runs as the service account and acts for the pusher.
        Standin({"admin", root, "graph-perm", "add", "admin", "user", "korvo-user", "//..."});
        StartServer();
        if (HasFatalFailure())
            return;
        KorvoConfig korvo;
        korvo.file = base + "/korvo.json";
        korvo.reposDir = base;
        korvo.v9Port = "127.0.0.1:" + port;
        korvo.v9TicketsFile = base + "/tickets";
        korvo.v9TrustFile = base + "/trust";
        korvo.authKeysFile = "k";
        korvo.gitExecPath = "";
        korvo.serverId = "";
        config = korvo.Write();
        url = "v9qb://alice@127.0.0.1:" + port + "/d/r";
        depotRepo = root + "/repos/d/r.git";
    }
    void TearDown() override
    {
        if (server > 0) {
            kill(server, SIGTERM);
            int status;
            waitpid(server, &status, 0);
        }
        if (HasFailure())
            std::cerr << "stand-in log:\n" << ReadFile(root + "/log");
        QB::RemoveDir(base, true, true);
    }

    void Standin(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> argv = {KORVO_BINARY_DIR "/v9d-standin"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunProgram(argv, SanitizerEnv(), "", input);
        ASSERT_EQ(0, r.status) << r.output;
    }
    Vars SanitizerEnv() const
    {
        Vars env = {{"PATH", "/usr/bin:/bin"}};
        AddSanitizerOptions(&env);
        return env;
    }
    void StartServer()
    {
        int out[2];
        ASSERT_EQ(0, pipe(out));
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            dup2(out[1], 1);
            close(out[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            // Threads: a sanitized fork per connection costs more than the
            // session.
            execl(KORVO_BINARY_DIR "/v9d-standin", "v9d-standin", "serve", root.c_str(), "--port",
                  "0", "--threads", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port = line;
        ASSERT_FALSE(port.empty()) << "the stand-in did not start";
    }

    // The environment of git (and so of the helper) as a user runs it.
    Vars GitEnv() const
    {
        Vars env = {{"PATH", std::string(KORVO_BINARY_DIR) + ":/usr/bin:/bin"},
                    {"HOME", base + "/home"},
                    {"TMPDIR", tmp},
                    {"KORVO_CONFIG", config},
                    {"V9PASSWD", kPassword},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_AUTHOR_NAME", "Ann"},
                    {"GIT_AUTHOR_EMAIL", "ann@example.com"},
                    {"GIT_COMMITTER_NAME", "Ann"},
                    {"GIT_COMMITTER_EMAIL", "ann@example.com"}};
        AddSanitizerOptions(&env);
        return env;
    }
    RunResult Git(const std::vector<std::string> &args, const std::string &cwd = "") const
    {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, GitEnv(), cwd);
    }
    void GitOk(const std::vector<std::string> &args, const std::string &cwd = "") const
    {
        RunResult r = Git(args, cwd);
        ASSERT_EQ(0, r.status) << QB::Join(args, " ") << ":\n" << r.output;
    }
    std::string Out(const std::vector<std::string> &args, const std::string &cwd = "") const
    {
        RunResult r = Git(args, cwd);
        EXPECT_EQ(0, r.status) << QB::Join(args, " ") << ":\n" << r.output;
        return Trim(r.output);
    }
    void Commit(const std::string &dir, const std::string &file, const std::string &text)
    {
        std::ofstream(dir + "/" + file) << text;
        GitOk({"add", file}, dir);
        GitOk({"commit", "-q", "-m", file + ": " + text}, dir);
    }

    // The depot repository with history: main with a merge of topic,
    // a second branch, an annotated and a lightweight tag; DefaultBranch main.
    void Seed()
    {
        const std::string seed = base + "/seed";
        GitOk({"init", "-q", "--bare", "-b", "main", depotRepo});
        GitOk({"init", "-q", "-b", "main", seed});
        Commit(seed, "a", "1");
        GitOk({"checkout", "-q", "-b", "topic"}, seed);
        Commit(seed, "b", "2");
        GitOk({"checkout", "-q", "main"}, seed);
        Commit(seed, "c", "3");
        GitOk({"merge", "-q", "--no-edit", "topic"}, seed);
        GitOk({"tag", "-a", "-m", "release", "v1"}, seed);
        GitOk({"checkout", "-q", "-b", "dev"}, seed);
        Commit(seed, "d", "4");
        GitOk({"tag", "light"}, seed);
        GitOk({"push", "-q", depotRepo, "main", "topic", "dev", "v1", "light"}, seed);
        SetDefaultBranch("main");
    }
    // The depot repository's spec, owned by alice, with that default branch.
    void SetDefaultBranch(const std::string &branch)
    {
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(root, &why)) << why;
        ASSERT_TRUE(store.SetRepoSpec("//d/r", {{"Repo", "//d/r"}, {"Owner", "alice"},
                                                 {"DefaultBranch", branch}},
                                      &why))
            << why;
    }
    std::string DepotRefs() const { return RefsOf(depotRepo); }
    std::string RefsOf(const std::string &gitDir) const
    {
        return Out({"--git-dir=" + gitDir, "for-each-ref", "--format=%(objectname) %(refname)"});
    }
    // Git's per-ref report of a push: the lines that begin with a blank.
    static std::string ReportLines(const std::string &output)
    {
        std::string lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == ' ')
                lines += line + "\n";
        return lines;
    }
    // A bare copy of the depot repository, served by plain Git: the
    // reference every push through the helper is measured against.
    std::string PlainCopy()
    {
        const std::string plain = base + "/plain.git";
        GitOk({"clone", "-q", "--mirror", depotRepo, plain});
        return plain;
    }
    int PackRequests() const
    {
        int n = 0;
        std::istringstream trace(ReadFile(root + "/trace"));
        std::string line;
        while (std::getline(trace, line))
            n += line.find("\tgraph\tpack-objects\t") != std::string::npos;
        return n;
    }
    std::string LastPackRequest() const
    {
        std::istringstream trace(ReadFile(root + "/trace"));
        std::string line, last;
        while (std::getline(trace, line))
            if (line.find("\tgraph\tpack-objects\t") != std::string::npos)
                last = line;
        return last;
    }
    // git runs the helper through wrap/git-remote-v9qb, which notes its id
    // in base/helper.pid.  With exec as GIT_EXEC_PATH the helper's Git
    // commands go through exec/git (git runs the helper through it too),
    // which for the Git command held runs first, notes its id in
    // base/<held>.pid and then holds it.
    void WrapHelperAndHold(const std::string &wrap, const std::string &exec,
                           const std::string &held, const std::string &first)
    {
        mkdir(wrap.c_str(), 0700);
        mkdir(exec.c_str(), 0700);
        std::ofstream(wrap + "/git-remote-v9qb")
            << "#!/bin/sh\necho $$ > " << base << "/helper.pid\nexec " KORVO_BINARY_DIR
            << "/git-remote-v9qb \"$@\"\n";
        std::ofstream(exec + "/git")
            << "#!/bin/sh\nif [ \"$1\" = " << held << " ]; then\n" << first
            << "  echo $$ > " << base << "/" << held << ".pid\n  exec sleep 600\nfi\n"
            << "exec /usr/bin/git \"$@\"\n";
        chmod((wrap + "/git-remote-v9qb").c_str(), 0755);
        chmod((exec + "/git").c_str(), 0755);
    }
    // The depot's branch "big": main and a 4 MiB file of random bytes, which
    // no compression makes smaller.  Returns the seed's work tree.
    std::string PushBigBranch()
    {
        const std::string seed = base + "/seed";
        GitOk({"checkout", "-q", "-b", "big", "main"}, seed);
        helpertest::WriteRandomFile(seed + "/big.bin", 4 << 20, 12345);
        GitOk({"add", "big.bin"}, seed);
        GitOk({"commit", "-q", "-m", "big"}, seed);
        GitOk({"push", "-q", depotRepo, "big"}, seed);
        return seed;
    }
    // COUNT annotated tags refs/tags/PREFIXN of id in the repository at
    // gitDir, made in one Git run: the same ids in every repository.
    void MakeAnnotatedTags(const std::string &gitDir, const std::string &prefix, int count,
                           const std::string &id)
    {
        std::string input;
        for (int i = 0; i < count; ++i)
            input += "tag " + prefix + std::to_string(i) + "\nfrom " + id +
                     "\ntagger Ann <ann@example.com> 1700000000 +0000\ndata 4\ntag\n\n";
        RunResult r = RunProgram({"git", "--git-dir=" + gitDir, "fast-import", "--quiet"},
                                 GitEnv(), "", input);
        ASSERT_EQ(0, r.status) << r.output;
    }
    void ExpectNoKeepFiles(const std::string &gitDir)
    {
        for (const std::string &name : helpertest::Entries(gitDir + "/objects/pack"))
            EXPECT_FALSE(QB::EndsWith(name, ".keep")) << name;
    }

    std::string base, root, tmp, config, port, url, depotRepo;
    pid_t server = -1;
    DebugCapture quiet;  // the cleanup's log lines
};

TEST_F(RemoteHelperTest, CloneAndFetchFollowTheDepot)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    EXPECT_EQ("refs/heads/main", Out({"symbolic-ref", "HEAD"}, clone));
    EXPECT_EQ("refs/remotes/origin/main", Out({"symbolic-ref", "refs/remotes/origin/HEAD"}, clone));
    for (const char *ref : {"main", "topic", "dev"})
        EXPECT_EQ(Out({"--git-dir=" + depotRepo, "rev-parse", std::string("refs/heads/") + ref}),
                  Out({"rev-parse", std::string("refs/remotes/origin/") + ref}, clone))
            << ref;
    for (const char *tag : {"v1", "light"})
        EXPECT_EQ(Out({"--git-dir=" + depotRepo, "rev-parse", std::string("refs/tags/") + tag}),
                  Out({"rev-parse", std::string("refs/tags/") + tag}, clone))
            << tag;
    GitOk({"fsck", "--no-progress"}, clone);
    EXPECT_TRUE(QB::IsFile((clone + "/a").c_str()));
    ExpectNoKeepFiles(clone + "/.git");
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
    ASSERT_EQ(1, PackRequests());

    // Nothing new: no pack request at all.
    GitOk({"fetch", "-q", "origin"}, clone);
    EXPECT_EQ(1, PackRequests());

    // New commits on a branch the clone has under the same name: the
    // request names the id the clone holds.
    const std::string seed = base + "/seed";
    GitOk({"checkout", "-q", "main"}, seed);
    const std::string before = Out({"rev-parse", "HEAD"}, seed);
    Commit(seed, "e", "5");
    GitOk({"push", "-q", depotRepo, "main"}, seed);
    GitOk({"fetch", "-q", "origin"}, clone);
    ASSERT_EQ(2, PackRequests());
    EXPECT_NE(std::string::npos, LastPackRequest().find(before + ".." + Out({"rev-parse", "HEAD"}, seed)))
        << LastPackRequest();
    EXPECT_EQ(Out({"rev-parse", "HEAD"}, seed), Out({"rev-parse", "refs/remotes/origin/main"}, clone));
    ExpectNoKeepFiles(clone + "/.git");
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// Git's tag following, beside plain Git over file:// given the same
// pushes: a plain fetch brings an annotated tag of a commit the clone has,
// those of commits it fetches (the tip and one below it) and a lightweight
// one, and leaves a tag of history it does not fetch; a new clone brings the same tags; ls-remote
// lists the same lines in the same order (HEAD first, each annotated tag's
// peeled id after it).  Thousands of new annotated tags come in one request.
TEST_F(RemoteHelperTest, FetchAndCloneFollowTagsAsPlainGitDoes)
{
    Seed();
    const std::string plain = base + "/plain.git";
    GitOk({"clone", "-q", "--mirror", depotRepo, plain});
    const std::string from[2] = {"file://" + plain, url};
    const std::string clones[2] = {base + "/plain-clone", base + "/clone"};
    for (int i = 0; i < 2; ++i)
        GitOk({"clone", "-q", from[i], clones[i]});
    const auto tags = [&](const std::string &dir) {
        return Out({"for-each-ref", "--format=%(objectname) %(refname)", "refs/tags"}, dir);
    };
    // git ARGS in both clones: the same status and report.
    const auto both = [&](const std::vector<std::string> &args) {
        RunResult r[2];
        for (int i = 0; i < 2; ++i)
            r[i] = Git(args, clones[i]);
        EXPECT_EQ(0, r[0].status) << r[0].output;
        EXPECT_EQ(r[0].status, r[1].status) << r[1].output;
        EXPECT_EQ(ReportLines(r[0].output), ReportLines(r[1].output)) << r[1].output;
        EXPECT_EQ(tags(clones[0]), tags(clones[1]));
    };
    const auto pushToBoth = [&](const std::vector<std::string> &refs) {
        for (const std::string &to : {depotRepo, plain}) {
            std::vector<std::string> args = {"push", "-q", to};
            args.insert(args.end(), refs.begin(), refs.end());
            GitOk(args, base + "/seed");
        }
    };
    const std::string seed = base + "/seed";
    GitOk({"checkout", "-q", "main"}, seed);
    GitOk({"tag", "-a", "-m", "on a commit the clones have", "old-annotated"}, seed);
    Commit(seed, "m", "between");
    GitOk({"tag", "-a", "-m", "on a new commit below the tip", "mid-annotated"}, seed);
    Commit(seed, "n", "new");
    GitOk({"tag", "new-light"}, seed);
    GitOk({"tag", "-a", "-m", "on a new commit", "new-annotated"}, seed);
    GitOk({"checkout", "-q", "topic"}, seed);
    Commit(seed, "t", "topic");
    GitOk({"tag", "-a", "-m", "on a branch not fetched", "elsewhere"}, seed);
    pushToBoth({"main", "topic", "old-annotated", "mid-annotated", "new-light", "new-annotated",
                "elsewhere"});

    EXPECT_EQ(Out({"ls-remote", from[0]}), Out({"ls-remote", from[1]}));
    EXPECT_EQ(Out({"ls-remote", "--tags", from[0]}), Out({"ls-remote", "--tags", from[1]}));

    // Only main (stored: Git follows tags only for a refspec that stores
    // what it fetches): its tags, not those of topic.
    both({"fetch", "origin", "main:refs/remotes/origin/main"});
    for (const char *tag : {"old-annotated", "mid-annotated", "new-light", "new-annotated"})
        EXPECT_NE(std::string::npos, tags(clones[1]).find(std::string("refs/tags/") + tag)) << tag;
    EXPECT_EQ(std::string::npos, tags(clones[1]).find("refs/tags/elsewhere"));
    both({"fetch", "origin"});
    EXPECT_NE(std::string::npos, tags(clones[1]).find("refs/tags/elsewhere"));
    GitOk({"fsck", "--no-progress"}, clones[1]);

    // A new clone, whole, of one branch, and of one branch without tags.
    // Git's clone of one branch takes the tags whose objects came with
    // the pack, which the helper does not send with it: a plain fetch
    // after the clone brings the annotated ones.
    const struct {
        std::vector<std::string> options;
        bool fetch;  // then a plain fetch
    } clonings[] = {
        {{}, false},
        {{"--single-branch", "--branch", "dev"}, true},
        {{"--single-branch", "--branch", "dev", "--no-tags"}, false},
    };
    for (const auto &c : clonings) {
        SCOPED_TRACE(QB::Join(c.options, " "));
        std::string listed[2];
        for (int i = 0; i < 2; ++i) {
            const std::string into = clones[i] + "-again";
            QB::RemoveDir(into, true, true);
            std::vector<std::string> args = {"clone", "-q"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(from[i]);
            args.push_back(into);
            GitOk(args);
            if (c.fetch)
                GitOk({"fetch", "-q", "origin"}, into);
            listed[i] = Out({"for-each-ref", "--format=%(objectname) %(refname)"}, into);
        }
        EXPECT_EQ(listed[0], listed[1]);
    }

    // Thousands of new annotated tags of main: one pack request.
    const int kMany = 3000;
    const std::string main = Out({"rev-parse", "main"}, seed);
    for (const std::string &to : {depotRepo, plain})
        MakeAnnotatedTags(to, "many-", kMany, main);
    const int requests = PackRequests();
    both({"fetch", "-q", "origin"});
    EXPECT_EQ(requests + 1, PackRequests());
    const std::string many = tags(clones[1]);
    EXPECT_EQ(kMany + 7, std::count(many.begin(), many.end(), '\n') + 1);
    ExpectNoKeepFiles(clones[1] + "/.git");
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

TEST_F(RemoteHelperTest, TwoFetchesOfOneNewBranchAskTheServerOnce)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const std::string seed = base + "/seed";
    GitOk({"checkout", "-q", "-b", "fresh"}, seed);
    Commit(seed, "f", "6");
    GitOk({"push", "-q", depotRepo, "fresh"}, seed);
    const int before = PackRequests();

    RunResult first, second;
    std::thread a([&] { first = Git({"fetch", "-q", "origin"}, clone); });
    std::thread b([&] { second = Git({"fetch", "-q", "origin"}, clone); });
    a.join();
    b.join();
    EXPECT_EQ(0, first.status) << first.output;
    EXPECT_EQ(0, second.status) << second.output;
    EXPECT_EQ(before + 1, PackRequests());
    EXPECT_EQ(Out({"rev-parse", "HEAD"}, seed), Out({"rev-parse", "refs/remotes/origin/fresh"}, clone));
    ExpectNoKeepFiles(clone + "/.git");
}


// Every kind of push a user makes; afterwards the depot holds exactly the
// pushing repository's refs, and a fresh clone gets them back.
TEST_F(RemoteHelperTest, PushesReachTheDepot)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    GitOk({"checkout", "-q", "-b", "dev", "origin/dev"}, clone);
    GitOk({"checkout", "-q", "-b", "topic", "origin/topic"}, clone);
    GitOk({"checkout", "-q", "main"}, clone);

    Commit(clone, "g", "7");
    GitOk({"push", "-q", "origin", "main"}, clone);                   // fast-forward
    GitOk({"push", "-q", "origin", "main:refs/heads/new"}, clone);    // new branch
    GitOk({"reset", "-q", "--hard", "HEAD~2"}, clone);
    GitOk({"checkout", "-q", "dev"}, clone);
    GitOk({"reset", "-q", "--hard", "origin/topic"}, clone);
    GitOk({"push", "-q", "--force", "origin", "dev"}, clone);         // forced update
    GitOk({"push", "-q", "origin", ":refs/heads/topic"}, clone);      // delete
    GitOk({"branch", "-q", "-D", "topic"}, clone);
    GitOk({"checkout", "-q", "main"}, clone);
    Commit(clone, "h", "8");
    GitOk({"push", "-q", "--force", "origin", "HEAD:main"}, clone);   // HEAD:main
    const std::string id = Out({"rev-parse", "HEAD~1"}, clone);
    GitOk({"push", "-q", "origin", id + ":refs/heads/by-id"}, clone); // by id
    GitOk({"branch", "-q", "by-id", id}, clone);
    GitOk({"branch", "-q", "new", "refs/remotes/origin/new"}, clone);
    GitOk({"tag", "-a", "-m", "second", "v2"}, clone);
    GitOk({"push", "-q", "origin", "v2"}, clone);                     // a tag

    EXPECT_EQ(Out({"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", "refs/tags"},
                  clone),
              DepotRefs());
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress"});
    EXPECT_TRUE(helpertest::Entries(tmp).empty());

    const std::string again = base + "/again";
    GitOk({"clone", "-q", url, again});
    EXPECT_EQ(Out({"rev-parse", "main", "v2"}, clone), Out({"rev-parse", "main", "v2"}, again));
    EXPECT_EQ("8", ReadFile(again + "/h"));
}

TEST_F(RemoteHelperTest, ARefMovedOnTheServerRefusesThePushWithTheServersText)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    Standin({"admin", root, "fault", "set", "move-ref-on-push", "1"});
    Commit(clone, "g", "7");
    RunResult r = Git({"push", "origin", "main"}, clone);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("[remote rejected] main -> main (")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("it changed since it was read")) << r.output;
    EXPECT_NE(Out({"rev-parse", "main"}, clone),
              Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"}));
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// Another writer moves a branch between the helper's list and its update:
// a deletion and a forced update of it are refused with a line naming it,
// as plain Git's receive-pack refuses them ("failed to update ref"), and
// the other writer's commit stays; with no other writer both go through.
// Plain Git's other writer is a pre-receive hook that does what the
// stand-in's fault does: it moves each pushed ref that exists to a new
// commit on top of it.
TEST_F(RemoteHelperTest, ARefAnotherWriterMovedIsNeitherDeletedNorOverwritten)
{
    Seed();
    const std::string plain = PlainCopy();
    const std::string hook = plain + "/hooks/pre-receive";
    std::ofstream(hook) << "#!/bin/sh\n"
                           "unset GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY "
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES\n"
                           "while read old new ref; do\n"
                           "  [ $old = 0000000000000000000000000000000000000000 ] && continue\n"
                           "  moved=$(git commit-tree -p $old -m moved $old^{tree}) &&\n"
                           "  git update-ref $ref $moved $old || exit 1\n"
                           "done\n";
    chmod(hook.c_str(), 0755);
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    GitOk({"reset", "-q", "--hard", "HEAD~1"}, clone);
    Commit(clone, "r", "rewritten");
    const std::string dev = Out({"rev-parse", "origin/dev"}, clone);
    const std::string main = Out({"rev-parse", "origin/main"}, clone);
    const struct {
        const char *what;
        std::vector<std::string> args;  // the push's, TARGET for the URL
        const char *ref;
        const std::string *listed;
        const char *refused;
    } cases[] = {
        {"a deletion", {"push", "TARGET", "--delete", "dev"}, "refs/heads/dev", &dev,
         " ! [remote rejected] dev ("},
        {"a forced update", {"push", "--force", "TARGET", "main"}, "refs/heads/main", &main,
         " ! [remote rejected] main -> main ("},
    };
    auto push = [&](const std::vector<std::string> &args, const std::string &target) {
        std::vector<std::string> argv;
        for (const std::string &arg : args)
            argv.push_back(arg == "TARGET" ? target : arg);
        return Git(argv, clone);
    };
    Standin({"admin", root, "fault", "set", "move-ref-on-push", "1"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool viaHelper : {false, true}) {
            RunResult r = push(c.args, viaHelper ? url : plain);
            EXPECT_EQ(1, r.status) << r.output;
            EXPECT_NE(std::string::npos, ReportLines(r.output).find(c.refused)) << r.output;
            if (viaHelper)
                EXPECT_NE(std::string::npos,
                          r.output.find(std::string("(Ref ") + c.ref + " is at "))
                    << r.output;
            // The other writer's commit, on top of what the list showed.
            EXPECT_EQ(*c.listed, Out({"--git-dir=" + (viaHelper ? depotRepo : plain), "rev-parse",
                                      std::string(c.ref) + "~1"}));
        }
    }
    Standin({"admin", root, "fault", "clear", "move-ref-on-push"});
    unlink(hook.c_str());

    // The report without its summary column, which names each one's own
    // other writer's commit.
    auto withoutIds = [](const std::string &report) {
        std::string lines;
        std::istringstream in(report);
        for (std::string line; std::getline(in, line);) {
            const std::string::size_type name = line.find_first_not_of(' ', line.find(' ', 3));
            lines += line.substr(0, 2) + " " + line.substr(name) + "\n";
        }
        return lines;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " with no other writer");
        RunResult git = push(c.args, plain), helper = push(c.args, url);
        EXPECT_EQ(0, git.status) << git.output;
        EXPECT_EQ(0, helper.status) << helper.output;
        EXPECT_EQ(withoutIds(ReportLines(git.output)), withoutIds(ReportLines(helper.output)))
            << git.output << helper.output;
    }
    EXPECT_EQ(RefsOf(plain), DepotRefs());
    EXPECT_EQ(Out({"rev-parse", "main"}, clone), Out({"--git-dir=" + depotRepo, "rev-parse", "main"}));
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress"});
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// A deletion of a ref the depot does not have goes as in plain Git: a
// warning (the helper's names the ref), the deletion reported done and the
// push's other refs taken; so goes Git's null id as a push's source, which
// Git takes for a deletion.  Beside plain Git on a copy of the depot.
TEST_F(RemoteHelperTest, DeletingARefTheDepotLacksGoesAsInPlainGit)
{
    Seed();
    const std::string plain = PlainCopy();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    Commit(clone, "g", "7");
    const std::string zero(40, '0');
    const struct {
        const char *what;
        std::vector<std::string> refspecs;
        const char *warns;  // the helper's warning; nullptr: none
    } cases[] = {
        {"beside an update", {"main", ":refs/heads/nosuch"}, "refs/heads/nosuch"},
        {"by the null id", {zero + ":refs/heads/y"}, "refs/heads/y"},
        {"by the null id, of a ref it has", {zero + ":refs/heads/dev"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult outcome[2];
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args = {"push", i == 0 ? "file://" + plain : url};
            args.insert(args.end(), c.refspecs.begin(), c.refspecs.end());
            outcome[i] = Git(args, clone);
        }
        const RunResult &git = outcome[0], &helper = outcome[1];
        EXPECT_EQ(0, git.status) << git.output;
        EXPECT_EQ(git.status, helper.status) << helper.output;
        EXPECT_EQ(ReportLines(git.output), ReportLines(helper.output)) << helper.output;
        EXPECT_EQ(c.warns != nullptr,
                  git.output.find("remote: warning: deleting a non-existent ref") !=
                      std::string::npos)
            << git.output;
        const std::string warning =
            std::string("warning: deleting a non-existent ref: ") + (c.warns ? c.warns : "");
        EXPECT_EQ(c.warns != nullptr, helper.output.find(warning + "\n") != std::string::npos)
            << helper.output;
        EXPECT_EQ(RefsOf(plain), DepotRefs());
    }
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// More deletions than the depot's command takes options (-r REF= each,
// 256 options in all) go in one push, in its update file, as a push
// through korvo's hook sends them; beside plain Git on a copy.
TEST_F(RemoteHelperTest, HundredsOfDeletionsGoInOnePush)
{
    Seed();
    std::string created;
    std::vector<std::string> deletions = {"push", "TARGET"};
    const std::string main = Out({"--git-dir=" + depotRepo, "rev-parse", "main"});
    for (int i = 0; i < 300; ++i) {
        const std::string ref = "refs/heads/many/b" + std::to_string(i);
        created += "create " + ref + " " + main + "\n";
        deletions.push_back(":" + ref);
    }
    RunResult made = RunProgram({"git", "--git-dir=" + depotRepo, "update-ref", "--stdin"},
                                GitEnv(), "", created);
    ASSERT_EQ(0, made.status) << made.output;
    const std::string plain = PlainCopy();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const auto receivePacks = [&] {
        const std::string trace = ReadFile(root + "/trace");
        size_t n = 0;
        for (size_t at = trace.find("\tgraph\treceive-pack\t"); at != std::string::npos;
             at = trace.find("\tgraph\treceive-pack\t", at + 1))
            ++n;
        return n;
    };
    const size_t before = receivePacks();
    RunResult outcome[2];
    for (int i = 0; i < 2; ++i) {
        deletions[1] = i == 0 ? plain : url;
        outcome[i] = Git(deletions, clone);
    }
    EXPECT_EQ(0, outcome[0].status) << outcome[0].output;
    EXPECT_EQ(0, outcome[1].status) << outcome[1].output;
    EXPECT_EQ(ReportLines(outcome[0].output), ReportLines(outcome[1].output));
    EXPECT_EQ(std::string::npos, DepotRefs().find("refs/heads/many/"));
    EXPECT_EQ(RefsOf(plain), DepotRefs());
    EXPECT_EQ(before + 1, receivePacks());
    const std::string sent = LastReceivePack(root);
    EXPECT_NE(std::string::npos, sent.find("/refUpdateList")) << sent;
    EXPECT_EQ(std::string::npos, sent.find("\t-r\t")) << sent;
}

// The depot takes a push and says so with information or a warning: the
// push succeeds, the pusher sees the text once as a "remote:" line, and
// the clone's tracking ref follows the depot.
TEST_F(RemoteHelperTest, TheDepotsNotesComeWithAPushItTook)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const auto &faults = notefaults::kNoteFaults;
    for (const auto &f : faults) {
        SCOPED_TRACE(f.fault);
        Commit(clone, "g", f.fault);
        Standin({"admin", root, "fault", "set", f.fault, "1"});
        RunResult r = Git({"push", "origin", "main"}, clone);
        Standin({"admin", root, "fault", "clear", f.fault});
        EXPECT_EQ(0, r.status) << r.output;
        const std::string shown = std::string("remote: ") + f.says + "\n";
        EXPECT_NE(std::string::npos, r.output.find(shown)) << r.output;
        EXPECT_EQ(r.output.find(shown), r.output.rfind(shown)) << r.output;
        const std::string pushed = Out({"rev-parse", "main"}, clone);
        EXPECT_EQ(pushed, Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"}));
        EXPECT_EQ(pushed, Out({"rev-parse", "refs/remotes/origin/main"}, clone));
    }
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

TEST_F(RemoteHelperTest, ADroppedConnectionFailsThePushAndChangesNothing)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const std::string before = DepotRefs();
    Commit(clone, "g", "7");
    Standin({"admin", root, "fault", "set", "drop-after", "5"});
    RunResult r = Git({"push", "origin", "main", "main:refs/heads/extra"}, clone);
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[remote rejected]")) << r.output;
    Standin({"admin", root, "fault", "clear", "drop-after"});
    EXPECT_EQ(before, DepotRefs());
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// The pre-receive hook's run: the old ids come from its file.
TEST_F(RemoteHelperTest, HookModeChecksTheOldIds)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    Commit(clone, "g", "7");
    const std::string hookDir = base + "/hook";
    mkdir(hookDir.c_str(), 0700);
    const std::string oldId = Out({"rev-parse", "origin/main"}, clone);
    const std::string newId = Out({"rev-parse", "main"}, clone);
    for (const std::string &old : {std::string(40, '1'), oldId}) {
        std::ofstream(hookDir + "/refUpdateInput")
            << "update refs/heads/main " << newId << " " << old << "\n";
        Vars env = GitEnv();
        env["KORVO_RCVPACK_DIR"] = hookDir;
        env["KORVO_RCVPACK_FILE"] = hookDir + "/refUpdateInput";
        RunResult r = RunProgram({"git", "push", "--force", "origin", "main"}, env, clone);
        const bool right = old == oldId;
        EXPECT_EQ(right, r.status == 0) << r.output;
        EXPECT_EQ(right ? newId : oldId,
                  Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"}));
    }
}

// The helper driven directly: a batch it cannot take ends it with status 1,
// nothing on standard output and nothing left in TMPDIR.
TEST_F(RemoteHelperTest, BadPushBatchesEndTheHelper)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    Vars env = GitEnv();
    env["GIT_DIR"] = clone + "/.git";
    const struct {
        std::string batch;
        const char *firstLine;
    } cases[] = {
        {"push " + std::string(40, 'e') + ":refs/heads/x\n\n",
         "fatal: perhaps remote was updated mid-push; try again"},
        {"push refs/heads/main\n\n", "unexpected push command"},
    };
    for (const auto &c : cases) {
        RunResult r = RunProgram({KORVO_BINARY_DIR "/git-remote-v9qb", "origin", url}, env, clone,
                                 "list for-push\n" + c.batch);
        EXPECT_EQ(1, r.status) << r.output;
        // The list answer, then standard error.
        const std::string::size_type end = r.output.find("\n\n");
        ASSERT_NE(std::string::npos, end) << r.output;
        const std::string err = r.output.substr(end + 2);
        EXPECT_NE(std::string::npos, err.substr(0, err.find('\n')).find(c.firstLine)) << r.output;
        EXPECT_TRUE(helpertest::Entries(tmp).empty());
    }
}

// A developer's own clone: HEAD, index and work tree stay the user's
// whatever the helper does, and the fetch lock is not in the work tree.
TEST_F(RemoteHelperTest, AClonesHeadAndWorkTreeStayTheUsers)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    GitOk({"checkout", "-q", "-b", "work", "origin/dev"}, clone);
    const std::string seed = base + "/seed";
    GitOk({"checkout", "-q", "-b", "fresh", "main"}, seed);
    Commit(seed, "f", "6");
    GitOk({"push", "-q", depotRepo, "fresh"}, seed);

    GitOk({"fetch", "-q", "origin"}, clone);  // a new branch: the lock is taken
    Commit(clone, "w", "on work");
    GitOk({"push", "-q", "origin", "work"}, clone);
    EXPECT_EQ("refs/heads/work", Out({"symbolic-ref", "HEAD"}, clone));
    EXPECT_EQ("", Out({"status", "--porcelain", "--untracked-files=all"}, clone));
    EXPECT_TRUE(QB::IsFile((clone + "/.git/fetch.packnewbranch").c_str()));

    // A bare repository (a service cache) follows the depot's HEAD and
    // keeps the lock where the helper runs.
    const std::string bare = base + "/cache.git";
    GitOk({"clone", "-q", "--bare", url, bare}, base);
    GitOk({"checkout", "-q", "-b", "fresher", "main"}, seed);
    GitOk({"push", "-q", depotRepo, "fresher"}, seed);
    SetDefaultBranch("dev");
    GitOk({"fetch", "-q", "origin", "+refs/heads/*:refs/heads/*"}, bare);
    EXPECT_EQ("refs/heads/dev", Out({"symbolic-ref", "HEAD"}, bare));
}

// Deletions and pushes by id get their status line, so Git updates its
// tracking refs instead of saying "Everything up-to-date".
TEST_F(RemoteHelperTest, DeletionsAndPushesByIdAreReported)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    RunResult r = Git({"push", "origin", "--delete", "dev"}, clone);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Everything up-to-date")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[deleted]")) << r.output;
    EXPECT_NE(0, Git({"rev-parse", "-q", "--verify", "refs/remotes/origin/dev"}, clone).status);
    EXPECT_EQ(std::string::npos, DepotRefs().find("refs/heads/dev"));

    const std::string id = Out({"rev-parse", "HEAD~1"}, clone);
    r = Git({"push", "origin", id + ":refs/heads/by-id"}, clone);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[new branch]")) << r.output;
    EXPECT_EQ(id, Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/by-id"}));
    EXPECT_EQ(id, Out({"rev-parse", "refs/remotes/origin/by-id"}, clone));
}

// Deleting the depot's default branch is refused as Git's receive-pack
// refuses deleting its HEAD's branch: the same pushes to a plain bare copy
// of the depot tell the same and leave the same refs; the depot keeps its
// default branch, and a clone after them checks it out.
TEST_F(RemoteHelperTest, DeletingTheDefaultBranchIsRefusedAsPlainGitRefusesIt)
{
    Seed();
    const std::string plain = PlainCopy();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const std::string lone = base + "/lone";
    GitOk({"init", "-q", "-b", "solo", lone});
    Commit(lone, "s", "solo");
    const char kRefused[] = " ! [remote rejected] main (deletion of the current branch prohibited)";
    const struct {
        const char *what;
        std::vector<std::string> args;  // the push's, TARGET for the URL
        const std::string *from;
    } cases[] = {
        {"alone", {"TARGET", "--delete", "main"}, &clone},
        {"beside another deletion", {"TARGET", "--delete", "main", "topic"}, &clone},
        {"a mirror push", {"--mirror", "TARGET"}, &lone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult outcome[2];
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args = {"push"};
            for (const std::string &arg : c.args)
                args.push_back(arg == "TARGET" ? (i == 0 ? plain : url) : arg);
            outcome[i] = Git(args, *c.from);
        }
        const RunResult &git = outcome[0], &helper = outcome[1];
        EXPECT_EQ(1, git.status) << git.output;
        EXPECT_EQ(git.status, helper.status) << helper.output;
        EXPECT_NE(std::string::npos, ReportLines(git.output).find(kRefused)) << git.output;
        EXPECT_EQ(ReportLines(git.output), ReportLines(helper.output)) << helper.output;
        EXPECT_NE(std::string::npos,
                  helper.output.find(
                      "error: refusing to delete the current branch: refs/heads/main\n"))
            << helper.output;
        EXPECT_EQ(RefsOf(plain), DepotRefs());
    }
    // Atomic: Git does not let the helper push at all.
    RunResult atomic = Git({"push", "--atomic", url, "--delete", "main", "solo"}, clone);
    EXPECT_NE(0, atomic.status);
    EXPECT_EQ(RefsOf(plain), DepotRefs());

    standin::Store store;
    std::string why;
    std::map<std::string, std::string> spec;
    ASSERT_TRUE(store.Open(root, &why)) << why;
    ASSERT_TRUE(store.GetRepoSpec("//d/r", &spec, &why)) << why;
    EXPECT_EQ("main", spec["DefaultBranch"]);
    const std::string again = base + "/again";
    RunResult cloned = Git({"clone", url, again});
    ASSERT_EQ(0, cloned.status) << cloned.output;
    EXPECT_EQ(std::string::npos, cloned.output.find("warning")) << cloned.output;
    EXPECT_EQ("refs/heads/main", Out({"symbolic-ref", "HEAD"}, again));
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress"});
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// The depot moved on since the clone fetched: what it has and the clone
// does not cannot be named to Git, and the push still goes through.
TEST_F(RemoteHelperTest, ACloneThatIsBehindPushesANewBranch)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const std::string seed = base + "/seed";
    GitOk({"checkout", "-q", "dev"}, seed);
    Commit(seed, "later", "9");
    GitOk({"checkout", "-q", "-b", "other"}, seed);
    Commit(seed, "other", "10");
    GitOk({"push", "-q", depotRepo, "dev", "other"}, seed);

    GitOk({"checkout", "-q", "-b", "feature"}, clone);
    Commit(clone, "feature", "11");
    RunResult r = Git({"push", "origin", "feature"}, clone);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(Out({"rev-parse", "feature"}, clone),
              Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/feature"}));
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress"});
}

// New commits on branches the clone has not checked out, and a new
// branch: each is asked for as the difference from what the clone holds.
TEST_F(RemoteHelperTest, FetchesIntoACloneAskForTheDifference)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const std::string seed = base + "/seed";
    std::map<std::string, std::string> before;
    for (const char *branch : {"topic", "dev"}) {
        before[branch] = Out({"rev-parse", branch}, seed);
        GitOk({"checkout", "-q", branch}, seed);
        Commit(seed, std::string("more-") + branch, branch);
    }
    GitOk({"checkout", "-q", "-b", "fresh", "main"}, seed);
    Commit(seed, "f", "6");
    GitOk({"push", "-q", depotRepo, "topic", "dev", "fresh"}, seed);
    const std::string main = Out({"rev-parse", "main"}, seed);

    GitOk({"fetch", "-q", "origin"}, clone);
    const std::string request = LastPackRequest();
    for (const char *branch : {"topic", "dev"})
        EXPECT_NE(std::string::npos,
                  request.find(before[branch] + ".." + Out({"rev-parse", branch}, seed)))
            << branch << ": " << request;
    EXPECT_NE(std::string::npos, request.find(main + ".." + Out({"rev-parse", "fresh"}, seed)))
        << request;
    for (const char *branch : {"topic", "dev", "fresh"})
        EXPECT_EQ(Out({"rev-parse", branch}, seed),
                  Out({"rev-parse", std::string("refs/remotes/origin/") + branch}, clone));
    GitOk({"fsck", "--no-progress"}, clone);
    ExpectNoKeepFiles(clone + "/.git");
}

// A clone of what the depot does not have fails as Git's own transports
// do, into a work tree or a bare repository; a repository the depot has
// without any ref clones as an empty one.
TEST_F(RemoteHelperTest, CloningAMissingRepositoryFailsAnEmptyOneClones)
{
    Seed();
    GitOk({"init", "-q", "--bare", root + "/repos/d/empty.git"});
    Standin({"admin", root, "repo", "set", "//d/empty", "Owner=alice"});
    const struct {
        const char *repo;
        bool bare;
        bool exists;
    } cases[] = {
        {"none", false, false},
        {"none", true, false},
        {"empty", false, true},
        {"empty", true, true},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.repo) + (c.bare ? " bare" : "");
        SCOPED_TRACE(what);
        const std::string from = "v9qb://alice@127.0.0.1:" + port + "/d/" + c.repo;
        const std::string into = base + "/" + c.repo + (c.bare ? ".git" : "");
        std::vector<std::string> args = {"clone", from, into};
        if (c.bare)
            args.insert(args.begin() + 1, "--bare");
        RunResult r = Git(args);
        if (!c.exists) {
            EXPECT_NE(0, r.status) << r.output;
            EXPECT_NE(std::string::npos, r.output.find("fatal: repository '" + from + "' not found"))
                << r.output;
            EXPECT_FALSE(helpertest::PathExists(into));
            continue;
        }
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("You appear to have cloned an empty repository"))
            << r.output;
        EXPECT_EQ("", Out({"--git-dir=" + (c.bare ? into : into + "/.git"), "for-each-ref"}));
    }
}

// A pack that does not fit on the disk it is written to: the user is told
// so by the helper, from its own failed write, and nothing is left behind.
// The pack goes to TMPDIR first, then into the repository.
TEST_F(RemoteHelperTest, AFullDiskIsToldToTheUser)
{
    Seed();
    const std::string small = base + "/small";
    mkdir(small.c_str(), 0700);
    const helpertest::Tmpfs mounted(small, "size=2m");
    if (!mounted.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    const std::string roomy = base + "/clone";
    GitOk({"clone", "-q", url, roomy});
    const std::string cramped = small + "/clone";
    GitOk({"clone", "-q", url, cramped});
    PushBigBranch();
    const struct {
        const char *what;
        std::string clone, tmpdir, says;
    } cases[] = {
        {"the temporary folder", roomy, small,
         "does not fit in " + small + ".\nFree some space on that disk (or set TMPDIR"},
        {"the repository", cramped, tmp,
         "does not fit in " + cramped + "/.git/objects/pack.\nFree some space on that disk and "
         "fetch again."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Vars env = GitEnv();
        env["TMPDIR"] = c.tmpdir;
        RunResult r = RunProgram({"git", "fetch", "-q", "origin"}, env, c.clone);
        EXPECT_NE(0, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("fatal: No space left on device: the pack from "
                                                   "the server "))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.says)) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("could not write")) << r.output;
        for (const std::string &name : helpertest::Entries(c.tmpdir))
            EXPECT_NE(0u, name.find("korvo.")) << name;
        ExpectNoKeepFiles(c.clone + "/.git");
        GitOk({"fsck", "--no-progress"}, c.clone);
    }
    // With room again the same fetch goes through.
    GitOk({"fetch", "-q", "origin"}, roomy);
    EXPECT_EQ(Out({"--git-dir=" + depotRepo, "rev-parse", "big"}),
              Out({"rev-parse", "refs/remotes/origin/big"}, roomy));
}

// A TMPDIR on another file system than the repository (a tmpfs, as on many
// desktops): clones, fetches and pushes go through and leave nothing in it.
// One whose pack does not fit there, or where no folder can be made, fails
// the push with the file and the reason, and the depot stays as it was.
TEST_F(RemoteHelperTest, ATemporaryFolderOnAnotherDiskServesFetchesAndPushes)
{
    Seed();
    const std::string other = base + "/other";
    mkdir(other.c_str(), 0700);
    const helpertest::Tmpfs mounted(other, "size=16m");
    if (!mounted.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    Vars env = GitEnv();
    env["TMPDIR"] = other;
    const auto git = [&](const std::vector<std::string> &args, const std::string &cwd) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env, cwd);
    };
    const auto ok = [&](const std::vector<std::string> &args, const std::string &cwd) {
        RunResult r = git(args, cwd);
        EXPECT_EQ(0, r.status) << QB::Join(args, " ") << ":\n" << r.output;
    };

    const std::string clone = base + "/clone";
    ok({"clone", "-q", url, clone}, "");
    Commit(clone, "g", "7");
    ok({"push", "-q", "origin", "main", "main:refs/heads/new"}, clone);
    ok({"push", "-q", "origin", ":refs/heads/topic"}, clone);
    GitOk({"tag", "-a", "-m", "second", "v2"}, clone);
    ok({"push", "-q", "origin", "v2"}, clone);
    EXPECT_EQ(Out({"for-each-ref", "--format=%(objectname) %(refname)", "refs/tags"}, clone) +
                  "\n" + Out({"rev-parse", "main"}, clone),
              Out({"--git-dir=" + depotRepo, "for-each-ref", "--format=%(objectname) %(refname)",
                   "refs/tags"}) +
                  "\n" + Out({"--git-dir=" + depotRepo, "rev-parse", "new"}));
    EXPECT_EQ(Out({"rev-parse", "main"}, clone),
              Out({"--git-dir=" + depotRepo, "rev-parse", "main"}));
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress", "--strict"});
    PushBigBranch();
    ok({"fetch", "-q", "origin"}, clone);
    EXPECT_EQ(Out({"--git-dir=" + depotRepo, "rev-parse", "big"}),
              Out({"rev-parse", "refs/remotes/origin/big"}, clone));
    GitOk({"fsck", "--no-progress"}, clone);
    EXPECT_EQ(std::vector<std::string>{}, helpertest::Entries(other));
    for (const std::string &name : helpertest::Entries(clone + "/.git/objects/pack"))
        EXPECT_TRUE(QB::EndsWith(name, ".pack") || QB::EndsWith(name, ".idx") ||
                    QB::EndsWith(name, ".rev"))
            << name;

    // A pack bigger than the folder's disk; a TMPDIR without room for a
    // folder at all.
    const std::string full = other + "/full";
    mkdir(full.c_str(), 0700);
    const helpertest::Tmpfs fullMounted(full, "size=1m");
    ASSERT_TRUE(fullMounted.Mounted()) << strerror(errno);
    helpertest::WriteRandomFile(clone + "/huge.bin", 3 << 20, 777);
    GitOk({"add", "huge.bin"}, clone);
    GitOk({"commit", "-q", "-m", "huge"}, clone);
    const std::string noFolder = other + "/missing";
    const struct {
        const char *what;
        std::string tmpdir, names, why;
    } cases[] = {
        {"a full disk", full, "the push's pack " + full + "/korvo.", ": No space left on device"},
        {"no folder", noFolder, "a temporary folder in " + noFolder, ": No such file or directory"},
    };
    const std::string before = DepotRefs();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        env["TMPDIR"] = c.tmpdir;
        RunResult r = git({"push", "origin", "main"}, clone);
        EXPECT_NE(0, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.names)) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.why)) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("mid-push")) << r.output;
        EXPECT_EQ(before, DepotRefs());
    }
    EXPECT_EQ(std::vector<std::string>{}, helpertest::Entries(full));
}

// A repository that a push makes gets the default branch a clone checks out.
TEST_F(RemoteHelperTest, ARepositoryMadeByAPushHasADefaultBranch)
{
    const std::string work = base + "/work";
    GitOk({"init", "-q", "-b", "trunk", work});
    Commit(work, "a", "1");
    GitOk({"branch", "feature"}, work);
    GitOk({"branch", "main"}, work);
    const struct {
        const char *repo;
        std::vector<std::string> branches;
        const char *checkedOut;
    } cases[] = {
        {"one", {"feature"}, "feature"},
        {"several", {"trunk", "feature", "main"}, "main"},
        {"unusual", {"trunk", "feature"}, "feature"},
    };
    for (const auto &c : cases) {
        const std::string to = "v9qb://alice@127.0.0.1:" + port + "/d/" + c.repo;
        std::vector<std::string> push = {"push", "-q", to};
        push.insert(push.end(), c.branches.begin(), c.branches.end());
        GitOk(push, work);
        const std::string clone = base + "/clone-" + c.repo;
        GitOk({"clone", "-q", to, clone});
        EXPECT_EQ(std::string("refs/heads/") + c.checkedOut, Out({"symbolic-ref", "HEAD"}, clone))
            << c.repo;
        EXPECT_TRUE(QB::IsFile((clone + "/a").c_str())) << c.repo;
    }
}

// The helper ended by a signal at each stage of a fetch leaves nothing:
// no temporary directory, no pack or .keep, no Git command running on.
TEST_F(RemoteHelperTest, AnInterruptedFetchLeavesNothingBehind)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    // A branch with a large random file: its delivery takes a while.
    const std::string seed = PushBigBranch();

    // index-pack is held once the pack is indexed.
    const std::string wrap = base + "/wrap", exec = base + "/exec";
    WrapHelperAndHold(wrap, exec, "index-pack",
                      "  GIT_EXEC_PATH=/usr/lib/git-core /usr/bin/git \"$@\" || exit\n");

    const struct {
        const char *stage;
        int sig;
    } cases[] = {{"delivery", SIGTERM}, {"index-pack", SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        const bool indexing = std::string(c.stage) == "index-pack";
        unlink((base + "/helper.pid").c_str());
        unlink((base + "/index-pack.pid").c_str());
        if (!indexing)
            Standin({"admin", root, "fault", "set", "delay-ms", "300"});
        Vars env = GitEnv();
        env["PATH"] = wrap + ":" + env["PATH"];
        if (indexing)
            env["GIT_EXEC_PATH"] = exec;
        RunResult fetch;
        std::thread t([&] { fetch = RunProgram({"git", "fetch", "-q", "origin"}, env, clone); });
        // Wait for the stage: a file in the temporary directory, or the
        // pack indexed.
        pid_t helper = 0, child = 0;
        for (int i = 0; i < 12000; ++i) {
            if (!helper)
                helper = std::atoi(ReadFile(base + "/helper.pid").c_str());
            bool there = false;
            if (indexing) {
                child = std::atoi(ReadFile(base + "/index-pack.pid").c_str());
                there = child > 0;
            } else {
                for (const std::string &dir : helpertest::Entries(tmp))
                    there = there || !helpertest::Entries(tmp + "/" + dir).empty();
            }
            if (helper > 0 && there)
                break;
            usleep(10000);
        }
        ASSERT_GT(helper, 0);
        const int killed = kill(helper, c.sig);
        const int why = errno;
        t.join();
        ASSERT_EQ(0, killed) << strerror(why) << "\n" << fetch.output;
        if (!indexing)
            Standin({"admin", root, "fault", "clear", "delay-ms"});
        EXPECT_NE(0, fetch.status) << fetch.output;
        EXPECT_TRUE(helpertest::Entries(tmp).empty());
        ExpectNoKeepFiles(clone + "/.git");
        if (indexing) {
            ASSERT_GT(child, 0);
            EXPECT_NE(0, kill(child, 0)) << "index-pack still runs";
            if (child > 0)
                kill(child, SIGKILL);
        }
        GitOk({"fsck", "--no-progress"}, clone);
    }
    GitOk({"fetch", "-q", "origin"}, clone);
    EXPECT_EQ(Out({"rev-parse", "big"}, seed), Out({"rev-parse", "refs/remotes/origin/big"}, clone));
    ExpectNoKeepFiles(clone + "/.git");
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// A helper killed outright (no handler runs) while index-pack works leaves
// the pack in the pack directory without its index.  The next fetch gets a
// pack of the same name from the server: it must take its place and index
// it, not take the unindexed one for a pack Git has.
TEST_F(RemoteHelperTest, AFetchAfterAKilledIndexPackSucceeds)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    const std::string seed = PushBigBranch();

    // index-pack waits, never started, until it is killed with the helper.
    const std::string wrap = base + "/wrap", exec = base + "/exec";
    WrapHelperAndHold(wrap, exec, "index-pack", "");
    Vars env = GitEnv();
    env["PATH"] = wrap + ":" + env["PATH"];
    env["GIT_EXEC_PATH"] = exec;
    RunResult fetch;
    std::thread t([&] { fetch = RunProgram({"git", "fetch", "-q", "origin"}, env, clone); });
    pid_t helper = 0, child = 0;
    for (int i = 0; i < 12000 && !(helper > 0 && child > 0); ++i) {
        helper = std::atoi(ReadFile(base + "/helper.pid").c_str());
        child = std::atoi(ReadFile(base + "/index-pack.pid").c_str());
        if (!(helper > 0 && child > 0))
            usleep(10000);
    }
    const bool started = helper > 0 && child > 0;
    if (started) {
        kill(helper, SIGKILL);
        kill(child, SIGKILL);
    }
    t.join();
    ASSERT_TRUE(started) << fetch.output;
    EXPECT_NE(0, fetch.status) << fetch.output;
    bool unindexed = false;
    for (const std::string &name : helpertest::Entries(clone + "/.git/objects/pack"))
        if (QB::EndsWith(name, ".pack"))
            unindexed = unindexed || !QB::IsFile((clone + "/.git/objects/pack/" +
                                                  name.substr(0, name.size() - 4) + "idx")
                                                     .c_str());
    ASSERT_TRUE(unindexed) << "the killed fetch left no pack without its index";

    // The next fetches, and what they brought, are whole.
    for (int i = 0; i < 2; ++i)
        GitOk({"fetch", "-q", "origin"}, clone);
    EXPECT_EQ(Out({"rev-parse", "big"}, seed), Out({"rev-parse", "refs/remotes/origin/big"}, clone));
    GitOk({"fsck", "--no-progress", "--strict"}, clone);
    ExpectNoKeepFiles(clone + "/.git");
}

// A helper killed outright (no handler runs) once its pack is made leaves
// the pack in its folder in TMPDIR; an hour later the next push removes the
// folder, and the depot is whole.
TEST_F(RemoteHelperTest, WhatAPushKilledOutrightLeftGoesWithALaterPush)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    Commit(clone, "g", "killed");
    const std::string before = DepotRefs();

    // pack-objects is held once it wrote the pack.
    const std::string wrap = base + "/wrap", exec = base + "/exec";
    WrapHelperAndHold(wrap, exec, "pack-objects",
                      "  GIT_EXEC_PATH=/usr/lib/git-core /usr/bin/git \"$@\" || exit\n");
    Vars env = GitEnv();
    env["PATH"] = wrap + ":" + env["PATH"];
    env["GIT_EXEC_PATH"] = exec;
    RunResult push;
    std::thread t([&] { push = RunProgram({"git", "push", "origin", "main"}, env, clone); });
    pid_t helper = 0, child = 0;
    for (int i = 0; i < 12000 && !(helper > 0 && child > 0); ++i) {
        helper = std::atoi(ReadFile(base + "/helper.pid").c_str());
        child = std::atoi(ReadFile(base + "/pack-objects.pid").c_str());
        if (!(helper > 0 && child > 0))
            usleep(10000);
    }
    const bool started = helper > 0 && child > 0;
    if (started) {
        kill(helper, SIGKILL);
        kill(child, SIGKILL);
    }
    t.join();
    ASSERT_TRUE(started) << push.output;
    EXPECT_NE(0, push.status) << push.output;
    EXPECT_EQ(before, DepotRefs());
    const std::vector<std::string> left = helpertest::Entries(tmp);
    ASSERT_EQ(1u, left.size());
    const std::string folder = tmp + "/" + left[0];
    std::vector<std::string> files = helpertest::Entries(folder);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(QB::EndsWith(files[0], ".pack")) << files[0];

    // Aged an hour; the next push is a plain one.
    const struct timeval then[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    for (const std::string &file : files)
        utimes((folder + "/" + file).c_str(), then);
    utimes(folder.c_str(), then);
    env = GitEnv();
    env["KORVO_LOG_FILE"] = base + "/helper.log";
    RunResult again = RunProgram({"git", "push", "-q", "origin", "main"}, env, clone);
    ASSERT_EQ(0, again.status) << again.output;
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
    EXPECT_NE(std::string::npos,
              ReadFile(base + "/helper.log")
                  .find("removed the stale temporary folder of the helper " + folder + "\n"))
        << ReadFile(base + "/helper.log");
    EXPECT_EQ(Out({"rev-parse", "main"}, clone),
              Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"}));
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress", "--strict"});
}

// Clones Git makes into a repository of another name than "<work tree>/.git"
// (a bare or mirror clone, with or without ".git"; a submodule, whose Git
// directory is .git/modules/NAME): everything lands in that repository and
// nothing else appears in the folder Git runs in.
TEST_F(RemoteHelperTest, BareMirrorAndSubmoduleClonesFillTheRepositoryGitNames)
{
    Seed();
    const std::string folder = base + "/folder";
    mkdir(folder.c_str(), 0700);
    const struct {
        const char *option, *name;
    } cases[] = {
        {"--bare", "m4"}, {"--bare", "m4b.git"}, {"--mirror", "m5"}, {"--mirror", "m5b.git"}};
    const std::string wanted = Out({"--git-dir=" + depotRepo, "for-each-ref",
                                    "--format=%(objectname) %(refname)", "refs/heads", "refs/tags"});
    std::vector<std::string> names;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.name);
        const std::string gitDir = folder + "/" + c.name;
        RunResult r = Git({"clone", "-q", c.option, url, c.name}, folder);
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_EQ(wanted, Out({"--git-dir=" + gitDir, "for-each-ref",
                               "--format=%(objectname) %(refname)", "refs/heads", "refs/tags"}));
        GitOk({"--git-dir=" + gitDir, "fsck", "--no-progress"});
        ExpectNoKeepFiles(gitDir);
        names.push_back(c.name);
    }
    std::vector<std::string> made = helpertest::Entries(folder);
    std::sort(made.begin(), made.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, made);

    // Git lets a submodule use a remote helper only when allowed to.
    const std::string super = base + "/super";
    GitOk({"init", "-q", super});
    RunResult refused = Git({"submodule", "add", url, "sub"}, super);
    EXPECT_NE(0, refused.status);
    EXPECT_NE(std::string::npos, refused.output.find("transport 'v9qb' not allowed"))
        << refused.output;
    RunResult added = Git({"-c", "protocol.v9qb.allow=always", "submodule", "add", url, "sub"}, super);
    ASSERT_EQ(0, added.status) << added.output;
    EXPECT_EQ(Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"}),
              Out({"rev-parse", "HEAD"}, super + "/sub"));
    EXPECT_EQ("1", ReadFile(super + "/sub/a"));
    GitOk({"fsck", "--no-progress"}, super + "/sub");
    made = helpertest::Entries(super + "/.git/modules");
    EXPECT_EQ(std::vector<std::string>{"sub"}, made);
    made = helpertest::Entries(super);
    std::sort(made.begin(), made.end());
    EXPECT_EQ((std::vector<std::string>{".git", ".gitmodules", "sub"}), made);
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// A filtered clone makes the repository a partial clone, whose missing
// objects Git fetches from the remote on demand.  The helper's own checks
// never ask for that (the second helper would wait for the first one's
// lock for ever): the clone becomes a whole one with Git's warning, later
// fetches of new branches end too, and no helper is left running.
TEST_F(RemoteHelperTest, AFilteredCloneIsAWholeOneAndEnds)
{
    Seed();
    // Every helper git starts notes its id.
    const std::string wrap = base + "/wrap";
    mkdir(wrap.c_str(), 0700);
    std::ofstream(wrap + "/git-remote-v9qb")
        << "#!/bin/sh\necho $$ >> " << base << "/helpers.pid\nexec " KORVO_BINARY_DIR
        << "/git-remote-v9qb \"$@\"\n";
    chmod((wrap + "/git-remote-v9qb").c_str(), 0755);
    Vars env = GitEnv();
    env["PATH"] = wrap + ":" + env["PATH"];
    // A safety net only: a hung run is ended, with all its processes.
    const auto bounded = [&](const std::vector<std::string> &args, const std::string &cwd) {
        std::vector<std::string> argv = {"timeout", "-k", "10", "300", "git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env, cwd);
    };
    const std::string clone = base + "/clone";
    RunResult r = bounded({"clone", "--filter=blob:none", url, clone}, base);
    ASSERT_NE(124, r.status) << "the clone hung:\n" << r.output;
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("warning: filtering not recognized by server, ignoring"))
        << r.output;
    EXPECT_EQ("1", ReadFile(clone + "/a"));

    const std::string seed = base + "/seed";
    GitOk({"checkout", "-q", "-b", "fresh", "main"}, seed);
    Commit(seed, "f", "6");
    GitOk({"push", "-q", depotRepo, "fresh"}, seed);
    r = bounded({"fetch", "-q", "origin"}, clone);
    ASSERT_NE(124, r.status) << "the fetch hung:\n" << r.output;
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(Out({"rev-parse", "HEAD"}, seed), Out({"rev-parse", "refs/remotes/origin/fresh"}, clone));

    // Whole: no object is missing.
    const std::string objects = Out({"rev-list", "--objects", "--missing=print", "--all"}, clone);
    EXPECT_EQ(std::string::npos, ("\n" + objects).find("\n?")) << objects;
    GitOk({"fsck", "--no-progress"}, clone);
    ExpectNoKeepFiles(clone + "/.git");
    std::istringstream pids(ReadFile(base + "/helpers.pid"));
    int helpers = 0;
    for (pid_t pid; pids >> pid; ++helpers)
        EXPECT_NE(0, kill(pid, 0)) << "helper " << pid << " still runs";
    EXPECT_EQ(2, helpers);
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// ---- push options: leases, signing, mirrors ----

// --force-with-lease after a rewrite: a lease that holds replaces the
// depot's branch; a stale one is refused by Git ("stale info"); a change
// after Git's check is refused by the depot, which gets the expected id.
// --force-if-includes is Git's own check.  --force, without a lease,
// replaces what the list showed and nothing else either.
TEST_F(RemoteHelperTest, ALeaseReplacesOnlyWhatItExpects)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    auto depotMain = [&] {
        return Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"});
    };
    auto rewrite = [&](const std::string &text) {
        GitOk({"reset", "-q", "--hard", "HEAD~1"}, clone);
        Commit(clone, "r", text);
    };
    rewrite("1");
    const std::string seeded = depotMain();

    // Stale: the lease names what the depot does not hold.
    const std::string dev = Out({"rev-parse", "origin/dev"}, clone);
    RunResult r = Git({"push", "--force-with-lease=main:" + dev, "origin", "main"}, clone);
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[rejected]        main -> main (stale info)"))
        << r.output;
    EXPECT_EQ(seeded, depotMain());

    // Moved between Git's check and the update: refused, not overwritten.
    Standin({"admin", root, "fault", "set", "move-ref-on-push", "1"});
    r = Git({"push", "--force-with-lease", "origin", "main"}, clone);
    Standin({"admin", root, "fault", "clear", "move-ref-on-push"});
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[remote rejected] main -> main (")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("it changed since it was read")) << r.output;
    const std::string moved = depotMain();
    EXPECT_NE(seeded, moved);
    EXPECT_EQ(seeded, Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main~1"}));
    EXPECT_NE(std::string::npos, LastReceivePack(root).find("/refUpdateList"));

    // Held, with the tracking ref and with an explicit id.
    GitOk({"fetch", "-q", "origin"}, clone);
    r = Git({"push", "--force-with-lease", "origin", "main"}, clone);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("main -> main (forced update)")) << r.output;
    EXPECT_EQ(Out({"rev-parse", "main"}, clone), depotMain());
    rewrite("2");
    r = Git({"push", "--force-with-lease=main:" + depotMain(), "origin", "main"}, clone);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(Out({"rev-parse", "main"}, clone), depotMain());
    EXPECT_NE(std::string::npos, LastReceivePack(root).find("/refUpdateList"));

    // --force-if-includes: Git refuses a lease whose tip the branch never
    // held, and lets one through that it did.
    const std::string other = Out({"--git-dir=" + depotRepo, "commit-tree", "-p", "main", "-m",
                                   "other", "main^{tree}"});
    GitOk({"--git-dir=" + depotRepo, "update-ref", "refs/heads/main", other});
    GitOk({"fetch", "-q", "origin"}, clone);
    r = Git({"push", "--force-with-lease", "--force-if-includes", "origin", "main"}, clone);
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("(remote ref updated since checkout)")) << r.output;
    EXPECT_EQ(other, depotMain());
    GitOk({"reset", "-q", "--hard", "origin/main"}, clone);
    rewrite("3");
    GitOk({"-c", "push.useForceIfIncludes=true", "push", "-q", "--force-with-lease", "origin",
           "main"},
          clone);
    EXPECT_EQ(Out({"rev-parse", "main"}, clone), depotMain());

    // --force: a change meanwhile is refused as with a lease.
    rewrite("4");
    const std::string before = depotMain();
    Standin({"admin", root, "fault", "set", "move-ref-on-push", "1"});
    r = Git({"push", "--force", "origin", "main"}, clone);
    Standin({"admin", root, "fault", "clear", "move-ref-on-push"});
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("it changed since it was read")) << r.output;
    EXPECT_EQ(before, Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main~1"}));
    const std::string forced = LastReceivePack(root);
    EXPECT_EQ(std::string::npos, forced.find("\t-P\t")) << forced;
    EXPECT_NE(std::string::npos, forced.find("/refUpdateList")) << forced;
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress"});
    EXPECT_TRUE(helpertest::Entries(tmp).empty());
}

// push.gpgSign=if-asked pushes unsigned, and says so, as Git does to a
// server that does not ask; what the helper cannot do is refused by Git before anything
// is sent.
TEST_F(RemoteHelperTest, PushSettingsTheHelperCannotHonourAreRefusedByGit)
{
    Seed();
    const std::string clone = base + "/clone";
    GitOk({"clone", "-q", url, clone});
    Commit(clone, "s", "signed?");
    const std::string before = DepotRefs();
    const struct {
        std::vector<std::string> args;
        const char *says;
    } refused[] = {
        {{"push", "--signed", "origin", "main"}, "fatal: helper v9qb does not support --signed"},
        {{"push", "--atomic", "origin", "main"}, "fatal: helper v9qb does not support --atomic"},
        {{"push", "-o", "ci.skip", "origin", "main"},
         "fatal: helper v9qb does not support 'push-option'"},
    };
    for (const auto &c : refused) {
        RunResult r = Git(c.args, clone);
        EXPECT_NE(0, r.status) << r.output;
        EXPECT_EQ(c.says, r.output);
    }
    EXPECT_EQ(before, DepotRefs());

    // Signed if asked: unsigned, with Git's note, as to plain Git.
    const std::string plain = PlainCopy();
    const std::string note = "warning: not sending a push certificate since the receiving end "
                             "does not support --signed push\n";
    const std::vector<std::string> unsignedPushes[] = {
        {"-c", "push.gpgSign=if-asked", "push", "TARGET", "main"},
        {"push", "--signed=if-asked", "TARGET", "main:refs/heads/other"},
    };
    for (const auto &args : unsignedPushes) {
        for (const std::string &target : {"file://" + plain, url}) {
            std::vector<std::string> argv = args;
            std::replace(argv.begin(), argv.end(), std::string("TARGET"), target);
            RunResult r = Git(argv, clone);
            EXPECT_EQ(0, r.status) << r.output;
            EXPECT_EQ(0u, r.output.find(note)) << r.output;
            EXPECT_EQ(r.output.find(note), r.output.rfind(note)) << r.output;
        }
    }
    EXPECT_EQ(Out({"rev-parse", "main"}, clone),
              Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/main"}));
    EXPECT_EQ(Out({"rev-parse", "main"}, clone),
              Out({"--git-dir=" + depotRepo, "rev-parse", "refs/heads/other"}));
    EXPECT_EQ(RefsOf(plain), DepotRefs());
}

// A mirror push again after a branch went and another came: the depot
// holds exactly the repository's refs (the depot's HEAD is no ref of it).
TEST_F(RemoteHelperTest, ASecondMirrorPushLeavesTheDepotEqualToTheRepository)
{
    const std::string work = base + "/work";
    GitOk({"init", "-q", "-b", "main", work});
    Commit(work, "a", "1");
    GitOk({"branch", "gone"}, work);
    GitOk({"branch", "kept"}, work);
    GitOk({"tag", "-a", "-m", "t", "v1"}, work);
    GitOk({"remote", "add", "--mirror=push", "depot", url}, work);
    auto localRefs = [&] {
        return Out({"for-each-ref", "--format=%(objectname) %(refname)"}, work);
    };
    GitOk({"push", "-q", "depot"}, work);
    EXPECT_EQ(localRefs(), DepotRefs());

    GitOk({"branch", "-q", "-D", "gone"}, work);
    GitOk({"checkout", "-q", "-b", "fresh"}, work);
    Commit(work, "b", "2");
    GitOk({"checkout", "-q", "main"}, work);
    Commit(work, "c", "3");
    RunResult r = Git({"push", "depot"}, work);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("HEAD")) << r.output;
    EXPECT_EQ(localRefs(), DepotRefs());
    GitOk({"--git-dir=" + depotRepo, "fsck", "--no-progress"});

    // The clone's view is unchanged: HEAD follows the depot's default.
    const std::string again = base + "/again";
    GitOk({"clone", "-q", url, again});
    EXPECT_EQ("refs/heads/main", Out({"symbolic-ref", "HEAD"}, again));
}

// What is asked of Git and of the depot per ref goes in one run: a clone, a
// fetch of new tags and a push of new tags start as many Git commands and
// depot conversations for thousands of refs as for three.  The commands are
// counted by a git of the test's own in GIT_EXEC_PATH, which Git and the
// helper run for every Git command they start.
TEST_F(RemoteHelperTest, CloneFetchAndPushCostTheSameForThreeOrThousandsOfRefs)
{
    Seed();
    const std::string exec = base + "/exec", runs = base + "/runs";
    mkdir(exec.c_str(), 0700);
    std::ofstream(exec + "/git") << "#!/bin/sh\necho \"$1 $2\" >> " << runs
                                 << "\nexec /usr/bin/git \"$@\"\n";
    chmod((exec + "/git").c_str(), 0755);
    Vars counted = GitEnv();
    counted["GIT_EXEC_PATH"] = exec;
    const auto lines = [](const std::string &text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    struct Cost {
        int git = 0, depot = 0;
        std::string what;
    };
    const auto measure = [&](const std::vector<std::string> &args, const std::string &cwd) {
        unlink(runs.c_str());
        const int before = lines(ReadFile(root + "/trace"));
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunProgram(argv, counted, cwd);
        EXPECT_EQ(0, r.status) << QB::Join(args, " ") << ":\n" << r.output;
        Cost cost;
        cost.what = ReadFile(runs);
        cost.git = lines(cost.what);
        cost.depot = lines(ReadFile(root + "/trace")) - before;
        return cost;
    };
    // count refs/tags/<prefix>N at id, made in one Git run.
    const auto tag = [&](const std::string &gitDir, const std::string &prefix, int count,
                         const std::string &id) {
        std::string input;
        for (int i = 0; i < count; ++i)
            input += "create refs/tags/" + prefix + std::to_string(i) + " " + id + "\n";
        RunResult r = RunProgram({"git", "--git-dir=" + gitDir, "update-ref", "--stdin"},
                                 GitEnv(), "", input);
        ASSERT_EQ(0, r.status) << r.output;
    };
    const std::string seed = base + "/seed";
    const std::string main = Out({"rev-parse", "main"}, seed);

    std::map<int, Cost> clone, fetch, push;
    for (int count : {3, 3000}) {
        SCOPED_TRACE(count);
        const std::string n = std::to_string(count);
        tag(depotRepo, "c" + n + "-", count, main);
        const std::string dir = base + "/clone" + n;
        clone[count] = measure({"clone", "-q", url, dir}, "");
        EXPECT_EQ(count, lines(Out({"for-each-ref", "--format=x", "refs/tags/c" + n + "-*"}, dir) +
                               "\n"));

        // New tags of a commit the clone lacks: each is a ref to fetch.
        Commit(seed, "f" + n, n);
        const std::string next = Out({"rev-parse", "HEAD"}, seed);
        GitOk({"push", "-q", depotRepo, "HEAD:refs/heads/next" + n}, seed);
        tag(depotRepo, "f" + n + "-", count, next);
        fetch[count] = measure({"fetch", "-q", "origin", "+refs/tags/*:refs/tags/*"}, dir);
        EXPECT_EQ(next, Out({"rev-parse", "refs/tags/f" + n + "-" + std::to_string(count - 1)},
                            dir));

        // New tags of the clone's own commit go to the depot in one push.
        Commit(dir, "p" + n, n);
        tag(dir + "/.git", "p" + n + "-", count, Out({"rev-parse", "HEAD"}, dir));
        push[count] = measure({"push", "-q", "origin", "refs/tags/p" + n + "-*:refs/tags/p" + n +
                                                           "-*"},
                              dir);
        EXPECT_EQ(Out({"rev-parse", "HEAD"}, dir),
                  Out({"--git-dir=" + depotRepo, "rev-parse",
                       "refs/tags/p" + n + "-" + std::to_string(count - 1)}));
    }
    for (const auto &kind : {std::make_pair("clone", &clone), std::make_pair("fetch", &fetch),
                             std::make_pair("push", &push)}) {
        const Cost &few = (*kind.second)[3], &many = (*kind.second)[3000];
        SCOPED_TRACE(kind.first);
        EXPECT_GT(few.git, 0);
        EXPECT_LE(many.git, few.git + 2) << "3 refs:\n" << few.what << "3000 refs:\n" << many.what;
        EXPECT_LE(many.depot, few.depot);
    }
}

}  // namespace
}  // namespace e2e
