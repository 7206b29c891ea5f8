/*
 * Holds the first n callers until all have come or the time is up. Each one appends a byte to a
 * shared file under an exclusive lock, then polls the file's size without the lock. Late callers
 * add nothing and return at once.
 */
#include "standin/barrier.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace standin {

namespace {

// Closes the descriptor whatever way the wait ends.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

int Arrived(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int>(st.st_size) : -1;
}

}  // namespace

std::string BarrierFile(const std::string &root, const std::string &kind)
{
    return root + "/barrier-" + kind;
}

bool MeetAtBarrier(const std::string &root, const std::string &kind, int n, int waitSeconds,
                   BarrierOutcome *out, std::string *why)
{
    *out = BarrierOutcome();
    const std::string path = BarrierFile(root, kind);
    Fd f{open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0 || flock(f.fd, LOCK_EX) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    // Counting and appending share one lock, so no two callers get the same number. With n = 3, a
    // size of 2 makes this arrival 3; the next caller finds 3 and does not wait.
    const int before = Arrived(f.fd);
    if (before >= 0 && before < n) {
        if (write(f.fd, "+", 1) != 1) {
            *why = path + ": " + strerror(errno);
            return false;
        }
        out->waited = true;
        out->arrival = before + 1;
    }
    // Released before the wait, or the others could not add their bytes.
    flock(f.fd, LOCK_UN);
    if (!out->waited) {
        out->arrived = before;
        return true;
    }
    // The others are sessions of this process or of others: the file's
    // size is what they share.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        out->arrived = Arrived(f.fd);
        if (out->arrived >= n) {
            out->met = true;
            return true;
        }
        // Running out of time still returns true, with met left false; the size is read first, so
        // a wait of 0 looks once.
        if (std::chrono::steady_clock::now() >= end)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace standin
