// A loopback port of the test's own that refuses every connection: bound
// while the object lives, never listening, so that nothing else on the
// host (a server deployed on a well-known port, another test) answers there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testport {

class ClosedPort {
public:
    ClosedPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            number = ntohs(a.sin_port);
    }
    ~ClosedPort()
    {
        if (fd >= 0)
            close(fd);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    // 0 when no port could be had.
    int Number() const { return number; }
    // "127.0.0.1:PORT".
    std::string Address() const { return "127.0.0.1:" + std::to_string(number); }

private:
    int fd = -1;
    int number = 0;
};

// A loopback port of the test's own that listens and never answers: the
// system completes each connection, nobody reads or writes (a stopped
// server).  With a full queue (full), the one connection it takes is the
// test's own and every later one is never completed (a host that drops the
// handshake).
class SilentPort {
public:
    explicit SilentPort(bool full = false)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            listen(fd, full ? 0 : 16) != 0)
            return;
        if (full) {
            // A queue of length 0 holds one connection: this one.
            filler = socket(AF_INET, SOCK_STREAM, 0);
            if (filler < 0 || connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                return;
        }
        number = ntohs(a.sin_port);
    }
    ~SilentPort()
    {
        for (int d : {filler, fd})
            if (d >= 0)
                close(d);
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;

    // 0 when no port could be had.
    int Number() const { return number; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(number); }

private:
    int fd = -1;
    int filler = -1;
    int number = 0;
};

}  // namespace testport
