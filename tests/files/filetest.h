// Helpers of the file tests: a private scratch directory, raw file access
// that bypasses the classes under test, and tunables set for one scope.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <typeinfo>

#include "support/tunable.h"

namespace filetest {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/fstest.XXXXXX";
        char *d = mkdtemp(tmpl);
        dir = d ? d : "";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + dir + "'";
        int r = system(cmd.c_str());
        (void)r;
    }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }
    const std::string &Path() const { return dir; }

private:
    std::string dir;
};

inline void Spit(const std::string &path, const std::string &data, int mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return;
    ssize_t r = write(fd, data.data(), data.size());
    (void)r;
    close(fd);
    chmod(path.c_str(), mode);
}

inline std::string Slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline int ModeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Runs body in a forked child; answers its exit status (-1 when it did not
// exit normally).
inline int InChild(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Command(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class TunableScope {
public:
    TunableScope(int index, int value) : index(index), saved(Tunables::Value(index)) {
        Tunables::SetValue(index, value);
    }
    ~TunableScope() { Tunables::SetValue(index, saved); }

private:
    int index;
    int saved;
};

class UmaskScope {
public:
    explicit UmaskScope(int mask) : saved(umask(mask)) {}
    ~UmaskScope() { umask(saved); }

private:
    mode_t saved;
};

// The dynamic type of x; taking it through a reference keeps typeid's
// operand free of the smart pointer's operator*, which clang flags.
template <class T>
const std::type_info &TypeOf(const T &x) {
    return typeid(x);
}

}  // namespace filetest
