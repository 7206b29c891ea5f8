// Test helpers of the mirror files: a private repository cache as working
// directory, child processes, and the kernel's view of waiting locks.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "mirror/mirrorchannel.h"
#include "mirror/mirrorconfig.h"
#include "util/qbutils.h"

namespace mirrortest {

inline std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh repository cache that is the working directory while it lives,
// holding one repository directory whose name no other run uses, so the
// semaphore named after it is this test's alone.
class Cache {
public:
    Cache() {
        char pattern[] = "/tmp/korvo-mirror-test.XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) return;
        root = made;
        previous = QB::GetCwd();
        if (chdir(root.c_str()) != 0) root.clear();
        repo = "t" + std::to_string(getpid()) + "-" + root.substr(root.rfind('.') + 1) +
               "/repo.git";
        std::filesystem::create_directories(repo);
    }
    ~Cache() {
        QB::RemoveMirrorSemaphore(repo);
        if (!previous.empty() && chdir(previous.c_str()) != 0) return;
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // An empty file in the repository directory (what mirror add makes).
    void Touch(const std::string &name) const { WriteText(repo + "/" + name, ""); }

    std::string root;
    std::string repo;

private:
    std::string previous;
};

// The group of this process (what a mirror file may be given); empty when
// it has no name.
inline std::string OwnGroup() {
    const struct group *g = getgrgid(getegid());
    return g ? g->gr_name : "";
}

// A complete mirror record of the cache directory repo, pushed to downstream.
inline QB::MirrorConfig SampleRecord(const std::string &repo, const std::string &downstream) {
    QB::MirrorConfig r;
    r.repoName = repo;
    r.fetchUrl = "https://alice:s3cret@github.com/o/r.git";
    r.upstreamUrl = r.fetchUrl;
    r.downstreamRepo = downstream;
    r.secretToken = "0b1f7d0e-3c2a-4d7b-9a51-2f1e6c8d9b00";
    r.excludedBranches = "wip";
    r.status = "enabled";
    r.hideFetchUrl = "false";
    return r;
}

// Runs body in a child process; its return value is the exit status.
inline pid_t Spawn(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 99;
        }
        _exit(status);
    }
    return pid;
}

inline int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once the kernel lists pid as waiting for a file lock (of the kind
// /proc/locks names: POSIX for fcntl, FLOCK for flock); false after a
// generous limit.
inline bool WaitUntilBlockedOnLock(pid_t pid, const std::string &kind = "POSIX") {
    const std::string waiter = "-> " + kind;
    const std::string owner = " " + std::to_string(pid) + " ";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        std::istringstream locks(ReadText("/proc/locks"));
        std::string line;
        while (std::getline(locks, line))
            if (line.find(waiter) != std::string::npos && line.find(owner) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace mirrortest
