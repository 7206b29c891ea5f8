#include "standin/repolock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin {

std::string RepoLock::CheckedName(const std::string &repo)
{
    if (repo.size() < 5 || repo.size() > 1024 || repo.compare(0, 2, "//") != 0)
        return std::string();
    std::string rest = repo.substr(2);
    int components = 0;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string c = rest.substr(start, end - start);
        if (c.empty() || c[0] == '.' || c[0] == '-')
            return std::string();
        for (char ch : c)
            if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '.' || ch == '_' || ch == '-'))
                return std::string();
        components++;
        start = end + 1;
    }
    return components >= 2 ? rest : std::string();
}

bool RepoLock::Acquire(const std::string &root, const std::string &repo, int waitMs,
                       std::string *why)
{
    Release();
    std::string name = CheckedName(repo);
    if (name.empty()) {
        *why = "invalid repository name '" + repo + "'";
        return false;
    }
    // The folders on the way, each private.
    std::string path = root + "/locks";
    size_t pos = 0;
    for (;;) {
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            break;
        path = root + "/locks/" + name.substr(0, slash);
        pos = slash + 1;
    }
    std::string file = root + "/locks/" + name + ".lock";
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    for (int waited = 0;; waited += 10) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + file + ": " + std::strerror(errno);
            break;
        }
        if (waited >= waitMs) {
            *why = "repository " + repo + " is busy (its refs are being changed)";
            break;
        }
        usleep(10 * 1000);
    }
    close(fd);
    fd = -1;
    return false;
}

void RepoLock::Release()
{
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        close(fd);
    }
    fd = -1;
}

}  // namespace standin
