// Transports for tests of the buffered stream: a scripted one that plays a
// fixed input and records what was written, and one over a socket pair that
// moves bytes both ways with select, as a socket transport does.
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/nettransport.h"
#include "support/error.h"
#include "support/msgs.h"

// Plays input from memory and keeps everything written in sent, so a test can examine both the
// bytes and the buffers it was handed. It never sets an error; the end of the input shows as zero
// bytes moved.
class ScriptedTransport : public NetTransport {
public:
    // piece caps a single read, so small values force short reads; the default of 1 << 30 is in
    // practice no cap.
    explicit ScriptedTransport(std::string in = std::string(), int piece = 1 << 30)
        : input(std::move(in)), maxPiece(piece) {}

    int IsAlive() override { return alive; }
    int IsSocketTransport() override { return 0; }
    StrPtr *GetAddress(int) override { return &address; }
    StrPtr *GetPeerAddress(int) override { return &address; }
    bool IsAccepted() override { return false; }
    void Send(const char *b, int n, Error *) override { sent.append(b, n); }
    // Ignores gateBytes, unlike SendOrReceive: the gate holds back duplex reads only.
    int Receive(char *b, int n, Error *) override {
        int k = Available(n);
        memcpy(b, input.data() + readPos, k);
        readPos += k;
        return k;
    }
    void Close() override {}
    void SetBreak(KeepAlive *) override {}
    int GetSendBuffering() override { return 4096; }
    int GetRecvBuffering() override { return 4096; }
    int DuplexWait() override { return 7; }
    int DirectReadSize() override { return directRead; }

    // Writes everything pending; reads one piece when there is room.  The
    // input only flows once at least gateBytes were written (a peer that
    // answers requests).
    int SendOrReceive(NetIoPtrs &io, Error *, Error *) override {
        // Recorded before anything moves, so the entry shows the ranges as the caller passed them.
        // The pointers are for comparing with known buffers; the memory behind them may be gone by
        // the time a test looks.
        Call c;
        c.sendNext = io.sendNext;
        c.sendLength = static_cast<int>(io.sendEnd - io.sendNext);
        c.recvNext = io.recvNext;
        c.recvSpace = static_cast<int>(io.recvEnd - io.recvNext);
        c.sentBefore = static_cast<int>(sent.size());
        calls.push_back(c);

        bool moved = false;
        if (io.sendEnd > io.sendNext) {
            sent.append(io.sendNext, io.sendEnd - io.sendNext);
            io.sendNext = io.sendEnd;
            moved = true;
        }
        // sent already includes this call's write, so with gateBytes 5 a call that writes the
        // fifth byte can also read the answer.
        if (io.recvEnd > io.recvNext && static_cast<int>(sent.size()) >= gateBytes) {
            int k = Available(static_cast<int>(io.recvEnd - io.recvNext));
            memcpy(io.recvNext, input.data() + readPos, k);
            readPos += k;
            io.recvNext += k;
            moved = moved || k > 0;
        }
        // Zero means nothing moved: no bytes to send, and no room, no input left or a closed gate.
        return moved;
    }

    struct Call {
        const char *sendNext;
        int sendLength;
        const char *recvNext;
        int recvSpace;
        int sentBefore;
    };

    std::string input;
    size_t readPos = 0;
    int maxPiece;
    int gateBytes = 0;
    int directRead = 0;
    int alive = 1;
    std::string sent;
    std::vector<Call> calls;
    StrBuf address{"scripted"};

private:
    // The smallest of the room, the remaining input and maxPiece. Ten bytes of input with a piece
    // of 4 come out as 4, 4, 2 and then 0.
    int Available(int n) {
        int left = static_cast<int>(input.size() - readPos);
        if (n > left) n = left;
        if (n > maxPiece) n = maxPiece;
        return n;
    }
};

// One end of a socket pair; both directions in one select, like a socket
// transport.  end of stream: 0 without an error.
class SocketPairTransport : public NetTransport {
public:
    // Takes ownership of f. Non-blocking mode matters because a blocking write of a large buffer
    // would wait for the peer to drain it, and two ends writing at once could then wait for each
    // other.
    explicit SocketPairTransport(int f) : fd(f) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPairTransport() override { Close(); }

    // Two connected ends.
    static void Make(SocketPairTransport **a, SocketPairTransport **b) {
        // The caller owns both objects and must delete them; if no pair can be made, both pointers
        // are null.
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            *a = *b = nullptr;
            return;
        }
        *a = new SocketPairTransport(fds[0]);
        *b = new SocketPairTransport(fds[1]);
    }

    int IsAlive() override { return fd >= 0; }
    int IsSocketTransport() override { return 1; }
    StrPtr *GetAddress(int) override { return &address; }
    StrPtr *GetPeerAddress(int) override { return &address; }
    bool IsAccepted() override { return false; }
    void Send(const char *b, int n, Error *e) override {
        NetIoPtrs io;
        io.sendNext = const_cast<char *>(b);
        io.sendEnd = io.sendNext + n;
        // One call may write just a part, so this repeats until all is out; a zero return, after
        // an error or on a closed descriptor, ends it early.
        while (io.sendNext < io.sendEnd && SendOrReceive(io, e, e)) {
        }
    }
    // Waits for a single round of input and returns what came, which may be less than n: -1 on an
    // error, 0 at end of stream or when already closed.
    int Receive(char *b, int n, Error *e) override {
        NetIoPtrs io;
        io.recvNext = b;
        io.recvEnd = b + n;
        SendOrReceive(io, e, e);
        if (e->Test()) return -1;
        return static_cast<int>(io.recvNext - b);
    }
    void Close() override {
        if (fd >= 0) close(fd);
        // Marks the descriptor as gone, so the destructor after an explicit Close doesn't close a
        // number the system has since given to something else.
        fd = -1;
    }
    // Ends the sending direction only: the peer reads end of stream while this end can still
    // receive.
    void Shutdown() override {
        if (fd >= 0) shutdown(fd, SHUT_WR);
    }
    void SetBreak(KeepAlive *) override {}
    int GetSendBuffering() override { return 65536; }
    int GetRecvBuffering() override { return 65536; }
    int GetFd() override { return fd; }

    int SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override {
        // A direction whose error is already set is left out, so the other one can go on. With
        // neither wanted the call returns at once, since select has no timeout here and would wait
        // forever.
        bool wantRead = io.recvEnd > io.recvNext && !re->Test();
        bool wantWrite = io.sendEnd > io.sendNext && !se->Test();
        if (fd < 0 || (!wantRead && !wantWrite)) return 0;
        for (;;) {
            fd_set r, w;
            // select overwrites the sets with its result, so they are rebuilt on each pass.
            FD_ZERO(&r);
            FD_ZERO(&w);
            if (wantRead) FD_SET(fd, &r);
            if (wantWrite) FD_SET(fd, &w);
            if (select(fd + 1, &r, &w, nullptr, nullptr) < 0) {
                if (errno == EINTR) continue;
                re->SysError("select", "socket");
                return 0;
            }
            bool wrote = false;
            if (wantWrite && FD_ISSET(fd, &w)) {
                ssize_t k = write(fd, io.sendNext, io.sendEnd - io.sendNext);
                if (k > 0) {
                    io.sendNext += k;
                    wrote = true;
                    // Counts the writes that moved bytes, not the calls to SendOrReceive.
                    ++writes;
                } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
                    se->Set(MsgRpc::TcpSend);
                    return 0;
                }
            }
            if (wantRead && FD_ISSET(fd, &r)) {
                ssize_t k = read(fd, io.recvNext, io.recvEnd - io.recvNext);
                if (k > 0) {
                    io.recvNext += k;
                    return 1;
                }
                // End of stream gives 0, unless this pass also wrote; then it returns 1, and the
                // next read meets the end of stream again.
                if (k == 0) return wrote;
                if (errno != EAGAIN && errno != EINTR) {
                    re->Set(MsgRpc::TcpRecv);
                    return wrote;
                }
            }
            // Progress in one direction is enough to return; waiting on for input could stall a
            // caller that has more to send. If nothing moved, as after EAGAIN, select runs again.
            if (wrote) return 1;
        }
    }

    int fd;
    int writes = 0;
    StrBuf address{"socketpair"};
};
