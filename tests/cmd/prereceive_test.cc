// The pre-receive hook in a real bare repository, with a stand-in for
// Git's push on the PATH: what it hands the remote helper, what it
// pushes, what it refuses before pushing anything, how it judges the
// push, and that it leaves nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cmd/qbcmdprereceive.h"
#include "cmd/qbdepotpush.h"
#include "cmd/qbhandover.h"
#include "cmd/qbpushcommands.h"
#include "cmd/qbreceiverules.h"
#include "cmd/qbrepolock.h"
#include "korvo/qbenv.h"
#include "support/runcmd.h"
#include "tests/cmd/cmdrun.h"
#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"
#include "v9client/receivepack.h"

namespace {

const std::string kZero(40, '0');

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The output of a shell command line, without its last line end.
std::string Shell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    EXPECT_EQ(0, pclose(p)) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class PreReceiveTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-prereceive.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        ASSERT_EQ(0, mkdir((root + "/bin").c_str(), 0700));
        ASSERT_EQ(0, mkdir((root + "/tmp").c_str(), 0700));
        const std::string realGit = Shell("command -v git");
        ASSERT_FALSE(realGit.empty());
        // The repository: main at A, topic at B (a child of A), side at A,
        // the tag gone at B, HEAD on main.
        repo = root + "/repo.git";
        const std::string git = realGit + " --git-dir=" + repo + " ";
        const std::string who =
            "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t ";
        Shell(realGit + " init -q --bare -b main " + repo);
        tree = Shell("echo x | " + git + "hash-object -w --stdin | { read b; printf "
                     "'100644 blob %s\\tx\\n' $b; } | " + git + "mktree");
        idA = Shell(who + git + "commit-tree -m A " + tree);
        idB = Shell(who + git + "commit-tree -m B -p " + idA + " " + tree);
        for (const auto &ref : std::map<std::string, std::string>{{"refs/heads/main", idA},
                                                                  {"refs/heads/topic", idB},
                                                                  {"refs/heads/side", idA},
                                                                  {"refs/tags/gone", idB}})
            Shell(git + "update-ref " + ref.first + " " + ref.second);
        refsBefore = Refs();
        // The push goes to "origin", whose helper Git runs.
        Shell(git + "config remote.origin.url v9qb://x/depot/repo.git");
        // The git of the hook: Git itself, but for the remote helper, which
        // records its arguments and the push lines it is sent, the two
        // variables and the hand-over file, and answers as the test asks;
        // at the step named in failat it says its errors and ends.
        std::ofstream(root + "/bin/git")
            << "#!/bin/sh\nd=" << root << "\n"
            << "test \"$1\" = remote-v9qb || exec " << realGit << " \"$@\"\n"
            << "printf '%s %s\\n' \"$2\" \"$3\" > $d/args\n"
            << "printf '%s\\n%s\\n%s\\n%s\\n' \"$KORVO_RCVPACK_DIR\" \"$KORVO_RCVPACK_FILE\" "
               "\"$LC_ALL\" \"$GIT_DIR\" > $d/vars\n"
            << "cat \"$KORVO_RCVPACK_FILE\" > $d/handover\n"
            << "failat=$(cat $d/failat) pushing=\n"
            << "while IFS= read -r line; do\n"
            << "  case $line in\n"
            << "  capabilities) step=capabilities ;;\n"
            << "  'list for-push') step=list ;;\n"
            << "  'push '*) printf '%s\\n' \"$line\" >> $d/args; pushing=1; continue ;;\n"
            << "  '') test -n \"$pushing\" || break; step=push pushing= ;;\n"
            << "  *) printf 'unexpected: %s\\n' \"$line\" >> $d/args; continue ;;\n"
            << "  esac\n"
            << "  if test \"$step\" = \"$failat\"; then cat $d/errors >&2; exit $(cat $d/status); fi\n"
            << "  case $step in\n"
            << "  capabilities) cat $d/capabilities; echo ;;\n"
            << "  list) cat $d/listing; echo ;;\n"
            << "  push) cat $d/errors >&2; cat $d/answer; echo ;;\n"
            << "  esac\n"
            << "done\n"
            << "exit $(cat $d/status)\n";
        ASSERT_EQ(0, chmod((root + "/bin/git").c_str(), 0700));
        savedPath = getenv("PATH");
        setenv("PATH", (root + "/bin:" + savedPath).c_str(), 1);
        const char *tmp = getenv("TMPDIR");
        if (tmp) savedTmp = tmp;
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        // Git runs the hook in the repository.
        savedCwd = QB::GetCwd();
        ASSERT_EQ(0, chdir(repo.c_str()));
        savedStdin = dup(STDIN_FILENO);
        env.mCommand = "git-pre-receive-hook";
        env.mRepoName = "depot/repo.git";
    }
    void TearDown() override {
        // The hook made this process its own: signals and children as before.
        RunCommand::SetParentDeathSignal(0);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
        unsetenv(QB::kPushCheckFdVariable);
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        clearerr(stdin);
        std::cin.clear();
        unsetenv(QB::kRepoLockFdVariable);
        EXPECT_EQ(0, chdir(savedCwd.c_str()));
        setenv("PATH", savedPath.c_str(), 1);
        if (savedTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmp.c_str(), 1);
        QB::RemoveDir(root, true, true);
    }

    // What the helper does: the status lines it reports on the push, what
    // it writes on standard error, the step it ends at ("capabilities",
    // "list" or "push"; empty: none), the refs it lists and its exit status;
    // and what the depot lists when the hook asks it after a failed push,
    // in the helper's form (kAsListed: what the helper listed; kUnreachable:
    // it cannot be asked).
    static constexpr const char *kAsListed = "(as listed)";
    static constexpr const char *kUnreachable = "(unreachable)";
    struct Helper {
        std::string report, errors, failAt, listing;
        int status = 0;
        std::string capabilities = "push\nfetch\noption\n";
        std::string depot = kAsListed;
    };
    // Runs the hook on input while the helper does as helper says.
    int Run(const std::string &input, const Helper &helper, std::string *out) {
        asked = 0;
        unlink((root + "/args").c_str());
        std::ofstream(root + "/input", std::ios::binary) << input;
        std::ofstream(root + "/answer", std::ios::binary) << helper.report;
        std::ofstream(root + "/errors", std::ios::binary) << helper.errors;
        std::ofstream(root + "/failat", std::ios::binary) << helper.failAt;
        std::ofstream(root + "/listing", std::ios::binary) << helper.listing;
        std::ofstream(root + "/status") << helper.status << "\n";
        std::ofstream(root + "/capabilities") << helper.capabilities;
        int fd = open((root + "/input").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        dup2(fd, STDIN_FILENO);
        close(fd);
        // What an earlier run left unread is not this run's input.
        __fpurge(stdin);
        clearerr(stdin);
        std::cin.clear();
        QB::CmdPreReceive hook(config, env);
        const std::string depot = helper.depot == kAsListed ? helper.listing : helper.depot;
        hook.SetDepotLister([this, depot](const std::string &repoPath, QB::RefTable *refs,
                                          std::string *why) {
            ++asked;
            EXPECT_EQ("depot/repo.git", repoPath);
            if (depot == kUnreachable) {
                *why = "Unable to connect to v9d.";
                return false;
            }
            std::string name, id;
            for (const std::string &line : QB::Split(depot, "\n"))
                if (QB::ParseListedRef(line, &name, &id) && !id.empty()) refs->Add(name, id);
            return true;
        });
        return cmdtest::RunCaptured(hook, out);
    }
    // The same with a helper that reports report and ends with status.
    int Run(const std::string &input, const std::string &report, int status, std::string *out) {
        Helper helper;
        helper.report = report;
        helper.status = status;
        return Run(input, helper, out);
    }
    // The push lines the helper was sent, after its arguments.
    std::string Sent() const { return ReadFile(root + "/args"); }
    bool Pushed() const { return QB::IsFile((root + "/args").c_str()); }
    // The service's check of the commands as the client sent them, as the
    // next run's hook reads it.
    void Check(const std::string &text) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds[1], text.data(), text.size()));
        close(fds[1]);
        setenv(QB::kPushCheckFdVariable, std::to_string(fds[0]).c_str(), 1);
    }
    // "ID REF" lines of every ref.
    std::string Refs() const {
        return Shell("git --git-dir=" + repo + " for-each-ref --format='%(objectname) %(refname)'");
    }
    void Config(const std::vector<std::string> &settings) {
        for (const std::string &setting : settings) {
            const size_t eq = setting.find('=');
            Shell("git --git-dir=" + repo + " config --add " + setting.substr(0, eq) + " '" +
                  setting.substr(eq + 1) + "'");
        }
    }
    void ClearConfig() {
        for (const char *section : {"receive", "transfer"})
            system(("git --git-dir=" + repo + " config --remove-section " + section +
                    " 2>/dev/null")
                       .c_str());
    }

    void ExpectNothingLeft() {
        EXPECT_EQ(nullptr, getenv("KORVO_RCVPACK_DIR"));
        EXPECT_EQ(nullptr, getenv("KORVO_RCVPACK_FILE"));
        for (const QB::DirEntry &e : QB::ListDir(root + "/tmp", "", 0))
            EXPECT_TRUE(e.name == "." || e.name == "..") << e.name;
    }

    std::string root, repo, savedPath, savedTmp, savedCwd;
    std::string idA, idB, tree, refsBefore;
    int savedStdin = -1;
    int asked = 0;  // times the last run asked the depot
    QB::Config config;
    QB::Env env{1};
    DebugCapture log;
};

TEST_F(PreReceiveTest, HandsOverTheUpdatesAndPushesThemForced) {
    std::string out;
    // Only lines of exactly "OLD NEW REF" count, as the pack receive reads
    // the hand-over with that grammar; Git writes no other.
    const std::string input = kZero + " " + idA + " refs/heads/new\n" +   // create
                              "two words\n" +                            // dropped
                              idA + "   " + idB + "  refs/heads/main\n" +   // blanks run: dropped
                              idA + " " + idB + std::string(1, '\0') + " refs/heads/x\n" +  // NUL
                              idB + " " + kZero + " refs/tags/gone";       // no final line feed
    EXPECT_EQ(0, Run(input, "", 0, &out));
    EXPECT_EQ("", out);
    EXPECT_EQ("origin v9qb://x/depot/repo.git\npush +" + idA + ":refs/heads/new\n" +
                  "push :refs/tags/gone\n",
              Sent());
    const std::string handOver = ReadFile(root + "/handover");
    EXPECT_EQ("update refs/heads/new " + idA + " " + kZero + "\nupdate refs/tags/gone " + kZero + " " +
                  idB + "\n",
              handOver);
    std::istringstream back(handOver);
    EXPECT_EQ((std::map<std::string, std::string>{{"refs/heads/new", kZero}, {"refs/tags/gone", idB}}),
              QB::ReadHookRefs(back));
    std::istringstream vars(ReadFile(root + "/vars"));
    std::string dir, file, lcAll, gitDir;
    std::getline(vars, dir);
    std::getline(vars, file);
    std::getline(vars, lcAll);
    std::getline(vars, gitDir);
    EXPECT_EQ(root + "/tmp/korvo.", dir.substr(0, dir.size() - 6));
    EXPECT_EQ(dir + "/refUpdateInput", file);
    EXPECT_EQ("C", lcAll);
    // The repository, as Git names it to a helper it starts.
    EXPECT_EQ(".", gitDir);
    // Every level has each input line as it came, the dropped ones too.
    const std::string logged = log.Take();
    for (const std::string &line : {"line: '" + kZero + " " + idA + " refs/heads/new'\n",
                                    std::string("line: 'two words'\n"),
                                    "line: '" + idB + " " + kZero + " refs/tags/gone'\n"})
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\nin\n" << logged;
    EXPECT_NE(logged.find("unexpected input format: two words\n"), std::string::npos) << logged;
    ExpectNothingLeft();
}

// A push of any number of refs goes to the depot whole, in one batch of
// the helper's; names as they are.
TEST_F(PreReceiveTest, ManyRefsAndOddNamesGoInOnePush) {
    std::string input, lines;
    for (int i = 0; i < 1500; ++i) {
        const std::string ref = "refs/tags/t" + std::to_string(i);
        input += kZero + " " + idA + " " + ref + "\n";
        lines += "push +" + idA + ":" + ref + "\n";
    }
    for (const char *ref : {"refs/heads/a\"b#c;d", "refs/heads/x;y", "refs/heads/#z"}) {
        input += kZero + " " + idB + " " + ref + "\n";
        lines += "push +" + idB + ":" + ref + "\n";
    }
    input += idB + " " + kZero + " refs/tags/gone\n";
    lines += "push :refs/tags/gone\n";
    std::string out;
    EXPECT_EQ(0, Run(input, "", 0, &out));
    EXPECT_EQ("", out);
    EXPECT_EQ("origin v9qb://x/depot/repo.git\n" + lines, Sent());
    EXPECT_EQ(1504u, QB::Split(ReadFile(root + "/handover"), "\n").size());
    ExpectNothingLeft();
}

TEST_F(PreReceiveTest, AnEmptyLineEndsTheInput) {
    for (const std::string &input : {std::string(), "\n" + kZero + " " + idA + " refs/heads/x\n",
                                     std::string("one two\n")}) {
        SCOPED_TRACE(input);
        std::string out;
        EXPECT_EQ(0, Run(input, "", 0, &out));
        EXPECT_EQ("origin v9qb://x/depot/repo.git\n", Sent());
        EXPECT_EQ("", ReadFile(root + "/handover"));
        ExpectNothingLeft();
    }
}

TEST_F(PreReceiveTest, TheDepotsRefusalFailsThePush) {
    const std::string line = idA + " " + idB + " refs/heads/main\n";
    const std::string midPush = "fatal: perhaps remote was updated mid-push; try again";
    const std::string rejected = " ! [remote rejected] " + idB + " -> main (stale)\n";
    const auto noneHeld = [](const std::string &why) {
        return "error: the push to the depot failed (the remote helper " + why +
               "), and the depot holds none of the pushed refs as pushed.\n";
    };
    const struct {
        const char *what;
        Helper helper;
        int status;
        std::string shown;
    } cases[] = {
        {"accepted", {"", "", "", "", 0}, 0, ""},
        {"accepted with an ok", {"ok refs/heads/main\n", "", "", "", 0}, 0, ""},
        {"rejected", {"error refs/heads/main stale\n", "", "", "", 0}, 1, rejected},
        {"rejected with exit 1", {"error refs/heads/main stale\n", "", "", "", 1}, 1, rejected},
        {"rejected in Git's words", {"error refs/heads/main \"stale info\"\n", "", "", "", 0}, 1,
         " ! [rejected]        " + idB + " -> main (stale info)\n"},
        {"moved mid-push", {"", midPush + "\n ! error: bad object\n", "push", "", 1}, 1,
         midPush + "\n ! error: bad object\n" + noneHeld("ended before it reported on the "
                                                         "push, with exit status 1")},
        {"mid-push line alone", {"", midPush + "\nmore\n", "", "", 0}, 0, midPush + "\n"},
        {"ended before its report", {"", "", "push", "", 0}, 1,
         noneHeld("ended before it reported on the push")},
        {"the helper failed otherwise",
         {"", "fatal: unable to reach the depot\n", "list", "", 128}, 1,
         "fatal: unable to reach the depot\n"},
        {"the helper cannot push", {"", "", "", "", 0, "fetch\noption\n"}, 1,
         "fatal: the remote helper cannot push\n"},
        // What the depot said besides an error, as the helper passes it on:
        // the client gets it whatever the outcome, once.
        {"accepted with the depot's notes",
         {"", "remote: Fault receive-pack-info is set: this message is informational.\n"
              "remote: and a second\n", "", "", 0},
         0, "Fault receive-pack-info is set: this message is informational.\nand a second\n"},
        {"rejected after a note", {"error refs/heads/main stale\n", "remote: a warning\n", "", "", 0},
         1, "a warning\n" + rejected},
        {"failed otherwise after a note",
         {"", "remote: a warning\nfatal: unable to reach the depot\n", "list", "", 128}, 1,
         "a warning\nfatal: unable to reach the depot\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(c.status, Run(line, c.helper, &out));
        EXPECT_EQ(c.shown, out);
        ExpectNothingLeft();
    }
}

// A push to the depot that fails once the helper has the whole batch (the
// helper killed, the depot's connection lost) is judged by what the depot
// then lists: taken when it holds every update, refused when it holds
// none, in part, or of unknown outcome when it cannot be asked; each but
// the taken one fails the push, with one log line of why.  A push that
// failed before the batch went asks nothing.
TEST_F(PreReceiveTest, AFailedPushIsJudgedByWhatTheDepotHolds) {
    const std::string input = idA + " " + idB + " refs/heads/main\n" + idA + " " + kZero +
                              " refs/heads/side\n" + kZero + " " + idA + " refs/heads/new\n";
    const std::string listed = idA + " refs/heads/main\n" + idA + " refs/heads/side\n";
    const std::string took = idB + " refs/heads/main\n" + idA + " refs/heads/new\n";
    const std::string lost = "Lost the connection to v9d. TCP receive failed.";
    const std::string lostReport = "error refs/heads/main " + lost + "\nerror refs/heads/side " +
                                   lost + "\nerror refs/heads/new " + lost + "\n";
    const std::string killed = "the remote helper was ended by signal 9 before it reported on "
                               "the push";
    const struct {
        const char *what;
        Helper helper;
        int status;
        int asked;
        std::vector<std::string> shown;  // in what the client is told
        const char *logged;              // the line of the outcome
    } cases[] = {
        {"killed once the depot took it", {"", "", "push", listed, 137, "push\n", took}, 0, 1,
         {"The push to the depot failed (" + killed +
          "), but the depot holds every pushed ref as pushed: the push stands.\n"},
         "push taken: its push to the depot failed ("},
        {"killed before the depot took it", {"", "", "push", listed, 137, "push\n"}, 1, 1,
         {"error: the push to the depot failed (" + killed +
          "), and the depot holds none of the pushed refs as pushed.\n"},
         "push refused: its push to the depot failed ("},
        {"the connection lost once the depot took it", {lostReport, "", "", listed, 0, "push\n", took},
         0, 1, {"the remote helper reported: " + lost, "the push stands."}, "push taken: "},
        {"the connection lost before the depot took it", {lostReport, "", "", listed, 0, "push\n"},
         1, 1, {" ! [remote rejected] " + idB + " -> main (" + lost + ")\n"},
         "push refused by the depot: ! [remote rejected] "},
        {"killed, the depot out of reach", {"", "", "push", listed, 137, "push\n", kUnreachable},
         1, 1,
         {"error: the push to the depot failed (" + killed +
          "), and the depot could not be asked what it took (Unable to connect to v9d.): whether "
          "it holds the push is not known. Fetch before pushing again.\n"},
         "push of unknown outcome: its push to the depot failed ("},
        {"killed, the depot took one of three",
         {"", "", "push", listed, 137, "push\n", idB + " refs/heads/main\n" + idA + " refs/heads/side\n"},
         1, 1,
         {"the depot took 1 of the 3 pushed refs (refs/heads/main), not refs/heads/side, "
          "refs/heads/new. Fetch before pushing again"},
         "push refused in part: "},
        {"told ok, then ended with 1", {"ok refs/heads/main\nok refs/heads/new\n", "", "", listed, 1,
                                        "push\n", took},
         0, 1, {"(the remote helper ended with exit status 1), but the depot holds every"},
         "push taken: "},
        {"ended before the batch", {"", "fatal: no depot\n", "list", listed, 128, "push\n", took},
         1, 0, {"fatal: no depot\n"}, "push refused: its push to the depot ended with exit status 128"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        log.Take();
        EXPECT_EQ(c.status, Run(input, c.helper, &out));
        EXPECT_EQ(c.asked, asked);
        for (const std::string &shown : c.shown) EXPECT_NE(std::string::npos, out.find(shown)) << out;
        if (c.status == 0 || c.helper.depot == kUnreachable)
            EXPECT_EQ(std::string::npos, out.find(" ! [")) << out;
        const std::string logged = log.Take();
        size_t lines = 0;
        for (size_t at = logged.find(c.logged); at != std::string::npos;
             at = logged.find(c.logged, at + 1))
            ++lines;
        EXPECT_EQ(std::string(c.logged).find("refused by the depot") != std::string::npos ? 3u : 1u, lines)
            << logged;
        ExpectNothingLeft();
    }
}

// A deletion of a ref that is not there went nowhere: a failed hand-over
// beside it is judged by the updates that went, each by what the depot
// held of it before.
TEST_F(PreReceiveTest, AFailedPushBesideADeletionOfNoRefIsJudgedByWhatWent) {
    const std::string input = kZero + " " + kZero + " refs/heads/nothere\n" + idA + " " + idB +
                              " refs/heads/main\n" + idA + " " + kZero + " refs/heads/side\n";
    // main is at its new id already; side is still there afterwards.
    Helper helper{"", "", "push", idB + " refs/heads/main\n" + idA + " refs/heads/side\n", 137};
    std::string out;
    log.Take();
    EXPECT_EQ(1, Run(input, helper, &out));
    EXPECT_EQ(1, asked);
    EXPECT_NE(std::string::npos, out.find("and the depot holds none of the pushed refs as pushed"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("the depot took")) << out;
    EXPECT_NE(std::string::npos, log.Take().find("push refused: its push to the depot failed ("));
    ExpectNothingLeft();
}

// The batch is the one Git's forced push sends: the refs the depot lists
// first, in its order, then the new ones in the order of the input; none
// for a ref the depot has at its new id already.
TEST_F(PreReceiveTest, TheBatchIsGitsForcedPush) {
    Helper helper;
    helper.listing = idB + " refs/heads/main\n@refs/heads/main HEAD\n" + idB +
                     " refs/heads/side\n" + idA + " refs/heads/topic\n? refs/heads/odd\n";
    const std::string input = kZero + " " + idA + " refs/heads/new\n" +  // not listed
                              idB + " " + idA + " refs/heads/topic\n" +  // listed at its new id
                              idA + " " + kZero + " refs/heads/side\n" +  // a deletion, listed
                              idA + " " + idB + " refs/heads/main\n" +    // listed at its new id
                              idB + " " + kZero + " refs/tags/gone\n";     // a deletion, not listed
    std::string out;
    EXPECT_EQ(0, Run(input, helper, &out));
    EXPECT_EQ("", out);
    EXPECT_EQ("origin v9qb://x/depot/repo.git\npush :refs/heads/side\npush +" + idA +
                  ":refs/heads/new\npush :refs/tags/gone\n",
              Sent());
    // Nothing to send: the helper is told goodbye after its list.
    helper.listing = idB + " refs/heads/main\n";
    EXPECT_EQ(0, Run(idA + " " + idB + " refs/heads/main\n", helper, &out));
    EXPECT_EQ("origin v9qb://x/depot/repo.git\n", Sent());
    ExpectNothingLeft();
}

// The helper's lines as Git's transport reads them, and Git's report of a
// refused ref.
TEST(DepotPush, HelperLinesAsGitReadsThem) {
    const std::string a(40, 'a'), upper(40, 'A');
    const struct {
        std::string line;
        bool ok;
        std::string name, id;
    } listed[] = {
        {a + " refs/heads/main", true, "refs/heads/main", a},
        {upper + " refs/heads/main unchanged", true, "refs/heads/main", a},
        {"@refs/heads/main HEAD", true, "HEAD", ""},
        {"? refs/heads/x", true, "refs/heads/x", ""},
        {a, false, "", ""},
        {a + " ", false, "", ""},
        {" refs/heads/x", false, "", ""},
        {"12345 refs/heads/x", false, "", ""},
    };
    for (const auto &c : listed) {
        SCOPED_TRACE(c.line);
        std::string name, id;
        EXPECT_EQ(c.ok, QB::ParseListedRef(c.line, &name, &id));
        if (!c.ok) continue;
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.id, id);
    }

    const QB::HookRefUpdate update{kZero, a, "refs/heads/main"};
    const QB::HookRefUpdate deletion{a, kZero, "refs/tags/v1"};
    const struct {
        std::string line;
        bool parsed, refused;
        std::string shown;  // of the update, then of the deletion
        std::string shownDeleted;
    } statuses[] = {
        {"ok refs/heads/main", true, false, "", ""},
        {"ok refs/heads/main forced update", true, false, "", ""},
        {"error refs/heads/main no match", true, false, "", ""},
        {"error refs/heads/main up to date", true, false, "", ""},
        {"error refs/heads/main the depot said no", true, true,
         " ! [remote rejected] " + a + " -> main (the depot said no)",
         " ! [remote rejected] v1 (the depot said no)"},
        {"error refs/heads/main", true, true, " ! [remote rejected] " + a + " -> main",
         " ! [remote rejected] v1"},
        {"error refs/heads/main forced update", true, true, " ! [remote rejected] " + a + " -> main",
         " ! [remote rejected] v1"},
        {"error refs/heads/main \"a \\\"quoted\\\" reason\"", true, true,
         " ! [remote rejected] " + a + " -> main (a \"quoted\" reason)",
         " ! [remote rejected] v1 (a \"quoted\" reason)"},
        {"error refs/heads/main non-fast forward", true, true,
         " ! [rejected]        " + a + " -> main (non-fast-forward)",
         " ! [rejected]        (delete) -> v1 (non-fast-forward)"},
        {"ok refs/heads/main stale info", true, true,
         " ! [rejected]        " + a + " -> main (stale info)",
         " ! [rejected]        (delete) -> v1 (stale info)"},
        {"error refs/heads/main expecting report", true, true,
         " ! [remote failure]  " + a + " -> main (remote failed to report status)",
         " ! [remote failure]  (delete) -> v1 (remote failed to report status)"},
        {"fine refs/heads/main", false, false, "", ""},
        {"ok ", false, false, "", ""},
        {"error ", false, false, "", ""},
    };
    for (const auto &c : statuses) {
        SCOPED_TRACE(c.line);
        QB::HelperStatus status;
        EXPECT_EQ(c.parsed, QB::ParseHelperStatus(c.line, &status));
        if (!c.parsed) continue;
        EXPECT_EQ("refs/heads/main", status.ref);
        EXPECT_EQ(c.refused, status.refused);
        if (!c.refused) continue;
        EXPECT_EQ(c.shown, QB::GitRefusalLine(status, update));
        EXPECT_EQ(c.shownDeleted, QB::GitRefusalLine(status, deletion));
    }

    // The depot's reason quotes the file of updates korvo sent it, in the
    // hand-over folder, and a long name again: the client gets the name
    // once, by its start, and no path of this host.
    const std::string longName = "refs/heads/" + std::string(3000, 'x');
    const std::string dir = "/var/tmp/korvo.Ab12Cd";
    QB::HelperStatus status;
    ASSERT_TRUE(QB::ParseHelperStatus("error " + longName + " Invalid ref updates: " + dir +
                                          "/refUpdateList, line 1: invalid ref name '" +
                                          longName + "': too long.",
                                      &status));
    const std::string line = QB::GitRefusalLine(status, {kZero, a, longName}, dir);
    EXPECT_EQ(line, " ! [remote rejected] " + a + " -> " + std::string(128, 'x') +
                        "... (Invalid ref updates: refUpdateList, line 1: invalid ref name: too long.)");
    // A short name is named as the depot names it.
    ASSERT_TRUE(QB::ParseHelperStatus("error refs/heads/main cannot lock ref 'refs/heads/main'",
                                      &status));
    EXPECT_EQ(QB::GitRefusalLine(status, update, dir),
              " ! [remote rejected] " + a + " -> main (cannot lock ref 'refs/heads/main')");
}

TEST_F(PreReceiveTest, GitThatCannotStartRefusesAndCleansUp) {
    setenv("PATH", (root + "/nothing").c_str(), 1);
    std::string out;
    EXPECT_THROW(Run(idA + " " + idB + " refs/heads/main\n", "", 0, &out), QB::QbGeneralException);
    ExpectNothingLeft();
}

TEST_F(PreReceiveTest, NoPrivateDirectoryNoPush) {
    setenv("TMPDIR", (root + "/missing").c_str(), 1);
    std::string out;
    EXPECT_THROW(Run(idA + " " + idB + " refs/heads/main\n", "", 0, &out), QB::QbGeneralException);
    EXPECT_FALSE(QB::IsFile((root + "/args").c_str()));
    EXPECT_EQ(nullptr, getenv("KORVO_RCVPACK_DIR"));
}

// Whatever receive-pack would refuse after the hook refuses the whole push
// before anything is forwarded, in Git's words; the refs stay as they were.
TEST_F(PreReceiveTest, WhatReceivePackWouldRefuseIsRefusedBeforeTheDepot) {
    const std::string missing(40, '1');
    const std::string create = kZero + " " + idA + " refs/heads/new\n";  // fine on its own
    const struct {
        const char *what;
        std::vector<std::string> settings;
        std::string input;
        std::string says;
    } cases[] = {
        {"deleting the branch HEAD names", {}, idA + " " + kZero + " refs/heads/main\n",
         "refusing to delete the current branch: refs/heads/main"},
        {"the same beside a fine update", {}, create + idA + " " + kZero + " refs/heads/main\n",
         "refusing to delete the current branch: refs/heads/main"},
        {"the same, refused in so many words", {"receive.denyDeleteCurrent=refuse"},
         idA + " " + kZero + " refs/heads/main\n",
         "refusing to delete the current branch: refs/heads/main"},
        {"the same, a true value", {"receive.denyDeleteCurrent=on"},
         idA + " " + kZero + " refs/heads/main\n",
         "refusing to delete the current branch: refs/heads/main"},
        {"deleting a branch with denyDeletes", {"receive.denyDeletes=true"},
         idA + " " + kZero + " refs/heads/side\n", "denying ref deletion for refs/heads/side"},
        {"a non-fast-forward with denyNonFastForwards", {"receive.denyNonFastForwards=1"},
         idB + " " + idA + " refs/heads/topic\n",
         "denying non-fast-forward refs/heads/topic (you should pull first)"},
        {"a tree for a branch with denyNonFastForwards", {"receive.denyNonFastForwards=yes"},
         idB + " " + tree + " refs/heads/topic\n", "bad sha1 objects for refs/heads/topic"},
        {"a hidden ref", {"transfer.hideRefs=refs/hidden"}, kZero + " " + idA + " refs/hidden/x\n",
         "deny updating a hidden ref: refs/hidden/x"},
        {"a hidden ref deleted", {"receive.hideRefs=refs/tags/"},
         idB + " " + kZero + " refs/tags/gone\n", "deny deleting a hidden ref: refs/tags/gone"},
        {"one level below refs/", {}, kZero + " " + idA + " refs/x\n",
         "refusing to create funny ref 'refs/x' remotely"},
        {"a name outside refs/", {}, create + kZero + " " + idA + " HEAD\n",
         "refusing to create funny ref 'HEAD' remotely"},
        {"a name with a blank", {}, kZero + " " + idA + " refs/heads/a b\n" + create,
         "refusing to create funny ref 'refs/heads/a b' remotely"},
        {"a name with a control character", {}, kZero + " " + idA + " refs/heads/ma\fin\n",
         "refusing to create funny ref 'refs/heads/ma%0cin' remotely"},
        {"an object that did not arrive", {}, kZero + " " + missing + " refs/heads/ghost\n",
         "unpack should have generated " + missing + ", but I can't find it!"},
        // The ref store's own checks, with the ref as it is now.
        {"a ref no longer at its old id", {}, idB + " " + idA + " refs/heads/main\n",
         "cannot lock ref 'refs/heads/main': is at " + idA + " but expected " + idB},
        {"a new ref that exists", {}, kZero + " " + idB + " refs/heads/main\n",
         "cannot lock ref 'refs/heads/main': reference already exists"},
        {"a ref gone meanwhile", {}, idA + " " + idB + " refs/heads/gone\n",
         "cannot lock ref 'refs/heads/gone': unable to resolve reference 'refs/heads/gone'"},
        {"a name below a branch", {}, kZero + " " + idA + " refs/heads/main/sub\n",
         "cannot lock ref 'refs/heads/main/sub': 'refs/heads/main' exists; cannot create "
         "'refs/heads/main/sub'"},
        {"a tree for a branch", {}, kZero + " " + tree + " refs/heads/t\n",
         "cannot update ref 'refs/heads/t': trying to write non-commit object " + tree +
             " to branch 'refs/heads/t'"},
        // Another writer's lock, which a new ref meets as every other.
        {"a new ref locked by another writer", {}, create,
         "cannot lock ref 'refs/heads/new': Unable to create '" + repo +
             "/./refs/heads/new.lock': File exists."},
        // The depot compares every update with the ref's old id: an update
        // with neither id is refused by the ref's name.
        {"an update without ids", {}, create + kZero + " " + kZero + " refs/heads/side\n",
         "refusing to delete refs/heads/side without its old object id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClearConfig();
        Config(c.settings);
        const std::string lock = repo + "/refs/heads/new.lock";
        if (std::string(c.what) == "a new ref locked by another writer") std::ofstream(lock).close();
        std::string out;
        EXPECT_EQ(1, Run(c.input, "", 0, &out));
        unlink(lock.c_str());
        EXPECT_EQ("error: " + c.says + "\n", out);
        EXPECT_FALSE(Pushed());
        EXPECT_EQ(refsBefore, Refs());
        ExpectNothingLeft();
    }
}

// What receive-pack takes goes to the depot.
TEST_F(PreReceiveTest, WhatReceivePackTakesIsForwarded) {
    const struct {
        const char *what;
        std::vector<std::string> settings;
        std::string input;
    } cases[] = {
        {"deleting HEAD's branch, allowed", {"receive.denyDeleteCurrent=warn"},
         idA + " " + kZero + " refs/heads/main\n"},
        {"deleting HEAD's branch, ignored", {"receive.denyDeleteCurrent=Ignore"},
         idA + " " + kZero + " refs/heads/main\n"},
        {"deleting HEAD's branch, a false value", {"receive.denyDeleteCurrent=false"},
         idA + " " + kZero + " refs/heads/main\n"},
        {"deleting another branch", {}, idA + " " + kZero + " refs/heads/side\n"},
        {"deleting a tag with denyDeletes", {"receive.denyDeletes=true"},
         idB + " " + kZero + " refs/tags/gone\n"},
        {"a forced non-fast-forward", {}, idB + " " + idA + " refs/heads/topic\n"},
        {"a tag moved back with denyNonFastForwards", {"receive.denyNonFastForwards=true"},
         idB + " " + idA + " refs/tags/gone\n"},
        {"a hidden folder's exception", {"transfer.hideRefs=refs/heads", "receive.hideRefs=!refs/heads/new"},
         kZero + " " + idA + " refs/heads/new\n"},
        {"a name that only begins like a hidden one", {"transfer.hideRefs=refs/heads/ne"},
         kZero + " " + idA + " refs/heads/new\n"},
        // A ref whose old object the repository lacks is deleted without
        // comparing, gone or not.
        {"deleting a ref that is not there", {}, std::string(40, '2') + " " + kZero +
                                                     " refs/heads/nothere\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClearConfig();
        Config(c.settings);
        std::string out;
        EXPECT_EQ(0, Run(c.input, "", 0, &out));
        EXPECT_EQ("", out);
        EXPECT_TRUE(Pushed());
        EXPECT_EQ(refsBefore, Refs());
        ExpectNothingLeft();
    }
}

// A deletion without ids of a ref that is not there is receive-pack's to
// warn of ("deleting a non-existent ref"): the push goes on, and the
// depot is not asked to delete it.
TEST_F(PreReceiveTest, DeletingARefThatIsNotThereIsNotForwarded) {
    const std::string nothere = kZero + " " + kZero + " refs/heads/nothere\n";
    const struct {
        const char *what;
        std::string input, sent;
    } cases[] = {
        {"beside an update", kZero + " " + idA + " refs/heads/new\n" + nothere,
         "push +" + idA + ":refs/heads/new\n"},
        {"alone", nothere, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(0, Run(c.input, "", 0, &out));
        EXPECT_EQ("", out);
        EXPECT_EQ("origin v9qb://x/depot/repo.git\n" + c.sent, Sent());
        EXPECT_EQ(refsBefore, Refs());
        ExpectNothingLeft();
    }
}

TEST_F(PreReceiveTest, ReceiveSettingsAndNamesAsGitReadsThem) {
    const struct {
        const char *value;  // null: a key without a value
        bool is;
    } bools[] = {{nullptr, true}, {"", false},   {"true", true}, {"YES", true},  {"On", true},
                 {"false", false}, {"no", false}, {"OFF", false}, {"0", false}, {"1", true},
                 {"-1", true},     {"2k", true},  {"0k", false},  {"maybe", true}};
    for (const auto &b : bools) {
        SCOPED_TRACE(b.value ? b.value : "(none)");
        const std::string value = b.value ? b.value : "";
        EXPECT_EQ(b.is, QB::GitConfigBool(b.value ? &value : nullptr));
    }

    const std::string z(1, '\0');
    const QB::ReceiveSettings settings = QB::ParseReceiveSettings(
        "receive.denydeletes\nyes" + z + "receive.denydeletes\nno" + z +  // the last one counts
        "receive.denynonfastforwards" + z + "receive.denydeletecurrent\nWARN" + z +
        "transfer.hiderefs\nrefs/a//" + z + "receive.hiderefs" + z +  // without a value: none
        "receive.hiderefs\n!refs/a/b" + z);
    EXPECT_FALSE(settings.denyDeletes);
    EXPECT_TRUE(settings.denyNonFastForwards);
    EXPECT_FALSE(settings.denyDeleteCurrent);
    EXPECT_EQ((QB::StrVec{"refs/a", "!refs/a/b"}), settings.hideRefs);
    EXPECT_TRUE(QB::ParseReceiveSettings("").denyDeleteCurrent);
    EXPECT_TRUE(QB::ParseReceiveSettings("receive.denydeletecurrent\nupdateInstead" + z)
                    .denyDeleteCurrent);

    const struct {
        const char *ref;
        bool hidden;
    } hidden[] = {{"refs/a", true},     {"refs/a/x", true},  {"refs/ab", false},
                  {"refs/a/b", false},  {"refs/a/b/c", false}, {"refs/a/bc", true},
                  {"refs/heads/x", false}};
    for (const auto &h : hidden) {
        SCOPED_TRACE(h.ref);
        EXPECT_EQ(h.hidden, QB::RefIsHidden(h.ref, settings.hideRefs));
    }
    EXPECT_TRUE(QB::RefIsHidden("refs/x/y", {"^refs/x"}));
    EXPECT_FALSE(QB::RefIsHidden("refs/x/y", {"refs/x", "!^refs/x"}));

    for (const char *funny : {"HEAD", "refs/x", "heads/x/y", "refs/heads/x.lock", "refs/heads/a..b",
                              "refs/heads/", "refs//x"})
        EXPECT_TRUE(QB::IsFunnyRefName(funny)) << funny;
    for (const char *fine : {"refs/heads/x", "refs/-x/y", "refs/heads/@", "refs/notes/a/b"})
        EXPECT_FALSE(QB::IsFunnyRefName(fine)) << fine;
}

// The lock that the service hands down is taken on its descriptor and held
// after the hook has ended, through receive-pack's ref updates; a number
// that names another file does not count, and the hook then locks the
// repository for its own run.
TEST_F(PreReceiveTest, TheHandedOverLockOutlivesTheHook) {
    const std::string lockFile = repo + "/" + QB::kRepoSyncLockName;
    std::ofstream(lockFile).close();
    auto lockedElsewhere = [&] {
        const int probe = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(probe, 0);
        const bool locked = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
        return locked;
    };
    const std::string update = idA + " " + idB + " refs/heads/main\n";
    std::string out;
    {
        QB::RepoLockHandOver handOver;
        ASSERT_TRUE(handOver.Open(lockFile));
        ASSERT_NE(nullptr, getenv(QB::kRepoLockFdVariable));
        EXPECT_FALSE(lockedElsewhere());
        EXPECT_EQ(0, Run(update, "", 0, &out));
        EXPECT_TRUE(lockedElsewhere());
        log.Take();
    }
    // Released with the service's descriptor, whoever still holds the file.
    EXPECT_FALSE(lockedElsewhere());
    EXPECT_EQ(nullptr, getenv(QB::kRepoLockFdVariable));

    const int other = open((root + "/input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    for (const std::string &given : {std::to_string(other), std::string("12x"), std::string("-1")}) {
        SCOPED_TRACE(given);
        setenv(QB::kRepoLockFdVariable, given.c_str(), 1);
        EXPECT_EQ(0, Run(update, "", 0, &out));
        EXPECT_TRUE(log.Take().find("no lock of the repository was handed over") != std::string::npos);
        EXPECT_FALSE(lockedElsewhere());
        EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
        flock(other, LOCK_UN);
    }
    close(other);
}

// The service's check of the commands as the client sent them: a name
// that the hook's input shows split into two fine updates, or that the
// check could not read whole, refuses the push before anything is pushed,
// and the log names the name with its control bytes encoded.
TEST_F(PreReceiveTest, WhatTheClientSentDecides) {
    const std::string victim = kZero + " " + idB + " refs/heads/victim\n";
    const std::string main = idA + " " + idB + " refs/heads/main\n";
    const std::string split = "refs/heads/victim\n" + idA + " " + idB + " refs/heads/main";
    const struct {
        const char *what;
        std::string check;
        std::string says;
    } cases[] = {
        {"a name with a line feed",
         "funny " + std::to_string(split.size()) + "\n" + split + "\nend\n",
         "refusing to create funny ref 'refs/heads/victim%0a" + idA + " " + idB +
             " refs/heads/main' remotely"},
        {"a check without its end", "",
         "the push's commands could not be checked as the client sent them"},
        {"a check that is none", "garbage\n",
         "the push's commands could not be checked as the client sent them"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Check(c.check);
        std::string out;
        EXPECT_EQ(1, Run(victim + main, "", 0, &out));
        EXPECT_EQ("error: " + c.says + "\n", out);
        EXPECT_FALSE(Pushed());
        const std::string logged = log.Take();
        EXPECT_NE(logged.find("push refused: " + c.says), std::string::npos) << logged;
        EXPECT_EQ(refsBefore, Refs());
        ExpectNothingLeft();
    }
    // A descriptor that is no pipe is no check either.
    setenv(QB::kPushCheckFdVariable, "0", 1);
    std::string out;
    EXPECT_EQ(1, Run(main, "", 0, &out));
    EXPECT_FALSE(Pushed());
    EXPECT_NE(log.Take().find("push refused: the push's commands could not be checked"),
              std::string::npos);
    unsetenv(QB::kPushCheckFdVariable);
    // What Git refuses of a whole update is told to the client and logged once.
    Check("end\n");
    EXPECT_EQ(1, Run(idB + " " + idA + " refs/heads/main\n", "", 0, &out));
    EXPECT_NE(out.find("cannot lock ref 'refs/heads/main'"), std::string::npos) << out;
    EXPECT_FALSE(Pushed());
    const std::string refused = log.Take();
    const size_t first = refused.find("push refused: cannot lock ref 'refs/heads/main'");
    EXPECT_NE(first, std::string::npos) << refused;
    EXPECT_EQ(refused.find("push refused", first + 1), std::string::npos) << refused;
    Check("end\n");
    EXPECT_EQ(0, Run(main, "", 0, &out));
    EXPECT_TRUE(Pushed());
}

// Without --atomic receive-pack makes the updates one at a time, in
// order: a deletion makes room for a creation in the folder it empties (a
// branch renamed into or out of a folder).  An atomic push, or one whose
// check is not there, is one transaction, which Git refuses.
TEST_F(PreReceiveTest, DeletionsMakeRoomForLaterCreations) {
    for (const char *ref : {"refs/heads/feature/x/y", "refs/heads/feature/z"})
        Shell("git --git-dir=" + repo + " update-ref " + ref + " " + idA);
    refsBefore = Refs();
    const std::string into = idA + " " + kZero + " refs/heads/feature/x/y\n" + kZero + " " + idB +
                             " refs/heads/feature/x\n";
    const std::string outOf = idA + " " + kZero + " refs/heads/side\n" + kZero + " " + idB +
                              " refs/heads/side/v1\n";
    const std::string clashX = "cannot lock ref 'refs/heads/feature/x': 'refs/heads/feature/x/y' "
                               "exists; cannot create 'refs/heads/feature/x'";
    const struct {
        const char *what;
        const char *check;  // null: none
        std::string input;
        std::string says;   // empty: forwarded
    } cases[] = {
        {"a rename into a folder", "end\n", into, ""},
        {"a rename out of a folder", "end\n", outOf, ""},
        {"both, and an update", "end\n", into + outOf + idA + " " + idB + " refs/heads/main\n", ""},
        {"atomic", "atomic\nend\n", into, clashX},
        {"no check", nullptr, into, clashX},
        {"the creation before the deletion", "end\n",
         kZero + " " + idB + " refs/heads/feature/x\n" + idA + " " + kZero +
             " refs/heads/feature/x/y\n",
         clashX},
        {"a ref that stays", "end\n",
         idA + " " + kZero + " refs/heads/feature/z\n" + kZero + " " + idB +
             " refs/heads/main/sub\n",
         "cannot lock ref 'refs/heads/main/sub': 'refs/heads/main' exists; cannot create "
         "'refs/heads/main/sub'"},
        {"a creation of the same push in the way", "end\n",
         into + kZero + " " + idB + " refs/heads/feature/x/w\n",
         "cannot lock ref 'refs/heads/feature/x/w': 'refs/heads/feature/x' exists; cannot create "
         "'refs/heads/feature/x/w'"},
        {"a tree for the branch", "end\n",
         idA + " " + kZero + " refs/heads/feature/x/y\n" + kZero + " " + tree +
             " refs/heads/feature/x\n",
         "cannot update ref 'refs/heads/feature/x': trying to write non-commit object " + tree +
             " to branch 'refs/heads/feature/x'"},
        {"the deleted ref moved meanwhile", "end\n",
         idB + " " + kZero + " refs/heads/feature/x/y\n" + kZero + " " + idB +
             " refs/heads/feature/x\n",
         "cannot lock ref 'refs/heads/feature/x/y': is at " + idA + " but expected " + idB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.check) Check(c.check);
        std::string out;
        EXPECT_EQ(c.says.empty() ? 0 : 1, Run(c.input, "", 0, &out));
        EXPECT_EQ(c.says.empty() ? "" : "error: " + c.says + "\n", out);
        EXPECT_EQ(c.says.empty(), Pushed());
        EXPECT_EQ(refsBefore, Refs());
        ExpectNothingLeft();
        unsetenv(QB::kPushCheckFdVariable);
    }
    std::vector<bool> after;
    EXPECT_EQ("", QB::SequentialNameClash({{idA, kZero, "refs/a/b"}, {kZero, idB, "refs/a"}},
                                          {"refs/a/b", "refs/c"}, &after));
    EXPECT_EQ((std::vector<bool>{false, true}), after);
}

// A hook that SIGKILL ended left its folder: the next hook sweeps it once
// nothing changed in it for an hour and no hook holds it.  Whatever else
// lies there stays.
TEST_F(PreReceiveTest, StaleHandOverFoldersAreSwept) {
    const std::string tmp = root + "/tmp";
    auto folder = [&](const std::string &name, const QB::StrVec &files, bool old) {
        const std::string dir = tmp + "/" + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        for (const std::string &file : files) std::ofstream(dir + "/" + file) << "update x\n";
        if (!old) return dir;
        const struct timeval then[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        for (const std::string &file : files) utimes((dir + "/" + file).c_str(), then);
        utimes(dir.c_str(), then);
        return dir;
    };
    const std::string stale = folder("korvo.aaaaaa", {"refUpdateInput"}, true);
    const std::string staleBoth = folder("korvo.bbbbbb", {"refUpdateInput", "refUpdateList"}, true);
    const std::string young = folder("korvo.cccccc", {"refUpdateInput"}, false);
    const std::string other = folder("korvo.dddddd", {"refUpdateInput", "pack.pack"}, true);
    const std::string empty = folder("korvo.eeeeee", {}, true);
    const std::string named = folder("korvo.ffffffg", {"refUpdateInput"}, true);
    const std::string held = folder("korvo.hhhhhh", {"refUpdateInput"}, true);
    const int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(0, flock(lock, LOCK_EX));
    std::string out;
    EXPECT_EQ(0, Run(idA + " " + idB + " refs/heads/main\n", "", 0, &out));
    close(lock);
    const std::string logged = log.Take();
    for (const std::string &gone : {stale, staleBoth}) {
        EXPECT_FALSE(QB::IsDir(gone.c_str())) << gone;
        EXPECT_NE(logged.find("removed the stale hand-over folder " + gone + "\n"),
                  std::string::npos)
            << logged;
    }
    for (const std::string &kept : {young, other, empty, named, held})
        EXPECT_TRUE(QB::IsDir(kept.c_str())) << kept;
    EXPECT_EQ(1, QB::RemoveStaleHandOvers(tmp, QB::kHandOverMaxAge));  // held no longer
    EXPECT_FALSE(QB::IsDir(held.c_str()));
}

}  // namespace
