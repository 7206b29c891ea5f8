// What the tests of the mirror commands share: the stand-in with depots
// "d" and "e", a private repository cache as working directory, file://
// upstreams with commits made on demand, and mirrors set up the way mirror
// add leaves them (a bare cache repository with its remote "upstream", the
// lock and log files, the settings stored through the repository spec).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "mirror/mirrorchannel.h"
#include "remote-v9qb/callgit.h"
#include "tests/cmd/cmdrun.h"
#include "tests/mirror/mirrortest.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "v9client/createrepo.h"

namespace mirrorcmd {

class StoreCmd : public QB::Cmd {
public:
    using Cmd::Cmd;
    int operator()() override { return 0; }
};

class MirrorCmdTest : public v9test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        Admin({"depot", "add", "e", "--type", "graph"});
        cache = base + "/cache";
        upstreams = base + "/up";
        std::filesystem::create_directories(cache);
        std::filesystem::create_directories(upstreams);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(cache);
        config.reposDir = cache;
        ServiceConfig(config);
        config.serverId = "korvo-1";
        config.authGroup = mirrortest::OwnGroup();
        // Names no other run uses: the request semaphores are named after them.
        tag = std::to_string(getpid()) + "x" + std::to_string(++counter);
    }
    void TearDown() override {
        for (const std::string &repo : made) QB::RemoveMirrorSemaphore(repo);
        std::filesystem::current_path(previous);
        ServerTest::TearDown();
    }

    // Git in dir, or fails the test.
    QB::StrVec Git(const QB::StrVec &args, const std::string &dir = "") {
        // Some tests hand the repositories to another user.
        QB::StrVec all = {"-c", "safe.directory=*"};
        if (!dir.empty()) all.insert(all.end(), {"-C", dir});
        all.insert(all.end(), {"-c", "user.name=t", "-c", "user.email=t@example.com"});
        all.insert(all.end(), args.begin(), args.end());
        int status = -1;
        QB::StrVec out = QB::CallGit(all, "", &status);
        EXPECT_EQ(0, status) << QB::Join(all, " ") << "\n" << QB::Join(out, "\n");
        return out;
    }

    // A bare upstream with one commit; its file:// URL.
    std::string Upstream(const std::string &name) {
        const std::string path = upstreams + "/" + name;
        Git({"init", "-q", "--bare", "-b", "main", path});
        NewCommit(path);
        return "file://" + path;
    }

    // One more commit on the upstream's main; its id.
    std::string NewCommit(const std::string &upstreamPath) {
        const std::string work = base + "/work";
        if (!std::filesystem::exists(work)) Git({"init", "-q", "-b", "main", work});
        Git({"commit", "-q", "--allow-empty", "-m", "c"}, work);
        Git({"push", "-q", "-f", upstreamPath, "HEAD:refs/heads/main"}, work);
        return Git({"rev-parse", "HEAD"}, work).at(0);
    }

    // The commit of main in a cache repository, "" when none.
    std::string CacheMain(const std::string &repo) {
        int status = -1;
        QB::StrVec out = QB::CallGit({"-c", "safe.directory=*", "-C", repo, "rev-parse", "--verify", "-q", "refs/heads/main"},
                                     "", &status);
        return status == 0 && !out.empty() ? out[0] : "";
    }

    // A mirror as mirror add leaves it; returns its cache directory
    // ("d/<name><tag>.git").  gitUrl: the remote "upstream" ("" for none).
    std::string Mirror(const std::string &name, const std::string &upstreamUrl,
                       const std::string &status = "enabled", const std::string &gitUrl = "*",
                       const std::string &depot = "d") {
        const std::string repo = depot + "/" + name + tag + ".git";
        made.push_back(repo);
        Git({"init", "-q", "--bare", repo});
        const std::string remote = gitUrl == "*" ? upstreamUrl : gitUrl;
        if (!remote.empty()) {
            Git({"remote", "add", "--mirror=fetch", "upstream", remote}, repo);
            if (remote.compare(0, 7, "file://") == 0) Git({"fetch", "-q", "upstream"}, repo);
        }
        mirrortest::WriteText(repo + "/.mirror.lock", "");
        mirrortest::WriteText(repo + "/.mirror.log", "");
        QB::MirrorConfig record;
        record.repoName = repo;
        record.upstreamUrl = record.fetchUrl = upstreamUrl;
        record.downstreamRepo = "//" + repo;
        record.secretToken = kToken;
        record.status = status;
        record.hideFetchUrl = "false";
        std::unique_ptr<QB::Cmd> store = Command<StoreCmd>(1, repo);
        EXPECT_TRUE(store->StoreMirrorConfig(record));
        return repo;
    }

    // A command of the request kind (1 command line, 0 CGI).
    template <class C>
    std::unique_ptr<C> Command(int isCommandLine, const std::string &repo = "",
                                     const std::string &user = "", const QB::StrVec &args = {}) {
        envs.emplace_back(new QB::Env(isCommandLine));
        QB::Env &env = *envs.back();
        env.mEnvVars.clear();
        env.mRepoName = repo;
        env.mUser = user;
        env.mPassword = user.empty() ? "" : user + "-pw";
        env.mArgs = args;
        return std::unique_ptr<C>(new C(config, env));
    }
    QB::Env &LastEnv() { return *envs.back(); }

    // The spec field of a repository as the server holds it.
    std::string SpecField(const std::string &repo, const std::string &field) {
        QB::StrMap fields;
        QB::CreateRepo conversation(&settings);
        EXPECT_TRUE(conversation.ReadRepo(fields, "//" + repo, nullptr));
        auto it = fields.find(field);
        return it == fields.end() ? "" : it->second;
    }

    static constexpr const char *kToken = "0b1f7d0e-3c2a-4d7b-9a51-2f1e6c8d9b00";
    QB::Config config;
    std::string cache, upstreams, tag;
    std::vector<std::string> made;
    std::vector<std::unique_ptr<QB::Env>> envs;
    std::filesystem::path previous;
    static inline int counter = 0;
};

// Runs f with standard input reading text, as a CGI request body.
inline void WithStdin(const std::string &text, const std::function<void()> &f) {
    char path[] = "/tmp/korvo-body-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    const int saved = dup(0);
    dup2(fd, 0);
    close(fd);
    struct Restore {
        int saved;
        ~Restore() {
            dup2(saved, 0);
            close(saved);
        }
    } restore{saved};
    f();
}

}  // namespace mirrorcmd
