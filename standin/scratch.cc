/*
 * Holds a command's temporary resources and reads or writes whole blocks at given file offsets.
 * ScratchDir::Make creates a uniquely named directory and keeps its path, which the destructor
 * hands to RemoveTree. Failures are explained through errno, so SysWhy has to run before another
 * call can change it.
 */
#include "standin/scratch.h"

#include <ftw.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>


namespace standin {

Fd &Fd::operator=(Fd &&other)
{
    // Without this check a self-move would close the very descriptor that is to be kept.
    if (this != &other) {
        Close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

void Fd::Close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

namespace {

// FTW_DEPTH reports a directory after its contents, as FTW_DP, so rmdir finds it empty. Returning
// 0 keeps the walk going when one removal fails.
int RemoveOne(const char *path, const struct stat *, int type, struct FTW *)
{
    // Links are removed themselves, never followed (FTW_PHYS).
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

}  // namespace

void RemoveTree(const std::string &path)
{
    // Quietly: the stand-in's standard output may be its connection.
    nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

ScratchDir::~ScratchDir()
{
    if (!path.empty())
        RemoveTree(path);
}

bool ScratchDir::Make(const std::string &root, const std::string &what, std::string *why)
{
    std::string tmp = root + "/tmp";
    // EEXIST is normal: the scratch directories of one root share tmp.
    if (mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = SysWhy("cannot create", tmp);
        return false;
    }
    std::string t = tmp + "/" + what + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        *why = SysWhy("cannot create a directory in", tmp);
        return false;
    }
    path = name.data();
    return true;
}

std::string SysWhy(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAt(int fd, const char *data, size_t n, int64_t offset)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

bool ReadAt(int fd, char *data, size_t n, int64_t offset)
{
    while (n > 0) {
        ssize_t r = pread(fd, data, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        // End of file sets no errno; EIO gives SysWhy a reason to print.
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

}  // namespace standin
