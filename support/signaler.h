// The process-wide SIGINT owner: runs registered clean-up callbacks (newest
// first) and exits with status 255, or only records the interrupt while a
// critical section has blocked it.
#pragma once

#include <termios.h>

#include <atomic>
#include <mutex>

class Signaler {
public:
    constexpr Signaler() {}

    // Installs the SIGINT handler unless another (foreign) handler was
    // already installed, which then stays in charge.
    void Catch();
    void Ignore();

    void AddHandler(void (*fn)(void *), void *data);
    void RemoveHandler(void *data);

    void Block();
    void Unblock();

    void Disable() { disabled = 1; }
    void Enable() { disabled = 0; }
    int IsDisabled() const { return disabled; }

    // An interrupt arrived while not blocked / while blocked.
    int Caught() const { return caught; }
    int IsPending() const { return pending; }

    std::mutex *GetMutex() { return &mutex; }

    // Body of the SIGINT handler; also callable directly.
    void Interrupt();

private:
    struct Entry {
        Entry *next;
        void (*fn)(void *);
        void *data;
    };

    // SIGINT is blocked on the calling thread while the list is locked, so
    // the handler can never wait for a lock its own thread holds.
    class Locked;

    Entry *handlers = nullptr;
    std::atomic<int> blockCount{0};
    std::atomic<int> disabled{0};
    std::atomic<int> caught{0};
    std::atomic<int> pending{0};
    std::mutex mutex;
};

extern Signaler signaler;

// Terminal echo off on standard input for as long as the object lives (while
// a password is typed); restored on destruction and on interrupt.
class NoEcho {
public:
    NoEcho();
    ~NoEcho();
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    static void OnInterrupt(void *self);
    void Restore();

    struct termios current;
    struct termios saved;
    bool haveTerminal;
    int registered;
};
