// MD5 digests of server files, kept between sessions in DIR/digests (the
// stand-in forks for every connection, so memory would not last).  A kept
// digest is used only for the same file (device and inode) with the same
// size, modification and change times; and it is kept only when the file
// did not change while it was digested and its last change lies well
// before the digest began, so any later write gives it another change
// time (which no one can set back).  The file is replaced whole through a
// rename, so a reader sees the old list or the new one.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileStamp &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
};

// The stamp of an open regular file, or false.
bool StampOf(int fd, FileStamp *out);
// The wall clock in nanoseconds, the clock file times come from.
int64_t WallClockNs();

// Files below this size are digested each time: it costs less than the list.
const int64_t kKeptDigestFrom = 1 << 20;
// The most files the list holds; the oldest go first.
const size_t kKeptDigests = 256;
// How long before the digest began the file must have last changed.
const int64_t kSettledNs = 2000000000;

// The kept MD5 of path for that stamp, or empty.
std::string KeptDigest(const std::string &root, const std::string &path, const FileStamp &stamp);

// Keeps md5 of path, digested from began (WallClockNs) on, the file's stamp
// being before when it began and after when it ended; does nothing for a
// file that changed meanwhile or too shortly before.  Best effort.
void KeepDigest(const std::string &root, const std::string &path, const FileStamp &before,
                const FileStamp &after, int64_t began, const std::string &md5);

// Drops what is kept for path.
void ForgetDigest(const std::string &root, const std::string &path);

}  // namespace standin
