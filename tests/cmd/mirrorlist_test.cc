// Mirror list and set-remote against the stand-in: what the list shows of
// each mirror (masked URLs, the disabled mark, caution lines, repositories
// without a record last), what set-remote changes in the settings and in
// Git (and only outside a dry run), where credentials go, the skip cases,
// and over HTTP only the mirrors of depots the user administers.
#include <sys/stat.h>

#include <filesystem>

#include "cmd/qbcmdmirrorwebhooklist.h"
#include "cmd/qbcmdmirrorwebhooksetremote.h"
#include "tests/cmd/mirrorcmdtest.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

using namespace mirrorcmd;
using v9test::Has;

namespace {

class MirrorList : public MirrorCmdTest {
protected:
    std::string List(int isCommandLine = 1, const std::string &user = "") {
        DebugCapture quiet;
        std::unique_ptr<QB::CmdMirrorWebhookList> cmd =
            Command<QB::CmdMirrorWebhookList>(isCommandLine, "", user);
        std::string out;
        EXPECT_EQ(0, cmdtest::RunCaptured(*cmd, &out));
        return out;
    }
    // The report; the exit status must be status: 0 when every mirror to
    // move was moved (or would be), 1 when one was left for a failure.
    std::string SetRemote(const std::string &from, const std::string &to, bool dryRun,
                          int isCommandLine = 1, const std::string &user = "", int status = 0) {
        DebugCapture quiet;
        std::unique_ptr<QB::CmdMirrorWebhookSetRemote> cmd =
            Command<QB::CmdMirrorWebhookSetRemote>(isCommandLine, "", user, {from, to});
        LastEnv().mDryRun = dryRun;
        std::string out;
        EXPECT_EQ(status, cmdtest::RunCaptured(*cmd, &out)) << out;
        // The lines of the command's own failures.
        logged.clear();
        const std::string lines = quiet.Take();
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            end = end == std::string::npos ? lines.size() : end + 1;
            const std::string line = lines.substr(at, end - at);
            if (line.find(" --mirrorhooks ") != std::string::npos) logged += line;
            at = end;
        }
        return out;
    }
    // What the last SetRemote wrote to the log.
    std::string logged;
    std::string GitUrl(const std::string &repo) {
        QB::MirrorConfig record;
        record.repoName = repo;
        return QB::GitUpstreamUrl(record);
    }
    void Form(const std::string &form) {
        v9test::Raw repo(&settings);
        repo.Run("repo", {"-i"}, form);
        ASSERT_FALSE(repo.HasError()) << repo.ErrorText();
    }
    // "//d/name<tag>", as the list shows a mirror.
    std::string Shown(const std::string &repo) { return "//" + repo.substr(0, repo.size() - 4); }
};

TEST_F(MirrorList, MasksUrlsMarksDisabledMirrorsAndCautions) {
    EXPECT_EQ("No mirrored repos.\n", List());

    const std::string p = Mirror("p", "https://alice:pw@host.example/p.git", "enabled",
                                 "https://host.example/p.git");
    const std::string q = Mirror("q", "https://TOKEN@host.example/q.git", "disabled",
                                 "https://other.example/q.git");
    const std::string r = Mirror("r", "https://host.example/r.git", "enabled", "");
    EXPECT_EQ(Shown(p) + " <<< https://alice:******@host.example/p.git\n" +
                  // A user name alone: the scheme's ":" is the last one.
                  Shown(q) + " <<< https:******@host.example/q.git [disabled]\n" +
                  "# Caution: " + Shown(q) +
                  "'s urls differ: R:https://host.example/q.git G:https://other.example/q.git\n" +
                  // No remote "upstream": nothing after "G:".
                  Shown(r) + " <<< https://host.example/r.git\n" + "# Caution: " + Shown(r) +
                  "'s urls differ: R:https://host.example/r.git G:\n\n",
              List());
}

// A depot that answers the list with an error has listed nothing: the
// command fails with its words, on the command line and over HTTP, and
// set-remote changes nothing.
TEST_F(MirrorList, ADepotErrorIsNoEmptyList) {
    const std::string p = Mirror("pe", "https://host.example/pe.git");
    server.Fault("repos-error", "1");
    const std::string said = "Error: unable to list the mirrored repos: Fault repos-error is set: "
                             "this command fails.";
    for (int isCommandLine : {1, 0}) {
        SCOPED_TRACE(isCommandLine);
        DebugCapture quiet;
        const std::string user = isCommandLine ? "" : "alice";
        std::unique_ptr<QB::CmdMirrorWebhookList> list =
            Command<QB::CmdMirrorWebhookList>(isCommandLine, "", user);
        std::unique_ptr<QB::CmdMirrorWebhookSetRemote> setRemote =
            Command<QB::CmdMirrorWebhookSetRemote>(isCommandLine, "", user,
                                                  {"https://host.example/", "https://new.example/"});
        for (QB::Cmd *cmd : {static_cast<QB::Cmd *>(list.get()), static_cast<QB::Cmd *>(setRemote.get())}) {
            std::string out;
            try {
                cmdtest::RunCaptured(*cmd, &out);
                ADD_FAILURE() << "taken: " << out;
            } catch (const QB::QbV9Exception &e) {
                EXPECT_EQ(QB::V9OtherError, e.Code());
                EXPECT_EQ(said, std::string(e.what()));
            }
            EXPECT_FALSE(Has(out, "No mirrored repos.")) << out;
        }
    }
    EXPECT_EQ("https://host.example/pe.git", SpecField(p, "MirroredFrom"));
    EXPECT_EQ("https://host.example/pe.git", GitUrl(p));
}

TEST_F(MirrorList, RepositoriesWithoutARecordComeLast) {
    // Listed by the server before the mirror, but not mirrored here.
    Form("Repo: //d/a0" + tag + "\nMirroredFrom: https://u:pw@host.example/a0.git\n");
    Form("Repo: //d/a1" + tag + "\nMirroredFrom: https://host.example/a1.git\n");
    std::filesystem::create_directories("d/a1" + tag + ".git");
    mirrortest::WriteText("d/a1" + tag + ".git/.mirror.config", "{ broken");
    // A server that keeps the settings in the local file.
    server.Fault("server-level", "50");
    const std::string z = Mirror("z", "https://host.example/z.git");
    EXPECT_EQ(Shown(z) + " <<< https://host.example/z.git\n" + "//d/a0" + tag +
                  " <<< https://host.example/a0.git  ... Not mirrored by this Korvo instance ( no "
                  "mirror config )\n" +
                  "//d/a1" + tag + " <<< https://host.example/a1.git <<< Error: Invalid mirror config\n\n",
              List());
}

TEST_F(MirrorList, OverHttpOnlyTheMirrorsOfDepotsTheUserAdministers) {
    const std::string d = Mirror("hd", "https://host.example/hd.git");
    const std::string e = Mirror("he", "https://host.example/he.git", "enabled", "*", "e");
    Admin({"graph-perm", "add", "admin", "user", "alice", "//d"});
    Admin({"graph-perm", "add", "write-all", "user", "alice", "//e"});

    EXPECT_EQ("Status: 200 OK\nContent-Type: text/plain\n\n" + Shown(d) +
                  " <<< https://host.example/hd.git\n\n",
              List(0, "alice"));
    EXPECT_EQ("Status: 200 OK\nContent-Type: text/plain\n\nNo mirrored repos.\n", List(0, "bob"));

    // set-remote leaves the other depot's mirror alone, and bob's request
    // changes nothing.
    EXPECT_EQ("Status: 200 OK\nContent-Type: text/plain\n\nNo mirrored repos.\n",
              SetRemote("https://host.example/", "https://new.example/", false, 0, "bob"));
    const std::string report = SetRemote("https://host.example/", "https://new.example/", false, 0, "alice");
    EXPECT_TRUE(Has(report, Shown(d) + ": updating git remote ")) << report;
    EXPECT_FALSE(Has(report, Shown(e))) << report;
    EXPECT_EQ("https://new.example/hd.git", SpecField(d, "MirroredFrom"));
    EXPECT_EQ("https://host.example/he.git", SpecField(e, "MirroredFrom"));
    EXPECT_EQ("https://host.example/he.git", GitUrl(e));
}

TEST_F(MirrorList, SetRemoteDryRunThenRealRun) {
    const std::string from = "file://" + upstreams + "/", to = "file://" + base + "/moved/";
    const std::string s1 = Mirror("s1", Upstream("s1.git")), s2 = Mirror("s2", Upstream("s2.git"));

    const std::string header =
        "This is a report of a trial run. No MirroredFrom urls are changed.\n"
        "Execute without the '-n' option to update the urls.\n\n";
    EXPECT_EQ(header + Shown(s1) + ": updating remote url from " + from + "s1.git to " + to +
                  "s1.git\n" + Shown(s2) + ": updating remote url from " + from + "s2.git to " +
                  to + "s2.git\n",
              SetRemote(from, to, true));
    EXPECT_EQ(from + "s1.git", SpecField(s1, "MirroredFrom"));
    EXPECT_EQ(from + "s1.git", GitUrl(s1));

    EXPECT_EQ(Shown(s1) + ": updating git remote " + from + "s1.git to " + to + "s1.git\n" +
                  Shown(s2) + ": updating git remote " + from + "s2.git to " + to + "s2.git\n",
              SetRemote(from, to, false));
    for (const std::string &repo : {s1, s2}) {
        const std::string name = repo.substr(repo.rfind('/') + 1, 2);
        EXPECT_EQ(to + name + ".git", SpecField(repo, "MirroredFrom"));
        EXPECT_EQ(to + name + ".git", GitUrl(repo));
        // Still a mirror remote.
        EXPECT_EQ("+refs/*:refs/*", Git({"config", "remote.upstream.fetch"}, repo).at(0));
    }
}

TEST_F(MirrorList, SetRemoteKeepsCredentialsInTheCacheRepositoryOnly) {
    const std::string c = Mirror("c", "https://host.example/c.git");
    const std::string report =
        SetRemote("https://host.example/", "https://u:p%40ss@new.example/", false);
    EXPECT_EQ(Shown(c) + ": updating git remote https://host.example/c.git to "
                         "https://new.example/c.git\n",
              report);
    EXPECT_EQ("https://new.example/c.git", SpecField(c, "MirroredFrom"));
    EXPECT_EQ("https://new.example/c.git", GitUrl(c));
    const std::string file = c + "/.mirror.credentials";
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // What Git asks its credential helper for the new upstream.
    int status = -1;
    const QB::StrVec filled = QB::CallGit(
        {"-C", c, "credential", "fill"}, "protocol=https\nhost=new.example\npath=c.git\n\n", &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(Has(QB::Join(filled, "\n"), "username=u\npassword=p@ss")) << QB::Join(filled, "\n");
    // A fetch that fails must not make Git erase them.
    QB::CallGit({"-C", c, "credential", "reject"},
                "protocol=https\nhost=new.example\nusername=u\npassword=p@ss\n\n", &status);
    EXPECT_TRUE(std::filesystem::exists(file));

    // A new upstream without credentials: the old ones go, for no other
    // host may be offered them.
    EXPECT_EQ(Shown(c) + ": updating git remote https://new.example/c.git to "
                         "https://third.example/c.git\n",
              SetRemote("https://new.example/", "https://third.example/", false));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ("https://third.example/c.git", GitUrl(c));
    QB::CallGit({"-C", c, "config", "--get", "credential.helper"}, "", &status);
    EXPECT_EQ(1, status);
}

// Over HTTP the new URL is an http or https one, as for mirror add: a local
// path would copy whatever the service account can read into the depot.
TEST_F(MirrorList, SetRemoteOverHttpTakesOnlyHttpUpstreams) {
    const std::string w = Mirror("w", "https://host.example/w.git");
    Admin({"graph-perm", "add", "admin", "user", "alice", "//d"});
    const std::string other = Upstream("other.git");
    for (const std::string &to :
         QB::StrVec{other, other.substr(7), "ssh://git@127.0.0.1/w.git", "git://127.0.0.1/w.git",
                    "ext::sh -c touch% " + base + "/pwned", ""}) {
        SCOPED_TRACE(to);
        DebugCapture quiet;
        std::unique_ptr<QB::CmdMirrorWebhookSetRemote> cmd =
            Command<QB::CmdMirrorWebhookSetRemote>(0, "", "alice", {"https://host.example/", to});
        std::string out;
        try {
            cmdtest::RunCaptured(*cmd, &out);
            ADD_FAILURE() << "taken: " << out;
        } catch (const QB::QbHttpException &e) {
            EXPECT_EQ(QB::HttpBadRequest, e.Code());
            EXPECT_EQ("Error: over HTTP an upstream URL must be an http or https URL: " + to,
                      std::string(e.what()));
        }
        EXPECT_EQ("https://host.example/w.git", SpecField(w, "MirroredFrom"));
        EXPECT_EQ("https://host.example/w.git", GitUrl(w));
    }
    EXPECT_FALSE(std::filesystem::exists(base + "/pwned"));

    const std::string report =
        SetRemote("https://host.example/", "http://127.0.0.1:9/", false, 0, "alice");
    EXPECT_TRUE(Has(report, Shown(w) + ": updating git remote https://host.example/w.git to "
                                       "http://127.0.0.1:9/w.git\n"))
        << report;
    EXPECT_EQ("http://127.0.0.1:9/w.git", GitUrl(w));
}

TEST_F(MirrorList, SetRemoteSkips) {
    const std::string k = Mirror("k", "https://host2.example/k.git", "enabled",
                                 "https://elsewhere.example/k.git");
    const std::string n = Mirror("n", "https://host2.example/n.git", "disabled", "");
    const std::string o = Mirror("o", "https://host2.example/host2.example/o.git");
    EXPECT_EQ(" Skipping " + Shown(k) +
                  " : urls differ: R:https://host2.example/k.git G:https://elsewhere.example/k.git "
                  "C:https://host2.example/k.git\n" +
                  // No Git URL is no reason to skip; but there is no remote to remove.
                  Shown(n) + " Failed removing old git repo remote " + QB::GetGitPath() +
                  " remote remove upstream\n" +
                  // Only the first occurrence is replaced.
                  Shown(o) + ": updating git remote https://host2.example/host2.example/o.git to "
                             "https://new2.example/host2.example/o.git\n",
              SetRemote("https://host2.example", "https://new2.example", false, 1, "", 1));
    // Each mirror left as it was is a line of the log that names the command.
    EXPECT_EQ(QB::ProgramName() + " --mirrorhooks setremote failed:  Skipping " + Shown(k) +
                  " : urls differ: R:https://host2.example/k.git G:https://elsewhere.example/k.git "
                  "C:https://host2.example/k.git\n" +
                  QB::ProgramName() + " --mirrorhooks setremote failed: " + Shown(n) +
                  " Failed removing old git repo remote " + QB::GetGitPath() +
                  " remote remove upstream\n",
              logged);
    EXPECT_EQ("https://host2.example/k.git", SpecField(k, "MirroredFrom"));
    EXPECT_EQ("https://elsewhere.example/k.git", GitUrl(k));
    EXPECT_EQ("https://new2.example/n.git", SpecField(n, "MirroredFrom"));
    EXPECT_EQ("", GitUrl(n));

    // The server finds the text inside the URLs, but none begins with it.
    EXPECT_EQ("No mirrored repos.\n", SetRemote("host2.example", "x", false));
    EXPECT_EQ("No mirrored repos.\n", SetRemote("https://nowhere.example/", "x", false));

    // Another instance's mirror is no failure of this one; a record that
    // cannot be read is.  (A server that keeps the settings in the local file.)
    server.Fault("server-level", "50");
    Form("Repo: //d/x" + tag + "\nMirroredFrom: https://host3.example/x.git\n");
    EXPECT_EQ("//d/x" + tag + " <<< Not mirrored by this Korvo instance ( no mirror config ). Skipping.\n",
              SetRemote("https://host3.example/", "https://new3.example/", false));
    EXPECT_EQ("", logged);
    std::filesystem::create_directories("d/x" + tag + ".git");
    mirrortest::WriteText("d/x" + tag + ".git/.mirror.config", "{ broken");
    EXPECT_EQ("//d/x" + tag + " <<< Error: Invalid mirror config. Skipping.\n",
              SetRemote("https://host3.example/", "https://new3.example/", false, 1, "", 1));
    EXPECT_EQ(QB::ProgramName() + " --mirrorhooks setremote failed: //d/x" + tag +
                  " <<< Error: Invalid mirror config. Skipping.\n",
              logged);
}

TEST(MirrorListMask, DisplayPattern) {
    const struct {
        const char *url, *shown;
    } cases[] = {
        {"https://alice:pw@host/r.git", "https://alice:******@host/r.git"},
        {"https://TOKEN@host/r.git", "https:******@host/r.git"},
        {"https://host/r.git", "https://host/r.git"},
        {"git@host:o/r.git", "git@host:o/r.git"},
        {"ssh://git@host:22/r.git", "ssh:******@host:22/r.git"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.shown, QB::MaskListedUrl(c.url)) << c.url;
}

}  // namespace
