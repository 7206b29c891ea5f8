#include "mirror/mirrorchannel.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>

#include "mirror/mirrorconfig.h"
#include "support/digest.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "mirror/mirrorchannel";

// The system keeps a semaphore as the file "sem.<name>", and a file name
// has at most 255 bytes.
const std::string::size_type kMaxSemaphoreName = 240;

std::string Sha256Hex(const std::string &text) {
    SHA256Digester digester;
    digester.Update(StrPtr(text.data(), static_cast<int>(text.size())));
    StrBuf hex;
    digester.Final(&hex);
    return std::string(hex.Text(), static_cast<size_t>(hex.Length()));
}

std::string EscapedDir(const std::string &dir) {
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (const char ch : dir) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '/') {
            name += '-';
        } else if (c == '-' || c == '%' || c < 0x20 || c == 0x7f) {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 0xf];
        } else {
            name += ch;
        }
    }
    return name;
}

// One open named semaphore, closed with the object; errno of a failed open
// in error.
class Semaphore {
public:
    Semaphore(const std::string &dir, bool create) : name("/" + MirrorSemaphoreName(dir)) {
        sem = create ? sem_open(name.c_str(), O_CREAT, 0644, 0) : sem_open(name.c_str(), 0);
        if (sem == SEM_FAILED) {
            error = errno;
            sem = nullptr;
        }
    }
    ~Semaphore() {
        if (sem) sem_close(sem);
    }
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    const std::string name;
    sem_t *sem = nullptr;
    int error = 0;
};

[[noreturn]] void ThrowSemaphoreError(const std::string &what, const Semaphore &semaphore,
                                      const std::string &dir, int error, int line) {
    throw QbGeneralException(GeneralTerminating,
                             "Error: cannot " + what + " the request semaphore " + semaphore.name +
                                 " of " + dir + ": " + strerror(error),
                             kSource, line);
}

}  // namespace

std::string MirrorSemaphoreName(const std::string &root, const std::string &dir) {
    // Semaphores are the whole machine's: the cache root keeps those of
    // two installations apart.
    const std::string prefix = Sha256Hex(root).substr(0, 16) + "-";
    std::string name = EscapedDir(dir);
    // An escaped name never holds "%h", so the two forms cannot meet.
    if (name.size() > kMaxSemaphoreName - prefix.size()) name = "%h" + Sha256Hex(dir);
    return prefix + name;
}

std::string MirrorSemaphoreName(const std::string &dir) {
    return MirrorSemaphoreName(GetCwd(), dir);
}

void sendRequest(const std::string &dir) {
    gLog3 << "sendRequest " << MirrorSemaphoreName(dir) << std::endl;
    Semaphore semaphore(dir, true);
    if (!semaphore.sem) ThrowSemaphoreError("open", semaphore, dir, semaphore.error, __LINE__);
    if (sem_post(semaphore.sem) != 0) ThrowSemaphoreError("post", semaphore, dir, errno, __LINE__);
    writeMirrorLog(dir, "sent request");
}

bool receiveRequest(const std::string &dir, bool logNone) {
    gLog3 << "receiveRequest for " << MirrorSemaphoreName(dir) << std::endl;
    bool received = false;
    Semaphore semaphore(dir, false);
    if (semaphore.sem) {
        // The deadline must come from the clock the wait measures: a coarser
        // one still shows the second a timed-out wait has just ended, and
        // the next wait would end at once.
        struct timespec deadline = {};
        if (clock_gettime(CLOCK_REALTIME, &deadline) == 0) {
            deadline.tv_sec += 1;
            deadline.tv_nsec = 0;
            received = sem_timedwait(semaphore.sem, &deadline) == 0;
        }
    }
    if (received)
        writeMirrorLog(dir, "received request");
    else if (logNone)
        writeMirrorLog(dir, "no remaining requests");
    return received;
}

bool HasPendingRequest(const std::string &dir) {
    Semaphore semaphore(dir, false);
    int count = 0;
    return semaphore.sem && sem_getvalue(semaphore.sem, &count) == 0 && count > 0;
}

void clearRequests(const std::string &dir) {
    gLog3 << "clearRequests for " << MirrorSemaphoreName(dir) << std::endl;
    Semaphore semaphore(dir, false);
    if (semaphore.sem)
        while (sem_trywait(semaphore.sem) == 0 || errno == EINTR) {
        }
    writeMirrorLog(dir, "cleared all requests");
}

void RemoveMirrorSemaphore(const std::string &dir) {
    try {
        sem_unlink(("/" + MirrorSemaphoreName(dir)).c_str());
    } catch (const std::exception &) {
        // No working directory: there is no name to remove either.
    }
}

std::string BuildV9qbUrl(const std::string &user, const std::string &port,
                         const std::string &repo) {
    return "v9qb://" + user + "@" + port + "/" + repo;
}

}  // namespace QB
