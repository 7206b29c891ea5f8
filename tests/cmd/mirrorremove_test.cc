// Mirror remove against the stand-in: remove disables the mirror, drains
// its requests, waits for the daemon's lock and deletes the local mirror
// files; over HTTP only an admin of the mirror's depot may.  Root is
// refused before any mirror command starts: tests/e2e/mirrorhooks_test.cc.
#include <sys/stat.h>

#include <boost/interprocess/sync/file_lock.hpp>
#include <filesystem>
#include <fstream>

#include "cmd/qbcmdmirrorwebhookremove.h"
#include "mirror/mirrorcredentials.h"
#include "tests/cmd/mirrorcmdtest.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

using namespace mirrorcmd;
using v9test::Has;

namespace {

class MirrorRemove : public MirrorCmdTest {
protected:
    bool Files(const std::string &repo) {
        for (const char *f : {".mirror.lock", ".mirror.log"})
            if (std::filesystem::exists(repo + "/" + f)) return true;
        return false;
    }
    // Remove on the command line: status, standard output and error.
    int Remove(const std::string &repo, std::string *out, std::string *err) {
        DebugCapture quiet;
        std::unique_ptr<QB::CmdMirrorWebhookRemove> cmd = Command<QB::CmdMirrorWebhookRemove>(1, repo);
        testing::internal::CaptureStderr();
        const int status = cmdtest::RunCaptured(*cmd, out);
        *err = testing::internal::GetCapturedStderr();
        logged = quiet.Take();
        return status;
    }
    // What the last Remove wrote to the log.
    std::string logged;
};

std::string Report(const std::string &url, const std::string &repo) {
    // The depot repository as the server names it, without ".git".
    return "Upstream repo: " + url + "\nDownstream repo: //" + repo.substr(0, repo.size() - 4) +
           "\nWebhook URL: /mirrorhooks\nWebhook secret token: ******\n\n"
           "You must still remove the webhook to complete the removal.\n";
}

TEST_F(MirrorRemove, RemoveDisablesDrainsAndDeletesTheFiles) {
    const std::string url = Upstream("a.git");
    const std::string repo = Mirror("a", url);
    QB::sendRequest(repo);
    QB::sendRequest(repo);

    std::string out, err;
    EXPECT_EQ(0, Remove(repo, &out, &err)) << err;
    EXPECT_EQ("Disabling mirroring\nClearing pending updates\nWaiting for daemon to exit...\n"
              "\nMirroring disabled for:\n" + Report(url, repo),
              out);
    EXPECT_FALSE(Files(repo));
    EXPECT_EQ("disabled", SpecField(repo, "KorvoMirrorStatus"));
    // Drained: the log the channel writes to is gone with the others.
    mirrortest::WriteText(repo + "/.mirror.log", "");
    EXPECT_FALSE(QB::receiveRequest(repo));
    // The token itself is shown nowhere.
    EXPECT_FALSE(Has(out, kToken));
    // The cache repository and the depot repository stay.
    EXPECT_TRUE(std::filesystem::exists(repo + "/HEAD"));
    EXPECT_EQ(url, SpecField(repo, "MirroredFrom"));

    // Again: already disabled; nothing is waited for or deleted.
    mirrortest::WriteText(repo + "/.mirror.log", "kept\n");
    EXPECT_EQ(0, Remove(repo, &out, &err)) << err;
    EXPECT_EQ("Disabling mirroring\n\nMirroring is already disabled for:\n" + Report(url, repo), out);
    EXPECT_EQ("kept\n", mirrortest::ReadText(repo + "/.mirror.log"));
}

// The upstream's password lives beside the cache repository: it goes with
// the mirror's other files, and so does the helper that hands it to Git.
TEST_F(MirrorRemove, RemoveTakesTheUpstreamsCredentials) {
    const std::string url = "https://mirror:Pw-551@127.0.0.1:9/r.git";
    const std::string repo = Mirror("c", "https://127.0.0.1:9/r.git", "enabled", "");
    std::string why;
    ASSERT_TRUE(QB::StoreUpstreamCredentials(repo, url, &why)) << why;
    const std::string file = repo + "/.mirror.credentials";
    ASSERT_TRUE(std::filesystem::exists(file));
    auto helpers = [&] {
        int status = -1;
        const QB::StrVec out = QB::CallGit(
            {"-C", repo, "config", "--local", "--get-regexp", "^credential\\..*helper$"}, "", &status);
        // Status 1: none.
        return status == 0 ? QB::Join(out, "\n") : "<status " + std::to_string(status) + ">";
    };
    ASSERT_TRUE(Has(helpers(), "credential.https://127.0.0.1:9.helper")) << helpers();

    std::string out, err;
    EXPECT_EQ(0, Remove(repo, &out, &err)) << err;
    EXPECT_FALSE(Files(repo));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ("<status 1>", helpers());
    // Nothing in the cache repository holds the password any more.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(repo)) {
        if (entry.is_regular_file()) {
            EXPECT_FALSE(Has(mirrortest::ReadText(entry.path().string()), "Pw-551"))
                << entry.path();
        }
    }
}

// While the depot still calls the mirror enabled, its webhooks go on waking
// it: a disabled status the depot refuses to store is a failed removal,
// and the mirror's files stay.
TEST_F(MirrorRemove, ARefusedStatusRemovesNothing) {
    const std::string url = Upstream("k.git");
    const std::string repo = Mirror("k", url);
    QB::sendRequest(repo);
    // Someone else owns the repository now; the service may only read it.
    QB::StrMap spec;
    ASSERT_TRUE(QB::CreateRepo(&settings).ReadRepo(spec, "//" + repo, nullptr));
    spec["Owner"] = "alice";
    ASSERT_TRUE(QB::CreateRepo(&settings).Create(spec, "//" + repo, nullptr));
    Admin({"graph-perm", "clear"});
    Admin({"graph-perm", "add", "read", "user", "korvo", "//..."});

    std::string out, err;
    EXPECT_EQ(1, Remove(repo, &out, &err)) << out;
    EXPECT_TRUE(Has(err, "Error: unable to disable mirroring for repo " + repo +
                             " : the mirror settings could not be stored\n"))
        << err;
    EXPECT_EQ("Disabling mirroring\n", out);
    EXPECT_TRUE(Files(repo));
    EXPECT_EQ("enabled", SpecField(repo, "KorvoMirrorStatus"));
    EXPECT_TRUE(QB::HasPendingRequest(repo));

    // Over HTTP the refusal is an error reply, with no 200 before it.
    Admin({"graph-perm", "add", "admin", "user", "alice", "//d"});
    DebugCapture quiet;
    std::unique_ptr<QB::CmdMirrorWebhookRemove> cmd =
        Command<QB::CmdMirrorWebhookRemove>(0, repo, "alice");
    EXPECT_THROW(cmdtest::RunCaptured(*cmd, &out), QB::QbHttpException);
    EXPECT_FALSE(Has(out, "200")) << out;
    EXPECT_TRUE(Files(repo));
}

TEST_F(MirrorRemove, RemoveWaitsForTheDaemonsLock) {
    const std::string url = Upstream("w.git");
    const std::string repo = Mirror("w", url);
    // The daemon's place: a process holding the lock until told to go.
    int go[2];
    ASSERT_EQ(0, pipe(go));
    const pid_t daemon = mirrortest::Spawn([&] {
        close(go[1]);
        boost::interprocess::file_lock lock((repo + "/.mirror.lock").c_str());
        lock.lock();
        char c;
        return read(go[0], &c, 1) == 0 ? 0 : 1;
    });
    close(go[0]);
    // Until the daemon holds its lock, remove would not wait.
    for (int i = 0; i < 6000; i++) {
        std::ifstream locks("/proc/locks");
        std::string all((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
        if (Has(all, " " + std::to_string(daemon) + " ")) break;
        usleep(10000);
    }
    const std::string outFile = base + "/remove.out";
    const pid_t remover = mirrortest::Spawn([&] {
        close(go[1]);  // the daemon's end is the test's alone
        std::string out, err;
        const int status = Remove(repo, &out, &err);
        mirrortest::WriteText(outFile, out);
        return status;
    });
    ASSERT_TRUE(mirrortest::WaitUntilBlockedOnLock(remover));
    // Still waiting: the files are all there.
    EXPECT_TRUE(Files(repo));
    close(go[1]);
    EXPECT_EQ(0, mirrortest::WaitExit(daemon));
    EXPECT_EQ(0, mirrortest::WaitExit(remover));
    EXPECT_FALSE(Files(repo));
    EXPECT_TRUE(Has(mirrortest::ReadText(outFile), "\nMirroring disabled for:\n"));
}

TEST_F(MirrorRemove, WithoutAMirrorRecord) {
    // At a server level that keeps the settings in the local file, a
    // missing and a broken file are told apart.
    server.Fault("server-level", "50");
    const std::string repo = "d/none" + tag + ".git";
    std::filesystem::create_directories(repo);
    std::string out, err;
    EXPECT_EQ(1, Remove(repo, &out, &err));
    EXPECT_EQ("Error: unable to remove mirror configuration for repo " + repo +
                  " : Missing mirror config\n",
              err);
    EXPECT_EQ("", out);
    // The log line names the command; the request's prefix names the
    // repository (tests/e2e/mirrorhooks_test.cc).
    EXPECT_EQ(QB::ProgramName() +
                  " --mirrorhooks remove failed: Error: unable to remove mirror configuration "
                  "for repo " + repo + " : Missing mirror config\n",
              logged);

    mirrortest::WriteText(repo + "/.mirror.config", "{\"upstream_url\": ");
    EXPECT_EQ(1, Remove(repo, &out, &err));
    EXPECT_TRUE(Has(err, " : Invalid mirror config\n")) << err;

    // Over HTTP (the admin of depot d): 400 with the message.
    Admin({"graph-perm", "add", "admin", "user", "alice", "//d"});
    std::filesystem::remove(repo + "/.mirror.config");
    DebugCapture quiet;
    std::unique_ptr<QB::CmdMirrorWebhookRemove> cmd =
        Command<QB::CmdMirrorWebhookRemove>(0, repo, "alice");
    try {
        cmdtest::RunCaptured(*cmd, &out);
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbHttpException &e) {
        EXPECT_EQ(QB::HttpBadRequest, e.Code());
        EXPECT_EQ("Error: unable to remove mirror configuration for repo " + repo +
                      " : Missing mirror config",
                  std::string(e.what()));
    }
}

TEST_F(MirrorRemove, OverHttpOnlyAnAdminOfTheMirrorsDepot) {
    const std::string url = Upstream("h.git");
    const std::string repo = Mirror("h", url);
    Admin({"graph-perm", "add", "admin", "user", "bob", "//e"});
    Admin({"graph-perm", "add", "write-all", "user", "bob", "//d"});
    Admin({"graph-perm", "add", "admin", "user", "alice", "//d"});

    // bob administers another depot, and may only write this one.
    DebugCapture quiet;
    std::string out;
    std::unique_ptr<QB::CmdMirrorWebhookRemove> refused =
        Command<QB::CmdMirrorWebhookRemove>(0, repo, "bob");
    try {
        cmdtest::RunCaptured(*refused, &out);
        ADD_FAILURE() << "bob removed a mirror";
    } catch (const QB::QbHttpException &e) {
        EXPECT_EQ(QB::HttpForbidden, e.Code());
        EXPECT_EQ(403, e.HttpStatus());
    }
    EXPECT_EQ("", out);
    EXPECT_TRUE(Files(repo));
    EXPECT_EQ("enabled", SpecField(repo, "KorvoMirrorStatus"));

    std::unique_ptr<QB::CmdMirrorWebhookRemove> cmd =
        Command<QB::CmdMirrorWebhookRemove>(0, repo, "alice");
    EXPECT_EQ(0, cmdtest::RunCaptured(*cmd, &out));
    EXPECT_EQ("Status: 200 OK\nContent-Type: text/plain\n\n\nMirroring disabled for:\n" +
                  Report(url, repo),
              out);
    EXPECT_FALSE(Files(repo));
}

}  // namespace
