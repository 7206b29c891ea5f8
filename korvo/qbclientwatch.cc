#include "korvo/qbclientwatch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "remote-v9qb/interrupt.h"

namespace QB {

namespace {

bool gOwnGroup = false;

const int kEndSignals[] = {SIGHUP, SIGTERM, SIGPIPE};

// Async-signal-safe: what the request had under way is undone (temporary
// files, see remote-v9qb/interrupt.h), then the signal goes to the whole
// group, korvo included, which then ends as the signal's default says.
void EndRequest(int sig) {
    UndoOnInterrupt();
    signal(sig, SIG_DFL);
    if (gOwnGroup)
        kill(0, sig);
    else
        raise(sig);
}

// Asking for no event still reports a hang-up or an error: the server
// closed its end (a pipe's reader, or the socket).  The Git stream on the
// same descriptor is never read here.  The signal is handled on the
// request's own thread (this one blocks it), so that what that thread is
// making is registered or not, never half.
void *Watch(void *) {
    for (;;) {
        pollfd out = {STDOUT_FILENO, 0, 0};
        const int n = poll(&out, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (out.revents & POLLNVAL)) return nullptr;
        if (out.revents & (POLLHUP | POLLERR)) {
            syslog(LOG_WARNING, "the client went away: the request ends");
            kill(gOwnGroup ? 0 : getpid(), SIGTERM);
            return nullptr;
        }
    }
}

}  // namespace

void WatchClient() {
    // A terminal's foreground group is left alone.
    if (isatty(STDIN_FILENO)) return;
    gOwnGroup = getpgrp() == getpid() || setpgid(0, 0) == 0;

    struct sigaction sa = {};
    sa.sa_handler = EndRequest;
    sigemptyset(&sa.sa_mask);
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : kEndSignals) {
        sigaddset(&sa.sa_mask, sig);
        sigaddset(&ends, sig);
    }
    for (int sig : kEndSignals) {
        struct sigaction old;
        // A broken pipe that the server has korvo ignore stays a write error.
        if (sig == SIGPIPE && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }

    // The watcher starts with them blocked.
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &ends, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Without the watcher the signals and the time limit still hold.
    pthread_create(&thread, &attr, Watch, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace QB
