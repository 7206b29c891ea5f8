// Where the LFS object commands keep an object's bytes until they are known
// to be the object: nothing of them outlives a request that did not store
// them, however korvo ends.
//
// An upload goes into a file without a name (O_TMPFILE) where the file
// system allows it, which gets the object's name only once it is whole
// and right; where it does not, and whenever the depot has to read or
// write the file by its name, the file is a named one in a private place,
// removed by its owner, by korvo's signal handler (remote-v9qb/interrupt.h)
// and, after a korvo that was killed outright, by the sweep of stale
// temporaries before the next transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "remote-v9qb/interrupt.h"

namespace QB {

class LfsTempFile {
public:
    LfsTempFile() = default;
    ~LfsTempFile();
    LfsTempFile(const LfsTempFile &) = delete;
    LfsTempFile &operator=(const LfsTempFile &) = delete;

    // A new empty file in dir, read-only once it has a name: unnamed unless
    // named is true or the file system cannot make one.  False with errno
    // set.
    bool Create(const std::string &dir, bool named);
    // Writes all of data; false with errno set.
    bool Write(const char *data, size_t length);
    // The named file's path; empty for an unnamed one.
    const std::string &Path() const { return mPath; }
    // Gives the file the name target, whose directory must exist.  True
    // also when target is there already (another request stored the same
    // object).  False with errno set; the file is still this object's.
    bool Place(const std::string &target);

private:
    void Discard();

    int mFd = -1;
    std::string mPath;
    std::unique_ptr<RemoveOnInterrupt> mGuard;
};

// A private directory (0700) for a file the depot writes by its name,
// removed with everything in it by the destructor or the signal handler.
class LfsTempDir {
public:
    LfsTempDir() = default;
    ~LfsTempDir();
    LfsTempDir(const LfsTempDir &) = delete;
    LfsTempDir &operator=(const LfsTempDir &) = delete;

    // A new directory in dir; false with errno set.
    bool Create(const std::string &dir);
    const std::string &Path() const { return mPath; }

private:
    std::string mPath;
    std::unique_ptr<RemoveOnInterrupt> mGuard;
};

// The stale temporaries of an hour or more ago.
const int64_t kLfsTempMaxAge = 3600;

// Removes the entries of dir (files, and directories with what they hold)
// in which nothing changed for maxAgeSeconds: what a korvo ended by
// SIGKILL left.  Returns how many went.
int RemoveStaleLfsTemporaries(const std::string &dir, int64_t maxAgeSeconds);

}  // namespace QB
