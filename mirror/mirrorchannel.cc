#include "mirror/mirrorchannel.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <ostream>

#include "mirror/mirrorconfig.h"
#include "support/digest.h"
#include "support/strbuf.h"
#include "util/qblog.h"

namespace QB {

namespace {

namespace bip = boost::interprocess;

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

}  // namespace

std::string MirrorSemaphoreName(const std::string &dir) {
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
    // An escaped name never holds "%h", so the two forms cannot meet.
    if (name.size() > kMaxSemaphoreName) name = "%h" + Sha256Hex(dir);
    return name;
}

void sendRequest(const std::string &dir) {
    const std::string name = MirrorSemaphoreName(dir);
    gLog3 << "sendRequest " << name << std::endl;
    bip::named_semaphore semaphore(bip::open_or_create, name.c_str(), 0, bip::permissions(0644));
    semaphore.post();
    writeMirrorLog(dir, "sent request");
}

bool receiveRequest(const std::string &dir) {
    const std::string name = MirrorSemaphoreName(dir);
    gLog3 << "receiveRequest for " << name << std::endl;
    bool received = false;
    try {
        bip::named_semaphore semaphore(bip::open_only, name.c_str());
        const boost::posix_time::ptime deadline =
            boost::posix_time::second_clock::universal_time() + boost::posix_time::seconds(1);
        received = semaphore.timed_wait(deadline);
    } catch (const bip::interprocess_exception &) {
        received = false;
    }
    writeMirrorLog(dir, received ? "received request" : "no remaining requests");
    return received;
}

void clearRequests(const std::string &dir) {
    const std::string name = MirrorSemaphoreName(dir);
    gLog3 << "clearRequests for " << name << std::endl;
    try {
        bip::named_semaphore semaphore(bip::open_only, name.c_str());
        while (semaphore.try_wait()) {
        }
    } catch (const bip::interprocess_exception &) {
    }
    writeMirrorLog(dir, "cleared all requests");
}

void RemoveMirrorSemaphore(const std::string &dir) {
    try {
        bip::named_semaphore::remove(MirrorSemaphoreName(dir).c_str());
    } catch (const std::exception &) {
    }
}

std::string BuildV9qbUrl(const std::string &user, const std::string &port,
                         const std::string &repo) {
    return "v9qb://" + user + "@" + port + "/" + repo;
}

}  // namespace QB
