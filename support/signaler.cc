#include "support/signaler.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

Signaler signaler;

namespace {
// The disposition found before ours, restored when an interrupt is handled.
struct sigaction previous;
bool havePrevious = false;

extern "C" void OnSigint(int) {
    signaler.Interrupt();
}

bool IsOurs(const struct sigaction &sa) {
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == OnSigint;
}

// Installed during static initialisation of any program that links us.
struct CatchAtStart {
    CatchAtStart() { signaler.Catch(); }
} catchAtStart;
}  // namespace

class Signaler::Locked {
public:
    explicit Locked(std::mutex &m) : m(m) {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        m.lock();
    }
    ~Locked() {
        m.unlock();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

private:
    std::mutex &m;
    sigset_t old;
};

void Signaler::Catch() {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, &old) != 0) return;
    if (IsOurs(old)) return;
    bool foreign =
        (old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (foreign) {
        // A host installed its own handler: it stays in charge.
        sigaction(SIGINT, &old, nullptr);
        return;
    }
    // After our own Ignore() the disposition from before that still counts.
    if (!havePrevious || old.sa_handler != SIG_IGN) {
        previous = old;
        havePrevious = true;
    }
}

void Signaler::Ignore() {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, &old) == 0 && !IsOurs(old) && !havePrevious) {
        previous = old;
        havePrevious = true;
    }
}

void Signaler::AddHandler(void (*fn)(void *), void *data) {
    if (disabled) return;
    Entry *entry = new Entry{nullptr, fn, data};
    Locked lock(mutex);
    entry->next = handlers;
    handlers = entry;
}

void Signaler::RemoveHandler(void *data) {
    if (disabled) return;
    Entry *found = nullptr;
    {
        Locked lock(mutex);
        for (Entry **p = &handlers; *p; p = &(*p)->next) {
            if ((*p)->data == data) {
                found = *p;
                *p = found->next;
                break;
            }
        }
    }
    delete found;
}

void Signaler::Block() {
    Locked lock(mutex);
    blockCount++;
}

void Signaler::Unblock() {
    Locked lock(mutex);
    if (blockCount > 0) blockCount--;
}

void Signaler::Interrupt() {
    // Only lock-free atomics, sigaction, the list lock and _exit here: the
    // lock is never held by this thread (SIGINT is blocked while it is).
    if (blockCount > 0) {
        pending = 1;
        return;
    }
    caught = 1;
    if (!disabled) {
        if (havePrevious) sigaction(SIGINT, &previous, nullptr);
        // Detach the list so that a callback may remove itself.
        mutex.lock();
        Entry *list = handlers;
        handlers = nullptr;
        mutex.unlock();
        for (Entry *p = list; p; p = p->next) p->fn(p->data);
    }
    _exit(255);
}

NoEcho::NoEcho() : haveTerminal(false), registered(0) {
    if (tcgetattr(0, &saved) == 0) {
        haveTerminal = true;
        current = saved;
        current.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(0, TCSANOW, &current);
    }
    signaler.AddHandler(OnInterrupt, this);
    registered = 1;
}

NoEcho::~NoEcho() {
    Restore();
    ssize_t r = write(1, "\n", 1);
    (void)r;
    if (registered) signaler.RemoveHandler(this);
}

void NoEcho::Restore() {
    if (haveTerminal) tcsetattr(0, TCSANOW, &saved);
}

// Restores the terminal rather than deleting the object: it may live on the
// caller's stack, and the process exits right after the callbacks.
void NoEcho::OnInterrupt(void *self) {
    NoEcho *ne = static_cast<NoEcho *>(self);
    ne->registered = 0;
    ne->Restore();
}
